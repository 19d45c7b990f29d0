// The per-user template store: templates as subkeys of the device's per-user key, each
// holding the current values of a template as REG_DWORDs. The registry ignores case in
// names, while a template's name on the device does not, so lookups walk the subkeys and
// compare exactly rather than opening by name.
#include "templatestore.h"

#include <memory>
#include <new>
#include <cstring>

#include "panelutil.h"
#include "trace.h"

namespace devpanel {

namespace {

// Room for a subkey name and its terminator; the registry limits key names to 255 characters.
// GetTemplate also cuts the name it returns to this size.
constexpr size_t subkey_chars = 260;
// Which ORV_TEMPLATE entry each value holds; "OriginalType" takes none and is written 0.
constexpr int value_entries[6] = {0, 1, 2, 4, 5, -1};

std::unique_ptr<CTemplateMngr> store;

}  // namespace

// Paired by index with value_entries: "OriginalSize" at 3 holds entry 4 and "Plex" at 4 holds
// entry 5. Reordering one array without the other would mix up the values.
const char16_t* const template_value_names[6] = {u"ColorMode",    u"ImageFormat", u"Resolution",
                                                 u"OriginalSize", u"Plex",        u"OriginalType"};

CTemplateMngr* CTemplateMngr::Instance() {
    if (!store) store = std::make_unique<CTemplateMngr>();
    return store.get();
}

// A later Instance makes a new store, which has no key until OpenUserKey is called again.
void CTemplateMngr::Destroy() { store.reset(); }

void CTemplateMngr::OpenUserKey(const WCHAR* path) {
    trace("CTemplateMngr::OpenUserKey Enter");
    // Cleared first and set only after the key could be opened or made, so a failure leaves the
    // store without a key rather than with the previous user's path.
    path_.clear();
    HKEY root = nullptr, key = nullptr;
    if (path != nullptr && *path != 0 && BpRegOpenCurrentUser(&root) == ERROR_SUCCESS) {
        if (RegCreateKeyExW(root, path, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            path_ = path;
            RegCloseKey(key);
        } else {
            trace("CTemplateMngr::OpenUserKey the per-user key cannot be opened");
        }
        RegCloseKey(root);
    }
    trace("CTemplateMngr::OpenUserKey Exit");
}

HKEY CTemplateMngr::fresh_key() const {
    HKEY root = nullptr, key = nullptr;
    if (path_.empty() || BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return nullptr;
    // Opens without creating: a key removed since OpenUserKey gives null. The caller owns the
    // handle, which stays valid after root is closed.
    if (RegOpenKeyExW(root, path_.c_str(), KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) key = nullptr;
    RegCloseKey(root);
    return key;
}

long CTemplateMngr::find_exact(HKEY key, const WCHAR* name) const {
    DWORD subkeys = 0;
    if (key == nullptr || RegQueryInfoKeyW(key, &subkeys, nullptr) != ERROR_SUCCESS) return -2;
    for (DWORD i = 0; i < subkeys; ++i) {
        WCHAR found[subkey_chars];
        // Set again each round, because RegEnumKeyExW replaces it with the length of the name
        // found.
        DWORD len = subkey_chars;
        // An entry that cannot be read is passed over, so it does not hide those after it.
        if (RegEnumKeyExW(key, i, found, &len) != ERROR_SUCCESS) continue;
        // The index holds only until subkeys are added or removed, so callers use it at once. With
        // "scan" stored, "Scan" does not match and the walk ends in -1.
        if (same_text(found, name)) return long(i);
    }
    return -1;
}

int CTemplateMngr::GetTemplate(const WCHAR* name, ORV_TEMPLATE* t) {
    trace("CTemplateMngr::GetTemplate Enter");
    int result = 0;
    try {
        // Null arguments leave the key null, which ends in 0 without touching the registry.
        OpenKey key(t != nullptr && name != nullptr ? fresh_key() : nullptr);
        if (key) {
            const long index = find_exact(key.get(), name);
            WCHAR found[subkey_chars];
            DWORD len = subkey_chars;
            HKEY sub = nullptr;
            if (index >= 0 && RegEnumKeyExW(key.get(), DWORD(index), found, &len) == ERROR_SUCCESS &&
                RegOpenKeyExW(key.get(), found, KEY_ALL_ACCESS, &sub) == ERROR_SUCCESS) {
                OpenKey held(sub);
                // *t is first written here, once the subkey is open, so a result of 0 leaves it
                // unchanged. The sixth value has no entry and is not read; a missing value arrives
                // as 0.
                for (int v = 0; v < 5; ++v) t->props[value_entries[v]].value = intptr_t(GetPropValue(sub, template_value_names[v]));
                size_t n = 0;
                for (; n + 1 < subkey_chars && found[n] != 0; ++n) t->name[n] = found[n];
                t->name[n] = 0;
                result = 1;
            } else if (index >= 0) {
                trace("CTemplateMngr::GetTemplate the template's key cannot be opened");
            }
        }
    } catch (...) {
        result = 0;
    }
    trace("CTemplateMngr::GetTemplate Exit");
    return result;
}

int CTemplateMngr::SetTemplate(const WCHAR* name, ORV_TEMPLATE t) {
    trace("CTemplateMngr::SetTemplate Enter");
    int result = 0;
    try {
        HKEY sub = nullptr;
        OpenKey key(name != nullptr && *name != 0 ? fresh_key() : nullptr);
        // The registry finds a subkey of another case by this name and rewrites it, which
        // keeps the device's and the store's name in step.
        if (key && BpRegCreateKeyEx(key.get(), name, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &sub) == ERROR_SUCCESS) {
            // Takes over the subkey handle, closing it on every way out, before the parent key.
            OpenKey held(sub);
            result = 1;
            for (int v = 0; v < 6; ++v) {
                // The value is cut to the 32 bits a REG_DWORD holds.
                const DWORD number = value_entries[v] < 0 ? 0 : DWORD(t.props[value_entries[v]].value);
                if (SetPropValue(sub, template_value_names[v], number) != ERROR_SUCCESS) {
                    trace("CTemplateMngr::SetTemplate a value cannot be written");
                    result = 0;
                }
            }
        } else {
            trace("CTemplateMngr::SetTemplate no key");
        }
    } catch (...) {
        result = 0;
    }
    trace("CTemplateMngr::SetTemplate Exit");
    return result;
}

int CTemplateMngr::DeleteTemplate(const WCHAR* name) {
    trace("CTemplateMngr::DeleteTemplate Enter");
    int result = 0;
    try {
        OpenKey key(name != nullptr ? fresh_key() : nullptr);
        // With a null name the key is null too, and find_exact returns -2 before it would compare
        // the name; result then stays 0.
        const long index = find_exact(key.get(), name);
        if (index == -1) {
            result = 1;
        } else if (index >= 0) {
            WCHAR found[subkey_chars];
            DWORD len = subkey_chars;
            // RegDeleteKeyW ignores case, so the exact search has to come first: with only "scan"
            // stored, deleting "Scan" counts as not stored, returns 1 and leaves "scan" in place.
            result = RegEnumKeyExW(key.get(), DWORD(index), found, &len) == ERROR_SUCCESS &&
                     RegDeleteKeyW(key.get(), found) == ERROR_SUCCESS;
            if (result == 0) trace("CTemplateMngr::DeleteTemplate the deletion failed");
        }
    } catch (...) {
        result = 0;
    }
    trace("CTemplateMngr::DeleteTemplate Exit");
    return result;
}

DWORD CTemplateMngr::GetPropValue(HKEY key, const WCHAR* value) {
    uint8_t bytes[4] = {};
    DWORD type = 0, size = sizeof bytes;
    // A value longer than four bytes fails with ERROR_MORE_DATA and reads as 0, as does one of
    // another type, such as a REG_SZ "300". Callers cannot tell these from a stored 0.
    if (RegQueryValueExW(key, value, &type, bytes, &size) != ERROR_SUCCESS || type != REG_DWORD) return 0;
    DWORD number = 0;
    std::memcpy(&number, bytes, sizeof number);
    return number;
}

LONG CTemplateMngr::SetPropValue(HKEY key, const WCHAR* value, DWORD number) {
    uint8_t bytes[4];
    // Copied in the machine's byte order, the way GetPropValue reads it back.
    std::memcpy(bytes, &number, sizeof bytes);
    return RegSetValueExW(key, value, REG_DWORD, bytes, sizeof bytes);
}

}  // namespace devpanel
