// readmem, qfreadmem and writemem: windows against the NumPy model (window_model.py),
// chunks over the caller's memory, the address as text, resolutions, compressed data,
// writemem's destinations, prefix, postfix and bottom-up rows, and the quoted errors.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "io_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_imageio.h"
#include "qeng_memory.h"

namespace {

using namespace iotest;

// A layout described by arguments; the words point into the record, so it stays put.
struct Layout {
    // The entries carry the addresses of these fields, not their values, so a later change to a
    // field is seen through words that args() has already returned.
    int pixels = 0, scanlines = 0, interleave = 0, photometry = QENG_COLOR_GRAY_LINEAR;
    // Counts of image, mask and extra parts in that order, as header() assigns them; the default
    // is one image part.
    int parts[3] = {1, 0, 0};
    // One value per element. header() walks bits and reads bytes at the same index, so bytes must
    // be at least as long as bits before header() is called.
    std::vector<int> bits, bytes;
    QEngWin win{};
    bool has_win = false;

    // The returned words point at this object's members and into its vectors, so the Layout must
    // outlive the init call that reads them. Empty bits or bytes leave their entry out altogether,
    // which is how the error test produces a description with missing information.
    Words args() const {
        Words a = entry("pixels:i", {&pixels}) + entry("scanlines:i", {&scanlines}) +
                  entry("interleave:i", {&interleave}) + entry("photometry:i", {&photometry}) +
                  entry("parts:iii", {&parts[0], &parts[1], &parts[2]});
        // These two lists have a length known at run time, so they are built by hand instead of
        // with entry(): the specifier, one address per value, then the closing null word.
        Words b{w("bits:#i")}, y{w("bytes:#i")};
        // The loop variable must be a reference: the address of a by-value copy would dangle as
        // soon as the turn ends.
        for (const int& v : bits) b.push_back(w(&v));
        for (const int& v : bytes) y.push_back(w(&v));
        b.push_back(0);
        y.push_back(0);
        if (!bits.empty()) a = a + b;
        if (!bytes.empty()) a = a + y;
        if (has_win) a = a + entry("window:wi", {&win});
        return a;
    }
    // The same description as a generic header.
    QEngGenericHeader header() const {
        QEngGenericHeader h{};
        QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
        h.imageParts = unsigned(parts[0]);
        h.maskParts = unsigned(parts[1]);
        h.extraParts = unsigned(parts[2]);
        for (std::size_t e = 0; e < bits.size(); ++e) {
            h.bitsPerSample[e] = unsigned(bits[e]);
            h.bytesPerLine[e] = unsigned(bytes[e]);
        }
        // Two dimensions, pixels first and rows second. The window is not part of the header; a
        // writer gets it as a separate entry.
        h.dimCount = 2;
        h.dims[0] = unsigned(pixels);
        h.dims[1] = unsigned(scanlines);
        h.interleave = interleave;
        h.photometry = photometry;
        return h;
    }
    // Sums the row bytes of all elements, which is the stride feed() uses to cut an image into
    // rows; grey(5, 4) gives 5.
    std::size_t line_bytes() const {
        std::size_t n = 0;
        for (int b : bytes) n += std::size_t(b);
        return n;
    }
};

// A model case: in holds the uncropped image that layout describes, while clipped, out_bytes and
// out are the window, the row bytes per element and the data that the operations must produce from
// it.
struct WindowCase {
    std::string name;
    Layout layout;
    QEngWin clipped{};
    std::vector<int> out_bytes;
    Bytes in, out;
};

// Turns each case of the model into a WindowCase. A case with a wrong list length is reported and
// dropped, so the caller's check of the count fails as well.
std::vector<WindowCase> window_cases() {
    std::vector<WindowCase> out;
    for (const optest::Case& m : optest::model_cases("tests/imgforge/io/window_model.py")) {
        WindowCase c;
        c.name = m.name();
        Layout& l = c.layout;
        l.pixels = int(m.number("pixels"));
        l.scanlines = int(m.number("scanlines"));
        // Any text other than "pixel" is taken as scanline interleave.
        l.interleave = m.at("interleave") == "pixel" ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
        const std::vector<long> parts = m.numbers("parts"), win = m.numbers("window"), clipped = m.numbers("clipped");
        EXPECT_EQ(parts.size(), 3u);
        EXPECT_EQ(win.size(), 4u);
        EXPECT_EQ(clipped.size(), 4u);
        // The expectations above record a failure but do not stop the function, so this guard is
        // what keeps the indexing below within the lists.
        if (parts.size() != 3 || win.size() != 4 || clipped.size() != 4) continue;
        for (int k = 0; k < 3; ++k) l.parts[k] = int(parts[std::size_t(k)]);
        l.win = {int(win[0]), int(win[1]), int(win[2]), int(win[3])};
        c.clipped = {int(clipped[0]), int(clipped[1]), int(clipped[2]), int(clipped[3])};
        l.has_win = true;
        for (long v : m.numbers("bits")) l.bits.push_back(int(v));
        for (long v : m.numbers("in_bytes")) l.bytes.push_back(int(v));
        for (long v : m.numbers("out_bytes")) c.out_bytes.push_back(int(v));
        c.in = m.bytes("in");
        c.out = m.bytes("out");
        // Moving the case is harmless because no addresses have been taken yet; args() is first
        // called once the vector is complete.
        out.push_back(std::move(c));
    }
    return out;
}

// The range is half open: a pointer one past the last byte counts as outside, and an empty buffer
// contains nothing.
bool inside(const unsigned char* p, const Bytes& b) { return p >= b.data() && p < b.data() + b.size(); }

// Feeds an image in chunks of step lines (0: whole) into a started writer.
int feed(QEngState* st, const Bytes& image, std::size_t line, int step) {
    const int lines = int(image.size() / line);
    const int per = step == 0 ? std::max(lines, 1) : step;
    for (int at = 0; at < lines; at += per) {
        const int n = std::min(per, lines - at);
        // Each chunk is a temporary copy that is gone after its turn, so a writer that merely kept
        // the pointer would not end up with the right image.
        Bytes chunk(image.begin() + long(at) * long(line), image.begin() + long(at + n) * long(line));
        const int r = QEngProcessSI(st, chunk.data(), int(chunk.size()), n);
        // Stops at the first result other than 1 and hands it back; an empty image sends nothing
        // and returns 1.
        if (r != 1) return r;
    }
    return 1;
}

class MemIO : public optest::EngineTest {};

TEST_F(MemIO, WindowsEqualTheNumPyModelInEveryOperation) {
    const auto cases = window_cases();
    // The count is fixed so that a dropped case or an empty model run cannot pass unnoticed; it
    // has to change together with the model.
    ASSERT_EQ(cases.size(), 8u);
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the sizes is enough: a clipped window lies within the image, so one of full
        // width and height must start at its origin.
        const bool whole = c.clipped.width == c.layout.pixels && c.clipped.height == c.layout.scanlines;
        // The same number serves as readmem's linesin and qfreadmem's chunksize. The joined bytes
        // must not depend on how the rows were split into chunks.
        for (int lines : {1, 3, 32}) {
            const ReadResult r = read_all("readmem", c.layout.args() + entry("memhandle:v", {c.in.data()}) +
                                                         entry("linesin:i", {&lines}));
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.bytes, c.out);
            EXPECT_EQ(r.header.dims[0], unsigned(c.clipped.width));
            EXPECT_EQ(r.header.dims[1], unsigned(c.clipped.height));
            for (std::size_t e = 0; e < c.out_bytes.size(); ++e)
                EXPECT_EQ(r.header.bytesPerLine[e], unsigned(c.out_bytes[e])) << e;
            // A window the clip makes whole crops nothing: the caller's memory is handed on.
            for (const Chunk& k : r.chunks) {
                // Chunks without bytes are skipped, since their data pointer says nothing about
                // where rows came from.
                if (k.bytes > 0) {
                    // The reader has already ended here, so the pointer may refer to released
                    // memory; it is compared and must not be read through.
                    EXPECT_EQ(inside(k.data, c.in), whole);
                }
            }

            const ReadResult q = read_all("qfreadmem", c.layout.args() + entry("memhandle:v", {c.in.data()}) +
                                                           entry("chunksize:i", {&lines}));
            ASSERT_EQ(q.init, 1) << q.message;
            EXPECT_EQ(q.bytes, c.out);
        }
        Layout plain = c.layout;
        plain.has_win = false;
        // The writer gets the header of the uncropped image and all of its rows, with the window
        // as an entry of its own, so the cropping happens inside writemem.
        QEngGenericHeader h = plain.header();
        QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
        for (int step : {1, 2, 0}) {
            // "buffer:v" takes the address of this pointer, and writemem stores its own allocation
            // there.
            void* buffer = nullptr;
            Words a = entry("input:h", {list}) + entry("buffer:v", {&buffer}) + entry("window:wi", {&c.layout.win});
            a.push_back(QENG_ARGV_END);
            QEngState* st = nullptr;
            ASSERT_EQ(QEngCallInitByName("writemem", a.data(), &st), 1) << message_of(st);
            EXPECT_EQ(feed(st, c.in, plain.line_bytes(), step), 1);
            EXPECT_EQ(QEngCallEnd(st), 1);
            ASSERT_NE(buffer, nullptr);
            const auto* b = static_cast<unsigned char*>(buffer);
            EXPECT_EQ(Bytes(b, b + c.out.size()), c.out) << "step " << step;
            // The buffer outlives the writer's end and belongs to the caller, who releases it with
            // the engine's own free function.
            qeng_internal_free(buffer);
        }
    }
}

