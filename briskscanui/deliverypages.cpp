// The two delivery pages, Copy to Folder (dialog 153) and Scan to Email (dialog 154): the
// received-jobs list moved onto whichever is active, the profile controls wired to the
// kind's destination, the example line, the bottom buttons, and the question before
// unsaved profile edits are lost. The pages differ in their controls and texts only, so
// one page class serves both.
#include <algorithm>
#include <memory>
#include <vector>

#include "destination.h"
#include "joblist.h"
#include "progstrings.h"
#include "quickscan.h"

namespace briskscanui {

namespace {

// What sets one page apart from the other. DeliveryPage takes its control ids, string ids and kind
// from here, so a control both pages have needs an entry in each layout.
struct PageLayout {
    DestinationKind kind;
    int dialog;
    UINT title, caption;  // sheet title and the question's caption
    DWORD help;
    int save, del, base, delete_scans, deliver;
    // Pairs of control id and string id. The order matters at the end: Initialise measures the
    // last entry's string to size the bottom buttons.
    std::vector<std::pair<int, UINT>> texts;
    std::vector<std::pair<int, int>> limits;  // edit id, characters
    std::vector<int> fields;                  // edits whose change is an edit of the profile
    // Controls greyed when Initialise fails, since they are of no use without profiles or a list.
    std::vector<int> disabled_on_failure;
};

// The values are matched to PageLayout's members by position, so a new member must be added at the
// same place in both layouts. The object is static because the page keeps a reference to it.
const PageLayout& folder_layout() {
    static const PageLayout l{DESTINATION_FOLDER,
                              page_folder,
                              131,
                              91,
                              54000,
                              1143,
                              id_folder_delete,
                              id_folder_base,
                              id_folder_delete_scans,
                              id_folder_copy,
                              {{1142, 52}, {1143, 35}, {1002, 22}, {1144, 56}, {1145, 164}, {1147, 58}, {1148, 4},
                               {1005, 8}, {1150, 162}, {1032, 91}},
                              {{id_folder_base, 10}},
                              {id_folder_path},
                              {1003, 1143, 1002, 1146, 1149, 1005, 1150, 1032, 1151}};
    return l;
}

const PageLayout& email_layout() {
    static const PageLayout l{DESTINATION_EMAIL,
                              page_email,
                              132,
                              132,
                              55000,
                              1154,
                              id_email_delete,
                              id_email_base,
                              id_email_delete_scans,
                              id_email_send,
                              {{1153, 53}, {1154, 35}, {1005, 22}, {1155, 144}, {1156, 148}, {1158, 58}, {1159, 5},
                               {1160, 6}, {1161, 7}, {1163, 99}, {1162, 162}, {1164, 113}},
                              {{id_email_base, 10}, {id_email_subject, 255}, {id_email_message, 255}},
                              {id_email_to, id_email_cc, id_email_subject, id_email_message},
                              {1164, 1154, 1005, 1157, 1004, 1017, 1018, 1019, 1162, 1003}};
    return l;
}

// One delivery page. The object outlives its dialog window and is used again when the sheet
// reopens. Much of its state serves to tell the user's edits from changes the code makes to the
// same controls, because both arrive as EN_CHANGE.
class DeliveryPage {
public:
    explicit DeliveryPage(const PageLayout& layout) : l_(layout) {}
    intptr_t HandleMessage(HWND page, UINT message, WPARAM wparam, LPARAM lparam);

private:
    bool Initialise();
    void Teardown();
    intptr_t Notify(LPARAM lparam);
    void Command(int id, UINT code);
    // Whether the page may be left (true) or the user keeps the edits.
    bool LeaveCheck(bool from_query);
    void ProfileSelected();
    void UpdateExample(bool from_edit);
    void ButtonsByList();
    CDestination* destination() const { return GetDestination(l_.kind); }

