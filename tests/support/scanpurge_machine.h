// What the scanpurge tests share: UTF-8 views of wide texts, backslash paths as CYStrings,
// and a fake machine (briskplat's BRISKPLAT_MACHINE) whose drive root is a folder of the
// build tree named after the running test (the system's temporary folder may keep no user
// attributes, which hidden files need).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cystring.h"
#include "testsupport.h"
#include "workdir.h"

namespace scanpurge_test {

inline std::string u8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

inline CYString bs(const std::filesystem::path& p) { return CYString(testsupport::backslash_path(p).c_str()); }

class MachineTest : public ::testing::Test {
protected:
    // family names the folder of the scratch folder the machines of one test file lie in.
    void MakeMachine(const std::string& family) {
        root_ = testsupport::work_dir() / family /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "Windows" / "System32" / "config");
    }
    void TearDown() override { unsetenv("BRISKPLAT_MACHINE"); }

    // The machine's settings: its root and the lines given.
    void settings(const std::string& lines) {
        std::ofstream(root_ / "machine") << "root " << root_.string() << "\n" << lines;
        setenv("BRISKPLAT_MACHINE", (root_ / "machine").c_str(), 1);
    }

    std::filesystem::path root_;
};

}  // namespace scanpurge_test
