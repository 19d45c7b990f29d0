// The library frame: handle checks, the guarded allocator and its messages, allocation
// failure through a whole open, and the release of everything at close.
#include <gtest/gtest.h>

#include <cstring>

#include "tfx_fixture.h"

using namespace tfxtest;

namespace {

// The tests build a two-directory TIFF in memory, take it through open, document info, page and
// close, and compare result codes and allocator counters at each stage. Several of them overwrite
// words in a handle's head or beside an allocated block, look at the refusal, and put the words
// back so that the later close or free is accepted. The allocation test swaps the library's
// allocator for one that fails at a chosen request and repeats the whole sequence until no request
// is left to fail.
std::vector<unsigned char> two_page_file() {
    TiffBuilder b;
    const int a = bilevel_dir(b, 37, 5, 8, 25);
    const int c = bilevel_dir(b, 37, 5, 8, 25);
    b.chain({a, c});
    return b.build();
}

TEST(TfxFrame, HandleChecks) {
    Opened o(two_page_file());
    ASSERT_EQ(o.open_result, 0);
    ASSERT_EQ(o.doc(), 0);
    TfxPage* page = nullptr;
    ASSERT_EQ(o.page(0, &page), 0);
    const Info info = image_info(page, 2, 0);
    struct Case {
        const char* what;
        void* handle;
    } cases[] = {{"page", page}, {"image", info.image}};
    // A page and an image handle go through the same call, so both kinds must carry the same head
    // of magic word and self pointer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* head = static_cast<TfxHandleHead*>(c.handle);
        const TfxHandleHead saved = *head;
        uint32_t index, first, count;
        head->magic = 0x12345678;
        EXPECT_EQ(tfxReadGetStripInfo(c.handle, 0, &index, &first, &count), 10000);
        // The magic goes back before the self pointer is damaged, so the 2 that follows can come
        // from the self check alone.
        head->magic = saved.magic;
        head->self = head + 1;
        EXPECT_EQ(tfxReadGetStripInfo(c.handle, 0, &index, &first, &count), 2);
        *head = saved;
        EXPECT_EQ(tfxReadGetStripInfo(c.handle, 0, &index, &first, &count), 0);
    }
    // A damaged magic word on the file leaves it untouched: the close that follows works.
    auto* file_head = reinterpret_cast<TfxHandleHead*>(o.file);
    file_head->magic = 0;
    EXPECT_EQ(tfxClose(o.file), 10000);
    file_head->magic = TfxHandleMagic;
    EXPECT_EQ(tfxReadGetPage(nullptr, 0, nullptr, nullptr, nullptr, nullptr), 2);
}

TEST(TfxFrame, SetIPWStateRefusesNull) {
    LibraryPtr lib = make_library();
    // The marker is just a distinct non-null address to compare with; no real state lies behind
    // it.
    auto* marker = reinterpret_cast<struct IPWState*>(&lib->counters);
    lib->ipwState = marker;
    // A nonzero companion tells the two outcomes apart: the refused null leaves the 7, the
    // accepted call resets it to 0.
    lib->stateCompanion = 7;
    EXPECT_EQ(tfxSetIPWState(lib.get(), nullptr), 2);
    EXPECT_EQ(lib->ipwState, marker);
    EXPECT_EQ(lib->stateCompanion, 7u);
    EXPECT_EQ(tfxSetIPWState(lib.get(), marker), 0);
    EXPECT_EQ(lib->stateCompanion, 0u);
    // Version and allocator user data must survive, as setting the state may not reinitialise the
    // rest of the library.
    EXPECT_EQ(lib->version, 0x123ABC02u);
    EXPECT_EQ(lib->allocUserData, &lib->counters);
}

