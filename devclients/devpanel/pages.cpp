// The Scan Options and User Settings pages: their lists filled from the device's valid
// values and the user's template, the suffix of the template name, and their Applies. The
// pages keep nothing of their own; all state is the property-sheet object's.
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "bpcontrols.h"
#include "bpui.h"
#include "cplui.h"

namespace devpanel {

namespace {

constexpr int id_colour = 1007, id_black_white = 1008, id_resolution = 1009, id_format = 1010, id_sides = 1011,
              id_size = 1012;
constexpr int id_template_name = 1003, id_suffix = 1004, id_require_pin = 1001, id_pin = 1045, id_host = 1035;

std::u16string text_of(UINT id) {
    WCHAR buffer[1024];
    COrvCplUI::Instance()->resources().LoadString(id, buffer, 1024);
    return buffer;
}

// Posted by a page to itself from WM_PAINT, so that its picture is drawn once the paint is over.
constexpr UINT redraw_message = WM_USER + 1;

// The bitmap last chosen for each picture control of a page (0: none).
std::map<std::pair<HWND, int>, int> chosen_pictures;

// Window handles can be used again, so entries left behind could answer PagePicture for a later
// page. erase returns the next iterator, which keeps the walk valid.
void forget_pictures(HWND page) {
    for (auto it = chosen_pictures.begin(); it != chosen_pictures.end();)
        it = it->first.first == page ? chosen_pictures.erase(it) : std::next(it);
}

// Tells the property sheet, the page's parent, that the page has unsaved changes, which enables
// its Apply button.
void page_changed(HWND page) { SendMessageW(GetParent(page), PSM_CHANGED, WPARAM(reinterpret_cast<uintptr_t>(page)), 0); }

// A 24-bit bitmap resource of the resource instance (a bitmap file's bytes), or null.
HBITMAP load_bitmap(int id) {
    HMODULE library = COrvCplUI::Instance()->resources().library();
    if (library == nullptr) return nullptr;
    // Type 2 is the standard bitmap resource type.
    HRSRC found = FindResourceW(library, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2));
    if (found == nullptr) return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(library, found)));
    const DWORD size = SizeofResource(library, found);
    // Reads a little-endian 32-bit value. It does not check its range, so it may be called only
    // after the test below has shown that 54 bytes are there; the furthest read, u32(30), ends at
    // byte 33.
    auto u32 = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24; };
    // 54 bytes are the 14-byte file header and the 40-byte information header.
    if (bytes == nullptr || size < 54 || bytes[0] != 'B' || bytes[1] != 'M') return nullptr;
    const uint32_t offset = u32(10), width = u32(18), height = u32(22);
    const unsigned bits = unsigned(bytes[28]) | unsigned(bytes[29]) << 8;
    // Only uncompressed 24-bit images pass. A negative height, which marks a top-down bitmap,
    // reads as a huge unsigned number and is refused by the 4096 limit.
    if (bits != 24 || u32(30) != 0 || width == 0 || height == 0 || width > 4096 || height > 4096) return nullptr;
    // Bitmap rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16, a
    // width of 4 takes exactly 12. The 64-bit type keeps the product below from overflowing.
    const uint64_t stride = (uint64_t(width) * 3 + 3) / 4 * 4;
    // The offset is compared first, so that size - offset cannot wrap below zero.
    if (offset > size || stride * height > size - offset) return nullptr;
    return CreateBitmap(int(width), int(height), 1, 24, bytes + offset);
}

// Records the choice and draws the bitmap at the control with its transparent colour.
void show_picture(HWND page, int control, int bitmap_id, DWORD transparent) {
    // Recorded before the load, so PagePicture reports the choice even when the bitmap cannot be
    // loaded or drawn.
    chosen_pictures[{page, control}] = bitmap_id;
    HBITMAP bitmap = load_bitmap(bitmap_id);
    if (bitmap == nullptr) return;
    RECT r{};
    BpGetItemRect(page, control, &r);
    (void)BpDrawTransparentBitmap(page, r.left, r.top, bitmap, transparent);
    // The bitmap belongs to this function and is released whether or not the drawing worked.
    DeleteObject(bitmap);
}

