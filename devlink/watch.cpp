// The folder-watch thread: overlapped change reads over the whole filing folder tree,
// each record of a notification classified as a job or an item change and queued for the
// subscribers of its type.
#include <cstring>
#include <new>

#include "device.h"

namespace devlink {

namespace {

// Large enough for the bursts a job folder gets filled with; every record of a
// notification is handled.
constexpr DWORD notification_bytes = 64 * 1024;

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool contains(const WCHAR* text, const char16_t* part) {
    const size_t n = BpWcsLen(text), k = BpWcsLen(part);
    for (size_t i = 0; i + k <= n; ++i) {
        size_t j = 0;
        while (j < k && lower(text[i + j]) == lower(part[j])) ++j;
        if (j == k) return true;
    }
    return false;
}

// A lock folder: the part from the last '.' is ".lck", letter case ignored. Its text
// becomes the job folder's, ".lck" replaced by ".qsm".
bool job_change(WCHAR* text) {
    const size_t n = BpWcsLen(text);
    size_t dot = n;
    while (dot > 0 && text[dot - 1] != u'.') --dot;
    if (dot == 0) return false;
    WCHAR* ext = text + dot - 1;
    if (BpWcsICmp(ext, u".lck") != 0) return false;
    std::memcpy(ext, u".qsm", 4 * sizeof(WCHAR));
    return true;
}

uint32_t load_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

DWORD Device::watch_thread_start(void* device) {
    static_cast<Device*>(device)->RunNotifications();
    return 0;
}

void Device::QueueChange(DWORD action, WCHAR* text) {
    uint32_t type = 0;
    bool queue = true;
    const bool job = job_change(text);
    if (action == FILE_ACTION_ADDED) {
        type = job ? kJobStarted : kItemAdded;
    } else if (action == FILE_ACTION_REMOVED) {
        type = job ? kJobEnded : kItemDeleted;
        // Job logs, templates and thumbnails go with their image: one deletion is told.
        queue = job ? contains(text, u"qsm")
                    : text[0] != 0 && !contains(text, u".qtp") && !contains(text, u".tmb");
    }
    if (type != 0 && queue && subscriptions_.GetEventCount(type) >= 1) {
        DeviceEvent e;
        e.type = type;
        e.data = text;
        if (signalled_.EnQueueEvent(e) == S_OK) {
            subscriptions_.SignalSubscribers(type);
            return;
        }
    }
    GlobalFree(text);
}

void Device::HandleChange() {
    DWORD bytes = 0;
    if (!GetOverlappedResult(folder_, &overlapped_, &bytes, 0)) return;
    if (bytes == 0) {  // the platform lost changes and has no record to tell
        OutputDebugStringA("    > Notification overflow\r\n");
        return;
    }
    const uint8_t* buffer = notifications_.get();
    DWORD at = 0;
    // Each record is checked against the bytes the read returned before it is read.
    while (bytes - at >= 12) {
        const uint32_t next = load_le32(buffer + at), action = load_le32(buffer + at + 4);
        const uint32_t name_bytes = load_le32(buffer + at + 8);
        if (name_bytes > bytes - at - 12) break;
        auto* text = static_cast<WCHAR*>(GlobalAlloc(GPTR, size_t(name_bytes) + 2));
        if (text != nullptr) {
            std::memcpy(text, buffer + at + 12, name_bytes & ~1u);
            QueueChange(action, text);
        }
        if (next == 0 || next > bytes - at) break;
        at += next;
    }
}

void Device::RunNotifications() {
    OutputDebugStringA("< RunNotifications >\r\n");
    HANDLE change = CreateEventW(nullptr, 1, 0, nullptr);
    if (change == nullptr) {
        OutputDebugStringA("  > CreateEvent failed\r\n");
        return;
    }
    const HANDLE waits[2] = {stop_event_, change};
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = change;
    if (folder_ == nullptr) {
        folder_ = CreateFileW(filing_path_.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (folder_ == INVALID_HANDLE_VALUE) folder_ = nullptr;
    }
    if (folder_ != nullptr && notifications_ == nullptr)
        notifications_.reset(new (std::nothrow) uint8_t[notification_bytes]);
    if (folder_ != nullptr && notifications_ != nullptr) {
        for (;;) {
            std::memset(notifications_.get(), 0, notification_bytes);
            if (!ReadDirectoryChangesW(folder_, notifications_.get(), notification_bytes, 1,
                                       FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped_,
                                       nullptr)) {
                CloseHandle(folder_);
                folder_ = nullptr;
                break;
            }
            if (WaitForMultipleObjects(2, waits, 0, INFINITE) != WAIT_OBJECT_0 + 1) break;
            HandleChange();
            ResetEvent(change);
        }
    }
    if (folder_ != nullptr) {
        CancelIo(folder_);
        const DWORD w = WaitForSingleObject(change, 2000);
        OutputDebugStringA(w == WAIT_TIMEOUT  ? "    > Wait timed out\r\n"
                           : w == WAIT_OBJECT_0 ? "    > Wait event was signaled\r\n"
                                                : "    > Wait abandoned\r\n");
        CloseHandle(folder_);
        folder_ = nullptr;
    }
    notifications_.reset();
    CloseHandle(change);
}

}  // namespace devlink
