// The connected-component analysis run by name through the operation test kit: random
// blobs, thin patterns and the corpus scans as pixr rasters with frames 0, 8 and 32
// against scipy.ndimage.label in completion order (ccinfo_model.py), with ImageMagick's
// -connected-components 8 judging counts, boxes and masses; the text report; the small
// cases; the width limit; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "analysis_support.h"
#include "case_args.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Runs the ccinfo operation on one-bit pages and compares the connected components it reports with
// model results, hand-computed entries and text reports. A page starts as packed bits with 1 for
// black; Raster turns it into a framed pixr raster, which is fed to the operation, and the output
// bytes are read back as 32-bit integers. A component is one entry of six integers (box x, y,
// width, height, then mass and run count); with "runs:" each run has an entry of eight, ending in
// its left and right column. The model script runs once, on the first call here, and the tests
// share its list, which is empty if the script failed.
const std::vector<optest::Case>& pages() {
    static const std::vector<optest::Case> cases =
        analysis_test::model_cases_with_corpus("tests/imgforge/toolkit/analysis/ccinfo_model.py");
    return cases;
}

// Where byte k of a row of pixr words lies: the words are in host order, the first pixel
// in the most significant bit.
std::size_t word_byte(std::size_t k) {
    // Looks at the first byte of the number 1 to learn the host's byte order. On a little-endian
    // host the bytes of each 4-byte word are reversed, which k ^ 3 does: 0 becomes 3, 1 becomes 2,
    // 5 becomes 6. Otherwise k stays.
    const std::uint16_t one = 1;
    unsigned char low = 0;
    std::memcpy(&low, &one, 1);
    return low != 0 ? k ^ 3 : k;
}

// A pixr raster of a page (1 = black in bits, rows of ceil(width / 8) bytes). The frame
// and the word padding are black: only the image's own pixels may be analysed.
struct Raster {
    QEngGenericHeader h{};
    Bytes rows;
    Raster(const Bytes& bits, unsigned width, unsigned lines, unsigned frame) {
        h = optest::raster(1, 1, width, lines);
        h.photometry = QENG_COLOR_GRAY_LINEAR;
        h.type = QENG_HDR_TYPE_PIXR;
        h.dimCount = 4;
        h.dims[2] = frame;
        h.dims[3] = 0;
        h.alignment = 4;
        // The framed width is rounded up to whole 32-bit words: width 20 with frame 8 is 36
        // pixels, so two words, 8 bytes.
        h.bytesPerLine[0] = (width + 2 * frame + 31) / 32 * 4;
        const std::size_t line = h.bytesPerLine[0], in_line = (width + 7) / 8;
        // In this gray raster a 0 bit is black, so zero filling makes frame and padding black, and
        // the loop below only has to set the bits of white pixels.
        rows.assign(line * (lines + 2 * frame), 0x00);
        for (unsigned y = 0; y < lines; ++y)
            for (unsigned x = 0; x < width; ++x) {
                // Rows that bits does not hold count as white, so an empty Bytes gives a blank
                // page of any size.
                const bool ink = bits.size() >= (y + 1) * in_line && (bits[y * in_line + x / 8] >> (7 - x % 8)) & 1;
                if (ink) continue;
                // The frame shifts the pixel both down and right. Pixel x = 5 with frame 8 is px =
                // 13: byte 1 of the row, mask 0x80 >> 5 = 0x04, stored at byte 2 of the row on a
                // little-endian host.
                const std::size_t at = (y + frame) * line, px = x + frame;
                const std::size_t b = at + word_byte(px / 8);
                rows[b] = static_cast<unsigned char>(rows[b] | (0x80 >> (px % 8)));
            }
    }
    optest::Input input() { return optest::Input{optest::hs(h), rows}; }
};

// A page of width x lines with the given black rectangles (x, y, w, h).
Bytes page_bits(unsigned width, unsigned lines, const std::vector<std::array<unsigned, 4>>& boxes) {
    const unsigned in_line = (width + 7) / 8;
    // Bits are packed as Raster expects them, leftmost pixel in the top bit. Boxes are clipped to
    // the page, so one that starts beyond the right edge draws nothing, and overlapping boxes
    // simply merge.
    Bytes bits(std::size_t(in_line) * lines, 0);
    for (const auto& b : boxes)
        for (unsigned y = b[1]; y < b[1] + b[3] && y < lines; ++y)
            for (unsigned x = b[0]; x < b[0] + b[2] && x < width; ++x)
                bits[y * in_line + x / 8] = std::uint8_t(bits[y * in_line + x / 8] | (0x80 >> (x % 8)));
    return bits;
}

