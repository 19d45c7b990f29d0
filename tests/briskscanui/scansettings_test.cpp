// The Scan Settings page in the settings sheet over the installed devlink, devsim holding the
// device's templates: the lists typed from the page's tables with their codes, the defaults,
// previews and example line; saving with its refusals, the store's values and the device's
// file; deleting; the unsaved-changes question at every way out; and the no-device state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "devsim.h"
#include "profilestore.h"
#include "scansettings.h"
#include "sheetfixture.h"

using namespace clienttest;
using briskscanui::CProfileStore;
using briskscanui::UserTemplate;

namespace {

constexpr char kHost[] = "127.0.0.64";
const char kProfile[] = "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n";

// The 23 original sizes as the page's table composes them.
const char* const size_texts[23] = {
    "Automatic", "Statement (5.5 x 8.5\") LEF", "Statement (5.5 x 8.5\") SEF", "Letter (8.5 x 11\") LEF",
    "Letter (8.5 x 11\") SEF", "US Folio (8.5 x 13\") SEF", "Legal (8.5 x 14\") SEF", "11 x 17\" SEF", "A5 LEF",
    "A5 SEF", "A4 LEF (Metric default)", "A4 SEF", "A3 SEF", "Executive SEF", "Executive LEF", "ISO B5 SEF",
    "ISO B5 LEF", "B5 JIS SEF", "B5 JIS LEF", "B4 SEF", "Automatic (1st page)", "5.5 x 7\" LEF", "5.5 x 7\" SEF",
};

struct ComboState {
    int sel = -1;
    std::string text;
    std::vector<std::pair<long, std::string>> entries;  // item data, text
    std::string selected_text() const { return sel >= 0 && size_t(sel) < entries.size() ? entries[size_t(sel)].second : ""; }
    long selected_code() const { return sel >= 0 && size_t(sel) < entries.size() ? entries[size_t(sel)].first : -1; }
};

std::map<int, ComboState> combos_of(const std::string& dump) {
    std::map<int, ComboState> out;
    std::istringstream in(dump);
    for (std::string l; std::getline(in, l);) {
        int id = 0, sel = 0, n = 0, i = 0;
        long data = 0;
        if (std::sscanf(l.c_str(), "combo %d sel=%d count=%d", &id, &sel, &n) == 3) {
            out[id].sel = sel;
            out[id].text = l.substr(l.find(" text=") + 6);
        } else if (std::sscanf(l.c_str(), "entry %d %d data=%ld", &id, &i, &data) == 3) {
            out[id].entries.emplace_back(data, l.substr(l.find(" text=") + 6));
        }
    }
    return out;
}

std::string control_line(const std::string& dump, int id) {
    const std::string key = "control " + std::to_string(id) + " ";
    const size_t at = dump.find(key);
    return at == std::string::npos ? "" : dump.substr(at, dump.find('\n', at) - at);
}
std::string control_text(const std::string& dump, int id) {
    const std::string l = control_line(dump, id);
    const size_t at = l.find(" text=");
    return at == std::string::npos ? "" : l.substr(at + 6);
}
bool enabled(const std::string& dump, int id) { return control_line(dump, id).find("enabled=1") != std::string::npos; }
bool checked(const std::string& dump, int id) { return control_line(dump, id).find("checked=1") != std::string::npos; }

struct Shown {
    std::string text, caption;
};
std::vector<Shown> message_boxes() {
    std::vector<Shown> out;
    for (long i = 0; i < BpMessageBoxCount(); ++i) {
        WCHAR text[1024] = {}, caption[256] = {};
        BpMessageBoxShown(i, text, 1024, caption, 256, nullptr);
        out.push_back({utf8(text), utf8(caption)});
    }
    return out;
}

std::u16string numbered(int i) {
    std::u16string n = u"T";
    for (char ch : std::to_string(i)) n += char16_t(ch);
    return n;
}

class ScanSettings : public Sheet {
protected:
    void SetUp() override {
        Sheet::SetUp();
    }
    void TearDown() override {
        sim_.reset();
        CProfileStore::Destroy();
        Sheet::TearDown();
    }
    // One still-image device whose templates devsim keeps.
    void start(const std::string& name) {
        make(name, {{"0000", kTwain, "R", kHost}});
        sim_ = std::make_unique<testsupport::DevSim>(m_->dir, kHost, kProfile, 120, true);
        ASSERT_TRUE(sim_->running());
        setenv("TESTPUB_HTTP_PORT", std::to_string(sim_->http_port()).c_str(), 1);
        folder_ = m_->dir / "scans";
        fs::create_directories(folder_);
    }
    // The page's actions, then a dump; the sheet closes after, unsaved edits dropped. The
    // message boxes shown before the close are kept in shown_.
    std::string on_page(const std::vector<std::string>& actions) {
        BpResetMessageBoxes();
        std::vector<std::string> all{"select 2"};
        all.insert(all.end(), actions.begin(), actions.end());
        all.push_back("dump");
        all.push_back("answer 6");
        run_sheet(all);
        const std::string dump = state();
        shown_ = message_boxes();
        size_t before_close = 0;
        std::sscanf(dump.c_str(), "message boxes %zu", &before_close);
        if (before_close < shown_.size()) shown_.resize(before_close);
        BpResetMessageBoxes();
        return dump;
    }
    std::vector<std::unique_ptr<UserTemplate>> stored() {
        std::vector<std::unique_ptr<UserTemplate>> out;
        CProfileStore* s = CProfileStore::Instance();
        DWORD n = 0;
        if (!s->GetTemplateCount(&n)) return out;
        for (DWORD i = 0; i < n; ++i) {
            std::unique_ptr<UserTemplate> t;
            if (s->LoadTemplate(i, &t)) out.push_back(std::move(t));
        }
        return out;
    }
    void store_template(const char16_t* name, int32_t size, int32_t format = 3) {
        UserTemplate t{};
        t.ColorMode = 0, t.DocumentFormat = format, t.Resolution = 2, t.OriginalType = 1, t.OriginalSize = size;
        BpWcsCopy(t.Name, 260, name);
        ASSERT_TRUE(CProfileStore::Instance()->SaveTemplate(name, t));
    }
    std::unique_ptr<testsupport::DevSim> sim_;
    fs::path folder_;
    std::vector<Shown> shown_;
};

}  // namespace

