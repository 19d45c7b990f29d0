// The debug-message configuration over a fake machine's hive (its stored values judged by
// a Python reader of the hive file), and the manager's filter, header and outputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "bpcontrols.h"
#include "bpinput.h"
#include "bptokens.h"
#include "bpui.h"
#include "debugmessages.h"
#include "scanpurge_machine.h"
#include "user.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

namespace {

// Drives DebugMessageConfiguration and DebugMessageManager from outside and checks what they leave
// behind: hive text, log bytes, recorded message boxes and lines taken by a helper process.
// DebugConfig sets up a machine with two accounts and an access list on the company's key, and
// DebugManager adds a stored list of allowed categories. A configuration reads the store when it
// is constructed, so a test writes values through key() first and builds the object afterwards, or
// calls its setters directly. The thread's identity decides whether a configuration or key() may
// create or write the key.
constexpr const WCHAR* alice = u"S-1-5-21-7-8-9-1001";  // a user
constexpr const WCHAR* bob = u"S-1-5-21-7-8-9-1002";    // an administrator

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The tests begin as bob, who may create the configuration key. A test that needs a plain user
// switches the thread to alice itself.
class DebugConfig : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("debugmessages");
        fs::create_directories(root_ / "Temp");
        // Everyone reads the company's key, administrators make and write below it.
        std::ofstream(software()) << "[Software\\Orvel]\n@security = \"O:BAD:P(A;CI;KA;;;BA)(A;CI;KR;;;WD)\"\n";
        // Both accounts are in group 545, but only bob is also in 544, the administrators' group
        // that BA in the key's access list stands for. Alice is left with the read access given to
        // WD, everyone.
        std::ofstream(root_ / "accounts") << "computer ORVELPC\n"
                                             "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
                                             "account S-1-5-21-7-8-9-1002 bob ORVELPC S-1-5-32-545,S-1-5-32-544\n";
        settings("version 6.1.7601\naccounts " + (root_ / "accounts").string() + "\nuser S-1-5-21-7-8-9-1002\n");
        // The SOFTWARE file above was written directly, not through the registry calls, so the
        // hive has to be loaded again before its key and access list count.
        ASSERT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
        ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(bob));
    }
    void TearDown() override {
        // A test may end as alice, so the thread's identity is dropped before the base class
        // cleans up.
        BpSetThreadIdentity(nullptr);
        MachineTest::TearDown();
    }
    fs::path software() const { return root_ / "Windows" / "System32" / "config" / "SOFTWARE"; }
    // The configuration key, opened for writing as the test's administrator.
    std::unique_ptr<RegistryKey> key() {
        // The key is opened anew at each call under the thread's current identity, so a test that
        // has become alice must switch back to bob before using it.
        RegistryKey machine(HKEY_LOCAL_MACHINE, false);
        CYString error;
        return RegistryKey::CreateRegistryKey(machine, CYString(u"SOFTWARE\\Orvel\\Debug"), 0xF003F, error, false);
    }
};

}  // namespace

// The first object lives in its own scope, so it is gone before the hive file is examined and a
// second one is built.
TEST_F(DebugConfig, AFreshMachineGetsEveryDefaultOnceAndOnlyOnce) {
    {
        DebugMessageConfiguration c(u"Debug");
        EXPECT_TRUE(c.IsInitialized());
        EXPECT_EQ(u8(c.GetStatusText()), "");
        EXPECT_FALSE(c.AreMessagesEnabled());
        EXPECT_TRUE(c.IsTracingEnabled());
        EXPECT_EQ(c.GetSeverityLevelFilter(), 4);
        EXPECT_EQ(c.GetMinMethodWidth(), 40);
        EXPECT_TRUE(c.IsIncludePrinterNameInCapValidationReportFile());
        EXPECT_EQ(c.GetAllowedMessageCategories().GetMask(), 0u);  // nothing included
    }
    const std::string script =
        (testsupport::source_dir() / "tests/scanpurge/src/utilities/debugmessages/check_debugcfg.py").string();
    std::string out;
    // The single quotes around the key path keep its backslashes from being taken as escapes by a
    // shell.
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script + " " + software().string() +
                                   " 'SOFTWARE\\Orvel\\Debug'",
                               &out),
              0)
        << out;
    EXPECT_EQ(out, "43 values\n");
    // The whole hive text is kept and compared, so a second construction that added or changed a
    // single stored value would show.
    const std::string before = file_text(software());
    { DebugMessageConfiguration again(u"Debug"); }
    EXPECT_EQ(file_text(software()), before);  // nothing missing, nothing written
}

