/*
 * Exercises the engine's variable lookup, reference expansion, file search, folder listing and
 * temporary files through its exported functions. The tests share a fixture that sets up the lock
 * sections and an empty variable cache, and whose helper records a process variable before
 * changing it so that teardown can restore it. A value set through QEngSetenv hides the process
 * variable of the same name, so a test that needs the process value or a built-in one first drops
 * the cached one. Texts that the engine hands over are copied into std::string and freed by a
 * small helper, which keeps the checks free of ownership.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/env.h"
#include "core/lock.h"
#include "core/memory.h"
#include "qeng_env.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using imgforge::memory_testing::fail_allocation;

namespace {

// Engine started (the lock exists) with an empty variable cache; process variables the
// test changes are put back afterwards.
class Env : public ::testing::Test {
protected:
    void SetUp() override {
        imgforge::lock_sections_create();
        imgforge::env_cache_clear();
    }
    void TearDown() override {
        // The cleanup functions run while the lock sections still exist. The clear that follows
        // leaves nothing cached from this test before the process variables are restored.
        imgforge::run_cleanup_functions();  // the final shutdown frees the cache
        imgforge::lock_sections_destroy();
        imgforge::env_cache_clear();
        // A stored nullopt means the variable did not exist before the test. It is removed instead
        // of being set to an empty text, which getenv would report as present.
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void process_env(const std::string& name, const char* value) {
        // Only the first change of a name is recorded. LookupOrder sets TEMP to "/alias/temp" and
        // later unsets it; saved_ still holds the value from before the test.
        if (saved_.count(name) == 0) {
            // The text is copied before setenv or unsetenv runs, because either call may
            // invalidate the pointer getenv returned.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Takes ownership of text: copies it, then releases it with the engine's own free function. Null
// becomes "(null)", so one string comparison can tell a null result from an empty one.
std::string take(char* text) {
    std::string s = text ? text : "(null)";
    qeng_internal_free(text);
    return s;
}

// Unlike in take, the pointer is not freed here. Copying at once means a comparison does not
// depend on how long the engine keeps the text.
std::string value(const char* name) {
    const char* v = QEngGetenv(name);
    return v ? v : "(null)";
}

void touch(const fs::path& p) { testsupport::write_file(p, {'x'}); }

}  // namespace

// The steps share one cache and one process environment, so their order matters: each block relies
// on variables that earlier blocks have set or removed.
TEST_F(Env, LookupOrder) {
    process_env("IMGF_T_VAR", "from-env");
    EXPECT_EQ(value("IMGF_T_VAR"), "from-env");
    EXPECT_EQ(QEngSetenv("IMGF_T_VAR", "set"), 1);
    EXPECT_EQ(value("IMGF_T_VAR"), "set");  // the cache comes first
    EXPECT_EQ(QEngSetenv("IMGF_T_VAR", "again"), 1);
    EXPECT_EQ(value("IMGF_T_VAR"), "again");
    // A null value removes the cached entry instead of storing an empty text. The process variable
    // was never touched by QEngSetenv, so "from-env" shows through.
    EXPECT_EQ(QEngSetenv("IMGF_T_VAR", nullptr), 1);
    EXPECT_EQ(value("IMGF_T_VAR"), "from-env");  // seen again

    // These names have built-in values that show only when neither the cache nor the process
    // supplies one, so anything set on the machine running the test has to go first.
    process_env("QE_OS", nullptr);
    process_env("QENG_MEMORY_MAX", nullptr);
    process_env("QE_VERS", nullptr);
    EXPECT_EQ(value("QE_OS"), "nt");
    EXPECT_EQ(value("QENG_MEMORY_MAX"), "15360");
    EXPECT_EQ(value("QE_VERS"), "4.1nov07");

    // Aliases: QENG_TEMP takes TEMP, USER takes LOGNAME.
    process_env("QENG_TEMP", nullptr);
    process_env("TEMP", "/alias/temp");
    EXPECT_EQ(value("QENG_TEMP"), "/alias/temp");
    process_env("USER", nullptr);
    process_env("LOGNAME", "someone");
    EXPECT_EQ(value("USER"), "someone");
    // USER was just answered through LOGNAME. The clear keeps anything remembered from that lookup
    // from answering once LOGNAME is gone too.
    imgforge::env_cache_clear();
    process_env("LOGNAME", nullptr);
    EXPECT_EQ(QEngGetenv("USER"), nullptr);
    EXPECT_EQ(QEngGetenv("IMGF_T_NOTHING"), nullptr);
    EXPECT_EQ(QEngGetenv(nullptr), nullptr);
    EXPECT_EQ(QEngSetenv(nullptr, "x"), 0);

    // Fallbacks: HOME ".", TEMP the system's temporary folder.
    process_env("HOME", nullptr);
    // QENG_TEMP has been unset since the alias step, so removing TEMP sends both names to the
    // system's temporary folder.
    process_env("TEMP", nullptr);
    EXPECT_EQ(value("HOME"), ".");
    EXPECT_EQ(value("TEMP"), imgforge::system_temp_folder());
    EXPECT_EQ(value("QENG_TEMP"), imgforge::system_temp_folder());
}

// QEngGetExecutablePath gives the folder, not the program file: for a program at /x/bin/tests it
// returns /x/bin, and QE_RELEASE then defaults to /x.
TEST_F(Env, ReleaseIsTheParentOfTheProgramFolder) {
    const char* exe = QEngGetExecutablePath();
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(fs::path(exe), fs::canonical("/proc/self/exe").parent_path());
    process_env("QE_RELEASE", nullptr);
    EXPECT_EQ(fs::path(value("QE_RELEASE")), fs::path(exe).parent_path());
}

TEST_F(Env, Expansion) {
    QEngSetenv("IMGF_T_A", "/alpha");
    QEngSetenv("IMGF_T_B", "b\\v");  // values are taken as they are
    process_env("IMGF_T_UNSET", nullptr);
    struct Case { const char* text; std::string expect; };
    // A backslash in the literal text becomes "/" and also ends a name written without braces, so
    // $IMGF_T_A\x gives /alpha/x. Backslashes that come from a value stay. An unset name expands
    // to nothing, while an unclosed brace or a "$" with no name after it is kept as text.
    const Case cases[] = {
        {"${IMGF_T_A}/x", "/alpha/x"},
        {"$IMGF_T_A/x", "/alpha/x"},
        {"$IMGF_T_A\\x", "/alpha/x"},
        {"pre${IMGF_T_A}post", "pre/alphapost"},
        {"${IMGF_T_B}", "b\\v"},
        {"a\\b\\c", "a/b/c"},
        {"${IMGF_T_UNSET}abc", "abc"},
        {"${IMGF_T_UNSET}", "(null)"},  // an empty result is null
        {"$IMGF_T_UNSET", "(null)"},
        {"${unclosed", "${unclosed"},
        {"cost $", "cost $"},
        {"$/x", "$/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(QEngExpandString(c.text)), c.expect);
    }
    // With TEMP unset, expansion must reach the same fallback as a direct lookup.
    process_env("TEMP", nullptr);
    EXPECT_EQ(take(QEngExpandString("$TEMP/x")), imgforge::system_temp_folder() + "/x");
    EXPECT_EQ(QEngExpandString(nullptr), nullptr);
}

// The ${QE_OS} variant wins within a folder; an earlier folder wins over a later one.
TEST_F(Env, FindFilePrefersVariantThenEarlierFolder) {
    testsupport::TempDir a, b;
    touch(b / "formats.nt.dot");
    touch(b / "formats.dot");
    touch(a / "formats.dot");
    fs::create_directory(a / "folder.nt.dot");  // folders are never found
    const std::string both = a.path().string() + "," + b.path().string();
    const std::string b_only = b.path().string();
    // Both the cached and the process value must be gone for QE_OS to take its built-in value
    // "nt", which makes formats.nt.dot the variant name.
    QEngSetenv("QE_OS", nullptr);
    process_env("QE_OS", nullptr);
    EXPECT_EQ(take(QEngFindFile("formats", "dot", b_only.c_str())),
              (b / "formats.nt.dot").string());
    EXPECT_EQ(take(QEngFindFile("formats", "dot", both.c_str())),
              (a / "formats.dot").string());
    EXPECT_EQ(take(QEngFindFile("folder", "dot", both.c_str())), "(null)");
    // An empty QE_OS counts as set, so "nt" does not come back: the plain file wins although
    // formats.nt.dot lies beside it.
    QEngSetenv("QE_OS", "");
    EXPECT_EQ(take(QEngFindFile("formats", "dot", b_only.c_str())),
              (b / "formats.dot").string());
    QEngSetenv("QE_OS", "linux");
    touch(a / "formats.linux.dot");
    EXPECT_EQ(take(QEngFindFile("formats", "dot", both.c_str())),
              (a / "formats.linux.dot").string());
    EXPECT_EQ(take(QEngFindFile("formats", nullptr, both.c_str())), "(null)");

    // References and "\" in the path; a network name ("//") is never probed.
    QEngSetenv("IMGF_T_DIR", b.path().c_str());
    // The empty entry before the comma does not stop the search, and the trailing backslash does
    // not lead to a doubled separator in the result. QE_OS is still "linux" here, but this folder
    // has no such variant, so the plain file is found.
    EXPECT_EQ(take(QEngFindFile("formats", "dot", ",${IMGF_T_DIR}\\")),
              (b / "formats.dot").string());
    // On Linux a doubled leading slash still names the same existing folder, so a null result
    // shows that the search left it alone.
    const std::string unc = "/" + b_only;
    EXPECT_EQ(take(QEngFindFile("formats", "dot", unc.c_str())), "(null)");

    // Absolute names come back without a look at the disk.
    EXPECT_EQ(take(QEngFindFile("/no/such/file", "dot", both.c_str())), "/no/such/file");
    EXPECT_EQ(take(QEngFindFile("\\no\\such", nullptr, nullptr)), "/no/such");
    EXPECT_EQ(QEngFindFile(nullptr, "dot", both.c_str()), nullptr);
}

// Without a data path of its own the engine never looks in the working folder, also not
// when HOME falls back to "."; a QE_DATA_PATH that names "." is honoured.
TEST_F(Env, DefaultDataPathLeavesTheWorkingFolderOut) {
    testsupport::TempDir work, home;
    touch(work / "formats.dot");
    fs::create_directory(home / "data");
    touch(home / "data" / "qeregistry.dot");
    // The working folder belongs to the whole process. Results are therefore collected first and
    // compared only after the old folder is back, which also happens before the temporary folder
    // is removed.
    const fs::path old_cwd = fs::current_path();
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    process_env("QE_DATA_PATH", nullptr);
    process_env("HOME", nullptr);
    const std::string found = take(QEngFindFile("formats", "dot", nullptr));
    process_env("QE_DATA_PATH", ".");
    const std::string explicit_dot = take(QEngFindFile("formats", "dot", nullptr));
    // Drops what the lookups with "." may have left behind, so that the next search works out the
    // default path from the new HOME.
    imgforge::env_cache_clear();
    process_env("QE_DATA_PATH", nullptr);
    process_env("HOME", home.path().c_str());
    const std::string in_home = take(QEngFindFile("qeregistry", "dot", nullptr));
    QEngSetenv("QE_DATA_PATH", work.path().c_str());
    const std::string set_path = take(QEngFindFile("formats", "dot", nullptr));
    // Removing the cached path brings the default back. formats.dot exists only in the work
    // folder, so the search must fail again.
    QEngSetenv("QE_DATA_PATH", nullptr);
    const std::string restored = take(QEngFindFile("formats", "dot", nullptr));
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    EXPECT_EQ(found, "(null)");
    EXPECT_EQ(explicit_dot, "./formats.dot");
    EXPECT_EQ(in_home, (home / "data" / "qeregistry.dot").string());
    EXPECT_EQ(set_path, (work / "formats.dot").string());
    EXPECT_EQ(restored, "(null)");
}

TEST_F(Env, IdentifyAndListFolders) {
    testsupport::TempDir dir;
    touch(dir / "a.txt");
    touch(dir / "b.bin");
    fs::create_directory(dir / "sub");
    // A link to a folder is expected to be listed as a folder, so the entry's type is that of the
    // link's target.
    fs::create_directory_symlink(dir / "sub", dir / "link");
    EXPECT_EQ(QEngIndentifyFile(dir.path().c_str()), 1);
    EXPECT_EQ(QEngIndentifyFile((dir / "a.txt").c_str()), 0);
    EXPECT_EQ(QEngIndentifyFile((dir / "none").c_str()), -1);
    EXPECT_EQ(QEngIndentifyFile(nullptr), -1);

    int count = -1;
    QEngSmartArray list = nullptr;
    ASSERT_EQ(QEngListDir(dir.path().c_str(), &count, &list), 1);
    // Two files, a folder and a link make four; "." and ".." are not counted. The loop below stops
    // at the null that ends the array, so the comparison with seen also checks that terminator
    // against the count.
    ASSERT_EQ(count, 4);
    std::map<std::string, int> seen;
    for (int i = 0; list[i] != nullptr; ++i) {
        auto* e = reinterpret_cast<QEngDirEntry*>(list[i]);
        seen[e->name] = e->isFolder;
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"a.txt", 0}, {"b.bin", 0}, {"sub", 1},
                                                 {"link", 1}}));
    // The copy has its own lifetime: it is released through its own free function while the list
    // is still alive.
    QEngSmartObject* copy = list[0]->copy(list[0]);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(reinterpret_cast<QEngDirEntry*>(copy)->name,
                 reinterpret_cast<QEngDirEntry*>(list[0])->name);
    copy->free(copy);
    EXPECT_EQ(QEngFreeSmartArray(list), 1);

    // count still holds 4 and list the freed array, so the checks prove that a failed call resets
    // both.
    EXPECT_EQ(QEngListDir((dir / "none").c_str(), &count, &list), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);

    // Every allocation of a listing may fail: 0, and nothing stays allocated (LeakSanitizer).
    for (long n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        fail_allocation(n);
        list = nullptr;
        const int r = QEngListDir(dir.path().c_str(), &count, &list);
        fail_allocation(0);
        if (r == 1) {
            QEngFreeSmartArray(list);
        } else {
            EXPECT_EQ(list, nullptr);
        }
    }
}

TEST_F(Env, TemporaryFiles) {
    testsupport::TempDir one, two;
    // A template with a folder puts the file there; its own file name is not used.
    const std::string templ = (one / "ignored").string();
    std::string name = take(QEngMktemp(templ.c_str()));
    EXPECT_EQ(fs::path(name).parent_path(), one.path());
    EXPECT_EQ(fs::path(name).filename().string().rfind("_qeng", 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(name));
    // The call creates the file as well as the name, so an empty file already holds the place.
    EXPECT_EQ(fs::file_size(name), 0u);
    EXPECT_EQ(QEngDeleteFile(name.c_str()), 1);
    EXPECT_EQ(QEngDeleteFile(name.c_str()), -1);
    EXPECT_EQ(QEngDeleteFile(nullptr), 0);
    // The byte 0xFF cannot occur in UTF-8. Such a name gives 0 like a null one, whereas a name
    // that no longer exists gives -1.
    EXPECT_EQ(QEngDeleteFile("\xFF"), 0);

    // A folder list: one that is missing has no free space and is never chosen.
    const std::string list = (one / "missing").string() + "," + two.path().string();
    QEngSetenv("QENG_TEMP", list.c_str());
    name = take(QEngMktemp("__SmartBuffer"));
    EXPECT_EQ(fs::path(name).parent_path(), two.path());
    QEngDeleteFile(name.c_str());

    // Only a missing folder: the system's temporary folder.
    QEngSetenv("QENG_TEMP", (one / "missing").c_str());
    // TMPDIR could redirect the system's temporary folder; without it the result can be compared
    // with the literal /tmp.
    process_env("TMPDIR", nullptr);
    name = take(QEngMktemp(nullptr));
    EXPECT_EQ(fs::path(name).parent_path(), fs::path("/tmp"));
    QEngDeleteFile(name.c_str());

    // A template folder that is a file: refused, the working folder is used.
    const fs::path old_cwd = fs::current_path();
    // The fallback returns a name relative to the working folder, such as "./_qeng...". After the
    // change back, the file has to be looked up under two by its file name alone.
    ASSERT_EQ(chdir(two.path().c_str()), 0);
    touch(one / "plain");
    name = take(QEngMktemp((one / "plain" / "x").c_str()));
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    EXPECT_EQ(fs::path(name).parent_path(), fs::path("."));
    EXPECT_TRUE(fs::exists(two / fs::path(name).filename()));
}
