// The property-sheet object: its preparation for a device, the user's settings in the
// device's per-user key, the first template, and the Applies of the Scan Options and User
// Settings pages. A template is always published first: the old one leaves the device and
// the store only once the new one is there, so a refused publish loses nothing.
#include "cplui.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "bpcontrols.h"
#include "bpui.h"
#include "module.h"
#include "panelutil.h"
#include "trace.h"

namespace devpanel {

namespace {

// Holds the single property-sheet object and carries a device's settings between the dialog pages,
// the user's registry key, the template store and the device. A sheet starts with the driver
// object, then the per-device state is reset and loaded, the pages are handed to the host, and a
// new user gets a first template. Later the Applies build a template from the open pages, or from
// stored values for pages never opened, and publish it. The changed flags and new_user_ decide
// what an Apply does and what it compares with. The driver is let go when the first page is
// released.
std::unique_ptr<COrvCplUI> object;

// Dialog controls the object reads.
constexpr int id_colour = 1007, id_resolution = 1009, id_format = 1010, id_sides = 1011, id_size = 1012;
constexpr int id_template_name = 1003, id_require_pin = 1001, id_pin = 1045;
// Sets both how much of the PIN field goes into a template and the exact length ApplyUserSettings
// accepts.
constexpr size_t pin_chars = 4;

// The item data of a list's selected entry, 0 when nothing is selected.
intptr_t selected_code(HWND page, int id) {
    HWND combo = BpGetComboBox(page, id);
    const int sel = combo != nullptr ? BpComboGetCurSel(combo) : CB_ERR;
    // An entry whose item data is 0 cannot be told from no selection, and a missing combo box
    // gives 0 as well.
    return sel == CB_ERR ? 0 : intptr_t(BpComboGetItemData(combo, sel));
}

// Loading and saving must both build the name here, or the saved choice is not found again. Unlike
// the template's value name, it leaves out the domain.
std::u16string delete_value_name(const WCHAR* account) { return std::u16string(account) + u"_DeleteImageOnScan"; }

// The WIA shell hands its description as the compiler's wide text, 32-bit units here.
std::u16string utf16_of(const wchar_t* text) {
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text) {
        const uint32_t c = uint32_t(*text);
        // Characters above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            // Lone surrogates and values beyond U+10FFFF become U+FFFD, so the result is always
            // well-formed UTF-16.
            out += char16_t(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
        }
    }
    return out;
}

// A page procedure as the host calls it: no exception goes back through the sheet, a
// message that ran out of memory is one the page did not handle.
template <intptr_t (*Proc)(HWND, UINT, WPARAM, LPARAM)>
intptr_t guarded(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    // The procedure is a template argument, so each page gets a plain function of its own that
    // fits DLGPROC and needs no stored state.
    try {
        return Proc(page, message, wparam, lparam);
    } catch (...) {
        return 0;
    }
}

// The Scan Options page's release: the sheet is gone, so the device is let go.
UINT release_driver(HWND, UINT message, PROPSHEETPAGEW*) {
    // The interfaces are released while the driver object still exists; dropping it first would
    // leave nothing to call. A second release finds no driver and does nothing.
    if (message == PSPCB_RELEASE) {
        if (COrvDriver* driver = CurrentDriver()) {
            (void)driver->ReleaseInterfaces();
            DropDriver();
        }
    }
    // The sheet also calls this when it creates the page, and 0 would then keep the page from
    // being created.
    return 1;
}

}  // namespace

