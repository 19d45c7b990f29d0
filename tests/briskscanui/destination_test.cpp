// The two destinations over the layer's combo box and page controls: the kinds, the profile
// editing of each (load, show, save with its overwrite question, delete down to the
// new-profile entry, the checks) against the profile store in the user's hive, and the
// example line as the selection and the base name give it.
#include <gtest/gtest.h>

#include "destination.h"
#include "leakcheck.h"
#include "machine.h"
#include "progstrings.h"

using namespace clienttest;
using briskscanui::CDestination;
using briskscanui::CProfileStore;
using briskscanui::DESTINATION_EMAIL;
using briskscanui::DESTINATION_FOLDER;
using briskscanui::EmailProfile;
using briskscanui::FolderProfile;
using briskscanui::LoadProgramString;
using briskscanui::text_chars;

namespace {

// The buffer starts zeroed, so a read that fails gives "" just as an empty box does. Text beyond
// text_chars - 1 characters is cut.
std::string item_text(HWND page, int id) {
    WCHAR t[text_chars] = {};
    GetDlgItemTextW(page, id, t, int(text_chars));
    return utf8(t);
}

std::string combo_entry(HWND cb, int i) {
    WCHAR t[text_chars] = {};
    BpComboGetLBText(cb, i, t, text_chars);
    return utf8(t);
}

// The index i counts from 0 over the boxes shown since the last reset, so the newest is
// BpMessageBoxCount() - 1. Title and text land in fixed buffers of 128 and 512 characters.
std::string box_text(long i, std::string* caption = nullptr) {
    WCHAR text[512] = {}, cap[128] = {};
    BpMessageBoxShown(i, text, 512, cap, 128, nullptr);
    if (caption != nullptr) *caption = utf8(cap);
    return utf8(text);
}

// The record is zeroed before the copies, so a field not named here stays zero. The argument order
// is profile name, base file name, folder.
FolderProfile folder_profile(const char16_t* name, const char16_t* base, const char16_t* folder) {
    FolderProfile p{};
    BpWcsCopy(p.Name, text_chars, name);
    BpWcsCopy(p.DestinationFileName, text_chars, base);
    BpWcsCopy(p.Destination, text_chars, folder);
    return p;
}

// A delivery page with its profile combo box and a destination of the kind on it.
class DestinationTest : public LeakChecked {
protected:
    // The log of message boxes outlives a single test, so it is reset here; the tests below
    // compare its count with absolute numbers.
    void SetUp() override {
        LeakChecked::SetUp();
        BpResetMessageBoxes();
    }
    // The destinations go first, while the page window they were given still exists, then the
    // combo box, then its parent page. The base class runs last, after everything the test made
    // has been let go. In LoadWithoutComboBoxFails combo_ is still null when it is passed on here.
    void TearDown() override {
        briskscanui::DeleteDestinations();
        BpDestroyComboBox(combo_);
        if (page_ != nullptr) BpDestroyLocalWindow(page_);
        BpResetMessageBoxes();
        machine_.reset();
        LeakChecked::TearDown();
    }
    // The combo box is put on the page before the destination receives the page. The caller must
    // not delete the returned object, as DeleteDestinations frees it in TearDown. A machine is
    // made only if the test has not set one.
    CDestination* open_page(const std::string& name, int kind) {
        if (!machine_) machine_ = std::make_unique<Machine>(name, std::vector<DeviceSpec>{});
        page_ = BpCreateLocalWindow(nullptr, nullptr, u"page");
        combo_ = BpCreateComboBox(page_, briskscanui::id_profile_combo, 1);
        CDestination* d = briskscanui::GetOrCreateDestination(kind);
        d->SetPageWindow(page_);
        return d;
    }
    // The count comes from the store and not from the combo box, so it confirms what was really
    // saved. Starting at 99 exposes a call that succeeds without writing the count.
    DWORD stored_folders() {
        DWORD n = 99;
        EXPECT_TRUE(CProfileStore::Instance()->GetFolderProfileCount(&n));
        return n;
    }
    std::unique_ptr<Machine> machine_;
    HWND page_ = nullptr, combo_ = nullptr;
};

}  // namespace

