// The calling application: the program that hosts the library, the caller behind the print
// host and rundll32, its version text and description, and the binder's spool files.
#include "application.h"

#include <cstring>

#include "bptokens.h"
#include "bpui.h"
#include "operatingsystem.h"
#include "orvelexception.h"
#include "yprocess.h"

namespace {

// Finds out for which program the library is working and reads that program's version resource.
// The basic path comes from the module name or, failing that, the command line;
// GetCallingApplicationOrDllPathAndFilename refines it for hosts that act for another program, and
// the file name and version string build on the refined result. Names are put in lower case early,
// because the searches and comparisons here use lower-case text.
const char* const source_file = "src/environment/application";

// The default argument is evaluated where failure is called, so the exception carries the line of
// the failed check and not this one.
[[noreturn]] void failure(int line = __builtin_LINE()) {
    orvel_throw<ExceptionApplicationFailure>("ExceptionApplicationFailure", CYString(), source_file, line,
                                             CYString(u"Application::GetCallingApplicationDescription"),
                                             DebugMessageCategories(u"errors"));
}

CYString lower(CYString s) {
    s.MakeLower();
    return s;
}

// Lower-case, without double quotes, trimmed.
CYString cleaned(const CYString& text) {
    CYString s = lower(text);
    // Quotes go before the trimming, so spaces just inside them are trimmed as well.
    s.Remove(u'"');
    s.TrimLeft();
    s.TrimRight();
    return s;
}

// Up to and including the first ".exe"; whole when there is none. found tells which.
CYString through_exe(const CYString& s, bool* found) {
    // Finds lower-case text only, so s must have been through cleaned. From c:\a.exe /x b.exe the
    // result is c:\a.exe, as the first match counts.
    const int at = s.Find(u".exe");
    *found = at >= 0;
    return at >= 0 ? s.Left(at + 4) : s;
}

// Without a backslash ReverseFind gives -1, so the part starts at 0 and the whole text is
// returned.
CYString file_part(const CYString& path) { return path.Mid(path.ReverseFind(u'\\') + 1); }

// A string of the version block under "\StringFileInfo\<lang><code page>\<name>".
bool version_text(const unsigned char* block, unsigned language, unsigned codePage, const WCHAR* name,
                  CYString* out) {
    const CYString query =
        OrvelUtilities::formatString(u"\\StringFileInfo\\%04X%04X\\%s", language & 0xFFFFu, codePage & 0xFFFFu, name);
    void* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(block, query, &value, &chars) || value == nullptr || chars == 0) return false;
    *out = CYString(static_cast<const WCHAR*>(value));
    return true;
}

}  // namespace

Application::Application() = default;

Application::~Application() = default;

CYString Application::GetCallingApplicationPathAndFilename() const {
    bool found = false;
    const CYString program = through_exe(cleaned(OperatingSystem().GetNameOfModule(true)), &found);
    if (found) return program;
    return GetProgramOfCommandLine(CYString(GetCommandLineW()));
}

CYString Application::GetProgramOfCommandLine(const CYString& commandLine) {
    bool found = false;
    return through_exe(cleaned(commandLine), &found);
}

CYString Application::GetRundll32CommandOf(const CYString& commandLine) {
    const CYString line = lower(commandLine);
    const int at = line.Find(u"rundll32.exe");
    // 12 characters for the name and one for the separator: "rundll32.exe a.dll,Run" leaves
    // "a.dll,run", in lower case. Without the name the result is empty.
    return at >= 0 ? line.Mid(at + 13) : CYString();
}