// Copies instead of casting the pointer, since a byte buffer need not be aligned for integers. Up
// to three trailing bytes are dropped, and an empty buffer skips the copy because its data pointer
// may be null.
std::vector<std::int32_t> ints_of(const Bytes& b) {
    std::vector<std::int32_t> v(b.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

optest::Args case_args(const optest::Case& c) {
    optest::Args a;
    if (c.has("window")) {
        const std::vector<long> w = c.numbers("window");
        a.ints("window:wi", {int(w[0]), int(w[1]), int(w[2]), int(w[3])});
    }
    // A minimum of 1 is not passed on, so those cases also check what the operation does when the
    // argument is absent.
    if (c.number("minwidth") != 1) a.ints("minwidth:i", {int(c.number("minwidth"))});
    if (c.number("minheight") != 1) a.ints("minheight:i", {int(c.number("minheight"))});
    if (c.number("four") != 0) a.flag("four:");
    return a;
}

// Per component of 32-byte entries (consecutive entries of one box), its runs sorted:
// the model's "runs" layout, so that the order within a merged component does not count.
std::vector<std::int32_t> runs_by_component(const Bytes& rows) {
    const std::vector<std::int32_t> v = ints_of(rows);
    std::vector<std::int32_t> out;
    // The entries of a component follow one another and each repeats its run count, so the first
    // one tells how many to gather; the inner loop moves e past them. For a 3 x 3 square at x = 5
    // the result is 3, 5, 7, 5, 7, 5, 7. The second bound stops at the end of the data if the
    // count claims more entries than there are.
    for (std::size_t e = 0; e + 8 <= v.size();) {
        const std::int32_t nruns = v[e + 5];
        std::vector<std::pair<std::int32_t, std::int32_t>> runs;
        for (std::int32_t k = 0; k < nruns && e + 8 <= v.size(); ++k, e += 8) runs.emplace_back(v[e + 6], v[e + 7]);
        std::sort(runs.begin(), runs.end());
        out.push_back(nruns);
        for (const auto& r : runs) {
            out.push_back(r.first);
            out.push_back(r.second);
        }
    }
    return out;
}

// "fwindow:wf" over four doubles the caller keeps.
optest::Words fwindow(double* f) {
    return {reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(f), 0};
}

class CCInfo : public optest::EngineTest {};

TEST_F(CCInfo, PagesAgainstLabellingInCompletionOrder) {
    const auto& cs = pages();
    // A failed model script yields an empty list, which would make the loops below pass without
    // comparing anything.
    ASSERT_GE(cs.size(), 23u);
    int judged = 0;
    for (const optest::Case& c : cs) {
        if (c.has("corpus")) continue;
        const unsigned width = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
        for (long frame : c.numbers("frames")) {
            SCOPED_TRACE(c.name() + ", frame " + std::to_string(frame));
            Raster r(c.bytes("bits"), width, lines, unsigned(frame));
            const optest::Args args = case_args(c);
            // The bytes are compared as they come, so the order of the components counts here. The
            // expected output is the same for each frame: coordinates are relative to the image,
            // not the frame.
            const Outcome o = optest::expect_feeds(optest::Op("ccinfo", args), {r.input()}, c.bytes("out"));
            // Six 32-bit integers.
            EXPECT_EQ(o.header().bytesPerLine[0], 24u);
            optest::Args with_runs = args;
            with_runs.flag("runs:");
            // Only the run columns and counts are compared in this form; boxes and masses were
            // already checked by the plain run.
            const Outcome runs = optest::run(optest::Op("ccinfo", with_runs), r.input(), 7);
            ASSERT_TRUE(runs.ok()) << runs.message;
            EXPECT_EQ(runs_by_component(runs.rows()), ints_of(c.bytes("runs")));
            // One comparison a page is enough, as the other frames had to give the same output;
            // judged thus counts pages.
            if (frame != 0 || !c.data.count("magick")) continue;
            // ImageMagick's boxes and areas, as a set.
            std::vector<std::array<std::int32_t, 5>> ours;
            const std::vector<std::int32_t> v = ints_of(o.rows());
            // The sixth integer, the run count, is left out because the ImageMagick data has only
            // box and area. Both lists are sorted, since the two list components in different
            // orders.
            for (std::size_t e = 0; e + 6 <= v.size(); e += 6) ours.push_back({v[e], v[e + 1], v[e + 2], v[e + 3], v[e + 4]});
            std::sort(ours.begin(), ours.end());
            const std::vector<std::int32_t> m = ints_of(c.bytes("magick"));
            std::vector<std::array<std::int32_t, 5>> theirs;
            for (std::size_t e = 0; e + 5 <= m.size(); e += 5) theirs.push_back({m[e], m[e + 1], m[e + 2], m[e + 3], m[e + 4]});
            EXPECT_EQ(ours, theirs);
            ++judged;
        }
    }
    // Keeps the ImageMagick comparison from silently vanishing if the model stops supplying its
    // data.
    EXPECT_GE(judged, 7);
}

TEST_F(CCInfo, CorpusScans) {
    IMGF_REQUIRE_CORPUS();
    int scans = 0;
    for (const optest::Case& c : pages()) {
        if (!c.has("corpus")) continue;
        ++scans;
        for (long frame : c.numbers("frames")) {
            SCOPED_TRACE(c.name() + ", frame " + std::to_string(frame));
            Raster r(c.bytes("bits"), unsigned(c.number("width")), unsigned(c.number("lines")), unsigned(frame));
            // Scans with frame 8 use feed 61 and the others feed 0, so two feeds are covered
            // without repeating each scan in all of them.
            const Outcome o = optest::run(optest::Op("ccinfo"), r.input(), frame == 8 ? 61 : 0);
            ASSERT_TRUE(o.ok()) << o.message;
            // An empty text means that the two buffers are equal.
            EXPECT_EQ(optest::first_difference(o.rows(), c.bytes("out")), "");
            if (frame != 0 || !c.data.count("magick")) continue;
            const std::vector<std::int32_t> v = ints_of(o.rows()), m = ints_of(c.bytes("magick"));
            // Entries are six integers on our side and five on the other, so the divisions give
            // the number of components. For scans only that number is compared.
            EXPECT_EQ(v.size() / 6, m.size() / 5) << "ImageMagick's count";
        }
    }
    EXPECT_GE(scans, 1);
}

// Rasters as the pixr operation itself makes them: host-order words after each chunk's pad
// (frame 8 has one). Both report forms must be those of the hand-laid raster.
TEST_F(CCInfo, RastersOfThePixrOperation) {
    int judged = 0;
    bool padded = false;
    for (const optest::Case& c : pages()) {
        // Four generated pages are enough here; each is run with three frames and two feeds.
        if (c.has("corpus") || judged == 4) continue;
        ++judged;
        SCOPED_TRACE(c.name());
        const unsigned width = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
        const Bytes bits = c.bytes("bits");
        QEngGenericHeader plain = optest::raster(1, 1, width, lines);
        plain.photometry = QENG_COLOR_GRAY_LINEAR;
        const std::size_t line = optest::line_bytes(plain), in_line = (width + 7) / 8;
        // The page given to pixr has 1 for white, the opposite of the model's bits, hence the
        // inversion below. Starting from 0xff leaves white any bytes past the packed row and any
        // rows the bits do not hold.
        Bytes page(line * lines, 0xff);
        for (unsigned y = 0; y < lines && bits.size() >= (y + 1) * in_line; ++y)
            for (std::size_t k = 0; k < in_line; ++k) page[y * line + k] = static_cast<unsigned char>(~bits[y * in_line + k]);
        for (unsigned frame : {0u, 8u, 32u}) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            analysis_test::PixrRaster made(plain, page, frame);
            ASSERT_TRUE(made.h);
            // Remembers whether any raster had bytes in front of its rows; without one, the
            // handling of that pad would go untested and the last check fails.
            padded = padded || made.lead != 0;
            // The hand-laid raster supplies the expected result. Its own correctness rests on the
            // comparison with the model in the tests above.
            Raster hand(bits, width, lines, frame);
            const Outcome want = optest::run(optest::Op("ccinfo"), hand.input(), 0);
            ASSERT_TRUE(want.ok()) << want.message;
            for (std::size_t feed : {0u, 61u}) {
                const Outcome got = optest::run(optest::Op("ccinfo"), made.input(), feed, made.options());
                ASSERT_TRUE(got.ok()) << got.message;
                EXPECT_EQ(optest::first_difference(got.rows(), want.rows()), "") << feed;
            }
            testsupport::TempDir dir;
            std::string texts[2];
            // Run 0 reports on the hand-laid raster and run 1 on the one made by pixr, each to its
            // own file so that both texts can be compared.
            for (int k = 0; k < 2; ++k) {
                const std::string file = (dir / ("cc" + std::to_string(k))).string();
                const Outcome o = k == 0 ? optest::run(optest::Op("ccinfo", optest::Args().text("file:s", file)), hand.input(), 0)
                                         : optest::run(optest::Op("ccinfo", optest::Args().text("file:s", file)),
                                                       made.input(), 0, made.options());
                ASSERT_TRUE(o.ok()) << o.message;
                const Bytes b = testsupport::read_file(file);
                texts[k].assign(b.begin(), b.end());
            }
            EXPECT_EQ(texts[1], texts[0]);
        }
    }
    EXPECT_EQ(judged, 4);
    EXPECT_TRUE(padded) << "no pixr raster came with a pad";
}

TEST_F(CCInfo, TextReportAndInfoHeader) {
    // The 3 x 3 square at (5, 7) and a lone pixel ending on the same row left of it.
    Raster r(page_bits(20, 12, {{5, 7, 3, 3}, {1, 9, 1, 1}}), 20, 12, 8);
    testsupport::TempDir dir;
    const std::string file = (dir / "cc.txt").string();
    const Outcome text = optest::run(optest::Op("ccinfo", optest::Args().text("file:s", file)), r.input(), 1);
    ASSERT_TRUE(text.ok()) << text.message;
    // With a text report there is no output image at all.
    EXPECT_TRUE(text.outputs.empty());
    const std::string want =
        "boundingbox: 1 9 1 1\nmass:        1\nnruns:       1\n"
        "boundingbox: 5 7 3 3\nmass:        9\nnruns:       3\n";
    Bytes got = testsupport::read_file(file);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);

    ::testing::internal::CaptureStdout();
    // Standard output must be captured before the run and released before the first assertion, as
    // a failed assertion leaves the test at once and would leave the capture open.
    const Outcome runs = optest::run(optest::Op("ccinfo", optest::Args().flag("ascii:").flag("runs:")), r.input(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(runs.ok()) << runs.message;
    std::string want_runs = "boundingbox: 1 9 1 1\nmass:        1\nnruns:       1\nrunleft:     1\nrunright:    1\n\n";
    // With runs the report repeats the whole block for each run, followed by a blank line. The
    // right column is inclusive: 5 + 3 - 1 = 7.
    for (int k = 0; k < 3; ++k)
        want_runs += "boundingbox: 5 7 3 3\nmass:        9\nnruns:       3\nrunleft:     5\nrunright:    7\n\n";
    EXPECT_EQ(out, want_runs);

    // "file:" wins over "ascii:".
    ::testing::internal::CaptureStdout();
    const Outcome both = optest::run(optest::Op("ccinfo", optest::Args().flag("ascii:").text("file:s", file)), r.input(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    got = testsupport::read_file(file);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);

    for (bool with_runs : {false, true}) {
        SCOPED_TRACE(with_runs ? "runs" : "plain");
        optest::RunOptions keep;
        // The header's type, line size and "Info" fields are checked after the run, so a copy of
        // it is needed.
        keep.copy_headers = true;
        optest::Args a;
        if (with_runs) a.flag("runs:");
        const Outcome info = optest::run(optest::Op("ccinfo", a), r.input(), 0, keep);
        ASSERT_TRUE(info.ok()) << info.message;
        ASSERT_EQ(info.outputs.size(), 1u);
        QEngHeaderStruct* h = info.outputs[0].copy.get();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type, QENG_HDR_TYPE_INFO);
        EXPECT_EQ(h->dimCount, 2u);
        EXPECT_EQ(h->bytesPerLine[0], with_runs ? 32u : 24u);
        // The names also state the layout: "iiii" is four integers, so the first three fields make
        // 6 integers or 24 bytes, and the two run fields bring that to 32.
        const std::vector<const char*> names = {"boundingbox:iiii", "mass:i", "nruns:i", "runleft:i", "runright:i"};
        for (std::size_t k = 0; k < (with_runs ? 5u : 3u); ++k) {
            const char* v = QEHdrGetHeaderParam(h->rest, "Info", ("field-" + std::to_string(k)).c_str());
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, names[k]);
        }
        // The field after the last one must be absent, so a reader can count upwards until nothing
        // is found.
        EXPECT_EQ(QEHdrGetHeaderParam(h->rest, "Info", with_runs ? "field-5" : "field-3"), nullptr);
        // The lone pixel comes first: both components end on row 9, and it lies further left. With
        // runs the square takes three entries, each with box and mass repeated and columns 5 and
        // 7.
        std::vector<std::int32_t> want_entries = {1, 9, 1, 1, 1, 1};
        if (with_runs) want_entries.insert(want_entries.end(), {1, 1});
        for (int k = 0; k < (with_runs ? 3 : 1); ++k) {
            want_entries.insert(want_entries.end(), {5, 7, 3, 3, 9, 3});
            if (with_runs) want_entries.insert(want_entries.end(), {5, 7});
        }
        EXPECT_EQ(ints_of(info.rows()), want_entries);
        EXPECT_TRUE(info.outputs[0].ended);
    }
}

TEST_F(CCInfo, SmallCases) {
    struct Case {
        const char* what;
        unsigned width, lines, frame;
        std::vector<std::array<unsigned, 4>> boxes;
        optest::Args args;
        std::vector<std::int32_t> want;  // the entries
    };
    // Expected entries are in completion order. In the window to the bottom, {4, 1, 40, 40} is cut
    // to the page; the bar loses row 0 and ends on row 1, ahead of the column, which loses x = 3
    // and runs to row 5. In the cut component, starting at row 3 removes the bar that joined the
    // two columns. In the last case pixels 31 and 32 of row 1 join the 64-pixel run above, giving
    // mass 66, while the run from 65 has already ended on row 0 and comes first.
    const std::vector<Case> cases = {
        {"square", 20, 12, 0, {{5, 7, 3, 3}}, {}, {5, 7, 3, 3, 9, 3}},
        {"minwidth 4 drops it", 20, 12, 0, {{5, 7, 3, 3}}, optest::Args().ints("minwidth:i", {4}), {}},
        {"minwidth 3 keeps it", 20, 12, 0, {{5, 7, 3, 3}}, optest::Args().ints("minwidth:i", {3}), {5, 7, 3, 3, 9, 3}},
        {"minheight clamped to the image", 20, 12, 0, {{2, 0, 2, 12}}, optest::Args().ints("minheight:i", {1000}),
         {2, 0, 2, 12, 24, 12}},
        {"minwidth clamped to the image", 20, 12, 0, {{0, 4, 20, 1}}, optest::Args().ints("minwidth:i", {99}),
         {0, 4, 20, 1, 20, 1}},
        {"diagonal pair, eight", 10, 10, 8, {{3, 3, 1, 1}, {4, 4, 1, 1}}, {}, {3, 3, 2, 2, 2, 2}},
        {"diagonal pair, four", 10, 10, 8, {{3, 3, 1, 1}, {4, 4, 1, 1}}, optest::Args().flag("four:"),
         {3, 3, 1, 1, 1, 1, 4, 4, 1, 1, 1, 1}},
        {"four and eight: eight", 10, 10, 8, {{3, 3, 1, 1}, {4, 4, 1, 1}}, optest::Args().flag("four:").flag("eight:"),
         {3, 3, 2, 2, 2, 2}},
        {"no black", 40, 9, 8, {}, {}, {}},
        {"frame 0, open at the last row", 33, 4, 0, {{0, 0, 33, 4}, {40, 0, 1, 1}}, {}, {0, 0, 33, 4, 132, 4}},
        {"frame 0, window to the bottom", 33, 6, 0, {{3, 1, 2, 5}, {20, 0, 9, 2}},
         optest::Args().ints("window:wi", {4, 1, 40, 40}), {20, 1, 9, 1, 9, 1, 4, 1, 1, 5, 5, 5}},
        {"window cuts a component in two", 30, 9, 8, {{2, 2, 20, 1}, {2, 2, 1, 6}, {21, 2, 1, 6}},
         optest::Args().ints("window:wi", {0, 3, 30, 6}), {2, 3, 1, 5, 5, 5, 21, 3, 1, 5, 5, 5}},
        {"words of ink and gaps", 100, 2, 8, {{0, 0, 64, 1}, {65, 0, 35, 1}, {31, 1, 2, 1}},
         {}, {65, 0, 35, 1, 35, 1, 0, 0, 64, 2, 66, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raster r(page_bits(c.width, c.lines, c.boxes), c.width, c.lines, c.frame);
        // Checks the integers rather than raw bytes, so a failure shows the entries themselves.
        optest::expect_feeds(optest::Op("ccinfo", c.args), {r.input()}, [&](const Outcome& o) {
            EXPECT_EQ(ints_of(o.rows()), c.want);
        });
    }
}

TEST_F(CCInfo, FractionalWindow) {
    Raster r(page_bits(20, 20, {{2, 2, 2, 2}, {12, 12, 2, 2}}), 20, 20, 8);
    // The four values are fractions of the page: on 20 x 20 they give x, y, width and height of
    // 10, which excludes the square at (2, 2). The reported box starts at 12, so coordinates are
    // those of the page and not of the window.
    double f[] = {0.5, 0.5, 0.5, 0.5};
    const Outcome o = optest::run(optest::Op("ccinfo", optest::Args(fwindow(f))), r.input(), 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(ints_of(o.rows()), (std::vector<std::int32_t>{12, 12, 2, 2, 4, 2}));
}

TEST_F(CCInfo, WidthLimitAndRefusals) {
    // Framed coordinates stay below 32752.
    for (unsigned frame : {0u, 8u}) {
        // The frame counts on both sides, so the framed width is 32751 in either case: 32751
        // without a frame, 32735 with frame 8. The ink sits in the last three columns, where the
        // coordinates are largest.
        const unsigned widest = 32751 - 2 * frame;
        SCOPED_TRACE("frame " + std::to_string(frame));
        Raster fits(page_bits(widest, 2, {{widest - 3, 0, 3, 2}}), widest, 2, frame);
        const Outcome ok = optest::run(optest::Op("ccinfo"), fits.input(), 0);
        ASSERT_TRUE(ok.ok()) << ok.message;
        EXPECT_EQ(ints_of(ok.rows()), (std::vector<std::int32_t>{std::int32_t(widest - 3), 0, 3, 2, 6, 2}));
        // One pixel wider is refused during init, so a blank page will do.
        Raster wide(Bytes{}, widest + 1, 2, frame);
        const Outcome no = optest::run(optest::Op("ccinfo"), wide.input(), 0);
        EXPECT_EQ(no.init, -1);
        EXPECT_EQ(no.message, "QE-04: Input image too wide for component analysis.");
    }
    struct Refusal {
        const char* what;
        unsigned depth, parts;
        int photometry, type;
        optest::Args args;
        const char* message;
    };
    // These arrays must outlive the table below, whose arguments hold their addresses. The first
    // window is the whole page; the second has a negative width.
    double f[] = {0, 0, 1, 1}, bad[] = {0, 0, -1, 1};
    // Each entry differs from an acceptable raster or argument list in one respect, so the message
    // can be tied to that cause.
    const std::vector<Refusal> cases = {
        {"two parts", 1, 2, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_PIXR, {}, "QE-04: Input must have 1 separation."},
        {"klinear", 1, 1, QENG_COLOR_K_LINEAR, QENG_HDR_TYPE_PIXR, {}, "QE-04: Input image must have gray linear photometry."},
        {"8 bits", 8, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_PIXR, {}, "QE-04: Input image must be 1 bit per pixel."},
        {"plain raster", 1, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_INTERNAL, {}, "QE-04: Unsupported input header type."},
        {"window and fwindow", 1, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_PIXR,
         optest::Args(fwindow(f)).ints("window:wi", {0, 0, 4, 4}),
         "QE-02: Can't specify both window and fwindow."},
        {"bad fwindow", 1, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_PIXR,
         optest::Args(fwindow(bad)), "QE-02: Bad fwindow given."},
        {"unopenable file", 1, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_PIXR,
         optest::Args().text("file:s", "/nonexistent-dir/cc.txt"), "QE-05: Error opening output file."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, c.parts, 64, 10);
        h.photometry = c.photometry;
        // A pixr header needs a third dimension for its frame, here 0; the plain raster keeps the
        // header as optest::raster made it.
        if (c.type == QENG_HDR_TYPE_PIXR) {
            h.type = QENG_HDR_TYPE_PIXR;
            h.dimCount = 3;
            h.dims[2] = 0;
        }
        const Outcome o = optest::run(optest::Op("ccinfo", c.args), optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * 10)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    Raster r(Bytes{}, 16, 4, 0);
    const Outcome two = optest::run(optest::Op("ccinfo"), {r.input(), r.input()}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-120: Requires only one input header.");
}

TEST_F(CCInfo, AllocationWalk) {
    // Runs of 5 and 12 rows give 17 entries, so failures are also tried with components that hold
    // many runs.
    Raster r(page_bits(40, 20, {{1, 1, 5, 5}, {20, 3, 9, 12}}), 40, 20, 8);
    EXPECT_TRUE(optest::walk_allocations(optest::Op("ccinfo", optest::Args().flag("runs:")), {r.input()}, 3).completed);
}

}  // namespace
