// Delivery over the installed devlink: delivered names and address lists as typed from
// their tables, the job log's delivery values, the copy of selected scans (cmp judges the
// bytes) with the shell's questions, the automatic delivery, and the e-mail send to an
// SMTP sink that Python's email parser reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "delivery.h"
#include "destination.h"
#include "devsim.h"
#include "leakcheck.h"
#include "machine.h"
#include "mailer.h"
#include "smtpsink.h"

using namespace clienttest;
using briskscanui::DeviceConnection;
using briskscanui::JobList;
using briskscanui::text_chars;
using briskscanui::UserTemplate;

extern char** environ;

namespace {

constexpr char kTwain[] = "Orvel Copperline/Pro TWAIN Scanner";

// Wraps a path in single quotes for the shell commands below, so blanks in it do no harm. The path
// itself must hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
std::u16string bs(const fs::path& p) { return testsupport::backslash_path(p); }

std::string sha256(const fs::path& file) {
    std::string out;
    FILE* p = popen(("sha256sum " + q(file)).c_str(), "r");
    if (p == nullptr) return out;
    char buf[65] = {};
    // The tool prints 64 hexadecimal digits before the file name. On a shorter read the result
    // stays empty and then matches no expected digest line.
    if (fread(buf, 1, 64, p) == 64) out = buf;
    pclose(p);
    return out;
}

// The message boxes, mail forms, job list and device connection are shared by the whole process,
// so the fixture clears them around each test. A test calls connect first, then put_scan, then
// list_all, because each builds on the one before.
class Delivery : public LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        BpResetMessageBoxes();
        BpResetMailForms();
    }
    void TearDown() override {
        // The pump is a local object of the test body and no longer exists here, so the timer must
        // let go of it before anything else runs.
        briskscanui::SetMessagePump(nullptr, nullptr);
        JobList::Destroy();
        // Existing is used instead of Instance so that a test which never connected does not
        // create a connection just to close it.
        if (DeviceConnection* c = DeviceConnection::Existing()) {
            EXPECT_EQ(c->CloseConnection(), S_OK);
        }
        BpResetMessageBoxes();
        BpResetMailForms();
        // The simulated machine goes only after the connection to it is closed, and the leak
        // check's own teardown comes last, when the test's objects are gone.
        machine_.reset();
        LeakChecked::TearDown();
    }
    // Builds a machine with one device, adds to its description and creates the job folder, all
    // before Connect is called. It also sets job_, which put_scan needs.
    void connect(const std::string& name) {
        machine_ = std::make_unique<Machine>(name, std::vector<DeviceSpec>{{"0000", kTwain, "R"}});
        std::ofstream(machine_->machine_file, std::ios::app) << "version 5.1.2600\n";
        job_ = machine_->filing("0000") / "alice_OrvelPC" / "Documents" / "job1.qsm";
        fs::create_directories(job_);
        ASSERT_EQ(DeviceConnection::Instance()->Connect(), S_OK);
    }
    // The scan is given to the test's user and its path is returned, so that tests can compare the
    // delivered bytes with it or check whether it is still on the device.
    fs::path put_scan(const std::string& name, const std::string& corpus_file) {
        fs::copy_file(testsupport::corpus_dir() / corpus_file, job_ / name);
        set_owner(job_ / name, kAlice);
        return job_ / name;
    }
    // Fills the list and selects every row.
    JobList* list_all() {
        // Called after the scans have been put in place, since the list is filled here once and
        // then selected as a whole.
        JobList* l = JobList::Instance();
        EXPECT_EQ(l->CreateJobListView(nullptr), 1);
        EXPECT_EQ(l->FillJobList(), 1);
        l->SelectAll();
        return l;
    }
    // The files left in the connection's private folder.
    size_t temp_files() const {
        // Needs a connection, as the pointer is not tested. An empty folder name means that none
        // is in use and counts as no files.
        const std::u16string& t = DeviceConnection::Existing()->temp_folder();
        if (t.empty()) return 0;
        std::string p = utf8(t.c_str());
        // The connection gives the path with backslashes, while std::filesystem on this host needs
        // slashes.
        std::replace(p.begin(), p.end(), '\\', '/');
        return size_t(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
    }
    std::unique_ptr<Machine> machine_;
    fs::path job_;
};

// The index counts the boxes since the last BpResetMessageBoxes, so after a test's first message
// the second is number 1.
std::string box_text(long i) {
    WCHAR text[512] = {};
    BpMessageBoxShown(i, text, 512, nullptr, 0, nullptr);
    return utf8(text);
}

}  // namespace

