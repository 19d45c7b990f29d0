// The ANSI profile-file calls (include/bpprofile.h). A call reads the file into lines,
// finds or changes what it names and, for a change, writes the lines back whole, so the
// comments and the order of everything it did not touch stay as they were. One lock keeps
// the read-change-write of this process's calls from overlapping.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpprofile.h"
#include "fileinfo.h"

#ifndef ERROR_INVALID_DATA
// Fallback for headers that do not define it. GetPrivateProfileStructA reports this code when a
// stored value has the wrong length, a character that is no hex digit or a checksum that does not
// match.
#define ERROR_INVALID_DATA 13L
#endif

namespace {

// Not recursive: code that runs while it is held, such as the callbacks given to modify, must not
// call read_path, modify or an exported call that takes it again.
std::mutex profile_lock;

struct Line {
    std::string text;  // as read, without its line end
};

// The whole file in memory. The lines hold text in the ANSI code page whatever the file's
// encoding, so the parsing code works on one form, and utf16 matters again only when writing.
struct Profile {
    std::vector<Line> lines;
    bool utf16 = false;  // read from (and written back as) UTF-16LE with its mark
    bool exists = false;
};

// A newline is absent from the set because read_profile has already split on it.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the argument, so it lives no longer than the string it was cut from.
std::string_view trim(std::string_view s) {
    // A zero byte ends what a line says: past it, no name the C calls pass could match, and
    // listing it would split one name in two.
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Only A to Z are folded, so "Path" matches "PATH", while bytes above 127 must be equal as they
// stand. The result therefore depends on no locale.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Gives nothing for a null, empty or unconvertible name; modify and read_path turn that into
// ERROR_INVALID_PARAMETER.
std::optional<std::u16string> wide_name(const char* file) {
    if (file == nullptr || file[0] == 0) return std::nullopt;
    // A length of -1 makes the count include the closing zero: "a.ini" gives 6, and the string is
    // cut back to 5 units once it has been filled.
    const int n = MultiByteToWideChar(CP_ACP, 0, file, -1, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::u16string w(size_t(n), u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, file, -1, w.data(), n) != n) return std::nullopt;
    w.resize(size_t(n - 1));
    return w;
}

// The file's lines; nothing (with the error) when it exists and cannot be read. A missing
// file reads as empty.
std::optional<Profile> read_profile(const std::u16string& path) {
    Profile p;
    void* data = nullptr;
    size_t bytes = 0;
    // Both callers, modify and read_path, hold profile_lock here.
    const DWORD rc = BpReadWholeFile(path.c_str(), &data, &bytes);
    // Not an error: an empty profile lets a read fall back to its default and lets a write create
    // the file from nothing.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return p;
    if (rc != 0) return briskplat::fail(rc), std::nullopt;
    // The bytes are copied so that the block handed out by BpReadWholeFile can be freed at once.
    std::string text(static_cast<const char*>(data), bytes);
    GlobalFree(data);
    p.exists = true;
    // The mark FF FE selects UTF-16LE; anything else is taken as ANSI bytes. The mark itself is
    // not kept in the text, so write_profile has to put it back.
    if (text.size() >= 2 && uint8_t(text[0]) == 0xFF && uint8_t(text[1]) == 0xFE) {
        p.utf16 = true;
        std::u16string units;
        // Units are built low byte first: 41 01 becomes 0x0141. Starting at 2 skips the mark, and
        // a single byte left at the end forms no unit.
        for (size_t i = 2; i + 1 < text.size(); i += 2)
            units += char16_t(uint8_t(text[i]) | uint8_t(text[i + 1]) << 8);
        std::string narrow;
        if (!units.empty()) {
            const int n = WideCharToMultiByte(CP_ACP, 0, units.data(), int(units.size()), nullptr, 0, nullptr, nullptr);
            narrow.resize(size_t(std::max(n, 0)));
            if (n > 0) WideCharToMultiByte(CP_ACP, 0, units.data(), int(units.size()), narrow.data(), n, nullptr, nullptr);
        }
        text.swap(narrow);
    }
    size_t at = 0;
    // A line end closes a line and does not open another, so "a\r\nb" and "a\r\nb\r\n" both give
    // the two lines "a" and "b". Without a last newline, at ends one past the size, which also
    // stops the loop.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Just one '\r' is dropped, the one belonging to the line end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        p.lines.push_back(Line{std::move(line)});
        at = end + 1;
    }
    return p;
}

DWORD write_profile(const std::u16string& path, const Profile& p) {
    std::string text;
    // Every line gets "\r\n", including a last line that had no end and lines that were read with
    // a bare "\n".
    for (const Line& l : p.lines) text += l.text + "\r\n";
    if (!p.utf16) return BpReplaceFileContents(path.c_str(), text.data(), text.size());
    std::string out = "\xFF\xFE";
    // An empty text skips the conversion, which fails for a length of zero; the file then holds
    // just the mark.
    if (!text.empty()) {
        const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
        std::u16string units(size_t(std::max(n, 0)), u'\0');
        if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), units.data(), n);
        for (char16_t u : units) {
            out += char(u & 0xFF);
            out += char(u >> 8);
        }
    }
    return BpReplaceFileContents(path.c_str(), out.data(), out.size());
}

