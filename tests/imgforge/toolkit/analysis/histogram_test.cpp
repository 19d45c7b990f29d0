// The histogram analysis run by name through the operation test kit: 1- to 16-bit images,
// mixed planar depths, both interleaves, mask parts, seps, windows (bottom-up and empty),
// cumulative and normalised forms and corpus bands against the NumPy model in
// histogram_model.py (np.bincount, cv2.calcHist at 8 bits), as info entries in every feed
// and as the text form byte for byte; the output header; the refusals; every allocation
// failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_infofield.h"
#include "qeng_sortpack.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The function-local static loads the model's cases on the first call and shares them among the
// tests of this file. The returned reference stays valid for the whole program, so the tests can
// loop over it directly.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        optest::model_cases("tests/imgforge/toolkit/analysis/histogram_model.py");
    return cases;
}

// Turns a case's fields into the image the operation reads. Depths are listed one by one because
// parts may differ in depth. "orient" is optional and is looked up only after has() confirms it; a
// case without it gets false.
analysis_test::Image image_of(const optest::Case& c) {
    std::vector<unsigned> depths;
    for (long d : c.numbers("depths")) depths.push_back(unsigned(d));
    return analysis_test::Image(depths, unsigned(c.number("images")), unsigned(c.number("masks")),
                                unsigned(c.number("width")), unsigned(c.number("lines")),
                                int(c.number("interleave")), c.has("orient") && c.number("orient") == 1,
                                c.bytes("samples"));
}

// Translates a case into options, passing just those the case names, so an absent key exercises
// the operation's default. "raw" and "incremental" are flags without a value: a case that records
// 0 for them must leave the flag out altogether. The tests that need a file or ASCII output add
// their option to this result.
optest::Args args_of(const optest::Case& c) {
    optest::Args a;
    auto ints = [&](const char* key) {
        std::vector<int> v;
        for (long x : c.numbers(key)) v.push_back(int(x));
        return v;
    };
    if (c.has("seps")) a.ints("seps:#i", ints("seps"));
    if (c.has("mask")) a.ints("mask:i", {int(c.number("mask"))});
    if (c.has("window")) a.ints("window:wi", ints("window"));
    if (c.has("raw") && c.number("raw") != 0) a.flag("raw:");
    if (c.has("incremental") && c.number("incremental") != 0) a.flag("incremental:");
    return a;
}

class Histogram : public optest::EngineTest {};

TEST_F(Histogram, EntriesAgainstNumPyModel) {
    const auto& cases = model_cases();
    ASSERT_GE(cases.size(), 30u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        analysis_test::Image im = image_of(c);
        const Bytes& want = c.bytes("out");
        // The entries are compared with the model in each feed, so counts must add up the same
        // however the lines arrive. The header checks below then use the outcome it hands back.
        const Outcome r = optest::expect_feeds(optest::Op("histogram", args_of(c)), {im.input()}, want);
        const QEngGenericHeader& o = r.header();
        EXPECT_EQ(o.type, QENG_HDR_TYPE_INFO);
        // An entry opens with 40 bytes that are not counts, so a longer line means at least some
        // counts follow.
        ASSERT_GT(o.bytesPerLine[0], 40u);
        // dims[1] is the number of entries and bytesPerLine[0] the size of one, so their product
        // has to cover the whole expected output.
        EXPECT_EQ(o.dims[1] * o.bytesPerLine[0], want.size());
        // One entry is the smallest piece the output can be asked for, and the preferred piece is
        // all the entries at once.
        EXPECT_EQ(o.minimumChunk, o.bytesPerLine[0]);
        EXPECT_EQ(o.preferredChunk, want.size());
    }
}

TEST_F(Histogram, TextFormByteForByte) {
    for (const optest::Case& c : model_cases()) {
        SCOPED_TRACE(c.name());
        if (c.bytes("text").size() > 200000) continue;  // the 16-bit tables are covered as entries
        analysis_test::Image im = image_of(c);
        testsupport::TempDir dir;
        const std::string file = (dir / "hist.txt").string();
        optest::Args a = args_of(c);
        a.text("file:s", file);
        const Outcome r = optest::run(optest::Op("histogram", a), im.input(), 3);
        ASSERT_TRUE(r.ok()) << r.message;
        // With a file named, the table goes there and no entries may come out. Having no output at
        // all and having one without rows are both accepted.
        EXPECT_TRUE(r.outputs.empty() || r.rows().empty());
        // first_difference gives an empty string when the two byte sequences agree, so a failure
        // prints where they part instead of two whole tables.
        EXPECT_EQ(optest::first_difference(testsupport::read_file(file), c.bytes("text")), "");
    }
}

TEST_F(Histogram, AsciiToStandardOutput) {
    for (const optest::Case& c : model_cases()) {
        if (c.name() != "seps 3 1" && c.name() != "grey 5 bits") continue;
        SCOPED_TRACE(c.name());
        analysis_test::Image im = image_of(c);
        optest::Args a = args_of(c);
        a.flag("ascii:");
        ::testing::internal::CaptureStdout();
        // The capture is closed before the outcome is asserted, so a failed run cannot leave
        // standard output redirected for later tests.
        const Outcome r = optest::run(optest::Op("histogram", a), im.input(), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok()) << r.message;
        // Standard output must carry the same bytes as the text file form, so one model text
        // serves both tests.
        EXPECT_EQ(out, std::string(c.bytes("text").begin(), c.bytes("text").end()));
    }
}

