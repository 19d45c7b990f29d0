// The registry: one hive read from a UTF-8 text file, kept in memory while a key is open.
// A change is saved to the file at once, unless a key holds the hive's changes back
// (BpRegHoldChanges); then they are saved when the last such key closes, at RegFlushKey or
// when the process ends, so a step of a thousand changes writes the file once.
// Each save is written beside the file and renamed over it, so a reader of the file sees
// either the old hive or the new one, never half of each.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "registry.h"
#include "sti.h"
#include "wide.h"

using briskplat::wide;

namespace {
std::atomic<long> multiple_value_calls{0};
}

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

// "01,ff,7a": two hex digits a byte, comma-separated; empty for no bytes.
bool parse_hex(const std::string& s, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < s.size()) {
        if (i + 2 > s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
        if (i < s.size() && (s[i] != ',' || i + 1 == s.size())) return false;
        if (i < s.size()) ++i;
    }
    return true;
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
    if (line.compare(i, 4, "hex:") == 0) {
        v.type = REG_BINARY;
        return parse_hex(line.substr(i + 4), v.bytes);
    }
    if (line.compare(i, 6, "multi:") == 0) {
        // "multi:" alone is a list of no texts; else quoted texts separated by commas.
        v.type = REG_MULTI_SZ;
        i += 6;
        while (i < line.size()) {
            text.clear();
            if (!quoted(line, i, text)) return false;
            v.strings.push_back(wide(text));
            skip_space(line, i);
            if (i == line.size()) break;
            if (line[i] != ',') return false;
            ++i;
            skip_space(line, i);
            if (i == line.size()) return false;
        }
        return true;
    }
    if (line.compare(i, 13, "unterminated:") == 0) {
        i += 13;
        v.terminated = false;
    }
    if (!quoted(line, i, text)) return false;
    skip_space(line, i);
    v.type = REG_SZ;
    v.text = wide(text);
    return i == line.size();
}

DWORD data_size(const BpValue& v) {
    if (v.type == REG_DWORD) return 4;
    if (v.type == REG_BINARY) return DWORD(v.bytes.size());
    if (v.type == REG_MULTI_SZ) {
        size_t units = 1;  // the empty text that ends the list
        for (const auto& t : v.strings) units += t.size() + 1;
        return DWORD(units * sizeof(WCHAR));
    }
    return DWORD((v.text.size() + (v.terminated ? 1 : 0)) * sizeof(WCHAR));
}

void copy_data(const BpValue& v, uint8_t* data) {
    if (v.type == REG_DWORD) std::memcpy(data, &v.number, 4);
    else if (v.type == REG_BINARY) std::copy(v.bytes.begin(), v.bytes.end(), data);
    else if (v.type == REG_MULTI_SZ) {
        std::u16string all;
        for (const auto& t : v.strings) all += t + u'\0';
        all += u'\0';
        std::memcpy(data, all.data(), all.size() * sizeof(WCHAR));
    } else std::memcpy(data, v.text.c_str(), data_size(v));
}

