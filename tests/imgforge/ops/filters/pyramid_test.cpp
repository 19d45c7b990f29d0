// pyramid run by name through the operation test kit: sizes 3 to 15, 8 and 16 bits, masks,
// tag filtering of a 16-bit image with an 8-bit tag plane, images smaller than the kernel,
// lines wide enough for the vector unit's steps, with edge blocks of every shape, and images
// taller than its groups of rows against the NumPy model of the two truncating passes (pyramid_model.py), in every feed; the first and last lines worked by
// hand; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter_images.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_io.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using filterimages::Image;
using filterimages::ints;

// Drives the pyramid operation through the engine by name and compares its rows or its refusal
// text with the expected ones. The model's cases are loaded once and turned into arguments by one
// helper, so the comparison and the allocation walk use the same data. Bad headers and sizes must
// fail at init, while bad chunks need a state that has started, so that test builds its argument
// words and chunk by hand.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/pyramid_model.py");
    return cases;
}

// A case without size or omegatag leaves that argument out altogether, which is how the
// operation's own defaults get tested.
optest::Args case_args(const optest::Case& c) {
    optest::Args a;
    if (c.has("size")) a.ints("size:ii", ints(c.numbers("size")));
    if (c.has("omegatag")) a.text("omegatag:s", c.at("omegatag"));
    return a;
}

class Pyramid : public optest::EngineTest {};

TEST_F(Pyramid, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // The exact count stops an empty or cut-short model run from passing, since the loop would
    // then check little or nothing. It has to change together with the model's list.
    ASSERT_EQ(cases.size(), 35u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(c);
        optest::expect_feeds(optest::Op("pyramid", case_args(c)), {optest::Input{in.get(), c.bytes("in")}},
                             c.bytes("out"));
    }
}

TEST_F(Pyramid, FirstAndLastLinesByHand) {
    Image in(8, 1, 3, 3);
    const Bytes rows = {90, 30, 0, 60, 0, 30, 0, 120, 210};
    const Outcome r = optest::expect_feeds(optest::Op("pyramid"), {optest::Input{in.get(), rows}}, nullptr);
    // Across: H = floor((2 s0 + s1) / 3) at the left edge, the mirror at the right.
    const int h0 = (2 * 90 + 30) / 3, h1 = (2 * 60 + 0) / 3;
    // h0 is 210 / 3 = 70 and h1 is 120 / 3 = 40, so the corner is (140 + 40) / 3 = 60. The divisor
    // 3 is the sum of the two weights, 2 and 1.
    EXPECT_EQ(r.rows()[0], (2 * h0 + h1) / 3);
    const int g0 = (2 * 210 + 120) / 3, g1 = (2 * 30 + 0) / 3;
    // g0 is 540 / 3 = 180 and g1 is 60 / 3 = 20, which gives 380 / 3, cut to 126 where rounding
    // would give 127.
    EXPECT_EQ(r.rows()[8], (2 * g0 + g1) / 3);
}

