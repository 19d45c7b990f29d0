// The shared client functions: the family table in each program's order of tests, the
// per-user key and its defaults, the template value name, the PIN store (judged by the hive
// file as written), and the property setters of each record kind.
#include <gtest/gtest.h>

#include <fstream>

#include "clientfns.h"
#include "machine.h"

using namespace clienttest;
using namespace sticlient;

namespace {

// Returns the whole file as raw bytes. A file that can't be opened gives an empty string, so a
// check that some text is absent would pass on a missing hive; the tests below pair such checks
// with one for text that must be there.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// One description and the answer expected from each of the four lookups. An unknown family is -1
// in every column; not_offered appears only under twain, in the three WIA rows.
struct FamilyRow {
    const char16_t* description;
    int quick, twain, group, wia;
};
// "Orvel Lantor 7610_7630" is contained in the description ending in WIA, so a lookup by substring
// has to try the longer text first. Tried the other way round, the first row would give 2 for
// quick instead of 3.
const FamilyRow kFamily[] = {
    {u"Orvel Lantor 7610_7630 WIA", 3, not_offered, 2, -1},
    {u"Orvel Lantor 7610_7630", 2, 1, 2, -1},
    {u"Orvel Copperline/Pro TWAIN Scanner", 0, 0, 3, 0},
    {u"Orvel Copperline/Pro WIA Scanner", 1, not_offered, 3, 1},
    {u"Orvel Lantor 7740MFP TWAIN", 4, 2, 4, 0},
    {u"Orvel Lantor 7740MFP WIA", 5, not_offered, 4, 1},
    {u"Acme Flatbed", -1, -1, -1, -1},
};

}  // namespace

TEST(FamilyCodes, EachProgramsOrder) {
    for (const auto& r : kFamily) {
        SCOPED_TRACE(utf8(r.description));
        // Any case, anywhere in the description.
        std::u16string upper = u"USB " + std::u16string(r.description) + u" #2";
        // Only ASCII letters are raised, by 32: 'a' (97) becomes 'A' (65). The last Lantor row
        // turns into "USB ORVEL LANTOR 7740MFP WIA #2" and must still give 5, not_offered, 4 and
        // 1.
        for (auto& c : upper)
            if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        for (const std::u16string& d : {std::u16string(r.description), upper}) {
            EXPECT_EQ(QuickScanDeviceKind(d.c_str()), r.quick);
            EXPECT_EQ(TwainFamilyIndex(d.c_str()), r.twain);
            EXPECT_EQ(PanelModelGroup(d.c_str()), r.group);
            EXPECT_EQ(PanelWiaFlag(d.c_str()), r.wia);
        }
    }
    EXPECT_EQ(TwainFamilyIndex(nullptr), -1);
}

TEST(CurrentUser, SidNameDomain) {
    Machine m("user", {});
    WCHAR* sid = nullptr;
    WCHAR name[name_chars], domain[name_chars];
    ASSERT_EQ(GetCurrentUserSid(&sid, name, domain), S_OK);
    EXPECT_EQ(utf8(sid), kAlice);
    EXPECT_EQ(utf8(name), "alice");
    EXPECT_EQ(utf8(domain), "ORVELPC");
    // The SID is allocated by the call and is the caller's to free with LocalFree, while name and
    // domain are filled into the caller's own buffers.
    LocalFree(sid);
    // Machine's constructor made the thread act as alice. With that identity cleared there is no
    // user to name, and the call must fail rather than keep the earlier answer.
    BpSetThreadIdentity(nullptr);
    EXPECT_EQ(GetCurrentUserSid(&sid, name, domain), E_FAIL);
}

// Gives each test one installed device, a still-image object and the device's information block.
// key_ is the handle the functions under test pass back; a test that closes it must also set it to
// null, or TearDown closes it a second time.
class UserKey : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder carries the running test's name, and Machine empties it first, so no test
        // sees registry values left by another.
        m_ = std::make_unique<Machine>(std::string("key-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                       std::vector<DeviceSpec>{{"0001", "Orvel Lantor 7740MFP TWAIN", "Scanner B"}});
        ASSERT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti_, nullptr), S_OK);
        ASSERT_EQ(sti_->lpVtbl->GetDeviceInfo(sti_, u"0001", reinterpret_cast<void**>(&info_)), S_OK);
    }
    void TearDown() override {
        if (key_ != nullptr) RegCloseKey(key_);
        LocalFree(info_);
        sti_->lpVtbl->Release(sti_);
    }
    fs::path hive() const { return m_->root / "Users/alice/NTUSER.DAT"; }
    std::unique_ptr<Machine> m_;
    IStillImage* sti_ = nullptr;
    STI_DEVICE_INFORMATIONW* info_ = nullptr;
    HKEY key_ = nullptr;
};

