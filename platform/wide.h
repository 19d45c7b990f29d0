// Conversions between the layer's char16_t text and std::string inside the layer.
#ifndef BRISKPLAT_WIDE_H
#define BRISKPLAT_WIDE_H

#include <string>

#include "briskplat.h"

namespace briskplat {

inline std::string utf8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

inline std::u16string wide(const std::string& s) {
    std::u16string out(BpUtf8ToWide(s.c_str(), nullptr, 0), u'\0');
    BpUtf8ToWide(s.c_str(), out.data(), out.size() + 1);
    return out;
}

// Writes text into a caller's buffer of *len units: the Windows convention of the lookups
// (*len gets the length needed with the terminator when too small, without it on success).
inline bool put_text(const std::u16string& text, WCHAR* dst, DWORD* len) {
    if (dst == nullptr || *len < text.size() + 1) {
        *len = DWORD(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    text.copy(dst, text.size());
    dst[text.size()] = 0;
    *len = DWORD(text.size());
    return true;
}

}  // namespace briskplat

#endif