// The lists hold the page's entries with their codes, sorted by text; the defaults are
// size 20, multi-page TIFF, 100x100, colour and preview; previews follow the codes.
TEST_F(ScanSettings, EntriesDefaultsAndPreviews) {
    start("bsui-ss-entries");
    m_->clear_journal();
    const std::string dump = on_page({});
    auto c = combos_of(dump);
    const std::map<int, std::vector<std::pair<long, std::string>>> typed = {
        {1057, {{0, "JPEG"}, {1, "Single-page TIFF "}, {2, "Multi-page TIFF "}, {3, "PDF"}, {4, "GIF"}, {5, "BMP"}}},
        {1061, {{0, "100x100"}, {1, "200x200"}, {2, "300x300"}, {3, "400x400"}, {4, "600x600"}, {5, "150x150"}, {6, "72x72"}}},
        {1063, {{0, "Mixed"}, {1, "Text"}, {2, "Photo"}, {3, "Graphics"}}},
        {1069, {{0, "1 Sided"}, {1, "2 Sided"}, {2, "2 Sided, Rotate Side 2"}}},
    };
    auto sorted_by_text = [](std::vector<std::pair<long, std::string>> v) {
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            std::string x = a.second, y = b.second;
            for (auto* s : {&x, &y}) std::transform(s->begin(), s->end(), s->begin(), ::tolower);
            return x < y;
        });
        return v;
    };
    for (const auto& [id, entries] : typed) {
        SCOPED_TRACE(id);
        EXPECT_EQ(c[id].entries, sorted_by_text(entries));
    }
    std::vector<std::pair<long, std::string>> sizes;
    for (long code = 0; code < 23; ++code) sizes.emplace_back(code, size_texts[code]);
    EXPECT_EQ(c[1066].entries, sorted_by_text(sizes));
    EXPECT_EQ(c[1066].selected_code(), 20);
    EXPECT_EQ(c[1057].selected_code(), 2);
    EXPECT_EQ(c[1061].selected_code(), 0);
    EXPECT_EQ(c[1063].selected_code(), 0);
    EXPECT_EQ(c[1069].selected_code(), 0);
    EXPECT_TRUE(checked(dump, 1054));
    EXPECT_FALSE(checked(dump, 1055));
    EXPECT_TRUE(checked(dump, 1009));
    EXPECT_FALSE(enabled(dump, 1170));
    EXPECT_FALSE(enabled(dump, 1004));
    EXPECT_FALSE(enabled(dump, 1059));  // the new-template entry is no template to delete
    EXPECT_EQ(c[1003].text, "< New Saved Template Name >");
    EXPECT_EQ(control_text(dump, 1171), "Example:");
    // Previews of the defaults, then of PDF, Photo and 2 Sided.
    auto previews = [&] { return journal_lines("preview "); };
    auto has = [&](const std::string& l) {
        const auto p = previews();
        return std::find(p.begin(), p.end(), l) != p.end();
    };
    EXPECT_TRUE(has("preview 1132 bitmap 130"));
    EXPECT_TRUE(has("preview 1133 bitmap 149"));
    EXPECT_TRUE(has("preview 1134 bitmap 126"));
    EXPECT_TRUE(has("preview 1052 bitmap 107"));
    m_->clear_journal();
    on_page({"pick 1057 PDF", "pick 1063 Photo", "pick 1069 2 Sided", "click 1055"});
    EXPECT_TRUE(has("preview 1132 bitmap 131"));
    EXPECT_TRUE(has("preview 1133 bitmap 148"));
    EXPECT_TRUE(has("preview 1134 bitmap 127"));
    EXPECT_TRUE(has("preview 1052 bitmap 106"));
}

