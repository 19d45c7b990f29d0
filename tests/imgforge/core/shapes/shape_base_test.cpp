// What all shapes share: stream geometry from headers, input claims on untrusted chunk
// records, managed chunks kept by record, and clean failure when memory runs out.
#include <gtest/gtest.h>

#include "core/memory.h"
#include "shape_harness.h"

namespace {

using namespace shapetest;

TEST(ShapeBase, NewRefusesBadArguments) {
    QEBase* b = nullptr;
    EXPECT_EQ(QEBase_New(nullptr, sizeof(QEBase), "x"), 0);
    // A QEBase contains a QEngState and more, so this size is too small to hold one. The refusal
    // must leave the caller's pointer null, as the next check confirms.
    EXPECT_EQ(QEBase_New(&b, sizeof(QEngState), "x"), 0);
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(QEBase_New(&b, sizeof(QEBase), "x"), 1);
    EXPECT_EQ(b->state.flags & QENG_STATE_SHAPED, QENG_STATE_SHAPED);
    EXPECT_EQ(QEngCallEnd(&b->state), 1);  // the base end callback alone
}

TEST(ShapeBase, StreamGeometryFromHeaders) {
    // One header and the stream geometry expected from it. The dimensions d1 to d4 change meaning
    // with the type: in the pixr case 100 lines and a frame of 32 above and below give 100 + 2 *
    // 32 = 164 lines, d3 is the 24 lead bytes and d4 the 3 images.
    struct Case {
        const char* what;
        int type, compression, interleave;
        unsigned dim_count, d1, d2, d3, d4;
        unsigned preferred;
        bool ok;
        // Expected values, not looked at when ok is false. With no preferred size, a chunk holds
        // 32 lines: 16 * 32 = 512 or 10 * 32 = 320, with the lead bytes added for pixr. A
        // compressed stream has no line size to multiply and gets 32768 instead.
        unsigned bpl, lines, images, lead, chunk;
    };
    // Two parts of 10 and 6 bytes per line, unless a case says otherwise.
    const Case cases[] = {
        {"internal scanline", QENG_HDR_TYPE_INTERNAL, 0, 0, 2, 7, 0, 0, 0, 0, true, 16, 7, 1, 0, 512},
        {"internal pixel: first entry", QENG_HDR_TYPE_INTERNAL, 0, 1, 2, 7, 0, 0, 0, 0, true, 10, 7, 1, 0, 320},
        {"frame interleave sums parts", QENG_HDR_TYPE_IMAGE_EXT, 0, 2, 3, 5, 4, 0, 0, 0, true, 16, 5, 4, 0, 512},
        {"compressed: a byte stream", QENG_HDR_TYPE_INTERNAL, 1, 0, 2, 7, 0, 0, 0, 0, true, 0, 0, 1, 0, 32768},
        {"preferred chunk wins", QENG_HDR_TYPE_INTERNAL, 0, 0, 2, 7, 0, 0, 0, 4000, true, 16, 7, 1, 0, 4000},
        {"pixel stream", QENG_HDR_TYPE_PIXELSTREAM, 0, 0, 2, 7, 0, 0, 0, 0, true, 16, 0, 1, 0, 512},
        {"info: entries and blobs", QENG_HDR_TYPE_INFO, 1, 0, 3, 9, 2, 0, 0, 0, true, 10, 9, 2, 0, 320},
        {"extended without lines", QENG_HDR_TYPE_IMAGE_EXT, 0, 0, 1, 0, 0, 0, 0, 0, true, 16, 0, 0, 0, 512},
        {"pixr: lines plus frame, lead", QENG_HDR_TYPE_PIXR, 0, 0, 5, 100, 32, 24, 3, 0, true, 16, 164, 3, 24,
         24 + 16 * 32},
        {"interleave compression, no code", QENG_HDR_TYPE_INTERNAL, 0, 3, 2, 7, 0, 0, 0, 0, false, 0, 0, 0, 0, 0},
        {"unknown type", 7, 0, 0, 2, 7, 0, 0, 0, 0, false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = raster_header(c.type, 10, c.d1);
        // One image part of 10 bytes per line and one mask part of 6. Scanline and frame
        // interleave add them up to 16, while pixel interleave takes the first entry alone, 10.
        h.imageParts = 1;
        h.maskParts = 1;
        h.bytesPerLine[1] = 6;
        h.compression = c.compression;
        h.interleave = c.interleave;
        h.dimCount = c.dim_count;
        h.dims[2] = c.d2;
        h.dims[3] = c.d3;
        h.dims[4] = c.d4;
        h.preferredChunk = c.preferred;
        Driver d;
        const int r = QEBase_SI(d.base(), hs(h));
        // A header that cannot be used makes the setup return -1, apart from the 0 with which a
        // process call fails. No stream is looked at then.
        if (!c.ok) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(d.message(), "QE-04: Error handling the input header");
            continue;
        }
        ASSERT_EQ(r, 1);
        // The setup leaves its stream record in shapeData; it is read only here, after the setup
        // is known to have returned 1.
        const auto* s = static_cast<const QEBaseStream*>(d.base()->shapeData);
        EXPECT_EQ(s->bytesPerLine, c.bpl);
        EXPECT_EQ(s->linesPerImage, c.lines);
        EXPECT_EQ(s->imagesPerStream, c.images);
        EXPECT_EQ(s->leadBytes, c.lead);
        EXPECT_EQ(s->chunkBytes, c.chunk);
        EXPECT_EQ(s->status, QEBASE_STATUS_OPEN);
    }
}

TEST(ShapeBase, InputChunksWithImpossibleCountsAreRefused) {
    // Each case breaks one rule for a chunk of 10-byte lines. In the first, 5 lines need 50 bytes
    // but the record admits to 30.
    struct Case { const char* what; int lines, bytes; bool data; };
    const Case cases[] = {
        {"more lines than bytes", 5, 30, true},
        {"negative lines", -1, 0, true},
        {"negative bytes", 0, -4, true},
        {"lines without data", 2, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 10, 8);
        auto o = h;
        d.base()->workCallback.siso = siso_work;
        ASSERT_EQ(QEBase_SISO(d.base(), hs(h), hs(o), 0), 1);
        // Has room for the 50 bytes of the largest case, so the refusal has to come from the
        // counts in the record and not from a bad read.
        unsigned char buf[64] = {};
        QEngChunk* in = d.base()->state.inChunks[0];
        in->data = c.data ? buf : nullptr;
        in->lines = c.lines;
        in->bytes = c.bytes;
        EXPECT_EQ(d.call(), 0);
        EXPECT_EQ(d.message(), "QE-121: Could not perform claim on input queue.");
        // The empty log shows that the counts are checked before any callback runs: neither begin
        // nor work has seen the chunk.
        EXPECT_EQ(d.take_log(), "");
        *in = QEngChunk{};
    }
}

// Counts the queue records that hand this buffer back to the caller. 0 means the shape has not
// given it back yet, 1 that it is done with it, and 2 would be a buffer handed back twice, which a
// caller might then free twice.
int count_marked(QEngState* st, unsigned char* data) {
    int n = 0;
    for (int i = 0; i < st->queueLength; ++i)
        if (st->chunkQueue[i]->data == data && (st->chunkQueue[i]->flags & QENG_CHUNK_RELEASED)) ++n;
    return n;
}

TEST(ShapeBase, HeldManagedChunkIsKeptByRecordAndReleasedWhenDone) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 3, 2);
    auto o = h;
    d.base()->workCallback.window = [](QEBase* b, unsigned char** win, unsigned char* out) {
        // Logs the three lines of the window by name; a neighbour outside the image appears as
        // "-".
        rec_of(b).log.push_back("(" + line_name(win[0]) + " " + line_name(win[1]) + " " + line_name(win[2]) + ")");
        out[0] = 0;
        return 1;
    };
    // The window is three lines with the line being made in the middle, so each line has to wait
    // for the one after it or for the end of the image.
    ASSERT_EQ(QEBase_WINDOW(d.base(), hs(h), hs(o), 3, 1), 1);
    QEngState* st = &d.base()->state;
    unsigned char first[3] = {0, 0, 0}, second[3] = {1, 1, 1};
    *st->inChunks[0] = QEngChunk{0, 0, 0, 0, QENG_CHUNK_MANAGED, 0, 1, 3, 3, 0, first};
    ASSERT_EQ(d.call(), 1);
    // Line 0 waits for line 1: the caller's record moved into the queue, data not copied.
    bool kept = false;
    for (int i = 0; i < st->queueLength; ++i) kept |= st->chunkQueue[i]->data == first;
    EXPECT_TRUE(kept);
    // The caller's record is emptied when the shape takes the chunk over. If it still named the
    // data, the caller would offer the same line again on the next call.
    EXPECT_EQ(st->inChunks[0]->data, nullptr);
    EXPECT_EQ(count_marked(st, first), 0);
    *st->inChunks[0] = QEngChunk{0, 0, 0, 0, QENG_CHUNK_MANAGED | QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST,
                                 0, 1, 3, 3, 0, second};
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, (- L0 L1), (L0 L1 -), end 1");
    EXPECT_EQ(count_marked(st, first), 1);   // handed back to the caller
    EXPECT_EQ(count_marked(st, second), 1);
}

