// Cabinet extraction to a folder: the iteration callback that places each file, the folder
// tree maker, and the full and filtered extractions (cabfilempt.h).
#include "cabfilempt.h"

#include <atomic>
#include <ctime>
#include <exception>
#include <vector>

#include "bpsetupapi.h"
#include "driverloadedcontext.h"
#include "orvelutilities.h"

namespace {

constexpr int path_units = 260;

// Handed to the iteration's callback, zeroed before use.
struct ExtractionRecord {
    const WCHAR* destination;
    const WCHAR* filter;  // null in the full form
    const WCHAR* cabinet;
    int32_t unused1, unused2;
    uint8_t extract_all;  // 1: every file; 0: the filtered form
    int32_t code;
    _CAB_OverwriteFlags overwrite;
    bool unsafe_member;  // a member was refused for its name or a link on its way
};

// Set by a filtered extraction once its file is found.
std::atomic<bool> filtered_file_found{false};

constexpr int filename_exceeds_range = 206;  // ERROR_FILENAME_EXCED_RANGE

// A text cut to the 260-unit buffers the iteration works with.
CYString cut(const CYString& text) { return text.GetLength() < path_units ? text : text.Left(path_units - 1); }
// Paths are never cut: a shortened destination or target names another place.
bool fits(const CYString& path) { return path.GetLength() < path_units; }

// Names that could place a file outside the destination: a parent step, a rooted or
// drive-relative path, or a colon (a drive letter or an alternate stream).
bool unsafe_name(const WCHAR* name) {
    if (name == nullptr || name[0] == 0 || name[0] == u'\\' || name[0] == u'/') return true;
    for (const WCHAR* p = name; *p; ++p)
        if (*p == u':' || (p[0] == u'.' && p[1] == u'.')) return true;
    return false;
}

// True when a part of target below destination that exists already is a link (or the
// target itself is one): the file would be written wherever the link points.
bool link_on_the_way(const CYString& destination, const CYString& target) {
    for (int at = destination.GetLength() + 1; at <= target.GetLength(); ++at) {
        if (at < target.GetLength() && target[at] != u'\\') continue;
        const DWORD attributes = GetFileAttributesW(target.Left(at));
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;  // the rest is made afresh
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    }
    return false;
}

// The DOS date (day resolution) of a file time, in local time as the cabinet's dates are.
uint16_t dos_date_of(const FILETIME& t) {
    const uint64_t ticks = uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
    const time_t seconds = time_t(ticks / 10000000ULL) - time_t(11644473600LL);
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return 0;
    return uint16_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

// Places one file by the full form's rules; the answer to the file-in-cabinet notice.
UINT place_file(ExtractionRecord& record, FILE_IN_CABINET_INFO_W& info) {
    if (unsafe_name(info.NameInCabinet)) {
        record.unsafe_member = true;
        return FILEOP_SKIP;
    }
    CYString target;
    target.Format(u"%s\\%s", record.destination, info.NameInCabinet);
    const CYString destination(record.destination);
    if (!fits(target) || link_on_the_way(destination, target)) {
        record.unsafe_member = true;
        return FILEOP_SKIP;
    }
    BpWcsCopy(info.FullTargetName, MAX_PATH, target);
    if (!CCabFileMpt::CreateDirectoryW(target)) {
        record.code = CCabFileMpt::kFolderNotMade;
        return FILEOP_ABORT;
    }
    WIN32_FILE_ATTRIBUTE_DATA facts{};
    if (!GetFileAttributesExW(target, 0, &facts)) return FILEOP_DOIT;
    if (record.overwrite == CAB_KEEP_EXISTING) return FILEOP_SKIP;
    if (record.overwrite == CAB_ALWAYS_REPLACE) return FILEOP_DOIT;
    if (facts.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        record.code = CCabFileMpt::kKeptReadOnly;
        return FILEOP_SKIP;
    }
    if (dos_date_of(facts.ftLastWriteTime) < info.DosDate) {
        if (record.extract_all == 0) record.code = CCabFileMpt::kNoProblem;
        return FILEOP_DOIT;
    }
    record.code = CCabFileMpt::kKeptNotOlder;
    return FILEOP_SKIP;
}

UINT extraction_callback(void* context, UINT notification, uintptr_t param1, uintptr_t) {
    ExtractionRecord& record = *static_cast<ExtractionRecord*>(context);
    if (notification != SPFILENOTIFY_FILEINCABINET) return NO_ERROR;
    auto& info = *reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
    if (record.extract_all) return place_file(record, info);
    if (filtered_file_found) return FILEOP_ABORT;
    CYString target;
    target.Format(u"%s\\%s", record.destination, info.NameInCabinet);
    target = cut(target);
    CYString upper_target(target), upper_filter(record.filter);
    upper_target.MakeUpper();
    upper_filter.MakeUpper();
    if (upper_target.Find(upper_filter) < 0) {
        filtered_file_found = false;
        return FILEOP_SKIP;
    }
    const UINT answer = place_file(record, info);
    filtered_file_found = true;
    return answer;
}

// The outcome of an iteration: its own result and the record's code, never a last error
// left behind by some earlier call.
int outcome(BOOL iterated, DWORD system_error, const ExtractionRecord& record, int& error) {
    const bool failing_code = record.code == CCabFileMpt::kFolderNotMade || record.code == CCabFileMpt::kNothingMatched ||
                              record.code == CCabFileMpt::kKeptReadOnly;
    if (!iterated) {
        error = record.code == CCabFileMpt::kFolderNotMade ? record.code : int(system_error);
        return 0;
    }
    error = record.unsafe_member && !failing_code ? int(ERROR_INVALID_NAME) : record.code;
    return failing_code || record.unsafe_member ? 0 : 1;
}

}  // namespace

CCabFileMpt::~CCabFileMpt() = default;

int CCabFileMpt::CreateDirectoryW(CYString& filePath) {
    const CYString path = cut(filePath);
    const int last = path.ReverseFind(u'\\');
    if (last < 0) return 0;
    const CYString folder = path.Left(last);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(folder, &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return 1;
    }
    CYString built;
    if (path.GetLength() >= 2 && path[0] == u'\\' && path[1] == u'\\') built = u"\\\\";
    else if (path.GetLength() >= 1 && path[0] == u'\\') built = u"\\";
    int made = 0;
    for (int at = 0; at <= folder.GetLength();) {
        int end = folder.Find(u'\\', at);
        if (end < 0) end = folder.GetLength();
        if (end > at) {
            built += folder.Mid(at, end - at);
            built += u'\\';
            if (::CreateDirectoryW(built, nullptr)) made = 1;
        }
        at = end + 1;
    }
    return made;
}

int CCabFileMpt::ExtractCabFile(CYString& cabinet, CYString& destinationFolder, int& error,
                                _CAB_OverwriteFlags overwrite) {
    try {
        const CYString destination = destinationFolder, cabinet_path = cabinet;
        if (!fits(destination) || !fits(cabinet_path)) {
            error = filename_exceeds_range;
            return 0;
        }
        ExtractionRecord record{};
        record.destination = destination;
        record.cabinet = cabinet_path;
        record.extract_all = 1;
        record.overwrite = overwrite;
        RevertToPrinterSelfWrapper self;
        self.RemoveImpersonationTokenOnlyIfInSpooler();
        const BOOL iterated = SetupIterateCabinetW(cabinet_path, 0, extraction_callback, &record);
        const DWORD system_error = iterated ? 0 : GetLastError();
        return outcome(iterated, system_error, record, error);
    } catch (const std::exception& e) {
        CYString text;
        text.Format(u"Exception thrown while trying to unpack the CAB file, %s to %s", static_cast<const WCHAR*>(cabinet),
                    static_cast<const WCHAR*>(destinationFolder));
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, text, CYString(u"CCabFileMpt::ExtractCabFile()"));
    } catch (...) {
        CYString text;
        text.Format(u"Exception thrown while trying to unpack the CAB file, %s to %s", static_cast<const WCHAR*>(cabinet),
                    static_cast<const WCHAR*>(destinationFolder));
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, nullptr, text, CYString(u"CCabFileMpt::ExtractCabFile()"));
    }
    return 0;
}

int CCabFileMpt::ExtractCabFile(CYString& cabinet, CYString&, CYString& third, int& error,
                                _CAB_OverwriteFlags overwrite) {
    const CYString destination = third, cabinet_path = cabinet;
    if (!fits(destination) || !fits(cabinet_path)) {
        error = filename_exceeds_range;
        return 0;
    }
    ExtractionRecord record{};
    record.destination = destination;
    record.filter = destination;
    record.cabinet = cabinet_path;
    record.unused1 = 1;
    record.extract_all = 0;
    record.code = kNothingMatched;
    record.overwrite = overwrite;
    const BOOL iterated = SetupIterateCabinetW(cabinet_path, 0, extraction_callback, &record);
    const DWORD system_error = iterated ? 0 : GetLastError();
    return outcome(iterated, system_error, record, error);
}