TEST(DeliveryNames, FilesAndAttachments) {
    struct Case {
        const char16_t* item;
        const char16_t* base;
        const char* path;
        const char* attachment;
    };
    // A typed base replaces everything before the first '_' or '.', and the rest of the item's
    // name is kept: "abc_12.pdf" with "Memo" splits at index 3 and gives "Memo" plus "_12.pdf". An
    // empty base keeps the whole name.
    const Case cases[] = {
        {u"abc_12.pdf", u"Memo", "C:\\Out\\Memo_12.pdf", "Memo_12.pdf"},
        {u"abc.tif", u"Memo", "C:\\Out\\Memo.tif", "Memo.tif"},
        {u"abc", u"Memo", "C:\\Out\\Memo", "Memo"},
        {u"abc_12.pdf", u"", "C:\\Out\\abc_12.pdf", "abc_12.pdf"},
        {u"a.b_c", u"Memo", "C:\\Out\\Memo.b_c", "Memo.b_c"},  // the first of '_' and '.'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.item) + " / " + utf8(c.base));
        WCHAR path[text_chars], name[text_chars];
        ASSERT_TRUE(briskscanui::BuildDestinationPath(c.item, c.base, u"C:\\Out", path));
        EXPECT_EQ(utf8(path), c.path);
        ASSERT_TRUE(briskscanui::BuildAttachmentName(c.item, c.base, name));
        EXPECT_EQ(utf8(name), c.attachment);
    }
    // A path past 259 units is refused, never cut into another name.
    WCHAR path[text_chars];
    // The folder has 3 + 250 = 253 units. With a backslash and "a.pdf" the path is 253 + 1 + 5 =
    // 259 and just fits; "abcdef.pdf" makes it 264.
    const std::u16string folder = u"C:\\" + std::u16string(250, u'f');
    EXPECT_TRUE(briskscanui::BuildDestinationPath(u"a.pdf", u"", folder.c_str(), path));
    EXPECT_FALSE(briskscanui::BuildDestinationPath(u"abcdef.pdf", u"", folder.c_str(), path));
    // A refusal also empties the output, so a caller that overlooks the result does not go on with
    // an earlier path.
    EXPECT_EQ(path[0], 0);
    // A name from the device that is no plain file name never becomes a path.
    for (const char16_t* n : {u"..\\evil.pdf", u"a/b.pdf", u"..", u"", u"..\\"}) {
        SCOPED_TRACE(utf8(n));
        EXPECT_FALSE(briskscanui::BuildDeliveryPath(n, u"", u"C:\\Out", path));
        EXPECT_EQ(path[0], 0);
    }
    // A name may start with two dots as long as it is not ".." itself and has no separator. Its
    // first dot is at index 0, so the whole name becomes the suffix.
    ASSERT_TRUE(briskscanui::BuildDeliveryPath(u"..x_1.pdf", u"Memo", u"C:\\Out", path));
    EXPECT_EQ(utf8(path), "C:\\Out\\Memo..x_1.pdf");  // the suffix starts at the first dot
}

TEST(DeliveryNames, ExampleLine) {
    struct Case {
        const char16_t* item;
        const char16_t* base;
        int selected;
        const char* label;
        const char* base_box;
    };
    // With no typed base the box offers the item's own stem, "abc" for "abc_12.pdf". With no item
    // name the label shows a placeholder, and a typed base is joined to it by an underscore.
    const Case cases[] = {
        {u"abc_12.pdf", u"", 1, "Example: abc_12.pdf", "abc"},
        {u"abc_12.pdf", u"Memo", 1, "Example: Memo_12.pdf", "Memo"},
        {u"", u"", 0, "Example: < File Name >", ""},
        {u"", u"Memo", 5, "Example: Memo_< File Name >", "Memo"},
        {u"abc", u"", 1, "Example: abc", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.item) + " / " + utf8(c.base) + " / " + std::to_string(c.selected));
        const auto line = briskscanui::MakeExampleLine(c.item, c.base, c.selected);
        EXPECT_EQ(utf8(line.label.c_str()), c.label);
        EXPECT_EQ(utf8(line.base_box.c_str()), c.base_box);
    }
}

