// The bit counter: the worked cases, the empty segment, and random masked segments of
// both forms against NumPy.
#include "ipbitcount.h"

#include "counting_alloc.h"
#include "ipw_state.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Both {
    int64_t portable = -1, wide = -1;
};

Both count_both(const uint32_t* seg, int32_t n, uint32_t first, uint32_t last) {
    Both b;
    EXPECT_EQ(ipBitCountRow(nullptr, seg, n, first, last, nullptr, &b.portable), IPS_OK);
    EXPECT_EQ(ipBitCountRow64(nullptr, seg, n, first, last, &b.wide), IPS_OK);
    return b;
}

struct SegmentCase {
    const char* what;
    std::vector<uint32_t> words;
    uint32_t first, last;
    int64_t expect;
};

TEST(BitCount, CaseTable) {
    const SegmentCase cases[] = {
        {"one word, both masks", {0xFFFFFFFFu}, 0x0000FFFFu, 0xFFFFFF00u, 8},
        {"three words, edge bits", {~0u, ~0u, ~0u}, 0x1u, 0x80000000u, 34},
        {"first mask 0", {~0u}, 0u, ~0u, 0},
        {"last mask 0", {~0u}, ~0u, 0u, 0},
        {"two words", {0xF0000000u, 0x0000000Fu}, ~0u, ~0u, 8},
        {"middle words whole", {0u, 0x12345678u, 0xFFFF0000u, 0u, 1u}, 0u, 0u, 13 + 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Both b = count_both(c.words.data(), static_cast<int32_t>(c.words.size()), c.first,
                                  c.last);
        EXPECT_EQ(b.portable, c.expect);
        EXPECT_EQ(b.wide, c.expect);
    }
}

// The portable form sums the table it is given over every word, blank middle words too
// where the table gives a blank byte a count (here of clear bits).
TEST(BitCount, CallersTableCountsBlankWords) {
    uint8_t clear[256];
    for (int i = 0; i < 256; ++i) clear[i] = static_cast<uint8_t>(8 - __builtin_popcount(unsigned(i)));
    const uint32_t seg[] = {~0u, 0u, 0u, 0x0000000Fu, ~0u};
    int64_t n = -1;
    ASSERT_EQ(ipBitCountRow(nullptr, seg, 5, ~0u, ~0u, clear, &n), IPS_OK);
    EXPECT_EQ(n, 32 + 32 + 28);
    ASSERT_EQ(ipBitCountRow(nullptr, seg, 5, ~0u, ~0u, nullptr, &n), IPS_OK);
    EXPECT_EQ(n, 32 + 4 + 32);
}

// Middle runs at and around the 32- and 64-byte block edges, each segment ending where an
// unreadable page starts: a block or tail load past the last word would fault.
TEST(BitCount, BlockEdgesReadNothingPastTheSegment) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
    auto* end = reinterpret_cast<uint32_t*>(static_cast<char*>(map) + page);
    std::mt19937 rng(512);
    for (uint32_t* w = end - page / 4; w < end; ++w) *w = rng();
    for (int32_t middle = 0; middle <= 66; ++middle) {
        if (middle % 8 > 1 && middle % 8 < 7) continue;  // runs of 0, 1, 7, 8, 9, 15, 16, 17, ... words
        const int32_t n = middle + 2;
        const uint32_t first = 0x0FFFFFFFu, last = 0xFFFFFFF0u;
        int64_t expect = __builtin_popcount(end[-n] & first) + __builtin_popcount(end[-1] & last);
        for (int32_t i = 1; i < n - 1; ++i) expect += __builtin_popcount(end[i - n]);
        SCOPED_TRACE(n);
        const Both b = count_both(end - n, n, first, last);
        EXPECT_EQ(b.portable, expect);
        EXPECT_EQ(b.wide, expect);
    }
    munmap(map, 2 * page);
}

// A count below 1 names no word: nothing is read (a null segment proves it) and 0 comes.
TEST(BitCount, WordCountBelowOneCountsNothing) {
    for (int32_t n : {0, -1, -1000}) {
        SCOPED_TRACE(n);
        const Both b = count_both(nullptr, n, ~0u, ~0u);
        EXPECT_EQ(b.portable, 0);
        EXPECT_EQ(b.wide, 0);
    }
    int64_t c = -1;
    EXPECT_EQ(ipBitCountRow(nullptr, nullptr, 1, ~0u, ~0u, nullptr, &c), IPW_NULL_POINTER);
    EXPECT_EQ(ipBitCountRow64(nullptr, nullptr, 2, ~0u, ~0u, nullptr), IPW_NULL_POINTER);
}

