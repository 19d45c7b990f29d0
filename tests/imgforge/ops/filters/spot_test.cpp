// spot run by name through the operation test kit against its NumPy model (spot_model.py):
// white, black and listed spot colours, raised areas, rectangles, windows, the average
// paint, a mask part, and thresholded and quantised sample scans, in every feed; the lone
// pixel, pairs and row 1; the rows each one-row call gives out; the refusals; every
// allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "scancorr_cases.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Loaded once and shared by the tests. Two of them pick cases by position, at(0) and at(3), so
// reordering the model's cases changes what those tests exercise.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = scancorr::model_cases("tests/imgforge/ops/filters/spot_model.py");
    return cases;
}

std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }

// Translates a model case into arguments, passing on what the case names and leaving the rest to
// the operation's defaults. The key of a case is also the name of the argument.
optest::Op spot(const optest::Case& c) {
    optest::Args a;
    for (const char* key : {"size", "area"})
        if (c.has(key)) a.ints((std::string(key) + ":i").c_str(), {int(c.number(key))});
    // A rectangle is two integers under one spec, whereas size and area above take a single one.
    for (const char* key : {"srect", "arect"})
        if (c.has(key)) a.ints((std::string(key) + ":ii").c_str(), ints(c.numbers(key)));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    if (c.has("colorspot")) a.ints("colorspot:#i", ints(c.numbers("colorspot")));
    // The two flags depend on whether the key is present and not on its value, so a case that
    // stored 0 under blackspot would still switch it on.
    if (c.has("blackspot")) a.flag("blackspot:");
    if (c.has("useaverage")) a.flag("useaverage:");
    return optest::Op("spot", a);
}

// The depth is fixed at 8 because the operation accepts no other, as the 16-bit case in Refusals
// shows.
QEngGenericHeader header_of(const optest::Case& c) {
    return scancorr::image(8, unsigned(c.number("image")), unsigned(c.number("masks")), unsigned(c.number("width")),
                           unsigned(c.number("lines")));
}

class Spot : public optest::EngineTest {};

