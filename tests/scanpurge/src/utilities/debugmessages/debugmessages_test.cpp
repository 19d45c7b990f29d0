// The debug-message configuration over a fake machine's hive (its stored values judged by
// a Python reader of the hive file), and the manager's filter, header and outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bpui.h"
#include "debugmessages.h"
#include "scanpurge_machine.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

namespace {

constexpr const WCHAR* alice = u"S-1-5-21-7-8-9-1001";  // a user
constexpr const WCHAR* bob = u"S-1-5-21-7-8-9-1002";    // an administrator

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DebugConfig : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("debugmessages");
        fs::create_directories(root_ / "Temp");
        // Everyone reads the company's key, administrators make and write below it.
        std::ofstream(software()) << "[Software\\Orvel]\n@security = \"O:BAD:P(A;CI;KA;;;BA)(A;CI;KR;;;WD)\"\n";
        std::ofstream(root_ / "accounts") << "computer ORVELPC\n"
                                             "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
                                             "account S-1-5-21-7-8-9-1002 bob ORVELPC S-1-5-32-545,S-1-5-32-544\n";
        settings("version 6.1.7601\naccounts " + (root_ / "accounts").string() + "\nuser S-1-5-21-7-8-9-1002\n");
        ASSERT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
        ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(bob));
    }
    void TearDown() override {
        BpSetThreadIdentity(nullptr);
        MachineTest::TearDown();
    }
    fs::path software() const { return root_ / "Windows" / "System32" / "config" / "SOFTWARE"; }
    // The configuration key, opened for writing as the test's administrator.
    std::unique_ptr<RegistryKey> key() {
        RegistryKey machine(HKEY_LOCAL_MACHINE, false);
        CYString error;
        return RegistryKey::CreateRegistryKey(machine, CYString(u"SOFTWARE\\Orvel\\Debug"), 0xF003F, error, false);
    }
};

}  // namespace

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
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script + " " + software().string() +
                                   " 'SOFTWARE\\Orvel\\Debug'",
                               &out),
              0)
        << out;
    EXPECT_EQ(out, "43 values\n");
    const std::string before = file_text(software());
    { DebugMessageConfiguration again(u"Debug"); }
    EXPECT_EQ(file_text(software()), before);  // nothing missing, nothing written
}

TEST_F(DebugConfig, SettersSaveAndAreReadBack) {
    {
        DebugMessageConfiguration c(u"Debug");
        c.SetMessagesEnabled(true);
        c.SetTracingEnabled(false);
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
    key()->SetLongValue(u"UseLogFile", 1);
    c.GetLatestConfigurationInformation();
    EXPECT_EQ(c.GetSeverityLevelFilter(), 4);
    EXPECT_FALSE(c.IsUseLogFile());
}

TEST_F(DebugConfig, CategoryLists) {
    const uint64_t all = ~uint64_t(0);
    const struct {
        const WCHAR* included;
        const WCHAR* excluded;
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
    for (const auto& row : rows) {
        key()->SetStringValue(u"IncludedMsgCategories", row.included);
        key()->SetStringValue(u"ExcludedMsgCategories", row.excluded);
        DebugMessageConfiguration c(u"Debug");
        EXPECT_EQ(c.GetAllowedMessageCategories().GetMask(), row.allowed) << u8(row.included);
    }
}

TEST_F(DebugConfig, AUserGetsTheDefaultsAndTheCreationError) {
    ASSERT_TRUE(BpSetThreadIdentity(alice));
    {
        DebugMessageConfiguration c(u"Debug");
        EXPECT_TRUE(c.IsInitialized());
        EXPECT_EQ(u8(c.GetStatusText()).rfind("RegCreateKeyEx(", 0), 0u) << u8(c.GetStatusText());
        EXPECT_TRUE(c.IsTracingEnabled());
        EXPECT_EQ(c.GetMaxMethodWidth(), 40);
        c.SetMessagesEnabled(true);
        c.SaveConfigurationInformation();  // no write key: nothing
    }
    EXPECT_EQ(file_text(software()).find("Debug"), std::string::npos);
    // Once an administrator made the key, a user reads it but still cannot write.
    ASSERT_TRUE(BpSetThreadIdentity(bob));
    { DebugMessageConfiguration make(u"Debug"); }
    key()->SetBooleanValue(u"MessagesEnabled", true);
    ASSERT_TRUE(BpSetThreadIdentity(alice));
    DebugMessageConfiguration c(u"Debug");
    EXPECT_TRUE(c.AreMessagesEnabled());
    EXPECT_FALSE(u8(c.GetStatusText()).empty());
}
