// threshold run by name through the operation test kit: listed separations, levels given,
// repeated, dropped, past the sample range and by default, windows, 8 and 16 bits against
// OpenCV's binary threshold and NumPy (threshold_model.py), in every feed; the
// pass-through of an image without parts; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The function-local static loads the cases once, on first use, and the tests share them. The
// returned reference stays valid to the end of the program, so callers can keep references to
// single cases.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/threshold_model.py");
    return cases;
}

std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }

// The list gives one depth per plane, image planes first, and what is left over becomes mask
// planes: {8, 4} with image 1 is an 8-bit image plane and a 4-bit mask plane. The list must not be
// empty, and must not be shorter than image, as the unsigned subtraction would wrap. Depths are
// set before the byte counts are filled in from them.
QEngGenericHeader header(const std::vector<int>& depths, unsigned image, unsigned width, unsigned lines) {
    QEngGenericHeader h = optest::raster(unsigned(depths[0]), image, width, lines);
    h.maskParts = unsigned(depths.size()) - image;
    for (std::size_t k = 0; k < depths.size(); ++k) h.bitsPerSample[k] = unsigned(depths[k]);
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

// A key the case lacks leaves its parameter out altogether, which is how the defaults get tested.
// Passing an empty list would be a different call.
optest::Op threshold(const optest::Case& c) {
    optest::Args a;
    if (c.has("levels")) a.ints("levels:#i", ints(c.numbers("levels")));
    if (c.has("separations")) a.ints("separations:#i", ints(c.numbers("separations")));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    return optest::Op("threshold", a);
}

class Threshold : public optest::EngineTest {};

TEST_F(Threshold, AgainstOpenCVAndNumPy) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 14u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = header(ints(c.numbers("depths")), unsigned(c.number("image")), unsigned(c.number("width")),
                                     unsigned(c.number("lines")));
        optest::expect_feeds(threshold(c), {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
    }
}

// The comparison is strict: with level 100, samples 99 and 100 give 0, and 101 gives 255.
TEST_F(Threshold, SampleEqualToTheLevelBecomesZero) {
    QEngGenericHeader h = header({8}, 1, 3, 1);
    optest::Args a;
    a.ints("levels:#i", {100});
    optest::expect_feeds(optest::Op("threshold", a), {optest::Input{optest::hs(h), {99, 100, 101}}}, Bytes{0, 0, 255});
}

TEST_F(Threshold, Refusals) {
    struct Case {
        const char* what;
        std::vector<int> depths;
        std::vector<int> separations;
        const char* message;
    };
    // Separations count from 1 and must ascend, so {2, 1} is refused although both planes exist. A
    // 1-bit plane is refused when listed, while the last message shows that 1 bit is accepted for
    // planes that are not.
    const Case cases[] = {
        {"descending separations", {8, 8}, {2, 1}, "QE-04: Unknown separation"},
        {"a separation past the parts", {8, 8}, {3}, "QE-04: Unknown separation"},
        {"a 1-bit separation listed", {1, 8}, {1}, "QE-04: Image must be 8 or 16 bpp"},
        {"a 4-bit mask part", {8, 4}, {}, "QE-04: Image must be 1, 8 or 16 bpp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = header(c.depths, 1, 8, 2);
        optest::Args a;
        // An empty list stands for a call without the parameter, so the mask case is refused on
        // its depth alone.
        if (!c.separations.empty()) a.ints("separations:#i", c.separations);
        const Outcome r = optest::run(optest::Op("threshold", a), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // Every failing check is reported.
    QEngGenericHeader pix = header({8, 4}, 1, 8, 2);
    // These fields are changed after the header is complete, so two checks fail at once and both
    // messages are expected, joined by a comma. The 4-bit plane, refused on its own above, adds no
    // message here.
    pix.interleave = QENG_INTERLEAVE_PIXEL;
    pix.compression = 1;
    const Outcome r = optest::run(optest::Op("threshold"), optest::Input{optest::hs(pix), {}}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: Image is not uncompressed, QE-04: Image is not in scanline interleave format");
    // A mask alone: no image part to default to.
    QEngGenericHeader mask = header({8}, 0, 8, 2);
    // All planes are mask planes, so with no separations listed there is nothing to process, and
    // init refuses.
    const Outcome m = optest::run(optest::Op("threshold"), optest::Input{optest::hs(mask), {}}, 0);
    EXPECT_EQ(m.message, "QE-02: Separations array is null");
}

TEST_F(Threshold, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(1);
    QEngGenericHeader h = header(ints(c.numbers("depths")), unsigned(c.number("image")), unsigned(c.number("width")),
                                 unsigned(c.number("lines")));
    const optest::Walk w = optest::walk_allocations(threshold(c), {optest::Input{optest::hs(h), c.bytes("in")}}, 3);
    // A walk that made hardly any allocation fail would prove little, so more than two failures
    // are required.
    EXPECT_GT(w.failed, 2);
}

}  // namespace