TEST_F(Histogram, FractionalWindowAsPixels) {
    // fwindow 0.25 0.5 0.5 0.25 of 40 x 20 is the window 10 10 20 5.
    std::vector<std::int32_t> s(40 * 20);
    // The values depend on position and stay within 0 to 250, which fits 8 bits. As 37 and 251
    // share no factor, 251 samples in a row are all different; i = 7 gives 259 % 251 = 8. A window
    // taken from the wrong place would therefore count other values.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::int32_t((i * 37) % 251);
    // The image helper takes samples as 32-bit integers whatever the depth, so the 800 samples
    // need 3200 bytes.
    Bytes samples(s.size() * 4);
    std::memcpy(samples.data(), s.data(), samples.size());
    analysis_test::Image im({8}, 1, 0, 40, 20, 0, false, samples);
    // The fractions are passed by address and read during the run, so the array must outlive it.
    // They scale by width and height in turn: 0.25 x 40 = 10, 0.5 x 20 = 10, 0.5 x 40 = 20 and
    // 0.25 x 20 = 5.
    static double f[4] = {0.25, 0.5, 0.5, 0.25};
    optest::Args a(optest::Words{reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(&f[0]),
                                 reinterpret_cast<QEngWord>(&f[1]), reinterpret_cast<QEngWord>(&f[2]),
                                 reinterpret_cast<QEngWord>(&f[3]), 0});
    const Outcome frac = optest::run(optest::Op("histogram", a), im.input(), 0);
    const Outcome pix = optest::run(optest::Op("histogram", optest::Args().ints("window:wi", {10, 10, 20, 5})),
                                    im.input(), 0);
    ASSERT_TRUE(frac.ok()) << frac.message;
    ASSERT_TRUE(pix.ok()) << pix.message;
    // The entire entry is compared, the leading 40 bytes included, so both options must lead to
    // identical output.
    EXPECT_EQ(frac.rows(), pix.rows());
    // 100 samples counted.
    std::int64_t sum = 0;
    // Skips the 40 bytes ahead of the counts and then reads one 32-bit count at a time. The sum
    // must be the area of the window, 20 x 5 = 100, which rules out two results that agree but are
    // both wrong.
    for (std::size_t k = 40; k + 4 <= frac.rows().size(); k += 4) {
        std::int32_t v;
        std::memcpy(&v, frac.rows().data() + k, 4);
        sum += v;
    }
    EXPECT_EQ(sum, 100);
}

TEST_F(Histogram, Refusals) {
    Bytes one(4 * 4 * 2, 0);
    struct Case {
        const char* what;
        std::vector<unsigned> depths;
        int compression;
        optest::Args args;
        const char* message;
    };
    // These fractions cover the full image and are valid on their own, so the refusal can come
    // only from giving both kinds of window.
    static double f[4] = {0, 0, 1, 1};
    const std::vector<Case> cases = {
        {"32 bits", {32}, 0, {}, "QE-04: Image parts must be 1 to 16 bits a sample."},
        {"compressed", {8}, 4, {}, "QE-04: Input image must be uncompressed."},
        {"both windows", {8}, 0,
         optest::Args(optest::Words{reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(&f[0]),
                                    reinterpret_cast<QEngWord>(&f[1]), reinterpret_cast<QEngWord>(&f[2]),
                                    reinterpret_cast<QEngWord>(&f[3]), 0})
             .ints("window:wi", {0, 0, 1, 1}),
         "QE-02: Can't specify both window and fwindow."},
        {"unopenable file", {8}, 0, optest::Args().text("file:s", "/nonexistent-dir/h.txt"), "QE-05: Error opening output."},
    };
    // Each of these has to fail at init. That includes the output file, which is therefore opened
    // before any image data is taken.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depths[0], 1, 4, 2);
        h.compression = c.compression;
        const Outcome r = optest::run(optest::Op("histogram", c.args), optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * 2)}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // Parts past the 36 a header holds are refused, not counted past the tables.
    QEngGenericHeader many = optest::raster(8, 36, 4, 2);
    // The header is built with 36 parts and then relabelled as 30 image parts and 7 masks. Neither
    // number passes 36 alone, but their sum of 37 does, so the limit must apply to image and mask
    // parts together.
    many.imageParts = 30;
    many.maskParts = 7;
    const Outcome past = optest::run(optest::Op("histogram"), optest::Input{optest::hs(many), Bytes(36 * 4 * 2)}, 0);
    EXPECT_EQ(past.init, -1);
    EXPECT_EQ(past.message, "QE-04: Image has 37 parts; at most 36 can be counted.");
    // No input and two inputs are both refused, as exactly one header is expected.
    const Outcome none = optest::run(optest::Op("histogram"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: Expected 1 headers but got 0.");
    QEngGenericHeader a = optest::raster(8, 1, 4, 2), b = optest::raster(8, 1, 4, 2);
    const Outcome two = optest::run(optest::Op("histogram"),
                                    {optest::Input{optest::hs(a), Bytes(8)}, optest::Input{optest::hs(b), Bytes(8)}}, 0);
    EXPECT_EQ(two.message, "QE-120: Expected 1 headers but got 2.");
}

TEST_F(Histogram, AllocationWalk) {
    const auto& cases = model_cases();
    for (const optest::Case& c : cases) {
        // Two cases stand for the rest, since the walk is about allocations and not about counts:
        // one pixel-interleaved with a mask, one planar with two masks and the mask option.
        if (c.name() != "pixel 8-bit RGB + mask" && c.name() != "planar RGB, two masks, mask 5") continue;
        SCOPED_TRACE(c.name());
        analysis_test::Image im = image_of(c);
        const optest::Walk w = optest::walk_allocations(optest::Op("histogram", args_of(c)), {im.input()}, 2);
        // The walk must reach its end, which shows that the operation coped with the failures
        // along the way and did not stop the walk early.
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
