// The engine as a host sees it: the shared library, an operation library loaded at run
// time from the registry file, and the qeng-run driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qeng.h"
#include "testsupport.h"

namespace {

const std::string testops = QENG_TESTOPS_PATH;
const std::string qeng_run = QENG_RUN_PATH;
const std::string imgforge_info = QENG_INFO_PATH;

// Each test starts from a stopped engine whose registry search path is a fresh folder;
// the process's QE_DATA_PATH is put back afterwards. The engine's variable cache is
// emptied by every final shutdown, so the setting is read afresh by each start.
class SharedEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("QE_DATA_PATH")) saved_ = v;
        setenv("QE_DATA_PATH", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(QEngineAbsoluteEnd(), 0);  // every test stops the engine itself
        QEngineDisableRegistryLoad(0);
        if (saved_)
            setenv("QE_DATA_PATH", saved_->c_str(), 1);
        else
            unsetenv("QE_DATA_PATH");
    }
    void registry(const std::string& text) { std::ofstream(dir_ / "qeregistry.dot") << text; }
    testsupport::TempDir dir_;

private:
    std::optional<std::string> saved_;
};

// The built-in stand-in of "testinvert": passes its input through unchanged.
int builtin_invert(QEngArgv, QEngState** state) { return QEngAllocState(state, sizeof(QEngState)); }

// Runs the operation name on bytes through the call protocol; the output, or "failed".
std::string run_by_name(const char* name, const std::string& bytes) {
    int offset = 0;
    QEngWord argv[] = {reinterpret_cast<QEngWord>("offset:i"), reinterpret_cast<QEngWord>(&offset),
                       0, QENG_ARGV_END};
    QEngState* s = nullptr;
    if (QEngCallInitByName(name, argv, &s) != 1) {
        if (s != nullptr) QEngCallEnd(s);
        return "failed";
    }
    std::string in = bytes;
    QEngChunk chunk{};
    QEngChunk* chunks[] = {&chunk, nullptr};
    if (s->inChunks == nullptr) s->inChunks = chunks;  // the pass-through has none
    void* out = nullptr;
    int out_bytes = 0, out_lines = 0;
    QEngSetChunkFlags(s->inChunks, 0, QENG_CHUNK_LAST);
    const int r = QEngProcessSISO(s, in.data(), static_cast<int>(in.size()), 1, &out, &out_bytes,
                                  &out_lines);
    std::string result = r == 1 ? std::string(static_cast<char*>(out), static_cast<std::size_t>(out_bytes))
                                : "failed";
    int flags = 0;
    if (r == 1 && (QEngGetChunkFlags(s->outChunks, 0, &flags) != 1 || !(flags & QENG_CHUNK_LAST)))
        result = "last flag lost";
    EXPECT_EQ(QEngCallEnd(s), 1);
    return result;
}

}  // namespace

TEST_F(SharedEngine, RegistryLibraryOperationRunsByName) {
    registry("[libraries]\nrequired: " + testops + "\n");
    ASSERT_EQ(QEngineInit(), 1);
    // Bound by its init symbol "<library>!QEngTestInvertInit" through the module cache.
    EXPECT_EQ(run_by_name("testinvert", std::string("\x01\xf0", 2)), std::string("\xfe\x0f", 2));
    QEngFuncDesc** list = nullptr;
    ASSERT_EQ(QEngFindAllFuncDesc(&list), 1);
    ASSERT_EQ(QEngGetArraySize(reinterpret_cast<QEngArray>(list)), 1);
    EXPECT_STREQ(list[0]->name, "testinvert");
    EXPECT_EQ(list[0]->initSymbol, testops + "!QEngTestInvertInit");
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(list));
    EXPECT_EQ(QEngineEnd(), 1);
}

