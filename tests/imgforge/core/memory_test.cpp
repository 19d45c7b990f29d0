#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_memory.h"

using imgforge::memory_testing::fail_allocation;

TEST(EngineMemory, AlignedBlocksAreAlignedAndZeroed) {
    for (std::size_t align : {0, 1, 4, 8, 16, 64, 4096}) {
        SCOPED_TRACE(align);
        auto* p = static_cast<unsigned char*>(qeng_internal_aligned_alloc(100, align));
        ASSERT_NE(p, nullptr);
        const std::size_t want = align < 4 ? 4 : align;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % want, 0u);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
        std::memset(p, 0xAB, 100);  // the whole block is ours; ASan checks it
        qeng_internal_aligned_free(p);
    }
    EXPECT_EQ(qeng_internal_aligned_malloc(10, 12), nullptr);  // not a power of two
    EXPECT_EQ(qeng_internal_aligned_malloc(SIZE_MAX - 2, 16), nullptr);
    qeng_internal_aligned_free(nullptr);
}

// Cleared blocks read as zeros at every size, also where the allocator hands back a block
// just freed dirty (small blocks are cleared by hand, large ones by calloc).
TEST(EngineMemory, ClearedBlocksAreZeroAtEverySize) {
    for (std::size_t bytes : {1, 24, 1023, 1024, 1025, 70000}) {
        SCOPED_TRACE(bytes);
        for (int round = 0; round < 2; ++round) {
            auto* p = static_cast<unsigned char*>(qeng_internal_calloc(bytes, 1));
            ASSERT_NE(p, nullptr);
            for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
            std::memset(p, 0xAB, bytes);
            qeng_internal_free(p);
        }
        auto* q = static_cast<std::uint32_t*>(qeng_internal_calloc((bytes + 3) / 4, 4));
        ASSERT_NE(q, nullptr);
        for (std::size_t i = 0; i < (bytes + 3) / 4; ++i) ASSERT_EQ(q[i], 0u);
        qeng_internal_free(q);
    }
}

TEST(EngineArrays, PlaceholderItemsForSizeZero) {
    QEngArray a = nullptr;
    ASSERT_EQ(QEngAllocArray(&a, 3, 0), 1);
    ASSERT_EQ(QEngGetArraySize(a), 3);
    EXPECT_EQ(a[0], a[1]);
    EXPECT_EQ(a[1], a[2]);
    EXPECT_EQ(a[3], nullptr);
    EXPECT_EQ(QEngFreeArray(a), 1);  // only the pointer array is freed (LeakSanitizer)
}

TEST(EngineArrays, ReallocShrinksAndGrows) {
    QEngArray a = nullptr;
    ASSERT_EQ(QEngAllocArray(&a, 5, 8), 1);
    std::memset(a[1], 7, 8);
    ASSERT_EQ(QEngReallocArray(&a, 2, 8), 1);
    EXPECT_EQ(QEngGetArraySize(a), 2);
    EXPECT_EQ(static_cast<unsigned char*>(a[1])[7], 7);
    ASSERT_EQ(QEngReallocArray(&a, 5, 8), 1);
    EXPECT_EQ(QEngGetArraySize(a), 5);
    for (int i = 2; i < 5; ++i)
        for (int b = 0; b < 8; ++b) EXPECT_EQ(static_cast<unsigned char*>(a[i])[b], 0);
    EXPECT_EQ(QEngGetArrayItem(a, 4), a[4]);
    EXPECT_EQ(QEngGetArrayItem(a, 5), nullptr);
    EXPECT_EQ(QEngGetArrayItem(a, 99), nullptr);
    EXPECT_EQ(QEngGetArrayItem(a, -1), nullptr);
    EXPECT_EQ(QEngFreeArray(a), 1);
    EXPECT_EQ(QEngFreeArray(nullptr), 0);
    EXPECT_EQ(QEngGetArraySize(nullptr), 0);
}

TEST(EngineArrays, NegativeCountFails) {
    QEngArray a = reinterpret_cast<QEngArray>(&a);
    EXPECT_EQ(QEngAllocArray(&a, -1, 4), 0);
    EXPECT_EQ(a, nullptr);
}

// Every allocation of the call fails in turn: the result is 0 and nothing leaks.
TEST(EngineArrays, OutOfMemoryAtEveryStepLeaksNothing) {
    for (long nth = 1; nth <= 5; ++nth) {
        SCOPED_TRACE(nth);
        QEngArray a = nullptr;
        fail_allocation(nth);
        EXPECT_EQ(QEngAllocArray(&a, 4, 16), 0);
        EXPECT_EQ(a, nullptr);
        fail_allocation(0);
    }
    for (long nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        QEngArray a = nullptr;
        ASSERT_EQ(QEngAllocArray(&a, 1, 16), 1);
        fail_allocation(nth);
        EXPECT_EQ(QEngReallocArray(&a, 4, 16), 0);
        EXPECT_EQ(a, nullptr);
        fail_allocation(0);
    }
}

namespace {
int freed = 0;
QEngSmartObject* no_copy(const QEngSmartObject*) { return nullptr; }
void free_smart(QEngSmartObject* self) {
    ++freed;
    qeng_internal_free(self);
}
}  // namespace