TEST_F(UserKey, DeleteImageOnScanDefaults) {
    WCHAR path[256];
    ASSERT_EQ(GetUserRegKeyPath(sti_, info_, path), S_OK);
    EXPECT_EQ(utf8(path), "Software\\Orvel\\Scan\\0001");
    // Without a still-image object the path can't be found, and the call fails even though the
    // device information is valid.
    EXPECT_EQ(GetUserRegKeyPath(nullptr, info_, path), E_FAIL);
    // A key made now holds no choice: 1 without a read, and the key is there afterwards.
    EXPECT_EQ(GetDeleteImageOnScan(sti_, info_, u"alice", &key_), 1);
    ASSERT_NE(key_, nullptr);
    EXPECT_NE(read_text(hive()).find("[Software\\Orvel\\Scan\\0001]"), std::string::npos);
    // The value name is the account followed by _DeleteImageOnScan. Zero is stored because 1 is
    // also the default: only a 0 coming back proves that the value was read.
    const DWORD zero = 0;
    ASSERT_EQ(RegSetValueExW(key_, u"alice_DeleteImageOnScan", REG_DWORD, reinterpret_cast<const uint8_t*>(&zero), 4),
              ERROR_SUCCESS);
    RegCloseKey(key_);
    key_ = nullptr;
    EXPECT_EQ(GetDeleteImageOnScan(sti_, info_, u"alice", &key_), 0);
    EXPECT_EQ(GetDeleteImageOnScan(sti_, info_, u"bob", &key_), 1);  // no value of bob's
    // Missing device information is not reported as an error; the answer falls back to the default
    // of 1, although alice's stored value is 0.
    EXPECT_EQ(GetDeleteImageOnScan(sti_, nullptr, u"alice", &key_), 1);
}

