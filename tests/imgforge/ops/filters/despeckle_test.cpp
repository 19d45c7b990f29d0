// despeckle run by name through the operation test kit against its NumPy model
// (despeckle_model.py): frames of k = 1 .. 6 in their visiting order, widths that are not
// multiples of 4, windows, a mask part and bands of the sample scans, in every feed; the
// dark speck cleaned inside a block and kept in the top rows, frames that vary protecting
// their interior; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "scancorr_cases.h"

namespace {

using optest::Bytes;
using optest::Outcome;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        scancorr::model_cases("tests/imgforge/ops/filters/despeckle_model.py");
    return cases;
}

std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }

optest::Op despeckle(const optest::Case& c) {
    optest::Args a;
    if (c.has("size")) a.ints("size:i", {int(c.number("size"))});
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    return optest::Op("despeckle", a);
}

class Despeckle : public optest::EngineTest {};

TEST_F(Despeckle, AgainstNumPyModel) {
    const auto& cases = model_cases();
    ASSERT_GE(cases.size(), 8u);
    int pages = 0;
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        pages += c.has("corpus") ? 1 : 0;
        QEngGenericHeader h = scancorr::image(8, 3, unsigned(c.number("masks")), unsigned(c.number("width")),
                                              unsigned(c.number("lines")));
        optest::expect_feeds(despeckle(c), {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
    }
    if (!testsupport::corpus_dir().empty()) {
        EXPECT_EQ(pages, 3);
    }
}

// A uniform (200, 200, 200) image 12 x 22 (blocks start at rows 0, 7 and 14) with the pixels listed set as given.
struct Pixel {
    int x, y, v;
};
Bytes grey_page(const std::vector<Pixel>& pixels) {
    Bytes b(std::size_t(12) * 3 * 22, 200);
    for (const Pixel& p : pixels)
        for (int k = 0; k < 3; ++k)
            b[std::size_t(p.y) * 36 + std::size_t(k) * 12 + std::size_t(p.x)] = std::uint8_t(p.v);
    return b;
}

TEST_F(Despeckle, SpecksInsideAndOutsideCleanedBlocks) {
    struct Case {
        const char* what;
        int size;
        std::vector<Pixel> in, out;
    };
    const Case cases[] = {
        {"a dark speck at row 10 is cleaned", 1, {{5, 10, 10}}, {}},
        {"a dark speck at row 3 is kept", 1, {{5, 3, 10}}, {{5, 3, 10}}},
        {"without size nothing is cleaned", 0, {{5, 10, 10}}, {{5, 10, 10}}},
        {"a 2 x 2 speck needs size 2",
         1,
         {{5, 10, 10}, {6, 10, 10}, {5, 11, 10}, {6, 11, 10}},
         {{5, 10, 10}, {6, 10, 10}, {5, 11, 10}, {6, 11, 10}}},
        {"a 2 x 2 speck goes with size 2", 2, {{5, 10, 10}, {6, 10, 10}, {5, 11, 10}, {6, 11, 10}}, {}},
        // Every frame around the speck holds pixels 30% off: the speck stays.
        {"a frame varying by 30% protects",
         1,
         {{5, 10, 10}, {4, 9, 140}, {6, 11, 140}, {4, 11, 140}, {6, 9, 140}},
         {{5, 10, 10}, {4, 9, 140}, {6, 11, 140}, {4, 11, 140}, {6, 9, 140}}},
        // A speck within 2% of its frame is left.
        {"a pixel 1% off stays", 1, {{5, 10, 198}}, {{5, 10, 198}}},
        // Row 14 ends the second block and starts the third: no square has it inside.
        {"a speck on the row two blocks share stays", 1, {{5, 14, 10}}, {{5, 14, 10}}},
        {"a speck on the row after it is cleaned", 1, {{5, 15, 10}}, {}},
    };
    QEngGenericHeader h = scancorr::image(8, 3, 0, 12, 22);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args a;
        if (c.size > 0) a.ints("size:i", {c.size});
        optest::expect_feeds(optest::Op("despeckle", a), {optest::Input{optest::hs(h), grey_page(c.in)}},
                             grey_page(c.out));
    }
}

TEST_F(Despeckle, Refusals) {
    struct Case {
        const char* what;
        unsigned depth, parts;
        void (*spoil)(QEngGenericHeader&);
        const char* message;
    };
    const Case cases[] = {
        {"16 bits", 16, 3, nullptr, "QE-04: QEngDespeckle: Input image must have three 8-bit image parts."},
        {"one part", 8, 1, nullptr, "QE-04: QEngDespeckle: Input image must have three 8-bit image parts."},
        {"pixel stream", 8, 3, [](QEngGenericHeader& g) { g.type = QENG_HDR_TYPE_PIXELSTREAM; },
         "QE-04: Image is non-QEngine type"},
        {"pixel interleave", 8, 3, [](QEngGenericHeader& g) { g.interleave = QENG_INTERLEAVE_PIXEL; },
         "QE-04: QEngDespeckle: Input image must be scanline interleaved."},
        {"compressed", 8, 3, [](QEngGenericHeader& g) { g.compression = 1; },
         "QE-04: QEngDespeckle: Input image must be uncompressed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader g = scancorr::image(c.depth, c.parts, 0, 8, 4);
        if (c.spoil != nullptr) c.spoil(g);
        const Outcome r = optest::run(optest::Op("despeckle"), optest::Input{optest::hs(g), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    QEngGenericHeader h = scancorr::image(8, 3, 0, 8, 4);
    const Outcome two =
        optest::run(optest::Op("despeckle"), {optest::Input{optest::hs(h), {}}, optest::Input{optest::hs(h), {}}}, 0);
    EXPECT_EQ(two.message, "QE-120: QEngDespeckle: Expected 1 input header but got 2.");
    EXPECT_EQ(
        optest::run(optest::Op("despeckle", optest::Args(optest::flag("size:i"))), optest::Input{optest::hs(h), {}}, 0)
            .message,
        "QE-02: QEngDespeckle: Error parsing arguments.");
}

TEST_F(Despeckle, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(1);
    QEngGenericHeader h = scancorr::image(8, 3, 0, unsigned(c.number("width")), unsigned(c.number("lines")));
    const optest::Walk w = optest::walk_allocations(despeckle(c), {optest::Input{optest::hs(h), c.bytes("in")}}, 7);
    EXPECT_GT(w.failed, 3);
}

}  // namespace
