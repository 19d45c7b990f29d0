// The 64-bit horizontal subsampling kernels alone, against a per-pixel loop: the edge
// cases of their geometry (width 64 and 33 by 2, 1 by 8, 9 by 4) and every output width to
// 200, with random bits in every source word past the width to reduce. Output pixels past
// the width are 0 and nothing past the last output word is written.
#include "ipsubsample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Kernel = void (*)(IPWState*, const void*, int32_t, void*, intptr_t, intptr_t, intptr_t);
struct KernelCase {
    const char* name;
    Kernel fn;
    int factor;
    bool is_or;
};
const KernelCase kernels[] = {
    {"or2", ipHorizOr2xMM, 2, true},   {"and2", ipHorizAnd2xMM, 2, false},
    {"or4", ipHorizOr4xMM, 4, true},   {"and4", ipHorizAnd4xMM, 4, false},
    {"or8", ipHorizOr8xMM, 8, true},   {"and8", ipHorizAnd8xMM, 8, false},
};

unsigned bit(const std::vector<uint32_t>& row, int64_t x) { return row[x / 32] >> (31 - x % 32) & 1u; }

// Runs one kernel on a source of `w` output groups and checks every output word.
void check(const KernelCase& k, int32_t w, std::mt19937& rng, bool all_ones) {
    const int32_t s = k.factor * w;
    // Exactly the words up to the last feed: a read past it is caught by the sanitizer.
    std::vector<uint32_t> src(static_cast<std::size_t>((s + 63) / 64 * 2));
    for (uint32_t& v : src) v = all_ones ? 0xFFFFFFFFu : rng();
    const std::size_t out_words = static_cast<std::size_t>((w + 63) / 64 * 2);
    std::vector<uint32_t> dst(out_words + 4, 0xA5A5A5A5u);
    const intptr_t g = 8 * ((intptr_t{w} - 1) / 64);
    k.fn(nullptr, src.data(), s, dst.data(), g, k.factor * g, 8 * ((intptr_t{s} - 1) / 64));
    const std::string at = std::string(k.name) + " width " + std::to_string(w);
    for (int64_t x = 0; x < int64_t{static_cast<int64_t>(out_words)} * 32; ++x) {
        unsigned want = 0;
        if (x < w) {
            want = k.is_or ? 0u : 1u;
            for (int j = 0; j < k.factor; ++j) {
                const unsigned b = bit(src, x * k.factor + j);
                want = k.is_or ? (want | b) : (want & b);
            }
        }
        ASSERT_EQ(bit(dst, x), want) << at << " pixel " << x;
    }
    for (std::size_t i = out_words; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5A5A5A5u) << at;
}

TEST(HorizontalKernels64, EdgeCasesWithRandomBitsPastTheWidth) {
    std::mt19937 rng(64);
    struct Edge { int factor; int32_t w; };
    // Width 64 by 2 fills one output word from two source words (mask 0); width 33 by 2
    // ends inside the second word (mask 1), and output pixels 33 to 35 would follow
    // source pixels 66 to 71 under a byte mask; width 1 by 8 and 9 by 4 end in a one-word
    // last group.
    const Edge edges[] = {{2, 64}, {2, 33}, {8, 1}, {4, 9}};
    for (const Edge& e : edges)
        for (const KernelCase& k : kernels) {
            if (k.factor != e.factor) continue;
            for (int round = 0; round < 20; ++round) check(k, e.w, rng, false);
            check(k, e.w, rng, true);
        }
}

TEST(HorizontalKernels64, EveryWidthTo200) {
    std::mt19937 rng(65);
    for (const KernelCase& k : kernels)
        for (int32_t w = 1; w <= 200; ++w) {
            check(k, w, rng, false);
            check(k, w, rng, true);
        }
}

TEST(HorizontalKernels64, RightEdgeMasksKeepWholeBytesInPixelOrder) {
    for (int m = 0; m < 8; ++m) {
        const uint64_t v = ipRightEdgeMasks64[m];
        const uint32_t first = static_cast<uint32_t>(v), second = static_cast<uint32_t>(v >> 32);
        const int keep = m == 0 ? 64 : 8 * m;
        for (int p = 0; p < 64; ++p) {
            const unsigned b = p < 32 ? first >> (31 - p) & 1u : second >> (63 - p) & 1u;
            EXPECT_EQ(b, p < keep ? 1u : 0u) << "mask " << m << " pixel " << p;
        }
    }
}

}  // namespace
