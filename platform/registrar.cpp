// The registrar: reads a library's registration script (its text form is in bpcom.h) into
// a tree of keys, then writes or removes them. Reading comes first and whole, so a script
// it cannot read leaves the registry as it was.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bpcom.h"
#include "wide.h"

namespace {

// The flag decides what each direction does with a key. Installing clears a force_remove key's
// whole tree before making it anew, and deletes a remove key without making it. Uninstalling
// deletes a force_remove tree whole, passes over a remove key, keeps a no_remove key but still
// works through its children, and deletes a plain key only when no subkeys are left in it.
enum class KeyFlag { none, force_remove, no_remove, remove };

struct ScriptValue {
    std::u16string name;  // empty: the key's default value
    bool dword = false;
    std::u16string text;
    uint32_t number = 0;
};

struct ScriptKey {
    std::u16string name;
    KeyFlag flag = KeyFlag::none;
    std::vector<ScriptValue> values;
    std::vector<ScriptKey> children;
};

struct ScriptRoot {
    HKEY root;
    std::vector<ScriptKey> keys;
};

// The quoted mark keeps text apart from syntax: a quoted '{', '=' or 'Delete' is plain text, while
// the same characters without quotes steer the parser.
struct Token {
    std::string text;
    bool quoted = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool same_word(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Words end at a blank or '='; a brace is a token only where it stands alone, so that a
// bare class identifier "{...}" stays one word.
std::optional<std::vector<Token>> tokenize(const std::string& s) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        if (is_blank(s[i])) {
            ++i;
        } else if (s[i] == '=') {
            out.push_back({"=", false});
            ++i;
        } else if (s[i] == '\'') {
            Token t{"", true};
            for (++i;; ++i) {
                if (i >= s.size()) return std::nullopt;  // unclosed quote
                if (s[i] == '\'') {
                    // A doubled quote stands for one quote inside the text, so 'it''s' reads as
                    // it's. The extra step passes the second quote, and the loop's own step then
                    // moves on.
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        t.text += '\'';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                t.text += s[i];
            }
            out.push_back(std::move(t));
        } else {
            // A quote does not end a word that has begun, so s'text' is one word; a value's kind
            // needs a blank before its quoted data.
            const size_t start = i;
            while (i < s.size() && !is_blank(s[i]) && s[i] != '=') ++i;
            out.push_back({s.substr(start, i - start), false});
        }
    }
    return out;
}

// "%MODULE%" and "%%"; any other "%NAME%" is an error the script's author must see.
std::optional<std::string> substitute(const std::string& text, const std::string& module) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // For "a%%b", i is 1 and end is 2, so the name is empty and one '%' is added. A '%'
        // without a partner fails the script, and MODULE is matched by exact case, unlike the
        // script's other words.
        const size_t end = text.find('%', i + 1);
        if (end == std::string::npos) return std::nullopt;
        const std::string name = text.substr(i + 1, end - i - 1);
        if (name.empty()) out += '%';
        else if (name == "MODULE") out += module;
        else return std::nullopt;
        i = end;
    }
    return out;
}

// A recursive descent over the tokens with at_ as its only cursor. There is no backtracking: once
// a method fails, the whole script is refused, so at_ need not be restored.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::string module) : tokens_(std::move(tokens)), module_(std::move(module)) {}

    std::optional<std::vector<ScriptRoot>> script() {
        std::vector<ScriptRoot> roots;
        while (at_ < tokens_.size()) {
            const Token& name = tokens_[at_++];
            ScriptRoot r{};
            if (name.quoted) return std::nullopt;
            if (same_word(name.text, "HKCR") || same_word(name.text, "HKEY_CLASSES_ROOT")) r.root = HKEY_CLASSES_ROOT;
            else if (same_word(name.text, "HKLM") || same_word(name.text, "HKEY_LOCAL_MACHINE")) r.root = HKEY_LOCAL_MACHINE;
            else return std::nullopt;
            if (!brace("{")) return std::nullopt;
            if (!block(r.keys, nullptr)) return std::nullopt;
            roots.push_back(std::move(r));
        }
        return roots;
    }

