// UTF8Ini: the wide profile calls carried out through the platform's ANSI ones, with
// UTF-8 as the file's text. Every call converts its texts, calls the platform and
// converts the result back; see utf8ini.h for the rules of each.
#include "utf8ini.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bpprofile.h"
#include "bytebuffer.h"
#include "orvelutilities.h"

namespace {

// The platform's byte counts are 32-bit; a larger buffer is used up to that.
DWORD platform_size(unsigned long long bytes) {
    return DWORD(std::min<unsigned long long>(bytes, std::numeric_limits<DWORD>::max()));
}

const char* bytes_of(const ByteBuffer& b) { return b.empty() ? nullptr : reinterpret_cast<const char*>(b.data()); }

// Appends the zero-ended UTF-16 units of decoded (a UTF8_Decode result) to the list at
// out + *at units; entries may use units_for_entries units in all, and one cut to fit keeps
// its zero. False once the space is used up.
bool append_entry(const ByteBuffer& decoded, WCHAR* out, size_t* at, size_t units_for_entries) {
    const size_t units = decoded.size() / 2;  // its zero included
    if (units == 0) return true;
    const size_t left = units_for_entries - *at;
    const size_t take = std::min(units, left);
    for (size_t i = 0; i + 1 < take; ++i) out[*at + i] = WCHAR(decoded[2 * i] | decoded[2 * i + 1] << 8);
    if (take > 0) out[*at + take - 1] = 0;
    *at += take;
    return take == units && *at < units_for_entries;
}

// Decodes the platform's list of r bytes into the caller's list of size bytes (already
// cleared): entries take at most size - 2 bytes, the last unit stays zero.
unsigned long decode_list(const std::vector<char>& ansi, size_t r, WCHAR* buffer, unsigned long size) {
    const size_t units_for_entries = size / 2 >= 1 ? size / 2 - 1 : 0;
    size_t at = 0, read = 0;
    while (read < r && read < ansi.size() && ansi[read] != 0 && at < units_for_entries) {
        const size_t len = strnlen(ansi.data() + read, ansi.size() - read);
        std::string entry(ansi.data() + read, len);
        read += len + 1;
        if (!append_entry(OrvelUtilities::UTF8_Decode(entry.c_str()), buffer, &at, units_for_entries)) break;
    }
    return static_cast<unsigned long>(at * 2);
}

}  // namespace

UTF8Ini::~UTF8Ini() = default;

unsigned int UTF8Ini::GetPrivateProfileIntW(const WCHAR* section, const WCHAR* key, int fallback, const WCHAR* file) {
    try {
        if (section == nullptr || key == nullptr || file == nullptr) return unsigned(fallback);
        const ByteBuffer s = OrvelUtilities::UTF8_Encode(section), k = OrvelUtilities::UTF8_Encode(key);
        if (s.empty() || k.empty()) return unsigned(fallback);
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        return ::GetPrivateProfileIntA(bytes_of(s), bytes_of(k), fallback, f.data());
    } catch (...) {
        return unsigned(fallback);
    }
}

int UTF8Ini::GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* fallback, WCHAR* buffer,
                                      unsigned long size, const WCHAR* file) {
    if (section == nullptr || key == nullptr || buffer == nullptr || size == 0 || file == nullptr) return 0;
    std::fill(buffer, buffer + size, WCHAR(0));
    try {
        const ByteBuffer s = OrvelUtilities::UTF8_Encode(section), k = OrvelUtilities::UTF8_Encode(key);
        const ByteBuffer d = OrvelUtilities::UTF8_Encode(fallback != nullptr ? fallback : u"");
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        if (s.empty() || k.empty()) return 0;
        // A UTF-16 unit takes at most three UTF-8 bytes, so 8 a character always suffices.
        const DWORD ansi_size = platform_size(8ull * size);
        std::vector<char> ansi(ansi_size, '\0');
        const DWORD r = ::GetPrivateProfileStringA(bytes_of(s), bytes_of(k), d.empty() ? "" : bytes_of(d), ansi.data(),
                                                   ansi_size, f.data());
        if (int32_t(r) <= 0) return 0;
        const ByteBuffer wide = OrvelUtilities::UTF8_Decode(ansi.data());
        const size_t units = wide.size() / 2;  // its zero included
        if (units == 0) return 0;
        const size_t copied = std::min<size_t>(units, size);
        for (size_t i = 0; i + 1 < copied; ++i) buffer[i] = WCHAR(wide[2 * i] | wide[2 * i + 1] << 8);
        buffer[copied - 1] = 0;
        return int(copied * 2);
    } catch (...) {
        return 0;
    }
}

