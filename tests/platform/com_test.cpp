// The COM minimum: identifiers' text, the registrar's scripts against a machine's hive
// (read back by opening the saved file on its own), and the class registry's refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bpcom.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// The account file SetUp writes lists these two SIDs, so the strings must stay equal to its lines.
// kAdmin sits there in S-1-5-32-544, the built-in Administrators group, and kUser in S-1-5-32-545,
// the plain Users group.
constexpr char16_t kAdmin[] = u"S-1-5-21-7-8-9-500";
constexpr char16_t kUser[] = u"S-1-5-21-7-8-9-1001";

// Gives each test a directory named after it, with a small SOFTWARE hive, an account file and a
// machine file that points at the root. The tests run as the administrator unless they switch
// identity themselves.
class ComMachine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::work_dir() / "platform" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an earlier run left, so the hive starts from the seeded key alone.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "root/Windows/System32/config");
        std::ofstream(dir_ / "accounts") << "computer OrvelPC\naccount S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                            "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
        // Seeds a class that belongs to another program. Later checks use it to show that removing
        // our class leaves its neighbours under CLSID alone.
        std::ofstream(hive()) << "[SOFTWARE\\Classes\\CLSID\\{0B0B0B0B-0000-0000-0000-000000000001}]\n\"\" = \"Other\"\n";
        std::ofstream(dir_ / "machine") << "root " << (dir_ / "root").string() << "\n";
        setenv("BRISKPLAT_MACHINE", (dir_ / "machine").c_str(), 1);
        ASSERT_TRUE(BpSetThreadIdentity(kAdmin));
    }
    // The thread identity and the environment variable outlive the fixture object, so both are
    // undone here for the tests that follow in the same process.
    void TearDown() override {
        BpSetThreadIdentity(nullptr);
        unsetenv("BRISKPLAT_MACHINE");
    }
    fs::path hive() const { return dir_ / "root/Windows/System32/config/SOFTWARE"; }
    std::string hive_text() const {
        std::ifstream in(hive());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The default (or named) text value of a key of the saved file, opened on its own;
    // "-" when the key or value is missing.
    std::u16string saved(const char16_t* key, const char16_t* name = u"") const {
        HKEY root = nullptr, k = nullptr;
        if (BpRegOpenHive(hive().c_str(), &root) != ERROR_SUCCESS) return u"-";
        std::u16string out = u"-";
        if (RegOpenKeyExW(root, key, KEY_READ, &k) == ERROR_SUCCESS) {
            WCHAR text[300] = {};
            // The count leaves out the last WCHAR (600 - 2 = 598 bytes), which stays zero, so the
            // text is terminated even when a value fills the buffer.
            DWORD type = 0, bytes = sizeof text - 2;
            // A DWORD lands in the same buffer and its low 16 bits are text[0], shown as one
            // character: 7 gives "dword:7". This form suits values 0 to 9 only.
            if (RegQueryValueExW(k, name, &type, reinterpret_cast<uint8_t*>(text), &bytes) == ERROR_SUCCESS)
                out = type == REG_DWORD ? u"dword:" + std::u16string(1, char16_t(u'0' + text[0])) : text;
            RegCloseKey(k);
        }
        RegCloseKey(root);
        return out;
    }
    // The module path holds an apostrophe on purpose: if %MODULE% were replaced before the quotes
    // were read, the script's string would end early.
    HRESULT run(const std::string& script, BOOL install) {
        return BpRegistrarRun(script.data(), script.size(), u"C:\\lib\\it's.dll", install);
    }
    fs::path dir_;
};

}  // namespace