TEST(BitCount, ContextLifeAndQuery) {
    testsupport::IpwState s;
    int32_t steps = 0, unit = 0, align = 0;
    const void* back = nullptr;
    int marker = 0;
    ASSERT_EQ(ipBitCountQuery(s.st, &marker, &steps, &unit, &align, &back), IPS_OK);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(unit, 32);
    EXPECT_EQ(align, 4);
    EXPECT_EQ(back, &marker);

    BitCountContext* ctx = nullptr;
    EXPECT_EQ(ipBitCountCreate(nullptr, 0, 0, 3, 1u, 0x80000000u, &ctx), IPS_NO_MEMORY);
    ASSERT_EQ(ipBitCountCreate(s.st, 0, 0, 3, 1u, 0x80000000u, &ctx), IPS_OK);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(ctx->table[i], __builtin_popcount(unsigned(i))) << i;
    const uint32_t ones[3] = {~0u, ~0u, ~0u};
    int64_t a = 0, b = 0;
    EXPECT_EQ(ipBitCountSegment(s.st, ones, ctx, &a), IPS_OK);
    EXPECT_EQ(ipBitCountSegment2(s.st, ones, ctx, &b), IPS_OK);
    EXPECT_EQ(a, 34);
    EXPECT_EQ(b, 34);
    ctx->words = 0;
    EXPECT_EQ(ipBitCountSegment2(s.st, nullptr, ctx, &b), IPS_OK);
    EXPECT_EQ(b, 0);
    ASSERT_EQ(ipBitCountFree(s.st, &ctx), IPS_OK);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ipBitCountFree(s.st, &ctx), IPS_OK);

    // The context is the only allocation; its failure leaves the pointer alone.
    iptest::Budget budget;
    iptest::CountingSet set0;
    set0.budget = &budget;
    using C = iptest::CountingSet;
    ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
    budget.fail_at = 1;
    EXPECT_EQ(ipBitCountCreate(s.st, 0, 0, 1, ~0u, ~0u, &ctx), IPS_NO_MEMORY);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(set0.live.empty());
    ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree,
                   nullptr);
}

// Random segments of 1 to 200 words at every word offset, random masks (including the
// masks of bit ranges), both forms against NumPy's count.
TEST(BitCount, RandomSegmentsEqualNumpy) {
    std::mt19937 rng(116);
    testsupport::TempDir dir;
    std::vector<uint32_t> file;
    std::vector<Both> got;
    std::vector<uint32_t> pool(256);
    for (auto& w : pool) w = rng() % 4 == 0 ? 0 : rng() & rng();  // blank, sparse and dense words
    for (int k = 0; k < 400; ++k) {
        const int32_t n = 1 + static_cast<int32_t>(rng() % (k < 200 ? 12 : 200));
        const std::size_t at = rng() % (pool.size() - static_cast<std::size_t>(n));
        uint32_t first = rng(), last = rng();
        if (k % 3 == 0) {  // the masks of a bit range
            first = 0xFFFFFFFFu >> (rng() % 32);
            last = ~(0xFFFFFFFFu >> (1 + rng() % 31)) | (rng() % 4 == 0 ? 1u : 0u);
        }
        file.push_back(static_cast<uint32_t>(n));
        file.push_back(first);
        file.push_back(last);
        file.insert(file.end(), pool.begin() + static_cast<std::ptrdiff_t>(at),
                    pool.begin() + static_cast<std::ptrdiff_t>(at) + n);
        got.push_back(count_both(pool.data() + at, n, first, last));
    }
    std::ofstream(dir / "segments.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size() * 4));
    const auto model = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/bitcount_model.py";
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model.string() + " " + dir.path().string()), 0);
    std::ifstream in(dir / "segments.txt");
    for (std::size_t i = 0; i < got.size(); ++i) {
        int64_t expect = -1;
        ASSERT_TRUE(in >> expect) << i;
        EXPECT_EQ(got[i].portable, expect) << i;
        EXPECT_EQ(got[i].wide, expect) << i;
    }
}

}  // namespace
