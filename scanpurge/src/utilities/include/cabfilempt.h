// CCabFileMpt: unpacks a cabinet file on disk into a folder through the setup library's
// cabinet iteration, making the folder tree of every file and deciding per file whether an
// existing target is replaced. Result codes of an extraction (also given through `error`):
// 0 no problem; 5501 a target's folder could not be made (the extraction stops); 5502 a
// filtered extraction matched nothing; 5503 an existing target not older than the cabinet's
// file was kept; 5504 an existing read-only target was kept. 5501, 5502 and 5504 fail the
// extraction. A member whose name holds "..", starts with a separator or holds a colon
// (a drive letter among them), or whose target lies past a link below the destination, is
// never written, nor is one whose target would pass 259 units: the extraction goes on with
// the other files and then fails with ERROR_INVALID_NAME, unless a code above already failed
// it. A cabinet path or destination of more than 259 units fails at once with
// ERROR_FILENAME_EXCED_RANGE (206): paths are never cut to fit.
#ifndef CABFILEMPT_H
#define CABFILEMPT_H

#include "cystring.h"

enum _CAB_OverwriteFlags : int {
    CAB_KEEP_EXISTING = 0,      // never replace an existing target
    CAB_REPLACE_IF_OLDER = 1,   // replace one whose last-write date is before the cabinet file's
    CAB_ALWAYS_REPLACE = 2,
};

class SCANPURGE_UTIL_API CCabFileMpt {
public:
    CCabFileMpt() = default;
    CCabFileMpt(const CCabFileMpt&) = default;
    CCabFileMpt& operator=(const CCabFileMpt&) = default;
    virtual ~CCabFileMpt();

    static constexpr int kNoProblem = 0;
    static constexpr int kFolderNotMade = 5501;
    static constexpr int kNothingMatched = 5502;
    static constexpr int kKeptNotOlder = 5503;
    static constexpr int kKeptReadOnly = 5504;

    // Makes the folders of a file path (the part before its last backslash): 1 when the
    // folder exists or a folder was made, 0 for a path without a backslash or when nothing
    // could be made. A path starting with two backslashes keeps them (a network path).
    static int CreateDirectoryW(CYString& filePath);

    // Every file of the cabinet into destinationFolder (made with its parents as needed);
    // 1 on success, 0 on failure with `error` the code above or the system's error (a
    // cabinet that cannot be read). Inside the print spooler the files are written in the
    // spooler's own security context. Nothing is thrown.
    int ExtractCabFile(CYString& cabinet, CYString& destinationFolder, int& error, _CAB_OverwriteFlags overwrite);

    // The filtered form: `third` is both the destination folder and the filter; the first
    // file whose upper-cased target holds the upper-cased filter is extracted and the
    // iteration stops at the next file. `second` is not read. A process-wide flag records
    // the match and is kept after the call, so a later filtered extraction stops at its
    // first file.
    int ExtractCabFile(CYString& cabinet, CYString& second, CYString& third, int& error,
                       _CAB_OverwriteFlags overwrite);
};

#endif