CYString Application::GetCallingApplicationOrDllPathAndFilename() const {
    CYString result = GetCallingApplicationPathAndFilename();
    CYString name = file_part(result);
    const bool host = name.Compare(u"splwow64.exe") == 0;
    // A thread without a focus window is reported as explorer.exe. The print host is exempt, since
    // its real caller is looked up next.
    if (GetFocus() == nullptr && !host) result = name = CYString(u"explorer.exe");
    if (host) {
        // The 64-bit print host prints for the program in the foreground.
        DWORD process = 0;
        GetWindowThreadProcessId(GetForegroundWindow(), &process);
        result = lower(YProcess().GetProcessExecutableName(process));
        name = file_part(result);
        if (name.Compare(u"splwow64.exe") == 0) result = name = CYString(u"explorer.exe");
    }
    if (name.Compare(u"rundll32.exe") == 0) {
        // The library, entry point and arguments that rundll32 runs: past its name and one
        // separator.
        const CYString line(GetCommandLineW());
        // The name may have come from the foreground process, while this is the command line of
        // the current one. It is used only if it really contains rundll32.exe.
        if (lower(line).Find(u"rundll32.exe") >= 0) result = GetRundll32CommandOf(line);
    }
    return lower(result);
}

CYString Application::GetCallingApplicationFilename() const {
    return file_part(GetCallingApplicationOrDllPathAndFilename());
}

CYString Application::GetCallingApplicationFilenameWithoutExtensionOrSpaces() const {
    return OrvelUtilities::GetNameWithoutExtensionOrSpaces(GetCallingApplicationFilename());
}

CYString Application::GetCallingApplicationOrDllVersionString() const {
    uint64_t version = 0;
    OperatingSystem os;
    if (!os.GetFileVersion(GetCallingApplicationOrDllPathAndFilename(), version)) return CYString();
    return OrvelUtilities::GetDisplayableFileVersion(version);
}

CYString Application::GetCallingApplicationDescription() const {
    return GetCallingApplicationDescription(GetCallingApplicationPathAndFilename());
}

CYString Application::GetCallingApplicationDescription(const CYString& path) const {
    // An empty path throws, while a program without a version block gives an empty string. A block
    // in which no name can be found throws as well.
    if (path.IsEmpty()) failure();
    OperatingSystem os;
    const unsigned char* block = os.GetFileVersionBlock(path);
    if (block == nullptr) block = os.GetFileVersionBlock(GetCallingApplicationOrDllPathAndFilename());
    if (block == nullptr) return CYString(u"");
    const unsigned user = os.GetLanguagePage();
    CYString text;
    if (version_text(block, user, os.GetCodePage(), u"FileDescription", &text)) return text;

    void* value = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueW(block, u"\\VarFileInfo\\Translation", &value, &bytes) || value == nullptr || bytes < 4)
        failure();
    const auto* pairs = static_cast<const unsigned char*>(value);
    // Puts each 16-bit value together from its bytes, low byte first. A translation is a language
    // and a code page, 4 bytes in all.
    const auto word = [pairs](size_t at) { return unsigned(pairs[at]) | unsigned(pairs[at + 1]) << 8; };
    const size_t count = bytes / 4;
    // The first translation, unless a later one is the user's language, or the first of
    // the user's primary language (the low 10 bits) that differs from the choice's.
    unsigned language = word(0), codePage = word(2);
    for (size_t i = 1; i < count; ++i) {
        const unsigned l = word(4 * i), c = word(4 * i + 2);
        // For user 0x0C07 and translations 0x0409 and 0x0407, the second is taken: its low bits
        // are 7 like the user's, and the first one's are 9. Had 0x0407 come first, only an exact
        // 0x0C07 would replace it. The search stops at the first match.
        if (l == user || ((l & 0x3FFu) != (language & 0x3FFu) && (l & 0x3FFu) == (user & 0x3FFu))) {
            language = l, codePage = c;
            break;
        }
    }
    for (const WCHAR* name : {u"FileDescription", u"ProductName", u"InternalName"})
        if (version_text(block, language, codePage, name, &text)) return text;
    failure();
}

bool Application::IsMsBinderTempSpoolFile(CYString fileName) const {
    if (fileName.IsEmpty()) return false;
    fileName.MakeLower();
    // Both parts must occur, but anywhere in the path and in either order. The name was lowered
    // above, so its case doesn't matter.
    return fileName.Find(u".tmp") >= 0 && fileName.Find(u"\\obd") >= 0;
}
