// spoolctl: the fake machine's spooler file laid out and dumped (README.md, "Spooler file").
//
//   spoolctl printer FILE NAME DRIVER PORT [ATTRIBUTES [SERVER]]   a printer (attributes hex)
//   spoolctl set FILE PRINTER NAME sz|dword DATA                   one of the printer's own values
//   spoolctl driver FILE NAME DRIVERPATH DATAFILE [DEPENDENT...]   a driver and its files
//   spoolctl data FILE PRINTER KEY VALUE sz|dword|hex DATA         printer data
//   spoolctl form FILE PRINTER NAME WIDTH HEIGHT                   a form, thousandths of a mm
//   spoolctl job FILE PRINTER ID DOCUMENT "YYYY-MM-DD hh:mm:ss.mmm"
//   spoolctl processor FILE NAME                                   a print processor
//   spoolctl dump FILE                                             the file's whole tree
//
// Exit status 0, 1 for a failed call (its Win32 code on the error output), 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpspool.h"

namespace {

// The call without a buffer gives the length, taken here as not counting the terminator; the
// second call is told size() + 1 because the string already has room for a terminator after its
// last unit.
std::u16string wide(const std::string& s) {
    std::u16string out(BpUtf8ToWide(s.c_str(), nullptr, 0), u'\0');
    BpUtf8ToWide(s.c_str(), out.data(), out.size() + 1);
    return out;
}

std::string utf8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

int usage() {
    std::fputs("usage: spoolctl printer|set|driver|data|form|job|processor|dump FILE ...\n", stderr);
    return 2;
}

// Returns 1, the exit status for a failed call, so that main can report and leave in one
// statement.
int failed(const char* what, LONG code) {
    std::fprintf(stderr, "spoolctl: %s failed: %ld\n", what, long(code));
    return 1;
}

// A printer name as its key: a connection's backslashes become commas.
std::u16string printer_key(const std::string& name) {
    // A backslash separates keys in a path, so a name that kept its own would be split over
    // several nested keys. For example \\srv\hp is stored under Printers\,,srv,hp.
    std::u16string key = wide(name);
    for (auto& c : key)
        if (c == u'\\') c = u',';
    return u"Printers\\" + key;
}

// Holds the opened file's root and one current key. at() has to succeed before text(), number() or
// put(), which write to that key; error_ keeps the result of the latest registry call, so callers
// stop at the first false and then read error().
class Writer {
public:
    // A constructor returns no result, so a failed open is left in error_ and main checks it
    // before using the writer.
    explicit Writer(const char* file) { error_ = BpSpoolOpenFile(file, &root_); }
    ~Writer() {
        if (key_ != nullptr) RegCloseKey(key_);
        if (root_ != nullptr) RegCloseKey(root_);
    }
    // A copy would hold the same two handles and its destructor would close them a second time.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    LONG error() const { return error_; }

    bool at(const std::u16string& path) {
        if (key_ != nullptr) RegCloseKey(key_);
        // Cleared before the new key is asked for, so that the destructor does not close the old
        // handle again if the call fails.
        key_ = nullptr;
        error_ = RegCreateKeyExW(root_, path.c_str(), KEY_ALL_ACCESS, &key_);
        return error_ == ERROR_SUCCESS;
    }
    bool text(const char16_t* name, const std::string& value) {
        const std::u16string w = wide(value);
        // A REG_SZ is stored with its terminator and the size is in bytes: "ab" gives (2 + 1) * 2
        // = 6.
        return put(name, REG_SZ, reinterpret_cast<const uint8_t*>(w.c_str()), DWORD((w.size() + 1) * 2));
    }
    bool number(const char16_t* name, DWORD value) {
        return put(name, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4);
    }
    bool put(const char16_t* name, DWORD type, const uint8_t* data, DWORD bytes) {
        error_ = RegSetValueExW(key_, name, type, data, bytes);
        return error_ == ERROR_SUCCESS;
    }

private:
    HKEY root_ = nullptr;
    HKEY key_ = nullptr;
    LONG error_ = ERROR_SUCCESS;
};

bool parse_number(const char* text, int base, DWORD& out) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, base);
    // Refuses text with no digits, text with anything after the number, and values over 32 bits;
    // strtoull's overflow result is also over that bound. The output is written only on success,
    // so a caller's default survives a refusal.
    if (end == text || *end != 0 || n > 0xFFFFFFFFull) return false;
    out = DWORD(n);
    return true;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
    size_t at = 0;
    while (at < text.size()) {
        // Each piece runs to the next comma or to the end. For "01,ff" the pieces are 0 to 2 and 3
        // to 5, then at becomes 6 and the loop ends. Empty text gives no bytes and still succeeds.
        const size_t end = std::min(text.find(',', at), text.size());
        DWORD byte = 0;
        if (!parse_number(text.substr(at, end - at).c_str(), 16, byte) || byte > 0xFF) return false;
        out.push_back(uint8_t(byte));
        at = end + 1;
    }
    return true;
}