TEST(DeliveryChecks, FirstFailingCheckShowsItsMessage) {
    // Stands in for rows whose folder column is null: a folder that surely exists, so that such a
    // row can fail only at one of the name checks.
    const fs::path folder = fs::temp_directory_path();
    struct Case {
        const char* what;
        const char16_t* name;
        const char16_t* base;
        bool email;
        const char16_t* to_or_folder;  // null: an existing folder
        const char* message;           // null: valid
    };
    // The last row breaks more than one rule and expects the profile name's message, which fixes
    // the order: the name is judged before the To field.
    const Case cases[] = {
        {"folder profile passes", u"Invoices 2", u"", false, nullptr, nullptr},
        {"the new-profile text as name", u"< New Saved Profile Name >", u"Memo", false, nullptr,
         "There are invalid characters in the Profile name field."},
        {"spaces only", u"   ", u"Memo", false, nullptr, "There are invalid characters in the Profile name field."},
        {"base with a separator", u"Mine", u"a\\b", false, nullptr, "There are invalid characters in the name field."},
        {"missing folder", u"Mine", u"Memo", false, u"C:\\no\\such", "The folder you specified is not valid."},
        {"e-mail passes", u"Mine", u"Memo", true, u"lee.kim", nullptr},
        {"no To", u"Mine", u"Memo", true, u"", "The email address you have entered is incorrect."},
        {"name before To", u"", u"", true, u"", "There are invalid characters in the Profile name field."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so that the count below covers this row alone.
        BpResetMessageBoxes();
        bool ok = false;
        if (c.email) {
            briskscanui::EmailProfile p{};
            BpWcsCopy(p.Name, text_chars, c.name);
            BpWcsCopy(p.AttachmentName, text_chars, c.base);
            BpWcsCopy(p.EmailTo, text_chars, c.to_or_folder);
            ok = briskscanui::ValidateEmailProfile(nullptr, p);
        } else {
            briskscanui::FolderProfile p{};
            BpWcsCopy(p.Name, text_chars, c.name);
            BpWcsCopy(p.DestinationFileName, text_chars, c.base);
            BpWcsCopy(p.Destination, text_chars, c.to_or_folder ? c.to_or_folder : bs(folder).c_str());
            ok = briskscanui::ValidateFolderProfile(nullptr, p);
        }
        EXPECT_EQ(ok, c.message == nullptr);
        // Exactly one box for a failing row shows that checking stops at the first fault; a valid
        // row shows none.
        ASSERT_EQ(BpMessageBoxCount(), c.message ? 1 : 0);
        if (c.message) {
            // rfind with position 0 is a test for a prefix, so the box may carry further text
            // after the sentence.
            EXPECT_EQ(box_text(0).rfind(c.message, 0), 0u) << box_text(0);
        }
    }
    BpResetMessageBoxes();
}

TEST(DeliveryNames, AddressLists) {
    struct Case {
        const char16_t* text;
        std::vector<std::string> entries;
    };
    // Both ';' and ',' separate entries. The short entries "ab", "a" and "b" before a separator
    // are dropped, but the last entry stays whatever its length, even "c" or an empty one. A blank
    // after a comma is kept as part of the entry.
    const Case cases[] = {
        {u"ab;lee.kim", {"lee.kim"}},
        {u"lee.kim;", {"lee.kim", ""}},
        {u"lee.kim, ann.roe", {"lee.kim", " ann.roe"}},
        {u"a,b;c", {"c"}},
        {u"lee.kim", {"lee.kim"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        std::vector<std::u16string> got;
        ASSERT_TRUE(briskscanui::SplitAddressList(c.text, &got));
        std::vector<std::string> as_utf8;
        for (const auto& g : got) as_utf8.push_back(utf8(g.c_str()));
        EXPECT_EQ(as_utf8, c.entries);
    }
    std::vector<std::u16string> got;
    // An empty text and a null one are refused, whereas a text that merely ends in a separator
    // gives an empty last entry.
    EXPECT_FALSE(briskscanui::SplitAddressList(u"", &got));
    EXPECT_FALSE(briskscanui::SplitAddressList(nullptr, &got));
    // Only the first 259 units are read.
    const std::u16string long_text = std::u16string(300, u'x');
    ASSERT_TRUE(briskscanui::SplitAddressList(long_text.c_str(), &got));
    // The 300 units hold no separator, so the cut at 259 shows as the length of the single entry.
    EXPECT_EQ(got.at(0).size(), 259u);
}

TEST_F(Delivery, JobLogValuesMustNameTheUsersTemplates) {
    connect("bsui-deliveryvalues");
    briskscanui::CProfileStore* store = briskscanui::CProfileStore::Instance();
    ASSERT_TRUE(store->OpenProfileKeys());
    // One template with one folder is saved; the rows below are judged against it alone.
    UserTemplate t{};
    BpWcsCopy(t.Name, text_chars, u"Invoices");
    BpWcsCopy(t.SaveTo, text_chars, u"C:\\Scans\\Invoices");
    ASSERT_TRUE(store->SaveTemplate(t.Name, t));
    struct Case {
        const char16_t* base;
        const char16_t* folder;
        bool allowed;
    };
    // The folder must equal a template's folder, not merely begin with it: the fifth row starts
    // with the saved text but climbs out of it and is refused. An empty base is allowed, because
    // the item's own name is then used.
    const Case cases[] = {
        {u"Memo", u"C:\\Scans\\Invoices", true},
        {u"", u"c:\\scans\\invoices\\", true},  // case and a closing backslash aside
        {u"..\\..\\Windows\\evil", u"C:\\Scans\\Invoices", false},
        {u"..", u"C:\\Scans\\Invoices", false},
        {u"Memo", u"C:\\Scans\\Invoices\\..\\..\\Windows", false},
        {u"Memo", u"C:\\Other", false},
        {u"Memo", u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.base) + " in " + utf8(c.folder));
        EXPECT_EQ(briskscanui::IsAllowedDelivery(c.base, c.folder, store), c.allowed);
    }
    // Without a store there are no templates to compare with, so even the pair from the first row
    // is refused.
    EXPECT_FALSE(briskscanui::IsAllowedDelivery(u"Memo", u"C:\\Scans\\Invoices", nullptr));
}

// The destinations deliver with their page's fields as they stand, not as saved.
TEST_F(Delivery, DestinationsDeliverThePageFields) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    connect("bsui-destdeliver");
    const fs::path a = put_scan("abc_1.jpg", "w91frag.jpg");
    JobList* l = list_all();
    // A local window without a parent plays the property page; the destination reads its fields
    // from it at delivery.
    HWND page = BpCreateLocalWindow(nullptr, nullptr, u"Copy to Folder");
    auto* folder = briskscanui::GetOrCreateDestination(briskscanui::DESTINATION_FOLDER);
    folder->SetPageWindow(page);
    const fs::path out = machine_->dir / "out";
    fs::create_directories(out);
    // These fields are only set in the window and saved nowhere, so a delivered Note_1.jpg proves
    // that the page itself was read.
    SetDlgItemTextW(page, briskscanui::id_folder_base, u"Note");
    SetDlgItemTextW(page, briskscanui::id_folder_path, bs(out).c_str());
    ASSERT_TRUE(folder->DeliverSelected(l));
    EXPECT_EQ(testsupport::run("cmp " + q(out / "Note_1.jpg") + " " + q(a)), 0);
    EXPECT_EQ(BpMessageBoxCount(), 0);

    // A folder that is none: message 109, and the busy cursor goes back to the arrow first.
    int sheet_model = 0;
    l->SetSheetWindow(&sheet_model);
    l->SetBusyCursor(true);
    // Confirms that the busy cursor was really set; without this the later check for the arrow
    // could pass although nothing had been restored.
    ASSERT_EQ(BpGetClassCursor(page), LoadCursorW(nullptr, IDC_WAIT));
    SetDlgItemTextW(page, briskscanui::id_folder_path, bs(out / "missing").c_str());
    EXPECT_FALSE(folder->DeliverSelected(l));
    ASSERT_EQ(BpMessageBoxCount(), 1);
    EXPECT_EQ(box_text(0).rfind("The folder you specified is not valid.", 0), 0u);
    // The cursor must be restored on the page and on the sheet alike.
    EXPECT_EQ(BpGetClassCursor(page), LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(BpGetClassCursor(&sheet_model), LoadCursorW(nullptr, IDC_ARROW));
    l->SetSheetWindow(nullptr);

    // The e-mail page's attachment base name is checked before anything is fetched.
    HWND mail_page = BpCreateLocalWindow(nullptr, nullptr, u"Scan to Email");
    auto* email = briskscanui::GetOrCreateDestination(briskscanui::DESTINATION_EMAIL);
    email->SetPageWindow(mail_page);
    SetDlgItemTextW(mail_page, briskscanui::id_email_base, u"a\\b");
    SetDlgItemTextW(mail_page, briskscanui::id_email_to, u"lee.kim@orvel.test");
    EXPECT_FALSE(email->DeliverSelected(l));
    // The boxes have not been reset since the folder error, so the e-mail message is the second
    // one.
    EXPECT_EQ(box_text(1).rfind("There are invalid characters in the name field.", 0), 0u);
    EXPECT_EQ(BpMailFormsShown(), 0);
    EXPECT_EQ(temp_files(), 0u);
    // The destinations were given these windows as their pages, so they are deleted before the
    // windows are destroyed.
    briskscanui::DeleteDestinations();
    BpDestroyLocalWindow(mail_page);
    BpDestroyLocalWindow(page);
}

// The selected scans into a folder: the bytes judged by cmp, then the shell's questions.
TEST_F(Delivery, CopySelectedScansIntoAFolder) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    connect("bsui-copyselected");
    // The two items end in different numbers, so under the shared base "Memo" they become
    // Memo_1.jpg and Memo_2.jpg and do not collide.
    const fs::path a = put_scan("abc_1.jpg", "w91frag.jpg"), b = put_scan("abd_2.jpg", "lucasta.047.jpg");
    JobList* l = list_all();
    ASSERT_EQ(l->GetSelectedCount(), 2);
    // The folder is deliberately not created yet, so that the first delivery meets a path that
    // does not exist.
    const fs::path out = machine_->dir / "out" / "new";
    // A missing folder is refused by the page's check before anything is fetched.
    EXPECT_FALSE(briskscanui::DeliverSelectedToFolder(l, u"Memo", bs(out).c_str()));
    ASSERT_EQ(BpMessageBoxCount(), 1);
    EXPECT_EQ(box_text(0).rfind("The folder you specified is not valid.", 0), 0u);
    // This time the folder exists, so the base ".." is the only thing wrong, and the second box
    // names that field.
    EXPECT_FALSE(briskscanui::DeliverSelectedToFolder(l, u"..", bs(machine_->dir).c_str()));
    EXPECT_EQ(box_text(1).rfind("There are invalid characters in the name field.", 0), 0u);

    fs::create_directories(out);
    BpResetMessageBoxes();
    ASSERT_TRUE(briskscanui::DeliverSelectedToFolder(l, u"Memo", bs(out).c_str()));
    EXPECT_EQ(BpMessageBoxCount(), 0);
    EXPECT_EQ(testsupport::run("cmp " + q(out / "Memo_1.jpg") + " " + q(a)), 0);
    EXPECT_EQ(testsupport::run("cmp " + q(out / "Memo_2.jpg") + " " + q(b)), 0);
    EXPECT_EQ(temp_files(), 0u);
    EXPECT_TRUE(fs::exists(a));  // items stay on the device

    // Again: each existing file asks to replace; No keeps it and the result is a failure.
    std::ofstream(out / "Memo_1.jpg") << "older";
    BpResetMessageBoxes();
    // One No is queued for each of the two existing files. Two boxes below show that the first No
    // does not end the copy of the remaining scans.
    BpQueueMessageBoxAnswer(IDNO);
    BpQueueMessageBoxAnswer(IDNO);
    EXPECT_FALSE(briskscanui::DeliverSelectedToFolder(l, u"Memo", bs(out).c_str()));
    ASSERT_EQ(BpMessageBoxCount(), 2);
    for (long i : {0L, 1L}) EXPECT_NE(box_text(i).find("replace the existing file"), std::string::npos) << box_text(i);
    EXPECT_EQ(lines_of(out / "Memo_1.jpg"), std::vector<std::string>{"older"});
    EXPECT_EQ(testsupport::run("cmp " + q(out / "Memo_2.jpg") + " " + q(b)), 0);

    // The shell's copy asks before it creates a missing folder.
    const fs::path deep = machine_->dir / "out" / "x" / "y";
    BpResetMessageBoxes();
    // Two folder levels, x and y, do not exist, yet only one Yes is queued. As an unanswered
    // question counts as No, the copy can succeed only if a single question covers both.
    BpQueueMessageBoxAnswer(IDYES);
    EXPECT_EQ(BpShellCopyFile(nullptr, bs(a).c_str(), bs(deep / "a.jpg").c_str()), 0u);
    EXPECT_NE(box_text(0).find("does not exist. Do you want to create it?"), std::string::npos);
    EXPECT_EQ(testsupport::run("cmp " + q(deep / "a.jpg") + " " + q(a)), 0);
    EXPECT_EQ(BpShellCopyFile(nullptr, bs(a).c_str(), bs(machine_->dir / "no" / "a.jpg").c_str()),
              DWORD(ERROR_CANCELLED));  // unanswered: No
    EXPECT_FALSE(fs::exists(machine_->dir / "no"));
}

// The automatic delivery of a finished job to the folder its job log names.
TEST_F(Delivery, AutomaticDeliveryToTheUsersTemplateFolder) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    connect("bsui-autodeliver");
    // Three folders separate the outcomes: dest has a template and can be written to, other has no
    // template, and locked has a template but is made read-only further down.
    const fs::path dest = machine_->dir / "scans", other = machine_->dir / "other", locked = machine_->dir / "locked";
    for (const auto& d : {dest, other, locked}) fs::create_directories(d);
    briskscanui::CProfileStore* store = briskscanui::CProfileStore::Instance();
    ASSERT_TRUE(store->OpenProfileKeys());
    // Only two of the three folders get a template. The locked one needs it to pass the template
    // check, so that its row fails at the copy.
    for (const auto& [name, folder] : {std::pair<const char16_t*, fs::path>{u"Scans", dest}, {u"Locked", locked}}) {
        UserTemplate t{};
        BpWcsCopy(t.Name, text_chars, name);
        BpWcsCopy(t.SaveTo, text_chars, bs(folder).c_str());
        ASSERT_TRUE(store->SaveTemplate(t.Name, t));
    }
    struct Case {
        const char* what;
        fs::path folder;
        const char* base;
        const char* save_copy;
        HRESULT result;
        int kept;
        const char* delivered;  // null: nothing may arrive
    };
    // PCSaveCopyQZU decides the item's fate after a good copy: OFF removes it from the device and
    // gives kept 0, ON keeps it and gives 1. In rows that deliver nothing, the kept column is only
    // a filler and is not compared.
    const Case cases[] = {
        {"removed after the copy", dest, "Memo", "OFF", S_OK, 0, "Memo_1.jpg"},
        {"kept after the copy", dest, "", "ON", S_OK, 1, "scan_2.jpg"},
        {"a folder of no template", other, "Memo", "OFF", briskscanui::delivery_to_preview, -1, nullptr},
        {"a base that climbs", dest, "..\\\\..\\\\evil", "OFF", briskscanui::delivery_to_preview, -1, nullptr},
        {"a read-only folder", locked, "Memo", "OFF", E_FAIL, -1, nullptr},
    };
    chmod(locked.c_str(), 0555);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier scans may still be on the device, so each row gets its own stem. The second row
        // has no base and therefore expects "scan_2.jpg", which depends on its place in the table.
        const std::string stem = "scan_" + std::to_string(++n);
        const fs::path scan = put_scan(stem + ".jpg", "w91frag.jpg");
        // The job log lies beside the scan under the same stem and is written before the item list
        // is fetched. Backslashes are doubled inside its strings, which is why the climbing base
        // in the table has twice as many as the path it stands for.
        std::ofstream(job_ / (stem + ".qtp"))
            << "< SIL 4.0.00 ASCII 1 >\n[service pc_workflow] { string PCPreview = \"OFF\"; string PCFolderPath = \""
            << escaped(backslashes(c.folder)) << "\"; string PCBaseFileName = \"" << c.base
            << "\"; string PCSaveCopyQZU = \"" << c.save_copy << "\"; } end\n< /SIL >\n";
        DeviceConnection* conn = DeviceConnection::Existing();
        StoredItemList items{};
        DWORD count = 0;
        ASSERT_EQ(conn->GetDeviceItemList(0, &items, &count), S_OK);
        // Points into the fetched list, so the list may be freed only after DeliverItem has
        // finished with the item.
        const StoredItem* item = nullptr;
        for (DWORD i = 0; i < count; ++i) {
            const auto* it = static_cast<const StoredItem*>(items.items[i]);
            if (it->bstrItemName && utf8(it->bstrItemName) == stem + ".jpg") item = it;
        }
        ASSERT_NE(item, nullptr);
        // Takes any mark set earlier, so that the check after the delivery sees only what this row
        // caused.
        JobList::Instance()->TakeUserDeletedMark();
        // Starts at a value that no delivering row expects, so an output that was never written
        // would show.
        int kept = -1;
        EXPECT_EQ(briskscanui::DeliverItem(item, 0, &kept), c.result);
        EXPECT_EQ(conn->FreeDeviceItemList(0, &items), S_OK);
        if (c.delivered != nullptr) {
            EXPECT_EQ(kept, c.kept);
            EXPECT_EQ(testsupport::run("cmp " + q(c.folder / c.delivered) + " " + q(testsupport::corpus_dir() / "w91frag.jpg")), 0);
            // The scan must be gone from the device exactly when the job log did not ask to keep
            // it.
            EXPECT_EQ(fs::exists(scan), c.kept == 1);
            // The removal's ITEM DELETED is the user's own: no refresh for it.
            EXPECT_EQ(JobList::Instance()->TakeUserDeletedMark(), c.kept == 0);
        } else {
            EXPECT_TRUE(fs::exists(scan));  // the item stays
        }
        EXPECT_EQ(temp_files(), 0u);
    }
    chmod(locked.c_str(), 0755);
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_TRUE(fs::is_empty(locked));
    // From the template folder, "..\..\evil" leads up past the machine's folder to its parent, so
    // this is where an unchecked base would have put the file.
    EXPECT_FALSE(fs::exists(machine_->dir.parent_path() / "evil"));
}

