// sgm run by name through the operation test kit: the chain it starts, as wrappers
// registered over the six operations it binds by name record it (a cielab input without
// conversions; sRGB to cielab and back; the L* curve once, ahead of the branch, and the
// profile once), each output equal to the recorded operations run one after another
// (icc on the Lab stream, hpf over the mapped and the untouched copy) in every feed, with
// an abstract profile Little CMS makes, and over the colour sample scan; the init
// messages, one table; every allocation failure.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "colour_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "recording_wrappers.h"
#include "sample_scan.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

enum { w_gamma, w_change, w_trc, w_branch, w_icc, w_hpf, wrapped };
const char* const wrapped_names[wrapped] = {"gamma", "changespace", "trc", "nbranch", "icc", "hpf"};

// What the wrapped operations start themselves is not sgm's chain.
class Wrappers : public colourtest::RecordingWrappers {
public:
    Wrappers() : RecordingWrappers({wrapped_names, wrapped_names + wrapped}) {}
};

std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (const standin::Call& c : standin::take_calls())
        out.push_back(c.op + (c.args.empty() || c.args[0].empty() ? "" : ": " + c.args[0]));
    return out;
}

// An abstract Lab-to-Lab profile (lightness, contrast, hue and saturation moved), so that
// icc keeps the Lab stream's layout.
struct AbstractProfile {
    testsupport::TempDir dir;
    std::string path;
    AbstractProfile() {
        path = (dir / "bchsw.icc").string();
        cmsHPROFILE p = cmsCreateBCHSWabstractProfile(17, 8, 1.3, 40, 25, 5000, 5000);
        cmsSaveProfileToFile(p, path.c_str());
        cmsCloseProfile(p);
    }
};

// A "#f" entry: one word a value, the values living to the program's end.
optest::Words reals(const char* spec, std::vector<double> v) {
    static std::deque<std::vector<double>> held;
    held.push_back(std::move(v));
    optest::Words w = {reinterpret_cast<QEngWord>(spec)};
    for (const double& d : held.back()) w.push_back(reinterpret_cast<QEngWord>(&d));
    w.push_back(0);
    return w;
}

// A curve text for trc: L* raised in the shadows.
std::string lstar_curve() {
    std::string t;
    for (int k = 0; k < 256; ++k) {
        const int v = k < 128 ? k + k / 4 : k;
        t += (k ? "," : "") + std::to_string(v) + " " + std::to_string(v);
    }
    return t;
}

struct Step {
    std::string op;
    optest::Args args;
    std::string text;  // as recorded
};

struct ChainCase {
    const char* name;
    int photometry;
    optest::Args args;
    std::vector<Step> before;  // ahead of the branch, in order
    optest::Args hpf;
    std::string hpf_text;
    std::vector<Step> after;   // the last conversion, when there is one
};

// Runs one step over an image, whole, keeping its output header.
Outcome run_step(const std::string& op, const optest::Args& a, QEngHeaderStruct* h, const Bytes& rows) {
    optest::RunOptions keep;
    keep.copy_headers = true;
    Outcome r = optest::run(optest::Op(op, a), optest::Input{h, rows}, 0, keep);
    EXPECT_TRUE(r.ok()) << op << ": " << r.message;
    return r;
}

class Sgm : public optest::EngineTest {};