TEST(EngineArrays, SmartArrayCallsEachFreeMethod) {
    QEngArray a = nullptr;
    ASSERT_EQ(QEngAllocArray(&a, 3, sizeof(QEngSmartObject)), 1);
    for (int i = 0; i < 2; ++i) {
        auto* o = static_cast<QEngSmartObject*>(a[i]);
        o->copy = no_copy;
        o->free = free_smart;
    }
    // Item 2 has no free method: it is left alone, so free it here.
    void* orphan = a[2];
    freed = 0;
    EXPECT_EQ(QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(a)), 1);
    EXPECT_EQ(freed, 2);
    qeng_internal_free(orphan);
    EXPECT_EQ(QEngFreeSmartArray(nullptr), 0);
}

TEST(EngineBlocks, SwapAndCompare) {
    unsigned char a[7] = {1, 2, 3, 4, 5, 6, 7};
    unsigned char b[7] = {9, 9, 9, 9, 9, 9, 200};
    QEngSwapBlock(a, b, 7);
    EXPECT_EQ(a[0], 9);
    EXPECT_EQ(a[6], 200);
    EXPECT_EQ(b[4], 5);
    EXPECT_EQ(b[6], 7);
    EXPECT_EQ(QEngCmpBlock(a, b, 0), 0);
    EXPECT_EQ(QEngCmpBlock(b, a, 7), 1 - 9);
    unsigned char c[2] = {5, 250}, d[2] = {5, 10};
    EXPECT_EQ(QEngCmpBlock(c, d, 2), 240);  // bytes compare as unsigned
    EXPECT_EQ(QEngCmpBlock(c, c, 2), 0);
}

namespace {
struct Range {
    const unsigned char* at;
    std::size_t bytes;
    bool overlaps(const Range& o) const { return at < o.at + o.bytes && o.at < at + bytes; }
};
}  // namespace

// Buffers made in groups: each on its alignment and writable over its size (ASan checks
// the space between them), none shared. Groups made while some buffers are still held,
// also in the place of groups already freed, never hand out a held buffer, and a held
// buffer keeps its bytes however the others of its group go.
TEST(GroupedBuffers, AHeldBufferIsNeverHandedOutAgain) {
    struct Held {
        Range r;
        unsigned char fill;
    };
    std::vector<Held> held;
    unsigned char fill = 0;
    auto check_new = [&](unsigned char* const* bufs, unsigned n, std::size_t bytes, std::size_t align) {
        for (unsigned k = 0; k < n; ++k) {
            const Range r{bufs[k], bytes};
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bufs[k]) % (align ? align : 1), 0u);
            for (const Held& h : held) EXPECT_FALSE(r.overlaps(h.r)) << "a held buffer handed out again";
            std::memset(bufs[k], ++fill, bytes);
            held.push_back({r, fill});
        }
    };
    auto check_held = [&] {
        for (const Held& h : held)
            for (std::size_t i = 0; i < h.r.bytes; ++i) ASSERT_EQ(h.r.at[i], h.fill) << "byte " << i;
    };
    struct Size { std::size_t bytes, align; unsigned count; };
    for (int round = 0; round < 3; ++round)
        for (const Size& s : {Size{1, 1, 1}, Size{33, 16, 3}, Size{100, 64, 4}, Size{4000, 32, 2}, Size{7, 4096, 2}}) {
            SCOPED_TRACE(std::to_string(s.bytes) + " bytes on " + std::to_string(s.align));
            unsigned char* bufs[4] = {};
            ASSERT_TRUE(imgforge::grouped_buffers(s.bytes, s.align, s.count, bufs));
            check_new(bufs, s.count, s.bytes, s.align);
            // Every other held buffer goes: groups are freed whole or in part.
            for (std::size_t k = held.size(); k-- > 0;)
                if (k % 2 == std::size_t(round % 2)) {
                    imgforge::release_grouped(const_cast<unsigned char*>(held[k].r.at));
                    held.erase(held.begin() + long(k));
                }
            check_held();
        }
    for (const Held& h : held) imgforge::release_grouped(const_cast<unsigned char*>(h.r.at));
    imgforge::release_grouped(nullptr);
}

TEST(GroupedBuffers, RefusalsAndNoMemoryAllocateNothing) {
    unsigned char* bufs[2] = {nullptr, nullptr};
    EXPECT_FALSE(imgforge::grouped_buffers(16, 16, 0, bufs));
    EXPECT_FALSE(imgforge::grouped_buffers(16, 12, 1, bufs));  // not a power of two
    EXPECT_FALSE(imgforge::grouped_buffers(SIZE_MAX - 4, 16, 1, bufs));
    EXPECT_FALSE(imgforge::grouped_buffers(std::size_t{1} << 29, 16, 2, bufs));  // past the cap
    fail_allocation(1);
    EXPECT_FALSE(imgforge::grouped_buffers(16, 16, 2, bufs));
    fail_allocation(0);
    EXPECT_EQ(bufs[0], nullptr);
    EXPECT_EQ(bufs[1], nullptr);
}
