// The auto-window line segments run by name: the three files of every model case judged
// by scipy.ndimage.label in awlineseg_model.py, in every feed; "pass" hands the image on
// byte for byte; the prefix limit; the label and segment limits fail and leave no file;
// the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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
namespace fs = std::filesystem;

// The operation writes its results as files named from a prefix, so each test builds its prefixes
// under dir_, a directory of its own. page makes the input image and args the operation's
// arguments. The tests then look at three things: the run's outcome, the rows handed on, and the
// files found in the directory.
class AwLineSeg : public optest::EngineTest {
protected:
    testsupport::TempDir dir_;
};

// A grey part and a tag part: bit 0 awLineFilt.yes, bit 1 htProtect.yes.
std::unique_ptr<analysis_test::Image> page(const Bytes& filt, const Bytes& ht, unsigned w, unsigned lines) {
    Bytes s;
    for (unsigned y = 0; y < lines; ++y)
        for (unsigned part = 0; part < 2; ++part)
            for (unsigned x = 0; x < w; ++x) {
                const std::size_t k = std::size_t(y) * w + x;
                // Part 0 is a grey ramp that wraps at 256: k = 40 gives 280 % 256 = 24. In the tag
                // part a pixel with filt 1 and ht 1 becomes 0x83, one with filt alone 0x81. Bit 7
                // is set everywhere, so a tag byte is never plain 0 or 1 and the operation has to
                // pick out the single bits.
                const std::int32_t v = part == 0 ? std::int32_t(k * 7 % 256) : (filt[k] | ht[k] << 1 | 0x80);
                // Samples go in as 32-bit values, low byte first: 0x83 is stored as 83 00 00 00.
                for (int i = 0; i < 4; ++i) s.push_back(static_cast<unsigned char>(v >> (8 * i)));
            }
    auto im = std::make_unique<analysis_test::Image>(std::vector<unsigned>{8, 8}, 1, 0, w, lines,
                                                     QENG_INTERLEAVE_SCANLINE, false, s);
    auto& h = im->header();
    // Each family is declared with its one value, yes, and then placed in a bit of ch0. The
    // placements must name the same bits that the tag bytes above were built with.
    h.rest = QEngSetHeaderTagDefs(h.rest, "awLineFilt", 1, "yes", static_cast<const char*>(nullptr));
    h.rest = QEngSetHeaderTagDefs(h.rest, "htProtect", 1, "yes", static_cast<const char*>(nullptr));
    h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "awLineFilt.yes");
    h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit1", "htProtect.yes");
    return im;
}

// The prefix is passed in every case; a flag is added only when asked for, so false means the
// argument is absent.
optest::Args args(const std::string& prefix, bool lfht, bool pass) {
    optest::Args a;
    a.text("prefix:s", prefix);
    if (lfht) a.flag("lfht:");
    if (pass) a.flag("pass:");
    return a;
}

TEST_F(AwLineSeg, FilesJudgedByScipyInEveryFeed) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/awlineseg_model.py");
    ASSERT_EQ(cases.size(), 9u);
    const fs::path cases_file = dir_ / "cases";
    // The judging script reads the cases from this file, which lies in dir_ beside the feed
    // folders and not among the results.
    optest::write_cases(cases_file, cases);
    for (const std::size_t feed : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(optest::feed_name(feed));
        // A folder for each feed keeps the files of one feed from standing in for those another
        // failed to write.
        const fs::path folder = dir_ / ("feed" + std::to_string(feed));
        fs::create_directories(folder);
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const optest::Case& c = cases[k];
            SCOPED_TRACE(c.name());
            const unsigned w = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
            auto im = page(c.bytes("filt"), c.bytes("ht"), w, lines);
            // The judge is given just the cases file and the folder, so the case index in the file
            // name ties results to their case: case 3 writes files that begin with "3_".
            const std::string prefix = (folder / (std::to_string(k) + "_")).string();
            const Outcome r = optest::run(optest::Op("awlineseg", args(prefix, c.number("lfht") != 0, false)), im->input(), feed);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(r.end, 1) << r.message;
            // Without pass the operation is a sink: the files are its whole result and no image
            // comes out.
            EXPECT_TRUE(r.outputs.empty());
        }
        // The judge runs once a feed, after all its cases have written their files.
        optest::run_model(optest::model_path("tests/imgforge/toolkit/analysis/awlineseg_model.py"),
                          "judge " + cases_file.string() + " " + folder.string());
        // After a successful run no name with ".part" may be left in the folder.
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    }
}

