// devlink: the device table, device settings from hive fixtures, the publisher and
// pipefront binding, and users with their protected folders (judged by getfattr).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "device.h"
#include "devlink.h"
#include "records.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;
using devlink::Device;
using devlink::PublisherKind;

namespace {

// Narrow spelling of the SID in kAliceW. It goes into shell commands and expected texts, so the
// two constants must change together.
const char kAlice[] = "S-1-5-21-7-8-9-1001";
const char16_t kAliceW[] = u"S-1-5-21-7-8-9-1001";
const char16_t kBobW[] = u"S-1-5-21-7-8-9-1002";
const char16_t kCarolW[] = u"S-1-5-21-7-8-9-1003";
const char16_t kAdminW[] = u"S-1-5-21-7-8-9-500";
// The account behind this SID has the domain AVERYLONGDOMAINNAME2, 20 characters, which puts it
// past the 15-character mark that FolderNamesOfLocalAndDomainAccounts is about.
const char16_t kLongW[] = u"S-1-5-21-7-8-9-1004";

// The spellings differ on purpose. The computer is OrvelPC, alice carries ORVELPC and carol
// orvelpc, so a folder named alice_OrvelPC shows that the computer's spelling was used and not the
// account's. Only admin is listed with the group S-1-5-32-544. No line may use the SID ending in
// 4242, because CreateUserRefusals needs it to name no account.
const char kAccounts[] =
    "computer OrvelPC\n"
    "account S-1-5-18 SYSTEM NT_AUTHORITY\n"
    "account S-1-5-6 SERVICE NT_AUTHORITY\n"
    "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
    "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
    "account S-1-5-21-7-8-9-1002 bob CORP\n"
    "account S-1-5-21-7-8-9-1003 carol orvelpc\n"
    "account S-1-5-21-7-8-9-1004 dave AVERYLONGDOMAINNAME2\n";

std::string utf8(const WCHAR* s) {
    char out[1024];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a caller opens it by path.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A hive with one device key "Dev" whose DeviceData holds the given lines.
std::string device_hive(const std::string& data, const std::string& name = "Scanner One") {
    // The DeviceData section comes last, so data simply continues it and may open further sections
    // of its own, as the ColorModes fixture does. The name goes in unescaped, so a name with a
    // quote or backslash would need quoted() first.
    return "[Dev]\n\"FriendlyName\" = \"" + name + "\"\n\"MatchingDeviceId\" = \"orvel_mfp\"\n[Dev\\DeviceData]\n" + data;
}

// Gives a test its own folder, the account table, alice's identity and the starting leak counts.
// Devices that are local to a test body are destroyed before TearDown runs, so the hive keys they
// were initialised from outlive them.
class DevlinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::work_dir() / "devlink" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removes what an earlier run left, since tests here depend on an empty filing folder and
        // on users whose folders do not exist yet.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "filing");
        write_text(dir_ / "accounts", kAccounts);
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(kAliceW));
        // The same root that loaded() builds its paths from, so the module a device loads is the
        // one the test asks about. It stays set for the whole process, which is why the driver
        // test strips it from its child's environment.
        setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_DIR, 1);
        // The counters belong to the process, so the tests compare against these starting values
        // and not against zero. They are read last, after the other setup steps have made their
        // own allocations.
        blocks_ = BpGlobalLiveBlocks();
        strings_ = BpSysStringLive();
    }
    void TearDown() override {
        for (HKEY k : keys_) RegCloseKey(k);
        BpSetThreadIdentity(nullptr);
    }

    // Opens the device key "Dev" of a hive made of text.
    HKEY device_key(const std::string& hive_text) {
        // keys_ grows by two with a call, so the files are hive0, hive2, hive4 and so on. Two
        // devices in one test therefore read separate hives.
        const fs::path file = dir_ / ("hive" + std::to_string(keys_.size()));
        write_text(file, hive_text);
        HKEY root = nullptr, key = nullptr;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
        // returns a key. A failed open is reported and the test goes on with a null key.
        EXPECT_EQ(BpRegOpenHive(file.c_str(), &root), ERROR_SUCCESS);
        EXPECT_EQ(RegOpenKeyExW(root, u"Dev", KEY_READ, &key), ERROR_SUCCESS);
        // The root is kept along with the key, so TearDown can close both and callers never have
        // to close what they get.
        keys_.push_back(root);
        keys_.push_back(key);
        return key;
    }
    std::string filing() const {
        std::string f = (dir_ / "filing").string();
        // Turns the host path into the form a hive holds: /w/filing becomes \w\filing.
        for (char& c : f)
            if (c == '/') c = '\\';
        return f;
    }
    // The escaped text of a hive value.
    static std::string quoted(const std::string& s) {
        std::string out;
        // Doubles backslashes, so \w\filing is written as \\w\\filing and reads back from the hive
        // as the single form.
        for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    }
    // Ends with a newline so that a test can append further values of the same section, as the
    // driver test does with Publisher.
    std::string filing_line() const { return "\"FilingPath\" = \"" + quoted(filing()) + "\"\n"; }
    // Call it after the records under test have been freed. Anything still held at that moment
    // counts as a leak, whoever owns it.
    void expect_no_leak() {
        EXPECT_EQ(BpGlobalLiveBlocks(), blocks_);
        EXPECT_EQ(BpSysStringLive(), strings_);
    }

    fs::path dir_;
    std::vector<HKEY> keys_;
    long blocks_ = 0, strings_ = 0;
};