// Line shapes copying line B of their input line for line, counting their work calls.
int copy_line(QEBase* b, unsigned char* in, unsigned char* out) {
    // Only the first byte of a line is copied, since that byte is what names the line when the
    // output is compared.
    out[0] = in[0];
    ++rec_of(b).works;
    return 1;
}
// win[1] is the middle line of three, so output line k matches input line k as in the other two
// shapes.
int copy_window(QEBase* b, unsigned char** win, unsigned char* out) { return copy_line(b, win[1], out); }
int copy_vector(QEBase* b, unsigned char** in, unsigned char** out) { return copy_line(b, in[0], out[0]); }

// Calls that bring no input, between and after chunks, on the line shapes: each emits the
// next chunk made before, in order; work held up by output room (the caller lent no buffer)
// is done by the next call, input or not; every line is worked once and the marks come
// on the last chunk.
TEST(ShapeBase, CallsWithoutInputEmitWhatWasMadeAndResumeWorkHeldUpByRoom) {
    struct Case { const char* what; int (*setup)(QEBase*, QEngHeaderStruct*, QEngHeaderStruct*); const char* sizes; };
    const Case cases[] = {
        {"SISO",
         [](QEBase* b, QEngHeaderStruct* h, QEngHeaderStruct* o) {
             b->workCallback.siso = copy_line;
             return QEBase_SISO(b, h, o, 0);
         },
         "32 32 32 4 10 0"},
        {"WINDOW 3 1",
         [](QEBase* b, QEngHeaderStruct* h, QEngHeaderStruct* o) {
             b->workCallback.window = copy_window;
             return QEBase_WINDOW(b, h, o, 3, 1);
         },
         "32 32 32 3 10 1"},
        {"MIMO",
         [](QEBase* b, QEngHeaderStruct* h, QEngHeaderStruct* o) {
             b->workCallback.mimo = copy_vector;
             QEngHeaderStruct* ins[] = {h};
             QEngHeaderStruct* outs[] = {o};
             return QEBase_MIMO(b, ins, 1, outs, 1);
         },
         "32 32 32 4 10 0"},
    };
    const int marks = QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 0);
        // With a single dimension the header gives no line count, so the shape learns where the
        // image ends only from the marks on a chunk.
        h.dimCount = 1;
        auto o = h;
        ASSERT_EQ(c.setup(d.base(), hs(h), hs(o)), 1);
        QEngChunk* out = d.base()->state.outChunks[0];
        std::string sizes, lines, want;
        for (unsigned k = 0; k < 110; ++k) want += (k ? " L" : "L") + std::to_string(k);
        int last_flags = 0;
        // Notes one call's output. A chunk with neither lines nor flags counts as no output; one
        // with flags but no lines does count and adds a 0 to sizes. Once a chunk with marks has
        // been seen, anything further fails the check on last_flags.
        auto record = [&] {
            const Out got = d.out(0, 4);
            if (got.lines == 0 && got.flags == 0) return;
            EXPECT_EQ(last_flags, 0) << "a chunk after the marks";
            last_flags = got.flags;
            sizes += (sizes.empty() ? "" : " ") + std::to_string(got.lines);
            if (!got.first_bytes.empty()) lines += (lines.empty() ? "" : " ") + got.first_bytes;
        };
        // One call as a caller makes it: feed n lines, note what came out, take it. The assertion
        // inside leaves only this lambda, so after a failed feed the test goes on with the next
        // step.
        auto step = [&](unsigned n, int flags) {
            ASSERT_EQ(d.feed(n, flags, 4), 1);
            record();
            *out = QEngChunk{};  // as a caller takes the chunk
        };
        step(100, 0);
        // The feed before this emitted the first of four chunks. Three of these six calls emit the
        // others and the last three find nothing, so no output is pending when the buffer is lent
        // below.
        for (int k = 0; k < 6; ++k) step(0, 0);
        // A buffer lent for the output while nothing is to be made is not kept: it goes back
        // released, or stays in the caller's record.
        unsigned char lent[128] = {};
        *out = QEngChunk{0, 0, 0, 0, QENG_CHUNK_MANAGED, 0, 0, 0, 128, 0, lent};
        ASSERT_EQ(d.feed(0, 0, 4), 1);
        EXPECT_EQ(d.out().lines, 0);
        EXPECT_EQ(d.out().bytes, 0);
        QEngState* st = &d.base()->state;
        // Counts records that still hold the lent buffer without the released mark. Such a record
        // would let the shape write into it on a later call, when the caller believes it has it
        // back.
        int kept = 0;
        for (int i = 0; i < st->queueLength && st->chunkQueue[i] != nullptr; ++i)
            if (st->chunkQueue[i]->data == lent && !(st->chunkQueue[i]->flags & QENG_CHUNK_RELEASED)) ++kept;
        EXPECT_EQ(kept, 0);
        EXPECT_TRUE(count_marked(st, lent) == 1 || out->data == lent);
        *out = QEngChunk{};
        // No buffer lent: ten lines wait; the next call, without input, makes them.
        out->flags = QENG_CHUNK_MANAGED | QENG_CHUNK_NO_BUFFER;
        // The input is accepted though there is nowhere to put the result: the call succeeds and
        // emits nothing.
        ASSERT_EQ(d.feed(10, 0, 4), 1);
        EXPECT_EQ(d.out().lines, 0);
        *out = QEngChunk{};
        // The first of these calls has room again and makes the ten waiting lines; the second has
        // nothing left to do.
        for (int k = 0; k < 2; ++k) step(0, 0);
        // The marks arrive without any lines, so the shape has to pass them on by themselves or,
        // for the window, with the one line it kept back.
        step(0, marks);
        // Nothing may follow the marks; these two calls give a stray chunk the chance to appear.
        for (int k = 0; k < 2; ++k) step(0, 0);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(lines, want);
        EXPECT_EQ(last_flags, marks);
        // 100 + 10 lines, each worked once. A higher count would mean that lines held up for lack
        // of room were worked again when the room came.
        EXPECT_EQ(d.rec.works, 110);
    }
}

