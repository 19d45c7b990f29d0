// The single-stream line shapes and pass-through: scripts of input chunks against the hook
// and work calls they cause and the output chunks that leave.
#include <gtest/gtest.h>

#include "shape_harness.h"

namespace {

using namespace shapetest;

// Feeds short scripts of lines to the line shapes and the pass-through, then checks the result
// code, the logged hook and work calls and the output chunk. The Driver numbers input lines across
// feeds, so L2 is the third line fed in a test, whichever chunk brought it. Taking the log empties
// it, so an expected string covers only the calls since the previous take. Refused setups are
// checked through their message, and the last test leaves the Driver aside and runs an operation
// through init, process and end.
TEST(ShapeSISO, ThreeLineImageInTwoChunksReusesTheSpareBuffer) {
    Driver d;
    auto in = raster_header(QENG_HDR_TYPE_INTERNAL, 10, 3);
    auto out = raster_header(QENG_HDR_TYPE_INTERNAL, 10, 3);
    d.base()->workCallback.siso = siso_work;
    ASSERT_EQ(QEBase_SISO(d.base(), hs(in), hs(out), 0), 1);

    ASSERT_EQ(d.feed(2, 0, 10), 1);
    EXPECT_EQ(d.take_log(), "begin, work L0, work L1");
    // Kept for its data pointer, which is compared with that of the next chunk; the lines behind
    // it are already turned into text.
    const Out first = d.out(0, 10);
    EXPECT_EQ(first.lines, 2);
    EXPECT_EQ(first.bytes, 20);
    EXPECT_EQ(first.flags, 0);
    EXPECT_EQ(first.first_bytes, "L0 L1");

    ASSERT_EQ(d.feed(1, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST, 10), 1);
    EXPECT_EQ(d.take_log(), "work L2, end 1");
    const Out second = d.out(0, 10);
    EXPECT_EQ(second.lines, 1);
    EXPECT_EQ(second.bytes, 10);
    EXPECT_EQ(second.flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
    EXPECT_EQ(second.data, first.data);  // the emitted buffer came back as the spare
    EXPECT_EQ(second.first_bytes, "L2");

    // Phase 0: nothing more is produced.
    ASSERT_EQ(d.feed(1, 0, 10), 1);
    // The 3-line image ended with the last mark, so the extra line is ignored: not even the begin
    // hook runs again.
    EXPECT_EQ(d.take_log(), "");
    EXPECT_EQ(d.out().lines, 0);
}

TEST(ShapeSISO, WithoutLineCountsTheImageEndsAtTheInputMark) {
    Driver d;
    auto in = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 0);
    in.dimCount = 1;  // no scan-line count
    auto out = in;
    d.base()->workCallback.siso = siso_work;
    ASSERT_EQ(QEBase_SISO(d.base(), hs(in), hs(out), 0), 1);
    ASSERT_EQ(d.feed(2, 0, 4), 1);
    ASSERT_EQ(d.feed(1, QENG_CHUNK_END_IMAGE, 4), 1);
    // The log spans both feeds. The end hook follows L2 because only the second chunk carries the
    // mark, and its argument is 0 because the stream may go on.
    EXPECT_EQ(d.take_log(), "begin, work L0, work L1, work L2, end 0");
    EXPECT_EQ(d.out(0, 4).flags, QENG_CHUNK_END_IMAGE);
    // A second image in the same stream, then an empty chunk that ends it.
    ASSERT_EQ(d.feed(1, 0, 4), 1);
    EXPECT_EQ(d.take_log(), "begin, work L3");
    // The second image is still open after L3, so a chunk without lines is enough to close it, and
    // its marks leave on an output chunk of 0 lines.
    ASSERT_EQ(d.feed(0, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST, 4), 1);
    EXPECT_EQ(d.take_log(), "end 1");
    EXPECT_EQ(d.out().lines, 0);
    EXPECT_EQ(d.out().flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
}

// The marks decide what an empty chunk does. Without marks nothing happens; the last mark alone
// passes through without any hook; the end-of-image mark opens and closes an image of no lines, so
// both hooks run.
TEST(ShapeSISO, EmptyChunks) {
    struct Case { const char* what; int flags; const char* log; int out_flags; };
    const Case cases[] = {
        {"no marks: no claim", 0, "", 0},
        {"last only: the stream ends without an image", QENG_CHUNK_LAST, "", QENG_CHUNK_LAST},
        {"end of image: an empty image", QENG_CHUNK_END_IMAGE, "begin, end 0",
         QENG_CHUNK_END_IMAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 0);
        h.dimCount = 1;
        auto o = h;
        d.base()->workCallback.siso = siso_work;
        ASSERT_EQ(QEBase_SISO(d.base(), hs(h), hs(o), 0), 1);
        EXPECT_EQ(d.feed(0, c.flags, 4), 1);
        EXPECT_EQ(d.take_log(), c.log);
        EXPECT_EQ(d.out().lines, 0);
        EXPECT_EQ(d.out().flags, c.out_flags);
    }
}

// Results 2 and -1 let the second line run and become the result of the whole call, while 0 ends
// the call after the first line. The image has 4 lines and only 2 are fed, so no end hook shows up
// in any of the logs.
TEST(ShapeSISO, ResultRuleAndFailingCallback) {
    // fail_on is compared with a work count that starts at 0, so -1 never matches and 0 fails the
    // first line.
    struct Case { const char* what; int work_result; int fail_on; int expect; const char* log; };
    const Case cases[] = {
        {"2 is passed on", 2, -1, 2, "begin, work L0, work L1"},
        {"-1 sticks", -1, -1, -1, "begin, work L0, work L1"},
        {"0 stops at once", 1, 0, 0, "begin, work L0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 4);
        auto o = h;
        d.base()->workCallback.siso = siso_work;
        d.rec.work_result = c.work_result;
        d.rec.fail_on_work = c.fail_on;
        ASSERT_EQ(QEBase_SISO(d.base(), hs(h), hs(o), 0), 1);
        EXPECT_EQ(d.feed(2, 0, 4), c.expect);
        EXPECT_EQ(d.take_log(), c.log);
        if (c.expect == 0) {
            EXPECT_EQ(d.out().lines, 0);  // no emission after a failure
        }
    }
}

// The counts 3 and 4 differ, and this is caught in setup, before any line is fed.
TEST(ShapeSISO, MismatchedLineCountsAreRefused) {
    Driver d;
    auto in = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 3);
    auto out = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 4);
    EXPECT_EQ(QEBase_SISO(d.base(), hs(in), hs(out), 0), -1);
    EXPECT_EQ(d.message(), "QE-04: Input and output headers must have the same number of lines");
}

TEST(ShapeSISO, InPlaceWritesIntoTheManagedInputBuffer) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 2);
    auto o = h;
    d.base()->workCallback.siso = siso_work;
    // The final 1 asks for in-place work, and the state flag checked next shows that the shape
    // took it up.
    ASSERT_EQ(QEBase_SISO(d.base(), hs(h), hs(o), 1), 1);
    EXPECT_EQ(d.base()->state.flags & QENG_STATE_SHARES_INPUT, QENG_STATE_SHARES_INPUT);
    // Two 4-byte lines numbered 0 and 1. The chunk is filled by hand because feed() and load() use
    // buffers of their own and do not set the managed flag or a capacity.
    unsigned char buf[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    QEngChunk* in = d.base()->state.inChunks[0];
    *in = QEngChunk{};
    in->data = buf;
    in->lines = 2;
    in->bytes = 8;
    in->capacity = 8;
    in->flags = QENG_CHUNK_MANAGED | QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST;
    d.base()->state.outChunks[0]->flags = QENG_CHUNK_MANAGED;  // the caller takes managed output
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, work L0, work L1, end 1");
    const Out out = d.out(0, 4);
    // The same address on both sides proves that the lines were written back where they came from.
    // The work callback copes with this because it uses memmove, which allows input and output to
    // be the same.
    EXPECT_EQ(out.data, buf);
    EXPECT_EQ(out.lines, 2);
    // Masked to the two marks, so that other flags on the chunk, such as the managed one, do not
    // matter.
    EXPECT_EQ(out.flags & (QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST),
              QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
}

TEST(ShapeSI, LinesThenEndOfImageThenEmptyLast) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 6, 0);
    d.base()->workCallback.si = si_work;
    ASSERT_EQ(QEBase_SI(d.base(), hs(h)), 1);
    ASSERT_EQ(d.feed(3, QENG_CHUNK_END_IMAGE, 6), 1);
    EXPECT_EQ(d.take_log(), "begin, work L0, work L1, work L2, end 0");
    // Starts at -1, so the 0 expected below must have been written by the call.
    int ended = -1;
    ASSERT_EQ(d.base()->inputStreamEnded(d.base(), 0, &ended), 1);
    EXPECT_EQ(ended, 0);
    ASSERT_EQ(d.feed(0, QENG_CHUNK_LAST, 6), 1);
    EXPECT_EQ(d.take_log(), "");  // no lines in the image: no end hook
    ASSERT_EQ(d.base()->inputStreamEnded(d.base(), 0, &ended), 1);
    EXPECT_EQ(ended, 1);
    // The shape has a single input, so index 1 is refused with 0.
    EXPECT_EQ(d.base()->inputStreamEnded(d.base(), 1, &ended), 0);
}

