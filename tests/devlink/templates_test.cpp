// A user's templates through the device table: the default template, saving and deleting
// templates in the user's Templates folder, and publishing them through the test publisher
// to devsim's template store, where each published template is compared byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

namespace {

// These SIDs repeat the rows of the accounts file that SetUp writes, so a change here must be made
// there too. admin is in S-1-5-32-544, the built-in Administrators group; alice and bob are in
// S-1-5-32-545, plain Users.
const char16_t kAdmin[] = u"S-1-5-21-7-8-9-500";
const char16_t kAlice[] = u"S-1-5-21-7-8-9-1001";
const char16_t kBob[] = u"S-1-5-21-7-8-9-1002";

// Binary mode keeps line ends untouched for the byte for byte comparisons. A file that cannot be
// opened reads as an empty string, so an equality check proves a file exists only when the other
// side is known to hold text.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A UTF-16 unit takes at most three bytes of UTF-8 (a surrogate pair takes four for its two
// units), and one more byte leaves room for a terminator. The string is then cut to the count the
// conversion returns.
std::string utf8(const WCHAR* s) {
    std::string out(BpWcsLen(s) * 3 + 1, '\0');
    out.resize(BpWideToUtf8(s, out.data(), out.size()));
    return out;
}

// Turns a host path into one with backslashes. With escaped set each separator becomes two
// characters, as a quoted value in the hive text needs: /tmp/a gives \\tmp\\a.
std::string backslashes(const fs::path& p, bool escaped) {
    std::string out;
    for (char c : p.string()) out += c == '/' ? (escaped ? "\\\\" : "\\") : std::string(1, c);
    return out;
}

// Each test gets its own folder, accounts and hosts file, and runs as alice until it changes the
// thread's identity. The device itself is made only by start(), so a test can choose the hive
// values first; the helpers that use table_ or sim_ need that call before them.
class TemplatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::work_dir() / "templates" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Leftovers of an earlier run must go first: copy_file without options fails when its
        // target exists, and old templates would upset the checks for empty folders.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "filing");
        fs::create_directories(dir_ / "base");
        fs::copy_file(testsupport::source_dir() / "tests/fixtures/sil/default.qtp", dir_ / "base" / "default.qtp");
        // The unnamed stream is closed at the end of this statement, so the whole text is on disk
        // before BpLoadAccounts reads it. The hosts and hive files are written the same way.
        std::ofstream(dir_ / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                            "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                            "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
                                            "account S-1-5-21-7-8-9-1002 bob ORVELPC S-1-5-32-545\n";
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(kAlice));
        setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_DIR, 1);
        // Ties the hive's HostName, scanner-t, to the address on which start() runs DevSim; the
        // two addresses must stay the same.
        std::ofstream(dir_ / "hosts") << "127.0.0.41 scanner-t\n";
        setenv("BRISKPLAT_HOSTS", (dir_ / "hosts").c_str(), 1);
    }
    // Runs after a failed assertion too, so each handle is checked before it is released. The
    // table goes before the registry key it was made from, and that key before its root.
    void TearDown() override {
        if (table_ != nullptr) ReleaseDeviceInterface(table_);
        if (key_ != nullptr) RegCloseKey(key_);
        if (root_ != nullptr) RegCloseKey(root_);
        BpSetThreadIdentity(nullptr);
        unsetenv("BRISKPLAT_HOSTS");
        unsetenv("TESTPUB_HTTP_PORT");
    }

    // The device, with devsim's template store on scanner-t unless extra says otherwise.
    DeviceInterface* start(const std::string& extra = "\"Publisher\" = \"tmplpub\"\n", bool store = true) {
        if (store) {
            sim_ = std::make_unique<testsupport::DevSim>(dir_, "127.0.0.41", "", 60, true);
            if (!sim_->running()) return nullptr;
            // The port is known only once DevSim runs, and it is put in the environment before the
            // table is made.
            setenv("TESTPUB_HTTP_PORT", std::to_string(sim_->http_port()).c_str(), 1);
        }
        // The text of extra lands inside the DeviceData section, so its values belong to that key.
        // It must end with a newline, or the Destinations header would join its last line.
        std::ofstream(dir_ / "hive") << "[Dev]\n\"FriendlyName\" = \"Scanner T\"\n[Dev\\DeviceData]\n"
                                        "\"HostName\" = \"scanner-t\"\n\"FilingPath\" = \""
                                     << backslashes(dir_ / "filing", true) << "\"\n\"TemplatePath\" = \""
                                     << backslashes(dir_ / "base", true) << "\"\n\"ShareName\" = \"scans\"\n"
                                     << extra << "[Dev\\DeviceData\\Destinations]\n\"A\" = dword:0\n\"B\" = dword:1\n"
                                     << "\"C\" = dword:2\n";
        // EXPECT is used here because ASSERT returns without a value and so cannot be used in a
        // function that returns a pointer.
        EXPECT_EQ(BpRegOpenHive((dir_ / "hive").c_str(), &root_), ERROR_SUCCESS);
        EXPECT_EQ(RegOpenKeyExW(root_, u"Dev", KEY_READ, &key_), ERROR_SUCCESS);
        table_ = InitDeviceInterface(key_);
        return table_;
    }
    // The user's folder is the account name and the computer name joined by an underscore, both as
    // the accounts file gives them.
    fs::path templates() const { return dir_ / "filing" / "alice_OrvelPC" / "Templates"; }
    fs::path stored(const std::string& name) const { return sim_->store() / (name + ".qtp"); }
    // Keeps the requests to the template store, in order, from all that DevSim logged; a line
    // looks like "http PUT Invoice.qtp 201". Needs a start() with the store.
    std::vector<std::string> http() const {
        std::vector<std::string> lines;
        for (const auto& l : sim_->requests())
            if (l.rfind("http ", 0) == 0) lines.push_back(l);
        return lines;
    }

    // The default template owned by alice, with a few choices made.
    TicketInfo* alice_ticket(const char16_t* name) {
        // The caller owns the returned record and gives it back through FreeTicketItem, which
        // frees its strings too. So a string replaced here is freed first and its successor comes
        // from SysAllocString. The owner needs no freeing, since the default template has none.
        TicketInfo* t = nullptr;
        EXPECT_EQ(table_->GetDefaultTicketItem(table_->hDevice, &t), S_OK);
        if (t == nullptr) return nullptr;
        SysFreeString(t->bstrTicketName);
        t->bstrTicketName = SysAllocString(name);
        t->bstrOwnerSID = SysAllocString(kAlice);
        // Properties are found by ID rather than by position, and the unused rows with ID 0 match
        // nothing.
        for (uint32_t i = 0; i < t->lNumProps; ++i) {
            DeviceProperty& p = t->pProps[i];
            if (p.dwPropID == 38921) p.pvCurrentValue.u.lVal = 1;   // to be cleared by the save
            if (p.dwPropID == 38936) p.pvCurrentValue.u.lVal = 2;   // EMAIL
            if (p.dwPropID == 38943) {
                SysFreeString(p.pvCurrentValue.u.bstrVal);
                p.pvCurrentValue.u.bstrVal = SysAllocString(u"Monthly invoice");
            }
        }
        return t;
    }
    // The calling thread's identity is checked against the ticket's owner, so the result depends
    // on the last BpSetThreadIdentity as well as on the arguments.
    HRESULT save(const char16_t* name, TicketInfo* t) { return table_->SaveTicketItem(table_->hDevice, name, t); }

    fs::path dir_;
    HKEY root_ = nullptr, key_ = nullptr;
    DeviceInterface* table_ = nullptr;
    std::unique_ptr<testsupport::DevSim> sim_;
};

