// User over a fake machine: registry paths, typed values in the user's and the machine's
// hives, reads that give their defaults without throwing or making keys, stores refused for
// want of rights, folders with and without the shell's library, the temporary file, names
// and the administrator test per identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bptokens.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"
#include "user.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;
using scanpurge_test::u8;

namespace {

// These two identifiers have to match the account lines written in SetUp, because the thread's
// identity is chosen by them.
constexpr const WCHAR* alice = u"S-1-5-21-7-8-9-1001";
constexpr const WCHAR* bob = u"S-1-5-21-7-8-9-1002";

// Reads the bytes as they are, with no line-end translation. A file that cannot be opened gives an
// empty string and no error.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test starts as alice, an ordinary user, on a machine where bob is also an administrator.
// Tests change the thread's identity to compare what each of them may do.
class UserData : public scanpurge_test::MachineTest {
protected:
    // The order matters: the hive and accounts files are written first, then the settings that
    // name the accounts file, then both are loaded, and only then is an identity taken from them.
    void SetUp() override {
        MakeMachine("user");
        fs::create_directories(root_ / "Temp");
        // The printer driver's key of the machine: everyone reads, administrators make and write.
        std::ofstream(root_ / "Windows" / "System32" / "config" / "SOFTWARE")
            << "[Software\\Orvel\\PrinterDriver]\n@security = \"O:BAD:P(A;CI;KA;;;BA)(A;CI;KR;;;WD)\"\n";
        // The list at the end of each line holds the groups. Both users belong to S-1-5-32-545,
        // the Users group, and bob alone also to S-1-5-32-544, the Administrators. The stream is a
        // temporary, so the file is closed when the statement ends, before it is loaded.
        std::ofstream(root_ / "accounts") << "computer ORVELPC\n"
                                             "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
                                             "account S-1-5-21-7-8-9-1002 bob ORVELPC S-1-5-32-545,S-1-5-32-544\n";
        machine("");
        // A new machine file at the same path: the process takes it in place of the last run's.
        ASSERT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
        ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(alice));
    }
    void TearDown() override {
        // The identity belongs to the thread and would outlast the test, so it is dropped before
        // the machine is taken down.
        BpSetThreadIdentity(nullptr);
        MachineTest::TearDown();
    }
    // Passes the version, accounts and user lines each time and puts the given lines after them,
    // so a test states only what differs, such as a library that is absent.
    void machine(const std::string& lines) {
        settings("version 6.1.7601\naccounts " + (root_ / "accounts").string() + "\nuser S-1-5-21-7-8-9-1001\n" +
                 lines);
    }
    fs::path user_hive() const { return root_ / "Users" / "Default" / "NTUSER.DAT"; }
};

// The flag inserts the version folder V5.0 between the base and the caller's path. An empty path
// leaves the base with its closing backslash, ready for a name to be appended.
TEST_F(UserData, RegistryPaths) {
    User u;
    EXPECT_EQ(u8(u.BuildRegistryPath(CYString(u"Settings"), true)), "Software\\Orvel\\PrinterDriver\\V5.0\\Settings");
    EXPECT_EQ(u8(u.BuildRegistryPath(CYString(u"Settings"), false)), "Software\\Orvel\\PrinterDriver\\Settings");
    EXPECT_EQ(u8(u.BuildRegistryPath(CYString(), false)), "Software\\Orvel\\PrinterDriver\\");
    EXPECT_EQ(u8(User::GetUserBasePathFromRegistry(true)), "Software\\Orvel\\PrinterDriver\\V5.0\\");
}