// ---- The table -------------------------------------------------------------------------

TEST_F(DevlinkTest, TablesNameTheirOwnDeviceUntilReleased) {
    // Both tables are alive together, so the checks below can tell a handle that finds its own
    // device from one that finds whichever device came first or last.
    DeviceInterface* a = InitDeviceInterface(device_key(device_hive("", "First")));
    DeviceInterface* b = InitDeviceInterface(device_key(device_hive("", "Second")));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->iSize, 140u);
    EXPECT_EQ(b->iSize, 140u);
    EXPECT_NE(a->hDevice, b->hDevice);
    const DeviceHandle ha = a->hDevice, hb = b->hDevice;
    // A copy by value keeps the function pointers usable after a is released. The stale handle
    // check below calls through it and not through the released table.
    const DeviceInterface saved = *a;
    // Pairs each table with its own handle and expects its own hive's friendly name, First or
    // Second.
    for (auto [t, h, name] : {std::tuple{a, ha, "First"}, std::tuple{b, hb, "Second"}}) {
        DeviceInfo* info = nullptr;
        ASSERT_EQ(t->GetDeviceInfo(h, &info), S_OK);
        EXPECT_EQ(utf8(info->bstrFriendlyName), name);
        EXPECT_EQ(t->FreeDeviceInfo(h, info), S_OK);
    }
    DeviceInfo* wrong = nullptr;
    EXPECT_EQ(a->GetDeviceInfo(0xDEAD, &wrong), E_INVALIDARG);  // never a handle
    EXPECT_EQ(wrong, nullptr);
    // The refused call above must not have disturbed the table's own handle.
    EXPECT_EQ(a->hDevice, ha);

    uint32_t mask = 0;
    EXPECT_EQ(a->GetSupportedEvents(ha, &mask), S_OK);
    // 29 is 1 + 4 + 8 + 16, one bit for each supported event type. The bit 2 is absent, and
    // events_test expects a subscription to it to be refused.
    EXPECT_EQ(mask, 29u);
    EXPECT_EQ(a->GetSupportedEvents(ha, nullptr), E_INVALIDARG);
    // Recognisable values behind the two pointers. The ticket calls answer S_OK, and the later
    // comparison shows that they wrote nothing through either pointer.
    uintptr_t w1 = 0x1111, w2 = 0x2222;
    EXPECT_EQ(a->GetTicketItem(ha, reinterpret_cast<uintptr_t>(&w1), reinterpret_cast<uintptr_t>(&w2)), S_OK);
    EXPECT_EQ(a->GetTicketItemList(ha, reinterpret_cast<uintptr_t>(&w1), reinterpret_cast<uintptr_t>(&w2)), S_OK);
    EXPECT_EQ(w1, 0x1111u);
    EXPECT_EQ(w2, 0x2222u);
    // Null is accepted by all five free functions, so a client can free a record it never
    // received.
    EXPECT_EQ(a->FreeDeviceInfo(ha, nullptr), S_OK);
    EXPECT_EQ(a->FreeStoredItem(ha, nullptr), S_OK);
    EXPECT_EQ(a->FreeTicketItem(ha, nullptr), S_OK);
    EXPECT_EQ(a->FreeUserPropertyList(ha, nullptr), S_OK);
    EXPECT_EQ(a->FreeUserProperties(ha, nullptr), S_OK);

    EXPECT_EQ(ReleaseDeviceInterface(a), S_OK);
    // The second release of the same pointer is answered with E_FAIL, so the set of live tables
    // has to be consulted before the table's contents are used.
    EXPECT_EQ(ReleaseDeviceInterface(a), E_FAIL);
    EXPECT_EQ(saved.GetSupportedEvents(ha, &mask), E_INVALIDARG);  // a released handle
    // Releasing a leaves b's handle working, so devices are dropped one at a time.
    EXPECT_EQ(b->GetSupportedEvents(hb, &mask), S_OK);
    // A zeroed table that InitDeviceInterface did not hand out is refused like a released one.
    DeviceInterface never{};
    EXPECT_EQ(ReleaseDeviceInterface(&never), E_FAIL);
    EXPECT_EQ(ReleaseDeviceInterface(b), S_OK);
    expect_no_leak();
}

