/*
 * Checks how an engine state records error text, how the numeric code is read back out of that
 * text, and which outputs the environment switches open. The MessageRecord tests work in this
 * process on a zeroed state whose text the fixture frees. MessageSwitches instead builds a shell
 * command through run_child, which starts this program again with MessageChild.WriteEach selected,
 * and then searches the captured output and the log file for the lines that child wrote.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/messages.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

struct StateFixture : ::testing::Test {
    QEngState state{};
    void TearDown() override { qeng_internal_free(state.errorMsg); }
};

}  // namespace

using MessageRecord = StateFixture;

TEST_F(MessageRecord, JoinsMessagesAndReturnsCode) {
    EXPECT_EQ(QEngSetError(&state, -1, "QE-09: first"), -1);
    // The second message is appended after a comma, and the flag stays 1 although this call passes
    // 0, which merely comes back as the result. The joined text begins with QE-09, so the code
    // read from it is 9 and not 120.
    EXPECT_EQ(QEngSetError(&state, 0, "QE-120: second %d", 2), 0);
    EXPECT_EQ(state.error, 1);
    EXPECT_STREQ(QEngGetErrorMsg(&state), "QE-09: first, QE-120: second 2");
    EXPECT_EQ(QEngGetErrorCode(&state), 9);
}

TEST_F(MessageRecord, NullFormatClearsFlagKeepsText) {
    QEngSetError(&state, 0, "QE-02: Error parsing arguments.");
    // A null format resets the flag alone, so a state can hold text while error is 0.
    EXPECT_EQ(QEngSetError(&state, 0, nullptr), 0);
    EXPECT_EQ(state.error, 0);
    EXPECT_STREQ(QEngGetErrorMsg(&state), "QE-02: Error parsing arguments.");
    EXPECT_EQ(QEngSetError(nullptr, 5, "x"), 5);
    EXPECT_EQ(QEngGetErrorMsg(nullptr), nullptr);
    EXPECT_EQ(QEngGetErrorCode(nullptr), 0);
}

TEST_F(MessageRecord, LongMessageIsCutTo2047Bytes) {
    const std::string longer(5000, 'x');
    QEngSetError(&state, 0, "%s", longer.c_str());
    EXPECT_EQ(std::string(QEngGetErrorMsg(&state)).size(), 2047u);
}

TEST_F(MessageRecord, FailPrefixesTheCodeFamily) {
    EXPECT_EQ(imgforge::fail(&state, imgforge::msg::allocation, 0, "Out of memory"), 0);
    EXPECT_STREQ(state.errorMsg, "QE-06: Out of memory");
    EXPECT_EQ(imgforge::engine_guard(&state, []() -> int { throw std::bad_alloc(); }), 0);
    // An int is not derived from std::exception, so the guard has to catch everything; it answers
    // -1 here but 0 for std::bad_alloc.
    EXPECT_EQ(imgforge::engine_guard(&state, []() -> int { throw 1; }), -1);
    EXPECT_EQ(QEngGetErrorCode(&state), 6);
}

// A coded message must record, print and keep the very bytes its inline form did, the
// prefix counted in every cut.
TEST_F(MessageRecord, CodedFormsMatchTheInlineText) {
    const std::string longer(5000, 'x');
    QEngState inline_state{};
    QEngSetError(&inline_state, -1, "QE-121: %s", longer.c_str());
    // Both texts overrun the limit on purpose: of the 2047 characters kept, the prefix with its
    // colon and space takes 8, which leaves 2039 of the 5000 x's.
    EXPECT_EQ(imgforge::fail(&state, imgforge::msg::chunks, -1, "%s", longer.c_str()), -1);
    EXPECT_STREQ(state.errorMsg, inline_state.errorMsg);
    qeng_internal_free(inline_state.errorMsg);
    EXPECT_EQ(imgforge::fail(nullptr, imgforge::msg::chunks, 7, "x"), 7);

    // Kept texts are not cut, and a per cent sign in an argument stays as it is.
    EXPECT_EQ(imgforge::msg_text(imgforge::msg::headers, "%s", longer.c_str()), "QE-120: " + longer);
    // The finished text must not be formatted a second time, or the sign in "50%" would be read as
    // the start of a conversion.
    EXPECT_EQ(imgforge::msg_text(imgforge::msg::arguments, "%s: %d%%\n", "50%", 3), "QE-02: 50%: 3%\n");
    EXPECT_EQ(imgforge::msg_text(imgforge::msg::io, "%s", ""), "QE-08: ");
}

// A result of 0 also stands for "no code found". In "Q xE y- 33" the parser takes Q, skips to E,
// skips to the hyphen, skips the space and reads 33.
TEST(MessageCodes, ParseTable) {
    struct Case { const char* text; int code; };
    const Case cases[] = {
        {"QE-120: Requires input headers.", 120},
        {"QE-02: Error parsing arguments.", 2},
        {"the end QE-7", 7},
        {"no code here", 0},
        {"", 0},
        {"Q xE y- 33", 33},        // other characters are skipped while matching
        {"QEQE-5", 5},             // a new Q restarts the match
        {"QE-: words 42", 42},     // non-digits skipped before the first digit
        {"QE-3 then QE-4", 3},     // the first digit run decides
        {"Q-E-1", 1},              // "-" is skipped while waiting for "E"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QEngParseErrorCode(c.text), c.code);
    }
    EXPECT_EQ(QEngParseErrorCode(nullptr), 0);
}

// The output switches are read once per process, so each setting runs in a child: the
// test program runs itself with one test selected and the switches in its environment.
namespace {

int run_child(const std::string& env, const std::string& test, std::string* out) {
    // The assignments stand before the command, so the shell sets them for the child alone; 2>&1
    // adds its stderr to the captured text.
    const std::string cmd = env + " IMGF_MESSAGE_CHILD=1 " +
                            testsupport::self_command("MessageChild." + test) + " 2>&1";
    return testsupport::run(cmd, out);
}

bool in_child() { return std::getenv("IMGF_MESSAGE_CHILD") != nullptr; }

}  // namespace

TEST(MessageChild, WriteEach) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child of MessageSwitches";
    QEngError("error-line\n");
    EXPECT_EQ(imgforge::print_error(imgforge::msg::input_format, "printed %d\n", 4), -1);
    QEngDebug("debug-line\n");
    QEngPrintf("plain-line\n");
    QEngState st{};
    QEngSetError(&st, -1, "QE-09: reported");
    QEngReportError(&st);
    qeng_internal_free(st.errorMsg);
}

TEST(MessageSwitches, ConsoleLogSilentDebug) {
    testsupport::TempDir dir;
    const std::string log = (dir / "qe.log").string();
    struct Case {
        const char* what;
        std::string env;
        bool console_has_error, console_has_debug, log_has_error, log_has_debug;
    };
    // Silence shuts the console but not the log, and debug text needs QE_DEBUG wherever it goes:
    // the last case shows neither line on the console and logs both.
    const Case cases[] = {
        {"plain", "", true, false, false, false},
        {"debug", "QE_DEBUG=1", true, true, false, false},
        {"log", "QE_LOGFILE=" + log, true, false, true, false},
        {"silent with log", "QE_SILENT=1 QE_LOGFILE=" + log, false, false, true, false},
        {"silent debug log", "QE_SILENT=1 QE_DEBUG=1 QE_LOGFILE=" + log, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one log path, so text left by "log" could otherwise satisfy "silent with
        // log".
        std::filesystem::remove(log);
        std::string out;
        ASSERT_EQ(run_child(c.env, "WriteEach", &out), 0) << out;
        EXPECT_EQ(out.find("error-line") != std::string::npos, c.console_has_error);
        EXPECT_EQ(out.find("plain-line") != std::string::npos, c.console_has_error);
        // Searching for both lines as one string also proves their order and that nothing comes
        // between them.
        EXPECT_EQ(out.find("error-line\nQE-04: printed 4\n") != std::string::npos, c.console_has_error);
        EXPECT_EQ(out.find("\tQE-09: reported\n") != std::string::npos, c.console_has_error);
        EXPECT_EQ(out.find("debug-line") != std::string::npos, c.console_has_debug);
        const auto bytes = testsupport::read_file(log);
        const std::string logged(bytes.begin(), bytes.end());
        EXPECT_EQ(logged.find("error-line") != std::string::npos, c.log_has_error);
        EXPECT_EQ(logged.find("QE-04: printed 4\n") != std::string::npos, c.log_has_error);
        EXPECT_EQ(logged.find("debug-line") != std::string::npos, c.log_has_debug);
    }
}
