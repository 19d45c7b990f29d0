// The code words of ITU-T T.4 (tables 2 to 4) and the way a run is spelled in them: one
// copy for every CCITT coder of the tree (the engine's codec, the JBIG2 MMR coder and the
// conversion pipeline's fax row codec, which reaches it as an engine helper). Header-only,
// so that a library that does not link the engine's internals can use it.
#pragma once

#include <cstdint>

namespace imgforge::ccitt {

// One code word: its bits are the low len bits of bits, first bit most significant.
struct Code {
    std::uint16_t bits;
    std::uint8_t len;
};

// T.4 table 2, terminating codes.
inline constexpr Code white_term[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
inline constexpr Code black_term[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},
    {0x03, 5},  {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},
    {0x07, 8},  {0x18, 9},  {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11},
    {0x6C, 11}, {0x37, 11}, {0x28, 11}, {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12},
    {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12}, {0x6A, 12}, {0x6B, 12}, {0xD2, 12},
    {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12}, {0x6C, 12}, {0x6D, 12},
    {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12}, {0x64, 12},
    {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12},
    {0x67, 12},
};
// T.4 table 3, make-up codes 64 to 1728.
inline constexpr Code white_make[27] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8},
    {0x65, 8}, {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9},
    {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9},
    {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
inline constexpr Code black_make[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13},
};
// T.4 table 3 (continued), make-up codes 1792 to 2560 for both colours.
inline constexpr Code ext_make[13] = {
    {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
    {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};

// T.4 table 4, two-dimensional mode codes.
inline constexpr Code code_pass = {0x1, 4};
inline constexpr Code code_horizontal = {0x1, 3};
inline constexpr Code code_vertical[7] = {  // a1 - b1 = -3 .. 3
    {0x02, 7}, {0x02, 6}, {0x02, 3}, {0x01, 1}, {0x03, 3}, {0x03, 6}, {0x03, 7},
};
inline constexpr std::uint32_t eol_code = 0x001;  // 000000000001
inline constexpr unsigned eol_bits = 12;

// Runs longer than this are written as make-up 2560 until they are not (T.4 4.1.1), as
// libtiff writes them, so a run up to 2623 is one make-up code and a terminating code.
inline constexpr int longest_single_makeup_run = 2623;
// Widths beyond this are refused before anything is allocated for a row.
inline constexpr int max_width_pixels = 1 << 24;

// Spells a run of colour (0 white, 1 black) as code words, each handed to put (which
// returns false to stop, say when its output is full): make-up 2560 while the run is
// longer than longest_single_makeup_run, then one make-up code for 64 or more, then the
// terminating code. False as soon as put gives false.
template <class Put>
bool run_codes(int run, int colour, Put&& put) {
    while (run > longest_single_makeup_run) {
        if (!put(ext_make[12])) return false;
        run -= 2560;
    }
    if (run >= 64) {
        const int m = run / 64;
        if (!put(m <= 27 ? (colour ? black_make : white_make)[m - 1] : ext_make[m - 28])) return false;
        run -= m * 64;
    }
    return put((colour ? black_term : white_term)[run]);
}

}  // namespace imgforge::ccitt