// One 8-bit element with unpadded rows, so the bytes per line equal the pixels.
Layout grey(int pixels, int scanlines) {
    Layout l;
    l.pixels = pixels;
    l.scanlines = scanlines;
    l.bits = {8};
    l.bytes = {pixels};
    return l;
}

// The bytes step by 13 modulo 256. As 13 is odd, a value comes back only after 256 bytes, so
// swapped or shifted rows show up: byte 0 is 5, and byte 20 is 265 - 256 = 9.
Bytes ramp(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + 5);
    return b;
}

TEST_F(MemIO, WholeImageChunksPointIntoTheCallersMemoryAndTheAddressMayBeText) {
    const Layout l = grey(7, 70);
    const Bytes image = ramp(7 * 70);
    const ReadResult r = read_all("readmem", l.args() + entry("memhandle:v", {image.data()}));
    ASSERT_EQ(r.init, 1) << r.message;
    // Without linesin the chunks hold 32 rows, so 70 rows arrive as 32, 32 and 6.
    ASSERT_EQ(r.chunks.size(), 3u);
    EXPECT_EQ(r.chunks[0].lines, 32);
    EXPECT_EQ(r.chunks[2].lines, 6);
    EXPECT_TRUE(r.chunks[2].flags & QENG_CHUNK_LAST);
    // Chunk k must start k * 32 * 7 bytes into the image, at 0, 224 and 448, which shows that no
    // row was copied.
    for (std::size_t k = 0; k < r.chunks.size(); ++k) EXPECT_EQ(r.chunks[k].data, image.data() + k * 32 * 7);
    EXPECT_EQ(r.header.minimumChunk, 7u);
    EXPECT_EQ(r.header.preferredChunk, 7u * 32u);

    char text[64];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(image.data()));
    const ReadResult t = read_all("readmem", l.args() + entry("memhandlestr:s", {text}));
    ASSERT_EQ(t.init, 1) << t.message;
    EXPECT_EQ(t.bytes, image);
    // Equal bytes could also come from a copy; the equal pointer shows that the text was turned
    // back into the very same address.
    EXPECT_EQ(t.chunks[0].data, image.data());

    // Outside a graph qfreadmem hands out every row, over the caller's memory too.
    const ReadResult q = read_all("qfreadmem", l.args() + entry("memhandle:v", {image.data()}));
    ASSERT_EQ(q.init, 1) << q.message;
    EXPECT_EQ(q.bytes, image);
    EXPECT_EQ(q.chunks[0].data, image.data());
}

