// graydilate and grayerode run by name through the operation test kit: flat rectangles
// against OpenCV's dilate and erode with the element's anchor, weighted, holed and bilevel
// elements, windows, centres and masks against a NumPy model (graymorph_model.py), in
// every feed; element files and texts, and their errors; the refusals; every allocation
// failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

const std::vector<optest::Case>& model_cases() {
    // The static is filled on the first call and then shared by the tests that ask for it, so the
    // model's cases are loaded once per process. The order is the model's, and the allocation test
    // picks cases by index.
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/graymorph_model.py");
    return cases;
}

std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }

QEngGenericHeader grey(unsigned width, unsigned lines, unsigned mask = 0) {
    // One grey plane with mask further planes of 8 bits. bitsPerSample[0] belongs to the grey
    // plane, so the masks start at index 1. The byte counts are filled in last, when the number
    // and depth of the parts are settled.
    QEngGenericHeader h = optest::raster(8, 1, width, lines);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    h.maskParts = mask;
    for (unsigned k = 1; k <= mask; ++k) h.bitsPerSample[k] = 8;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

optest::Args case_args(const optest::Case& c) {
    // An argument is passed only when the case has its key, so a case without one runs on the
    // operation's own default.
    optest::Args a;
    if (c.has("file")) a.text("file:s", c.at("file"));
    if (c.has("center")) a.ints("center:ii", ints(c.numbers("center")));
    if (c.has("bilevel")) a.ints("bilevel:ii", ints(c.numbers("bilevel")));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    return a;
}

class GrayMorph : public optest::EngineTest {};

TEST_F(GrayMorph, AgainstOpenCVAndNumPyModelInEveryFeed) {
    const auto& cases = model_cases();
    // Stops here if the model yields another number of cases, so a shortened list cannot pass
    // unnoticed.
    ASSERT_EQ(cases.size(), 64u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = grey(unsigned(c.number("width")), unsigned(c.number("lines")), unsigned(c.number("mask")));
        optest::expect_feeds(optest::Op(c.at("op"), case_args(c)), {optest::Input{optest::hs(h), c.bytes("in")}},
                             c.bytes("out"));
    }
}

TEST_F(GrayMorph, ElementFiles) {
    testsupport::TempDir dir;
    const auto file = dir / "se.txt";
    // The size line, then one row a line; the centre 10 and holes elsewhere.
    std::ofstream(file) << "3 3\r\n-256 -256 -256\n-256 10 -256\n-256 -256 -256\n";
    // With holes all round, only the centre's weight counts. graydilate adds 10 and stops at 255:
    // 100 gives 110, 250 gives 255. grayerode subtracts 10 and stops at 0: 100 gives 90, 10 gives
    // 0. The file's first line ends in CR LF and the others in LF, so both endings must read
    // alike.
    QEngGenericHeader h = grey(5, 3);
    const Bytes in = {0, 100, 250, 251, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    optest::Args a;
    a.text("file:s", file.string());
    optest::expect_feeds(optest::Op("graydilate", a), {optest::Input{optest::hs(h), in}},
                         Bytes{10, 110, 255, 255, 255, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    optest::expect_feeds(optest::Op("grayerode", a), {optest::Input{optest::hs(h), in}},
                         Bytes{0, 90, 240, 241, 245, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    // Exactly one of file and text is set. Both travel in the same file:s argument, which takes
    // either a path or the element itself.
    struct Case {
        const char* what;
        const char* file;  // written to a file when not null
        const char* text;  // else given as the argument
    };
    // The size asks for width times height values: 3 2 needs six and the first file holds five,
    // while 3 3 needs nine and the text holds eight. In -1 -1 5 the product is 1, which the single
    // value would satisfy, so the sizes themselves have to be refused.
    const Case bad[] = {
        {"a file with a row short", "3 2\n0 0 0\n0 0\n", nullptr},
        {"a file with a row missing", "3 2\n0 0 0\n", nullptr},
        {"a file of a size alone", "3\n", nullptr},
        {"a file of width 0", "0 2\n\n\n", nullptr},
        {"a text with values missing", nullptr, "3 3 0 0 0 0 0 0 0 0"},
        {"a text of a width alone", nullptr, "3"},
        {"a text of height 0", nullptr, "3 0"},
        {"a text of negative sizes", nullptr, "-1 -1 5"},
        {"an empty text", nullptr, ""},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        optest::Args args;
        if (c.file != nullptr) {
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before the operation opens it. Each case overwrites the one before.
            std::ofstream(dir / "bad.txt") << c.file;
            args.text("file:s", (dir / "bad.txt").string());
        } else {
            args.text("file:s", c.text);
        }
        for (const char* op : {"graydilate", "grayerode"}) {
            const Outcome r = optest::run(optest::Op(op, args), optest::Input{optest::hs(h), in}, 0);
            EXPECT_EQ(r.init, -1) << op;
            EXPECT_EQ(r.message, "QE-04: Error parsing structuring element file.") << op;
        }
    }
}

TEST_F(GrayMorph, Refusals) {
    // One row is one header and argument list that must be refused, with the exact message
    // expected from both operations.
    struct Case {
        const char* what;
        unsigned depth, parts;
        int photometry, interleave;
        optest::Args args;
        const char* message;
    };
    optest::Args both;
    both.ints("window:wi", {0, 0, 2, 2});
    // Passed by address through raw, so the array has to outlive the runs below.
    static const double quarter[4] = {0, 0, 0.5, 0.5};
    both.raw({reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(quarter), 0});
    optest::Args wide, tall, deep;
    // Centres count from 1 and no element is given, so these are measured against the default one:
    // column 4 is one past its width of 3, and row 0 lies before its first row.
    wide.ints("center:ii", {4, 1});
    tall.ints("center:ii", {1, 0});
    // An element 1 wide and 9 high with its centre on row 1 has eight rows on one side of the
    // centre, more than the 4 lines of the image below.
    deep.text("file:s", "1 9 0 0 0 0 0 0 0 0 0");
    deep.ints("center:ii", {1, 1});
    const Case cases[] = {
        {"rgb", 8, 3, QENG_COLOR_RGB_LINEAR, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Input must be gray linear photometry."},
        {"two grey parts", 8, 2, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Input must be gray linear photometry."},
        {"pixel interleave", 8, 1, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_PIXEL, {}, "QE-04: Input image must be scanline interleaved"},
        {"16 bits", 16, 1, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Input image must have 8 bits / sep."},
        {"window and fwindow", 8, 1, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_SCANLINE, both, "QE-02: Can't specify both window and fwindow."},
        {"center W + 1", 8, 1, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_SCANLINE, wide, "QE-02: Bad element horizontal center point."},
        {"center row 0", 8, 1, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_SCANLINE, tall, "QE-02: Bad element vertical center point."},
        {"a line delay past the image", 8, 1, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_SCANLINE, deep,
         "QE-09: Internal Error calculating line delay."},
    };
    for (const char* op : {"graydilate", "grayerode"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.what);
            QEngGenericHeader h = optest::raster(c.depth, c.parts, 16, 4, c.interleave);
            // Set after raster so that the case's photometry replaces whatever raster chose.
            h.photometry = c.photometry;
            const Outcome r = optest::run(optest::Op(op, c.args), optest::Input{optest::hs(h), {}}, 0);
            EXPECT_EQ(r.init, -1);
            EXPECT_EQ(r.message, c.message);
        }
    QEngGenericHeader g = grey(16, 4);
    const Outcome two = optest::run(optest::Op("graydilate"), {optest::Input{optest::hs(g), {}}, optest::Input{optest::hs(g), {}}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-120: Requires only one input header.");
}

TEST_F(GrayMorph, EveryAllocationFailureIsReportedAndLeaksNothing) {
    // Indexes into the model's list: cases inserted there before these positions change which ones
    // are walked, and at() throws if the list is too short.
    for (std::size_t k : {0u, 20u}) {  // flat, weighted
        const optest::Case& c = model_cases().at(k);
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = grey(unsigned(c.number("width")), unsigned(c.number("lines")), unsigned(c.number("mask")));
        const optest::Walk w =
            optest::walk_allocations(optest::Op(c.at("op"), case_args(c)), {optest::Input{optest::hs(h), c.bytes("in")}}, 3);
        // Asks for more than two failed allocations, so a walk that hardly reached the operation
        // does not count as a pass.
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace
