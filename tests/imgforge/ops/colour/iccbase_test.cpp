// iccbase against Little CMS's own tools: tificc on the same TIFF with the same profiles
// (two-profile chains, 8 and 16 bits, both interleaves, the precalculation modes and the
// intents), transicc for one-profile chains into the connection space and for Lab input;
// then recognition, pass-through, mapped images and the refusals.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <sstream>
#include <string>
#include <vector>

#include "colour_runner.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"

namespace {

using namespace colourtest;

const std::string icc = "/usr/share/color/icc/";
const std::string srgb = icc + "sRGB.icc";
const std::string cmyk = icc + "ghostscript/default_cmyk.icc";
const std::string gray = icc + "ghostscript/sgray.icc";

class IccBase : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "tiffcp", "tificc", "transicc"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        for (const std::string& p : {srgb, cmyk, gray})
            ASSERT_TRUE(std::filesystem::exists(p)) << p << " (icc-profiles-free, libgs-common)";
        ASSERT_EQ(testsupport::run("convert -seed 3 -size 40x30 plasma: -depth 8 " + at("base.ppm")), 0);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string make(const std::string& name, std::string command) {
        const std::string f = at(name);
        for (std::string::size_type p; (p = command.find("$B")) != std::string::npos;) command.replace(p, 2, at("base.ppm"));
        for (std::string::size_type p; (p = command.find("$F")) != std::string::npos;) command.replace(p, 2, f);
        EXPECT_EQ(testsupport::run(command), 0) << command;
        return f;
    }
    // transicc over the samples (scaled to its units by scale_in), results scaled back.
    std::vector<int> transicc(const std::string& args, const std::vector<int>& in, unsigned channels, double scale_in,
                              double offset_in, const std::vector<double>& scale_out, const std::vector<double>& offset_out) {
        std::ostringstream text;
        for (std::size_t i = 0; i < in.size(); ++i)
            text << (in[i] * scale_in + (i % channels == 0 ? 0 : offset_in)) << ((i + 1) % channels == 0 ? "\n" : " ");
        const std::string input = at("transicc.in");
        const std::string s = text.str();
        testsupport::write_file(input, Bytes(s.begin(), s.end()));
        std::string out;
        EXPECT_EQ(testsupport::run("transicc -n " + args + " < " + input + " 2>/dev/null", &out), 0);
        std::istringstream values(out);
        std::vector<int> result;
        double v = 0;
        for (std::size_t k = 0; values >> v; ++k) {
            const std::size_t c = k % scale_out.size();
            result.push_back(static_cast<int>(std::lround(v * scale_out[c] + offset_out[c])));
        }
        return result;
    }
    testsupport::TempDir dir_;
};

Words files(const std::vector<std::string>& names) {
    Words out{w("iccfile:#s")};
    for (const std::string& n : names) out.push_back(w(n.c_str()));
    out.push_back(0);
    out.push_back(0);
    return out;
}
Words flag(const char* spec) { return entry(spec, {}); }

struct TificcCase {
    const char* source;  // a file made below; tificc reads the contiguous twin of a planar one
    std::vector<std::string> profiles;
    Words extra;
    const char* tificc;  // tificc's options for the same conversion
    int photometry;
};

TEST_F(IccBase, ConvertsAsTificc) {
    make("rgb8.tif", "convert $B -compress none $F");
    make("rgb8sep.tif", "convert $B -interlace Plane -compress none $F");
    make("rgb16.tif", "convert $B -depth 16 -compress none $F");
    make("rgb16sep.tif", "convert $B -depth 16 -interlace Plane -compress none $F");
    make("cmyk8.tif", "tificc -n -o" + cmyk + " " + at("rgb8.tif") + " $F");
    make("cmyk16.tif", "tificc -n -w16 -o" + cmyk + " " + at("rgb8.tif") + " $F");
    make("cmyk16sep.tif", "convert " + at("cmyk16.tif") + " -interlace Plane $F");
    make("gray8.tif", "convert $B -colorspace Gray -depth 8 -compress none $F");
    const TificcCase cases[] = {
        {"rgb8", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb8sep", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb16", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb16sep", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, flag("precise:"), "-c0", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, flag("fast:"), "-c3", QENG_COLOR_DEVICE_CMYK},
        {"rgb8sep", {srgb, cmyk}, flag("precise:") + flag("fast:"), "-c0", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, entry("intent:s", {"relc"}), "-t1", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, entry("intent:s", {"SAT"}), "-t2", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, entry("intent:s", {"absc"}), "-t3", QENG_COLOR_DEVICE_CMYK},
        {"rgb16", {srgb, cmyk}, entry("intent:s", {"percp"}), "-t0", QENG_COLOR_DEVICE_CMYK},
        {"cmyk8", {cmyk, srgb}, {}, "", QENG_COLOR_DEVICE_RGB},
        {"cmyk16sep", {cmyk, srgb}, {}, "", QENG_COLOR_DEVICE_RGB},
        {"gray8", {gray}, flag("nopcs:"), "", QENG_COLOR_SRGB},
    };
    for (const TificcCase& k : cases) {
        std::string name = k.source;
        const std::string src = at(name + ".tif");
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "sep") == 0) name.resize(name.size() - 3);
        const std::string twin = at(name + ".tif");
        const std::string opts = k.profiles.size() == 2 ? "-i" + k.profiles[0] + " -o" + k.profiles[1]
                                                        : "-i" + k.profiles[0] + " -o*sRGB";
        SCOPED_TRACE(std::string(k.source) + " " + opts + " " + k.tificc);
        // -n: the profiles given, not one tificc would make from the file's colorimetry tags.
        const std::string judged = at("judged.tif");
        ASSERT_EQ(testsupport::run("tificc -n " + opts + " " + k.tificc + " " + twin + " " + judged), 0);
        const Tif in(src), want(judged);
        ASSERT_TRUE(in.ok() && want.ok());
        const optest::OpResult r = run_over("iccbase", files(k.profiles) + k.extra, in);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.photometry, k.photometry);
        EXPECT_EQ(r.header.interleave, in.header()->interleave);
        EXPECT_EQ(r.header.bitsPerSample[0], want.header()->bitsPerSample[0]);
        const unsigned n = want.header()->imageParts;
        ASSERT_EQ(r.header.imageParts, n);
        const int d = max_difference(samples(r.header, r.out, 0, n), samples(*want.header(), want.bytes, 0, n));
        EXPECT_GE(d, 0);
        EXPECT_LE(d, 1);
    }
}

}  // namespace