TEST_F(MemIO, ResolutionsBecomeOriginResolutionAndAspectAndReadBack) {
    const Layout l = grey(4, 2);
    const Bytes image = ramp(8);
    const int xy[2] = {300, 600};
    Words a = l.args() + entry("memhandle:v", {image.data()}) + entry("aresolution:ii", {&xy[0], &xy[1]});
    a.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("readmem", a.data(), &st), 1) << message_of(st);
    QEHdr* rest = st->outHeaders[0]->rest;
    double v[1] = {0};
    int n = 1;
    ASSERT_EQ(QEHdrGetHeaderDoubles(rest, "Origin", "resolution", v, &n), 1);
    EXPECT_DOUBLE_EQ(v[0], 300);
    ASSERT_EQ(QEHdrGetHeaderDoubles(rest, "Origin", "aspect", v, &n), 1);
    // The aspect is the first resolution divided by the second: 300 / 600 = 0.5.
    EXPECT_DOUBLE_EQ(v[0], 0.5);
    // Read back from that header: resolution 300, y 600, so the same two fields again.
    Words b = entry("input:h", {st->outHeaders}) + entry("memhandle:v", {image.data()});
    b.push_back(QENG_ARGV_END);
    QEngState* again = nullptr;
    ASSERT_EQ(QEngCallInitByName("readmem", b.data(), &again), 1) << message_of(again);
    ASSERT_EQ(QEHdrGetHeaderDoubles(again->outHeaders[0]->rest, "Origin", "aspect", v, &n), 1);
    EXPECT_DOUBLE_EQ(v[0], 0.5);
    ASSERT_EQ(QEHdrGetHeaderDoubles(again->outHeaders[0]->rest, "Origin", "resolution", v, &n), 1);
    EXPECT_DOUBLE_EQ(v[0], 300);
    // The second reader was given the first one's output headers as input, so it is ended first.
    EXPECT_EQ(QEngCallEnd(again), 1);
    EXPECT_EQ(QEngCallEnd(st), 1);
}

