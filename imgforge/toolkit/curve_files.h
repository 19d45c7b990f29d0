// The text forms of curves, tiled curves and histograms share their reading and writing:
// the overwrite rule, bits lines, value lines, and the loaders' standard-error diagnostics.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace imgforge::toolkit {

struct CurveFileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using CurveFile = std::unique_ptr<std::FILE, CurveFileClose>;

// The largest bits value a reader takes: counts of 2^16 entries.
constexpr std::uint32_t max_curve_bits = 16;

// The file opened for saving, or null with 38 (it exists and overwrite is 0) or 31
// recorded at the error level.
CurveFile open_for_save(const char* file_name, int overwrite, const char* mode);
// Closes the file; 0, or 35 at the error level when writing or closing failed (written
// false says an earlier write failed).
int finish_save(CurveFile& file, const char* file_name, bool written);

// The integer part of log2(count) when count is a power of two from 1 to 2^16.
bool curve_bits(std::uint64_t count, int* bits);

// Reads a loader's lines (up to 999 characters, counted from 1) and reports its failures.
class LineReader {
public:
    LineReader(std::FILE* file, const char* file_name) : file_(file), name_(file_name) {}
    // The next line without its line end; false at the end of the file.
    bool next();
    const std::string& text() const { return text_; }
    int line() const { return line_; }
    // Prints the long diagnostic with the line and message; records and returns 36.
    int invalid(const char* message) const;
    // Prints "can't read file" for the line that could not be read; records and returns 36.
    int unreadable() const;
    // Prints the short form with the message (no line text); records and returns 36.
    int invalid_short(const char* message) const;

private:
    std::FILE* file_;
    const char* name_;
    std::string text_;
    int line_ = 0;
};

// "bits N" followed by count - 1 further unsigned numbers, separated by blanks; the
// numbers in out (bits first, each within 32 bits).
bool parse_bits_line(const std::string& text, int count, std::uint32_t* out);
// count signed 32-bit numbers separated by blanks, nothing else but blanks.
bool parse_value_line(const std::string& text, int count, std::int32_t* out);

}  // namespace imgforge::toolkit
