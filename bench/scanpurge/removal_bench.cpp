// The removal steps on a large package beside rm -r of the same files, one run: 2,000 listed
// files over 10 listed folders (200 names, each in every folder) and 1,000 listed keys of the
// machine's hive (goal: at most 10 x rm -r's time). Each iteration lays the package out
// again outside the timing. Both sides are checked to leave nothing of what they remove
// (the keys in the hive's file too: the step saves its hive once, when it ends).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "testsupport.h"
#include "uninstaller.h"
#include "rows.h"

namespace fs = std::filesystem;

namespace {

constexpr int folders = 10, names = 200, keys = 1000;

fs::path work() { return fs::temp_directory_path() / ("removal_bench_" + std::to_string(getpid())); }

void lay_out(const fs::path& root) {
    fs::remove_all(root);
    for (int f = 0; f < folders; ++f) {
        fs::create_directories(root / "pkg" / std::to_string(f));
        for (int n = 0; n < names; ++n) std::ofstream(root / "pkg" / std::to_string(f) / ("f" + std::to_string(n)));
    }
}

// The machine and its hive of 1,000 keys.
void machine(const fs::path& root) {
    lay_out(root);
    fs::create_directories(root / "Windows" / "System32" / "config");
    std::ofstream(root / "accounts") << "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n";
    std::ofstream(root / "machine") << "root " << root.string() << "\n";
    std::ofstream hive(root / "Windows" / "System32" / "config" / "SOFTWARE");
    for (int k = 0; k < keys; ++k) hive << "[SOFTWARE\\Bench\\K" << k << "]\n\"V\" = dword:1\n";
}

void removal_steps(benchmark::State& state) {
    const fs::path root = work();
    setenv("BRISKPLAT_MACHINE", (root / "machine").c_str(), 1);
    UninstallerState& p = Program();
    for (auto _ : state) {
        state.PauseTiming();
        machine(root);
        BpLoadAccounts((root / "accounts").c_str());
        BpSetThreadIdentity(u"S-1-5-21-7-8-9-500");
        BpRegReloadMachineHive();
        std::string xml = "<Uninstall>\n";
        for (int n = 0; n < names; ++n) xml += "<DELETE_FILEEntry>f" + std::to_string(n) + "</DELETE_FILEEntry>\n";
        for (int f = 0; f < folders; ++f) {
            std::string folder;
            for (char16_t c : testsupport::backslash_path(root / "pkg" / std::to_string(f))) folder += char(c);
            xml += "<DELETE_FILEDIREntry>" + folder + "</DELETE_FILEDIREntry>\n";
        }
        for (int k = 0; k < keys; ++k) xml += "<MISC_KEYEntry>3\\SOFTWARE\\Bench\\K" + std::to_string(k) + "</MISC_KEYEntry>\n";
        xml += "</Uninstall>\n";
        p.modelParser = std::make_unique<MicrosoftXmlParser>(CYString(u"Don't Know"), false);
        p.modelParser->parse(reinterpret_cast<const unsigned char*>(xml.data()), static_cast<unsigned long>(xml.size()));
        p.modelRoot = p.modelParser->getDocument()->getDocumentElement()->getAsDomNode();
        if (!p.kit) p.kit = std::make_unique<_MISCRoutines>();
        state.ResumeTiming();
        // Each name is deleted from the first folder that has it: ten passes empty the folders.
        for (int pass = 0; pass < folders; ++pass) DeleteListedFiles(false);
        DeleteListedKeys(false);
    }
    size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "pkg"))
        if (e.is_regular_file()) ++left;
    if (left != 0) state.SkipWithError("files left behind");
    // The hive's file, as another reader sees it once the step is done.
    std::ifstream saved(root / "Windows" / "System32" / "config" / "SOFTWARE");
    const std::string hive((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    if (hive.find("Bench\\K") != std::string::npos) state.SkipWithError("keys left in the hive's file");
    fs::remove_all(root);
}

void rm_r(benchmark::State& state) {
    const fs::path root = work();
    for (auto _ : state) {
        state.PauseTiming();
        lay_out(root);
        state.ResumeTiming();
        if (std::system(("rm -r '" + (root / "pkg").string() + "'").c_str()) != 0) state.SkipWithError("rm failed");
    }
    if (fs::exists(root / "pkg")) state.SkipWithError("rm left the tree");
    fs::remove_all(root);
}

}  // namespace

BENCHMARK(removal_steps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(rm_r)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHROWS(benchrows::at_most("removal_steps", "rm_r", 10));

BENCHROWS_MAIN();