namespace {

// The user-interface thread's timer: counts its ticks and, after a few, answers the form.
struct Pump {
    // open_ticks counts only ticks that see a form, and it stops at the answer. The test can
    // therefore expect exactly five.
    std::atomic<int> ticks{0}, open_ticks{0};
    int answer = 1;
    bool answered = false;
    // Static, with the object passed as a plain pointer, because SetMessagePump takes a function
    // and a context.
    static void tick(void* self) {
        auto* p = static_cast<Pump*>(self);
        ++p->ticks;
        // After the answer the tick does nothing more, so open_ticks stands still. A test that
        // wants a second form answered must clear answered and open_ticks and reset the form
        // count.
        if (p->answered || BpMailFormsShown() == 0) return;
        // The form stays open for five ticks of the timer before the user answers.
        if (++p->open_ticks == 5) {
            BpQueueMailFormAnswer(p->answer);
            p->answered = true;
        }
    }
};

// Writes the test user's mail profile: the relay with the sink's port, the sender and two address
// book entries. The sink must already be running, because its port is known only then.
void write_mail_profile(const Machine& m, int port) {
    const fs::path p = m.root / "Users/alice/AppData/Roaming/briskplat";
    fs::create_directories(p);
    std::ofstream(p / "mailprofile") << "relay 127.0.0.1 " << port << "\nsender alice@orvel.test\n"
                                     << "book Lee Kim = lee.kim@orvel.test\nbook Ann Roe = ann.roe@orvel.test\n";
}

// The attachment base is always "Memo" and the subject is fixed, so the tests vary only the
// recipients and the body.
briskscanui::EmailProfile email_fields(const char16_t* to, const char16_t* cc, const std::u16string& body) {
    briskscanui::EmailProfile f{};
    BpWcsCopy(f.AttachmentName, text_chars, u"Memo");
    BpWcsCopy(f.EmailTo, text_chars, to);
    BpWcsCopy(f.EmailCc, text_chars, cc);
    BpWcsCopy(f.EmailSubject, text_chars, u"Scans of today");
    BpWcsCopy(f.EmailMessage, text_chars, body.c_str());
    return f;
}

}  // namespace

