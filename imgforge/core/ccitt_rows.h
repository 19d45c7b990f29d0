// The row coders of every CCITT coder of the tree (the engine's codec and the conversion
// pipeline's fax row codec): one- and two-dimensional coding of a row given as its
// changing elements, and the end-of-line code before it. Header-only, as ccitt_codes.h,
// for libraries that do not link the engine's internals.
//
// A row is its list of changing elements (the pixels that differ from the one before
// them, white before the first), ascending and each below the width, followed by three
// copies of the width so that b1, b2 and a2 may be read past the last one.
//
// The writer takes code words as put(bits, len) and returns false to stop, say when its
// output is full; a coder then returns false at once. A writer that never stops returns
// true from an inline put, and the tests vanish.
#pragma once

#include <cstdint>

#include "core/ccitt_codes.h"

namespace imgforge::ccitt {

// Fill: the zero bits that make an end-of-line code coded next end on a byte, after bits
// bits of a stream that began on one.
constexpr unsigned eol_fill_bits(std::uint64_t bits) { return unsigned((8 - (bits + eol_bits) % 8) % 8); }

// An end-of-line code (T.4 4.1.2), after the zero fill that makes it end on a byte when
// fill is set, and then the tag bit of two-dimensional Group 3 when tag is 0 or 1 (1: the
// row after it is one-dimensional, T.4 4.2.4); tag -1 for none. The writer's
// bits_written() counts the bits of the stream so far (only their count modulo 8 matters).
template <class Writer>
bool code_eol(Writer& w, bool fill, int tag) {
    if (fill && !w.put(0, eol_fill_bits(w.bits_written()))) return false;
    if (!w.put(eol_code, eol_bits)) return false;
    return tag < 0 || w.put(std::uint32_t(tag), 1);
}

template <class Writer>
inline bool put_run(Writer& w, int run, int colour) {
    return run_codes(run, colour, [&w](Code c) { return w.put(c.bits, c.len); });
}

// Modified Huffman: the runs between the n changing elements, white first, up to the width.
template <class Writer>
bool code_row_1d(Writer& w, const std::int32_t* changes, int n, int width) {
    int pos = 0, colour = 0;
    for (int i = 0; i <= n; ++i) {
        const int next = i < n ? changes[i] : width;
        if (!put_run(w, next - pos, colour)) return false;
        pos = next;
        colour ^= 1;
    }
    return true;
}

// Pass, vertical or horizontal mode from the changing elements a0, a1, a2 of the row and
// b1, b2 of the reference row.
template <class Writer>
bool code_row_2d(Writer& w, const std::int32_t* cur, const std::int32_t* ref, int width) {
    // a1 is *a. The elements rise, so a vertical mode (a0 = a1) moves a on by one, a
    // horizontal one (a0 = a2) by two and a pass (a0 = b2 < a1) not at all.
    const std::int32_t* a = cur;
    // b is the reference's first element right of a0; b1 is b[q], as b1's colour is the
    // opposite of a0's and the elements alternate in colour, white to black first.
    const std::int32_t* b = ref;
    int a0 = -1, colour = 0, q = 0;
    while (a0 < width) {
        const int a1 = *a;
        // The reference mostly moves on by at most two elements. Its elements rise, so the
        // step is how many of the next three lie at or left of a0: three loads side by side
        // rather than one after another, as the next step waits on this one.
        int step = (b[0] <= a0) + (b[1] <= a0) + (b[2] <= a0);
        if (step == 3)
            while (b[step] <= a0) ++step;
        b += step;
        q ^= step & 1;
        const int b1 = b[q], b2 = b[q + 1];
        if (b2 < a1) {
            if (!w.put(code_pass.bits, code_pass.len)) return false;
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            const Code v = code_vertical[a1 - b1 + 3];
            if (!w.put(v.bits, v.len)) return false;
            a0 = a1;
            colour ^= 1;
            q ^= 1;
            ++a;
        } else {
            const int a2 = a[1];
            if (!w.put(code_horizontal.bits, code_horizontal.len)) return false;
            if (!put_run(w, a1 - (a0 < 0 ? 0 : a0), colour)) return false;
            if (!put_run(w, a2 - a1, colour ^ 1)) return false;
            a0 = a2;
            a += 2;
        }
    }
    return true;
}

}  // namespace imgforge::ccitt
