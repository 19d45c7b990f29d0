// Heap manager and item pools: tracking through allocator set 2, growth of pools by whole
// blocks, failures that change nothing, and that freeing the heap leaves nothing live.
#include "counting_alloc.h"
#include "ipheap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using iptest::Budget;
using iptest::CountingSet;

// Runs the heap manager and the item pools on a state whose allocator set 2 is a counting one, so
// a test can see the live blocks and make a chosen request fail. The constructor puts the counting
// set in place before ipHeapInit, so the heap's requests go to it from the first. Tests then call
// the heap and pool functions directly and compare block counts, byte totals and list ends. The
// destructor frees whatever a test left alive and fails the test if set 2 still holds a block.
struct Heap {
    Budget budget;
    CountingSet set2;
    IPWState* st = nullptr;
    IPHeap heap{};
    Heap() {
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  IPS_OK);
        set2.budget = &budget;
        EXPECT_EQ(ipwSetAllocator(st, 2, CountingSet::do_malloc, CountingSet::do_calloc,
                                  CountingSet::do_realloc, CountingSet::do_free, &set2),
                  IPS_OK);
        EXPECT_EQ(ipHeapInit(st, &heap), IPS_OK);
    }
    ~Heap() {
        EXPECT_EQ(ipHeapFreeAll(st, &heap), IPS_OK);
        EXPECT_TRUE(set2.live.empty()) << set2.live.size() << " blocks left";
        ipwDestroyState(&st);
    }
    uint32_t blocks() {
        uint32_t n = 0;
        EXPECT_EQ(ipHeapGetBlockCount(st, &heap, &n), IPS_OK);
        return n;
    }
    size_t bytes() {
        size_t n = 0;
        EXPECT_EQ(ipHeapGetBytesInUse(st, &heap, &n), IPS_OK);
        return n;
    }
};

// Each tracked block also costs one record, and ipHeapGetBytesInUse counts it, so the expected
// totals below are requested bytes plus rec per block.
constexpr size_t rec = sizeof(IPHeapBlock);

TEST(IpHeap, TracksAndFreesBlocks) {
    Heap h;
    size_t size = 0;
    EXPECT_EQ(ipHeapHeaderSize(h.st, &size), IPS_OK);
    EXPECT_EQ(size, sizeof(IPHeap));
    EXPECT_EQ(ipHeapHeaderSize(h.st, nullptr), IPW_NULL_POINTER);

    void* a = ipHeapAlloc(100, &h.heap);
    void* b = ipHeapCalloc(10, 6, &h.heap);
    void* c = ipHeapAlloc(1, &h.heap);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::vector<unsigned char>((unsigned char*)b, (unsigned char*)b + 60),
              std::vector<unsigned char>(60, 0));
    EXPECT_EQ(h.blocks(), 3u);
    // 100 + 10 * 6 + 1 = 161 requested bytes, plus one record for each of the three blocks.
    EXPECT_EQ(h.bytes(), 161 + 3 * rec);
    EXPECT_EQ(h.set2.live.size(), 6u);  // three blocks and three records, all from set 2
    EXPECT_EQ(h.heap.newest->address, c);
    EXPECT_EQ(h.heap.oldest->address, a);

    int stranger = 0;
    ipHeapFree(&stranger, &h.heap);  // never handed out: nothing changes
    ipHeapFree(nullptr, &h.heap);
    ipHeapFree(a, nullptr);
    EXPECT_EQ(h.blocks(), 3u);
    ipHeapFree(b, &h.heap);  // from the middle
    EXPECT_EQ(h.blocks(), 2u);
    EXPECT_EQ(h.bytes(), 101 + 2 * rec);
    // With the middle block unlinked, the two left must point at each other in both directions.
    EXPECT_EQ(h.heap.newest->older, h.heap.oldest);
    EXPECT_EQ(h.heap.oldest->newer, h.heap.newest);

    // Resizing a tracked block keeps its record; an untracked one (null) gets one.
    void* a2 = ipHeapRealloc(a, 5000, &h.heap);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(h.blocks(), 2u);
    // The first block grew from 100 to 5000 bytes and the 1-byte block is still there: 5001, with
    // no third record.
    EXPECT_EQ(h.bytes(), 5001 + 2 * rec);
    void* d = ipHeapRealloc(nullptr, 8, &h.heap);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(h.blocks(), 3u);
    EXPECT_EQ(h.heap.newest->address, d);

    EXPECT_EQ(ipHeapFreeAll(h.st, &h.heap), IPS_OK);
    EXPECT_EQ(h.blocks(), 0u);
    EXPECT_EQ(h.bytes(), 0u);
    EXPECT_TRUE(h.set2.live.empty());
    // ipHeapFreeAll leaves the heap initialised, so no second ipHeapInit is needed; the fixture's
    // destructor frees this block.
    EXPECT_NE(ipHeapAlloc(16, &h.heap), nullptr);  // usable again
    EXPECT_EQ(ipHeapFreeAll(h.st, nullptr), IPW_NULL_POINTER);
}

