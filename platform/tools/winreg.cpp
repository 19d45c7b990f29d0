// winreg: a hive file looked at and changed through briskplat's registry calls.
//
//   winreg dump HIVE                          every key and value, in the hive's text form
//   winreg query HIVE KEY NAME                the value's type and data
//   winreg set [-a ACCOUNTS -u SID] HIVE KEY NAME sz|dword|hex DATA
//
// A write needs an Administrators identity, as any write through the layer does: -a loads
// an accounts file and -u takes one of its SIDs. hex data is "01,ff" (empty for no bytes).
// Exit status 0, 1 for a failed call (its Win32 code on the error output), 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "briskplat.h"

namespace {

// Measures first and then converts; the capacity of size() + 1 counts the terminator's place,
// which the string already holds.
std::u16string wide(const char* s) {
    std::u16string out(BpUtf8ToWide(s, nullptr, 0), u'\0');
    BpUtf8ToWide(s, out.data(), out.size() + 1);
    return out;
}

std::string utf8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

int failed(const char* what, LONG code) {
    std::fprintf(stderr, "winreg: %s failed: %ld\n", what, long(code));
    return 1;
}

// Chooses the form by type and by size: a REG_DWORD that is not four bytes long falls through to
// the hex form at the end, so its bytes can still be seen.
std::string data_text(DWORD type, const std::vector<uint8_t>& data) {
    if (type == REG_DWORD && data.size() == 4) {
        uint32_t n = 0;
        std::memcpy(&n, data.data(), 4);
        return "REG_DWORD " + std::to_string(n);
    }
    if (type == REG_SZ) {
        std::u16string text;
        // Joins the units low byte first, so 41 00 becomes 0x0041; an odd byte at the end is left
        // out.
        for (size_t i = 0; i + 1 < data.size(); i += 2) text += char16_t(data[i] | data[i + 1] << 8);
        // Whether the stored data ended with a null is part of the output, since a REG_SZ can be
        // written without one.
        const bool terminated = !text.empty() && text.back() == 0;
        if (terminated) text.pop_back();
        return std::string(terminated ? "REG_SZ " : "REG_SZ (unterminated) ") + utf8(text.c_str());
    }
    std::string out = "REG_BINARY ";
    char two[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02x" : ",%02x", data[i]);
        out += two;
    }
    return out;
}

// Asks for the size, then for the data. An empty value is finished after the first call, which has
// already set the type; an empty vector's pointer may be null and would only ask for the size
// again.
LONG read_value(HKEY key, const WCHAR* name, DWORD& type, std::vector<uint8_t>& data) {
    DWORD bytes = 0;
    LONG r = RegQueryValueExW(key, name, &type, nullptr, &bytes);
    if (r != ERROR_SUCCESS) return r;
    data.resize(bytes);
    return bytes == 0 ? ERROR_SUCCESS : RegQueryValueExW(key, name, &type, data.data(), &bytes);
}

void dump(HKEY key, const std::string& path) {
    WCHAR name[520];
    // There is no count to go by: the first call that fails ends the loop, and the subkey loop
    // below works the same way.
    for (DWORD i = 0;; ++i) {
        DWORD len = 520;
        if (RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // The heading waits for the first value, so a key that has only subkeys prints no line of
        // its own.
        if (i == 0) std::printf("[%s]\n", path.c_str());
        DWORD type = 0;
        std::vector<uint8_t> data;
        if (read_value(key, name, type, data) == ERROR_SUCCESS)
            std::printf("\"%s\" %s\n", utf8(name).c_str(), data_text(type, data).c_str());
    }
    for (DWORD i = 0;; ++i) {
        DWORD len = 520;
        if (RegEnumKeyExW(key, i, name, &len) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        dump(sub, path.empty() ? utf8(name) : path + "\\" + utf8(name));
        RegCloseKey(sub);
    }
}

// Appends to data, so the caller passes an empty vector. False means a bad type word or bad data,
// which main answers with the usage text.
bool parse_data(const char* type, const char* text, DWORD& reg_type, std::vector<uint8_t>& data) {
    if (std::strcmp(type, "sz") == 0) {
        reg_type = REG_SZ;
        const std::u16string w = wide(text);
        // Units go in low byte first and two zero bytes end the text: "A" becomes 41 00 00 00.
        for (char16_t c : w) data.insert(data.end(), {uint8_t(c), uint8_t(c >> 8)});
        data.insert(data.end(), {0, 0});
        return true;
    }
    char* end = nullptr;
    if (std::strcmp(type, "dword") == 0) {
        // Base 0 takes decimal, 0x for hex and a leading 0 for octal, so 010 is 8.
        const unsigned long long n = std::strtoull(text, &end, 0);
        if (*text == 0 || *end != 0 || n > 0xFFFFFFFFull) return false;
        reg_type = REG_DWORD;
        // Low byte first: 258, which is 0x102, is stored as 02 01 00 00.
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(n >> (8 * i)));
        return true;
    }
    if (std::strcmp(type, "hex") == 0) {
        reg_type = REG_BINARY;
        for (const char* p = text; *p != 0;) {
            const unsigned long b = std::strtoul(p, &end, 16);
            // Each byte must take exactly two characters and be followed by a comma or the end, so
            // "1,ff" is refused and "01,ff" gives two bytes.
            if (end != p + 2 || b > 0xFF || (*end != 0 && *end != ',')) return false;
            data.push_back(uint8_t(b));
            p = *end == ',' ? end + 1 : end;
        }
        return true;
    }
    return false;
}

int usage() {
    std::fprintf(stderr, "usage: winreg dump HIVE | query HIVE KEY NAME | set [-a ACCOUNTS -u SID] HIVE KEY NAME sz|dword|hex DATA\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    std::vector<const char*> args(argv + 2, argv + argc);
    if (command == "set") {
        // Options are acted on as they are read, so -a has to come before a -u that relies on the
        // accounts it loads. Other commands take no options and treat such words as plain
        // arguments.
        while (args.size() >= 2 && args[0][0] == '-') {
            if (std::strcmp(args[0], "-a") == 0) {
                if (const LONG r = BpLoadAccounts(args[1]); r != ERROR_SUCCESS) return failed("loading the accounts", r);
            } else if (std::strcmp(args[0], "-u") == 0) {
                if (!BpSetThreadIdentity(wide(args[1]).c_str())) return failed("taking the identity", ERROR_INVALID_SID);
            } else {
                return usage();
            }
            args.erase(args.begin(), args.begin() + 2);
        }
    }
    // The number of arguments left after the options; 0 marks an unknown command.
    const size_t need = command == "dump" ? 1 : command == "query" ? 3 : command == "set" ? 5 : 0;
    if (need == 0 || args.size() != need) return usage();
    HKEY root = nullptr;
    if (const LONG r = BpRegOpenHive(args[0], &root); r != ERROR_SUCCESS) return failed("opening the hive", r);
    // Failures from here on are kept in a status instead of returned at once, so that the handles
    // below are closed on the way out.
    int status = 0;
    if (command == "dump") {
        dump(root, "");
    } else {
        HKEY key = nullptr;
        const std::u16string path = wide(args[1]), name = wide(args[2]);
        if (command == "query") {
            DWORD type = 0;
            std::vector<uint8_t> data;
            // A query opens the key and does not create it, so a wrong path is reported as an
            // error and leaves the hive as it was.
            LONG r = RegOpenKeyExW(root, path.c_str(), KEY_READ, &key);
            if (r == ERROR_SUCCESS) r = read_value(key, name.c_str(), type, data);
            if (r == ERROR_SUCCESS) std::printf("%s\n", data_text(type, data).c_str());
            else status = failed("query", r);
        } else {
            DWORD type = 0;
            std::vector<uint8_t> data;
            // Data is parsed before the key is created, so a usage error adds no key. This early
            // return has to close the root itself.
            if (!parse_data(args[3], args[4], type, data)) {
                RegCloseKey(root);
                return usage();
            }
            LONG r = RegCreateKeyExW(root, path.c_str(), KEY_ALL_ACCESS, &key);
            // Runs only when the key was opened, so r holds the first failure of the two calls.
            if (r == ERROR_SUCCESS) r = RegSetValueExW(key, name.c_str(), type, data.data(), DWORD(data.size()));
            if (r != ERROR_SUCCESS) status = failed("set", r);
        }
        if (key != nullptr) RegCloseKey(key);
    }
    RegCloseKey(root);
    return status;
}
