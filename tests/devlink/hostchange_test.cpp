// devlink's host change: SaveDeviceSettings against devsim, the stand-in device, with the
// identification table typed here row by row, each row's device its own devsim profile,
// and the hive file compared as text with what each row must write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "device.h"
#include "devlink.h"
#include "devsim.h"
#include "records.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;
using devlink::Device;

namespace {

const char16_t kAdminW[] = u"S-1-5-21-7-8-9-500";
const char16_t kAliceW[] = u"S-1-5-21-7-8-9-1001";
const char kMac[] = "00 1B 2C 3D 4E 5F";
// The form in which the same address must turn up as "MacAddr" in the hive: the blanks between the
// bytes become dots.
const char kMacStored[] = "00.1B.2C.3D.4E.5F";

// Capability lists: ColorModes, Formats, Resolutions, OriginalSizes, OriginalTypes, Plexes.
using Lists = std::vector<std::vector<int>>;
// Order matters, as list_sections names values by position: 20 becomes "A" and 19, the sixteenth,
// "P". A tail added by sizes_then therefore starts at "Q": {21, 22, 0} gives Q = 21, R = 22 and S
// = 0.
const std::vector<int> kSizes = {20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 19};
std::vector<int> sizes_then(std::vector<int> tail) {
    std::vector<int> v = kSizes;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}
// The inner lists stand in the order of kSubkeys, and list_sections relies on that. Some profiles
// differ in little: H is A with one more original size, 0, and D is C with colour mode 3 and
// format 0 added.
Lists profile_lists(char p) {
    const std::vector<int> t{0, 1, 2};
    switch (p) {
    case 'A': return {{0, 3}, {1, 2, 3, 0}, {1, 2, 3, 4}, kSizes, t, t};
    case 'B': return {{0}, {1, 2, 3}, {1, 2, 3, 4}, sizes_then({0}), t, t};
    case 'C': return {{0}, {1, 2, 3}, {6, 0, 1, 2, 3, 4}, sizes_then({0}), t, t};
    case 'D': return {{0, 3}, {1, 2, 3, 0}, {6, 0, 1, 2, 3, 4}, sizes_then({0}), t, t};
    case 'E': return {{0, 3}, {1, 2, 3, 0}, {6, 0, 1, 2, 3, 4}, {20, 2, 4, 5, 6, 9, 11, 17, 13}, t, t};
    case 'F': return {{0, 3}, {1, 2, 3, 0}, {6, 0, 5, 1, 2, 3, 4}, sizes_then({21, 22, 0}), t, t};
    case 'G': return {{0}, {1, 2, 3, 0}, {6, 0, 5, 1, 2, 3, 4}, sizes_then({21, 22, 0}), t, t};
    case 'H': return {{0, 3}, {1, 2, 3, 0}, {1, 2, 3, 4}, sizes_then({0}), t, t};
    }
    // Reached for the rows whose profile is 0. The empty result must not go to list_sections,
    // which reads six lists; the table test passes a null pointer for such rows.
    return {};
}
const Lists kSimulation = {{0}, {1, 2, 3, 0}, {6, 0, 5, 1, 2, 3, 4},
                           {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 19, 21}, {0, 2, 1}, {0, 1, 2}};
const char* const kSubkeys[6] = {"ColorModes", "Formats", "Resolutions", "OriginalSizes", "OriginalTypes", "Plexes"};

struct Row {
    const char* oid;  // after P
    int code;
    char profile;  // 0: none
};
const Row kRows[] = {
    {".1.19.99.1", 10, 'A'}, {".1.20.99.1", 11, 'A'}, {".1.21.99.1", 12, 'A'}, {".1.9.99.1", 13, 'B'},
    {".1.17.99.1", 14, 'B'}, {".1.1.99.1", 2, 'A'},   {".1.3.99.1", 4, 'A'},   {".1.2.99.1", 3, 'B'},
    {".1.4.99.1", 5, 'B'},   {".1.5.99.1", 6, 'B'},   {".4.17.99.1", 44, 'B'}, {".4.18.99.1", 43, 'B'},
    {".1.6.99.1", 7, 'B'},   {".1.7.99.1", 8, 'B'},   {".1.8.99.1", 9, 'B'},   {".2.30.99.1", 16, 'C'},
    {".2.31.99.1", 17, 'C'}, {".2.32.99.1", 18, 'C'}, {".2.33.99.1", 19, 'C'}, {".1.24.99.1", 20, 'C'},
    {".1.25.99.1", 21, 'C'}, {".1.28.99.1", 41, 'D'}, {".1.29.99.1", 42, 'D'}, {".1.36.99.1", 45, 'D'},
    {".3.35.99.1", 47, 'G'}, {".3.37.99.1", 48, 'G'}, {".3.38.99.1", 49, 'G'}, {".3.39.99.1", 50, 'G'},
    {".3.40.99.1", 51, 'F'}, {".3.41.99.1", 52, 'F'}, {".4.19.99.1", 53, 'H'}, {".4.20.99.1", 54, 'H'},
    {".4.21.99.1", 55, 'H'}, {".4.22.99.1", 56, 'H'}, {".4.23.99.1", 57, 'H'}, {".4.299.1", 46, 'E'},
    {".1.99.1", 1, 0},       {".2.99.1", 15, 0},
};

// Codes whose device may become the host. A profile alone does not decide it: 7 and 8 have profile
// B and are refused, while 1 and 15 have none and are accepted.
bool in_family(int c) { return (c >= 1 && c <= 6) || (c >= 9 && c <= 21) || (c >= 41 && c <= 57); }
// Codes for which a save also sets "Publisher" to "tmplpub" and reports domain user support as 1.
// They lie within in_family; 43 and 44 are accepted there but keep the old publisher.
bool manages_templates(int c) { return (c >= 15 && c <= 21) || c == 41 || c == 42 || (c >= 45 && c <= 57); }

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string esc(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// Value names are letters by position: colour modes {0, 3} become "A" = dword:0 and "B" = dword:3,
// in decimal. Letters last for 26 values, and the longest list here has 19. The argument must hold
// six lists.
std::string list_sections(const Lists& lists) {
    std::string out;
    for (int i = 0; i < 6; ++i) {
        out += std::string("[Dev\\DeviceData\\") + kSubkeys[i] + "]\n";
        for (size_t k = 0; k < lists[i].size(); ++k)
            out += "\"" + std::string(1, char('A' + k)) + "\" = dword:" + std::to_string(lists[i][k]) + "\n";
    }
    return out;
}

class HostChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name ends in a slash and its index, which would otherwise make a
        // folder within a folder.
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = testsupport::work_dir() / "hostchange" / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "filing");
        std::ofstream(dir_ / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                            "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                            "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(kAdminW));
        setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_DIR, 1);
        // Both names lead to the address devsim is started on. "old-host" is left out, so a test
        // that needs it resolved appends a line.
        std::ofstream(dir_ / "hosts") << "127.0.0.31 scanner-a\n127.0.0.31 scanner-b\n";
        setenv("BRISKPLAT_HOSTS", (dir_ / "hosts").c_str(), 1);
        // One short attempt per query: a silent device fails the call quickly, and with no repeats
        // the expected counts of two requests stay exact.
        setenv("BRISKPLAT_SNMP_TIMEOUT_MS", "300", 1);
        setenv("BRISKPLAT_SNMP_RETRIES", "0", 1);
    }
    // The device is released before the keys it was started over. The null checks cover a test
    // whose start failed halfway. sim_ is a member and so outlives this function.
    void TearDown() override {
        if (table_ != nullptr) ReleaseDeviceInterface(table_);
        if (root_ != nullptr) RegCloseKey(root_);
        if (key_ != nullptr) RegCloseKey(key_);
        BpSetThreadIdentity(nullptr);
        unsetenv("BRISKPLAT_HOSTS");
        unsetenv("BRISKPLAT_SNMP_PORT");
    }

    std::string filing() const {
        std::string f = (dir_ / "filing").string();
        for (char& c : f)
            if (c == '/') c = '\\';
        return f;
    }
    // The hive before the change: an old host, publisher and address, and a ColorModes
    // list of five values that a profile's two must replace whole.
    std::string hive_before(const std::string& extra = "") const {
        return "[Dev]\n\"FriendlyName\" = \"Scanner One\"\n\"MatchingDeviceId\" = \"orvel_mfp\"\n"
               "[Dev\\DeviceData]\n\"HostName\" = \"old-host\"\n\"FilingPath\" = \"" +
               esc(filing()) + "\"\n\"Publisher\" = \"tmplpubold\"\n\"MacAddr\" = \"00.00.00.00.00.01\"\n" + extra +
               "[Dev\\DeviceData\\ColorModes]\n\"A\" = dword:9\n\"B\" = dword:9\n\"C\" = dword:9\n"
               "\"D\" = dword:9\n\"E\" = dword:9\n";
    }
    // The result is compared byte for byte, so the order counts too: changed values keep their
    // places and the six lists follow as subkeys. With null lists the five old ColorModes values
    // must survive. As in hive_before, extra lands in Dev\DeviceData.
    std::string hive_after(const std::string& host, const std::string& publisher, const std::string& mac,
                           const Lists* lists, const std::string& extra = "") const {
        std::string text = "[Dev]\n\"FriendlyName\" = \"Scanner One\"\n\"MatchingDeviceId\" = \"orvel_mfp\"\n"
                           "[Dev\\DeviceData]\n\"HostName\" = \"" +
                           host + "\"\n\"FilingPath\" = \"" + esc(filing()) + "\"\n\"Publisher\" = \"" + publisher +
                           "\"\n\"MacAddr\" = \"" + mac + "\"\n" + extra;
        if (lists != nullptr) return text + list_sections(*lists);
        return text + "[Dev\\DeviceData\\ColorModes]\n\"A\" = dword:9\n\"B\" = dword:9\n\"C\" = dword:9\n"
                      "\"D\" = dword:9\n\"E\" = dword:9\n";
    }

    // Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value;
    // callers check the result for null. The device goes with table_, which TearDown releases, so
    // callers must not delete it.
    Device* start(const std::string& hive_text) {
        hive_ = dir_ / "hive";
        std::ofstream(hive_) << hive_text;
        EXPECT_EQ(BpRegOpenHive(hive_.c_str(), &root_), ERROR_SUCCESS);
        EXPECT_EQ(RegOpenKeyExW(root_, u"Dev", KEY_READ, &key_), ERROR_SUCCESS);
        table_ = InitDeviceInterface(key_);
        return table_ != nullptr ? devlink::device_of(table_) : nullptr;
    }
    HRESULT save_host(const char16_t* host) {
        DeviceInfo info{};
        DeviceProperty p{};
        p.dwPropID = 38915;
        p.pvCurrentValue.vt = VT_BSTR;
        p.pvCurrentValue.u.bstrVal = SysAllocString(host);
        info.lNumProps = 1;
        info.pProps = &p;
        const HRESULT hr = table_->SaveDeviceSettings(table_->hDevice, &info);
        SysFreeString(p.pvCurrentValue.u.bstrVal);
        return hr;
    }
    // The value is found by position, so the property's id is checked as well. It is copied out
    // before FreeDeviceInfo takes the record back.
    int32_t domain_user_support() {
        DeviceInfo* info = nullptr;
        EXPECT_EQ(table_->GetDeviceInfo(table_->hDevice, &info), S_OK);
        const int32_t v = info->pProps[3].pvCurrentValue.u.lVal;
        EXPECT_EQ(info->pProps[3].dwPropID, 38935u);
        table_->FreeDeviceInfo(table_->hDevice, info);
        return v;
    }
    static std::string profile_for(const std::string& oid) {
        return "1.3.6.1.2.1.1.2.0 = OID: " + oid + "\n1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: " + kMac + "\n";
    }
    // devsim answering as a device whose OID is P + suffix, and the device over hive_text;
    // null (the test failed) when either does not start.
    Device* start_with(const std::string& suffix, const std::string& hive_text) {
        const std::string oid = std::string(devlink::private_arc()) + suffix;
        sim_ = std::make_unique<testsupport::DevSim>(dir_, "127.0.0.31", profile_for(oid));
        if (!sim_->running()) return nullptr;
        // The port is known once devsim runs, and it has to be in the environment before the
        // device sends its first query.
        setenv("BRISKPLAT_SNMP_PORT", std::to_string(sim_->port()).c_str(), 1);
        return start(hive_text);
    }

    fs::path dir_, hive_;
    HKEY root_ = nullptr, key_ = nullptr;
    DeviceInterface* table_ = nullptr;
    std::unique_ptr<testsupport::DevSim> sim_;
};

