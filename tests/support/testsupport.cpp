/*
 * Gives tests their scratch folders, runs outside programs for them, and reads, writes and locates
 * files. The shared work folder is made once, before main, and named in IMGF_TEST_WORK, so
 * programs started by a test use the same one while only its maker removes it. The checks on tools
 * and accounts go through run(), which hands a command to the shell and returns its exit code.
 * Waiting for a folder watch means polling the kernel's own listing under /proc.
 */
#include "testsupport.h"
#include "watched.h"
#include "workdir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// create_directory returns false for a name already taken, so a folder is accepted only if this
// object made it. After 100 taken names it throws; other file system errors throw at once.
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
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Either adopts the folder named in the environment or makes one. owner_ stays 0 for an adopted
// folder, which matches no process id, so the destructor leaves it alone.
class WorkDir {
public:
    WorkDir() {
        // An empty variable counts as unset.
        if (const char* given = std::getenv("IMGF_TEST_WORK"); given != nullptr && *given != 0) {
            path_ = given;
            std::filesystem::create_directories(path_);
            return;
        }
        // The pid names it: a folder left by an earlier process of the same pid is stale.
        path_ = std::filesystem::path(IMGF_BINARY_DIR) / "tests-work" / ("p" + std::to_string(getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        owner_ = getpid();
        // Child processes inherit this and take the branch above instead of making a folder each.
        setenv("IMGF_TEST_WORK", path_.c_str(), 1);
    }
    ~WorkDir() {
        // A forked child that ends through exit() runs this too: only the maker removes.
        if (owner_ != getpid() || std::getenv("IMGF_KEEP_TEST_WORK") != nullptr) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    pid_t owner_ = 0;
};

}  // namespace

std::filesystem::path work_dir() {
    // Built on the first call and destroyed at normal exit, which is when the folder goes.
    static const WorkDir dir;
    return dir.path();
}

// Made before main, so that every program a test starts finds it named already.
[[maybe_unused]] const bool work_dir_made = !work_dir().empty();

// Looks through the inotify descriptors of all processes it may read, so a watch held by any of
// them counts, not just one by a child of the test.
bool inotify_watched(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return false;
    // The kernel writes the device as its own dev_t: major above bit 20, minor below.
    char want[96];
    // Inode 255 on device 8:3 gives " ino:ff sdev:800003 ", both in hex. The spaces at the ends
    // keep it from matching part of a longer number.
    std::snprintf(want, sizeof want, " ino:%llx sdev:%x ", static_cast<unsigned long long>(st.st_ino),
                  (major(st.st_dev) << 20) | minor(st.st_dev));
    // Processes and descriptors come and go while they are read: every step may fail.
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Separate from ec, so a process that has ended or may not be read is skipped without
        // stopping the outer loop.
        std::error_code fd_ec;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd->path(), link_ec) != "anon_inode:inotify") continue;
            std::ifstream info(proc->path() / "fdinfo" / fd->path().filename());
            for (std::string line; std::getline(info, line);)
                if (line.rfind("inotify ", 0) == 0 && line.find(want) != std::string::npos) return true;
        }
    }
    return false;
}

// Checks before looking at the clock, so even ms = 0 gets one try. A folder that does not exist
// yet counts as unwatched and is polled for too.
bool await_inotify_watch(const std::filesystem::path& folder, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!inotify_watched(folder)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string self_command(const std::string& filter) {
    // The pid is written out because /proc/self would name the program that resolves it, not this
    // test. The shard variables are removed so that sharding cannot drop the filtered test in the
    // child. The filter reaches the shell unquoted.
    return "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX /proc/" + std::to_string(getpid()) +
           "/exe --gtest_filter=" + filter;
}

// Captures standard output only; a command that wants its errors caught must redirect them.
// Returns -1 if the shell could not be started or did not exit normally.
int run(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    // Reads to the end even when out is null, so the command can finish writing before pclose
    // waits for it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tries each path as user 65534 without extra groups; for a folder, -x means it may be entered.
// The result is also false when setpriv is missing or may not switch users. The final "sh" fills
// $0, so that the paths start at $1.
bool other_account_reaches(const std::vector<std::filesystem::path>& paths) {
    std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'for p; do test -x \"$p\" || exit 1; done' sh";
    for (const auto& p : paths) {
        std::string quoted = "'";
        // Closes the quotes round each apostrophe: it's becomes 'it'\''s', one shell word.
        for (const char c : p.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    return run(command + " 2>/dev/null") == 0;
}

bool have_tool(const std::string& program) {
    return run("command -v " + program + " >/dev/null 2>&1") == 0;
}

std::string missing_judge(const std::string& program) {
    return program + " is missing: scripts/install-deps.sh installs every judge tool";
}

std::string python() { return "/usr/bin/python3"; }

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<unsigned char> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

// Replaces existing content. The parent folder must exist, and a failed write is not reported.
void write_file(const std::filesystem::path& file, const std::vector<unsigned char>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::filesystem::path source_dir() {
    // The environment overrides the path compiled in, so a moved source tree can still be found.
    const char* env = std::getenv("IMGF_SOURCE_DIR");
    return env ? std::filesystem::path(env) : std::filesystem::path(IMGF_SOURCE_DIR);
}

std::filesystem::path corpus_dir() {
    auto p = source_dir().parent_path() / "shared" / "corpus";
    // An empty path tells the caller there is no corpus beside the source tree.
    return std::filesystem::is_directory(p) ? p : std::filesystem::path();
}

std::u16string backslash_path(const std::filesystem::path& p) {
    std::u16string w = p.u16string();
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    return w;
}

}  // namespace testsupport