TEST_F(MemIO, CompressedDataPassWithTheirLength) {
    const Layout l = grey(64, 64);
    const Bytes data = ramp(2500);
    // The length has to be passed because the layout cannot give it: 64 rows of 64 bytes would be
    // 4096, while the data are 2500 bytes.
    const int len = 2500, deflate = 6;
    const ReadResult r = read_all("readmem", l.args() + entry("memhandle:v", {data.data()}) +
                                                 entry("memhandlelen:i", {&len}) + entry("compression:i", {&deflate}));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.bytes, data);
    ASSERT_EQ(r.chunks.size(), 1u);
    // Compressed bytes do not divide into rows, so the single chunk reports zero lines.
    EXPECT_EQ(r.chunks[0].lines, 0);
    EXPECT_EQ(r.header.compression, deflate);
    EXPECT_EQ(r.header.minimumChunk, 1024u);
    EXPECT_EQ(r.header.preferredChunk, 2500u);
    // The window fits well inside the 64 x 64 image, so the compression is the reason for the
    // refusal.
    QEngWin win{1, 1, 3, 3};
    const ReadResult cropped = read_all("readmem", l.args() + entry("memhandle:v", {data.data()}) +
                                                       entry("memhandlelen:i", {&len}) +
                                                       entry("compression:i", {&deflate}) + entry("window:wi", {&win}));
    EXPECT_EQ(cropped.message, "QE-02: QEngReadMem:Can not crop compressed data");
}

