// scanwatch, the background task program: one instance a user, found by its hidden window;
// every 5 seconds it checks the drivers' device-change flags and, when one is set, looks
// for the family's devices and starts a folder watch for each device not yet watched. When
// the session is about to end it holds the end back, has every device of the family drop
// the user's templates, and then asks for the same end again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bpui.h"
#include "briskplat.h"
#include "clientfns.h"
#include "winpost.h"
#include "watch.h"
#define STICLIENT_BUILD STICLIENT_SCANWATCH
#include "stiscanner.h"

namespace scanwatch {

namespace {

constexpr char16_t kClass[] = u"BgndTask";
constexpr char16_t kTitle[] = u"Background Task";
constexpr char16_t kClassKey[] = u"System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr char16_t kFamily[] = u"Orvel Copperline/Pro";
constexpr DWORD kTickMs = 5000;
constexpr UINT_PTR kTickTimer = 600, kSweepTimer = 601;
// The sweep waits up to 20 s for each device's lock; a holder that never lets go must not
// keep the session from ending, so the end is relayed at this bound whatever the sweep's state.
constexpr DWORD kSweepBoundMs = 30000;
constexpr size_t kTableSlots = 100;

HWND g_window = nullptr;

// The sweep's report to the window's thread, through the window's queue file, which any
// thread may append to.
void ReportSweepEnd(WPARAM ends, LPARAM flags) { BpPostWindowMessage(g_window, WM_ENDSESSION, ends, flags); }

struct SweepOrder {
    LPARAM flags = 0;
    std::u16string sid, log;
};

DWORD SweepTemplates(void* order) {
    const auto* o = static_cast<const SweepOrder*>(order);
    if (!o->sid.empty()) BpSetThreadIdentity(o->sid.c_str());
    sticlient::scanwatch::CSTIScanner scanner(o->log.c_str(), ReportSweepEnd);
    scanner.DeleteAllTemplates(o->flags);
    return 0;
}

struct Slot {
    WatchedDevice device{};
    HANDLE thread = nullptr;
};

class BackgroundTask {
public:
    ~BackgroundTask() {
        StopWatches();
        if (sweep_thread_ != nullptr) CloseHandle(sweep_thread_);
        if (sid_ != nullptr) LocalFree(sid_);
    }

    // The watches end in order, so that no arrival is cut off half filed.
    void StopWatches() {
        for (auto& [key, slot] : slots_) SetEvent(slot->device.stop);
        for (auto& [key, slot] : slots_) {
            if (slot->thread != nullptr) {
                WaitForSingleObject(slot->thread, 10000);
                CloseHandle(slot->thread);
            }
            CloseHandle(slot->device.stop);
        }
        slots_.clear();
    }

    // Whether the sweep's thread still runs (it outlived its bound).
    bool SweepRunning() const {
        return sweep_thread_ != nullptr && WaitForSingleObject(sweep_thread_, 0) == WAIT_TIMEOUT;
    }

    // The session is about to end: one sweep, bounded, whose end relays the end asked for.
    void QueryEnd(HWND window, LPARAM flags) {
        if (end_asked_) return;  // one sweep an end
        end_asked_ = true;
        WriteTaskLog(u"  >  QUERYENDSESSION MESSAGE Delete all templates on all devices\r\n");
        sweep_.flags = flags;
        sweep_.sid = sid_ != nullptr ? sid_ : u"";
        WCHAR temp[kPathUnits] = {};
        const DWORD n = GetTempPathW(kPathUnits, temp);
        sweep_.log = std::u16string(temp, n < kPathUnits ? n : 0);
        if (!sweep_.log.empty() && sweep_.log.back() != u'\\') sweep_.log += u'\\';
        sweep_.log += u"scanwatchsweep.log";  // the client's trace is 8-bit text, the task log UTF-16
        sweep_thread_ = CreateThread(nullptr, 0, SweepTemplates, &sweep_, 0, nullptr);
        WriteTaskLog((flags & LPARAM(ENDSESSION_LOGOFF)) != 0 ? u"  >  QueryEndSession LOGOFF MESSAGE \r\n"
                                                             : u"  >  QueryEndSession SHUTDOWN MESSAGE \r\n");
        if (sweep_thread_ == nullptr) {
            Relay(window);
            return;
        }
        SetTimer(window, kSweepTimer, kSweepBoundMs, nullptr);
    }

