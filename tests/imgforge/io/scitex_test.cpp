// The Scitex operations: writect's files of 1, 3, 4 and 7 separations with odd widths read
// by ImageMagick's SCT reader (which gives the first three separations' stored bytes as
// R, G, B) as the complemented input, and by readct back as the input ("noinvert:": as
// stored); the length texts; an old-layout file and LW files typed by the judge script
// against its NumPy decode; the smart reader and writer; the refusals; every allocation
// failing in turn.
#include <gtest/gtest.h>

#include <string>

#include "io_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "writer_runner.h"

namespace {

using iotest::Bytes;
using iotest::Words;
using iotest::entry;
using iotest::operator+;

std::string judge() { return iotest::judge_script("scitex_judge.py"); }

// Fixture for the CT and LW tests. Googletest builds a new object for each test, so each has its
// own dir_, and a file name used in two tests never collides.
class Scitex : public optest::EngineTest {
protected:
    // The engine's set-up comes first. A fatal failure here keeps the test body from running, so a
    // machine without convert reports the missing tool and not a string of follow-on errors.
    void SetUp() override {
        optest::EngineTest::SetUp();
        ASSERT_TRUE(testsupport::have_tool("convert")) << testsupport::missing_judge("convert");
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Has the judge script write a file of the given kind and returns its path. The name depends
    // on kind alone: "lw" made with "4" and then with "1" is the same lw.bin, so a caller must
    // finish with one before making the next. A failing script is only an EXPECT, since ASSERT
    // can't be used in a function that returns a value, and the path comes back regardless.
    std::string make(const std::string& kind, const std::string& more = "") const {
        std::string log;
        const std::string file = at(kind + ".bin");
        EXPECT_EQ(testsupport::run(judge() + " make " + kind + " " + file + " " + more, &log), 0) << log;
        return file;
    }
    testsupport::TempDir dir_;
};

// Takes its argument by value, so the raster passed in keeps its own bytes for later comparisons.
Bytes complement(Bytes b) {
    for (auto& v : b) v = static_cast<unsigned char>(255 - v);
    return b;
}

// The range at to at + n must lie inside b; nothing here checks it, so callers rely on the size of
// the file they have read.
std::string text_at(const Bytes& b, std::size_t at, std::size_t n) {
    return std::string(b.begin() + long(at), b.begin() + long(at + n));
}

TEST_F(Scitex, WritectAgainstImageMagickAndReadctBack) {
    // An odd width has padded rows; an even one is turned in place, past whole vectors.
    for (const unsigned w : {13u, 98u}) {
        for (const unsigned parts : {1u, 3u, 4u, 7u}) {
            SCOPED_TRACE(std::to_string(parts) + " separations, " + std::to_string(w) + " pixels");
            const unsigned h = 9;
            // The photometry follows from the number of parts because readct has to name the same
            // one on the way back. The closing true asks for scanline interleave, the only layout
            // writect takes for several separations.
            wtest::Raster r(8, parts, w, h, parts == 1 ? QENG_COLOR_GRAY_LINEAR : parts == 3 ? QENG_COLOR_GEN_RGB
                                                                     : parts == 4 ? QENG_COLOR_CMYK_LINEAR
                                                                                  : QENG_COLOR_MULTI_PART,
                            true);
            const std::string file = at("out.ct");
            const auto wr = wtest::write("writect", entry("filename:s", {file.c_str()}), r, 4);
            ASSERT_EQ(wr.init, 1) << wr.message;
            ASSERT_EQ(wr.process, 1) << wr.message;
            EXPECT_EQ(wr.end, 1);
            const Bytes ct = testsupport::read_file(file);
            // Two header blocks of 1024 bytes, then one row for each line and separation, padded
            // to an even length: 4 separations of 13 pixels give 2048 + 9 * 4 * 14 = 2552 bytes.
            // Being an ASSERT, it also guards the fixed offsets indexed below.
            ASSERT_EQ(ct.size(), 2048u + std::size_t(h) * parts * (w + w % 2));
            EXPECT_EQ(text_at(ct, 80, 2), "CT");
            // The file's path opens the header, cut at 80 characters or filled up with blanks. The
            // min keeps the unsigned count of blanks from wrapping when the temporary directory
            // makes the path longer than 80.
            EXPECT_EQ(text_at(ct, 0, 80), file.substr(0, 80) + std::string(80 - std::min<std::size_t>(80, file.size()), ' '));
            EXPECT_EQ(ct[1025], parts);
            // One bit for each separation, low byte first: 7 separations give 127. The shift binds
            // tighter than the or, so only the second byte is moved up.
            EXPECT_EQ(ct[1026] | ct[1027] << 8, (1 << parts) - 1);

            // ImageMagick: the first three separations (grey: the one) as stored.
            ASSERT_EQ(testsupport::run("convert sct:'" + file + "' -depth 8 rgb:'" + file + ".rgb'"), 0);
            const Bytes im = testsupport::read_file(file + ".rgb");
            Bytes want;
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x)
                    for (unsigned k = 0; k < 3; ++k) want.push_back(static_cast<unsigned char>(255 - r.data[(y * parts + (parts == 1 ? 0 : k)) * w + x]));
            EXPECT_EQ(im, want) << optest::first_difference(im, want);

            const auto back = iotest::read_all("readct", entry("filename:s", {file.c_str()}) + entry("linesin:i", {&h}));
            ASSERT_EQ(back.process, 1) << back.message;
            // Equal to the unpadded input, so the reader must drop the pad byte of the odd width
            // as well as undo the complement.
            EXPECT_EQ(back.bytes, r.data);
            EXPECT_EQ(back.header.photometry, r.h.photometry);
            EXPECT_EQ(back.header.imageParts, parts);
            EXPECT_EQ(back.header.interleave, QENG_INTERLEAVE_SCANLINE);
            const auto stored = iotest::read_all("readct", entry("filename:s", {file.c_str()}) + entry("noinvert:", {}));
            EXPECT_EQ(stored.bytes, complement(r.data));
            // front() and back() on an empty vector are undefined, hence the ASSERT. Without
            // linesin the first chunk is expected to hold 10 lines, or the whole page when it is
            // shorter, as the 9 lines here are.
            ASSERT_FALSE(stored.chunks.empty());
            EXPECT_EQ(stored.chunks.front().lines, std::min<int>(10, h));
            EXPECT_TRUE(stored.chunks.back().flags & QENG_CHUNK_LAST);
        }
    }
}

TEST_F(Scitex, LengthTexts) {
    // 2550 pixels at 300 an inch are 8.5, written with a mantissa below one as +.85000000E+01, and
    // 3300 lines are 11, or +.11000000E+02. In the header the height comes before the width, both
    // as lengths (offsets 4 and 18) and as pixel counts (32 and 44).
    wtest::Raster page(8, 1, 2550, 3300, QENG_COLOR_GRAY_LINEAR);
    const std::string file = at("page.ct");
    double res = 300;
    ASSERT_EQ(wtest::write("writect", entry("filename:s", {file.c_str()}) + entry("resolution:f", {&res}), page, 500).process, 1);
    const Bytes ct = testsupport::read_file(file);
    EXPECT_EQ(text_at(ct, 1024 + 18, 14), "+.85000000E+01");
    EXPECT_EQ(text_at(ct, 1024 + 4, 14), "+.11000000E+02");
    EXPECT_EQ(text_at(ct, 1024 + 44, 12), "+00000002550");
    EXPECT_EQ(text_at(ct, 1024 + 32, 12), "+00000003300");
    EXPECT_EQ(ct[1024], 1);  // inch
    // 15 pixels at 300 a millimetre: 0.05 units; 7 lines at 7: 1.0.
    wtest::Raster small(8, 1, 15, 7, QENG_COLOR_GRAY_LINEAR);
    // The first value applies to the lines and the second to the pixels along a line. The two
    // differ so that a swap would show: the width would become 15 / 7 in place of 15 / 300.
    double ares[2] = {7, 300};
    const char* mm = "mm";
    ASSERT_EQ(wtest::write("writect", entry("filename:s", {file.c_str()}) + entry("aresolution:ff", {&ares[0], &ares[1]}) +
                                          entry("units:s", {mm}),
                           small)
                  .process,
              1);
    const Bytes s = testsupport::read_file(file);
    // 0.05 needs a negative exponent to keep the mantissa's first digit from being zero.
    EXPECT_EQ(text_at(s, 1024 + 18, 14), "+.50000000E-01");
    EXPECT_EQ(text_at(s, 1024 + 4, 14), "+.10000000E+01");
    EXPECT_EQ(s[1024], 0);
}

TEST_F(Scitex, OldLayoutAndRefusals) {
    const std::string old = make("old");
    const auto r = iotest::read_all("readct", entry("filename:s", {old.c_str()}));
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.bytes, testsupport::read_file(old + ".expect"));
    EXPECT_EQ(r.header.photometry, QENG_COLOR_MULTI_PART);