private:
    // Moves at_ only on a match, so callers can use it to test for an optional '{' or '=' as well
    // as to demand one.
    bool brace(const char* which) {
        if (at_ >= tokens_.size() || tokens_[at_].quoted || tokens_[at_].text != which) return false;
        ++at_;
        return true;
    }

    std::optional<std::u16string> text_token() {
        if (at_ >= tokens_.size()) return std::nullopt;
        const Token& t = tokens_[at_];
        if (!t.quoted && (t.text == "{" || t.text == "}" || t.text == "=")) return std::nullopt;
        ++at_;
        // Substitution comes after tokenizing, so blanks, quotes or braces in the module's path
        // cannot split the text or be taken for syntax.
        auto s = substitute(t.text, module_);
        if (!s) return std::nullopt;
        return briskplat::wide(*s);
    }

    // "s 'text'" or "d 'number'".
    bool value(ScriptValue& v) {
        // Both tokens are checked for here: the kind must be a bare word and the data must be
        // quoted, even for a number.
        if (at_ + 1 >= tokens_.size() || tokens_[at_].quoted || !tokens_[at_ + 1].quoted) return false;
        const std::string kind = tokens_[at_++].text;
        auto data = text_token();
        if (!data) return false;
        if (same_word(kind, "s")) {
            v.text = *data;
            return true;
        }
        if (!same_word(kind, "d")) return false;
        const std::string digits = briskplat::utf8(data->c_str());
        char* end = nullptr;
        // Base 0 lets the prefix choose: '16' and '0x10' both give 16, while '010' is octal and
        // gives 8.
        const unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
        // strtoull accepts a minus sign and wraps, so '-18446744073709551615' would come out as 1
        // and pass the range check; hence the separate test for '-'. Trailing characters and
        // numbers beyond 32 bits are refused too.
        if (digits.empty() || *end != 0 || n > 0xFFFFFFFFull || digits[0] == '-') return false;
        v.dword = true;
        v.number = uint32_t(n);
        return true;
    }

    // Items up to the closing brace; values go to owner (null at a root, which has none).
    bool block(std::vector<ScriptKey>& keys, ScriptKey* owner) {
        for (;;) {
            if (brace("}")) return true;
            if (at_ >= tokens_.size()) return false;
            const Token& t = tokens_[at_];
            if (!t.quoted && same_word(t.text, "val")) {
                ++at_;
                if (owner == nullptr) return false;
                ScriptValue v;
                auto name = text_token();
                // An empty name is refused because it would mean the default value, which a script
                // sets with '=' after the key's name.
                if (!name || name->empty() || !brace("=") || !value(v)) return false;
                v.name = *name;
                owner->values.push_back(std::move(v));
                continue;
            }
            ScriptKey k;
            // Flag words may be repeated, and the last one wins. A key that is itself named like a
            // flag, or "val", has to be quoted.
            for (;;) {
                const Token& f = tokens_[at_];
                if (f.quoted) break;
                if (same_word(f.text, "ForceRemove")) k.flag = KeyFlag::force_remove;
                else if (same_word(f.text, "NoRemove")) k.flag = KeyFlag::no_remove;
                else if (same_word(f.text, "Delete")) k.flag = KeyFlag::remove;
                else break;
                // The check keeps tokens_[at_] in range for the next pass; the first pass is
                // covered by the check at the top of the outer loop.
                if (++at_ >= tokens_.size()) return false;
            }
            auto name = text_token();
            // A key name is one part: a backslash would reach outside the script's tree.
            if (!name || name->empty() || name->find(u'\\') != std::u16string::npos) return false;
            k.name = *name;
            // This value keeps its empty name and so becomes the default. For "K = s 'a' { val N =
            // d '5' }", K ends up with two values, the default and N, and no children.
            if (brace("=")) {
                ScriptValue v;
                if (!value(v)) return false;
                k.values.push_back(std::move(v));
            }
            if (brace("{") && !block(k.children, &k)) return false;
            keys.push_back(std::move(k));
        }
    }

    std::vector<Token> tokens_;
    std::string module_;
    size_t at_ = 0;
};

HRESULT from_win32(LONG e) { return HRESULT_FROM_WIN32(DWORD(e)); }

// Closes the handle on every way out of a scope. Keep it uncopied, since two copies would close
// the same handle twice.
struct Key {
    HKEY k = nullptr;
    ~Key() {
        if (k != nullptr) RegCloseKey(k);
    }
};

HRESULT set_value(HKEY k, const ScriptValue& v) {
    LONG e;
    if (v.dword) {
        uint8_t b[4];
        std::memcpy(b, &v.number, 4);
        e = RegSetValueExW(k, v.name.c_str(), REG_DWORD, b, 4);
    } else {
        // The size counts bytes and includes the terminating zero: "ab" is (2 + 1) * 2 = 6 bytes.
        // Without that zero the registry would store the text as unterminated.
        e = RegSetValueExW(k, v.name.c_str(), REG_SZ, reinterpret_cast<const uint8_t*>(v.text.c_str()),
                           DWORD((v.text.size() + 1) * sizeof(WCHAR)));
    }
    return e == ERROR_SUCCESS ? S_OK : from_win32(e);
}