TEST(ShapeSO, TwoImagesOfTwoLines) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 2);
    // The image count sits in the third dimension and is given only when dimCount covers it; the
    // next SO test leaves it out and gets a single image.
    h.dimCount = 3;
    h.dims[2] = 2;  // images in the stream
    d.base()->workCallback.so = so_work;
    ASSERT_EQ(QEBase_SO(d.base(), hs(h)), 1);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, work L100, work L101, end 0");
    EXPECT_EQ(d.out(0, 4).first_bytes, "L100 L101");
    EXPECT_EQ(d.out().flags, QENG_CHUNK_END_IMAGE);
    ASSERT_EQ(d.call(), 1);
    // Numbering goes on from L102 because the work count runs through the whole stream. The second
    // of two images brings end 1, and the call after it yields nothing.
    EXPECT_EQ(d.take_log(), "begin, work L102, work L103, end 1");
    EXPECT_EQ(d.out().flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "");
    EXPECT_EQ(d.out().lines, 0);
}

TEST(ShapeSO, NoImageCountEndsAfterTheFirstImage) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 1);
    d.base()->workCallback.so = so_work;
    ASSERT_EQ(QEBase_SO(d.base(), hs(h)), 1);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, work L100, end 1");
    EXPECT_EQ(d.out().flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
}

