// tilt against a NumPy model of its coordinate and weight tables written from the rules
// (tilt_model.py): bilinear, nearest at 1 to 8 bits in both interleaves, avg, keepblack and
// togray, the mask rules and the backgrounds; a quarter turn; a flat image stays flat; the
// refusals; the depth step automatic formatting puts in front of each kernel; every
// allocation failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../flow/autoformat_util.h"
#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

// One table of cases drives the comparison with the model: image_of turns a row into a header,
// tilt_args into the operation's arguments, and the same values are written out for the model,
// whose answers are read back and checked against real runs. Table, headers and answers are
// matched by index alone, so their order must stay the same. The remaining tests need no model:
// they check results that can be worked out by hand, exact error texts, the inserted conversion
// nodes and failing allocations.
class Tilt : public EngineTest {};

// A w x h image of image parts at depth, then mask and extra parts (8 bits in scanline
// interleave, the image depth in pixel interleave).
QEngGenericHeader image_of(unsigned depth, unsigned image, unsigned mask, unsigned extra, unsigned w, unsigned h,
                           int interleave) {
    // raster sees only the total number of parts; how they split into image, mask and extra is set
    // afterwards, in that order, so the mask begins at index image.
    QEngGenericHeader hd = raster(depth, image + mask + extra, w, h, interleave);
    hd.imageParts = image;
    hd.maskParts = mask;
    hd.extraParts = extra;
    // In tilt_cases the images with mask or extra parts are all 8 bits deep, so there both
    // branches give 8; the choice matters once a shallower image gets a mask.
    for (unsigned k = image; k < image + mask + extra; ++k) hd.bitsPerSample[k] = interleave == 0 ? 8 : depth;
    // The sizes raster worked out belong to one depth for all parts. They are cleared after the
    // depths change, and filled in again from the final ones.
    for (unsigned& b : hd.bytesPerLine) b = 0;
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_GE(QEngHeaderFillInBytes(hs(hd)), 0);
    return hd;
}

// One row of the comparison. An interleave of 0 is scanline and 1 is pixel; an empty background
// means that the argument is not given at all, which differs from giving 0.
struct TiltCase {
    const char* what;
    const char* kernel;  // bilinear, nn, avg, keepblack, togray
    unsigned depth, image, mask, extra;
    int interleave;
    double angle;
    bool nomask;
    std::vector<int> background;
};

// Angles fall in all four quadrants and have both signs, but none is a multiple of 90; the exact
// quarter turn has its own test. Two background values for three parts are accepted here, whereas
// three values for two parts are refused in Refusals.
const TiltCase tilt_cases[] = {
    {"bilinear grey, mask added", "bilinear", 8, 1, 0, 0, 0, 17, false, {}},
    {"bilinear grey, background", "bilinear", 8, 1, 0, 0, 0, -33, false, {40}},
    {"bilinear grey, nomask", "bilinear", 8, 1, 0, 0, 0, 135, true, {}},
    {"bilinear RGB, pixel interleave", "bilinear", 8, 3, 0, 0, 1, 8, false, {}},
    {"bilinear RGB scanline, two values", "bilinear", 8, 3, 0, 0, 0, 200, false, {10, 20}},
    {"bilinear, input mask kept", "bilinear", 8, 1, 1, 0, 0, 25, false, {}},
    {"bilinear, input mask, nomask", "bilinear", 8, 1, 1, 1, 0, -60, true, {}},
    {"nn 1 bit", "nn", 1, 1, 0, 0, 0, 21, false, {}},
    {"nn 2 bits pixel", "nn", 2, 2, 0, 0, 1, -14, false, {}},
    {"nn 4 bits, background", "nn", 4, 1, 0, 0, 0, 100, false, {9}},
    {"nn 8 bits pixel RGB", "nn", 8, 3, 0, 0, 1, 33, false, {}},
    {"nn 8 bits, mask and extra", "nn", 8, 1, 1, 1, 0, -170, false, {}},
    {"nn 1 bit pixel pair", "nn", 1, 2, 0, 0, 1, 50, true, {}},
    {"avg", "avg", 1, 1, 0, 0, 0, 12, false, {}},
    {"avg, background 1", "avg", 1, 1, 0, 0, 0, -40, false, {1}},
    {"keepblack", "keepblack", 1, 1, 0, 0, 0, 30, false, {}},
    {"togray", "togray", 1, 1, 0, 0, 0, 9, false, {}},
    {"togray, background", "togray", 1, 1, 0, 0, 0, -75, false, {128}},
};

