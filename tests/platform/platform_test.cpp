// The platform layer: text, automation strings, global memory, the registry hive, SIDs and
// accounts, folders with descriptors (judged by getfattr), modules by absolute path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "briskplat.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// A folder under the build tree: the system's temporary folder may keep no user xattrs.
fs::path build_folder(const std::string& name) {
    fs::path p = testsupport::work_dir() / "platform" / name;
    // Leftovers of an earlier run must go: a "User" folder still there would make the first
    // creation in the descriptor test fail with ERROR_ALREADY_EXISTS.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The unnamed stream is destroyed at the semicolon, which flushes and closes the file, so a caller
// may open the path at once.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// An account row gives SID, name, domain and, for admin and alice, a group SID. The registry tests
// expect admin to open keys for writing and alice to be refused, so the two rows must keep
// different groups.
const char kAccounts[] =
    "computer OrvelPC\n"
    "account S-1-5-18 SYSTEM NT_AUTHORITY\n"
    "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
    "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";

class Platform : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = build_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        write_text(dir_ / "accounts", kAccounts);
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
    }
    // An identity set by a test would outlast its body. gtest runs this even after a failed
    // ASSERT, so the next test does not start as alice or admin.
    void TearDown() override { BpSetThreadIdentity(nullptr); }
    fs::path dir_;
};

TEST(PlatformText, Utf8RoundTripsAndMalformedBecomesReplacement) {
    // Ten bytes become seven units: five characters take one unit each, though the umlaut has two
    // bytes, and the four-byte emoji takes two.
    const std::string text = "Sc\xC3\xA4n \xF0\x9F\x93\x84";
    WCHAR w[16];
    ASSERT_EQ(BpUtf8ToWide(text.c_str(), w, 16), 7u);  // the emoji is a surrogate pair
    char back[32];
    ASSERT_EQ(BpWideToUtf8(w, back, sizeof back), text.size());
    EXPECT_EQ(std::string(back), text);
    // The literal is split because b is a hex digit and would be read as part of the \xAF escape.
    // The three units are a, U+FFFD and b.
    EXPECT_EQ(BpUtf8ToWide("a\xC0\xAF" "b", w, 16), 3u);  // an overlong sequence: one replacement
    EXPECT_EQ(w[1], 0xFFFD);
    // The result is the full length, six, not the three units that fit, so a caller can detect a
    // cut by comparing it with the size.
    EXPECT_EQ(BpUtf8ToWide("abcdef", w, 4), 6u);  // cut, and still terminated
    EXPECT_EQ(w[3], 0);
}

TEST(PlatformText, AutomationStringsAndGlobalBlocksAreCounted) {
    // The checks compare with the counts at entry, so strings or blocks held elsewhere in the
    // process do not disturb them.
    const long strings = BpSysStringLive(), blocks = BpGlobalLiveBlocks();
    BSTR s = SysAllocString(u"Host Name");
    EXPECT_EQ(SysStringLen(s), 9u);
    EXPECT_EQ(BpSysStringLive(), strings + 1);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(s);
    SysFreeString(nullptr);
    auto* b = static_cast<uint8_t*>(GlobalAlloc(GPTR, 40));
    EXPECT_EQ(b[39], 0);
    VARIANT v{};
    // The element count stays zero from the initialiser, yet VariantClear must still free the
    // pElems block, or the count would end one above its start.
    v.vt = VT_VECTOR | VT_I4;
    v.u.ca.pElems = GlobalAlloc(GPTR, 8);
    EXPECT_EQ(BpGlobalLiveBlocks(), blocks + 2);
    VariantClear(&v);
    GlobalFree(b);
    EXPECT_EQ(BpSysStringLive(), strings);
    EXPECT_EQ(BpGlobalLiveBlocks(), blocks);
    EXPECT_EQ(BpWcsICmp(u"OrvelPC", u"ORVELPC"), 0);
}

