/*
 * Takes the engine through starts and ends and checks what each leaves behind: the start count,
 * the lock sections, library records, descriptors and variables. The fixture points QE_DATA_PATH
 * at a fresh folder, and tests write registry files there before a start reads them. Scripted
 * clean-up functions answer 1 for done, 0 for failed or -1 for not done yet, which decides whether
 * an end completes. A changed path needs the environment cache cleared before the next start, or
 * the old value would be used.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/lifecycle.h"
#include "core/lock.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_env.h"
#include "qeng_library.h"
#include "testsupport.h"

namespace {

// Each test starts from a stopped engine whose registry search path is a fresh folder;
// the process's QE_DATA_PATH is put back afterwards.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(imgforge::engine_start_count(), 0);
        // Copied into a string, because a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char* v = std::getenv("QE_DATA_PATH")) saved_ = v;
        use_path(dir_.path().string());
    }
    void TearDown() override {
        // Ends whatever starts a failed test left over. After a test that ended its own the answer
        // is 0, so the result is not checked.
        QEngineAbsoluteEnd();
        // Some tests switch registry loading off; the next one must find it on again.
        QEngineDisableRegistryLoad(0);
        EXPECT_EQ(imgforge::engine_start_count(), 0);
        EXPECT_FALSE(imgforge::lock_sections_exist());
        if (saved_)
            setenv("QE_DATA_PATH", saved_->c_str(), 1);
        else
            unsetenv("QE_DATA_PATH");
        // Drops the cached test path, so that later reads see the restored variable.
        imgforge::env_cache_clear();
    }
    void use_path(const std::string& path) {
        setenv("QE_DATA_PATH", path.c_str(), 1);
        imgforge::env_cache_clear();  // values read before a start are cached
    }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is complete before
        // a start reads it. An existing file of that name is replaced.
        std::ofstream(dir_ / name) << text;
    }
    testsupport::TempDir dir_;

private:
    // Holds no value when the variable was unset, which TearDown must tell apart from a variable
    // set to an empty text.
    std::optional<std::string> saved_;
};

// Global, because a clean-up function is a plain function pointer and receives only an int.
int cleanup_calls = 0;
int cleanup_answers[8];  // answer of each call; the last one repeats
int scripted_cleanup(int) {
    const int i = cleanup_calls < 8 ? cleanup_calls : 7;
    ++cleanup_calls;
    return cleanup_answers[i];
}
// Resets the call count and fills the unused places with the last answer: {-1, 1} is stored as -1
// followed by seven times 1. The list must have one to eight answers, as the fill reads the place
// before it.
void script(std::initializer_list<int> answers) {
    cleanup_calls = 0;
    int i = 0;
    for (int a : answers) cleanup_answers[i++] = a;
    for (; i < 8; ++i) cleanup_answers[i] = cleanup_answers[i - 1];
}

// Only the result 1 counts as found; the scratch descriptor is freed either way.
bool has_descriptor(const char* name) {
    QEngFuncDesc* d = QEngAllocFuncDesc();
    const bool r = QEngFindAndReadFuncDesc(name, d) == 1;
    QEngFreeFuncDesc(d);
    return r;
}

const char* missing_library = "/nonexistent-qeng/libqengmissing.so";

}  // namespace

TEST_F(Lifecycle, StartsNestAndTheLastEndShutsDown) {
    EXPECT_EQ(QEngineEnd(), 0);  // not started
    EXPECT_EQ(QEngineDisableRegistryLoad(5), 1);
    ASSERT_EQ(QEngineInit(), 1);
    ASSERT_EQ(QEngineInit(), 1);
    // Takes the count from 2 to 1 and shuts nothing down, so a clean-up can still be registered
    // below.
    EXPECT_EQ(QEngineEnd(), 1);
    EXPECT_EQ(imgforge::engine_start_count(), 1);
    EXPECT_TRUE(imgforge::lock_sections_exist());
    EXPECT_EQ(QEngineRegisterCleanupFunc(scripted_cleanup, 0), 1);  // still running
    script({1});
    EXPECT_EQ(QEngineEnd(), 1);
    // The clean-up ran once, in the end that took the count from 1 to 0.
    EXPECT_EQ(cleanup_calls, 1);
    EXPECT_FALSE(imgforge::lock_sections_exist());
    EXPECT_EQ(QEngineEnd(), 0);
    EXPECT_EQ(QEngineRegisterCleanupFunc(scripted_cleanup, 0), 0);  // stopped
}

TEST_F(Lifecycle, AbsoluteEndRetriesACleanupThatIsNotDone) {
    QEngineDisableRegistryLoad(1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QEngineInit(), 1);
    ASSERT_EQ(QEngineRegisterCleanupFunc(scripted_cleanup, 0), 1);
    // The third answer is the first 1, so a single absolute end must call the function three
    // times.
    script({-1, -1, 1});
    // Ends the nested starts as well, whatever their number.
    EXPECT_EQ(QEngineAbsoluteEnd(), 1);
    EXPECT_EQ(cleanup_calls, 3);
    EXPECT_EQ(imgforge::engine_start_count(), 0);
    EXPECT_EQ(QEngineAbsoluteEnd(), 0);
}

TEST_F(Lifecycle, CleanupThatFailsKeepsTheEngineStarted) {
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    ASSERT_EQ(QEngineRegisterCleanupFunc(scripted_cleanup, 0), 1);
    script({0});
    // A failed clean-up makes the end answer 0 and keeps both the start and the lock sections, so
    // the engine can be ended again.
    EXPECT_EQ(QEngineEnd(), 0);
    EXPECT_EQ(imgforge::engine_start_count(), 1);
    EXPECT_TRUE(imgforge::lock_sections_exist());
    EXPECT_EQ(QEngineEnd(), 1);  // the failed function left the list
    EXPECT_EQ(cleanup_calls, 1);
}

// The newest clean-up is unfinished: the older one must not run under it, in this end or
// the next, until the newer one is done.
TEST_F(Lifecycle, OlderCleanupsWaitForAnUnfinishedNewerOne) {
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    // Static, because a lambda that converts to a plain function pointer cannot capture. It
    // outlives the test, hence the clear.
    static std::vector<int> ran;
    ran.clear();
    ASSERT_EQ(QEngineRegisterCleanupFunc([](int) { ran.push_back(1); return 1; }, 0), 1);
    ASSERT_EQ(QEngineRegisterCleanupFunc(scripted_cleanup, 0), 1);
    script({-1, 1});
    // The scripted function was registered last and runs first; its -1 stops the end before the
    // older lambda is reached. In the second end it answers 1, and only then does the lambda add
    // its 1.
    EXPECT_EQ(QEngineEnd(), -1);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(imgforge::engine_start_count(), 1);
    EXPECT_EQ(QEngineEnd(), 1);
    EXPECT_EQ(cleanup_calls, 2);
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(Lifecycle, AbsoluteEndGivesUpOnACleanupThatNeverFinishes) {
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    ASSERT_EQ(QEngineInit(), 1);
    ASSERT_EQ(QEngineRegisterCleanupFunc(scripted_cleanup, 0), 1);
    // A single answer repeats, so the function is never done, however often it is called.
    script({-1});
    EXPECT_EQ(QEngineAbsoluteEnd(), -1);
    EXPECT_EQ(cleanup_calls, imgforge::absolute_end_attempts);
    // The two starts have shrunk to one: the nested start is gone, and only the last end, which
    // needs the clean-up, is still open.
    EXPECT_EQ(imgforge::engine_start_count(), 1);
    // Lets the function finish now; otherwise the absolute end in TearDown would give up as well.
    script({1});
    EXPECT_EQ(QEngineEnd(), 1);
}

// The fresh folder holds no registry file, which is not an error: the start succeeds and registers
// the engine by itself.
TEST_F(Lifecycle, WithoutRegistryTheEngineRegistersItself) {
    ASSERT_EQ(QEngineInit(), 1);
    QEngLibrary* engine = nullptr;
    ASSERT_EQ(QEngRegisterLibrary("imgforge", &engine), 1);
    EXPECT_EQ(engine->refCount, 2);  // the start registered it first
    EXPECT_EQ(QEngUnregisterLibrary(engine), 1);
    EXPECT_EQ(QEngineEnd(), 1);
    // With loading switched off, nothing is registered.
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    ASSERT_EQ(QEngRegisterLibrary("imgforge", &engine), 1);
    // The count of 1 also shows that the previous end dropped the registration made by the first
    // start.
    EXPECT_EQ(engine->refCount, 1);
    EXPECT_EQ(QEngUnregisterLibrary(engine), 1);
}

TEST_F(Lifecycle, RegistryFileCases) {
    write("good.dot", "[goodop]\ninit: QEngineVersion\n");
    write("broken.dot", "[brokenop]\ninit:");
    const std::string good = (dir_ / "good.dot").string();
    const std::string broken = (dir_ / "broken.dot").string();
    struct Case { const char* what; std::string text; int expect; };
    // "optional" forgives a missing library or dotfile but not one that cannot be parsed. Section
    // and key names match in either case. A key cut off without a value is ignored in the registry
    // file, while the same cut in a dotfile makes that dotfile unparsable.
    const Case cases[] = {
        {"missing library, optional", std::string("[libraries]\noptional: ") + missing_library + "\n", 1},
        {"missing library, required", std::string("[libraries]\nrequired: ") + missing_library + "\n", 0},
        {"section and key case", std::string("[LIBRARIES]\nRequired: ") + missing_library + "\n", 0},
        {"other keys ignored", std::string("[libraries]\nmaybe: ") + missing_library + "\n", 1},
        {"other section ignored", std::string("[misc]\nrequired: ") + missing_library + "\n", 1},
        {"engine as required library", "[libraries]\nrequired: imgforge\n", 1},
        {"missing dotfile, optional", "[dotfiles]\noptional: /nonexistent-qeng/x.dot\n", 1},
        {"missing dotfile, required", "[dotfiles]\nrequired: /nonexistent-qeng/x.dot\n", 0},
        {"unparsable dotfile, optional", "[dotfiles]\noptional: " + broken + "\n", 0},
        {"good dotfile", "[dotfiles]\nrequired: " + good + "\n", 1},
        {"value too long", "[variables]\nV: " + std::string(3000, 'x') + "\n", 0},
        {"key without value at the end", "[libraries]\nrequired:", 1},
        {"empty file", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the file of the previous case. The path stays the same, so the environment
        // cache needs no clearing.
        write("qeregistry.dot", c.text);
        EXPECT_EQ(QEngineInit(), c.expect);
        // A failed start is still a start: one end undoes whatever it registered.
        EXPECT_EQ(QEngineEnd(), 1);
        EXPECT_EQ(imgforge::engine_start_count(), 0);
    }
}

TEST_F(Lifecycle, DescriptorFilesAreRegisteredUntilTheShutdown) {
    std::string registry = "[dotfiles]\n";
    for (int i = 0; i < 65; ++i) {
        const std::string name = "op" + std::to_string(i);
        write(name + ".dot", "[" + name + "]\ninit: QEngineVersion\n");
        registry += "optional: " + (dir_ / (name + ".dot")).string() + "\n";
        // At i = 63 the text lists 64 files, op0 to op63, and is written for the first start. The
        // loop then adds the 65th, which stays in the string until the second start.
        if (i == 63) write("qeregistry.dot", registry);
    }
    ASSERT_EQ(QEngineInit(), 1);  // 64 files fit
    EXPECT_TRUE(has_descriptor("op0"));
    EXPECT_TRUE(has_descriptor("op63"));
    QEngInitPoint init = nullptr;
    // Goes by the descriptor's name: op17 leads to its init text, which is then bound to a
    // function.
    EXPECT_EQ(QEngLoadInitPointByName("op17", &init), 1);
    EXPECT_EQ(QEngineEnd(), 1);
    // Descriptors do not outlive the end that shuts the engine down.
    EXPECT_FALSE(has_descriptor("op0"));

    write("qeregistry.dot", registry);  // the 65th fails the start
    EXPECT_EQ(QEngineInit(), 0);
    EXPECT_FALSE(has_descriptor("op0"));  // the registration comes only after all files
    EXPECT_EQ(QEngineEnd(), 1);
}

TEST_F(Lifecycle, VariablesAndTheSearchOrderOfRegistryFiles) {
    testsupport::TempDir first, second;
    std::ofstream(second / "qeregistry.dot") << "[variables]\nQE_LIFECYCLE_TEST: plain\n";
    std::ofstream(second / "qeregistry.nt.dot") << "[variables]\nQE_LIFECYCLE_TEST: for nt\n";
    use_path(second.path().string());
    ASSERT_EQ(QEngineInit(), 1);
    ASSERT_NE(QEngGetenv("QE_LIFECYCLE_TEST"), nullptr);
    // Both files lie in one folder and set the same variable; the value from the nt file is the
    // one that counts.
    EXPECT_STREQ(QEngGetenv("QE_LIFECYCLE_TEST"), "for nt");
    EXPECT_EQ(QEngineEnd(), 1);

    std::ofstream(first.path() / "qeregistry.dot") << "[Variables]\nQE_LIFECYCLE_TEST: first\n";
    // Folders are separated by commas and the earlier one wins: its plain file beats even the nt
    // file of the second folder.
    use_path(first.path().string() + "," + second.path().string());
    ASSERT_EQ(QEngineInit(), 1);
    EXPECT_STREQ(QEngGetenv("QE_LIFECYCLE_TEST"), "first");
    EXPECT_EQ(QEngineEnd(), 1);
}