// Bilinear is the default and has no flag of its own, so naming it adds nothing; the other kernels
// become a flag such as "nn:". Nomask and background are likewise left out unless asked for.
Args tilt_args(const char* kernel, double angle, bool nomask, const std::vector<int>& background) {
    char text[64];
    // 17 significant digits are enough to read a double back unchanged. The model's copy of the
    // angle is printed with the same format, so both sides work from the same number.
    std::snprintf(text, sizeof text, "%.17g", angle);
    Args a;
    a.text("angle:s", text);
    if (std::string(kernel) != "bilinear") a.flag((std::string(kernel) + ":").c_str());
    if (nomask) a.flag("nomask:");
    if (!background.empty()) a.ints("background:#i", background);
    return a;
}

TEST_F(Tilt, AgreesWithTheModel) {
    // Odd sizes make lines end inside a byte below 8 bits: 23 pixels of 1 bit take 3 bytes with 1
    // bit to spare, 23 of 4 bits take 12 bytes with 4 to spare.
    const unsigned w = 23, h = 15;
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    unsigned seed = 0;
    for (const TiltCase& t : tilt_cases) {
        // Pushed for every row, so headers[k] belongs to tilt_cases[k] when the answers are
        // checked.
        headers.push_back(image_of(t.depth, t.image, t.mask, t.extra, w, h, t.interleave));
        Case c;
        c.set("name", t.what);
        c.set("kernel", t.kernel);
        c.set("w", long(w));
        c.set("h", long(h));
        c.set("depth", long(t.depth));
        c.set("interleave", long(t.interleave));
        c.set("image", long(t.image));
        c.set("mask", long(t.mask));
        c.set("extra", long(t.extra));
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", t.angle);
        c.set("angle", text);
        c.set("nomask", long(t.nomask));
        std::vector<long> bg(t.background.begin(), t.background.end());
        c.set("background", bg);
        // Computed from the header's line size, not from w, so mask and extra parts and the spare
        // bits at line ends are random too.
        Bytes in = scaletest::random_bytes(line_bytes(headers.back()) * h, ++seed);
        c.put("in", in);
        cases.push_back(c);
    }
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    // The model must have succeeded before its output is read, and the temporary directory has to
    // live until read_cases is done.
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/tilt_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    const std::vector<Case> judged = read_cases(dir / "out");
    // Guards the indexing of tilt_cases and headers by the position of the judged case.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const TiltCase& t = tilt_cases[k];
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        // The lambda holds the checks to make on an outcome. It captures c by reference, which is
        // fine as c outlives the call.
        expect_feeds(Op("tilt", tilt_args(t.kernel, t.angle, t.nomask, t.background)),
                     {Input{hs(headers[k]), c.bytes("in")}}, [&](const Outcome& o) {
                         EXPECT_EQ(long(o.header().dims[0]), c.number("out_w"));
                         EXPECT_EQ(long(o.header().dims[1]), c.number("out_h"));
                         EXPECT_EQ(first_difference(o.rows(), c.bytes("out")), "");
                         EXPECT_TRUE(o.outputs[0].ended);
                     });
    }
}

