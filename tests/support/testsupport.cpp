#include "testsupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = std::filesystem::temp_directory_path() /
                 ("imgf-test-" + std::to_string(rd()) + std::to_string(attempt));
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string self_command(const std::string& filter) {
    return "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX /proc/" + std::to_string(getpid()) +
           "/exe --gtest_filter=" + filter;
}

int run(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const std::string& program) {
    return run("command -v " + program + " >/dev/null 2>&1") == 0;
}

std::string missing_judge(const std::string& program) {
    return program + " is missing: scripts/install-deps.sh installs every judge tool";
}

std::string python() { return "/usr/bin/python3"; }

std::vector<unsigned char> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& file, const std::vector<unsigned char>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::filesystem::path source_dir() {
    const char* env = std::getenv("IMGF_SOURCE_DIR");
    return env ? std::filesystem::path(env) : std::filesystem::path(IMGF_SOURCE_DIR);
}

std::filesystem::path corpus_dir() {
    auto p = source_dir().parent_path() / "shared" / "corpus";
    return std::filesystem::is_directory(p) ? p : std::filesystem::path();
}

std::u16string backslash_path(const std::filesystem::path& p) {
    std::u16string w = p.u16string();
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    return w;
}

}  // namespace testsupport
