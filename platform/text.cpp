// Text: UTF-8 and UTF-16 conversions, comparisons, automation strings.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "briskplat.h"

namespace {
// Converts text between UTF-8 and UTF-16, compares and copies UTF-16 strings, and hands out
// length-prefixed automation strings. Both converters write what fits, end the output with a null
// when cap is not 0, and return the length the full text needs, so a result of cap or more means
// it was cut. The automation string calls share one block layout and a live count, raised on
// allocation and lowered on release, so a string from SysAllocStringLen has to go back through
// SysFreeString.
std::atomic<long> live_strings{0};

char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
}  // namespace

extern "C" {

size_t BpWcsLen(const WCHAR* s) {
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0) ++n;
    return n;
}

int BpWcsCmp(const WCHAR* a, const WCHAR* b) {
    static const WCHAR empty[1] = {0};
    if (a == nullptr) a = empty;
    if (b == nullptr) b = empty;
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

int BpWcsICmp(const WCHAR* a, const WCHAR* b) {
    static const WCHAR empty[1] = {0};
    if (a == nullptr) a = empty;
    if (b == nullptr) b = empty;
    for (;; ++a, ++b) {
        const char16_t x = lower(*a), y = lower(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

int BpWcsCopy(WCHAR* dst, size_t cap, const WCHAR* src) {
    const size_t n = BpWcsLen(src);
    // cap counts the terminator and must be at least 1: with cap 4, a source of 5 units gives 3
    // units and a return of 0.
    const size_t k = n < cap ? n : cap - 1;
    if (k > 0) std::memcpy(dst, src, k * sizeof(WCHAR));
    dst[k] = 0;
    return k == n;
}

size_t BpUtf8ToWide(const char* src, WCHAR* dst, size_t cap) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t out = 0;
    auto put = [&](char16_t u) {
        if (out + 1 < cap) dst[out] = u;
        ++out;
    };
    while (s != nullptr && *s != 0) {
        unsigned c = *s++;
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0) { put(0xFFFD); continue; }
        // The lead byte keeps 5, 4 or 3 payload bits. E2 82 AC starts as 2, becomes 0x82, then
        // 0x20AC.
        unsigned cp = more == 0 ? c : c & (0x3F >> more);
        int k = 0;
        // The terminator is no continuation byte, so a cut sequence stops here, and the byte that
        // broke it is decoded afresh.
        for (; k < more && (*s & 0xC0) == 0x80; ++k) cp = (cp << 6) | (*s++ & 0x3F);
        static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        // Also refuses overlong forms, such as C0 80 for zero, and encoded surrogates.
        if (k < more || cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            put(0xFFFD);
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(char16_t(0xD800 + (cp >> 10)));
            put(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            put(char16_t(cp));
        }
    }
    if (cap > 0) dst[out < cap ? out : cap - 1] = 0;
    return out;
}

size_t BpWideToUtf8(const WCHAR* src, char* dst, size_t cap) {
    size_t out = 0;
    auto put = [&](unsigned b) {
        if (out + 1 < cap) dst[out] = char(b);
        ++out;
    };
    for (size_t i = 0; src != nullptr && src[i] != 0; ++i) {
        unsigned cp = src[i];
        // Reading one unit ahead stays inside the string, since at worst it meets the terminator.
        if (cp >= 0xD800 && cp < 0xDC00 && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6)); put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12)); put(0x80 | ((cp >> 6) & 0x3F)); put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18)); put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F)); put(0x80 | (cp & 0x3F));
        }
    }
    if (cap > 0) dst[out < cap ? out : cap - 1] = 0;
    return out;
}

BSTR SysAllocStringLen(const WCHAR* s, uint32_t len) {
    // The length word sits before the text, as automation strings have it.
    auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * 2 + (size_t(len) + 1) * sizeof(WCHAR)));
    if (block == nullptr) return nullptr;
    // Two words precede the text; the second holds its size in bytes, so 3 units store 6.
    block[1] = len * uint32_t(sizeof(WCHAR));
    auto* text = reinterpret_cast<WCHAR*>(block + 2);
    if (s != nullptr && len > 0) std::memcpy(text, s, len * sizeof(WCHAR));
    else std::memset(text, 0, len * sizeof(WCHAR));
    text[len] = 0;
    ++live_strings;
    return text;
}

BSTR SysAllocString(const WCHAR* s) {
    if (s == nullptr) return nullptr;
    return SysAllocStringLen(s, uint32_t(BpWcsLen(s)));
}

void SysFreeString(BSTR s) {
    if (s == nullptr) return;
    --live_strings;
    std::free(reinterpret_cast<uint32_t*>(s) - 2);
}

uint32_t SysStringLen(BSTR s) {
    // Uses the stored size, so nulls inside the text count towards the length.
    return s == nullptr ? 0 : (reinterpret_cast<uint32_t*>(s) - 2)[1] / uint32_t(sizeof(WCHAR));
}

long BpSysStringLive(void) { return live_strings.load(); }

}  // extern "C"
