// Engine messages: the error record of operation states, and console and log output under
// the QE_LOGFILE, QE_SILENT and QE_DEBUG switches.
#include "core/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qeng_memory.h"

namespace imgforge {
namespace {

// Recorded messages are formatted into this many bytes, the text cut to one less.
constexpr std::size_t record_buffer_bytes = 2048;

struct OutputSettings {
    std::string logfile;
    bool have_logfile = false;
    bool silent = false;
    bool debug = false;
};

// Read from the process environment at the first message and kept for the process.
const OutputSettings& settings() {
    static const OutputSettings s = [] {
        OutputSettings r;
        if (const char* log = std::getenv("QE_LOGFILE")) {
            r.logfile = log;
            r.have_logfile = true;
        }
        // Only the presence of the variable counts here and for QE_DEBUG, so QE_SILENT=0 silences
        // the console just as QE_SILENT=1 does.
        r.silent = std::getenv("QE_SILENT") != nullptr;
        r.debug = std::getenv("QE_DEBUG") != nullptr;
        return r;
    }();
    return s;
}

// Formats to the console stream (unless silent) and appends to the log file, if any.
void write_message(FILE* stream, const char* format, va_list args) {
    const OutputSettings& s = settings();
    va_list copy;
    // An argument list can be walked only once, and the console and the log each need a pass. The
    // copy is taken before the first pass, while args is still at its start.
    va_copy(copy, args);
    if (!s.silent && stream != nullptr) {
        std::vfprintf(stream, format, args);
        std::fflush(stream);
    }
    if (s.have_logfile) {
        // Opened and closed per message so that several processes may share one log.
        if (FILE* log = std::fopen(s.logfile.c_str(), "ae")) {
            std::vfprintf(log, format, copy);
            std::fclose(log);
        }
    }
    va_end(copy);
}

// Adds a formatted message to the state and hands code back unchanged, so that a caller can record
// and return in one statement. A null state records nothing; a null format clears the error flag
// but leaves the text already recorded.
int record(QEngState* state, int code, const char* format, va_list args) {
    if (state == nullptr) return code;
    if (format == nullptr) {
        state->error = 0;
        return code;
    }
    state->error = 1;
    char text[record_buffer_bytes];
    // The new text is complete in the local buffer before errorMsg is reallocated, so an argument
    // may itself point into the old message.
    std::vsnprintf(text, sizeof text, format, args);
    const std::size_t new_len = std::strlen(text);
    const bool had_message = state->errorMsg != nullptr;
    const std::size_t old_len = had_message ? std::strlen(state->errorMsg) : 0;
    // Room for the old text, the two bytes of ", ", the new text and its end. Joining "QE-06: a"
    // and "QE-10: b" asks for 8 + 2 + 8 + 1 = 19 bytes. A null errorMsg makes this a plain
    // allocation, with the two separator bytes left over.
    auto* joined = static_cast<char*>(qeng_internal_realloc(state->errorMsg, old_len + 2 + new_len + 1));
    // The old message still belongs to the state when the reallocation fails; error stays 1, and
    // only the new text is lost.
    if (joined == nullptr) return code;
    if (had_message) {
        std::memcpy(joined + old_len, ", ", 2);
        std::memcpy(joined + old_len + 2, text, new_len + 1);
    } else {
        std::memcpy(joined, text, new_len + 1);
    }
    state->errorMsg = joined;
    return code;
}

// The whole formatted text, however long: console lines and kept texts have no record limit.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // A first pass with no buffer only measures the text; the second writes it from the copy. The
    // string is one byte longer during that pass, for the terminator vsnprintf adds, and is then
    // cut back to n.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (n > 0) {
        text.resize(std::size_t(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, copy);
        text.resize(std::size_t(n));
    }
    va_end(copy);
    return text;
}

}  // namespace

