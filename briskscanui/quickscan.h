// The quick-scan program's frame: its start modes and single resident instance, the hidden
// main window with the tray icon, the dispatch of the devices' events, the settings sheet
// with its shared page functions, and the PIN, walk-up and About pages. Everything runs on
// the program's one user-interface thread, over the window models of bpui.h.
#ifndef BRISKSCANUI_QUICKSCAN_H
#define BRISKSCANUI_QUICKSCAN_H

#include <cstdint>
#include <string>

#include "bpui.h"
#include "devconn.h"
#include "pendingevents.h"

namespace briskscanui {

// Messages of the hidden main window.
constexpr UINT WM_QUICKSCAN_TRAYCMD = WM_USER + 1;
constexpr UINT WM_QUICKSCAN_RELAYMODE = WM_USER + 3;
constexpr UINT WM_QUICKSCAN_TWAINUI = WM_USER + 4;
constexpr UINT WM_QUICKSCAN_STIEVENT = WM_USER + 5;
constexpr UINT WM_QUICKSCAN_RELAYQUIT = WM_USER + 6;
constexpr UINT cmd_display = 40003, cmd_autorun = 40004, cmd_about = 40005, cmd_exit = 40006;
constexpr UINT_PTR poll_timer_id = 1;
constexpr UINT poll_timer_ms = 5;

// ---- Start -------------------------------------------------------------------------------

enum StartMode : int { mode_user = 0, mode_resident = 1, mode_walkup = 2, mode_uninstall = 3, mode_register = 4 };
// The mode of a command line (the arguments without the program path).
StartMode StartModeOf(const char* command_line);

class QuickScanApp {
public:
    static QuickScanApp* Instance();
    static QuickScanApp* Existing();
    static void Destroy();
    QuickScanApp();
    ~QuickScanApp();
    QuickScanApp(const QuickScanApp&) = delete;
    QuickScanApp& operator=(const QuickScanApp&) = delete;

    // The lock file is held through an open-file-description lock: a killed start leaves
    // a file that nobody holds, which the next start takes over.
    bool CreateLockFile();
    bool RemoveLockFile();
    const std::u16string& lock_path() const { return lock_path_; }
    // RUN_ALWAYS under HKCU "SOFTWARE\Orvel\OrvelScanUtility" (written 1 when missing).
    DWORD ReadRunAlways();
    bool WriteRunAlways(DWORD value);

    bool settings_open() const { return settings_open_ != 0; }
    void set_settings_open(bool v) { settings_open_ = v ? 1 : 0; }
    PendingEventList& pending() { return pending_; }

private:
    bool OpenAutorunKey(bool* created);
    int32_t settings_open_ = 0;
    HKEY autorun_ = nullptr;
    PendingEventList pending_;
    HHELDFILE lock_ = nullptr;
    std::u16string lock_path_;
};

HMODULE LoadResourceLibrary();
// The resource module of the start (null: the program's own texts).
HMODULE ResourceModule();
// 1 when the process is to enter its message loop; may end the process (modes 4, and
// the system-version check).
int ProcessCommandLine(QuickScanApp* app, HMODULE module, const char* command_line);
int RelayToRunningInstance(bool show, bool still_image, bool uninstall);
HRESULT ConnectDevices();
HRESULT ApplyStartMode(StartMode mode);
bool SignalUninstallEvent();
// Ends the process with exit code 0 after the program's objects are gone (their
// teardown needs the layer's tables, which exit handlers may free first).
[[noreturn]] void ExitProgram();
// The entry point: the last WM_QUIT's wParam, or 0.
int QuickScanMain(const char* command_line);

// ---- Main window -------------------------------------------------------------------------

HRESULT CreateMainWindow();
HWND MainWindow();
LRESULT MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
bool ShowSettingsOrReconnect(bool show);
bool ReconnectDevices();
bool ClearTemplatesOnUninstall();
intptr_t AboutDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

class TrayIcon {
public:
    static TrayIcon* Instance();
    static TrayIcon* Existing();
    static void Destroy();
    TrayIcon() = default;
    ~TrayIcon() { Teardown(); }
    bool Build(HMODULE module);
    void SetWindow(HWND window) { data_.hWnd = window; }
    bool Add() { return Shell_NotifyIconW(NIM_ADD, &data_) != 0; }
    bool Delete() { return Shell_NotifyIconW(NIM_DELETE, &data_) != 0; }
    int HandleNotification(HWND window, WPARAM wparam, LPARAM lparam);
    void Teardown();
    HMENU popup() const { return popup_; }

private:
    NOTIFYICONDATAW data_{};
    HMENU popup_ = nullptr;
    HMODULE module_ = nullptr;
};

// ---- Event dispatch ----------------------------------------------------------------------

int PollDeviceEvents();
HRESULT QueueDeviceEvent(DWORD device, uint32_t type);
void ProcessQueuedEvents();
HRESULT HandleJobEnded(DWORD device);
HRESULT HandleItemDeleted(DWORD device);
// Whether an item belongs to the job: the folder part of its reference path (before its
// last '\') ends, at a component boundary, with the job's name, case ignored.
bool ItemInJob(const WCHAR* item_ref, const WCHAR* job_name);
// Forgets the watched marker and the waiting flag (teardown).
void ResetDispatch();

// ---- Settings sheet ----------------------------------------------------------------------

// The state the sheet's pages share; one per process, deleted when the main window closes.
class QuickScanUi {
public:
    static QuickScanUi* Instance();
    static QuickScanUi* Existing();
    static void Destroy();