// GetDestination only looks up, while GetOrCreateDestination makes the object once and then
// returns the same one. The first check needs a process with no destinations left over, which is
// why the test ends by deleting its own.
TEST(Destinations, OneObjectPerKindMadeOnFirstRequest) {
    EXPECT_EQ(briskscanui::GetDestination(DESTINATION_FOLDER), nullptr);
    CDestination* folder = briskscanui::GetOrCreateDestination(DESTINATION_FOLDER);
    CDestination* email = briskscanui::GetOrCreateDestination(DESTINATION_EMAIL);
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(email, nullptr);
    EXPECT_NE(folder, email);
    EXPECT_EQ(folder->kind(), DESTINATION_FOLDER);
    EXPECT_EQ(email->kind(), DESTINATION_EMAIL);
    EXPECT_EQ(briskscanui::GetOrCreateDestination(DESTINATION_FOLDER), folder);
    EXPECT_EQ(briskscanui::GetDestination(DESTINATION_EMAIL), email);
    // A number that is no kind gets null from both calls, so asking for one creates nothing.
    for (int other : {-1, 2, 7}) {
        EXPECT_EQ(briskscanui::GetOrCreateDestination(other), nullptr) << other;
        EXPECT_EQ(briskscanui::GetDestination(other), nullptr) << other;
    }
    // The e-mail kind has no automatic delivery.
    int kept = 5;
    // The 5 is a marker: the call reports success and leaves its last argument as it was.
    EXPECT_EQ(email->DeliverItem(nullptr, 0, &kept), S_OK);
    EXPECT_EQ(kept, 5);
    briskscanui::DeleteDestinations();
    EXPECT_EQ(briskscanui::GetDestination(DESTINATION_FOLDER), nullptr);
}

