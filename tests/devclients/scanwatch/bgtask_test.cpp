// The scanwatch program as a real process on a machine of its own: started and ended by
// pid, its log read through iconv, its filing seen in the folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kClassKey[] = "System\\\\CurrentControlSet\\\\Control\\\\Class\\\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

bool wait_for(const std::function<bool()>& done, int ms) {
    for (int i = 0; i < ms / 50; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::string escaped(const fs::path& p) {
    std::string out;
    for (char c : p.string()) out += c == '/' ? "\\\\" : std::string(1, c);
    return out;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(IMGF_BINARY_DIR) / "tests-work/devclients/scanwatch-program" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        root = dir / "root";
        fs::create_directories(root / "Temp");
        fs::create_directories(root / "Windows/System32/config");
        std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                           "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                           "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }

    // The machine's hive: the devices (key, description, filing folder or none), the
    // drivers' DeviceChange values.
    struct Device {
        std::string key, description;
        bool filing = true;
    };
    void Hive(const std::vector<Device>& devices, int device_change = -1) {
        std::ofstream hive(root / "Windows/System32/config/SOFTWARE");
        for (const auto& d : devices) {
            hive << "[" << kClassKey << "\\\\" << d.key << "]\n\"DriverDesc\" = \"" << d.description << "\"\n";
            hive << "[" << kClassKey << "\\\\" << d.key << "\\\\DeviceData]\n";
            if (d.filing) {
                fs::create_directories(dir / ("filing-" + d.key) / "alice_OrvelPC/Documents");
                fs::create_directories(dir / ("filing-" + d.key) / "alice_OrvelPC/TempImage");
                hive << "\"FilingPath\" = \"" << escaped(dir / ("filing-" + d.key)) << "\"\n";
            }
        }
        if (device_change >= 0)
            for (const char* k : {"TWAIN", "WIA"})
                hive << "[SOFTWARE\\\\Orvel\\\\CopperlinePro" << k << "]\n\"DeviceChange\" = dword:" << device_change << "\n";
    }
    void Machine(const std::string& user = "S-1-5-21-7-8-9-1001") {
        std::ofstream(dir / "machine") << "root " << root.string() << "\naccounts " << (dir / "accounts").string()
                                       << "\nuser " << user << "\n";
    }

    pid_t Start(const std::vector<std::string>& args = {}) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(SCANWATCH_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(SCANWATCH_PATH, argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        return pid;
    }
    // The exit code, or -1 when the program did not end within ms.
    int Ended(pid_t pid, int ms) {
        int status = 0;
        for (int i = 0; i < ms / 20; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pids.erase(std::find(pids.begin(), pids.end(), pid));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string Log() {
        std::string out;
        testsupport::run("iconv -f UTF-16LE -t UTF-8 '" + (root / "Temp/scanwatchtask.log").string() + "' 2>/dev/null", &out);
        return out;
    }
    bool Logged(const std::string& line) { return Log().find(line) != std::string::npos; }

    fs::path dir, root;
    std::vector<pid_t> pids;
};

TEST_F(Program, OneInstanceScansAtFiveSecondsFilesAndEndsByPid) {
    IMGF_REQUIRE_JUDGE("iconv");
    Hive({{"0000", "Orvel Copperline/Pro 9000"}, {"0001", "Other Scanner"}, {"0002", "Orvel Copperline/Pro 7000"}});
    Machine();
    const auto started = Clock::now();
    const pid_t first = Start();
    ASSERT_TRUE(wait_for([&] { return fs::exists(root / ".briskplat/windows" / std::to_string(first)); }, 3000));
    const pid_t second = Start({"registry"});
    EXPECT_EQ(Ended(second, 2000), 0);
    EXPECT_TRUE(Logged("Bacground Task Started by the Registry\r\n"));

    ASSERT_TRUE(wait_for([&] { return Logged("  >  GetDeviceInfo Exit \r\n"); }, 9000));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(4500));
    const std::string log = Log();
    EXPECT_NE(log.find(" Creating thread for 1 device\r\n"), std::string::npos);
    EXPECT_NE(log.find(" Creating thread for 3 device\r\n"), std::string::npos);
    EXPECT_EQ(log.find(" Creating thread for 2 device\r\n"), std::string::npos);
    std::string temp = (dir / "filing-0002/alice_OrvelPC/TempImage").string();
    for (char& c : temp)
        if (c == '/') c = '\\';
    EXPECT_NE(log.find(" The Temp Folder Path is set to   " + temp + "\r\n"), std::string::npos) << log;

    // Each device's watch files its own arrivals.
    for (const char* key : {"0000", "0002"}) {
        const fs::path user = dir / (std::string("filing-") + key) / "alice_OrvelPC";
        std::ofstream(dir / "scan.pdf") << key;
        fs::rename(dir / "scan.pdf", user / "TempImage/scan.pdf");
        EXPECT_TRUE(wait_for([&] { return fs::exists(user / "Documents/scan.qsm/scan.pdf"); }, 5000)) << key;
    }

    // The user cannot write HKLM: only the first tick scans.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    size_t scans = 0;
    const std::string later = Log();
    for (size_t at = later.find("GetDeviceInfo Enter"); at != std::string::npos; at = later.find("GetDeviceInfo Enter", at + 1)) ++scans;
    EXPECT_EQ(scans, 1u);

    kill(first, SIGTERM);
    EXPECT_EQ(Ended(first, 5000), 0);
    EXPECT_TRUE(Logged("WINMAIN EXIT"));
    EXPECT_FALSE(fs::exists(root / ".briskplat/windows" / std::to_string(first)));
}

TEST_F(Program, NoDeviceOfTheFamilyEndsIt) {
    Hive({{"0000", "Other Scanner"}});
    Machine();
    const pid_t p = Start();
    const auto started = Clock::now();
    EXPECT_EQ(Ended(p, 9000), 0);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(4500));
    EXPECT_TRUE(Logged("Bacground Task Started by the User\r\n"));
    EXPECT_TRUE(Logged("  >  WM_DESTROY!!!  \r\n"));
}

TEST_F(Program, DeviceChangeIsSetBackAndScansAgain) {
    Hive({{"0000", "Orvel Copperline/Pro 9000"}}, 1);
    Machine("S-1-5-21-7-8-9-500");  // an administrator may write HKLM
    const pid_t p = Start();
    ASSERT_TRUE(wait_for([&] { return Logged("  >  GetDeviceInfo Exit \r\n"); }, 9000));
    std::string hive;
    testsupport::run("cat '" + (root / "Windows/System32/config/SOFTWARE").string() + "'", &hive);
    EXPECT_NE(hive.find("\"DeviceChange\" = dword:0"), std::string::npos) << hive;
    EXPECT_EQ(hive.find("\"DeviceChange\" = dword:1"), std::string::npos) << hive;
    // A device already watched gets no second thread when a later scan runs.
    kill(p, SIGTERM);
    EXPECT_EQ(Ended(p, 5000), 0);
    const std::string log = Log();
    size_t threads = 0;
    for (size_t at = log.find("Creating thread for"); at != std::string::npos; at = log.find("Creating thread for", at + 1)) ++threads;
    EXPECT_EQ(threads, 1u);
}

}  // namespace