    const Bytes good = testsupport::read_file(old);
    struct Case {
        const char* what;
        std::size_t at;
        // A std::string and not a char pointer, because some patches are NUL bytes: the literal
        // "\0" would convert to an empty string and change nothing.
        std::string bytes;
        const char* message;
    };
    // The old layout has its parameter block at the start of the file, so units, separations,
    // height and width sit at 0, 1, 32 and 44, where the files of writect have them 1024 bytes
    // further on.
    const Case cases[] = {
        {"LW at byte 80", 80, "LW", "QE-04: File is not CT format"},
        {"units 2", 0, "\x02", "QE-04: Wrong units"},
        {"no separations", 1, std::string(1, '\0'), "QE-04: Number of separations is not supported"},
        {"17 separations", 1, "\x11", "QE-04: Number of separations is not supported"},
        {"height 0", 32, "+00000000000", "QE-04: Invalid height in pixels (+00000000000)"},
        {"width not a number", 44, "width       ", "QE-04: Invalid width in pixels (width       )"},
        {"width past a chunk", 44, "+99999999999", "QE-04: Invalid width in pixels (+99999999999)"},
        {"more lines than data", 32, "+00000000009", "QE-121: Failed to read incoming chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good file again and overwrites bytes without changing the
        // length, so the message can only come from the one patched field.
        Bytes f = good;
        std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + long(c.at));
        testsupport::write_file(dir_ / "bad.ct", f);
        // The temporary string from at() lives until the whole expression ends, so its pointer
        // holds for the entire read.
        const auto b = iotest::read_all("readct", entry("filename:s", {at("bad.ct").c_str()}));
        EXPECT_EQ(b.message, c.message);
    }
    testsupport::write_file(dir_ / "short.ct", Bytes(100, 1));
    EXPECT_EQ(iotest::read_all("readct", entry("filename:s", {at("short.ct").c_str()})).message, "QE-08: Can't read first block");
    // Long enough for the first block, and marked CT at byte 80, which sends the reader on to a
    // parameter block at 1024 that a file of 1000 bytes does not have.
    Bytes cut(1000, 0);
    cut[80] = 'C';
    cut[81] = 'T';
    testsupport::write_file(dir_ / "cut.ct", cut);
    EXPECT_EQ(iotest::read_all("readct", entry("filename:s", {at("cut.ct").c_str()})).message, "QE-08: Error seeking on input stream");
    EXPECT_EQ(iotest::read_all("readct", entry("filename:s", {at("none.ct").c_str()})).message, "QE-05: Error opening the input file");