int frame_work(QEBase*, unsigned char* in, unsigned char* out) {
    // Copes with a call that has no output frame. Eight bytes are two of the four-byte lines that
    // the test below feeds.
    if (out != nullptr) std::memcpy(out, in, 8);
    return 1;
}
int chunk_work(QEBase*, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    // Takes the whole of every input view, so no input is left to be offered again, and claims one
    // output line whenever there is an output view. The line's content is not set, since the test
    // that uses this looks only at results and messages.
    for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total;
    if (no > 0) out[0].consumed = 1;
    return 1;
}
int window_work(QEBase*, unsigned char**, unsigned char* out) {
    // Does not touch the input window, whose first or last entry may stand for a line outside the
    // image.
    out[0] = 0;
    return 1;
}

// Runs each shape again and again with a different allocation failing, through the setup and up to
// three process calls, so that every step which allocates gets its turn to fail.
TEST(ShapeBase, OutOfMemoryWalkOverEveryKindOfShape) {
    using ShapeSetup = int (*)(QEBase*, QEngHeaderStruct*);
    struct Case { const char* what; ShapeSetup setup; };
    const Case cases[] = {
        {"SI", [](QEBase* b, QEngHeaderStruct* h) {
             b->workCallback.si = si_work;
             return QEBase_SI(b, h);
         }},
        {"SO", [](QEBase* b, QEngHeaderStruct* h) {
             b->workCallback.so = so_work;
             return QEBase_SO(b, h);
         }},
        {"WINDOW", [](QEBase* b, QEngHeaderStruct* h) {
             b->workCallback.window = window_work;
             return QEBase_WINDOW(b, h, h, 3, 1);
         }},
        {"SCISCO", [](QEBase* b, QEngHeaderStruct* h) {
             b->workCallback.scisco = chunk_work;
             return QEBase_SCISCO(b, h, h, 0);
         }},
        {"SFBCT", [](QEBase* b, QEngHeaderStruct* h) {
             b->workCallback.sfbct = frame_work;
             return QEBase_SFBCT(b, h, h, 0);
         }},
        {"MVIMVO", [](QEBase* b, QEngHeaderStruct* h) {
             // The same header serves as both inputs and, through the first entry of the list, as
             // the one output.
             QEngHeaderStruct* list[] = {h, h};
             return QEBase_MVIMVO(b, list, 2, list, 1);
         }},
        {"NOPWH", [](QEBase* b, QEngHeaderStruct* h) {
             QEngHeaderStruct* list[] = {h};
             return QEBase_NOPWH(b, list, list, 1);
         }},
    };
    // Each failure is a result with the out-of-memory message (nothing else can fail on
    // these feeds); the leak checker confirms the end call frees what was made.
    for (const auto& c : cases) {
        // n says which allocation fails, counted from the moment it is set. When n is larger than
        // the number a run makes, nothing fails and the run simply goes through.
        for (long n = 1; n < 50; ++n) {
            SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n));
            Driver d;
            auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 4);
            // Set after the Driver is built, so allocation 1 is the first one of the setup and not
            // one of the Driver's own.
            imgforge::memory_testing::fail_allocation(n);
            int r = c.setup(d.base(), hs(h));
            // Stops at the first result other than 1, so r keeps the failing result and no call
            // follows a failure. The third call carries the end marks, so closing the stream is
            // covered too.
            for (int k = 0; r == 1 && k < 3; ++k)
                r = d.base()->state.inChunks == nullptr  // SO takes no input
                        ? d.call()
                        : d.feed(k == 0 ? 1 : 2, k == 2 ? QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST : 0, 4);
            // Switched off before the checks, so a failure that this run never reached cannot
            // strike in the next one.
            imgforge::memory_testing::fail_allocation(0);
            EXPECT_TRUE(r == 0 || r == 1 || r == 2 || r == -1) << r;
            if (r == 0 || r == -1) {
                // rfind with position 0 looks only at the start of the string, so this demands
                // that the message begins with the code.
                EXPECT_EQ(d.message().rfind("QE-06: ", 0), 0u) << d.message();
            }
        }
    }
}

// The same walk for the one-input, one-output shape alone, with tighter rules: a process call may
// give only 1 or 0, and -1 can come only from the setup.
TEST(ShapeBase, OutOfMemoryAnywhereFailsCleanly) {
    // Walk the failing allocation across setup and three process calls; every failure is a
    // result, and the leak checker confirms that the end call frees what was made.
    for (long n = 1; n < 60; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 4);
        auto o = h;
        d.base()->workCallback.siso = siso_work;
        imgforge::memory_testing::fail_allocation(n);
        int r = QEBase_SISO(d.base(), hs(h), hs(o), 0);
        for (int k = 0; r == 1 && k < 3; ++k) {
            r = d.feed(k == 0 ? 1 : 2, k == 2 ? QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST : 0, 4);
            EXPECT_TRUE(r == 1 || r == 0) << r;
        }
        imgforge::memory_testing::fail_allocation(0);
        EXPECT_TRUE(r == 1 || r == 0 || r == -1);
        // Here any result but 1 is a failure, so each of them has to carry the out-of-memory
        // message.
        if (r != 1) {
            EXPECT_EQ(d.message().rfind("QE-06: ", 0), 0u) << d.message();
        }
    }
}

}  // namespace
