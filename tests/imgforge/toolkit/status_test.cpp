// The toolkit's status record, message chain, catalogue, levels, verbosity, allocation
// wrappers and start count.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "qi_image.h"
#include "qi_toolkit.h"
#include "testsupport.h"

namespace {

// The tests call the toolkit's error, memory and start-up functions and compare the code a call
// returns, the code and text recorded for the calling thread, and what reaches a listener or
// standard error. In the Status tests, listen appends each text it is given to heard, so a test
// reads heard to learn which reports passed the threshold. The Toolkit tests do without that
// fixture, since they start and release the toolkit themselves. One of them runs the test program
// again as a child process, to choose the environment in which the plug-in is looked up.
std::vector<std::string> heard;
void listen(intptr_t user, const char* text) {
    heard.push_back(std::to_string(user) + ":" + text);
}

// Each test starts with a clear status, the default threshold and a listening verbose
// function, and leaves them so.
class Status : public ::testing::Test {
protected:
    // The list is emptied last, so that a test counts only the reports it causes itself.
    void SetUp() override {
        QiStatusClear();
        QiErrorSetVerboseLevel("internalerror");
        // The 7 comes back to listen as its user argument, which is why the expected entries begin
        // with "7:".
        QiErrorSetVerboseFunction(listen, 7);
        heard.clear();
    }
    void TearDown() override {
        // Goes first, so that a failure still armed by a test that stopped early cannot hit the
        // calls below.
        imgforge::memory_testing::fail_allocation(0);
        QiErrorSetVerboseLevel("internalerror");
        QiErrorSetVerboseFunction(nullptr, 0);
        QiStatusClear();
    }
};

TEST_F(Status, FreshThreadHasNoStatus) {
    // SetUp has already used the status of the test's own thread, so a new thread is needed to see
    // the untouched state.
    std::thread([] {
        EXPECT_EQ(QiErrorGetLastError(), 0);
        EXPECT_STREQ(QiErrorGetLastErrorMessage(), "");
    }).join();
}

TEST_F(Status, ChainNewestFirstAndLevelTagsTheHeadOnly) {
    EXPECT_EQ(QiMsg(QI_ERR_INVALID_ARGUMENT), 10);
    // The arguments fill the text in order: the index 5, then the bounds 0 and 3. The new message
    // goes in front of the older one, joined by a newline and an arrow.
    EXPECT_EQ(QiMsg(QI_ERR_INDEX_OUT_OF_BOUNDS, 5, 0, 3), 11);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "Index out of bounds: 5 (0-3)\n-> Invalid argument");
    // Passes the code through as its result and puts the tag before the newest message; the older
    // one behind the arrow stays untagged.
    EXPECT_EQ(QiMessageSetLevel(QI_LEVEL_ERROR, 11, __FILE__, __LINE__), 11);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(),
                 "[ERROR] Index out of bounds: 5 (0-3)\n-> Invalid argument");
    EXPECT_EQ(QiErrorGetLastError(), 11);
    EXPECT_TRUE(heard.empty()) << "level 4 is below the default threshold";

    // A code-0 message keeps the chain and resets the status.
    EXPECT_EQ(QiMsg(QI_ERR_NONE), 0);
    EXPECT_EQ(QiErrorGetLastError(), 0);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(),
                 "[ERROR] Index out of bounds: 5 (0-3)\n-> Invalid argument");

    // Unlike a message of code 0, clearing drops the chain as well as the code.
    EXPECT_EQ(QiStatusClear(), 0);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "");
}

TEST_F(Status, OneExpressionFailureReportsAtLevelFour) {
    // The inner call runs first, as an argument: it records the message and returns 10, which the
    // outer call then tags and returns in turn.
    EXPECT_EQ(QiMessageSetLevel(QI_LEVEL_ERROR, QiMsg(QI_ERR_INVALID_ARGUMENT), __FILE__, __LINE__),
              10);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "[ERROR] Invalid argument");
}

TEST_F(Status, LowLevelsDropTheHeadKeepingTheSeparator) {
    QiMsg(QI_ERR_INVALID_ARGUMENT);
    QiMsg(QI_ERR_END_OF_FILE);
    // At the info level the newest text, "End of file reached", is cut out, but the separator that
    // joined it to the older message remains, so the chain now begins with a newline.
    QiMessageSetLevel(QI_LEVEL_INFO, 40, __FILE__, __LINE__);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "\n-> Invalid argument");
}

