// Guarded memory piles: counts, guards, and cpmem as a host reads it from the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/cpmem.h"

namespace {

constexpr std::uint32_t key = 0x35C38A19;

struct Counts {
    std::uint32_t use, blocks;
    static Counts now() { return {cpmem.bytesInUse, cpmem.liveBlocks}; }
    bool operator==(const Counts& o) const { return use == o.use && blocks == o.blocks; }
};

std::string free_and_capture(void* p, CpMemPile* pile = nullptr) {
    testing::internal::CaptureStderr();
    cpFree(p, 0, pile);
    return testing::internal::GetCapturedStderr();
}

TEST(CpPiles, FiveBytesAreCountedZeroedAndGivenBack) {
    const Counts before = Counts::now();
    auto* p = static_cast<unsigned char*>(cpMalloc(5, 0, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cpmem.bytesInUse, before.use + 5);
    EXPECT_EQ(cpmem.liveBlocks, before.blocks + 1);
    EXPECT_GE(cpmem.peakBytes, cpmem.bytesInUse);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p[i], 0);
    p[5] = p[6] = p[7] = 0x5A;  // the rounding slack is not guarded
    EXPECT_EQ(free_and_capture(p), "");
    EXPECT_TRUE(Counts::now() == before);
}

TEST(CpPiles, DamagedKeysAreReportedAndTheBlockKept) {
    const Counts before = Counts::now();
    auto* p = static_cast<unsigned char*>(cpMalloc(5, 0, nullptr));
    ASSERT_NE(p, nullptr);
    p[8] = 0;  // the last word: the key after the bytes
    EXPECT_NE(free_and_capture(p).find("memory after buffer invalid"), std::string::npos);
    EXPECT_EQ(cpmem.liveBlocks, before.blocks + 1) << "block kept";
    std::memcpy(p + 8, &key, 4);

    std::uint32_t saved;
    std::memcpy(&saved, p - 4, 4);
    std::memset(p - 4, 0, 4);
    EXPECT_NE(free_and_capture(p).find("memory before buffer invalid"), std::string::npos);
    std::memcpy(p - 4, &saved, 4);

    EXPECT_NE(free_and_capture(p + 1).find("not long aligned"), std::string::npos);
    EXPECT_NE(free_and_capture(nullptr).find("Free-ing NULL pointer"), std::string::npos);
    EXPECT_EQ(cpmem.liveBlocks, before.blocks + 1);
    // An address one word past the block's still frees it.
    EXPECT_EQ(free_and_capture(p + 4), "");
    EXPECT_TRUE(Counts::now() == before);
}

TEST(CpPiles, ReallocCallocAndPeak) {
    const Counts before = Counts::now();
    auto* p = static_cast<unsigned char*>(cpMalloc(6, 0, nullptr));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcdef", 6);
    EXPECT_EQ(cpRealloc(p, 100, 0, nullptr), nullptr) << "a null pile is not defaulted";
    EXPECT_EQ(cpRealloc(p, 100, 1, &cpmem), nullptr) << "a set flag";
    auto* q = static_cast<unsigned char*>(cpRealloc(p, 100, 0, &cpmem));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::memcmp(q, "abcdef", 6), 0);
    EXPECT_EQ(q[99], 0);
    EXPECT_EQ(cpmem.bytesInUse, before.use + 100);

    EXPECT_EQ(cpCalloc(SIZE_MAX / 2, 3, 0, nullptr), nullptr) << "count x size overflows";
    EXPECT_EQ(cpMalloc(0, 0, nullptr), nullptr);
    EXPECT_TRUE(Counts::now() == (Counts{before.use + 100, before.blocks + 1}));

    std::uint32_t cur = 0, peak = 0;
    EXPECT_EQ(cpGetPeak(nullptr, &cur, &peak, 0), &cpmem);
    cpFree(q, 0, nullptr);
    EXPECT_GE(cpmem.peakBytes, cur);
    cpGetPeak(nullptr, &cur, &peak, 1);
    EXPECT_EQ(cpmem.peakBytes, cpmem.bytesInUse) << "a reset sets the peak to the use";
    EXPECT_TRUE(Counts::now() == before);
}

TEST(CpPiles, OtherPilesCountApart) {
    CpMemPile mine{};
    void* p = cpCalloc(3, 4, 0, &mine);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mine.bytesInUse, 12u);
    EXPECT_EQ(mine.liveBlocks, 1u);
    testing::internal::CaptureStderr();
    cpFree(p, 0, &mine);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown memory pile"),
              std::string::npos);
    EXPECT_EQ(mine.bytesInUse, 0u);
    EXPECT_EQ(mine.liveBlocks, 0u);
}