enum class Kind { comment, section, entry };

// The views point into the string given to parse, so a Parsed must not be used after its line is
// changed, moved or erased.
struct Parsed {
    Kind kind;
    std::string_view name;   // section or key, trimmed
    std::string_view value;  // an entry's value, trimmed (quotes kept)
    bool has_value = false;
};

// Sorts a line by its first character after trimming. Blank lines count as comments, so the
// searches pass over them and the writers leave them in place. For example, " Name = a=b " is an
// entry with name "Name" and value "a=b", since the split is at the first '='.
Parsed parse(const std::string& text) {
    const std::string_view t = trim(text);
    if (t.empty() || t[0] == ';') return {Kind::comment, {}, {}, false};
    if (t[0] == '[') {
        const size_t close = t.find(']');
        // Text after the ']' is ignored. Without a ']' the rest of the line is the name, so "[abc"
        // and "[abc] x" both name the section "abc".
        const std::string_view name = close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
        return {Kind::section, trim(name), {}, false};
    }
    const size_t eq = t.find('=');
    // A line with no '=' is still an entry: the whole line is its key, and looking it up finds an
    // empty value instead of the default.
    if (eq == std::string_view::npos) return {Kind::entry, t, {}, false};
    return {Kind::entry, trim(t.substr(0, eq)), trim(t.substr(eq + 1)), true};
}

// The lines [begin, end) of the first section of that name: begin is its header's index;
// nothing when missing.
struct Span {
    // Both are indexes into Profile::lines, so inserting or erasing lines at or before them makes
    // a Span stale. The callbacks in the write calls finish with a Span before such an edit or use
    // only its header afterwards.
    size_t header, end;
};
std::optional<Span> find_section(const Profile& p, std::string_view name) {
    for (size_t i = 0; i < p.lines.size(); ++i) {
        const Parsed h = parse(p.lines[i].text);
        // Names are compared as the writer stores them: trimmed.
        if (h.kind != Kind::section || !same_name(h.name, trim(name))) continue;
        // The section runs to the next header or the end of the file, so comments and blank lines
        // standing just above the next header belong to this one.
        size_t end = i + 1;
        while (end < p.lines.size() && parse(p.lines[end].text).kind != Kind::section) ++end;
        return Span{i, end};
    }
    return std::nullopt;
}

// The result is an index into all of the profile's lines, not an offset within the section. With
// duplicate keys the first one wins, for reading, replacing and removing alike.
std::optional<size_t> find_key(const Profile& p, const Span& s, std::string_view key) {
    for (size_t i = s.header + 1; i < s.end; ++i) {
        const Parsed e = parse(p.lines[i].text);
        if (e.kind == Kind::entry && same_name(e.name, trim(key))) return i;
    }
    return std::nullopt;
}

std::string_view unquote(std::string_view v) {
    // The size test keeps a lone quote from serving as both ends. One matching pair is removed, so
    // ''a'' in single quotes becomes 'a', and a value with differing ends stays whole.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
    return v;
}

// Copies one string into a caller's buffer: cut to size - 1 bytes, always ended.
DWORD copy_text(std::string_view text, char* buffer, DWORD size) {
    // The size must not be zero, or size - 1 would wrap to a huge limit; get_string checks this
    // first. With size 4, "abcdef" is stored as "abc" and 3 is returned, the closing zero not
    // counted.
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return DWORD(n);
}