// Three objects are used: one changes and saves, one is built before the save and must still see
// the defaults, and one is built after it and must see the new values.
TEST_F(DebugConfig, SettersSaveAndAreReadBack) {
    {
        DebugMessageConfiguration c(u"Debug");
        c.SetMessagesEnabled(true);
        c.SetTracingEnabled(false);
        // A negative width checks that the number is stored with its sign and is not clamped to
        // zero on the way in or out.
        c.SetMaxFilenameWidth(-3);
        c.SetLogFileName(u"C:\\logs\\debug.log");
        c.SetSendDefaultSettingsCapValidationReportToFile(true);
        DebugMessageConfiguration unsaved(u"Debug");
        EXPECT_FALSE(unsaved.AreMessagesEnabled());  // setters change only the object
        c.SaveConfigurationInformation();
    }
    DebugMessageConfiguration c(u"Debug");
    EXPECT_TRUE(c.AreMessagesEnabled());
    EXPECT_FALSE(c.IsTracingEnabled());
    EXPECT_EQ(c.GetMaxFilenameWidth(), -3);
    EXPECT_EQ(u8(c.GetLogFileName()), "C:\\logs\\debug.log");
    EXPECT_TRUE(c.IsSendDefaultSettingsCapValidationReportToFile());
    // A value of the wrong type keeps the setting's default.
    key()->SetStringValue(u"SeverityLevelFilter", u"9");
    // Had the types been converted, the string would give 9 and the long would give true. Both
    // differ from the defaults, 4 and false, so a conversion could not go unnoticed.
    key()->SetLongValue(u"UseLogFile", 1);
    // Reads the store again into the same object, so no new configuration is needed to pick up
    // outside changes.
    c.GetLatestConfigurationInformation();
    EXPECT_EQ(c.GetSeverityLevelFilter(), 4);
    EXPECT_FALSE(c.IsUseLogFile());
}

// The allowed mask is the included names' bits without the excluded names' bits. Blanks around a
// name are dropped, so " errors , registry " gives bits 0 and 35, while "all" without tracemsg and
// observer gives 64 bits less bits 2 and 28.
TEST_F(DebugConfig, CategoryLists) {
    const uint64_t all = ~uint64_t(0);
    const struct {
        const WCHAR* included;
        const WCHAR* excluded;
        // With nothing included, excluding errors still gives 0, because exclusion only takes bits
        // away.
        uint64_t allowed;
    } rows[] = {
        {u" errors , registry ", u"", (1ull << 0) | (1ull << 35)},
        {u"all", u"tracemsg,observer", all & ~((1ull << 2) | (1ull << 28))},
        {u"Errors,registry", u"", 1ull << 35},      // names are case-sensitive
        {u"errors,,nosuch", u"nosuch", 1ull << 0},  // unknown and empty names add nothing
        {u"", u"errors", 0},
        {u"wfunivdll", u"", 1ull << 50},
    };
    { DebugMessageConfiguration make(u"Debug"); }
    // Each row overwrites both stored lists, so nothing carries over from the row before, and a
    // new configuration is built to read them.
    for (const auto& row : rows) {
        key()->SetStringValue(u"IncludedMsgCategories", row.included);
        key()->SetStringValue(u"ExcludedMsgCategories", row.excluded);
        DebugMessageConfiguration c(u"Debug");
        EXPECT_EQ(c.GetAllowedMessageCategories().GetMask(), row.allowed) << u8(row.included);
    }
}