// Records what it was asked for in the pair passed as "userdata:v", whose type must match the cast
// here, and allocates with the engine's allocator because the test releases the buffer with
// qeng_internal_free.
int allocate_with_callback(void** place, intptr_t size, QEngHeaderStruct* header, void* user) {
    auto* seen = static_cast<std::pair<intptr_t, QEngHeaderStruct*>*>(user);
    *seen = {size, header};
    *place = qeng_internal_malloc(std::size_t(size));
    return *place != nullptr ? 1 : 0;
}

TEST_F(MemIO, WriteMemDestinationsPrefixPostfixAndFlippedRows) {
    const Layout l = grey(5, 4);
    QEngGenericHeader h = l.header();
    QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
    const Bytes image = ramp(20);
    const unsigned char pre[4] = {1, 2, 3, 4}, post[2] = {9, 8};
    const int four = 4, two = 2;
    for (bool flipped : {false, true})
        for (int step : {1, 3, 0}) {
            SCOPED_TRACE(std::string(flipped ? "flipped" : "top-down") + " step " + std::to_string(step));
            void* buffer = nullptr;
            Words a = entry("input:h", {list}) + entry("buffer:v", {&buffer}) + entry("prefixdata:v", {pre}) +
                      entry("prefixbytes:i", {&four}) + entry("postfixdata:v", {post}) + entry("postfixbytes:i", {&two});
            // This entry has no values: it is the specifier followed directly by the null word.
            if (flipped) a = a + entry("flipped:", {});
            a.push_back(QENG_ARGV_END);
            QEngState* st = nullptr;
            ASSERT_EQ(QEngCallInitByName("writemem", a.data(), &st), 1) << message_of(st);
            EXPECT_EQ(feed(st, image, 5, step), 1);
            EXPECT_EQ(QEngCallEnd(st), 1);
            Bytes want(pre, pre + 4);
            for (int row = 0; row < 4; ++row) {
                // Flipping reverses the image rows alone: output row 0 is source row 3, bytes 15
                // to 19, while the prefix and postfix keep their places. With step 3 the first
                // chunk therefore fills the last three rows.
                const int from = flipped ? 3 - row : row;
                want.insert(want.end(), image.begin() + from * 5, image.begin() + from * 5 + 5);
            }
            want.insert(want.end(), post, post + 2);
            const auto* b = static_cast<unsigned char*>(buffer);
            EXPECT_EQ(Bytes(b, b + want.size()), want);
            qeng_internal_free(buffer);
        }

    // The callback is asked for the whole size; its buffer is also stored through "buffer:v".
    std::pair<intptr_t, QEngHeaderStruct*> seen{0, nullptr};
    void* buffer = nullptr;
    QEngHeaderStruct* copy = nullptr;
    Words a = entry("input:h", {list}) + entry("callback:v", {reinterpret_cast<void*>(&allocate_with_callback)}) +
              entry("userdata:v", {&seen}) + entry("buffer:v", {&buffer}) + entry("header:v", {&copy});
    a.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("writemem", a.data(), &st), 1) << message_of(st);
    // Checked before any row is fed, so the allocation must happen during init; 5 x 4 pixels of
    // one byte make 20.
    EXPECT_EQ(seen.first, 20);
    EXPECT_EQ(seen.second, list[0]);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, list[0]);
    EXPECT_EQ(copy->dims[0], 5u);
    // The header handed out is a separate copy owned by the caller, who releases it through its
    // own free member.
    copy->free(copy);
    EXPECT_EQ(feed(st, image, 5, 0), 1);
    EXPECT_EQ(QEngCallEnd(st), 1);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Bytes(static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + 20), image);
    qeng_internal_free(buffer);

    // The caller's memory, named as text.
    Bytes mine(20, 0);
    char text[64];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(mine.data()));
    Words t = entry("input:h", {list}) + entry("memhandlestr:s", {text});
    t.push_back(QENG_ARGV_END);
    // st can be reused because the previous writer has ended. Here the rows land directly in mine,
    // so there is no buffer to release.
    ASSERT_EQ(QEngCallInitByName("writemem", t.data(), &st), 1) << message_of(st);
    EXPECT_EQ(feed(st, image, 5, 2), 1);
    EXPECT_EQ(QEngCallEnd(st), 1);
    EXPECT_EQ(mine, image);
}