TEST_F(Pyramid, Refusals) {
    const std::string size_text = "QE-02: QEngPyramid:  Filter size must greater than or equal to 3 and odd.";
    struct Case {
        const char* what;
        unsigned depth;
        std::vector<int> size;
        std::string message;
    };
    // A tent of size 363 rises to 182 and its weights add up to 182 x 182 = 33124; times 65535
    // that is 2170781340, above the 2147483647 that 31 bits hold. Size 361 would still fit, at 181
    // x 181 x 65535 = 2146992135.
    const Case cases[] = {
        {"size 4 3", 8, {4, 3}, size_text},
        {"size 1 3", 8, {1, 3}, size_text},
        {"size 3 -3", 8, {3, -3}, size_text},
        {"a tent whose sums pass 31 bits", 16, {363, 3}, "QE-02: QEngPyramid:  Filter size is too large for the sample depth."},
        {"4 bits", 4, {3, 3}, "QE-04: QEngPyramid: Image must have a bit depth of 8 or 16 bits."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(c.depth, 1, 8, 2);
        optest::Args a;
        a.ints("size:ii", c.size);
        const Outcome r = optest::run(optest::Op("pyramid", a), optest::Input{in.get(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    Image mixed(8, 2, 8, 2);
    mixed.h.bitsPerSample[1] = 16;
    EXPECT_EQ(optest::run(optest::Op("pyramid"), optest::Input{mixed.get(), {}}, 0).message,
              "QE-04: QEngPyramid: All image channels must contain the same bit depth.");
    Image omega(16, 1, 8, 2, QENG_INTERLEAVE_SCANLINE, 0, 1);
    // The extra part has the image's own depth here and is still refused, because a tag plane must
    // be 8 bits whatever the image is.
    omega.h.bitsPerSample[1] = 16;
    EXPECT_EQ(optest::run(optest::Op("pyramid"), optest::Input{omega.get(), {}}, 0).message,
              "QE-04: QEngPyramid: Omega channels must have a bit depth of 8 bits.");
    Image pixel(8, 3, 8, 2);
    pixel.h.interleave = QENG_INTERLEAVE_PIXEL;
    EXPECT_EQ(optest::run(optest::Op("pyramid"), optest::Input{pixel.get(), {}}, 0).message,
              "QE-04: QEngPyramid: Input image must be scanline interleaved.");
    Image packed(8, 1, 8, 2);
    packed.h.compression = 1;
    EXPECT_EQ(optest::run(optest::Op("pyramid"), optest::Input{packed.get(), {}}, 0).message,
              "QE-04: QEngPyramid: Input image must be uncompressed.");
    Image flat(8, 1, 8, 2);
    flat.h.dimCount = 1;
    EXPECT_EQ(optest::run(optest::Op("pyramid"), optest::Input{flat.get(), {}}, 0).message,
              "QE-04: QEngPyramid: Expected two-dimensional image.");
    // Two headers.
    Image a(8, 1, 8, 2), b(8, 1, 8, 2);
    const Outcome two = optest::run(optest::Op("pyramid"), {optest::Input{a.get(), {}}, optest::Input{b.get(), {}}}, 0);
    EXPECT_EQ(two.message, "QE-120: QEngPyramid:  Expected 1 headers but got 2.");
}

// Chunks that do not hold their lines, or pass the image's end, fail the call.
TEST_F(Pyramid, BadChunksAreRefused) {
    struct Case {
        const char* what;
        int lines, bytes;
        const char* message;
    };
    // A line is 8 bytes, so 2 lines need 16 and 9 are too few. In the last case the bytes do agree
    // with the lines, 3 x 8 = 24, which leaves the image's height as the reason to fail.
    const Case cases[] = {
        {"fewer bytes than lines", 2, 9, "QE-121: QEngPyramid:  Error getting input chunk."},
        {"negative lines", -1, 0, "QE-121: QEngPyramid:  Error getting input chunk."},
        {"more lines than the image", 3, 24, "QE-121: QEngPyramid: The chunk passes the image's 2 lines."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(8, 1, 8, 2);
        QEngHeaderStruct* list[2] = {in.get(), nullptr};
        const optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0,
                                    QENG_ARGV_END};
        QEngState* st = nullptr;
        ASSERT_EQ(QEngCallInitByName("pyramid", const_cast<QEngWord*>(argv.data()), &st), 1);
        std::vector<unsigned char> data(32, 7);
        QEngChunk* chunk = st->inChunks[0];
        *chunk = QEngChunk{};
        chunk->data = data.data();
        chunk->lines = c.lines;
        chunk->bytes = c.bytes;
        EXPECT_EQ(QEngCallProcess(st), 0);
        // The message is fetched through the state, so it has to be compared before the state is
        // ended.
        EXPECT_STREQ(QEngGetErrorMsg(st), c.message);
        QEngCallEnd(st);
    }
}

TEST_F(Pyramid, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(0);
    Image in(c);
    const optest::Walk w =
        optest::walk_allocations(optest::Op("pyramid", case_args(c)), {optest::Input{in.get(), c.bytes("in")}}, 3);
    // At least three failures must be counted, or the walk could pass having tried next to
    // nothing.
    EXPECT_GT(w.failed, 2);
}

}  // namespace
