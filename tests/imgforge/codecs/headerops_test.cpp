// Tests of the header operations, run by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "op_runner.h"
#include "qeng_hdr.h"

using namespace optest;

namespace {

// An internal-format header structure made by its manager, freed with the test.
struct InternalHeader {
    // Owned here: the destructor calls the structure's own free. Hold the object by name and pass
    // s along, since a copy would release the same structure twice.
    QEngHeaderStruct* s = nullptr;
    // Sizes and depths are set before QEngHeaderFillInBytes, so that it has them to work with. The
    // checks are EXPECTs because gtest's fatal assertions cannot be used in a constructor.
    InternalHeader(unsigned depth, unsigned parts, unsigned pixels, unsigned lines) {
        QEHdrMethods m{};
        EXPECT_EQ(QEHdrGetManager_Str("internal", "2.1", &m), 1);
        EXPECT_EQ(QEHdrCreateHeader(m, &s), 1);
        s->type = QENG_HDR_TYPE_INTERNAL;
        s->imageParts = parts;
        for (unsigned i = 0; i < parts; ++i) s->bitsPerSample[i] = depth;
        s->dimCount = 2;
        s->dims[0] = pixels;
        s->dims[1] = lines;
        EXPECT_GE(QEngHeaderFillInBytes(s), 0);
    }
    ~InternalHeader() {
        if (s != nullptr) s->free(s);
    }
};

// Builds one argument group: the spec, the string pointers, then a 0 that ends the list.
// texts("delete:#s", {"Photometry", "Comment:one"}) gives four words. The pointers are stored
// without copying the text, so the strings must outlive the run; string literals do.
std::vector<QEngWord> texts(const char* spec, const std::vector<const char*>& values) {
    std::vector<QEngWord> a = {reinterpret_cast<QEngWord>(spec)};
    for (const char* v : values) a.push_back(reinterpret_cast<QEngWord>(v));
    a.push_back(0);
    return a;
}
// Groups can be joined end to end because each carries its own closing 0. QENG_ARGV_END is not
// part of a group; modify adds it once, after the last one.
std::vector<QEngWord> operator+(std::vector<QEngWord> a, const std::vector<QEngWord>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The output header of a modheader run, kept beyond the state by a copy.
struct Modified {
    // Holds the set-up result at first; if that is 1, the result of the full run takes its place.
    OpResult run;
    // Stays null when the set-up fails, so tests check run.init or out before reading it.
    QEngHeaderStruct* out = nullptr;
    ~Modified() {
        if (out != nullptr) out->free(out);
    }
};

// Runs the operation twice. The first pass only initialises it, to get at the output header; the
// second, made only if the first returned 1, sends the image through run_op. So m.out comes from
// the first pass and m.run from the second, and when memory fails in between, one can be good
// while the other is not.
void modify(Modified& m, std::vector<QEngWord> args, QEngHeaderStruct* in,
            const std::vector<unsigned char>& image, std::size_t line_bytes) {
    // The null entry ends the header list, apart from the 0 that ends the argument group.
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"),
                                  reinterpret_cast<QEngWord>(inputs), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    m.run.init = QEngCallInitByName("modheader", argv.data(), &st);
    if (st == nullptr) return;  // no state could be made
    if (m.run.init == 1) {
        // Must come before QEngCallEnd, as must the reading of the message below: both are reached
        // through the state.
        m.out = st->outHeaders[0]->copy(st->outHeaders[0]);
    } else if (const char* msg = QEngGetErrorMsg(st)) {
        m.run.message = msg;
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    // Replaces the whole result, init and message included.
    if (m.run.init == 1) m.run = run_op("modheader", args, in, image, line_bytes, 1);
}

class ModHeader : public EngineTest {};

TEST_F(ModHeader, SetsFieldsAndPassesDataThrough) {
    InternalHeader h(8, 1, 10, 3);
    std::vector<unsigned char> img(30);
    // The values run from 0 to 203 without wrapping, so all 30 bytes differ and a swapped or
    // repeated line would show.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 7);
    Modified m;
    // Only the first two colons separate: "Comment:note:a:b" is section Comment, field note, value
    // a:b. The third text sets the width to 5 while the lines fed in stay 10 bytes long.
    modify(m, texts("modify:#s", {"Comment:note:a:b", "Comment:plain:abc", "Raster:pixels:5"}), h.s,
           img, 10);
    // Fatal, because the lines below read through m.out.
    ASSERT_EQ(m.run.init, 1) << m.run.message;
    ASSERT_NE(m.out, nullptr);
    // The manager takes pixels into the structure; the others stay in the rest.
    EXPECT_EQ(m.out->dims[0], 5u);
    ASSERT_NE(m.out->rest, nullptr);
    const char* note = QEHdrGetHeaderParam(m.out->rest, "Comment", "note");
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note, "a:b");  // quoted in the text, read back without the quotes
    EXPECT_STREQ(QEHdrGetHeaderParam(m.out->rest, "Comment", "plain"), "abc");
    // All 30 bytes come back although the header now says 5 pixels: the edit touches the header
    // and leaves the data alone.
    EXPECT_EQ(m.run.out, img);
}

TEST_F(ModHeader, DeletesFieldsAndSections) {
    InternalHeader h(8, 1, 4, 1);
    // The call returns the parameters to keep, so its result is stored back into rest each time.
    h.s->rest = QEHdrSetHeaderParam(h.s->rest, "Photometry", "note", "x");
    h.s->rest = QEHdrSetHeaderParam(h.s->rest, "Comment", "one", "1");
    h.s->rest = QEHdrSetHeaderParam(h.s->rest, "Comment", "two", "2");
    Modified m;
    // A section name alone removes the whole section; section and field together remove that field
    // only. Field two is there to show that its section survives the loss of one.
    modify(m, texts("delete:#s", {"Photometry", "Comment:one"}), h.s, std::vector<unsigned char>(4), 4);
    ASSERT_EQ(m.run.init, 1) << m.run.message;
    EXPECT_EQ(QEHdrCheckHeaderParam(m.out->rest, "Photometry", "note"), 0);
    EXPECT_EQ(QEHdrCheckHeaderParam(m.out->rest, "Comment", "one"), 0);
    EXPECT_STREQ(QEHdrGetHeaderParam(m.out->rest, "Comment", "two"), "2");
}

// The number of colons decides the message: with one, the section is found but the field has no
// end; with none, not even the section has. The empty image is never fed, because modify stops
// after a failed set-up.
TEST_F(ModHeader, RefusesMalformedTexts) {
    InternalHeader h(8, 1, 4, 1);
    struct Case { const char* what; std::vector<QEngWord> args; const char* msg; };
    const Case cases[] = {
        {"no second colon", texts("modify:#s", {"Comment:note"}), "QE-02: Modify string does not have a field."},
        {"no colon", texts("modify:#s", {"Comment"}), "QE-02: Modify string does not have a section."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Modified m;
        modify(m, c.args, h.s, {}, 4);
        EXPECT_EQ(m.run.init, -1);
        EXPECT_EQ(m.run.message, c.msg);
    }
    // Called directly because modify passes exactly one header. A refused set-up still leaves a
    // state, which holds the message and has to be ended, so the message is read first.
    InternalHeader h2(8, 1, 4, 1);
    QEngHeaderStruct* two[3] = {h.s, h2.s, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(two),
                                  0, QENG_ARGV_END};
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("modheader", argv.data(), &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Expected 1 headers but got 2.");
    EXPECT_EQ(QEngCallEnd(st), 1);
}

}  // namespace

namespace {

std::string model() {
    return (testsupport::source_dir() / "tests/imgforge/codecs/layoutops_model.py").string();
}

class Pixr : public EngineTest {};

// The NumPy model frames a random image; pixr must produce exactly that layout and give
// the image back from it, whatever the chunk size.
TEST_F(Pixr, ToAndFromTheFramedLayoutKeepsThePixels) {
    // Where border_given is false the frame is 32 and no argument is passed, which tests that 32
    // is the default. The frames take 32 bytes, 5 bits, 8 bytes and 4 bytes; their whole bytes
    // (32, 0, 8, 4) are multiples of 4, hence the pad of 0 expected below.
    struct Case { unsigned depth, pixels, frame; bool border_given; };
    const Case cases[] = {{8, 100, 32, false}, {1, 37, 5, true}, {2, 33, 32, false}, {4, 31, 8, true}};
    constexpr unsigned lines = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", frame " + std::to_string(c.frame));
        testsupport::TempDir dir;
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model() + " pixr " +
                                   std::to_string(c.depth) + " " + std::to_string(c.pixels) + " " +
                                   std::to_string(lines) + " " + std::to_string(c.frame) + " 3 " +
                                   dir.path().string()),
                  0);
        const auto plain = testsupport::read_file(dir / "plain.bin");
        const auto framed = testsupport::read_file(dir / "pixr.bin");
        // The frame adds lines above and below: 10 lines with a frame of 32 make 74.
        const std::size_t framed_lines = lines + 2 * c.frame;
        // Makes sure the division below is exact before its result is used as the line length.
        ASSERT_EQ(framed.size() % framed_lines, 0u);
        const std::size_t framed_line = framed.size() / framed_lines;
        auto h = raster(c.depth, 1, c.pixels, lines);
        // Declared outside the step loop because args holds its address, which must stay valid for
        // every run.
        int border = static_cast<int>(c.frame);
        std::vector<QEngWord> args;
        if (c.border_given) args = {reinterpret_cast<QEngWord>("border:i"), reinterpret_cast<QEngWord>(&border), 0};
        // As a count of lines, 7 divides neither the 10 plain lines nor the 74, 20, 74 and 26
        // framed ones, so a shorter chunk comes last.
        for (unsigned step : {1u, 7u, 0u}) {
            SCOPED_TRACE("step " + std::to_string(step));
            OpResult to = run_op("pixr", args, hs(h), plain, plain.size() / lines, step);
            ASSERT_EQ(to.init, 1) << to.message;
            EXPECT_EQ(to.header.type, QENG_HDR_TYPE_PIXR);
            EXPECT_EQ(to.header.dims[2], c.frame);
            EXPECT_EQ(to.header.dims[3], 0u);  // no pad: the frame ends on a byte multiple of 4
            EXPECT_EQ(to.header.dimCount, 5u);
            EXPECT_EQ(to.header.alignment, 4u);
            EXPECT_EQ(to.header.bytesPerLine[0], framed_line);
            EXPECT_EQ(to.out_lines, int(framed_lines));
            EXPECT_EQ(to.out, framed);

            // The first run's output header becomes the second run's input. It is initialised
            // again and the methods copied with it are cleared. No border is passed this time, so
            // the frame has to be found from the header.
            QEngGenericHeader ph = to.header;
            QEngInitGenericHeader(hs(ph));
            std::memset(&ph.methods, 0, sizeof ph.methods);
            OpResult back = run_op("pixr", {}, hs(ph), framed, framed_line, step);
            ASSERT_EQ(back.init, 1) << back.message;
            EXPECT_EQ(back.header.type, QENG_HDR_TYPE_INTERNAL);
            EXPECT_EQ(back.header.dimCount, 2u);
            EXPECT_EQ(back.header.dims[0], c.pixels);
            EXPECT_EQ(back.out_lines, int(lines));
            // Back at alignment 4: compare each line's pixel bytes.
            const std::size_t plain_line = plain.size() / lines;
            // The returned lines can be longer than the plain ones: 37 pixels at 1 bit fill 5
            // bytes but take 8 at alignment 4. The fill bytes are left out of the comparison.
            ASSERT_EQ(back.out.size(), lines * std::size_t{back.header.bytesPerLine[0]});
            for (unsigned l = 0; l < lines; ++l)
                EXPECT_TRUE(std::equal(plain.begin() + l * plain_line, plain.begin() + (l + 1) * plain_line,
                                       back.out.begin() + l * back.header.bytesPerLine[0]))
                    << "line " << l;
        }
    }
}

