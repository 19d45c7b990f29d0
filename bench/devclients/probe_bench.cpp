// The control panel's host-name check against a device: resolving a name through the
// layer's hosts file and asking the device at its address for its identification over
// SNMP (ResolveHostName and ProbeDeviceFamily, as the Administrator Options page's Apply
// does), beside snmpget asking the same agent the same GET (sysObjectID.0 and
// ifPhysAddress.1). devsim stands in for the device on 127.0.0.131. The goal: the check
// within 1.1 x snmpget's time for the same query.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hostcheck.h"
#include "testsupport.h"
#include "rows.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr char kAddress[] = "127.0.0.131";

// devsim on kAddress for the benchmark's run.
struct Device {
    pid_t pid = -1;
    std::string port;
    fs::path dir;
    Device() {
        dir = fs::path(IMGF_BINARY_DIR) / "bench-work" / "probe";
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "profile") << "1.3.6.1.2.1.1.2.0 = OID: " << devpanel::FamilyObjectId()
                                       << "\n1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F\n";
        std::ofstream(dir / "hosts") << kAddress << " benchdevice\n";
        const std::string script = (testsupport::source_dir() / "tests/support/devsim.py").string();
        const std::string profile = (dir / "profile").string(), port_file = (dir / "port").string();
        const char* argv[] = {"python3", script.c_str(), "--address", kAddress, "--profile", profile.c_str(),
                              "--port-file", port_file.c_str(), "--lifetime", "600", nullptr};
        if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        for (int i = 0; i < 200 && port.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::ifstream in(port_file);
            std::getline(in, port);
        }
        setenv("BRISKPLAT_HOSTS", (dir / "hosts").c_str(), 1);
        setenv("BRISKPLAT_SNMP_PORT", port.c_str(), 1);
    }
    ~Device() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

Device& device() {
    static Device d;
    return d;
}

void BM_ResolveAndProbe(benchmark::State& state) {
    if (device().port.empty()) return state.SkipWithError("devsim did not start");
    for (auto _ : state) {
        WCHAR address[32] = {};
        uint32_t ipv4 = 0;
        if (devpanel::ResolveHostName(u"benchdevice", &devpanel::host_address_by_name, nullptr, 0, address, 32, &ipv4) == 0)
            return state.SkipWithError("the name did not resolve");
        Printer record{};
        if (devpanel::ProbeDeviceFamily(address, &record) != devpanel::family_device_code)
            return state.SkipWithError("the device was not recognised");
        benchmark::DoNotOptimize(record.szText3[7][0]);
    }
}
BENCHMARK(BM_ResolveAndProbe)->Unit(benchmark::kMillisecond);

// The peer: the same GET of the same agent by snmpget, a process of its own each time.
void BM_Snmpget(benchmark::State& state) {
    if (device().port.empty()) return state.SkipWithError("devsim did not start");
    if (!testsupport::have_tool("snmpget")) return state.SkipWithError(testsupport::missing_judge("snmpget").c_str());
    const std::string command = "snmpget -v1 -c public -On -Oqv " + std::string(kAddress) + ":" + device().port +
                                " 1.3.6.1.2.1.1.2.0 1.3.6.1.2.1.2.2.1.6.1";
    // Once before timing: the peer reads the identifier the probe accepts.
    std::string answer;
    if (testsupport::run(command, &answer) != 0 || answer.find(devpanel::FamilyObjectId()) == std::string::npos)
        return state.SkipWithError("snmpget gave another answer");
    const std::string quiet = command + " >/dev/null";
    for (auto _ : state)
        if (std::system(quiet.c_str()) != 0) return state.SkipWithError("snmpget failed");
}
BENCHMARK(BM_Snmpget)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHROWS(benchrows::at_most("BM_ResolveAndProbe", "BM_Snmpget", 1.1));

BENCHROWS_MAIN();