TEST_F(SharedEngine, UnregisteringBringsBackTheBuiltInOperation) {
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    QEngFuncDesc builtin{};
    builtin.name = "testinvert";
    builtin.initFunc = builtin_invert;
    builtin.numInputs = builtin.numOutputs = 1;
    QEngFuncDescHandle handle = 0;
    ASSERT_EQ(QEngRegisterFuncDesc(&builtin, &handle), 1);
    EXPECT_EQ(run_by_name("testinvert", "ab"), "ab");

    QEngLibrary* lib = nullptr;
    ASSERT_EQ(QEngRegisterLibrary(testops.c_str(), &lib), 1);
    EXPECT_EQ(run_by_name("testinvert", "ab"), std::string("\x9e\x9d", 2));
    ASSERT_NE(QEngGetLibraryVersion(lib), nullptr);
    EXPECT_STREQ(QEngGetLibraryVersion(lib)[0], "1.0");
    // The module may stay mapped from an earlier test, so count the register entry's runs
    // from here on.
    QEngFunc calls = nullptr;
    ASSERT_EQ(QEngRetrieveFunc((testops + "!QEngTestRegisterCalls").c_str(), nullptr, &calls), 1);
    const int runs = reinterpret_cast<int (*)(void)>(calls)();

    QEngFuncDesc** mine = nullptr;
    ASSERT_EQ(QEngGetAllLibraryFuncDesc(lib, &mine), 1);
    ASSERT_EQ(QEngGetArraySize(reinterpret_cast<QEngArray>(mine)), 1);
    EXPECT_EQ(mine[0]->initFunc, nullptr);  // the library's, not the built-in one
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(mine));

    // The same module under another path is the same library; its register entry ran once.
    const std::string other = testops.substr(0, testops.rfind('/')) + "/." + testops.substr(testops.rfind('/'));
    QEngLibrary* again = nullptr;
    ASSERT_EQ(QEngRegisterLibrary(other.c_str(), &again), 1);
    EXPECT_EQ(again, lib);
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(calls)(), runs);
    EXPECT_EQ(QEngUnregisterLibrary(again), 1);

    EXPECT_EQ(QEngUnregisterLibrary(lib), 1);
    EXPECT_EQ(run_by_name("testinvert", "ab"), "ab");
    EXPECT_EQ(QEngUnregisterFuncDesc(handle), 1);
    EXPECT_EQ(run_by_name("testinvert", "ab"), "failed");
    EXPECT_EQ(QEngineEnd(), 1);
}

TEST_F(SharedEngine, UnderscoredSymbolIsFound) {
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    QEngFunc f = nullptr;
    ASSERT_EQ(QEngRetrieveFunc((testops + "!QEngTestUnderscored").c_str(), nullptr, &f), 1);
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(f)(), 42);
    EXPECT_EQ(QEngineEnd(), 1);
}

TEST_F(SharedEngine, DriverListsAndRunsAnOperation) {
    registry("[libraries]\noptional: " + testops + "\n");
    const std::string env = "QE_DATA_PATH='" + dir_.path().string() + "' ";
    std::string out;
    ASSERT_EQ(testsupport::run(env + qeng_run + " --list", &out), 0);
    EXPECT_NE(out.find("testinvert\t1\t1\t"), std::string::npos) << out;

    const std::vector<unsigned char> input = {0x00, 0x7f, 0x80, 0xff, 0x12};
    testsupport::write_file(dir_ / "in.bin", input);
    const std::string cmd = env + qeng_run + " testinvert -offset 2 --in '" + (dir_ / "in.bin").string() +
                            "' --out '" + (dir_ / "out.bin").string() + "'";
    ASSERT_EQ(testsupport::run(cmd), 0);
    EXPECT_EQ(testsupport::read_file(dir_ / "out.bin"),
              (std::vector<unsigned char>{0xff, 0x80, 0x7f, 0x00, 0xed}));
    EXPECT_NE(testsupport::run(env + qeng_run + " nosuchop"), 0);
    EXPECT_NE(testsupport::run(env + qeng_run + " testinvert -nosuchoption 1"), 0);
}