// The numbers are what LoadString is asked for and follow no order, so an entry is found by its
// number, not its place. Texts 10, 14 and 49 are more than display text: they end the registry
// value names.
const BP_STRING_ENTRY devpanel_strings[] = {
    {2, u"Orvel Scan Service"},
    {4, u"Require User PIN"},
    {6, u"Your Template Name"},
    {8, u"Optional Template Suffix"},
    {11, u"HINT: Your scan template listed on the device will be named as shown here"},
    {16, u"Help..."},
    {17, u"Output Color"},
    {18, u"Color"},
    {19, u"Black and White"},
    {20, u"Resolution"},
    {21, u"Document Format"},
    {22, u"Sides to scan"},
    {23, u"Original Size"},
    {30, u"Automatic"},
    {33, u"Letter"},
    {34, u"Statement"},
    {35, u"Executive"},
    {37, u"US Folio"},
    {38, u"A5"},
    {39, u"ISO B5"},
    {40, u"A4"},
    {41, u"B5 JIS"},
    {46, u"1-sided originals"},
    {47, u"2-sided originals"},
    {50, u"JPEG"},
    {51, u"Single-Page TIFF"},
    {52, u"Multi-Page TIFF"},
    {53, u"PDF"},
    {54, u"GIF"},
    {55, u"BMP"},
    {60, u"Please log in with a local workstation account, not with the Administrator or Guest account."},
    {73, u"Automatic (1st page)"},
    {74, u"100x100"},
    {75, u"200x200"},
    {76, u"300x300"},
    {77, u"400x400"},
    {81, u"600x600"},
    {82, u"5.5 x 8.5\""},
    {84, u"8.5 x 11\""},
    {85, u"8.5 x 14\""},
    {86, u"11 x 17\""},
    {87, u"8.5 x 13\""},
    {88, u"B4"},
    {90, u"Mixed Size Originals"},
    {91, u"SEF"},
    {92, u"LEF"},
    {93, u"Metric default"},
    {94, u"Auto"},
    {95, u"A3"},
    {96, u"Legal"},
    {98, u"1 Sided"},
    {99, u"2 Sided"},
    {100, u"2 Sided, Rotate Side 2"},
    {103, u"72x72"},
    {145, u"150x150"},
    {146, u"5.5 x 7\""},
    {3, u"Version "},
    {5, u"Copyright (C) Orvel Corporation. All rights reserved."},
    {13, u"Device Hostname"},
    {48, u"Orvel Copperline/Pro"},
    {56, u"This software is based in part on the work of the Independent JPEG Group."},
    {57, u"Portions of this software use the TIFF library. Copyright (c) 1988-1997 Sam Leffler, Copyright (c) "
         u"1991-1997 Silicon Graphics, Inc. "},
    {58, u"Permission to use, copy, modify, distribute, and sell this software and its documentation for any "
         u"purpose is hereby granted without fee."},
    {59, u"Orvel, Copperline and Lantor are trademarks of Orvel Corporation."},
    {66, u"A Copperline/Pro device was not found at the specified \n Host Name or IP Address. Enter a new Host "
         u"Name or IP Address"},
    {10, u"TWAIN"},
    {14, u"WIA"},
    {25, u"Scan Options"},
    {26, u"User Settings"},
    {27, u"Administrator Options"},
    {28, u"About"},
    {49, u"suffix"},
    {83, u"Enter Numeric Password (4 digits):"},
    {0, nullptr},
};

// The object is made on first use and stays at one address until Destroy, after which a kept
// pointer is dead and the next call makes a fresh object.
COrvCplUI* COrvCplUI::Instance() {
    if (!object) object = std::make_unique<COrvCplUI>();
    return object.get();
}

void COrvCplUI::ForgetWiaObject(const COrvScanUi* wia) {
    // Reads the object directly, since Instance() would create one just to forget something. The
    // comparison keeps a newer WIA object in place when an older one goes.
    if (object && object->wia_object_ == wia) object->wia_object_ = nullptr;
}

void COrvCplUI::Destroy() {
    DropDriver();
    CTemplateMngr::Destroy();
    object.reset();
}

COrvCplUI::COrvCplUI() : resources_(sticlient::ClientProgram::Devpanel, devpanel_strings) {}

// The SID is owned by this object and comes from the local heap; LocalFree accepts null, so an
// object never prepared for a device needs no check.
COrvCplUI::~COrvCplUI() { LocalFree(sid_); }

void COrvCplUI::set_page_window(int page, HWND window) {
    // Index 0 is the Scan Options page and 1 the User Settings page; a null entry means the page
    // has no window, and readers then fall back on stored values.
    if (page >= 0 && page < 4) pages_[page] = window;
}