// A frame that does not end on a multiple of 4 bytes puts pad bytes in front of every
// chunk, so that each line's framed area starts on a word.
TEST_F(Pixr, PadBytesLeadEveryChunk) {
    // The model's command line below repeats these values as literals; change both together.
    constexpr unsigned pixels = 20, lines = 5, frame = 3;
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model() + " pixr 8 20 5 3 4 " + dir.path().string()), 0);
    const auto plain = testsupport::read_file(dir / "plain.bin");
    const auto framed = testsupport::read_file(dir / "pixr.bin");
    constexpr std::size_t framed_line = 28, pad = 1;  // 26 pixels aligned to 4; 4 - 3
    ASSERT_EQ(framed.size(), (lines + 2 * frame) * framed_line);
    auto h = raster(8, 1, pixels, lines);
    int border = frame;
    const std::vector<QEngWord> args = {reinterpret_cast<QEngWord>("border:i"), reinterpret_cast<QEngWord>(&border), 0};
    // Two lines at a time leave a single line over, both from the 5 plain lines and from the 11
    // framed ones.
    for (unsigned step : {1u, 2u, 0u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        OpResult to = run_op("pixr", args, hs(h), plain, pixels, step);
        ASSERT_EQ(to.init, 1) << to.message;
        EXPECT_EQ(to.header.dims[3], pad);
        EXPECT_EQ(to.header.minimumChunk, pad + framed_line);
        // The model's file has no pad bytes, so they are taken off each chunk before comparing. A
        // chunk of two lines is 1 + 2 * 28 = 57 bytes.
        std::vector<unsigned char> lines_only;
        for (const auto& c : to.chunks) {
            ASSERT_EQ((c.size() - pad) % framed_line, 0u);
            EXPECT_EQ(c[0], 0);
            lines_only.insert(lines_only.end(), c.begin() + pad, c.end());
        }
        EXPECT_EQ(lines_only, framed);

        QEngGenericHeader ph = to.header;
        QEngInitGenericHeader(hs(ph));
        std::memset(&ph.methods, 0, sizeof ph.methods);
        // With the alignment cleared here and 0 asked for through align, the result is compared
        // with plain in one piece, not line by line.
        ph.alignment = 0;
        int none = 0;
        const std::vector<QEngWord> unaligned = {reinterpret_cast<QEngWord>("align:i"), reinterpret_cast<QEngWord>(&none), 0};
        // The last argument gives run_op the pad, since framed holds only the lines.
        OpResult back = run_op("pixr", unaligned, hs(ph), framed, framed_line, step, pad);
        ASSERT_EQ(back.init, 1) << back.message;
        EXPECT_EQ(back.out, plain);
    }
}

