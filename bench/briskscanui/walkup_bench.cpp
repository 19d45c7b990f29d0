// A walk-up job's road from the removal of its lock folder to the delivered file, for 100
// jobs of one scan each (a corpus JPEG whose job log asks for direct delivery and its removal
// from the device, so that no window opens), beside an
// `inotifywait -m` + `cp` shell doing the same copy when a lock folder goes, in one run.
// Ours polls the devices' events at the program's 5 ms tick, as its timer does. Goal: the
// median of ours <= 1.5 x the shell's. Time: the median of the jobs' wall times, as manual time.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "devconn.h"
#include "joblist.h"
#include "profilestore.h"
#include "quickscan.h"
#include "rows.h"
#include "sti_machine.h"
#include "testsupport.h"
#include "timing.h"

namespace fs = std::filesystem;
using briskscanui::DeviceConnection;
using Clock = std::chrono::steady_clock;

namespace {

using benchsupport::hive_path;
using benchsupport::sti_user;

constexpr char kAliceSid[] = "S-1-5-21-7-8-9-1001";
constexpr int jobs = 100;

struct Machine {
    fs::path dir, docs, dest;
    explicit Machine(const std::string& name) {
        dir = fs::path(IMGF_BINARY_DIR) / "bench-work" / name;
        const fs::path filing = dir / "filing";
        benchsupport::lay_out_sti_machine(dir, DEVLINK_PATH, PIPEFRONT_PATH,
                                          {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "R", filing}}, "5.1.2600");
        docs = filing / "alice_OrvelPC" / "Documents";
        dest = dir / "scans";
        fs::create_directories(docs);
        fs::create_directories(dest);
    }
    // Job n's folder with its scan and job log, under its lock folder.
    void make_job(int n) const {
        const std::string name = "job" + std::to_string(n);
        fs::create_directories(docs / (name + ".lck"));
        const fs::path job = docs / (name + ".qsm");
        fs::create_directories(job);
        const fs::path scan = job / ("s" + std::to_string(n) + ".jpg");
        fs::copy_file(testsupport::corpus_dir() / "w91frag.jpg", scan);
        const std::string owner = std::string("O:") + kAliceSid;
        setxattr(scan.c_str(), "user.briskplat.sd", owner.data(), owner.size(), 0);
        std::ofstream(job / ("s" + std::to_string(n) + ".qtp"))
            << "< SIL 4.0.00 ASCII 1 >\n[service pc_workflow] { string PCPreview = \"OFF\"; string PCFolderPath = \""
            << hive_path(dest) << "\"; string PCBaseFileName = \"\"; string PCSaveCopyQZU = \"OFF\"; } end\n< /SIL >\n";
    }
    // Seconds from the lock's removal to the delivered file, or -1 after 30 s.
    double end_job(int n, bool poll) const {
        const fs::path lock = docs / ("job" + std::to_string(n) + ".lck");
        const fs::path out = dest / ("s" + std::to_string(n) + ".jpg");
        const auto size = fs::file_size(testsupport::corpus_dir() / "w91frag.jpg");
        const auto start = Clock::now();
        fs::remove(lock);
        std::error_code e;
        while (!(fs::exists(out, e) && fs::file_size(out, e) == size)) {
            if (Clock::now() - start > std::chrono::seconds(30)) return -1;
            if (poll) {
                briskscanui::PollDeviceEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(briskscanui::poll_timer_ms));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

void BM_QuickScanWalkup(benchmark::State& state) {
    if (testsupport::corpus_dir().empty()) return state.SkipWithError("no corpus");
    Machine m("walkup-ours");
    setenv("BRISKPLAT_MACHINE", (m.dir / "machine").c_str(), 1);
    if (BpLoadAccounts((m.dir / "accounts").c_str()) != 0 || !BpSetThreadIdentity(sti_user))
        return state.SkipWithError("no machine");
    briskscanui::QuickScanApp::Instance();
    briskscanui::QuickScanUi::Instance();
    DeviceConnection* c = DeviceConnection::Instance();
    briskscanui::CProfileStore* store = briskscanui::CProfileStore::Instance();
    briskscanui::UserTemplate t{};
    BpWcsCopy(t.Name, briskscanui::text_chars, u"Scans");
    const std::string folder = hive_path(m.dest, "\\");
    std::u16string wfolder(folder.begin(), folder.end());
    BpWcsCopy(t.SaveTo, briskscanui::text_chars, wfolder.c_str());
    if (c->Connect() != S_OK || c->SubscribeEvents() != S_OK || !store->OpenProfileKeys() || !store->SaveTemplate(t.Name, t))
        return state.SkipWithError("no connection");
    for (auto _ : state) {
        std::vector<double> times;
        for (int n = 0; n < jobs; ++n) {
            m.make_job(n);
            // The watch sees the lock come before it goes, as with a device's job.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double s = m.end_job(n, true);
            if (s < 0) return state.SkipWithError("not delivered in 30 s");
            times.push_back(s);
        }
        state.SetIterationTime(benchtiming::median(times));
    }
    c->UnsubscribeEvents();
    c->CloseConnection();
    briskscanui::JobList::Destroy();
    DeviceConnection::Destroy();
    briskscanui::CProfileStore::Destroy();
    briskscanui::QuickScanUi::Destroy();
    briskscanui::QuickScanApp::Destroy();
}

void BM_ShellWalkup(benchmark::State& state) {
    if (testsupport::corpus_dir().empty()) return state.SkipWithError("no corpus");
    Machine m("walkup-shell");
    const std::string d = m.docs.string(), o = m.dest.string();
    const std::string script = "stdbuf -oL inotifywait -m -q -e delete --format %f '" + d +
                               "' | while read -r f; do case \"$f\" in *.lck) cp \"" + d + "/${f%.lck}.qsm/\"*.jpg '" + o +
                               "/';; esac; done";
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        std::vector<double> times;
        bool copied = true;
        for (int n = 0; n < jobs && copied; ++n) {
            m.make_job(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double s = m.end_job(n, false);
            copied = s >= 0;
            times.push_back(s);
        }
        if (!copied) {
            state.SkipWithError("not copied in 30 s");  // the shell is stopped below
            break;
        }
        state.SetIterationTime(benchtiming::median(times));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

// One iteration a round of the jobs: its time the jobs' median, which the goal is set on.
BENCHMARK(BM_QuickScanWalkup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShellWalkup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHROWS(benchrows::at_most("BM_QuickScanWalkup", "BM_ShellWalkup", 1.5));

BENCHROWS_MAIN();