// WINDOW: the window each output line sees, for images fed whole or line by line.
struct WindowLog {
    // The callback is not told the window size, so the test passes it in through the recorder.
    // Entries beyond the image edge are null and are logged as "-".
    static int work(QEBase* b, unsigned char** win, unsigned char* out) {
        auto& r = rec_of(b);
        std::string s = "(";
        for (unsigned e = 0; e < r.works_window_size; ++e) s += (e ? " " : "") + line_name(win[e]);
        r.log.push_back(s + ")");
        // Index of the current line within the window. Copying that line's first byte to the
        // output lets the test see whether each output line was paired with the right input line.
        const unsigned before = r.works_window_before;
        out[0] = win[before] ? win[before][0] : 0xFF;
        return 1;
    }
};

// A window can run only once the lines after the current one have come in or the image has ended.
// With "current and next" fed line by line, the first call emits nothing, the second emits L0, and
// the third emits L1 and then L2, whose next line is missing.
TEST(ShapeWINDOW, WindowsAtTheImageEdges) {
    struct Case { const char* what; unsigned w, a, lines; std::vector<unsigned> chunks; const char* log; };
    const Case cases[] = {
        {"3x3 on 2 lines, whole", 3, 1, 2, {2}, "begin, (- L0 L1), (L0 L1 -), end 1"},
        {"3x3 on 2 lines, line by line", 3, 1, 2, {1, 1}, "begin, (- L0 L1), (L0 L1 -), end 1"},
        {"current and next on 3 lines", 2, 1, 3, {1, 1, 1}, "begin, (L0 L1), (L1 L2), (L2 -), end 1"},
        {"5 lines, 2 before 2 after, odd chunks", 5, 2, 4, {3, 1},
         "begin, (- - L0 L1 L2), (- L0 L1 L2 L3), (L0 L1 L2 L3 -), (L1 L2 L3 - -), end 1"},
        {"1-line window", 1, 0, 2, {1, 1}, "begin, (L0), (L1), end 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 3, c.lines);
        auto o = h;
        d.base()->workCallback.window = WindowLog::work;
        d.rec.works_window_size = c.w;
        // Window size less the lines after and the current one: 5 lines with 2 after leaves 2
        // before, and a 1-line window leaves 0.
        d.rec.works_window_before = c.w - c.a - 1;
        ASSERT_EQ(QEBase_WINDOW(d.base(), hs(h), hs(o), c.w, c.a), 1);
        std::string outputs;
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            const int flags = k + 1 == c.chunks.size() ? QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST : 0;
            ASSERT_EQ(d.feed(c.chunks[k], flags, 3), 1);
            const Out out = d.out(0, 3);
            // Early calls may emit nothing, so empty results are skipped to avoid stray spaces in
            // the joined text.
            if (!out.first_bytes.empty()) outputs += (outputs.empty() ? "" : " ") + out.first_bytes;
        }
        EXPECT_EQ(d.take_log(), c.log);
        // Every output line carries its own input line: held lines survived in copies.
        std::string expect;
        for (unsigned k = 0; k < c.lines; ++k) expect += (k ? " L" : "L") + std::to_string(k);
        EXPECT_EQ(outputs, expect);
    }
}

TEST(ShapeWINDOW, ZeroSizeIsRefused) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 3, 2);
    auto o = h;
    EXPECT_EQ(QEBase_WINDOW(d.base(), hs(h), hs(o), 0, 0), -1);
    EXPECT_EQ(d.message(), "QE-06: Error allocating ring buffer holder");
}

