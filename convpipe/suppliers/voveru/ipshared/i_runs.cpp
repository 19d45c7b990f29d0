// Conversion between 1-bit rows and lists of runs of set pixels, a whole word at a time:
// zero words between runs and all-ones words inside runs cost one comparison each.
#include "i_utils.h"
#include "iprunlist.h"

#include <cstdint>

namespace {

constexpr std::uint32_t all_ones = 0xFFFFFFFFu;

// Bits of pixels a..b (0 = most significant bit) of one word, a <= b < 32.
constexpr std::uint32_t span_mask(unsigned a, unsigned b) {
    return (all_ones >> a) & (all_ones << (31u - b));
}

// Leading zero bits of a non-zero word.
unsigned leading_zeros(std::uint32_t w) { return static_cast<unsigned>(__builtin_clz(w)); }

}  // namespace

extern "C" {

IPErrorCode ipRunsToRow(IPWState* state, uint32_t* row, int32_t width,
                        const IPRunPair* runsBegin, const IPRunPair* runsEnd, int orMode) {
    if (!runsBegin || !runsEnd || runsEnd <= runsBegin) return IPS_OK;
    if (!row) return IP_FAIL(state, IPS_BAD_PARAMETER);
    const auto uwidth = static_cast<std::uint32_t>(width);

    // The word being collected and its bits; runs come last to first, so a word holding
    // the ends of several runs is written once.
    std::int64_t word = -1;
    std::uint32_t bits = 0;
    const auto flush = [&] {
        if (word < 0) return;
        auto& w = row[word];
        w = orMode ? (w | bits) : bits;
    };

    for (const IPRunPair* p = runsEnd; p-- != runsBegin;) {
        const auto first = static_cast<std::uint32_t>(p->first);
        const auto last = static_cast<std::uint32_t>(p->last);
        // Unsigned compares refuse negative positions too; width < 0 refuses every run.
        if (width < 0 || first >= uwidth || last >= uwidth || first > last) {
            flush();
            return IP_FAIL(state, IPS_DECODE_ERROR);
        }
        const std::uint32_t fw = first / 32, lw = last / 32;
        if (word != static_cast<std::int64_t>(lw)) {
            flush();
            word = lw;
            bits = 0;
        }
        if (fw == lw) {
            bits |= span_mask(first % 32, last % 32);
            continue;
        }
        bits |= span_mask(0, last % 32);
        flush();
        for (std::uint32_t w = fw + 1; w < lw; ++w) row[w] = all_ones;
        word = fw;
        bits = span_mask(first % 32, 31);
    }
    flush();
    return IPS_OK;
}

IPErrorCode ipRowToRuns(IPWState* state, const uint32_t* row, int32_t lastPixel,
                        int32_t firstPixel, IPRunPair* runs, int32_t capacity, int32_t offset,
                        IPRunPair** runsEnd) {
    if (!row || !runs || !runsEnd || capacity < 1 || firstPixel < 0)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    // Every stored value lies in [firstPixel, lastPixel] + offset; refuse what would wrap.
    if (lastPixel >= firstPixel &&
        (static_cast<std::int64_t>(lastPixel) + offset > INT32_MAX ||
         static_cast<std::int64_t>(firstPixel) + offset < INT32_MIN))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    IPRunPair* out = runs;
    if (lastPixel < firstPixel) {
        *runsEnd = out;
        return IPS_OK;
    }
    const auto last = static_cast<std::uint32_t>(lastPixel);
    const std::uint32_t last_word = last / 32;
    std::uint32_t w = static_cast<std::uint32_t>(firstPixel) / 32;
    std::uint32_t bits = row[w] & (all_ones >> (static_cast<std::uint32_t>(firstPixel) % 32));
    IPRunPair* const out_end = runs + capacity;

    for (;;) {
        while (bits == 0) {
            if (++w > last_word) {
                *runsEnd = out;
                return IPS_OK;
            }
            bits = row[w];
        }
        const std::uint32_t lz = leading_zeros(bits);
        const std::uint32_t start = w * 32 + lz;
        if (start > last) break;
        if (out == out_end) return IP_FAIL(state, IPS_BUFFER_OVERFLOW);
        out->first = static_cast<int32_t>(start) + offset;

        // Fill the bits up to the start so the run's end is the first zero after it.
        bits |= ~(all_ones >> lz);
        bool ran_out = false;
        while (bits == all_ones) {
            if (++w > last_word) {
                ran_out = true;
                break;
            }
            bits = row[w];
        }
        if (ran_out) {
            out->last = lastPixel + offset;
            ++out;
            break;
        }
        const std::uint32_t zero_at = leading_zeros(~bits);
        const std::uint32_t end = w * 32 + zero_at - 1;
        if (end >= last) {
            out->last = lastPixel + offset;
            ++out;
            break;
        }
        out->last = static_cast<int32_t>(end) + offset;
        ++out;
        bits &= all_ones >> zero_at;
    }
    *runsEnd = out;
    return IPS_OK;
}

}  // extern "C"
