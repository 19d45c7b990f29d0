// The two destinations behind the delivery pages: CDestination with its folder and e-mail
// kinds, each editing its profiles in the page's combo box and edit boxes (the records
// come from the profile store) and delivering the selected scans.
#ifndef BRISKSCANUI_DESTINATION_H
#define BRISKSCANUI_DESTINATION_H

#include <atomic>
#include <memory>
#include <vector>

#include "delivery.h"

namespace briskscanui {

enum DestinationKind : int { DESTINATION_EMAIL = 0, DESTINATION_FOLDER = 1 };

// Controls of the delivery pages.
constexpr int id_profile_combo = 1003;
constexpr int id_folder_delete = 1002, id_folder_base = 1146, id_folder_example = 1147, id_folder_path = 1149;
constexpr int id_email_delete = 1005, id_email_base = 1157, id_email_example = 1158, id_email_to = 1004,
              id_email_cc = 1017, id_email_subject = 1018, id_email_message = 1019;

class CDestination {
public:
    virtual ~CDestination() = default;
    CDestination(const CDestination&) = delete;
    CDestination& operator=(const CDestination&) = delete;

    // The page whose controls the object reads and writes; set before any other call. A
    // refill worker reads it for the busy cursor while a later page is being made.
    void SetPageWindow(HWND page) { page_.store(page); }
    HWND page_window() const { return page_.load(); }
    DestinationKind kind() const { return kind_; }

    // Fills the page's combo box: the new-profile entry, then every stored profile of the
    // kind; selects the new-profile entry and disables Delete. False (count 0) when the
    // store or the combo box is missing or a profile fails to load.
    virtual bool LoadProfiles(DWORD* count) = 0;
    // Shows the selected entry's record in the edit boxes (nothing without one).
    virtual void ShowSelectedProfile() = 0;
    // Stores the page's fields under the combo box's text: an existing name asks before it
    // is overwritten (No: false); a new name gets its own entry. The store's result.
    virtual bool SaveProfile() = 0;
    // Asks, then deletes the selected profile from the store and the combo box. True when
    // done or declined (remaining 1); false without a selection or when the store failed
    // (the entry is still removed).
    virtual bool DeleteProfile(int* remaining) = 0;
    // The automatic delivery of a finished job's item (the e-mail kind does nothing).
    virtual HRESULT DeliverItem(const StoredItem* item, DWORD device, int* kept) = 0;
    // Delivers the list's selected scans with the page's fields as they stand.
    virtual bool DeliverSelected(JobList* list) = 0;
    // The checks before a save, the first failure shown; true when the fields may be saved.
    virtual bool ValidateProfile() = 0;
    virtual void FreeProfileRecords() = 0;
    virtual bool IsNewProfileSelected() = 0;

    void EnableDeleteButton(bool enable);
    // Sets the example line (and, unless from_edit, the base name box) for the selection;
    // with from_edit false and no profile selected nothing changes. Always true.
    bool UpdateExample(const WCHAR* item_name, const WCHAR* base_text, int selected_count, bool from_edit);
    // Removes the combo selection and empties the kind's edit boxes.
    void ClearProfileFields();
    // The index of the entry whose text equals name exactly, or CB_ERR.
    int FindProfileByName(const WCHAR* name);

protected:
    struct Controls {
        int delete_button, base_box, example_label;
    };
    CDestination(DestinationKind kind, Controls controls) : kind_(kind), controls_(controls) {}
    HWND combo() const { return BpGetComboBox(page_, id_profile_combo); }
    // The selected profile's base name, or null when no profile is selected.
    virtual const WCHAR* SelectedBaseName() = 0;

    std::atomic<HWND> page_{nullptr};
    const DestinationKind kind_;
    const Controls controls_;
};

// The object of a kind, made on first request; GetDestination gives it only when it exists.
// Null for any other kind. DeleteDestinations ends both.
CDestination* GetOrCreateDestination(int kind);
CDestination* GetDestination(int kind);
void DeleteDestinations();

}  // namespace briskscanui

#endif