// Copies the full generic header, which is what really lies behind the pointer in these tests,
// including its copy and free methods. It allocates with the internal allocator, so free_header
// has to release it with the matching call.
QEngHeaderStruct* copy_header(const QEngHeaderStruct* h) {
    auto* c = static_cast<QEngHeaderStruct*>(qeng_internal_malloc(sizeof(QEngGenericHeader)));
    std::memcpy(c, h, sizeof(QEngGenericHeader));
    return c;
}
void free_header(QEngHeaderStruct* h) { qeng_internal_free(h); }

TEST(ShapeNOP, ByteStreamPassesUnchanged) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 3);
    h.compression = QENG_COMP_JPEG;  // a compressed stream: claims count bytes
    h.copy = copy_header;
    h.free = free_header;
    QEngHeaderStruct* ins[] = {hs(h)};
    ASSERT_EQ(QEBase_NOP(d.base(), ins, 1), 1);
    ASSERT_NE(d.base()->state.outHeaders[0], hs(h));  // a copy the shape owns
    const std::string text = "coded bytes";
    std::string got;
    // The 11 characters go in as pieces of 4, 4 and 3 bytes; the piece starting at 8 is the last
    // one, since 8 + 4 reaches past the end.
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const std::string part = text.substr(at, 4);
        QEngChunk* c = d.base()->state.inChunks[0];
        std::string buf = part;
        c->data = reinterpret_cast<unsigned char*>(buf.data());
        c->bytes = static_cast<int>(buf.size());
        c->lines = 0;
        c->flags = at + 4 >= text.size() ? QENG_CHUNK_LAST : 0;
        ASSERT_EQ(d.call(), 1);
        *c = QEngChunk{};
        const Out out = d.out();
        EXPECT_EQ(out.lines, 0);
        got.append(reinterpret_cast<const char*>(out.data), static_cast<std::size_t>(out.bytes));
        if (at + 4 >= text.size()) {
            // The input carried only the last mark, but the image was open, so the output shows
            // its end as well.
            EXPECT_EQ(out.flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
        }
    }
    EXPECT_EQ(got, text);
}

// The helper zero-fills the header, so its copy method is null; with a count of 1 the shape cannot
// make its output header. With a count of 0 setup fails earlier, with a different message.
TEST(ShapeNOP, SetupFailures) {
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 3);
    QEngHeaderStruct* ins[] = {hs(h)};
    struct Case { const char* what; unsigned count; const char* message; };
    const Case cases[] = {
        {"count 0", 0, "QE-06: Error allocating private structure"},
        {"header without a copy method", 1, "QE-04: Error handling the output header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        EXPECT_EQ(QEBase_NOP(d.base(), ins, c.count), -1);
        EXPECT_EQ(d.message(), c.message);
    }
}

// An operation written on a shape, run through its init point and the call protocol.
int invert_line(QEBase*, unsigned char* in, unsigned char* out) {
    // Tied to the 4-byte lines of invert_header.
    for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(~in[k]);
    return 1;
}
// Kept at namespace scope because the init function has no parameter through which a header could
// be passed. It serves as both input and output header.
QEngGenericHeader invert_header = raster_header(QENG_HDR_TYPE_INTERNAL, 4, 2);
// The state is handed to the caller before the shape is set up, so the caller holds it even when
// setup gives a result other than 1. Only a failed QEBase_New leaves the pointer untouched.
int invert_init(QEngArgv, QEngState** state) {
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(QEBase), "invert") != 1) return 0;
    *state = &b->state;
    b->workCallback.siso = invert_line;
    return QEBase_SISO(b, hs(invert_header), hs(invert_header), 0);
}

TEST(ShapeSISO, RunsThroughTheCallProtocol) {
    QEngWord argv[] = {1};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInit(invert_init, argv, &st), 1);
    unsigned char in[8] = {0, 1, 2, 3, 0xF0, 0xF1, 0xF2, 0xF3};
    // The process call takes no flags, so the marks are put on the input chunk beforehand.
    QEngChunkMarkFlags(st->inChunks[0], QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
    void* out = nullptr;
    int bytes = 0, lines = 0;
    ASSERT_EQ(QEngProcessSISO(st, in, 8, 2, &out, &bytes, &lines), 1);
    ASSERT_EQ(bytes, 8);
    ASSERT_EQ(lines, 2);
    const auto* o = static_cast<const unsigned char*>(out);
    // The complement is computed as int, so ~0 is -1; the cast brings it back to the byte 255
    // before comparing.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(o[k], static_cast<unsigned char>(~in[k])) << k;
    int flags = 0;
    QEngGetChunkFlags(st->outChunks, 0, &flags);
    EXPECT_EQ(flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
    EXPECT_EQ(QEngCallEnd(st), 1);
}

}  // namespace
