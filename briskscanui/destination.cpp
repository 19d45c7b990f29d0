// The folder and e-mail destinations (destination.h). Both edit their profiles the same way,
// so one template holds the editing and a traits record per kind says which record, which
// controls and which store calls. The combo box's entries point at records the object
// owns: an entry's record lives exactly as long as the entry.
#include "destination.h"

#include <algorithm>
#include <mutex>

#include "progstrings.h"

namespace briskscanui {

namespace {

// An edit box of the page and the record field it shows.
template <class Record>
struct EditBox {
    // The member pointer's type carries the array length, so only a field of exactly text_chars
    // characters can be listed; read_fields counts on that when it passes text_chars as the size
    // of every box.
    WCHAR (Record::*field)[text_chars];
    int control;
};

// A traits record has static members only and is never instantiated. ProfileDestination calls the
// five store and check functions by these names, so a further kind would have to supply all of
// them, the edits table and base included.
struct FolderTraits {
    using Record = FolderProfile;
    static constexpr DestinationKind kind = DESTINATION_FOLDER;
    static constexpr UINT caption = 131;
    static constexpr EditBox<Record> edits[] = {{&Record::DestinationFileName, id_folder_base},
                                     {&Record::Destination, id_folder_path}};
    // This is the field SelectedBaseName hands to UpdateExample. It is also the first row of
    // edits, and its control is the base_box given to the constructor; the three must stay in step
    // or the example line would describe a different box.
    static constexpr WCHAR (Record::*base)[text_chars] = &Record::DestinationFileName;
    static bool count(CProfileStore* s, DWORD* n) { return s->GetFolderProfileCount(n); }
    static bool load(CProfileStore* s, DWORD i, std::unique_ptr<Record>* r) { return s->LoadFolderProfile(i, r); }
    static bool save(CProfileStore* s, const Record& r) { return s->SaveFolderProfile(r); }
    static bool erase(CProfileStore* s, const WCHAR* name) { return s->DeleteFolderProfile(name); }
    static bool validate(HWND page, const Record& r) { return ValidateFolderProfile(page, r); }
};

struct EmailTraits {
    using Record = EmailProfile;
    static constexpr DestinationKind kind = DESTINATION_EMAIL;
    static constexpr UINT caption = 132;
    static constexpr EditBox<Record> edits[] = {{&Record::AttachmentName, id_email_base}, {&Record::EmailTo, id_email_to},
                                     {&Record::EmailCc, id_email_cc},          {&Record::EmailSubject, id_email_subject},
                                     {&Record::EmailMessage, id_email_message}};
    static constexpr WCHAR (Record::*base)[text_chars] = &Record::AttachmentName;
    static bool count(CProfileStore* s, DWORD* n) { return s->GetEmailProfileCount(n); }
    static bool load(CProfileStore* s, DWORD i, std::unique_ptr<Record>* r) { return s->LoadEmailProfile(i, r); }
    static bool save(CProfileStore* s, const Record& r) { return s->SaveEmailProfile(r); }
    static bool erase(CProfileStore* s, const WCHAR* name) { return s->DeleteEmailProfile(name); }
    static bool validate(HWND page, const Record& r) { return ValidateEmailProfile(page, r); }
};

template <class Traits>
class ProfileDestination : public CDestination {
public:
    using Record = typename Traits::Record;

    ProfileDestination(Controls controls) : CDestination(Traits::kind, controls) {}
    // Inside a destructor a virtual call stops at the class being destroyed, so this reaches the
    // version below. It cannot move to CDestination, where the function is pure.
    ~ProfileDestination() override { FreeProfileRecords(); }