TEST_F(Delivery, EmailToAnSmtpSink) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("sha256sum");
    connect("bsui-email");
    SmtpSink sink(machine_->dir);
    ASSERT_GT(sink.port(), 0);
    write_mail_profile(*machine_, sink.port());
    const fs::path a = put_scan("abc_1.jpg", "w91frag.jpg"), b = put_scan("abd_2.jpg", "1555.007.jpg");
    JobList* l = list_all();
    Pump pump;
    briskscanui::SetMessagePump(Pump::tick, &pump);
    // A long body with a different first letter makes a cut or a shift visible in the received
    // text.
    std::u16string body(255, u'b');
    body[0] = u'S';
    // An unknown name is left out; an empty last entry never reaches the book.
    ASSERT_TRUE(briskscanui::DeliverSelectedByEmail(l, email_fields(u"Lee Kim;Nobody Known;", u"ann.roe@orvel.test", body)));
    EXPECT_EQ(briskscanui::LastMailFormResult(), S_OK);
    EXPECT_EQ(pump.open_ticks.load(), 5);  // the timer ran while the form was open
    EXPECT_EQ(BpMessageBoxCount(), 0);
    const auto mails = sink.mails();
    ASSERT_EQ(mails.size(), 1u);
    const auto& m = mails[0];
    EXPECT_EQ(with_prefix(m, "to"), std::vector<std::string>{"lee.kim@orvel.test"});
    EXPECT_EQ(with_prefix(m, "cc"), std::vector<std::string>{"ann.roe@orvel.test"});
    // The envelope's recipients are checked apart from the To and Cc headers: both people must
    // really be sent the message, and the unknown name must not appear.
    EXPECT_EQ(with_prefix(m, "rcpt"), (std::vector<std::string>{"lee.kim@orvel.test", "ann.roe@orvel.test"}));
    EXPECT_EQ(with_prefix(m, "subject"), std::vector<std::string>{"Scans of today"});
    EXPECT_EQ(with_prefix(m, "body"), std::vector<std::string>{utf8(body.c_str())});
    auto attachments = with_prefix(m, "attachment");
    // The attachments are sorted by file name, so their order in the mail does not matter. Each
    // entry is 64 digits of digest and a blank, so the name begins at index 65.
    std::sort(attachments.begin(), attachments.end(), [](const std::string& x, const std::string& y) {
        return x.substr(65) < y.substr(65);
    });
    EXPECT_EQ(attachments, (std::vector<std::string>{sha256(a) + " Memo_1.jpg", sha256(b) + " Memo_2.jpg"}));
    EXPECT_EQ(temp_files(), 0u);
    // After the send nothing may be left waiting in the user's outbox.
    EXPECT_TRUE(fs::is_empty(machine_->root / "Users/alice/AppData/Local/briskplat/Outbox"));

    // Cancel: S_FALSE and nothing sent.
    pump.answer = 0;
    pump.answered = false;
    pump.open_ticks = 0;
    BpResetMailForms();
    // The delivery still returns true after a cancel; only LastMailFormResult tells the two
    // endings apart.
    ASSERT_TRUE(briskscanui::DeliverSelectedByEmail(l, email_fields(u"Lee Kim", u"", u"x")));
    EXPECT_EQ(briskscanui::LastMailFormResult(), S_FALSE);
    // The sink keeps the first message, so a count of one means that the cancelled form sent
    // nothing.
    EXPECT_EQ(sink.mails().size(), 1u);
    EXPECT_EQ(temp_files(), 0u);

    // An attachment that cannot be read: no form opens.
    BpResetMailForms();
    const WCHAR* paths[] = {u"C:\\no\\such\\file.jpg"};
    const WCHAR* names[] = {u"file.jpg"};
    // An attachment that cannot be read ends with S_OK and no form, whereas a null path array with
    // a count of 1 is a wrong call and gives E_FAIL.
    EXPECT_EQ(briskscanui::StartMailRequest(u"s", u"m", paths, names, 1, nullptr, 0, nullptr, 0), S_OK);
    EXPECT_EQ(BpMailFormsShown(), 0);
    EXPECT_EQ(briskscanui::StartMailRequest(u"s", u"m", nullptr, names, 1, nullptr, 0, nullptr, 0), E_FAIL);
    EXPECT_EQ(sink.mails().size(), 1u);
}