// Stored sizes by code: 10 is found as "A4 LEF" by prefix, above 22 nothing is selected.
TEST_F(ScanSettings, StoredTemplatesShowTheirCodes) {
    start("bsui-ss-codes");
    ASSERT_TRUE(CProfileStore::Instance()->OpenProfileKeys());
    store_template(u"Metric", 10);
    store_template(u"Beyond", 23);
    store_template(u"Small", 22, 0);
    struct Case {
        const char* name;
        const char* size;
        const char* format;
        const char* example;
    };
    const Case cases[] = {
        {"Metric", "A4 LEF (Metric default)", "PDF", "Example:"},
        {"Beyond", "", "PDF", "Example:"},
        {"Small", "5.5 x 7\" SEF", "JPEG", "Example:"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string dump = on_page({std::string("pick 1003 ") + k.name});
        auto c = combos_of(dump);
        EXPECT_EQ(c[1066].selected_text(), k.size);
        EXPECT_EQ(c[1057].selected_text(), k.format);
        EXPECT_EQ(c[1061].selected_text(), "300x300");
        EXPECT_EQ(c[1063].selected_text(), "Text");
        EXPECT_TRUE(checked(dump, 1055));  // colour mode 0: black and white
        EXPECT_TRUE(enabled(dump, 1059));
        EXPECT_EQ(control_text(dump, 1171), k.example);
    }
    // The example line for the base name scan and PDF.
    const std::string dump = on_page({"pick 1057 PDF", "check 1010 1", "type 1170 scan"});
    EXPECT_EQ(control_text(dump, 1171), "Example: scan_< File Name >.pdf");
    EXPECT_TRUE(enabled(dump, 1170));
    EXPECT_TRUE(checked(dump, 1020));
}

// A template saved from the page reaches the device and the store with the page's values;
// each refusal shows its message and stores nothing.
TEST_F(ScanSettings, SavingAndItsRefusals) {
    start("bsui-ss-save");
    const std::string folder = utf8(testsupport::backslash_path(folder_).c_str());
    const std::string missing = utf8(testsupport::backslash_path(m_->dir / "none").c_str());
    struct Case {
        const char* what;
        std::vector<std::string> actions;
        const char* text_start;  // the message's first words; null: saved without one
        const char* caption;
    };
    const Case cases[] = {
        {"a space", {"edit 1003 My Scan", "click 1065"}, "There are invalid characters in the name field", "Error - Invalid Name"},
        {"the new entry's name", {"click 1065"}, "There are invalid characters in the name field", "Error - Invalid Name"},
        {"no folder", {"edit 1003 Direct", "check 1010 1", "click 1065"}, "The folder you specified", "Error - Invalid Folder"},
        {"a missing folder", {"edit 1003 Direct", "check 1010 1", "type 1004 " + missing, "click 1065"}, "The folder you specified",
         "Error - Invalid Folder"},
        {"a dash in the base", {"edit 1003 Direct", "check 1010 1", "type 1170 scan-1", "type 1004 " + folder, "click 1065"},
         "There are invalid characters in the Base name field", "Error - Invalid Name"},
        {"an empty base", {"edit 1003 Direct", "check 1010 1", "type 1004 " + folder, "check 1020 0", "click 1065"}, nullptr, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        on_page(k.actions);
        const auto& shown = shown_;
        if (k.text_start != nullptr) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].text.rfind(k.text_start, 0), 0u) << shown[0].text;
            EXPECT_EQ(shown[0].caption, k.caption);
            EXPECT_TRUE(stored().empty());
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
    const auto t = stored();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(utf8(t[0]->Name), "Direct");
    EXPECT_EQ(t[0]->Preview, 1);
    EXPECT_EQ(t[0]->SaveCopy, 1);  // "save a copy" cleared
    EXPECT_EQ(t[0]->OriginalSize, 20);
    EXPECT_EQ(t[0]->DocumentFormat, 2);
    EXPECT_EQ(t[0]->ColorMode, 3);
    EXPECT_EQ(utf8(t[0]->BaseFileNaem), "");
    EXPECT_EQ(utf8(t[0]->SaveTo), folder);
    EXPECT_TRUE(fs::exists(sim_->store() / "Direct.qtp"));
    EXPECT_TRUE(fs::exists(m_->filing("0000") / "alice_OrvelPC" / "Templates" / "Direct.qtp"));  // devlink's file

    // Another case of the name asks 51 and overwrites the template under its first name.
    BpResetMessageBoxes();
    const std::string dump = on_page({"pick 1061 600x600", "edit 1003 DIRECT", "answer 6", "click 1065"});
    const auto& shown = shown_;
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "The template name already exists. The selected template will be overwritten. Do you want to continue?");
    EXPECT_EQ(shown[0].caption, "Orvel Scan Utility - Create New Template");
    const auto after = stored();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(utf8(after[0]->Name), "Direct");
    EXPECT_EQ(after[0]->Resolution, 4);
    EXPECT_EQ(after[0]->Preview, 0);  // the page showed the new-template entry's preview setting
    EXPECT_FALSE(fs::exists(sim_->store() / "DIRECT.qtp"));
    EXPECT_TRUE(fs::exists(sim_->store() / "Direct.qtp"));
    auto c = combos_of(dump);
    EXPECT_EQ(c[1003].entries.size(), 2u);
}