struct PictureSpec {
    int control, bitmap;
    DWORD transparent;
};

// What every page answers alike: its end, the redraw of its page picture and the paint
// that asks for one.
intptr_t page_message(HWND page, UINT message, const PictureSpec& picture) {
    switch (message) {
    case WM_DESTROY:
        forget_pictures(page);
        COrvCplUI::Instance()->CloseHelp();
        return 1;
    case redraw_message:
        show_picture(page, picture.control, picture.bitmap, picture.transparent);
        return 1;
    case WM_PAINT:
        // The 0 returned below leaves the paint to the dialog's default handling; the posted
        // message then draws the picture over the finished background.
        BpPostMessage(page, redraw_message, 0, 0);
        return 0;
    default:
        return 0;
    }
}

// Empty when the control has no list or nothing is selected; the picture functions take that as
// nothing to draw.
std::u16string selected_text(HWND page, int id) {
    HWND combo = BpGetComboBox(page, id);
    const int sel = combo != nullptr ? BpComboGetCurSel(combo) : CB_ERR;
    if (sel == CB_ERR) return u"";
    WCHAR text[260] = {};
    BpComboGetLBText(combo, sel, text, 260);
    return text;
}

// Records 113 for colour or 112 for black and white under control 1006, where PagePicture finds
// it. Colour wins if both are checked, and with neither checked the earlier record stays.
void colour_preview(HWND page) {
    // The preview is the control's image: nothing is drawn over it.
    if (IsDlgButtonChecked(page, id_colour))
        chosen_pictures[{page, 1006}] = 113;
    else if (IsDlgButtonChecked(page, 1008))
        chosen_pictures[{page, 1006}] = 112;
}

// Without a selection the picture recorded earlier stays as it is.
void format_picture(HWND page) {
    const std::u16string text = selected_text(page, id_format);
    if (!text.empty()) show_picture(page, 1043, FormatPictureId(text.c_str()), 0x008000);
}

void sides_picture(HWND page, int family) {
    const std::u16string text = selected_text(page, id_sides);
    if (!text.empty()) show_picture(page, 1044, SidesPictureId(family, text.c_str()), 0xFFFFFF);
}

// One list entry: its strings (0 none) and how they join.
struct SizeEntry {
    // The code is the device's value; name, size and edge are string numbers that size_text puts
    // together.
    int code, name, size, edge;
};
// Family 3's original sizes; codes 13 to 16 are not offered there.
constexpr SizeEntry sizes_family3[] = {
    {0, 90, 0, 0},   {1, 0, 82, 92},  {2, 0, 82, 91},  {3, 0, 84, 92},  {4, 0, 84, 91},  {5, 0, 87, 91},
    {6, 0, 85, 91},  {7, 0, 86, 91},  {8, 38, 0, 92},  {9, 38, 0, 91},  {10, 40, 0, 92}, {11, 40, 0, 91},
    {12, 95, 0, 91}, {17, 41, 0, 91}, {18, 41, 0, 92}, {19, 88, 0, 91}, {20, 94, 0, 0},  {21, 0, 146, 92},
    {22, 0, 146, 91},
};
// Used for families 2 and 4, with codes 0 to 22 and no gap. The same code may read differently in
// the two tables: code 1 has the name string 34 here and only a size in family 3's, so one table
// cannot stand in for the other.
constexpr SizeEntry sizes_family24[] = {
    {0, 30, 0, 0},   {1, 34, 82, 92}, {2, 34, 82, 91}, {3, 33, 84, 92}, {4, 33, 84, 91}, {5, 37, 87, 91},
    {6, 96, 85, 91}, {7, 0, 86, 91},  {8, 38, 0, 92},  {9, 38, 0, 91},  {10, 40, 0, 92}, {11, 40, 0, 91},
    {12, 95, 0, 91}, {13, 35, 0, 91}, {14, 35, 0, 92}, {15, 39, 0, 91}, {16, 39, 0, 92}, {17, 41, 0, 91},
    {18, 41, 0, 92}, {19, 88, 0, 91}, {20, 73, 0, 0},  {21, 0, 146, 92}, {22, 0, 146, 91},
};
// Indexed by the device's resolution code, so the order is the mapping: code 3 is string 77, code
// 4 is string 81. A new entry also needs the bound in fill_scan_options raised.
constexpr UINT resolution_texts[7] = {74, 75, 76, 77, 81, 145, 103};
constexpr UINT format_texts[6] = {50, 51, 52, 53, 54, 55};

