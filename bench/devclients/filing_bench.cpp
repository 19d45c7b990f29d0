// Filing a burst: 200 images renamed into TempImage, timed from the last rename to the
// moment every one sits in its job folder and no lock folder is left. scanwatch's watch
// thread runs beside a shell filer of `inotifywait -m` and `mv` doing the same per image
// (lock folder, job folder, move, lock removed). Goal: median <= 1.0 x the shell's.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "briskplat.h"
#include "watch.h"
#include "rows.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kArrivals = 200;

// The process id keeps simultaneous runs apart, and anything left under the same name is removed
// first. stage lies in the same tree as TempImage so that a file can be renamed across, not
// copied.
fs::path scratch(const std::string& name) {
    const fs::path p = fs::temp_directory_path() / ("filing_bench_" + std::to_string(getpid())) / name;
    fs::remove_all(p);
    fs::create_directories(p / "user/Documents");
    fs::create_directories(p / "user/TempImage");
    fs::create_directories(p / "stage");
    return p;
}

// Each byte becomes one UTF-16 unit, so the path has to be ASCII.
std::u16string backslashed(const fs::path& p) {
    std::u16string out;
    for (char c : p.string()) out += c == '/' ? u'\\' : char16_t(c);
    return out;
}

// Renames the burst in and waits until it is filed; seconds from the last rename.
double burst(const fs::path& root, int round) {
    const fs::path temp = root / "user/TempImage", docs = root / "user/Documents";
    // The files are written in full in stage first. The filer then sees each one arrive complete
    // through a single rename, and the writing stays out of the measured time.
    for (int i = 0; i < kArrivals; ++i)
        std::ofstream(root / "stage" / ("r" + std::to_string(round) + "_" + std::to_string(i) + ".pdf")) << "%PDF " << i;
    for (int i = 0; i < kArrivals; ++i) {
        const std::string n = "r" + std::to_string(round) + "_" + std::to_string(i) + ".pdf";
        fs::rename(root / "stage" / n, temp / n);
    }
    // The filer has been working since the first rename, so the figure is what remains of the
    // burst after the last one.
    const auto start = Clock::now();
    const std::string last = "r" + std::to_string(round) + "_" + std::to_string(kArrivals - 1);
    for (;;) {
        int filed = 0;
        bool locked = false;
        for (const auto& e : fs::directory_iterator(docs)) {
            if (e.path().extension() == ".lck") locked = true;
            // Folders of earlier rounds stay in docs, so the round prefix picks out this one; its
            // underscore keeps "r1_" from matching "r10_". Job r0_7 counts once r0_7.qsm/r0_7.pdf
            // exists, not when the folder alone does.
            if (e.path().filename().string().rfind("r" + std::to_string(round) + "_", 0) == 0 &&
                e.path().extension() == ".qsm" && fs::exists(e.path() / (e.path().stem().string() + ".pdf")))
                ++filed;
        }
        if (filed == kArrivals && !locked) break;
        // The negative value marks a timeout; both benchmarks test for it before using the time.
        if (Clock::now() - start > std::chrono::seconds(60)) return -1;
        // The polling interval limits the resolution of the result, equally for both filers.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ScanwatchFiling(benchmark::State& state) {
    const fs::path root = scratch("scanwatch");
    std::ofstream(root / "accounts") << "computer BenchPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n";
    BpLoadAccounts((root / "accounts").c_str());
    scanwatch::SetTaskLogPath(backslashed(root / "task.log").c_str());
    // The thread works from this stack object through a pointer, so it has to be stopped before
    // the function returns.
    scanwatch::WatchedDevice d{};
    BpWcsCopy(d.user_folder, scanwatch::kPathUnits, backslashed(root / "user").c_str());
    BpWcsCopy(d.documents, scanwatch::kPathUnits, backslashed(root / "user/Documents").c_str());
    BpWcsCopy(d.temp_image, scanwatch::kPathUnits, backslashed(root / "user/TempImage").c_str());
    BpWcsCopy(d.user_sid, scanwatch::kPathUnits, u"S-1-5-21-7-8-9-1001");
    // Manual reset and initially unset: once signalled, the event stays signalled.
    d.stop = CreateEventW(nullptr, 1, 0, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, scanwatch::WatchTempFolder, &d, 0, nullptr);
    // Gives the thread time to start watching before the first file is renamed in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int round = 0;
    for (auto _ : state) {
        const double s = burst(root, round++);
        if (s < 0) state.SkipWithError("not filed in 60 s");
        state.SetIterationTime(s);
    }
    // Order matters: signal the thread, wait for it, then close the handles and delete the folders
    // it was watching.
    SetEvent(d.stop);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(d.stop);
    fs::remove_all(root);
}

void BM_ShellFiling(benchmark::State& state) {
    const fs::path root = scratch("shell");
    // In the script, ${f%.*} strips the extension, so r0_7.pdf is filed in r0_7.qsm under the lock
    // r0_7.lck. The lock is made first and removed last, which is what burst() waits for.
    const std::string t = (root / "user/TempImage").string(), d = (root / "user/Documents").string();
    // Line-buffered, or the names wait in inotifywait's pipe buffer.
    const std::string script = "stdbuf -oL inotifywait -m -q -e moved_to -e create --format %f '" + t +
                               "' | while read -r f; do b=\"${f%.*}\"; mkdir \"" + d + "/$b.lck\"; mkdir \"" + d +
                               "/$b.qsm\"; mv \"" + t + "/$f\" \"" + d + "/$b.qsm/\"; rmdir \"" + d + "/$b.lck\"; done";
    const pid_t pid = fork();
    if (pid == 0) {
        // Puts the shell in its own process group, so that inotifywait and the reading loop can be
        // killed along with it.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the benchmark.
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int round = 0;
    for (auto _ : state) {
        const double s = burst(root, round++);
        if (s < 0) state.SkipWithError("not filed in 60 s");
        state.SetIterationTime(s);
    }
    // A negative pid addresses the whole group; waitpid then reaps the shell, the one direct
    // child.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fs::remove_all(root);
}

}  // namespace

// Manual time makes the reported figure the one burst() returns, leaving out the staging and
// renaming done in each iteration.
BENCHMARK(BM_ScanwatchFiling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ShellFiling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHROWS(benchrows::at_most("BM_ScanwatchFiling", "BM_ShellFiling", 1.0));

BENCHROWS_MAIN();
