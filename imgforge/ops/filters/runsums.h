// Sums over a sliding window along a line at a cost per value that does not depend on the
// window, for the box and tent filters. Below 8 values a window is tiled by the blocks of
// its length's binary digits: sums of 2, 4 .. built from each other, one addition a value
// each, every output adding the blocks its window needs; no value waits on the one before
// it, so every pass runs at the vector unit's full width. Longer windows keep a running
// sum in chains side by side, as many as one vector register holds, out[i] = out[i - d] +
// (the d values entering) - (the d leaving), whose cost stays flat however long the window.
#pragma once

#include <cstddef>

namespace imgforge::filters {

// out[i] = in[i] + .. + in[i + len - 1] for i < n; in holds n + len - 1 values, w8 room for
// n + len of them. Exact for integer sums that cannot overflow (or that wrap exactly).
template <class Sum>
[[gnu::always_inline]] inline void window_sums(const Sum* in, Sum* out, std::size_t n, std::size_t len, Sum* w8) {
    if (n == 0) return;
    if (len < 8) {
        // out gathers the blocks from the lowest digit up; w8 holds the block of the digit
        // at hand, m = n + len - block values of it.
        std::size_t at = 0, block = 1;
        bool started = false;
        const Sum* cur = in;
        while (true) {
            if (len & block) {
                const Sum* from = cur + at;
                if (started)
                    for (std::size_t i = 0; i < n; ++i) out[i] = Sum(out[i] + from[i]);
                else
                    for (std::size_t i = 0; i < n; ++i) out[i] = from[i];
                started = true;
                at += block;
            }
            if (2 * block > len) break;
            const std::size_t m = n + len - 2 * block;
            // In place from the second digit on: each value reads one not yet rewritten.
            for (std::size_t j = 0; j < m; ++j) w8[j] = Sum(cur[j] + cur[j + block]);
            cur = w8;
            block *= 2;
        }
        return;
    }
    // Chains of one vector register's width: block sums of d values by doubling, then
    // out[i] = out[i - d] + (the d entering) - (the d leaving).
    constexpr std::size_t d = 32 / sizeof(Sum) < 8 ? 8 : 32 / sizeof(Sum);
    Sum t = 0;
    for (std::size_t j = 0; j < len; ++j) t += in[j];
    const std::size_t lead = n < d ? n : d;
    for (std::size_t i = 0; i < lead; ++i) {
        out[i] = t;
        if (i + 1 < n) t += in[i + len] - in[i];
    }
    if (n <= d) return;
    // w8[j] = in[j] + .. + in[j + d - 1], for the j the chains read: j < n - d + len.
    for (std::size_t j = 0; j + 2 < n + len; ++j) w8[j] = Sum(in[j] + in[j + 1]);
    for (std::size_t b = 2; b < d; b *= 2)
        for (std::size_t j = 0; j + 2 * b < n + len; ++j) w8[j] = Sum(w8[j] + w8[j + b]);
    const Sum* enter = w8 + len;
    for (std::size_t i = d; i < n; ++i) out[i] = Sum(out[i - d] + enter[i - d] - w8[i - d]);
}

// The room window_sums_each needs besides its input.
inline std::size_t window_scratch(std::size_t n, std::size_t len) { return 5 * (n + len); }

// put(i, in[i] + .. + in[i + len - 1]) for i < n, all from one last pass that the caller's
// division and store join, so no window's sum is stored. Below 32 values the window is the
// blocks of its length's binary digits, each block built from the one below it into its own
// room of scratch (window_scratch(n, len) values), and the last pass adds one value of each
// digit's block; longer windows take the chains of window_sums first. What put writes
// must not overlap in or scratch: the loops are vectorized without checking.
template <class Sum, class Put>
[[gnu::always_inline]] inline void window_sums_each(const Sum* in, std::size_t n, std::size_t len, Sum* scratch,
                                                    Put put) {
    if (n == 0) return;
    if (len >= 32) {
        Sum* out = scratch + 2 * (n + len);
        window_sums(in, out, n, len, scratch);
        for (std::size_t i = 0; i < n; ++i) put(i, out[i]);
        return;
    }
    const Sum* at[5] = {};  // each digit's block, from the window's first value it covers
    unsigned count = 0;
    std::size_t offset = 0;
    const Sum* block = in;
    Sum* room = scratch;
    for (std::size_t b = 1;; b *= 2) {
        if (len & b) {
            at[count++] = block + offset;
            offset += b;
        }
        if (2 * b > len) break;
        const std::size_t m = n + len - 2 * b;
        const Sum* __restrict from = block;
        Sum* __restrict to = room;
#pragma GCC ivdep
        for (std::size_t j = 0; j < m; ++j) to[j] = Sum(from[j] + from[j + b]);
        block = room;
        room += n + len;
    }
    const Sum *__restrict a = at[0], *__restrict b = at[1], *__restrict c = at[2], *__restrict d = at[3],
              *__restrict e = at[4];
    switch (count) {
        case 1:
#pragma GCC ivdep
            for (std::size_t i = 0; i < n; ++i) put(i, a[i]);
            break;
        case 2:
#pragma GCC ivdep
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i]));
            break;
        case 3:
#pragma GCC ivdep
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i] + c[i]));
            break;
        case 4:
#pragma GCC ivdep
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i] + c[i] + d[i]));
            break;
        default:
#pragma GCC ivdep
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i] + c[i] + d[i] + e[i]));
            break;
    }
}

}  // namespace imgforge::filters