void COrvCplUI::set_suffix_edit() {
    // Both flags are needed: ApplyUserSettings looks at suffix_changed_ only when
    // user_settings_changed_ is set, so the first alone would never save the name.
    suffix_changed_ = true;
    user_settings_changed_ = true;
}

HRESULT COrvCplUI::CreateOrvelPropSheet(const STI_DEVICE_INFORMATIONW* info, LPFNADDPROPSHEETPAGEW add, LPARAM param) {
    trace("COrvCplUI::CreateOrvelPropSheet Enter");
    // The driver object must exist before InitializeForDevice, which takes it from CurrentDriver()
    // and fails without one.
    if (info == nullptr || CreateDriverObj(0) == nullptr) return E_FAIL;
    const HRESULT hr = InitializeForDevice(info->pszDeviceDescription);
    if (FAILED(hr)) return hr;
    if (CreatePages(add, param) <= 0) return E_FAIL;
    // The pages stay with the host even when the first template cannot be made.
    const HRESULT first = CreateFirstTemplate();
    return FAILED(first) ? S_OK : first;
}

int COrvCplUI::CreateOrvelPropSheet(LPFNADDPROPSHEETPAGEW add, LPARAM param, COrvScanUi* wia, const wchar_t* description) {
    trace("COrvCplUI::CreateOrvelPropSheet (WIA) Enter");
    if (CreateDriverObj(1) == nullptr) return 0;
    wia_object_ = wia;
    // The converted description is a temporary that lives until the call returns, so the pointer
    // must not be kept. From here each failure is reported as 0 pages, including a first template
    // that could not be made.
    if (FAILED(InitializeForDevice(utf16_of(description).c_str()))) return 0;
    const int pages = CreatePages(add, param);
    if (pages <= 0 || FAILED(CreateFirstTemplate())) return 0;
    return pages;
}

int COrvCplUI::CreatePages(LPFNADDPROPSHEETPAGEW add, LPARAM param) {
    if (add == nullptr) return 0;
    struct PageKind {
        UINT title;
        int dialog;
        DLGPROC proc;
    };
    const PageKind kinds[] = {{25, 118, guarded<ScanOptionsDlgProc>},
                              {26, 117, guarded<UserSettingsDlgProc>},
                              {27, 116, guarded<AdministratorOptionsDlgProc>},
                              {28, 109, guarded<AboutDlgProc>}};
    int added = 0;
    for (size_t i = 0; i < std::size(kinds); ++i) {
        // A user who is not an administrator is offered three pages at most, the others four. A
        // page left out or failing does not stop the ones after it.
        if (kinds[i].dialog == 116 && !IsUserAdministrator()) continue;
        WCHAR title[256];
        resources_.LoadString(kinds[i].title, title, 256);
        PROPSHEETPAGEW page{};
        page.dwSize = PROPSHEETPAGEW_V1_SIZE;
        // Only the first page carries the release callback. On every page it would drop the driver
        // as soon as any one page was released, with others still there.
        page.dwFlags = PSP_USETITLE | (i == 0 ? PSP_USECALLBACK : 0u);
        page.hInstance = module_instance();
        page.pszTemplate = MAKEINTRESOURCEW(kinds[i].dialog);
        page.pszTitle = title;
        page.pfnDlgProc = kinds[i].proc;
        page.pfnCallback = i == 0 ? release_driver : nullptr;
        HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page);
        if (handle == nullptr) continue;
        // Once add accepts the handle, the host owns it. A refused handle is still ours and would
        // leak if not destroyed here.
        if (add(handle, param))
            ++added;
        else
            DestroyPropertySheetPage(handle);
    }
    return added;
}