// Copies a list; one that does not fit is cut to size - 2 bytes with both last bytes zero.
DWORD copy_list(const std::vector<std::string>& items, char* buffer, DWORD size) {
    // A list needs two zeros to end, so a smaller buffer can hold none and the count is 0.
    if (size < 2) {
        if (size == 1) buffer[0] = 0;
        return 0;
    }
    size_t at = 0;
    for (const std::string& item : items) {
        // The item needs its own zero and must leave one byte for the list's last zero. With size
        // 10, "ab" takes 3 bytes; "cdefgh" would need 3 + 6 + 1 = 10, more than 9, so 5 of its
        // bytes are copied, bytes 8 and 9 are zeroed and 8 is returned.
        if (at + item.size() + 1 > size - 1) {
            // at may already stand at size - 1, right after a whole name's zero.
            const size_t room = at < size - 2 ? size - 2 - at : 0;
            std::memcpy(buffer + at, item.data(), room);
            buffer[size - 2] = 0;
            buffer[size - 1] = 0;
            return size - 2;
        }
        std::memcpy(buffer + at, item.data(), item.size());
        at += item.size();
        buffer[at++] = 0;
    }
    // The fit test above keeps at no greater than size - 1, so this zero is inside the buffer. It
    // is not part of the returned count.
    buffer[at] = 0;
    if (at == 0) buffer[1] = 0;  // an empty list is two zeros
    return DWORD(at);
}

// Nothing means the section or key is missing, which callers must tell apart from a key with an
// empty value. The value is copied out, so it does not depend on the profile's lines.
std::optional<std::string> lookup(const Profile& p, const char* section, const char* key) {
    const auto s = find_section(p, section);
    if (!s) return std::nullopt;
    const auto k = find_key(p, *s, key);
    if (!k) return std::nullopt;
    return std::string(unquote(parse(p.lines[*k].text).value));
}

// The read-change-write of one call: change edits the lines and says whether it changed any.
template <class Change>
BOOL modify(const char* file, Change&& change) {
    const auto path = wide_name(file);
    if (!path) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Held from the read to the end of the write; releasing it in between would let another call's
    // change be overwritten by lines read earlier.
    std::lock_guard<std::mutex> hold(profile_lock);
    auto p = read_profile(*path);
    // read_profile has already set the error.
    if (!p) return 0;
    // Having nothing to change is success, and the file is not rewritten. A callback that edited
    // lines must return true or its edit is lost.
    if (!change(*p)) return 1;
    const DWORD rc = write_profile(*path, *p);
    if (rc != 0) return briskplat::fail(rc), 0;
    return 1;
}

// The lock covers just the read. The caller gets its own Profile and can parse it without holding
// the lock.
std::optional<Profile> read_path(const std::optional<std::u16string>& path) {
    if (!path) return briskplat::fail(ERROR_INVALID_PARAMETER), std::nullopt;
    std::lock_guard<std::mutex> hold(profile_lock);
    return read_profile(*path);
}

std::optional<Profile> read_named(const char* file) { return read_path(wide_name(file)); }

// Where a new entry of a section goes: after its last entry, else right after its header.
size_t insert_point(const Profile& p, const Span& s) {
    // With a header at 0, an entry at 1, a blank line at 2 and the next header at 3, the result is
    // 2: the new entry joins the others and the blank line still parts the sections.
    size_t at = s.header + 1;
    for (size_t i = s.header + 1; i < s.end; ++i)
        if (parse(p.lines[i].text).kind == Kind::entry) at = i + 1;
    return at;
}

// The name must come in trimmed, as the callers do. The Span returned is an empty section at the
// end of the file, ready for insert_point.
Span add_section(Profile& p, std::string_view section) {
    p.lines.push_back(Line{"[" + std::string(section) + "]"});
    return Span{p.lines.size() - 1, p.lines.size()};
}

// Takes the header and everything up to the next header, comments and blank lines included. The
// Span is stale afterwards.
void remove_section(Profile& p, const Span& s) {
    p.lines.erase(p.lines.begin() + std::ptrdiff_t(s.header), p.lines.begin() + std::ptrdiff_t(s.end));
}

// A digit's position is its value, for writing and, through strchr, for reading. It holds upper
// case only, so readers must raise a to f first; strchr also matches the closing zero, so they
// must rule out a zero character.
const char hex_digits[] = "0123456789ABCDEF";

