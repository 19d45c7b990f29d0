// makedot run by name: the file it writes for a pattern with evenly spaced 8- and 16-bit
// levels and with a level file (judged by diff against the expected text), read back by
// halftone as one dot; every failure's printed and recorded texts; no file written on a
// failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_argv.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using optest::Bytes;

// Binary mode keeps each \n a single byte, and the temporary stream closes the file at the end of
// the statement, so it can be read at once.
void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Both codes start at 0, so a process of 0 means the step never ran because init did not return 1.
struct Result {
    int init = 0, process = 0;
    std::string message, printed;
};

Result makedot(const optest::Args& a) {
    optest::Words w = a.words();
    // Only a bare pointer to the words is passed on, so the list needs its own end mark.
    w.push_back(QENG_ARGV_END);
    Result r;
    QEngState* st = nullptr;
    testing::internal::CaptureStderr();
    r.init = QEngCallInitByName("makedot", w.data(), &st);
    if (r.init == 1) r.process = st->processPoint(st);
    r.printed = testing::internal::GetCapturedStderr();
    if (st != nullptr) {
        // The text is copied into the result before QEngCallEnd ends the state it was asked from.
        if (const char* m = QEngGetErrorMsg(st)) r.message = m;
        QEngCallEnd(st);
    }
    return r;
}

class MakeDot : public optest::EngineTest {
protected:
    // gtest builds a new fixture for each test, so the p.pat of one test never meets that of
    // another.
    testsupport::TempDir dir;
    std::string path(const char* name) { return (dir / name).string(); }
    optest::Args args(const char* pattern, const char* level = nullptr, bool bits16 = false) {
        optest::Args a;
        a.text("pattern:s", path(pattern));
        a.text("dot:s", path("out.dot"));
        if (level != nullptr) a.text("level:s", path(level));
        if (bits16) a.flag("bits16:");
        return a;
    }
};

TEST_F(MakeDot, WritesTheDotFile) {
    write_text(dir / "p.pat", "[pattern]\n\n4 2 2\n1 3\n4 2\n");
    // Entry k is the level for pattern number k, so 1 3 / 4 2 becomes 5 7 / 8 600. Commas and
    // blanks both separate entries, and 600 is written unclipped even without bits16.
    write_text(dir / "l.lev", "5, 600, 7 8\n");
    const struct {
        const char* level;
        bool bits16;
        const char* want;
    } cases[] = {
        {nullptr, false, " 4, 2, 2\n     32,160\n    224, 96\n"},
        {nullptr, true, " 4, 2, 2\n    8192,40960\n    57344,24576\n"},
        {"l.lev", false, " 4, 2, 2\n      5,  7\n      8,600\n"},
    };
    // Without a level file, number k of 4 gets the middle of its share of the range, (k - 1/2) *
    // 256 / 4: 1 gives 32, 3 gives 160. With bits16 the range is 65536, so 1 gives 8192.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const Result r = makedot(args("p.pat", c.level, c.bits16));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        write_text(dir / "want.dot", c.want);
        std::string out;
        // diff exits with 0 only when the files match byte for byte, column padding included;
        // otherwise its output becomes the failure text.
        EXPECT_EQ(testsupport::run("diff " + path("want.dot") + " " + path("out.dot"), &out), 0) << out;
    }
}

TEST_F(MakeDot, HalftoneReadsTheFileAsOneDot) {
    write_text(dir / "p.pat", "4 2 2\n1 3\n4 2\n");
    ASSERT_EQ(makedot(args("p.pat")).process, 1);
    // Thresholds 32 160 / 224 96 on a 2 x 2 image of 100: on off / off on.
    QEngGenericHeader h = optest::raster(8, 1, 2, 2);
    h.photometry = 1;
    ASSERT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    optest::Args a;
    a.texts("dot:#s", {path("out.dot")});
    // Each row of two pixels fills its own byte from the top bit. 100 is above 32 and 96 but below
    // 160 and 224, so the rows are 10 and 01: 0x80 and 0x40.
    optest::expect_feeds(optest::Op("halftone", a), {optest::Input{optest::hs(h), Bytes(4, 100)}}, Bytes{0x80, 0x40});
}

TEST_F(MakeDot, Failures) {
    write_text(dir / "p.pat", "4 2 2\n1 3\n4 2\n");
    // The pattern declares 4 levels, so 5 is one past the highest number allowed.
    write_text(dir / "range.pat", "4 2 2\n1 3\n5 2\n");
    // The second row is absent, and the failure reports the value 0.
    write_text(dir / "short.pat", "4 2 2\n1 3\n");
    write_text(dir / "zero.pat", "0 2 2\n");
    write_text(dir / "flat.pat", "2 4 0\n1 2\n");
    const struct {
        const char* pattern;
        const char* level;
        const char* dot;
        const char* printed;
        const char* message;
    } cases[] = {
        {"absent.pat", nullptr, nullptr, "QEngMakeDot: Could not open: %s.\n", "QE-09: QEngMakeDot: Bad pattern file."},
        {"zero.pat", nullptr, nullptr, "QEngMakeDot: Invalid pattern.\n", "QE-09: QEngMakeDot: Bad pattern file."},
        {"flat.pat", nullptr, nullptr, "QEngMakeDot: Invalid pattern.\n", "QE-09: QEngMakeDot: Bad pattern file."},
        {"p.pat", "absent.lev", nullptr, "QEngMakeDot: Could not open %s.\n", "QE-09: QEngMakeDot: Bad level file."},
        {"range.pat", nullptr, nullptr, "QEngMakeDot: halftone value out of range, 5.\n",
         "QE-09: QEngMakeDot: Could not calculate the dot pattern."},
        {"short.pat", nullptr, nullptr, "QEngMakeDot: halftone value out of range, 0.\n",
         "QE-09: QEngMakeDot: Could not calculate the dot pattern."},
        {"p.pat", nullptr, "no/such/dir/out.dot", "", "QE-05: QEngMakeDot: Could not open %s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The loop goes on after a failed EXPECT, so a file left by one case must not fail the
        // next.
        std::filesystem::remove(dir / "out.dot");
        optest::Args a;
        a.text("pattern:s", path(c.pattern));
        const std::string dot = c.dot != nullptr ? path(c.dot) : path("out.dot");
        a.text("dot:s", dot);
        if (c.level != nullptr) a.text("level:s", path(c.level));
        const Result r = makedot(a);
        // Even an absent pattern file passes init; these failures all come from processPoint.
        ASSERT_EQ(r.init, 1);
        EXPECT_EQ(r.process, -1);
        // The file at fault is the level file if the case has one, then the unwritable dot, else
        // the pattern. Texts without %s ignore the name.
        const std::string named = c.level != nullptr ? path(c.level) : c.dot != nullptr ? dot : path(c.pattern);
        char want[1024];
        std::snprintf(want, sizeof want, c.printed, named.c_str());
        // A substring search, so other output on stderr does not matter; the recorded message
        // below must match exactly.
        EXPECT_NE(r.printed.find(want), std::string::npos) << r.printed;
        std::snprintf(want, sizeof want, c.message, named.c_str());
        EXPECT_EQ(r.message, want);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.dot"));
    }
}

}  // namespace