const char* msg_prefix(msg m) {
    switch (m) {
#define IMGF_MSG_CASE(name, text) \
    case msg::name:               \
        return text;
        IMGF_MESSAGE_CODES(IMGF_MSG_CASE)
#undef IMGF_MSG_CASE
    }
    return "QE-09";
}

// The detail is formatted here, then joined to its prefix by QEngSetError, which cuts the whole to
// the record size again. The prefix comes first, so a cut takes the end of the detail and leaves
// the code readable.
int fail(QEngState* state, msg m, int result, const char* format, ...) {
    if (state == nullptr) return result;
    char text[record_buffer_bytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return QEngSetError(state, result, "%s: %s", msg_prefix(m), text);
}

std::string msg_text(msg m, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = std::string(msg_prefix(m)) + ": " + vformat(format, args);
    va_end(args);
    return text;
}

int print_error(msg m, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    return QEngError("%s: %s", msg_prefix(m), text.c_str());
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngSetError(QEngState* state, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = record(state, code, format, args);
    va_end(args);
    return r;
}

// The pointer is the state's own text, not a copy. Recording another message on the state may move
// that text, so the pointer must be fetched again afterwards.
IMGFORGE_API char* QEngGetErrorMsg(QEngState* state) {
    return state ? state->errorMsg : nullptr;
}

IMGFORGE_API int QEngGetErrorCode(QEngState* state) {
    return state ? QEngParseErrorCode(state->errorMsg) : 0;
}

// Gives the number in the first code of a text, or 0 when there is none: "QE-120: x" gives 120,
// and "QE-10: a, QE-06: b" gives 10, so in joined messages the earliest recorded decides.
IMGFORGE_API int QEngParseErrorCode(const char* text) {
    if (text == nullptr) return 0;
    // Match 'Q', 'E', '-' in order (other characters skipped, a new 'Q' restarts), then
    // skip to the first digit; the first completed digit run decides.
    int stage = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (stage < 3 && c == 'Q') {
            stage = 1;
        } else if (stage == 1 && c == 'E') {
            stage = 2;
        } else if (stage == 2 && c == '-') {
            stage = 3;
        } else if (stage == 3 && c >= '0' && c <= '9') {
            long value = 0;
            for (; *p >= '0' && *p <= '9'; ++p) {
                // Digits stop counting once value reaches 100000000, so the largest result is
                // 999999999, which fits an int. The rest of the run is still skipped.
                if (value < 100000000) value = value * 10 + (*p - '0');
            }
            return static_cast<int>(value);
        }
    }
    return 0;
}

IMGFORGE_API int QEngReportError(QEngState* state) {
    const char* text = state && state->errorMsg ? state->errorMsg : "";
    return QEngError("\t%s\n", text);
}

IMGFORGE_API int QEngError(const char* format, ...) {
    if (format == nullptr) return -1;
    va_list args;
    va_start(args, format);
    write_message(stderr, format, args);
    va_end(args);
    return -1;
}

IMGFORGE_API void QEngDebug(const char* format, ...) {
    if (format == nullptr || !settings().debug) return;
    va_list args;
    va_start(args, format);
    write_message(stderr, format, args);
    va_end(args);
}

// Writes the message and returns -1 as QEngError does; the process goes on running.
IMGFORGE_API int QEngAbort(const char* format, ...) {
    if (format == nullptr) return -1;
    va_list args;
    va_start(args, format);
    write_message(stderr, format, args);
    va_end(args);
    return -1;
}

// A null stream skips the console, but the message still goes to the log file if one is set.
IMGFORGE_API int QEngFPrintf(FILE* stream, const char* format, ...) {
    if (format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    write_message(stream, format, args);
    va_end(args);
    return 0;
}

IMGFORGE_API int QEngPrintf(const char* format, ...) {
    if (format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    write_message(stdout, format, args);
    va_end(args);
    return 0;
}

IMGFORGE_API int QEngIsDebug(void) {
    static const int debug = std::getenv("QE_DEBUG") != nullptr ? 1 : 0;
    return debug;
}

}  // extern "C"
