// Vector starts of the 8 -> 1 top-bit, level, band and map thresholds, the 1 -> 8 expansion and the two-mask
// painting rows. Each does
// the leading whole words of a row on the given unit and returns how many it did (0 on the
// scalar unit); the caller's scalar loop does the rest, so both units give the same bytes.
// The window tallies and the histogram turns do all they are given or nothing (false), and
// the caller's loop then does it.
#pragma once

#include "i_vector.h"

#include <cstdint>

namespace convpipe::ip {

// Output words [0, result) of an 8-bit row thresholded at its top bit, result <= groups,
// as ipThresholdRow8Msb makes them through the standard tables (ipBuildMidTables8 or, with
// inverted, ipBuildMidInvTables8): 1 where the pixel is 128 or more (below 128 inverted).
std::intptr_t threshold8_msb_standard_words(const std::uint32_t* src, std::uint32_t* dst,
                                            std::intptr_t groups, bool inverted, VectorUnit unit);

// A top-bit threshold row (the arguments of ipThresholdRow8Msb) whose t3 is a standard table,
// inverted or not; output words before the last take the table-free vector start.
void threshold_row8_msb_standard(const void* src, void* dst, std::intptr_t last_out,
                                 std::intptr_t first_feed, std::intptr_t last_feed,
                                 const std::uint32_t* t3, bool inverted);

// Output words [0, result) of an 8-bit row against halved levels, result <= groups, as the
// level, band and map kernels make them through the standard tables: 1 where
// lo <= p / 2 <= hi, or, with a map row, where p / 2 >= m / 2; the complement inverted.
std::intptr_t threshold8_halves_words(const std::uint32_t* src, const std::uint32_t* map,
                                      std::uint32_t* dst, std::intptr_t groups, unsigned lo,
                                      unsigned hi, bool inverted, VectorUnit unit);

// Level, band and map threshold rows (the arguments of ipThresholdRow8,
// ipThresholdBandRow8 and ipThresholdRow8ByMapRow) whose tables are the standard ones,
// inverted or not; output words before the last take the table-free vector start.
void threshold_row8_level_standard(const void* src, void* dst, std::intptr_t last_out,
                                   std::intptr_t first_feed, std::intptr_t last_feed,
                                   const std::uint32_t* t3, std::uint32_t half, bool inverted);
void threshold_row8_band_standard(const void* src, void* dst, std::intptr_t last_out,
                                  std::intptr_t first_feed, std::intptr_t last_feed,
                                  const std::uint32_t* t3, std::uint32_t low, std::uint32_t span,
                                  bool inverted);
void threshold_row8_map_standard(const void* src, const void* map, void* dst,
                                 std::intptr_t last_out, std::intptr_t first_feed,
                                 std::intptr_t last_feed, const std::uint32_t* t3, bool inverted);

// Source words [0, result) of a 1-bit row, result <= count, each made into 8 output words
// of 8-bit pixels: level1 where the bit is set, level0 where it is clear.
std::intptr_t expand1_to8_words(const std::uint32_t* src, std::uint32_t* dst,
                                std::intptr_t count, std::uint8_t level0, std::uint8_t level1,
                                VectorUnit unit);

// Mask words [0, result) of two 1-bit rows, result <= count, each pair made into 8 output
// words of 8-bit pixels: 0 where a is set (level2 where b is set too), else level where b
// is set, else 255.
std::intptr_t paint8_words(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* dst,
                           std::intptr_t count, std::uint8_t level, std::uint8_t level2,
                           VectorUnit unit);

}  // namespace convpipe::ip