// Whether the command line's data reads as the type.
bool well_typed(const std::string& type, const std::string& data) {
    // Parses into throwaway variables, so that main can answer bad data with the usage text before
    // any key is created.
    DWORD n = 0;
    std::vector<uint8_t> bytes;
    return type == "sz" || (type == "dword" && parse_number(data.c_str(), 0, n)) ||
           (type == "hex" && parse_hex(data, bytes));
}

// A typed value from the command line; false for bad data.
bool put_typed(Writer& w, const char16_t* name, const std::string& type, const std::string& data) {
    if (type == "sz") return w.text(name, data);
    DWORD n = 0;
    // A parse failure returns false without touching the writer's error, which is why main has a
    // code of its own for that case.
    if (type == "dword") return parse_number(data.c_str(), 0, n) && w.number(name, n);
    std::vector<uint8_t> bytes;
    if (type == "hex") return parse_hex(data, bytes) && w.put(name, REG_BINARY, bytes.data(), DWORD(bytes.size()));
    return false;
}

// Prints the key's values first and then goes down into each subkey. The root is passed an empty
// path, which leaves out its heading and keeps a leading backslash off its children's paths.
void dump(HKEY key, const std::string& path) {
    DWORD subkeys = 0, values = 0;
    RegQueryInfoKeyW(key, &subkeys, &values);
    if (!path.empty()) std::printf("[%s]\n", path.c_str());
    for (DWORD i = 0; i < values; ++i) {
        WCHAR name[512];
        DWORD len = 512, type = 0, bytes = 0;
        // Asked without a data buffer first, only to learn the type and size.
        if (RegEnumValueW(key, i, name, &len, &type, nullptr, &bytes) != ERROR_SUCCESS) continue;
        // The spare two bytes keep the buffer from being empty, since an empty vector may give a
        // null pointer, which would ask for the size again; the resize below drops them.
        std::vector<uint8_t> data(bytes + 2);
        // The length is capacity on the way in and the name's length on the way out, so it is set
        // again before the second call.
        len = 512;
        RegEnumValueW(key, i, name, &len, &type, data.data(), &bytes);
        data.resize(bytes);
        std::string shown;
        if (type == REG_DWORD && bytes == 4) {
            DWORD n = 0;
            std::memcpy(&n, data.data(), 4);
            shown = "dword:" + std::to_string(n);
        } else if (type == REG_SZ || type == REG_MULTI_SZ) {
            std::u16string text(bytes / 2, u'\0');
            if (!text.empty()) std::memcpy(&text[0], data.data(), text.size() * 2);
            // Terminators come off before the remaining nulls become bars, because utf8() stops at
            // the first null. A multi-string of a, 0, b, 0, 0 loses its last two units and shows
            // as "a|b".
            if (!text.empty() && text.back() == 0) text.pop_back();
            if (type == REG_MULTI_SZ && !text.empty() && text.back() == 0) text.pop_back();
            for (auto& c : text)
                if (c == 0) c = u'|';
            shown = (type == REG_SZ ? "\"" : "multi:\"") + utf8(text.c_str()) + "\"";
        } else {
            shown = "hex:";
            // Room for a comma, two hex digits and the terminator.
            char two[4];
            for (size_t b = 0; b < data.size(); ++b) {
                std::snprintf(two, sizeof two, b == 0 ? "%02x" : ",%02x", data[b]);
                shown += two;
            }
        }
        std::printf("\"%s\" = %s\n", utf8(name).c_str(), shown.c_str());
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        WCHAR name[512];
        DWORD len = 512;
        if (RegEnumKeyExW(key, i, name, &len) != ERROR_SUCCESS) continue;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        dump(sub, path.empty() ? utf8(name) : path + "\\" + utf8(name));
        RegCloseKey(sub);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const char* file = argv[2];
    if (command == "dump" && argc == 3) {
        HKEY root = nullptr;
        const LONG e = BpRegOpenHive(file, &root);
        if (e != ERROR_SUCCESS) return failed("open", e);
        dump(root, "");
        RegCloseKey(root);
        return 0;
    }
    Writer w(file);
    if (w.error() != ERROR_SUCCESS) return failed("open", w.error());
    bool ok = false;
    if (command == "printer" && (argc >= 6 && argc <= 8)) {
        // Used when the command line gives no attributes; a given value is read as hex, with or
        // without 0x.
        DWORD attributes = PRINTER_ATTRIBUTE_LOCAL;
        if (argc >= 7 && !parse_number(argv[6], 16, attributes)) return usage();
        // The && chain stops at the first failing step, so w.error() still belongs to that step at
        // the end. Values written before it stay in the file.
        ok = w.at(printer_key(argv[3])) && w.text(u"Driver", argv[4]) && w.text(u"Port", argv[5]) &&
             w.number(u"Attributes", attributes) && w.text(u"Print Processor", "winprint") &&
             (argc < 8 || w.text(u"Server", argv[7]));
    } else if (command == "set" && argc == 7) {
        if (!well_typed(argv[5], argv[6])) return usage();
        ok = w.at(printer_key(argv[3])) && put_typed(w, wide(argv[4]).c_str(), argv[5], argv[6]);
    } else if (command == "driver" && argc >= 6) {
        std::u16string dependent;
        // Each name carries its own null and one more ends the list: a.dll and b.dll make 5 + 1 +
        // 5 + 1 + 1 = 13 units, stored as 26 bytes.
        for (int i = 6; i < argc; ++i) dependent += wide(argv[i]) + u'\0';
        dependent += u'\0';
        // The driver path is written as both Driver and Config File. Dependent Files is left out
        // altogether when no names were given, rather than stored as an empty list.
        ok = w.at(u"Drivers\\" + wide(argv[3])) && w.number(u"Version", 3) && w.text(u"Driver", argv[4]) &&
             w.text(u"Data File", argv[5]) && w.text(u"Config File", argv[4]) &&
             (argc == 6 || w.put(u"Dependent Files", REG_MULTI_SZ,
                                 reinterpret_cast<const uint8_t*>(dependent.data()), DWORD(dependent.size() * 2)));
    } else if (command == "data" && argc == 8) {
        if (!well_typed(argv[6], argv[7])) return usage();
        ok = w.at(printer_key(argv[3]) + u"\\Data\\" + wide(argv[4])) &&
             put_typed(w, wide(argv[5]).c_str(), argv[6], argv[7]);
    } else if (command == "form" && argc == 7) {
        DWORD width = 0, height = 0;
        if (!parse_number(argv[5], 10, width) || !parse_number(argv[6], 10, height)) return usage();
        // The form starts at the origin, so its right and bottom edges equal its width and height.
        ok = w.at(printer_key(argv[3]) + u"\\Forms\\" + wide(argv[4])) && w.number(u"Width", width) &&
             w.number(u"Height", height) && w.number(u"Right", width) && w.number(u"Bottom", height);
    } else if (command == "job" && argc == 7) {
        DWORD id = 0;
        if (!parse_number(argv[4], 10, id)) return usage();
        // The key is made from the parsed number and not from the argument, so 007 and 7 name the
        // same job.
        ok = w.at(printer_key(argv[3]) + u"\\Jobs\\" + wide(std::to_string(id))) && w.text(u"Document", argv[5]) &&
             w.text(u"Submitted", argv[6]);
    } else if (command == "processor" && argc == 4) {
        ok = w.at(u"Processors\\" + wide(argv[3]));
    } else {
        return usage();
    }
    // When a step failed without a failed registry call, the writer's error is still
    // ERROR_SUCCESS, so an invalid parameter is reported in its place.
    return ok ? 0 : failed(command.c_str(), w.error() != ERROR_SUCCESS ? w.error() : ERROR_INVALID_PARAMETER);
}
