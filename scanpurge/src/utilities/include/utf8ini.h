// UTF8Ini: the wide profile-file calls under their platform names and argument lists,
// keeping the file's text in UTF-8. Section, key, value and default texts go to the
// platform's ANSI profile calls as UTF-8 and results come back from UTF-8; the file name
// goes through the ANSI code page. The file itself (layout, line ends, comments) is the
// platform's; no byte-order mark is read or written here. No call throws: missing
// arguments, failed conversions and platform failures give 0, false or the default.
//
// Sizes: that of GetPrivateProfileStringW counts characters of the caller's buffer, those
// of the section readers count its bytes.
#ifndef UTF8INI_H
#define UTF8INI_H

#include "cystring.h"

class SCANPURGE_UTIL_API UTF8Ini {
public:
    UTF8Ini() = default;
    UTF8Ini(const UTF8Ini&) = default;
    UTF8Ini& operator=(const UTF8Ini&) = default;
    virtual ~UTF8Ini();

    // The platform's number for the key, or fallback when an argument is missing or does
    // not convert.
    static unsigned int GetPrivateProfileIntW(const WCHAR* section, const WCHAR* key, int fallback,
                                              const WCHAR* file);
    // 0 with buffer untouched when section, key, buffer or file is null or size is 0.
    // Otherwise the size characters of buffer are cleared and the value (or the default;
    // null: empty) is copied in, cut to size - 1 characters and a zero; the result is the
    // bytes copied, terminator included (8 for "abc" and its zero), 0 for an empty text.
    static int GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* fallback, WCHAR* buffer,
                                        unsigned long size, const WCHAR* file);
    // A null key removes the section, a null value the key. True only when the platform
    // reports success.
    static bool WritePrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                           const WCHAR* file);
    // The value written as "%d".
    static bool WritePrivateProfileInt(const WCHAR* section, const WCHAR* key, int value, const WCHAR* file);
    // The section's "key=value" entries as a list (strings each with its zero, then one
    // more zero) in the size bytes of buffer, which are cleared first. Entries take at most
    // size - 2 bytes, a cut entry keeps its zero, and the last unit stays zero to end the
    // list; the result is the bytes of entries written with their zeros.
    static unsigned long GetPrivateProfileSectionW(const WCHAR* section, WCHAR* buffer, unsigned long size,
                                                   const WCHAR* file);
    // data is a list of "key=value" strings that replaces the section's; null removes it.
    static bool WritePrivateProfileSectionW(const WCHAR* section, const WCHAR* data, const WCHAR* file);
    // The list of section names in the size bytes of buffer, under the space rule of
    // GetPrivateProfileSectionW; the result is the platform's count (bytes of the UTF-8 list
    // without its final zero).
    static unsigned long GetPrivateProfileSectionNamesW(WCHAR* buffer, unsigned long size, const WCHAR* file);
    // size bytes of data, cleared first, from the value the struct writer stores.
    static bool GetPrivateProfileStructW(const WCHAR* section, const WCHAR* key, void* data, unsigned int size,
                                         const WCHAR* file);
    static bool WritePrivateProfileStructW(const WCHAR* section, const WCHAR* key, void* data, unsigned int size,
                                           const WCHAR* file);
};

#endif
