// The shell's copy of one file with its questions (include/bpcontrols.h).
// No exception leaves a call of the layer: memory running out is that call's failure.
#include <string>

#include "bpcontrols.h"

extern "C" {

// Returns the error code itself; a declined question gives ERROR_CANCELLED. The source is read
// whole before anything is asked or made, so an unreadable source leaves no new folder behind.
DWORD BpShellCopyFile(HWND owner, const WCHAR* from, const WCHAR* to) {
    try {
        if (from == nullptr || to == nullptr) return ERROR_INVALID_PARAMETER;
        const std::u16string target = to;
        // For C:\a\b.txt the folder is C:\a. A target with no backslash, or ending in one, names
        // no file in a folder and is refused.
        const size_t slash = target.find_last_of(u'\\');
        if (slash == std::u16string::npos || slash + 1 == target.size()) return ERROR_INVALID_PARAMETER;
        const std::u16string folder = target.substr(0, slash);
        void* data = nullptr;
        size_t bytes = 0;
        if (const DWORD e = BpReadWholeFile(from, &data, &bytes)) return e;
        // Frees the buffer on every way out from here: the early returns, the final write and an
        // exception from a string.
        struct Free {
            void* p;
            ~Free() { GlobalFree(p); }
        } hold{data};

        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const std::u16string ask = u"The folder \"" + folder + u"\" does not exist. Do you want to create it?";
            if (MessageBoxW(owner, ask.c_str(), u"Create Folder", MB_YESNO | MB_ICONQUESTION) != IDYES)
                return ERROR_CANCELLED;
            // Each missing part in turn, from the drive down.
            for (size_t at = folder.find(u'\\'); ; at = folder.find(u'\\', at + 1)) {
                // For C:\a\b the parts are C:, C:\a and C:\a\b; on the last pass at is npos and
                // substr gives the whole folder.
                const std::u16string part = folder.substr(0, at);
                // A bare drive, and the empty part before a leading backslash, cannot be created
                // and are passed over.
                if (!part.empty() && part.back() != u':' && GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES &&
                    !CreateDirectoryW(part.c_str(), nullptr))
                    return GetLastError();
                if (at == std::u16string::npos) break;
            }
            // The earlier value still says the folder is missing, so it is read again before the
            // directory test.
            attributes = GetFileAttributesW(folder.c_str());
        }
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            MessageBoxW(owner, (u"Cannot copy to \"" + folder + u"\": Access is denied.").c_str(), u"Error Copying File",
                        MB_OK | MB_ICONERROR);
            return ERROR_ACCESS_DENIED;
        }
        if (GetFileAttributesW(to) != INVALID_FILE_ATTRIBUTES) {
            const std::u16string ask = u"This folder already contains a file named \"" + target.substr(slash + 1) +
                                       u"\". Do you want to replace the existing file?";
            if (MessageBoxW(owner, ask.c_str(), u"Confirm File Replace", MB_YESNO | MB_ICONQUESTION) != IDYES)
                return ERROR_CANCELLED;
        }
        return BpWriteNewFile(to, data, bytes, 1);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // extern "C"
