// The hosting process, end to end: the probe program copied into a fake machine under the
// names that matter (SPOOLSV.EXE, splwow64.exe, rundll32.exe, others), run as the machine's
// accounts. It shows the hosting context and hive, the client's impersonation dropped and
// restored, the no-hang message box of a session-0 process, the calling application, the
// parent process against procps' ps, and one YMutex held in turn by two processes of two
// accounts (two system users as well when the tests run as root).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "bpui.h"
#include "bptokens.h"
#include "driverloadedcontext.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"
#include "ymutex.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

extern char** environ;

namespace {

constexpr const char* system_sid = "S-1-5-18";
constexpr const char* alice = "S-1-5-21-7-8-9-1001";
constexpr const char* bob = "S-1-5-21-7-8-9-1002";

// The backslash form of a path, lower-cased as the calling application gives it.
std::string lower_backslashed(const fs::path& p) {
    std::string s = u8(testsupport::backslash_path(p).c_str());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

class Hosting : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("hosting");
        std::ofstream(root_ / "accounts") << "computer ORVELPC\n"
                                             "account S-1-5-18 SYSTEM NTAUTHORITY S-1-5-32-544\n"
                                             "account " << alice << " alice ORVELPC S-1-5-32-545\n"
                                          << "account " << bob << " bob ORVELPC S-1-5-32-545,S-1-5-32-544\n";
        // The printer driver's key of the machine: administrators make and write.
        std::ofstream(root_ / "Windows" / "System32" / "config" / "SOFTWARE")
            << "[Software\\Orvel\\PrinterDriver]\n@security = \"O:BAD:P(A;CI;KA;;;BA)(A;CI;KR;;;WD)\"\n";
        machine("machine", alice, "");
    }
    void TearDown() override {
        BpSetThreadIdentity(nullptr);
        BpSetProcessIdentity(nullptr);
        MachineTest::TearDown();
    }

    // A machine file of this root for the user given, with more lines; the environment's
    // BRISKPLAT_MACHINE names it.
    fs::path machine(const std::string& file, const std::string& user, const std::string& lines) {
        const fs::path m = root_ / file;
        std::ofstream(m) << "root " << root_.string() << "\nversion 6.1.7601\naccounts " << (root_ / "accounts").string()
                         << "\nuser " << user << "\n" << lines;
        setenv("BRISKPLAT_MACHINE", m.c_str(), 1);
        return m;
    }

    // The probe copied to the machine's path below its root.
    fs::path probe(const std::string& below) {
        const fs::path p = root_ / below;
        fs::create_directories(p.parent_path());
        fs::copy_file(HOSTPROBE_PATH, p, fs::copy_options::overwrite_existing);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
        return p;
    }

    // Runs a program, its answers by key (the last line of each key, the lines all in order).
    std::map<std::string, std::string> answers(const std::string& command, std::vector<std::string>* lines = nullptr) {
        std::string out;
        EXPECT_EQ(testsupport::run(command, &out), 0) << command;
        std::map<std::string, std::string> keyed;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (lines != nullptr) lines->push_back(line);
            const size_t blank = line.find(' ');
            keyed[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
        }
        return keyed;
    }

    std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
};

TEST_F(Hosting, SpoolerByNameItsHiveAndTheClientsImpersonation) {
    machine("machine", system_sid, "");
    const struct {
        const char* program;
        const char* context;
        const char* hive;
        const char* removed;
        const char* during;  // the thread's identity while the wrapper lives
    } rows[] = {
        {"Windows/System32/SPOOLSV.EXE", "SPOOLER", "HKLM", "1", system_sid},
        {"Windows/System32/spoolsv.exe", "SPOOLER", "HKLM", "1", system_sid},
        {"Windows/splwow64.exe", "APPLICATION", "HKCU", "0", alice},
        {"Program Files/Orvel/spoolsv.exe.exe", "APPLICATION", "HKCU", "0", alice},
        {"Apps/WinWord.exe", "APPLICATION", "HKCU", "0", alice},
    };
    for (const auto& r : rows) {
        const auto a = answers(quoted(probe(r.program)) + " context " + alice);
        EXPECT_EQ(a.at("context"), r.context) << r.program;
        EXPECT_EQ(a.at("hive"), r.hive) << r.program;
        EXPECT_EQ(a.at("removed"), r.removed) << r.program;
        EXPECT_EQ(a.at("during"), r.during) << r.program;
        // A second removal keeps the first token; the wrapper's end gives the client back
        // (outside the spooler it has nothing to give).
        EXPECT_EQ(a.at("again"), "0") << r.program;
        EXPECT_EQ(a.at("after"), alice) << r.program;
    }
}