TEST_F(SharedEngine, DriverRunsAChainOfOperations) {
    // No registry file: the engine registers its own operations.
    const std::string env = "QE_DATA_PATH='" + dir_.path().string() + "' ";
    // A 3 x 2 grey internal file, as its format gives it.
    const std::string head = std::string("[ID]\nformat: internal\nbinary: ") + std::string(4, '\0') +
                             "\nversion: 2.1\narchitecture: type 2\n\n[Raster]\npixels: 3\nscanlines: 2\n\n"
                             "[Encoding]\nimageParts: 1 0 0\nbytes/sl: 4\nbits/sample: 8\ninterleave: scanline\n\n"
                             "[Photometry]\nname: grayLinear\n\n[End]\x0c\n";
    std::vector<unsigned char> file(head.begin(), head.end());
    const std::vector<unsigned char> data = {1, 2, 3, 0, 4, 5, 6, 0};
    file.insert(file.end(), data.begin(), data.end());
    testsupport::write_file(dir_ / "a.int", file);
    const std::string a = "'" + (dir_ / "a.int").string() + "'", b = "'" + (dir_ / "b.int").string() + "'";
    const std::string out = "'" + (dir_ / "out.bin").string() + "'";
    ASSERT_EQ(testsupport::run(env + qeng_run + " readint -filename " + a + " : writeint -filename " + b +
                               " -pass --out " + out),
              0);
    EXPECT_EQ(testsupport::read_file(dir_ / "b.int"), file);
    EXPECT_EQ(testsupport::read_file(dir_ / "out.bin"), data);  // what the writer passed on
    EXPECT_NE(testsupport::run(env + qeng_run + " readint -filename /nonexistent-qeng/a.int : writeint 2>/dev/null"), 0);
    EXPECT_NE(testsupport::run(env + qeng_run + " readint -filename " + a + " : 2>/dev/null"), 0);
    EXPECT_NE(testsupport::run(env + qeng_run + " readint -filename " + a + " : nosuchop 2>/dev/null"), 0);
}

TEST_F(SharedEngine, InfoReportsWhatTheStartRegistered) {
    registry("[libraries]\noptional: " + testops + "\n[variables]\nQE_OS: info-test\n");
    const std::string env = "QE_DATA_PATH='" + dir_.path().string() + "' ";
    std::string out;
    ASSERT_EQ(testsupport::run(env + imgforge_info, &out), 0) << out;
    for (const std::string& expected :
         {testops + " version 1.0", std::string("variable QE_OS=info-test"), std::string("operations: 1"),
          std::string("  testinvert - inverts every byte"), std::string("QE_OS=info-test"),
          std::string("engine stopped")})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;

    registry(std::string("[libraries]\nrequired: /nonexistent-qeng/lib.so\n"));
    EXPECT_NE(testsupport::run(env + imgforge_info + " 2>/dev/null"), 0);
}

TEST_F(SharedEngine, DescriptorsOfAFailedOrCarelessLibraryAreRemoved) {
    // Its descriptors point into the module: they must not outlive its registration.
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    QEngLibrary* lib = nullptr;
    setenv("QENG_TESTOPS_FAIL", "1", 1);
    EXPECT_EQ(QEngRegisterLibrary(testops.c_str(), &lib), 0);
    unsetenv("QENG_TESTOPS_FAIL");
    EXPECT_EQ(lib, nullptr);
    EXPECT_EQ(run_by_name("testinvert", "ab"), "failed");

    setenv("QENG_TESTOPS_LEAVE", "1", 1);
    ASSERT_EQ(QEngRegisterLibrary(testops.c_str(), &lib), 1);
    EXPECT_EQ(QEngUnregisterLibrary(lib), 1);
    unsetenv("QENG_TESTOPS_LEAVE");
    EXPECT_EQ(run_by_name("testinvert", "ab"), "failed");
    EXPECT_EQ(QEngineEnd(), 1);
}