    HMODULE module = nullptr;
    HWND security_page = nullptr, walkup_page = nullptr;
    int32_t user_properties_freed = 0;
    int32_t help_opened = 0;
    int32_t walkup_dialog_open = 0;
};

// The sheet window while one is shown (null otherwise).
HWND SettingsSheetWindow();
void ShowSettingsSheet(QuickScanUi* ui);
int SheetCallback(HWND sheet, UINT message, LPARAM parameter);
void InitSheetWindow(HWND sheet);
int EndPageSession();
int ShowHelpTopic(DWORD topic);
void SelectFirstPage();
void CenterWindowOver(HWND reference, HWND window);
bool GetChildRect(HWND control, HWND parent, RECT* out);
// Sets the sheet title "%s - %s" of string 127 and the page's title string.
void SetPageTitle(UINT title_id);
// The pages' common answers to PSN_SETACTIVE and PSN_HELP (1 when handled).
int HandlePageNotify(LPARAM lparam, UINT title_id, DWORD help_topic);

bool IsValidTemplateName(const WCHAR* text);
bool IsExistingFolder(const WCHAR* path);

// Draws a 24- or 32-bit bitmap over the window's surface at the control's place, every
// pixel of the mask colour (a COLORREF, 0x00BBGGRR) left transparent: the mask, inverse
// mask and OR composition of the masked copy.
bool DrawMaskedBitmap(HWND window, HBITMAP bitmap, int control, DWORD mask_colour);
// A copy of the window's surface as a new 24-bit bitmap (the caller deletes it). A
// surface is made on first use, 360 x 240 of the dialog face colour 0xF0F0F0.
HBITMAP WindowSurface(HWND window);
// Where a control sits in its window's client area.
void ControlOrigin(HWND window, int control, int* x, int* y);
// Bitmap 141, the program's picture (a 32-bit bitmap the caller deletes).
HBITMAP LoadProgramBitmap(UINT id);

// ---- Flags shared with the TWAIN source (per user) ------------------------------------

void SetUiOpen(DWORD value);
HRESULT SetWalkupScan(DWORD value);
DWORD IsTwainUiOpen();

// ---- Pages ---------------------------------------------------------------------------------

intptr_t SecurityPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
intptr_t WalkupPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
intptr_t AboutPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
intptr_t WalkupDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// The delivery pages; DeleteDeliveryPages ends their objects with the sheet's state.
intptr_t EmailPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
intptr_t CopyToFolderPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
void DeleteDeliveryPages();
// Direct delivery of a finished job's item into its folder through the folder destination:
// DeliverItem's result; *kept starts at 1 and is 0 only when the item left the device.
HRESULT DeliverToFolder(const StoredItem* item, DWORD device, int* kept);
intptr_t ScanSettingsPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
bool ValidateAndSetPin(HWND page);

}  // namespace briskscanui

#endif
