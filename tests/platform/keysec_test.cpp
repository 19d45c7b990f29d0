// Registry key security (owners and access lists kept with the hive, checked for the calling
// account) and the hive's held saves (one save when the last key holding them closes, at
// RegFlushKey and at the end of the process; nothing lost).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "briskplat.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char16_t* admin = u"S-1-5-21-7-8-9-500";
constexpr const char16_t* alice = u"S-1-5-21-7-8-9-1001";

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A machine of its own for each test: its hive is opened fresh.
struct Machine {
    fs::path dir;
    fs::path hive_file;
    Machine(const std::string& name, const std::string& hive)
        : dir(testsupport::work_dir() / "platform" / ("keysec-" + name)),
          hive_file(dir / "root/Windows/System32/config/SOFTWARE") {
        fs::remove_all(dir);
        fs::create_directories(hive_file.parent_path());
        std::ofstream(dir / "accounts") << "account S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                           "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                           "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
        std::ofstream(dir / "machine") << "root " << (dir / "root").string() << "\n";
        std::ofstream(hive_file) << hive;
        setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
        EXPECT_EQ(BpLoadAccounts((dir / "accounts").c_str()), ERROR_SUCCESS);
        EXPECT_TRUE(BpSetThreadIdentity(admin));
    }
    ~Machine() {
        BpSetThreadIdentity(nullptr);
        unsetenv("BRISKPLAT_MACHINE");
    }
};

LONG open_key(const char16_t* path, uint32_t sam) {
    HKEY k = nullptr;
    const LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, sam, &k);
    if (e == ERROR_SUCCESS) RegCloseKey(k);
    return e;
}

// The key's access list as GetNamedSecurityInfoW gives it, through a merge of nothing.
std::string list_text(const char16_t* object) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(object, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return "error";
    // The text sits right after the block's two words.
    const auto* text = reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(dacl) + 8);
    std::string out;
    for (; *text; ++text) out += char(*text);
    LocalFree(sd);
    return out;
}

DWORD grant(const char16_t* object, const char16_t* trustee, DWORD rights, ACCESS_MODE mode = GRANT_ACCESS) {
    PACL old_acl = nullptr, new_acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD e = GetNamedSecurityInfoW(object, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                                    nullptr, &sd);
    if (e != ERROR_SUCCESS) return e;
    EXPLICIT_ACCESS_W entry{};
    std::u16string name = trustee;
    BuildExplicitAccessWithNameW(&entry, name.data(), rights, mode, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    e = SetEntriesInAclW(1, &entry, old_acl, &new_acl);
    if (e == ERROR_SUCCESS)
        e = SetNamedSecurityInfoW(object, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl, nullptr);
    LocalFree(new_acl);
    LocalFree(sd);
    return e;
}

const char guarded_hive[] =
    "[SYSTEM\\\\Enum\\\\Dev]\n"
    "@security = \"O:BAD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)\"\n"
    "\"FriendlyName\" = \"Scanner\"\n"
    "[SYSTEM\\\\Enum\\\\Dev\\\\Sub]\n"
    "\"V\" = dword:1\n"
    "[SYSTEM\\\\Enum\\\\Owned]\n"
    "@security = \"O:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)\"\n"
    "[SOFTWARE\\\\Plain]\n"
    "\"V\" = dword:1\n";

}  // namespace