TEST_F(Hosting, UserDataOfTheSpoolerIsStoredInItsOwnContext) {
    // The spooler (SYSTEM) stores its client's data in the machine's hive, which the client
    // (alice, no administrator) may not write: the store runs without the impersonation,
    // which comes back after it.
    machine("machine", system_sid, "");
    auto a = answers(quoted(probe("Windows/System32/SPOOLSV.EXE")) + " userstore " + alice);
    EXPECT_EQ(a.count("error"), 0u) << a["error"];
    EXPECT_EQ(a["stored"], "1");
    EXPECT_EQ(a.at("after"), alice);
    // An application keeps the user's hive, its own.
    a = answers(quoted(probe("Apps/WinWord.exe")) + " userstore " + alice);
    EXPECT_EQ(a["stored"], "1");
    std::ifstream hive(root_ / "Windows" / "System32" / "config" / "SOFTWARE");
    const std::string text((std::istreambuf_iterator<char>(hive)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Software\\Orvel\\PrinterDriver\\V5.0\\Spooled]"), std::string::npos) << text;
}

TEST_F(Hosting, ThreadTokenManagerCapturesAndPutsBack) {
    ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
    BpSetThreadIdentity(nullptr);
    {
        ThreadTokenManager none;  // no impersonation: nothing captured, nothing closed
        EXPECT_FALSE(none.SetThreadToken());
    }
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-1002"));  // impersonating bob
    ThreadTokenManager captured;
    BpSetThreadIdentity(nullptr);
    EXPECT_TRUE(captured.SetThreadToken());
    WCHAR sid[64];
    DWORD len = 64;
    ASSERT_TRUE(BpGetThreadIdentity(sid, &len));
    EXPECT_EQ(u8(sid), bob);
}

TEST_F(Hosting, NoHangMessageBoxOfANonInteractiveProcess) {
    const struct {
        const char* user;
        const char* lines;
        const char* noninteractive;
        const char* caption;
        const char* type;
        const char* owner;
    } rows[] = {
        // A service identity sits in session 0: from Windows 6.0 on, no one sees its desktop.
        {system_sid, "", "1", "Orvel Debug (Non-Interactive Process: SvcHost.exe)", "0x00210040", "(nil)"},
        {alice, "", "0", "Orvel Debug (Process: SvcHost.exe)", "0x00000040", "0x1234"},
        {alice, "session 0\n", "1", "Orvel Debug (Non-Interactive Process: SvcHost.exe)", "0x00210040", "(nil)"},
        // Before 6.0 the window station decides: session 0's is invisible, the others' not.
        {alice, "version 5.1.2600\nsession 0\n", "1", "Orvel Debug (Non-Interactive Process: SvcHost.exe)",
         "0x00210040", "(nil)"},
        {alice, "version 5.1.2600\n", "0", "Orvel Debug (Process: SvcHost.exe)", "0x00000040", "0x1234"},
    };
    const fs::path program = probe("Windows/System32/SvcHost.exe");
    for (const auto& r : rows) {
        machine("machine", r.user, r.lines);
        const auto a = answers(quoted(program) + " nohang");
        EXPECT_EQ(a.at("noninteractive"), r.noninteractive) << r.user << " " << r.lines;
        EXPECT_EQ(a.at("caption"), r.caption) << r.user << " " << r.lines;
        EXPECT_EQ(a.at("type"), r.type) << r.user << " " << r.lines;
        EXPECT_EQ(a.at("owner"), r.owner) << r.user << " " << r.lines;
    }
}

TEST_F(Hosting, CallingApplication) {
    const fs::path app = probe("Program Files/Orvel Apps/ScanApp.EXE");
    const fs::path host = probe("Windows/splwow64.exe");
    const fs::path rundll = probe("Windows/System32/rundll32.exe");
    const fs::path word = probe("Apps/WINWORD.EXE");
    const std::string app_path = lower_backslashed(app);

    // The program's path from its executable: lower-case, no quotes, through ".exe".
    auto a = answers(quoted(app) + " caller focus");
    EXPECT_EQ(a.at("path"), app_path);
    EXPECT_EQ(a.at("ordll"), app_path);
    EXPECT_EQ(a.at("file"), "scanapp.exe");
    EXPECT_EQ(a.at("bare"), "scanapp");
    // Its version is read from the lower-cased path, which names the file only where the
    // whole path is lower-case (file names here keep their case): a program in such a folder.
    std::string lowered = root_.string() + "-lower";
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (fs::is_directory(fs::path(lowered).parent_path())) {
        const fs::path versioned = fs::path(lowered) / "scan tool.exe";
        fs::create_directories(versioned.parent_path());
        fs::copy_file(HOSTPROBE_PATH, versioned, fs::copy_options::overwrite_existing);
        std::ofstream(versioned.string() + ".version") << "FileVersion 5.1.0.7\n";
        a = answers(quoted(versioned) + " caller focus");
        EXPECT_EQ(a.at("version"), "5.1.0.7");
        EXPECT_EQ(a.at("bare"), "scantool");
        // Called from the shell, whose name is no file: no version.
        EXPECT_EQ(answers(quoted(versioned) + " caller").at("version"), "");
        fs::remove_all(lowered);
    } else {
        RecordProperty("version_string", "not checked: the build folder's path is not lower-case");
    }
    // A thread without a focus window is called from the shell.
    a = answers(quoted(app) + " caller");
    EXPECT_EQ(a.at("path"), app_path);
    EXPECT_EQ(a.at("ordll"), "explorer.exe");

    // rundll32 runs a library's entry point: the rest of its command line after one separator.
    a = answers(quoted(rundll) + " caller focus printui.dll,PrintUIEntry /il");
    EXPECT_EQ(a.at("ordll"), "caller focus printui.dll,printuientry /il");

    // The print host prints for the foreground program; for itself, for the shell.
    const fs::path stop = root_ / "stop-word";
    pid_t word_pid = 0;
    {
        const std::string w = word.string(), s = stop.string();
        char* argv[] = {const_cast<char*>(w.c_str()), const_cast<char*>("wait"), const_cast<char*>(s.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&word_pid, w.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    fs::create_directories(root_ / ".briskplat" / "windows");
    std::ofstream(root_ / ".briskplat" / "windows" / std::to_string(word_pid)) << "OpusApp\nDocument1\n";
    a = answers(quoted(host) + " caller foreground " + std::to_string(word_pid));
    EXPECT_EQ(a.at("ordll"), lower_backslashed(word));
    EXPECT_EQ(a.at("file"), "winword.exe");
    std::ofstream(stop).put('\n');
    int status = 0;
    waitpid(word_pid, &status, 0);
    a = answers(quoted(host) + " caller ownforeground");
    EXPECT_EQ(a.at("path"), lower_backslashed(host));
    EXPECT_EQ(a.at("ordll"), "explorer.exe");

    // A program whose file has no ".exe" is named by its command line: a quoted path of
    // mixed case, cut after its ".exe".
    const fs::path bare = probe("Apps/probe");
    {
        const std::string b = bare.string();
        char* argv[] = {const_cast<char*>("C:\\Orvel Apps\\Word.EXE"), const_cast<char*>("caller"), nullptr};
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, b.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        close(out[0]);
        waitpid(pid, &status, 0);
        EXPECT_NE(text.find("path c:\\orvel apps\\word.exe\n"), std::string::npos) << text;
    }
}

TEST_F(Hosting, DescriptionByTheUsersLanguage) {
    const fs::path tool = root_ / "Apps" / "Tool.exe";
    fs::create_directories(tool.parent_path());
    std::ofstream(tool) << "MZ";
    std::ofstream(tool.string() + ".version") << "FileVersion 5.1.0.7\n"
                                                 "Translation 0407 04e4\nTranslation 0409 04e4\n"
                                                 "String 0407 04e4 FileDescription Scanner-Werkzeug\n"
                                                 "String 0409 04e4 FileDescription Scanner tool\n"
                                                 "String 0409 04e4 ProductName Orvel Scan\n";
    const fs::path named = root_ / "Apps" / "Named.exe";
    std::ofstream(named) << "MZ";
    std::ofstream(named.string() + ".version") << "Translation 0409 04b0\nString 0409 04b0 InternalName named\n";
    const fs::path bare = root_ / "Apps" / "Bare.exe";
    std::ofstream(bare) << "MZ";
    std::ofstream(bare.string() + ".version") << "FileVersion 1.0.0.0\n";
    const fs::path textless = root_ / "Apps" / "Textless.exe";
    std::ofstream(textless) << "MZ";
    std::ofstream(textless.string() + ".version") << "Translation 0409 04b0\n";

    const struct {
        const char* language;
        fs::path file;
        const char* description;  // null: 015:000 thrown
    } rows[] = {
        {"0x0809", tool, "Scanner tool"},     // the user's primary language among the translations
        {"0x0407", tool, "Scanner-Werkzeug"}, // the first translation is the user's own
        {"0x0409", tool, "Scanner tool"},
        {"0x040c", tool, "Scanner-Werkzeug"}, // none of the user's: the first
        {"0x0409", named, "named"},           // no description, no product: the internal name
        {"0x0409", bare, nullptr},            // no translation table
        {"0x0409", textless, nullptr},        // none of the three texts
        {"0x0409", root_ / "Apps" / "None.exe", ""},  // no resource here nor for the caller
    };
    for (const auto& r : rows) {
        machine("machine", alice, std::string("language ") + r.language + "\n");
        const Application app;
        try {
            const CYString d = app.GetCallingApplicationDescription(scanpurge_test::bs(r.file));
            ASSERT_NE(r.description, nullptr) << r.file << " gave " << u8(d);
            EXPECT_EQ(u8(d), r.description) << r.language << " " << r.file;
        } catch (const ExceptionApplicationFailure& e) {
            EXPECT_EQ(r.description, nullptr) << r.language << " " << r.file;
            EXPECT_EQ(u8(e.GetExceptionIdentifierForUserDisplay()).substr(0, 8), "015:000:");
            EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "Application::GetCallingApplicationDescription");
            EXPECT_TRUE(e.GetExceptionMesage().IsEmpty());
        }
    }
    EXPECT_THROW(Application().GetCallingApplicationDescription(CYString()), ExceptionApplicationFailure);
}

TEST_F(Hosting, BinderSpoolFiles) {
    const struct {
        const char* name;
        bool binder;
    } rows[] = {
        {"C:\\Temp\\OBD1234.TMP", true}, {"c:\\temp\\obdA.tmp", true}, {"C:\\Temp\\Obd.Tmp", true},
        {"C:\\Temp\\word1234.tmp", false}, {"C:\\Temp\\OBD1234.doc", false}, {"OBD1234.TMP", false},
        {"", false},
    };
    const Application app;
    for (const auto& r : rows) {
        const std::u16string n(r.name, r.name + std::char_traits<char>::length(r.name));
        EXPECT_EQ(app.IsMsBinderTempSpoolFile(CYString(n.c_str())), r.binder) << r.name;
    }
}

TEST_F(Hosting, ParentProcessAgreesWithPs) {
    const auto a = answers(quoted(probe("Apps/Probe.exe")) + " parent");
    EXPECT_EQ(a.at("found"), "1");
    EXPECT_NE(a.at("parent"), "0");
    EXPECT_EQ(a.at("parent"), a.at("ps"));
}

TEST_F(Hosting, OneMutexHeldInTurnByProcessesOfTwoAccounts) {
    const fs::path program = probe("Apps/Counter.exe");
    const fs::path as_alice = machine("machine-alice", alice, "");
    const fs::path as_bob = machine("machine-bob", bob, "");
    // As root, bob's process runs as another system user too, so the lock file must be
    // open to every account for real.
    const std::string other_user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    if (other_user.empty()) RecordProperty("second_system_user", "no: not run as root");
    else if (!testsupport::other_account_reaches({program}))
        GTEST_SKIP() << "the second system user cannot reach the machine's folder (a folder on its way is closed to it)";
    // Bob cannot write the machine's root: its layer folder for mutexes is made by an
    // account that can (here alice, through a mutex of another name), as on a machine set up
    // by its owner. Both processes then race to make the counter's lock file.
    {
        setenv("BRISKPLAT_MACHINE", as_alice.c_str(), 1);
        YMutex setup(CYString(u"Global\\Orvel Setup"));
        ASSERT_EQ(setup.Wait(0), WAIT_OBJECT_0);
    }
    const std::string name = "Global\\Orvel Counter";
    const std::string tail = " mutex '" + name + "' 40";
    FILE* first = popen(("BRISKPLAT_MACHINE=" + as_alice.string() + " " + quoted(program) + tail).c_str(), "r");
    FILE* second =
        popen(("BRISKPLAT_MACHINE=" + as_bob.string() + " " + other_user + quoted(program) + tail).c_str(), "r");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::vector<std::pair<long long, long long>> held;
    for (FILE* f : {first, second}) {
        char line[128];
        size_t count = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            long long a = 0, b = 0;
            if (std::sscanf(line, "held %lld %lld", &a, &b) == 2) held.emplace_back(a, b), ++count;
        }
        EXPECT_EQ(pclose(f), 0);
        EXPECT_EQ(count, 40u);
    }
    std::sort(held.begin(), held.end());
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_GE(held[i].first, held[i - 1].second) << "holds " << i - 1 << " and " << i << " overlap";
    // The lock file is every account's.
    struct stat st {};
    ASSERT_EQ(stat((root_ / ".briskplat" / "mutexes" / "Orvel Counter").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat((root_ / ".briskplat" / "mutexes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

}  // namespace