    // Adds to whatever the combo box and records_ already hold, since nothing here empties either
    // one, so it expects an empty box. A profile that fails to load ends the call with the entries
    // added so far still in place and the count at 0.
    bool LoadProfiles(DWORD* count) override {
        if (count == nullptr) return false;
        *count = 0;
        CProfileStore* store = CProfileStore::Instance();
        const HWND cb = combo();
        DWORD n = 0;
        if (store == nullptr || cb == nullptr || !Traits::count(store, &n)) return false;
        const Record* fresh = MakeNewProfileEntry();
        if (fresh == nullptr) return false;
        LONG average = 0, height = 0;
        // The drop-down is made wide enough for string 161: with an average character width of 6
        // and a text of 20 characters it becomes 6 * 20 + 5 = 125. Without metrics the width is
        // left alone.
        if (BpGetDialogFontMetrics(page_, &average, &height))
            BpComboSetDroppedWidth(cb, int(average * LONG(LoadProgramString(161).size()) + 5));
        for (DWORD i = 0; i < n; ++i) {
            std::unique_ptr<Record> r;
            if (!Traits::load(store, i, &r) || !r || add_entry(std::move(r)) == nullptr) return false;
        }
        // The entry is found again by its record: later entries may have sorted before it.
        BpComboSetCurSel(cb, index_of(fresh));
        EnableDeleteButton(false);
        *count = n;
        return true;
    }

    void ShowSelectedProfile() override {
        const Record* r = selected();
        if (r == nullptr) return;
        // Only the text on the label and the button depend on this test. The edit boxes are filled
        // either way, and for the new-profile entry that empties them because its record has only
        // a name.
        if (is_new(*r)) {
            SetDlgItemTextW(page_, controls_.example_label, LoadProgramString(58).c_str());
            EnableDeleteButton(false);
        } else {
            EnableDeleteButton(true);
        }
        for (const auto& e : Traits::edits) SetDlgItemTextW(page_, e.control, r->*e.field);
    }

    // Both branches change the record in memory before the store is asked to save it. When the
    // store refuses, the entry and its new values therefore stay in the combo box although the
    // result is false.
    bool SaveProfile() override {
        CProfileStore* store = CProfileStore::Instance();
        const HWND cb = combo();
        if (store == nullptr || cb == nullptr) return false;
        WCHAR name[text_chars] = {};
        BpComboGetText(cb, name, text_chars);
        const int found = FindProfileByName(name);
        if (found != CB_ERR) {
            const std::u16string caption = LoadProgramString(127) + u" - " + LoadProgramString(Traits::caption);
            if (MessageBoxW(page_, LoadProgramString(149).c_str(), caption.c_str(), MB_YESNO) != IDYES) return false;
            Record* r = record_at(found);
            if (r == nullptr) return false;
            // The page must be read before ShowSelectedProfile runs, because that call writes the
            // record back into the same boxes. In the other order the old values would replace
            // what the user typed. The selection is set in between since ShowSelectedProfile works
            // on the selected entry.
            read_fields(r);
            BpComboSetCurSel(cb, found);
            ShowSelectedProfile();
            return Traits::save(store, *r);
        }
        EnableDeleteButton(true);
        auto fresh = std::make_unique<Record>();
        BpWcsCopy(fresh->Name, text_chars, name);
        read_fields(fresh.get());
        // Ownership passes to records_ here, and the returned pointer is used from now on because
        // fresh is empty after the move. The entry is then looked up by record, as the box may
        // have placed it anywhere.
        Record* r = add_entry(std::move(fresh));
        if (r == nullptr) return false;
        BpComboSetCurSel(cb, index_of(r));
        return Traits::save(store, *r);
    }

    // The question comes before the selection is examined, so a Yes with nothing selected returns
    // false and leaves remaining unwritten. After a successful removal the first entry is
    // selected, or the page is cleared when no entry is left.
    bool DeleteProfile(int* remaining) override {
        if (MessageBoxW(page_, LoadProgramString(85).c_str(), LoadProgramString(18).c_str(),
                        MB_YESNO | MB_ICONQUESTION) != IDYES) {
            if (remaining != nullptr) *remaining = 1;
            return true;
        }
        const HWND cb = combo();
        Record* r = selected();
        CProfileStore* store = CProfileStore::Instance();
        if (r == nullptr || store == nullptr) return false;
        // The order matters: the store needs the name held in the record, the combo box needs the
        // record's address to find the entry, and only then may drop free the record. After that r
        // must not be used.
        const bool stored = Traits::erase(store, r->Name);
        const int left = BpComboDeleteString(cb, index_of(r));
        drop(r);
        // A negative answer from the combo box is reported as 0, so the caller sees either a real
        // count of entries left or none.
        if (remaining != nullptr) *remaining = left < 0 ? 0 : left;
        if (left > 0) {
            BpComboSetCurSel(cb, 0);
            ShowSelectedProfile();
        } else {
            EnableDeleteButton(false);
            ClearProfileFields();
        }
        return stored;
    }