namespace convpipe::ip {

// The dark-run tally of a window of 8-bit rows: pixels at or below lo, and the runs below
// lo and below hi within each row, each run counted at its first pixel.
struct DarkRunTally {
    std::int64_t at_or_below_lo = 0, runs_below_lo = 0, runs_below_hi = 0;
};

// Tallies pixels [first, first + count) of `rows` rows from `row0` (host-order words, a row
// every stride bytes, each readable for its first `readable` bytes); lo and hi are levels
// 0..255. Returns false, with the tally untouched, where the unit has no such kernel.
bool dark_runs8_window(const std::uint8_t* row0, std::intptr_t stride, std::intptr_t readable,
                       std::int32_t rows, std::int32_t first, std::int32_t count, unsigned lo,
                       unsigned hi, DarkRunTally& tally, VectorUnit unit);

// A window of dark_runs8_windows: pixels [first, first + count) of rows [top, top + rows),
// levels lo and hi, and the tally its pixels are added to.
struct DarkRunWindow {
    std::int32_t top = 0, rows = 0, first = 0, count = 0;
    unsigned lo = 0, hi = 0;
    DarkRunTally tally;
};

// Adds to each of the n windows' tallies what dark_runs8_window gives it (row0, stride and
// readable as there, rows counted from row0), in one sweep down the rows: each row is read
// once for all the windows that cross it, rather than window by window, far apart. by_top
// lists the windows by top row, ties in any order; active has room for n entries. Returns
// false, with every tally untouched, where the unit has no such kernel.
bool dark_runs8_windows(const std::uint8_t* row0, std::intptr_t stride, std::intptr_t readable,
                        DarkRunWindow* windows, std::int32_t n, const std::int32_t* by_top,
                        std::int32_t* active, VectorUnit unit);

// The component-histogram turns of 16 rows of 8-bit pixels, rows every stride bytes from
// row0 (the first pixel's word; each row readable 16 bytes past the word of its last
// pixel), added to bins[-1 .. 256] as pixrCCHistogram's walk adds them (up: runs at or
// above the level). Returns false, with nothing added, where the unit has no such kernel.
bool cc_turns8_rows16(const std::uint8_t* row0, std::intptr_t stride, std::int32_t width, bool up,
                      std::int32_t* bins, VectorUnit unit);

// Groups [0, result) of 32 output pixels of an 8-bit row halved by 2 x 2 blocks into
// 255 - (block maximum - block minimum), result <= groups (0 on the scalar unit): top and
// bottom are the source rows, 64 bytes a group, dst the output row, 32.
std::int32_t inverted_range8_words(const std::uint8_t* top, const std::uint8_t* bottom,
                                   std::uint8_t* dst, std::int32_t groups, VectorUnit unit);

// Groups [0, result) of 32 pixels of an 8-bit row lowered by a 16-bit weight row as
// ipGreyPropWeightRows lowers them, result <= groups (0 on the scalar unit): grey holds the
// groups' 32 bytes each, map their 64.
std::int32_t weight_lower8_words(std::uint8_t* grey, const std::uint8_t* map, std::int32_t groups,
                                 VectorUnit unit);

// The strongest neighbour transitions of an 8-bit window: each pixel of rows
// [0, rows - 1) against its right, lower-left, lower and lower-right neighbours. d is the
// largest difference, s and n the sum of both pixels and the count of the pairs that
// differ by d (none while d is 0), sum and count those of the pixels compared.
struct EdgeTally {
    std::int32_t d = 0;
    std::int64_t s = 0, n = 0, sum = 0, count = 0;
};

// The tally of the window of ipEdgeStats8 (x_byte >= 1, whole words from x_byte & ~3, the
// first pixel's lower-left neighbour taken from the next word while the word before lies
// in the 32-byte frame). Returns false, with the tally untouched, where the unit has no
// such kernel or the window is wider than it takes.
bool edge_tally8_window(const std::uint8_t* buffer, std::intptr_t stride, std::int32_t x_byte,
                        std::int32_t y, std::int32_t width_bytes, std::int32_t rows,
                        EdgeTally& tally, VectorUnit unit);

// A nearest-neighbour stretch of 8-bit rows by byte shuffles. cols[x] is the memory byte
// (of a host-order row) that output pixel x takes, non-decreasing in words; each group of
// 32 output pixels reads 16 bytes from the word base[g] of the source row, where
// control[g] places them (output pixels at or past width become 0). Returns false where
// the unit has no such kernel or a group's sources span more than four words.
bool stretch8_plan(const std::int32_t* cols, std::int32_t width, std::int32_t* base,
                   std::uint8_t* control, VectorUnit unit);

// One row by a plan: `groups` groups of 8 words to dst, whose buffer holds them all; src
// is readable 16 bytes past each base word.
void stretch8_row(const std::uint8_t* src, std::uint8_t* dst, std::int32_t groups,
                  const std::int32_t* base, const std::uint8_t* control);

}  // namespace convpipe::ip

namespace convpipe::ip {

// Index words [0, result) of an 8-bit palette row, result <= count, each expanded into one
// word of each of the three planes: byte m of plane p's word is levels[p][v] for the index
// v in byte m of the index word. With `permute` (only where byte_permute_usable() says so)
// whole blocks of 16 words go through byte-permute lookups; without, nothing is done.
std::intptr_t palette8_words(const std::uint8_t* src, const std::uint8_t (*levels)[256],
                             std::uint8_t* plane0, std::uint8_t* plane1, std::uint8_t* plane2,
                             std::intptr_t count, bool permute);

}  // namespace convpipe::ip