class IdentificationTable : public HostChangeTest, public ::testing::WithParamInterface<size_t> {};

// Checks a row twice, first through DetermineDeviceFamily alone and then through a whole save
// against a devsim with that OID. Row .1.6.99.1 gives code 7 and a list in the first step, yet its
// save must fail, as 7 is outside in_family.
TEST_P(IdentificationTable, RowGivesItsCodeAndWritesItsProfile) {
    const Row& row = kRows[GetParam()];
    const std::string oid = std::string(devlink::private_arc()) + row.oid;
    SCOPED_TRACE(oid);
    int code = -1;
    const void* lists = devlink::DetermineDeviceFamily(std::u16string(oid.begin(), oid.end()).c_str(), &code);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(lists != nullptr, row.profile != 0);

    Device* d = start_with(row.oid, hive_before());
    ASSERT_NE(d, nullptr);
    const std::string before = read_all(hive_);
    const HRESULT hr = save_host(u"scanner-a");
    // A refused device leaves the file alone but empties the name in memory: the hive still says
    // "old-host" while host_name() is empty.
    if (!in_family(row.code)) {
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(read_all(hive_), before);
        EXPECT_TRUE(d->host_name().empty());
        return;
    }
    ASSERT_EQ(hr, S_OK);
    const Lists expected = profile_lists(row.profile);
    const bool current = manages_templates(row.code);
    EXPECT_EQ(read_all(hive_), hive_after("scanner-a", current ? "tmplpub" : "tmplpubold", kMacStored,
                                          row.profile != 0 ? &expected : nullptr));
    EXPECT_EQ(domain_user_support(), current ? 1 : 0);
    EXPECT_TRUE(d->host_name() == u"scanner-a");
    // One query to identify the device, one for its hardware address.
    EXPECT_EQ(sim_->requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, IdentificationTable, ::testing::Range<size_t>(0, sizeof kRows / sizeof kRows[0]));

TEST(IdentificationOrder, LongerPrefixesOfTheSameArcWinAndOtherArcsDoNot) {
    const std::string p = devlink::private_arc();
    struct Case {
        std::string oid;
        int code;
    };
    // .4.24. and .4.20. both begin with .4.2, which gives 46, but the longer entry .4.20. wins for
    // the second and gives 54. .1.1 lacks the dot that would make it code 2, so it gets 1. A
    // foreign arc, an empty string and the bare arc give 0.
    const Case cases[] = {
        {p + ".4.24.", 46}, {p + ".4.20.", 54}, {p + ".4.2", 46},     {p + ".4.", 0},
        {p + ".1.1", 1},    {p + ".1.", 1},     {p + ".9.1.1.", 0},   {"1.3.6.1.4.1.1.8.62.1.20.1.1.1", 0},
        {"", 0},            {p, 0},
    };
    for (const auto& c : cases) {
        int code = -1;
        devlink::DetermineDeviceFamily(std::u16string(c.oid.begin(), c.oid.end()).c_str(), &code);
        EXPECT_EQ(code, c.code) << c.oid;
    }
}

// Host names are compared with regard to case. The stored name again costs no query and no write;
// the same name in capitals runs the whole change. Code 10 does not manage templates, so the old
// publisher stays.
TEST_F(HostChangeTest, TheSameHostChangesNothingAnotherCaseDoes) {
    Device* d = start_with(".1.19.1", hive_before());
    ASSERT_NE(d, nullptr);
    const std::string before = read_all(hive_);
    EXPECT_EQ(save_host(u"old-host"), S_OK);
    EXPECT_EQ(read_all(hive_), before);
    EXPECT_TRUE(sim_->requests().empty());
    std::ofstream(dir_ / "hosts", std::ios::app) << "127.0.0.31 OLD-HOST\n";
    EXPECT_EQ(save_host(u"OLD-HOST"), S_OK);
    EXPECT_EQ(sim_->requests().size(), 2u);
    const Lists a = profile_lists('A');
    EXPECT_EQ(read_all(hive_), hive_after("OLD-HOST", "tmplpubold", kMacStored, &a));
}

TEST_F(HostChangeTest, ASilentDeviceFailsAndLeavesTheHiveAsItWas) {
    Device* d = start_with(".1.19.1", hive_before());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(save_host(u"scanner-a"), S_OK);
    const std::string after_first = read_all(hive_);
    // scanner-b still resolves through the hosts file, so the failure comes from the missing
    // answer and not from the name.
    sim_->stop();
    EXPECT_EQ(save_host(u"scanner-b"), E_FAIL);
    EXPECT_TRUE(d->host_name().empty());
    EXPECT_EQ(read_all(hive_), after_first);
    // The cached record still shows the name that was taken last.
    DeviceInfo* info = nullptr;
    ASSERT_EQ(table_->GetDeviceInfo(table_->hDevice, &info), S_OK);
    EXPECT_TRUE(std::u16string(info->pProps[0].pvCurrentValue.u.bstrVal) == u"scanner-a");
    table_->FreeDeviceInfo(table_->hDevice, info);
}

// With "NoDevice" set, the OID devsim would give has no effect. .2.30 is code 16, which would
// bring profile C, "tmplpub" and support 1; instead the simulation lists are written, and the
// publisher and address stay as they were.
TEST_F(HostChangeTest, SimulationModeWritesItsListsAndAsksNoDevice) {
    Device* d = start_with(".2.30.1", hive_before("\"NoDevice\" = dword:1\n"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(save_host(u"scanner-a"), S_OK);
    EXPECT_EQ(read_all(hive_), hive_after("scanner-a", "tmplpubold", "00.00.00.00.00.01", &kSimulation,
                                          "\"NoDevice\" = dword:1\n"));
    EXPECT_EQ(domain_user_support(), 0);
    EXPECT_TRUE(sim_->requests().empty());
}

// Unlike a change of host, a change of property 38924 succeeds when the device does not answer.
// The new mode shows in the device and its record, while the hive text stays the same.
TEST_F(HostChangeTest, AnAuthenticationChangeKeepsTheAddressOfASilentDevice) {
    Device* d = start_with(".1.19.1", hive_before());
    ASSERT_NE(d, nullptr);
    std::ofstream(dir_ / "hosts", std::ios::app) << "127.0.0.31 old-host\n";  // resolved, not answered
    sim_->stop();
    DeviceInfo info{};
    DeviceProperty p{};
    p.dwPropID = 38924;
    p.pvCurrentValue.vt = VT_I4;
    p.pvCurrentValue.u.lVal = 1;
    info.lNumProps = 1;
    info.pProps = &p;
    EXPECT_EQ(table_->SaveDeviceSettings(table_->hDevice, &info), S_OK);
    EXPECT_EQ(d->authentication_mode(), 1u);
    DeviceInfo* now = nullptr;
    ASSERT_EQ(table_->GetDeviceInfo(table_->hDevice, &now), S_OK);
    EXPECT_EQ(now->pProps[2].pvCurrentValue.u.lVal, 1);
    table_->FreeDeviceInfo(table_->hDevice, now);
    // "HostName" is written again as it was; "MacAddr" stays.
    EXPECT_EQ(read_all(hive_), hive_before());
}

TEST_F(HostChangeTest, OnlyAnAdministratorChangesTheHost) {
    Device* d = start_with(".1.19.1", hive_before());
    ASSERT_NE(d, nullptr);
    const std::string before = read_all(hive_);
    // Switched after the device has started, so the save alone runs as alice. The refusal comes
    // before any query and, unlike a silent device, leaves the name in memory.
    ASSERT_TRUE(BpSetThreadIdentity(kAliceW));
    EXPECT_EQ(save_host(u"scanner-a"), E_ACCESSDENIED);
    EXPECT_EQ(read_all(hive_), before);
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_TRUE(d->host_name() == u"old-host");
    // Still alice: a null record gives E_INVALIDARG and not E_ACCESSDENIED, so the argument is
    // judged before the caller's rights.
    EXPECT_EQ(table_->SaveDeviceSettings(table_->hDevice, nullptr), E_INVALIDARG);
}

}  // namespace