TEST_F(Status, CodeWithoutTextIsRecordedOnceAsUnknown) {
    // Slot 8 is among the empty ones listed in CatalogueTexts. QiMsg still returns the code it was
    // given, while the recorded status becomes 1 and the text names the original code.
    for (int code : {8, 60, 1000, -1}) {
        SCOPED_TRACE(code);
        QiStatusClear();
        EXPECT_EQ(QiMsg(code), code);
        EXPECT_EQ(QiErrorGetLastError(), 1);
        EXPECT_EQ(std::string(QiErrorGetLastErrorMessage()),
                  "Unknown error code " + std::to_string(code));
    }
    QiStatusClear();
    // Formatting alone also records a status when the code has no text. The clear before it makes
    // sure that the 1 read next is not left over from the loop.
    EXPECT_STREQ(QiErrorFormatMessage(15), "Unknown error code 15");
    EXPECT_EQ(QiErrorGetLastError(), 1);
    // A caller's catalogue: its own texts, and the toolkit's text for its empty slots.
    const char* texts[] = {"zero", "one %d", nullptr};
    const QiMessageCatalog cat = {3, texts};
    QiStatusClear();
    EXPECT_EQ(QiCatMsg(&cat, 1, 42), 1);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "one 42");
    // Slot 2 is null, so the toolkit's unknown-code text stands in, chained before "one 42". The
    // call returns the 2 it was given.
    EXPECT_EQ(QiMessageCatalogSetStatus(&cat, 2), 2);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "Unknown error code 2\n-> one 42");
    EXPECT_STREQ(QiMessageCatalogFormatMessage(&cat, 0), "zero");
}

TEST_F(Status, CatalogueTexts) {
    struct Case {
        int code;
        const char* expect;
    };
    const Case cases[] = {
        {0, "No error"},
        {12, "Internal error in call to \"f\""},
        {14, "\"f\" is not a valid value. Possible values are: \"f\""},
        {20, "Cannot allocate %d bytes"},
        {45, "File \"f\" has not beed saved"},
        {51, "File \"f\" does not contain a valid f image"},
        {52, "Cannot determine the format of \"f\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // This text takes a number, so it can't be given the string arguments that the other rows
        // share; its table entry shows the raw pattern and isn't compared. Texts with fewer than
        // two placeholders ignore the surplus strings.
        if (c.code == 20)
            EXPECT_STREQ(QiErrorFormatMessage(c.code, 9), "Cannot allocate 9 bytes");
        else
            EXPECT_STREQ(QiErrorFormatMessage(c.code, "f", "f"), c.expect);
    }
    // Every slot the catalogue leaves empty gives the unknown-code text.
    for (int code : {8, 9, 15, 19, 22, 29, 46, 49, 53, 59}) {
        // Without the clear, the 1 left by the previous code would let a later one pass unnoticed.
        QiStatusClear();
        QiErrorFormatMessage(code);
        EXPECT_EQ(QiErrorGetLastError(), 1) << code;
    }
}

TEST_F(Status, LongMessageFormattedWhole) {
    // A name of 300 characters would come out cut if the text were formatted into a shorter fixed
    // buffer.
    const std::string name(300, 'x');
    QiMsg(QI_ERR_OPEN_READ, name.c_str());
    EXPECT_EQ(std::string(QiErrorGetLastErrorMessage()),
              "Cannot open file \"" + name + "\" for reading");
}

TEST_F(Status, VerboseLevelsByName) {
    struct Case {
        const char* name;
        int result;
        int level;
    };
    // The rows depend on their order, because a refused or null name keeps the level before it:
    // "loud" returns 10 and null returns 0, and both leave the 1 that "debug" set. Letter case
    // doesn't matter.
    const Case cases[] = {
        {"WARNING", 0, 3}, {"debug", 0, 1}, {"loud", 10, 1}, {nullptr, 0, 1},
        {"Info", 0, 2},    {"error", 0, 4}, {"InternalError", 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "null");
        EXPECT_EQ(QiErrorSetVerboseLevel(c.name), c.result);
        EXPECT_EQ(QiErrorGetVerboseLevel(), c.level);
    }
}

TEST_F(Status, UnknownLevelNameIsAnInternalErrorThatIsHeard) {
    EXPECT_EQ(QiErrorSetVerboseLevel("loud"), 10);
    // The refusal is reported at level 5, which just reaches the default threshold of 5.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "7:[INTERNAL ERROR] Invalid argument");
}

TEST_F(Status, VerboseFunctionOnlyAtOrAboveThreshold) {
    QiMessageSetLevel(QI_LEVEL_ERROR, QiMsg(QI_ERR_INVALID_ARGUMENT), __FILE__, __LINE__);
    QiMessageSetLevel(QI_LEVEL_WARNING, QiMsg(QI_ERR_INVALID_ARGUMENT), __FILE__, __LINE__);
    EXPECT_TRUE(heard.empty());
    // A level above the named ones passes the threshold and is tagged as unknown. The listener
    // gets the newest message alone, although the two earlier reports are still in the chain.
    QiMessageSetLevel(9, QiMsg(QI_ERR_INVALID_ARGUMENT), __FILE__, __LINE__);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "7:[UNKNOWN] Invalid argument");

    QiErrorSetVerboseLevel("debug");
    heard.clear();
    // With the threshold at 1 all six levels are heard, even 1 and 2, whose text is dropped from
    // the chain; 6 has no name and gets the unknown tag.
    for (int level = 1; level <= 6; ++level)
        QiMessageSetLevel(level, QiMsg(QI_ERR_END_OF_FILE), __FILE__, __LINE__);
    const std::vector<std::string> expect = {
        "7:[DEBUG] End of file reached",   "7:[INFO] End of file reached",
        "7:[WARNING] End of file reached", "7:[ERROR] End of file reached",
        "7:[INTERNAL ERROR] End of file reached", "7:[UNKNOWN] End of file reached"};
    EXPECT_EQ(heard, expect);
    // Level 0 is neither decorated nor heard.
    heard.clear();
    EXPECT_STREQ(QiErrorAddLevel(0, "plain", __FILE__, __LINE__), "plain");
    EXPECT_TRUE(heard.empty());
}