// Past 100 entries a new name is not saved (an existing one still is).
TEST_F(ScanSettings, AHundredEntriesAtMost) {
    start("bsui-ss-limit");
    ASSERT_TRUE(CProfileStore::Instance()->OpenProfileKeys());
    for (int i = 0; i < 99; ++i) store_template(numbered(i).c_str(), 0);
    on_page({"edit 1003 Last", "click 1065"});  // 100 entries: still saved
    EXPECT_EQ(stored().size(), 100u);
    BpResetMessageBoxes();
    on_page({"edit 1003 Extra", "click 1065"});
    EXPECT_EQ(stored().size(), 100u);
    EXPECT_TRUE(shown_.empty());
    on_page({"pick 1003 Last", "pick 1061 72x72", "edit 1003 Last", "answer 6", "click 1065"});
    bool found = false;
    for (const auto& t : stored())
        if (utf8(t->Name) == "Last") {
            found = true;
            EXPECT_EQ(t->Resolution, 6);
        }
    EXPECT_TRUE(found);
}

// Delete asks 85/86; No keeps it, Yes removes it from the device and the store; after the
// last one the device's defaults and the new-template name show.
TEST_F(ScanSettings, DeleteAndTheDevicesDefaults) {
    start("bsui-ss-delete");
    on_page({"edit 1003 One", "pick 1057 PDF", "click 1065"});
    ASSERT_TRUE(fs::exists(sim_->store() / "One.qtp"));
    BpResetMessageBoxes();
    on_page({"pick 1003 One", "answer 7", "click 1059"});
    const auto& shown = shown_;
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Are you sure?");
    EXPECT_EQ(shown[0].caption, "Confirm Template Delete");
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_TRUE(fs::exists(sim_->store() / "One.qtp"));
    const std::string dump = on_page({"pick 1003 One", "answer 6", "click 1059"});
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(fs::exists(sim_->store() / "One.qtp"));
    EXPECT_FALSE(fs::exists(m_->filing("0000") / "alice_OrvelPC" / "Templates" / "One.qtp"));
    auto c = combos_of(dump);
    EXPECT_EQ(c[1003].text, "< New Saved Template Name >");
    EXPECT_EQ(c[1003].entries.size(), 1u);
    EXPECT_FALSE(enabled(dump, 1059));
    EXPECT_TRUE(checked(dump, 1009));
    EXPECT_FALSE(enabled(dump, 1170));
    // The device's default template, as devlink hands it out.
    EXPECT_NE(c[1066].sel, -1);
    EXPECT_NE(c[1057].sel, -1);
}