HRESULT COrvCplUI::InitializeForDevice(const WCHAR* description) {
    trace("COrvCplUI::InitializeForDevice Enter");
    // The same object serves one sheet after another, so everything from the last device is reset
    // before the first check can fail. The SID is freed before its pointer is cleared, or it would
    // leak.
    family_ = -1;
    wia_ = 0;
    host_known_ = scan_options_changed_ = suffix_changed_ = user_settings_changed_ = new_user_ = false;
    host_changed_ = false;
    account_message_shown_ = false;
    for (HWND& p : pages_) p = nullptr;
    LocalFree(sid_);
    sid_ = nullptr;
    account_[0] = domain_[0] = template_name_[0] = 0;
    props_ = ORV_DEV_PROPS{};

    family_ = sticlient::PanelModelGroup(description);
    if (family_ < 0) return E_FAIL;
    wia_ = sticlient::PanelWiaFlag(description);
    if (wia_ < 0) return E_FAIL;  // a Lantor 7610_7630 device gets no pages
    WCHAR folder[260];
    if (BpModuleFolderOf(reinterpret_cast<const void*>(&COrvCplUI::Instance), folder, 260) == 0) folder[0] = 0;
    resources_.Load(family_, folder);
    if (FAILED(sticlient::GetCurrentUserSid(&sid_, account_, domain_))) return E_FAIL;
    CTemplateMngr* store = CTemplateMngr::Instance();
    COrvDriver* driver = CurrentDriver();
    if (store == nullptr || driver == nullptr) return E_FAIL;
    // The order matters: the resource library is loaded before the driver receives it, and the
    // device properties supply user_key, which both the store and LoadUserSettings need.
    if (FAILED(driver->SetResourceInstance(resources_.library())) || FAILED(driver->GetDeviceProps(&props_)))
        return E_FAIL;
    host_known_ = props_.host[0] != 0;
    store->OpenUserKey(props_.user_key);
    return LoadUserSettings();
}

HRESULT COrvCplUI::ComposeValueName(const WCHAR* account, const WCHAR* domain, const WCHAR* kind, WCHAR* out) {
    // For account "user", domain "OFFICE" and kind "TWAIN" the name is "user_OFFICE_TWAIN".
    // Account and domain together are cut at 117 characters before the kind is added, so the kind
    // survives: 80 + 1 + 60 = 141 becomes 117, and "_TWAIN" makes 123. The caller's buffer must
    // hold 129 characters.
    if (BpWcsLen(account) >= 256 || BpWcsLen(domain) >= 256) return E_FAIL;
    std::u16string name = std::u16string(account) + u"_" + domain;
    if (name.size() > 117) name.resize(117);  // a buffer of 118, the cut accepted
    name += u"_";
    name += kind;
    if (name.size() > 128) name.resize(128);
    copy_text(out, 129, name.c_str());
    return S_OK;
}

HRESULT COrvCplUI::GetTemplateValueName(WCHAR* out) const {
    WCHAR kind[10];
    // TWAIN and WIA use get separate value names, so one account can keep a template name for
    // each. The kind is a resource text: if it changes, settings saved under the former name are
    // no longer found.
    resources_.LoadString(wia_ == 0 ? 10 : wia_ == 1 ? 14 : 49, kind, 10);
    return ComposeValueName(account_, domain_, kind, out);
}

