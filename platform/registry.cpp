// The registry: one hive read from a UTF-8 text file, kept in memory while a key is open.
// Every write is saved to the file at once (written beside it and renamed over it), so a
// reader of the file sees either the old hive or the new one, never half of each.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "briskplat.h"
#include "wide.h"

using briskplat::wide;

struct BpValue {
    std::u16string name;
    DWORD type = REG_SZ;
    std::u16string text;
    uint32_t number = 0;
};

struct BpNode {
    std::u16string name;
    std::vector<std::unique_ptr<BpNode>> children;  // insertion order
    std::vector<BpValue> values;                    // insertion order

    BpNode* child(const std::u16string& n, bool make) {
        for (auto& c : children)
            if (BpWcsICmp(c->name.c_str(), n.c_str()) == 0) return c.get();
        if (!make) return nullptr;
        children.push_back(std::make_unique<BpNode>());
        children.back()->name = n;
        return children.back().get();
    }
};

struct BpHive {
    BpNode root;
    std::string file;
    std::mutex lock;  // over every write and the save that follows it
};

struct BpKey {
    std::shared_ptr<BpHive> hive;  // keeps the whole tree alive
    BpNode* node;
    uint32_t sam;
};

namespace {

std::vector<std::u16string> split_path(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (char16_t c : path) {
        if (c == u'\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// A quoted text with \" and \\ escapes starting at s[i]; i ends past the closing quote.
bool quoted(const std::string& s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) out += s[++i];
        else if (s[i] == '"') return ++i, true;
        else out += s[i];
    }
    return false;
}

void skip_space(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

bool parse_value(const std::string& line, BpValue& v) {
    size_t i = 0;
    std::string name, text;
    if (!quoted(line, i, name)) return false;
    skip_space(line, i);
    if (i >= line.size() || line[i] != '=') return false;
    ++i;
    skip_space(line, i);
    v.name = wide(name);
    if (line.compare(i, 6, "dword:") == 0) {
        const std::string digits = line.substr(i + 6);
        if (digits.empty() || digits.size() > 10) return false;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
        if (*end != 0 || n > 0xFFFFFFFFull) return false;
        v.type = REG_DWORD;
        v.number = uint32_t(n);
        return true;
    }
    if (!quoted(line, i, text)) return false;
    skip_space(line, i);
    v.type = REG_SZ;
    v.text = wide(text);
    return i == line.size();
}

LONG put_data(const BpValue& v, DWORD* type, uint8_t* data, DWORD* bytes) {
    if (type != nullptr) *type = v.type;
    const DWORD need = v.type == REG_DWORD ? 4 : DWORD((v.text.size() + 1) * sizeof(WCHAR));
    if (bytes == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const DWORD room = *bytes;
    *bytes = need;
    if (data == nullptr) return ERROR_SUCCESS;
    if (room < need) return ERROR_MORE_DATA;
    if (v.type == REG_DWORD) std::memcpy(data, &v.number, 4);
    else std::memcpy(data, v.text.c_str(), need);
    return ERROR_SUCCESS;
}

// The text form of README.md: a key's section when it has values or no subkeys, so an
// empty key survives a save and reading the file again gives the same tree.
std::string quote(const std::u16string& text) {
    std::string out = "\"";
    for (char c : briskplat::utf8(text.c_str())) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void emit(const BpNode& node, const std::u16string& path, std::string& out) {
    if (!path.empty() && (!node.values.empty() || node.children.empty())) {
        out += "[" + briskplat::utf8(path.c_str()) + "]\n";
        for (const auto& v : node.values) {
            out += quote(v.name) + " = ";
            out += v.type == REG_DWORD ? "dword:" + std::to_string(v.number) : quote(v.text);
            out += "\n";
        }
    }
    for (const auto& c : node.children) emit(*c, path.empty() ? c->name : path + u"\\" + c->name, out);
}

LONG save(const BpHive& hive) {
    std::string text;
    emit(hive.root, u"", text);
    const std::string temp = hive.file + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(text.data(), std::streamsize(text.size())) || !out.flush()) {
            std::remove(temp.c_str());
            return ERROR_ACCESS_DENIED;
        }
    }
    if (std::rename(temp.c_str(), hive.file.c_str()) != 0) {
        std::remove(temp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

bool may_write(HKEY key) { return (key->sam & KEY_SET_VALUE) != 0; }

}  // namespace

extern "C" {

LONG BpRegOpenHive(const char* file, HKEY* root) {
    *root = nullptr;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ERROR_FILE_NOT_FOUND;
    auto hive = std::make_shared<BpHive>();
    hive->file = file;
    BpNode* cur = &hive->root;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t i = 0;
        skip_space(line, i);
        line.erase(0, i);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return ERROR_INVALID_PARAMETER;
            cur = &hive->root;
            for (const auto& part : split_path(wide(line.substr(1, line.size() - 2)))) cur = cur->child(part, true);
            continue;
        }
        BpValue v;
        if (!parse_value(line, v)) return ERROR_INVALID_PARAMETER;
        bool replaced = false;
        for (auto& old : cur->values)
            if (BpWcsICmp(old.name.c_str(), v.name.c_str()) == 0) old = v, replaced = true;
        if (!replaced) cur->values.push_back(v);
    }
    *root = new BpKey{hive, &hive->root, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY key, const WCHAR* subkey, uint32_t sam, HKEY* out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    if ((sam & ~KEY_READ) != 0 && !BpThreadIsAdministrator()) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    BpNode* node = key->node;
    for (const auto& part : split_path(subkey != nullptr ? std::u16string(subkey) : std::u16string())) {
        node = node->child(part, false);
        if (node == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    *out = new BpKey{key->hive, node, sam};
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    delete key;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* type, uint8_t* data, DWORD* bytes) {
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    for (const auto& v : key->node->values)
        if (BpWcsICmp(v.name.c_str(), name) == 0) return put_data(v, type, data, bytes);
    return ERROR_FILE_NOT_FOUND;
}

LONG RegQueryInfoKeyW(HKEY key, DWORD* subkeys, DWORD* values) {
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (subkeys != nullptr) *subkeys = DWORD(key->node->children.size());
    if (values != nullptr) *values = DWORD(key->node->values.size());
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_len, DWORD* type, uint8_t* data,
                   DWORD* bytes) {
    if (key == nullptr || name_len == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (index >= key->node->values.size()) return ERROR_NO_MORE_ITEMS;
    const BpValue& v = key->node->values[index];
    if (!briskplat::put_text(v.name, name, name_len)) return ERROR_MORE_DATA;
    return put_data(v, type, data, bytes);
}

LONG RegCreateKeyExW(HKEY key, const WCHAR* subkey, uint32_t sam, HKEY* out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (key == nullptr || subkey == nullptr) return ERROR_INVALID_PARAMETER;
    if ((sam & ~KEY_READ) != 0 && !BpThreadIsAdministrator()) return ERROR_ACCESS_DENIED;
    const auto parts = split_path(subkey);
    std::lock_guard<std::mutex> hold(key->hive->lock);
    BpNode* node = key->node;
    bool made = false;
    for (const auto& part : parts) {
        BpNode* next = node->child(part, false);
        if (next == nullptr) {
            if ((key->sam & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
            next = node->child(part, true);
            made = true;
        }
        node = next;
    }
    if (made) {
        const LONG saved = save(*key->hive);
        if (saved != ERROR_SUCCESS) return saved;
    }
    *out = new BpKey{key->hive, node, sam};
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD type, const uint8_t* data, DWORD bytes) {
    if (key == nullptr || (data == nullptr && bytes != 0)) return ERROR_INVALID_PARAMETER;
    if (!may_write(key)) return ERROR_ACCESS_DENIED;
    BpValue v;
    v.name = name != nullptr ? name : u"";
    v.type = type;
    if (type == REG_DWORD) {
        if (bytes != 4) return ERROR_INVALID_PARAMETER;
        std::memcpy(&v.number, data, 4);
    } else if (type == REG_SZ) {
        if (bytes % sizeof(WCHAR) != 0) return ERROR_INVALID_PARAMETER;
        v.text.assign(reinterpret_cast<const char16_t*>(data), bytes / sizeof(WCHAR));
        // The stored size counts the terminator; the text ends at the first one.
        const size_t end = v.text.find(u'\0');
        if (end != std::u16string::npos) v.text.resize(end);
    } else {
        return ERROR_NOT_SUPPORTED;
    }
    std::lock_guard<std::mutex> hold(key->hive->lock);
    auto& values = key->node->values;
    bool replaced = false;
    for (auto& old : values)
        if (BpWcsICmp(old.name.c_str(), v.name.c_str()) == 0) {
            v.name = old.name;
            old = v;
            replaced = true;
        }
    if (!replaced) values.push_back(v);
    return save(*key->hive);
}

LONG RegDeleteValueW(HKEY key, const WCHAR* name) {
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    if (!may_write(key)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    auto& values = key->node->values;
    for (auto it = values.begin(); it != values.end(); ++it)
        if (BpWcsICmp(it->name.c_str(), name) == 0) {
            values.erase(it);
            return save(*key->hive);
        }
    return ERROR_FILE_NOT_FOUND;
}

}  // extern "C"
