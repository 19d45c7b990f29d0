// The conversion log's names and lines, and the kept errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pipeline/cplog.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Checks the conversion log through the files it leaves behind and the kept errors through
// cpGetErrorMsg. OpenLog gives a test a log in a fresh folder, and lines_of reads that file back
// for comparison with patterns. The counters for file names and marks belong to the process, so
// tests that need them at 0 are LogChild tests, run by NamesInAFreshProcess in processes of their
// own. A new log begins with three lines, so a test's own output starts at index 3.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Put in front of other patterns, so what follows is a regular expression too and needs its
// brackets escaped.
const std::string stamp = R"(\[\d\d/\d\d/\d{4} - \d\d:\d\d:\d\d\] )";

// A log in a fresh folder, closed (with the kept errors forgotten) afterwards.
struct OpenLog {
    testsupport::TempDir dir;
    fs::path file;
    OpenLog() {
        EXPECT_EQ(cpSetLogfile((dir / "conv.log").c_str()), 0);
        for (const auto& e : fs::directory_iterator(dir.path())) file = e.path();
    }
    // Runs before the members are destroyed, so the log is closed while its folder still exists.
    ~OpenLog() { cpCloseLogfile(1); }
};

// The counters start at 0 in a fresh process: these run in a child of the tests below.
class LogChild : public testing::Test {
protected:
    void SetUp() override {
        // In an ordinary run the variable is not set and the test is skipped; the parent sets it
        // to the folder the child has to work in.
        if (!std::getenv("CPLOG_CHILD")) GTEST_SKIP() << "run by CpLog.NamesInAFreshProcess";
    }
};

TEST_F(LogChild, Names) {
    const std::string pid = std::to_string(getpid());
    // The log names below are relative, so the child first moves into the parent's folder.
    ASSERT_EQ(chdir(std::getenv("CPLOG_CHILD")), 0);
    ASSERT_EQ(cpSetLogfile("conv.log"), 0);
    EXPECT_TRUE(fs::exists("conv-" + pid + "-0.log"));
    EXPECT_EQ(cpPrintMark(), 0);
    EXPECT_EQ(cpPrintMark(), 0);
    // Opening a second log closes the first, which thereby gets its closing line, and raises the
    // number in the name.
    ASSERT_EQ(cpSetLogfile("conv.log"), 0);
    EXPECT_TRUE(fs::exists("conv-" + pid + "-1.log"));
    const auto first = lines_of("conv-" + pid + "-0.log");
    // Three opening lines, two marks and the closing line.
    ASSERT_EQ(first.size(), 6u);
    EXPECT_TRUE(std::regex_match(first[3], std::regex(stamp + "MARK0")));
    EXPECT_TRUE(std::regex_match(first[4], std::regex(stamp + "MARK1")));
    EXPECT_TRUE(std::regex_search(first[5], std::regex(
        R"(cpCloseLogfile\(\): \d+ bytes currently allocated, \d+ used at peak$)")));
    cpCloseLogfile(1);
}

// A name without an extension gets the process id and counter at its end. It needs its own
// process, because the test above uses up the numbers 0 and 1.
TEST_F(LogChild, BareName) {
    ASSERT_EQ(chdir(std::getenv("CPLOG_CHILD")), 0);
    ASSERT_EQ(cpSetLogfile("conv"), 0);
    EXPECT_TRUE(fs::exists("conv-" + std::to_string(getpid()) + "-0"));
    cpCloseLogfile(1);
}

TEST(CpLog, NamesInAFreshProcess) {
    for (const char* child : {"LogChild.Names", "LogChild.BareName"}) {
        SCOPED_TRACE(child);
        testsupport::TempDir dir;
        std::string out;
        const int rc = testsupport::run("CPLOG_CHILD=" + dir.path().string() + " " +
                                            testsupport::self_command(child) + " 2>&1",
                                        &out);
        EXPECT_EQ(rc, 0) << out;
        // A skipped test also ends with exit code 0, but it is not counted as passed, so this text
        // proves that the child really ran.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }
}

TEST(CpLog, FirstLinesAndPrefix) {
    OpenLog log;
    ASSERT_FALSE(log.file.empty());
    // The newline at the end is dropped, so the text still makes one log line.
    EXPECT_EQ(cpPrintStatusString("x", "two\n"), 0);
    // Without a function name the padded name column is left out. The 3 limits the text, so
    // "abcdef" is logged as "abc".
    EXPECT_EQ(cpPrintStatus(nullptr, "abcdef", 3), 0);
    // 0x263A does not fit into one byte and comes out as 0x80. XML is written without a time
    // stamp.
    const uint16_t xml[] = {'<', 'a', 0x263A, '>'};
    EXPECT_EQ(cpPrintXML(xml, 4), 0);
    const auto l = lines_of(log.file);
    ASSERT_EQ(l.size(), 6u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(stamp + "          cpSetLogfile\\(\\): ")))
        << l[0];
    EXPECT_TRUE(std::regex_match(
        l[1], std::regex(stamp + "          cpSetLogfile\\(\\): -------------------------------")))
        << l[1];
    EXPECT_TRUE(std::regex_match(
        l[2], std::regex(stamp + "          cpSetLogfile\\(\\): Log file started: Version "
                                 "CPGI_v1.4.4.12")))
        << l[2];
    EXPECT_TRUE(std::regex_match(l[3], std::regex(stamp + std::string(21, ' ') + "x\\(\\): two")))
        << l[3];
    EXPECT_TRUE(std::regex_match(l[4], std::regex(stamp + "abc"))) << l[4];
    EXPECT_EQ(l[5], std::string("<a\x80>"));
}