// First the key does not exist and alice may not create it, then bob has made it and she may read
// it. In both cases the object is usable and its status text holds the error.
TEST_F(DebugConfig, AUserGetsTheDefaultsAndTheCreationError) {
    ASSERT_TRUE(BpSetThreadIdentity(alice));
    {
        DebugMessageConfiguration c(u"Debug");
        EXPECT_TRUE(c.IsInitialized());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the message is left open.
        EXPECT_EQ(u8(c.GetStatusText()).rfind("RegCreateKeyEx(", 0), 0u) << u8(c.GetStatusText());
        EXPECT_TRUE(c.IsTracingEnabled());
        EXPECT_EQ(c.GetMaxMethodWidth(), 40);
        c.SetMessagesEnabled(true);
        c.SaveConfigurationInformation();  // no write key: nothing
    }
    // The hive began with the company's key alone, so the word Debug would appear in it if the
    // constructor or the save had written anything.
    EXPECT_EQ(file_text(software()).find("Debug"), std::string::npos);
    // Once an administrator made the key, a user reads it but still cannot write.
    ASSERT_TRUE(BpSetThreadIdentity(bob));
    { DebugMessageConfiguration make(u"Debug"); }
    // True differs from the default, so reading it back as alice proves that the value came from
    // the store.
    key()->SetBooleanValue(u"MessagesEnabled", true);
    ASSERT_TRUE(BpSetThreadIdentity(alice));
    DebugMessageConfiguration c(u"Debug");
    EXPECT_TRUE(c.AreMessagesEnabled());
    EXPECT_FALSE(u8(c.GetStatusText()).empty());
}

// ---- the manager ----

namespace {

// The same bit numbers that the category names errors, tracemsg, observer and registry give in the
// list test above.
constexpr uint64_t kErrors = 1ull << 0, kTrace = 1ull << 2, kObserver = 1ull << 28,
                   kRegistry = 1ull << 35;

// Configurations built here allow errors and registry unless a test stores another list. Observer
// is the category that is refused, and trace depends on the tracing switch as well.
class DebugManager : public DebugConfig {
protected:
    void SetUp() override {
        DebugConfig::SetUp();
        { DebugMessageConfiguration make(u"Debug"); }
        // The configuration made just before has already stored the defaults, so this replaces the
        // stored list and later objects find the other values in place.
        key()->SetStringValue(u"IncludedMsgCategories", u"errors,registry");
    }
    // The manager's lines through its log file.
    std::string logged(DebugMessageManager& m, DebugMessageConfiguration& c, uint64_t categories,
                       const OrvelDebugMessage& message) {
        // Sends one message through the manager and returns the exact bytes written, line ends
        // included. The log file settings stay switched on in the caller's configuration
        // afterwards.
        const fs::path log = root_ / "Temp" / "debug.log";
        // A test may call this more than once, and the log is opened so that lines add up. Without
        // the removal the result could begin with an earlier message.
        fs::remove(log);
        c.SetUseLogFile(true);
        c.SetLogFileName(scanpurge_test::bs(log));
        m.AddMessage(c, DebugMessageCategories(categories), DebugMessageCategories(), message);
        // Closing the output first makes sure the file is complete when it is read, and lets the
        // next call remove it and start again.
        m.CloseDebugMessageOutput();
        return file_text(log);
    }
    std::string probe() const { return DEBUGMSGPROBE_PATH; }
};

// A program of the machine run beside the test, its output read as it comes.
class Program {
public:
    // The command runs through a shell and the constructor does not wait for it, so two programs
    // can run side by side.
    explicit Program(const std::string& command) : pipe_(popen(command.c_str(), "r")) {}
    // Waits for the program if finish() was not called. The pad runs until it gets WM_CLOSE, so a
    // test posts that before it finishes the program.
    ~Program() { finish(); }
    std::string line() {
        char buffer[256] = {};
        // An empty string means the pipe could not be opened or the output has ended. A line that
        // was read keeps its line feed, which is why the tests compare with "ready\n".
        if (pipe_ == nullptr || std::fgets(buffer, sizeof buffer, pipe_) == nullptr) return std::string();
        return buffer;
    }
    // Waits for the program to end and returns its status, 0 for a normal exit with code 0. A
    // second call, or one without a pipe, returns -1.
    int finish() {
        if (pipe_ == nullptr) return -1;
        const int status = pclose(pipe_);
        // Cleared so that the destructor does not close the same pipe twice.
        pipe_ = nullptr;
        return status;
    }

private:
    FILE* pipe_;
};

// Splits at line feeds and drops what follows the last one. "4 seen\n" gives one line, and two
// line feeds in a row give an empty line between them.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

}  // namespace

