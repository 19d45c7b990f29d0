// The line-window buffers through their exported functions: the cases of their rules as a
// table (init sizes, wrapping, compaction and doubling, growth, refusals, the 32-bit
// limits), and seeded streams of short chunks through every kind whose windows and kept
// lines must always hold the lines fed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qeng_memory.h"
#include "qeng_pbuffer.h"

namespace {

// Drives the slide, step and hybrid line buffers through the function pointers their init calls
// install, and checks that the lines they expose are the lines written. A round is get, write at
// writePos, then update, which commits the lines; put_lines does the first two and the test calls
// update. Line contents are computed from the line number, so window_is (slots) and kept_are (kept
// run) can recompute what should be there without storing a copy. One test walks a table of fixed
// cases and the other runs seeded random streams. Owned holds a buffer and frees it at the end of
// its scope.
struct Owned {
    QEngPB pb{};
    // The destructor also runs when a failed ASSERT returns early from a case, so the storage is
    // released then too.
    ~Owned() { QEngFreePB(&pb); }
};

unsigned char line_byte(int line, int k) { return static_cast<unsigned char>(line * 37 + k * 11 + 5); }

// Gets room for n lines of b bytes and writes lines first.. there; the get's result.
int put_lines(QEngPB& pb, int b, int n, int first) {
    const int r = pb.get(&pb, b, n);
    // After a refused get there is no room granted, so nothing is written and the caller sees the
    // get's own result.
    if (r != 1) return r;
    // Lines lie back to back, b bytes apart: with b = 7, byte 3 of the third line is at offset 17.
    // With n = 0 the get still happens but nothing is written.
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < b; ++k) pb.writePos[std::size_t(i) * std::size_t(b) + std::size_t(k)] = line_byte(first + i, k);
    return 1;
}

bool holds(const unsigned char* at, int b, int line) {
    // A null slot counts as not holding the line, so an empty slot gives a test failure instead of
    // a crash.
    if (at == nullptr) return false;
    for (int k = 0; k < b; ++k)
        if (at[k] != line_byte(line, k)) return false;
    return true;
}

// The slots hold the last valid lines of fed, oldest first.
::testing::AssertionResult window_is(const QEngPB& pb, int b, int fed) {
    const int valid = std::min(fed, pb.slotCount);
    if (pb.validCount != valid) return ::testing::AssertionFailure() << "valid " << pb.validCount << ", want " << valid;
    for (int i = 0; i < pb.slotCount; ++i) {
        const int slot_line = fed - pb.slotCount + i;
        if (slot_line < 0) {
            if (pb.lines[i] != nullptr) return ::testing::AssertionFailure() << "slot " << i << " should be empty";
        } else if (!holds(pb.lines[i], b, slot_line)) {
            return ::testing::AssertionFailure() << "slot " << i << " does not hold line " << slot_line;
        }
    }
    return ::testing::AssertionSuccess();
}

// The kept lines are the last kept of fed.
::testing::AssertionResult kept_are(const QEngPB& pb, int b, int fed) {
    for (int i = 0; i < pb.keptCount; ++i)
        if (!holds(pb.keptStart + std::size_t(i) * std::size_t(b), b, fed - pb.keptCount + i))
            return ::testing::AssertionFailure() << "kept line " << i << " is not line " << fed - pb.keptCount + i;
    return ::testing::AssertionSuccess();
}

// The check returns void because gtest's ASSERT macros can be used only in functions that do.
struct Case {
    const char* what;
    std::function<void()> check;
};