TEST_F(Platform, HiveKeepsInsertionOrderAndRefusesWriteAccessToUsers) {
    write_text(dir_ / "hive",
               "# a device\n[Dev\\DeviceData]\n\"HostName\" = \"scan\\\\er \\\"1\\\"\"\n"
               "[Dev\\DeviceData\\Formats]\n\"C\" = dword:3\n\"A\" = dword:0x10\n\"B\" = \"text\"\n");
    HKEY root = nullptr, key = nullptr, sub = nullptr;
    ASSERT_EQ(BpRegOpenHive((dir_ / "hive").c_str(), &root), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(root, u"dev\\devicedata", KEY_READ, &key), ERROR_SUCCESS);
    WCHAR text[32];
    // The size is in bytes, not units. The value has 11 units and a terminator, 24 bytes, so 64
    // are enough and the 4 offered below give ERROR_MORE_DATA.
    DWORD type = 0, bytes = sizeof text;
    ASSERT_EQ(RegQueryValueExW(key, u"hostname", &type, reinterpret_cast<uint8_t*>(text), &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(text), u"scan\\er \"1\"");
    bytes = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"HostName", &type, reinterpret_cast<uint8_t*>(text), &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(RegOpenKeyExW(key, u"Nope", KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(key, u"Formats", KEY_READ, &sub), ERROR_SUCCESS);
    DWORD values = 0;
    RegQueryInfoKeyW(sub, nullptr, &values);
    EXPECT_EQ(values, 3u);
    const char16_t* names[] = {u"C", u"A", u"B"};
    for (DWORD i = 0; i < 3; ++i) {
        WCHAR name[8];
        // Both sizes are in-out, so they are set again each round. The third value, "text", needs
        // 10 bytes and gets 4; its name must come back all the same.
        DWORD len = 8;
        uint32_t n = 0;
        bytes = 4;
        const LONG r = RegEnumValueW(sub, i, name, &len, &type, reinterpret_cast<uint8_t*>(&n), &bytes);
        EXPECT_EQ(std::u16string(name), names[i]);
        if (i < 2) { EXPECT_EQ(r, ERROR_SUCCESS); }
        if (i == 1) { EXPECT_EQ(n, 16u); }
    }
    DWORD len = 8;
    WCHAR name[8];
    EXPECT_EQ(RegEnumValueW(sub, 3, name, &len, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    HKEY w = nullptr;
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-1001"));
    EXPECT_EQ(RegOpenKeyExW(root, u"Dev", KEY_ALL_ACCESS, &w), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
    // The file has no [Dev] header of its own; the key exists because [Dev\DeviceData] implies it.
    ASSERT_EQ(RegOpenKeyExW(root, u"Dev", KEY_ALL_ACCESS, &w), ERROR_SUCCESS);
    for (HKEY k : {root, key, sub, w}) RegCloseKey(k);

    // The number is above 4294967295, the largest DWORD, and the whole hive is refused. root still
    // holds its closed handle here, so the null check proves that a failed open overwrites it.
    write_text(dir_ / "bad", "[Dev]\n\"A\" = dword:99999999999\n");
    EXPECT_EQ(BpRegOpenHive((dir_ / "bad").c_str(), &root), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(root, nullptr);
}

TEST_F(Platform, WritesSaveTheHiveAndReadBackTheSame) {
    write_text(dir_ / "hive", "# kept keys\n[Dev]\n\"Name\" = \"a\\\\b \\\"q\\\"\"\n[Dev\\Empty]\n");
    HKEY root = nullptr, dev = nullptr, sub = nullptr, ro = nullptr;
    ASSERT_EQ(BpRegOpenHive((dir_ / "hive").c_str(), &root), ERROR_SUCCESS);
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
    ASSERT_EQ(RegOpenKeyExW(root, u"Dev", KEY_ALL_ACCESS, &dev), ERROR_SUCCESS);
    const uint32_t seven = 7;
    ASSERT_EQ(RegSetValueExW(dev, u"Count", REG_DWORD, reinterpret_cast<const uint8_t*>(&seven), 4), ERROR_SUCCESS);
    const char16_t text[] = u"new";
    // NAME matches the existing "Name", which keeps its place and spelling; only the data changes.
    // The size includes the terminator, 8 bytes for three letters.
    ASSERT_EQ(RegSetValueExW(dev, u"NAME", REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(dev, u"Lists\\Formats", KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(sub, u"A", REG_DWORD, reinterpret_cast<const uint8_t*>(&seven), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(sub, u"B", REG_DWORD, reinterpret_cast<const uint8_t*>(&seven), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(sub, u"a"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(sub, u"a"), ERROR_FILE_NOT_FOUND);
    // The first write fails on its type, the second because a REG_DWORD needs 4 bytes. Neither may
    // leave a "C" in the file compared below.
    EXPECT_EQ(RegSetValueExW(sub, u"C", 11, reinterpret_cast<const uint8_t*>(&seven), 4), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegSetValueExW(sub, u"C", REG_DWORD, reinterpret_cast<const uint8_t*>(&seven), 2), ERROR_INVALID_PARAMETER);
    // A key opened for reading takes no writes; a user opens none for writing.
    ASSERT_EQ(RegOpenKeyExW(root, u"Dev", KEY_READ, &ro), ERROR_SUCCESS);
    // The identity is still admin's, so the refusal comes from the access ro was opened with, not
    // from the account.
    EXPECT_EQ(RegSetValueExW(ro, u"X", REG_DWORD, reinterpret_cast<const uint8_t*>(&seven), 4), ERROR_ACCESS_DENIED);
    HKEY refused = nullptr;
    EXPECT_EQ(RegCreateKeyExW(ro, u"Other", KEY_READ, &refused), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-1001"));
    EXPECT_EQ(RegCreateKeyExW(root, u"Dev", KEY_ALL_ACCESS, &refused), ERROR_ACCESS_DENIED);
    EXPECT_EQ(refused, nullptr);
    for (HKEY k : {root, dev, sub, ro}) RegCloseKey(k);

    std::ifstream in(dir_ / "hive");
    // Without the extra parentheses this line would declare a function instead of a string.
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comment line is lost on saving. Dev\Empty keeps a header although it has no values,
    // while Dev\Lists, created on the way to Formats, gets none because the deeper path implies
    // it.
    EXPECT_EQ(saved, "[Dev]\n\"Name\" = \"new\"\n\"Count\" = dword:7\n[Dev\\Empty]\n[Dev\\Lists\\Formats]\n"
                     "\"B\" = dword:7\n");
    // The saved file reads back as the same tree.
    ASSERT_EQ(BpRegOpenHive((dir_ / "hive").c_str(), &root), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(root, u"dev\\lists\\formats", KEY_READ, &sub), ERROR_SUCCESS);
    DWORD values = 0, subkeys = 0;
    RegQueryInfoKeyW(sub, nullptr, &values);
    EXPECT_EQ(values, 1u);
    RegCloseKey(sub);
    ASSERT_EQ(RegOpenKeyExW(root, u"Dev", KEY_READ, &sub), ERROR_SUCCESS);
    RegQueryInfoKeyW(sub, &subkeys, &values);
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(values, 2u);
    RegCloseKey(sub);
    RegCloseKey(root);
}

// Only this machine's registry is reached; any other name is a server that does not answer.
TEST_F(Platform, ConnectRegistryReachesOnlyThisMachine) {
    struct Case {
        const WCHAR* machine;
        HKEY key;
        LONG result;
    };
    // A null or empty name means this machine, as does its own name in any case, with or without
    // leading backslashes. OrvelPC2 shows that a matching prefix is not enough, and the last row
    // that a good machine name does not excuse an unsupported root key.
    const Case cases[] = {
        {nullptr, HKEY_LOCAL_MACHINE, ERROR_SUCCESS},   {u"", HKEY_LOCAL_MACHINE, ERROR_SUCCESS},
        {u"OrvelPC", HKEY_LOCAL_MACHINE, ERROR_SUCCESS}, {u"\\\\orvelpc", HKEY_CURRENT_USER, ERROR_SUCCESS},
        {u"\\\\Server7", HKEY_LOCAL_MACHINE, ERROR_BAD_NETPATH}, {u"OrvelPC2", HKEY_LOCAL_MACHINE, ERROR_BAD_NETPATH},
        {u"OrvelPC", HKEY_CLASSES_ROOT, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // A value that is neither null nor a root key shows that the call writes the output on
        // failure too.
        HKEY out = reinterpret_cast<HKEY>(uintptr_t(1));
        EXPECT_EQ(RegConnectRegistryW(c.machine, c.key, &out), c.result);
        EXPECT_EQ(out, c.result == ERROR_SUCCESS ? c.key : nullptr);
    }
    EXPECT_EQ(RegConnectRegistryW(nullptr, HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Platform, SidStringsAndLookupsReportTheSizesTheyNeed) {
    // A prefix letter in lower case is accepted and comes back as S, and a SID may have no
    // sub-authorities. Refused are an empty part, a sign, another revision, 4294967296, which does
    // not fit 32 bits, and 16 sub-authorities, one over the limit of 15.
    struct Case {
        const char16_t* text;
        const char16_t* canonical;  // null: refused
    } cases[] = {
        {u"S-1-5-32-544", u"S-1-5-32-544"}, {u"s-1-5-18", u"S-1-5-18"}, {u"S-1-5", u"S-1-5"},
        {u"S-1-5-", nullptr}, {u"S-2-5-18", nullptr}, {u"S-1--5", nullptr}, {u"S-1-5-4294967296", nullptr},
        {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr}, {u"S-1-5-+1", nullptr}, {u"", nullptr},
    };
    for (const auto& c : cases) {
        PSID sid = nullptr;
        const BOOL ok = ConvertStringSidToSidW(c.text, &sid);
        ASSERT_EQ(ok != 0, c.canonical != nullptr);
        if (!ok) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SID));
            continue;
        }
        WCHAR* back = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &back));
        EXPECT_EQ(std::u16string(back), c.canonical);
        LocalFree(back);
        LocalFree(sid);
    }
    // The largest SID takes 68 bytes: 8 for the header and 15 sub-authorities of 4 each. S-1-5-18
    // has one, hence the 12 checked below.
    uint8_t sid[68];
    WCHAR domain[4];
    DWORD sid_len = sizeof sid, domain_len = 4;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountNameW(u"system", sid, &sid_len, domain, &domain_len, &use));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(domain_len, 13u);  // "NT_AUTHORITY" and its terminator
    WCHAR big[13];
    // domain_len still holds the 13 reported by the failed call, so this proves that a buffer of
    // just that size is enough.
    ASSERT_TRUE(LookupAccountNameW(u"system", sid, &sid_len, big, &domain_len, &use));
    EXPECT_EQ(sid_len, 12u);
    WCHAR name[16], dom[16];
    DWORD name_len = 16, dom_len = 16;
    ASSERT_TRUE(LookupAccountSidW(sid, name, &name_len, dom, &dom_len, &use));
    EXPECT_EQ(std::u16string(name), u"SYSTEM");
    EXPECT_FALSE(LookupAccountNameW(u"nobody", sid, &sid_len, big, &domain_len, &use));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NONE_MAPPED));
    WCHAR computer[16];
    DWORD clen = 16;
    ASSERT_TRUE(GetComputerNameW(computer, &clen));
    EXPECT_EQ(std::u16string(computer), u"OrvelPC");
    EXPECT_FALSE(BpSetThreadIdentity(u"S-1-5-21-1"));
}

TEST_F(Platform, FoldersKeepTheirDescriptorInAnAttributeThatGetfattrReads) {
    IMGF_REQUIRE_JUDGE("getfattr");
    const fs::path folder = dir_ / "User";
    const std::u16string path = u"" + std::u16string(folder.u16string());
    std::u16string back = path;
    for (auto& c : back)
        if (c == u'/') c = u'\\';
    // This descriptor differs from the one set later, so the value read at the end can only come
    // from SetFileSecurityW.
    SECURITY_ATTRIBUTES sa{sizeof sa, u"D:P(A;OICI;0xC0000060;;;S-1-5-18)", 0};
    ASSERT_TRUE(CreateDirectoryExW(nullptr, back.c_str(), &sa))
        << "the build tree must keep user.* extended attributes (error " << GetLastError() << ")";
    EXPECT_FALSE(CreateDirectoryExW(nullptr, back.c_str(), &sa));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(SetFileSecurityW(back.c_str(), u"D:P(A;OICI;0xC0010040;;;S-1-5-32-544)"));
    // The rename shows that the descriptor travels with the folder and is not filed under its
    // path.
    fs::rename(folder, dir_ / "Moved");
    std::string out;
    // With --only-values the tool prints the bare value without a name or line end, so the output
    // can be compared exactly. The quotes keep a path with spaces in one piece.
    ASSERT_EQ(testsupport::run("getfattr --only-values -n user.briskplat.sd '" + (dir_ / "Moved").string() + "'", &out), 0);
    EXPECT_EQ(out, "D:P(A;OICI;0xC0010040;;;S-1-5-32-544)");
    std::string attrib;
    ASSERT_EQ(testsupport::run("getfattr --only-values -n user.briskplat.attrib '" + (dir_ / "Moved").string() + "'", &attrib), 0);
    EXPECT_EQ(attrib, "0x00000010");
}

TEST(PlatformModules, LoadOnlyByAbsolutePath) {
    // The system loader would find this bare name on its search path; the call must refuse it
    // before that search.
    EXPECT_EQ(LoadLibraryW(u"libc.so.6"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LoadLibraryW(u"\\no\\such\\module.so"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    WCHAR folder[260];
    ASSERT_GT(BpModuleFolderOf(reinterpret_cast<const void*>(&LoadLibraryW), folder, 260), 0u);
    EXPECT_EQ(folder[0], u'\\');
    CRITICAL_SECTION cs{};
    InitializeCriticalSection(&cs);
    // A lock that is not recursive would hang at the second enter. Each enter needs its own leave
    // before the section is deleted.
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // recursive: the owner enters again
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

}  // namespace
