// RegistryKey and the batch of value maps over a briskplat hive: the stored forms (judged
// by the raw layer and by a Python reader of the hive file), defaults against existing
// empty values, ownership, key operations, and batches read in one layer call.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "orvelexception.h"
#include "registrykey.h"
#include "scanpurge_test_text.h"
#include "testsupport.h"

using scanpurge_test::u8;

namespace {

// The last field puts the account in S-1-5-32-544, the built-in Administrators group. SetUp takes
// on this identity before it opens anything, and it is what allows KEY_ALL_ACCESS and the writes
// in these tests.
const char accounts[] =
    "computer OrvelPC\n"
    "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n";

// High nibble first, two digits a byte: 0x2a gives "2a" and an empty buffer gives "". The unsigned
// loop variable keeps c >> 4 within 0 to 15 for bytes above 0x7f.
std::string hex(const ByteBuffer& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
}

// Gives each test a fresh hive, an administrator's identity and two open keys. Members are
// destroyed in reverse order, so key_ and root_ release their handles before dir_ goes. TearDown
// runs ahead of that, so the handles are released after the identity has been cleared.
class Registry : public ::testing::Test {
protected:
    // The steps depend on each other: the accounts are loaded, then the thread takes an identity
    // from them, then the hive is opened under it. Each temporary ofstream closes at the end of
    // its statement, so the file is complete when the next call reads it. A failed ASSERT here
    // makes gtest skip the test body, so tests may use key_ unchecked.
    void SetUp() override {
        std::ofstream(dir_ / "accounts") << accounts;
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
        // Sub has no section of its own and exists just as the parent in the path of Deep.
        // Settings therefore starts with one value and one subkey, the counts that KeyOperations
        // relies on.
        std::ofstream(hive_file()) << "[Settings]\n\"Old\" = dword:7\n[Settings\\Sub\\Deep]\n\"Leaf\" = \"x\"\n";
        HKEY root = nullptr;
        ASSERT_EQ(BpRegOpenHive(hive_file().c_str(), &root), ERROR_SUCCESS);
        // The flag true hands the handle to root_; the fixture does not close it by itself.
        root_ = std::make_unique<RegistryKey>(root, true);
        key_ = RegistryKey::OpenRegistryKey(*root_, u"Settings", KEY_ALL_ACCESS);
        ASSERT_TRUE(key_);
    }
    // The identity belongs to the thread and not to the fixture, so it would otherwise carry over
    // into the next test.
    void TearDown() override { BpSetThreadIdentity(nullptr); }

    std::string hive_file() const { return (dir_ / "hive").string(); }

    // The raw type and bytes of a value as the layer gives them.
    std::pair<DWORD, std::string> raw(const WCHAR* name) const {
        // size goes in as the room available and comes back as the number of bytes stored, so the
        // result covers exactly the value. A failed query gives the type 0xFFFFFFFF, which keeps
        // it apart from an existing empty value: that one has its real type and "". A value above
        // 64 bytes would count as failed too.
        DWORD type = 0, size = 64;
        uint8_t data[64];
        if (RegQueryValueExW(key_->GetHkey(), name, &type, data, &size) != ERROR_SUCCESS) return {0xFFFFFFFFu, ""};
        return {type, hex(ByteBuffer(data, size))};
    }

