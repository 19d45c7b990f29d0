// The Copy to Folder and Scan to Email pages in the settings sheet over the installed
// devlink: profiles saved through the page into the store, the example line at each
// keystroke, the text limits, the question before unsaved edits are lost (and none for the
// new-profile entry), the bottom buttons by the received-jobs list, and the flags the
// sheet's close clears; with scans on the device, the buttons and the selection after a
// click in the list, beside it and Ctrl+A, and a copy (cmp judges the bytes) and a send (to
// the SMTP sink) through the pages' own buttons.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "bpmail.h"
#include "profilestore.h"
#include "sheetfixture.h"
#include "smtpsink.h"

using namespace clienttest;
using briskscanui::CProfileStore;

namespace {

std::string control_text(const std::string& dump, int id) {
    const std::string key = "control " + std::to_string(id) + " ";
    const size_t at = dump.find(key);
    if (at == std::string::npos) return "";
    const std::string l = dump.substr(at, dump.find('\n', at) - at);
    return l.substr(l.find(" text=") + 6);
}
bool enabled(const std::string& dump, int id) {
    const size_t at = dump.find("control " + std::to_string(id) + " ");
    return at != std::string::npos && dump.compare(at + std::to_string(id).size() + 9, 9, "enabled=1") == 0;
}

class DeliveryPages : public Sheet {
protected:
    void TearDown() override {
        CProfileStore::Destroy();
        BpResetMailForms();
        Sheet::TearDown();
    }
    void start(const std::string& name) {
        make(name, {{"0000", kTwain, "R"}});
        folder_ = m_->dir / "copies";
        fs::create_directories(folder_);
    }
    // Actions on a page (0 e-mail, 1 folder), a dump, and the sheet closed with unsaved
    // edits dropped; the boxes shown before the dump are counted.
    std::string on_page(int page, const std::vector<std::string>& actions) {
        BpResetMessageBoxes();
        std::vector<std::string> all{"select " + std::to_string(page)};
        all.insert(all.end(), actions.begin(), actions.end());
        all.push_back("dump");
        all.push_back("answer 6");
        run_sheet(all);
        const std::string dump = state();
        std::sscanf(dump.c_str(), "message boxes %ld", &boxes_);
        first_.clear();
        if (boxes_ > 0) {
            WCHAR text[512] = {}, caption[128] = {};
            BpMessageBoxShown(0, text, 512, caption, 128, nullptr);
            first_ = utf8(text) + " | " + utf8(caption);
        }
        BpResetMessageBoxes();
        return dump;
    }
    // Two scans in the user's job folder, the second the newer (the list's first row).
    void put_scans() {
        const fs::path job = m_->filing("0000") / "alice_OrvelPC" / "Documents" / "job1.qsm";
        fs::create_directories(job);
        const std::pair<const char*, const char*> scans[] = {{"abc_1.jpg", "w91frag.jpg"}, {"abd_2.jpg", "lucasta.047.jpg"}};
        long seconds = 1600000000;
        for (const auto& [name, sample] : scans) {
            fs::copy_file(testsupport::corpus_dir() / sample, job / name);
            set_owner(job / name, kAlice);
            EXPECT_EQ(testsupport::run("setfattr -n user.briskplat.ctime -v " + std::to_string(seconds++) + " " + q(job / name)), 0);
            scans_.push_back(job / name);
        }
    }
    // Runs the sheet with the actions, which go in (through qsheet, as a user's) only once
    // the refill the sheet starts has filled both rows and ended, so that none races it.
    // Then the state is dumped and the list's selected count read while the sheet waits;
    // unsaved edits are dropped at the close.
    struct After {
        std::string dump;
        int selected = -1;
    };
    After after_refill(const std::vector<std::string>& actions) {
        After after;
        // A list left by the last run would pass for this run's refill.
        briskscanui::JobList::Destroy();
        std::thread user([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            briskscanui::JobList* l = nullptr;
            bool filled = false;
            while (!filled && std::chrono::steady_clock::now() < until) {
                l = briskscanui::JobList::Existing();
                filled = l != nullptr && l->list_view() != nullptr && BpListViewRowCount(l->list_view()) >= 2;
                if (!filled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The sheet is closed all the same, so that the test ends.
            if (!filled) ADD_FAILURE() << "the sheet's job list had no two rows after 30 s";
            if (l != nullptr) l->WaitForWorker();
            const std::string qsheet = std::string(QSHEET_PATH) + " " + std::to_string(getpid());
            std::string line = qsheet;
            for (const auto& a : actions) line += " " + q(a);
            testsupport::run(line + " print", &after.dump);
            if (l != nullptr) after.selected = BpListViewSelectedCount(l->list_view());
            testsupport::run(qsheet + " 'answer 6' 'button ok'");
        });
        briskscanui::ShowSettingsSheet(QuickScanUi::Existing());
        user.join();
        return after;
    }
    fs::path folder_;
    long boxes_ = 0;
    std::string first_;
    std::vector<fs::path> scans_;
};

}  // namespace

// A folder profile saved through the page reaches the store; the example line follows each
// keystroke of the base name; an empty list disables both bottom buttons.
TEST_F(DeliveryPages, FolderProfileSavedAndExampleLine) {
    start("bsui-dp-folder");
    const std::string folder = utf8(testsupport::backslash_path(folder_).c_str());
    std::string dump = on_page(1, {"edit 1003 Office", "type 1146 inv", "type 1149 " + folder, "click 1143"});
    EXPECT_EQ(boxes_, 0) << first_;
    DWORD count = 0;
    ASSERT_TRUE(CProfileStore::Instance()->GetFolderProfileCount(&count));
    ASSERT_EQ(count, 1u);
    std::unique_ptr<briskscanui::FolderProfile> p;
    ASSERT_TRUE(CProfileStore::Instance()->LoadFolderProfile(0, &p));
    EXPECT_EQ(utf8(p->Name), "Office");
    EXPECT_EQ(utf8(p->DestinationFileName), "inv");
    EXPECT_EQ(utf8(p->Destination), folder);
    EXPECT_NE(control_text(dump, 1147).find("inv"), std::string::npos) << control_text(dump, 1147);
    EXPECT_FALSE(enabled(dump, 1032));
    EXPECT_FALSE(enabled(dump, 1150));
}

// Leaving with unsaved edits asks 50; No keeps the page and the sheet; the new-profile entry
// left alone asks nothing.
TEST_F(DeliveryPages, LeaveCheckOnBothPages) {
    start("bsui-dp-leave");
    const std::string folder = utf8(testsupport::backslash_path(folder_).c_str());
    on_page(1, {"edit 1003 Office", "type 1149 " + folder, "click 1143"});
    on_page(0, {"edit 1003 Team", "type 1004 a@example.org", "click 1154"});
    struct Case {
        const char* what;
        int page;
        std::vector<std::string> actions;
        long boxes;
        const char* caption;
    };
    const Case cases[] = {
        {"folder, stored profile edited", 1, {"pick 1003 Office", "type 1146 x", "answer 7", "select 2", "answer 6"}, 1, "Copy to Folder"},
        {"folder, new entry untouched", 1, {"select 2"}, 0, nullptr},
        {"e-mail, stored profile edited", 0, {"pick 1003 Team", "type 1018 hello", "answer 7", "select 2", "answer 6"}, 1, "Scan to Email"},
        {"e-mail, new entry untouched", 0, {"select 2"}, 0, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const size_t kept = journal_lines("sheet page kept").size();
        on_page(k.page, k.actions);
        EXPECT_EQ(boxes_, k.boxes) << first_;
        if (k.caption != nullptr) {
            EXPECT_EQ(first_, std::string("Do you want to continue without saving the changes? | ") + k.caption);
            EXPECT_EQ(journal_lines("sheet page kept").size(), kept + 1);
        }
    }
}

// The e-mail page's limits; closing the sheet clears "UIOpen" and the settings-open flag.
TEST_F(DeliveryPages, EmailLimitsAndClose) {
    start("bsui-dp-email");
    const std::string long_text(300, 'x');
    // The base name box is not judged here: the list's refill, on its own thread, may show
    // the selected profile's base name in it after the typing.
    const std::string dump = on_page(0, {"type 1018 " + long_text, "type 1019 " + long_text, "edit 1003 " + long_text});
    EXPECT_EQ(control_text(dump, 1018).size(), 255u);
    EXPECT_EQ(control_text(dump, 1019).size(), 255u);
    const size_t at = dump.find("combo 1003 ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = dump.substr(at, dump.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.find(" text=") + 6).size(), 20u);
    EXPECT_FALSE(enabled(dump, 1164));
    EXPECT_FALSE(enabled(dump, 1162));
    EXPECT_NE(hive_text().find("\"UIOpen\" = dword:0"), std::string::npos);
    EXPECT_FALSE(QuickScanApp::Existing()->settings_open());
}

// With scans on the device both bottom buttons start enabled; a click on a row keeps them,
// one beside the rows disables both, and Ctrl+A then selects every row and enables only
// Delete Scanned Image; on both pages.
TEST_F(DeliveryPages, ButtonsFollowClicksAndCtrlA) {
    IMGF_REQUIRE_CORPUS();
    start("bsui-dp-clicks");
    put_scans();
    struct Page {
        int index, deletes, delivers;
    };
    const Page pages[] = {{0, 1162, 1164}, {1, 1150, 1032}};
    struct Case {
        const char* what;
        std::vector<std::string> actions;
        bool deletes, delivers;
        int selected;
    };
    const Case cases[] = {
        {"activated", {}, true, true, 1},
        {"a click on a row", {"listclick 1"}, true, true, 1},
        {"a click beside the rows", {"listclick -1"}, false, false, 0},
        {"Ctrl+A after a click beside", {"listclick -1", "key 1003 Ctrl+A"}, true, false, 2},
    };
    for (const auto& p : pages)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on page " + std::to_string(p.index));
            std::vector<std::string> actions{"select " + std::to_string(p.index)};
            actions.insert(actions.end(), c.actions.begin(), c.actions.end());
            const size_t refused = journal_lines("drive refused").size();
            const After a = after_refill(actions);
            EXPECT_EQ(journal_lines("drive refused").size(), refused);
            EXPECT_EQ(enabled(a.dump, p.deletes), c.deletes) << a.dump;
            EXPECT_EQ(enabled(a.dump, p.delivers), c.delivers);
            EXPECT_EQ(a.selected, c.selected);
        }
}

// Copy to Folder copies the ticked rows into the folder typed (not saved); Copy to Email
// sends them, the message form answered Send, to the SMTP sink.
TEST_F(DeliveryPages, CopyAndSendThroughThePages) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    IMGF_REQUIRE_JUDGE("sha256sum");
    start("bsui-dp-deliver");
    put_scans();
    const std::string folder = utf8(testsupport::backslash_path(folder_).c_str());
    const size_t refused = journal_lines("drive refused").size();
    after_refill({"select 1", "type 1146 Memo", "type 1149 " + folder, "rows 0,1", "click 1032"});
    EXPECT_EQ(testsupport::run("cmp " + q(folder_ / "Memo_1.jpg") + " " + q(scans_[0])), 0);
    EXPECT_EQ(testsupport::run("cmp " + q(folder_ / "Memo_2.jpg") + " " + q(scans_[1])), 0);
    DWORD profiles = 1;
    ASSERT_TRUE(CProfileStore::Instance()->GetFolderProfileCount(&profiles));
    EXPECT_EQ(profiles, 0u);

    SmtpSink sink(m_->dir);
    ASSERT_GT(sink.port(), 0);
    const fs::path mail = m_->root / "Users/alice/AppData/Roaming/briskplat";
    fs::create_directories(mail);
    std::ofstream(mail / "mailprofile") << "relay 127.0.0.1 " << sink.port() << "\nsender alice@orvel.test\n";
    BpQueueMailFormAnswer(1);
    // Row 0 is the newer scan.
    after_refill({"select 0", "type 1157 Page", "type 1004 lee.kim@orvel.test", "type 1018 From the page", "rows 0",
                  "click 1164"});
    EXPECT_EQ(journal_lines("drive refused").size(), refused);
    const auto mails = sink.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(with_prefix(mails[0], "rcpt"), std::vector<std::string>{"lee.kim@orvel.test"});
    EXPECT_EQ(with_prefix(mails[0], "subject"), std::vector<std::string>{"From the page"});
    std::string sum;
    testsupport::run("sha256sum " + q(scans_[1]), &sum);
    EXPECT_EQ(with_prefix(mails[0], "attachment"), std::vector<std::string>{sum.substr(0, 64) + " Page_2.jpg"});
}