    wtest::Raster one(1, 1, 8, 2, QENG_COLOR_GRAY_LINEAR);
    EXPECT_EQ(wtest::write("writect", entry("filename:s", {at("x.ct").c_str()}), one).message, "QE-04: Requires an 8 bit input image.");
    // 17 separations are one more than the header's two-byte separation mask has bits for.
    wtest::Raster many(8, 17, 3, 2, QENG_COLOR_MULTI_PART, true);
    EXPECT_EQ(wtest::write("writect", entry("filename:s", {at("x.ct").c_str()}), many).message, "QE-04: Number of separations is not supported");
    // Without the last argument the three parts are interleaved by pixel, which is what this
    // refusal is about.
    wtest::Raster pix(8, 3, 3, 2, QENG_COLOR_RGB_LINEAR);
    EXPECT_EQ(wtest::write("writect", entry("filename:s", {at("x.ct").c_str()}), pix).message,
              "QE-04: Input image must be scanline interleaved and uncompressed.");
    wtest::Raster ok(8, 1, 3, 2, QENG_COLOR_GRAY_LINEAR);
    // On Linux /dev/full opens like any file but fails writes for want of space, which reaches the
    // write error without filling a disk.
    const auto full = wtest::write("writect", entry("filename:s", {"/dev/full"}), ok);
    EXPECT_EQ(full.message, "QE-08: Error writing the output stream");
}

