// The quick-scan program as a process over the installed devlink: its start modes against a
// resident instance started and ended by the tests, the lock file, RUN_ALWAYS, the hidden
// window and tray, the About dialog, and the order of its end. What a process shows is
// read from its UI journal; what a user does goes through tools/qsheet.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "bpui.h"
#include "machine.h"
#include "quickscan.h"
#include "winpost.h"

extern char** environ;

using namespace clienttest;

namespace {

constexpr char kTwain[] = "Orvel Copperline/Pro TWAIN Scanner";
constexpr char kLantor[] = "Orvel Lantor 7740MFP TWAIN";
constexpr char kWia[] = "Orvel Copperline/Pro WIA Scanner";

bool eventually(const std::function<bool()>& ok, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A run of the program, killed at the end of the test if it still runs.
class Program {
public:
    Program(const fs::path& machine, const std::vector<std::string>& args) {
        std::vector<std::string> all{BRISKSCANUI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string env_machine = "BRISKPLAT_MACHINE=" + machine.string();
        std::vector<std::string> env{env_machine};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "BRISKPLAT_MACHINE=", 18) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, BRISKSCANUI_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);
    }
    ~Program() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when still running after ms.
    int wait(int ms = 30000) {
        if (ended_) return status_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                ended_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void kill_now() {
        kill(pid_, SIGKILL);
        wait();
    }
    std::vector<std::string> journal() const {
        char path[4096];
        if (!BpUiFilePath(DWORD(pid_), ".ui", path, sizeof path)) return {};
        return lines_of(path);
    }
    bool journal_has(const std::string& line) const {
        for (const auto& l : journal())
            if (l == line) return true;
        return false;
    }
    int journal_count(const std::string& start) const {
        int n = 0;
        for (const auto& l : journal()) n += l.rfind(start, 0) == 0;
        return n;
    }
    bool wait_journal(const std::string& line, int ms = 30000) const {
        return eventually([&] { return journal_has(line); }, ms);
    }
    bool wait_count(const std::string& start, int count, int ms = 30000) const {
        return eventually([&] { return journal_count(start) >= count; }, ms);
    }
    // What a user does, through qsheet.
    std::string drive(const std::string& actions) const {
        std::string out;
        testsupport::run(std::string(QSHEET_PATH) + " " + std::to_string(pid_) + " " + actions + " 2>&1", &out);
        return out;
    }
    void answer_menu(int command) const {
        char path[4096];
        ASSERT_TRUE(BpUiFilePath(DWORD(pid_), ".answers", path, sizeof path));
        std::ofstream(path, std::ios::app) << command << "\n";
    }
    void post(UINT message, WPARAM w, LPARAM l) const {
        ASSERT_TRUE(BpPostWindowMessage(reinterpret_cast<HWND>(intptr_t(pid_)), message, w, l));
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

class QuickScanProgram : public ::testing::Test {
protected:
    void make(const std::string& name, const std::vector<DeviceSpec>& devices, const char* version = "5.1.2600") {
        m_.reset();  // its end clears the machine's settings
        m_ = std::make_unique<Machine>(name, devices);
        std::ofstream(m_->machine_file, std::ios::app) << "version " << version << "\naccounts "
                                                       << (m_->dir / "accounts").string() << "\nuser " << kAlice << "\n";
        for (const auto& d : devices) fs::create_directories(m_->filing(d.key) / "alice_OrvelPC" / "Documents");
    }
    fs::path lock_file() const { return m_->root / "Users/alice/AppData/Local/Temp/BriskScanUI.lck"; }
    fs::path user_hive() const { return m_->root / "Users/alice/NTUSER.DAT"; }
    std::string hive_text() const {
        std::ifstream in(user_hive());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void add_to_user_hive(const std::string& text) const {
        fs::create_directories(user_hive().parent_path());
        std::ofstream(user_hive(), std::ios::app) << text;
    }
    void set_run_always(int v) const {
        add_to_user_hive("[SOFTWARE\\Orvel\\OrvelScanUtility]\n\"RUN_ALWAYS\" = dword:" + std::to_string(v) + "\n");
    }
    // The user's stored template and the device being removed.
    void prepare_uninstall() const {
        add_to_user_hive("[SOFTWARE\\Orvel\\Orvel_Scan_Utility\\User Templates\\Invoices]\n\"Name\" = \"Invoices\"\n");
        std::ofstream(m_->root / "Windows/System32/config/SOFTWARE", std::ios::app)
            << "[Software\\Orvel\\CurrentDeviceID]\n\"DeviceID\" = \"0000\"\n";
    }
    bool has_window(pid_t pid) const {
        HWND w = FindWindowW(u"Orvel Brisk Scan BG Daemon", u"Brisk Scan BG Task");
        return w != nullptr && reinterpret_cast<intptr_t>(w) == intptr_t(pid);
    }
    // A resident instance started with "1".
    std::unique_ptr<Program> resident() {
        auto p = std::make_unique<Program>(m_->machine_file, std::vector<std::string>{"1"});
        EXPECT_TRUE(p->wait_journal("tray add id=0 message=0x401 tip=Orvel Scan Utility Menu")) << p->wait(0);
        return p;
    }
    std::unique_ptr<Machine> m_;
};

}  // namespace

TEST(StartModes, TableOfCommandLines) {
    using briskscanui::StartModeOf;
    struct Case {
        const char* line;
        int mode;
    };
    const Case cases[] = {
        {"", 0},
        {"5", 0},
        {"12", 0},
        {"x 1", 0},
        {"1", 1},
        {" 1 extra", 1},
        {"2", 2},
        {"3", 3},
        {"4", 4},
        // The still-image monitor's arguments, digits 3 and 4 inside, are still a walk-up scan.
        {"2 /StiDevice:{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0003 /StiEvent:{A28BBADE-64B6-11D2-A231-00C04FA31809}4", 2},
        {"3 StiDevice:0004", 2},
        {"4 /StiEvent:x", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(StartModeOf(c.line), c.mode);
    }
    EXPECT_EQ(StartModeOf(nullptr), 0);
}

// A resident instance gets each later start's request in its journal; no lock file stays;
// the uninstall relay with one still-image device clears the templates and ends it.
TEST_F(QuickScanProgram, LaterStartsRelayToTheResidentInstance) {
    make("bsui-relay", {{"0000", kTwain, "R"}});
    // The user's stored template, which the uninstall with one device removes.
    prepare_uninstall();
    auto res = resident();
    EXPECT_TRUE(has_window(res->pid()));
    // RUN_ALWAYS was missing: written 1, and the "1" start went on.
    EXPECT_NE(hive_text().find("\"RUN_ALWAYS\" = dword:1"), std::string::npos) << hive_text();

    Program plain(m_->machine_file, {});
    EXPECT_EQ(plain.wait(), 0);
    ASSERT_TRUE(res->wait_journal("posted 0x403 wparam=1 lparam=0"));
    // The resident opens its sheet for the relayed plain start.
    ASSERT_TRUE(res->wait_count("sheet open", 1));

    m_->clear_journal();
    Program quiet(m_->machine_file, {"1"});
    EXPECT_EQ(quiet.wait(), 0);
    ASSERT_TRUE(res->wait_journal("posted 0x403 wparam=0 lparam=0"));
    // A relayed "1" with the sheet open closes it and reconnects: the subscriptions ended,
    // the user released and announced again, the events subscribed again.
    ASSERT_TRUE(res->wait_count("sheet close", 1));
    const auto escape_codes = [&] {
        std::vector<std::string> codes;
        for (const auto& l : m_->journal())
            if (l.rfind("escape 0x10", 0) == 0 && l.compare(7, 6, "0x100E") != 0 && l.compare(7, 6, "0x101A") != 0)
                codes.push_back(l.substr(7, 6));
        // The memory the close hands back left out, and the item lists the sheet opened by
        // the plain start reads, which may come after the journal was cleared.
        return codes;
    };
    EXPECT_TRUE(eventually([&] { return escape_codes().size() >= 6; }));
    EXPECT_EQ(escape_codes(), (std::vector<std::string>{"0x1012", "0x1012", "0x1010", "0x100F", "0x1011", "0x1011"}));

    Program walkup(m_->machine_file, {"2", "/StiDevice:{x}\\0003", "/StiEvent:{y}4"});
    EXPECT_EQ(walkup.wait(), 0);
    ASSERT_TRUE(res->wait_journal("posted 0x405 wparam=0 lparam=0"));
    ASSERT_TRUE(res->wait_count("sheet open", 2));

    Program uninstall(m_->machine_file, {"3"});
    EXPECT_EQ(uninstall.wait(), 0);
    ASSERT_TRUE(res->wait_journal("posted 0x406 wparam=0 lparam=0"));
    EXPECT_EQ(res->wait(), 0);
    EXPECT_EQ(hive_text().find("Invoices"), std::string::npos) << hive_text();
    EXPECT_FALSE(fs::exists(lock_file()));
}

// Two still-image devices: the uninstall relay keeps the templates and the program runs on.
// The removing component's named event is set by the resident instance's relay, since the
// "3" start that finds a resident only posts to it.
TEST_F(QuickScanProgram, UninstallRelayWithTwoDevicesRunsOn) {
    make("bsui-relay2", {{"0000", kTwain, "R"}, {"0001", kLantor, "L"}});
    prepare_uninstall();
    auto res = resident();
    HNAMEDEVENT removing = BpCreateNamedEvent(u"UninstallEvent", 1, 0);
    ASSERT_NE(removing, nullptr);
    Program uninstall(m_->machine_file, {"3"});
    EXPECT_EQ(uninstall.wait(), 0);
    ASSERT_TRUE(res->wait_journal("uninstall relay devices=2"));
    EXPECT_EQ(BpWaitNamedEvent(removing, 0), WAIT_OBJECT_0);  // set before the relay's journal line
    BpCloseNamedEvent(removing);
    EXPECT_EQ(res->wait(300), -1);
    EXPECT_NE(hive_text().find("Invoices"), std::string::npos);
}

// "3" with no resident instance sets the removing component's event and connects nothing.
TEST_F(QuickScanProgram, UninstallWithoutResidentSetsTheEvent) {
    make("bsui-uninstall", {{"0000", kTwain, "R"}});
    HNAMEDEVENT e = BpCreateNamedEvent(u"UninstallEvent", 0, 0);
    ASSERT_NE(e, nullptr);
    Program p(m_->machine_file, {"3"});
    EXPECT_EQ(BpWaitNamedEvent(e, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(p.wait(), 0);
    BpCloseNamedEvent(e);
    EXPECT_TRUE(m_->journal().empty());  // no escape reached the device
    EXPECT_TRUE(p.journal().empty());    // no window, no icon
}

// "4" registers with the devices and ends, whatever the result.
TEST_F(QuickScanProgram, RegisterConnectsAndEnds) {
    make("bsui-register", {{"0000", kTwain, "R"}});
    Program p(m_->machine_file, {"4"});
    EXPECT_EQ(p.wait(), 0);
    // The user announced to the device and its events subscribed.
    int user = 0, subscribed = 0;
    for (const auto& l : m_->journal()) {
        user += l.rfind("escape 0x100F ", 0) == 0;
        subscribed += l.rfind("escape 0x1011 ", 0) == 0;
    }
    EXPECT_EQ(user, 1);
    EXPECT_EQ(subscribed, 2);
    EXPECT_FALSE(p.journal_has("tray add id=0 message=0x401 tip=Orvel Scan Utility Menu"));
}

// RUN_ALWAYS 0 ends a "1" or a walk-up start at once, before any device is reached;
// version 6 with WIA devices only ends a resident or a plain start after connecting, the
// plain start's lock file gone with it.
TEST_F(QuickScanProgram, StartsThatEndAtOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool run_always_off;
        const char* device;
        const char* version;
    };
    const Case cases[] = {
        {"1, RUN_ALWAYS 0", {"1"}, true, kTwain, "5.1.2600"},
        {"walk-up, RUN_ALWAYS 0", {"2", "/StiDevice:{x}\\0000", "/StiEvent:{y}"}, true, kTwain, "5.1.2600"},
        {"1, version 6, WIA only", {"1"}, false, kWia, "6.0.6000"},
        {"plain, version 6, WIA only", {}, false, kWia, "6.0.6000"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make("bsui-endsatonce" + std::to_string(n++), {{"0000", c.device, "D"}}, c.version);
        if (c.run_always_off) set_run_always(0);
        Program p(m_->machine_file, c.args);
        EXPECT_EQ(p.wait(), 0);
        EXPECT_TRUE(p.journal().empty());  // no window, no icon, no sheet
        if (c.run_always_off) {
            EXPECT_TRUE(m_->journal().empty());
        }
        EXPECT_FALSE(fs::exists(lock_file()));
    }
}

// The lock file exists only while a plain start runs (its first sheet included); a second
// plain start meanwhile ends without handing anything over; a killed start blocks nobody.
TEST_F(QuickScanProgram, LockFileOnlyDuringAPlainStart) {
    make("bsui-lock", {{"0000", kTwain, "R"}});
    {
        Program first(m_->machine_file, {});
        ASSERT_TRUE(first.wait_count("sheet open", 1));
        EXPECT_TRUE(fs::exists(lock_file()));
        Program second(m_->machine_file, {});
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(first.journal_count("posted 0x403"), 0);
        first.drive("'button ok'");
        ASSERT_TRUE(first.wait_count("sheet close", 1));
        EXPECT_TRUE(eventually([&] { return !fs::exists(lock_file()); }));
        EXPECT_EQ(first.wait(200), -1);  // resident now
        EXPECT_TRUE(has_window(first.pid()));
        first.kill_now();
    }
    // A start killed while holding the lock file leaves the file but no holder.
    Program killed(m_->machine_file, {});
    ASSERT_TRUE(killed.wait_count("sheet open", 1));
    killed.kill_now();
    EXPECT_TRUE(fs::exists(lock_file()));
    Program next(m_->machine_file, {});
    EXPECT_TRUE(next.wait_count("sheet open", 1)) << next.wait(0);
    EXPECT_TRUE(fs::exists(lock_file()));
}

// The window's class and title; the icon back after "TaskbarCreated"; the AutoRun item
// twice; a double click twice; About twice; the end in order.
TEST_F(QuickScanProgram, WindowTrayAndEnd) {
    make("bsui-tray", {{"0000", kTwain, "R"}});
    auto res = resident();
    char window_file[4096];
    ASSERT_TRUE(BpUiFilePath(DWORD(res->pid()), "", window_file, sizeof window_file));
    EXPECT_EQ(lines_of(window_file), (std::vector<std::string>{"Orvel Brisk Scan BG Daemon", "Brisk Scan BG Task"}));

    res->post(RegisterWindowMessageW(u"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(res->wait_count("tray add", 2));

    const std::string menu_on =
        "menu 40003:Open Orvel Scan Utility 40004:AutoRun At Startup:checked 40005:About 40006:Exit";
    const std::string menu_off = "menu 40003:Open Orvel Scan Utility 40004:AutoRun At Startup 40005:About 40006:Exit";
    for (int i = 0; i < 2; ++i) {
        res->answer_menu(40004);
        res->post(briskscanui::WM_QUICKSCAN_TRAYCMD, 0, WM_RBUTTONDOWN);
        ASSERT_TRUE(res->wait_count("menu ", i + 1));
        EXPECT_EQ(res->journal_count(i == 0 ? menu_on : menu_off), 1);
        EXPECT_TRUE(eventually([&] {
            return hive_text().find(i == 0 ? "\"RUN_ALWAYS\" = dword:0" : "\"RUN_ALWAYS\" = dword:1") != std::string::npos;
        }));
    }
    // A double click opens the sheet; another while it is open brings it to the front.
    res->post(briskscanui::WM_QUICKSCAN_TRAYCMD, 0, WM_LBUTTONDBLCLK);
    ASSERT_TRUE(res->wait_count("sheet open", 1));
    res->post(briskscanui::WM_QUICKSCAN_TRAYCMD, 0, WM_LBUTTONDBLCLK);
    ASSERT_TRUE(res->wait_journal("foreground Orvel Scan Utility - Scan to Email"));
    EXPECT_EQ(res->journal_count("restore Orvel Scan Utility - Scan to Email"), 1);
    EXPECT_EQ(res->journal_count("sheet open"), 1);
    res->drive("'button ok'");
    ASSERT_TRUE(res->wait_count("sheet close", 1));

    res->answer_menu(40005);
    res->post(briskscanui::WM_QUICKSCAN_TRAYCMD, 0, WM_RBUTTONDOWN);
    ASSERT_TRUE(res->wait_journal("dialog 104 open"));
    EXPECT_NE(res->drive("print").find("title=About Orvel Scan Utility"), std::string::npos);
    res->answer_menu(40005);
    res->post(briskscanui::WM_QUICKSCAN_TRAYCMD, 0, WM_RBUTTONDOWN);
    ASSERT_TRUE(res->wait_journal("flash About Orvel Scan Utility count=15 every=250"));
    EXPECT_TRUE(res->journal_has("beep 0x40"));
    EXPECT_EQ(res->journal_count("dialog 104 open"), 1);
    res->drive("close");
    ASSERT_TRUE(res->wait_journal("dialog 104 end 0"));

    // WM_CLOSE from another program: timer, icon, then the connection, then the end.
    ASSERT_TRUE(PostMessageW(reinterpret_cast<HWND>(intptr_t(res->pid())), WM_CLOSE, 0, 0));
    EXPECT_EQ(res->wait(), 0);
    std::vector<std::string> order;
    for (const auto& l : res->journal())
        if (l == "timer stop 1" || l == "tray delete id=0" || l == "closed") order.push_back(l);
    EXPECT_EQ(order, (std::vector<std::string>{"timer stop 1", "tray delete id=0", "closed"}));
    EXPECT_FALSE(has_window(res->pid()));
}

// A device whose subscriptions cannot be ended: WM_CLOSE still goes through the whole end,
// the connection closed after the failed unsubscribe, and the program ends. An end of the
// session that is called off changes nothing first.
TEST_F(QuickScanProgram, EndGoesOnAfterAFailedUnsubscribe) {
    make("bsui-refuse", {{"0000", kTwain, "R", "", backslashes(REFUSING_PLUGIN_PATH)}});
    auto res = resident();
    res->post(WM_ENDSESSION, 0, 0);
    ASSERT_TRUE(res->wait_journal("posted 0x16 wparam=0 lparam=0"));
    EXPECT_EQ(res->wait(300), -1);
    EXPECT_TRUE(has_window(res->pid()));
    m_->clear_journal();

    ASSERT_TRUE(PostMessageW(reinterpret_cast<HWND>(intptr_t(res->pid())), WM_CLOSE, 0, 0));
    EXPECT_EQ(res->wait(), 0);
    EXPECT_FALSE(has_window(res->pid()));
    std::vector<std::string> order;
    for (const auto& l : res->journal())
        if (l == "timer stop 1" || l == "tray delete id=0" || l.rfind("close: ", 0) == 0 || l == "closed")
            order.push_back(l);
    EXPECT_EQ(order, (std::vector<std::string>{"timer stop 1", "tray delete id=0",
                                               "close: unsubscribe failed 0x80004005", "closed"}));
    // The device saw both unsubscriptions fail, then the user's release of the close.
    std::vector<std::string> escapes;
    for (const auto& l : m_->journal())
        if (l.rfind("escape ", 0) == 0) escapes.push_back(l.substr(0, 13) + l.substr(l.find(" hr=")));
    EXPECT_EQ(escapes, (std::vector<std::string>{"escape 0x1012 hr=0x80004005", "escape 0x1012 hr=0x80004005",
                                                 "escape 0x1010 hr=0x00000000"}));
}