// The allowed set is errors and registry. With tracing off, a trace message is refused even if it
// is also an error. Otherwise an allowed error passes, and for the rest one allowed category is
// enough unless all are required, when registry with observer fails.
TEST_F(DebugManager, TheFilter) {
    DebugMessageConfiguration c(u"Debug");
    DebugMessageManager m;
    DebugMessageCategories unused;
    const struct {
        bool tracing, allRequired, beepOnError;
        uint64_t categories;
        bool passes;
    } rows[] = {
        {false, false, false, kTrace | kErrors, false},  // trace messages are off
        {true, false, false, kTrace | kErrors, true},    // errors allowed: through
        {true, false, false, kRegistry, true},
        {true, false, false, kObserver, false},
        {true, false, false, 0, true},  // nothing asked, nothing refused
        {true, false, false, kRegistry | kObserver, true},
        {true, true, false, kRegistry | kObserver, false},  // one of two is not enough
        {true, true, false, kErrors | kObserver, true},     // unless it is errors
        {true, true, true, kRegistry, true},
        {true, false, true, kErrors, true},  // the beep asked with it is not allowed; errors are
    };
    // One configuration serves all rows, so all three switches are set each time and no row
    // depends on the one before.
    for (const auto& row : rows) {
        c.SetTracingEnabled(row.tracing);
        c.SetAllCategoriesRequired(row.allRequired);
        c.SetBeepOnError(row.beepOnError);
        EXPECT_EQ(m.AllowsMessageWithTheseCategories(c, DebugMessageCategories(row.categories), unused), row.passes)
            << std::hex << row.categories << " tracing " << row.tracing << " all " << row.allRequired;
    }
    // Without errors among the allowed, an error message with the beep asked is refused.
    key()->SetStringValue(u"IncludedMsgCategories", u"registry");
    // Built after the list was changed. The object c keeps the categories it read earlier, so it
    // could not show this case.
    DebugMessageConfiguration registryOnly(u"Debug");
    registryOnly.SetBeepOnError(true);
    EXPECT_FALSE(m.AllowsMessageWithTheseCategories(registryOnly, DebugMessageCategories(kErrors), unused));
    EXPECT_EQ(unused.GetMask(), 0u);

    // Messages need the switch and at least one output.
    EXPECT_FALSE(m.AreMessagesEnabledByConfiguration(c));
    c.SetMessagesEnabled(true);
    EXPECT_FALSE(m.AreMessagesEnabledByConfiguration(c));
    // Pointers to the four output setters, so that each output can be tried alone.
    void (DebugMessageConfiguration::*outputs[])(bool) = {
        &DebugMessageConfiguration::SetUseOutputDebugString, &DebugMessageConfiguration::SetUseLogFile,
        &DebugMessageConfiguration::SetUseMessageBox, &DebugMessageConfiguration::SetUseYDebugPad};
    for (auto output : outputs) {
        (c.*output)(true);
        EXPECT_TRUE(m.AreMessagesEnabledByConfiguration(c));
        (c.*output)(false);
    }
    // The opposite case: an output is chosen but the main switch is off.
    c.SetUseLogFile(true);
    c.SetMessagesEnabled(false);
    EXPECT_FALSE(m.AreMessagesEnabledByConfiguration(c));
}

// Each extra decrement is followed by an increment. If the disable count had gone to -1, the
// increment would bring it back to 0 and the manager would still be enabled.
TEST_F(DebugManager, CountsNeverGoBelowZero) {
    DebugMessageManager m;
    EXPECT_TRUE(m.IsEnabled());
    m.DecrementDisableCount();
    m.IncrementDisableCount();
    EXPECT_FALSE(m.IsEnabled());
    m.DecrementDisableCount();
    EXPECT_TRUE(m.IsEnabled());
    m.DecrementIndentLevel();
    m.DecrementIndentLevel();
    EXPECT_EQ(m.GetIndentLevel(), 0);
    m.IncrementIndentLevel();
    m.IncrementIndentLevel();
    DebugMessageConfiguration c(u"Debug");
    // Two levels put eight blanks before the text, four for each level. No header option is on, so
    // nothing else comes before it.
    EXPECT_EQ(logged(m, c, kRegistry, OrvelDebugMessage(u"deep", u"", 0, u"")), "        deep\r\n");
    m.DecrementIndentLevel();
    m.DecrementIndentLevel();
    // The third decrement starts at 0 and must stay there: 2, 1, 0, 0. The increment that follows
    // therefore gives 1.
    m.DecrementIndentLevel();
    EXPECT_EQ(m.GetIndentLevel(), 0);
    m.IncrementIndentLevel();
    EXPECT_EQ(m.GetIndentLevel(), 1);
}