    testsupport::TempDir dir_;
    std::unique_ptr<RegistryKey> root_;
    std::unique_ptr<RegistryKey> key_;
};

// One typed write and the raw form expected from it. The write goes through RegistryKey while the
// check goes through raw(), so a mistake shared by a writer and its reader cannot hide.
struct StoredCase {
    const char* what;
    std::function<void(RegistryKey&)> write;
    DWORD type;
    const char* bytes;
};

TEST_F(Registry, TypedWritersStoreTheirForms) {
    // All rows write the same value V, so each one must also replace the type and length left by
    // the row before. Numbers are stored low byte first: 0x12345678 becomes 78 56 34 12, and -2,
    // which is 0xfffffffe, becomes fe ff ff ff. The text "ab" takes four bytes of UTF-16, with no
    // 0000 after it.
    const StoredCase cases[] = {
        {"bool true", [](RegistryKey& k) { k.SetBooleanValue(u"V", true); }, REG_BINARY, "01"},
        {"bool false", [](RegistryKey& k) { k.SetBooleanValue(u"V", false); }, REG_BINARY, "00"},
        {"long", [](RegistryKey& k) { k.SetLongValue(u"V", 0x12345678); }, REG_DWORD, "78563412"},
        {"negative long", [](RegistryKey& k) { k.SetLongValue(u"V", -2); }, REG_DWORD, "feffffff"},
        {"string, no terminator", [](RegistryKey& k) { k.SetStringValue(u"V", u"ab"); }, REG_SZ, "61006200"},
        {"empty string: no bytes", [](RegistryKey& k) { k.SetStringValue(u"V", u""); }, REG_SZ, ""},
        {"bytes", [](RegistryKey& k) { k.SetBytesValue(u"V", ByteBuffer{1, 0, 255}); }, REG_BINARY, "0100ff"},
        {"no bytes", [](RegistryKey& k) { k.SetBytesValue(u"V", ByteBuffer()); }, REG_BINARY, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.write(*key_);
        const auto got = raw(u"V");
        EXPECT_EQ(got.first, c.type);
        EXPECT_EQ(got.second, c.bytes);
    }
}

// Each reader must return its default for a missing value and the stored content for an existing
// one, even when that content is empty. The defaults differ from the expected content wherever the
// two have to be told apart.
TEST_F(Registry, ReadersTellEmptyValuesFromMissingOnes) {
    key_->SetStringValue(u"Name", u"Gr\u00fc\u00dfe");
    key_->SetStringValue(u"Empty", u"");
    key_->SetBytesValue(u"NoBytes", ByteBuffer());
    key_->SetBooleanValue(u"Flag", true);
    key_->SetLongValue(u"Count", 42);

    EXPECT_EQ(u8(key_->GetStringValue(u"Name", u"d")), u8(u"Gr\u00fc\u00dfe"));
    EXPECT_EQ(u8(key_->GetStringValue(u"Empty", u"default")), "");  // exists: not the default
    EXPECT_TRUE(key_->DoesValueExist(u"Empty"));
    EXPECT_EQ(u8(key_->GetStringValue(u"Missing", u"default")), "default");
    EXPECT_EQ(key_->GetBytesValue(u"NoBytes", ByteBuffer{9}), ByteBuffer());
    EXPECT_EQ(key_->GetBytesValue(u"Missing", ByteBuffer{9}), ByteBuffer{9});
    EXPECT_TRUE(key_->GetBooleanValue(u"Flag", false));
    EXPECT_EQ(key_->GetLongValue(u"Count", 0), 42);
    EXPECT_EQ(key_->GetLongValue(u"Old", 0), 7);  // the hive file's own dword
    // A value too short for its reader gives the default, not a throw.
    EXPECT_EQ(key_->GetLongValue(u"Flag", -1), -1);
    EXPECT_FALSE(key_->GetBooleanValue(u"NoBytes", false));

    // The buffer starts with two bytes so that the check after the failed read shows GetValue
    // emptying it, not leaving old data behind.
    ByteBuffer data{1, 2};
    EXPECT_FALSE(key_->GetValue(u"Missing", data));
    EXPECT_TRUE(data.empty());
    // An existing empty value leaves the buffer just as a missing one does; the return value alone
    // tells them apart.
    EXPECT_TRUE(key_->GetValue(u"NoBytes", data));
    EXPECT_TRUE(data.empty());
    // The hive's own terminated text loses its terminator on the way in.
    auto deep = RegistryKey::OpenRegistryKey(*key_, u"Sub\\Deep", KEY_READ);
    ASSERT_TRUE(deep);
    EXPECT_EQ(u8(deep->GetStringValue(u"Leaf", u"")), "x");
}

// The hive file is parsed by another process while key_ is still open, so the writes must have
// reached the file without any close or flush by the test.
TEST_F(Registry, PythonReaderOfTheHiveSeesUnterminatedText) {
    key_->SetStringValue(u"Name", u"ab");
    key_->SetStringValue(u"Empty", u"");
    key_->SetBytesValue(u"Blob", ByteBuffer{0xde, 0xad});
    const std::string support = (testsupport::source_dir() / "tests" / "support").string();
    std::string out;
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"import sys; sys.path.insert(0, '" + support +
                                   "'); import hive; print(hive.parse('" + hive_file() +
                                   "')['Settings'])\"",
                               &out),
              0);
    // Each entry is name, type number and bytes in hex: 4 is REG_DWORD, 1 is REG_SZ and 3 is
    // REG_BINARY. The hive's own value comes first and the new ones follow in the order they were
    // written.
    EXPECT_EQ(out,
              "[['Old', 4, '07000000'], ['Name', 1, '61006200'], ['Empty', 1, ''], ['Blob', 3, 'dead']]\n");
}