    // The sweep has reported back; a report nobody asked for is ignored.
    void SweepEnded(HWND window) {
        if (sweep_thread_ == nullptr || relayed_) return;
        WaitForSingleObject(sweep_thread_, 1000);  // it has only to return
        Relay(window);
    }

    // Asks for the end of the session of the kind the notice told, then closes.
    void Relay(HWND window) {
        if (relayed_) return;
        relayed_ = true;
        KillTimer(window, kSweepTimer);
        const LPARAM flags = sweep_.flags;
        if ((flags & LPARAM(ENDSESSION_LOGOFF)) != 0) {
            WriteTaskLog(u"  >  EndSession LOGOFF MESSAGE \r\n");
            if (!ExitWindowsEx(EWX_LOGOFF, 0)) WriteTaskLog(u"  >  EndSession: Relaying of Logoff failed \r\n");
        } else {
            WriteTaskLog(u"  >  EndSession SHUTDOWN MESSAGE \r\n");
            const UINT kind = (flags & LPARAM(BP_ENDSESSION_RESTART)) != 0    ? EWX_REBOOT
                              : (flags & LPARAM(BP_ENDSESSION_POWEROFF)) != 0 ? EWX_POWEROFF
                                                                              : EWX_SHUTDOWN;
            if (!ExitWindowsEx(kind, 0))
                WriteTaskLog(u"  >  EndSession: Relaying of Shutdown failed; Error is %d \r\n", int(GetLastError()));
        }
        SendMessageW(window, WM_CLOSE, 0, 0);
    }

    void SweepOverdue(HWND window) {
        if (sweep_thread_ == nullptr || relayed_) return;
        WriteTaskLog(u"  >  EndSession: the template sweep did not end in %d ms \r\n", int(kSweepBoundMs));
        Relay(window);
    }

    bool TakeUser() {
        WCHAR name[sticlient::name_chars] = {}, domain[sticlient::name_chars] = {};
        if (sticlient::GetCurrentUserSid(&sid_, name, domain) != S_OK) return false;
        WCHAR computer[262] = {};
        DWORD len = 262;
        const bool local = GetComputerNameW(computer, &len) && BpWcsICmp(computer, domain) == 0;
        folder_name_ = std::u16string(name) + u"_" + (local ? computer : domain);
        return true;
    }

    // Whether a driver's installer flagged a device change since the last tick.
    bool CheckDeviceChange() {
        static const char16_t* const keys[2] = {u"SOFTWARE\\Orvel\\CopperlineProTWAIN", u"SOFTWARE\\Orvel\\CopperlineProWIA"};
        bool change = false;
        for (int i = 0; i < 2; ++i) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keys[i], KEY_READ, &key) != ERROR_SUCCESS) continue;
            if (!pending_[i]) {
                uint8_t data[4] = {};
                DWORD type = 0, bytes = 4;
                if (RegQueryValueExW(key, u"DeviceChange", &type, data, &bytes) == ERROR_SUCCESS && bytes == 4)
                    pending_[i] = (data[0] | data[1] | data[2] | data[3]) != 0;
            }
            RegCloseKey(key);
        }
        for (int i = 0; i < 2; ++i) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keys[i], KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
                pending_[i] = true;
                continue;
            }
            if (pending_[i]) {
                const uint8_t zero[4] = {};
                RegSetValueExW(key, u"DeviceChange", REG_DWORD, zero, 4);
                pending_[i] = false;
                change = true;
            }
            RegCloseKey(key);
        }
        if (first_check_ && pending_[0] && pending_[1]) {
            first_check_ = false;
            change = true;
        }
        return change;
    }

    // Looks for the family's devices; false when none was ever found (the program ends).
    bool GetDeviceInfo() {
        WriteTaskLog(u"  >  GetDeviceInfo Enter \r\n");
        HKEY cls = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassKey, KEY_READ, &cls) != ERROR_SUCCESS) {
            WriteTaskLog(u"  >  GetDeviceInfo Exit \r\n");
            return true;
        }
        for (DWORD index = 0;; ++index) {
            WCHAR sub[256];
            DWORD sub_len = 256;
            if (RegEnumKeyExW(cls, index, sub, &sub_len) != ERROR_SUCCESS) break;
            if (slots_.count(sub) != 0) continue;  // watched already: one thread a device
            if (IsFamilyDevice(cls, sub)) Watch(cls, sub, index);
        }
        RegCloseKey(cls);
        first_scan_done_ = true;
        WriteTaskLog(u"  >  GetDeviceInfo Exit \r\n");
        return !slots_.empty();
    }