    // The check runs on a temporary record filled from the page, so neither the selected record
    // nor the store changes, whatever the outcome.
    bool ValidateProfile() override {
        Record r{};
        if (HWND cb = combo()) BpComboGetText(cb, r.Name, text_chars);
        read_fields(&r);
        return Traits::validate(page_, r);
    }

    void FreeProfileRecords() override {
        // Entries that stay (the page is going) must not point at freed records.
        if (HWND cb = combo())
            for (int i = 0, n = BpComboGetCount(cb); i < n; ++i) BpComboSetItemData(cb, i, 0);
        records_.clear();
    }

    bool IsNewProfileSelected() override {
        const Record* r = selected();
        return r != nullptr && is_new(*r);
    }

    // The new-profile entry: a record named with string 161, its other fields empty.
    const Record* MakeNewProfileEntry() {
        auto r = std::make_unique<Record>();
        BpWcsCopy(r->Name, text_chars, LoadProgramString(161).c_str());
        return add_entry(std::move(r));
    }

protected:
    // The page's fields as they stand, the name left alone.
    void read_fields(Record* r) const {
        for (const auto& e : Traits::edits) GetDlgItemTextW(page_, e.control, r->*e.field, int(text_chars));
    }
    // A snapshot of the page for delivery. Unsaved edits are included, and Name stays empty
    // because only the boxes in edits are read.
    std::unique_ptr<Record> ReadFields() const {
        auto r = std::make_unique<Record>();
        read_fields(r.get());
        return r;
    }

private:
    const WCHAR* SelectedBaseName() override {
        const Record* r = selected();
        return r != nullptr ? r->*Traits::base : nullptr;
    }
    static bool is_new(const Record& r) { return BpWcsCmp(r.Name, LoadProgramString(161).c_str()) == 0; }

    // Keeps the rule that an entry's data word is the address of a record in records_. The records
    // are separate heap objects, so their addresses survive growth of the vector. If the box
    // refuses the text, the record is freed on return and nothing is kept.
    Record* add_entry(std::unique_ptr<Record> r) {
        const HWND cb = combo();
        if (cb == nullptr) return nullptr;
        const int at = BpComboAddString(cb, r->Name);
        if (at < 0) return nullptr;
        BpComboSetItemData(cb, at, reinterpret_cast<LPARAM>(r.get()));
        records_.push_back(std::move(r));
        return records_.back().get();
    }
    // A record of ours behind an entry, or null: a word that is none of them is never followed.
    Record* record_at(int index) const {
        const HWND cb = combo();
        if (cb == nullptr || index < 0) return nullptr;
        const LPARAM data = BpComboGetItemData(cb, index);
        for (const auto& r : records_)
            if (reinterpret_cast<LPARAM>(r.get()) == data) return r.get();
        return nullptr;
    }
    Record* selected() const {
        const HWND cb = combo();
        return cb != nullptr ? record_at(BpComboGetCurSel(cb)) : nullptr;
    }
    // The record must not be null: entries cleared by FreeProfileRecords hold 0 and would match
    // it. Positions are searched afresh on each call because adding or deleting an entry can shift
    // them.
    int index_of(const Record* r) const {
        const HWND cb = combo();
        for (int i = 0, n = cb != nullptr ? BpComboGetCount(cb) : 0; i < n; ++i)
            if (BpComboGetItemData(cb, i) == reinterpret_cast<LPARAM>(r)) return i;
        return CB_ERR;
    }
    // Frees the record, so its entry has to be gone from the combo box first.
    void drop(const Record* r) {
        records_.erase(std::remove_if(records_.begin(), records_.end(), [r](const auto& p) { return p.get() == r; }),
                       records_.end());
    }

