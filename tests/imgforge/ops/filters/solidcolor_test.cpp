// solidcolor run by name through the operation test kit: 1- and 8-bit masks, both
// interleaves, given, repeated and default colours and the conversion pipeline's three
// forms against the NumPy model in solidcolor_model.py, in every feed; the output header;
// the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The model is run once, on first use, and its cases are kept for all the tests below.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/solidcolor_model.py");
    return cases;
}

// Builds one image part plus samples - 1 mask parts, so samples must be at least 1 or the unsigned
// subtraction wraps. For example, samples 3 gives maskParts 2 and sets the depth at indices 1 and
// 2. The byte counts are filled in last because they depend on the parts and depths set before.
QEngGenericHeader mask_header(unsigned bits, unsigned samples, unsigned width, unsigned lines, int interleave) {
    QEngGenericHeader h = optest::raster(bits, 1, width, lines, interleave);
    h.maskParts = samples - 1;
    for (unsigned k = 1; k < samples; ++k) h.bitsPerSample[k] = bits;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

optest::Op solidcolor(const optest::Case& c) {
    optest::Args a;
    a.text("space:s", c.at("space"));
    // A case without colours leaves the argument out altogether, which is how the default colours
    // are reached.
    if (c.has("colors")) {
        std::vector<int> v;
        for (long x : c.numbers("colors")) v.push_back(int(x));
        a.ints("colors:#i", v);
    }
    // The flag takes no value, so its presence alone turns inversion on.
    if (c.number("invert") != 0) a.flag("invert:");
    return optest::Op("solidcolor", a);
}

class SolidColor : public optest::EngineTest {};

TEST_F(SolidColor, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // An exact count, so a case lost from or added to the model shows up here.
    ASSERT_EQ(cases.size(), 14u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = mask_header(unsigned(c.number("bits")), unsigned(c.number("inparts")),
                                          unsigned(c.number("width")), unsigned(c.number("lines")),
                                          int(c.number("interleave")));
        const Outcome r = optest::expect_feeds(solidcolor(c), {optest::Input{optest::hs(h), c.bytes("in")}},
                                               c.bytes("out"));
        const QEngGenericHeader& o = r.header();
        EXPECT_EQ(o.imageParts, unsigned(c.number("parts")));
        EXPECT_EQ(o.maskParts, 1u);
        EXPECT_EQ(o.extraParts, 0u);
        EXPECT_EQ(o.photometry, QEngStr2Clr(c.at("space").c_str()));
        // The bound is inclusive to take in the mask sample after the image parts: with three
        // parts, indices 0 to 3. The output is 8-bit even when the input mask has 1 bit.
        for (unsigned k = 0; k <= o.imageParts; ++k) EXPECT_EQ(o.bitsPerSample[k], 8u) << k;
        EXPECT_EQ(o.interleave, int(c.number("interleave")));
        EXPECT_EQ(o.minimumChunk, optest::line_bytes(o));
    }
}

TEST_F(SolidColor, Refusals) {
    struct Case {
        const char* what;
        unsigned bits;
        const char* space;
        std::vector<int> colors;
        const char* message;
    };
    // In {1, 256} the first value is valid, which shows that later entries are checked too and
    // that the message names the offending one.
    const Case cases[] = {
        {"4-bit mask", 4, "rgb", {}, "QE-04: Image must have a bit depth of 1 or 8 bits."},
        {"unknown space", 1, "nosuchspace", {}, "QE-02: Unknown or unusable colour space \"nosuchspace\"."},
        {"palette space", 1, "BuildMap", {}, "QE-02: Unknown or unusable colour space \"BuildMap\"."},
        {"colour above 255", 1, "rgb", {1, 256}, "QE-02: Colour value 256 is outside 0 to 255."},
        {"negative colour", 8, "gray", {-1}, "QE-02: Colour value -1 is outside 0 to 255."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = mask_header(c.bits, 1, 8, 2, QENG_INTERLEAVE_SCANLINE);
        optest::Args a;
        a.text("space:s", c.space);
        // Cases without colours omit the argument, leaving the depth or the space as the only
        // cause for refusal.
        if (!c.colors.empty()) a.ints("colors:#i", c.colors);
        const Outcome r = optest::run(optest::Op("solidcolor", a), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    QEngGenericHeader flat = mask_header(8, 1, 8, 2, QENG_INTERLEAVE_SCANLINE);
    // Changed after the header is complete, so the dimension count is the only thing wrong with
    // it.
    flat.dimCount = 1;
    const Outcome r = optest::run(optest::Op("solidcolor"), optest::Input{optest::hs(flat), {}}, 0);
    EXPECT_EQ(r.message, "QE-04: Expected two-dimensional image");
}

TEST_F(SolidColor, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(0);
    // Depth, sample count and interleave are fixed here and not read from the case, so the model's
    // first case has to stay a 1-bit, single-sample mask with interleave 0.
    QEngGenericHeader h = mask_header(1, 1, unsigned(c.number("width")), unsigned(c.number("lines")), 0);
    const optest::Walk w = optest::walk_allocations(solidcolor(c), {optest::Input{optest::hs(h), c.bytes("in")}}, 2);
    // Requires that several allocations really were made to fail.
    EXPECT_GT(w.failed, 2);
}

}  // namespace