TEST_F(TemplatesTest, DefaultTemplate) {
    // No DevSim is started here, so stored() and http() must not be used in this test. The text
    // given also replaces the default one, which leaves the device without a publisher.
    ASSERT_NE(start("\"AuthenticationType\" = dword:1\n", false), nullptr);
    TicketInfo* t = nullptr;
    ASSERT_EQ(table_->GetDefaultTicketItem(table_->hDevice, &t), S_OK);
    EXPECT_EQ(t->iSize, 24u);
    EXPECT_EQ(utf8(t->bstrTicketName), "DEFAULT");
    EXPECT_EQ(t->bstrOwnerSID, nullptr);
    ASSERT_EQ(t->lNumProps, 35u);
    // The order matters as well as the set: the checks below index the rows by position, so p[16]
    // is 38936 and p[12] is 38924. The 28 known rows are followed by 7 with ID 0, which makes 35.
    const uint32_t ids[28] = {4103,  38933, 6147,  38917, 38920, 38918, 38925, 38926, 38927, 38929,
                              38928, 38931, 38924, 38932, 38930, 38921, 38936, 38949, 38937, 38938,
                              38953, 38939, 38940, 38941, 38942, 38943, 38944, 38952};
    for (uint32_t i = 0; i < 28; ++i) EXPECT_EQ(t->pProps[i].dwPropID, ids[i]) << i;
    for (uint32_t i = 28; i < 35; ++i) EXPECT_EQ(t->pProps[i].dwPropID, 0u) << i;
    const DeviceProperty* p = t->pProps;
    EXPECT_EQ(p[6].bstrPropName, nullptr);
    EXPECT_EQ(p[6].wpi.lAccessFlags, 11u);
    EXPECT_EQ(utf8(p[9].pvCurrentValue.u.bstrVal), "scans");
    EXPECT_EQ(utf8(p[10].pvCurrentValue.u.bstrVal), "filing");
    EXPECT_EQ(utf8(p[11].pvCurrentValue.u.bstrVal), "DOC");
    EXPECT_EQ(p[12].pvCurrentValue.u.lVal, 1);  // the device's authentication mode
    EXPECT_EQ(p[14].pvCurrentValue.u.lVal, 1);  // job log on
    EXPECT_EQ(p[16].wpi.ValidVal.List.cNumList, 3);  // from "Destinations"
    EXPECT_EQ(p[17].wpi.ValidVal.List.cNumList, 0);  // no "Previews": an empty list
    EXPECT_EQ(p[19].wpi.ValidVal.List.cNumList, 5);
    EXPECT_EQ(p[19].wpi.ValidVal.List.pList[1], 3);
    EXPECT_EQ(utf8(p[21].bstrPropName), "Folder Destination Path");
    table_->FreeTicketItem(table_->hDevice, t);
}