bool UTF8Ini::WritePrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                         const WCHAR* file) {
    try {
        if (section == nullptr || file == nullptr) return false;
        const ByteBuffer s = OrvelUtilities::UTF8_Encode(section);
        if (s.empty()) return false;
        const ByteBuffer k = OrvelUtilities::UTF8_Encode(key), v = OrvelUtilities::UTF8_Encode(value);
        // A key or value that fails to convert must not become a deletion.
        if ((key != nullptr && k.empty()) || (value != nullptr && v.empty())) return false;
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        return ::WritePrivateProfileStringA(bytes_of(s), bytes_of(k), bytes_of(v), f.data()) == 1;
    } catch (...) {
        return false;
    }
}

bool UTF8Ini::WritePrivateProfileInt(const WCHAR* section, const WCHAR* key, int value, const WCHAR* file) {
    try {
        CYString text;
        text.Format(u"%d", value);
        return WritePrivateProfileStringW(section, key, text, file);
    } catch (...) {
        return false;
    }
}

unsigned long UTF8Ini::GetPrivateProfileSectionW(const WCHAR* section, WCHAR* buffer, unsigned long size,
                                                 const WCHAR* file) {
    if (section == nullptr || buffer == nullptr || size == 0 || file == nullptr) return 0;
    std::memset(buffer, 0, size);
    try {
        const ByteBuffer s = OrvelUtilities::UTF8_Encode(section);
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        if (s.empty()) return 0;
        const DWORD ansi_size = platform_size(size);
        std::vector<char> ansi(ansi_size, '\0');
        const DWORD r = ::GetPrivateProfileSectionA(bytes_of(s), ansi.data(), ansi_size, f.data());
        if (r == 0) return 0;
        return decode_list(ansi, r, buffer, size);
    } catch (...) {
        return 0;
    }
}

bool UTF8Ini::WritePrivateProfileSectionW(const WCHAR* section, const WCHAR* data, const WCHAR* file) {
    try {
        if (section == nullptr || file == nullptr) return false;
        const ByteBuffer s = OrvelUtilities::UTF8_Encode(section);
        if (s.empty()) return false;
        ByteBuffer list;
        if (data != nullptr) {
            for (const WCHAR* at = data; *at != 0; at += BpWcsLen(at) + 1) {
                const ByteBuffer entry = OrvelUtilities::UTF8_Encode(at);
                if (entry.empty()) return false;  // a lost entry would be a deleted one
                list.append(entry);
            }
            list.push_back(0);
            if (list.size() == 1) list.push_back(0);  // an empty list is two zeros
        }
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        return ::WritePrivateProfileSectionA(bytes_of(s), data == nullptr ? nullptr : bytes_of(list), f.data()) == 1;
    } catch (...) {
        return false;
    }
}

unsigned long UTF8Ini::GetPrivateProfileSectionNamesW(WCHAR* buffer, unsigned long size, const WCHAR* file) {
    if (buffer == nullptr || size == 0 || file == nullptr) return 0;
    std::memset(buffer, 0, size);
    try {
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        const DWORD ansi_size = platform_size(size);
        std::vector<char> ansi(ansi_size, '\0');
        const DWORD r = ::GetPrivateProfileSectionNamesA(ansi.data(), ansi_size, f.data());
        if (int32_t(r) > 0 && ansi[0] != 0) decode_list(ansi, r, buffer, size);
        return r;
    } catch (...) {
        return 0;
    }
}

bool UTF8Ini::GetPrivateProfileStructW(const WCHAR* section, const WCHAR* key, void* data, unsigned int size,
                                       const WCHAR* file) {
    if (section == nullptr || key == nullptr || data == nullptr || size == 0 || file == nullptr) return false;
    std::memset(data, 0, size);
    try {
        const ByteBuffer s = OrvelUtilities::UTF8_Encode(section), k = OrvelUtilities::UTF8_Encode(key);
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        if (s.empty() || k.empty()) return false;
        return ::GetPrivateProfileStructA(bytes_of(s), bytes_of(k), data, size, f.data()) == 1;
    } catch (...) {
        return false;
    }
}

bool UTF8Ini::WritePrivateProfileStructW(const WCHAR* section, const WCHAR* key, void* data, unsigned int size,
                                         const WCHAR* file) {
    try {
        if (section == nullptr || key == nullptr || data == nullptr || size == 0 || file == nullptr) return false;
        const ByteBuffer s = OrvelUtilities::UTF8_Encode(section), k = OrvelUtilities::UTF8_Encode(key);
        const std::vector<char> f = CYString(file).GetAsMultiByte();
        if (s.empty() || k.empty()) return false;
        return ::WritePrivateProfileStructA(bytes_of(s), bytes_of(k), data, size, f.data()) == 1;
    } catch (...) {
        return false;
    }
}
