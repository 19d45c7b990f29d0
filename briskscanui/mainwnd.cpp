// The hidden main window: the tray icon and its menu, the polling timer, the messages by
// which later starts and the TWAIN source reach the resident program, the About dialog,
// and the orderly end.
#include "joblist.h"
#include "profilestore.h"
#include "progstrings.h"
#include "quickscan.h"
#include "webpage.h"

namespace briskscanui {

namespace {

// Runs the resident program's hidden window and all that is reached through its messages.
// CreateMainWindow makes the window and gives it MainWndProc, which sets up the tray icon and the
// polling timer on WM_CREATE and then routes each message to a handler. The icon's mouse
// notifications and the menu commands share one message, told apart by wparam. The window, the
// tray object and the open About dialog are kept in the variables here, which the handlers share.
// Closing goes through OnClose, which needs the tray and the connection object, and ends in
// FinishClose.
HWND main_window = nullptr;
TrayIcon* the_tray = nullptr;
// 0 until WM_CREATE has registered the message.
UINT taskbar_created = 0;
// Null while no About dialog is open; OnTrayCommand uses it to keep to a single one.
HWND about_dialog = nullptr;

constexpr int about_dialog_id = 104;
constexpr char16_t version_text[] = u"1.0.0.1";

// Ends the program whatever the connection said: the icon and the timer are gone by now,
// and a program without its icon must not stay.
void FinishClose(HWND window) {
    DeviceConnection::Destroy();
    JobList::Destroy();
    StopWebPage();
    CProfileStore::Destroy();
    QuickScanUi::Destroy();
    ResetDispatch();
    // This only marks the queue, so the window can still be destroyed below; the message loop ends
    // once the handler has returned.
    PostQuitMessage(0);
    DestroyWindow(window);
    main_window = nullptr;
}

// Without a tray object or a connection object nothing is changed and the window stays.
LRESULT OnClose(HWND window) {
    TrayIcon* tray = TrayIcon::Existing();
    DeviceConnection* c = DeviceConnection::Existing();
    if (tray == nullptr || c == nullptr) return 0;
    // The timer goes first, so that no further tick polls a connection being closed.
    KillTimer(window, poll_timer_id);
    tray->Delete();
    // A failure here or in the close is only journalled, and the shutdown goes on to FinishClose.
    const HRESULT unsubscribed = c->UnsubscribeEvents();
    if (FAILED(unsubscribed)) BpUiJournal("close: unsubscribe failed 0x%08x", unsigned(unsubscribed));
    const HRESULT closed = c->CloseConnection();
    if (FAILED(closed)) BpUiJournal("close: connection close failed 0x%08x", unsigned(closed));
    FinishClose(window);
    BpUiJournal("closed");
    return 0;
}

void OnTrayCommand(HWND window, WPARAM wparam, LPARAM lparam) {
    QuickScanApp* app = QuickScanApp::Existing();
    switch (wparam) {
    case cmd_display:
        // The browser's page first: the sheet below runs until it is closed.
        if (!OpenWebPage(window)) BpUiJournal("webpage not opened");
        // An open sheet is brought to the front instead of starting a second one.
        if (app != nullptr && app->settings_open()) {
            ShowWindow(SettingsSheetWindow(), SW_RESTORE);
            SetForegroundWindow(SettingsSheetWindow());
        } else if (QuickScanUi* ui = QuickScanUi::Instance()) {
            ShowSettingsSheet(ui);
        }
        return;
    // HandleNotification sends this command and then switches the setting itself, so nothing is
    // left to do here.
    case cmd_autorun: return;
    case cmd_about:
        // The dialog is modal but tray messages still arrive while it is open, so a second request
        // only beeps and flashes it.
        if (about_dialog != nullptr) {
            MessageBeep(MB_ICONINFORMATION);
            FlashWindow(about_dialog, 15, 250);
        } else {
            DialogBoxParamW(ResourceModule(), about_dialog_id, window, AboutDlgProc, 0);
        }
        return;
    default:
        // What is no menu command is a notification of the icon, with the icon's id in wparam and
        // the mouse message in lparam.
        if (TrayIcon* t = TrayIcon::Existing()) t->HandleNotification(window, wparam, lparam);
    }
}

}  // namespace

HWND MainWindow() { return main_window; }

TrayIcon* TrayIcon::Instance() {
    if (the_tray == nullptr) the_tray = new (std::nothrow) TrayIcon;
    return the_tray;
}
TrayIcon* TrayIcon::Existing() { return the_tray; }
void TrayIcon::Destroy() {
    delete the_tray;
    the_tray = nullptr;
}

bool TrayIcon::Build(HMODULE module) {
    QuickScanApp* app = QuickScanApp::Existing();
    if (app == nullptr) return false;
    module_ = module;
    data_ = NOTIFYICONDATAW{};
    data_.cbSize = 936;
    data_.uID = 0;
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data_.uCallbackMessage = WM_QUICKSCAN_TRAYCMD;
    // The tip field holds 128 units, so the text is cut to 127 to leave room for the terminator.
    BpWcsCopy(data_.szTip, 128, LoadProgramString(120).substr(0, 127).c_str());
    if (popup_ == nullptr) popup_ = CreatePopupMenu();
    if (popup_ == nullptr) return false;
    // Menu 103: the resource's items, relabelled from the string table.
    BpMenuAppend(popup_, cmd_display, u"Display UI");
    BpMenuAppend(popup_, 0, nullptr);
    BpMenuAppend(popup_, cmd_autorun, u"Auto Run at Startup");
    BpMenuAppend(popup_, 0, nullptr);
    BpMenuAppend(popup_, cmd_about, u"About");
    BpMenuAppend(popup_, cmd_exit, u"Quit");
    BpMenuSetText(popup_, cmd_exit, LoadProgramString(121).c_str());
    BpMenuSetText(popup_, cmd_autorun, LoadProgramString(124).c_str());
    BpMenuSetText(popup_, cmd_about, LoadProgramString(122).c_str());
    BpMenuSetText(popup_, cmd_display, LoadProgramString(123).c_str());
    // The check mark starts from the stored setting; later HandleNotification changes both
    // together.
    CheckMenuItem(popup_, cmd_autorun, app->ReadRunAlways() != 0 ? MF_CHECKED : MF_UNCHECKED);
    return true;
}

void TrayIcon::Teardown() {
    if (popup_ != nullptr) DestroyMenu(popup_);
    popup_ = nullptr;
}

int TrayIcon::HandleNotification(HWND window, WPARAM wparam, LPARAM lparam) {
    QuickScanApp* app = QuickScanApp::Existing();
    if (app == nullptr) return 0;
    // Build gives the icon id 0, so another wparam is not from this icon.
    if (wparam != data_.uID) return 1;
    if (lparam == LPARAM(WM_LBUTTONDBLCLK)) {
        BpPostMessage(window, WM_QUICKSCAN_TRAYCMD, cmd_display, 0);
        return 1;
    }
    if (lparam != LPARAM(WM_RBUTTONDOWN)) return 1;
    // The window must be in the foreground, or the menu would stay open when the user clicks
    // elsewhere.
    SetForegroundWindow(window);
    // TPM_RETURNCMD hands back the chosen item's id instead of sending WM_COMMAND; a dismissed
    // menu gives 0 and ends in the default case.
    const int command = TrackPopupMenu(popup_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, 0, 0, 0, window, nullptr);
    switch (command) {
    // Posted, not sent: this handler returns before the settings sheet starts its long run.
    case cmd_display: BpPostMessage(window, WM_QUICKSCAN_TRAYCMD, cmd_display, 0); break;
    case cmd_autorun: {
        SendMessageW(window, WM_QUICKSCAN_TRAYCMD, cmd_autorun, 0);
        const DWORD was = app->ReadRunAlways();
        // The old value decides both the mark and what is stored: 0 becomes checked and 1,
        // anything else becomes unchecked and 0.
        CheckMenuItem(popup_, cmd_autorun, was == 0 ? MF_CHECKED : MF_UNCHECKED);
        app->WriteRunAlways(was == 0 ? 1 : 0);
        break;
    }
    case cmd_about: SendMessageW(window, WM_QUICKSCAN_TRAYCMD, cmd_about, 0); break;
    case cmd_exit: SendMessageW(window, WM_CLOSE, 0, 0); break;
    default: break;
    }
    return 1;
}

HRESULT CreateMainWindow() {
    const std::u16string title = LoadProgramString(125), klass = LoadProgramString(126);
    HWND w = BpCreateHiddenWindow(klass.c_str(), title.c_str());
    if (w == nullptr) return E_FAIL;
    // Set before the procedure is installed, so handlers can already use MainWindow().
    main_window = w;
    if (!BpSetWindowProc(w, MainWndProc)) return E_FAIL;
    SetWindowTextW(w, title.c_str());
    ShowWindow(w, SW_HIDE);
    return S_OK;
}

// Each step runs even when the one before it failed, but the result is true only if all three
// succeed: a failed unsubscribe still reconnects and returns false.
bool ReconnectDevices() {
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr) return false;
    const HRESULT a = c->UnsubscribeEvents();
    const HRESULT b = c->CloseConnection();
    const HRESULT d = ConnectDevices();
    return SUCCEEDED(a) && SUCCEEDED(b) && SUCCEEDED(d);
}

