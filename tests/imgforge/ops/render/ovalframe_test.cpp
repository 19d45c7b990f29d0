// The ovalframe operation against its NumPy model (ovalframe_model.py, float tables as
// the operation keeps them) within 1 per sample, grey and RGB in both interleaves and
// every feed: defaults, thickness given both ways, "fthickness" 0.6 (no image left), own
// colours, an input mask, an extra plane, "retainmask"; the matte's noise against a
// Python model of the generator in a fresh process, and two runs differing; the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "render_testing.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// One case, filled in by position in the table below, so the order of the members matters. A
// thickness of -1 or an empty list means the argument is left out for both the operation and the
// model. Thousandths let the model receive a whole number: 150 stands for 0.15.
struct Oval {
    const char* what;
    unsigned image = 3, mask = 0, extra = 0;
    int fthickness = -1, thickness = -1;  // thousandths; pixels
    std::vector<int> frcolor = {}, bgcolor = {};
    bool retain = false;
};

// No row sets both thicknesses, because the operation refuses the pair. The case with colours
// gives frcolor two values for three image samples, so it also covers a list shorter than the
// image.
const Oval ovals[] = {
    {"defaults, RGB"},
    {"defaults, grey", 1},
    {"fthickness 0.6 leaves no image", 3, 0, 0, 600},
    {"fthickness 0.2 with colours", 3, 0, 0, 200, -1, {10, 250}, {0, 90, 200}},
    {"thickness 9", 1, 0, 0, -1, 9},
    {"an input mask and an extra sample", 3, 1, 1, 150},
    {"retainmask", 3, 0, 0, 100, -1, {}, {}, true},
    {"retainmask over a masked image", 1, 1, 0, 100, -1, {}, {}, true},
};

optest::Args args_of(const Oval& o) {
    // The arguments hold only the address of a double. Each value has its own heap block, so the
    // address stays good when the vector grows and after this function returns.
    static std::vector<std::unique_ptr<double>> held;
    optest::Args a;
    if (o.fthickness >= 0) {
        held.push_back(std::make_unique<double>(o.fthickness / 1000.0));
        a.raw({reinterpret_cast<QEngWord>("fthickness:f"), reinterpret_cast<QEngWord>(held.back().get()), 0});
    }
    if (o.thickness >= 0) a.ints("thickness:i", {o.thickness});
    if (!o.frcolor.empty()) a.ints("frcolor:#i", o.frcolor);
    if (!o.bgcolor.empty()) a.ints("bgcolor:#i", o.bgcolor);
    if (o.retain) a.flag("retainmask:");
    return a;
}