// On first use the name is put together from account, domain and "suffix", then stored under a
// value of that same name. The same call also writes the account's DeleteImageOnScan value as 1.
TEST_F(UserKey, TemplateNameMadeOnFirstUse) {
    WCHAR name[name_chars];
    ASSERT_EQ(GetUserTemplateName(sti_, info_, u"alice", u"ORVELPC", &key_, name), S_OK);
    EXPECT_EQ(utf8(name), "alice_ORVELPC_suffix");
    WCHAR text[name_chars] = {};
    DWORD type = 0, bytes = sizeof text;
    ASSERT_EQ(RegQueryValueExW(key_, u"alice_ORVELPC_suffix", &type, reinterpret_cast<uint8_t*>(text), &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(utf8(text), "alice_ORVELPC_suffix");
    DWORD one = 0;
    // bytes is both input and output. The string read left it at 42 (20 characters and the
    // terminator, two bytes each), so it must go back to 4 to describe the DWORD buffer.
    bytes = 4;
    ASSERT_EQ(RegQueryValueExW(key_, u"alice_DeleteImageOnScan", &type, reinterpret_cast<uint8_t*>(&one), &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(one, 1u);
    // A value already there is the name.
    const char16_t kept[] = u"Invoices";
    // sizeof counts bytes with the terminator, 18 for "Invoices", which is the length a REG_SZ
    // value is stored with.
    ASSERT_EQ(RegSetValueExW(key_, u"alice_ORVELPC_suffix", REG_SZ, reinterpret_cast<const uint8_t*>(kept), sizeof kept),
              ERROR_SUCCESS);
    ASSERT_EQ(GetUserTemplateName(sti_, info_, u"alice", u"ORVELPC", &key_, name), S_OK);
    EXPECT_EQ(utf8(name), "Invoices");
}

TEST_F(UserKey, LongNamesStayWhole) {
    // 150 + 1 + 7 + 7 characters: past the 128 that 256 bytes hold, stored whole and ended.
    const std::u16string account(150, u'a');
    WCHAR name[name_chars];
    ASSERT_EQ(GetUserTemplateName(sti_, info_, account.c_str(), u"ORVELPC", &key_, name), S_OK);
    const std::u16string expect = account + u"_ORVELPC_suffix";
    EXPECT_EQ(std::u16string(name), expect);
    // The buffer is filled with 'x' rather than zeros, so a value stored without its terminator
    // would show up as extra characters in the comparison.
    std::vector<WCHAR> text(300, u'x');
    DWORD type = 0, bytes = DWORD(text.size() * 2);
    ASSERT_EQ(RegQueryValueExW(key_, expect.c_str(), &type, reinterpret_cast<uint8_t*>(text.data()), &bytes), ERROR_SUCCESS);
    // The name has 150 + 1 + 7 + 7 = 165 characters, so the stored value must be (165 + 1) * 2 =
    // 332 bytes long.
    EXPECT_EQ(bytes, (expect.size() + 1) * 2);
    EXPECT_EQ(std::u16string(text.data()), expect);
    // A part of 256 characters or more has no value name.
    const std::u16string too_long(256, u'b');
    EXPECT_EQ(GetTemplateValueName(too_long.c_str(), u"ORVELPC", name), E_FAIL);
    // An empty part is refused just as an overlong one is, so no value name is built with the
    // domain missing.
    EXPECT_EQ(GetTemplateValueName(u"alice", u"", name), E_FAIL);
}

TEST(PinStore, ProtectedForTheUserOnly) {
    Machine m("pin", {});
    const fs::path hive = m.root / "Users/alice/NTUSER.DAT";
    WCHAR pin[name_chars];
    // found starts out true, so the false expected next can only come from the call itself.
    BOOL found = 1;
    ReadUserPin(pin, &found);
    EXPECT_FALSE(found);
    WriteUserPin(u"4711");
    const std::string text = read_text(hive);
    EXPECT_NE(text.find("\"OrvUserPIN\" = hex:"), std::string::npos) << text;
    EXPECT_EQ(text.find("34,00,37,00,31,00,31,00"), std::string::npos);  // no UTF-16 of the PIN
    EXPECT_EQ(text.find("4711"), std::string::npos);
    ReadUserPin(pin, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(utf8(pin), "4711");
    // The key that opens the PIN lies in the user's profile, outside the hive, and only its owner
    // may read or write it. A copied hive therefore doesn't bring the key along.
    const fs::path key = m.root / "Users/alice/AppData/Roaming/Microsoft/Protect/briskplat.key";
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Another account's profile with a copy of the hive: its key cannot open the value.
    fs::create_directories(m.root / "Users/bob");
    fs::copy_file(hive, m.root / "Users/bob/NTUSER.DAT");
    // Rewriting the machine file switches the profile in use to bob's, while the thread's identity
    // remains alice's. What changes is the hive and the key file, not the account.
    std::ofstream(m.machine_file) << "root " << m.root.string() << "\nprofile Users\\bob\n";
    WriteUserPin(nullptr);
    ReadUserPin(pin, &found);
    EXPECT_FALSE(found);
    std::ofstream(m.machine_file) << "root " << m.root.string() << "\nprofile Users\\alice\n";

    // The unprotected value of earlier releases: read once, protected from then on.
    HKEY root = nullptr, k = nullptr;
    ASSERT_EQ(BpRegOpenCurrentUser(&root), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(root, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    const char16_t old[] = u"1234";
    // This replaces alice's protected value under the same name with plain text. The next read
    // must return 1234 and also rewrite the value in the hive, which the two hive checks after it
    // confirm.
    ASSERT_EQ(RegSetValueExW(k, u"OrvUserPIN", REG_SZ, reinterpret_cast<const uint8_t*>(old), sizeof old), ERROR_SUCCESS);
    RegCloseKey(k);
    RegCloseKey(root);
    ReadUserPin(pin, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(utf8(pin), "1234");
    EXPECT_NE(read_text(hive).find("\"OrvUserPIN\" = hex:"), std::string::npos);
    EXPECT_EQ(read_text(hive).find("1234"), std::string::npos);
    // The second read starts from the rewritten value, so it proves that the converted form can be
    // opened again.
    ReadUserPin(pin, &found);
    EXPECT_EQ(utf8(pin), "1234");
    DeleteUserPin();
    ReadUserPin(pin, &found);
    EXPECT_FALSE(found);
    ReadUserPin(nullptr, &found);
    EXPECT_FALSE(found);
}

// A sealed blob opens only with the same entropy and with all its bytes intact. Each successful
// call allocates its output, which the test frees with LocalFree.
TEST(DataProtection, RefusesWhatItDidNotMake) {
    Machine m("protect", {});
    uint8_t secret[] = {1, 2, 3, 4, 5};
    DATA_BLOB in{sizeof secret, secret}, sealed{}, out{};
    uint8_t e1[] = {'a'}, e2[] = {'b'};
    DATA_BLOB entropy{1, e1}, other{1, e2};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &sealed));
    ASSERT_TRUE(CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, 0, &out));
    EXPECT_EQ(std::vector<uint8_t>(out.pbData, out.pbData + out.cbData), std::vector<uint8_t>(secret, secret + 5));
    LocalFree(out.pbData);
    EXPECT_FALSE(CryptUnprotectData(&sealed, nullptr, &other, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    for (DWORD i = 0; i < sealed.cbData; ++i) {  // any byte changed, or the blob cut
        sealed.pbData[i] ^= 0x40;
        EXPECT_FALSE(CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, 0, &out)) << i;
        // The same XOR a second time restores the byte, so the cut below, and the next round, work
        // on the original blob.
        sealed.pbData[i] ^= 0x40;
        // The cut keeps the first i bytes, so the loop covers each length from an empty blob to
        // one byte short of the whole.
        DATA_BLOB cut{i, sealed.pbData};
        EXPECT_FALSE(CryptUnprotectData(&cut, nullptr, &entropy, nullptr, nullptr, 0, &out)) << i;
    }
    LocalFree(sealed.pbData);
}

TEST(PropertySetters, EachRecordKindItsOwnWords) {
    DeviceProperty props[2] = {};
    props[0].dwPropID = 38946;
    props[0].pvCurrentValue.vt = VT_BSTR;
    props[0].pvCurrentValue.u.bstrVal = SysAllocString(u"old");
    props[1].dwPropID = 4103;
    props[1].pvCurrentValue.vt = VT_I4;
    // Both records point to the same props array, so a change made through either one shows up
    // there. The ticket has one more pointer ahead of its count, which is why the RecordKind
    // passed must match the record: the wrong kind would read the count and the array from the
    // wrong fields.
    UserProperties user{20, 1, nullptr, 2, props};
    TicketInfo ticket{24, 1, nullptr, nullptr, 2, props};
    EXPECT_EQ(SetPropertyStringById(&user, RecordKind::UserProperties, 38946, u"9876"), S_OK);
    EXPECT_EQ(utf8(props[0].pvCurrentValue.u.bstrVal), "9876");
    EXPECT_EQ(SetPropertyValueById(&user, RecordKind::UserProperties, 4103, 3), S_OK);
    EXPECT_EQ(props[1].pvCurrentValue.u.lVal, 3);
    EXPECT_EQ(SetPropertyValueById(&ticket, RecordKind::TicketInfo, 4103, 2), S_OK);
    EXPECT_EQ(props[1].pvCurrentValue.u.lVal, 2);
    EXPECT_EQ(SetPropertyStringById(&ticket, RecordKind::TicketInfo, 38946, u"1"), S_OK);
    EXPECT_EQ(utf8(props[0].pvCurrentValue.u.bstrVal), "1");
    // Absent: E_FAIL and nothing changed; no record: the string setter changes nothing.
    EXPECT_EQ(SetPropertyStringById(&user, RecordKind::UserProperties, 6147, u"x"), E_FAIL);
    EXPECT_EQ(SetPropertyValueById(&ticket, RecordKind::TicketInfo, 6147, 1), E_FAIL);
    EXPECT_EQ(utf8(props[0].pvCurrentValue.u.bstrVal), "1");
    // The setters differ on a null record: the string setter reports S_OK, the value setter
    // E_FAIL.
    EXPECT_EQ(SetPropertyStringById(nullptr, RecordKind::UserProperties, 38946, u"x"), S_OK);
    EXPECT_EQ(SetPropertyValueById(nullptr, RecordKind::TicketInfo, 4103, 1), E_FAIL);
    SysFreeString(props[0].pvCurrentValue.u.bstrVal);
}