private:
    static bool IsFamilyDevice(HKEY cls, const WCHAR* sub) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(cls, sub, KEY_READ, &key) != ERROR_SUCCESS) return false;
        WCHAR desc[256] = {};
        DWORD type = 0, bytes = sizeof desc - sizeof(WCHAR);
        const bool read = RegQueryValueExW(key, u"DriverDesc", &type, reinterpret_cast<uint8_t*>(desc), &bytes) == ERROR_SUCCESS;
        RegCloseKey(key);
        return read && type == REG_SZ && std::memcmp(desc, kFamily, 20 * sizeof(WCHAR)) == 0;
    }

    void Watch(HKEY cls, const WCHAR* sub, DWORD index) {
        HKEY data = nullptr;
        if (RegOpenKeyExW(cls, (std::u16string(sub) + u"\\DeviceData").c_str(), KEY_READ, &data) != ERROR_SUCCESS) return;
        if (slots_.size() >= kTableSlots) {
            RegCloseKey(data);
            WriteTaskLog(u" The device table is full; %s is not watched\r\n", sub);
            return;
        }
        auto slot = std::make_unique<Slot>();
        WatchedDevice& d = slot->device;
        WCHAR filing[kPathUnits] = {};
        DWORD type = 0, bytes = sizeof filing - sizeof(WCHAR);
        if (RegQueryValueExW(data, u"FilingPath", &type, reinterpret_cast<uint8_t*>(filing), &bytes) == ERROR_SUCCESS &&
            type == REG_SZ) {
            const std::u16string user = std::u16string(filing) + u"\\" + folder_name_;
            const std::u16string docs = user + u"\\Documents", temp = user + u"\\TempImage", tmpl = user + u"\\Templates";
            // A cut path would name another folder: the device is then recorded without paths.
            if (docs.size() < kPathUnits && temp.size() < kPathUnits && tmpl.size() < kPathUnits) {
                BpWcsCopy(d.filing_path, kPathUnits, filing);
                BpWcsCopy(d.user_folder, kPathUnits, user.c_str());
                BpWcsCopy(d.documents, kPathUnits, docs.c_str());
                BpWcsCopy(d.temp_image, kPathUnits, temp.c_str());
                BpWcsCopy(d.templates, kPathUnits, tmpl.c_str());
                WriteTaskLog(u" The Temp Folder Path is set to   %s\r\n", d.temp_image);
                WriteTaskLog(u" The Doc Folder Path is set to   %s\r\n", d.documents);
                WriteTaskLog(u" The Template Folder Path is set to   %s\r\n", d.templates);
            }
        }
        RegCloseKey(data);
        BpWcsCopy(d.user_sid, kPathUnits, sid_);
        d.stop = CreateEventW(nullptr, 1, 0, nullptr);
        if (d.stop == nullptr) return;
        if (!first_scan_done_)
            WriteTaskLog(u" Creating thread for %d device\r\n", int(index + 1));
        else
            WriteTaskLog(u"BGtask not restarted Creating thread for %d device\r\n", int(slots_.size() + 1));
        slot->thread = CreateThread(nullptr, 0, WatchTempFolder, &slot->device, 0, nullptr);
        slots_.emplace(sub, std::move(slot));
    }

    WCHAR* sid_ = nullptr;
    std::u16string folder_name_;
    std::map<std::u16string, std::unique_ptr<Slot>> slots_;  // by class subkey
    bool pending_[2] = {true, true};
    bool first_check_ = true;
    bool first_scan_done_ = false;
    SweepOrder sweep_;  // read by the sweep's thread, which may outlive the window's loop
    HANDLE sweep_thread_ = nullptr;
    bool end_asked_ = false, relayed_ = false;
};

