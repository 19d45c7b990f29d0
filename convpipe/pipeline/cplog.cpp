// The conversion log and the kept errors.
#include "cplog.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "cpmem.h"

namespace {

// Turns log calls into lines appended to a file and keeps recent errors in a linked list for later
// lookup by ID. Both halves share one LogState: its file name decides whether the print calls
// write or return at once, while errors are kept either way. Failures inside these functions go
// through keep() to cpKeepError, which logs first and then stores. Records and the file name live
// on cpmem, whose own error reports come back through cpPrintStatus, so that function takes
// nothing from the pile.
struct KeptError {
    KeptError* next;
    CpResult id;
    char* call;
    char* message;
    char* file;
    std::int32_t line;
};

// Process-wide, as the interface says; callers serialise their calls.
struct LogState {
    char* file_name = nullptr;  // on cpmem; null while no log is open
    int log_counter = 0;
    int mark_counter = 0;
    KeptError* kept = nullptr;  // newest first
    char texts[CP_ERROR_TEXTS][CP_ERROR_TEXT_BYTES] = {};
    // Index into texts of the buffer the next cpGetErrorMsg call overwrites; it wraps from 19 to
    // 0.
    int next_text = 0;
};
LogState& log_state() {
    static LogState s;
    return s;
}

constexpr const char* version_line = "Log file started: Version CPGI_v1.4.4.12";

// Null is copied as an empty string, so a null return means only that the allocation failed.
char* pile_copy(const char* text) {
    if (!text) text = "";
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(cpMalloc(n, 0, nullptr));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Accepts a partly filled record: cpFree reports a null block as an error, so texts that were
// never copied are skipped.
void free_record(KeptError* r) {
    if (r->call) cpFree(r->call, 0, nullptr);
    if (r->message) cpFree(r->message, 0, nullptr);
    if (r->file) cpFree(r->file, 0, nullptr);
    cpFree(r, 0, nullptr);
}

void free_kept(KeptError* r) {
    while (r) {
        // Read the link before the free: cpFree may store its own list pointer in the block's
        // first bytes, where next lies.
        KeptError* next = r->next;
        free_record(r);
        r = next;
    }
}

void write_stamp(std::FILE* f) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    std::fprintf(f, "[%02d/%02d/%04d - %02d:%02d:%02d] ", t.tm_mon + 1, t.tm_mday,
                 t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// The log's name: "-<pid>-<n>" before the first '.', or at the end.
std::string numbered_log_name(const char* name, int pid, int counter) {
    std::string n(name);
    const std::string insert = "-" + std::to_string(pid) + "-" + std::to_string(counter);
    // For example, "run.log" with pid 42 and counter 0 becomes "run-42-0.log", and "run" becomes
    // "run-42-0".
    const auto dot = n.find('.');
    if (dot == std::string::npos) return n + insert;
    return n.substr(0, dot) + insert + n.substr(dot);
}

// Returns the ID that cpKeepError writes back, so code 1 comes out as 257. The line is a parameter
// because __LINE__ in here would name this helper instead of the failing call.
int keep(CpResult code, const char* call, const char* message, int line) {
    CpResult r = code;
    cpKeepError(&r, call, message, __FILE__, line);
    return r;
}

}  // namespace

extern "C" {

int32_t cpPrintStatus(const char* name, const char* text, int32_t count) {
    LogState& s = log_state();
    if (!s.file_name) return 0;
    std::FILE* f = std::fopen(s.file_name, "a");
    if (!f) return 1;
    write_stamp(f);
    if (name) std::fprintf(f, "%22s(): ", name);
    // From here a non-zero count implies a readable text, which the text[count - 1] test below
    // relies on.
    if (!text || count < 0) count = 0;
    if (count > 0) std::fwrite(text, 1, std::size_t(count), f);
    if (count == 0 || text[count - 1] != '\n') std::fputc('\n', f);
    // The error flag has to be read while the stream is still open; fclose is checked too, since
    // buffered bytes may fail only when flushed.
    const bool failed = std::ferror(f) != 0;
    return (std::fclose(f) != 0 || failed) ? 1 : 0;
}

int32_t cpPrintStatusString(const char* name, const char* text) {
    return cpPrintStatus(name, text, text ? static_cast<int32_t>(std::strlen(text)) : 0);
}

int32_t cpPrintMark(void) {
    LogState& s = log_state();
    if (!s.file_name) return 0;
    char text[32];
    // The counter moves only while a log is open and is not reset by a new log, so numbering
    // continues across files.
    std::snprintf(text, sizeof text, "MARK%d\n", s.mark_counter++);
    return cpPrintStatusString(nullptr, text);
}

int32_t cpPrintXML(const uint16_t* text, int32_t count) {
    LogState& s = log_state();
    if (!s.file_name) return 0;
    std::FILE* f = std::fopen(s.file_name, "a");
    if (!f) return 1;
    // -1 matches no character, so an empty or null text still gets its newline.
    int last = -1;
    for (int32_t i = 0; text && i < count; ++i) {
        // 0x0041 is written as byte 65, while 0x20AC has a non-zero high byte and becomes 128.
        last = (text[i] >> 8) == 0 ? text[i] : 128;
        std::fputc(last, f);
    }
    if (last != '\n') std::fputc('\n', f);
    const bool failed = std::ferror(f) != 0;
    return (std::fclose(f) != 0 || failed) ? 1 : 0;
}

CpResult cpSetLogfile(const char* name) {
    LogState& s = log_state();
    // Passing 0 preserves the kept errors across a change of log.
    cpCloseLogfile(0);
    if (!name || !*name) return keep(1, "cpSetLogfile", "strlen(logfilename) < 1", __LINE__);
    std::string file;
    try {
        file = numbered_log_name(name, static_cast<int>(getpid()), s.log_counter);
    } catch (const std::bad_alloc&) {
        return keep(7, "cpSetLogfile", "statusFilename == NULL", __LINE__);
    }
    // The name's block is as long as the interface has always made it: at most 511
    // characters and the terminator, with one byte to spare.
    const std::size_t keep_chars = file.size() < 511 ? file.size() : 511;
    auto* block = static_cast<char*>(cpMalloc(keep_chars + 2, 0, nullptr));
    if (!block) return keep(7, "cpSetLogfile", "statusFilename == NULL", __LINE__);
    std::memcpy(block, file.data(), keep_chars);
    block[keep_chars] = '\0';
    // Counted before the file is tried, so a name that cannot be opened still uses up its number.
    ++s.log_counter;
    s.file_name = block;
    if (cpPrintStatus("cpSetLogfile", "", 0) != 0) {
        // Cleared before keep() runs, so the error is stored without another attempt to write to
        // the file that just failed.
        s.file_name = nullptr;
        std::string message = "Error opening log file: ";
        message += block;
        cpFree(block, 0, nullptr);
        return keep(1, "cpSetLogfile", message.c_str(), __LINE__);
    }
    // A failure here returns a plain 6: no error is kept and the log stays open.
    if (cpPrintStatusString("cpSetLogfile", "-------------------------------") != 0 ||
        cpPrintStatusString("cpSetLogfile", version_line) != 0)
        return 6;
    return 0;
}

CpResult cpCloseLogfile(int32_t freeErrors) {
    LogState& s = log_state();
    if (!s.file_name) return 0;
    char text[96];
    // The name's own block is about to go; the line leaves it out of the use.
    const auto name_bytes = static_cast<std::uint32_t>(std::strlen(s.file_name) + 1);
    // Taken before the kept errors are freed, so their records still count as in use even when
    // freeErrors is set.
    std::snprintf(text, sizeof text, "%d bytes currently allocated, %d used at peak",
                  static_cast<int>(cpmem.bytesInUse - name_bytes),
                  static_cast<int>(cpmem.peakBytes));
    const int32_t rc = cpPrintStatusString("cpCloseLogfile", text);
    cpFree(s.file_name, 0, nullptr);
    s.file_name = nullptr;
    if (freeErrors) {
        free_kept(s.kept);
        s.kept = nullptr;
    }
    return rc != 0 ? 6 : 0;
}

void cpKeepError(CpResult* result, const char* call, const char* message, const char* file,
                 int32_t line) {
    if (!result) return;
    LogState& s = log_state();
    if (!call) call = "";
    if (!message) message = "";
    if (!file) file = "";
    const CpResult code = *result;
    const CpResult id = 256 + code;
    {
        std::string text;
        try {
            // The first pass only measures; the extra byte holds the terminator of the second pass
            // and is popped afterwards.
            const int n = std::snprintf(nullptr, 0, "ERROR %d in %s: %s\n\tID %d at %s line %d",
                                        code, call, message, id, file, line);
            text.resize(std::size_t(n) + 1);
            std::snprintf(text.data(), text.size(), "ERROR %d in %s: %s\n\tID %d at %s line %d",
                          code, call, message, id, file, line);
            text.pop_back();
        } catch (const std::bad_alloc&) {
            return;
        }
        cpPrintStatusString(nullptr, text.c_str());
    }
    *result = id;
    // Zeroed memory matters here: free_record can then tell which copies were made. If the
    // allocation fails, *result already holds the ID.
    auto* r = static_cast<KeptError*>(cpCalloc(1, sizeof(KeptError), 0, nullptr));
    if (!r) return;
    r->id = id;
    r->line = line;
    r->call = pile_copy(call);
    r->message = pile_copy(message);
    r->file = pile_copy(file);
    if (!r->call || !r->message || !r->file) {
        free_record(r);
        return;
    }
    r->next = s.kept;
    s.kept = r;
    KeptError* last = s.kept;
    // Starting at the newest record, 39 steps reach the 40th; whatever hangs behind it is cut off
    // and freed.
    for (int i = 1; last && i < CP_KEPT_ERRORS; ++i) last = last->next;
    if (last && last->next) {
        free_kept(last->next);
        last->next = nullptr;
    }
}

CpResult cpGetErrorMsg(CpResult id, const char** text) {
    LogState& s = log_state();
    if (!text) return keep(1, "cpGetErrorMsg", "message == NULL", __LINE__);
    char* out = s.texts[s.next_text];
    s.next_text = (s.next_text + 1) % CP_ERROR_TEXTS;
    // Errors with the same code share an ID, and searching from the newest end returns the latest
    // of them.
    const KeptError* r = s.kept;
    while (r && r->id != id) r = r->next;
    if (!r) {
        std::snprintf(out, CP_ERROR_TEXT_BYTES,
                      "Error with ID %d not found. Might have dropped off the list of %d "
                      "error messages.",
                      id, CP_KEPT_ERRORS);
    } else {
        // The 22 is the 21 fixed characters of the full format plus the terminator, so a sum of
        // exactly 1024 still fits uncut.
        const std::size_t pieces = std::to_string(r->id).size() +
                                   std::to_string(r->line).size() + std::strlen(r->file) +
                                   std::strlen(r->message) + std::strlen(r->call) + 22;
        if (pieces > CP_ERROR_TEXT_BYTES)
            std::snprintf(out, CP_ERROR_TEXT_BYTES,
                          "ERROR %d in %s: TRUNCATED MESSAGE (%s line %d)", r->id, r->call,
                          r->file, r->line);
        else
            std::snprintf(out, CP_ERROR_TEXT_BYTES, "ERROR %d in %s: %s (%s line %d)", r->id,
                          r->call, r->message, r->file, r->line);
    }
    *text = out;
    return 0;
}

}  // extern "C"