TEST_F(Status, DefaultVerboseFunctionWritesStandardError) {
    // A null function brings back the default one, which ends the text with a newline.
    QiErrorSetVerboseFunction(nullptr, 0);
    testing::internal::CaptureStderr();
    QiMessageSetLevel(QI_LEVEL_INTERNAL_ERROR, QiMsg(QI_ERR_FATAL), __FILE__, __LINE__);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[INTERNAL ERROR] Fatal Error. Cannot continue\n");
}

TEST_F(Status, EachThreadKeepsItsOwnStatus) {
    constexpr int threads = 8;
    std::vector<std::string> seen(threads);
    std::vector<int> codes(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t, &seen, &codes] {
            for (int round = 0; round < 200; ++round) {
                // Clearing in each round keeps the chain at one message, so the text read at the
                // end is that of round 199 alone.
                QiStatusClear();
                QiMsg(QI_ERR_INDEX_OUT_OF_BOUNDS, t, round, 0);
                QiMessageSetLevel(QI_LEVEL_ERROR, 11, __FILE__, __LINE__);
            }
            // The status belongs to the thread, so it is copied out before the thread ends. Each
            // thread writes only its own element of vectors sized beforehand, so no lock is
            // needed.
            codes[std::size_t(t)] = QiErrorGetLastError();
            seen[std::size_t(t)] = QiErrorGetLastErrorMessage();
        });
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(codes[std::size_t(t)], 11);
        EXPECT_EQ(seen[std::size_t(t)],
                  "[ERROR] Index out of bounds: " + std::to_string(t) + " (199-0)");
    }
}

TEST_F(Status, AllocationFailureIsReportedOnStandardError) {
    testing::internal::CaptureStderr();
    // Arms the very next allocation to fail, so nothing that allocates through the engine may come
    // between this and the call under test.
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QiMalloc(100), nullptr);
    // The text goes to standard error although a listener is installed and level 4 lies below the
    // threshold.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ERROR] Memory allocation failed: can't allocated 100 bytes of memory\n");
    EXPECT_EQ(QiErrorGetLastError(), 20);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "Cannot allocate 100 bytes");

    // A product that overflows fails without asking the heap.
    testing::internal::CaptureStderr();
    // Four times half of SIZE_MAX is about twice what a size_t holds.
    EXPECT_EQ(QiAllocElements(SIZE_MAX / 2, 4), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(QiErrorGetLastError(), 20);
}

