// The Scan Settings page (dialog 102): its setting lists, each entry carrying its code as
// item data in lists sorted by text; the template list with the records attached; the
// previews; saving to the devices and the profile store, deleting from both; and the
// question before unsaved edits are lost.
#include "scansettings.h"

#include <algorithm>
#include <cstdio>

#include "clientfns.h"
#include "devconn.h"
#include "joblist.h"
#include "progstrings.h"
#include "quickscan.h"

namespace briskscanui {

namespace {

// Runs the page on which a user edits, saves and deletes scan templates. HandleMessage creates the
// combo boxes and Initialise fills them, or disables the page when a device or the profile store
// fails. records_ owns the UserTemplate objects and the template list carries raw pointers to
// them, so an entry must leave the list before its record is freed. Command notes edits in
// unsaved_, which AskToDiscard checks before another template or page replaces them. Saving
// collects the controls into a record for PublishTemplate; deleting goes through devices, store,
// list and records_ in that order.
ScanSettingsPage* the_page = nullptr;

struct Entry {
    // The value kept in a template and attached to the list entry; the text's position in a sorted
    // list says nothing about it.
    int32_t code;
    UINT string_id;
};
// Codes 4 and 5 are GIF and BMP, whose string ids run the other way round (70, 69). extension_of
// and format_bitmaps use the same codes, so a new format has to be added in all three places.
const Entry format_entries[] = {{0, 65}, {1, 66}, {2, 67}, {3, 68}, {4, 70}, {5, 69}};
// Codes do not follow the size of the resolution: 150x150 is code 5 and 72x72 is code 6, after
// 600x600 at code 4.
const Entry resolution_entries[] = {{0, 71}, {1, 72}, {2, 73}, {3, 74}, {4, 75}, {5, 171}, {6, 102}};
const Entry type_entries[] = {{0, 60}, {1, 61}, {2, 62}, {3, 119}};
const Entry sides_entries[] = {{0, 95}, {1, 96}, {2, 97}};

// How each original size is composed: a pattern over up to three string parts.
struct SizeEntry {
    const char16_t* pattern;
    // Parts are used from the left, one for each %s; with an empty pattern parts[0] is the whole
    // text. Places left out are 0 and are not looked up.
    UINT parts[3];
};
// The index is the size code, 0 to 22. The loops over sizes and the check in OriginalSizeEntry
// have 22 written out, so they must change along with this table.
const SizeEntry size_entries[23] = {
    {u"", {38}},           {u"%s (%s) %s", {44, 19, 83}}, {u"%s (%s) %s", {44, 19, 77}}, {u"%s (%s) %s", {39, 23, 83}},
    {u"%s (%s) %s", {39, 23, 77}}, {u"%s (%s) %s", {46, 33, 77}}, {u"%s (%s) %s", {47, 29, 77}}, {u"%s %s", {30, 77}},
    {u"%s %s", {41, 83}},  {u"%s %s", {41, 77}},  {u"%s %s (%s)", {42, 83, 84}}, {u"%s %s", {42, 77}},
    {u"%s %s", {31, 77}},  {u"%s %s", {45, 77}},  {u"%s %s", {45, 83}},  {u"%s %s", {54, 77}},
    {u"%s %s", {54, 83}},  {u"%s %s", {55, 77}},  {u"%s %s", {55, 83}},  {u"%s %s", {49, 77}},
    {u"", {170}},          {u"%s %s", {172, 83}}, {u"%s %s", {172, 77}},
};
// Every string part of the sizes, for the drop-down width.
const UINT size_parts[] = {44, 39, 46, 47, 41, 42, 31, 45, 54, 55, 49, 83, 77, 84, 38, 170, 19, 23, 33, 29, 30, 172};

// Replaces each %s with the text of the next part and copies other characters as they are. Code 3
// has the pattern "%s (%s) %s" and the parts 39, 23, 83, which gives "Letter (8.5 x 11") LEF" with
// the program's own texts. A pattern must not hold more than three %s, because next is not checked
// against the array.
std::u16string compose(const char16_t* pattern, const UINT* parts) {
    if (pattern[0] == 0) return LoadProgramString(parts[0]);
    std::u16string out;
    int next = 0;
    for (const char16_t* p = pattern; *p; ++p) {
        if (p[0] == u'%' && p[1] == u's') {
            out += LoadProgramString(parts[next++]);
            // Steps over the 's', and the loop's own increment then moves past the pair.
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Format previews and type previews are framed in green, the sides previews in white.
struct PreviewDef {
    UINT bitmap;
    DWORD mask;
};
constexpr DWORD green = 0x008000, white = 0xFFFFFF;
// Indexed by format code, so the order has to match format_entries: code 2, multi-page TIFF, shows
// bitmap 130.
const UINT format_bitmaps[] = {129, 132, 130, 131, 157, 128};
const UINT type_bitmaps[] = {149, 151, 148, 150};
// Both two-sided codes, 1 and 2, share bitmap 127.
const UINT sides_bitmaps[] = {126, 127, 127};

// Gives the colour that is left transparent when the bitmap is drawn. An id outside the known
// previews returns false with *mask untouched, and LoadPreviewBitmap then returns null.
bool preview_mask(UINT id, DWORD* mask) {
    for (UINT b : format_bitmaps) if (b == id) return *mask = green, true;
    for (UINT b : type_bitmaps) if (b == id) return *mask = green, true;
    if (id == 126 || id == 127) return *mask = white, true;
    if (id == 106 || id == 107) return *mask = 0x000000, true;
    return false;
}

// Both TIFF codes share one extension. An unknown code gives an empty string, so the example line
// simply ends after the file name.
const WCHAR* extension_of(int32_t code) {
    switch (code) {
    case 0: return u".jpg";
    case 1:
    case 2: return u".tif";
    case 3: return u".pdf";
    case 4: return u".gif";
    case 5: return u".bmp";
    default: return u"";
    }
}

std::u16string text_of(HWND page, int id) {
    // The zeroed buffer makes a read that writes nothing come back as an empty string; combo_text
    // relies on the same.
    WCHAR text[text_chars] = {};
    GetDlgItemTextW(page, id, text, int(text_chars));
    return text;
}

std::u16string combo_text(HWND combo) {
    WCHAR text[text_chars] = {};
    BpComboGetText(combo, text, text_chars);
    return text;
}

bool same_ignoring_case(const std::u16string& a, const WCHAR* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        // Folds the 26 ASCII letters only, so "Scan_A" equals "scan_a" while accented letters must
        // match exactly. Template names that pass IsValidTemplateName contain no others.
        auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    // Both strings must end together, otherwise "Scan" would equal "Scan1".
    return i == a.size() && b[i] == 0;
}

// The new-template record the list starts with.
std::unique_ptr<UserTemplate> new_template_record() {
    auto t = std::make_unique<UserTemplate>(UserTemplate{});
    BpWcsCopy(t->Name, text_chars, LoadProgramString(166).c_str());
    // The starting choice: colour, multi-page TIFF, 100x100, mixed original, and size 20,
    // "Automatic (1st page)". FillScanSettingCombos and the fallbacks in ShowDeviceDefaults use
    // the same values, so a change here belongs there too.
    t->ColorMode = 3, t->DocumentFormat = 2, t->Resolution = 0, t->OriginalType = 0, t->OriginalSize = 20;
    return t;
}

}  // namespace

// Entries come back in code order, not in the sorted order a combo box shows, and hold copies of
// the texts. An id that is none of the five setting lists gives an empty vector.
std::vector<SettingEntry> SettingEntries(int combo_id) {
    const Entry* table = nullptr;
    size_t count = 0;
    switch (combo_id) {
    case id_format_combo: table = format_entries, count = std::size(format_entries); break;
    case id_resolution_combo: table = resolution_entries, count = std::size(resolution_entries); break;
    case id_type_combo: table = type_entries, count = std::size(type_entries); break;
    case id_sides_combo: table = sides_entries, count = std::size(sides_entries); break;
    case id_size_combo: {
        std::vector<SettingEntry> sizes;
        for (int32_t code = 0; code <= 22; ++code) sizes.push_back({code, OriginalSizeEntry(code)});
        return sizes;
    }
    default: return {};
    }
    std::vector<SettingEntry> out;
    for (size_t i = 0; i < count; ++i) out.push_back({table[i].code, LoadProgramString(table[i].string_id)});
    return out;
}

bool CheckDirectDelivery(HWND owner, const WCHAR* base, const WCHAR* folder) {
    // An empty base name is allowed and skips this check; the folder below is required.
    if (base != nullptr && base[0] != 0 && !IsValidFileBaseName(base)) {
        MessageBoxW(owner, LoadProgramString(108).c_str(), LoadProgramString(107).c_str(), MB_OK);
        return false;
    }
    if (folder == nullptr || folder[0] == 0 || !IsExistingFolder(folder)) {
        MessageBoxW(owner, LoadProgramString(109).c_str(), LoadProgramString(115).c_str(), MB_OK);
        return false;
    }
    return true;
}

// The result is the store's alone. If the connection, the store or the template is missing,
// neither side is written.
bool PublishTemplate(UserTemplate* t) {
    DeviceConnection* c = DeviceConnection::Existing();
    CProfileStore* store = CProfileStore::Instance();
    if (c == nullptr || store == nullptr || t == nullptr) return false;
    // A template the devices refuse is still kept: the store is the user's copy.
    (void)c->SetTemplate(t);
    return store->SaveTemplate(t->Name, *t);
}

std::u16string OriginalSizeEntry(int32_t code) {
    // Guards the index into size_entries; other codes give an empty text.
    if (code < 0 || code > 22) return {};
    return compose(size_entries[code].pattern, size_entries[code].parts);
}

HBITMAP LoadPreviewBitmap(UINT id) {
    DWORD mask = 0;
    if (!preview_mask(id, &mask)) return nullptr;
    // The resource module's pictures have no loader in this layer: each id gets its own
    // colour inside a 3-pixel frame of its mask colour, so a wrong bitmap or mask shows.
    constexpr int w = 40, h = 30;
    // At 40 pixels a row takes exactly 120 bytes, so there is no padding.
    const size_t stride = size_t((w * 24 + 31) / 32 * 4);
    std::vector<uint8_t> rows(stride * h, 0);
    // Products wrap at 256: id 129 gives 165, 219 and 126 as blue, green and red.
    const uint8_t fill[3] = {uint8_t(id * 37), uint8_t(id * 91), uint8_t(255 - id)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rows[stride * size_t(y) + size_t(x) * 3];
            const bool frame = x < 3 || y < 3 || x >= w - 3 || y >= h - 3;
            // The frame takes the mask colour in blue, green, red order, so DrawMaskedBitmap
            // leaves the surface visible under it when given the same colour.
            if (frame) p[0] = uint8_t(mask >> 16), p[1] = uint8_t(mask >> 8), p[2] = uint8_t(mask);
            else p[0] = fill[0], p[1] = fill[1], p[2] = fill[2];
        }
    return CreateBitmap(w, h, 1, 24, rows.data());
}

ScanSettingsPage* ScanSettingsPage::Instance() {
    if (the_page == nullptr) the_page = new (std::nothrow) ScanSettingsPage;
    return the_page;
}
ScanSettingsPage* ScanSettingsPage::Existing() { return the_page; }
// Clearing the pointer lets a later Instance() build a new page object.
void ScanSettingsPage::Destroy() {
    delete the_page;
    the_page = nullptr;
}

ScanSettingsPage::~ScanSettingsPage() {
    // WM_DESTROY frees the bitmap and sets it to null, so this covers a page object deleted while
    // it still holds one. The accelerators, in contrast, are kept from one sheet to the next and
    // end here.
    if (colour_bitmap_ != nullptr) DeleteObject(colour_bitmap_);
    DestroyAcceleratorTable(accelerators_);
}

intptr_t ScanSettingsPage::HandleMessage(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        // Set before anything else, because Initialise and the functions it calls reach their
        // controls through page_.
        page_ = page;
        // The boxes must exist before Initialise adds entries to them.
        for (int id : {id_template_list, id_format_combo, id_resolution_combo, id_type_combo, id_size_combo,
                       id_sides_combo})
            BpCreateComboBox(page, id, 1);
        Initialise();
        return 1;
    case WM_PAINT: RedrawPreviews(); return 0;
    case WM_COMMAND: Command(int(wparam & 0xFFFF), UINT(wparam >> 16)); return 0;
    case WM_NOTIFY: return Notify(lparam);
    case WM_DESTROY:
        // The boxes go first: the template list still holds pointers into records_, which the next
        // step frees.
        for (int id : {id_template_list, id_format_combo, id_resolution_combo, id_type_combo, id_size_combo,
                       id_sides_combo})
            BpDestroyComboBox(combo(id));
        // Clearing also makes the next FillTemplateList put its new-template record at the front,
        // where other code looks for it.
        records_.clear();
        if (DeviceConnection* c = DeviceConnection::Existing()) c->FreeDefaultTemplates();
        if (colour_bitmap_ != nullptr) DeleteObject(colour_bitmap_), colour_bitmap_ = nullptr;
        page_ = nullptr;
        return EndPageSession();
    default: return 0;
    }
}

// Brings the page up step by step: labels, limits, connection, device defaults, setting lists,
// saved templates. The first step that fails ends in EnterNoDeviceState, so later steps can count
// on the earlier ones.
void ScanSettingsPage::Initialise() {
    unsaved_ = 0, current_ = 0, no_device_ = 0;
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr) return EnterNoDeviceState();
    const std::pair<int, UINT> texts[] = {
        {1053, 24}, {id_colour_radio, 25}, {id_bw_radio, 26}, {1064, 79}, {1058, 80}, {1062, 118}, {1056, 78},
        {1068, 27}, {id_preview_radio, 32}, {id_direct_radio, 163}, {id_folder_group, 56}, {1169, 164},
        {id_example_line, 58}, {1172, 4}, {id_browse_button, 8}, {id_keep_copy, 167}, {1174, 165},
        {id_save_button, 35}, {id_delete_button, 22},
    };
    for (const auto& [id, string_id] : texts) SetDlgItemTextW(page_, id, LoadProgramString(string_id).c_str());
    // Limits typing to 20 characters for a template name and 10 for a base file name.
    BpComboLimitText(combo(id_template_list), 20);
    BpLimitItemText(page_, id_base_edit, 10);
    // Connects only if nobody has done so yet; an existing connection is reused.
    if (!c->IsConnected() && FAILED(c->Connect())) return EnterNoDeviceState();
    // A search that found none of the family's devices has connected to nothing.
    if (c->supported_count() == 0) return EnterNoDeviceState();
    if (FAILED(c->GetDefaultTemplates())) return EnterNoDeviceState();
    if (!FillScanSettingCombos()) return EnterNoDeviceState();
    if (!FillTemplateList()) return EnterNoDeviceState();
    // Filling the controls is not a user's edit, so a mark set on the way is dropped.
    unsaved_ = 0;
}

// Shows one fixed choice in each setting list and disables the controls. no_device_ makes Command
// ignore everything but the browse button, so the missing template records are not touched from
// there.
void ScanSettingsPage::EnterNoDeviceState() {
    no_device_ = 1;
    CheckDlgButton(page_, id_colour_radio, 1);
    CheckDlgButton(page_, id_bw_radio, 0);
    const std::pair<int, UINT> singles[] = {
        {id_format_combo, 68}, {id_resolution_combo, 71}, {id_type_combo, 60}, {id_size_combo, 38}, {id_sides_combo, 63}};
    for (const auto& [id, string_id] : singles) {
        HWND box = combo(id);
        while (BpComboGetCount(box) > 0) BpComboDeleteString(box, 0);
        const int at = BpComboAddString(box, LoadProgramString(string_id).c_str());
        // The format list shows PDF, which is code 3; the single entries of the other lists carry
        // code 0.
        BpComboSetItemData(box, at, id == id_format_combo ? 3 : 0);
        BpComboSetCurSel(box, at);
    }
    CheckDlgButton(page_, id_preview_radio, 1);
    CheckDlgButton(page_, id_direct_radio, 0);
    ShowFolderSettings(false);
    BpEnableItem(page_, id_save_button, 0);
    BpEnableItem(page_, id_delete_button, 0);
    BpEnableItem(page_, id_template_list, 0);
    RedrawPreviews();
    for (int id : {id_sides_combo, id_colour_radio, id_bw_radio, id_format_combo, id_resolution_combo, id_size_combo,
                   id_type_combo, id_delete_button, id_preview_radio, id_direct_radio, id_folder_group, id_base_edit,
                   id_folder_edit, id_keep_copy, id_browse_button})
        BpEnableItem(page_, id, 0);
}

// Empties and refills the setting lists and puts the starting choice into them. It returns false
// as soon as a list is missing or refuses an entry. Each preview is updated after its list has a
// selection, since the picture is chosen from the selected code.
bool ScanSettingsPage::FillScanSettingCombos() {
    CheckDlgButton(page_, id_colour_radio, 0);
    CheckDlgButton(page_, id_bw_radio, 0);
    BpEnableItem(page_, id_colour_radio, 1);
    BpEnableItem(page_, id_bw_radio, 1);
    CheckDlgButton(page_, id_colour_radio, 1);
    UpdateColourPreview();
    auto fill = [&](int id, const Entry* entries, size_t count) {
        HWND box = combo(id);
        if (box == nullptr) return false;
        while (BpComboGetCount(box) > 0) BpComboDeleteString(box, 0);
        for (size_t i = 0; i < count; ++i) {
            // The list sorts on insertion, so at is where this entry landed and holds only until
            // the next one is added. The code must be attached straight away.
            const int at = BpComboAddString(box, LoadProgramString(entries[i].string_id).c_str());
            if (at == CB_ERR || !BpComboSetItemData(box, at, entries[i].code)) return false;
        }
        return true;
    };
    if (!fill(id_resolution_combo, resolution_entries, std::size(resolution_entries)) ||
        !SelectByCode(id_resolution_combo, 0))
        return false;
    HWND sizes = combo(id_size_combo);
    if (sizes == nullptr) return false;
    while (BpComboGetCount(sizes) > 0) BpComboDeleteString(sizes, 0);
    for (int32_t code = 0; code <= 22; ++code) {
        const int at = BpComboAddString(sizes, OriginalSizeEntry(code).c_str());
        if (at == CB_ERR || !BpComboSetItemData(sizes, at, code)) return false;
    }
    size_t longest = 0;
    // The drop-down width comes from the longest single part, not from a composed entry: with the
    // program's own texts that is "Automatic (1st page)", 20 characters, so an average width of 6
    // gives 20 * 6 + 5 = 125.
    for (UINT part : size_parts) longest = std::max(longest, LoadProgramString(part).size());
    LONG average = 0, height = 0;
    if (!BpGetDialogFontMetrics(page_, &average, &height)) return false;
    BpComboSetDroppedWidth(sizes, int(longest) * int(average) + 5);
    if (!SelectByCode(id_size_combo, 20)) return false;
    if (!fill(id_sides_combo, sides_entries, std::size(sides_entries)) || !SelectByCode(id_sides_combo, 0)) return false;
    UpdatePreview(id_sides_combo);
    if (!fill(id_type_combo, type_entries, std::size(type_entries)) || !SelectByCode(id_type_combo, 0)) return false;
    UpdatePreview(id_type_combo);
    if (!fill(id_format_combo, format_entries, std::size(format_entries)) || !SelectByCode(id_format_combo, 2))
        return false;
    UpdatePreview(id_format_combo);
    CheckDlgButton(page_, id_preview_radio, 1);
    CheckDlgButton(page_, id_direct_radio, 0);
    ShowFolderSettings(false);
    return true;
}

// Selects the entry for a code. An unknown code clears the selection and still returns true; false
// means only that the box is missing. Sizes are found by their text, the other lists by item data.
bool ScanSettingsPage::SelectByCode(int combo_id, int32_t code) {
    HWND box = combo(combo_id);
    if (box == nullptr) return false;
    if (combo_id == id_size_combo) {
        if (code < 0 || code > 22) return BpComboSetCurSel(box, -1), true;
        // Code 10 is found by its first two parts: the list's prefix search reaches the
        // entry that adds "(Metric default)".
        const std::u16string want = code == 10 ? LoadProgramString(42) + u" " + LoadProgramString(83) : OriginalSizeEntry(code);
        const int count = BpComboGetCount(box);
        for (int i = 0; i < count; ++i) {
            WCHAR text[text_chars] = {};
            BpComboGetLBText(box, i, text, text_chars);
            const std::u16string entry = text;
            // A prefix is enough, and the first match wins. "Automatic" also begins "Automatic
            // (1st page)", so code 0 relies on the sorted list placing the shorter text first.
            if (entry.size() >= want.size() && same_ignoring_case(want, entry.substr(0, want.size()).c_str()))
                return BpComboSetCurSel(box, i), true;
        }
        return BpComboSetCurSel(box, -1), true;
    }
    const int count = BpComboGetCount(box);
    for (int i = 0; i < count; ++i)
        if (BpComboGetItemData(box, i) == code) return BpComboSetCurSel(box, i), true;
    BpComboSetCurSel(box, -1);
    return true;
}

// No selection gives 0, which is also a real code. UpdatePreview and UpdateExample therefore test
// the selection themselves.
int32_t ScanSettingsPage::SelectedCode(int combo_id) {
    HWND box = combo(combo_id);
    const int at = BpComboGetCurSel(box);
    return at == CB_ERR ? 0 : int32_t(BpComboGetItemData(box, at));
}

// The pointer is borrowed from records_ and ends when that record is erased. Null means no
// selection or no attached data.
UserTemplate* ScanSettingsPage::SelectedRecord() {
    HWND box = combo(id_template_list);
    const int at = BpComboGetCurSel(box);
    if (at == CB_ERR) return nullptr;
    const LPARAM data = BpComboGetItemData(box, at);
    return data == CB_ERR ? nullptr : reinterpret_cast<UserTemplate*>(data);
}

// Adds the new-template entry first and then one entry per stored template. It expects records_ to
// be empty, as WM_DESTROY leaves it, so that records_.front() is the new-template record.
bool ScanSettingsPage::FillTemplateList() {
    CProfileStore* store = CProfileStore::Instance();
    DWORD count = 0;
    if (store == nullptr || !store->GetTemplateCount(&count)) return false;
    HWND list = combo(id_template_list);
    if (list == nullptr) return false;
    BpEnableItem(page_, id_delete_button, count > 0 ? 1 : 0);
    records_.push_back(new_template_record());
    const int new_at = BpComboAddString(list, records_.back()->Name);
    // The list can keep this raw pointer because the record lives on the heap: growing records_
    // moves the unique_ptr, not the UserTemplate.
    BpComboSetItemData(list, new_at, LPARAM(records_.back().get()));
    for (DWORD i = 0; i < count; ++i) {
        std::unique_ptr<UserTemplate> t;
        // One unreadable template fails the whole list, and Initialise then shows the page without
        // a device.
        if (!store->LoadTemplate(i, &t)) return false;
        records_.push_back(std::move(t));
        const int at = BpComboAddString(list, records_.back()->Name);
        BpComboSetItemData(list, at, LPARAM(records_.back().get()));
    }
    // Entries added later sorted in before it: find the new-template entry by its record.
    const int entries = BpComboGetCount(list);
    for (int i = 0; i < entries; ++i)
        if (BpComboGetItemData(list, i) == LPARAM(records_.front().get())) BpComboSetCurSel(list, i);
    return LoadTemplateIntoPage();
}

// Puts the selected record into the controls. Format is selected before ShowFolderSettings runs,
// because the example line there takes its extension from the format list.
bool ScanSettingsPage::LoadTemplateIntoPage() {
    UserTemplate* t = SelectedRecord();
    // The new-template entry is recognised by its name, so text 166 must stay the same from
    // filling the list until this comparison.
    BpEnableItem(page_, id_delete_button, t != nullptr && LoadProgramString(166) != t->Name ? 1 : 0);
    // With nothing selected there is no record to show, and the page returns to the starting
    // choice.
    if (t == nullptr) {
        for (int id : {id_format_combo, id_resolution_combo, id_type_combo, id_size_combo, id_sides_combo}) {
            HWND box = combo(id);
            while (BpComboGetCount(box) > 0) BpComboDeleteString(box, 0);
        }
        CheckDlgButton(page_, id_colour_radio, 0);
        CheckDlgButton(page_, id_bw_radio, 0);
        return FillScanSettingCombos();
    }
    // ColorMode 3 means colour; every other value ticks black and white.
    CheckDlgButton(page_, id_colour_radio, t->ColorMode == 3 ? 1 : 0);
    CheckDlgButton(page_, id_bw_radio, t->ColorMode == 3 ? 0 : 1);
    UpdateColourPreview();
    SelectByCode(id_format_combo, t->DocumentFormat);
    UpdatePreview(id_format_combo);
    SelectByCode(id_size_combo, t->OriginalSize);
    SelectByCode(id_resolution_combo, t->Resolution);
    SelectByCode(id_type_combo, t->OriginalType);
    UpdatePreview(id_type_combo);
    SelectByCode(id_sides_combo, t->Plex);
    UpdatePreview(id_sides_combo);
    // Preview reads the other way round from the button: 1 means direct delivery to the folder,
    // and any other value ticks the preview button.
    CheckDlgButton(page_, id_preview_radio, t->Preview == 1 ? 0 : 1);
    CheckDlgButton(page_, id_direct_radio, t->Preview == 1 ? 1 : 0);
    ShowFolderSettings(t->Preview == 1);
    return true;
}

// Fills and enables the folder fields from the selected record, or empties and disables them.
// Typed values are overwritten either way, so switching to preview and back brings back the
// record's values, not the typing.
void ScanSettingsPage::ShowFolderSettings(bool shown) {
    if (shown) {
        const UserTemplate* t = SelectedRecord();
        SetDlgItemTextW(page_, id_base_edit, t != nullptr ? t->BaseFileNaem : u"");
        SetDlgItemTextW(page_, id_folder_edit, t != nullptr ? t->SaveTo : u"");
        // SaveCopy is 0 when a copy is kept, so the box is ticked for 0 and for a missing record.
        CheckDlgButton(page_, id_keep_copy, t == nullptr || t->SaveCopy == 0 ? 1 : 0);
    } else {
        SetDlgItemTextW(page_, id_base_edit, u"");
        SetDlgItemTextW(page_, id_folder_edit, u"");
        CheckDlgButton(page_, id_keep_copy, 1);
    }
    // Must follow the change of the base name, which the example line reads.
    UpdateExample();
    for (int id : {id_folder_group, id_base_edit, id_folder_edit, id_keep_copy, id_browse_button})
        BpEnableItem(page_, id, shown ? 1 : 0);
}

// Builds a sample file name: base "scan" with format code 2 gives "Example: scan_< File Name
// >.tif" with the program's own texts. With an empty base only the label remains.
void ScanSettingsPage::UpdateExample() {
    HWND box = combo(id_format_combo);
    const WCHAR* extension = BpComboGetCurSel(box) == CB_ERR ? u"" : extension_of(SelectedCode(id_format_combo));
    const std::u16string base = text_of(page_, id_base_edit);
    std::u16string line = LoadProgramString(58);
    if (!base.empty()) line += u" " + base + u"_" + LoadProgramString(169) + extension;
    SetDlgItemTextW(page_, id_example_line, line.c_str());
}

void ScanSettingsPage::UpdateColourPreview() {
    UINT id = 0;
    if (IsDlgButtonChecked(page_, id_colour_radio)) id = 107;
    else if (IsDlgButtonChecked(page_, id_bw_radio)) id = 106;
    // The picture control shows the new bitmap; the one it replaces is no longer shown.
    if (colour_bitmap_ != nullptr) DeleteObject(colour_bitmap_), colour_bitmap_ = nullptr;
    // The page owns this bitmap until the next update, WM_DESTROY or the destructor frees it. If
    // neither button is ticked, id stays 0 and no bitmap is held.
    if (id != 0) colour_bitmap_ = LoadPreviewBitmap(id);
    BpUiJournal("preview %d bitmap %u", id_colour_picture, id);
}

// Chooses the picture and mask colour for one list and draws them at its area. A combo id other
// than format or type is treated as sides. With no selection, or a code beyond the table, the
// bitmap stays 0: that is journalled, but the old picture is left on the surface.
void ScanSettingsPage::UpdatePreview(int combo_id) {
    const bool selected = BpComboGetCurSel(combo(combo_id)) != CB_ERR;
    const int32_t code = SelectedCode(combo_id);
    UINT bitmap = 0;
    int area = 0;
    DWORD mask = 0;
    if (combo_id == id_format_combo) {
        area = id_format_area, mask = green;
        if (selected && code >= 0 && code < int32_t(std::size(format_bitmaps))) bitmap = format_bitmaps[code];
    } else if (combo_id == id_type_combo) {
        area = id_type_area, mask = green;
        if (selected && code >= 0 && code < int32_t(std::size(type_bitmaps))) bitmap = type_bitmaps[code];
    } else {
        area = id_sides_area, mask = white;
        if (selected && code >= 0 && code < int32_t(std::size(sides_bitmaps))) bitmap = sides_bitmaps[code];
    }
    BpUiJournal("preview %d bitmap %u", area, bitmap);
    if (bitmap == 0) return;
    HBITMAP picture = LoadPreviewBitmap(bitmap);
    DrawMaskedBitmap(page_, picture, area, mask);
    // DrawMaskedBitmap copies the pixels into the window's surface, so the picture is no longer
    // needed.
    DeleteObject(picture);
}

void ScanSettingsPage::RedrawPreviews() {
    UpdateColourPreview();
    UpdatePreview(id_format_combo);
    UpdatePreview(id_type_combo);
    UpdatePreview(id_sides_combo);
}

// True means that the caller may go on, either because there were no edits or because the user
// gave them up. Yes also clears unsaved_, so a later notification during the same close does not
// ask again.
bool ScanSettingsPage::AskToDiscard() {
    if (!unsaved_) return true;
    const int answer = MessageBoxW(page_, LoadProgramString(50).c_str(), LoadProgramString(20).c_str(),
                                   MB_YESNO | MB_ICONQUESTION);
    if (answer == IDYES) {
        unsaved_ = 0;
        return true;
    }
    BpUiJournal("combo %d select all", id_template_list);
    return false;
}

void ScanSettingsPage::Command(int id, UINT code) {
    // Without a device the list has no records and the settings cannot be saved, so edits and
    // commands stop here.
    if (no_device_ && id != id_browse_button) return;
    auto mark = [&] { unsaved_ = 1; };
    switch (id) {
    case id_template_list:
        if (code == CBN_SELCHANGE) {
            HWND list = combo(id_template_list);
            // The edit field still shows the text from before the change.
            BpWcsCopy(edited_name_, text_chars, combo_text(list).c_str());
            // Remembered so that leaving the page can select the same entry again.
            current_ = BpComboGetCurSel(list);
            if (!unsaved_) {
                LoadTemplateIntoPage();
            } else if (AskToDiscard()) {
                LoadTemplateIntoPage();
            } else {
                BpComboSetText(list, edited_name_);
            }
        } else if (code == CBN_EDITCHANGE) {
            // Typing a name counts as an edit, even if no setting has changed.
            mark();
        }
        return;
    case id_folder_edit: mark(); return;
    // The radio pairs are one group each: a click ticks one and clears the other.
    case id_preview_radio:
    case id_direct_radio:
        CheckDlgButton(page_, id_preview_radio, id == id_preview_radio ? 1 : 0);
        CheckDlgButton(page_, id_direct_radio, id == id_direct_radio ? 1 : 0);
        ShowFolderSettings(id == id_direct_radio);
        mark();
        return;
    case id_colour_radio:
    case id_bw_radio:
        CheckDlgButton(page_, id_colour_radio, id == id_colour_radio ? 1 : 0);
        CheckDlgButton(page_, id_bw_radio, id == id_bw_radio ? 1 : 0);
        UpdateColourPreview();
        mark();
        return;
    case id_format_combo:
        // Both the picture and the extension in the example depend on the format; type and sides
        // need only the picture.
        if (code == CBN_SELENDOK) UpdatePreview(id), UpdateExample(), mark();
        return;
    case id_resolution_combo:
    case id_size_combo:
        if (code == CBN_SELENDOK) mark();
        return;
    case id_type_combo:
    case id_sides_combo:
        if (code == CBN_SELENDOK) UpdatePreview(id), mark();
        return;
    case id_save_button:
        SaveTemplateFromPage();
        unsaved_ = 0;
        return;
    case id_base_edit: mark(); UpdateExample(); return;
    case id_browse_button: {
        WCHAR path[text_chars] = {};
        if (BpBrowseForFolder(page_, LoadProgramString(92).c_str(), path, text_chars)) {
            SetDlgItemTextW(page_, id_folder_edit, path);
            // Runs the folder field's handler directly, so the chosen path is marked as an edit
            // without relying on a notification from the control.
            Command(id_folder_edit, EN_CHANGE);
        }
        return;
    }
    case id_delete_button: DeleteTemplateEntry(); return;
    // Arrives from the accelerator table rather than a button, so it checks for itself that the
    // list has entries.
    case command_delete:
        if (BpComboGetCount(combo(id_template_list)) > 0) DeleteTemplateEntry();
        return;
    default: return;
    }
}

intptr_t ScanSettingsPage::Notify(LPARAM lparam) {
    const auto* n = reinterpret_cast<const NMHDR*>(lparam);
    if (n == nullptr) return 0;
    switch (n->code) {
    case PSN_SETACTIVE: SetPageTitle(20); return 0;
    case PSN_KILLACTIVE:
        // Answering 1 keeps this page active, with the edits still in its controls.
        if (!AskToDiscard()) return 1;
        // Selecting the remembered entry and loading it again removes the abandoned edits, so the
        // page shows the stored values on return.
        BpComboSetCurSel(combo(id_template_list), current_);
        LoadTemplateIntoPage();
        return 0;
    case PSN_QUERYCANCEL: return AskToDiscard() ? 0 : 1;
    // No keeps the edits, so the sheet must stay open for them.
    case PSN_APPLY: return AskToDiscard() ? PSNRET_NOERROR : PSNRET_INVALID;
    case PSN_HELP: return ShowHelpTopic(52000);
    case PSN_TRANSLATEACCELERATOR: {
        // PSHNOTIFY begins with the NMHDR read above, so the same pointer can be used for both;
        // its lParam carries the keyboard message.
        const auto* p = reinterpret_cast<const PSHNOTIFY*>(lparam);
        auto* m = reinterpret_cast<MSG*>(p->lParam);
        // The Delete key deletes a template only from the template list: in the base-name
        // or folder edit it is the edit's own key.
        if (m == nullptr || BpGetItemFocus(page_) != id_template_list) return 0;
        // Created on first use and kept until the page object is destroyed.
        if (accelerators_ == nullptr) accelerators_ = CreateProgramAccelerators();
        TranslateAcceleratorW(page_, accelerators_, m);
        return 0;
    }
    default: return 0;
    }
}

// Checks the name, asks before overwriting, checks the delivery folder and the entry limit, and
// only then changes a record. A refusal at any of these steps leaves the list, the records and the
// store as they were. The result is PublishTemplate's.
bool ScanSettingsPage::SaveTemplateFromPage() {
    DeviceConnection* c = DeviceConnection::Existing();
    CProfileStore* store = CProfileStore::Instance();
    if (c == nullptr || store == nullptr) return false;
    HWND list = combo(id_template_list);
    const std::u16string name = combo_text(list);
    // With the program's own texts this also turns away the placeholder name of the new-template
    // entry, which contains '<' and spaces, so that entry cannot be overwritten.
    if (name.empty() || !IsValidTemplateName(name.c_str())) {
        MessageBoxW(page_, LoadProgramString(106).c_str(), LoadProgramString(107).c_str(), MB_OK);
        return false;
    }
    int existing = CB_ERR;
    const int count = BpComboGetCount(list);
    for (int i = 0; i < count && existing == CB_ERR; ++i) {
        WCHAR entry[text_chars] = {};
        BpComboGetLBText(list, i, entry, text_chars);
        // Names that differ only in letter case count as the same template: saving "scan_a" finds
        // "Scan_A".
        if (same_ignoring_case(name, entry)) existing = i;
    }
    if (existing != CB_ERR) {
        const std::u16string caption = LoadProgramString(127) + u" - " + LoadProgramString(9);
        if (MessageBoxW(page_, LoadProgramString(51).c_str(), caption.c_str(), MB_YESNO) != IDYES) return false;
    }
    const bool direct = IsDlgButtonChecked(page_, id_direct_radio) != 0;
    const std::u16string base = text_of(page_, id_base_edit), folder = text_of(page_, id_folder_edit);
    if (direct && !CheckDirectDelivery(page_, base.c_str(), folder.c_str())) return false;
    // Applies to new names only; overwriting adds no entry. The count includes the new-template
    // entry while it is in the list.
    if (existing == CB_ERR && size_t(count) > max_template_entries) return false;
    // Starts from an empty record, so without direct delivery no folder or base name from earlier
    // is stored.
    UserTemplate collected{};
    collected.DocumentFormat = SelectedCode(id_format_combo);
    collected.Resolution = SelectedCode(id_resolution_combo);
    collected.OriginalType = SelectedCode(id_type_combo);
    collected.OriginalSize = SelectedCode(id_size_combo);
    collected.Plex = SelectedCode(id_sides_combo);
    collected.ColorMode = IsDlgButtonChecked(page_, id_colour_radio) ? 3 : 0;
    collected.Preview = IsDlgButtonChecked(page_, id_preview_radio) ? 0 : 1;
    collected.NamingPolicy = 3;
    if (direct) {
        BpWcsCopy(collected.BaseFileNaem, text_chars, base.c_str());
        BpWcsCopy(collected.SaveTo, text_chars, folder.c_str());
        // Inverted as in ShowFolderSettings: a ticked box stores 0.
        collected.SaveCopy = IsDlgButtonChecked(page_, id_keep_copy) ? 0 : 1;
    }
    UserTemplate* record = nullptr;
    if (existing != CB_ERR) {
        // The existing entry keeps its name and its letter case.
        record = reinterpret_cast<UserTemplate*>(BpComboGetItemData(list, existing));
        // The name has to be taken before the assignment below replaces the whole record.
        // Assigning in place keeps the address that the list entry points to.
        BpWcsCopy(collected.Name, text_chars, record->Name);
        *record = collected;
    } else {
        BpWcsCopy(collected.Name, text_chars, name.c_str());
        records_.push_back(std::make_unique<UserTemplate>(collected));
        record = records_.back().get();
        // The sorted list decides the position, and the selection, the item data and current_ all
        // have to use it.
        const int at = BpComboAddString(list, record->Name);
        BpComboSetCurSel(list, at);
        BpComboSetItemData(list, at, LPARAM(record));
        current_ = at;
    }
    // The list and the record are already updated at this point; a false result tells that the
    // store did not take the template.
    const bool stored = PublishTemplate(record);
    unsaved_ = 0;
    BpEnableItem(page_, id_delete_button, 1);
    return stored;
}

// Shows the settings of the first supported device that has a default ticket, and the starting
// choice where there is none. Folder delivery is switched off, since no template is being shown.
void ScanSettingsPage::ShowDeviceDefaults() {
    DeviceConnection* c = DeviceConnection::Existing();
    const TicketInfo* ticket = nullptr;
    for (DWORD i = 0; c != nullptr && i < c->supported_count() && ticket == nullptr; ++i)
        ticket = c->default_ticket(c->family(i));
    // Looks up one property by id and gives its current value; without a ticket or without that
    // property the fallback is used, for example 20 for the size.
    auto value = [&](uint32_t id, int32_t fallback) {
        if (ticket == nullptr) return fallback;
        const DeviceProperty* p =
            sticlient::FindProperty(const_cast<TicketInfo*>(ticket), sticlient::RecordKind::TicketInfo, id);
        return p != nullptr ? p->pvCurrentValue.u.lVal : fallback;
    };
    const int32_t colour = value(4103, 3);
    CheckDlgButton(page_, id_colour_radio, colour == 3 ? 1 : 0);
    CheckDlgButton(page_, id_bw_radio, colour == 3 ? 0 : 1);
    UpdateColourPreview();
    SelectByCode(id_size_combo, value(38917, 20));
    SelectByCode(id_resolution_combo, value(6147, 0));
    SelectByCode(id_type_combo, value(38920, 0));
    UpdatePreview(id_type_combo);
    SelectByCode(id_format_combo, value(38933, 2));
    UpdatePreview(id_format_combo);
    SelectByCode(id_sides_combo, value(38918, 0));
    UpdatePreview(id_sides_combo);
    CheckDlgButton(page_, id_preview_radio, 1);
    CheckDlgButton(page_, id_direct_radio, 0);
    ShowFolderSettings(false);
}

// Deletes the selected template after a question. Devices come first: if they refuse, the stored
// copy, the list and the record stay, and the user can try again.
bool ScanSettingsPage::DeleteTemplateEntry() {
    if (MessageBoxW(page_, LoadProgramString(85).c_str(), LoadProgramString(86).c_str(), MB_YESNO | MB_ICONQUESTION) !=
        IDYES)
        return false;
    HWND list = combo(id_template_list);
    const int at = BpComboGetCurSel(list);
    // Taken while the entry is still in the list; after the erase below t no longer points to a
    // live record.
    UserTemplate* t = SelectedRecord();
    if (at == CB_ERR || t == nullptr) return false;
    DeviceConnection* c = DeviceConnection::Existing();
    CProfileStore* store = CProfileStore::Instance();
    if (c == nullptr || store == nullptr || FAILED(c->DeleteTemplate(t->Name))) return false;
    if (!store->DeleteTemplateKey(t->Name)) return false;
    // Removed before the record, so the list does not hold a pointer to freed memory.
    BpComboDeleteString(list, at);
    records_.erase(std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.get() == t; }));
    // The new-template entry is no saved template: with it alone left, nothing is saved.
    const UserTemplate* fresh = records_.empty() ? nullptr : records_.front().get();
    const int left = BpComboGetCount(list);
    // One remaining entry is not proof by itself, as it could be a saved template; its pointer is
    // compared with the new-template record to tell them apart.
    const bool none_saved = left == 0 || (left == 1 && fresh != nullptr && BpComboGetItemData(list, 0) == LPARAM(fresh));
    if (none_saved) {
        BpEnableItem(page_, id_delete_button, 0);
        if (left == 1) BpComboSetCurSel(list, 0);
        BpComboSetText(list, LoadProgramString(166).c_str());
        // The index has to follow the list: 0 for the remaining entry, -1 when the list is empty
        // and has no selection.
        current_ = left == 1 ? 0 : -1;
        ShowDeviceDefaults();
    } else {
        // Entry 0 is the first in sorted order, and current_ is set with it so that leaving the
        // page selects the same one.
        BpComboSetCurSel(list, 0);
        current_ = 0;
        LoadTemplateIntoPage();
    }
    return true;
}

intptr_t ScanSettingsPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    ScanSettingsPage* p = ScanSettingsPage::Instance();
    // Messages are dropped unless the page object, the shared state and the device connection
    // exist. This includes WM_DESTROY, so they have to outlive the page window for its boxes and
    // records to be released.
    if (p == nullptr || QuickScanUi::Existing() == nullptr || DeviceConnection::Existing() == nullptr) return 0;
    return p->HandleMessage(page, message, wparam, lparam);
}

}  // namespace briskscanui
