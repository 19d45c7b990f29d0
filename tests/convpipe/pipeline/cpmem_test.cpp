// Guarded memory piles: counts, guards, and cpmem as a host reads it from the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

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