// GetPrivateProfileStringA's work for a file named by its wide path (none: the default).
DWORD get_string(const std::optional<std::u16string>& path, const char* section, const char* key,
                 const char* fallback, char* buffer, DWORD size) {
    try {
        if (buffer == nullptr || size == 0) return 0;
        // The fallback loses its trailing blanks but keeps its leading ones; a null one counts as
        // empty.
        const std::string_view def = [&] {
            std::string_view d = fallback != nullptr ? fallback : "";
            while (!d.empty() && blank(d.back())) d.remove_suffix(1);
            return d;
        }();
        const auto p = read_path(path);
        // The file name was unusable or the file could not be read. The fallback is returned
        // whichever form was asked for, and the error is already set.
        if (!p) return copy_text(def, buffer, size);
        if (section == nullptr) {
            // A null section asks for all section names, whatever key is. They are listed in file
            // order, and a repeated header is listed each time.
            std::vector<std::string> names;
            for (const Line& l : p->lines)
                if (const Parsed h = parse(l.text); h.kind == Kind::section) names.emplace_back(h.name);
            return copy_list(names, buffer, size);
        }
        if (key == nullptr) {
            // A null key asks for the section's keys; a missing section gives an empty list, not
            // the fallback.
            std::vector<std::string> keys;
            if (const auto s = find_section(*p, section))
                for (size_t i = s->header + 1; i < s->end; ++i)
                    if (const Parsed e = parse(p->lines[i].text); e.kind == Kind::entry) keys.emplace_back(e.name);
            return copy_list(keys, buffer, size);
        }
        const auto value = lookup(*p, section, key);
        return copy_text(value ? std::string_view(*value) : def, buffer, size);
    } catch (...) {
        // The buffer was checked before anything could throw, so it can be written here.
        buffer[0] = 0;
        return 0;
    }
}

// A wide name in the ANSI code page; nothing for a null or unconvertible one.
std::optional<std::string> narrow(const WCHAR* w) {
    if (w == nullptr) return std::nullopt;
    const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string s(size_t(n), '\0');
    // The second call must fill exactly the length the first one announced, closing zero included.
    if (WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr) != n) return std::nullopt;
    s.resize(size_t(n - 1));
    return s;
}

}  // namespace

extern "C" {

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* fallback, char* buffer, DWORD size,
                               const char* file) {
    if (buffer == nullptr || size == 0) return 0;
    return get_string(wide_name(file), section, key, fallback, buffer, size);
}

DWORD GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* fallback, WCHAR* out,
                               DWORD size, const WCHAR* file) {
    if (out == nullptr || size == 0) return 0;
    try {
        const auto s = narrow(section), k = narrow(key), d = narrow(fallback);
        // A name that cannot be converted must not go on as null, because null asks for a list.
        // The answer is an empty string instead.
        if ((section != nullptr && !s) || (key != nullptr && !k)) return out[0] = 0, 0;
        std::optional<std::u16string> path;
        // The wide path is passed on as it is, so a file name with characters outside the ANSI
        // code page can still be opened.
        if (file != nullptr && file[0] != 0) path = std::u16string(file);
        // Room for size - 1 units in any code page of the layer (a unit is at most three
        // bytes), plus a list's two zeros; the cut is made on units below.
        std::vector<char> ansi(std::min<size_t>(size_t(size) * 3 + 2, 0xFFFFFFFFu), '\0');
        // A fallback that could not be converted is passed as null and so counts as empty.
        const DWORD r = get_string(path, s ? s->c_str() : nullptr, k ? k->c_str() : nullptr,
                                   d ? d->c_str() : nullptr, ansi.data(), DWORD(ansi.size()));
        const bool list = section == nullptr || key == nullptr;
        std::u16string units;
        if (r > 0) {
            // r bytes: a value without its zero, or a list's strings each with its zero.
            const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(r), nullptr, 0);
            units.resize(size_t(std::max(n, 0)));
            if (n > 0) MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(r), units.data(), n);
        }
        if (!list) {
            // With size 4, a value of "abcdef" gives "abc" and returns 3.
            const size_t n = std::min<size_t>(units.size(), size - 1);
            std::copy(units.begin(), units.begin() + std::ptrdiff_t(n), out);
            out[n] = 0;
            return DWORD(n);
        }
        // A list: its strings each with their zero, then one more zero; one that does not
        // fit is cut to size - 2 units with both last units zero.
        if (size < 2) return out[0] = 0, 0;
        // The extra one is the list's last zero. The strings "ab" and "cd" take 6 units with their
        // zeros: size 7 holds them, while size 6 keeps the first 4 units, zeroes the last two and
        // returns 4.
        if (units.size() + 1 > size) {
            std::copy(units.begin(), units.begin() + std::ptrdiff_t(size - 2), out);
            out[size - 2] = out[size - 1] = 0;
            return size - 2;
        }
        std::copy(units.begin(), units.end(), out);
        out[units.size()] = 0;
        // The size is at least 2 here, so the second zero fits.
        if (units.empty()) out[1] = 0;
        return DWORD(units.size());
    } catch (...) {
        out[0] = 0;
        return 0;
    }
}

