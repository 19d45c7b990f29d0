// rescon: the chain it adds under its node of a caller's graph for each kind of request,
// read back as node lists with their parameter texts; the "debug" command lines; its
// refusals (resolutions below 1 among them); and whole runs on the bilevel corpus pages
// through the real convert, scale, reduce and floyd, which give the sizes the resolutions
// ask for at 1 bit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "composite_testing.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using namespace optest;
using comptest::build_nested;

// These tests follow rescon from the chain it builds to the pixels that come out. The first three
// go through build_nested, which needs only headers and hands back the init result, the message,
// the node texts and the name of the output. The chain and debug tests compare whole texts, so a
// changed order, size or flag shows up, and the refusals also check that no node was added. The
// last test feeds real rows through run and judges the size, the depth and the share of set bits.
class Rescon : public EngineTest {};

// The first number is the resolution the input has, the second the one wanted, so 75 and 300 ask
// for four times the size.
Args resolution(int from, int to) { return Args().ints("resolution:ii", {from, to}); }

// A "factor:f" entry; the value lives as long as the test.
Args factor(const double& f) { return Args(Words{reinterpret_cast<QEngWord>("factor:f"), reinterpret_cast<QEngWord>(&f), 0}); }

TEST_F(Rescon, ChainsOfTheCases) {
    // A side that does not come out whole is cut, not rounded: 90 x 60 from 300 to 75 would be
    // 22.5 x 15 and ends as 22 x 15, and from 300 to 97 it would be 29.1 x 19.4 and ends as 29 x
    // 19.
    QEngGenericHeader g8 = raster(8, 1, 90, 60), g1 = raster(1, 1, 800, 400), rgb = raster(8, 3, 40, 20);
    // The depths matter to both ends of the chain. Without a levels entry floyd gets two to the
    // power of the input's bits, 2, 16, 256 or 65536, once for each sample, and the closing
    // convert returns to the input's depth. Only the 16 bit case has no opening convert to 8.
    QEngGenericHeader g16 = raster(16, 1, 40, 20), g4 = raster(4, 1, 100, 50);
    // The argument lists hold the addresses of these values, not copies, so the variables have to
    // outlive every case in the table.
    static const double two_and_half = 2.5, half = 0.5, one_and_half = 1.5, edge = 0.5;
    struct ChainCase {
        const char* what;
        QEngGenericHeader* h;
        // A window side of 0 follows from the other: 200 by 0 on a 100 x 50 image becomes 200 x
        // 100. With both sides given the image is fitted inside, so 45 by 45 on 90 x 60 becomes 45
        // x 30.
        Args args;
        // Node texts in the order of the chain. A ratio that is not whole is reached by enlarging
        // first and reducing after: 300 to 200 is 2 / 3, so 90 x 60 is scaled by 2 to 180 x 120
        // and reduced by 3 to 60 x 40. A factor of 2.5 likewise goes 5 times up and 2 down. The
        // spaces count, since each level is followed by one.
        std::vector<std::string> nodes;
    } cases[] = {
        {"75 to 300: 1 : 4, no pre-scaling",
         &g8,
         resolution(75, 300),
         {"0: convert to=8", "0: scale awindow=360 240", "0: floyd levels=256 ", "0: convert to=8"}},
        {"300 to 200: 3 : 2",
         &g8,
         resolution(300, 200),
         {"0: convert to=8", "0: scale awindow=180 120", "0: reduce by=3 3", "0: scale awindow=60 40",
          "0: floyd levels=256 ", "0: convert to=8"}},
        {"300 to 75: reduce only",
         &g8,
         resolution(300, 75),
         {"0: convert to=8", "0: reduce by=4 4", "0: scale awindow=22 15", "0: floyd levels=256 ", "0: convert to=8"}},
        {"factor 2.5: 5 x, reduce 2",
         &rgb,
         factor(two_and_half),
         {"0: convert to=8", "0: scale awindow=200 100", "0: reduce by=2 2", "0: scale awindow=100 50",
          "0: floyd levels=256 256 256 ", "0: convert to=8"}},
        {"factor 0.5, lineart: soft, floyd",
         &g8,
         factor(half).flag("lineart:"),
         {"0: convert to=8", "0: reduce by=2 2", "0: scale awindow=45 30 soft=", "0: floyd levels=256 ",
          "0: convert to=8"}},
        {"factor 1.5, lineart: no floyd",
         &g8,
         factor(one_and_half).flag("lineart:"),
         {"0: convert to=8", "0: scale awindow=270 180 soft=", "0: reduce by=2 2", "0: scale awindow=135 90 soft=",
          "0: convert to=8"}},
        {"1 bit, 300 to 75: widened and diffused back to 2 levels",
         &g1,
         resolution(300, 75),
         {"0: convert to=8", "0: reduce by=4 4", "0: scale awindow=200 100", "0: floyd levels=2 ", "0: convert to=1"}},
        {"4 bit, levels 3 and an edge",
         &g4,
         resolution(100, 300)
             .ints("levels:i", {3})
             .raw({reinterpret_cast<QEngWord>("edge:f"), reinterpret_cast<QEngWord>(&edge), 0}),
         {"0: convert to=8", "0: scale awindow=300 150", "0: floyd levels=3  edge=0.500000", "0: convert to=4"}},
        {"16 bit: no widening",
         &g16,
         resolution(75, 150),
         {"0: scale awindow=80 40", "0: floyd levels=65536 ", "0: convert to=16"}},
        {"enlarging window: a rescon pre-scale",
         &g4,
         Args().ints("window:ii", {200, 0}),
         {"0: convert to=8", "0: scale awindow=200 100 rescon=", "0: scale awindow=200 100", "0: floyd levels=16 ",
          "0: convert to=4"}},
        {"window fitted to the aspect ratio",
         &g8,
         Args().ints("window:ii", {45, 45}),
         {"0: convert to=8", "0: reduce by=2 2", "0: scale awindow=45 30", "0: floyd levels=256 ", "0: convert to=8"}},
        {"vresolution of three: 200 100 to 400",
         &g8,
         Args().ints("vresolution:#i", {200, 100, 400}),
         {"0: convert to=8", "0: scale awindow=180 240", "0: floyd levels=256 ", "0: convert to=8"}},
        {"aresolution 300 300 200 100",
         &g8,
         Args().ints("aresolution:iiii", {300, 300, 200, 100}),
         {"0: convert to=8", "0: scale awindow=180 60", "0: reduce by=3 3", "0: scale awindow=60 20",
          "0: floyd levels=256 ", "0: convert to=8"}},
        {"300 to 97: no simple ratio, the factor table",
         &g8,
         resolution(300, 97),
         {"0: convert to=8", "0: reduce by=3 3", "0: scale awindow=29 19", "0: floyd levels=256 ", "0: convert to=8"}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a graph of its own, so nodes of an earlier case cannot turn up in this
        // list.
        const comptest::Built b = build_nested("rescon", {hs(*c.h)}, c.args);
        EXPECT_EQ(b.init, 1) << b.message;
        EXPECT_EQ(b.nodes, c.nodes);
        // The chain's result has to be taken from a convert node in every case, also where lineart
        // leaves out floyd.
        EXPECT_EQ(b.output, "convert.0");
    }
}

TEST_F(Rescon, DebugPrintsTheChain) {
    QEngGenericHeader g8 = raster(8, 1, 90, 60);
    // The capture spans the init call alone, because the command lines are written while the chain
    // is built. It has to be closed by GetCapturedStderr before the next one starts, as googletest
    // allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const comptest::Built b = build_nested("rescon", {hs(g8)}, resolution(300, 200).flag("debug:"));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.init, 1) << b.message;
    // The convert nodes at both ends have no line here, and the edge is printed as 1.000000
    // although the request names none.
    EXPECT_EQ(printed,
              "qescale -awindow 180 120\nqereduce -by 3 3\nqescale -awindow 60 40\nqefloyd -levels 256 -edge 1.000000\n");
    testing::internal::CaptureStderr();
    const comptest::Built w =
        build_nested("rescon", {hs(g8)}, Args().ints("window:ii", {180, 0}).flag("debug:").flag("lineart:"));
    // A lineart request prints the soft flag and no qefloyd line. The height of 120 comes from the
    // 0 in the window: 60 x 180 / 90.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "qescale -awindow 180 120 -soft\n");
    EXPECT_EQ(w.init, 1) << w.message;
}

TEST_F(Rescon, Refusals) {
    QEngGenericHeader g8 = raster(8, 1, 90, 60), pixel = raster(8, 3, 90, 60, QENG_INTERLEAVE_PIXEL);
    QEngGenericHeader flat = raster(8, 1, 90, 60);
    // A width of 0 is set by hand to reach the check for a two-dimensional image; the window
    // itself is a valid request.
    flat.dims[0] = 0;
    struct Refusal {
        const char* what;
        // This list may be empty, which is how the case without any header is made.
        std::vector<QEngHeaderStruct*> headers;
        Args args;
        const char* message;
    } cases[] = {
        {"source resolution 0", {hs(g8)}, resolution(0, 300), "QE-02: Resolutions must be 1 or more."},
        {"0 to 0", {hs(g8)}, resolution(0, 0), "QE-02: Resolutions must be 1 or more."},
        {"negative target x", {hs(g8)}, Args().ints("aresolution:iiii", {300, 300, -1, 200}),
         "QE-02: Resolutions must be 1 or more."},
        {"vresolution 0", {hs(g8)}, Args().ints("vresolution:#i", {0}), "QE-02: Resolutions must be 1 or more."},
        {"pixel interleave", {hs(pixel)}, resolution(75, 300), "QE-04: Input image must be scanline interleave"},
        {"no header", {}, resolution(75, 300), "QE-120: No input header provided"},
        {"no width", {hs(flat)}, Args().ints("window:ii", {10, 10}), "QE-04: Expected a two-dimensional image"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const comptest::Built b = build_nested("rescon", c.headers, c.args);
        EXPECT_EQ(b.init, -1);
        EXPECT_EQ(b.message, c.message);
        // Refusing has to leave the caller's graph as it was, so no node may have been added
        // before the check failed.
        EXPECT_TRUE(b.nodes.empty());
    }
}

// The whole chain of the operation's own graph on bilevel pages: 75 to 300 makes each
// side four times, 300 to 75 a quarter (integer arithmetic), and both come back at 1 bit
// with ink on the page.
TEST_F(Rescon, CorpusPagesAtOneBit) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tifftopnm");
    testsupport::TempDir dir;
    const auto corpus = testsupport::corpus_dir();
    ASSERT_EQ(testsupport::run("tifftopnm -quiet " + (corpus / "feyn.tif").string() + " > " + (dir / "page.pbm").string()),
              0);
    const Bytes file = testsupport::read_file(dir / "page.pbm");
    // "P4\n<w> <h>\n" then the rows.
    unsigned w = 0, h = 0;
    int used = 0;
    // The %n conversion stores a position but is not counted in the result, so 2 means that both
    // width and height were read.
    ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(file.data()), "P4 %u %u%n", &w, &h, &used), 2);
    const QEngGenericHeader page_header = raster(1, 1, w, h);
    const std::size_t line = line_bytes(page_header);
    // Without this check a short file would put the start of the rows before the start of the
    // buffer.
    ASSERT_GE(file.size(), line * h);
    // The rows are counted back from the end of the file, so the length of the text header does
    // not matter.
    const Bytes page(file.end() - long(line * h), file.end());
    // A strip of the page keeps the 4 x enlargement small.
    const unsigned strip = 240;
    QEngGenericHeader small = raster(1, 1, w, strip), whole = raster(1, 1, w, h);
    // Rows 1200 to 1439 are taken, so the page has to be at least 1440 rows high.
    const Bytes strip_rows(page.begin() + long(line * 1200), page.begin() + long(line * (1200 + strip)));
    struct PageCase {
        const char* what;
        QEngGenericHeader* h;
        const Bytes* rows;
        int from, to;
        unsigned want_w, want_h;
    } cases[] = {
        {"75 to 300 on a strip", &small, &strip_rows, 75, 300, w * 4, strip * 4},
        {"300 to 75 on the page", &whole, &page, 300, 75, w / 4, h / 4},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(Op("rescon", resolution(c.from, c.to)), Input{hs(*c.h), *c.rows}, 64);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().dims[0], c.want_w);
        EXPECT_EQ(o.header().dims[1], c.want_h);
        EXPECT_EQ(o.header().bitsPerSample[0], 1u);
        // Rows at 1 bit are padded to whole bytes: a width of 10 takes 2 bytes.
        const std::size_t out_line = (std::size_t(c.want_w) + 7) / 8;
        ASSERT_EQ(o.rows().size(), out_line * c.want_h);
        // Both ink and paper survive the round through 8 bits and the diffusion.
        std::size_t set = 0;
        for (unsigned char v : o.rows()) set += std::size_t(__builtin_popcount(v));
        const double share = double(set) / (double(c.want_w) * c.want_h);
        // An empty page would give a share of 0 and a solid one a share near 1, so the two bounds
        // catch a lost image either way.
        EXPECT_GT(share, 0.005);
        EXPECT_LT(share, 0.5);
    }
}

}  // namespace