TEST_F(Sgm, ChainAndItsOutput) {
    AbstractProfile profile;
    const std::string curve = lstar_curve();
    const std::string icc_text = "icc: iccfile=" + profile.path;
    const auto change = [](const char* to) {
        return Step{"changespace", optest::Args().text("outspace:s", to).flag("precise:"),
                    std::string("changespace: outspace=") + to + "; precise"};
    };
    const std::vector<ChainCase> cases = {
        {"cielab input: no conversions", QENG_COLOR_CIELAB, optest::Args(), {}, optest::Args(), "hpf", {}},
        {"sRGB to cielab and back", QENG_COLOR_SRGB, optest::Args(), {change("cielab")}, optest::Args(), "hpf",
         {change("sRGB")}},
        {"lstar once ahead of the branch, gamma, sizes, gains, an output space",
         QENG_COLOR_RGB_LINEAR,
         optest::Args()
             .text("lstar:s", curve)
             .raw(reals("gamma:#f", {1.4}))
             .ints("size:#i", {3, 9, 5})
             .raw(reals("gain:#f", {2.0, 1.5}))
             .text("outspace:s", "sRGB"),
         {Step{"gamma", optest::Args().raw(reals("gamma:#f", {1.4})), "gamma: gamma=1.4"},
          change("cielab"), Step{"trc", optest::Args().texts("trc:#s", {curve}), "trc: trc=" + curve}},
         optest::Args().ints("size:#i", {3, 9, 5}).raw(reals("gain:#f", {2.0, 1.5})),
         "hpf: size=3 9 5; gain=2 1.5",
         {change("sRGB")}},
        {"cielab asked for: no last step", QENG_COLOR_GRAY_LINEAR, optest::Args().text("outspace:s", "cielab"),
         {change("cielab")}, optest::Args(), "hpf", {}},
    };
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    constexpr unsigned W = 33, H = 21;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned parts = unsigned(QEngGetImageParts(c.photometry));
        colourtest::Raster in(c.photometry, 8, parts, 0, QENG_INTERLEAVE_SCANLINE, W, H);
        const Bytes rows = colourtest::noise(std::size_t(W) * H * parts, 108);
        optest::Args args = c.args;
        args.text("profile:s", profile.path);
        standin::take_calls();
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome got = optest::run(optest::Op("sgm", args), optest::Input{in.get(), rows}, 0, keep);
        ASSERT_TRUE(got.ok()) << got.message;
        std::vector<std::string> want;
        for (const Step& s : c.before) want.push_back(s.text);
        want.insert(want.end(), {"nbranch: copies=2", icc_text, c.hpf_text});
        for (const Step& s : c.after) want.push_back(s.text);
        EXPECT_EQ(recorded(), want);

        // The same operations one after another.
        std::vector<Outcome> keepers;
        QEngHeaderStruct* h = in.get();
        Bytes lab = rows;
        for (const Step& s : c.before) {
            keepers.push_back(run_step(s.op, s.args, h, lab));
            lab = keepers.back().rows();
            h = keepers.back().outputs[0].copy.get();
        }
        const Outcome mapped = run_step("icc", optest::Args().texts("iccfile:#s", {profile.path}), h, lab);
        optest::RunOptions o;
        o.copy_headers = true;
        Outcome detail = optest::run(optest::Op("hpf", c.hpf), {{mapped.outputs[0].copy.get(), mapped.rows()}, {h, lab}}, 0, o);
        ASSERT_TRUE(detail.ok()) << detail.message;
        Bytes want_rows = detail.rows();
        QEngHeaderStruct* last = detail.outputs[0].copy.get();
        for (const Step& s : c.after) {
            keepers.push_back(run_step(s.op, s.args, last, want_rows));
            want_rows = keepers.back().rows();
            last = keepers.back().outputs[0].copy.get();
        }
        standin::take_calls();
        EXPECT_NE(mapped.rows(), lab);  // the profile changes the colours
        EXPECT_EQ(optest::first_difference(got.rows(), want_rows), "");
        EXPECT_EQ(got.outputs[0].copy->photometry, last->photometry);
        optest::expect_feeds(optest::Op("sgm", args), {{in.get(), rows}}, got.rows());
        standin::take_calls();
    }
}

// The colour sample scan as sRGB, against changespace, icc, hpf and changespace run one
// after another.
TEST_F(Sgm, SampleScan) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("djpeg");
    const colourtest::SampleScan scan = colourtest::colour_sample_scan();
    ASSERT_TRUE(scan.ok());
    AbstractProfile profile;
    colourtest::Raster in(QENG_COLOR_SRGB, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, scan.width, scan.lines);
    const Outcome lab = run_step("changespace", optest::Args().text("outspace:s", "cielab").flag("precise:"), in.get(),
                                 scan.planes);
    QEngHeaderStruct* lh = lab.outputs[0].copy.get();
    optest::RunOptions o;
    o.copy_headers = true;
    // Fed whole: icc bridges the D65 stream in one chunk.
    const Outcome mapped = optest::run(optest::Op("icc", optest::Args().texts("iccfile:#s", {profile.path})),
                                       optest::Input{lh, lab.rows()}, 0, o);
    ASSERT_EQ(mapped.rows().size(), lab.rows().size()) << mapped.message;
    const Outcome detail =
        optest::run(optest::Op("hpf"), {{mapped.outputs[0].copy.get(), mapped.rows()}, {lh, lab.rows()}}, 0, o);
    ASSERT_TRUE(detail.ok()) << detail.message;
    const Outcome back = run_step("changespace", optest::Args().text("outspace:s", "sRGB").flag("precise:"),
                                  detail.outputs[0].copy.get(), detail.rows());
    optest::expect_feeds(optest::Op("sgm", optest::Args().text("profile:s", profile.path)), {{in.get(), scan.planes}},
                         back.rows());
}