TEST_F(Status, ReallocClearZeroesOnlyTheNewElements) {
    auto* p = static_cast<int*>(QiAllocElements(2, sizeof(int)));
    ASSERT_NE(p, nullptr);
    p[0] = 5;
    p[1] = 6;
    // Takes the old count 2 and the new count 6, so elements 2 to 5 are zeroed. The result
    // replaces p, since the block may have moved.
    p = static_cast<int*>(QiReallocClearElements(p, 2, 6, sizeof(int)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(p[1], 6);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(p[i], 0);
    QiFree(p);
    QiFree(nullptr);
    auto* z = static_cast<unsigned char*>(QiAllocClearElements(3, 5));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(z[i], 0);
    QiFree(z);
}

// The record and its buffers come from the engine heap directly: a failure there drops the
// report, and the next call starts afresh.
TEST_F(Status, ReportingWithoutMemoryIsDropped) {
    std::thread([] {
        imgforge::memory_testing::fail_allocation(1);  // the thread's record
        EXPECT_EQ(QiMsg(QI_ERR_INVALID_ARGUMENT), 10);
        EXPECT_EQ(QiErrorGetLastError(), 0);
        // The armed failure is used up, so this call creates the record and stores the message
        // normally.
        QiMsg(QI_ERR_INVALID_ARGUMENT);
        imgforge::memory_testing::fail_allocation(1);  // the new chain text
        EXPECT_EQ(QiMsg(QI_ERR_END_OF_FILE), 40);
        // The code is updated even though the text could not grow, so code 40 stands beside the
        // older message.
        EXPECT_EQ(QiErrorGetLastError(), 40);
        EXPECT_STREQ(QiErrorGetLastErrorMessage(), "Invalid argument");
    }).join();
    std::thread([] {
        // Creates the thread's record beforehand; otherwise the failure armed next would hit the
        // record instead of the format buffer.
        QiErrorGetLastError();
        imgforge::memory_testing::fail_allocation(1);  // the format buffer
        QiMsg(QI_ERR_END_OF_FILE);
        EXPECT_STREQ(QiErrorGetLastErrorMessage(),
                     "[FATAL ERROR] Cannot allocate memory for message");
    }).join();
}

TEST(Toolkit, StartsCountAndOnlyTheLastReleaseEnds) {
    ASSERT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), nullptr);
    QiInit(0, 0);
    QiInit(0, 0);
    // Two starts and one release leave a count of one, so the text loaders must still be
    // registered.
    QiRelease();
    EXPECT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), &QiRealImageLoadTXT);
    EXPECT_EQ(QiColorImageGetSaveFunction(QI_FORMAT_TEXT), &QiColorImageSaveTXT);
    // Without the plug-in nothing fills the PNG and JPEG slots.
    EXPECT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_PNG), nullptr);
    EXPECT_EQ(QiColorImageGetLoadFunction(QI_FORMAT_JPEG), nullptr);
    QiRelease();
    EXPECT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), nullptr);
    QiRelease();  // not started: nothing happens
    EXPECT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), nullptr);
    // Status still records after the error class ended.
    EXPECT_EQ(QiMsg(QI_ERR_INVALID_ARGUMENT), 10);
    EXPECT_EQ(QiErrorGetLastError(), 10);
    QiStatusClear();
}

// The plug-in is taken from the engine's folder by its full path; a library of its name on
// the loader's search path is never loaded.
TEST(Toolkit, PluginOnlyFromTheEnginesFolder) {
    testsupport::TempDir dir;
    const std::string log = (dir / "log").string();
    // The loader's search path points at the folder with the planted copy, and the log path tells
    // either copy where to write.
    const std::string env = "QIIO_TEST_LOG=" + log + " LD_LIBRARY_PATH=" QIIO_PLANTED_DIR " ";
    std::string out;
    // The child also runs inside the planted folder, so neither the current directory nor the
    // search path may supply the library.
    ASSERT_EQ(testsupport::run("cd " QIIO_PLANTED_DIR " && " + env +
                                   testsupport::self_command("Toolkit.PluginChild") + " 2>&1",
                               &out),
              0)
        << out;
    const auto bytes = testsupport::read_file(log);
    // The child starts twice and releases twice, but only the first start, with 3 and 4, and the
    // last release reach the plug-in. "ours" is written by the copy beside the test program.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ours init 3 4\nours release 0 0\n");
}

// Run by the test above in a child whose search path holds the planted library.
TEST(Toolkit, PluginChild) {
    // In an ordinary run the variable is unset and the test skips itself.
    if (std::getenv("QIIO_TEST_LOG") == nullptr) GTEST_SKIP() << "run by PluginOnlyFromTheEnginesFolder";
    QiInit(3, 4);
    QiInit(5, 6);
    QiRelease();
    QiRelease();
}

TEST(Toolkit, ProcessorExtensionsStayOff) {
    EXPECT_EQ(QiSSEInit(), 0);
    EXPECT_EQ(QiSSEIsAvailable(), 0);
    // Asking to turn the flag on is answered with 0 as well.
    EXPECT_EQ(QiSSESetDenormalAsZeroFlag(1), 0);
}

}  // namespace