TEST_F(Spot, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // A lower limit on the cases, so that an empty or shortened result from the model cannot let
    // the loop pass unnoticed.
    ASSERT_GE(cases.size(), 13u);
    int pages = 0;
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        pages += c.has("corpus") ? 1 : 0;
        QEngGenericHeader h = header_of(c);
        optest::expect_feeds(spot(c), {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
    }
    // The four scanned pages are demanded just where a corpus directory is set; without one the
    // made-up cases still run.
    if (!testsupport::corpus_dir().empty()) {
        EXPECT_EQ(pages, 4);
    }
}

// A grey picture: '#' 255, '.' 0.
Bytes picture(const std::vector<std::string>& rows) {
    Bytes b;
    // Rows are appended one after the other with no padding, so they must have equal lengths that
    // match the header's width. A character other than '#' counts as 0.
    for (const std::string& r : rows)
        for (char ch : r) b.push_back(ch == '#' ? 255 : 0);
    return b;
}

TEST_F(Spot, LonePixelsPairsAndRowOne) {
    struct Case {
        const char* what;
        std::vector<std::string> in, out;
    };
    // With size 1 and area 3 a spot is one pixel judged by the pixels around it. In the pair each
    // pixel has the other as a neighbour, so both stay. The image is 8 x 5: column 4 is the last
    // one tested, so the pixel in column 5 stays, while row 3, the last but one, is still reached.
    const Case cases[] = {
        {"a lone pixel is painted",
         {"........", "........", "...#....", "........", "........"},
         {"........", "........", "........", "........", "........"}},
        {"a pair stays",
         {"........", "........", "...##...", "........", "........"},
         {"........", "........", "...##...", "........", "........"}},
        {"row 1 is never a spot row",
         {"........", "...#....", "........", "........", "........"},
         {"........", "...#....", "........", "........", "........"}},
        {"columns past W - 4 are never reached",
         {"........", "........", ".....#..", "........", "........"},
         {"........", "........", ".....#..", "........", "........"}},
        {"the last row but one is the last reached",
         {"........", "........", "........", "..#.....", "........"},
         {"........", "........", "........", "........", "........"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = scancorr::image(8, 1, 0, 8, 5);
        // No spot colour is given, so these pictures also show the default: white pixels are the
        // spots, and here they are painted 0.
        optest::Args a;
        a.ints("size:i", {1}).ints("area:i", {3});
        optest::expect_feeds(optest::Op("spot", a), {optest::Input{optest::hs(h), picture(c.in)}}, picture(c.out));
    }
}

TEST_F(Spot, AveragePaintsTheFloorOfTheFourNeighbours) {
    // The spot (value 7) at row 2, column 2 of a 6 x 5 image; above 10, below 20, left 30,
    // right 41: (10 + 20 + 30 + 41) / 4 = 25.
    Bytes in(30, 0);
    // A pixel's index is row * 6 + column, so the spot is at 14 and its neighbours at 8, 20, 13
    // and 15. The diagonal neighbours stay 0: if they were averaged in, the result would be 101 /
    // 8, about 12, and not 25.
    in[2 * 6 + 2] = 7;
    in[1 * 6 + 2] = 10;
    in[3 * 6 + 2] = 20;
    in[2 * 6 + 1] = 30;
    in[2 * 6 + 3] = 41;
    Bytes want = in;
    want[2 * 6 + 2] = 25;
    QEngGenericHeader h = scancorr::image(8, 1, 0, 6, 5);
    optest::Args a;
    // The list holds one value because useaverage supplies the paint; without the flag a paint
    // value would have to follow the spot colour.
    a.ints("size:i", {1}).ints("area:i", {3}).ints("colorspot:#i", {7}).flag("useaverage:");
    optest::expect_feeds(optest::Op("spot", a), {optest::Input{optest::hs(h), in}}, want);
}

TEST_F(Spot, OneRowCallsGiveRowsAsTheyLeaveTheBuffer) {
    QEngGenericHeader h = scancorr::image(8, 1, 0, 9, 8);
    // An image of zeros has no white spots, so the rows must come out unchanged and the test can
    // look at the timing alone.
    const Bytes in(9 * 8, 0);
    optest::Args a;
    a.ints("size:i", {1}).ints("area:i", {3});
    const scancorr::Fed f = scancorr::feed(optest::Op("spot", a), optest::hs(h), in, {1});
    ASSERT_EQ(f.init, 1) << f.message;
    // Row 0 leaves on the first call. Two calls then give nothing, and from the fourth on the
    // output stays two rows behind: 4 rows in, 2 out; 7 in, 5 out. The last call brings row 7 and
    // empties the buffer with rows 5, 6 and 7, so the counts add up to 8.
    EXPECT_EQ(f.lines, (std::vector<int>{1, 0, 0, 1, 1, 1, 1, 3}));
    EXPECT_EQ(f.rows, in);
}

TEST_F(Spot, AShortFirstChunkTestsTheSameRows) {
    // Margin 2: rows 0 and 1 leave untested however the first chunks are cut.
    const optest::Case& c = model_cases().at(3);
    QEngGenericHeader h = header_of(c);
    // The first chunks are shorter than the margin, equal to it, or add up to it, which is where a
    // row count kept per chunk and not per image would go wrong. Each list has at least two
    // entries, as the failure text reads counts[1].
    for (std::vector<int> counts : {std::vector<int>{1, 40}, {1, 1, 40}, {2, 3, 40}}) {
        const scancorr::Fed f = scancorr::feed(spot(c), optest::hs(h), c.bytes("in"), counts);
        ASSERT_EQ(f.init, 1) << f.message;
        // first_difference gives an empty string for equal data, so a failure prints where the
        // rows part and which chunk sizes led to it.
        EXPECT_EQ(optest::first_difference(f.rows, c.bytes("out")), "") << counts[0] << ", " << counts[1];
    }
}

TEST_F(Spot, Refusals) {
    struct Case {
        const char* what;
        optest::Args args;
        unsigned depth, parts;
        const char* message;
    };
    // A colorspot list normally takes two values a part, a spot colour and a paint: for one part 3
    // values are odd and 4 too many, and for three parts 2 are too few. With useaverage one value
    // a part is enough, so 2 are still too few for three. The newlines at the end of some messages
    // are compared as well.
    const std::vector<Case> cases = {
        {"size and srect", optest::Args().ints("size:i", {1}).ints("srect:ii", {1, 1}), 8, 1,
         "QE-02: QEngSpot:  Error parsing arguments: Only one of size, rect expected\n"},
        {"area and arect", optest::Args().ints("area:i", {3}).ints("arect:ii", {3, 3}), 8, 1,
         "QE-02: QEngSpot:  Error parsing arguments: only one of area, arect expected\n"},
        {"blackspot and whitespot", optest::Args().flag("blackspot:").flag("whitespot:"), 8, 1,
         "QE-02: QEngSpot:  Error parsing arguments: only one of blackspot, whitespot or colorspot expected\n"},
        {"colorspot and blackspot", optest::Args().flag("blackspot:").ints("colorspot:#i", {1, 2}), 8, 1,
         "QE-02: QEngSpot:  Error parsing arguments: only one of blackspot, whitespot or colorspot expected\n"},
        {"odd colorspot", optest::Args().ints("colorspot:#i", {1, 2, 3}), 8, 1,
         "QE-02: QEngSpot:  Error parsing arguments: incorrect number of values supplied with colorspot arguement. \n"},
        {"colorspot too long", optest::Args().ints("colorspot:#i", {1, 2, 3, 4}), 8, 1,
         "QE-02: QEngSpot:  Error parsing arguments: too many values supplied with colorspot arguement\n"},
        {"colorspot shorter than the parts", optest::Args().ints("colorspot:#i", {1, 2}), 8, 3,
         "QE-02: QEngSpot:  Error parsing arguments: too few values supplied with colorspot argument\n"},
        {"averaged colorspot shorter than the parts", optest::Args().ints("colorspot:#i", {1, 2}).flag("useaverage:"),
         8, 3, "QE-02: QEngSpot:  Error parsing arguments: too few values supplied with colorspot argument\n"},
        {"16 bits", optest::Args().ints("size:i", {1}), 16, 1,
         "QE-04: QEngSpot: Input image parts must be 8 bits a sample."},
        {"size without its value", optest::Args(optest::flag("size:i")), 8, 1,
         "QE-02: QEngSpot:  Error parsing arguments."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = scancorr::image(c.depth, c.parts, 0, 8, 4);
        // No rows are supplied, so the refusal has to come from init.
        const Outcome r = optest::run(optest::Op("spot", c.args), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // The averaged list takes the spot colour alone.
    QEngGenericHeader rgb = scancorr::image(8, 3, 0, 8, 4);
    optest::Args avg;
    avg.ints("colorspot:#i", {1, 2, 3}).flag("useaverage:");
    // Three values for three parts: an odd count, refused without useaverage, passes with it. This
    // is the counterpart of the two averaged and unaveraged refusals above.
    EXPECT_EQ(optest::run(optest::Op("spot", avg), optest::Input{optest::hs(rgb), {}}, 0).init, 1);

    QEngGenericHeader h = scancorr::image(8, 1, 0, 8, 4);
    struct HeaderCase {
        const char* what;
        void (*spoil)(QEngGenericHeader&);
        const char* message;
    };
    const HeaderCase header_cases[] = {
        {"pixel stream", [](QEngGenericHeader& g) { g.type = QENG_HDR_TYPE_PIXELSTREAM; },
         "QE-04: Image is non-QEngine type"},
        {"pixel interleave", [](QEngGenericHeader& g) { g.interleave = QENG_INTERLEAVE_PIXEL; },
         "QE-04: QEngSpot: Input image must be scanline interleaved."},
        {"compressed", [](QEngGenericHeader& g) { g.compression = 1; },
         "QE-04: QEngSpot: Input image must be uncompressed."},
    };
    for (const HeaderCase& c : header_cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils its own copy, so h stays valid for the next one and for the
        // header-count checks below.
        QEngGenericHeader g = h;
        c.spoil(g);
        const Outcome r = optest::run(optest::Op("spot"), optest::Input{optest::hs(g), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // The number of inputs is tested on both sides of the one that is accepted, with none here and
    // with two below.
    const Outcome none = optest::run(optest::Op("spot"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: QEngSpot:  Expected 1 headers but got 0.");
    const Outcome two =
        optest::run(optest::Op("spot"), {optest::Input{optest::hs(h), {}}, optest::Input{optest::hs(h), {}}}, 0);
    EXPECT_EQ(two.message, "QE-120: QEngSpot:  Expected 1 headers but got 2.");
    // The extended and framed raster kinds are taken.
    for (int type : {QENG_HDR_TYPE_IMAGE_EXT, QENG_HDR_TYPE_PIXR}) {
        QEngGenericHeader g = h;
        g.type = type;
        // Just the type differs from a header that is known to be accepted, so a failure here
        // points to the type check.
        EXPECT_EQ(optest::run(optest::Op("spot"), optest::Input{optest::hs(g), {}}, 0).init, 1) << type;
    }
}

TEST_F(Spot, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(0);
    QEngGenericHeader h = header_of(c);
    const optest::Walk w = optest::walk_allocations(spot(c), {optest::Input{optest::hs(h), c.bytes("in")}}, 7);
    // Asks for more than three failed allocations, so a walk that ended almost at once would not
    // pass.
    EXPECT_GT(w.failed, 3);
}

}  // namespace