TEST_F(AwLineSeg, PassHandsTheImageOn) {
    Bytes filt(30 * 11), ht(30 * 11, 0);
    // The integer division makes runs of uneven spacing: k = 0, 2 and 5 give 0, 3 and 9 and are
    // marked, k = 1, 3 and 4 give 1, 5 and 7 and are not.
    for (std::size_t k = 0; k < filt.size(); ++k) filt[k] = (k * 13 / 7) % 3 == 0;
    auto im = page(filt, ht, 30, 11);
    // The expected rows are the input's own, so a single changed byte in any feed fails. The files
    // must still be written when the image is passed on.
    const Outcome r = optest::expect_feeds(optest::Op("awlineseg", args((dir_ / "p_").string(), true, true)),
                                           {im->input()}, im->input().rows);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(fs::exists(dir_ / "p_LSET.dat"));
}

TEST_F(AwLineSeg, LimitsFailAndLeaveNoFile) {
    // A checkerboard: every pixel is a segment; 1100 of them pass the segments a line holds,
    // and 100 lines of 100 alternating pixels pass the labels.
    struct Limit {
        unsigned w, lines;
        const char* message;
    };
    // The first page has 550 segments on a line. The second has 50 on a line, far fewer than that,
    // but 10000 over its 200 lines, so it meets the other limit.
    for (const Limit& l : {Limit{1100, 2, "QE-09: QEngAwLineSeg:  Max segments/scanline exceeded."},
                           Limit{100, 200, "QE-09: QEngAwLineSeg:  Line segment table size exceeded."}}) {
        SCOPED_TRACE(l.message);
        Bytes filt(std::size_t(l.w) * l.lines), ht(filt.size(), 0);
        for (unsigned y = 0; y < l.lines; ++y)
            for (unsigned x = 0; x < l.w; ++x) filt[std::size_t(y) * l.w + x] = (x + y) % 2;
        auto im = page(filt, ht, l.w, l.lines);
        // The two widths differ, so each limit starts with an empty folder and a file left by one
        // cannot be blamed on the other.
        const fs::path folder = dir_ / std::to_string(l.w);
        fs::create_directories(folder);
        const Outcome r = optest::run(optest::Op("awlineseg", args((folder / "x_").string(), true, false)), im->input(), 0);
        // These failures come while lines are processed, not at init: how many segments there are
        // is known only from the pixels.
        EXPECT_EQ(r.process, -1);
        EXPECT_EQ(r.message, l.message);
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

TEST_F(AwLineSeg, Refusals) {
    Bytes filt(20 * 3, 1), ht(20 * 3, 0);
    auto im = page(filt, ht, 20, 3);
    const fs::path folder = dir_ / "refused";
    fs::create_directories(folder);
    // The fill makes the whole path 247 characters: a folder path of 40 leaves 247 - 41 = 206
    // letters. The subtraction is unsigned, so a folder path longer than 246 characters would wrap
    // and make the string constructor throw.
    const std::string p247 = (folder / std::string(247 - (folder.string().size() + 1), 'p')).string();
    EXPECT_EQ(p247.size(), 247u);
    const Outcome taken = optest::run(optest::Op("awlineseg", args(p247, true, false)), im->input(), 0);
    EXPECT_TRUE(taken.ok()) << taken.message;
    // One character more, 248 in all, is refused at init.
    const Outcome long_prefix = optest::run(optest::Op("awlineseg", args(p247 + "q", true, false)), im->input(), 0);
    EXPECT_EQ(long_prefix.init, -1);
    EXPECT_EQ(long_prefix.message, "QE-06: QEngAwLineSeg: Illegal file prefix (too many chars)\n");

    // Without lfht, htProtect must be placed; awLineFilt always.
    analysis_test::Image bare({8, 8}, 1, 0, 20, 3, QENG_INTERLEAVE_SCANLINE, false, Bytes(2 * 20 * 3 * 4, 0));
    auto& h = bare.header();
    h.rest = QEngSetHeaderTagDefs(h.rest, "awLineFilt", 1, "yes", static_cast<const char*>(nullptr));
    h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "awLineFilt.yes");
    const std::string pre = (folder / "b_").string();
    const Outcome no_ht = optest::run(optest::Op("awlineseg", args(pre, false, false)), bare.input(), 0);
    EXPECT_EQ(no_ht.init, -1);
    EXPECT_NE(no_ht.message.find("(need htProtect)"), std::string::npos) << no_ht.message;
    // The same image passes once lfht is given, which shows that the missing htProtect was the
    // sole cause of the refusal above.
    EXPECT_TRUE(optest::run(optest::Op("awlineseg", args(pre, true, false)), bare.input(), 0).ok());
    analysis_test::Image untagged({8}, 1, 0, 20, 3, QENG_INTERLEAVE_SCANLINE, false, Bytes(20 * 3 * 4, 0));
    const Outcome none = optest::run(optest::Op("awlineseg", args(pre, true, false)), untagged.input(), 0);
    EXPECT_EQ(none.init, -1);
    // rfind from position 0 can match only at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(none.message.rfind("QE-04: QEngAwLineSeg:  Image must contain Omega Tags.", 0), 0u) << none.message;
}

}  // namespace