TEST_F(TemplatesTest, SavedTemplatesReachTheDevice) {
    ASSERT_NE(start(), nullptr);
    // Makes alice active and creates her Templates folder; a save for a user who is not active is
    // refused.
    ASSERT_EQ(table_->CreateUser(table_->hDevice, kAlice), S_OK);
    TicketInfo* t = alice_ticket(u"Invoice");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(save(u"Invoice", t), S_OK);
    // The caller's record is as it was given.
    for (uint32_t i = 0; i < t->lNumProps; ++i) {
        if (t->pProps[i].dwPropID == 38921) {
            EXPECT_EQ(t->pProps[i].pvCurrentValue.u.lVal, 1);
        }
        if (t->pProps[i].dwPropID == 38928) {
            // The saved file holds the longer path filing\alice_OrvelPC\TempImage, so this shows
            // that the save filled it in without touching the caller's record.
            EXPECT_EQ(utf8(t->pProps[i].pvCurrentValue.u.bstrVal), "filing");
        }
    }
    const std::string file = read_text(templates() / "Invoice.qtp");
    // The four backslashes in the DocumentPath literal are two in the file, where the template's
    // own quoting doubles each one.
    for (const char* expect : {"string JobTemplateName = \"Invoice\";", "enum_confmethod ConfirmationMethod = PRINT;",
                               "string DocumentPath = \"filing\\\\alice_OrvelPC\\\\TempImage\";",
                               "string UserNetworkFilingLoginName = \"alice\";", "string RepositoryVolume = \"scans\";",
                               "* string PCDestType = \"EMAIL\";", "* string PCEmailSubject = \"Monthly invoice\";",
                               "#The base of every new template"})
        EXPECT_NE(file.find(expect), std::string::npos) << expect << "\n" << file;
    // The searches above have shown that the local file is not empty, so equality here means the
    // device really holds a copy.
    EXPECT_EQ(read_text(stored("Invoice")), file);

    // A second save replaces the file and the device's copy.
    for (uint32_t i = 0; i < t->lNumProps; ++i)
        if (t->pProps[i].dwPropID == 38943) {
            SysFreeString(t->pProps[i].pvCurrentValue.u.bstrVal);
            t->pProps[i].pvCurrentValue.u.bstrVal = SysAllocString(u"Quarterly");
        }
    ASSERT_EQ(save(u"Invoice", t), S_OK);
    const std::string again = read_text(templates() / "Invoice.qtp");
    EXPECT_NE(again.find("\"Quarterly\""), std::string::npos);
    EXPECT_EQ(read_text(stored("Invoice")), again);
    // Each save asks for the template and then sends it. The first finds nothing (404) and creates
    // it (201); the second finds it (200) and replaces it (200). The log is read before the
    // delete, so it covers the two saves alone.
    const std::vector<std::string> expect_log = {"http GET Invoice.qtp 404", "http PUT Invoice.qtp 201",
                                                 "http GET Invoice.qtp 200", "http PUT Invoice.qtp 200"};
    EXPECT_EQ(http(), expect_log);

    ASSERT_EQ(table_->DeleteUserTicketItem(table_->hDevice, kAlice, u"Invoice"), S_OK);
    EXPECT_FALSE(fs::exists(templates() / "Invoice.qtp"));
    EXPECT_FALSE(fs::exists(stored("Invoice")));
    // Deleting what is not listed still deletes a file of the name; the device has none.
    std::ofstream(templates() / "Stray.qtp") << "x";
    // A negative HRESULT is a failure, and any failure code will do. The local file must be gone
    // even so.
    EXPECT_LT(table_->DeleteUserTicketItem(table_->hDevice, kAlice, u"Stray"), 0);
    EXPECT_FALSE(fs::exists(templates() / "Stray.qtp"));
    table_->FreeTicketItem(table_->hDevice, t);
}