// Builds the header the model's case describes. Sample counts and depths must be in place before
// the line sizes are computed, and the caller frees h.rest once its runs are done.
QEngGenericHeader header_of(const Oval& o, int interleave, unsigned width, unsigned lines) {
    QEngGenericHeader h = optest::raster(8, o.image, width, lines, interleave);
    h.maskParts = o.mask;
    h.extraParts = o.extra;
    for (unsigned p = 0; p < o.image + o.mask + o.extra; ++p) h.bitsPerSample[p] = 8;
    h.photometry = o.image == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    // raster() sized the lines for the image samples alone, so the sizes are cleared and worked
    // out again with the mask and extra samples.
    for (auto& b : h.bytesPerLine) b = 0;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

void put_list(optest::Case& c, const char* key, const std::vector<int>& v) {
    // An empty list leaves the key out altogether, so that the model falls back on its default
    // colours and does not see a list of no values.
    if (!v.empty()) c.set(key, std::vector<long>(v.begin(), v.end()));
}

class OvalFrame : public optest::EngineTest {};

TEST_F(OvalFrame, AgainstTheNumPyModel) {
    constexpr unsigned width = 61, lines = 43;
    for (int interleave : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
        std::vector<optest::Case> cases;
        // Each interleave has its own fixed seed, so the rows differ between the two rounds but
        // repeat from run to run.
        std::mt19937 rng(unsigned(interleave) + 11);
        for (const Oval& o : ovals) {
            optest::Case c;
            c.set("name", std::string(o.what) + (interleave == QENG_INTERLEAVE_PIXEL ? ", pixel" : ", scanline"));
            c.set("width", long(width));
            c.set("lines", long(lines));
            c.set("image", long(o.image));
            c.set("mask", long(o.mask));
            c.set("extra", long(o.extra));
            c.set("interleave", long(interleave));
            if (o.fthickness >= 0) c.set("fthickness", long(o.fthickness));
            if (o.thickness >= 0) c.set("thickness", long(o.thickness));
            put_list(c, "frcolor", o.frcolor);
            put_list(c, "bgcolor", o.bgcolor);
            c.set("retainmask", o.retain ? 1L : 0L);
            // Every sample is one byte, so both interleaves need the same amount: with a mask and
            // an extra sample, 61 * 43 * 5 = 13115 bytes.
            Bytes rows(std::size_t(width) * lines * (o.image + o.mask + o.extra));
            for (auto& b : rows) b = static_cast<unsigned char>(rng());
            c.put("in", rows);
            cases.push_back(std::move(c));
        }
        cases = rendertest::judged("ovalframe_model.py", cases);
        // Cases and table rows are paired by index below, so the model must return as many as it
        // was given.
        ASSERT_EQ(cases.size(), std::size(ovals));
        for (std::size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(cases[k].name());
            QEngGenericHeader h = header_of(ovals[k], interleave, width, lines);
            const Bytes& want = cases[k].bytes("out");
            // A check function is passed in place of the expected bytes, because the samples may
            // differ by 1. It takes the model's rows by reference and is used only within this
            // call.
            optest::expect_feeds(optest::Op("ovalframe", args_of(ovals[k])), {optest::Input{optest::hs(h), cases[k].bytes("in")}},
                                 [&](const Outcome& r) {
                                     // The loop below indexes both buffers by the same position,
                                     // so a different length has to end the check first.
                                     ASSERT_EQ(r.rows().size(), want.size());
                                     int off = 0;
                                     // With 100 expected, 99 to 101 pass and 102 is counted.
                                     // Counting gives one failure for the whole image where a
                                     // check on each sample could give thousands.
                                     for (std::size_t j = 0; j < want.size(); ++j)
                                         if (std::abs(int(r.rows()[j]) - int(want[j])) > 1) ++off;
                                     EXPECT_EQ(off, 0) << optest::first_difference(r.rows(), want);
                                     // The output has a mask only when "retainmask" asks for one:
                                     // an input mask is dropped without it, and with it the count
                                     // stays at 1.
                                     EXPECT_EQ(r.header().maskParts, ovals[k].retain ? 1u : 0u);
                                 });
            QEHdrFree(h.rest);
        }
    }
}

// The first draws of a process are the generator's from its 33 words: with background
// colour 0 a pixel outside the outer ellipse is its draw (0 to 50), drawn row by row.
TEST(OvalFrameMatte, FirstDrawsOfAFreshProcess) {
    testsupport::TempDir dir;
    const std::string tif = (dir / "o.tif").string();
    std::string err;
    // The operation runs through qerun in its own process because other tests in this program may
    // already have drawn from the generator.
    ASSERT_EQ(testsupport::run(std::string(QERUN_PATH) +
                                   " pattern -constant 0 -dimensions 40 30 : ovalframe -matte -bgcolor 0 : writetif "
                                   "-rawcolor -filename " + tif + " 2>&1",
                               &err),
              0)
        << err;
    // The first draw adds S[12] to S[32]: 39165 + 13055 = 52220, and 52220 * 51 >> 16 is 40, the
    // value expected at the upper left. The index counts down from 32 to 0 and then wraps. Only
    // places near the corners are compared, as they lie outside the ellipse. The last, (29, 39),
    // is draw 1200, so pixels inside the ellipse must use up a draw each as well.
    const std::string check =
        "import sys, tifffile, numpy as np\n"
        "S = [57549, 14509, 18424, 34873, 8944, 47906, 19301, 36213, 3532, 47031, 64993, 5378, 39165, 15764, 14615,\n"
        "     35365, 52557, 26302, 15644, 28665, 44588, 32762, 11428, 62027, 59539, 39095, 46317, 52229, 18816, 17349,\n"
        "     51510, 45725, 13055]\n"
        "k = 33\n"
        "draws = []\n"
        "for _ in range(40 * 30):\n"
        "    k -= 1\n"
        "    S[k] = (S[k] + S[(k - 20) % 33]) % 65536\n"
        "    draws.append((S[k] * 51) >> 16)\n"
        "    k = 33 if k == 0 else k\n"
        "a = tifffile.imread('" + tif + "')\n"
        "n = np.array(draws).reshape(30, 40)\n"
        "corners = [(0, 0), (0, 39), (29, 0), (29, 39), (1, 1), (0, 5), (5, 0)]\n"
        "bad = [(y, x, int(a[y, x]), int(n[y, x])) for y, x in corners if int(a[y, x]) != int(n[y, x])]\n"
        "print(bad)\n"
        "sys.exit(1 if bad else 0)\n";
    // The script is run from a file, so its quotes and brackets never pass through the shell.
    const std::string script = (dir / "check.py").string();
    testsupport::write_file(script, std::vector<unsigned char>(check.begin(), check.end()));
    std::string verdict;
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script + " 2>&1", &verdict), 0) << verdict;
}