LONG put_data(const BpValue& v, DWORD* type, uint8_t* data, DWORD* bytes) {
    if (type != nullptr) *type = v.type;
    const DWORD need = data_size(v);
    if (bytes == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const DWORD room = *bytes;
    *bytes = need;
    if (data == nullptr) return ERROR_SUCCESS;
    if (room < need) return ERROR_MORE_DATA;
    copy_data(v, data);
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

std::string value_text(const BpValue& v) {
    if (v.type == REG_DWORD) return "dword:" + std::to_string(v.number);
    if (v.type == REG_BINARY) {
        std::string out = "hex:";
        char two[3];
        for (size_t i = 0; i < v.bytes.size(); ++i) {
            std::snprintf(two, sizeof two, "%02x", v.bytes[i]);
            out += (i == 0 ? "" : ",") + std::string(two);
        }
        return out;
    }
    if (v.type == REG_MULTI_SZ) {
        std::string out = "multi:";
        for (size_t i = 0; i < v.strings.size(); ++i) out += (i == 0 ? "" : ",") + quote(v.strings[i]);
        return out;
    }
    return (v.terminated ? "" : "unterminated:") + quote(v.text);
}

void emit(const BpNode& node, const std::u16string& path, std::string& out) {
    if (node.is_volatile) return;
    if (!path.empty() && (!node.values.empty() || node.children.empty() || !node.sddl.empty())) {
        out += "[" + briskplat::utf8(path.c_str()) + "]\n";
        if (!node.sddl.empty()) out += "@security = " + quote(node.sddl) + "\n";
        for (const auto& v : node.values) out += quote(v.name) + " = " + value_text(v) + "\n";
    }
    for (const auto& c : node.children) emit(*c, path.empty() ? c->name : path + u"\\" + c->name, out);
}

// Notes the file as it is now, so that a later change by another process is told apart.
void mark_seen(BpHive& hive) {
    if (stat(hive.file.c_str(), &hive.seen) != 0) hive.seen = {};
}

bool changed_since_seen(const BpHive& hive) {
    struct stat now {};
    if (stat(hive.file.c_str(), &now) != 0) return false;
    const struct stat& was = hive.seen;
    return now.st_dev != was.st_dev || now.st_ino != was.st_ino || now.st_size != was.st_size ||
           now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec;
}

bool holds_volatile(const BpNode& node) {
    if (node.is_volatile) return true;
    for (const auto& c : node.children)
        if (holds_volatile(*c)) return true;
    return false;
}

LONG save(BpHive& hive) {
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
    mark_seen(hive);
    hive.dirty = false;
    return ERROR_SUCCESS;
}

// Every hive of the process, so that changes still held when it ends reach their files.
struct LiveHives {
    std::mutex lock;
    std::vector<std::weak_ptr<BpHive>> hives;
    ~LiveHives();
};

std::atomic<bool> process_ending{false};

LiveHives& live_hives() {
    static LiveHives live;
    return live;
}

LiveHives::~LiveHives() {
    process_ending = true;
    std::lock_guard<std::mutex> hold(lock);
    for (auto& w : hives)
        if (auto h = w.lock()) {
            std::lock_guard<std::mutex> hold_hive(h->lock);
            if (h->dirty) save(*h);
        }
}

void register_live(const std::shared_ptr<BpHive>& hive) {
    if (process_ending) return;
    LiveHives& live = live_hives();
    std::lock_guard<std::mutex> hold(live.lock);
    live.hives.erase(std::remove_if(live.hives.begin(), live.hives.end(),
                                    [](const std::weak_ptr<BpHive>& w) { return w.expired(); }),
                     live.hives.end());
    live.hives.push_back(hive);
}

// Before a hive's file is read again in this process, changes another hive of the same
// file still holds are saved, so the reader sees them.
void flush_same_file(const std::string& file) {
    if (process_ending) return;
    std::vector<std::shared_ptr<BpHive>> same;
    {
        LiveHives& live = live_hives();
        std::lock_guard<std::mutex> hold(live.lock);
        for (auto& w : live.hives)
            if (auto h = w.lock())
                if (h->file == file) same.push_back(h);
    }
    for (auto& h : same) {
        std::lock_guard<std::mutex> hold(h->lock);
        if (h->dirty) save(*h);
    }
}

// HKEY_LOCAL_MACHINE is the machine's hive file ("hive" below its drive root, README.md),
// opened on first use and kept for the process until BpRegReloadMachineHive takes a newer
// file; a machine without one has an empty hive that takes no writes. Other keys are themselves.
struct MachineHives {
    std::mutex lock;
    std::vector<std::pair<std::string, std::unique_ptr<BpKey>>> opened;  // freed at exit
    std::vector<std::unique_ptr<BpKey>> replaced;  // roots other threads may still be using
};

MachineHives& machine_hives() {
    static MachineHives hives;
    return hives;
}

std::string machine_hive_file() {
    return briskplat::machine_folder("hive", "Windows\\System32\\config\\SOFTWARE").value_or("");
}

HKEY resolve_machine();

// HKEY_CLASSES_ROOT is a key of the machine hive; one handle is kept for each machine root
// the process has had, as the roots themselves are.
HKEY resolve_classes() {
    const HKEY machine = resolve_machine();
    static std::mutex lock;
    // Never freed: another thread may be in a call on an older one.
    static std::vector<std::pair<HKEY, std::unique_ptr<BpKey>>> classes;
    std::lock_guard<std::mutex> hold_classes(lock);
    std::lock_guard<std::mutex> hold(machine->hive->lock);
    for (auto it = classes.rbegin(); it != classes.rend(); ++it)
        if (it->first == machine && !it->second->node->deleted) return it->second.get();
    BpNode* node = machine->node->child(u"SOFTWARE", true)->child(u"Classes", true);
    classes.emplace_back(machine, std::unique_ptr<BpKey>(new BpKey{machine->hive, node, KEY_ALL_ACCESS}));
    return classes.back().second.get();
}

// HKEY_CURRENT_USER: one root for each profile hive the process has had, never freed, as
// the machine's are.
HKEY resolve_current_user() {
    static std::mutex lock;
    static std::vector<std::pair<std::string, std::unique_ptr<BpKey>>> users;
    WCHAR profile[1024];
    if (BpGetUserProfileDirectory(profile, 1024) == 0) return nullptr;
    const std::string file = briskplat::utf8(profile);
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& u : users)
        if (u.first == file) return u.second.get();
    HKEY root = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS || root == nullptr) return nullptr;
    users.emplace_back(file, std::unique_ptr<BpKey>(root));
    return root;
}

