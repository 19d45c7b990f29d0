// The received-jobs list and the folder delivery beside their floors, in one run:
//   - a refill of the job list over 2000 stored items (small JPEGs on a still-image
//     device) beside the same connection calls alone (the lists and every thumbnail
//     escape): the list is sorted once per refill, so the goal is ours <= 1.1 x the calls;
//   - the copy of 50 selected scans (made from the corpus) into a folder beside cp of the
//     same 50 files: goal ours <= 1.3 x cp.
// Counters: items a pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery.h"
#include "devconn.h"
#include "thumbnail_pass.h"
#include "joblist.h"
#include "rows.h"
#include "sti_machine.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using briskscanui::DeviceConnection;
using briskscanui::JobList;

namespace {

constexpr int refill_items = 2000, copy_items = 50;
// Gives the path as UTF-16 with backslashes, the form the delivery call gets its target in: "/a/b"
// becomes "\a\b". Each byte becomes one code unit, so the path has to be ASCII. The uint8_t cast
// keeps a byte such as 0xE9 at 0x00E9, where a signed char would widen to 0xFFE9.
std::u16string wide_backslashes(const fs::path& p) {
    std::u16string out;
    for (char c : p.string()) out += c == '/' ? u'\\' : char16_t(uint8_t(c));
    return out;
}

// A machine with one still-image device whose user's job holds the given files.
struct Machine {
    bool ok = false;
    fs::path dir, job;
    // The files are stored as s0, s1 and so on in list order, each keeping its extension. The same
    // source path can therefore stand in the list many times without a name clash.
    Machine(const std::string& name, const std::vector<fs::path>& files) {
        dir = fs::path(IMGF_BINARY_DIR) / "bench-work" / name;
        const fs::path filing = dir / "filing";
        benchsupport::lay_out_sti_machine(dir, DEVLINK_PATH, PIPEFRONT_PATH,
                                          {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "R", filing}}, "5.1.2600");
        job = filing / "alice_OrvelPC" / "Documents" / "many.qsm";
        fs::create_directories(job);
        for (size_t i = 0; i < files.size(); ++i)
            fs::copy_file(files[i], job / ("s" + std::to_string(i) + files[i].extension().string()));
        ok = true;
    }
    // The connection is tried only once the process has entered the laid-out machine. A benchmark
    // that gets true here calls leave() on each of its later exits, so the next one starts from a
    // new connection.
    bool enter() const {
        return benchsupport::enter_sti_machine(dir) && DeviceConnection::Instance()->Connect() == S_OK;
    }
    // The job list goes first, while the connection still stands, and the connection is closed
    // before its instance is destroyed.
    void leave() const {
        JobList::Destroy();
        DeviceConnection::Instance()->CloseConnection();
        DeviceConnection::Destroy();
    }
};

// Laid out at first use and kept for the process, so refill_list and thumbnail_calls_alone work on
// the same stored files and a repeated call by the library does not lay them out again.
Machine& refill_machine() {
    static Machine m = [] {
        const fs::path corpus = testsupport::corpus_dir();
        const fs::path small = fs::path(IMGF_BINARY_DIR) / "bench-work" / "small.jpg";
        // convert writes small.jpg before the machine is laid out, so the folder has to exist by
        // now.
        fs::create_directories(small.parent_path());
        if (corpus.empty() ||
            testsupport::run("convert '" + (corpus / "w91frag.jpg").string() + "' -resize 48x48 '" + small.string() + "'") != 0)
            return Machine("delivery-none", {});
        // One path 2000 times over; the constructor turns it into s0.jpg to s1999.jpg.
        return Machine("delivery-refill", std::vector<fs::path>(refill_items, small));
    }();
    return m;
}

Machine& copy_machine() {
    static Machine m = [] {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return Machine("delivery-none", {});
        std::vector<fs::path> files;
        const char* scans[] = {"w91frag.jpg", "lucasta.047.jpg", "1555.007.jpg", "feyn.tif", "pageseg1.tif"};
        // The five scans take turns, ten copies of each: i = 7 takes scans[2] and is stored as
        // s7.jpg, while remainders 3 and 4 give the .tif files.
        for (int i = 0; i < copy_items; ++i) files.push_back(corpus / scans[i % 5]);
        return Machine("delivery-copy", files);
    }();
    return m;
}