TEST(LineWindowBuffers, CaseTable) {
    const Case cases[] = {
        {"a storage of size 0 is refused",
         [] {
             // The storage comes from the library's own allocator because a buffer that accepts it
             // takes it over and later frees it.
             auto* mem = static_cast<unsigned char*>(qeng_internal_malloc(16));
             QEngPB pb{};
             EXPECT_EQ(QEngInitSlidePB(&pb, mem, 0, 4, 1), 0);
             EXPECT_EQ(QEngInitStepPB(&pb, mem, 0, 1), 0);
             EXPECT_EQ(QEngInitHybridPB(&pb, mem, 0, 2, 1), 0);
             qeng_internal_free(mem);  // refused: still the caller's
             EXPECT_EQ(QEngInitSlidePB(nullptr, nullptr, 10, 4, 1), 0);
             EXPECT_EQ(QEngInitSlidePB(&pb, nullptr, 10, 0, 1), 0);  // a slide buffer needs a slot
             EXPECT_EQ(QEngInitHybridPB(&pb, nullptr, -1, 0, 1), 0);
         }},
        {"no storage and size 0 gives 38250 bytes, slots empty",
         [] {
             Owned o;
             // With no storage, size 0 asks for the default size; with a storage given, the same 0
             // is refused, as the case above shows.
             ASSERT_EQ(QEngInitSlidePB(&o.pb, nullptr, 0, 3, 0), 1);
             EXPECT_EQ(o.pb.size, 38250);
             EXPECT_EQ(o.pb.kind, QENG_PB_SLIDE);
             EXPECT_EQ(o.pb.slotCount, 3);
             for (int i = 0; i < 3; ++i) EXPECT_EQ(o.pb.lines[i], nullptr);
             EXPECT_EQ(o.pb.reset, &QEngResetPB);
             EXPECT_EQ(o.pb.free, &QEngFreePB);
             Owned h;
             ASSERT_EQ(QEngInitHybridPB(&h.pb, nullptr, 0, 0, 0), 1);  // a hybrid buffer may have none
             // Without slots the lines array stays null, so code must go by slotCount before it
             // indexes lines.
             EXPECT_EQ(h.pb.lines, nullptr);
         }},
        {"a given storage becomes the buffer's",
         [] {
             Owned o;
             auto* mem = static_cast<unsigned char*>(qeng_internal_malloc(64));
             ASSERT_EQ(QEngInitStepPB(&o.pb, mem, 64, 1), 1);
             // The given block is used in place, not copied. The test does not free it afterwards,
             // since Owned's destructor does that through the buffer.
             EXPECT_EQ(o.pb.storage, mem);
             EXPECT_EQ(o.pb.writePos, mem);
         }},
        {"8 slots, chunks of 5 in 16 lines: wraps on the fourth get",
         [] {
             const int b = 7;
             Owned o;
             ASSERT_EQ(QEngInitSlidePB(&o.pb, nullptr, 16 * b, 8, 1), 1);
             for (int chunk = 0; chunk < 6; ++chunk) {
                 ASSERT_EQ(put_lines(o.pb, b, 5, chunk * 5), 1);
                 // These checks sit between get and update because they look at where the granted
                 // room lies. The new lines go in front of the window in memory, and no line is
                 // moved to make that room.
                 if (chunk == 3) {
                     EXPECT_EQ(o.pb.writePos, o.pb.storage) << "the fourth get writes from the start";
                     EXPECT_LT(o.pb.writePos, o.pb.windowStart);
                     EXPECT_EQ(o.pb.compactions, 0);
                 }
                 ASSERT_EQ(o.pb.update(&o.pb, b, 5), 1);
                 ASSERT_TRUE(window_is(o.pb, b, (chunk + 1) * 5)) << "after chunk " << chunk;
             }
             EXPECT_EQ(o.pb.size, 16 * b);
         }},
        {"the eleventh compaction doubles the storage",
         [] {
             const int b = 3;
             Owned o;
             ASSERT_EQ(QEngInitStepPB(&o.pb, nullptr, 10 * b, 1), 1);
             int fed = 0, compactions = 0;
             // The loop ends as soon as the storage changes size; the limit of 40 keeps it finite
             // if that never happens. One kept line and five new ones fit in ten, so growth is not
             // forced by the request itself.
             for (int chunk = 0; chunk < 40 && o.pb.size == 10 * b; ++chunk) {
                 const int before = o.pb.compactions;
                 ASSERT_EQ(put_lines(o.pb, b, 5, fed), 1);
                 // Only rises are counted. The get that doubles the storage sets the buffer's
                 // count back to 0, so the local count stops at 10 although that get is the
                 // eleventh to need room.
                 if (o.pb.compactions > before) ++compactions;
                 fed += 5;
                 ASSERT_EQ(o.pb.update(&o.pb, b, 1), 1);
                 ASSERT_TRUE(kept_are(o.pb, b, fed));
             }
             EXPECT_EQ(compactions, 10);
             EXPECT_EQ(o.pb.size, 20 * b);
             EXPECT_EQ(o.pb.compactions, 0);
         }},
        {"a request past the storage grows it to twice the request and the window",
         [] {
             const int b = 5;
             Owned o;
             ASSERT_EQ(QEngInitSlidePB(&o.pb, nullptr, 16 * b, 8, 1), 1);
             ASSERT_EQ(put_lines(o.pb, b, 3, 0), 1);
             ASSERT_EQ(o.pb.update(&o.pb, b, 3), 1);
             ASSERT_EQ(put_lines(o.pb, b, 20, 3), 1);
             // The full window of 8 slots counts, though just 3 lines are valid so far: 2 * (20 +
             // 8) * 5 = 280 bytes, up from 80.
             EXPECT_EQ(o.pb.size, 2 * (20 + 8) * b);
             ASSERT_EQ(o.pb.update(&o.pb, b, 20), 1);
             EXPECT_TRUE(window_is(o.pb, b, 23));
             Owned s;
             ASSERT_EQ(QEngInitStepPB(&s.pb, nullptr, 4 * b, 1), 1);
             ASSERT_EQ(put_lines(s.pb, b, 3, 0), 1);
             ASSERT_EQ(s.pb.update(&s.pb, b, 2), 1);
             ASSERT_EQ(put_lines(s.pb, b, 9, 3), 1);
             // A step buffer has no slots, so its 2 kept lines take the window's place: 2 * (9 +
             // 2) * 5 = 110 bytes.
             EXPECT_EQ(s.pb.size, 2 * (9 + 2) * b);
             ASSERT_EQ(s.pb.update(&s.pb, b, 4), 1);
             EXPECT_TRUE(kept_are(s.pb, b, 12));
         }},
        {"a buffer that may not grow refuses a request past its storage",
         [] {
             const int b = 4;
             for (int kind : {QENG_PB_SLIDE, QENG_PB_STEP, QENG_PB_HYBRID}) {
                 Owned o;
                 const int r = kind == QENG_PB_SLIDE  ? QEngInitSlidePB(&o.pb, nullptr, 10 * b, 2, 0)
                               : kind == QENG_PB_STEP ? QEngInitStepPB(&o.pb, nullptr, 10 * b, 0)
                                                      : QEngInitHybridPB(&o.pb, nullptr, 10 * b, 2, 0);
                 ASSERT_EQ(r, 1);
                 // The buffer is empty, so neither wrapping nor moving lines could make room for
                 // 11 lines in 10. Only growth could, and the last init argument, 0, forbids it.
                 EXPECT_EQ(o.pb.get(&o.pb, b, 11), 0) << "kind " << kind;
                 EXPECT_EQ(o.pb.size, 10 * b);
             }
         }},
        {"a buffer that may not grow streams on past ten compactions",
         [] {
             const int b = 2;
             Owned o;
             // Four slots and a chunk of three need 7 of the 12 lines, so room can be made each
             // time without growing while 600 lines pass through.
             ASSERT_EQ(QEngInitSlidePB(&o.pb, nullptr, 12 * b, 4, 0), 1);
             for (int chunk = 0; chunk < 200; ++chunk) {
                 ASSERT_EQ(put_lines(o.pb, b, 3, chunk * 3), 1) << "chunk " << chunk;
                 ASSERT_EQ(o.pb.update(&o.pb, b, 3), 1);
                 ASSERT_TRUE(window_is(o.pb, b, (chunk + 1) * 3));
             }
             EXPECT_EQ(o.pb.size, 12 * b);
         }},
        {"update step keeping 0 empties the buffer",
         [] {
             Owned o;
             ASSERT_EQ(QEngInitStepPB(&o.pb, nullptr, 100, 1), 1);
             ASSERT_EQ(put_lines(o.pb, 10, 4, 0), 1);
             ASSERT_EQ(o.pb.update(&o.pb, 10, 3), 1);
             EXPECT_EQ(o.pb.keptCount, 3);
             ASSERT_EQ(put_lines(o.pb, 10, 2, 4), 1);
             // Three lines were kept and two more are new, and keeping 0 drops all five. Both
             // positions return to the start, so the next get has the whole storage.
             ASSERT_EQ(o.pb.update(&o.pb, 10, 0), 1);
             EXPECT_EQ(o.pb.keptCount, 0);
             EXPECT_EQ(o.pb.used, 0);
             EXPECT_EQ(o.pb.writePos, o.pb.storage);
             EXPECT_EQ(o.pb.windowStart, o.pb.storage);
         }},
        {"a hybrid buffer fed one line at a time keeps its two slots on the last two",
         [] {
             const int b = 6;
             Owned o;
             ASSERT_EQ(QEngInitHybridPB(&o.pb, nullptr, 5 * b, 2, 1), 1);
             for (int line = 0; line < 30; ++line) {
                 ASSERT_EQ(put_lines(o.pb, b, 1, line), 1);
                 // The number kept cannot exceed the lines fed, so it goes 1, 2 and then stays at
                 // 3. It is independent of the slot count: the buffer keeps three lines while its
                 // window shows two.
                 ASSERT_EQ(o.pb.update(&o.pb, b, std::min(line + 1, 3)), 1);
                 ASSERT_TRUE(window_is(o.pb, b, line + 1)) << "line " << line;
                 ASSERT_TRUE(kept_are(o.pb, b, line + 1));
             }
         }},
        {"an update past the grant fails and clears it",
         [] {
             Owned s;
             ASSERT_EQ(QEngInitSlidePB(&s.pb, nullptr, 100, 2, 1), 1);
             ASSERT_EQ(put_lines(s.pb, 5, 2, 0), 1);
             EXPECT_EQ(s.pb.update(&s.pb, 5, 3), 0);
             EXPECT_EQ(s.pb.requested, 0);
             // One line would have been within the grant of two, but the failed update cancelled
             // the grant. A caller must get again before the next update.
             EXPECT_EQ(s.pb.update(&s.pb, 5, 1), 0) << "the grant is gone";
             Owned t;
             ASSERT_EQ(QEngInitStepPB(&t.pb, nullptr, 100, 1), 1);
             ASSERT_EQ(put_lines(t.pb, 5, 2, 0), 1);
             // A step or hybrid buffer may keep older lines besides the granted ones, but nothing
             // was kept before, so here the limit is 2.
             EXPECT_EQ(t.pb.update(&t.pb, 5, 3), 0);
             Owned h;
             ASSERT_EQ(QEngInitHybridPB(&h.pb, nullptr, 100, 2, 1), 1);
             ASSERT_EQ(put_lines(h.pb, 5, 2, 0), 1);
             EXPECT_EQ(h.pb.update(&h.pb, 5, 3), 0);
             EXPECT_EQ(h.pb.requested, 0);
         }},
        {"requests and growth past 2^31 bytes fail instead of wrapping",
         [] {
             for (int kind : {QENG_PB_SLIDE, QENG_PB_STEP, QENG_PB_HYBRID}) {
                 Owned o;
                 ASSERT_EQ(kind == QENG_PB_SLIDE  ? QEngInitSlidePB(&o.pb, nullptr, 64, 2, 1)
                           : kind == QENG_PB_STEP ? QEngInitStepPB(&o.pb, nullptr, 64, 1)
                                                  : QEngInitHybridPB(&o.pb, nullptr, 64, 2, 1),
                           1);
                 // 65536 x 32768 is 2^31: as 32 bits it would be 0, or negative.
                 EXPECT_EQ(o.pb.get(&o.pb, 65536, 32768), 0) << "kind " << kind;
                 // 2^30 bytes fit, but twice them (with the window) do not.
                 EXPECT_EQ(o.pb.get(&o.pb, 1 << 15, 1 << 15), 0) << "kind " << kind;
                 // A negative line size or line count is refused as well, whichever of the two it
                 // is.
                 EXPECT_EQ(o.pb.get(&o.pb, -1, 4), 0);
                 EXPECT_EQ(o.pb.get(&o.pb, 4, -1), 0);
                 // The refused requests must leave the buffer as it was: the size is still 64, and
                 // the 16 bytes asked for next are granted.
                 EXPECT_EQ(o.pb.size, 64);
                 EXPECT_EQ(o.pb.get(&o.pb, 4, 4), 1) << "still usable";
             }
         }},
        {"reset empties and keeps the storage; free clears and accepts null",
         [] {
             QEngPB pb{};
             ASSERT_EQ(QEngInitHybridPB(&pb, nullptr, 50, 2, 1), 1);
             // The address is saved so that the check after reset can tell an emptied buffer from
             // one with a new block.
             unsigned char* storage = pb.storage;
             ASSERT_EQ(put_lines(pb, 5, 3, 0), 1);
             ASSERT_EQ(pb.update(&pb, 5, 2), 1);
             ASSERT_EQ(pb.reset(&pb), 1);
             EXPECT_EQ(pb.validCount, 0);
             EXPECT_EQ(pb.keptCount, 0);
             EXPECT_EQ(pb.lines[0], nullptr);
             EXPECT_EQ(pb.storage, storage);
             EXPECT_EQ(pb.writePos, storage);
             EXPECT_EQ(pb.free(&pb), 1);
             EXPECT_EQ(pb.storage, nullptr);
             EXPECT_EQ(pb.lines, nullptr);
             EXPECT_EQ(pb.size, 0);
             // Freeing an already cleared buffer succeeds as well, so cleanup code need not track
             // whether free has run.
             EXPECT_EQ(QEngFreePB(&pb), 1);
             EXPECT_EQ(QEngFreePB(nullptr), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed ASSERT leaves just that case's lambda, so the remaining cases still run; the
        // trace puts the case's name in the message.
        c.check();
    }
}

// 1000 seeded streams a kind: chunks of 1 to 8 lines (0 to 8 in every fourth), random line sizes, slots, storages
// and numbers kept; after every update each window slot and each kept line holds the line
// fed there.
TEST(LineWindowBuffers, SeededStreamsKeepTheLinesFed) {
    for (int kind : {QENG_PB_SLIDE, QENG_PB_STEP, QENG_PB_HYBRID})
        for (unsigned seed = 1; seed <= 1000; ++seed) {
            // The stream depends only on seed and kind, so the numbers in the trace are enough to
            // replay a failure with the same standard library, whose distributions decide the
            // values drawn.
            std::mt19937 rng(seed * 3 + unsigned(kind));
            // Both bounds are included, so pick(0, 3) == 0 below is true about once in four.
            const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
            // Zero slots are drawn only for hybrid buffers, since a slide buffer refuses them.
            const int b = pick(1, 13), slots = pick(kind == QENG_PB_HYBRID ? 0 : 1, 8);
            // About a quarter of the streams use the default size. The others start with 1 to 20
            // lines, which can be less than the window or a single chunk, so growth happens in
            // mid-stream.
            const int storage = pick(0, 3) == 0 ? 0 : b * pick(1, 20);
            Owned o;
            const int made = kind == QENG_PB_SLIDE  ? QEngInitSlidePB(&o.pb, nullptr, storage, slots, 1)
                             : kind == QENG_PB_STEP ? QEngInitStepPB(&o.pb, nullptr, storage, 1)
                                                    : QEngInitHybridPB(&o.pb, nullptr, storage, slots, 1);
            ASSERT_EQ(made, 1);
            int fed = 0;
            const int chunks = pick(1, 60);
            for (int chunk = 0; chunk < chunks; ++chunk) {
                SCOPED_TRACE("kind " + std::to_string(kind) + ", seed " + std::to_string(seed) + ", chunk " +
                             std::to_string(chunk));
                // Every fourth stream has empty chunks too, as an operation's first calls may.
                const int n = pick(seed % 4 == 0 ? 0 : 1, 8);
                // These buffers may grow and the requests are small, so a refused get is an error
                // here.
                ASSERT_EQ(put_lines(o.pb, b, n, fed), 1);
                fed += n;
                // For a slide buffer the last argument of update is the number of lines just
                // written. For the other two kinds it is the number of lines to keep, and is drawn
                // below.
                int keep = n;
                if (kind == QENG_PB_STEP) keep = pick(0, o.pb.keptCount + n);
                // A hybrid buffer can keep again lines that are still in its slots: with 2 valid,
                // 0 kept and 3 new lines, up to 5 may be kept.
                if (kind == QENG_PB_HYBRID) keep = pick(0, std::max(o.pb.validCount, o.pb.keptCount) + n);
                ASSERT_EQ(o.pb.update(&o.pb, b, keep), 1);
                if (kind != QENG_PB_STEP) {
                    ASSERT_TRUE(window_is(o.pb, b, fed));
                }
                if (kind != QENG_PB_SLIDE) {
                    ASSERT_TRUE(kept_are(o.pb, b, fed));
                }
                // Wrapping, moving and growing change these fields, so each update is followed by
                // a check that the window does not start before the storage and that no more is
                // used than exists.
                ASSERT_LE(o.pb.storage, o.pb.windowStart);
                ASSERT_LE(o.pb.used, o.pb.size);
            }
        }
}

}  // namespace