TEST_F(DebugManager, TheHeaderWithEveryOptionOn) {
    key()->SetBooleanValue(u"ShowContext", true);
    key()->SetBooleanValue(u"ShowComputerName", true);
    // The two options above are set in the store, so this object has to be built after them. The
    // others are set on the object.
    DebugMessageConfiguration c(u"Debug");
    for (auto set : {&DebugMessageConfiguration::SetShowCategories, &DebugMessageConfiguration::SetShowDate,
                     &DebugMessageConfiguration::SetShowTime, &DebugMessageConfiguration::SetShowProcessId,
                     &DebugMessageConfiguration::SetShowProcessName, &DebugMessageConfiguration::SetShowFileName,
                     &DebugMessageConfiguration::SetShowMethod, &DebugMessageConfiguration::SetShowLineNumber,
                     &DebugMessageConfiguration::SetHighLightErrors})
        (c.*set)(true);
    DebugMessageManager m;
    const OrvelDebugMessage message(u"Key opened", u"C:\\src\\utilities\\registry\\registrykey.cpp", 0,
                                    u"RegistryKey::OpenRegistryKey");
    const std::string text = logged(m, c, kErrors | kRegistry, message);
    // Cutting out the date and time below would throw on a shorter text, so the test stops here
    // and shows the text it got.
    ASSERT_GT(text.size(), 38u) << text;
    // The clock moves on, so both are taken from the output and checked only for their form. "[
    // Errors registry ] " is 20 characters, so the date starts at 20 and, after 8 characters and a
    // blank, the time starts at 29.
    const std::string date = text.substr(20, 8), time = text.substr(29, 8);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d\d/\d\d/\d\d)"))) << date;
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d\d:\d\d:\d\d)"))) << time;
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04lx:%04lx", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(GetCurrentThreadId()));
    const std::string computer = u8(User::GetFullComputerName()).substr(0, 16);
    // The file name is set to the right in 24 columns: "registrykey.cpp" has 15 characters, so 9
    // blanks come first. The method has 40 columns, counted without its "()", so its 28 characters
    // get 12 blanks. Line number 0 leaves its four columns blank.
    const std::string header = "[ Errors registry ] " + date + " " + time + " " + computer + " APPLICATION " +
                               ids + " (scanpurg) " + std::string(24 - 15, ' ') + "registrykey.cpp" + " " +
                               std::string(40 - 28, ' ') + "RegistryKey::OpenRegistryKey()" + " " + "    " + "> ";
    // The marker takes the first line, and the text follows after an empty line, indented by the
    // width of the header so that it stands below the marker.
    EXPECT_EQ(text, header + "*ERROR*\r\n\r\n" + std::string(header.size(), ' ') + "Key opened\r\n\r\n");

    // Without the marker, a message of another category; a line number after a full stop.
    c.SetHighLightErrors(false);
    c.SetShowDate(false);
    c.SetShowTime(false);
    c.SetShowProcessId(false);
    c.SetShowProcessName(false);
    const OrvelDebugMessage numbered(u"x", u"a.cpp", 42, u"f");
    // The same columns with short names: 24 less 5 gives 19 blanks before "a.cpp", and 40 less 1
    // gives 39 before "f". Categories are listed by bit, so observer, 28, comes before registry,
    // 35.
    EXPECT_EQ(logged(m, c, kRegistry | kObserver, numbered),
              "[ observer registry ] " + computer + " APPLICATION " + std::string(19, ' ') + "a.cpp " +
                  std::string(39, ' ') + "f().  42> x\r\n");
}

