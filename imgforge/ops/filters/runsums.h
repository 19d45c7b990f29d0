// Sums over a sliding window along a line at a cost per value that does not depend on the
// window, for the box and tent filters. Below 8 values a window is tiled by the blocks of
// its length's binary digits: sums of 2, 4 .. built from each other, one addition a value
// each, every output adding the blocks its window needs; no value waits on the one before
// it, so every pass runs at the vector unit's full width. Longer windows keep a running
// sum in chains side by side, as many as one vector register holds, out[i] = out[i - d] +
// (the d values entering) - (the d leaving), whose cost stays flat however long the window.
// Sums handed to the caller one by one, to be divided and stored in the same pass, take
// windows below 32 values either by those digits or by blocks of one length summed in one
// direct pass, whichever costs fewer loads and stores: a few passes over one room keep
// the line's buffers in the first-level cache where a room per digit does not.
#pragma once

#include <cstddef>

// The loop after it carries no dependence between iterations, in each compiler's words.
#if defined(__clang__)
#define IMGF_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#else
#define IMGF_IVDEP _Pragma("GCC ivdep")
#endif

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

// How window_sums_each tiles a window below 32 values: by the blocks of its length's binary
// digits, or by q blocks of b values made in one direct pass and r single values after
// them. Loads and stores are what the passes cost where the buffers stay in the first-level
// cache; a store is priced as two loads, and the block of a single pass wins only where it
// is cheaper, so the short windows keep their digits.
struct WindowPlan {
    std::size_t block = 0;  // b, or 0 for the digits
    std::size_t blocks = 0, singles = 0;
};
inline WindowPlan window_plan(std::size_t len) {
    std::size_t digits = 0, passes = 0;
    for (std::size_t b = 1; b <= len; b *= 2) {
        digits += (len & b) ? 1 : 0;
        if (2 * b <= len) ++passes;
    }
    // Among blocks of one cost the longest, whose last pass adds fewest runs.
    WindowPlan best;
    std::size_t cost = 4 * passes + digits - 1;
    for (std::size_t b = 2; b <= 8; ++b) {
        const std::size_t q = len / b, r = len % b;
        if (q == 0 || q + r > 5 || b + 2 + q + r > cost) continue;
        best = {b, q, r};
        cost = b + 2 + q + r;
    }
    return best;
}

// to[j] = from[j] + .. + from[j + B - 1] for j < m, in one pass.
template <std::size_t B, class Sum>
[[gnu::always_inline]] inline void direct_blocks(const Sum* __restrict from, Sum* __restrict to, std::size_t m) {
IMGF_IVDEP
    for (std::size_t j = 0; j < m; ++j) {
        Sum t = from[j];
        for (std::size_t k = 1; k < B; ++k) t = Sum(t + from[j + k]);
        to[j] = t;
    }
}

// The runs of values whose sums are the windows' sums: window i's sum is at[0][i] + .. +
// at[count - 1][i].
template <class Sum>
struct WindowRuns {
    const Sum* at[5] = {};
    unsigned count = 0;
};

// The runs of windows of len values over in (n + len - 1 of them), built in scratch
// (window_scratch(n, len) values). Below 32 values they are up to five runs (window_plan):
// the blocks of the length's binary digits, each block built from the one below it into
// its own room, or blocks of one length summed directly from in into one room, with
// single values of in after them. Longer windows are one run, the chains of window_sums.
template <class Sum>
[[gnu::always_inline]] inline WindowRuns<Sum> window_runs(const Sum* in, std::size_t n, std::size_t len, Sum* scratch) {
    WindowRuns<Sum> runs;
    if (n == 0) return runs;
    if (len >= 32) {
        Sum* out = scratch + 2 * (n + len);
        window_sums(in, out, n, len, scratch);
        runs.at[runs.count++] = out;
        return runs;
    }
    const WindowPlan plan = window_plan(len);
    if (plan.block != 0) {
        const std::size_t b = plan.block, m = n + len - b;
        switch (b) {
            case 2: direct_blocks<2>(in, scratch, m); break;
            case 3: direct_blocks<3>(in, scratch, m); break;
            case 4: direct_blocks<4>(in, scratch, m); break;
            case 5: direct_blocks<5>(in, scratch, m); break;
            case 6: direct_blocks<6>(in, scratch, m); break;
            case 7: direct_blocks<7>(in, scratch, m); break;
            default: direct_blocks<8>(in, scratch, m); break;
        }
        for (std::size_t t = 0; t < plan.blocks; ++t) runs.at[runs.count++] = scratch + t * b;
        for (std::size_t t = 0; t < plan.singles; ++t) runs.at[runs.count++] = in + plan.blocks * b + t;
        return runs;
    }
    std::size_t offset = 0;
    const Sum* block = in;
    Sum* room = scratch;
    for (std::size_t b = 1;; b *= 2) {
        if (len & b) {
            runs.at[runs.count++] = block + offset;
            offset += b;
        }
        if (2 * b > len) break;
        const std::size_t m = n + len - 2 * b;
        const Sum* __restrict from = block;
        Sum* __restrict to = room;
IMGF_IVDEP
        for (std::size_t j = 0; j < m; ++j) to[j] = Sum(from[j] + from[j + b]);
        block = room;
        room += n + len;
    }
    return runs;
}

// put(i, the sum of window i) for i < n, from one last pass over the runs that the caller's
// division and store join, so no window's sum is stored. What put writes must not overlap
// the runs: the loops are vectorized without checking.
template <class Sum, class Put>
[[gnu::always_inline]] inline void window_put(const WindowRuns<Sum>& runs, std::size_t n, Put put) {
    const Sum* const* at = runs.at;
    const unsigned count = runs.count;
    const Sum *__restrict a = at[0], *__restrict b = at[1], *__restrict c = at[2], *__restrict d = at[3],
              *__restrict e = at[4];
    switch (count) {
        case 0:
            break;
        case 1:
IMGF_IVDEP
            for (std::size_t i = 0; i < n; ++i) put(i, a[i]);
            break;
        case 2:
IMGF_IVDEP
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i]));
            break;
        case 3:
IMGF_IVDEP
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i] + c[i]));
            break;
        case 4:
IMGF_IVDEP
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i] + c[i] + d[i]));
            break;
        default:
IMGF_IVDEP
            for (std::size_t i = 0; i < n; ++i) put(i, Sum(a[i] + b[i] + c[i] + d[i] + e[i]));
            break;
    }
}

// put(i, in[i] + .. + in[i + len - 1]) for i < n: the runs of window_runs and their last
// pass.
template <class Sum, class Put>
[[gnu::always_inline]] inline void window_sums_each(const Sum* in, std::size_t n, std::size_t len, Sum* scratch,
                                                    Put put) {
    window_put(window_runs(in, n, len, scratch), n, put);
}

}  // namespace imgforge::filters