// One long sequence in which each step starts from the store, selection and box texts that the
// step before left, so the blocks can't be reordered or run alone.
TEST_F(DestinationTest, FolderProfilesLoadShowSaveAndDelete) {
    CDestination* d = open_page("bsui-dest-folder", DESTINATION_FOLDER);
    CProfileStore* store = CProfileStore::Instance();
    ASSERT_TRUE(store->OpenProfileKeys());
    // Beta is saved before Alpha, so the order of saving differs from the order of names, and
    // later steps look profiles up by name.
    ASSERT_TRUE(store->SaveFolderProfile(folder_profile(u"Beta", u"Bb", u"C:\\B")));
    ASSERT_TRUE(store->SaveFolderProfile(folder_profile(u"Alpha", u"Ab", u"C:\\A")));

    DWORD count = 0;
    ASSERT_TRUE(d->LoadProfiles(&count));
    // The count covers stored profiles only; the combo box holds one entry more, the new-profile
    // entry, hence 2 against 3.
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(BpComboGetCount(combo_), 3);
    const std::string fresh = utf8(LoadProgramString(161).c_str());
    EXPECT_EQ(combo_entry(combo_, BpComboGetCurSel(combo_)), fresh);
    EXPECT_TRUE(d->IsNewProfileSelected());
    EXPECT_FALSE(BpItemEnabled(page_, briskscanui::id_folder_delete));
    LONG average = 0, height = 0;
    ASSERT_TRUE(BpGetDialogFontMetrics(page_, &average, &height));
    // The list is as wide as the new-profile text: average character width times length, plus 5.
    // An average of 6 and a text of 20 characters would give 6 * 20 + 5 = 125. The length is
    // counted in UTF-8 bytes, which equals characters for plain ASCII text.
    EXPECT_EQ(BpComboGetDroppedWidth(combo_), int(average * LONG(fresh.size()) + 5));

    // A stored profile shown: its fields in the boxes, Delete enabled.
    BpComboSetCurSel(combo_, d->FindProfileByName(u"Alpha"));
    d->ShowSelectedProfile();
    EXPECT_FALSE(d->IsNewProfileSelected());
    EXPECT_EQ(item_text(page_, briskscanui::id_folder_base), "Ab");
    EXPECT_EQ(item_text(page_, briskscanui::id_folder_path), "C:\\A");
    EXPECT_TRUE(BpItemEnabled(page_, briskscanui::id_folder_delete));
    EXPECT_EQ(d->FindProfileByName(u"alpha"), CB_ERR);  // names compare exactly

    // Saving under an existing name asks; No leaves store and box as they were.
    SetDlgItemTextW(page_, briskscanui::id_folder_path, u"C:\\New");
    // The answer has to be queued before the call, because the question is asked and answered
    // inside SaveProfile.
    BpQueueMessageBoxAnswer(IDNO);
    EXPECT_FALSE(d->SaveProfile());
    std::string caption;
    ASSERT_EQ(BpMessageBoxCount(), 1);
    EXPECT_EQ(box_text(0, &caption), utf8(LoadProgramString(149).c_str()));
    EXPECT_EQ(caption, "Orvel Scan Utility - Copy to Folder");
    std::unique_ptr<FolderProfile> back;
    ASSERT_TRUE(store->LoadFolderProfile(0, &back));
    // The store's index order is not assumed: whichever profile sits at index 0 must still have
    // its first folder.
    EXPECT_EQ(utf8(back->Destination), utf8(back->Name) == "Alpha" ? "C:\\A" : "C:\\B");
    EXPECT_EQ(BpComboGetCount(combo_), 3);
    // Yes overwrites that profile, name kept.
    BpQueueMessageBoxAnswer(IDYES);
    // The folder box still holds C:\New from the refused attempt, so nothing is typed again before
    // this save.
    EXPECT_TRUE(d->SaveProfile());
    EXPECT_EQ(stored_folders(), 2u);
    // Without this flag the loop would pass even if no stored profile were called Alpha any more.
    bool seen = false;
    for (DWORD i = 0; i < 2; ++i) {
        ASSERT_TRUE(store->LoadFolderProfile(i, &back));
        if (utf8(back->Name) != "Alpha") continue;
        seen = true;
        EXPECT_EQ(utf8(back->Destination), "C:\\New");
    }
    EXPECT_TRUE(seen);

    // A new name gets its own entry at its sorted place, selected and stored.
    BpComboTypeText(combo_, u"Gamma");
    SetDlgItemTextW(page_, briskscanui::id_folder_base, u"G");
    EXPECT_TRUE(d->SaveProfile());
    EXPECT_EQ(BpMessageBoxCount(), 2);  // no question for a new name
    ASSERT_EQ(BpComboGetCount(combo_), 4);
    EXPECT_EQ(combo_entry(combo_, BpComboGetCurSel(combo_)), "Gamma");
    EXPECT_EQ(combo_entry(combo_, 3), "Gamma");
    EXPECT_EQ(stored_folders(), 3u);

    // Saving while the new-profile entry's text stands in the box fails the name check.
    BpComboSetCurSel(combo_, d->FindProfileByName(LoadProgramString(161).c_str()));
    EXPECT_FALSE(d->ValidateProfile());
    // Only the start and the field name are compared, since the message has the name of the
    // failing field worked into it.
    EXPECT_EQ(box_text(BpMessageBoxCount() - 1).substr(0, 30), "There are invalid characters i");
    EXPECT_NE(box_text(BpMessageBoxCount() - 1).find("Profile name"), std::string::npos);

    // Delete: No changes nothing; Yes on each stored profile down to the new-profile entry.
    BpComboSetCurSel(combo_, d->FindProfileByName(u"Beta"));
    int remaining = 0;
    BpQueueMessageBoxAnswer(IDNO);
    // A refused delete still returns true, so the return value does not tell whether a profile
    // went. Nor is remaining the number of entries: it reads 1 here while four stand in the box.
    EXPECT_TRUE(d->DeleteProfile(&remaining));
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(BpComboGetCount(combo_), 4);
    // Each name is looked up afresh because a delete shifts the indexes of the entries after it.
    for (const char16_t* name : {u"Beta", u"Gamma", u"Alpha"}) {
        SCOPED_TRACE(utf8(name));
        BpComboSetCurSel(combo_, d->FindProfileByName(name));
        d->ShowSelectedProfile();
        BpQueueMessageBoxAnswer(IDYES);
        EXPECT_TRUE(d->DeleteProfile(&remaining));
        EXPECT_EQ(d->FindProfileByName(name), CB_ERR);
    }
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(stored_folders(), 0u);
    // Only the new-profile entry is left, selected and shown.
    EXPECT_TRUE(d->IsNewProfileSelected());
    EXPECT_EQ(item_text(page_, briskscanui::id_folder_base), "");
    EXPECT_EQ(item_text(page_, briskscanui::id_folder_path), "");
    EXPECT_EQ(item_text(page_, briskscanui::id_folder_example), "Example:");
    EXPECT_FALSE(BpItemEnabled(page_, briskscanui::id_folder_delete));
    // Without a selection there is nothing to delete.
    BpComboSetCurSel(combo_, -1);
    // With a Yes waiting, the false below can't come from a declined question, only from the
    // missing selection.
    BpQueueMessageBoxAnswer(IDYES);
    EXPECT_FALSE(d->DeleteProfile(&remaining));
}