// Works in both directions across processes: the tool reads what key_ wrote, then adds a key that
// a later run of the tool must find in the file.
TEST_F(Registry, WinregToolSeesAndChangesTheHive) {
    key_->SetStringValue(u"Name", u"ab");
    key_->SetBytesValue(u"Blob", ByteBuffer{0xde, 0xad});
    const std::string tool = WINREG_PATH;
    std::string out;
    EXPECT_EQ(testsupport::run(tool + " query " + hive_file() + " Settings Name", &out), 0);
    EXPECT_EQ(out, "REG_SZ (unterminated) ab\n");
    out.clear();
    // The tool is a process of its own and does not inherit the thread identity from SetUp, so it
    // is given the accounts file and the SID. The backslash is escaped twice, for C++ and for the
    // shell: four in the source, two in the command, one in the argument Settings\New.
    EXPECT_EQ(testsupport::run(tool + " set -a " + (dir_ / "accounts").string() + " -u S-1-5-21-7-8-9-500 " +
                                   hive_file() + " Settings\\\\New Count dword 0x10"),
              0);
    // The 0x10 written above is shown in decimal as 16. The new key is listed after the one from
    // the hive file, and Sub, which holds no values, gets no section.
    EXPECT_EQ(testsupport::run(tool + " dump " + hive_file(), &out), 0);
    EXPECT_EQ(out,
              "[Settings]\n\"Old\" REG_DWORD 7\n\"Name\" REG_SZ (unterminated) ab\n\"Blob\" REG_BINARY de,ad\n"
              "[Settings\\Sub\\Deep]\n\"Leaf\" REG_SZ x\n[Settings\\New]\n\"Count\" REG_DWORD 16\n");
    // Without an administrator's identity the write is refused.
    EXPECT_EQ(testsupport::run(tool + " set " + hive_file() + " Settings X sz y 2>/dev/null"), 1);
    // The text 1z is not hex. No identity is given here either, yet the exit code is 2 and not 1,
    // so bad data is reported ahead of the refusal.
    EXPECT_EQ(testsupport::run(tool + " set " + hive_file() + " Settings X hex 1z 2>/dev/null"), 2);
}

// KEY_SET_VALUE gives no right to query. A refused query does not prove that a value is absent, so
// DoesValueExist answers true even for a name that was not written, while the readers treat the
// same refusal as having no data.
TEST_F(Registry, AccessDeniedCountsAsExisting) {
    auto write_only = RegistryKey::OpenRegistryKey(*root_, u"Settings", KEY_SET_VALUE);
    ASSERT_TRUE(write_only);
    EXPECT_TRUE(write_only->DoesValueExist(u"Nothing"));
    ByteBuffer data;
    EXPECT_FALSE(write_only->GetValue(u"Old", data));
    // Old holds 7, so the answer 3 is the default and shows that nothing was read.
    EXPECT_EQ(write_only->GetLongValue(u"Old", 3), 3);
    // A null handle makes the calls below fail quietly: false from GetValue and a count of 0, with
    // no exception.
    RegistryKey none(nullptr, false);
    EXPECT_FALSE(none.IsKeyValid());
    EXPECT_FALSE(none.GetValue(u"Old", data));  // invalid handle
    EXPECT_EQ(none.GetCountOfValues(), 0u);
}