// An atom name holds at most 255 characters, so the 600 characters travel as pieces of 255, 255
// and 90.
TEST_F(DebugManager, TheDebugPadTakesLinesOf255AndFreesTheAtoms) {
    const fs::path out = root_ / "Temp" / "pad.txt";
    Program pad(probe() + " pad " + out.string());
    // The pad prints this after making its window, so waiting for it ensures that the managers
    // below can find the window.
    ASSERT_EQ(pad.line(), "ready\n");
    std::u16string message;
    // The pattern repeats after 26 characters and 255 is no multiple of 26, so the pieces begin
    // with a, V and q. Swapped pieces or a lost character would show, and the mixed case shows
    // that case is kept.
    for (int i = 0; i < 600; ++i) message += char16_t((i % 2 == 0 ? u'a' : u'A') + i % 26);
    YDebugPadManager direct;
    EXPECT_EQ(direct.AppendDebugMsg(message.c_str()), 1);
    // Through a manager: the line with its line end.
    DebugMessageConfiguration c(u"Debug");
    c.SetUseYDebugPad(true);
    DebugMessageManager m;
    m.AddMessage(c, DebugMessageCategories(kRegistry), DebugMessageCategories(),
                 OrvelDebugMessage(u"short one", u"", 0, u""));
    HWND window = FindWindowW(u"MfxTraceWindow", nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    // Finishing waits for the pad to take the lines still in its queue and exit, so the file is
    // complete when it is read below.
    EXPECT_EQ(pad.finish(), 0);
    const std::string narrow = u8(message.c_str());
    // Each entry is the length and then the text. "short one" with carriage return and line feed
    // is 11 characters, and its own line feed followed by the pad's makes the empty last entry.
    EXPECT_EQ(lines_of(file_text(out)),
              (std::vector<std::string>{"255 " + narrow.substr(0, 255), "255 " + narrow.substr(255, 255),
                                        "90 " + narrow.substr(510), "11 short one\r", ""}));
    // Every atom was deleted by the receiver.
    for (const std::u16string& piece :
         {message.substr(0, 255), message.substr(255, 255), message.substr(510), std::u16string(u"short one\r\n")})
        EXPECT_EQ(GlobalFindAtomW(piece.c_str()), 0);
}

// Both managers send before any pad exists, and that first send is when they look for one. The
// order matters: with the pad started earlier they would find it.
TEST_F(DebugManager, WithoutAPadNothingIsSentAndItIsNeverLookedForAgain) {
    DebugMessageConfiguration c(u"Debug");
    c.SetUseYDebugPad(true);
    DebugMessageManager m;
    YDebugPadManager alone;
    EXPECT_EQ(alone.AppendDebugMsg(u"lost"), 0);
    m.AddMessage(c, DebugMessageCategories(kRegistry), DebugMessageCategories(), OrvelDebugMessage(u"a", u"", 0, u""));
    const fs::path out = root_ / "Temp" / "pad.txt";
    Program pad(probe() + " pad " + out.string());
    ASSERT_EQ(pad.line(), "ready\n");
    // A pad now runs, but these managers looked once and found none.
    EXPECT_EQ(alone.AppendDebugMsg(u"still lost"), 0);
    m.AddMessage(c, DebugMessageCategories(kRegistry), DebugMessageCategories(), OrvelDebugMessage(u"b", u"", 0, u""));
    YDebugPadManager fresh;
    EXPECT_EQ(fresh.AppendDebugMsg(u"seen"), 1);
    ASSERT_TRUE(PostMessageW(FindWindowW(u"MfxTraceWindow", nullptr), WM_CLOSE, 0, 0));
    EXPECT_EQ(pad.finish(), 0);
    // Just the message of the fresh manager arrived. It has 4 characters because a direct append
    // adds no line end.
    EXPECT_EQ(lines_of(file_text(out)), std::vector<std::string>{"4 seen"});
}

TEST_F(DebugManager, TwoProcessesShareTheLogFileAndLoseNoLine) {
    const fs::path log = root_ / "Temp" / "shared.log";
    const std::string path = u8(scanpurge_test::bs(log));
    {
        // Both programs are started before either is waited for, so their writes can overlap. The
        // quotes bring the backslashes of the path through the shell.
        Program a(probe() + " log '" + path + "' 3000 A");
        Program b(probe() + " log '" + path + "' 3000 B");
        EXPECT_EQ(a.finish(), 0);
        EXPECT_EQ(b.finish(), 0);
    }
    // The order between the two writers is free, so the lines are sorted before they are compared.
    // A lost, doubled, cut or mixed line would still make the lists differ.
    const std::string check =
        "import sys\n"
        "lines = open(sys.argv[1], 'rb').read().split(b'\\r\\n')\n"
        "assert lines[-1] == b'', 'the file ends with a line end'\n"
        "lines = lines[:-1]\n"
        "want = sorted([b'A %d' % i for i in range(3000)] + [b'B %d' % i for i in range(3000)])\n"
        "print(len(lines), sorted(lines) == want)\n";
    const fs::path script = root_ / "Temp" / "count.py";
    std::ofstream(script) << check;
    std::string out;
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + log.string(), &out), 0) << out;
    EXPECT_EQ(out, "6000 True\n");
}

