// Generic template contexts (T.88 6.2.5.3) from sliding row registers, shared by the
// generic bitmap coder and the generic region decoder.
//
// Three 32-bit registers shift by one pixel per coded pixel: w0 holds the coding row's
// pixels left of x (x - 1 in bit 0), w1 and w2 the rows y - 1 and y - 2 up to
// x + lookahead (in bit 0). The fixed template pixels and the nominal AT pixels are bits
// at fixed places in them.
#pragma once

#include <algorithm>
#include <cstdint>

#include "jb2segment.h"

namespace imgforge::jbt::gentmpl {

// The upper registers hold x + lookahead in bit 0.
constexpr int lookahead = 4;

// The SLTP contexts of T.88 6.2.5.7, by template.
constexpr uint32_t sltp_context[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};

// Context bit of each AT pixel, by template.
constexpr int at_bit_positions[4][4] = {{4, 10, 11, 15}, {3, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}};

// The AT pixels where T.88 6.2.5.3 draws them by default, as x, y pairs.
constexpr int nominal_at[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2},
                                  {3, -1, 0, 0, 0, 0, 0, 0},
                                  {2, -1, 0, 0, 0, 0, 0, 0},
                                  {2, -1, 0, 0, 0, 0, 0, 0}};

constexpr int at_count(int gbTemplate) { return gbTemplate == 0 ? 4 : 1; }

inline bool is_nominal(const Jb2GenericTemplate* t) {
    for (int i = 0; i < at_count(t->gbTemplate); ++i)
        if (t->atX[i] != nominal_at[t->gbTemplate][2 * i] ||
            t->atY[i] != nominal_at[t->gbTemplate][2 * i + 1])
            return false;
    return true;
}

// The fixed template pixels; the AT pixels go in the gaps (at_bit_positions).
template <int T>
inline uint32_t nominal_context(uint32_t w0, uint32_t w1, uint32_t w2) {
    if constexpr (T == 0)
        return (w0 & 0xF) | ((w1 >> 2) & 0x1F) << 5 | ((w2 >> 3) & 0x7) << 12;
    else if constexpr (T == 1)
        return (w0 & 0x7) | ((w1 >> 2) & 0x1F) << 4 | ((w2 >> 2) & 0xF) << 9;
    else if constexpr (T == 2)
        return (w0 & 0x3) | ((w1 >> 3) & 0xF) << 3 | ((w2 >> 3) & 0x7) << 7;
    else
        return (w0 & 0xF) | ((w1 >> 3) & 0x1F) << 5;
}

// The whole context with the nominal AT pixels, which sit next to the fixed pixels of
// their rows: each row's pixels are one run of register bits.
template <int T>
inline uint32_t nominal_full_context(uint32_t w0, uint32_t w1, uint32_t w2) {
    static_assert(lookahead == 4, "the shifts below assume x + 4 in bit 0");
    if constexpr (T == 0)  // y: x-1..x-4; y-1: x+3..x-3; y-2: x+2..x-2
        return (w0 & 0xF) | ((w1 >> 1) & 0x7F) << 4 | ((w2 >> 2) & 0x1F) << 11;
    else if constexpr (T == 1)  // y: x-1..x-3; y-1: x+3..x-2; y-2: x+2..x-1
        return (w0 & 0x7) | ((w1 >> 1) & 0x3F) << 3 | ((w2 >> 2) & 0xF) << 9;
    else if constexpr (T == 2)  // y: x-1..x-2; y-1: x+2..x-2; y-2: x+1..x-1
        return (w0 & 0x3) | ((w1 >> 2) & 0x1F) << 2 | ((w2 >> 3) & 0x7) << 7;
    else  // y: x-1..x-4; y-1: x+2..x-3
        return (w0 & 0xF) | ((w1 >> 2) & 0x3F) << 4;
}

// The same from 64-bit row registers: w0 from bit 33 of r0 (the coding pixel in bit 32),
// w1 and w2 in the high halves of r1 and r2. Each row's field is moved into place by one
// shift, with no truncation to 32 bits between.
template <int T>
inline uint32_t nominal_full_context64(uint64_t r0, uint64_t r1, uint64_t r2) {
    if constexpr (T == 0)
        return uint32_t(r0 >> 33 & 0xF) | uint32_t(r1 >> 29 & 0x7F0) | uint32_t(r2 >> 23 & 0xF800);
    else if constexpr (T == 1)
        return uint32_t(r0 >> 33 & 0x7) | uint32_t(r1 >> 30 & 0x1F8) | uint32_t(r2 >> 25 & 0x1E00);
    else if constexpr (T == 2)
        return uint32_t(r0 >> 33 & 0x3) | uint32_t(r1 >> 32 & 0x7C) | uint32_t(r2 >> 28 & 0x380);
    else
        return uint32_t(r0 >> 33 & 0xF) | uint32_t(r1 >> 30 & 0x3F0);
}

// The register bits (lowest, highest) the nominal context reads of w1 and of w2 (none:
// -1), matching nominal_full_context.
constexpr int nominal_row_bits[4][2][2] = {
    {{1, 7}, {2, 6}}, {{1, 6}, {2, 5}}, {{2, 6}, {3, 5}}, {{2, 7}, {-1, -1}}};

// r shifted left by m (1-32) with the m top bits of next coming in.
inline uint32_t shift_in(uint32_t r, uint32_t next, int m) {
    return uint32_t((uint64_t(r) << 32 | next) >> (32 - m));
}

// How many pixels from x on (at most limit) have an all-white nominal context in the
// upper rows: w1 and w2 hold their rows up to x + lookahead, n1 and n2 the 32 columns
// after. Pixel x + j reads the register bits [lo, hi] of the registers shifted by j.
template <int T>
inline int white_run(uint32_t w1, uint32_t n1, uint32_t w2, uint32_t n2, int limit) {
    int run = limit;
    const uint64_t rows[2] = {uint64_t(w1) << 32 | n1, uint64_t(w2) << 32 | n2};
    for (int i = 0; i < 2; ++i) {
        const int lo = nominal_row_bits[T][i][0], hi = nominal_row_bits[T][i][1];
        if (lo < 0) continue;
        // The bits any of those pixels reads: positions up to hi + 32.
        const uint64_t seen = rows[i] & ((uint64_t(2) << (hi + 32)) - 1);
        if (seen) run = std::min(run, lo + 32 - (63 - __builtin_clzll(seen)));
    }
    return run;
}

}  // namespace imgforge::jbt::gentmpl