// CreateRegistryKey has two ways to report the same failure. The overload with an error text
// returns null and fills the text; the one without it returns the key by value and has to throw.
TEST_F(Registry, OpenAndCreateFailures) {
    EXPECT_EQ(RegistryKey::OpenRegistryKey(*key_, u"NoSuchKey", KEY_READ), nullptr);
    auto read_only = RegistryKey::OpenRegistryKey(*root_, u"Settings", KEY_READ);
    ASSERT_TRUE(read_only);
    // Starts with old text to show that a failure replaces it. The successful call further down
    // must then leave it empty, so a caller may reuse one string.
    CYString error(u"stale");
    EXPECT_EQ(RegistryKey::CreateRegistryKey(*read_only, u"New", KEY_ALL_ACCESS, error, false), nullptr);
    EXPECT_EQ(u8(error), "RegCreateKeyEx(New) failed! GetLastError() = 5/0x5: Access is denied.\r\n");
    try {
        // FAIL() leaves the test function, and the handler takes nothing but
        // ExceptionRegistryRequest, so neither a missing throw nor a throw of another type can
        // pass for the expected one.
        RegistryKey made = RegistryKey::CreateRegistryKey(*read_only, u"New", KEY_ALL_ACCESS, false);
        FAIL() << "created under a read-only key";
    } catch (const ExceptionRegistryRequest& e) {
        EXPECT_EQ(u8(e.GetExceptionTypeByNumericCode()), "001:000");
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "RegistryKey::CreateRegistryKey");
        EXPECT_EQ(u8(e.GetExceptionMesage()), "");
    }
    // Neither New nor Deeper exists yet, so one call has to create both levels. The lookup after
    // it uses lower case, as key names ignore case.
    auto made = RegistryKey::CreateRegistryKey(*key_, u"New\\Deeper", KEY_ALL_ACCESS, error, false);
    ASSERT_TRUE(made);
    EXPECT_EQ(u8(error), "");
    EXPECT_TRUE(RegistryKey::OpenRegistryKey(*key_, u"new\\deeper", KEY_READ));
}

TEST_F(Registry, VolatileKeysStayOutOfTheFile) {
    CYString error;
    // The last argument makes the key volatile. It works like any other key through its handle and
    // differs in what reaches the hive file.
    RegistryKey session = RegistryKey::CreateRegistryKey(*key_, u"Session", KEY_ALL_ACCESS, true);
    session.SetLongValue(u"Pid", 5);
    EXPECT_EQ(session.GetLongValue(u"Pid", 0), 5);
    // A lasting key below a volatile one would be lost: refused.
    EXPECT_EQ(RegistryKey::CreateRegistryKey(session, u"Lasting", KEY_ALL_ACCESS, error, false), nullptr);
    EXPECT_NE(u8(error).find("RegCreateKeyEx(Lasting) failed!"), std::string::npos);
    // Written after the volatile key and its value exist, so the file saved for this write would
    // contain Session and Pid if they were not left out.
    key_->SetLongValue(u"Saved", 1);
    std::ifstream in(hive_file());
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("\"Saved\""), std::string::npos);
    EXPECT_EQ(saved.find("Session"), std::string::npos);
    EXPECT_EQ(saved.find("Pid"), std::string::npos);
}

// One handle passes through opened, target and other, and at each moment a single one of them has
// the duty to close it. A copy or an assignment moves that duty to the receiver, although the
// source goes on showing the same handle.
TEST_F(Registry, OwnershipMovesWithCopies) {
    auto opened = RegistryKey::OpenRegistryKey(*key_, u"Sub", KEY_READ);
    ASSERT_TRUE(opened);
    const HKEY handle = opened->GetHkey();
    RegistryKey target(*opened);
    EXPECT_EQ(opened->GetHkey(), handle);  // the source keeps the handle...
    opened.reset();                        // ...but not the key: it does not close it
    // Counting Deep proves that the handle is still open. Had opened kept the ownership, the reset
    // above would have closed it under target.
    EXPECT_EQ(target.GetCountOfSubKeys(), 1u);
    RegistryKey other(nullptr, false);
    // After the assignment other is the owner, and target keeps a handle that it must not close.
    other = target;
    // The reference makes the assignment below a true self-assignment. If the operator closed its
    // own key before copying, the count taken afterwards would fail.
    RegistryKey& same = other;
    other = same;  // assignment to itself changes nothing
    // The temporary dies at the end of this statement. The member call is needed:
    // RegistryKey(target); alone would declare a new variable named target.
    RegistryKey(target).GetHkey();  // a temporary copy of a non-owner closes nothing
    EXPECT_EQ(other.GetCountOfSubKeys(), 1u);
    // Assigning over an owner closes its key first (the leak checker sees no handle left).
    other = RegistryKey(nullptr, false);
    EXPECT_FALSE(other.IsKeyValid());
}

