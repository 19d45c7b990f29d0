// Helpers shared by the tests: a temporary folder, running a tool, reading files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs a shell command; returns its exit status and, when out is given, its standard output.
int run(const std::string& command, std::string* out = nullptr);

// The shell command that runs this test program again with only the tests the filter names
// (and no slice of a whole-suite run, which would leave the child nothing to run).
std::string self_command(const std::string& filter);

// True when the unprivileged account (nobody) may enter or run every path given: a tree
// cloned below a folder only its owner may enter is out of that account's reach.
bool other_account_reaches(const std::vector<std::filesystem::path>& paths);

// True when the program is on the PATH.
bool have_tool(const std::string& program);

// The message of a judge that is missing: scripts/install-deps.sh installs every judge, so
// its absence is a failure of the set-up, never a pass.
std::string missing_judge(const std::string& program);

// Fails the running test (and returns from it) when the judge program is missing.
#define IMGF_REQUIRE_JUDGE(program) \
    if (!::testsupport::have_tool(program)) GTEST_FAIL() << ::testsupport::missing_judge(program)

// Debian's Python, which has NumPy, SciPy and Pillow (the PATH may have another one).
std::string python();

std::vector<unsigned char> read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::vector<unsigned char>& bytes);

// The folder of sample scans, or empty when it is absent.
std::filesystem::path corpus_dir();

// Skips the test when the sample scans are absent (no ../shared/corpus beside the tree).
#define IMGF_REQUIRE_CORPUS() \
    do { \
        if (testsupport::corpus_dir().empty()) GTEST_SKIP() << "the sample scans are absent"; \
    } while (0)

// The path as the device side's platform layer takes it: UTF-16 with backslashes.
std::u16string backslash_path(const std::filesystem::path& p);

// The source tree's root.
std::filesystem::path source_dir();

}  // namespace testsupport
