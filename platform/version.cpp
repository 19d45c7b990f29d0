// Version resources. A file's version resource is its sidecar "<file>.version", a text of
// lines (README.md): "FileVersion a.b.c.d", "ProductVersion a.b.c.d", "Translation LANG CP"
// (hexadecimal, any number of lines), "String LANG CP NAME TEXT" (a text of the string table
// of that translation). The block handed out is the layer's own: a mark, VS_FIXEDFILEINFO,
// the translation words and the strings (a count, then each key "LLLLCCCC\NAME" and its
// text, both UTF-16 and zero-ended), each found by VerQueryValueW.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "wide.h"

namespace {

// Turns a sidecar text into one self-contained block and looks values up inside it.
// GetFileVersionInfoSizeW and GetFileVersionInfoW both build the block anew through read_sidecar,
// one to measure it and the other to copy it out. VerQueryValueW works on the copied bytes alone
// and recomputes the offsets from the translation count, so the layout written by read_sidecar and
// the lookups must change together.
const char block_mark[4] = {'B', 'P', 'V', 'I'};
constexpr size_t fixed_at = 8;  // the mark and the translation count come first

// Gathers the parsed lines first and lays out the block afterwards, since its size depends on how
// many translations and strings were found. Lines that fit no pattern are skipped, and a repeated
// FileVersion or ProductVersion line replaces the earlier one. The last error tells a bad path, a
// missing file and a missing sidecar apart.
bool read_sidecar(const WCHAR* path, std::vector<uint8_t>& block) {
    char p[4096];
    if (path == nullptr || !BpPosixPath(path, p, sizeof p)) return SetLastError(ERROR_PATH_NOT_FOUND), false;
    if (!std::ifstream(p)) return SetLastError(ERROR_FILE_NOT_FOUND), false;
    std::ifstream in(std::string(p) + ".version");
    if (!in) return SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND), false;
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = 0xFEEF04BDu;
    fixed.dwStrucVersion = 0x00010000u;
    fixed.dwFileOS = 0x00040004u;  // VOS_NT_WINDOWS32
    fixed.dwFileType = 1;          // VFT_APP
    std::vector<DWORD> translations;
    std::u16string strings;  // key, 0, text, 0 for each
    uint32_t string_count = 0;
    std::string line;
    while (std::getline(in, line)) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(line.c_str(), " FileVersion %u.%u.%u.%u", &a, &b, &c, &d) == 4) {
            // Two 16-bit parts share a DWORD: 6.1.7601.5 gives 0x00060001 and 0x1DB10005. Bits of
            // a part above 65535 are dropped.
            fixed.dwFileVersionMS = (a & 0xFFFFu) << 16 | (b & 0xFFFFu);
            fixed.dwFileVersionLS = (c & 0xFFFFu) << 16 | (d & 0xFFFFu);
        } else if (std::sscanf(line.c_str(), " ProductVersion %u.%u.%u.%u", &a, &b, &c, &d) == 4) {
            fixed.dwProductVersionMS = (a & 0xFFFFu) << 16 | (b & 0xFFFFu);
            fixed.dwProductVersionLS = (c & 0xFFFFu) << 16 | (d & 0xFFFFu);
        } else if (std::sscanf(line.c_str(), " Translation %x %x", &a, &b) == 2) {
            // The language goes in the low word and the code page in the high one: "Translation
            // 409 4B0" gives 0x04B00409.
            translations.push_back((b & 0xFFFFu) << 16 | (a & 0xFFFFu));
        } else if (char name[256]; std::sscanf(line.c_str(), " String %x %x %255s", &a, &b, name) == 3) {
            const size_t at = line.find(name, line.find("String") + 6);
            // The text is cut from the raw line because %s stops at a blank; blanks inside the
            // text survive, and a name with nothing after it gets an empty text.
            const size_t text = line.find_first_not_of(' ', at + std::strlen(name));
            char key[300];
            std::snprintf(key, sizeof key, "%04X%04X\\%s", a & 0xFFFFu, b & 0xFFFFu, name);
            strings += briskplat::wide(key) + u'\0';
            strings += briskplat::wide(text == std::string::npos ? "" : line.substr(text)) + u'\0';
            ++string_count;
        }
    }
    // VerQueryValueW repeats this sum. With a 52-byte VS_FIXEDFILEINFO and two translations the
    // strings start at 8 + 52 + 8 = 68.
    const size_t strings_at = fixed_at + sizeof fixed + 4 * translations.size();
    block.assign(strings_at + 4 + 2 * strings.size(), 0);
    std::memcpy(block.data() + strings_at, &string_count, 4);
    if (!strings.empty()) std::memcpy(block.data() + strings_at + 4, strings.data(), 2 * strings.size());
    std::memcpy(block.data(), block_mark, 4);
    const uint32_t count = uint32_t(translations.size());
    std::memcpy(block.data() + 4, &count, 4);
    std::memcpy(block.data() + fixed_at, &fixed, sizeof fixed);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) std::memcpy(block.data() + fixed_at + sizeof fixed, translations.data(), 4 * translations.size());
    return true;
}

}  // namespace

