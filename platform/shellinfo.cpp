// The shell's answer on a program file's type (include/bpdesk.h), read from the file's
// headers: the MS-DOS header ("MZ", with the offset of the new header at 0x3C), then a
// Portable Executable ("PE\0\0", its optional header's subsystem and subsystem version) or a
// 16-bit Windows header ("NE", the expected Windows version at 0x3E).
#include <cstring>
#include <string>
#include <vector>

#include "bpdesk.h"
#include "fileinfo.h"

namespace {

constexpr uintptr_t mz = 0x5A4D, pe = 0x4550, ne = 0x454E;
constexpr uint16_t subsystem_gui = 2, subsystem_console = 3;
// Past the signature: the 20-byte file header, then the optional header, whose subsystem
// version sits at 48 and subsystem at 68 in both the 32- and 64-bit forms.
constexpr size_t optional_at = 4 + 20, subsystem_version_at = 48, subsystem_at = 68;
constexpr size_t ne_version_at = 0x3E;

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16; }

bool has_extension(const WCHAR* path, const char16_t* ext) {
    const size_t n = BpWcsLen(path), e = BpWcsLen(ext);
    return n > e && BpWcsICmp(path + n - e, ext) == 0;
}

uintptr_t exe_type(const WCHAR* path) {
    const bool exe = has_extension(path, u".exe");
    if (!exe && !has_extension(path, u".com") && !has_extension(path, u".bat")) return 0;
    void* data = nullptr;
    size_t size = 0;
    if (BpReadWholeFile(path, &data, &size) != ERROR_SUCCESS) return 0;
    std::vector<uint8_t> file(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    GlobalFree(data);
    if (!exe) return mz;
    if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z') return 0;
    if (file.size() < 0x40) return mz;
    const uint64_t header = le32(file, 0x3C);
    if (header + 2 > file.size()) return mz;
    if (file[header] == 'N' && file[header + 1] == 'E') {
        if (header + ne_version_at + 2 > file.size()) return mz;
        return ne | uintptr_t(le16(file, size_t(header + ne_version_at))) << 16;
    }
    if (header + optional_at + subsystem_at + 2 > file.size() || std::memcmp(&file[header], "PE\0\0", 4) != 0)
        return mz;
    const size_t optional = size_t(header + optional_at);
    const uint16_t subsystem = le16(file, optional + subsystem_at);
    if (subsystem == subsystem_console) return pe;
    if (subsystem != subsystem_gui) return mz;
    const uintptr_t major = file[optional + subsystem_version_at], minor = file[optional + subsystem_version_at + 2];
    return pe | (major << 8 | minor) << 16;
}

}  // namespace

extern "C" uintptr_t SHGetFileInfoW(const WCHAR* path, DWORD, SHFILEINFOW*, UINT, UINT flags) {
    if (path == nullptr || flags != SHGFI_EXETYPE) return 0;
    try {
        return exe_type(path);
    } catch (...) {
        return 0;
    }
}