    std::vector<std::unique_ptr<Record>> records_;
};

class CFolderDestination final : public ProfileDestination<FolderTraits> {
public:
    CFolderDestination() : ProfileDestination({id_folder_delete, id_folder_base, id_folder_example}) {}
    HRESULT DeliverItem(const StoredItem* item, DWORD device, int* kept) override {
        // The qualified name selects the free function of the namespace; without it the call would
        // find this member again.
        return briskscanui::DeliverItem(item, device, kept);
    }
    bool DeliverSelected(JobList* list) override {
        const auto fields = ReadFields();
        return DeliverSelectedToFolder(list, fields->DestinationFileName, fields->Destination, page_);
    }
};

class CEmailDestination final : public ProfileDestination<EmailTraits> {
public:
    CEmailDestination() : ProfileDestination({id_email_delete, id_email_base, id_email_example}) {}
    // Succeeds without touching the item or the kept value.
    HRESULT DeliverItem(const StoredItem*, DWORD, int*) override { return S_OK; }
    bool DeliverSelected(JobList* list) override { return DeliverSelectedByEmail(list, *ReadFields(), page_); }
};

std::mutex destinations_lock;
// Indexed by DestinationKind, e-mail at 0 and folder at 1, which is why the functions below reject
// other kinds before using the index.
std::unique_ptr<CDestination> destinations[2];

}  // namespace

void CDestination::EnableDeleteButton(bool enable) { BpEnableItem(page_, controls_.delete_button, enable ? 1 : 0); }

bool CDestination::UpdateExample(const WCHAR* item_name, const WCHAR* base_text, int selected_count, bool from_edit) {
    const WCHAR* base = from_edit ? base_text : SelectedBaseName();
    if (base == nullptr && !from_edit) return true;
    // The item's name is used only for a selection of exactly one. With three scans selected the
    // line is made from an empty name, the base and the count 3.
    const ExampleLine line = MakeExampleLine(selected_count == 1 ? item_name : u"", base, selected_count);
    SetDlgItemTextW(page_, controls_.example_label, line.label.c_str());
    // Skipped while the user types, since the text came from this very box.
    if (!from_edit) SetDlgItemTextW(page_, controls_.base_box, line.base_box.c_str());
    return true;
}

void CDestination::ClearProfileFields() {
    if (HWND cb = combo()) BpComboSetCurSel(cb, -1);
    static constexpr int folder[] = {id_folder_base, id_folder_path};
    static constexpr int email[] = {id_email_base, id_email_to, id_email_cc, id_email_subject, id_email_message};
    if (kind_ == DESTINATION_FOLDER)
        for (int id : folder) SetDlgItemTextW(page_, id, u"");
    else
        for (int id : email) SetDlgItemTextW(page_, id, u"");
}

int CDestination::FindProfileByName(const WCHAR* name) {
    const HWND cb = combo();
    if (cb == nullptr || name == nullptr) return CB_ERR;
    for (int i = 0, n = BpComboGetCount(cb); i < n; ++i) {
        WCHAR text[text_chars] = {};
        // An entry whose text cannot be read is passed over. With duplicate texts the lowest index
        // wins.
        if (BpComboGetLBText(cb, i, text, text_chars) >= 0 && BpWcsCmp(text, name) == 0) return i;
    }
    return CB_ERR;
}

// The lock protects the array, not the object returned. The pointer remains owned by the array and
// is valid until DeleteDestinations runs.
CDestination* GetOrCreateDestination(int kind) {
    if (kind != DESTINATION_EMAIL && kind != DESTINATION_FOLDER) return nullptr;
    std::lock_guard<std::mutex> hold(destinations_lock);
    auto& d = destinations[kind];
    if (!d) {
        if (kind == DESTINATION_FOLDER) d = std::make_unique<CFolderDestination>();
        else d = std::make_unique<CEmailDestination>();
    }
    return d.get();
}

CDestination* GetDestination(int kind) {
    if (kind != DESTINATION_EMAIL && kind != DESTINATION_FOLDER) return nullptr;
    std::lock_guard<std::mutex> hold(destinations_lock);
    return destinations[kind].get();
}

void DeleteDestinations() {
    // Declared before the lock so that it is destroyed after it: the objects are moved out under
    // the lock, but their destructors, which reach into the page's combo box, run once it has been
    // released.
    std::unique_ptr<CDestination> gone[2];
    std::lock_guard<std::mutex> hold(destinations_lock);
    for (int k = 0; k < 2; ++k) gone[k] = std::move(destinations[k]);
}

}  // namespace briskscanui