bool ShowSettingsOrReconnect(bool show) {
    QuickScanUi* ui = QuickScanUi::Instance();
    QuickScanApp* app = QuickScanApp::Existing();
    if (ui == nullptr || app == nullptr) return false;
    if (app->settings_open()) {
        if (show) return FlashWindow(SettingsSheetWindow(), 10, 250) != 0;
        // The sheet is closed through its OK button, and SendMessageW waits for that before the
        // devices are reconnected.
        SendMessageW(SettingsSheetWindow(), PSM_PRESSBUTTON, PSBTN_OK, 0);
        return ReconnectDevices();
    }
    if (show) {
        ShowSettingsSheet(ui);
        return true;
    }
    return ReconnectDevices();
}

// Templates are deleted only when exactly one device is left. With none the result is false; with
// two or more it is true and the templates stay.
bool ClearTemplatesOnUninstall() {
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr) return false;
    const DWORD devices = c->CountStiDevices();
    CProfileStore* store = CProfileStore::Instance();
    if (devices == 0 || store == nullptr) return false;
    store->OpenProfileKeys();
    DWORD count = 0;
    if (!store->GetTemplateCount(&count)) return false;
    if (devices != 1) return true;
    for (DWORD i = 0; i < count; ++i) {
        std::unique_ptr<UserTemplate> t;
        // Index 0 each time, because a delete moves the remaining subkeys down: with three
        // templates, passes 0, 1 and 2 each take the first one left.
        if (!store->LoadTemplate(0, &t) || !t) return false;
        store->DeleteTemplateKey(t->Name);
    }
    return true;
}