// The fallback is for a null name, an unreadable file, a missing key or an exception. A key that
// exists but does not start with a number gives 0.
UINT GetPrivateProfileIntA(const char* section, const char* key, int fallback, const char* file) {
    try {
        if (section == nullptr || key == nullptr) return UINT(fallback);
        const auto p = read_named(file);
        if (!p) return UINT(fallback);
        const auto value = lookup(*p, section, key);
        if (!value) return UINT(fallback);
        std::string_view v = *value;
        bool negative = false;
        // One sign is taken before the base is chosen, so "-0x10" is read as hex as well.
        if (!v.empty() && (v[0] == '-' || v[0] == '+')) negative = v[0] == '-', v.remove_prefix(1);
        uint32_t n = 0;
        // At least one character must follow the prefix. "0x1F" gives 1 * 16 + 15 = 31, while a
        // bare "0x" goes to the decimal branch and stops at the x with 0.
        if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
            for (char c : v.substr(2)) {
                const char* d = std::strchr(hex_digits, c >= 'a' && c <= 'f' ? char(c - 32) : c);
                // The first character that is no digit ends the number, so "0x1Fz" is still 31.
                if (c == 0 || d == nullptr) break;
                n = n * 16 + uint32_t(d - hex_digits);
            }
        } else {
            for (char c : v) {
                if (c < '0' || c > '9') break;
                n = n * 10 + uint32_t(c - '0');  // wraps as Windows' does
            }
        }
        // Negated in unsigned arithmetic, which is defined for every n: "-1" gives 4294967295,
        // which a caller reading it as int sees as -1.
        return negative ? UINT(0u - n) : UINT(n);
    } catch (...) {
        return UINT(fallback);
    }
}