void refill_list(benchmark::State& state) {
    Machine& m = refill_machine();
    if (!m.ok || !m.enter()) return state.SkipWithError("the sample scans, ImageMagick or the device are missing");
    JobList* l = JobList::Instance();
    // The first fill is untimed. The flag also carries a failure out of the timed loop, so that
    // leave() runs before the error is reported, whether the first fill or a later one failed.
    bool filled = l->CreateJobListView(nullptr) == 1 && l->FillJobList() == 1;
    for (auto _ : state)
        if (!filled || l->FillJobList() != 1 || BpListViewRowCount(l->list_view()) != refill_items) {
            filled = false;
            break;
        }
    if (!filled) {
        m.leave();
        return state.SkipWithError("refill failed");
    }
    state.counters["items"] = BpListViewRowCount(l->list_view());
    m.leave();
}

void thumbnail_calls_alone(benchmark::State& state) {
    Machine& m = refill_machine();
    if (!m.ok || !m.enter()) return state.SkipWithError("the sample scans, ImageMagick or the device are missing");
    DeviceConnection* c = DeviceConnection::Existing();
    // An untimed pass first, over the connection that enter() has opened. The total has to be
    // 2001, not 2000, because the still-image list counts the job folder beside its files; the
    // list view in refill_list has to show 2000 rows.
    DWORD total = thumbnail_pass(c);
    for (auto _ : state)
        if ((total = thumbnail_pass(c)) != refill_items + 1) break;
    m.leave();
    if (total != refill_items + 1) return state.SkipWithError("listing failed");
    state.counters["items"] = total;
}

void copy_selected(benchmark::State& state) {
    Machine& m = copy_machine();
    if (!m.ok || !m.enter()) return state.SkipWithError("the sample scans or the device are missing");
    JobList* l = JobList::Instance();
    if (l->CreateJobListView(nullptr) != 1 || l->FillJobList() != 1) {
        m.leave();
        return state.SkipWithError("refill failed");
    }
    // The selection is made once, and every timed delivery works from it.
    l->SelectAll();
    const fs::path out = m.dir / "out";
    const std::u16string target = wide_backslashes(out);
    for (auto _ : state) {
        // Emptying the folder stays out of the time, and each pass writes into a fresh folder,
        // just as in cp_of_them.
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (!briskscanui::DeliverSelectedToFolder(l, u"", target.c_str())) {
            m.leave();
            return state.SkipWithError("copy failed");
        }
    }
    // Checked once: every copy is byte for byte its scan (the plug-in's own files in the
    // job folder are no scans).
    int checked = 0;
    // The index alone does not tell the extension, so both are tried. Each scan exists under one
    // of them, which brings the count to 50; a missing scan leaves it lower and fails the check
    // below.
    for (int i = 0; i < copy_items; ++i)
        for (const char* ext : {".jpg", ".tif"}) {
            const fs::path scan = m.job / ("s" + std::to_string(i) + ext);
            if (!fs::exists(scan)) continue;
            ++checked;
            if (testsupport::run("cmp -s '" + scan.string() + "' '" + (out / scan.filename()).string() + "'") != 0) {
                m.leave();
                return state.SkipWithError("a copy differs");
            }
        }
    m.leave();
    if (checked != copy_items) return state.SkipWithError("scans missing");
    state.counters["items"] = copy_items;
}

void cp_of_them(benchmark::State& state) {
    // Only the stored files are needed here, so the machine is not entered and there is nothing to
    // leave.
    Machine& m = copy_machine();
    if (!m.ok) return state.SkipWithError("the sample scans are missing");
    const fs::path out = m.dir / "out-cp";
    // The quotes close before s* so that the shell expands the pattern; inside them it would be
    // taken as a literal name.
    const std::string command = "cp '" + m.job.string() + "'/s* '" + out.string() + "'/";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (testsupport::run(command) != 0) return state.SkipWithError("cp failed");
    }
    state.counters["items"] = copy_items;
}

}  // namespace

// Wall time is what counts for all four: cp runs in a child process, whose work the benchmark's
// own CPU time would not show.
BENCHMARK(refill_list)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(thumbnail_calls_alone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(copy_selected)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(cp_of_them)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The limits are ratios within one run: with the bare calls at 200 ms a refill may take 220 ms,
// and with cp at 100 ms the delivery may take 130 ms.
BENCHROWS(benchrows::at_most("refill_list", "thumbnail_calls_alone", 1.1),
          benchrows::at_most("copy_selected", "cp_of_them", 1.3));

BENCHROWS_MAIN();
