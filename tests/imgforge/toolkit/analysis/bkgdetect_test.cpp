// Background detection run by name: thresholds against OpenCV's and skimage's Otsu and a
// model of the peak rule (read back as the count of tagged pixels of a 0..255 ramp), the
// tag plane against NumPy's L < T and the 3 x 3 rule in every feed, a tag placed in a free
// bit of an existing channel, the refusals, every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_tags.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Runs the bkgdetect operation on small synthetic images and checks which pixels it tags. Each
// test writes a histogram of 256 four-byte counts through the fixture, names that file in the
// "histogram:s" argument, and reads the result from the tag bytes that follow a line's lightness
// bytes. The threshold is not read directly: on the ramp, the number of tagged pixels reveals it.
// Most checks build on one histogram whose threshold is 137, so the modify offsets and expected
// counts below all depend on that value.
class BkgDetect : public optest::EngineTest {
protected:
    // A fresh number goes into each name, so a test may hold several histograms at once without
    // overwriting one. The stream is a temporary: it is flushed and closed at the end of its
    // statement, before the path is handed to the operation.
    std::string write_histogram(const Bytes& bytes) {
        const std::string path = (dir_.path() / ("hist" + std::to_string(files_++))).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    testsupport::TempDir dir_;
    int files_ = 0;
};

// A histogram whose class-variance threshold is 137 (paper at 230, ink at 40).
Bytes two_peaks() {
    // 1024 bytes are 256 counts of four bytes, stored low byte first: 500 (0x1F4) becomes F4 01 00
    // 00.
    Bytes b(1024, 0);
    auto put = [&](int k, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[4 * k + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    // No bin is left empty. The two peaks then replace their 1 rather than add to it, so the
    // counts sum to 254 + 500 + 3000 = 3754.
    for (int k = 0; k < 256; ++k) put(k, 1);
    put(40, 500);
    put(230, 3000);
    return b;
}

// One line of lightness 0..255 and a second one: the tagged count of a line is T.
analysis_test::Image ramp() {
    Bytes s;
    // Samples are 32-bit, low byte first, so the two lines take 2 x 256 x 4 = 2048 bytes.
    for (int y = 0; y < 2; ++y)
        for (std::int32_t k = 0; k < 256; ++k)
            for (int i = 0; i < 4; ++i) s.push_back(static_cast<unsigned char>(k >> (8 * i)));
    return analysis_test::Image({8}, 1, 0, 256, 2, QENG_INTERLEAVE_SCANLINE, false, s);
}

// Pixels of the first output line whose appended byte carries the tag.
int tagged_in_first_line(const Outcome& r) {
    // An output line holds 256 lightness bytes, then 256 tag bytes, so the tag of pixel x is at
    // 256 + x. Bit 0 is tested because the tag is alone in its byte here. Pixel x has lightness x,
    // so with T = 137 pixels 0 to 136 are counted.
    int n = 0;
    for (int x = 0; x < 256; ++x) n += r.rows().at(256 + x) & 1;
    return n;
}

TEST_F(BkgDetect, ThresholdsAgainstOtsuAndThePeakModel) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/bkgdetect_model.py");
    analysis_test::Image im = ramp();
    int thresholds = 0;
    for (const optest::Case& c : cases) {
        // The script writes "threshold" and "tags" cases into one list; the other kind is used by
        // the tag plane test.
        if (c.at("kind") != "threshold") continue;
        SCOPED_TRACE(c.name());
        ++thresholds;
        optest::Args a;
        a.text("histogram:s", write_histogram(c.bytes("hist")));
        if (c.number("tarsel") != 0) a.flag("tarsel:");
        const Outcome r = optest::run(optest::Op("bkgdetect", a), im.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(tagged_in_first_line(r), c.number("want"));
    }
    // An exact count, since a model that wrote no threshold cases would otherwise let the loop
    // pass without checking anything.
    EXPECT_EQ(thresholds, 51 + 17);
}

TEST_F(BkgDetect, TagPlaneAgainstNumPyInEveryFeed) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/bkgdetect_model.py");
    // Class variance on this histogram gives 137; modify moves it to the case's threshold.
    const std::string hist = write_histogram(two_peaks());
    analysis_test::Image r0 = ramp();
    const Outcome base = optest::run(optest::Op("bkgdetect", optest::Args().text("histogram:s", hist)), r0.input(), 0);
    ASSERT_TRUE(base.ok()) << base.message;
    const int t0 = tagged_in_first_line(base);
    // The offsets given to modify below are differences from this value, so a wrong base would
    // spoil each case; the test stops here instead.
    ASSERT_EQ(t0, 137);
    int planes = 0;
    for (const optest::Case& c : cases) {
        if (c.at("kind") != "tags") continue;
        SCOPED_TRACE(c.name());
        ++planes;
        const unsigned w = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
        Bytes s;
        // Widens each model byte to a 32-bit sample: the value goes in the low byte and the other
        // three are zero.
        for (unsigned char v : c.bytes("in"))
            for (int i = 0; i < 4; ++i) s.push_back(i == 0 ? v : 0);
        analysis_test::Image im({8}, 1, 0, w, lines, QENG_INTERLEAVE_SCANLINE, false, s);
        optest::Args a;
        // The offset shifts 137 to the wanted threshold: for a case with threshold 100 it is -37.
        a.text("histogram:s", hist).ints("modify:i", {int(c.number("threshold")) - t0});
        if (c.number("isofill") != 0) a.flag("isofill:");
        Bytes want;
        const Bytes& in = c.bytes("in");
        const Bytes& tags = c.bytes("out");
        // The model keeps lightness and tags as two separate planes, while the output alternates
        // them by line: w lightness bytes, then w tag bytes, then the next line.
        for (unsigned y = 0; y < lines; ++y) {
            want.insert(want.end(), in.begin() + y * w, in.begin() + (y + 1) * w);
            want.insert(want.end(), tags.begin() + y * w, tags.begin() + (y + 1) * w);
        }
        const Outcome r = optest::expect_feeds(optest::Op("bkgdetect", a), {im.input()}, want);
        ASSERT_TRUE(r.ok()) << r.message;
        // The tag travels as one additional part with one byte per pixel.
        EXPECT_EQ(r.header().extraParts, 1u);
        EXPECT_EQ(r.header().bytesPerLine[1], w);
    }
    EXPECT_EQ(planes, 3);
}

TEST_F(BkgDetect, ModifyClampsToTheByte) {
    const std::string hist = write_histogram(two_peaks());
    analysis_test::Image im = ramp();
    // From 137, -300 would give -163 and is held at 0, so nothing is tagged; 300 would give 437
    // and is held at 255, which still leaves the pixel of lightness 255 untagged because the
    // comparison is strict; 10 gives 147 unclamped.
    for (const auto& [modify, want] : std::vector<std::pair<int, int>>{{-300, 0}, {300, 255}, {10, 147}}) {
        SCOPED_TRACE(modify);
        const Outcome r = optest::run(
            optest::Op("bkgdetect", optest::Args().text("histogram:s", hist).ints("modify:i", {modify})), im.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(tagged_in_first_line(r), want);
    }
}

// A channel with a free bit takes the tag there: the other bits of its bytes stay.
TEST_F(BkgDetect, TagGoesIntoAFreeBitOfAnExistingChannel) {
    Bytes s;
    // The single line is stored part after part: 256 ramp samples, then 256 samples of the second
    // channel, all 0x01, so its bit 0 is set throughout.
    for (int part = 0; part < 2; ++part)
        for (std::int32_t k = 0; k < 256; ++k) {
            const std::int32_t v = part == 0 ? k : 0x01;
            for (int i = 0; i < 4; ++i) s.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    analysis_test::Image im({8, 8}, 1, 0, 256, 1, QENG_INTERLEAVE_SCANLINE, false, s);
    // Marks bit 0 of ch0 as taken, which leaves the higher bits for the new tag. The returned list
    // must be stored back, as it is the header's list from now on.
    im.header().rest = QEHdrSetHeaderParam(im.header().rest, "OmegaSegmentation", "ch0.bit0", "Function.Picture");
    optest::RunOptions o;
    // The output header is read after the run to look up the tag, so a copy of it has to be kept.
    o.copy_headers = true;
    const Outcome r = optest::run(optest::Op("bkgdetect", optest::Args().text("histogram:s", write_histogram(two_peaks()))),
                                  im.input(), 0, o);
    ASSERT_TRUE(r.ok()) << r.message;
    // Still one extra part: the tag joined the existing channel, so the line stays at 2 x 256 =
    // 512 bytes.
    EXPECT_EQ(r.header().extraParts, 1u);
    ASSERT_EQ(r.rows().size(), 512u);
    unsigned char keep = 0, id = 0;
    QEngTagNameToMaskID(r.outputs[0].copy->rest, "nonBackgnd", "yes", &keep, &id);
    // The tag got bit 1, value 2. A tagged pixel therefore reads 1 | 2 = 3 and an untagged one
    // keeps its 1.
    ASSERT_EQ(id, 2);
    for (int x = 0; x < 256; ++x) ASSERT_EQ(r.rows()[256 + x], x < 137 ? 3 : 1) << x;
}

TEST_F(BkgDetect, Refusals) {
    analysis_test::Image im = ramp();
    Bytes short_hist = two_peaks();
    // One byte short of the 256 x 4 that the counts need.
    short_hist.resize(1023);
    Bytes long_hist = two_peaks();
    long_hist.resize(1100, 0xff);  // what follows the counts is ignored
    const std::string ok = write_histogram(two_peaks());
    const Outcome taken =
        optest::run(optest::Op("bkgdetect", optest::Args().text("histogram:s", write_histogram(long_hist))), im.input(), 0);
    EXPECT_TRUE(taken.ok()) << taken.message;
    EXPECT_EQ(tagged_in_first_line(taken), 137);

    struct Bad {
        const char* name;
        optest::Args args;
        const char* message;
    };
    const std::vector<Bad> bad = {
        {"no histogram", optest::Args(), "QE-02: QEngBkgDetect:  Requires lead edge histogram file."},
        {"1023 bytes", optest::Args().text("histogram:s", write_histogram(short_hist)),
         "QE-08: QEngBkgDetect: Error in number of bytes read from histogram"},
        {"missing file", optest::Args().text("histogram:s", (dir_.path() / "none").string()),
         "QE-08: QEngBkgDetect: Error in number of bytes read from histogram"},
        {"prefix of 240", optest::Args().text("histogram:s", ok).text("prefix:s", std::string(240, 'p')), "QE-06"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        const Outcome r = optest::run(optest::Op("bkgdetect", b.args), im.input(), 0);
        EXPECT_EQ(r.init, -1);
        // The expected text must start the message, so an entry may give just the code, as "QE-06"
        // does.
        EXPECT_EQ(r.message.rfind(b.message, 0), 0u) << r.message;
    }
    // 239 characters is the longest prefix accepted; the table above refuses 240.
    const Outcome p239 = optest::run(
        optest::Op("bkgdetect", optest::Args().text("histogram:s", ok).text("prefix:s", std::string(239, 'p'))), im.input(), 0);
    EXPECT_TRUE(p239.ok()) << p239.message;

    // A second run over its own output finds the family already there.
    analysis_test::Image tagged({8, 8}, 1, 0, 256, 1, QENG_INTERLEAVE_SCANLINE, false, Bytes(2 * 256 * 4, 0));
    tagged.header().rest = QEHdrSetHeaderParam(tagged.header().rest, "OmegaSegmentation", "ch0.bit0", "nonBackgnd.yes");
    const Outcome again = optest::run(optest::Op("bkgdetect", optest::Args().text("histogram:s", ok)), tagged.input(), 0);
    EXPECT_EQ(again.init, -1);
    // The text is searched for anywhere in the message, so the code in front of it is not checked.
    EXPECT_NE(again.message.find("background tag exists"), std::string::npos) << again.message;
}

TEST_F(BkgDetect, EveryAllocationFailure) {
    analysis_test::Image im = ramp();
    const std::string hist = write_histogram(two_peaks());
    // The isofill variant is walked on its own, so failures are also tried with the flag set.
    for (bool fill : {false, true}) {
        SCOPED_TRACE(fill);
        optest::Args a;
        a.text("histogram:s", hist);
        if (fill) a.flag("isofill:");
        const optest::Walk w = optest::walk_allocations(optest::Op("bkgdetect", a), {im.input()}, 1);
        EXPECT_TRUE(w.completed);
    }
    // With tags already in the header, a set lost to memory must not move the tag.
    analysis_test::Image tagged({8, 8}, 1, 0, 64, 3, QENG_INTERLEAVE_SCANLINE, false, Bytes(2 * 64 * 3 * 4, 0));
    tagged.header().rest = QEHdrSetHeaderParam(tagged.header().rest, "OmegaSegmentation", "ch0.bit0", "Function.Picture");
    const optest::Walk w =
        optest::walk_allocations(optest::Op("bkgdetect", optest::Args().text("histogram:s", hist)), {tagged.input()}, 2);
    EXPECT_TRUE(w.completed);
}

}  // namespace