    const PageLayout& l_;
    HWND page_ = nullptr;
    // clean_ is 1 while no profile edit is unsaved. programmatic_ is 1 while the code itself may
    // be changing the base name box. typed_ is 1 once the user has typed in the profile combo.
    int clean_ = 1, programmatic_ = 0, leave_check_ = 0, typed_ = 0;
    // Combo indexes of the profile shown before and the one selected now.
    int previous_ = 0, current_ = 0;
};

// Goes by whether the list has jobs, not by whether any is selected.
void DeliveryPage::ButtonsByList() {
    JobList* list = JobList::Existing();
    const bool on = list != nullptr && !list->job_list_empty();
    BpEnableItem(page_, l_.deliver, on ? 1 : 0);
    BpEnableItem(page_, l_.delete_scans, on ? 1 : 0);
}

// Sets texts and limits first, then loads the profiles, then places the list. Each later step runs
// only if the earlier ones worked. False is passed on as the answer to WM_INITDIALOG, and the page
// stays up with its controls greyed.
bool DeliveryPage::Initialise() {
    // Resets what an earlier opening left behind, since the same object serves each dialog.
    clean_ = 1, programmatic_ = 0, leave_check_ = 0, typed_ = 0, previous_ = 0, current_ = 0;
    for (const auto& [id, string_id] : l_.texts) SetDlgItemTextW(page_, id, LoadProgramString(string_id).c_str());
    HWND combo = BpCreateComboBox(page_, id_profile_combo, 1);
    BpComboLimitText(combo, 20);
    for (const auto& [id, limit] : l_.limits) BpLimitItemText(page_, id, limit);
    JobList* list = JobList::Instance();
    if (list != nullptr) {
        // Both bottom buttons get one size, so the longer text decides: texts of 12 and 9
        // characters give 12.
        const size_t longer = std::max(LoadProgramString(162).size(), LoadProgramString(l_.texts.back().second).size());
        list->SizeBottomButtons(page_, l_.dialog, int(longer));
    }
    CDestination* d = GetOrCreateDestination(l_.kind);
    DWORD count = 0;
    bool ok = d != nullptr && list != nullptr;
    if (ok) {
        d->SetPageWindow(page_);
        ok = d->LoadProfiles(&count);
    }
    if (ok) {
        ButtonsByList();
        // The list lives on one page at a time: the e-mail page, which opens with the sheet,
        // makes it; it moves at each activation.
        ok = (l_.kind == DESTINATION_EMAIL ? list->CreateJobListView(page_) : list->MoveJobListView(page_)) != 0;
        if (ok && l_.kind == DESTINATION_EMAIL) list->RefreshJobList();
        // Loading profiles can fill edit controls, and Command counts their EN_CHANGE as user
        // edits. Without this a page just opened could ask about unsaved changes.
        clean_ = 1;
    }
    if (!ok) {
        for (int id : l_.disabled_on_failure) BpEnableItem(page_, id, 0);
        // The received jobs are still shown when the profiles could not be loaded.
        if (list != nullptr) list->CreateJobListView(page_);
    }
    return ok;
}

// Runs while the window still exists, because the combo is looked up through page_; page_ is
// therefore cleared last.
void DeliveryPage::Teardown() {
    if (CDestination* d = destination()) {
        d->FreeProfileRecords();
        d->SetPageWindow(nullptr);
    }
    BpDestroyComboBox(BpGetComboBox(page_, id_profile_combo));
    // These belong to the sheet as a whole, so one page alone undoes them. The e-mail page does
    // it, as it is also the one that makes the list view.
    if (l_.kind == DESTINATION_EMAIL) {
        if (JobList* list = JobList::Existing()) list->FreeItemRefs();
        if (QuickScanApp* app = QuickScanApp::Existing()) app->set_settings_open(false);
        SetUiOpen(0);
    }
    page_ = nullptr;
}

// Rebuilds the example line from the selection. With from_edit the base name is read from the box
// the user is typing in; otherwise an empty text is passed on. The destination may write to that
// box, which brings EN_CHANGE back into Command before this method returns.
void DeliveryPage::UpdateExample(bool from_edit) {
    CDestination* d = destination();
    JobList* list = JobList::Existing();
    if (d == nullptr || list == nullptr) return;
    // If the box is rewritten, Command sets clean_ to 0. With clean_ at 1 on entry, it drops to 0
    // and is put back to 1 below. When the user typed, Command had cleared it before calling, so 0
    // is saved and the edit still counts.
    const int saved = clean_;
    // Makes Command absorb the resulting EN_CHANGE; otherwise it would call this method again from
    // inside itself.
    programmatic_ = 1;
    WCHAR name[text_chars] = {}, text[text_chars] = {};
    const int count = list->GetSelectedCount();
    // The item's name is needed only for a single selection. If it can't be had, the controls stay
    // as they are.
    if (count == 1 && !list->GetSelectedItemName(name)) {
        programmatic_ = 0;
        return;
    }
    if (from_edit) GetDlgItemTextW(page_, l_.base, text, int(text_chars) - 1);
    d->UpdateExample(name, text, count, from_edit);
    programmatic_ = 0;
    clean_ = saved;
}

bool DeliveryPage::LeaveCheck(bool from_query) {
    leave_check_ = 1;
    CDestination* d = destination();
    // Field edits made under the "new profile" entry without typing a name are dropped without a
    // question.
    if (d != nullptr && d->IsNewProfileSelected() && !typed_) clean_ = 1;
    if (clean_) return true;
    const int answer = MessageBoxW(page_, LoadProgramString(50).c_str(), LoadProgramString(l_.caption).c_str(),
                                   MB_YESNO | MB_ICONQUESTION);
    // Yes gives up the edits, so the page counts as clean and a following check doesn't ask again.
    if (answer == IDYES) {
        clean_ = 1;
        return true;
    }
    leave_check_ = 0;
    BpUiJournal("combo %d select all", id_profile_combo);
    // PSN_KILLACTIVE alone passes false for from_query; the other callers leave current_ as it is.
    if (!from_query && l_.kind == DESTINATION_FOLDER) current_ = previous_;
    return false;
}

void DeliveryPage::ProfileSelected() {
    CDestination* d = destination();
    HWND combo = BpGetComboBox(page_, id_profile_combo);
    if (d == nullptr) return;
    programmatic_ = 1;
    // The old index must be saved before the combo is read, or the entry being left would be lost.
    previous_ = current_;
    current_ = BpComboGetCurSel(combo);
    // The same leniency as in LeaveCheck, for a move away from entry 0 with no name typed.
    if (previous_ == 0 && !typed_) clean_ = 1;
    // On No the method stops before the fields are filled, so the user's edits are still on the
    // page.
    if (!clean_ && !LeaveCheck(true)) {
        programmatic_ = 0, typed_ = 0;
        return;
    }
    d->ShowSelectedProfile();
    // Showing the profile changes the fields and so marks the page edited; the values now shown
    // are the stored ones.
    clean_ = 1;
    ButtonsByList();
    UpdateExample(false);
    programmatic_ = 0, typed_ = 0;
}

// The first matching control ends the method. Any change to the base box clears clean_, even one
// made by the code, so methods that cause such changes restore the flag afterwards.
void DeliveryPage::Command(int id, UINT code) {
    CDestination* d = destination();
    JobList* list = JobList::Existing();
    if (d == nullptr || list == nullptr) return;
    if (id == l_.base && code == EN_CHANGE) {
        clean_ = 0;
        // The mark is used up by one notification; the next change counts as typing.
        if (programmatic_) programmatic_ = 0;
        else UpdateExample(true);
        return;
    }
    for (int f : l_.fields)
        if (id == f && code == EN_CHANGE) {
            clean_ = 0;
            return;
        }
    if (id == id_profile_combo) {
        if (code == CBN_SELENDOK) ProfileSelected();
        else if (code == CBN_EDITCHANGE) clean_ = 0, typed_ = 1;
        return;
    }
    if (id == l_.save) {
        // Nothing is saved unless validation passes. If either step fails the flags stay set, so
        // leaving the page still asks.
        if (d->ValidateProfile() && d->SaveProfile()) clean_ = 1, typed_ = 0;
        return;
    }
    if (id == l_.del) {
        // Deleting can refill the controls, which would look like an edit. The earlier state is
        // restored, so edits that were pending before remain pending.
        const int saved = clean_;
        programmatic_ = 1;
        int remaining = 0;
        d->DeleteProfile(&remaining);
        programmatic_ = 0;
        clean_ = saved;
        return;
    }
    // The e-mail layout uses id 1005 for another control, hence the test of the kind.
    if (id == 1005 && l_.kind == DESTINATION_FOLDER) {
        WCHAR path[text_chars] = {};
        if (BpBrowseForFolder(page_, LoadProgramString(92).c_str(), path, text_chars)) {
            SetDlgItemTextW(page_, id_folder_path, path);
            // A folder picked by browsing is an edit of the profile like a typed one. A cancelled
            // dialog changes nothing.
            clean_ = 0;
        }
        return;
    }
    if (id == l_.deliver) {
        list->SetBusyCursor(true);
        d->DeliverSelected(list);
        list->SetBusyCursor(false);
        return;
    }
    if (id == l_.delete_scans) {
        int remaining = 0;
        // When items remain, the selection has changed and the example must follow it. When none
        // remain, there is nothing left to send or delete. A failed delete that reports items
        // remaining changes neither.
        if (list->DeleteSelectedItems(&remaining) && remaining > 0) UpdateExample(false);
        else if (remaining == 0) BpEnableItem(page_, l_.deliver, 0), BpEnableItem(page_, l_.delete_scans, 0);
        return;
    }
    if (id == command_select_all) {
        list->SelectAll();
        BpEnableItem(page_, l_.delete_scans, 1);
        // The count has changed: with several items selected the example switches from one item's
        // name to the general form.
        UpdateExample(false);
    }
}

// Answers the sheet's notifications itself and hands the rest to the list. For PSN_KILLACTIVE and
// PSN_QUERYCANCEL a 1 keeps the user on the page, the reverse of LeaveCheck's true.
intptr_t DeliveryPage::Notify(LPARAM lparam) {
    const auto* n = reinterpret_cast<const NMHDR*>(lparam);
    JobList* list = JobList::Existing();
    CDestination* d = destination();
    if (n == nullptr || list == nullptr) return 0;
    switch (n->code) {
    case PSN_SETACTIVE:
        // The two pages share one list view, so it is moved here before the buttons and example
        // are brought up to date.
        list->MoveJobListView(page_);
        SetPageTitle(l_.title);
        ButtonsByList();
        UpdateExample(false);
        return 0;
    case PSN_KILLACTIVE:
        if (!LeaveCheck(false)) return 1;
        clean_ = 1;
        BpComboSetCurSel(BpGetComboBox(page_, id_profile_combo), current_);
        // Fills the fields from the selected profile again, so edits the user gave up are gone
        // when the page comes back.
        if (d != nullptr) d->ShowSelectedProfile();
        return 0;
    // No keeps the edits, so the sheet stays open for them.
    case PSN_APPLY: return LeaveCheck(true) ? PSNRET_NOERROR : PSNRET_INVALID;
    case PSN_QUERYCANCEL: return LeaveCheck(true) ? 0 : 1;
    case PSN_HELP: return ShowHelpTopic(l_.help);
    case PSN_TRANSLATEACCELERATOR: {
        const auto* p = reinterpret_cast<const PSHNOTIFY*>(lparam);
        // The translated key reaches page_ as WM_COMMAND, where HandleMessage sorts Delete from
        // Select All.
        if (auto* m = reinterpret_cast<MSG*>(p->lParam); m != nullptr && list->accelerators() != nullptr)
            TranslateAcceleratorW(page_, list->accelerators(), m);
        return 0;
    }
    default: break;
    }
    bool handled = false;
    // wparam is passed as 0, so the list has to tell its control from the NMHDR in lparam. The
    // result counts only when handled was set.
    const LRESULT r = list->HandleListMessage(page_, WM_NOTIFY, 0, lparam, &handled);
    return handled ? r : 0;
}

intptr_t DeliveryPage::HandleMessage(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    JobList* list = JobList::Existing();
    // What a refill left for the pages' controls is applied on this thread.
    if (list != nullptr && message != WM_INITDIALOG) list->RunPendingUi();
    switch (message) {
    case WM_INITDIALOG:
        // Must come before Initialise, which reaches every control through page_.
        page_ = page;
        return Initialise() ? 1 : 0;
    case WM_DESTROY:
        // Teardown needs this object's window and layout, so it comes before the end of the
        // session, after which no member is used.
        Teardown();
        return EndPageSession();
    case WM_DRAWITEM:
    case WM_MEASUREITEM: {
        bool handled = false;
        return list != nullptr ? list->HandleListMessage(page, message, wparam, lparam, &handled) : 0;
    }
    case WM_NOTIFY: return Notify(lparam);
    case WM_COMMAND: {
        // The low word of wparam is the control or command id and the high word the notification
        // code.
        const int id = int(wparam & 0xFFFF);
        // The accelerator's Delete is the list's own; Ctrl+A is the page's.
        if (id == command_delete) return 0;
        Command(id, UINT(wparam >> 16));
        return 0;
    }
    // Nonzero stops the sheet from asking further pages, so 1 reports unsaved edits the user wants
    // to keep.
    case PSM_QUERYSIBLINGS: return LeaveCheck(true) ? 0 : 1;
    default: return 0;
    }
}

// Made by the page procedures at the first message and kept after the dialog closes, until
// DeleteDeliveryPages.
std::unique_ptr<DeliveryPage> folder_page, email_page;

}  // namespace

void DeleteDeliveryPages() {
    folder_page.reset();
    email_page.reset();
    // The destinations go with the pages, before the layer's controls they point at.
    DeleteDestinations();
}

// Messages that arrive without a QuickScanUi are answered with 0 and create no page, so late ones
// can't bring a page back after the layer has gone.
intptr_t CopyToFolderPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    if (QuickScanUi::Existing() == nullptr) return 0;
    if (!folder_page) folder_page = std::make_unique<DeliveryPage>(folder_layout());
    return folder_page->HandleMessage(page, message, wparam, lparam);
}

intptr_t EmailPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    if (QuickScanUi::Existing() == nullptr) return 0;
    if (!email_page) email_page = std::make_unique<DeliveryPage>(email_layout());
    return email_page->HandleMessage(page, message, wparam, lparam);
}

// The destination is created on demand, so a delivery doesn't need the folder page to be open.
// Null arguments give E_INVALIDARG, a missing destination E_FAIL, and in both cases *kept is not
// written.
HRESULT DeliverToFolder(const StoredItem* item, DWORD device, int* kept) {
    if (item == nullptr || kept == nullptr) return E_INVALIDARG;
    CDestination* d = GetOrCreateDestination(DESTINATION_FOLDER);
    if (d == nullptr) return E_FAIL;
    // A delivery that fails leaves the item where it was: on the device.
    *kept = 1;
    return d->DeliverItem(item, device, kept);
}

}  // namespace briskscanui