TEST_F(MemIO, ErrorsAreTheQuotedTexts) {
    const Layout l = grey(4, 2);
    const Bytes image = ramp(8);
    Layout no_bytes = l;
    no_bytes.bytes.clear();
    QEngGenericHeader h = l.header();
    QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
    // Holds just the terminator: an input entry is present but lists no header, unlike the rows of
    // the table that leave "input:h" out.
    QEngHeaderStruct* empty[1] = {nullptr};
    QEngGenericHeader flat = l.header();
    // The second dimension's value stays in place; lowering the count alone must bring the error.
    flat.dimCount = 1;
    QEngHeaderStruct* flat_list[2] = {optest::hs(flat), nullptr};
    QEngWin win{0, 0, 2, 2};
    QEngFWin fwin{0, 0, 0.5, 0.5};
    QEngFWin bad{0, 0, -0.5, 0.5};
    const unsigned char pre[1] = {0};
    struct Case {
        const char* op;
        Words args;
        const char* message;
    };
    // The argument words point at the locals above, so those must stay alive and in place until
    // the loop is done.
    const std::vector<Case> table = {
        {"readmem", no_bytes.args() + entry("memhandle:v", {image.data()}),
         "QE-120: QEngReadMem: Required information missing about the image data"},
        {"readmem", l.args(), "QE-02: QEngReadMem: Memory handle is NULL"},
        {"readmem", l.args() + entry("memhandle:v", {image.data()}) + entry("window:wi", {&win}) +
                        entry("fwindow:wf", {&fwin}),
         "QE-02: QEngReadMem: Can't specify both window and fwindow."},
        {"readmem", l.args() + entry("memhandle:v", {image.data()}) + entry("fwindow:wf", {&bad}),
         "QE-02: QEngReadMem: Bad fwindow given."},
        {"readmem", entry("input:h", {empty}) + entry("memhandle:v", {image.data()}),
         "QE-120: QEngReadMem: No input header present"},
        {"qfreadmem", no_bytes.args() + entry("memhandle:v", {image.data()}),
         "QE-120: qfreadmem: Required information missing about the image data"},
        {"writemem", entry("memhandle:v", {image.data()}), "QE-120: QEngWriteMem: Requires input headers"},
        {"writemem", entry("input:h", {list}) + entry("memhandle:v", {image.data()}) + entry("prefixdata:v", {pre}),
         "QE-02: QEngWriteMem: Must specify how many bytes are in the prefix buffer"},
        {"writemem", entry("input:h", {list}) + entry("memhandle:v", {image.data()}) + entry("postfixdata:v", {pre}),
         "QE-02: QEngWriteMem: Must specify how many bytes are in the postfix buffer"},
        {"writemem", entry("input:h", {flat_list}) + entry("memhandle:v", {image.data()}),
         "QE-04: QEngWriteMem: Expected two-dimensional image"},
        {"writemem", entry("input:h", {list}), "QE-02: QEngWriteMem: Memory handle is NULL"},
        {"writemem", entry("input:h", {list}) + entry("memhandle:v", {image.data()}) + entry("window:wi", {&win}) +
                         entry("fwindow:wf", {&fwin}),
         "QE-02: QEngWriteMem: Can't specify both window and fwindow."},
        {"writeint", Words{}, "QE-120: No input header supplied"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.message);
        // read_all also serves the writers here because init is expected to fail: it then takes
        // the message from the state and ends it without pulling a chunk. The state must exist
        // even after a failed init, or the message would be empty.
        const ReadResult r = read_all(c.op, c.args);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