// Both runs get the same operation and the same 40 x 30 grey input, so only the noise can tell
// them apart. They would come out equal if each run started the generator again from the same
// words.
TEST_F(OvalFrame, MatteRunsDiffer) {
    QEngGenericHeader h = header_of(Oval{"grey", 1}, QENG_INTERLEAVE_SCANLINE, 40, 30);
    const optest::Op op("ovalframe", optest::Args().flag("matte:"));
    const Outcome a = optest::run(op, optest::Input{optest::hs(h), Bytes(1200, 77)}, 0);
    const Outcome b = optest::run(op, optest::Input{optest::hs(h), Bytes(1200, 77)}, 0);
    // Freed ahead of the ASSERT, which would otherwise leave the test before reaching it.
    QEHdrFree(h.rest);
    ASSERT_TRUE(a.ok() && b.ok()) << a.message << b.message;
    EXPECT_NE(a.rows(), b.rows());
}

TEST_F(OvalFrame, Refusals) {
    struct Refusal {
        unsigned bits;
        int photometry, interleave;
        optest::Args args;
        const char* message;
    };
    // Each row is meant to trip one check: depth, photometry, then interleave.
    const Refusal refusals[] = {
        {16, QENG_COLOR_GRAY_LINEAR, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Input image must be 8 bpp"},
        {8, QENG_COLOR_CMYK_LINEAR, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Photometry must be graylinear, rgblinear, or bgrlinear."},
        {8, QENG_COLOR_RGB_LINEAR, QENG_INTERLEAVE_FRAME, {}, "QE-04: Image is not scanline or pixel interleaved"},
    };
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(f.message);
        // The frame row is built as scanline and relabelled two lines further down, so raster() is
        // never asked to lay out frame interleave.
        QEngGenericHeader h = optest::raster(f.bits, f.photometry == QENG_COLOR_CMYK_LINEAR ? 4 : 1, 10, 5,
                                             f.interleave == QENG_INTERLEAVE_FRAME ? QENG_INTERLEAVE_SCANLINE : f.interleave);
        h.photometry = unsigned(f.photometry);
        h.interleave = unsigned(f.interleave);
        // 400 bytes are enough for every row; the largest, CMYK, needs 10 * 5 * 4 = 200.
        const Outcome r = optest::run(optest::Op("ovalframe", f.args), optest::Input{optest::hs(h), Bytes(400, 0)}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, f.message);
    }
    std::string err;
    // Here the arguments are given as qerun options. The exit status must be nonzero, and the
    // message is searched for because the captured text may hold other output too.
    EXPECT_NE(testsupport::run(std::string(QERUN_PATH) +
                                   " pattern -constant 9 -dimensions 8 8 : ovalframe -thickness 2 -fthickness .1 2>&1",
                               &err),
              0);
    EXPECT_NE(err.find("QE-02: Can't specify both thickness and fthickness."), std::string::npos) << err;
}

}  // namespace