TEST(KeySecurity, ProtectedKeyIsRefusedUntilGrantedAndTheGrantIsKept) {
    Machine m("grant", guarded_hive);
    // The Administrators own it and may read it, nothing more; its subkey inherits that.
    EXPECT_EQ(open_key(u"SYSTEM\\Enum\\Dev", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(open_key(u"SYSTEM\\Enum\\Dev", KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_key(u"SYSTEM\\Enum\\Dev\\Sub", KEY_SET_VALUE), ERROR_ACCESS_DENIED);
    HKEY made = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Enum\\Dev\\New", KEY_ALL_ACCESS, &made), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Enum\\Dev"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_key(u"SYSTEM\\Enum\\Dev\\Sub", KEY_READ), ERROR_SUCCESS);  // nothing was deleted

    // Inherited entries are marked; the owner may write the list though no entry lets him.
    EXPECT_EQ(list_text(u"MACHINE\\SYSTEM\\Enum\\Dev\\Sub"),
              "D:(A;CIID;0x000F003F;;;S-1-5-18)(A;CIID;0x00020019;;;S-1-5-32-544)");
    ASSERT_EQ(grant(u"MACHINE\\SYSTEM\\Enum\\Dev", u"Administrators", GENERIC_ALL), ERROR_SUCCESS);
    EXPECT_EQ(list_text(u"MACHINE\\SYSTEM\\Enum\\Dev"),
              "D:P(A;CI;0x000F003F;;;S-1-5-18)(A;CI;0x00020019;;;S-1-5-32-544)(A;OICI;0x10000000;;;S-1-5-32-544)");
    EXPECT_EQ(open_key(u"SYSTEM\\Enum\\Dev\\Sub", KEY_ALL_ACCESS), ERROR_SUCCESS);

    // The list is in the file, and another reader of it is bound by it too.
    EXPECT_NE(read_file(m.hive_file).find("@security = \"O:S-1-5-32-544D:P(A;CI;0x000F003F;;;S-1-5-18)"), std::string::npos);
    HKEY again = nullptr, sub = nullptr;
    ASSERT_EQ(BpRegOpenHive(m.hive_file.c_str(), &again), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(again, u"SYSTEM\\Enum\\Dev\\Sub", KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    ASSERT_TRUE(BpSetThreadIdentity(alice));
    EXPECT_EQ(RegOpenKeyExW(again, u"SYSTEM\\Enum\\Dev", KEY_READ, &sub), ERROR_ACCESS_DENIED);  // no entry for her
    ASSERT_TRUE(BpSetThreadIdentity(admin));
    RegCloseKey(again);

    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Enum\\Dev"), ERROR_SUCCESS);
    EXPECT_EQ(open_key(u"SYSTEM\\Enum\\Dev", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST(KeySecurity, OwnersDenialsAndThePlainRule) {
    Machine m("owners", guarded_hive);
    // Owned by SYSTEM: the Administrators can neither change its list nor delete it.
    EXPECT_EQ(grant(u"MACHINE\\SYSTEM\\Enum\\Owned", u"Administrators", GENERIC_ALL), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Enum\\Owned"), ERROR_ACCESS_DENIED);

    // A key under no list: the plain rule, written as a list; alice may not change it.
    EXPECT_EQ(list_text(u"MACHINE\\SOFTWARE\\Plain"), "D:(A;CI;0x000F003F;;;S-1-5-32-544)(A;CI;0x00020019;;;S-1-1-0)");
    ASSERT_TRUE(BpSetThreadIdentity(alice));
    EXPECT_EQ(grant(u"MACHINE\\SOFTWARE\\Plain", u"CURRENT_USER", GENERIC_ALL), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(BpSetThreadIdentity(admin));
    // A denial comes first and outweighs the Administrators' full access.
    ASSERT_EQ(grant(u"MACHINE\\SOFTWARE\\Plain", u"BUILTIN\\Administrators", 0x00010000u, DENY_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(list_text(u"MACHINE\\SOFTWARE\\Plain").rfind("D:(D;OICI;0x00010000;;;S-1-5-32-544)", 0), 0u);
    EXPECT_EQ(open_key(u"SOFTWARE\\Plain", KEY_SET_VALUE), ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Plain"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(grant(u"MACHINE\\SOFTWARE\\Plain", u"Administrators", 0, REVOKE_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(list_text(u"MACHINE\\SOFTWARE\\Plain"), "D:(A;CI;0x00020019;;;S-1-1-0)");
    EXPECT_EQ(open_key(u"SOFTWARE\\Plain", KEY_SET_VALUE), ERROR_ACCESS_DENIED);
}

TEST(KeySecurity, BadNamesListsAndTrusteesAreRefused) {
    Machine m("refusals", guarded_hive);
    PACL dacl = nullptr, merged = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    struct Row {
        const char16_t* name;
        SE_OBJECT_TYPE type;
        DWORD error;
    } rows[] = {
        {u"MACHINE\\SOFTWARE\\Missing", SE_REGISTRY_KEY, ERROR_FILE_NOT_FOUND},
        {u"CLASSES_ROOT\\CLSID", SE_REGISTRY_KEY, ERROR_FILE_NOT_FOUND},
        {u"USERS\\.DEFAULT", SE_REGISTRY_KEY, ERROR_FILE_NOT_FOUND},
        {u"ELSEWHERE\\SOFTWARE", SE_REGISTRY_KEY, ERROR_INVALID_PARAMETER},
        {u"C:\\Windows", SE_FILE_OBJECT, ERROR_NOT_SUPPORTED},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(GetNamedSecurityInfoW(r.name, r.type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
                  r.error);
        EXPECT_EQ(sd, nullptr);
        EXPECT_EQ(dacl, nullptr);
    }
    ASSERT_EQ(GetNamedSecurityInfoW(u"MACHINE\\SOFTWARE\\Plain", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    EXPLICIT_ACCESS_W entry{};
    std::u16string nobody = u"nobody";
    BuildExplicitAccessWithNameW(&entry, nobody.data(), GENERIC_ALL, GRANT_ACCESS, 0);
    EXPECT_EQ(SetEntriesInAclW(1, &entry, dacl, &merged), DWORD(ERROR_NONE_MAPPED));
    EXPECT_EQ(merged, nullptr);
    // A null list would open the key to everyone: refused.
    EXPECT_EQ(SetNamedSecurityInfoW(u"MACHINE\\SOFTWARE\\Plain", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr),
              DWORD(ERROR_INVALID_PARAMETER));
    LocalFree(sd);

    // A hive file with a malformed descriptor is refused whole.
    for (const char* bad : {"[A]\n@security = \"D:(A;CI;KA;;;nobody)\"\n", "[A]\n@security = \"D:(X;;KA;;;BA)\"\n",
                            "@security = \"D:\"\n", "[A]\n@security = \"D:\"\n@security = \"D:\"\n"}) {
        std::ofstream(m.dir / "bad") << bad;
        HKEY root = nullptr;
        EXPECT_EQ(BpRegOpenHive((m.dir / "bad").c_str(), &root), ERROR_INVALID_PARAMETER) << bad;
    }
}

TEST(RegistryHeldSaves, ChangesAreSavedTogetherAndNothingIsLost) {
    Machine m("held", "[SOFTWARE\\\\Held]\n\"A\" = dword:1\n");
    HKEY k = nullptr, plain = nullptr;
    EXPECT_EQ(BpRegHoldChanges(HKEY_LOCAL_MACHINE), ERROR_INVALID_HANDLE);  // never closed: would hold forever
    // Without a hold every change is in the file when its call returns.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Held", KEY_ALL_ACCESS, &plain), ERROR_SUCCESS);
    const uint32_t one = 1;
    ASSERT_EQ(RegSetValueExW(plain, u"P", REG_DWORD, reinterpret_cast<const uint8_t*>(&one), 4), ERROR_SUCCESS);
    const std::string before = read_file(m.hive_file);
    EXPECT_NE(before.find("\"P\" = dword:1"), std::string::npos);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Held", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(BpRegHoldChanges(k), ERROR_SUCCESS);
    ASSERT_EQ(BpRegHoldChanges(k), ERROR_SUCCESS);  // counted once
    for (uint32_t n = 2; n <= 4; ++n)
        ASSERT_EQ(RegSetValueExW(k, n == 2 ? u"B" : n == 3 ? u"C" : u"D", REG_DWORD,
                                 reinterpret_cast<const uint8_t*>(&n), 4),
                  ERROR_SUCCESS);
    EXPECT_EQ(read_file(m.hive_file), before);  // held while the key is open
    // Another hive read from the file in this process sees them.
    HKEY other = nullptr, held = nullptr;
    ASSERT_EQ(BpRegOpenHive(m.hive_file.c_str(), &other), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegOpenKeyExW(other, u"SOFTWARE\\Held", KEY_READ, &held), ERROR_SUCCESS);
    RegQueryInfoKeyW(held, nullptr, &values);
    EXPECT_EQ(values, 5u);
    RegCloseKey(held);
    RegCloseKey(other);
    EXPECT_EQ(RegDeleteValueW(k, u"A"), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(k), ERROR_SUCCESS);
    EXPECT_EQ(read_file(m.hive_file).find("\"A\""), std::string::npos);
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(k, u"Sub", KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(read_file(m.hive_file).find("Held\\Sub"), std::string::npos);
    EXPECT_EQ(RegCloseKey(plain), ERROR_SUCCESS);  // holds nothing back
    EXPECT_EQ(read_file(m.hive_file).find("Held\\Sub"), std::string::npos);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);  // the last key holding them: saved
    EXPECT_NE(read_file(m.hive_file).find("[SOFTWARE\\Held\\Sub]"), std::string::npos);
    EXPECT_FALSE(fs::exists(m.hive_file.string() + ".new"));

    // A program that ends with its key still open loses nothing.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static HKEY open_key_left = nullptr;
        const uint32_t nine = 9;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Held", KEY_ALL_ACCESS, &open_key_left) != ERROR_SUCCESS ||
            BpRegHoldChanges(open_key_left) != ERROR_SUCCESS ||
            RegSetValueExW(open_key_left, u"Last", REG_DWORD, reinterpret_cast<const uint8_t*>(&nine), 4) != ERROR_SUCCESS)
            _exit(2);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(read_file(m.hive_file).find("\"Last\" = dword:9"), std::string::npos);
}