BackgroundTask* g_task = nullptr;

LRESULT BackgroundWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_TIMER:
        if (wparam == kTickTimer) {
            BpRegReloadMachineHive();  // an installer's later changes, the flags and new devices
            if (g_task->CheckDeviceChange() && !g_task->GetDeviceInfo()) PostQuitMessage(0);
        } else if (wparam == kSweepTimer) {
            g_task->SweepOverdue(window);
        }
        return 0;
    case WM_QUERYENDSESSION:
        g_task->QueryEnd(window, lparam);
        return 0;  // the session does not end now
    case WM_ENDSESSION:
        if (wparam != 0) g_task->SweepEnded(window);
        return 1;
    case WM_CLOSE:
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

}  // namespace scanwatch

int main(int argc, char** argv) {
    using namespace scanwatch;
    static const BpProgramUsage usage = {
        "scanwatch", "[FROM-RUN-KEY]",
        "The background task: files the user's walk-up scans into their job folders until the\n"
        "session ends. Any argument says the registry's run key started it.\n",
        "scanwatch"};
    if (const int done = BpProgramStart(&usage, argc, argv); done >= 0) return done;
    BpHoldEndRequests();  // before any thread, so that an end request reaches the loop below
    BpTakeMachineUser();
    WriteTaskLog(u"  ***************************************WINMAIN ENTER*****************************************\r\n");
    WriteTaskLog(argc > 1 ? u"Bacground Task Started by the Registry\r\n" : u"Bacground Task Started by the User\r\n");
    HWND window = BpCreateHiddenWindow(kClass, kTitle);
    if (window == nullptr) {
        const DWORD error = GetLastError();
        // A second start of the task for the same user ends quietly, as the first goes on.
        if (error == ERROR_ALREADY_EXISTS) return std::fprintf(stderr, "scanwatch: already running\n"), 0;
        std::fprintf(stderr, "scanwatch: cannot make its window (error %u)\n", unsigned(error));
        return 1;
    }
    g_window = window;
    int code = 0;
    {
        BackgroundTask task;
        g_task = &task;
        if (!task.TakeUser()) WriteTaskLog(u" The user the program runs as is unknown\r\n");
        BpSetWindowProc(window, BackgroundWndProc);
        SetTimer(window, kTickTimer, kTickMs, nullptr);
        MSG msg{};
        BOOL got = 0;
        while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
        code = got == -1 ? 1 : int(msg.wParam);
        KillTimer(window, kTickTimer);
        KillTimer(window, kSweepTimer);
        WriteTaskLog(u"  >  WM_DESTROY!!!  \r\n");
        DestroyWindow(window);
        task.StopWatches();
        if (task.SweepRunning()) {
            // A sweep past its bound still holds its order and the client: end without
            // unwinding under it.
            WriteTaskLog(u"  ***************************************WINMAIN EXIT*****************************************\r\n");
            std::_Exit(code);
        }
    }
    WriteTaskLog(u"  ***************************************WINMAIN EXIT*****************************************\r\n");
    return code;
}