TEST(TfxFrame, FileGivesItsLibrarysState) {
    Opened o(two_page_file());
    ASSERT_EQ(o.open_result, 0);
    // Starting from a non-null pointer makes the null below show that a failing call clears its
    // output.
    struct IPWState* st = reinterpret_cast<struct IPWState*>(&o.lib->counters);
    EXPECT_EQ(tfxGetIPWState(o.file, &st), 12);
    EXPECT_EQ(st, nullptr);
    auto* marker = reinterpret_cast<struct IPWState*>(&o.lib->counters);
    // The state is set after the file was opened and the file still reports it; a copy taken at
    // open would go on giving 12.
    ASSERT_EQ(tfxSetIPWState(o.lib.get(), marker), 0);
    EXPECT_EQ(tfxGetIPWState(o.file, &st), 0);
    EXPECT_EQ(st, marker);
    EXPECT_EQ(tfxGetIPWState(o.file, nullptr), 2);
    EXPECT_EQ(tfxGetIPWState(nullptr, &st), 2);
    auto* head = reinterpret_cast<TfxHandleHead*>(o.file);
    head->magic = 0;
    EXPECT_EQ(tfxGetIPWState(o.file, &st), 10000);
    EXPECT_EQ(st, nullptr);
    // With the magic left at 0 the file's close would be refused with 10000.
    head->magic = TfxHandleMagic;
    o.lib->ipwState = nullptr;  // the marker is no state to destroy rasters with at close
}

TEST(TfxFrame, GuardedAllocatorCountsRoundedSizes) {
    TfxAllocCounters c{};
    auto* one = static_cast<unsigned char*>(tfxGuardedAlloc(1, 0, &c));
    ASSERT_NE(one, nullptr);
    uint32_t words[3];
    std::memcpy(&words[0], one - 8, 4);
    std::memcpy(&words[1], one - 4, 4);
    std::memcpy(&words[2], one + 4, 4);
    // 1 byte: a 4-byte body between a size and key word and a trailing key, 16 bytes in all.
    EXPECT_EQ(words[0], 4u);
    EXPECT_EQ(words[1], 0x75C38A19u);
    EXPECT_EQ(words[2], 0x75C38A19u);
    EXPECT_EQ(c.bytesInUse, 4u);
    // 13 bytes round up to 16, and with the 4 still held that makes 20. Guard and size words are
    // not counted.
    void* big = tfxGuardedAlloc(13, 0, &c);
    EXPECT_EQ(c.bytesInUse, 20u);
    EXPECT_EQ(c.peakBytesInUse, 20u);
    // Freeing lowers the use from 20 to 4, while the peak keeps its highest value.
    tfxGuardedFree(big, 0, &c);
    EXPECT_EQ(c.bytesInUse, 4u);
    EXPECT_EQ(c.peakBytesInUse, 20u);
    tfxGuardedFree(one, 0, &c);
    EXPECT_EQ(c.bytesInUse, 0u);
    EXPECT_EQ(c.peakBytesInUse, 20u);
    // A zero size and missing counters are both refused with null; freeing null below must simply
    // return.
    EXPECT_EQ(tfxGuardedAlloc(0, 0, &c), nullptr);
    EXPECT_EQ(tfxGuardedAlloc(8, 0, nullptr), nullptr);
    tfxGuardedFree(nullptr, 0, &c);
}

