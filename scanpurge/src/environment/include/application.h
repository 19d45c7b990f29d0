// Application: the program that called into the library. Its executable's path and file
// name, the caller behind the 64-bit print host and behind rundll32.exe, the caller's
// version text and a description from its version resource, and the temporary spool files
// of the office binder. Every answer is computed anew; names are lower-case, except the
// description. Only GetCallingApplicationDescription throws (ExceptionApplicationFailure,
// 015:000).
#ifndef APPLICATION_H
#define APPLICATION_H

#include "cystring.h"

class SCANPURGE_UTIL_API Application {
public:
    Application();
    virtual ~Application();

    // The process's program, lower-case, unquoted, cut after its first ".exe" (else the
    // command line so treated, or the whole cleaned command line).
    CYString GetCallingApplicationPathAndFilename() const;
    // The caller: "explorer.exe" for a thread without a focus window; inside splwow64.exe
    // the program of the foreground window ("explorer.exe" when that is the print host
    // itself); inside rundll32.exe the library, entry point and arguments it runs.
    CYString GetCallingApplicationOrDllPathAndFilename() const;
    CYString GetCallingApplicationFilename() const;
    CYString GetCallingApplicationFilenameWithoutExtensionOrSpaces() const;
    // "a.b.c.d" of the caller's file version; empty without one.
    CYString GetCallingApplicationOrDllVersionString() const;
    // The FileDescription, else ProductName, else InternalName of the version resource of
    // path (or, without one, of the caller), in the user's language where the resource has
    // it; "" when neither has a resource. Throws for an empty path, an unreadable
    // translation table, and when none of the three texts exists.
    CYString GetCallingApplicationDescription(const CYString& path) const;
    CYString GetCallingApplicationDescription() const;
    // A name whose lower-cased form holds ".tmp" and "\obd".
    bool IsMsBinderTempSpoolFile(CYString fileName) const;

    // How the answers above read a command line: the program (lower-case, without double
    // quotes, trimmed, through its first ".exe"; the whole cleaned line without one), and
    // what rundll32 runs (the lower-cased line after "rundll32.exe" and one separator;
    // empty when the line does not name it).
    static CYString GetProgramOfCommandLine(const CYString& commandLine);
    static CYString GetRundll32CommandOf(const CYString& commandLine);
};

#endif
