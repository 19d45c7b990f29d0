// The folder watch: bursts of 50 and 500 files dropped into a job folder, reported by
// devlink's watch thread (ITEM ADDED events through the device table) and, beside it on
// the same tree, by `inotifywait -m -r`. Counters: events per change (goal 1.0) and the
// median latency from a file's creation to its report, in microseconds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "briskplat.h"
#include "devlink.h"
#include "rows.h"

// Handed to posix_spawnp, so inotifywait runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Arrival times of reported names, filled by a reader thread.
struct Arrivals {
    // Guards the map, which the reader thread fills while the benchmark thread counts and looks up
    // names. Code that walks or searches the map directly, as burst does, must hold it too.
    std::mutex lock;
    std::map<std::string, Clock::time_point> at;
    void add(const std::string& name) {
        // Read before the lock is taken, so waiting for a count to finish does not add to the
        // measured latency.
        const auto now = Clock::now();
        std::lock_guard<std::mutex> hold(lock);
        // emplace leaves an existing entry alone: a name reported twice keeps its first time and
        // counts once.
        at.emplace(name, now);
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        // Walks every name kept so far, earlier rounds and probes included, and adds one for each
        // that starts with the prefix. A name shorter than the prefix does not match.
        for (const auto& [name, t] : at) n += name.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};

// One reporter: started on a tree, tells its arrivals.
class Watcher {
public:
    virtual ~Watcher() = default;
    // Lives in the base, so it outlasts the derived destructors, which join the reader thread that
    // writes to it.
    Arrivals arrivals;
};

std::string utf8(const WCHAR* s) {
    char out[1024];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

class DevlinkWatcher : public Watcher {
public:
    explicit DevlinkWatcher(const fs::path& root) {
        std::ofstream(root / "accounts") << "computer BenchPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n";
        BpLoadAccounts((root / "accounts").c_str());
        BpSetThreadIdentity(u"S-1-5-18");
        std::string filing;
        for (char c : (root / "filing").string()) filing += c == '/' ? "\\\\" : std::string(1, c);
        std::ofstream(root / "hive") << "[Dev]\n[Dev\\DeviceData]\n\"FilingPath\" = \"" << filing << "\"\n";
        BpRegOpenHive((root / "hive").c_str(), &root_);
        RegOpenKeyExW(root_, u"Dev", KEY_READ, &key_);
        table_ = InitDeviceInterface(key_);
        // An auto-reset event, at first unset: one wait uses up the signal. Several changes may
        // share a signal, so the reader drains GetLastEventData until it stops returning S_OK.
        event_ = CreateEventW(nullptr, 0, 0, nullptr);
        table_->SubscribeEvent(table_->hDevice, 1, reinterpret_cast<uintptr_t>(event_), &id_);
        // Started last, once the table, the event and the subscription it relies on exist.
        reader_ = std::thread([this] {
            while (!stop_) {
                // The result is ignored on purpose of the loop: after a signal or 20 ms alike the
                // queue is read, and stop_ is looked at again, so the destructor's join does not
                // wait on an event that never comes.
                WaitForSingleObject(event_, 20);
                uint32_t id = 0;
                WCHAR* data = nullptr;
                while (table_->GetLastEventData(table_->hDevice, &id, &data) == S_OK) {
                    // Backslashes become slashes so that the name equals the relative path burst
                    // builds for the same file.
                    std::string name = utf8(data);
                    for (char& c : name)
                        if (c == '\\') c = '/';
                    arrivals.add(name);
                    GlobalFree(data);
                }
            }
        });
    }
    ~DevlinkWatcher() override {
        // The reader must be stopped and joined first, since it uses both the table and the event.
        // The subscription ends before the table is released, and the event handle is closed after
        // that.
        stop_ = true;
        reader_.join();
        table_->UnSubscribeEvent(table_->hDevice, id_);
        ReleaseDeviceInterface(table_);
        CloseHandle(event_);
        RegCloseKey(key_);
        RegCloseKey(root_);
    }

private:
    HKEY root_ = nullptr, key_ = nullptr;
    DeviceInterface* table_ = nullptr;
    HANDLE event_ = nullptr;
    uint32_t id_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

class InotifywaitWatcher : public Watcher {
public:
    explicit InotifywaitWatcher(const fs::path& root) : filing_((root / "filing").string() + "/") {
        int out[2], err[2];
        // On this return pid_ stays -1 and no reader starts, so wait_ready gets no report and the
        // destructor skips both the kill and the join.
        if (pipe(out) != 0 || pipe(err) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        const char* argv[] = {"inotifywait", "-m", "-r", "-q", "-e", "create", "--format", "%w%f", filing_.c_str(), nullptr};
        // -q still prints "Watches established." unless given twice; wait for the first line
        // of a probe instead.
        if (posix_spawnp(&pid_, "inotifywait", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its copy of the write end. While it stayed open, read would not
        // see the end of the stream after the child exits, and the join in the destructor would
        // hang.
        close(out[1]);
        close(err[1]);
        close(err[0]);
        out_ = out[0];
        reader_ = std::thread([this] {
            // Kept across reads, because a read can end in the middle of a line; the rest is
            // appended by the next one.
            std::string line;
            char buf[4096];
            for (;;) {
                const ssize_t n = read(out_, buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i)
                    if (buf[i] == '\n') {
                        // Lines outside the watched tree are dropped and the root is cut off, so
                        // <root>/filing/u/Documents/j.qsm/r0-3.tif is stored as
                        // u/Documents/j.qsm/r0-3.tif, the form DevlinkWatcher stores as well.
                        if (line.compare(0, filing_.size(), filing_) == 0) arrivals.add(line.substr(filing_.size()));
                        line.clear();
                    } else {
                        line += buf[i];
                    }
            }
        });
    }
    ~InotifywaitWatcher() override {
        if (pid_ > 0) {
            // Ending the child closes its end of the pipe, which makes the reader's read return 0
            // and lets the join finish. The descriptor is closed only after that.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        close(out_);
    }

private:
    std::string filing_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
};

// Waits until the watcher reports a probe file, so a burst never races its start.
bool wait_ready(Watcher& w, const fs::path& filing) {
    // Up to 400 tries 5 ms apart, about two seconds at least. Each try needs a new name, as
    // reopening an existing file is no creation. The probes lie directly in the filing folder, so
    // no burst prefix matches them.
    for (int k = 0; k < 400; ++k) {
        const std::string name = "probe" + std::to_string(k);
        std::ofstream(filing / name);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (w.arrivals.count("probe") > 0) return true;
    }
    return false;
}

// Each iteration creates the files, waits for their reports by prefix, then pairs names with
// arrival times untimed. W needs a constructor taking the root and the arrivals member.
template <class W>
void burst(benchmark::State& state) {
    const size_t files = size_t(state.range(0));
    const fs::path root = fs::temp_directory_path() / ("watch_bench_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "filing" / "u" / "Documents" / "j.qsm");
    {
        // The inner block ends the watcher, and with it the reader thread, before the tree is
        // removed below.
        W watcher(root);
        if (!wait_ready(watcher, root / "filing")) {
            state.SkipWithError("the watcher did not start");
            return;
        }
        std::vector<double> latencies_us;
        size_t changes = 0, events = 0;
        int round = 0;
        for (auto _ : state) {
            // A new round number gives names not used before, so arrivals kept from earlier rounds
            // cannot match. The dash ends the number: r1- does not match r10-.
            const std::string prefix = "u/Documents/j.qsm/r" + std::to_string(round++) + "-";
            std::vector<std::pair<std::string, Clock::time_point>> made;
            made.reserve(files);
            for (size_t i = 0; i < files; ++i) {
                const std::string name = prefix + std::to_string(i) + ".tif";
                // Taken before the open, so the latency includes the creation itself and a quick
                // report cannot seem to precede its file.
                const auto t = Clock::now();
                const int fd = open((root / "filing" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) close(fd);
                made.emplace_back(name, t);
            }
            // Every report, or two seconds of nothing more.
            auto quiet_since = Clock::now();
            size_t last = 0;
            // Each rise in the count restarts the two seconds. A burst stuck at 49 of 50 therefore
            // adds two seconds to the timed part of its iteration.
            while (Clock::now() - quiet_since < std::chrono::seconds(2)) {
                const size_t n = watcher.arrivals.count(prefix);
                if (n >= files) break;
                if (n != last) last = n, quiet_since = Clock::now();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            state.PauseTiming();
            changes += files;
            {
                // Late reports can still arrive here, so the map is locked for the whole lookup.
                std::lock_guard<std::mutex> hold(watcher.arrivals.lock);
                for (const auto& [name, t] : made) {
                    auto it = watcher.arrivals.at.find(name);
                    // A file with no report lowers events but adds no latency, so the median
                    // covers reported files only.
                    if (it == watcher.arrivals.at.end()) continue;
                    ++events;
                    latencies_us.push_back(std::chrono::duration<double, std::micro>(it->second - t).count());
                }
            }
            for (const auto& [name, t] : made) fs::remove(root / "filing" / name);
            state.ResumeTiming();
        }
        std::sort(latencies_us.begin(), latencies_us.end());
        state.counters["events_per_change"] = changes > 0 ? double(events) / double(changes) : 0;
        // The upper of the two middle values when the count is even: with 1000 latencies it is
        // element 500 of the sorted list.
        state.counters["median_latency_us"] = latencies_us.empty() ? 0 : latencies_us[latencies_us.size() / 2];
        state.SetItemsProcessed(int64_t(changes));
        // Only the devlink side fails on a shortfall; inotifywait's shows in events_per_change
        // alone. At 50 files and 20 iterations, 999 events of 1000 changes are enough to fail.
        if (std::is_same<W, DevlinkWatcher>::value && events != changes)
            state.SkipWithError(("reported " + std::to_string(events) + " of " + std::to_string(changes) +
                                 " changes: the goal is every one")
                                    .c_str());
    }
    fs::remove_all(root);
}

}  // namespace

BENCHMARK_TEMPLATE(burst, DevlinkWatcher)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_TEMPLATE(burst, InotifywaitWatcher)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(20);

// The goal is a count, not a time: a burst of ours that leaves a change unreported fails its row.
BENCHROWS(benchrows::info("burst<DevlinkWatcher>/50", "burst<InotifywaitWatcher>/50"),
          benchrows::info("burst<DevlinkWatcher>/500", "burst<InotifywaitWatcher>/500"));

BENCHROWS_MAIN();