// The entry's text; for_lookup gives code 10 without its "(Metric default)", as the
// selection looks it up.
std::u16string size_text(const SizeEntry& e, bool for_lookup) {
    // Code 1 of families 2 and 4 reads as string 34, string 82 in brackets, then string 92. For
    // family 3 the name is 0, so the same code is string 82, a space and string 92.
    if (e.name != 0 && e.size != 0) return text_of(e.name) + u" (" + text_of(e.size) + u") " + text_of(e.edge);
    const std::u16string first = text_of(e.name != 0 ? e.name : e.size);
    if (e.edge == 0) return first;
    std::u16string s = first + u" " + text_of(e.edge);
    // The list shows the longer text while the lookup gets the shorter one, which still matches
    // because fill_list compares beginnings only.
    if (e.code == 10 && !for_lookup) s += u" (" + text_of(93) + u")";
    return s;
}

// Family 3 has codes 0 to 2 as strings 98 to 100, the others codes 0 and 1 as strings 46 and 47.
// Any other code gives an empty text, which fill_list leaves out of the list.
std::u16string sides_text(int family, intptr_t code) {
    if (family == 3) return code >= 0 && code <= 2 ? text_of(UINT(98 + code)) : u"";
    return code == 0 || code == 1 ? text_of(UINT(46 + code)) : u"";
}

// Only A to Z are folded; other letters must match exactly. An empty prefix matches nothing, as it
// would otherwise fit every entry.
bool starts_with_ignoring_case(const std::u16string& text, const std::u16string& prefix) {
    if (prefix.empty() || text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = text[i], b = prefix[i];
        if (a >= u'A' && a <= u'Z') a = char16_t(a + 32);
        if (b >= u'A' && b <= u'Z') b = char16_t(b + 32);
        if (a != b) return false;
    }
    return true;
}

// Finds the control's list or creates it, and empties it, so a page can be filled again after a
// host change without doubled entries.
HWND list_of(HWND page, int id) {
    HWND combo = BpGetComboBox(page, id);
    if (combo == nullptr) combo = BpCreateComboBox(page, id, 1);
    while (BpComboGetCount(combo) > 0) BpComboDeleteString(combo, 0);
    return combo;
}

// Adds the entries of the valid values that have a text; selects the first entry that
// begins with the current value's text (none when it has no entry).
template <class TextOf>
void fill_list(HWND page, int id, const ORV_PROP_VALUE& v, TextOf text_for) {
    // text_for is called with false for the text shown in the list and with true for the text the
    // selection searches for.
    HWND combo = list_of(page, id);
    for (intptr_t i = 0; v.list != nullptr && i < v.count; ++i) {
        const std::u16string text = text_for(v.list[i], false);
        if (text.empty()) continue;
        // The device's code is kept with the entry, because values without a text are skipped and
        // the entry's position need not match the code.
        BpComboSetItemData(combo, BpComboAddString(combo, text.c_str()), v.list[i]);
    }
    // Starts from no selection, which is what remains when the current value has no text or no
    // matching entry.
    BpComboSetCurSel(combo, -1);
    const std::u16string current = text_for(v.value, true);
    WCHAR entry[260];
    for (int i = 0, n = BpComboGetCount(combo); i < n && !current.empty(); ++i) {
        BpComboGetLBText(combo, i, entry, 260);
        if (starts_with_ignoring_case(entry, current)) {
            BpComboSetCurSel(combo, i);
            break;
        }
    }
}