LRESULT MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The check for 0 keeps message number 0 from matching before registration. The shell
    // broadcasts this message when it makes a new taskbar, which has lost the icon.
    if (taskbar_created != 0 && message == taskbar_created) {
        if (TrayIcon* t = TrayIcon::Existing()) t->Add();
        return 0;
    }
    switch (message) {
    case WM_CREATE:
        if (TrayIcon* t = TrayIcon::Instance()) {
            // Build needs the QuickScanApp object, so that must exist before the window is
            // created.
            t->Build(ResourceModule());
            t->SetWindow(window);
            t->Add();
        }
        taskbar_created = RegisterWindowMessageW(u"TaskbarCreated");
        SetTimer(window, poll_timer_id, poll_timer_ms, nullptr);
        return 0;
    case WM_TIMER:
        if (wparam == poll_timer_id) {
            PollDeviceEvents();
            PollWebPage();
        }
        return 0;
    case WM_SIZE:
    case WM_PAINT: return 0;
    case WM_CLOSE: return OnClose(window);
    case WM_ENDSESSION:
        // wparam is 0 when the session's end was called off. The close is sent, not posted, since
        // the process may be ended once this message returns.
        if (wparam != 0) SendMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_QUICKSCAN_TRAYCMD: OnTrayCommand(window, wparam, lparam); return 0;
    case WM_QUICKSCAN_RELAYMODE: ShowSettingsOrReconnect(wparam != 0); return 0;
    case WM_QUICKSCAN_TWAINUI:
        if (QuickScanApp* app = QuickScanApp::Existing(); app != nullptr && app->settings_open())
            if (JobList* l = JobList::Instance()) l->RefreshJobList();
        return 0;
    case WM_QUICKSCAN_STIEVENT: {
        // The event's data is taken in before the sheet is shown or its job list refreshed.
        if (DeviceConnection* c = DeviceConnection::Existing()) c->HandleWiaEventData();
        QuickScanApp* app = QuickScanApp::Existing();
        if (app != nullptr && app->settings_open()) {
            ShowWindow(SettingsSheetWindow(), SW_RESTORE);
            SetForegroundWindow(SettingsSheetWindow());
            if (JobList* l = JobList::Instance()) l->RefreshJobList();
        } else if (QuickScanUi* ui = QuickScanUi::Instance()) {
            ShowSettingsSheet(ui);
        }
        return 0;
    }
    case WM_QUICKSCAN_RELAYQUIT: {
        ClearTemplatesOnUninstall();
        DeviceConnection* c = DeviceConnection::Existing();
        if (c == nullptr) return 0;
        // Counted before the two releases; a failed release returns before the program could end.
        // With a count of 1 it ends, with 2 it keeps running.
        const DWORD count = c->CountStiDevices();
        if (FAILED(c->ReleaseUserReferences())) return 0;
        if (FAILED(c->ReleaseUninstalledDevice())) return 0;
        BpUiJournal("uninstall relay devices=%u", unsigned(count));
        if (count == 1) ExitProgram();
        return 0;
    }
    default: return 0;
    }
}

