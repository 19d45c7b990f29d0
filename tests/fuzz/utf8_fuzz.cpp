// Fuzz target of the engine's UTF-8 and UTF-16 functions and its token parsers.
//
// The input is a text (up to its first zero byte) and, read as little-endian units, a
// UTF-16 text. Checked: the character count and the conversion agree on validity; a valid
// text survives UTF-8 -> UTF-16 -> UTF-8 unchanged (unless it starts with U+FEFF or U+FFFE,
// which the way back reads as a byte-order mark); UTF-16 input converts to valid UTF-8;
// every parser ends within a bound set by the text's length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_memory.h"
#include "qeng_strings.h"

#include "fuzz_reach.h"

namespace {

constexpr std::size_t max_input = 4096;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_tokens(const std::string& text, int flags) {
    const char* delims = " ,\"'\xE2\x82\xAC";
    std::string buf = text;
    char* cursor = nullptr;
    std::size_t calls = 0;
    while (QEngTokenParseEx(buf.data(), delims, flags, &cursor) != nullptr)
        check(++calls <= text.size() + 1);
    const char* ccursor = nullptr;
    calls = 0;
    while (char* t = QEngDupTokenParseEx(text.c_str(), delims, flags, &ccursor)) {
        qeng_internal_free(t);
        check(++calls <= text.size() + 1);
    }
    buf = text;
    char* save = nullptr;
    calls = 0;
    for (char* t = Qtcstok_r(buf.data(), delims, &save); t != nullptr;
         t = Qtcstok_r(nullptr, delims, &save))
        check(++calls <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > max_input) size = max_input;
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text(raw.c_str());  // up to the first zero byte

    const int length = QEngUTF8StrLen(text.c_str());
    QEngUTF16Char* wide = QEngUTF8ConvertToUTF16(text.c_str());
    check((length < 0) == (wide == nullptr));
    if (length > 0) fuzzreach::mark();
    if (wide != nullptr) {
        std::size_t units = 0;
        while (wide[units] != 0) ++units;
        check(units >= static_cast<std::size_t>(length) && units <= 2 * static_cast<std::size_t>(length));
        check(QEngUTF8StrNLen(text.c_str(), text.size()) == length);
        const bool starts_with_mark = units > 0 && (wide[0] == 0xFEFF || wide[0] == 0xFFFE);
        char* back = QEngUTF8ConvertFromUTF16(wide);
        check(back != nullptr);
        if (!starts_with_mark) check(text == back);
        qeng_internal_free(back);
        qeng_internal_free(wide);
    }
    for (const char* p = text.c_str(); *p != 0;) {  // stepping agrees with validity
        const int n = QEngUTF8NextCharLen(p);
        if (n == 0) {
            check(length < 0 && QEngUTF8Inc(p) == nullptr);
            break;
        }
        p += n;
    }

    std::vector<QEngUTF16Char> units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto u = static_cast<QEngUTF16Char>(data[i] | (data[i + 1] << 8));
        if (u == 0) break;
        units.push_back(u);
    }
    units.push_back(0);
    if (char* narrow = QEngUTF8ConvertFromUTF16(units.data())) {
        if (units.size() > 1) fuzzreach::mark();
        check(QEngUTF8StrLen(narrow) >= 0);
        qeng_internal_free(narrow);
    }

    const int flags = size > 0 ? data[0] & 15 : 0;
    check_tokens(text, flags);
    return 0;
}