extern "C" {

DWORD GetFileVersionInfoSizeW(const WCHAR* path, DWORD* handle) {
    if (handle != nullptr) *handle = 0;
    std::vector<uint8_t> block;
    return read_sidecar(path, block) ? DWORD(block.size()) : 0;
}

// The sidecar is read again here, so one that grew since the size was asked for ends in
// ERROR_INSUFFICIENT_BUFFER, with the caller's buffer untouched.
BOOL GetFileVersionInfoW(const WCHAR* path, DWORD, DWORD bytes, void* data) {
    std::vector<uint8_t> block;
    if (data == nullptr || !read_sidecar(path, block)) return data == nullptr ? (SetLastError(ERROR_INVALID_PARAMETER), 0) : 0;
    if (bytes < block.size()) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memcpy(data, block.data(), block.size());
    return 1;
}

// Hands out pointers into the caller's block, valid as long as that buffer is. The block carries
// no total length, so it must be a whole one as filled by GetFileVersionInfoW. On a 0 result
// *value and *bytes are left as they were.
BOOL VerQueryValueW(const void* block, const WCHAR* sub_block, void** value, UINT* bytes) {
    if (block == nullptr || sub_block == nullptr || value == nullptr || bytes == nullptr ||
        std::memcmp(block, block_mark, 4) != 0)
        return 0;
    const auto* b = static_cast<const uint8_t*>(block);
    uint32_t count = 0;
    std::memcpy(&count, b + 4, 4);
    if (BpWcsCmp(sub_block, u"\\") == 0) {
        *value = const_cast<uint8_t*>(b + fixed_at);
        *bytes = sizeof(VS_FIXEDFILEINFO);
        return 1;
    }
    if (BpWcsICmp(sub_block, u"\\VarFileInfo\\Translation") == 0 && count != 0) {
        *value = const_cast<uint8_t*>(b + fixed_at + sizeof(VS_FIXEDFILEINFO));
        *bytes = UINT(4 * count);
        return 1;
    }
    // A string: "\StringFileInfo\LLLLCCCC\NAME", its length in characters with the zero.
    const WCHAR prefix[] = u"\\StringFileInfo\\";
    const size_t prefix_len = BpWcsLen(prefix);
    // The strict comparison leaves at least one character for the key and keeps the copy of the
    // prefix within the caller's text.
    if (BpWcsLen(sub_block) > prefix_len) {
        std::u16string head(sub_block, prefix_len);
        if (BpWcsICmp(head.c_str(), prefix) == 0) {
            const WCHAR* wanted = sub_block + prefix_len;
            const size_t strings_at = fixed_at + sizeof(VS_FIXEDFILEINFO) + 4 * size_t(count);
            uint32_t n = 0;
            std::memcpy(&n, b + strings_at, 4);
            const auto* p = reinterpret_cast<const WCHAR*>(b + strings_at + 4);
            // Keys and texts have no index, so the walk steps over both by their zeros. The first
            // key that matches, ignoring case, wins.
            for (uint32_t i = 0; i < n; ++i) {
                const WCHAR* key = p;
                const WCHAR* text = key + BpWcsLen(key) + 1;
                p = text + BpWcsLen(text) + 1;
                if (BpWcsICmp(key, wanted) == 0) {
                    *value = const_cast<WCHAR*>(text);
                    *bytes = UINT(BpWcsLen(text) + 1);
                    return 1;
                }
            }
        }
    }
    return 0;
}

}  // extern "C"