HKEY resolve(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return resolve_classes();
    if (key == HKEY_CURRENT_USER) return resolve_current_user();
    if (key != HKEY_LOCAL_MACHINE) return key;
    return resolve_machine();
}

HKEY resolve_machine() {
    MachineHives& h = machine_hives();
    const std::string file = machine_hive_file();
    std::lock_guard<std::mutex> hold(h.lock);
    for (const auto& o : h.opened)
        if (o.first == file) return o.second.get();
    HKEY root = nullptr;
    if (file.empty() || BpRegOpenHive(file.c_str(), &root) != ERROR_SUCCESS) {
        auto hive = std::make_shared<BpHive>();
        root = new BpKey{hive, &hive->root, KEY_ALL_ACCESS};
    }
    h.opened.emplace_back(file, std::unique_ptr<BpKey>(root));
    return root;
}

// Write access beyond reading: by the key's access list where one applies, else for the
// Administrators group, or for the user in his own hive. The hive's lock is held.
bool may_open(const BpHive& hive, const BpNode& node, uint32_t sam) {
    const int listed = briskplat::listed_access(node, sam);
    if (listed >= 0) return listed == 1;
    return (sam & ~KEY_READ) == 0 || hive.users_own || BpThreadIsAdministrator();
}

// Deleting a key takes DELETE on it and on every key below it, by their access lists.
bool may_delete(const BpNode& node) {
    if (briskplat::listed_access(node, 0x00010000u) == 0) return false;
    for (const auto& c : node.children)
        if (!may_delete(*c)) return false;
    return true;
}

bool may_write(HKEY key) { return (key->sam & KEY_SET_VALUE) != 0; }

// The layer refuses a batch beyond a megabyte, as Windows does.
constexpr uint64_t multiple_values_limit = 1u << 20;

// Each value of a batch starts on a 4-byte boundary, so its units and words are aligned.
uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

void mark_deleted(BpNode& node) {
    node.deleted = true;
    for (auto& c : node.children) mark_deleted(*c);
}