TEST_F(DestinationTest, EmailProfileFieldsChecksAndExampleLine) {
    CDestination* d = open_page("bsui-dest-email", DESTINATION_EMAIL);
    EmailProfile p{};
    BpWcsCopy(p.Name, text_chars, u"Lee");
    BpWcsCopy(p.AttachmentName, text_chars, u"Memo");
    BpWcsCopy(p.EmailTo, text_chars, u"lee.kim");
    BpWcsCopy(p.EmailCc, text_chars, u"ann.roe");
    BpWcsCopy(p.EmailSubject, text_chars, u"Scans");
    BpWcsCopy(p.EmailMessage, text_chars, u"Here they are");
    ASSERT_TRUE(CProfileStore::Instance()->OpenProfileKeys());
    // The profile must be in the store before LoadProfiles, which fills the combo box from there.
    ASSERT_TRUE(CProfileStore::Instance()->SaveEmailProfile(p));
    DWORD count = 0;
    ASSERT_TRUE(d->LoadProfiles(&count));
    ASSERT_EQ(count, 1u);
    BpComboSetCurSel(combo_, d->FindProfileByName(u"Lee"));
    d->ShowSelectedProfile();
    const std::pair<int, const char*> shown[] = {{briskscanui::id_email_base, "Memo"},
                                                 {briskscanui::id_email_to, "lee.kim"},
                                                 {briskscanui::id_email_cc, "ann.roe"},
                                                 {briskscanui::id_email_subject, "Scans"},
                                                 {briskscanui::id_email_message, "Here they are"}};
    for (const auto& [id, text] : shown) EXPECT_EQ(item_text(page_, id), text) << id;
    EXPECT_TRUE(BpItemEnabled(page_, briskscanui::id_email_delete));
    EXPECT_TRUE(d->ValidateProfile());

    // The example line, as the selection and the base name in force give it.
    struct Case {
        const char* what;
        const char16_t* select;  // the profile selected, null: none
        const char16_t* item;
        const char16_t* base_text;
        // How many items are selected; above one, no single file name can be shown.
        int selected;
        bool from_edit;
        const char* label;
        // The base name box after the call; "kept" means UpdateExample did not write to it.
        const char* base_box;
    };
    const std::string fresh = utf8(LoadProgramString(161).c_str());
    // The cases hold pointers into this string, so it has to outlive the array.
    const std::u16string fresh16 = LoadProgramString(161);
    // A base name replaces what stands before the underscore: Memo with abc_12.pdf gives
    // Memo_12.pdf. Without an underscore only the extension survives, so Note with abc.tif gives
    // Note.tif. With no base, a single item keeps its name and its front part, abc, goes into the
    // box, while several items leave the box empty.
    const Case cases[] = {
        {"five, profile base", u"Lee", u"", u"", 5, false, "Example: Memo_< File Name >", "Memo"},
        {"one, profile base", u"Lee", u"abc_12.pdf", u"", 1, false, "Example: Memo_12.pdf", "Memo"},
        {"one, no base", fresh16.c_str(), u"abc_12.pdf", u"", 1, false, "Example: abc_12.pdf", "abc"},
        {"several, no base", fresh16.c_str(), u"abc_12.pdf", u"", 2, false, "Example: < File Name >", ""},
        {"typed base", u"Lee", u"abc.tif", u"Note", 1, true, "Example: Note.tif", "kept"},
        {"no profile", nullptr, u"abc.tif", u"", 1, false, "unchanged", "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BpComboSetCurSel(combo_, c.select != nullptr ? d->FindProfileByName(c.select) : -1);
        SetDlgItemTextW(page_, briskscanui::id_email_example, u"unchanged");
        // Both markers are written again for each case, so text from the case before can't satisfy
        // the checks. The label showing Memo while the box says "kept" proves that the base comes
        // from the selected profile's record.
        SetDlgItemTextW(page_, briskscanui::id_email_base, u"kept");
        // The call returns true even when no profile is selected and nothing is written.
        EXPECT_TRUE(d->UpdateExample(c.item, c.base_text, c.selected, c.from_edit));
        EXPECT_EQ(item_text(page_, briskscanui::id_email_example), c.label);
        EXPECT_EQ(item_text(page_, briskscanui::id_email_base), c.base_box);
    }

    // The checks in their order: an empty To fails with 159; the Cc box is not looked at.
    BpComboSetText(combo_, u"Lee");
    // The last case left no selection and "kept" in this box, so name and base are made valid
    // again and only To can fail.
    SetDlgItemTextW(page_, briskscanui::id_email_base, u"Memo");
    SetDlgItemTextW(page_, briskscanui::id_email_to, u"");
    SetDlgItemTextW(page_, briskscanui::id_email_cc, u";;");
    EXPECT_FALSE(d->ValidateProfile());
    EXPECT_EQ(box_text(BpMessageBoxCount() - 1).substr(0, 29), "The email address you have en");
    SetDlgItemTextW(page_, briskscanui::id_email_to, u"lee.kim");
    SetDlgItemTextW(page_, briskscanui::id_email_base, u"../x");
    EXPECT_FALSE(d->ValidateProfile());
    // The Cc box still holds ";;" here, yet the complaint is about the base name.
    EXPECT_NE(box_text(BpMessageBoxCount() - 1).find("in the name field"), std::string::npos);

    // Freed records are no longer behind any entry.
    d->FreeProfileRecords();
    // The entries stay in the list, but their data must be zeroed, or they would point at freed
    // records.
    for (int i = 0; i < BpComboGetCount(combo_); ++i) EXPECT_EQ(BpComboGetItemData(combo_, i), 0) << i;
    BpComboSetCurSel(combo_, 0);
    // An entry is selected, but with no record behind it, it does not count as the new-profile
    // entry.
    EXPECT_FALSE(d->IsNewProfileSelected());
    d->ShowSelectedProfile();  // nothing to show, nothing followed
}

// The page is built by hand because open_page would add the combo box whose absence is tested.
TEST_F(DestinationTest, LoadWithoutComboBoxFails) {
    machine_ = std::make_unique<Machine>("bsui-dest-nocombo", std::vector<DeviceSpec>{});
    page_ = BpCreateLocalWindow(nullptr, nullptr, u"page");
    CDestination* d = briskscanui::GetOrCreateDestination(DESTINATION_FOLDER);
    d->SetPageWindow(page_);
    // The 7 shows that a failed load still sets the count to 0.
    DWORD count = 7;
    EXPECT_FALSE(d->LoadProfiles(&count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(d->SaveProfile());
    EXPECT_FALSE(d->IsNewProfileSelected());
}