TEST(CpLog, WithoutALogNothingIsWritten) {
    // Closes a log that may still be open; the calls below then have to succeed without one.
    cpCloseLogfile(0);
    EXPECT_EQ(cpPrintStatusString("x", "text"), 0);
    EXPECT_EQ(cpPrintMark(), 0);
    EXPECT_EQ(cpPrintXML(nullptr, 0), 0);
    EXPECT_EQ(cpCloseLogfile(0), 0);
}

TEST(CpLog, UnwritableLogs) {
    const char* text = nullptr;
    EXPECT_EQ(cpSetLogfile(""), 257);
    ASSERT_EQ(cpGetErrorMsg(257, &text), 0);
    EXPECT_NE(std::string(text).find("strlen(logfilename) < 1"), std::string::npos);
    // /proc takes no new files, not even from root.
    EXPECT_EQ(cpSetLogfile("/proc/conv.log"), 257);
    ASSERT_EQ(cpGetErrorMsg(257, &text), 0);
    EXPECT_NE(std::string(text).find("Error opening log file: /proc/conv-"), std::string::npos);
    // Returning 0 is what a mark does without a log, so the failed open left none behind.
    EXPECT_EQ(cpPrintMark(), 0) << "no log is open";

    // A log that can no longer be appended to: its file replaced by a folder.
    OpenLog log;
    fs::remove(log.file);
    fs::create_directory(log.file);
    // A file held open could still be written after its removal, so the failure shows that the log
    // is opened by name for a line.
    EXPECT_EQ(cpPrintMark(), 1);
    EXPECT_EQ(cpCloseLogfile(1), 6);
    EXPECT_EQ(cpGetErrorMsg(0, nullptr), 257);
}

TEST(CpKeptErrors, FortyNewestAreKept) {
    OpenLog log;
    // The 41 errors overfill the list of 40 by one, so the first, ID 257, drops out and 258
    // becomes the oldest. Errors left by earlier tests are pushed out as well.
    for (CpResult code = 1; code <= 41; ++code) {
        CpResult r = code;
        cpKeepError(&r, "cpTest", ("message " + std::to_string(code)).c_str(), "file.cpp",
                    int32_t(100 + code));
        // cpKeepError adds 256 to the code in place, and the result is the ID to ask for later.
        EXPECT_EQ(r, 256 + code);
    }
    const char* text = nullptr;
    // An ID that is no longer kept still returns 0; the text alone tells the caller.
    ASSERT_EQ(cpGetErrorMsg(257, &text), 0);
    EXPECT_STREQ(text, "Error with ID 257 not found. Might have dropped off the list of 40 "
                       "error messages.");
    ASSERT_EQ(cpGetErrorMsg(258, &text), 0);
    EXPECT_STREQ(text, "ERROR 258 in cpTest: message 2 (file.cpp line 102)");
    const auto l = lines_of(log.file);
    ASSERT_GE(l.size(), 5u);
    EXPECT_TRUE(std::regex_match(l[3], std::regex(stamp + "ERROR 1 in cpTest: message 1"))) << l[3];
    EXPECT_EQ(l[4], "\tID 257 at file.cpp line 101");
}

TEST(CpKeptErrors, NewestOfEqualCodesAndTruncation) {
    CpResult r = 5;
    cpKeepError(&r, "cpA", "older", "a.cpp", 1);
    // Set again because the first call turned r into 261. Both errors now share that ID, and the
    // lookup has to find the newer one.
    r = 5;
    cpKeepError(&r, "cpB", "newer", "b.cpp", 2);
    const char* text = nullptr;
    ASSERT_EQ(cpGetErrorMsg(261, &text), 0);
    EXPECT_STREQ(text, "ERROR 261 in cpB: newer (b.cpp line 2)");

    r = 4;
    // A message that is too long is replaced as a whole, not cut off, while function, file and
    // line are kept.
    const std::string big(1000, 'm');
    cpKeepError(&r, "cpC", big.c_str(), "c.cpp", 3);
    ASSERT_EQ(cpGetErrorMsg(260, &text), 0);
    EXPECT_STREQ(text, "ERROR 260 in cpC: TRUNCATED MESSAGE (c.cpp line 3)");
    // The texts come from a ring of 20: the 21st call reuses the first buffer.
    const char* first = nullptr;
    cpGetErrorMsg(260, &first);
    // With the call that set first these make 20, so the lookup of 999 is the 21st; an unknown ID
    // takes a buffer too. A text therefore has to be copied if it is needed beyond the next 19
    // calls.
    for (int i = 0; i < 19; ++i) cpGetErrorMsg(261, &text);
    cpGetErrorMsg(999, &text);
    EXPECT_EQ(text, first);
}

}  // namespace