// Lists come from the device's default template, and current values from the user's stored
// template where there is one. In props, 0 is colour, 1 format, 2 resolution, 4 size and 5 sides.
bool fill_scan_options(HWND page, COrvCplUI* ui) {
    const int family = ui->family();
    const int controls[] = {id_colour, id_black_white, id_resolution, id_format, id_sides, id_size};
    if (!ui->host_known()) {
        // An unknown host is no failure: the controls are only greyed, and RefreshAfterHostChange
        // enables them once a host is accepted.
        for (int c : controls) BpEnableItem(page, c, 0);
        return true;
    }
    ORV_TEMPLATE t{};
    COrvDriver* driver = CurrentDriver();
    if (driver == nullptr || FAILED(driver->GetDefaultTemplate(&t))) return false;
    // Only the values are taken over from the stored template, so the choices on offer remain the
    // device's. A new user, or one whose template is not found, keeps the default values.
    if (!ui->new_user()) {
        ORV_TEMPLATE stored{};
        if (CTemplateMngr::Instance()->GetTemplate(ui->template_name(), &stored))
            for (int i = 0; i < 6; ++i) t.props[i].value = stored.props[i].value;
    }
    const SizeEntry* sizes = family == 3 ? sizes_family3 : sizes_family24;
    // An unknown family gets a count of 0: the table chosen above is then never read and the size
    // list stays empty.
    const size_t size_count = family == 3   ? std::size(sizes_family3)
                              : family == 2 || family == 4 ? std::size(sizes_family24)
                                                           : 0;
    fill_list(page, id_size, t.props[4], [&](intptr_t code, bool lookup) {
        for (size_t i = 0; i < size_count; ++i)
            if (sizes[i].code == code) return size_text(sizes[i], lookup);
        return std::u16string();
    });
    fill_list(page, id_sides, t.props[5], [&](intptr_t code, bool) { return sides_text(family, code); });
    fill_list(page, id_resolution, t.props[2], [](intptr_t code, bool) {
        // The bounds are tested before the index, since the code comes from the device or a stored
        // template; a code outside the table gives no entry.
        return code >= 0 && code < 7 ? text_of(resolution_texts[code]) : std::u16string();
    });
    fill_list(page, id_format, t.props[1], [](intptr_t code, bool) {
        return code >= 0 && code < 6 ? text_of(format_texts[code]) : std::u16string();
    });
    // Both buttons start disabled and each is enabled only by a valid value: 0 or 2 for black and
    // white, 3 for colour. A list of 2 and 3 enables both.
    BpEnableItem(page, id_colour, 0);
    BpEnableItem(page, id_black_white, 0);
    for (intptr_t i = 0; t.props[0].list != nullptr && i < t.props[0].count; ++i) {
        if (t.props[0].list[i] == 0 || t.props[0].list[i] == 2) BpEnableItem(page, id_black_white, 1);
        if (t.props[0].list[i] == 3) BpEnableItem(page, id_colour, 1);
    }
    // Any value but 3 counts as black and white, so exactly one of the two is checked.
    CheckDlgButton(page, id_colour, t.props[0].value == 3);
    CheckDlgButton(page, id_black_white, t.props[0].value != 3);
    // The pictures come last because they read the buttons and list selections set above.
    colour_preview(page);
    format_picture(page);
    sides_picture(page, family);
    return true;
}

void set_texts(HWND page, std::initializer_list<std::pair<int, UINT>> texts) {
    for (const auto& [id, string] : texts) SetDlgItemTextW(page, id, text_of(string).c_str());
}

// A notification without a header gives 0, which the page procedures do not take for an Apply.
intptr_t notify_code(LPARAM lparam) { return lparam != 0 ? intptr_t(reinterpret_cast<const NMHDR*>(lparam)->code) : 0; }

}  // namespace

// The choice goes by the displayed text, compared with the loaded strings, so it works in whatever
// language the resources are in. String 51 gives 137; string 55, null or unknown text gives 133.
int FormatPictureId(const WCHAR* text) {
    const std::u16string t = text != nullptr ? text : u"";
    const std::pair<UINT, int> by_text[] = {{50, 134}, {52, 135}, {51, 137}, {53, 136}, {54, 141}};
    for (const auto& [string, bitmap] : by_text)
        if (t == text_of(string)) return bitmap;
    return 133;
}

// 138 belongs to the text of sides code 0, which is string 98 for family 3 and string 46 for the
// others; everything else, null included, gives 139.
int SidesPictureId(int family, const WCHAR* text) {
    return text != nullptr && text_of(family == 3 ? 98 : 46) == text ? 138 : 139;
}

