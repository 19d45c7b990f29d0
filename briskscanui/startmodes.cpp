// The program's start: its modes, the lock file of a plain start, the hand-over to a
// resident instance, the autorun value and the entry point with its teardown.
#include <cstdlib>
#include <cstring>

#include "clientfns.h"
#include "joblist.h"
#include "profilestore.h"
#include "progstrings.h"
#include "quickscan.h"

namespace briskscanui {

namespace {

// Filled by the first call of Instance and set back to null by Destroy. Existing hands it out
// without creating it, so it can yield null before the first and after the last of these.
QuickScanApp* the_app = nullptr;
HMODULE resource_module = nullptr;
constexpr char16_t autorun_key[] = u"SOFTWARE\\Orvel\\OrvelScanUtility";
constexpr char16_t run_always[] = u"RUN_ALWAYS";

bool holds(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

}  // namespace

// The markers win wherever they stand in the text; otherwise the first word decides, and only if
// it is one character long. "  3 x" gives mode_uninstall, while "31" has two characters and gives
// mode_user, as do an empty and a null command line.
StartMode StartModeOf(const char* command_line) {
    if (holds(command_line, "StiDevice") || holds(command_line, "StiEvent")) return mode_walkup;
    const char* p = command_line != nullptr ? command_line : "";
    while (*p == ' ' || *p == '\t') ++p;
    const char* end = p;
    while (*end != 0 && *end != ' ' && *end != '\t') ++end;
    if (end - p != 1) return mode_user;
    switch (*p) {
    case '4': return mode_register;
    case '3': return mode_uninstall;
    case '2': return mode_walkup;
    case '1': return mode_resident;
    default: return mode_user;
    }
}

QuickScanApp* QuickScanApp::Instance() {
    if (the_app == nullptr) the_app = new (std::nothrow) QuickScanApp;
    return the_app;
}
QuickScanApp* QuickScanApp::Existing() { return the_app; }
void QuickScanApp::Destroy() {
    delete the_app;
    the_app = nullptr;
}

// When no usable temp path comes back, lock_path_ stays empty. CreateLockFile then fails, and with
// it a plain start. Trailing backslashes go first, so "C:\Temp\" gives "C:\Temp\BriskScanUI.lck".
QuickScanApp::QuickScanApp() {
    WCHAR temp[260] = {};
    const DWORD n = BpGetUserTempPath(260, temp);
    if (n > 0 && n < 260) {
        std::u16string folder(temp, n);
        while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        lock_path_ = folder + u"\\BriskScanUI.lck";
    }
}

QuickScanApp::~QuickScanApp() {
    RemoveLockFile();
    pending_.Clear();
    if (autorun_ != nullptr) RegCloseKey(autorun_);
}

bool QuickScanApp::CreateLockFile() {
    if (lock_ != nullptr) return true;
    if (lock_path_.empty()) return false;
    lock_ = BpCreateHeldFile(lock_path_.c_str());
    return lock_ != nullptr;
}

// Two cases: a file this object holds is released and the result of that returned; with none held,
// a leftover file is deleted if nobody holds it. Calling it again is harmless, which the
// destructor and the guard in ProcessCommandLine rely on.
bool QuickScanApp::RemoveLockFile() {
    if (lock_ != nullptr) {
        const BOOL ok = BpReleaseHeldFile(lock_);
        lock_ = nullptr;
        return ok != 0;
    }
    // One left behind by an ended start; a file another start holds is its own.
    return !lock_path_.empty() && BpDeleteUnheldFile(lock_path_.c_str()) != 0;
}

// The opened key is kept in autorun_ until the destructor closes it. created is true only for the
// call that made the key, so ReadRunAlways knows there is no value to query yet.
bool QuickScanApp::OpenAutorunKey(bool* created) {
    *created = false;
    if (autorun_ != nullptr) return true;
    HKEY root = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return false;
    LONG e = RegOpenKeyExW(root, autorun_key, KEY_ALL_ACCESS, &autorun_);
    if (e != ERROR_SUCCESS) {
        e = RegCreateKeyExW(root, autorun_key, KEY_ALL_ACCESS, &autorun_);
        *created = e == ERROR_SUCCESS;
    }
    RegCloseKey(root);
    // The null makes the next call try again and keeps the destructor from closing a key that was
    // not opened.
    if (e != ERROR_SUCCESS) autorun_ = nullptr;
    return autorun_ != nullptr;
}

// Every failure answers 1, so an unreadable registry does not stop a start. A new key or a missing
// value also gets 1 written; other query errors leave the stored data alone.
DWORD QuickScanApp::ReadRunAlways() {
    bool created = false;
    if (!OpenAutorunKey(&created)) return 1;
    if (!created) {
        DWORD type = 0, value = 0, bytes = sizeof value;
        const LONG e = RegQueryValueExW(autorun_, run_always, &type, reinterpret_cast<uint8_t*>(&value), &bytes);
        if (e == ERROR_SUCCESS) return value;
        if (e != ERROR_FILE_NOT_FOUND) return 1;
    }
    WriteRunAlways(1);
    return 1;
}

bool QuickScanApp::WriteRunAlways(DWORD value) {
    bool created = false;
    if (!OpenAutorunKey(&created)) return false;
    return RegSetValueExW(autorun_, run_always, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

// Builds the full path from the program's own folder, so the library is not looked up along the
// search path: "C:\App\x.exe" gives "C:\App\briskscanres.dll". A length of 260 or more means a
// cut-off path and yields null.
HMODULE LoadResourceLibrary() {
    WCHAR self[260] = {};
    const DWORD n = GetModuleFileNameW(nullptr, self, 260);
    if (n == 0 || n >= 260) return nullptr;
    std::u16string folder(self, n);
    const size_t cut = folder.find_last_of(u'\\');
    if (cut == std::u16string::npos) return nullptr;
    folder.resize(cut);
    const std::u16string path = folder + u"\\briskscanres.dll";
    if (path.size() >= 260) return nullptr;
    return LoadLibraryW(path.c_str());
}

HMODULE ResourceModule() { return resource_module; }

bool SignalUninstallEvent() {
    HNAMEDEVENT e = BpOpenNamedEvent(u"UninstallEvent");
    if (e == nullptr) return false;
    const BOOL ok = BpSetNamedEvent(e);
    BpCloseNamedEvent(e);
    return ok != 0;
}

// A result of 1 tells the caller that this start has nothing more to do. The flags are tested in
// order: still_image before uninstall, and show matters only when both are false.
int RelayToRunningInstance(bool show, bool still_image, bool uninstall) {
    const std::u16string title = LoadProgramString(125), klass = LoadProgramString(126);
    if (QuickScanUi::Instance() == nullptr) return 0;
    HWND w = FindWindowW(klass.c_str(), title.c_str());
    if (w != nullptr) {
        if (still_image) BpPostMessage(w, WM_QUICKSCAN_STIEVENT, 0, 0);
        else if (uninstall) BpPostMessage(w, WM_QUICKSCAN_RELAYQUIT, 0, 0);
        else BpPostMessage(w, WM_QUICKSCAN_RELAYMODE, show ? 1 : 0, 0);
        return 1;
    }
    // With no window to post to, the uninstall is announced through the named event; the start
    // counts as handled whether or not that event exists.
    if (uninstall) {
        SignalUninstallEvent();
        return 1;
    }
    return 0;
}

HRESULT ConnectDevices() {
    DeviceConnection* c = DeviceConnection::Instance();
    if (c == nullptr) return E_FAIL;
    c->SetResourceLibrary(resource_module);
    if (FAILED(c->Connect())) return E_FAIL;
    if (FAILED(c->SubscribeEvents())) return E_FAIL;
    const HRESULT hr = c->GetUserProperties();
    return FAILED(hr) ? E_FAIL : hr;
}

// A stored PIN goes to the device connection before the settings sheet opens, and a refusal of it
// ends the start without the sheet. Resident starts get no sheet.
HRESULT ApplyStartMode(StartMode mode) {
    QuickScanUi* ui = QuickScanUi::Instance();
    DeviceConnection* c = DeviceConnection::Instance();
    if (ui == nullptr || c == nullptr) return E_FAIL;
    ui->module = resource_module;
    WCHAR pin[sticlient::name_chars] = {};
    BOOL found = 0;
    sticlient::ReadUserPin(pin, &found);
    HRESULT hr = S_OK;
    if (found) {
        hr = c->SetUserPin(pin);
        if (FAILED(hr)) return hr;
    }
    if (mode == mode_user || mode == mode_walkup) ShowSettingsSheet(ui);
    return hr;
}

// Does not return. std::exit unwinds no local objects, so the Release guard in ProcessCommandLine
// does not run on this way out; the lock file goes through QuickScanApp's destructor instead.
void ExitProgram() {
    JobList::Destroy();
    DeviceConnection::Destroy();
    CProfileStore::Destroy();
    QuickScanUi::Destroy();
    QuickScanApp::Destroy();
    TrayIcon::Destroy();
    std::exit(0);
}

int ProcessCommandLine(QuickScanApp* app, HMODULE module, const char* command_line) {
    resource_module = module;
    const StartMode mode = StartModeOf(command_line);
    if (mode == mode_register) {
        (void)ConnectDevices();
        ExitProgram();
    }
    if (mode == mode_uninstall || mode == mode_resident) app->RemoveLockFile();
    // Every way out of a plain start lets the lock file go.
    struct Release {
        QuickScanApp* app;
        ~Release() { app->RemoveLockFile(); }
    } release{app};
    // The lock is taken before the relay, so two plain starts cannot both look for a window and
    // both create one. The guard lets it go on a return of 1 too, before the message loop, so it
    // covers the start and not the program's life.
    if (mode == mode_user && !app->CreateLockFile()) return 0;
    if (RelayToRunningInstance(mode == mode_user, mode == mode_walkup, mode == mode_uninstall)) return 0;
    // A RUN_ALWAYS of 0 holds back the starts the user did not make directly; a plain start does
    // not ask for it.
    if (mode != mode_user && app->ReadRunAlways() == 0) return 0;
    if (FAILED(ConnectDevices())) return 0;
    DeviceConnection* c = DeviceConnection::Existing();
    if ((mode == mode_user || mode == mode_resident) && c != nullptr && c->GetOsMajorVersion() == 6 &&
        c->AllDevicesAreWia()) {
        app->RemoveLockFile();
        ExitProgram();
    }
    if (FAILED(CreateMainWindow())) return 0;
    if (FAILED(ApplyStartMode(mode))) return 0;
    return 1;
}

int QuickScanMain(const char* command_line) {
    if (FAILED(CoInitializeEx(nullptr, 0))) return 0;
    QuickScanApp* app = QuickScanApp::Instance();
    if (app == nullptr) {
        CoUninitialize();
        return 0;
    }
    HMODULE library = LoadResourceLibrary();
    SetStringLibrary(library);
    if (!ProcessCommandLine(app, library, command_line)) {
        // Nothing of the start stays: the device connection is closed, the app deleted.
        if (DeviceConnection* c = DeviceConnection::Existing()) {
            c->UnsubscribeEvents();
            c->CloseConnection();
            DeviceConnection::Destroy();
        }
        // The objects go before the library is freed, since they were given its module handle.
        QuickScanApp::Destroy();
        QuickScanUi::Destroy();
        if (library != nullptr) FreeLibrary(library);
        CoUninitialize();
        return 0;
    }
    MSG m{};
    // -1 is a failed queue, not a message: the loop ends there as at WM_QUIT.
    BOOL got = 0;
    while ((got = GetMessageW(&m, nullptr, 0, 0)) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    if (got == -1) m.wParam = 1;
    CoUninitialize();
    QuickScanApp::Destroy();
    TrayIcon::Destroy();
    if (library != nullptr) FreeLibrary(library);
    return int(m.wParam);
}

}  // namespace briskscanui
