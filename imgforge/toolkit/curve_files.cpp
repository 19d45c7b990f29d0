// Shared reading and writing of the curve text forms (see curve_files.h).
#include "toolkit/curve_files.h"

#include <charconv>
#include <cstring>
#include <sys/stat.h>

#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// Serves loaders and savers of curve text files. A saver opens its file with open_for_save, prints
// to it and ends with finish_save, which turns a failed write or close into one error. A loader
// calls LineReader's next before each text(), passes that text to a parse function, and reports a
// refusal through the reader, which knows the line number.
constexpr int max_line = 999;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Parses count numbers starting at p; signed ones within int32, unsigned ones within
// uint32. Nothing but blanks may follow the last.
template <class T>
bool parse_numbers(const char* p, const char* end, int count, T* out) {
    for (int k = 0; k < count; ++k) {
        const char* start = p;
        while (p < end && blank(*p)) ++p;
        // from_chars stops where the number ends, so without this check the signed text "12-3"
        // would pass as 12 and -3.
        if (k > 0 && p == start) return false;  // numbers need a blank between them
        auto [next, ec] = std::from_chars(p, end, out[k]);
        if (ec != std::errc()) return false;
        p = next;
    }
    while (p < end && blank(*p)) ++p;
    return p == end;
}

}  // namespace

CurveFile open_for_save(const char* file_name, int overwrite, const char* mode) {
    struct stat st;
    if (overwrite == 0 && ::stat(file_name, &st) == 0) {
        fail(QI_LEVEL_ERROR, QI_ERR_FILE_EXISTS, file_name);
        return nullptr;
    }
    CurveFile f(std::fopen(file_name, mode));
    if (!f) fail(QI_LEVEL_ERROR, QI_ERR_OPEN_WRITE, file_name);
    return f;
}

int finish_save(CurveFile& file, const char* file_name, bool written) {
    // The error flag must be read before fclose ends the stream; release() keeps the unique_ptr
    // from closing it again.
    const bool failed = std::ferror(file.get()) != 0;
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || failed || !closed) return fail(QI_LEVEL_ERROR, QI_ERR_WRITE, file_name);
    return 0;
}

bool curve_bits(std::uint64_t count, int* bits) {
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 12 & 11 is 8. Zero would
    // pass that test, and its ctz is undefined.
    if (count == 0 || (count & (count - 1)) != 0 || count > (std::uint64_t(1) << max_curve_bits))
        return false;
    *bits = __builtin_ctzll(count);
    return true;
}

bool LineReader::next() {
    ++line_;
    text_.clear();
    // Holds 999 characters, the line feed and the terminator, so 1000 characters without a line
    // feed mean an overlong line.
    char buffer[max_line + 2];
    if (std::fgets(buffer, sizeof buffer, file_) == nullptr) return false;
    text_.assign(buffer);
    if (!text_.empty() && text_.back() == '\n') {
        text_.pop_back();
    } else if (text_.size() > std::size_t(max_line)) {
        // Longer than a line may be: skip the rest, so that the line is refused whole.
        int c;
        while ((c = std::fgetc(file_)) != EOF && c != '\n') {
        }
        // Neither blank nor part of a number, so parsing fails even if the cut text alone would
        // pass.
        text_.push_back('\x01');
    }
    if (!text_.empty() && text_.back() == '\r') text_.pop_back();
    return true;
}

int LineReader::invalid(const char* message) const {
    std::fprintf(stderr, "[ERROR] \"%s\", line %d: \"%s\": %s\n", name_, line_, text_.c_str(),
                 message);
    return fail(QI_LEVEL_ERROR, QI_ERR_READ_LINE, name_, line_);
}

int LineReader::invalid_short(const char* message) const {
    std::fprintf(stderr, "[ERROR] \"%s\", line %d: %s\n", name_, line_, message);
    return fail(QI_LEVEL_ERROR, QI_ERR_READ_LINE, name_, line_);
}

int LineReader::unreadable() const { return invalid_short("can't read file"); }

bool parse_bits_line(const std::string& text, int count, std::uint32_t* out) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && blank(*p)) ++p;
    if (end - p < 4 || std::memcmp(p, "bits", 4) != 0) return false;
    p += 4;
    if (p == end || !blank(*p)) return false;
    return parse_numbers(p, end, count, out);
}

bool parse_value_line(const std::string& text, int count, std::int32_t* out) {
    return parse_numbers(text.data(), text.data() + text.size(), count, out);
}

}  // namespace imgforge::toolkit