// Looks up with find, because operator[] would add an entry for a control that never had a
// picture.
int PagePicture(HWND page, int control) {
    const auto it = chosen_pictures.find({page, control});
    return it == chosen_pictures.end() ? 0 : it->second;
}

// Takes apart the name UserSettingsDlgProc builds: account, underscore, domain, underscore,
// suffix. With 3 and 4 characters, "abc_corp_x" has its second underscore at 8 and the suffix "x"
// from 9.
std::u16string TemplateSuffix(const WCHAR* name, size_t account_chars, size_t domain_chars) {
    const std::u16string n = name != nullptr ? name : u"";
    const size_t u = account_chars, d = domain_chars;
    // The builder cuts account and domain to 117 characters and adds an underscore, so for longer
    // ones the suffix starts at 118 whatever their lengths.
    if (u + d + 2 > 118) return n.size() > 118 ? n.substr(118) : u"";
    // The size is tested before the index: "abc_corp" has 8 characters, no position 8, and
    // therefore no suffix.
    if (n.size() > u + d + 1 && n[u + d + 1] == u'_') return n.substr(u + d + 2);
    return u"";
}

// Returns 1 and changes nothing when domain_user is set. Otherwise it disables the controls of the
// page named by kind (1 scan options, 2 user settings, anything else the host box) and returns 0.
int CheckAccountSupported(HWND page, int kind) {
    COrvCplUI* ui = COrvCplUI::Instance();
    const std::u16string message = text_of(60);
    if (ui->device_settings().domain_user != 0) return 1;
    if (kind == 1) {
        for (int c : {id_colour, id_black_white, id_resolution, id_format, id_sides, id_size}) BpEnableItem(page, c, 0);
    } else if (kind == 2) {
        BpEnableItem(page, id_template_name, 0);
        BpEnableItem(page, id_suffix, 0);
        if (ui->family() == 2 || ui->family() == 4) {
            BpEnableItem(page, id_require_pin, 0);
            BpEnableItem(page, id_pin, 0);
        }
    } else {
        BpEnableItem(page, 1035, 0);
    }
    // The flag is kept by the sheet object, so several pages finding the same account do not each
    // repeat the message; the disabling above is done every time.
    if (!ui->account_message_shown()) {
        MessageBoxW(nullptr, message.c_str(), u"Orvel Copperline", MB_OK);
        ui->set_account_message_shown();
    }
    return 0;
}

intptr_t ScanOptionsDlgProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    COrvCplUI* ui = COrvCplUI::Instance();
    switch (message) {
    case WM_INITDIALOG:
        // The window is registered before the fill, so that code working through the sheet object,
        // such as ShowHostName and the refresh after a host change, can reach the page.
        ui->set_page_window(0, page);
        set_texts(page, {{1023, 17}, {id_colour, 18}, {id_black_white, 19}, {1024, 20}, {1026, 21}, {1027, 22},
                         {1028, 23}, {1013, 16}});
        return FillScanOptionsPage(page) ? 1 : 0;
    case WM_COMMAND: {
        const int id = int(wparam & 0xFFFF), code = int((wparam >> 16) & 0xFFFF);
        const bool selected = code == int(CBN_SELENDOK);
        // The buttons count on any notification, the lists only when a choice is completed. The
        // range test relies on the four list controls being numbered 1009 to 1012 without a gap.
        if (id == id_colour || id == id_black_white || (selected && id >= id_resolution && id <= id_size)) {
            ui->set_scan_options_changed();
            page_changed(page);
            if (id == id_colour || id == id_black_white || id == id_resolution) colour_preview(page);
            if (id == id_format) format_picture(page);
            if (id == id_sides) sides_picture(page, ui->family());
        }
        if (id == 1013) ui->ShowHelp(67000);
        return 0;
    }
    case WM_NOTIFY:
        // A failed Apply is reported as not handled: the sheet goes on as without an answer.
        if (notify_code(lparam) == intptr_t(PSN_APPLY)) return (void)ui->ApplyScanOptions(), PSNRET_NOERROR;
        return 0;
    case WM_PAINT:
        // Format and sides are drawn over the page rather than held by a control, so they are
        // drawn again at each paint; page_message then posts the redraw of the page picture.
        colour_preview(page);
        format_picture(page);
        sides_picture(page, ui->family());
        return page_message(page, message, {1025, 132, 0x008000});
    default:
        return page_message(page, message, {1025, 132, 0x008000});
    }
}

