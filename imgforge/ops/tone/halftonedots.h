// The dots halftone screens with, and where they come from: dot files, pattern files with
// level files, dot strings, and the built-in dot. The dot maker writes dot files that the
// file reader takes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imgforge::tone::halftone {

// One threshold cell: `levels` thresholds, `width` per row, `height` rows, the pattern
// shifted `shift` columns from one band of `height` rows to the next.
struct Screen {
    int levels = 0;
    int width = 0;
    int height = 0;
    int shift = 0;
    std::vector<std::int32_t> thresholds;  // levels + 1 values, row-major
};

// Screen k serves image part k; the last serves the parts past the list.
using Dot = std::vector<Screen>;

// The next number of a row or dot string at *p (a run of digits; any other byte parts
// numbers): a 0 that some byte other than the end or 0xFF follows reads as 1. False, with
// value 0, when the text holds no further number.
bool scan_number(const char*& p, int& value);

// Threshold of order number i + 1 of `levels` spread evenly over range (256 or 65536).
int even_level(int i, int levels, int range);

// Dots of dot files, in the files' order. False when a file cannot be read or holds a bad
// screen (height or levels below 1, levels below the height, a dot without screens).
bool load_dot_files(const std::vector<std::string>& files, std::vector<Dot>& dots);

// Dots of pattern files: each cell value (an order number) becomes the threshold of its
// level, from level file k for pattern dot k, or evenly spaced over the range of max
// (255 or 65535) for dots past the level files. A value outside 1..levels is printed and
// fails the load.
bool load_pattern_files(const std::vector<std::string>& patterns, const std::vector<std::string>& levels,
                        int max, std::vector<Dot>& dots);

// One dot of one screen per string ("levels height shift t1 t2 ...", thresholds on the
// 0..255 scale, scaled to max).
bool load_dot_strings(const std::vector<std::string>& strings, int max, std::vector<Dot>& dots);

// The built-in dot at max (255 or 65535).
Dot default_dot(int max);

}  // namespace imgforge::tone::halftone