TEST(IpHeap, FailedAllocationsChangeNothing) {
    Heap h;
    void* keep = ipHeapAlloc(10, &h.heap);
    ASSERT_NE(keep, nullptr);
    const size_t live = h.set2.live.size();
    // A tracked allocation makes two requests to set 2, one for the block and one for its record.
    // Failing the first and then the second covers both, and whichever succeeded must be given
    // back.
    for (long n : {1L, 2L}) {
        SCOPED_TRACE(n);
        // fail_at is a position in the running count of requests, so it is worked out anew before
        // each call.
        h.budget.fail_at = h.budget.requests + n;
        EXPECT_EQ(ipHeapAlloc(10, &h.heap), nullptr);
        h.budget.fail_at = h.budget.requests + n;
        EXPECT_EQ(ipHeapCalloc(3, 3, &h.heap), nullptr);
        h.budget.fail_at = h.budget.requests + n;
        EXPECT_EQ(ipHeapRealloc(nullptr, 10, &h.heap), nullptr);
        EXPECT_EQ(h.blocks(), 1u);
        EXPECT_EQ(h.set2.live.size(), live);
    }
    // A tracked block keeps its record when resized, so only one request can fail here; the old
    // block, its size and its place in the list must survive.
    h.budget.fail_at = h.budget.requests + 1;
    EXPECT_EQ(ipHeapRealloc(keep, 1000, &h.heap), nullptr);
    EXPECT_EQ(h.bytes(), 10 + rec);
    EXPECT_EQ(h.heap.newest->address, keep);
    // Zero turns the forced failures off, so the null results below do not come from the budget.
    h.budget.fail_at = 0;
    EXPECT_EQ(ipHeapCalloc(SIZE_MAX / 2, 4, &h.heap), nullptr);  // overflowing size
    EXPECT_EQ(ipHeapAlloc(SIZE_MAX, &h.heap), nullptr);
    // A zeroed heap that never went through ipHeapInit has no state to allocate with, and gets
    // null instead of a crash.
    IPHeap stateless{};
    EXPECT_EQ(ipHeapAlloc(4, &stateless), nullptr);
}

TEST(IpPool, GrowsByWholeBlocksWhenTheLastFreeItemIsTaken) {
    Heap h;
    IPPool* pool = nullptr;
    ASSERT_EQ(ipPoolCreate(h.st, &pool, 12, 2, &h.heap), IPS_OK);
    EXPECT_EQ(h.blocks(), 1u);
    // The items start right behind the pool's header in the same tracked block, which is why
    // creating a pool adds just one block.
    auto* first = reinterpret_cast<unsigned char*>(pool + 1);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(ipPoolTake(h.st, pool, &a), IPS_OK);
    EXPECT_EQ(a, first);
    EXPECT_EQ(h.blocks(), 1u);
    ASSERT_EQ(ipPoolTake(h.st, pool, &b), IPS_OK);
    EXPECT_EQ(b, first + 12);
    EXPECT_EQ(h.blocks(), 2u);  // the second take made the next block first
    ASSERT_NE(pool->next, nullptr);
    // Taking the last free item leaves the list at the first item of the new block, so the free
    // list is not empty between calls.
    EXPECT_EQ(pool->freeList, reinterpret_cast<unsigned char*>(pool->next + 1));

    // Last given, first taken.
    void* back = b;
    ASSERT_EQ(ipPoolGive(h.st, pool, &back), IPS_OK);
    EXPECT_EQ(back, nullptr);
    void* again = nullptr;
    ASSERT_EQ(ipPoolTake(h.st, pool, &again), IPS_OK);
    EXPECT_EQ(again, b);
    // The first give cleared the caller's pointer, so giving through the same variable again is
    // refused and the item can't enter the free list twice.
    EXPECT_EQ(ipPoolGive(h.st, pool, &back), IPW_NULL_POINTER);

    // Many takes: all distinct, a block per two items, every item inside some block.
    std::set<void*> items{a, again};
    for (int i = 0; i < 200; ++i) {
        void* it = nullptr;
        ASSERT_EQ(ipPoolTake(h.st, pool, &it), IPS_OK);
        // Overwriting all 12 bytes would upset the later takes if the pool still relied on
        // anything inside an item it has handed out.
        std::memset(it, 0xA5, 12);  // callers own the whole item
        ASSERT_TRUE(items.insert(it).second) << i;
    }
    // 202 items are out, filling 101 blocks of two; the take that emptied the last of them had
    // already added one more, hence 102.
    EXPECT_EQ(h.blocks(), 102u);
    ASSERT_EQ(ipPoolDestroy(h.st, &pool), IPS_OK);
    EXPECT_EQ(pool, nullptr);
    // Destroying the pool releases its blocks even though 202 items were never given back.
    EXPECT_EQ(h.blocks(), 0u);
    EXPECT_TRUE(h.set2.live.empty());
    EXPECT_EQ(ipPoolDestroy(h.st, &pool), IPS_OK);
}

