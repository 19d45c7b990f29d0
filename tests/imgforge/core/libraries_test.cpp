/*
 * Exercises the loading of modules, the counted records of registered libraries and the binding of
 * texts such as "library!symbol" to functions. The fixture creates the lock sections before a
 * test; afterwards it runs the clean-ups, expects an empty module cache and destroys the sections.
 * The tests start with direct platform calls, go on to records shared by several names, then to
 * binding texts, and end with how the module cache compares names and what it does when full.
 * Those that need a module other than the engine use the system's zlib and libm, and are skipped
 * where these are not found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/lock.h"
#include "core/platform/modules.h"
#include "qeng_hash.h"
#include "qeng_library.h"

namespace fs = std::filesystem;

namespace {

// The lock exists (as in a started engine); the clean-ups release the module cache.
struct Libraries : ::testing::Test {
    // A fatal failure here keeps the test body from running, so no test works without the
    // sections.
    void SetUp() override { ASSERT_TRUE(imgforge::lock_sections_create()); }
    void TearDown() override {
        EXPECT_TRUE(imgforge::run_cleanup_functions());
        // Read after the clean-ups and before the sections go, so a module that a test leaves in
        // the cache shows up here.
        EXPECT_EQ(imgforge::module_cache_size(), 0);
        imgforge::lock_sections_destroy();
    }
};

// The folder of the system's zlib and libm (two libraries without engine entry points).
std::string system_lib_dir() {
    // Both files must be in the same folder; the first folder that has them wins.
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"})
        if (fs::exists(fs::path(dir) / "libz.so.1") && fs::exists(fs::path(dir) / "libm.so.6"))
            return dir;
    // An empty text tells the caller to skip its test.
    return {};
}

}  // namespace

TEST_F(Libraries, EngineModuleAndPlatformCalls) {
    void* self = nullptr;
    ASSERT_EQ(QEngDLOpen("imgforge", &self), 1);
    QEngFunc f = nullptr;
    EXPECT_EQ(QEngDLSymbolLookup(self, "QEngineRegister", &f), 1);
    EXPECT_EQ(f, reinterpret_cast<QEngFunc>(QEngineRegister));
    // An absent symbol answers -1 and a null handle 0. The pointer still held QEngineRegister, so
    // the null seen next was written by the failed lookup.
    EXPECT_EQ(QEngDLSymbolLookup(self, "NoSuchSymbol", &f), -1);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(QEngDLSymbolLookup(nullptr, "QEngineRegister", &f), 0);
    EXPECT_EQ(QEngDLClose(self), 1);
    EXPECT_EQ(QEngDLClose(nullptr), 0);
    // Starts non-null, so that the null after the failed open must come from the call.
    void* none = &f;
    EXPECT_EQ(QEngDLOpen("no-such-library-qeng", &none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(QEngDLOpen("", &none), 0);
}

TEST_F(Libraries, SameModuleIsOneRecordWithACount) {
    // The engine registers itself: its register entry runs once, and a second registration
    // only counts.
    QEngLibrary* a = nullptr;
    QEngLibrary* b = nullptr;
    // A bare name, a file name and a full path all reach one record. Its count goes 1, 2, 3, and
    // the unregistration through b brings it to 2, which is then read through a.
    ASSERT_EQ(QEngRegisterLibrary("imgforge", &a), 1);
    ASSERT_EQ(QEngRegisterLibrary("libimgforge.so", &b), 1);
    EXPECT_EQ(a, b);
    ASSERT_EQ(QEngRegisterLibrary(IMGF_BINARY_DIR "/lib/libimgforge.so", &b), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(QEngUnregisterLibrary(b), 1);
    EXPECT_EQ(a->refCount, 2);
    EXPECT_EQ(QEngineRegister("again"), 0);  // already registered: it ran only once
    ASSERT_NE(QEngGetLibraryVersion(a), nullptr);
    EXPECT_EQ(QEngGetLibraryVersion(a)[0], nullptr);  // the engine has no version text
    EXPECT_NE(QEngGetLibraryVersion(a)[1], nullptr);
    EXPECT_EQ(QEngUnregisterLibrary(a), 1);
    // One registration is left, so the record may still be read here.
    EXPECT_EQ(a->refCount, 1);
    EXPECT_EQ(QEngUnregisterLibrary(a), 1);
    EXPECT_EQ(QEngUnregisterLibrary(a), 0);  // no longer registered
    EXPECT_EQ(QEngUnregisterLibrary(nullptr), 0);
    // The variable still holds the old pointer; a failed registration must overwrite it with null.
    EXPECT_EQ(QEngRegisterLibrary("no-such-library-qeng", &a), -1);
    EXPECT_EQ(a, nullptr);
}

TEST_F(Libraries, TwoLibrariesWithoutEntryPointsStayTwo) {
    const std::string dir = system_lib_dir();
    if (dir.empty()) GTEST_SKIP() << "no system zlib and libm";
    QEngLibrary* z = nullptr;
    QEngLibrary* m = nullptr;
    ASSERT_EQ(QEngRegisterLibrary((dir + "/libz.so.1").c_str(), &z), 1);
    ASSERT_EQ(QEngRegisterLibrary((dir + "/libm.so.6").c_str(), &m), 1);
    // Both records have a null registerPoint, so matching on that field alone would merge two
    // unrelated modules.
    EXPECT_EQ(z->registerPoint, nullptr);
    EXPECT_EQ(m->registerPoint, nullptr);
    EXPECT_NE(z, m);
    EXPECT_EQ(z->refCount, 1);
    EXPECT_EQ(QEngGetLibraryVersion(z), nullptr);
    // The same module under another path is the same library.
    QEngLibrary* z2 = nullptr;
    ASSERT_EQ(QEngRegisterLibrary((dir + "/./libz.so.1").c_str(), &z2), 1);
    EXPECT_EQ(z2, z);
    // z and z2 are one record counted twice, so it takes two unregistrations.
    EXPECT_EQ(QEngUnregisterLibrary(z2), 1);
    EXPECT_EQ(QEngUnregisterLibrary(z), 1);
    EXPECT_EQ(QEngUnregisterLibrary(m), 1);
}

TEST_F(Libraries, BindingTexts) {
    const std::string dir = system_lib_dir();
    if (dir.empty()) GTEST_SKIP() << "no system zlib and libm";
    const std::string z = dir + "/libz.so.1", m = dir + "/libm.so.6";
    // The expected result is 1 for a bound function, 0 for a symbol absent from the module it is
    // sought in, and -1 for the other failures.
    struct Case { std::string what, text; const char* default_library; int expect; };
    // The default steps in when there is no '!', nothing before it, or a single name that fails to
    // load. It does not rescue a pair whose first library is missing. In a pair the symbol is
    // sought in the first library only: "z,m!cos" gives 0 although libm has cos.
    const std::vector<Case> cases = {
        {"bare symbol in the default", "QEngineVersion", "imgforge", 1},
        {"bare symbol without default", "QEngineVersion", nullptr, -1},
        {"one library", z + "!zlibVersion", nullptr, 1},
        {"symbol absent in a loaded module", z + "!noSuchFunctionQeng", nullptr, 0},
        {"library before '!' missing: default", "no-such-qeng!QEngineVersion", "imgforge", 1},
        {"library before '!' missing, no default", "no-such-qeng!QEngineVersion", nullptr, -1},
        {"first of two missing", "no-such-qeng," + z + "!zlibVersion", "imgforge", -1},
        {"first of two loaded: looked up there", z + "," + m + "!zlibVersion", nullptr, 1},
        {"symbol only in the second", z + "," + m + "!cos", nullptr, 0},
        {"no library before '!': default", "!QEngineVersion", "imgforge", 1},
        {"no library before '!', no default", "!QEngineVersion", nullptr, -1},
        {"empty library name", z + ",!zlibVersion", nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Any non-null function serves as the start value: the pointer must end up null on each
        // failure, not merely stay unchanged.
        QEngFunc f = reinterpret_cast<QEngFunc>(&system_lib_dir);
        EXPECT_EQ(QEngRetrieveFunc(c.text.c_str(), c.default_library, &f), c.expect);
        EXPECT_EQ(f != nullptr, c.expect == 1);
    }
    QEngInitPoint init = nullptr;
    // This call takes no default library, yet the bare name binds to the engine's own symbol,
    // where QEngRetrieveFunc with a null default gives -1.
    EXPECT_EQ(QEngRetrieveInit("QEngineRegister", &init), 1);
    EXPECT_EQ(reinterpret_cast<QEngFunc>(init), reinterpret_cast<QEngFunc>(QEngineRegister));
    EXPECT_EQ(QEngRetrieveFunc(nullptr, "imgforge", nullptr), -1);
}

TEST_F(Libraries, CacheComparesWholeNames) {
    // Two names of equal length and equal 16-bit hash that name different modules must
    // not share a cache entry. Blanks in the folder part ("/./" and "//") make variants.
    const std::string dir = system_lib_dir();
    if (dir.empty()) GTEST_SKIP() << "no system zlib and libm";
    // Each of the 12 low bits picks "/." or "//", which gives 4096 spellings of one file, all
    // equally long. With evenly spread 16-bit hashes, two such sets would share about 4096 * 4096
    // / 65536 = 256 pairs.
    auto variants = [&](const char* file) {
        std::map<int, std::string> by_hash;
        for (unsigned bits = 0; bits < 4096; ++bits) {
            std::string p = dir;
            for (int i = 0; i < 12; ++i) p += (bits >> i) & 1 ? "/." : "//";
            p += std::string("/") + file;
            // Keeps the first path of each hash and drops later ones; one per hash is enough to
            // find a pair.
            by_hash.emplace(QEngHashBytes(p.data(), p.size()), p);
        }
        return by_hash;
    };
    const auto zs = variants("libz.so.1");
    const auto ms = variants("libm.so.6");
    std::string z, m;
    for (const auto& [hash, path] : zs)
        if (auto it = ms.find(hash); it != ms.end()) {
            z = path;
            m = it->second;
            break;
        }
    ASSERT_FALSE(z.empty()) << "no colliding pair among the variants";
    // Holds because both file names have 9 characters and the folder parts are equally long.
    ASSERT_EQ(z.size(), m.size());
    QEngFunc f = nullptr;
    EXPECT_EQ(QEngRetrieveFunc((z + "!zlibVersion").c_str(), nullptr, &f), 1);
    // If the cache compared only length and hash, this would be answered with zlib's module, where
    // cos is not found.
    EXPECT_EQ(QEngRetrieveFunc((m + "!cos").c_str(), nullptr, &f), 1);
    EXPECT_EQ(imgforge::module_cache_size(), 2);
}

TEST_F(Libraries, CacheHoldsThirtyTwoModules) {
    const std::string dir = system_lib_dir();
    if (dir.empty()) GTEST_SKIP() << "no system zlib";
    // 33 distinct names of one module: each takes an entry of its own.
    std::vector<std::string> names;
    for (int i = 0; i < 33; ++i) {
        std::string p = dir;
        // Name 0 has the plain path, name 2 has "/./." before the file: each is two characters
        // longer than the last, so no two are equal.
        for (int k = 0; k < i; ++k) p += "/.";
        names.push_back(p + "/libz.so.1!zlibVersion");
    }
    QEngFunc f = nullptr;
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(QEngRetrieveFunc(names[i].c_str(), nullptr, &f), 1);
    }
    // The full cache refuses a new name and evicts nothing to make room for it.
    EXPECT_EQ(QEngRetrieveFunc(names[32].c_str(), nullptr, &f), -1);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(QEngRetrieveFunc(names[5].c_str(), nullptr, &f), 1);  // cached ones still bind
    // Neither the refused name nor the repeated one added an entry.
    EXPECT_EQ(imgforge::module_cache_size(), 32);
}