TEST_F(Registry, KeyOperations) {
    key_->SetLongValue(u"A", 1);
    std::vector<CYString> names;
    key_->EnumValueNames(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(u8(names[0]), "Old");
    EXPECT_EQ(u8(names[1]), "A");
    EXPECT_EQ(key_->GetCountOfValues(), 2u);
    // names still holds the two value names from above, so a size of 1 also shows that the call
    // replaces the list and does not append to it.
    key_->EnumKeyNames(names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(u8(names[0]), "Sub");

    EXPECT_EQ(key_->DeleteKey(u"Sub"), ERROR_ACCESS_DENIED);  // has a subkey
    RegistryKey copy = RegistryKey::CreateRegistryKey(*root_, u"Copy", KEY_ALL_ACCESS, false);
    // The contents of Sub are copied and not Sub itself, so Deep lands directly below Copy and is
    // opened there without the Sub part.
    EXPECT_EQ(copy.CopyKeyAndSubkeysFrom(key_->GetHkey(), u"Sub"), ERROR_SUCCESS);
    auto leaf = RegistryKey::OpenRegistryKey(copy, u"Deep", KEY_READ);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(u8(leaf->GetStringValue(u"Leaf", u"")), "x");
    EXPECT_EQ(key_->DeleteKeyAndSubkeys(u"Sub"), ERROR_SUCCESS);
    EXPECT_EQ(key_->GetCountOfSubKeys(), 0u);
    EXPECT_EQ(key_->DeleteKeyAndSubkeys(u"Sub"), ERROR_FILE_NOT_FOUND);
    // Deep has no subkeys, so the plain DeleteKey is enough, even though leaf still holds an open
    // handle on it.
    EXPECT_EQ(copy.DeleteKey(u"Deep"), ERROR_SUCCESS);
    // A handle on a deleted key stays safe to use: the layer's answer is a failure.
    EXPECT_THROW(leaf->GetStringValue(u"Leaf", u"gone"), ExceptionRegistryRequest);
    EXPECT_EQ(leaf->GetCountOfValues(), 0u);
    EXPECT_EQ(key_->DeleteValue(u"A"), ERROR_SUCCESS);
    EXPECT_EQ(key_->DeleteValue(u"A"), ERROR_FILE_NOT_FOUND);
}

// A rename is a read, a write under the new name and a removal of the old one, in an order that
// loses no data when a step fails.
TEST_F(Registry, RenameValueKeepsTypeAndData) {
    key_->SetBytesValue(u"From", ByteBuffer{7, 8});
    EXPECT_TRUE(key_->RenameValue(u"From", u"To"));
    EXPECT_FALSE(key_->DoesValueExist(u"From"));
    EXPECT_EQ(raw(u"To"), std::make_pair(DWORD(REG_BINARY), std::string("0708")));
    // The failed read must end the rename before anything is written, or an empty Made would
    // appear.
    EXPECT_FALSE(key_->RenameValue(u"Missing", u"Made"));
    EXPECT_FALSE(key_->DoesValueExist(u"Made"));
    auto read_only = RegistryKey::OpenRegistryKey(*root_, u"Settings", KEY_READ);
    // Reading To succeeds with KEY_READ but writing Other does not, so To must not be removed.
    EXPECT_FALSE(read_only->RenameValue(u"To", u"Other"));  // the write fails
    EXPECT_TRUE(key_->DoesValueExist(u"To"));
}

// ---- Batches -------------------------------------------------------------------------

struct Settings {
    // These initial values serve as the defaults that EnsureAllValuesExist writes. Tests that read
    // start from other values, so that an untouched field can be recognised.
    bool flag = true;
    LONG count = 5;
    CYString name = u"default";
    ByteBuffer blob{1, 2};
};

// The batch keeps the addresses of the fields: reads store through them and writes take the
// current content from them. The Settings object must therefore outlive the batch and stay in
// place.
void add_all(RegistryMultiValueOperations& batch, Settings& s) {
    batch.AddBooleanValueToOperateOn(u"Flag", &s.flag);
    batch.AddLongValueToOperateOn(u"Count", &s.count);
    batch.AddStringValueToOperateOn(u"Name", &s.name);
    batch.AddBytesValueToOperateOn(u"Blob", &s.blob);
}

TEST_F(Registry, BatchFillsDefaultsThenReadsBack) {
    key_->SetLongValue(u"Count", 99);  // already there: kept
    Settings s;
    RegistryMultiValueOperations batch;
    add_all(batch, s);
    // An entry with no variable behind it is dropped, so neither the fill nor a read touches a
    // null pointer.
    batch.AddLongValueToOperateOn(u"Ignored", nullptr);
    batch.EnsureAllValuesExist(*key_);
    EXPECT_EQ(key_->GetLongValue(u"Count", 0), 99);
    EXPECT_TRUE(key_->GetBooleanValue(u"Flag", false));
    EXPECT_EQ(u8(key_->GetStringValue(u"Name", u"")), "default");
    EXPECT_FALSE(key_->DoesValueExist(u"Ignored"));

    // Each field differs from what the hive now holds, so the matches below can come from nothing
    // but the read.
    Settings read{false, 0, u"", {}};
    RegistryMultiValueOperations reader;
    add_all(reader, read);
    reader.ReadAllFromRegistry(*key_);
    EXPECT_TRUE(read.flag);
    EXPECT_EQ(read.count, 99);
    EXPECT_EQ(u8(read.name), "default");
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(read.blob, (ByteBuffer{1, 2}));

    read.count = 3;
    read.name = u"";
    // Unlike EnsureAllValuesExist, this replaces existing values: Count goes from 99 to 3, and the
    // empty name is stored as a REG_SZ of no bytes.
    reader.WriteAllToRegistry(*key_);
    EXPECT_EQ(key_->GetLongValue(u"Count", 0), 3);
    EXPECT_EQ(raw(u"Name"), std::make_pair(DWORD(REG_SZ), std::string()));
    // The variable is given other text first, so an empty result shows that the read really stored
    // the empty value.
    read.name = u"x";
    reader.ReadAllFromRegistry(*key_);
    EXPECT_EQ(u8(read.name), "");  // an empty value reads as empty, not as missing
}

TEST_F(Registry, BatchLeavesMismatchedAndMissingValuesAlone) {
    key_->SetLongValue(u"Flag", 1);        // a dword under a bool map
    key_->SetBooleanValue(u"Count", true);  // a byte under a long map
    key_->SetLongValue(u"Name", 1);
    // Flag, Count and Name have the wrong type for their maps and Blob does not exist. The read
    // must not throw, and each field has to keep the content given here.
    Settings s{false, 17, u"kept", {9}};
    RegistryMultiValueOperations batch;
    add_all(batch, s);  // Blob is missing altogether
    batch.ReadAllFromRegistry(*key_);
    EXPECT_FALSE(s.flag);
    EXPECT_EQ(s.count, 17);
    EXPECT_EQ(u8(s.name), "kept");
    EXPECT_EQ(s.blob, ByteBuffer{9});
}

TEST_F(Registry, BatchReadIsAllOrNothing) {
    Settings s{false, 17, u"kept", {9}};
    // Count exists with 1, so the 17 found after the exception shows that no field was filled
    // before the failure.
    key_->SetLongValue(u"Count", 1);
    RegistryMultiValueOperations batch;
    add_all(batch, s);
    auto write_only = RegistryKey::OpenRegistryKey(*root_, u"Settings", KEY_SET_VALUE);
    try {
        batch.ReadAllFromRegistry(*write_only);
        FAIL() << "read without query access";
    } catch (const ExceptionRegistryRequest& e) {
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "RegistryKey::QueryMultipleValues");
    }
    EXPECT_EQ(s.count, 17);
    EXPECT_EQ(u8(s.name), "kept");
}

TEST_F(Registry, HundredValuesInOneLayerCall) {
    // Sized to the full capacity before any address is taken. The batch stores &values[i], and
    // growing the vector later could leave those pointers dangling.
    std::vector<LONG> values(RegistryMultiValueOperations::m_scMaximumValues);
    RegistryMultiValueOperations batch;
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = LONG(i);
        batch.AddLongValueToOperateOn(CYString(u"V") + CYString(std::to_string(i).c_str()), &values[i]);
    }
    batch.EnsureAllValuesExist(*key_);
    // The values in the hive are 0 to 99, so -1 marks a variable that the read missed.
    for (LONG& v : values) v = -1;
    // The counter is not reset between reads, so the test compares differences and not totals.
    long before = BpRegQueryMultipleValuesCalls();
    batch.ReadAllFromRegistry(*key_);
    // The first call finds the buffer too small and the second one fetches the data.
    EXPECT_EQ(BpRegQueryMultipleValuesCalls() - before, 2);  // the buffer grows once
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], LONG(i));
    before = BpRegQueryMultipleValuesCalls();
    batch.ReadAllFromRegistry(*key_);
    EXPECT_EQ(BpRegQueryMultipleValuesCalls() - before, 1);  // the kept buffer fits

    LONG extra = 0;
    try {
        // V0 to V99 fill the batch, so this name is one too many and has to be refused without
        // disturbing the hundred entries already there.
        batch.AddLongValueToOperateOn(u"V100", &extra);
        FAIL() << "a 101st value was taken";
    } catch (const ExceptionRegistryRequest& e) {
        EXPECT_EQ(u8(e.GetExceptionTypeByNumericCode()), "001:000");
    }
    before = BpRegQueryMultipleValuesCalls();
    batch.ReadAllFromRegistry(*key_);  // the batch is whole after the refusal
    EXPECT_EQ(BpRegQueryMultipleValuesCalls() - before, 1);
    // With nothing to ask for, the layer must not be called at all.
    RegistryMultiValueOperations empty;
    before = BpRegQueryMultipleValuesCalls();
    empty.ReadAllFromRegistry(*key_);
    EXPECT_EQ(BpRegQueryMultipleValuesCalls(), before);
}