TEST(ComGuid, TextForms) {
    const GUID g = {0x92423BDC, 0x497B, 0x4A85, {0x9A, 0xC2, 0x37, 0xE5, 0x57, 0x62, 0x93, 0x06}};
    // The text form takes 38 characters, braces and dashes included, and one more for the
    // terminator.
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(&g, text, 38), 0);  // no room for the terminator
    ASSERT_EQ(StringFromGUID2(&g, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{92423BDC-497B-4A85-9AC2-37E557629306}");
    GUID back{};
    EXPECT_EQ(CLSIDFromString(u"{92423bdc-497b-4a85-9ac2-37e557629306}", &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(&back, &g));
    EXPECT_FALSE(IsEqualGUID(&back, &IID_IUnknown));
    EXPECT_FALSE(IsEqualGUID(&back, nullptr));
    // In order: no braces, a digit short, a digit too many, a wrong separator, a digit that is not
    // hexadecimal, and empty text.
    const char16_t* bad[] = {u"92423BDC-497B-4A85-9AC2-37E557629306",  u"{92423BDC-497B-4A85-9AC2-37E55762930}",
                             u"{92423BDC-497B-4A85-9AC2-37E5576293060}", u"{92423BDC+497B-4A85-9AC2-37E557629306}",
                             u"{92423BDG-497B-4A85-9AC2-37E557629306}",  u""};
    const GUID zero{};
    for (const char16_t* b : bad) {
        // Refilled before each parse, so the zero check below proves that the failed call cleared
        // the output and not that it was zero already.
        back = g;
        EXPECT_EQ(CLSIDFromString(b, &back), CO_E_CLASSSTRING);
        EXPECT_TRUE(IsEqualGUID(&back, &zero));
    }
}

TEST_F(ComMachine, RegistrarWritesAndRemoves) {
    // Inside a quoted string '' stands for one quote and %% for one percent sign, so the first
    // value reads back as Thing 'quoted' 100%. NoRemove and ForceRemove make the difference in the
    // removal half of the test.
    const std::string script = R"(HKCR
{
    App.Thing = s 'Thing ''quoted'' 100%%'
    {
        CLSID = s '{11111111-2222-3333-4444-555555555555}'
    }
    NoRemove CLSID
    {
        ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Thing'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
                val Count = d '0x7'
            }
        }
    }
    Delete Stale.Thing
}
)";
    // The stale key has a subkey with a value, so Delete must take a whole tree. The temporary
    // stream closes at the end of this statement, which puts the text on disk before the script
    // runs.
    std::ofstream(hive(), std::ios::app) << "[SOFTWARE\\Classes\\Stale.Thing\\Sub]\n\"x\" = \"y\"\n";
    ASSERT_EQ(run(script, 1), S_OK);
    EXPECT_EQ(saved(u"SOFTWARE\\Classes\\App.Thing"), u"Thing 'quoted' 100%");
    EXPECT_EQ(saved(u"SOFTWARE\\Classes\\App.Thing\\CLSID"), u"{11111111-2222-3333-4444-555555555555}");
    const char16_t* server = u"SOFTWARE\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32";
    EXPECT_EQ(saved(server), u"C:\\lib\\it's.dll");
    EXPECT_EQ(saved(server, u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(saved(server, u"Count"), u"dword:7");
    EXPECT_EQ(saved(u"SOFTWARE\\Classes\\Stale.Thing\\Sub", u"x"), u"-");
    // HKEY_CLASSES_ROOT reads the same keys in this process.
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{0B0B0B0B-0000-0000-0000-000000000001}", KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);

    // Another program's subkey keeps a plain key; the class key goes whole; CLSID stays.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"App.Thing\\Theirs", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Theirs",
                              KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(run(script, 0), S_OK);
    // App.Thing carries no ForceRemove, so the foreign subkey keeps it alive together with its
    // default value, while the script's own CLSID subkey below it goes.
    EXPECT_EQ(saved(u"SOFTWARE\\Classes\\App.Thing"), u"Thing 'quoted' 100%");
    EXPECT_EQ(saved(u"SOFTWARE\\Classes\\App.Thing\\CLSID"), u"-");
    EXPECT_EQ(saved(server), u"-");
    EXPECT_EQ(saved(u"SOFTWARE\\Classes\\CLSID\\{0B0B0B0B-0000-0000-0000-000000000001}"), u"Other");
    EXPECT_EQ(run(script, 0), S_OK);  // what is gone already is no failure

    // "CLSID" stays even when the removal leaves it empty.
    ASSERT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{0B0B0B0B-0000-0000-0000-000000000001}"), ERROR_SUCCESS);
    // With the other program's class deleted, the script's class is the last child of CLSID, so
    // this round trip leaves CLSID with no children.
    ASSERT_EQ(run(script, 1), S_OK);
    ASSERT_EQ(run(script, 0), S_OK);
    // The closing bracket in the search text keeps a child key's header from matching in place of
    // CLSID's own.
    EXPECT_NE(hive_text().find("[SOFTWARE\\Classes\\CLSID]\n"), std::string::npos);
}

TEST_F(ComMachine, RegistrarRefusesWhatItCannotReadAndWritesNothing) {
    const std::string before = hive_text();
    struct Case {
        const char* what;
        const char* script;
    };
    // The last case matters most for the unchanged hive: a registrar that wrote keys while still
    // parsing would leave Good behind before it reached the error.
    const Case cases[] = {
        {"unclosed quote", "HKCR\n{\n    A = s 'x\n}\n"},
        {"unknown root", "HKXX\n{\n}\n"},
        {"no closing brace", "HKCR\n{\n    A = s 'x'\n"},
        {"an unknown variable", "HKCR\n{\n    A = s '%HOME%'\n}\n"},
        {"a key path", "HKCR\n{\n    'A\\B' = s 'x'\n}\n"},
        {"a value at the root", "HKCR\n{\n    val A = s 'x'\n}\n"},
        {"a number that is not one", "HKCR\n{\n    A = d 'seven'\n}\n"},
        {"an unknown kind", "HKCR\n{\n    A = b 'x'\n}\n"},
        {"a good key before a bad one", "HKCR\n{\n    Good = s 'x'\n    Bad = s\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.script, 1), BP_E_REGISTRAR_SYNTAX);
    }
    // One comparison after the loop is enough, since a write by any of the cases would still show
    // in the file.
    EXPECT_EQ(hive_text(), before);
    EXPECT_EQ(BpRegistrarRun(nullptr, 0, u"x", 1), E_INVALIDARG);
    // The script below is valid, so the refusal comes from the ordinary user's rights and not from
    // its syntax.
    ASSERT_TRUE(BpSetThreadIdentity(kUser));
    EXPECT_EQ(run("HKCR\n{\n    A = s 'x'\n}\n", 1), HRESULT_FROM_WIN32(DWORD(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(hive_text(), before);
}

TEST_F(ComMachine, ClassRegistryRefusals) {
    const GUID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // Starts as a non-null pointer, so the null check below shows that a failed creation clears
    // it.
    void* out = &out;
    // The class is not registered at this point either, yet the missing output pointer decides the
    // result.
    EXPECT_EQ(CoCreateInstance(&unknown, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(CoCreateInstance(&unknown, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    // Registers the class with a DLL path that does not exist, which moves the failure from "not
    // registered" to "DLL not found".
    ASSERT_EQ(run("HKCR\n{\n    NoRemove CLSID\n    {\n        {12345678-0000-0000-0000-000000000001}\n        {\n"
                  "            InprocServer32 = s 'C:\\nowhere\\none.dll'\n        }\n    }\n}\n",
                  1),
              S_OK);
    EXPECT_EQ(CoGetClassObject(&unknown, CLSCTX_INPROC_SERVER, nullptr, &IID_IClassFactory, &out), CO_E_DLLNOTFOUND);
    // The class is registered by now, so it is the empty class context that gets refused, before
    // the missing DLL is reported.
    EXPECT_EQ(CoGetClassObject(&unknown, 0, nullptr, &IID_IClassFactory, &out), E_INVALIDARG);
    EXPECT_EQ(BpModuleOfAddress(reinterpret_cast<const void*>(&BpSetThreadIdentity)) != nullptr, true);
    ACTCTXW ctx{sizeof(ACTCTXW), ACTCTX_FLAG_RESOURCE_NAME_VALID, u"C:\\nowhere\\none.dll", MAKEINTRESOURCEW(143)};
    // This call reports failure with INVALID_HANDLE_VALUE, so a test against null would miss it.
    EXPECT_EQ(CreateActCtxW(&ctx), INVALID_HANDLE_VALUE);
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(144), IMAGE_ICON, 32, 32, 0), nullptr);
    ICONINFO info{};
    EXPECT_FALSE(GetIconInfo(reinterpret_cast<HICON>(uintptr_t(0x11)), &info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(info.hbmColor, nullptr);
    // Names that differ only in case share one format number. Registered formats start at 0xC000,
    // and 0 means failure, as for the empty name.
    EXPECT_EQ(RegisterClipboardFormatW(u"WIAItemNames"), RegisterClipboardFormatW(u"wiaitemnames"));
    EXPECT_GE(RegisterClipboardFormatW(u"WIAItemNames"), 0xC000u);
    EXPECT_EQ(RegisterClipboardFormatW(u""), 0u);
}