// Removes subkey of key; a tree only when whole is set. The removed nodes stay alive in the
// hive, marked deleted, because handles opened on them still point at them.
LONG delete_key(HKEY key, const WCHAR* subkey, bool whole) {
    key = resolve(key);
    if (key == nullptr || subkey == nullptr) return ERROR_INVALID_PARAMETER;
    const auto parts = split_path(subkey);
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    if (!may_write(key)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    BpNode* parent = key->node;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = parent->child(parts[i], false);
        if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    auto& siblings = parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (BpWcsICmp((*it)->name.c_str(), parts.back().c_str()) != 0) continue;
        if (!whole && !(*it)->children.empty()) return ERROR_ACCESS_DENIED;
        if (!may_delete(**it)) return ERROR_ACCESS_DENIED;
        const bool was_volatile = (*it)->is_volatile;
        mark_deleted(**it);
        key->hive->removed.push_back(std::move(*it));
        siblings.erase(it);
        return was_volatile ? ERROR_SUCCESS : briskplat::commit_change(*key->hive);
    }
    return ERROR_FILE_NOT_FOUND;
}

void clone_into(const BpNode& from, BpNode& to) {
    to.values = from.values;
    for (const auto& c : from.children) {
        to.children.push_back(std::make_unique<BpNode>());
        to.children.back()->name = c->name;
        to.children.back()->parent = &to;
        clone_into(*c, *to.children.back());
    }
}

// Values and subkeys of from go into to: a value of the same name is replaced, a subkey of
// the same name is merged. Copies are lasting keys unless they land under a volatile one.
void merge_into(const BpNode& from, BpNode& to) {
    for (const auto& v : from.values) {
        bool replaced = false;
        for (auto& old : to.values)
            if (BpWcsICmp(old.name.c_str(), v.name.c_str()) == 0) old = v, replaced = true;
        if (!replaced) to.values.push_back(v);
    }
    for (const auto& c : from.children) {
        BpNode* into = to.child(c->name, false);
        if (into == nullptr) {
            into = to.child(c->name, true);
            into->is_volatile = to.is_volatile;
        }
        merge_into(*c, *into);
    }
}

}  // namespace

BpHive::~BpHive() {
    // The last key of the hive is gone: what it still holds goes to the file.
    if (dirty && !file.empty()) save(*this);
}

namespace briskplat {

HKEY resolve_key(HKEY key) { return resolve(key); }

HKEY new_key(const std::shared_ptr<BpHive>& hive, BpNode* node, uint32_t sam) {
    return new BpKey{hive, node, sam};
}

LONG commit_change(BpHive& hive) {
    if (hive.file.empty()) return ERROR_ACCESS_DENIED;  // a machine without a hive takes no writes
    if (hive.holds > 0 && !process_ending) {
        hive.dirty = true;
        return ERROR_SUCCESS;
    }
    return save(hive);
}

LONG open_users_hive(const char* file, HKEY* root) {
    const LONG e = BpRegOpenHive(file, root);
    if (e == ERROR_SUCCESS) (*root)->hive->users_own = true;
    return e;
}

}  // namespace briskplat

extern "C" {

LONG BpRegOpenHive(const char* file, HKEY* root) {
    *root = nullptr;
    flush_same_file(file);
    std::ifstream in(file, std::ios::binary);
    if (!in) return ERROR_FILE_NOT_FOUND;
    auto hive = std::make_shared<BpHive>();
    hive->file = file;
    mark_seen(*hive);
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
        if (line[0] == '@') {
            // The key's security descriptor: "@security = "O:..D:..""; once a key.
            size_t at = line.find('=');
            std::string sddl;
            if (line.compare(0, 9, "@security") != 0 || at == std::string::npos || cur == &hive->root ||
                !cur->sddl.empty())
                return ERROR_INVALID_PARAMETER;
            ++at;
            skip_space(line, at);
            if (!quoted(line, at, sddl) || at != line.size() || !briskplat::valid_key_sddl(wide(sddl)))
                return ERROR_INVALID_PARAMETER;
            cur->sddl = wide(sddl);
            continue;
        }
        BpValue v;
        if (!parse_value(line, v)) return ERROR_INVALID_PARAMETER;
        bool replaced = false;
        for (auto& old : cur->values)
            if (BpWcsICmp(old.name.c_str(), v.name.c_str()) == 0) old = v, replaced = true;
        if (!replaced) cur->values.push_back(v);
    }
    *root = briskplat::new_key(hive, &hive->root, KEY_ALL_ACCESS);
    register_live(hive);
    return ERROR_SUCCESS;
}

