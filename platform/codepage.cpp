// The ANSI code page: UTF-8, or Shift JIS (932) when BRISKPLAT_ACP selects it, converted
// to and from UTF-16 through the C library's iconv.
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "briskplat.h"

namespace {

uint32_t resolve(uint32_t cp) { return cp == CP_ACP ? GetACP() : cp; }

const char* iconv_name(uint32_t cp) { return cp == 932 ? "CP932" : cp == CP_UTF8 ? "UTF-8" : nullptr; }

// Converts through iconv, one unit at a time past characters that do not convert, so a
// bad byte or an unmapped character costs one replacement and the rest survives.
bool convert(const char* to, const char* from, const char* src, size_t src_bytes, size_t unit_bytes,
             const char* replacement, size_t replacement_bytes, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = const_cast<char*>(src);
    size_t left = src_bytes;
    char buffer[256];
    while (left > 0) {
        char* o = buffer;
        size_t room = sizeof buffer;
        const size_t r = iconv(cd, &in, &left, &o, &room);
        out->append(buffer, size_t(o - buffer));
        if (r != size_t(-1) || errno == E2BIG) continue;
        // EILSEQ or EINVAL (a cut sequence at the end): replace one unit and go on.
        out->append(replacement, replacement_bytes);
        const size_t skip = left < unit_bytes ? left : unit_bytes;
        in += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return true;
}

}  // namespace

extern "C" {

uint32_t GetACP(void) {
    const char* v = std::getenv("BRISKPLAT_ACP");
    return v != nullptr && std::strcmp(v, "932") == 0 ? 932u : CP_UTF8;
}

BOOL IsDBCSLeadByte(uint8_t b) { return GetACP() == 932 && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)); }

int MultiByteToWideChar(uint32_t code_page, DWORD, const char* src, int len, WCHAR* dst, int cap) {
    const char* name = iconv_name(resolve(code_page));
    if (name == nullptr || src == nullptr || cap < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = len < 0 ? std::strlen(src) + 1 : size_t(len);
    std::string wide;
    static const char fffd[2] = {char(0xFD), char(0xFF)};
    if (!convert("UTF-16LE", name, src, n, 1, fffd, 2, &wide)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t units = wide.size() / 2;
    if (cap == 0) return int(units);
    if (units > size_t(cap)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < units; ++i)
        dst[i] = char16_t(uint8_t(wide[2 * i]) | (uint8_t(wide[2 * i + 1]) << 8));
    return int(units);
}

int WideCharToMultiByte(uint32_t code_page, DWORD, const WCHAR* src, int len, char* dst, int cap, const char*,
                        BOOL* used_default) {
    const char* name = iconv_name(resolve(code_page));
    if (used_default != nullptr) *used_default = 0;
    if (name == nullptr || src == nullptr || cap < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = len < 0 ? BpWcsLen(src) + 1 : size_t(len);
    std::string le(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        le[2 * i] = char(src[i] & 0xFF);
        le[2 * i + 1] = char(src[i] >> 8);
    }
    std::string bytes;
    if (!convert(name, "UTF-16LE", le.data(), le.size(), 2, "?", 1, &bytes)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cap == 0) return int(bytes.size());
    if (bytes.size() > size_t(cap)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, bytes.data(), bytes.size());
    return int(bytes.size());
}

}  // extern "C"
