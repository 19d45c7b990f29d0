// COrvCplUI, the one object behind the control panel's pages: it prepares itself for a
// device (family, WIA flag, user, device settings, the user's template name), creates the
// user's first template on the device and carries out the template Applies. Everything
// sent to the device goes through the process's driver; the user's copy of the template
// lives in the template store and the template's name in the device's per-user key.
#ifndef DEVPANEL_CPLUI_H
#define DEVPANEL_CPLUI_H

#include "bpui.h"
#include "driver.h"
#include "famres.h"

#include <string>

namespace devpanel {

class COrvScanUi;

// What saving the user settings takes.
struct UserSettingsRecord {
    WCHAR name[256];
    DWORD delete_after_import;
};

class COrvCplUI {
public:
    // The one object of the process, made on first request; Destroy deletes it with the
    // process's driver and the template store.
    static COrvCplUI* Instance();
    static void Destroy();
    // An extension object going away stops being the current one (without making the panel).
    static void ForgetWiaObject(const COrvScanUi* wia);
    COrvCplUI();
    ~COrvCplUI();
    COrvCplUI(const COrvCplUI&) = delete;
    COrvCplUI& operator=(const COrvCplUI&) = delete;

    // The still-image host's request: the pages for the device of info added through add,
    // and the user's first template made when needed. S_OK or the first template's result;
    // E_FAIL (or the set-up's failure) when no pages could be added.
    HRESULT CreateOrvelPropSheet(const STI_DEVICE_INFORMATIONW* info, LPFNADDPROPSHEETPAGEW add, LPARAM param);
    int CreateOrvelPropSheet(LPFNADDPROPSHEETPAGEW add, LPARAM param, COrvScanUi* wia, const wchar_t* description);  // WIA form: pages added, 0 on failure
    // Scan Options, User Settings, Administrator Options (administrators only) and About,
    // each handed to add; a page add refuses is destroyed. The pages add took.
    int CreatePages(LPFNADDPROPSHEETPAGEW add, LPARAM param);
    // The WIA object whose pages are up, or null.
    COrvScanUi* current_wia_object() const { return wia_object_; }

    // S_OK, or E_FAIL for a description of no panel family or WIA flag, no user, no
    // store, no driver or a driver that gives no device settings; else LoadUserSettings'.
    HRESULT InitializeForDevice(const WCHAR* description);
    // "<account>_<domain>" cut to 117 characters, "_" and the kind word ("TWAIN" for a
    // TWAIN device, "WIA" for a WIA one), at most 128 characters, into out (129 units).
    // E_FAIL for an account or domain of 256 characters or more.
    HRESULT GetTemplateValueName(WCHAR* out) const;
    // The same from its parts: kind is the kind word.
    static HRESULT ComposeValueName(const WCHAR* account, const WCHAR* domain, const WCHAR* kind, WCHAR* out);
    HRESULT LoadUserSettings();
    HRESULT SaveUserSettings(UserSettingsRecord record);
    // For a new user: the device's default template published under the template name,
    // stored, and the name saved with delete-after-import 0. S_OK for a known user.
    HRESULT CreateFirstTemplate();
    HRESULT BuildTemplateFromPages(ORV_TEMPLATE* out);
    // 1 when the five stored settings differ from the reference (a known user's stored
    // template, a new user's device default) or no reference can be had, else 0.
    int TemplateDiffers(ORV_TEMPLATE t);
    HRESULT ApplyScanOptions();
    HRESULT ApplyUserSettings();
    int IsUserAdministrator() const;
    // The Administrator Options page's Apply: an edited host name is checked (a host
    // name or IP literal that resolves, with a device of the family answering there)
    // before the driver stores it and the pages are filled again. S_OK when nothing
    // changed, the box was emptied or the name was taken; else the failure, after the
    // message (string 66 under 48).
    HRESULT ApplyHostName();
    // The driver's new device and its settings read again, the pages refilled.
    HRESULT RefreshAfterHostChange();
    // The device's host name into the Administrator Options page's box.
    HRESULT ShowHostName();
    void set_host_edit() { host_changed_ = true; }
    void clear_host_changed() { host_changed_ = false; }
    bool host_changed() const { return host_changed_; }
    const WCHAR* previous_host() const { return previous_host_; }
    // After a host-name change: the family's background program (Lantor 7740MFP) or the
    // quick-scan program (Copperline/Pro) started by full path with "4" the first time
    // ("RUN_ALWAYS" then written 1), else "1". 1 when a program was started.
    int StartScanProgram();
    // Opens the family's help file at context (recorded by the family resources); the
    // help function's result.
    int ShowHelp(uint32_t context);
    // Closes the help windows opened: 1.
    int CloseHelp();
    bool help_used() const { return help_used_; }