// Works from the top down, as a child needs its parent's open handle. The first failure stops the
// run, and what was written before it stays.
HRESULT install(HKEY parent, const ScriptKey& key) {
    if (key.flag == KeyFlag::remove || key.flag == KeyFlag::force_remove) {
        const LONG e = SHDeleteKeyW(parent, key.name.c_str());
        // A key that is not there is already in the wanted state, so a first install does not fail
        // here.
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return from_win32(e);
        if (key.flag == KeyFlag::remove) return S_OK;
    }
    Key k;
    const LONG e = RegCreateKeyExW(parent, key.name.c_str(), KEY_ALL_ACCESS, &k.k);
    if (e != ERROR_SUCCESS) return from_win32(e);
    for (const auto& v : key.values)
        if (HRESULT hr = set_value(k.k, v); FAILED(hr)) return hr;
    for (const auto& c : key.children)
        if (HRESULT hr = install(k.k, c); FAILED(hr)) return hr;
    return S_OK;
}

// Works from the bottom up, because RegDeleteKeyW refuses a key that still has subkeys. Keys
// already gone count as removed, so running it again does no harm.
HRESULT uninstall(HKEY parent, const ScriptKey& key) {
    if (key.flag == KeyFlag::remove) return S_OK;
    if (key.flag == KeyFlag::force_remove) {
        const LONG e = SHDeleteKeyW(parent, key.name.c_str());
        return e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND ? S_OK : from_win32(e);
    }
    {
        // The inner scope closes this handle before the key itself is deleted below.
        Key k;
        const LONG e = RegOpenKeyExW(parent, key.name.c_str(), KEY_ALL_ACCESS, &k.k);
        if (e == ERROR_FILE_NOT_FOUND) return S_OK;
        if (e != ERROR_SUCCESS) return from_win32(e);
        for (const auto& c : key.children)
            if (HRESULT hr = uninstall(k.k, c); FAILED(hr)) return hr;
        // Tested only after the children, so that they are removed although this key stays.
        if (key.flag == KeyFlag::no_remove) return S_OK;
        DWORD subkeys = 0;
        // Subkeys the script did not name, such as another library's, keep the key in place; this
        // counts as success, not as a failed uninstall.
        if (RegQueryInfoKeyW(k.k, &subkeys, nullptr) != ERROR_SUCCESS || subkeys > 0) return S_OK;
    }
    const LONG e = RegDeleteKeyW(parent, key.name.c_str());
    return e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND ? S_OK : from_win32(e);
}

}  // namespace

extern "C" {

// The script needs no terminator, as its length is given. Roots and their keys are handled in
// script order in both directions, and the first failing key ends the run without undoing earlier
// ones.
HRESULT BpRegistrarRun(const char* script, size_t bytes, const WCHAR* module_path, BOOL install_keys) {
    if (script == nullptr || module_path == nullptr) return E_INVALIDARG;
    try {
        auto tokens = tokenize(std::string(script, bytes));
        if (!tokens) return BP_E_REGISTRAR_SYNTAX;
        Parser parser(std::move(*tokens), briskplat::utf8(module_path));
        const auto roots = parser.script();
        if (!roots) return BP_E_REGISTRAR_SYNTAX;
        for (const auto& r : *roots)
            for (const auto& k : r.keys)
                if (HRESULT hr = install_keys ? install(r.root, k) : uninstall(r.root, k); FAILED(hr)) return hr;
        return S_OK;
    } catch (const std::bad_alloc&) {
        // Caught here so that running out of memory reaches the caller as an HRESULT and does not
        // cross the C interface as an exception.
        return E_OUTOFMEMORY;
    }
}

HRESULT BpRegistrarRunResource(HMODULE module, UINT id, BOOL install_keys) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), u"REGISTRY");
    if (found == nullptr) return HRESULT_FROM_WIN32(DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
    // The buffer holds MAX_PATH units and a terminator, so a larger result means the path was cut
    // short; it must not be written into the registry through %MODULE%.
    if (n == 0 || n > MAX_PATH) return HRESULT_FROM_WIN32(DWORD(ERROR_MOD_NOT_FOUND));
    const void* data = LockResource(LoadResource(module, found));
    return BpRegistrarRun(static_cast<const char*>(data), SizeofResource(module, found), path, install_keys);
}

// Success is not among the results: E_NOTIMPL tells that a type library was found, in the module
// or beside it, and TYPE_E_CANTLOADLIBRARY that none was or that the module's path could not be
// had.
HRESULT BpRegisterModuleTypeLib(HMODULE module) {
    if (FindResourceW(module, MAKEINTRESOURCEW(1), u"TYPELIB") != nullptr) return E_NOTIMPL;
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return TYPE_E_CANTLOADLIBRARY;
    std::u16string tlb(path);
    const size_t slash = tlb.rfind(u'\\'), dot = tlb.rfind(u'.');
    // Only a dot after the last backslash begins an extension. "C:\a.b\lib.dll" becomes
    // "C:\a.b\lib.tlb", and "C:\a.b\lib" is left whole before ".tlb" is added, not cut at the
    // folder's dot.
    if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) tlb.erase(dot);
    tlb += u".tlb";
    return PathFileExistsW(tlb.c_str()) ? E_NOTIMPL : TYPE_E_CANTLOADLIBRARY;
}

}  // extern "C"