TEST(IpPool, FailedGrowthLeavesThePoolAsItWas) {
    Heap h;
    IPPool* pool = nullptr;
    // With a capacity of one, each take uses up the last free item and so has to grow the pool
    // first, which puts the failure inside ipPoolTake.
    ASSERT_EQ(ipPoolCreate(h.st, &pool, 48, 1, &h.heap), IPS_OK);
    void* free_item = pool->freeList;
    for (long n : {1L, 2L}) {
        h.budget.fail_at = h.budget.requests + n;
        // Starts non-null so that the check below proves a failed take clears the output.
        void* it = reinterpret_cast<void*>(1);
        EXPECT_EQ(ipPoolTake(h.st, pool, &it), IPS_NO_MEMORY) << n;
        EXPECT_EQ(it, nullptr);
        EXPECT_EQ(pool->freeList, free_item);
        EXPECT_EQ(pool->next, nullptr);
        EXPECT_EQ(h.blocks(), 1u);
    }
    h.budget.fail_at = 0;
    // Pools left alive are freed with the heap (checked by the fixture).
    void* it = nullptr;
    ASSERT_EQ(ipPoolTake(h.st, pool, &it), IPS_OK);
    EXPECT_EQ(it, free_item);

    struct Bad { intptr_t size, capacity; IPErrorCode expect; };
    // An item size of 4 is too small, a capacity of 0 holds nothing, and INTPTR_MAX / 2 * 4 passes
    // the range of intptr_t.
    for (const Bad& b : {Bad{4, 8, IPS_BAD_PARAMETER}, Bad{16, 0, IPS_BAD_PARAMETER},
                         Bad{INTPTR_MAX / 2, 4, IPS_BAD_PARAMETER}}) {
        IPPool* p = nullptr;
        EXPECT_EQ(ipPoolCreate(h.st, &p, b.size, b.capacity, &h.heap), b.expect);
        EXPECT_EQ(p, nullptr);
    }
    h.budget.fail_at = h.budget.requests + 1;
    IPPool* p = nullptr;
    EXPECT_EQ(ipPoolCreate(h.st, &p, 16, 4, &h.heap), IPS_NO_MEMORY);
    EXPECT_EQ(ipPoolCreate(h.st, nullptr, 16, 4, &h.heap), IPW_NULL_POINTER);
}

// With the standard library's set 2, the leak checker of the sanitizer build is the judge:
// pools and blocks left alive must all go with ipHeapFreeAll.
TEST(IpHeap, FreeAllLeavesNothingForTheLeakChecker) {
    IPWState* st = nullptr;
    ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                             nullptr, &st),
              IPS_OK);
    IPHeap heap{};
    ASSERT_EQ(ipHeapInit(st, &heap), IPS_OK);
    IPPool* runs = nullptr;
    IPPool* records = nullptr;
    ASSERT_EQ(ipPoolCreate(st, &runs, 12, 256, &heap), IPS_OK);
    ASSERT_EQ(ipPoolCreate(st, &records, 48, 128, &heap), IPS_OK);
    // Two takes in three go to the small items, each seventh item goes straight back, and plain
    // blocks of 1 to 4901 bytes come in between, so the heap's list mixes pool blocks with others.
    for (int i = 0; i < 5000; ++i) {
        void* it = nullptr;
        ASSERT_EQ(ipPoolTake(st, i % 3 ? runs : records, &it), IPS_OK);
        if (i % 7 == 0) {
            ASSERT_EQ(ipPoolGive(st, i % 3 ? runs : records, &it), IPS_OK);
        }
        if (i % 100 == 0) {
            ASSERT_NE(ipHeapAlloc(size_t(i) + 1, &heap), nullptr);
        }
    }
    // The pool headers lie in heap blocks too, so both pool pointers are dead after this and must
    // not be passed to ipPoolDestroy.
    ASSERT_EQ(ipHeapFreeAll(st, &heap), IPS_OK);
    EXPECT_EQ(heap.blockCount, 0u);
    EXPECT_EQ(heap.newest, nullptr);
    ipwDestroyState(&st);
}

}  // namespace