TEST_F(Sgm, InitMessages) {
    AbstractProfile profile;
    colourtest::Raster lab(QENG_COLOR_CIELAB, 8, 3, 0, QENG_INTERLEAVE_SCANLINE);
    colourtest::Raster deep(QENG_COLOR_CIELAB, 16, 3, 0, QENG_INTERLEAVE_SCANLINE);
    const optest::Args with_profile = optest::Args().text("profile:s", profile.path);
    struct M {
        const char* name;
        optest::Args args;
        std::vector<QEngHeaderStruct*> inputs;
        std::string message;
    };
    const std::vector<M> table = {
        {"no profile", optest::Args(), {lab.get()}, "QE-02: QEngSGM:  profile file option is required."},
        {"no input", with_profile, {}, "QE-120: QEngSGM:  Requires input headers."},
        {"two headers", with_profile, {lab.get(), lab.get()}, "QE-120: QEngSGM:  Expected 1 headers but got 2."},
        {"16 bits", with_profile, {deep.get()}, "QE-04: QEngSGM:  Only 8 bit images are supported."},
        {"a missing profile file", optest::Args().text("profile:s", "/nonexistent/device.icc"), {lab.get()},
         "QE-10: QEngSGM:  Unable to init QEngicc."},
        {"an unknown output space", optest::Args(with_profile).text("outspace:s", "nonsense"), {lab.get()},
         "QE-10: QEngSGM:  Unable to init QEngChangespace."},
        {"a bad filter size", optest::Args(with_profile).ints("size:#i", {4}), {lab.get()},
         "QE-10: QEngSGM:  Unable to init QEngHPF."},
    };
    for (const M& m : table) {
        SCOPED_TRACE(m.name);
        optest::Words w = m.args.words();
        std::vector<QEngHeaderStruct*> list = m.inputs;
        list.push_back(nullptr);
        if (!m.inputs.empty())
            w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list.data()), 0});
        w.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        EXPECT_EQ(QEngCallInitByName("sgm", w.data(), &st), -1);
        ASSERT_NE(st, nullptr);
        const char* msg = QEngGetErrorMsg(st);
        EXPECT_EQ(std::string(msg ? msg : ""), m.message);
        EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
    }
    standin::Hidden hidden({"nbranch"});
    ASSERT_TRUE(hidden.ok());
    const Outcome r = optest::run(optest::Op("sgm", with_profile), optest::Input{lab.get(), Bytes(40 * 30 * 3)}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-10: QEngSGM:  Unable to init QEngNBranch.");
}

// Over a Lab input without a white point, and over a D65 Lab input, which icc bridges to
// D50 through its own inner changespace; fed whole, the stream comes to icc in chunks of
// more lines than that step gives a call.
TEST_F(Sgm, AllocationFailures) {
    AbstractProfile profile;
    const optest::Args args = optest::Args().text("profile:s", profile.path);
    colourtest::Raster lab(QENG_COLOR_CIELAB, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, 11, 9);
    optest::walk_allocations(optest::Op("sgm", optest::Args(args).text("outspace:s", "sRGB")),
                             {{lab.get(), colourtest::noise(11 * 9 * 3, 5)}}, 4);
    colourtest::Raster d65(QENG_COLOR_CIELAB, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, 11, 40);
    d65.h.rest = QEHdrSetHeaderParam(d65.h.rest, "Photometry", "whitePoint", "D65");
    // icc's inner changespace reports running out of memory while reading the header's
    // white as a bad white point, a fault of its own; sgm tells it as icc's failed start.
    const optest::KnownFaults inner{{"QE-10: QEngSGM:  Unable to init QEngicc."}};
    const optest::Walk w =
        optest::walk_allocations(optest::Op("sgm", args), {{d65.get(), colourtest::noise(11 * 40 * 3, 6)}}, 0, inner);
    EXPECT_GT(w.failed, w.known);
}

}  // namespace
