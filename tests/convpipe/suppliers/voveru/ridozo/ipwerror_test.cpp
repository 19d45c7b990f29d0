// Message output: the exact error line, its bound for long source names, the formatted
// message and the log printer.
#include "iporthrot.h"
#include "ipwstate.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "rect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace convpipe::ip {
// Declared by hand, so it has to follow the definition in name, namespace and return type; linkers
// commonly don't notice a changed return type.
const char* log_last_message();
}

namespace {

// Collects the text handed to a message callback. take is static so that it fits a plain function
// pointer, and it finds its object through the user pointer. Each text is copied into a string, so
// the caller may reuse its buffer afterwards.
struct Lines {
    std::vector<std::string> got;
    static void take(void* u, const char* t) { static_cast<Lines*>(u)->got.emplace_back(t); }
};

TEST(IpwReportError, ExactLine) {
    // The braces zero the whole state, so only the two callback fields set below differ from null.
    IPWState st{};
    Lines lines;
    st.messageCallback = Lines::take;
    st.messageUserData = &lines;
    EXPECT_EQ(ipwReportError(&st, "/src/ridozo/pixr.cpp", 123, 1003), 0);
    // A line and a code below zero are printed with their sign, not as large unsigned numbers.
    EXPECT_EQ(ipwReportError(&st, "m", -1, -14), 0);
    ASSERT_EQ(lines.got.size(), 2u);
    EXPECT_EQ(lines.got[0], "--RIDozo Error-- File:/src/ridozo/pixr.cpp Line:123 Error: 1003\n");
    EXPECT_EQ(lines.got[1], "--RIDozo Error-- File:m Line:-1 Error: -14\n");
}

// Every wrapper family reports in the one form, whose File field is the reporting
// source's path as compiled (absolute, or relative where a compiler cache rewrites it):
// never a bare module name beside full paths from other families.
TEST(IpwReportError, WrapperLinesNameTheirSourcePath) {
    // A path tail and a call that has to fail. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    struct Case {
        const char* file;
        IPErrorCode (*fail)(IPWState*);
    };
    const Case cases[] = {
        {"ridozo/rast1.cpp",
         [](IPWState* st) { return pixrRasterOp(st, 0, 0, nullptr, 24, 0, 0, 1, 1, nullptr); }},
        {"ridozo/rect.cpp", [](IPWState* st) { return rectCreate(st, 0, 0, 1, 1, nullptr); }},
        {"ridozo/rotatop1.cpp", [](IPWState* st) { return pixrRotate180InPlace(st, nullptr); }},
        {"ridozo/pixr_frame.cpp",
         [](IPWState* st) { return pixrCopyAddFrame(st, nullptr, nullptr); }},
        {"ridozo/pixr_reuse.cpp",
         [](IPWState* st) { return pixrClearFrameMargin(st, nullptr, 1, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        IPWState st{};
        Lines lines;
        st.messageCallback = Lines::take;
        st.messageUserData = &lines;
        EXPECT_NE(c.fail(&st), IPS_OK);
        ASSERT_FALSE(lines.got.empty());
        // The outermost line is the wrapper's own.
        const std::string& last = lines.got.back();
        // Only the end of the path is fixed, since the part before it depends on where the tree
        // was compiled.
        const std::string tail = std::string("/convpipe/suppliers/voveru/") + c.file + " Line:";
        const auto at = last.find(tail);
        ASSERT_NE(at, std::string::npos) << last;
        EXPECT_EQ(last.rfind("--RIDozo Error-- File:", 0), 0u) << last;
        // The prefix is 22 characters long, so a path starting directly with "/convpipe" would
        // give 22 and fail. At least one character of a leading folder has to stand between them.
        EXPECT_GT(at, std::string("--RIDozo Error-- File:").size()) << last;
    }
}

TEST(IpwReportError, LongSourceNameKeepsLineAndCode) {
    IPWState st{};
    Lines lines;
    st.messageCallback = Lines::take;
    st.messageUserData = &lines;
    // 5 + 2000 + 17 = 2022 characters, far more than the whole line may hold.
    const std::string name = "/deep" + std::string(2000, 'd') + "/tail_of_path.cpp";
    // 2147483647 is the largest 32-bit signed value, so the line number takes its full ten digits
    // out of the space left for the name.
    ipwReportError(&st, name.c_str(), 2147483647L, 2008);
    ASSERT_EQ(lines.got.size(), 1u);
    const std::string& t = lines.got[0];
    EXPECT_LT(t.size(), 512u);
    EXPECT_EQ(t.rfind("--RIDozo Error-- File:...", 0), 0u) << t;
    const std::string end = "/tail_of_path.cpp Line:2147483647 Error: 2008\n";
    ASSERT_GE(t.size(), end.size());
    // The name is cut at its front, where "..." stands in, so the file name, line and code survive
    // in full.
    EXPECT_EQ(t.substr(t.size() - end.size()), end);
}

TEST(IpwReportError, NothingWithoutStateOrCallback) {
    IPWState st{};
    // A null state and a state without a callback both return 0, the same value as a delivered
    // message, so the return code doesn't tell whether anything was printed.
    EXPECT_EQ(ipwReportError(nullptr, "x", 1, 2), 0);
    EXPECT_EQ(ipwReportError(&st, "x", 1, 2), 0);
    Lines lines;
    st.messageCallback = Lines::take;
    st.messageUserData = &lines;
    // A null source name still produces a line, with the File field left empty.
    EXPECT_EQ(ipwReportError(&st, nullptr, 1, 2), 0);
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0], "--RIDozo Error-- File: Line:1 Error: 2\n");
}

TEST(IpFormatMessage, FormatsAndCutsAt255) {
    Lines lines;
    EXPECT_EQ(ipFormatMessage(nullptr, Lines::take, &lines, "row %d of %s", 7, "page"), 0);
    EXPECT_EQ(ipFormatMessage(nullptr, Lines::take, &lines, "%s", std::string(1000, 'a').c_str()), 0);
    // Without a callback the call returns 0 and delivers nothing, so the count below stays at two.
    EXPECT_EQ(ipFormatMessage(nullptr, nullptr, nullptr, "ignored %d", 1), 0);
    ASSERT_EQ(lines.got.size(), 2u);
    EXPECT_EQ(lines.got[0], "row 7 of page");
    EXPECT_EQ(lines.got[1], std::string(255, 'a'));
}

TEST(IpLogPrintf, StreamsAndLastMessage) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // The return value is the number of characters written: "n=42" has 4.
    EXPECT_EQ(ipLogPrintf(f, "n=%d", 42), 4);
    // C requires a repositioning call between writing to a stream and reading from it; this one
    // also goes back to the start.
    std::rewind(f);
    char buf[16] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "n=42");
    std::fclose(f);

    // Only stdout is captured, so the text sent to stderr can appear in out only if ipLogPrintf
    // redirects it there.
    testing::internal::CaptureStdout();
    ipLogPrintf(stderr, "to %s", "stdout");
    // 600 characters are cut to 511, both in the stream and in the stored last message, which
    // replaces the one before it.
    ipLogPrintf(stdout, "%s", std::string(600, 'b').c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "to stdout" + std::string(511, 'b'));
    EXPECT_EQ(std::string(convpipe::ip::log_last_message()), std::string(511, 'b'));
    EXPECT_LT(ipLogPrintf(nullptr, "x"), 0);
}

TEST(IpOpenFile, OpensAndRefusesNull) {
    EXPECT_EQ(ipOpenFile(nullptr, "r"), nullptr);
    EXPECT_EQ(ipOpenFile("/nonexistent/dir/file", "r"), nullptr);
    // The handle comes back as void* but is a C stream, so the caller casts it to FILE* and closes
    // it with fclose.
    void* f = ipOpenFile("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(static_cast<std::FILE*>(f));
}

}  // namespace