TEST_F(DebugManager, ALogThatCannotBeOpenedIsReportedAndTriedAgain) {
    const fs::path journal = root_ / "Temp" / "debugger.txt";
    // Set before the first message and removed right after the second, so the journal holds the
    // debugger output of these two alone.
    setenv("BRISKPLAT_DEBUG_OUTPUT", journal.c_str(), 1);
    DebugMessageConfiguration c(u"Debug");
    c.SetUseLogFile(true);
    // The directory "missing" is never made, so opening the log fails each time.
    const CYString name = scanpurge_test::bs(root_ / "missing" / "debug.log");
    c.SetLogFileName(name);
    DebugMessageManager m;
    BpResetMessageBoxes();
    m.AddMessage(c, DebugMessageCategories(kRegistry), DebugMessageCategories(), OrvelDebugMessage(u"a", u"", 0, u""));
    m.AddMessage(c, DebugMessageCategories(kRegistry), DebugMessageCategories(), OrvelDebugMessage(u"b", u"", 0, u""));
    unsetenv("BRISKPLAT_DEBUG_OUTPUT");
    ASSERT_EQ(BpMessageBoxCount(), 2);  // each message tries again
    WCHAR text[1024], caption[256];
    UINT type = 0;
    ASSERT_TRUE(BpMessageBoxShown(0, text, 1024, caption, 256, &type));
    // The text is compared up to the error number, which is left open.
    const std::string expected =
        "CreateFile(" + u8(name) + ") failed in DebugMessageManager::OutputDebugMessageString(). GetLastError() = ";
    EXPECT_EQ(u8(text).substr(0, expected.size()), expected);
    EXPECT_EQ(u8(caption).rfind("Debug Message Manager Error", 0), 0u) << u8(caption);
    EXPECT_EQ(type & MB_ICONERROR, MB_ICONERROR);
    EXPECT_EQ(file_text(journal).find(expected), 0u);

    // The message box output: the text under its own caption.
    BpResetMessageBoxes();
    // With the log still on, its failure would add a second box and the count below would not be
    // 1.
    c.SetUseLogFile(false);
    c.SetUseMessageBox(true);
    m.AddMessage(c, DebugMessageCategories(kRegistry), DebugMessageCategories(), OrvelDebugMessage(u"boxed", u"", 0, u""));
    ASSERT_EQ(BpMessageBoxCount(), 1);
    ASSERT_TRUE(BpMessageBoxShown(0, text, 1024, caption, 256, &type));
    EXPECT_EQ(u8(text), "boxed\r\n");
    EXPECT_EQ(u8(caption).rfind("Orvel Debug Message", 0), 0u);
    EXPECT_EQ(type & (MB_TASKMODAL | MB_ICONERROR), MB_TASKMODAL | MB_ICONERROR);
}

// The two tracers differ in line number and flag, so the checks can tell which one the scope
// holds.
TEST(TraceScope, KeepsTheLatestTracer) {
    TraceScope scope;
    scope.SetExitIdentifier(3);  // none held: nothing
    EXPECT_EQ(scope.GetTracer(), nullptr);
    // The reference is read only until the next call, after which the scope holds a newer tracer.
    Tracer& t = scope.InitiateTracing(u"f", 1, u"g", DebugMessageCategories(kTrace), DebugMessageCategories(), nullptr,
                                      false);
    EXPECT_FALSE(t.HasExitIdentifier());
    EXPECT_EQ(t.GetLineNumber(), 1u);
    scope.InitiateTracing(u"f", 2, u"g", DebugMessageCategories(kTrace), DebugMessageCategories(), u"h", true);
    // The number is above 2147483647, so it shows that the identifier is treated as unsigned. As a
    // signed 32-bit number it would print as -294967296.
    scope.SetExitIdentifier(4000000000u);
    ASSERT_NE(scope.GetTracer(), nullptr);
    EXPECT_EQ(scope.GetTracer()->GetLineNumber(), 2u);  // the newer one
    EXPECT_TRUE(scope.GetTracer()->GetFlag());
    EXPECT_EQ(u8(scope.GetTracer()->GetExitIdentifier()), "(4000000000)");
}
