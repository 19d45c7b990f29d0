// scanwatch's folder watch: one thread a device turns each scan that the device files into
// the user's TempImage folder into a job folder in the user's Documents folder, under a
// lock folder that devlink's own watch reports as the job's start and end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "briskplat.h"

namespace scanwatch {

constexpr size_t kPathUnits = 261;  // 260 characters and the terminator

// One device found by the device scan; the thread's only argument. It outlives the thread.
struct WatchedDevice {
    WCHAR filing_path[kPathUnits];
    WCHAR user_folder[kPathUnits];
    WCHAR documents[kPathUnits];
    WCHAR temp_image[kPathUnits];
    WCHAR templates[kPathUnits];
    WCHAR user_sid[kPathUnits];  // the user the program runs as
    HANDLE stop;                 // set to end the thread; null: it runs until the process ends
    DWORD lock_wait_ms;          // how long a device's lock may hold its job back; 0: 30 s
};

// Thread routine over one WatchedDevice.
DWORD WatchTempFolder(void* device);

// Creates path as a folder whose protected access list gives the user, Administrators,
// SYSTEM and SERVICE their rights, inherited below; an existing folder gets that list.
// S_OK; the SID conversion's error as a Win32 result; else E_FAIL.
HRESULT CreateSecuredFolder(const WCHAR* template_folder, const WCHAR* path, const WCHAR* user_sid);

// The local time as "%d-%d-%d_%d-%d-%d" (year, month, day, hour, minute, second) into buf.
int MakeTimeStamp(WCHAR* buf, size_t units);

// Appends one formatted line (%s a wide text, %d an int, %%) to the task log as UTF-16LE
// without a byte-order mark; a line over 510 characters is not written.
void WriteTaskLog(const WCHAR* format, ...);
// The task log's file (backslash path); by default scanwatchtask.log in the user's
// temporary folder. Null restores the default.
void SetTaskLogPath(const WCHAR* path);

// Walks the change records of one completed read (bytes of buffer), calling visit with each
// record's action and name. False when a record runs past the bytes or is misaligned; the
// records before it have been visited.
bool WalkChangeRecords(const uint8_t* buffer, size_t bytes,
                       const std::function<void(DWORD action, std::u16string_view name)>& visit);

}  // namespace scanwatch