LONG BpRegReloadMachineHive(void) {
    const HKEY current = resolve(HKEY_LOCAL_MACHINE);
    MachineHives& h = machine_hives();
    const std::string file = machine_hive_file();
    if (file.empty()) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> hold(current->hive->lock);
        if (current->hive->file == file && !changed_since_seen(*current->hive)) return ERROR_SUCCESS;
        // Volatile keys and changes not yet saved would be lost with the old hive.
        if (holds_volatile(current->hive->root) || current->hive->dirty) return ERROR_SUCCESS;
    }
    HKEY root = nullptr;
    const LONG e = BpRegOpenHive(file.c_str(), &root);
    if (e != ERROR_SUCCESS) return e;
    std::lock_guard<std::mutex> hold(h.lock);
    for (auto& o : h.opened)
        if (o.first == file) {
            h.replaced.push_back(std::move(o.second));
            o.second.reset(root);
            return ERROR_SUCCESS;
        }
    h.opened.emplace_back(file, std::unique_ptr<BpKey>(root));
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY key, const WCHAR* subkey, uint32_t sam, HKEY* out) {
    key = resolve(key);
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    BpNode* node = key->node;
    for (const auto& part : split_path(subkey != nullptr ? std::u16string(subkey) : std::u16string())) {
        node = node->child(part, false);
        if (node == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    if (!may_open(*key->hive, *node, sam)) return ERROR_ACCESS_DENIED;
    *out = briskplat::new_key(key->hive, node, sam);
    return ERROR_SUCCESS;
}

LONG RegConnectRegistryW(const WCHAR* machine, HKEY key, HKEY* out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (key != HKEY_LOCAL_MACHINE && key != HKEY_CURRENT_USER) return ERROR_INVALID_HANDLE;
    if (machine != nullptr && machine[0] == u'\\' && machine[1] == u'\\') machine += 2;
    if (machine != nullptr && machine[0] != 0) {
        WCHAR self[256];
        DWORD len = 256;
        if (!GetComputerNameW(self, &len) || BpWcsICmp(self, machine) != 0) return ERROR_BAD_NETPATH;
    }
    *out = key;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    LONG saved = ERROR_SUCCESS;
    if (key->holds) {
        std::lock_guard<std::mutex> hold(key->hive->lock);
        if (--key->hive->holds == 0 && key->hive->dirty) saved = save(*key->hive);
    }
    delete key;
    return saved;
}

LONG BpRegHoldChanges(HKEY key) {
    // The machine's own root is never closed: it cannot hold changes back.
    if (key == nullptr || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (!key->holds) {
        key->holds = true;
        ++key->hive->holds;
    }
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
    key = resolve(key);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    return key->hive->dirty ? save(*key->hive) : ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* type, uint8_t* data, DWORD* bytes) {
    key = resolve(key);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if ((key->sam & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    for (const auto& v : key->node->values)
        if (BpWcsICmp(v.name.c_str(), name) == 0) return put_data(v, type, data, bytes);
    return ERROR_FILE_NOT_FOUND;
}

LONG RegQueryInfoKeyW(HKEY key, DWORD* subkeys, DWORD* values) {
    key = resolve(key);
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (subkeys != nullptr) *subkeys = DWORD(key->node->children.size());
    if (values != nullptr) *values = DWORD(key->node->values.size());
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_len, DWORD* type, uint8_t* data,
                   DWORD* bytes) {
    key = resolve(key);
    if (key == nullptr || name_len == nullptr) return ERROR_INVALID_PARAMETER;
    if ((key->sam & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    if (index >= key->node->values.size()) return ERROR_NO_MORE_ITEMS;
    const BpValue& v = key->node->values[index];
    if (!briskplat::put_text(v.name, name, name_len)) return ERROR_MORE_DATA;
    return put_data(v, type, data, bytes);
}

LONG BpRegCreateKeyEx(HKEY key, const WCHAR* subkey, DWORD options, uint32_t sam, HKEY* out) {
    key = resolve(key);
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (key == nullptr || subkey == nullptr || (options & ~REG_OPTION_VOLATILE) != 0) return ERROR_INVALID_PARAMETER;
    const bool make_volatile = (options & REG_OPTION_VOLATILE) != 0;
    const auto parts = split_path(subkey);
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    BpNode* node = key->node;
    bool made = false;
    for (const auto& part : parts) {
        BpNode* next = node->child(part, false);
        if (next == nullptr) {
            if ((key->sam & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
            // The first key made needs its parent's leave to make subkeys by the parent's
            // access list, else the plain rule for the access asked.
            if (!made) {
                const int listed = briskplat::listed_access(*node, KEY_CREATE_SUB_KEY);
                if (listed == 0 || (listed < 0 && !may_open(*key->hive, *node, sam))) return ERROR_ACCESS_DENIED;
            }
            // A lasting key under one that goes with the session would vanish unsaved.
            if (node->is_volatile && !make_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
            next = node->child(part, true);
            next->is_volatile = make_volatile;
            made = true;
        }
        node = next;
    }
    if (!made && !may_open(*key->hive, *node, sam)) return ERROR_ACCESS_DENIED;
    if (made && !make_volatile) {
        const LONG saved = briskplat::commit_change(*key->hive);
        if (saved != ERROR_SUCCESS) return saved;
    }
    *out = briskplat::new_key(key->hive, node, sam);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, const WCHAR* subkey, uint32_t sam, HKEY* out) {
    return BpRegCreateKeyEx(key, subkey, REG_OPTION_NON_VOLATILE, sam, out);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_len) {
    key = resolve(key);
    if (key == nullptr || name_len == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    if (index >= key->node->children.size()) return ERROR_NO_MORE_ITEMS;
    if (!briskplat::put_text(key->node->children[index]->name, name, name_len)) return ERROR_MORE_DATA;
    return ERROR_SUCCESS;
}

LONG RegQueryMultipleValuesW(HKEY key, VALENTW* list, DWORD count, WCHAR* buffer, DWORD* total_bytes) {
    key = resolve(key);
    multiple_value_calls.fetch_add(1);
    if (key == nullptr || total_bytes == nullptr || (list == nullptr && count != 0)) return ERROR_INVALID_PARAMETER;
    if ((key->sam & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    std::vector<const BpValue*> found(count, nullptr);
    uint64_t need = 0;
    for (DWORD i = 0; i < count; ++i) {
        found[i] = key->node->value(list[i].ve_valuename);
        if (found[i] != nullptr) need = align4(need) + data_size(*found[i]);
    }
    if (need > multiple_values_limit) return ERROR_TRANSFER_TOO_LONG;
    const DWORD room = *total_bytes;
    *total_bytes = DWORD(need);
    if (buffer == nullptr || room < need) return ERROR_MORE_DATA;
    auto* base = reinterpret_cast<uint8_t*>(buffer);
    uint64_t at = 0;
    for (DWORD i = 0; i < count; ++i) {
        VALENTW& e = list[i];
        if (found[i] == nullptr) {
            e.ve_valuelen = 0;
            e.ve_valueptr = 0;
            e.ve_type = REG_NONE;
            continue;
        }
        at = align4(at);
        copy_data(*found[i], base + at);
        e.ve_valuelen = data_size(*found[i]);
        e.ve_valueptr = reinterpret_cast<uintptr_t>(base + at);
        e.ve_type = found[i]->type;
        at += e.ve_valuelen;
    }
    return ERROR_SUCCESS;
}

long BpRegQueryMultipleValuesCalls(void) { return multiple_value_calls.load(); }

LONG RegDeleteKeyW(HKEY key, const WCHAR* subkey) { return delete_key(key, subkey, false); }

LONG SHDeleteKeyW(HKEY key, const WCHAR* subkey) { return delete_key(key, subkey, true); }

LONG SHCopyKeyW(HKEY source, const WCHAR* subkey, HKEY target, DWORD reserved) {
    source = resolve(source);
    target = resolve(target);
    if (source == nullptr || target == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
    if ((target->sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != (KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    // Copied out under the source's lock, then merged under the target's: the two keys may
    // be of one hive, whose lock is not recursive.
    BpNode copy;
    {
        std::lock_guard<std::mutex> hold(source->hive->lock);
        if (source->node->deleted) return ERROR_KEY_DELETED;
        const BpNode* from = source->node;
        for (const auto& part : split_path(subkey != nullptr ? std::u16string(subkey) : std::u16string())) {
            from = const_cast<BpNode*>(from)->child(part, false);
            if (from == nullptr) return ERROR_FILE_NOT_FOUND;
        }
        clone_into(*from, copy);
    }
    std::lock_guard<std::mutex> hold(target->hive->lock);
    if (target->node->deleted) return ERROR_KEY_DELETED;
    merge_into(copy, *target->node);
    return briskplat::commit_change(*target->hive);
}

// The UTF-16 units of a value's bytes, which the caller may hand over at any alignment.
static std::u16string units_of(const uint8_t* data, DWORD bytes) {
    std::u16string units(bytes / sizeof(WCHAR), u'\0');
    if (!units.empty()) std::memcpy(&units[0], data, units.size() * sizeof(WCHAR));
    return units;
}

LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD type, const uint8_t* data, DWORD bytes) {
    key = resolve(key);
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
        v.text = units_of(data, bytes);
        // The text ends at the first zero unit; data without one is kept unterminated, as
        // Windows keeps it, and read back without a terminator.
        const size_t end = v.text.find(u'\0');
        v.terminated = end != std::u16string::npos;
        if (v.terminated) v.text.resize(end);
    } else if (type == REG_BINARY) {
        v.bytes.assign(data, data + bytes);
    } else if (type == REG_MULTI_SZ) {
        if (bytes % sizeof(WCHAR) != 0) return ERROR_INVALID_PARAMETER;
        // Texts each ended by a zero unit, then one more; empty texts inside the list are
        // kept (the restart's rename list has them), and a last text without its zero
        // unit still counts.
        std::u16string all = units_of(data, bytes);
        if (!all.empty() && all.back() == u'\0') all.pop_back();
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find(u'\0', at);
            if (end == std::u16string::npos) end = all.size();
            v.strings.push_back(all.substr(at, end - at));
            at = end + 1;
        }
    } else {
        return ERROR_NOT_SUPPORTED;
    }
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    auto& values = key->node->values;
    bool replaced = false;
    for (auto& old : values)
        if (BpWcsICmp(old.name.c_str(), v.name.c_str()) == 0) {
            v.name = old.name;
            old = v;
            replaced = true;
        }
    if (!replaced) values.push_back(v);
    return briskplat::commit_change(*key->hive);
}

LONG RegDeleteValueW(HKEY key, const WCHAR* name) {
    key = resolve(key);
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    if (!may_write(key)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(key->hive->lock);
    if (key->node->deleted) return ERROR_KEY_DELETED;
    auto& values = key->node->values;
    for (auto it = values.begin(); it != values.end(); ++it)
        if (BpWcsICmp(it->name.c_str(), name) == 0) {
            values.erase(it);
            return briskplat::commit_change(*key->hive);
        }
    return ERROR_FILE_NOT_FOUND;
}

}  // extern "C"