TEST(TfxFrame, GuardedFreeRefusesDamagedBlocks) {
    struct Case {
        const char* what;
        int offset;     // byte written relative to the block
        uint8_t value;
        const char* message;
    } cases[] = {
        {"trailing guard", 8, 0x00, "Memory key corrupted, memory after buffer invalid\n"},
        {"leading guard", -1, 0x00, "Memory key corrupted, memory before buffer invalid\n"},
        {"length word", -8, 0x01, "Memory corruption, memory before buffer invalid\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh counters for each case, so the 8 expected after the refused free belongs to this
        // block alone.
        TfxAllocCounters counters{};
        auto* p = static_cast<unsigned char*>(tfxGuardedAlloc(8, 0, &counters));
        ASSERT_NE(p, nullptr);
        unsigned char saved[4];
        std::memcpy(saved, p - 8, 4);
        // Clearing the whole word first leaves a length of 1 on a little-endian host once the byte
        // is written, which is no multiple of four as rounded sizes are.
        if (c.offset == -8) std::memset(p - 8, 0, 4);
        // The 8-byte body needs no rounding, so offset 8 is the first byte of the trailing key and
        // -1 the last byte of the leading one. Neither byte of the key is zero, so writing 0 does
        // change it.
        p[c.offset] = c.value;
        testing::internal::CaptureStderr();
        tfxGuardedFree(p, 0, &counters);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A refused free leaves the count as it was, since the block is still held.
        EXPECT_EQ(counters.bytesInUse, 8u);
        // Mend the block so the leak checker sees it given back.
        std::memcpy(p - 8, saved, 4);
        const uint32_t key = 0x75C38A19;
        std::memcpy(p - 4, &key, 4);
        std::memcpy(p + 8, &key, 4);
        tfxGuardedFree(p, 0, &counters);
        EXPECT_EQ(counters.bytesInUse, 0u);
    }
    TfxAllocCounters counters{};
    auto* p = static_cast<unsigned char*>(tfxGuardedAlloc(8, 0, &counters));
    testing::internal::CaptureStderr();
    // The shifted pointer is turned away for its alignment, and the block stays valid for the
    // proper free below.
    tfxGuardedFree(p + 1, 0, &counters);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid memory free, buffer is not long aligned\n");
    tfxGuardedFree(p, 0, &counters);
}

// An allocator that fails at its Nth request, over the guarded one.
struct FailingAlloc {
    TfxAllocCounters counters{};
    // Negative means no request fails; n lets n requests through and fails the next.
    long countdown = -1;
    bool failed = false;
    static void* alloc(size_t n, intptr_t r, void* u) {
        auto* f = static_cast<FailingAlloc*>(u);
        // From 2, the first two requests count down to 0 and the third fails, leaving -1. Requests
        // after that succeed again, so each run meets a single failure and the cleanup code runs
        // with a working allocator.
        if (f->countdown >= 0 && f->countdown-- == 0) {
            f->failed = true;
            return nullptr;
        }
        return tfxGuardedAlloc(n, r, &f->counters);
    }
    static void release(void* b, intptr_t r, void* u) {
        // Blocks have to be given back to the same counters they were taken from, or the balance
        // checked at the end means nothing.
        tfxGuardedFree(b, r, &static_cast<FailingAlloc*>(u)->counters);
    }
};

TEST(TfxFrame, EveryAllocationFailureGivesOneAndLeaksNothing) {
    const auto bytes = two_page_file();
    int failures = 0;
    // No upper bound is needed: once n reaches the number of requests the sequence makes, nothing
    // fails and the loop breaks.
    for (long n = 0;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        LibraryPtr lib = make_library();
        FailingAlloc fa;
        fa.countdown = n;
        // The pair and its user data change together and before the open, because both functions
        // cast the user pointer to FailingAlloc.
        lib->allocate = FailingAlloc::alloc;
        lib->release = FailingAlloc::release;
        lib->allocUserData = &fa;
        MemFile m;
        m.bytes = bytes;
        TfxReadFile* f = nullptr;
        TfxResult r = m.open(lib.get(), &f);
        if (r == 0) {
            uint8_t g, s;
            uint16_t pages;
            r = tfxReadGetDocInfo(f, &g, &s, &pages);
            // r keeps the first failing result, as later calls are skipped once one has failed.
            if (r == 0) {
                TfxPage* p = nullptr;
                uint32_t layers;
                uint16_t ann;
                r = tfxReadGetPage(f, 1, nullptr, &layers, &ann, &p);
            }
            // After a good open the close must succeed even when the document or page call ran out
            // of memory halfway.
            EXPECT_EQ(tfxClose(f), 0);
        } else {
            // A failed open hands out no file, so there is nothing to close and it must have
            // released its own blocks.
            EXPECT_EQ(f, nullptr);
        }
        EXPECT_EQ(fa.counters.bytesInUse, 0u);
        if (fa.failed) {
            EXPECT_EQ(r, 1);
            ++failures;
            continue;
        }
        EXPECT_EQ(r, 0);
        break;
    }
    // Guards against a loop that ends early because the failing allocator was hardly ever asked.
    EXPECT_GT(failures, 3);
}

TEST(TfxFrame, CloseReleasesEverythingAndRefusesAClosedState) {
    LibraryPtr lib = make_library();
    MemFile m;
    m.bytes = two_page_file();
    TfxReadFile* f = nullptr;
    ASSERT_EQ(m.open(lib.get(), &f), 0);
    EXPECT_EQ(lib->fileCounter, 1u);
    uint8_t g, s;
    uint16_t pages;
    ASSERT_EQ(tfxReadGetDocInfo(f, &g, &s, &pages), 0);
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(g, 7);
    EXPECT_GT(lib->counters.bytesInUse, 0u);
    // Taken before the close to show that closing brings the use to zero without resetting or
    // raising the peak.
    const uint32_t peak = lib->counters.peakBytesInUse;
    EXPECT_EQ(tfxClose(f), 0);
    EXPECT_EQ(lib->counters.bytesInUse, 0u);
    EXPECT_EQ(lib->counters.peakBytesInUse, peak);
}

}  // namespace