intptr_t AboutDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        about_dialog = dialog;
        SetWindowTextW(dialog, LoadProgramString(143).c_str());
        SetDlgItemTextW(dialog, 1105, LoadProgramString(127).c_str());
        SetDlgItemTextW(dialog, 1108, (LoadProgramString(134) + version_text).c_str());
        SetDlgItemTextW(dialog, 1106, LoadProgramString(135).c_str());
        SetDlgItemTextW(dialog, 1107, LoadProgramString(142).c_str());
        SetDlgItemTextW(dialog, 1000, LoadProgramString(81).c_str());
        CenterWindowOver(nullptr, dialog);
        // Posted, so the picture is drawn after the initialization has returned.
        BpPostMessage(dialog, WM_USER + 2, 0, 0);
        return 1;
    }
    case WM_USER + 2: {
        HBITMAP picture = LoadProgramBitmap(141);
        DrawMaskedBitmap(dialog, picture, 1109, 0xFFFFFF);
        DeleteObject(picture);
        return 1;
    }
    case WM_COMMAND:
        // The low word is the control's id; only button 1000 goes on to the closing code below.
        if ((wparam & 0xFFFF) != 1000) return 0;
        [[fallthrough]];
    case WM_CLOSE:
    case WM_DESTROY:
        EndDialog(dialog, 0);
        // Cleared so that the next About command opens a dialog instead of flashing one that is
        // gone.
        about_dialog = nullptr;
        return 1;
    default: return 0;
    }
}

}  // namespace briskscanui