// The unsaved-changes question at Apply, cancel, leaving the page and changing templates:
// No keeps the page, the sheet and the edits.
TEST_F(ScanSettings, UnsavedChangesQuestion) {
    start("bsui-ss-unsaved");
    on_page({"edit 1003 Alpha", "click 1065", "edit 1003 Beta", "click 1065"});
    ASSERT_EQ(stored().size(), 2u);
    struct Case {
        const char* what;
        std::vector<std::string> actions;
        const char* journal;  // what the sheet did on No
    };
    const Case cases[] = {
        {"apply", {"pick 1061 300x300", "answer 7", "button ok", "answer 6"}, "sheet apply refused page=2"},
        {"cancel", {"pick 1061 300x300", "answer 7", "button cancel", "answer 6"}, "sheet cancel refused"},
        {"leaving", {"pick 1061 300x300", "answer 7", "select 0", "answer 6"}, "sheet page kept 2"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        m_->clear_journal();
        const size_t refused = journal_lines(k.journal).size(), closed = journal_lines("sheet close").size();
        on_page(k.actions);
        EXPECT_EQ(journal_lines(k.journal).size(), refused + 1);
        const auto& shown = shown_;
        ASSERT_GE(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "Do you want to continue without saving the changes?");
        EXPECT_EQ(shown[0].caption, "Scan Settings");
        EXPECT_EQ(journal_lines("sheet close").size(), closed + 1);
    }
    // Changing templates: No keeps the edited name and the edits; Yes shows the other.
    BpResetMessageBoxes();
    std::string dump = on_page({"pick 1003 Alpha", "pick 1061 300x300", "answer 7", "pick 1003 Beta", "dump", "answer 6"});
    auto c = combos_of(dump);
    EXPECT_EQ(c[1003].text, "Alpha");
    EXPECT_EQ(c[1061].selected_text(), "300x300");
    dump = on_page({"pick 1003 Alpha", "pick 1061 300x300", "answer 6", "pick 1003 Beta"});
    c = combos_of(dump);
    EXPECT_EQ(c[1003].text, "Beta");
    EXPECT_EQ(c[1061].selected_text(), "100x100");
    // Unchanged, nothing is asked anywhere.
    BpResetMessageBoxes();
    on_page({"pick 1003 Alpha", "pick 1003 Beta", "select 0", "select 2"});
    EXPECT_TRUE(shown_.empty());
}

// The Delete key deletes a template only from the template list, never from an edit.
TEST_F(ScanSettings, DeleteKeyOnlyInTheTemplateList) {
    start("bsui-ss-key");
    on_page({"edit 1003 Keep", "check 1010 1", "type 1004 " + utf8(testsupport::backslash_path(folder_).c_str()), "click 1065"});
    ASSERT_EQ(stored().size(), 1u);
    BpResetMessageBoxes();
    on_page({"pick 1003 Keep", "key 1170 Delete", "key 1004 Delete", "key 1003 Ctrl+A"});
    EXPECT_TRUE(shown_.empty());
    on_page({"pick 1003 Keep", "answer 6", "key 1003 Delete"});
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(fs::exists(sim_->store() / "Keep.qtp"));
}

// Browse puts the chosen folder into 1004; a cancelled dialog leaves it.
TEST_F(ScanSettings, BrowseForTheFolder) {
    start("bsui-ss-browse");
    const std::string folder = utf8(testsupport::backslash_path(folder_).c_str());
    std::string dump = on_page({"check 1010 1", "folder " + folder, "click 1173"});
    EXPECT_EQ(control_text(dump, 1004), folder);
    EXPECT_EQ(journal_lines("browse Select a folder").size(), 1u);
    dump = on_page({"check 1010 1", "type 1004 kept", "folder", "click 1173"});
    EXPECT_EQ(control_text(dump, 1004), "kept");
}

// Without a device the page shows the single default entries, every control disabled.
TEST_F(ScanSettings, NoDeviceState) {
    make("bsui-ss-nodevice", {{"0000", "Acme Flatbed", "Other"}});
    const std::string dump = on_page({});
    auto c = combos_of(dump);
    EXPECT_EQ(c[1057].entries, (std::vector<std::pair<long, std::string>>{{3, "PDF"}}));
    EXPECT_EQ(c[1069].entries, (std::vector<std::pair<long, std::string>>{{0, "1-sided originals"}}));
    EXPECT_EQ(c[1066].selected_text(), "Automatic");
    for (int id : {1065, 1059, 1003, 1057, 1061, 1066, 1063, 1069, 1054, 1055, 1009, 1010, 1170, 1004, 1020, 1173})
        EXPECT_FALSE(enabled(dump, id)) << id;
    EXPECT_TRUE(checked(dump, 1054));
    EXPECT_TRUE(checked(dump, 1009));
}
