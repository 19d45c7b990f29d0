// The Copy to Folder and Scan to Email pages in the settings sheet over the installed
// devlink: profiles saved through the page into the store, the example line at each
// keystroke, the text limits, the question before unsaved edits are lost (and none for the
// new-profile entry), the bottom buttons by the received-jobs list, and the flags the
// sheet's close clears.
#include <gtest/gtest.h>

#include "profilestore.h"
#include "sheetfixture.h"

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
    fs::path folder_;
    long boxes_ = 0;
    std::string first_;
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