// Given-back blocks are handed out again: every size, small to past the kept range, comes
// back zero after a block of its size, and one of a larger size of the same class, was
// filled and freed; the key after the bytes sits right after the new size.
TEST(CpPiles, ReusedBlocksComeBackZeroAndGuarded) {
    const Counts before = Counts::now();
    struct Case {
        std::size_t size, first;  // first: the size of the block freed before
    };
    const Case cases[] = {{1, 5},          {5, 12},         {16, 16},       {17, 20},
                          {100, 112},      {256, 256},      {1000, 1012},   {1013, 1024},
                          {4096, 4096},    {4000, 4096},    {65536, 65536}, {62000, 65536},
                          {65537, 65537},  {200000, 200000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto* p = static_cast<unsigned char*>(cpMalloc(c.first, 0, nullptr));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xA5, (c.first + 3) & ~std::size_t{3});
        cpFree(p, 0, nullptr);
        auto* q = static_cast<unsigned char*>(cpMalloc(c.size, 0, nullptr));
        ASSERT_NE(q, nullptr);
        const std::size_t rounded = (c.size + 3) & ~std::size_t{3};
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < rounded; ++i) nonzero += q[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        EXPECT_EQ(cpmem.bytesInUse, before.use + c.size);
        EXPECT_EQ(cpmem.liveBlocks, before.blocks + 1);
        q[rounded] ^= 1;  // the key after the bytes
        EXPECT_NE(free_and_capture(q).find("memory after buffer invalid"), std::string::npos);
        q[rounded] ^= 1;
        EXPECT_EQ(free_and_capture(q), "");
        EXPECT_TRUE(Counts::now() == before);
    }
}

// A second free of a given-back block is refused, so the block cannot be handed to two
// owners; many blocks freed at once, more than are kept, all count out exactly.
TEST(CpPiles, DoubleFreesAndBurstsKeepTheCountsExact) {
    const Counts before = Counts::now();
    void* p = cpMalloc(40, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(free_and_capture(p), "");
    EXPECT_NE(free_and_capture(p).find("memory before buffer invalid"), std::string::npos);
    EXPECT_TRUE(Counts::now() == before);
    void* a = cpMalloc(40, 0, nullptr);
    void* b = cpMalloc(40, 0, nullptr);
    EXPECT_NE(a, b);
    cpFree(a, 0, nullptr);
    cpFree(b, 0, nullptr);

    struct Burst {
        std::size_t size, count;  // more blocks than a thread keeps of the size
    };
    for (const Burst& burst : {Burst{100, 3000}, Burst{3000, 200}, Burst{40000, 40}}) {
        const std::size_t size = burst.size, count = burst.count;
        SCOPED_TRACE(size);
        std::vector<unsigned char*> blocks(count);
        std::uint32_t peak = 0;
        for (auto& q : blocks) {
            q = static_cast<unsigned char*>(cpMalloc(size, 0, nullptr));
            ASSERT_NE(q, nullptr);
            q[size - 1] = 0xFF;
        }
        EXPECT_EQ(cpmem.bytesInUse, before.use + count * size);
        EXPECT_EQ(cpmem.liveBlocks, before.blocks + count);
        cpGetPeak(nullptr, nullptr, &peak, 0);
        EXPECT_GE(peak, before.use + count * size);
        for (auto* q : blocks) cpFree(q, 0, nullptr);
        EXPECT_TRUE(Counts::now() == before);
        for (auto& q : blocks) {
            q = static_cast<unsigned char*>(cpMalloc(size, 0, nullptr));
            ASSERT_NE(q, nullptr);
            ASSERT_EQ(q[size - 1], 0);
        }
        for (auto* q : blocks) cpFree(q, 0, nullptr);
        EXPECT_TRUE(Counts::now() == before);
    }
}

// A block may be given back on another thread than the one that took it, and a thread
// that does not own the kept blocks takes and gives back through the heap.
TEST(CpPiles, BlocksCrossThreads) {
    const Counts before = Counts::now();
    std::vector<void*> blocks;
    for (std::size_t size = 8; size <= 65536; size *= 2)
        blocks.push_back(cpMalloc(size, 0, nullptr));
    std::thread([&] {
        for (void* p : blocks) cpFree(p, 0, nullptr);
        void* q = cpMalloc(64, 0, nullptr);
        EXPECT_NE(q, nullptr);
        cpFree(q, 0, nullptr);
    }).join();
    EXPECT_TRUE(Counts::now() == before);
    auto* q = static_cast<unsigned char*>(cpMalloc(64, 0, nullptr));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], 0);
    cpFree(q, 0, nullptr);
}

// A host reads the counts from the shared library's data object.
TEST(CpPiles, CpmemReadThroughDlsym) {
    void* lib = dlopen(CONVPIPE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto* pile = static_cast<CpMemPile*>(dlsym(lib, "cpmem"));
    auto* alloc = reinterpret_cast<void* (*)(size_t, int32_t, CpMemPile*)>(dlsym(lib, "cpMalloc"));
    auto* release = reinterpret_cast<void (*)(void*, int32_t, CpMemPile*)>(dlsym(lib, "cpFree"));
    ASSERT_NE(pile, nullptr);
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(release, nullptr);
    EXPECT_NE(pile, &cpmem) << "the library's own pile, not the test's";
    const std::uint32_t use = pile->bytesInUse, blocks = pile->liveBlocks;
    void* p = alloc(40, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pile->bytesInUse, use + 40);
    EXPECT_EQ(pile->liveBlocks, blocks + 1);
    release(p, 0, nullptr);
    EXPECT_EQ(pile->bytesInUse, use);
    dlclose(lib);
}

}  // namespace