// Nulls choose the operation: a null key removes the section, a null value removes the key, and
// otherwise the key is set. Removing what is not there succeeds without writing the file.
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* file) {
    try {
        if (section == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        return modify(file, [&](Profile& p) {
            auto s = find_section(p, section);
            if (key == nullptr) {
                if (!s) return false;
                remove_section(p, *s);
                return true;
            }
            const auto k = s ? find_key(p, *s, key) : std::nullopt;
            if (value == nullptr) {
                if (!k) return false;
                p.lines.erase(p.lines.begin() + std::ptrdiff_t(*k));
                return true;
            }
            // The key is stored trimmed, as find_key compares it, and the value exactly as passed.
            // A replaced line is wholly rebuilt, so setting "NAME" over "name = 1" leaves the
            // caller's spelling and no blanks around the '='.
            Line line{std::string(trim(key)) + "=" + value};
            if (k) {
                p.lines[*k] = std::move(line);
            } else {
                // The section must exist before insert_point runs, since that works from its Span.
                if (!s) s = add_section(p, trim(section));
                p.lines.insert(p.lines.begin() + std::ptrdiff_t(insert_point(p, *s)), std::move(line));
            }
            return true;
        });
    } catch (...) {
        // Exceptions must not reach a C caller. The lock has been released by unwinding, and a
        // failure before write_profile leaves the file as it was.
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

DWORD GetPrivateProfileSectionA(const char* section, char* buffer, DWORD size, const char* file) {
    try {
        if (buffer == nullptr || size < 2) return 0;
        // Makes an empty list first, so the returns below that give 0 leave the buffer properly
        // ended.
        buffer[0] = buffer[1] = 0;
        if (section == nullptr) return 0;
        const auto p = read_named(file);
        if (!p) return 0;
        // Whole entry lines are listed, trimmed at the ends only: quotes and the blanks around '='
        // stay, unlike in a value from lookup.
        std::vector<std::string> entries;
        if (const auto s = find_section(*p, section))
            for (size_t i = s->header + 1; i < s->end; ++i)
                if (parse(p->lines[i].text).kind == Kind::entry) entries.emplace_back(trim(p->lines[i].text));
        return copy_list(entries, buffer, size);
    } catch (...) {
        return 0;
    }
}

BOOL WritePrivateProfileSectionA(const char* section, const char* data, const char* file) {
    try {
        if (section == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        // The data is a run of strings closed by an empty one: "a=1", "b=2" and a further zero
        // give two lines. They are stored untrimmed.
        std::vector<Line> entries;
        if (data != nullptr)
            for (const char* at = data; *at != 0; at += std::strlen(at) + 1) entries.push_back(Line{at});
        return modify(file, [&](Profile& p) {
            auto s = find_section(p, section);
            // Null data removes the section with its header, whereas an empty list goes on below
            // and keeps the header with no entries.
            if (data == nullptr) {
                if (!s) return false;
                remove_section(p, *s);
                return true;
            }
            if (!s) s = add_section(p, trim(section));
            // Blank lines ending the section stay: they part it from the next one.
            size_t keep_from = s->end;
            while (keep_from > s->header + 1 && trim(p.lines[keep_from - 1].text).empty()) --keep_from;
            p.lines.erase(p.lines.begin() + std::ptrdiff_t(s->header + 1), p.lines.begin() + std::ptrdiff_t(keep_from));
            p.lines.insert(p.lines.begin() + std::ptrdiff_t(s->header + 1), entries.begin(), entries.end());
            return true;
        });
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

DWORD GetPrivateProfileSectionNamesA(char* buffer, DWORD size, const char* file) {
    // A null section selects the list of names, with the same cutting and return value.
    return GetPrivateProfileStringA(nullptr, nullptr, nullptr, buffer, size, file);
}

// Reads what WritePrivateProfileStructA stores: two hex digits for each byte, then two for the
// checksum. The caller's data is written only after every check has passed.
BOOL GetPrivateProfileStructA(const char* section, const char* key, void* data, UINT size, const char* file) {
    try {
        if (section == nullptr || key == nullptr || (data == nullptr && size > 0))
            return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        const auto p = read_named(file);
        if (!p) return 0;
        const auto value = lookup(*p, section, key);
        if (!value) return briskplat::fail(ERROR_FILE_NOT_FOUND), 0;
        // The stored length must match the size asked for exactly. A size of 2 needs (2 + 1) * 2 =
        // 6 digits.
        if (value->size() != (size_t(size) + 1) * 2) return briskplat::fail(ERROR_INVALID_DATA), 0;
        std::vector<uint8_t> bytes(size_t(size) + 1);
        for (size_t i = 0; i < bytes.size(); ++i) {
            int half[2];
            for (int h = 0; h < 2; ++h) {
                char c = (*value)[i * 2 + size_t(h)];
                if (c >= 'a' && c <= 'f') c = char(c - 32);
                const char* d = c != 0 ? std::strchr(hex_digits, c) : nullptr;
                if (d == nullptr) return briskplat::fail(ERROR_INVALID_DATA), 0;
                half[h] = int(d - hex_digits);
            }
            // The first digit is the high half: "1F" gives 1 << 4 | 15 = 31.
            bytes[i] = uint8_t(half[0] << 4 | half[1]);
        }
        uint8_t sum = 0;
        // The sum keeps its low 8 bits: 01 and FF add up to 0x100, so their checksum byte is 00.
        for (UINT i = 0; i < size; ++i) sum = uint8_t(sum + bytes[i]);
        if (sum != bytes[size]) return briskplat::fail(ERROR_INVALID_DATA), 0;
        if (size > 0) std::memcpy(data, bytes.data(), size);
        return 1;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL WritePrivateProfileStructA(const char* section, const char* key, const void* data, UINT size, const char* file) {
    try {
        if (section == nullptr || key == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        // Null data removes the key, whatever size says.
        if (data == nullptr) return WritePrivateProfileStringA(section, key, nullptr, file);
        std::string text;
        uint8_t sum = 0;
        for (UINT i = 0; i < size; ++i) {
            const uint8_t b = static_cast<const uint8_t*>(data)[i];
            sum = uint8_t(sum + b);
            // High half first, the order the reader expects. The bytes 01 and FF with their
            // checksum become "01FF00"; a size of 0 stores just "00".
            text += hex_digits[b >> 4];
            text += hex_digits[b & 15];
        }
        text += hex_digits[sum >> 4];
        text += hex_digits[sum & 15];
        return WritePrivateProfileStringA(section, key, text.c_str(), file);
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

}  // extern "C"
