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

}  // namespace imgforge::filters