// Takes records through the table and gives them back through the table's own free functions, then
// releases the device. The counts are compared last, so a block or string kept by either side
// shows up.
TEST_F(DevlinkTest, EveryRecordHandedOutAndFreedLeavesNothing) {
    DeviceInterface* t = InitDeviceInterface(device_key(device_hive(filing_line())));
    ASSERT_NE(t, nullptr);
    const DeviceHandle h = t->hDevice;
    DeviceInfo* info = nullptr;
    ASSERT_EQ(t->GetDeviceInfo(h, &info), S_OK);
    ASSERT_EQ(t->FreeDeviceInfo(h, info), S_OK);
    UserProperties* user = nullptr;
    ASSERT_EQ(t->GetUserProperties(h, kAliceW, &user), S_OK);
    ASSERT_EQ(t->FreeUserProperties(h, user), S_OK);
    // A property with every kind of owned part: name, vector value, list of valid values.
    auto* p = devlink::new_properties(1);
    ASSERT_EQ(devlink::set_list_property(p, 4103, u"Data Type", 0, 0, {0, 1, 2}), S_OK);
    // Clears the value that set_list_property put there before a different type is written over
    // it. Otherwise whatever the old value owned would be lost to the leak count.
    VariantClear(&p->pvCurrentValue);
    p->pvCurrentValue.vt = VT_VECTOR | VT_I4;
    p->pvCurrentValue.u.ca.cElems = 2;
    // Two VT_I4 elements of 4 bytes make the 8 bytes, and GPTR fills them with zeros. The array
    // now belongs to the property and goes when the property is freed.
    p->pvCurrentValue.u.ca.pElems = GlobalAlloc(GPTR, 8);
    DeviceProperty* copy = nullptr;
    ASSERT_EQ(devlink::copy_properties(p, 1, &copy), S_OK);
    // The copy needs an array of its own, because both properties are freed below and a shared
    // pointer would be freed twice.
    EXPECT_NE(copy->pvCurrentValue.u.ca.pElems, p->pvCurrentValue.u.ca.pElems);
    // Unlike free_properties, the table's function is given no count, only the pointer that
    // new_properties returned.
    EXPECT_EQ(t->FreeUserPropertyList(h, p), S_OK);
    devlink::free_properties(copy, 1);
    ASSERT_EQ(ReleaseDeviceInterface(t), S_OK);
    expect_no_leak();
}

// ---- Settings --------------------------------------------------------------------------

struct Prop {
    uint32_t id;
    const char* name;
    int32_t value;  // for an integer
    const char* text;  // for a string, else null
    uint32_t access;
    std::vector<int32_t> list;
    int32_t nominal = -1;  // -1: the current value
};

// Compares only as many entries as want holds, so a caller that cares about the total must check
// lNumProps itself. A failing ASSERT leaves this helper but not the calling test.
void expect_props(const DeviceProperty* props, const std::vector<Prop>& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        const DeviceProperty& p = props[i];
        const Prop& w = want[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(p.iSize, 72u);
        EXPECT_EQ(p.iVersion, 1u);
        EXPECT_EQ(p.dwPropID, w.id);
        EXPECT_EQ(utf8(p.bstrPropName), w.name);
        EXPECT_EQ(p.wpi.lAccessFlags, w.access);
        // A non-null text selects the string check. An empty text is still a string expectation,
        // which is how an unset Host Name is told apart from an integer setting.
        if (w.text != nullptr) {
            ASSERT_EQ(p.pvCurrentValue.vt, VT_BSTR);
            EXPECT_EQ(utf8(p.pvCurrentValue.u.bstrVal), w.text);
        } else {
            ASSERT_EQ(p.pvCurrentValue.vt, VT_I4);
            EXPECT_EQ(p.pvCurrentValue.u.lVal, w.value);
        }
        // Access 35 is 32 + 2 + 1 and includes the list flag, so the list is checked. Access 11 is
        // 8 + 2 + 1 and access 1 is read only, so for those the list part is left alone.
        if (w.access & WIA_PROP_LIST) {
            EXPECT_EQ(p.wpi.ValidVal.List.Nom, w.nominal == -1 ? w.value : w.nominal);
            // The count must be right before the vector is built from the raw pointer, since a
            // shorter list would be read past its end.
            ASSERT_EQ(p.wpi.ValidVal.List.cNumList, int32_t(w.list.size()));
            EXPECT_EQ(std::vector<int32_t>(p.wpi.ValidVal.List.pList, p.wpi.ValidVal.List.pList + w.list.size()), w.list);
        }
    }
}