TEST_F(UserData, UserHiveValuesRoundTripAndMissingOnesGiveDefaults) {
    User u;  // an application: the user's own hive
    const CYString path(u"Settings");
    u.StoreUserDataStringInRegistry(path, CYString(u"Name"), false, CYString(u"Orvel"), true);
    // A negative number shows that the sign survives being stored and read back.
    u.StoreUserDataLongInRegistry(path, CYString(u"Count"), false, -7, true);
    u.StoreUserDataBooleanInRegistry(path, CYString(u"On"), false, true, true);
    const ByteBuffer bytes = ByteBuffer::createFromLongValue(0x01020304);
    u.StoreUserDataBytesInRegistry(path, CYString(u"Blob"), false, bytes, true);
    EXPECT_EQ(u8(u.GetUserDataStringFromRegistry(path, CYString(u"Name"), CYString(u"none"), true)), "Orvel");
    EXPECT_EQ(u.GetUserDataLongFromRegistry(path, CYString(u"Count"), 5, true), -7);
    EXPECT_TRUE(u.GetUserDataBooleanFromRegistry(path, CYString(u"On"), false, true));
    EXPECT_EQ(u.GetUserDataBytesFromRegistry(path, CYString(u"Blob"), ByteBuffer(), true), bytes);
    EXPECT_TRUE(u.DoesUserDataExistInRegistry(path, CYString(u"Name"), true));
    // The unversioned branch is another key; missing values give the defaults.
    EXPECT_EQ(u8(u.GetUserDataStringFromRegistry(path, CYString(u"Name"), CYString(u"none"), false)), "none");
    EXPECT_EQ(u.GetUserDataLongFromRegistry(path, CYString(u"Missing"), 5, true), 5);
    // Asked once with each default, so a reader that always answered the same would fail one of
    // the two.
    EXPECT_FALSE(u.GetUserDataBooleanFromRegistry(path, CYString(u"Missing"), false, true));
    EXPECT_TRUE(u.GetUserDataBooleanFromRegistry(path, CYString(u"Missing"), true, true));
    // The file is the user's hive, judged by its text.
    EXPECT_NE(file_text(user_hive()).find("[Software\\Orvel\\PrinterDriver\\V5.0\\Settings]"), std::string::npos);

    std::vector<CYString> names;
    u.EnumUserValueNames(path, names, true);
    // Name, Count, On and Blob.
    EXPECT_EQ(names.size(), 4u);
    u.DeleteUserDataInRegistry(path, CYString(u"Count"), true);
    // The vector still holds the four earlier names, so getting three shows that the call replaces
    // the contents and does not append.
    u.EnumUserValueNames(path, names, true);
    EXPECT_EQ(names.size(), 3u);
    // Storing a value makes the keys on its path, so Sub comes into being here without a call of
    // its own.
    u.StoreUserDataLongInRegistry(CYString(u"Settings\\Sub"), CYString(u"X"), false, 1, true);
    u.EnumUserKeyNames(path, names, true);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(u8(names[0]), "Sub");
    // The value goes first and then the key, which leaves Settings with no subkeys.
    u.DeleteUserDataInRegistry(CYString(u"Settings\\Sub"), CYString(u"X"), true);
    u.DeleteUserKeyInRegistry(CYString(u"Settings\\Sub"), true);
    u.EnumUserKeyNames(path, names, true);
    EXPECT_TRUE(names.empty());
}

TEST_F(UserData, ExistenceTestCreatesNothing) {
    User u;
    // Makes the Settings key and the hive's text, so there is something to compare. The two
    // questions then cover a key that does not exist and an existing key without the value.
    u.StoreUserDataLongInRegistry(CYString(u"Settings"), CYString(u"A"), false, 1, false);
    const std::string before = file_text(user_hive());
    EXPECT_FALSE(u.DoesUserDataExistInRegistry(CYString(u"Nowhere\\Deeper"), CYString(u"A"), false));
    EXPECT_FALSE(u.DoesUserDataExistInRegistry(CYString(u"Settings"), CYString(u"B"), false));
    EXPECT_EQ(file_text(user_hive()), before);
}

TEST_F(UserData, MachineHiveNeedsRightsToWriteAndReadsGiveDefaults) {
    User u;
    const CYString path(u"Machine");
    // alice is no administrator: the machine's key cannot be made.
    try {
        u.StoreDataStringInHklmRegistry(path, CYString(u"Name"), false, CYString(u"x"), false);
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionUserFailure& e) {
        // Only the code at the front is compared, since whatever follows the second colon is not
        // fixed by this test.
        EXPECT_EQ(u8(e.GetExceptionIdentifierForUserDisplay()).substr(0, 8), "014:000:");
        EXPECT_TRUE(e.GetExceptionMesage().IsEmpty());
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "User::StoreDataStringInHklmRegistry");
    }
    EXPECT_THROW(u.StoreDataLongInHklmRegistry(path, CYString(u"N"), false, 3, false), ExceptionUserFailure);
    // Reads of a key that cannot be made give their defaults, without throwing.
    EXPECT_EQ(u8(u.GetDataStringFromHklmRegistry(path, CYString(u"Name"), CYString(u"dflt"), false)), "dflt");
    EXPECT_EQ(u.GetDataLongFromHklmRegistry(path, CYString(u"N"), 9, false), 9);
    // Given this root, the calls named for the user work on the machine's hive, and a read there
    // still falls back to its default.
    User machine_as_user(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(u8(machine_as_user.GetUserDataStringFromRegistry(path, CYString(u"Name"), CYString(u"d"), false)), "d");
    std::vector<CYString> names;
    // Listing is stricter than reading: with no default to return, a key that cannot be had is an
    // exception.
    EXPECT_THROW(machine_as_user.EnumUserValueNames(path, names, false), ExceptionUserFailure);
    // bob is: the same calls go through.
    ASSERT_TRUE(BpSetThreadIdentity(bob));
    // The User object is the one alice used, so rights are judged at the time of each call and not
    // when the object is made.
    u.StoreDataStringInHklmRegistry(path, CYString(u"Name"), false, CYString(u"x"), false);
    u.StoreDataLongInHklmRegistry(path, CYString(u"N"), false, 3, false);
    EXPECT_EQ(u8(u.GetDataStringFromHklmRegistry(path, CYString(u"Name"), CYString(u"dflt"), false)), "x");
    EXPECT_EQ(u.GetDataLongFromHklmRegistry(path, CYString(u"N"), 9, false), 3);
}

