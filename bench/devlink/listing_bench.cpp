// Listing stored scans: GetStoredItemList over 20 scans (G4 TIFF, JPEG, PDF), each opened
// by pipefront, measured and given a fresh 70 x 90 thumbnail; beside it ImageMagick's
// `convert -thumbnail 70x90` of the same 20 files, one process a file as a host without
// devlink would run it. Counters: items listed and thumbnails written per listing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "devlink.h"
#include "testsupport.h"
#include "rows.h"

namespace fs = std::filesystem;

namespace {

// The 20 scans, made once from the sample scans: 7 G4 TIFFs, 7 JPEGs, 6 PDFs.
struct Scans {
    fs::path root, filing;
    std::vector<fs::path> files;
    // Set only on the constructor's last line, so an absent corpus or a failing tool leaves it
    // false and both benchmarks skip instead of timing a partial set.
    bool ok = false;
    Scans() {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return;
        root = fs::path(IMGF_BINARY_DIR) / "bench-work" / "listing";
        filing = root / "filing";
        // A tree left by an earlier run has to go first: copy_file throws when its target exists,
        // and old .im.bmp files would still lie in the job folder.
        fs::remove_all(root);
        fs::create_directories(filing / "u" / "Documents" / "job.qsm");
        fs::create_directories(root / "programs" / "Orvel" / "Scan");
        fs::copy_file(PIPEFRONT_PATH, root / "programs" / "Orvel" / "Scan" / "pipefront.so");
        const fs::path job = filing / "u" / "Documents" / "job.qsm";
        const char* tifs[] = {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif"};
        const char* jpgs[] = {"1555.007.jpg", "lucasta.047.jpg", "w91frag.jpg"};
        for (int i = 0; i < 20; ++i) {
            fs::path out;
            std::string cmd;
            // The index picks both the format and the source, and the sources repeat: i = 4 takes
            // 4 % 4 = 0, feyn.tif again, while i = 7 is the first JPEG and takes 7 % 3 = 1,
            // lucasta.047.jpg. The number in the name keeps the repeats apart.
            if (i < 7) {
                out = job / ("scan" + std::to_string(i) + ".tif");
                cmd = "tiffcp -c g4 '" + (corpus / tifs[i % 4]).string() + "' '" + out.string() + "'";
            } else if (i < 14) {
                out = job / ("scan" + std::to_string(i) + ".jpg");
                cmd = "cp '" + (corpus / jpgs[i % 3]).string() + "' '" + out.string() + "'";
            } else {
                out = job / ("scan" + std::to_string(i) + ".pdf");
                cmd = "img2pdf -o '" + out.string() + "' '" + (corpus / jpgs[i % 3]).string() + "'";
            }
            if (testsupport::run(cmd + " 2>/dev/null") != 0) return;
            files.push_back(out);
        }
        std::ofstream(root / "accounts") << "computer BenchPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                            "account S-1-5-21-1-2-3-500 admin BENCHPC S-1-5-32-544\n";
        std::string f;
        // Each slash becomes two backslashes in the hive text, so /a/b is written as \\a\\b inside
        // the quoted value.
        for (char c : filing.string()) f += c == '/' ? "\\\\" : std::string(1, c);
        std::ofstream(root / "hive") << "[Dev]\n[Dev\\DeviceData]\n\"FilingPath\" = \"" << f << "\"\n";
        ok = true;
    }
};

Scans& scans() {
    static Scans s;
    return s;
}

void devlink_listing(benchmark::State& state) {
    Scans& s = scans();
    if (!s.ok) return state.SkipWithError("the sample scans or a tool to make the scans are missing");
    // The program folder, the accounts and the thread's identity are all in place before
    // InitDeviceInterface is called, and the folder is the one pipefront.so was copied into.
    setenv("BRISKPLAT_PROGRAM_FILES", (s.root / "programs").c_str(), 1);
    BpLoadAccounts((s.root / "accounts").c_str());
    BpSetThreadIdentity(u"S-1-5-21-1-2-3-500");
    HKEY hive = nullptr, key = nullptr;
    BpRegOpenHive((s.root / "hive").c_str(), &hive);
    RegOpenKeyExW(hive, u"Dev", KEY_READ, &key);
    DeviceInterface* t = InitDeviceInterface(key);
    double items = 0, thumbs = 0;
    for (auto _ : state) {
        StoredItem** list = nullptr;
        uint32_t count = 0;
        if (t->GetStoredItemList(t->hDevice, &list, &count) != S_OK) return state.SkipWithError("listing failed");
        // Counting and freeing run with the timer stopped, so only the GetStoredItemList call is
        // measured. Each item is freed before the array that points to it.
        state.PauseTiming();
        items += count;
        for (uint32_t i = 0; i < count; ++i) {
            // The thumbnail count comes from the returned properties, not from files on disk: a
            // property 2066 with the value 70 adds one.
            for (uint32_t p = 0; p < list[i]->lNumProps; ++p)
                if (list[i]->pProps[p].dwPropID == 2066 && list[i]->pProps[p].pvCurrentValue.u.lVal == 70) ++thumbs;
            t->FreeStoredItem(t->hDevice, list[i]);
        }
        GlobalFree(list);
        state.ResumeTiming();
    }
    // Both totals are divided by the iterations to give figures per listing: 100 items over 5
    // iterations report 20.
    state.counters["items"] = items / double(state.iterations());
    state.counters["thumbnails"] = thumbs / double(state.iterations());
    // The device table goes before the key it was made from, and that key before its hive.
    ReleaseDeviceInterface(t);
    RegCloseKey(key);
    RegCloseKey(hive);
}

void imagemagick_thumbnails(benchmark::State& state) {
    Scans& s = scans();
    if (!s.ok) return state.SkipWithError("the sample scans or a tool to make the scans are missing");
    if (!testsupport::have_tool("convert")) return state.SkipWithError(testsupport::missing_judge("convert").c_str());
    double thumbs = 0;
    for (auto _ : state) {
        // The [0] limits convert to the first page of a TIFF or PDF. An exit status of 0 adds one,
        // so a failed conversion lowers the counter without ending the run. The outputs land
        // beside the scans, as scan0.tif.im.bmp for example, in the same job folder that
        // devlink_listing lists; in registration order that benchmark has finished by then.
        for (const auto& f : s.files)
            thumbs += testsupport::run("convert '" + f.string() + "[0]' -thumbnail 70x90 '" + f.string() + ".im.bmp' 2>/dev/null") == 0;
    }
    state.counters["items"] = double(s.files.size());
    state.counters["thumbnails"] = thumbs / double(state.iterations());
}

}  // namespace

// Both sides run the same fixed 5 iterations.
BENCHMARK(devlink_listing)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(imagemagick_thumbnails)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHROWS(benchrows::info("devlink_listing", "imagemagick_thumbnails"));

BENCHROWS_MAIN();