TEST_F(DevlinkTest, DeviceInfoHoldsTheFourSettings) {
    Device d;
    // The three numbers expected below are 1 while the list nominals stay 0, which shows that the
    // nominal does not follow the current value. Domain User Support is 1 here because the
    // publisher is tmplpub; the GenA publishers further down leave it at 0.
    ASSERT_EQ(d.Initialize(device_key(device_hive("\"HostName\" = \"mfp.example\"\n\"DeleteTemplates\" = dword:1\n"
                                                  "\"AuthenticationType\" = dword:1\n\"Publisher\" = \"tmplpub\"\n"))),
              S_OK);
    DeviceInfo* info = nullptr;
    ASSERT_EQ(d.GetDeviceInfo(&info), S_OK);
    EXPECT_EQ(info->iSize, 24u);
    EXPECT_EQ(info->iVersion, 1u);
    EXPECT_EQ(utf8(info->bstrFriendlyName), "Scanner One");
    EXPECT_EQ(utf8(info->bstrMatchingDeviceId), "orvel_mfp");
    ASSERT_EQ(info->lNumProps, 4u);
    expect_props(info->pProps, {{38915, "Host Name", 0, "mfp.example", 11, {}},
                                {38916, "Delete Templates On Shutdown", 1, nullptr, 35, {0, 1}, 0},
                                {38924, "Authentication Mode", 1, nullptr, 35, {0, 1}, 0},
                                {38935, "Domain User Support", 1, nullptr, 1, {}}});
    devlink::free_device_info(info);
}

TEST_F(DevlinkTest, DeviceInfoNominalsAreZeroAndAnUnopenableKeyGivesEmptySettings) {
    Device d;
    // The hive has no DeviceData section. Initialize still answers S_OK, initialised() stays
    // false, and device information can be read with its defaults.
    ASSERT_EQ(d.Initialize(device_key("[Dev]\n\"FriendlyName\" = \"\"\n")), S_OK);
    EXPECT_FALSE(d.initialised());
    DeviceInfo* info = nullptr;
    ASSERT_EQ(d.GetDeviceInfo(&info), S_OK);
    // An empty FriendlyName and an absent MatchingDeviceId both come out as null strings, whereas
    // the Host Name property below holds an empty string value.
    EXPECT_EQ(info->bstrFriendlyName, nullptr);
    EXPECT_EQ(info->bstrMatchingDeviceId, nullptr);
    expect_props(info->pProps, {{38915, "Host Name", 0, "", 11, {}},
                                {38916, "Delete Templates On Shutdown", 0, nullptr, 35, {0, 1}},
                                {38924, "Authentication Mode", 0, nullptr, 35, {0, 1}},
                                {38935, "Domain User Support", 0, nullptr, 1, {}}});
    devlink::free_device_info(info);
    EXPECT_EQ(d.GetDeviceInfo(nullptr), E_INVALIDARG);
}

TEST_F(DevlinkTest, CapabilityPropertiesTakeOnlyTheNumbersOfEachList) {
    Device d;
    // ColorModes holds a text among its numbers, and only 0 and 2 reach the list. Formats lists B
    // before A, and the expected order 3, 1 shows that the hive's order is kept without sorting. A
    // missing OriginalTypes key and an empty Plexes key both give an empty list with the value 0.
    ASSERT_EQ(d.Initialize(device_key(device_hive(
                  "[Dev\\DeviceData\\ColorModes]\n\"A\" = dword:0\n\"B\" = \"grey\"\n\"C\" = dword:2\n"
                  "[Dev\\DeviceData\\Formats]\n\"B\" = dword:3\n\"A\" = dword:1\n"
                  "[Dev\\DeviceData\\Resolutions]\n\"A\" = dword:200\n\"B\" = dword:300\n"
                  "[Dev\\DeviceData\\OriginalSizes]\n\"A\" = dword:20\n"
                  "[Dev\\DeviceData\\Plexes]\n"))),
              S_OK);
    // Seven entries for six properties. The spare one in front shows whether the loader writes
    // before the position it is given.
    DeviceProperty* props = devlink::new_properties(7);
    // The loader fills six entries, so room for five is refused outright.
    EXPECT_EQ(d.LoadCapabilityProperties(props, 5), E_INVALIDARG);
    ASSERT_EQ(d.LoadCapabilityProperties(props + 1, 6), S_OK);
    EXPECT_EQ(props[0].dwPropID, 0u);  // before the given position: untouched
    expect_props(props + 1, {{4103, "Data Type", 0, nullptr, 35, {0, 2}},
                             {38933, "Format", 3, nullptr, 35, {3, 1}},
                             {6147, "Horizontal Resolution", 2, nullptr, 35, {200, 300}},
                             {38917, "Original Size", 20, nullptr, 35, {20}},
                             {38920, "Original Type", 0, nullptr, 35, {}},  // no subkey
                             {38918, "Sides To Scan", 0, nullptr, 35, {}}});
    // Freed from the start of the array with its full count of 7, not from props + 1, because that
    // is how it was allocated. The untouched first entry must be harmless to free.
    devlink::free_properties(props, 7);
    // The device d is still alive here, so the check also requires that it holds no counted block
    // or string itself.
    expect_no_leak();
}