TEST_F(Delivery, EmailWithoutAProfile) {
    IMGF_REQUIRE_CORPUS();
    connect("bsui-noprofile");
    put_scan("abc_1.jpg", "w91frag.jpg");
    JobList* l = list_all();
    // No mail profile has been written for this machine. The call still returns true, and the user
    // learns of the problem from the box alone.
    ASSERT_TRUE(briskscanui::DeliverSelectedByEmail(l, email_fields(u"Lee Kim", u"", u"x")));
    ASSERT_EQ(BpMessageBoxCount(), 1);
    WCHAR caption[64] = {};
    ASSERT_TRUE(BpMessageBoxShown(0, nullptr, 0, caption, 64, nullptr));
    EXPECT_EQ(box_text(0), "No email client is configured on the system.\r\nPlease configure an email client and try again.");
    EXPECT_EQ(utf8(caption), "Error-No email client found");
    EXPECT_EQ(BpMailFormsShown(), 0);
    // The private folder must be empty on this path too, although no form was ever opened.
    EXPECT_EQ(temp_files(), 0u);
}

namespace {

// A throw-away self-signed certificate for host (its name and its only alternative name).
bool make_certificate(const fs::path& dir, const std::string& stem, const std::string& host) {
    // Being self-signed, the .pem file serves both as the relay's certificate and as the authority
    // a profile can name. The host is also set as the alternative name, which is where TLS clients
    // look for it, and -nodes leaves the key without a password.
    return testsupport::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=" + host + " -addext subjectAltName=DNS:" + host + " -keyout " +
                            q(dir / (stem + ".key")) + " -out " + q(dir / (stem + ".pem")) + " 2>/dev/null") == 0;
}