TEST_F(TemplatesTest, RefusedNamesAndCallers) {
    ASSERT_NE(start(), nullptr);
    ASSERT_EQ(table_->CreateUser(table_->hDevice, kAlice), S_OK);
    TicketInfo* t = alice_ticket(u"x");
    // Every name is tried on both save and delete. Two full stops in a row are refused even inside
    // a name, as in "x..y", while single ones are allowed, as "a.b" shows in the next test.
    for (const char16_t* bad : {u"", u"..\\..\\evil", u"a/b", u"a:b", u"a*b", u"a?", u"a\"b", u"<a>", u"a|b", u"a\nb",
                                u"..", u"x..y"}) {
        EXPECT_EQ(save(bad, t), E_INVALIDARG) << utf8(bad);
        EXPECT_EQ(table_->DeleteUserTicketItem(table_->hDevice, kAlice, bad), E_INVALIDARG) << utf8(bad);
    }
    EXPECT_EQ(save(nullptr, t), E_INVALIDARG);
    EXPECT_EQ(save(u"x", nullptr), E_INVALIDARG);
    // A refusal must come before any effect: no request was sent, and both the user's folder and
    // the store are still empty.
    EXPECT_TRUE(http().empty());
    EXPECT_TRUE(fs::is_empty(templates()));
    EXPECT_TRUE(fs::is_empty(sim_->store()));

    // Bob may not act for alice; an administrator may.
    ASSERT_TRUE(BpSetThreadIdentity(kBob));
    // The name and the record are valid and alice is active, so only the caller can be the reason
    // for these refusals.
    EXPECT_EQ(save(u"x", t), E_ACCESSDENIED);
    EXPECT_EQ(table_->DeleteUserTicketItem(table_->hDevice, kAlice, u"x"), E_ACCESSDENIED);
    EXPECT_EQ(table_->IncrementReferenceCount(table_->hDevice, kAlice), E_ACCESSDENIED);
    EXPECT_EQ(table_->DeleteAllTemplates(table_->hDevice, kAlice), E_ACCESSDENIED);
    EXPECT_EQ(table_->RePublishAllTemplates(table_->hDevice, kAlice), E_ACCESSDENIED);
    EXPECT_TRUE(http().empty());
    ASSERT_TRUE(BpSetThreadIdentity(kAdmin));
    EXPECT_EQ(save(u"x", t), S_OK);
    // A user who is not active has no templates to save.
    SysFreeString(t->bstrOwnerSID);
    t->bstrOwnerSID = SysAllocString(kBob);
    // The caller is still the administrator, so access is not what fails: bob was never made
    // active by CreateUser.
    EXPECT_EQ(save(u"x", t), E_INVALIDARG);
    table_->FreeTicketItem(table_->hDevice, t);
}