bool FillScanOptionsPage(HWND page) {
    COrvCplUI* ui = COrvCplUI::Instance();
    bool ok = true;
    // The account check stands last because it has effects: it disables controls and may show a
    // message. When it refuses, the lists are not filled, and the page still counts as filled.
    if (!(ui->host_known() && ui->family() == 3 && !CheckAccountSupported(page, 1))) ok = fill_scan_options(page, ui);
    ui->clear_scan_options_changed();
    ui->clear_host_changed();
    return ok;
}

intptr_t UserSettingsDlgProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    COrvCplUI* ui = COrvCplUI::Instance();
    switch (message) {
    case WM_INITDIALOG: {
        ui->set_page_window(1, page);
        set_texts(page, {{1021, 6}, {1029, 11}, {1032, 8}, {id_require_pin, 4}, {1005, 16}});
        // Ten characters complete the 128 of a template name: 117 for account and domain, 1 for
        // the underscore, 10 for the suffix.
        BpLimitItemText(page, id_suffix, 10);
        BpLimitItemText(page, id_pin, 4);
        // Family 3 has no PIN, so both controls are hidden; FillUserSettingsPage leaves them alone
        // for it too.
        if (ui->family() == 3) {
            BpShowItem(page, id_require_pin, 0);
            BpShowItem(page, id_pin, 0);
        }
        FillUserSettingsPage(page);
        return 1;
    }
    case WM_COMMAND: {
        const int id = int(wparam & 0xFFFF), code = int((wparam >> 16) & 0xFFFF);
        if (id == id_require_pin) {
            page_changed(page);
            const bool checked = IsDlgButtonChecked(page, id_require_pin) != 0;
            BpEnableItem(page, id_pin, checked);
            if (!checked) {
                SetDlgItemTextW(page, id_pin, u"");
                // Clearing the box empties the stored PIN at once, without waiting for Apply.
                sticlient::WriteUserPin(u"");
            }
        } else if (id == id_suffix && code == int(EN_CHANGE)) {
            ui->set_suffix_edit();
            page_changed(page);
            std::u16string name = std::u16string(ui->account()) + u"_" + ui->domain();
            // The cut must stay at 117 for TemplateSuffix to find the suffix again at position
            // 118.
            if (name.size() > 117) name.resize(117);
            WCHAR suffix[256] = {};
            GetDlgItemTextW(page, id_suffix, suffix, 256);
            // An empty suffix adds no underscore, so the name then ends with the domain.
            if (suffix[0] != 0) {
                name += u"_";
                name += suffix;
                if (name.size() > 128) name.resize(128);
            }
            SetDlgItemTextW(page, id_template_name, name.c_str());
        } else if (id == id_pin && code == int(EN_CHANGE)) {
            page_changed(page);
        } else if (id == 1005) {
            ui->ShowHelp(66000);
        }
        return 0;
    }
    case WM_NOTIFY: {
        const intptr_t code = notify_code(lparam);
        if (code == intptr_t(PSN_APPLY)) {
            // 1: the PIN is not 4 characters; the page stays with the PIN box focused.
            if (ui->ApplyUserSettings() == 1) {
                // The focus goes to the PIN box before PSNRET_INVALID tells the sheet to stay
                // open.
                BpSetItemFocus(page, id_pin);
                return PSNRET_INVALID;
            }
            return PSNRET_NOERROR;
        }
        return 0;
    }
    default:
        return page_message(page, message, {1034, 132, 0x008000});
    }
}