TEST_F(Scitex, LineWorkAgainstNumPy) {
    struct Case {
        const char* what;
        const char* kind;
        const char* more;
        Words flags;
        unsigned parts, masks;
    };
    // The option text for the judge script and the reader's flags must agree: "nomask" goes to
    // both, or the expected bytes would describe a different output.
    const Case cases[] = {
        {"lines of (0,0) (5,3) (0,0) (0,0) (2,4) (0,0)", "lwpairs", "", {}, 1, 0},
        {"four separations with a clear colour", "lw", "4", {}, 4, 1},
        {"one separation with a clear colour", "lw", "1", {}, 1, 1},
        {"nomask", "lw", "4 nomask", entry("nomask:", {}), 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = make(c.kind, c.more);
        // Read before the next case, whose make("lw", ...) replaces both the file and its
        // expectation.
        const Bytes want = testsupport::read_file(file + ".expect");
        // Chunks of 1 line, of 3, and of more lines than are asked for elsewhere here must join to
        // the same bytes, so the decoder has to carry its place in the run data from chunk to
        // chunk.
        for (const int lines : {1, 3, 100}) {
            const auto r = iotest::read_all("readlw", entry("filename:s", {file.c_str()}) + entry("linesin:i", {&lines}) + c.flags);
            ASSERT_EQ(r.process, 1) << r.message;
            EXPECT_EQ(r.header.imageParts, c.parts);
            EXPECT_EQ(r.header.maskParts, c.masks);
            EXPECT_EQ(r.header.photometry, c.parts == 4 ? QENG_COLOR_CMYK_LINEAR : QENG_COLOR_GRAY_LINEAR);
            EXPECT_EQ(r.bytes, want) << optest::first_difference(r.bytes, want);
            EXPECT_TRUE(r.chunks.back().flags & QENG_CHUNK_LAST);
        }
    }
    // "noinvert:": the stored values.
    const std::string pairs = make("lwpairs");
    const auto raw = iotest::read_all("readlw", entry("filename:s", {pairs.c_str()}) + entry("noinvert:", {}));
    // Two lines of 6 pixels. In the first, the pair (5,3) paints three pixels with colour 5,
    // stored as 30; in the second, (2,4) paints four with colour 2, stored as 200. Pixels no run
    // reaches stay 0.
    EXPECT_EQ(raw.bytes, (Bytes{30, 30, 30, 0, 0, 0, 200, 200, 200, 200, 0, 0}));
}

TEST_F(Scitex, LineWorkRefusals) {
    const Bytes good = testsupport::read_file(make("lwpairs"));
    struct Case {
        const char* what;
        std::size_t at;
        std::string bytes;
        // Faults in the header or the colour table stop the reader at init, with -1. Faults in the
        // run data show only when lines are decoded, so init is still 1 there.
        int init;
        const char* message;
    };
    // The colour table starts at 2048 with 18 bytes a colour, and this file has two, so the runs
    // begin at 2048 + 36. The first pair is (0,0); two bytes on lies (5,3), index before run,
    // which the last two cases replace. Their strings are built with an explicit length to keep
    // the NUL.
    const Case cases[] = {
        {"no separations", 1025, std::string(1, '\0'), -1, "QE-04: QEngReadlw:  Invalid number of separations (0)"},
        {"17 separations", 1025, "\x11", -1, "QE-04: QEngReadlw:  Invalid number of separations (17)"},
        {"3 separations", 1025, "\x03", -1, "QE-04: QEngReadlw:  what colorspace is (3) seps in LW?"},
        {"height 0", 1024 + 32, "+0000000000x", -1, "QE-04: QEngReadlw:  Invalid height (0) = +0000000000x"},
        {"width -3", 1024 + 44, "-00000000003", -1, "QE-04: QEngReadlw:  Invalid width (-3)"},
        {"no colours", 1024 + 56, std::string(1, '\0'), -1, "QE-04: QEngReadlw:  Invalid number of colors (0)"},
        {"128 colours", 1024 + 56, "\x80", -1, "QE-04: QEngReadlw:  Invalid number of colors (128)"},
        {"colour index 0", 2048 + 18, std::string(1, '\0'), -1, "QE-04: QEngReadlw:  Invalid color index[1] (0)"},
        {"index 0 with a run", 2048 + 36 + 2, std::string("\0\x05", 2), 1, "QE-09: QEngReadlw:  Invalid color index"},
        {"run 0", 2048 + 36 + 2, std::string("\x05\0", 2), 1, "QE-09: QEngReadlw:  Invalid run-length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = good;
        std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + long(c.at));
        testsupport::write_file(dir_ / "bad.lw", f);
        const auto r = iotest::read_all("readlw", entry("filename:s", {at("bad.lw").c_str()}));
        EXPECT_EQ(r.init, c.init);
        EXPECT_EQ(r.message, c.message);
    }
    // Four bytes are two pairs, (2,4) and (0,0), so the data stops inside the second line.
    Bytes cut(good.begin(), good.end() - 4);
    testsupport::write_file(dir_ / "cut.lw", cut);
    const auto r = iotest::read_all("readlw", entry("filename:s", {at("cut.lw").c_str()}));
    EXPECT_EQ(r.process, 0);
    EXPECT_EQ(r.message, "QE-04: QEngReadlw:  Premature end of file");
    EXPECT_EQ(r.bytes.size(), 6u);  // line 0 came before the data ended
    // Two bytes into the second colour: colour 0 is whole and colour 1 is the first that can't be
    // read.
    Bytes colours(good.begin(), good.begin() + 2048 + 20);
    testsupport::write_file(dir_ / "colours.lw", colours);
    EXPECT_EQ(iotest::read_all("readlw", entry("filename:s", {at("colours.lw").c_str()})).message,
              "QE-04: QEngReadlw:  Unable to read color[1]");
    EXPECT_EQ(iotest::read_all("readlw", {}).message, "QE-02: QEngReadlw:  No input file given.");
    const std::string none = at("none.lw");
    EXPECT_EQ(iotest::read_all("readlw", entry("filename:s", {none.c_str()})).message, "QE-05: QEngReadlw:  Error opening file <" + none + ">");
}

// The file-format table sends ".ct" files to writect and files with "CT" at byte 80 to readct.
TEST_F(Scitex, SmartReaderAndWriter) {
    // The odd width of 7 pads each row to 8 bytes in the file, so the round trip also covers the
    // padding through the format table.
    wtest::Raster r(8, 4, 7, 5, QENG_COLOR_CMYK_LINEAR, true);
    const std::string file = at("smart.ct");
    const auto w = wtest::write("writeimage", entry("filename:s", {file.c_str()}), r);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    const auto back = iotest::read_all("readimage", entry("filename:s", {file.c_str()}));
    ASSERT_EQ(back.process, 1) << back.message;
    EXPECT_EQ(back.bytes, r.data);
}

// Fed whole, by 1, 7 and an odd count of lines, writect writes the same rows: the input's,
// padded and complemented.
TEST_F(Scitex, EveryFeedWritesTheSameFile) {
    wtest::Raster r(8, 3, 5, 19, QENG_COLOR_GEN_RGB, true);
    Bytes want;
    // The raster is scanline interleaved, the same order as the file's, so its rows can be taken
    // straight through: 19 * 3 = 57 rows of 6 bytes, 342 in all.
    for (unsigned row = 0; row < 19 * 3; ++row) {
        for (unsigned x = 0; x < 5; ++x) want.push_back(static_cast<unsigned char>(255 - r.data[row * 5 + x]));
        want.push_back(0);  // the pad byte, 255 complemented
    }
    const std::string file = at("feeds.ct");
    optest::expect_feeds(optest::Op("writect", optest::Args().text("filename:s", file)), {optest::Input{r.get(), r.data}},
                         [&](const optest::Outcome&) {
                             const Bytes ct = testsupport::read_file(file);
                             // Inside the lambda an ASSERT leaves only the lambda. It has to come
                             // before the next line, where begin() + 2048 would run past the end
                             // of a shorter file.
                             ASSERT_EQ(ct.size(), 2048 + want.size());
                             EXPECT_EQ(Bytes(ct.begin() + 2048, ct.end()), want);
                         });
}

TEST_F(Scitex, AllocationFailures) {
    wtest::Raster r(8, 3, 9, 12, QENG_COLOR_GEN_RGB, true);
    const std::string file = at("walk.ct");
    // Must run before the loop below: the file this walk leaves behind once a write has gone
    // through is what the readct walk reads.
    const optest::Walk wct = optest::walk_allocations(optest::Op("writect", optest::Args().text("filename:s", file)),
                                                      {optest::Input{r.get(), r.data}}, 5);
    EXPECT_TRUE(wct.completed);
    for (const auto& [op, path] : {std::pair{"readct", file}, std::pair{"readlw", make("lw", "4")}}) {
        SCOPED_TRACE(op);
        const optest::Walk w = optest::walk_allocations(optest::Op(op, optest::Args().text("filename:s", path)), {}, 0);
        EXPECT_TRUE(w.completed);
        // A walk in which no allocation was made to fail would complete as well and prove nothing,
        // so at least one failure is required.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