TEST_F(DevlinkTest, FilingFolderNameIsTheLastComponent) {
    // The backslashes are escaped twice, once for C++ and once for the hive, so eight in the
    // source make two in the value: \\server\share\scans gives scans. A path without a separator
    // is its own name, and one ending in a separator gives an empty name.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"\\\\\\\\server\\\\share\\\\scans", "scans"}, {"scans", "scans"}, {"D:\\\\Filing\\\\", ""}};
    for (const auto& c : cases) {
        Device d;
        ASSERT_EQ(d.Initialize(device_key(device_hive(std::string("\"FilingPath\" = \"") + c.path + "\"\n"))), S_OK);
        EXPECT_EQ(utf8(d.filing_folder_name().c_str()), c.name) << c.path;
        EXPECT_TRUE(d.initialised());
        // The address depends on the machine, so only its presence can be checked.
        EXPECT_FALSE(d.pc_address().empty());
    }
}

// ---- Publisher and pipefront -----------------------------------------------------------

bool loaded(const char* file) {
    // RTLD_NOLOAD returns a handle only if the module is already in the process, so asking does
    // not load it.
    void* h = dlopen((std::string(DEVLINK_PROGRAMS_DIR) + "/Orvel/Scan/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this close the question
    // itself would keep the module loaded and the later unload check would fail.
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

TEST_F(DevlinkTest, DevicesNamingTmplpubShareOneModule) {
    const std::string tmplpub = device_hive("\"Publisher\" = \"tmplpub\"\n");
    // Made with new so that the test chooses when each device goes and can look at the module
    // between the two deletions.
    auto* a = new Device;
    auto* b = new Device;
    ASSERT_EQ(a->Initialize(device_key(tmplpub)), S_OK);
    ASSERT_EQ(b->Initialize(device_key(tmplpub)), S_OK);
    EXPECT_EQ(a->publisher_kind(), PublisherKind::GenB);
    EXPECT_EQ(devlink::publisher_references(PublisherKind::GenB), 2);
    ASSERT_NE(a->publisher(), nullptr);
    EXPECT_EQ(a->publisher(), b->publisher());  // the same record twice
    EXPECT_EQ(a->publisher()->iSize, 12u);
    // NoDevice set to 1 keeps the device from binding the publisher it names, so the kind is None
    // and the shared count stays at 2.
    Device sim;
    ASSERT_EQ(sim.Initialize(device_key(device_hive("\"Publisher\" = \"tmplpub\"\n\"NoDevice\" = dword:1\n"))), S_OK);
    EXPECT_EQ(sim.publisher_kind(), PublisherKind::None);
    EXPECT_EQ(devlink::publisher_references(PublisherKind::GenB), 2);
    // With one of the two references gone the module must still be there for b. Only the second
    // deletion brings the count to 0 and unloads it.
    delete a;
    EXPECT_TRUE(loaded("tmplpub.so"));
    delete b;
    EXPECT_EQ(devlink::publisher_references(PublisherKind::GenB), 0);
    EXPECT_FALSE(loaded("tmplpub.so"));
}

TEST_F(DevlinkTest, OtherPublisherNamesTakeGenA) {
    // The field table says whether publisher() is non-null, and support is the expected Domain
    // User Support value. The name is matched exactly: Tmplpub with a capital and tmplpubold both
    // fall to GenA. A module that loads without the export makes Initialize fail, while one that
    // cannot be loaded does not.
    struct Case {
        const char* publisher;
        PublisherKind kind;
        HRESULT result;
        bool table;
        int support;
    } cases[] = {
        {"Tmplpub", PublisherKind::GenA, S_OK, true, 0},
        {"tmplpubold", PublisherKind::GenA, S_OK, true, 0},
        {"nopub", PublisherKind::GenA, E_FAIL, false, 0},      // no export
        {"missing", PublisherKind::None, S_OK, false, 0},      // cannot be loaded
        {"..\\\\Scan\\\\tmplpub", PublisherKind::None, S_OK, false, 0},  // a path names none
        {"Orvel/Scan/tmplpub", PublisherKind::None, S_OK, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.publisher);
        Device d;
        EXPECT_EQ(d.Initialize(device_key(device_hive(std::string("\"Publisher\" = \"") + c.publisher + "\"\n"))), c.result);
        EXPECT_EQ(d.publisher_kind(), c.kind);
        EXPECT_EQ(d.publisher() != nullptr, c.table);
        EXPECT_FALSE(d.has_pipefront());  // none installed: items go without document information
        // Also reached after the E_FAIL case, so device information has to work on a device whose
        // publisher was not bound.
        DeviceInfo* info = nullptr;
        ASSERT_EQ(d.GetDeviceInfo(&info), S_OK);
        // Entry 3 is Domain User Support, the last of the four settings.
        EXPECT_EQ(info->pProps[3].pvCurrentValue.u.lVal, c.support);
        devlink::free_device_info(info);
    }
    // The devices of all cases are gone by now, including the one whose Initialize failed, so that
    // path must give its reference back too.
    EXPECT_EQ(devlink::publisher_references(PublisherKind::GenA), 0);
}

// ---- Users and their folders -----------------------------------------------------------

std::string sddl_for(const std::string& user) {
    // In SDDL the P protects the list from inherited entries, and OICI passes an entry on to files
    // and subfolders. The result is compared as text, so the order of the four entries and the
    // spelling of the masks count as much as their meaning.
    return "D:P(A;OICI;0xC0000060;;;" + user + ")(A;OICI;0xC0010040;;;S-1-5-32-544)" +
           "(A;OICI;0xC0010040;;;S-1-5-18)(A;OICI;0xC0010040;;;S-1-5-6)";
}

std::string getfattr_sd(const fs::path& folder) {
    std::string out;
    // With --only-values the attribute is printed bare, so it can be compared directly. A missing
    // folder, attribute or failed command gives (none), which reads clearly in a failure message.
    if (testsupport::run("getfattr --only-values -n user.briskplat.sd '" + folder.string() + "' 2>/dev/null", &out) != 0)
        return "(none)";
    return out;
}

TEST_F(DevlinkTest, CreateUserMakesFourProtectedFolders) {
    IMGF_REQUIRE_JUDGE("getfattr");
    Device d;
    ASSERT_EQ(d.Initialize(device_key(device_hive(filing_line()))), S_OK);
    ASSERT_EQ(d.CreateUser(kAliceW), S_OK)
        << "the build tree must keep user.* extended attributes";
    const fs::path user = dir_ / "filing" / "alice_OrvelPC";  // local: the computer's spelling
    // The empty name stands for the user's own folder, so four folders are checked with three
    // named subfolders.
    for (const char* sub : {"", "Documents", "Templates", "TempImage"})
        EXPECT_EQ(getfattr_sd(user / sub), sddl_for(kAlice)) << sub;
    // Replaces the descriptor with one that admits everyone, so the second CreateUser has
    // something to repair.
    ASSERT_EQ(testsupport::run("setfattr -n user.briskplat.sd -v 'D:(A;;FA;;;WD)' '" + (user / "Templates").string() + "'"), 0);
    write_text(user / "Documents" / "kept", "job");
    // The same SID with a small s is recognised as the active user: the answer is S_FALSE, the
    // count stays at 1, the descriptor is restored, and the file placed in Documents survives.
    EXPECT_EQ(d.CreateUser(u"s-1-5-21-7-8-9-1001"), S_FALSE);
    EXPECT_EQ(d.active_users(), 1u);
    EXPECT_EQ(getfattr_sd(user / "Templates"), sddl_for(kAlice));
    EXPECT_TRUE(fs::exists(user / "Documents" / "kept"));
}

TEST_F(DevlinkTest, CreateUserRefusals) {
    Device d;
    ASSERT_EQ(d.Initialize(device_key(device_hive(filing_line()))), S_OK);
    EXPECT_EQ(d.CreateUser(nullptr), E_INVALIDARG);
    EXPECT_EQ(d.CreateUser(u""), E_INVALIDARG);
    EXPECT_EQ(d.CreateUser(u"S-1-5-x"), E_INVALIDARG);
    EXPECT_EQ(d.CreateUser(kBobW), E_ACCESSDENIED);  // another's SID
    UserProperties* props = nullptr;
    EXPECT_EQ(d.GetUserProperties(kBobW, &props), E_ACCESSDENIED);
    EXPECT_EQ(props, nullptr);
    // An administrator may act for other users, so the refusal that follows can only come from the
    // SID naming no account. As alice it could have been the refusal bob's SID got.
    ASSERT_TRUE(BpSetThreadIdentity(kAdminW));
    EXPECT_EQ(d.CreateUser(u"S-1-5-21-7-8-9-4242"), E_INVALIDARG);  // names no account
    // None of the refused calls may leave a folder behind or count a user.
    EXPECT_TRUE(fs::is_empty(dir_ / "filing"));
    EXPECT_EQ(d.active_users(), 0u);

    Device unreachable;
    // The filing path ends in no\such, which does not exist. CreateUser does not make the missing
    // parents, fails, and does not count alice as active.
    ASSERT_EQ(unreachable.Initialize(device_key(device_hive("\"FilingPath\" = \"" + quoted(filing()) + "\\\\no\\\\such\"\n"))), S_OK);
    EXPECT_EQ(unreachable.CreateUser(kAliceW), E_FAIL);
    EXPECT_EQ(unreachable.active_users(), 0u);
}

TEST_F(DevlinkTest, FolderNamesOfLocalAndDomainAccounts) {
    ASSERT_TRUE(BpSetThreadIdentity(kAdminW));  // an administrator acts for anyone
    Device d;
    ASSERT_EQ(d.Initialize(device_key(device_hive(filing_line()))), S_OK);
    EXPECT_EQ(d.CreateUser(kBobW), S_OK);
    EXPECT_EQ(d.CreateUser(kCarolW), S_OK);
    EXPECT_EQ(d.CreateUser(kLongW), S_OK);  // a domain longer than 15 characters
    // Bob keeps his domain CORP, and carol's orvelpc matches the computer apart from case and so
    // takes its spelling. Dave's 20-character domain is not cut. Looking for TempImage shows that
    // the subfolders were made as well.
    for (const char* name : {"bob_CORP", "carol_OrvelPC", "dave_AVERYLONGDOMAINNAME2"})
        EXPECT_TRUE(fs::is_directory(dir_ / "filing" / name / "TempImage")) << name;
    EXPECT_EQ(d.active_users(), 3u);
}

TEST_F(DevlinkTest, UserPropertiesOfActiveAndInactiveUsers) {
    Device d;
    ASSERT_EQ(d.Initialize(device_key(device_hive(filing_line()))), S_OK);
    UserProperties* fresh = nullptr;
    // An inactive user still gets a record with the SID and no properties. Writing it back is
    // refused until CreateUser has made the user active.
    ASSERT_EQ(d.GetUserProperties(kAliceW, &fresh), S_OK);
    EXPECT_EQ(fresh->iSize, 20u);
    EXPECT_EQ(fresh->iVersion, 1u);
    EXPECT_EQ(fresh->lNumProps, 0u);
    EXPECT_EQ(utf8(fresh->bstrSID), kAlice);
    EXPECT_EQ(d.SetUserProperties(fresh), E_INVALIDARG);  // not active
    ASSERT_EQ(d.CreateUser(kAliceW), S_OK);
    // The active user's record carries the PIN and the walk-up flag the clients write; a
    // written PIN is what the next read gives, and survives the user's next announcement.
    UserProperties* active = nullptr;
    ASSERT_EQ(d.GetUserProperties(kAliceW, &active), S_OK);
    EXPECT_EQ(active->iSize, 20u);
    ASSERT_EQ(active->lNumProps, 2u);
    const DeviceProperty &pin = active->pProps[0], &walkup = active->pProps[1];
    EXPECT_EQ(pin.dwPropID, 38946u);
    ASSERT_EQ(pin.pvCurrentValue.vt, VT_BSTR);
    EXPECT_EQ(utf8(pin.pvCurrentValue.u.bstrVal), "");
    EXPECT_EQ(walkup.dwPropID, 38950u);
    ASSERT_EQ(walkup.pvCurrentValue.vt, VT_I4);
    EXPECT_EQ(walkup.pvCurrentValue.u.lVal, 0);
    for (const DeviceProperty* p : {&pin, &walkup}) {
        EXPECT_EQ(p->iSize, 72u);
        EXPECT_EQ(p->wpi.lAccessFlags, WIA_PROP_READ | WIA_PROP_WRITE | WIA_PROP_NONE);
    }
    // The access value 11 is the same read, write and none combination checked above: 1 + 2 + 8.
    ASSERT_EQ(devlink::set_string_property(&active->pProps[0], 38946, nullptr, u"1234", 11), S_OK);
    active->pProps[1].pvCurrentValue.u.lVal = 1;
    ASSERT_EQ(d.SetUserProperties(active), S_OK);
    // The record is freed right after it is set, so the device must have kept a copy of its own.
    // The values read back below come from that copy.
    devlink::free_user_properties(active);
    EXPECT_EQ(d.CreateUser(kAliceW), S_FALSE);
    ASSERT_EQ(d.GetUserProperties(kAliceW, &active), S_OK);
    ASSERT_EQ(active->lNumProps, 2u);
    EXPECT_EQ(utf8(active->pProps[0].pvCurrentValue.u.bstrVal), "1234");
    EXPECT_EQ(active->pProps[1].pvCurrentValue.u.lVal, 1);
    devlink::free_user_properties(active);
    // Another user's fresh record stays bare while alice is active.
    ASSERT_TRUE(BpSetThreadIdentity(kAdminW));
    // The identity was switched because alice would be refused bob's record.
    UserProperties* other = nullptr;
    ASSERT_EQ(d.GetUserProperties(kBobW, &other), S_OK);
    EXPECT_EQ(other->lNumProps, 0u);
    EXPECT_EQ(other->pProps, nullptr);
    devlink::free_user_properties(other);
    ASSERT_TRUE(BpSetThreadIdentity(kAliceW));
    // A record written whole is kept as written.
    fresh->pProps = devlink::new_properties(1);
    // Reuses the record fetched before alice was active. It already carries her SID, and it takes
    // ownership of the new property array.
    fresh->lNumProps = 1;
    ASSERT_EQ(devlink::set_int_property(fresh->pProps, 38940, u"Job Count", 7, WIA_PROP_READ), S_OK);
    ASSERT_EQ(d.SetUserProperties(fresh), S_OK);
    devlink::free_user_properties(fresh);
    UserProperties* kept = nullptr;
    ASSERT_EQ(d.GetUserProperties(kAliceW, &kept), S_OK);
    // One property and not three: setting a record replaces the earlier one whole, and the next
    // read does not add the PIN and walk-up entries again.
    ASSERT_EQ(kept->lNumProps, 1u);
    EXPECT_EQ(kept->pProps[0].pvCurrentValue.u.lVal, 7);
    devlink::free_user_properties(kept);
    // Size and version are right but the SID is null, so no user can be found for it.
    UserProperties none{20, 1, nullptr, 0, nullptr};
    EXPECT_EQ(d.SetUserProperties(&none), E_INVALIDARG);
    EXPECT_EQ(d.SetUserProperties(nullptr), E_INVALIDARG);
    EXPECT_EQ(d.DeleteUser(kAliceW), S_OK);
    EXPECT_EQ(d.DeleteUser(nullptr), E_INVALIDARG);
    // DeleteUser answered S_OK for alice, and she still counts as active afterwards.
    EXPECT_EQ(d.active_users(), 1u);
}

// The two values join a record after what it holds, taking over nothing it had: the
// record's own properties move with their values (the sanitizer sees any double free).
TEST_F(DevlinkTest, UserValuesJoinARecord) {
    struct Case {
        std::vector<uint32_t> held, after;
    };
    // Missing values are appended in the order 38946, 38950. Those already held stay where they
    // are, so 38950, 38946 keeps its reversed order and gains nothing.
    const Case cases[] = {
        {{}, {38946, 38950}},
        {{38940}, {38940, 38946, 38950}},
        {{38946}, {38946, 38950}},
        {{38950, 38946}, {38950, 38946}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.held));
        UserProperties* r = nullptr;
        ASSERT_EQ(devlink::new_user_properties(kAliceW, &r), S_OK);
        if (!c.held.empty()) {
            r->pProps = devlink::new_properties(uint32_t(c.held.size()));
            r->lNumProps = uint32_t(c.held.size());
            // The name Kept and the value 9 mark the properties that were there first, so the loop
            // below can tell them from freshly added ones.
            for (size_t i = 0; i < c.held.size(); ++i)
                ASSERT_EQ(devlink::set_string_property(&r->pProps[i], c.held[i], u"Kept", u"9", 11), S_OK);
        }
        ASSERT_EQ(devlink::add_user_values(r), S_OK);
        ASSERT_EQ(r->lNumProps, c.after.size());
        for (size_t i = 0; i < c.after.size(); ++i) {
            EXPECT_EQ(r->pProps[i].dwPropID, c.after[i]);
            if (i < c.held.size()) {
                EXPECT_EQ(utf8(r->pProps[i].bstrPropName), "Kept");
                EXPECT_EQ(utf8(r->pProps[i].pvCurrentValue.u.bstrVal), "9");
            }
        }
        // The copy outlives the record it was made from, so a string or array shared between them
        // would be freed twice.
        UserProperties* copy = nullptr;
        ASSERT_EQ(devlink::copy_user_properties(r, &copy), S_OK);
        devlink::free_user_properties(r);
        EXPECT_EQ(copy->lNumProps, c.after.size());
        devlink::free_user_properties(copy);
    }
}

// ---- The driver's view: the installed devlink.so ---------------------------------------

TEST_F(DevlinkTest, DriverFindsThePublisherBesideDevlink) {
    IMGF_REQUIRE_JUDGE("getfattr");
    write_text(dir_ / "hive", device_hive(filing_line() + "\"Publisher\" = \"tmplpub\"\n"));
    std::string out;
    // No program-files root: the publisher is found in devlink's own folder.
    ASSERT_EQ(testsupport::run("env -u BRISKPLAT_PROGRAM_FILES " STI_DRIVER_PATH " " DEVLINK_INSTALL_DIR "/devlink.so '" +
                                   (dir_ / "hive").string() + "' Dev '" + (dir_ / "accounts").string() + "' " + kAlice +
                                   " size info events create:" + kAlice + " user:" + kAlice +
                                   " release release-again stale",
                               &out),
              0);
    // The whole output is compared, so a change in the driver's wording or order shows here too.
    // Domain User Support is 1, which can only happen if tmplpub was found. The second release
    // gives E_FAIL and the stale handle E_INVALIDARG, as in the table test above, and the last
    // line reports nothing left alive.
    EXPECT_EQ(out,
              "size 140\n"
              "GetDeviceInfo 0x00000000\n"
              "info size=24 props=4\n"
              "prop 38915 \"Host Name\" \"\" 11\n"
              "prop 38916 \"Delete Templates On Shutdown\" 0 35\n"
              "prop 38924 \"Authentication Mode\" 0 35\n"
              "prop 38935 \"Domain User Support\" 1 1\n"
              "GetSupportedEvents 0x00000000 29\n"
              "CreateUser 0x00000000\n"
              "GetUserProperties 0x00000000 size=20 sid=S-1-5-21-7-8-9-1001\n"
              "ReleaseDeviceInterface 0x00000000\n"
              "ReleaseDeviceInterface 0x80004005\n"
              "GetSupportedEvents 0x80070057\n"
              "live 0 0\n");
    // The child process created the folder, so its descriptor is read from the disk.
    EXPECT_EQ(getfattr_sd(dir_ / "filing" / "alice_OrvelPC"), sddl_for(kAlice));
}

}  // namespace
