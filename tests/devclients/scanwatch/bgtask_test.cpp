// The scanwatch program as a real process on a machine of its own: started and ended by
// pid or by the session-end notice, its log read through iconv, its filing seen in the
// folders, the device's templates dropped through the installed devlink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bpui.h"
#include "testsupport.h"
#include "winpost.h"
#include "workdir.h"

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
        dir = testsupport::work_dir() / "devclients/scanwatch-program" /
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
        bool plugin = false;  // the installed devlink as its plug-in, for the template sweep
    };
    // Written beside the hive and renamed over it, as an installer in another process would.
    void Hive(const std::vector<Device>& devices, int device_change = -1) {
        const fs::path file = root / "Windows/System32/config/SOFTWARE";
        {
            std::ofstream hive(file.string() + ".new");
            for (const auto& d : devices) {
                hive << "[" << kClassKey << "\\\\" << d.key << "]\n\"DriverDesc\" = \"" << d.description << "\"\n";
                if (d.plugin) hive << "\"FriendlyName\" = \"" << d.key << "\"\n\"DeviceType\" = dword:1\n";
                hive << "[" << kClassKey << "\\\\" << d.key << "\\\\DeviceData]\n";
                if (d.filing) {
                    fs::create_directories(dir / ("filing-" + d.key) / "alice_OrvelPC/Documents");
                    fs::create_directories(dir / ("filing-" + d.key) / "alice_OrvelPC/TempImage");
                    hive << "\"FilingPath\" = \"" << escaped(dir / ("filing-" + d.key)) << "\"\n";
                }
                if (d.plugin) {
                    fs::create_directories(dir / "base");
                    fs::copy_file(testsupport::source_dir() / "tests/fixtures/sil/default.qtp", dir / "base/default.qtp",
                                  fs::copy_options::overwrite_existing);
                    hive << "\"TemplatePath\" = \"" << escaped(dir / "base") << "\"\n\"UserDataKey\" = \"Software\\\\Orvel\\\\Scan\\\\"
                         << d.key << "\"\n\"PlugInPath\" = \"" << escaped(fs::path(DEVLINK_INSTALL_DIR) / "devlink.so") << "\"\n";
                }
            }
            if (device_change >= 0)
                for (const char* k : {"TWAIN", "WIA"})
                    hive << "[SOFTWARE\\\\Orvel\\\\CopperlinePro" << k << "]\n\"DeviceChange\" = dword:" << device_change << "\n";
        }
        fs::rename(file.string() + ".new", file);
    }
    void Machine(const std::string& user = "S-1-5-21-7-8-9-1001", const std::string& more = "") {
        std::ofstream(dir / "machine") << "root " << root.string() << "\naccounts " << (dir / "accounts").string()
                                       << "\nuser " << user << "\nprofile Users\\alice\n" << more;
    }

    pid_t Start(const std::vector<std::string>& args = {}) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
            setenv("BRISKPLAT_STI_JOURNAL", (dir / "journal").c_str(), 1);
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
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string Read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool Windowed(pid_t p) {
        return wait_for([&] { return fs::exists(root / ".briskplat/windows" / std::to_string(p)); }, 3000);
    }
    // The program has taken every message posted to its window (its queue file is empty);
    // its window's thread handles them in their order before anything that comes later.
    bool Taken(pid_t p) {
        const fs::path queue = root / ".briskplat/windows" / (std::to_string(p) + ".posted");
        return wait_for([&] {
            std::error_code ec;
            const auto bytes = fs::file_size(queue, ec);
            return !ec && bytes == 0;
        }, 10000);
    }
    // The session manager's notice, from this process as from another program of the machine.
    bool Notify(UINT kind) {
        setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
        const BOOL ok = BpNotifySessionEnd(kind);
        unsetenv("BRISKPLAT_MACHINE");
        return ok != 0;
    }
    std::string SessionEnds() { return Read(root / ".briskplat/sessionends"); }
    // Another process's device lock, as the still-image service takes it.
    int HoldDeviceLock(const std::string& key) {
        const int fd = open((root / ("Temp/sti-" + key + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        struct flock f {};
        f.l_type = F_WRLCK;
        f.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &f), 0);
        return fd;
    }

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
    EXPECT_EQ(Ended(second, 10000), 0);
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

// The notice of each kind: the end is held back, the device drops the user's templates,
// then the same kind of end is asked for again and the program closes.
TEST_F(Program, SessionEndSweepsAndRelaysTheKindAsked) {
    IMGF_REQUIRE_JUDGE("iconv");
    struct Case {
        UINT kind;
        const char *query, *end, *relayed;
    };
    const Case cases[] = {
        {EWX_LOGOFF, "QueryEndSession LOGOFF MESSAGE", "EndSession LOGOFF MESSAGE", "logoff flags 0x0 "},
        {EWX_REBOOT, "QueryEndSession SHUTDOWN MESSAGE", "EndSession SHUTDOWN MESSAGE", "reboot flags 0x2 "},
        {EWX_POWEROFF, "QueryEndSession SHUTDOWN MESSAGE", "EndSession SHUTDOWN MESSAGE", "poweroff flags 0x8 "},
        {EWX_SHUTDOWN, "QueryEndSession SHUTDOWN MESSAGE", "EndSession SHUTDOWN MESSAGE", "shutdown flags 0x1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relayed);
        fs::remove_all(root / ".briskplat");
        fs::remove(root / "Temp/scanwatchtask.log");
        fs::remove(dir / "journal");
        Hive({{"0000", "Orvel Copperline/Pro TWAIN Scanner", true, true}});
        Machine();
        const pid_t p = Start();
        ASSERT_TRUE(Windowed(p));
        ASSERT_TRUE(Notify(c.kind));
        EXPECT_EQ(Ended(p, 8000), 0);
        const std::string log = Log();
        const size_t query = log.find("  >  QUERYENDSESSION MESSAGE Delete all templates on all devices\r\n");
        ASSERT_NE(query, std::string::npos) << log;
        EXPECT_NE(log.find(std::string("  >  ") + c.query + " \r\n", query), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("  >  ") + c.end + " \r\n", query), std::string::npos) << log;
        EXPECT_EQ(log.find("Relaying"), std::string::npos) << log;
        EXPECT_NE(log.find("WINMAIN EXIT"), std::string::npos);
        // One relay, of the kind asked for, and after the device dropped the templates.
        const std::string ends = SessionEnds();
        EXPECT_EQ(Count(ends, "\n"), 1u) << ends;
        EXPECT_EQ(ends.rfind(c.relayed, 0), 0u) << ends;
        EXPECT_EQ(Count(Read(dir / "journal"), "escape 0x101D in=40 out=0 sub=0 hr=0x00000000"), 1u) << Read(dir / "journal");
        EXPECT_NE(Read(root / "Temp/scanwatchsweep.log").find("DeleteAllTemplates Exit\r\n"), std::string::npos);
    }
}

TEST_F(Program, RefusedRelayIsLoggedAndTheProgramStillCloses) {
    IMGF_REQUIRE_JUDGE("iconv");
    Hive({{"0000", "Orvel Copperline/Pro TWAIN Scanner", true, true}});
    Machine("S-1-5-21-7-8-9-1001", "sessionend refuse\n");
    const pid_t p = Start();
    ASSERT_TRUE(Windowed(p));
    ASSERT_TRUE(Notify(EWX_REBOOT));
    EXPECT_EQ(Ended(p, 8000), 0);
    EXPECT_TRUE(Logged("  >  EndSession: Relaying of Shutdown failed; Error is 5 \r\n")) << Log();
    EXPECT_EQ(SessionEnds(), "");
}

// A second notice while the sweep runs starts no second sweep; a WM_ENDSESSION that no
// sweep sent ends nothing.
TEST_F(Program, OneSweepAnEndAndNoEndWithoutOne) {
    IMGF_REQUIRE_JUDGE("iconv");
    Hive({{"0000", "Orvel Copperline/Pro TWAIN Scanner", true, true}});
    Machine();
    const pid_t p = Start();
    ASSERT_TRUE(Windowed(p));
    setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    EXPECT_TRUE(BpPostWindowMessage(reinterpret_cast<HWND>(intptr_t(p)), WM_ENDSESSION, 1, LPARAM(ENDSESSION_LOGOFF)));
    unsetenv("BRISKPLAT_MACHINE");
    ASSERT_TRUE(Taken(p));
    EXPECT_EQ(Ended(p, 1500), -1);
    const int lock = HoldDeviceLock("0000");
    ASSERT_TRUE(Notify(EWX_LOGOFF));
    ASSERT_TRUE(wait_for([&] { return Logged("QueryEndSession LOGOFF MESSAGE"); }, 3000));
    ASSERT_TRUE(Notify(EWX_REBOOT));
    ASSERT_TRUE(Taken(p));  // the second notice comes while the sweep waits for the lock
    close(lock);
    EXPECT_EQ(Ended(p, 8000), 0);
    EXPECT_EQ(Count(Log(), "QUERYENDSESSION MESSAGE"), 1u);
    EXPECT_EQ(SessionEnds().rfind("logoff flags", 0), 0u);
    EXPECT_EQ(Count(SessionEnds(), "\n"), 1u);
}

// Another process holding the device delays the end until it lets go; the sweep then still
// reaches the device.
TEST_F(Program, AnotherProcessesLockDelaysTheEnd) {
    IMGF_REQUIRE_JUDGE("iconv");
    Hive({{"0000", "Orvel Copperline/Pro TWAIN Scanner", true, true}});
    Machine();
    const pid_t p = Start();
    ASSERT_TRUE(Windowed(p));
    const int lock = HoldDeviceLock("0000");
    ASSERT_TRUE(Notify(EWX_REBOOT));
    EXPECT_EQ(Ended(p, 3000), -1);
    EXPECT_EQ(SessionEnds(), "");
    const auto released = Clock::now();
    close(lock);
    // The sweep goes on when the lock goes, not when its 20 s wait for it runs out; the
    // margin is for a loaded machine, not a goal.
    EXPECT_EQ(Ended(p, 15000), 0);
    EXPECT_LT(Clock::now() - released, std::chrono::milliseconds(15000));
    EXPECT_EQ(SessionEnds().rfind("reboot flags", 0), 0u);
    EXPECT_EQ(Count(Read(dir / "journal"), "escape 0x101D in=40 out=0 sub=0 hr=0x00000000"), 1u);
}

// Two devices held for good would take the sweep 40 s of lock waits: the end is relayed at
// the bound instead.
TEST_F(Program, LocksHeldForGoodDelayTheEndAtMostTheBound) {
    IMGF_REQUIRE_JUDGE("iconv");
    Hive({{"0000", "Orvel Copperline/Pro TWAIN Scanner", true, true}, {"0001", "Orvel Copperline/Pro TWAIN Scanner", true, true}});
    Machine();
    const pid_t p = Start();
    ASSERT_TRUE(Windowed(p));
    const int a = HoldDeviceLock("0000"), b = HoldDeviceLock("0001");
    const auto asked = Clock::now();
    ASSERT_TRUE(Notify(EWX_POWEROFF));
    EXPECT_EQ(Ended(p, 45000), 0);
    const auto took = Clock::now() - asked;
    // Not before the bound, and short of the 40 s the lock waits would take.
    EXPECT_GE(took, std::chrono::milliseconds(29500));
    EXPECT_LT(took, std::chrono::milliseconds(39000));
    EXPECT_TRUE(Logged("  >  EndSession: the template sweep did not end in 30000 ms \r\n")) << Log();
    EXPECT_TRUE(Logged("  >  EndSession SHUTDOWN MESSAGE \r\n"));
    EXPECT_EQ(SessionEnds().rfind("poweroff flags", 0), 0u);
    EXPECT_EQ(Count(Read(dir / "journal"), "escape 0x101D"), 0u);
    close(a);
    close(b);
}

// An installer in another process adds a device and flags the change: the next tick reads
// the new hive and the new device gets its watch, which files its scans.
TEST_F(Program, DeviceInstalledLaterIsWatched) {
    IMGF_REQUIRE_JUDGE("iconv");
    Hive({{"0000", "Orvel Copperline/Pro 9000"}}, 0);
    Machine("S-1-5-21-7-8-9-500");  // an administrator may write HKLM
    const pid_t p = Start();
    ASSERT_TRUE(wait_for([&] { return Logged("  >  GetDeviceInfo Exit \r\n"); }, 9000));
    Hive({{"0000", "Orvel Copperline/Pro 9000"}, {"0001", "Orvel Copperline/Pro 7000"}}, 1);
    ASSERT_TRUE(wait_for([&] { return Logged("BGtask not restarted Creating thread for 2 device\r\n"); }, 7000)) << Log();
    const fs::path user = dir / "filing-0001/admin_OrvelPC";
    fs::create_directories(user / "Documents");
    fs::create_directories(user / "TempImage");
    std::ofstream(dir / "scan.pdf") << "later";
    fs::rename(dir / "scan.pdf", user / "TempImage/scan.pdf");
    EXPECT_TRUE(wait_for([&] { return fs::exists(user / "Documents/scan.qsm/scan.pdf"); }, 5000));
    EXPECT_EQ(Count(Log(), "Creating thread for"), 2u);
    kill(p, SIGTERM);
    EXPECT_EQ(Ended(p, 5000), 0);
}

}  // namespace