TEST_F(UserData, FoldersAndTheTemporaryFile) {
    User u;
    EXPECT_EQ(u8(u.GetPersonalFolder()), u8(bs(root_ / "Users" / "Default" / "Documents")));
    EXPECT_EQ(u8(u.GetUserApplicationDirectory()), u8(bs(root_ / "Users" / "Default" / "AppData" / "Roaming")));
    EXPECT_EQ(u8(u.GetUserProfileDirectory()), u8(bs(root_ / "Users" / "Default")));
    // Takes away the libraries behind the folder lookups. The personal folder then has a
    // substitute, but the profile folder has none and throws.
    machine("absent ShFolder.dll,userenv.dll\n");
    EXPECT_EQ(u8(u.GetPersonalFolder()), u8(bs(root_ / "Windows")));  // no shell library: the Windows folder
    try {
        u.GetUserProfileDirectory();
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionUserFailure& e) {
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "User::GetUserProfileDirectory");
    }

    const CYString temp = u.GetTempFileNameW();
    ASSERT_FALSE(temp.IsEmpty());
    // The part after the last backslash, the file name alone.
    const std::string name = u8(temp).substr(u8(temp).rfind('\\') + 1);
    // The system takes the first three characters of the prefix "TDTMP", as Windows does.
    EXPECT_EQ(name.substr(0, 3), "TDT");
    char posix[4096];
    ASSERT_TRUE(BpPosixPath(temp, posix, sizeof posix));
    // The call makes the file as well as naming it, so it already exists and is empty.
    EXPECT_TRUE(fs::is_regular_file(posix));
    EXPECT_EQ(fs::file_size(posix), 0u);
    char folder[4096];
    ASSERT_TRUE(BpPosixPath(u.GetTempFolderPath(), folder, sizeof folder));
    // Both sides are made canonical, because the same folder may be spelled in different ways in
    // the two answers.
    EXPECT_EQ(fs::canonical(fs::path(posix).parent_path()), fs::canonical(folder));
    EXPECT_NE(u.GetTempFileNameW().Compare(temp), 0);  // a new file each time
}

TEST_F(UserData, NamesAndAdministratorsPerIdentity) {
    User u;
    EXPECT_EQ(u8(User::GetFullComputerName()), "ORVELPC");
    // Filled with other text, so success has to overwrite it.
    CYString name(u"stale");
    EXPECT_TRUE(u.GetCurrentUserName(name));
    EXPECT_EQ(u8(name), "alice");
    EXPECT_EQ(u8(u.GetUserNameW()), "alice");
    EXPECT_FALSE(u.IsUserAdmin());
    ASSERT_TRUE(BpSetThreadIdentity(bob));
    EXPECT_TRUE(u.IsUserAdmin());
    // Without an identity of its own the thread no longer counts as bob, and the administrator's
    // answer goes with it.
    BpSetThreadIdentity(nullptr);
    EXPECT_FALSE(u.IsUserAdmin());
    machine("absent netapi32.dll\n");
    // On failure the name is emptied, so the "alice" left from the earlier call cannot pass for an
    // answer.
    EXPECT_FALSE(u.GetCurrentUserName(name));
    EXPECT_TRUE(name.IsEmpty());
    EXPECT_TRUE(u.GetUserNameW().IsEmpty());
}

}  // namespace
