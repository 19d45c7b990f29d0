// The Scan Settings page: the editor of the user's scan templates. Each template is a
// UserTemplate record attached to its entry of the template list; saving sends it to every
// device and stores it in the profile store, deleting removes it from both.
#ifndef BRISKSCANUI_SCANSETTINGS_H
#define BRISKSCANUI_SCANSETTINGS_H

#include <memory>
#include <string>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"
#include "profilestore.h"

namespace briskscanui {

// Controls of dialog 102.
constexpr int id_colour_radio = 1054, id_bw_radio = 1055, id_colour_picture = 1052;
constexpr int id_format_combo = 1057, id_resolution_combo = 1061, id_type_combo = 1063, id_size_combo = 1066,
              id_sides_combo = 1069;
constexpr int id_format_area = 1132, id_type_area = 1133, id_sides_area = 1134;
constexpr int id_preview_radio = 1009, id_direct_radio = 1010, id_keep_copy = 1020;
constexpr int id_folder_group = 1168, id_base_edit = 1170, id_example_line = 1171, id_folder_edit = 1004,
              id_browse_button = 1173;
constexpr int id_template_list = 1003, id_save_button = 1065, id_delete_button = 1059;
constexpr size_t max_template_entries = 100;

// The entry text of an original-size code (0..22; empty for others).
std::u16string OriginalSizeEntry(int32_t code);
// The entries of one of the setting lists (format, resolution, type, size, sides combo),
// in their table's order; empty for another id.
struct SettingEntry {
    int32_t code;
    std::u16string text;
};
std::vector<SettingEntry> SettingEntries(int combo_id);
// The checks of a template's direct delivery, the first failure shown (OK, owner given):
// a base name that is not empty must pass IsValidFileBaseName (108), the folder must
// exist (109). True when both pass.
bool CheckDirectDelivery(HWND owner, const WCHAR* base, const WCHAR* folder);
// Sends the template to every device and stores it under its name; the store's result
// (a device's refusal still keeps it: the store is the user's copy).
bool PublishTemplate(UserTemplate* t);
// The stand-in for a preview bitmap of the resource module (null for an id it has none
// of): a 40 x 30 24-bit picture framed in its preview's mask colour. The caller deletes it.
HBITMAP LoadPreviewBitmap(UINT id);

class ScanSettingsPage {
public:
    static ScanSettingsPage* Instance();
    static ScanSettingsPage* Existing();
    static void Destroy();

    ScanSettingsPage() = default;
    ~ScanSettingsPage();
    ScanSettingsPage(const ScanSettingsPage&) = delete;
    ScanSettingsPage& operator=(const ScanSettingsPage&) = delete;

    intptr_t HandleMessage(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
    bool FillScanSettingCombos();
    bool LoadTemplateIntoPage();
    bool SaveTemplateFromPage();
    bool DeleteTemplateEntry();

    bool unsaved() const { return unsaved_ != 0; }
    bool no_device() const { return no_device_ != 0; }

private:
    void Initialise();
    void EnterNoDeviceState();
    bool FillTemplateList();
    void ShowFolderSettings(bool shown);
    void UpdateExample();
    void UpdateColourPreview();
    void UpdatePreview(int combo_id);
    void RedrawPreviews();
    bool SelectByCode(int combo_id, int32_t code);
    int32_t SelectedCode(int combo_id);
    UserTemplate* SelectedRecord();
    // The question before edits are lost: true when the user lets the action go on.
    bool AskToDiscard();
    void ShowDeviceDefaults();
    void Command(int id, UINT code);
    intptr_t Notify(LPARAM lparam);
    HWND combo(int id) const { return BpGetComboBox(page_, id); }

    HWND page_ = nullptr;
    int32_t unsaved_ = 0;
    int current_ = 0;
    int32_t no_device_ = 0;
    WCHAR edited_name_[text_chars] = {};
    std::vector<std::unique_ptr<UserTemplate>> records_;  // what the list's entries point at
    HBITMAP colour_bitmap_ = nullptr;
    HACCEL accelerators_ = nullptr;
};

}  // namespace briskscanui

#endif