void FillUserSettingsPage(HWND page) {
    COrvCplUI* ui = COrvCplUI::Instance();
    const bool pin_family = ui->family() == 2 || ui->family() == 4;
    if (!ui->host_known()) {
        for (int c : {id_template_name, id_suffix}) BpEnableItem(page, c, 0);
        if (pin_family)
            for (int c : {id_require_pin, id_pin}) BpEnableItem(page, c, 0);
        return;
    }
    if (ui->family() == 3 && !CheckAccountSupported(page, 2)) return;
    SetDlgItemTextW(page, id_template_name, ui->template_name());
    SetDlgItemTextW(page, id_suffix,
                    TemplateSuffix(ui->template_name(), BpWcsLen(ui->account()), BpWcsLen(ui->domain())).c_str());
    // Cleared after the texts are set, because filling the suffix box raises EN_CHANGE, which the
    // page's procedure handles like typing.
    ui->clear_suffix_changed();
    if (pin_family) {
        WCHAR pin[256] = {};
        BOOL found = 0;
        sticlient::ReadUserPin(pin, &found);
        // Cuts the stored PIN to the 4 characters the box accepts.
        pin[4] = 0;
        // A stored but empty PIN counts as none: the box is unchecked and the PIN field disabled.
        CheckDlgButton(page, id_require_pin, found && pin[0] != 0);
        BpEnableItem(page, id_pin, found && pin[0] != 0);
        SetDlgItemTextW(page, id_pin, found ? pin : u"");
    }
}


bool FillAdministratorOptionsPage(HWND page) {
    COrvCplUI* ui = COrvCplUI::Instance();
    if (!ui->host_known()) {
        SetDlgItemTextW(page, id_host, u"");
        ui->clear_host_changed();
        return true;
    }
    // The check runs for family 3 only while a previous host is recorded. ApplyHostName empties
    // that record first, so the refresh after a new name goes straight to showing the host.
    if (ui->family() == 3 && ui->previous_host()[0] != 0 && !CheckAccountSupported(page, 3)) return false;
    return SUCCEEDED(ui->ShowHostName());
}

intptr_t AdministratorOptionsDlgProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    COrvCplUI* ui = COrvCplUI::Instance();
    switch (message) {
    case WM_INITDIALOG:
        ui->set_page_window(2, page);
        set_texts(page, {{1019, 13}, {1002, 16}});
        return FillAdministratorOptionsPage(page) ? 1 : 0;
    case WM_COMMAND: {
        const int id = int(wparam & 0xFFFF), code = int((wparam >> 16) & 0xFFFF);
        if (id == id_host && code == int(EN_CHANGE)) {
            ui->set_host_edit();
            page_changed(page);
        } else if (id == 1002) {
            ui->ShowHelp(65000);
        }
        return 0;
    }
    case WM_NOTIFY: {
        if (notify_code(lparam) != intptr_t(PSN_APPLY)) return 0;
        SetLastError(0);
        // Negative means the name was refused or the refresh failed: the box is emptied and the
        // sheet stays open. An unchanged or empty name is a success and goes on to start the
        // program.
        if (ui->ApplyHostName() < 0) {
            SetDlgItemTextW(page, id_host, u"");
            return PSNRET_INVALID;
        }
        // Whether or not the name changed, the family's program is (re)started.
        (void)ui->StartScanProgram();
        return PSNRET_NOERROR;
    }
    default:
        return page_message(page, message, {1034, 132, 0x008000});
    }
}

intptr_t AboutDlgProc(HWND page, UINT message, WPARAM, LPARAM) {
    COrvCplUI* ui = COrvCplUI::Instance();
    switch (message) {
    case WM_INITDIALOG: {
        ui->set_page_window(3, page);
        set_texts(page, {{1015, 2}, {1018, 5}, {1040, 59}, {1039, 56}});
        SetDlgItemTextW(page, 1017, (text_of(3) + u" " + u"2.14.6.01").c_str());
        WCHAR first[2048] = {}, second[1024] = {};
        ui->resources().LoadString(57, first, 2048);
        ui->resources().LoadString(58, second, 1024);
        std::u16string licence = std::u16string(first) + second;
        // Keeps the joined licence within 2048 units including the terminator, however long the
        // two strings are.
        if (licence.size() > 2047) licence.resize(2047);
        SetDlgItemTextW(page, 1036, licence.c_str());
        // Drawn and recorded at once, so PagePicture knows picture 131 before the first paint;
        // later paints draw it again through page_message.
        show_picture(page, 1016, 131, 0xFFFFFF);
        return 1;
    }
    default:
        return page_message(page, message, {1016, 131, 0xFFFFFF});
    }
}

}  // namespace devpanel