TEST_F(Tilt, QuarterTurnAndFlatImage) {
    // +90 turns counter-clockwise: H x W, the input's right column becoming the top row.
    // The centres are the integer halves, so at a quarter turn output row 0 maps one step
    // past the input's right edge and takes the background; the top-right pixel starts row 1.
    QEngGenericHeader hd = raster(8, 1, 30, 20);
    const Bytes in = scaletest::random_bytes(600, 4);
    for (const char* kernel : {"bilinear", "nn"}) {
        SCOPED_TRACE(kernel);
        const Outcome o = run(Op("tilt", tilt_args(kernel, 90, true, {})), Input{hs(hd), in}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().dims[0], 20u);
        EXPECT_EQ(o.header().dims[1], 30u);
        for (unsigned j = 0; j < 20; ++j) {
            EXPECT_EQ(o.rows()[j], 0) << j;
            // Output column j comes from input line j, last column: j = 3 reads in[119]. Bilinear
            // is held to the same exact values as nn, because at a quarter turn the samples fall
            // on whole pixels and nothing is blended.
            EXPECT_EQ(o.rows()[20 + j], in[j * 30 + 29]) << j;
        }
    }
    // A flat image stays flat wherever the mask says the pixel lies inside.
    const Bytes flat(600, 173);
    // On a flat image, blending inside must give back 173 at every angle, so a set of weights that
    // does not add up to a whole shows as a different value.
    for (double angle : {3.0, 23.0, -61.0, 145.0}) {
        SCOPED_TRACE(angle);
        const Outcome o = run(Op("tilt", tilt_args("bilinear", angle, false, {})), Input{hs(hd), flat}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        const std::size_t ow = o.header().dims[0];
        long inside = 0;
        for (std::size_t r = 0; r < o.header().dims[1]; ++r)
            for (std::size_t j = 0; j < ow; ++j)
                if (o.rows()[(2 * r + 1) * ow + j] == 255) {
                    ++inside;
                    ASSERT_EQ(o.rows()[2 * r * ow + j], 173) << r << "," << j;
                }
        // The input has 600 pixels. A mask that was mostly empty would skip the comparison above
        // and pass unnoticed, so a good share must count as inside.
        EXPECT_GT(inside, 400);
    }
}

TEST_F(Tilt, Refusals) {
    QEngGenericHeader grey = raster(8, 1, 20, 10), two = raster(8, 2, 20, 10), bits1 = raster(1, 1, 20, 10),
                      bits4 = raster(4, 1, 20, 10), bits16 = raster(16, 1, 20, 10);
    // A null h stands for the missing header. The background cases take the first value too large
    // for the depth: 2 for 1 bit, 16 for 4 bits, 256 for 8 bits. An angle of 0 is answered like no
    // angle.
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    const Refusal cases[] = {
        {"no angle", Args(), hs(grey), "QE-05: An angle must be specified to tilt."},
        {"angle 0", tilt_args("bilinear", 0, false, {}), hs(grey), "QE-05: An angle must be specified to tilt."},
        {"angle no number", Args().text("angle:s", "mirx"), hs(grey), "QE-02: The angle \"mirx\" is not a number."},
        {"no header", tilt_args("bilinear", 5, false, {}), nullptr, "QE-120: Requires only one input header."},
        {"three values for two parts", tilt_args("bilinear", 5, false, {1, 2, 3}), hs(two),
         "QE-10: Background values given are not compatible with image."},
        {"bilinear on 4 bits", tilt_args("bilinear", 5, false, {}), hs(bits4),
         "QE-08: Bi-Linear interpolation only works on 8 bit images."},
        {"avg on 8 bits", tilt_args("avg", 5, false, {}), hs(grey),
         "QE-120: Image must be one bit when using -keepblack, -avg, or -togray."},
        {"nn on 16 bits", tilt_args("nn", 5, false, {}), hs(bits16),
         "QE-04: Nearest neighbour works on 1, 2, 4 and 8 bit images, not 16."},
        {"background 2 on 1 bit", tilt_args("nn", 5, false, {2}), hs(bits1),
         "QE-02: Background value 2 does not fit 1 bits."},
        {"background 16 on 4 bits", tilt_args("nn", 5, false, {16}), hs(bits4),
         "QE-02: Background value 16 does not fit 4 bits."},
        {"background 256 on 8 bits", tilt_args("bilinear", 5, false, {256}), hs(grey),
         "QE-02: Background value 256 does not fit 8 bits."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // The Input is passed even when its header is null, and without pixel data, since each
        // case has to be refused by init.
        const Outcome o = run(Op("tilt", c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

// Each kernel's format line names the depths it works on, so a page reaches it at one of
// them: bilevel and 16-bit pages go to 8 bits for the bilinear default, 16 bits to 8 for
// nearest neighbour, and the 1-bit rules keep their bits.
TEST_F(Tilt, FormattingGivesEachKernelItsDepth) {
    // Hides optest's Case inside this test. The args are bare option names without values, and
    // empty nodes mean that the page must reach the kernel with no conversion in front.
    struct Case {
        unsigned depth;
        std::vector<std::string> args;
        std::vector<std::string> nodes;
    };
    const Case cases[] = {
        {1, {"angle"}, {"0: convert to=8"}},
        {16, {"angle"}, {"0: convert to=8"}},
        {8, {"angle"}, {}},
        {1, {"angle", "nn"}, {}},
        {4, {"angle", "nn"}, {}},
        {16, {"angle", "nn"}, {"0: convert to=8"}},
        {1, {"angle", "avg"}, {}},
        {1, {"angle", "keepblack"}, {}},
        {1, {"angle", "togray"}, {}},
        {8, {"angle", "togray"}, {"0: convert to=1"}},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.depth) + " bits with";
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        // A single grey part without mask or extra, so the depth is the only property of the page
        // that changes between cases.
        aftest::Headers headers({aftest::In{}.parts(1, 0, 0).depth(c.depth).photo(QENG_COLOR_DEVICE_GRAY)});
        aftest::Args a;
        a.qengine = "tilt";
        a.args = c.args;
        const aftest::Built built = aftest::build_nested(headers, a);
        // Stops here on failure, as the node list says something about formatting only if init
        // succeeded.
        ASSERT_EQ(built.init, 1) << built.message;
        EXPECT_EQ(built.nodes, c.nodes);
    }
}

TEST_F(Tilt, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 1, 21, 13);
    // The bilinear kernel without nomask is used on a one-part image, so the walk also covers the
    // run that adds a mask.
    const Walk w = walk_allocations(Op("tilt", tilt_args("bilinear", 31, false, {})),
                                    {Input{hs(hd), scaletest::random_bytes(21 * 13, 8)}}, 5);
    // Makes sure that allocations were really made to fail; otherwise the walk would prove
    // nothing.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