// Each header differs from an accepted one in a single respect, first the type and then the depth,
// so the message shows which check refused it. No image is needed, as both stop at set-up.
TEST_F(Pixr, RefusesOtherHeaderTypes) {
    auto info = raster(8, 1, 10, 1);
    info.type = QENG_HDR_TYPE_INFO;
    OpResult r = run_op("pixr", {}, hs(info), {}, 1, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: Unsupported input header type.");
    auto deep = raster(16, 1, 10, 1);
    r = run_op("pixr", {}, hs(deep), {}, 1, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: pixr takes depths 1, 2, 4 and 8 only.");
}

}  // namespace

namespace {

class HeaderMemory : public EngineTest {};

// Each engine allocation of a run, failed in turn, gives a failure result or the whole
// output, never a crash or a leak.
TEST_F(HeaderMemory, FailedAllocationsAreReported) {
    InternalHeader h(8, 3, 9, 4);
    const std::size_t line = QEngHeaderGetTotalBytes(h.s);
    const std::vector<unsigned char> img(line * 4, 0x3C);
    struct Case { const char* op; std::vector<QEngWord> args; };
    const Case cases[] = {
        {"pixr", {}},
        {"modheader", texts("modify:#s", {"Comment:note:a:b"}) + texts("delete:#s", {"Comment:x"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // The counter is read before and after a clean run, and the difference is the number of
        // allocations to fail. This relies on later runs making the same allocations in the same
        // order.
        const long before = imgforge::memory_testing::allocation_count();
        const OpResult clean = run_op(c.op, c.args, h.s, img, line, 1);
        ASSERT_EQ(clean.init, 1) << clean.message;
        const long used = imgforge::memory_testing::allocation_count() - before;
        for (long n = 1; n <= used; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            imgforge::memory_testing::fail_allocation(n);
            const OpResult r = run_op(c.op, c.args, h.s, img, line, 1);
            // Switched off before the checks, so that the failure hits nothing beyond the run
            // under test.
            imgforge::memory_testing::fail_allocation(0);
            // A run may get past a failed allocation, but if it reports success its output must be
            // complete.
            if (r.init == 1 && r.process == 1) EXPECT_EQ(r.out, clean.out);
            else EXPECT_NE(r.init == 1 ? r.process : r.init, 1);
        }
    }
    // A modification lost for want of memory fails the set-up instead of vanishing.
    const std::vector<QEngWord> edit = texts("modify:#s", {"Comment:note:a:b"});
    // The count covers all that modify does: the set-up pass, the header copy and the full run.
    const long before = imgforge::memory_testing::allocation_count();
    Modified clean;
    modify(clean, edit, h.s, img, line);
    const long used = imgforge::memory_testing::allocation_count() - before;
    for (long n = 1; n <= used; ++n) {
        SCOPED_TRACE("edit allocation " + std::to_string(n));
        imgforge::memory_testing::fail_allocation(n);
        Modified m;
        modify(m, edit, h.s, img, line);
        imgforge::memory_testing::fail_allocation(0);
        // Null means the failure stopped the set-up or the copy, which is a permitted outcome. A
        // header that does exist must carry the edit, even when the failure struck later, in the
        // full run; a missing note fails the comparison.
        if (m.out != nullptr) {
            EXPECT_STREQ(QEHdrGetHeaderParam(m.out->rest, "Comment", "note"), "a:b");
        }
    }
}

}  // namespace