TEST_F(TemplatesTest, StartingWorkPublishesEveryTemplate) {
    ASSERT_NE(start(), nullptr);
    ASSERT_EQ(table_->CreateUser(table_->hDevice, kAlice), S_OK);
    // Files made while the user was listed: a name with two full stops, an unreadable file
    // and one whose name no template may have.
    const std::string base = read_text(dir_ / "base" / "default.qtp");
    // These files are written straight into the folder, past SaveTicketItem, as plain copies of
    // the base. The store must therefore end up with exactly that text, with nothing filled in on
    // the way.
    std::ofstream(templates() / "a.b.qtp") << base;
    std::ofstream(templates() / "Second.qtp") << base;
    std::ofstream(templates() / "broken.qtp") << "[service orv_svc_scan] {";
    std::ofstream(templates() / "x..y.qtp") << base;
    // The last file read decides the result; the readable ones are published.
    const HRESULT hr = table_->IncrementReferenceCount(table_->hDevice, kAlice);
    // The order in which a folder is read is not fixed, so the result depends on whether
    // broken.qtp happens to come last.
    EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << std::hex << hr;
    EXPECT_EQ(read_text(stored("a.b")), base);
    EXPECT_EQ(read_text(stored("Second")), base);
    EXPECT_FALSE(fs::exists(stored("broken")));
    EXPECT_FALSE(fs::exists(stored("x..y")));
    // Would exist if the name of a.b.qtp were cut at its first full stop instead of at the
    // extension.
    EXPECT_FALSE(fs::exists(stored("a")));
    // With the unreadable file gone the result no longer depends on reading order. x..y.qtp stays,
    // and must neither fail the call nor cause a request.
    fs::remove(templates() / "broken.qtp");
    // Listed once however often the folder is read.
    const size_t before = http().size();
    EXPECT_EQ(table_->IncrementReferenceCount(table_->hDevice, kAlice), S_OK);
    // Listing the two templates again on the second read would give 8 requests instead of 4.
    EXPECT_EQ(http().size() - before, 4u);  // a GET and a PUT for each of the two
    EXPECT_EQ(table_->DecrementReferenceCount(table_->hDevice, kAlice), S_OK);
    // The caller is alice, yet the answer is not E_ACCESSDENIED: for a user who is not active,
    // E_INVALIDARG comes first.
    EXPECT_EQ(table_->IncrementReferenceCount(table_->hDevice, kBob), E_INVALIDARG);  // not active

    // The background task's logoff: every template leaves the device and the user the list.
    EXPECT_EQ(table_->DeleteAllTemplates(table_->hDevice, kAlice), S_OK);
    EXPECT_FALSE(fs::exists(stored("a.b")));
    EXPECT_FALSE(fs::exists(stored("Second")));
    // Only the device's copies are removed. The local files stay, and RePublishAllTemplates below
    // sends them again.
    EXPECT_TRUE(fs::exists(templates() / "Second.qtp"));
    EXPECT_EQ(devlink::device_of(table_)->active_users(), 0u);
    // RePublishAllTemplates makes the user active for the time it takes, then drops them.
    EXPECT_EQ(table_->RePublishAllTemplates(table_->hDevice, kAlice), S_OK);
    EXPECT_EQ(read_text(stored("Second")), base);
    EXPECT_EQ(devlink::device_of(table_)->active_users(), 0u);
    EXPECT_EQ(table_->DeleteAllTemplates(table_->hDevice, kAlice), S_OK);  // not active before
    EXPECT_EQ(devlink::device_of(table_)->active_users(), 0u);
    EXPECT_FALSE(fs::exists(stored("Second")));
}

TEST_F(TemplatesTest, SimulationAndNoPublisher) {
    // Two ways to have nothing to publish to: a publisher with NoDevice set, and no publisher at
    // all. DevSim runs in both, so that the empty request log proves nothing was sent.
    for (const char* extra : {"\"Publisher\" = \"tmplpub\"\n\"NoDevice\" = dword:1\n", ""}) {
        SCOPED_TRACE(extra);
        ASSERT_NE(start(extra), nullptr);
        ASSERT_EQ(table_->CreateUser(table_->hDevice, kAlice), S_OK);
        TicketInfo* t = alice_ticket(u"Invoice");
        // S_FALSE is a success code: the local work was done but nothing was published. SUCCEEDED
        // would not tell it from S_OK, hence the exact comparison.
        EXPECT_EQ(save(u"Invoice", t), S_FALSE);
        EXPECT_TRUE(fs::exists(templates() / "Invoice.qtp"));
        EXPECT_EQ(table_->IncrementReferenceCount(table_->hDevice, kAlice), S_FALSE);
        EXPECT_EQ(table_->DeleteUserTicketItem(table_->hDevice, kAlice, u"Invoice"), S_FALSE);
        EXPECT_FALSE(fs::exists(templates() / "Invoice.qtp"));
        EXPECT_EQ(table_->DeleteAllTemplates(table_->hDevice, kAlice), S_OK);
        EXPECT_EQ(devlink::device_of(table_)->active_users(), 0u);
        EXPECT_TRUE(http().empty());
        table_->FreeTicketItem(table_->hDevice, t);
        // start() overwrites the table and keys, so they are released here before the next pass.
        // They are set to null because TearDown would otherwise release them a second time after
        // the last pass.
        ReleaseDeviceInterface(table_);
        table_ = nullptr;
        RegCloseKey(key_);
        RegCloseKey(root_);
        key_ = root_ = nullptr;
        // Must come before the next start(): assigning to sim_ there builds the new DevSim before
        // the old one is destroyed, and both would want the same address.
        sim_.reset();
        // The second pass then begins without alice's folder, as the first did.
        fs::remove_all(dir_ / "filing" / "alice_OrvelPC");
    }
}

}  // namespace