TEST(RegistryDataMap, EntryDebugStrings) {
    const unsigned char dword[] = {0x2a, 0, 0, 0};
    // The units are h, i, a terminator and x. With length 8 the text ends at the terminator,
    // giving "hi". Length 3 holds one whole unit and half of the next, giving "h".
    const unsigned char text[] = {'h', 0, 'i', 0, 0, 0, 'x', 0};
    const unsigned char one[] = {1};
    struct Row {
        DWORD type;
        const void* data;
        DWORD length;
        const char* expect;
    };
    // REG_BINARY is shown as a bool taken from its data, and with no bytes it counts as false.
    // REG_NONE comes with a null pointer, which must not be read. Types 7 and 11 have a name but
    // no interpretation, while 9 gets neither.
    const Row rows[] = {
        {REG_DWORD, dword, 4, "name:N type:REG_DWORD len:4 data:42"},
        {REG_SZ, text, 8, "name:N type:REG_SZ len:8 data:hi"},
        {REG_SZ, text, 3, "name:N type:REG_SZ len:3 data:h"},
        {REG_BINARY, one, 1, "name:N type:REG_BINARY len:1 data:true"},
        {REG_BINARY, one, 0, "name:N type:REG_BINARY len:0 data:false"},
        {REG_NONE, nullptr, 0, "name:N type:REG_NONE len:0 data:<Interpretation not implemented!>"},
        {7, one, 1, "name:N type:REG_MULTI_SZ len:1 data:<Interpretation not implemented!>"},
        {11, one, 1, "name:N type:REG_QWORD len:1 data:<Interpretation not implemented!>"},
        {9, one, 1, "name:N type:<Unknown Type!> len:1 data:<Interpretation not implemented!>"},
    };
    for (const Row& r : rows) {
        // The entry carries the data's address as an integer and does not own the data, so the
        // arrays above must stay alive while the string is made.
        const value_entW entry{u"N", r.length, reinterpret_cast<uintptr_t>(r.data), r.type};
        EXPECT_EQ(u8(RegistryDataMap::GetValueEntryDebugString(entry)), r.expect);
    }
}

}  // namespace