    // The state the pages set and read.
    int family() const { return family_; }
    int wia() const { return wia_; }
    bool new_user() const { return new_user_; }
    bool host_known() const { return host_known_; }
    const WCHAR* template_name() const { return template_name_; }
    DWORD delete_after_import() const { return delete_after_import_; }
    const ORV_DEV_PROPS& device_settings() const { return props_; }
    const WCHAR* account() const { return account_; }
    const WCHAR* domain() const { return domain_; }
    void set_scan_options_changed() { scan_options_changed_ = true; }
    // An edit of the template suffix on the User Settings page.
    void set_suffix_edit();
    // The page windows: 0 Scan Options, 1 User Settings, 2 Administrator Options, 3 About.
    void set_page_window(int page, HWND window);
    const sticlient::FamilyResources& resources() const { return resources_; }
    HWND page_window(int page) const { return page >= 0 && page < 4 ? pages_[page] : nullptr; }
    // The local-account message is shown once a set-up, by whichever page checks first.
    bool account_message_shown() const { return account_message_shown_; }
    void set_account_message_shown() { account_message_shown_ = true; }
    void clear_scan_options_changed() { scan_options_changed_ = false; }
    void clear_suffix_changed() { suffix_changed_ = false; }

private:
    // Publishes t under its name and stores it; the old name goes from the device and the
    // store only after the publish succeeded and when the name changed.
    HRESULT publish(const ORV_TEMPLATE& t);

    sticlient::FamilyResources resources_;
    bool host_changed_ = false;
    WCHAR previous_host_[256] = {};
    bool host_known_ = false, scan_options_changed_ = false, suffix_changed_ = false, user_settings_changed_ = false;
    bool new_user_ = false, account_message_shown_ = false, help_used_ = false;
    int family_ = -1, wia_ = 0;
    WCHAR account_[256] = {}, domain_[256] = {};
    WCHAR* sid_ = nullptr;  // LocalFree
    WCHAR template_name_[256] = {};
    HWND pages_[4] = {};
    COrvScanUi* wia_object_ = nullptr;
    DWORD delete_after_import_ = 1;
    ORV_DEV_PROPS props_ = {};
};

// The dialog procedures of the Scan Options (dialog 118), User Settings (117),
// Administrator Options (116) and About (109) pages.
intptr_t ScanOptionsDlgProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
intptr_t UserSettingsDlgProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
intptr_t AdministratorOptionsDlgProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
intptr_t AboutDlgProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
// The pages' filling at WM_INITDIALOG and after a host change: FALSE when it failed.
bool FillScanOptionsPage(HWND page);
void FillUserSettingsPage(HWND page);
bool FillAdministratorOptionsPage(HWND page);
// The pictures: the document-format bitmap for a format text, the sides bitmap for a
// sides text, and the bitmap a page last chose for a picture control (0: none).
int FormatPictureId(const WCHAR* text);
int SidesPictureId(int family, const WCHAR* text);
int PagePicture(HWND page, int control);
// 1 when the device takes domain users; else the page's controls of kind (1 Scan Options,
// 2 User Settings, other the host-name box) are disabled, the local-account message shown
// once a set-up, and 0.
int CheckAccountSupported(HWND page, int kind);
// The suffix part of a template name for an account and domain of those lengths.
std::u16string TemplateSuffix(const WCHAR* name, size_t account_chars, size_t domain_chars);

// The module's own string table (the texts when no family library is loaded).
extern const BP_STRING_ENTRY devpanel_strings[];

}  // namespace devpanel

#endif