// One message to lee.kim through the mail layer, sent from the form: the form's result.
HRESULT send_one() {
    // Each call is made only while the previous ones succeeded, and the first failure is what is
    // returned. A failed logon leaves early, before there is a message or session to release.
    BpMailSession* session = nullptr;
    HRESULT hr = BpMailLogon(&session);
    if (FAILED(hr)) return hr;
    BpMailMessage* message = nullptr;
    hr = BpMailCreateMessage(session, &message);
    if (SUCCEEDED(hr)) hr = BpMailAddRecipient(message, MAPI_TO, u"Lee Kim", u"lee.kim@orvel.test");
    if (SUCCEEDED(hr)) hr = BpMailSetSubject(message, u"over TLS");
    if (SUCCEEDED(hr)) {
        // The answer is queued before the form opens, because no pump runs in this test to give it
        // later.
        BpQueueMailFormAnswer(1);
        hr = BpMailShowForm(session, message);
    }
    // The message was created in the session, so it is released before the session is logged off.
    BpMailFreeMessage(message);
    BpMailLogoff(session);
    return hr;
}

}  // namespace

// STARTTLS to a relay on this machine: sent when its certificate comes from the profile's
// authorities and names the relay; refused, with nothing sent, when either fails or the
// relay offers no STARTTLS.
TEST_F(Delivery, StartTlsTrustsOnlyTheConfiguredAuthorityAndName) {
    IMGF_REQUIRE_JUDGE("openssl");
    // No device is needed here, so connect is not called; the machine only supplies the user's
    // folders for the mail profile.
    machine_ = std::make_unique<Machine>("bsui-starttls", std::vector<DeviceSpec>{});
    const fs::path dir = machine_->dir;
    ASSERT_TRUE(make_certificate(dir, "relay", "localhost"));
    ASSERT_TRUE(make_certificate(dir, "other", "other.test"));
    // Names the same host as the relay's certificate but has its own key, so it can fail only as
    // an authority and not by its name.
    ASSERT_TRUE(make_certificate(dir, "stranger", "localhost"));
    struct Case {
        const char* what;
        const char* served;  // the sink's certificate, null: no STARTTLS
        const char* trusted;  // the profile's authorities
        HRESULT result;
    };
    // Each failing row breaks one condition. "another name" serves a certificate that the profile
    // accepts as authority but that names other.test. "another authority" has the right host but
    // an unrelated issuer. "missing" is a stem for which no file is created.
    const Case cases[] = {
        {"trusted and named", "relay", "relay", S_OK},
        {"another name", "other", "other", MAPI_E_NETWORK_ERROR},
        {"another authority", "relay", "stranger", MAPI_E_NETWORK_ERROR},
        {"authorities unreadable", "relay", "missing", MAPI_E_NETWORK_ERROR},
        {"no STARTTLS offered", nullptr, "relay", MAPI_E_NETWORK_ERROR},
    };
    const fs::path profile = machine_->root / "Users/alice/AppData/Roaming/briskplat";
    fs::create_directories(profile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string served = c.served != nullptr ? c.served : "";
        // Every row starts its own sink on its own port, so the profile is written anew each time.
        // Empty paths give a sink that offers no STARTTLS.
        SmtpSink sink(dir, c.served ? dir / (served + ".pem") : fs::path(), c.served ? dir / (served + ".key") : fs::path());
        // The starttls line is present in every row. The last one must therefore fail instead of
        // falling back to an unencrypted send.
        std::ofstream(profile / "mailprofile") << "relay localhost " << sink.port() << "\nsender alice@orvel.test\n"
                                               << "starttls\nca " << utf8(bs(dir / (std::string(c.trusted) + ".pem")).c_str())
                                               << "\n";
        EXPECT_EQ(send_one(), c.result);
        const auto mails = sink.mails();
        if (c.result == S_OK) {
            ASSERT_EQ(mails.size(), 1u);
            // The sink notes whether the message came over TLS, so success means more than that it
            // arrived.
            EXPECT_EQ(with_prefix(mails[0], "tls"), std::vector<std::string>{"1"});
            EXPECT_EQ(with_prefix(mails[0], "rcpt"), std::vector<std::string>{"lee.kim@orvel.test"});
        } else {
            // The form's error alone would not prove that nothing was transmitted, so the sink is
            // asked as well.
            EXPECT_TRUE(mails.empty());
        }
    }
}
