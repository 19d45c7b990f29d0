// Private to the morphology kernels: what the block drivers need to know of a record, and
// the combined word of one run, shared by the strip kernel and the row kernels.
#pragma once

#include "i_vector.h"

#include <cstddef>
#include <cstdint>

namespace convpipe::ip {

// The 32-bit slots of work area morph_run_rows uses for a band of `rows` output rows.
std::size_t morph_work_slots(const void* record, int32_t rows);

// The 32-bit slots of work area morph_run_rows uses for rows of `words` words on `unit`.
std::size_t morph_row_work_slots(const void* record, int32_t words, KernelUnit unit);

// The record run over whole rows: the result of ipMorphRunKernel for each of the `words`
// strips, rows 0 .. rows - 1, where src and dst point at row 0's first image word. Each
// source row's run words are made once for the whole row and the H rows of them kept in a
// ring in work; the scalar unit makes them by plain loops over the words, the vector units
// in registers, and run a brick (one run, every kept row once, hits only) in one fused
// pass a source row. Every unit gives the same words.
void morph_run_rows(const void* record, const uint32_t* src, uint32_t* dst, intptr_t srcStride,
                    intptr_t dstStride, int32_t words, int32_t rows, uint32_t* work, KernelUnit unit);

// The vector units' form of morph_run_rows (false, nothing done, without AVX2) and the
// slots it needs.
bool morph_vector_rows(const void* record, const uint32_t* src, uint32_t* dst, intptr_t srcStride,
                       intptr_t dstStride, int32_t words, int32_t rows, uint32_t* work);
std::size_t morph_vector_work_slots(const void* record, int32_t words);

// OR (or AND) of v shifted left (right) by 0 .. n - 1 bits, by doubling. The bits that
// enter at the open end never reach the 32 bits a caller keeps (offsets are at most 31).
template <bool And, bool Left>
inline uint64_t morph_spread(uint64_t v, int n) {
    int k = 1;
    for (; 2 * k <= n; k *= 2) {
        const uint64_t m = Left ? v << k : v >> k;
        v = And ? (v & m) : (v | m);
    }
    if (k < n) {
        const uint64_t m = Left ? v << (n - k) : v >> (n - k);
        v = And ? (v & m) : (v | m);
    }
    return v;
}

// The OR (AND) over s = first .. last of the source word moved so that pixel x holds
// source pixel x + s, from the word c and its neighbours l and r.
template <bool And>
inline uint32_t morph_run_word(uint32_t l, uint32_t c, uint32_t r, int first, int last) {
    if (first >= 0) {
        const uint64_t v = morph_spread<And, true>(uint64_t{c} << 32 | r, last - first + 1);
        return static_cast<uint32_t>((v << first) >> 32);
    }
    if (last < 0) {
        const uint64_t u = morph_spread<And, false>(uint64_t{l} << 32 | c, last - first + 1);
        return static_cast<uint32_t>(u >> -last);
    }
    const uint32_t below = morph_run_word<And>(l, c, r, first, -1), above = morph_run_word<And>(l, c, r, 0, last);
    return And ? (below & above) : (below | above);
}

}  // namespace convpipe::ip
