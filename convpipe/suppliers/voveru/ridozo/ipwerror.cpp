// Message output of the library: the error line of the wrapper layer, formatted messages
// for a caller's callback, the log printer with its last-message copy, and file opening.
#include "ipwstate.h"
#include "ipshared/i_utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Room for a source path of a deep build tree; longer names are cut from the front,
// where the path's least telling part is, so that the line and the code always show.
constexpr std::size_t report_bytes = 512;
constexpr std::size_t format_bytes = 256;
constexpr std::size_t log_bytes = 512;

// Shared by every state, as the log printer's last message is.
char last_log_message[log_bytes];

}  // namespace

namespace convpipe::ip {

const char* log_last_message() { return last_log_message; }

}  // namespace convpipe::ip

extern "C" {

int ipwReportError(IPWState* state, const char* sourceName, long line, long code) {
    if (!state || !state->messageCallback) return 0;
    static constexpr char head[] = "--RIDozo Error-- File:";
    char tail[64];
    std::snprintf(tail, sizeof tail, " Line:%ld Error: %ld\n", line, code);
    const char* name = sourceName ? sourceName : "";
    const std::size_t room = report_bytes - 1 - (sizeof head - 1) - std::strlen(tail);
    const std::size_t name_len = std::strlen(name);
    char text[report_bytes];
    if (name_len <= room)
        std::snprintf(text, sizeof text, "%s%s%s", head, name, tail);
    else
        std::snprintf(text, sizeof text, "%s...%s%s", head, name + (name_len - (room - 3)), tail);
    convpipe::ip::guarded_call([&] { state->messageCallback(state->messageUserData, text); });
    return 0;
}

int ipFormatMessage(IPWState*, IPMessageFn callback, void* userData, const char* format, ...) {
    if (!callback || !format) return 0;
    char text[format_bytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    convpipe::ip::guarded_call([&] { callback(userData, text); });
    return 0;
}

int ipLogPrintf(void* stream, const char* format, ...) {
    if (!stream || !format) return -1;
    auto* file = static_cast<std::FILE*>(stream);
    va_list args;
    va_start(args, format);
    int n;
    if (file == stdout || file == stderr) {
        char text[log_bytes];
        if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
        std::memcpy(last_log_message, text, sizeof text);
        n = std::printf("%s", text);
    } else {
        n = std::vfprintf(file, format, args);
    }
    va_end(args);
    return n;
}

void* ipOpenFile(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    std::FILE* f;
    do {
        errno = 0;
        f = std::fopen(path, mode);
    } while (!f && errno == EINTR);
    return f;
}

}  // extern "C"
