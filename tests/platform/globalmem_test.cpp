// Movable global memory: lock counts, sizes, the live-handle counter, and fixed blocks
// passing through the same calls.
#include <gtest/gtest.h>

#include <cstring>

#include "briskplat.h"
#include "globalmem.h"

TEST(GlobalHandles, LockCountsAndLife) {
    const long live = BpGlobalLiveHandles(), blocks = BpGlobalLiveBlocks();
    HGLOBAL h = BpGlobalAllocHandle(GHND, 10);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(BpGlobalIsHandle(h));
    EXPECT_EQ(BpGlobalLiveHandles(), live + 1);
    EXPECT_EQ(GlobalSize(h), 10u);
    EXPECT_EQ(BpGlobalLockCount(h), 0);
    auto* a = static_cast<uint8_t*>(GlobalLock(h));
    auto* b = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(static_cast<void*>(a), h);  // a handle is no address
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], 0) << i;
    EXPECT_EQ(BpGlobalLockCount(h), 2);
    EXPECT_TRUE(GlobalUnlock(h));   // still locked once
    EXPECT_FALSE(GlobalUnlock(h));  // now unlocked
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(BpGlobalFreeHandle(h), nullptr);
    EXPECT_EQ(BpGlobalLiveHandles(), live);
    EXPECT_EQ(BpGlobalLiveBlocks(), blocks);
    // A freed handle is refused everywhere.
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(BpGlobalFreeHandle(h), h);
    EXPECT_EQ(BpGlobalFreeHandle(nullptr), nullptr);
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
}

TEST(GlobalHandles, FixedBlocksPassThrough) {
    void* fixed = GlobalAlloc(GPTR, 6);
    ASSERT_NE(fixed, nullptr);
    EXPECT_FALSE(BpGlobalIsHandle(fixed));
    EXPECT_EQ(GlobalLock(fixed), fixed);
    EXPECT_GE(GlobalSize(fixed), 6u);
    EXPECT_FALSE(GlobalUnlock(fixed));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(BpGlobalLockCount(fixed), -1);
    GlobalFree(fixed);
    // A block of 0 bytes has a handle but no address to lock.
    HGLOBAL empty = BpGlobalAllocHandle(GHND, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GlobalLock(empty), nullptr);
    EXPECT_EQ(GlobalSize(empty), 0u);
    BpGlobalFreeHandle(empty);
}