HRESULT COrvCplUI::LoadUserSettings() {
    if (props_.user_key[0] == 0) return E_INVALIDARG;
    WCHAR value_name[129];
    const HRESULT hr = GetTemplateValueName(value_name);
    if (FAILED(hr)) return hr;
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return E_FAIL;
    OpenKey held_root(root);
    const bool existed = RegOpenKeyExW(root, props_.user_key, KEY_READ, &key) == ERROR_SUCCESS;
    // A missing key is created now, but the user still counts as new because existed stays false.
    // Even a failed creation only leads to the defaults below, not to an error.
    if (!existed && RegCreateKeyExW(root, props_.user_key, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) key = nullptr;
    OpenKey held(key);
    WCHAR text[257] = {};
    // The query may fill 512 bytes, 256 characters, of a zeroed buffer of 257, so the text is
    // terminated even if the stored value is not. A longer value fails the query and makes the
    // user new.
    DWORD type = 0, bytes = 512;
    if (!existed || key == nullptr ||
        RegQueryValueExW(key, value_name, &type, reinterpret_cast<uint8_t*>(text), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ) {
        new_user_ = true;
        delete_after_import_ = 1;
        copy_text(template_name_, 256, value_name);
        return S_OK;
    }
    copy_text(template_name_, 256, text);
    new_user_ = false;
    uint8_t word[4] = {};
    // The first query overwrote bytes with the length it found, so the size has to be set again
    // for the DWORD.
    bytes = 4;
    // A missing value or one of another type counts as 1, the same default a new user gets.
    // Otherwise only the first byte of the stored DWORD is taken.
    delete_after_import_ = RegQueryValueExW(key, delete_value_name(account_).c_str(), &type, word, &bytes) == ERROR_SUCCESS &&
                                   type == REG_DWORD
                               ? word[0]
                               : 1;
    return S_OK;
}

HRESULT COrvCplUI::SaveUserSettings(UserSettingsRecord record) {
    if (props_.user_key[0] == 0) return E_INVALIDARG;
    WCHAR value_name[129];
    HRESULT hr = GetTemplateValueName(value_name);
    if (FAILED(hr)) return hr;
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return E_FAIL;
    OpenKey held_root(root);
    if (RegCreateKeyExW(root, props_.user_key, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return E_FAIL;
    OpenKey held(key);
    // The record is a copy, so the terminator can be forced without touching the caller's. The
    // whole array is then written, not just the text.
    record.name[255] = 0;
    if (RegSetValueExW(key, value_name, REG_SZ, reinterpret_cast<const uint8_t*>(record.name), sizeof record.name) !=
        ERROR_SUCCESS) {
        hr = E_FAIL;
    } else {
        copy_text(template_name_, 256, record.name);
    }
    // The two values are written independently: if one fails, the other is still stored, and each
    // member changes only when its own value reached the registry.
    uint8_t word[4];
    std::memcpy(word, &record.delete_after_import, 4);
    if (RegSetValueExW(key, delete_value_name(account_).c_str(), REG_DWORD, word, 4) == ERROR_SUCCESS)
        delete_after_import_ = record.delete_after_import;
    else
        hr = E_FAIL;
    suffix_changed_ = false;
    return hr;
}

HRESULT COrvCplUI::BuildTemplateFromPages(ORV_TEMPLATE* out) {
    if (out == nullptr) return E_FAIL;
    // An open page gives the values by fixed position: colour, format, resolution, a constant 0,
    // size, sides. Nothing else in out is set here, so callers pass a zeroed template.
    if (HWND scan = pages_[0]) {
        out->props[0].value = IsDlgButtonChecked(scan, id_colour) ? 3 : 0;
        out->props[1].value = selected_code(scan, id_format);
        out->props[2].value = selected_code(scan, id_resolution);
        out->props[3].value = 0;
        out->props[4].value = selected_code(scan, id_size);
        out->props[5].value = selected_code(scan, id_sides);
    } else if (new_user_) {
        COrvDriver* driver = CurrentDriver();
        if (driver == nullptr || FAILED(driver->GetDefaultTemplate(out))) return E_FAIL;
    } else {
        // The store is used unchecked, so callers must have made sure that it exists, as the three
        // here do.
        if (CTemplateMngr::Instance()->GetTemplate(template_name_, out) == 0) return E_FAIL;
    }
    WCHAR text[256] = {};
    if (HWND user = pages_[1]) {
        GetDlgItemTextW(user, id_template_name, text, 256);
        copy_text(out->name, 256, text);
        // The count includes the terminator, so at most 4 characters are taken: "12345" gives
        // "1234".
        GetDlgItemTextW(user, id_pin, text, int(pin_chars + 1));
    } else {
        copy_text(out->name, 256, template_name_);
        BOOL found = 0;
        sticlient::ReadUserPin(text, &found);
    }
    copy_text(out->pin, 256, text);
    return S_OK;
}

int COrvCplUI::TemplateDiffers(ORV_TEMPLATE t) {
    // A known user's reference is the stored template, a new user's the device default
    // (a new user has nothing stored, so comparing with the store would always differ).
    ORV_TEMPLATE reference{};
    bool have = false;
    if (new_user_) {
        COrvDriver* driver = CurrentDriver();
        have = driver != nullptr && SUCCEEDED(driver->GetDefaultTemplate(&reference));
    } else {
        have = CTemplateMngr::Instance()->GetTemplate(template_name_, &reference) != 0;
    }
    // Without a reference the template counts as different, so it is published rather than
    // silently skipped.
    if (!have) return 1;
    // Position 3 is left out because the page always sets it to 0. The name is not compared
    // either; ApplyUserSettings does that itself.
    for (int i : {0, 1, 2, 4, 5})
        if (t.props[i].value != reference.props[i].value) return 1;
    return 0;
}

HRESULT COrvCplUI::publish(const ORV_TEMPLATE& t) {
    COrvDriver* driver = CurrentDriver();
    CTemplateMngr* store = CTemplateMngr::Instance();
    // Callers have already checked that driver and store exist.
    if (t.name[0] == 0) return E_INVALIDARG;  // no nameless template reaches the device
    const HRESULT hr = driver->SetTemplate(t);
    if (FAILED(hr)) return hr;
    // Renaming "A" to "B" sends B to the device, removes A from device and store, then stores B.
    // With an unchanged name the deletion would remove the template just sent. template_name_
    // keeps the old name until SaveUserSettings runs.
    if (!same_text(t.name, template_name_) && template_name_[0] != 0) {
        (void)driver->DeleteTemplate(template_name_);
        (void)store->DeleteTemplate(template_name_);
    }
    (void)store->SetTemplate(t.name, t);
    return hr;
}

HRESULT COrvCplUI::CreateFirstTemplate() {
    if (CurrentDriver() == nullptr || CTemplateMngr::Instance() == nullptr) return E_FAIL;
    // A known user already has a template, so this succeeds without touching the device.
    if (!new_user_) return S_OK;
    ORV_TEMPLATE t{};
    if (FAILED(BuildTemplateFromPages(&t))) return E_FAIL;
    if (t.name[0] == 0 || FAILED(CurrentDriver()->SetTemplate(t))) return E_FAIL;
    (void)CTemplateMngr::Instance()->SetTemplate(t.name, t);
    // Saving records the name under which the device now holds the template, so the next sheet
    // finds a known user. new_user_ itself stays set until ApplyScanOptions succeeds.
    UserSettingsRecord record{};
    copy_text(record.name, 256, t.name);
    record.delete_after_import = 0;
    return SaveUserSettings(record);
}

HRESULT COrvCplUI::ApplyScanOptions() {
    if (CurrentDriver() == nullptr || CTemplateMngr::Instance() == nullptr) return E_FAIL;
    if (!scan_options_changed_) return S_OK;
    ORV_TEMPLATE t{};
    HRESULT hr = BuildTemplateFromPages(&t);
    if (FAILED(hr)) return hr;
    hr = publish(t);
    // The template has now been handed to the store, so later comparisons use the stored one
    // instead of the device default.
    if (SUCCEEDED(hr)) new_user_ = false;
    return hr;
}

HRESULT COrvCplUI::ApplyUserSettings() {
    if (CurrentDriver() == nullptr || CTemplateMngr::Instance() == nullptr) return E_FAIL;
    HRESULT hr = S_OK;
    if (user_settings_changed_) {
        ORV_TEMPLATE t{};
        hr = BuildTemplateFromPages(&t);
        if (SUCCEEDED(hr)) {
            // A template with the same name and the same compared values is not sent again; hr
            // then stays successful and a pending name can still be saved.
            const bool renamed = !same_text(t.name, template_name_);
            if (renamed || TemplateDiffers(t)) hr = publish(t);
        }
        // The name is saved only once the device holds the template under it.
        if (SUCCEEDED(hr) && suffix_changed_) {
            UserSettingsRecord record{};
            if (pages_[1] != nullptr)
                GetDlgItemTextW(pages_[1], id_template_name, record.name, 256);
            else
                copy_text(record.name, 256, template_name_);
            record.delete_after_import = 0;
            hr = SaveUserSettings(record);
        }
    }
    user_settings_changed_ = false;
    // Only these two families use the PIN stored here; for the others the stored PIN is left
    // alone.
    if (family_ == 2 || family_ == 4) {
        HWND user = pages_[1];
        if (user != nullptr && IsDlgButtonChecked(user, id_require_pin)) {
            WCHAR pin[256] = {};
            GetDlgItemTextW(user, id_pin, pin, 256);
            // The field is read into a large buffer so that a PIN that is too long is noticed, not
            // cut: "12345" has length 5 and brings up the message.
            if (BpWcsLen(pin) != pin_chars) {
                WCHAR text[256], caption[64];
                resources_.LoadString(83, text, 256);
                resources_.LoadString(26, caption, 64);
                MessageBoxW(user, text, caption, MB_OK);
                // 1 is S_FALSE, which SUCCEEDED accepts, so a caller must compare the value itself
                // to notice the refused PIN. The template part above has already been applied by
                // then.
                return 1;
            }
            sticlient::WriteUserPin(pin);
        } else {
            // Clearing the box stores an empty PIN in place of the earlier one.
            sticlient::WriteUserPin(u"");
        }
    }
    return hr;
}

int COrvCplUI::StartScanProgram() {
    WCHAR base[260] = {};
    std::u16string folder;
    const char16_t* program = nullptr;
    if (family_ == 4) {
        if (GetSystemDirectoryW(base, 260) == 0) return 0;
        folder = base;
        program = u"scanwatchb.exe";
    } else if (family_ == 3) {
        if (!SHGetSpecialFolderPathW(base, CSIDL_PROGRAM_FILES)) return 0;
        folder = std::u16string(base) + u"\\Orvel\\Scan_Utility";
        program = u"briskscanui.exe";
    } else {
        return 0;
    }
    const std::u16string path = folder + u"\\" + program;
    // Both lengths are limited before anything is written to the registry or started; a longer
    // path returns 0.
    if (folder.size() > 255 || path.size() > 255) return 0;
    // The argument is "4" only when RUN_ALWAYS could not be read, and the value is then set to 1,
    // so later starts pass "1". If the key cannot be opened, the program still starts with "1".
    const char16_t* argument = u"1";
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) == ERROR_SUCCESS) {
        OpenKey held_root(root);
        if (RegCreateKeyExW(root, u"Software\\Orvel\\OrvelScanUtility", KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            OpenKey held(key);
            DWORD type = 0, bytes = 4;
            uint8_t word[4] = {};
            if (RegQueryValueExW(key, u"RUN_ALWAYS", &type, word, &bytes) != ERROR_SUCCESS) {
                const DWORD one = 1;
                std::memcpy(word, &one, 4);
                (void)RegSetValueExW(key, u"RUN_ALWAYS", REG_DWORD, word, 4);
                argument = u"4";
            }
        }
    }
    // The program by its full path, never through a search; the arguments are fixed texts.
    const std::u16string command = u"\"" + path + u"\" " + argument;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path.c_str(), command.c_str(), folder.c_str(), &info)) return 0;
    // Closing the handle does not end the program; it only gives up this side's hold on it.
    CloseHandle(info.hProcess);
    return 1;
}

int COrvCplUI::ShowHelp(uint32_t context) {
    // The flag is set even when no help could be shown, so it records the request; CloseHelp
    // clears it.
    help_used_ = true;
    return resources_.ShowHelp(family_, context) ? 1 : 0;
}

int COrvCplUI::CloseHelp() {
    help_used_ = false;
    return 1;
}

int COrvCplUI::IsUserAdministrator() const {
    PSID administrators = nullptr;
    // This SID is the built-in Administrators group, the same on every Windows system whatever the
    // group's local name.
    if (!ConvertStringSidToSidW(u"S-1-5-32-544", &administrators)) return 0;
    BOOL member = 0;
    // A null token means the caller's own. The result is kept so that the SID can be freed before
    // returning, and a failed check counts as no administrator, which leaves that page out.
    const BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
    LocalFree(administrators);
    return checked && member ? 1 : 0;
}

}  // namespace devpanel
