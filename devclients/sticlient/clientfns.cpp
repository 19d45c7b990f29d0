// The shared client functions: the current user, family codes, the per-user key and its
// values, the PIN store, and the property setters.
#include "clientfns.h"

#include <cstring>
#include <string>
#include <vector>

namespace sticlient {

namespace {

constexpr char16_t pin_key[] = u"SOFTWARE\\Orvel\\Orvel_Scan_Utility";
constexpr char16_t pin_value[] = u"OrvUserPIN";
// Bound into every protected PIN, so a blob protected for another purpose is not taken.
constexpr char pin_entropy[] = "Orvel_Scan_Utility\\OrvUserPIN";

// Folds A to Z alone; other letters must match exactly.
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool contains_ignoring_case(const WCHAR* text, const char16_t* part) {
    if (text == nullptr) return false;
    const size_t n = BpWcsLen(text), m = BpWcsLen(part);
    // Written as i + m <= n because n - m would wrap round when the part is longer than the text.
    for (size_t i = 0; i + m <= n; ++i) {
        size_t k = 0;
        while (k < m && lower(text[i + k]) == lower(part[k])) ++k;
        if (k == m) return true;
    }
    return false;
}

// The HKEY_CURRENT_USER subkey at path, opened or made.
LONG open_user_subkey(const WCHAR* path, bool create, HKEY* key) {
    *key = nullptr;
    HKEY root = nullptr;
    LONG e = BpRegOpenCurrentUser(&root);
    if (e != ERROR_SUCCESS) return e;
    // Creating also opens a key that exists, with full access. Opening is for reading and leaves a
    // missing key missing, which the callers use to find out whether it was there.
    e = create ? RegCreateKeyExW(root, path, KEY_ALL_ACCESS, key) : RegOpenKeyExW(root, path, KEY_READ, key);
    RegCloseKey(root);  // the hive lives while the key does
    return e;
}

// Account "user1" gives "user1_DeleteImageOnScan".
std::u16string delete_value_name(const WCHAR* account) { return std::u16string(account) + u"_DeleteImageOnScan"; }

// Points at the record's own count and array fields, so one search serves all four record types.
struct Props {
    uint32_t* count = nullptr;
    DeviceProperty** array = nullptr;
};

// The cast is unchecked: kind must name the type that record really has.
Props props_of(void* record, RecordKind kind) {
    Props p;
    switch (kind) {
    case RecordKind::DeviceInfo: {
        auto* r = static_cast<DeviceInfo*>(record);
        p.count = &r->lNumProps, p.array = &r->pProps;
        break;
    }
    case RecordKind::TicketInfo: {
        auto* r = static_cast<TicketInfo*>(record);
        p.count = &r->lNumProps, p.array = &r->pProps;
        break;
    }
    case RecordKind::UserProperties: {
        auto* r = static_cast<UserProperties*>(record);
        p.count = &r->lNumProps, p.array = &r->pProps;
        break;
    }
    case RecordKind::StoredItem: {
        auto* r = static_cast<StoredItem*>(record);
        p.count = &r->lNumProps, p.array = &r->pProps;
        break;
    }
    }
    return p;
}

}  // namespace

// The functions below use these names by number, counted from 1, so the order is part of their
// logic. Names 1, 4 and 6 are the WIA ones; 2, 3 and 5 are their TWAIN partners.
const char16_t* const DeviceModelNames[6] = {
    u"Orvel Lantor 7610_7630 WIA",       u"Orvel Lantor 7610_7630",    u"Orvel Copperline/Pro TWAIN Scanner",
    u"Orvel Copperline/Pro WIA Scanner", u"Orvel Lantor 7740MFP TWAIN", u"Orvel Lantor 7740MFP WIA",
};

// n counts from 1, and a number outside 1 to 6 matches nothing.
bool HoldsModelName(const WCHAR* description, int n) {
    return n >= 1 && n <= 6 && contains_ignoring_case(description, DeviceModelNames[n - 1]);
}

int QuickScanDeviceKind(const WCHAR* description) {
    // Indexed by name number less one. The first match wins, which matters because name 2 is
    // contained in name 1: a description with name 1 gives 3 and does not get as far as name 2's
    // 2.
    static const int kinds[6] = {3, 2, 0, 1, 4, 5};
    for (int n = 1; n <= 6; ++n)
        if (HoldsModelName(description, n)) return kinds[n - 1];
    return -1;
}

int TwainFamilyIndex(const WCHAR* description) {
    // Text 2 is inside text 1: the WIA names are passed over before the TWAIN ones match.
    if (HoldsModelName(description, 1) || HoldsModelName(description, 4) || HoldsModelName(description, 6))
        return not_offered;
    // Just TWAIN names are left here: names 2, 5 and 3 give 1, 2 and 0, and a description with
    // none of the six gives -1. The value not_offered sets a known WIA device apart from an
    // unknown one.
    if (HoldsModelName(description, 2)) return 1;
    if (HoldsModelName(description, 5)) return 2;
    if (HoldsModelName(description, 3)) return 0;
    return -1;
}

// The WIA and TWAIN names of one model share a group, so the overlap between names 1 and 2 does no
// harm here.
int PanelModelGroup(const WCHAR* description) {
    if (HoldsModelName(description, 4) || HoldsModelName(description, 3)) return 3;
    if (HoldsModelName(description, 6) || HoldsModelName(description, 5)) return 4;
    if (HoldsModelName(description, 1) || HoldsModelName(description, 2)) return 2;
    return -1;
}

// Tells the two drivers apart for names 3 to 6. Names 1 and 2 are not tested, so they give -1 like
// an unknown description.
int PanelWiaFlag(const WCHAR* description) {
    if (HoldsModelName(description, 4) || HoldsModelName(description, 6)) return 1;
    if (HoldsModelName(description, 3) || HoldsModelName(description, 5)) return 0;
    return -1;
}

// On success the caller owns *sid and releases it with LocalFree. If the account lookup alone
// fails, the result is E_FAIL with *sid already set, so it needs releasing whenever it is not
// null. The name and domain buffers must each hold name_chars units.
HRESULT GetCurrentUserSid(WCHAR** sid, WCHAR* name, WCHAR* domain) {
    if (sid == nullptr || name == nullptr || domain == nullptr) return E_INVALIDARG;
    *sid = nullptr;
    WCHAR text[192];
    DWORD len = 192;
    if (!BpGetThreadIdentity(text, &len)) return E_FAIL;
    PSID binary = nullptr;
    // LookupAccountSidW needs the binary form, while the identity arrives as text.
    if (!ConvertStringSidToSidW(text, &binary)) return E_FAIL;
    HRESULT hr = ConvertSidToStringSidW(binary, sid) ? S_OK : E_FAIL;
    if (hr == S_OK) {
        DWORD name_len = name_chars, domain_len = name_chars;
        SID_NAME_USE use;
        if (!LookupAccountSidW(binary, name, &name_len, domain, &domain_len, &use)) hr = E_FAIL;
    }
    LocalFree(binary);
    return hr;
}

// The buffer must hold 256 units (512 bytes). It is cleared before the device is asked, so a value
// that was not filled in reads as empty text, which OpenUserKey tests for.
HRESULT GetUserRegKeyPath(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, WCHAR* buffer) {
    if (sti == nullptr || device == nullptr || buffer == nullptr) return E_FAIL;
    DWORD type = REG_SZ, bytes = 512;
    std::memset(buffer, 0, bytes);
    // One unit short of the buffer, so the text stays terminated whatever the value holds.
    bytes -= sizeof(WCHAR);
    return sti->lpVtbl->GetDeviceValue(sti, device->szDeviceInternalName, u"UserDataKey", &type,
                                       reinterpret_cast<uint8_t*>(buffer), &bytes);
}

// Returns 1 when the key was already there and could be opened. 0 covers both failure and a key
// made just now, so the caller has to look at *key to tell them apart. The caller closes the key.
int OpenUserKey(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, HKEY* key) {
    *key = nullptr;
    WCHAR path[256];
    if (sti == nullptr || FAILED(GetUserRegKeyPath(sti, device, path)) || path[0] == 0) return 0;
    HKEY existing = nullptr;
    // Opened for reading first, because creating straight away would hide whether the key existed.
    if (open_user_subkey(path, false, &existing) == ERROR_SUCCESS) {
        RegCloseKey(existing);
        return open_user_subkey(path, true, key) == ERROR_SUCCESS ? 1 : 0;
    }
    if (open_user_subkey(path, true, key) != ERROR_SUCCESS) *key = nullptr;
    return 0;
}

// Without a readable choice the answer is 1. A null *key is opened here and left open in *key for
// the caller to reuse and close.
int GetDeleteImageOnScan(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, const WCHAR* account, HKEY* key) {
    if (sti == nullptr || device == nullptr || account == nullptr || account[0] == 0) return 1;
    if (BpWcsLen(account) >= name_chars) return 1;
    if (*key == nullptr && OpenUserKey(sti, device, key) == 0) return 1;  // a new key holds no choice yet
    if (*key == nullptr) return 1;
    uint8_t data[512] = {};
    DWORD type = 0, bytes = sizeof data;
    if (RegQueryValueExW(*key, delete_value_name(account).c_str(), &type, data, &bytes) != ERROR_SUCCESS) return 1;
    // The lowest byte of the stored value, which is enough for the DWORD 1 that
    // GetUserTemplateName writes.
    return data[0];
}

HRESULT GetTemplateValueName(const WCHAR* account, const WCHAR* domain, WCHAR* out) {
    if (account == nullptr || domain == nullptr || account[0] == 0 || domain[0] == 0 || out == nullptr) return E_FAIL;
    if (BpWcsLen(account) >= name_chars || BpWcsLen(domain) >= name_chars) return E_FAIL;
    // Account "user1" in domain "PC" gives "user1_PC_suffix".
    const std::u16string name = std::u16string(account) + u"_" + domain + u"_suffix";
    BpWcsCopy(out, name_chars, name.c_str());
    return S_OK;
}

// Returns the stored template name. When there is none, the value's own name serves as the
// template name and is stored, so the next call finds it. As in GetDeleteImageOnScan, a key opened
// here stays with the caller.
HRESULT GetUserTemplateName(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, const WCHAR* account,
                            const WCHAR* domain, HKEY* key, WCHAR* out) {
    if (device == nullptr || out == nullptr) return E_FAIL;
    WCHAR value_name[name_chars];
    HRESULT hr = GetTemplateValueName(account, domain, value_name);
    if (hr != S_OK) return hr;
    // The result is ignored because 0 also covers a key that has just been made, and that one is
    // usable; the null test below decides.
    if (*key == nullptr) OpenUserKey(sti, device, key);
    if (*key == nullptr) return E_FAIL;
    // One unit longer than the size passed to the query and zeroed, so text stored without a
    // terminator still ends.
    WCHAR text[name_chars + 1] = {};
    DWORD type = 0, bytes = name_chars * sizeof(WCHAR);
    if (RegQueryValueExW(*key, value_name, &type, reinterpret_cast<uint8_t*>(text), &bytes) == ERROR_SUCCESS &&
        type == REG_SZ) {
        BpWcsCopy(out, name_chars, text);
        return S_OK;
    }
    // Copied out before the registry is written, so out holds the name even if a write below fails
    // and E_FAIL is returned.
    BpWcsCopy(out, name_chars, value_name);
    // The whole name with its terminator: a cut at 256 bytes would leave a name of more than
    // 127 characters unterminated in the value.
    const DWORD name_bytes = DWORD((BpWcsLen(value_name) + 1) * sizeof(WCHAR));
    if (RegSetValueExW(*key, value_name, REG_SZ, reinterpret_cast<const uint8_t*>(value_name), name_bytes) != ERROR_SUCCESS)
        return E_FAIL;
    // The same answer that GetDeleteImageOnScan gives when nothing is stored, now made explicit
    // for the account.
    const DWORD one = 1;
    return RegSetValueExW(*key, delete_value_name(account).c_str(), REG_DWORD, reinterpret_cast<const uint8_t*>(&one),
                          4) == ERROR_SUCCESS
               ? S_OK
               : E_FAIL;
}

// text must hold name_chars units. It is emptied first, so every failure leaves an empty text and
// *found at 0; found may be null.
void ReadUserPin(WCHAR* text, BOOL* found) {
    if (found != nullptr) *found = 0;
    if (text == nullptr) return;
    text[0] = 0;
    HKEY key = nullptr;
    if (open_user_subkey(pin_key, false, &key) != ERROR_SUCCESS) return;
    DWORD type = 0, bytes = 0;
    std::vector<uint8_t> data;
    // The first query gets the size alone, and a value above 65536 bytes is not read.
    if (RegQueryValueExW(key, pin_value, &type, nullptr, &bytes) == ERROR_SUCCESS && bytes <= 65536) {
        // The two extra bytes are zero and end a text that was stored without its terminator.
        data.resize(bytes + 2);
        if (RegQueryValueExW(key, pin_value, &type, data.data(), &bytes) != ERROR_SUCCESS) data.clear();
    }
    RegCloseKey(key);
    // There is a value but it was too large or could not be read.
    if (data.empty() && bytes != 0) return;
    if (type == REG_BINARY) {
        DATA_BLOB in{bytes, data.data()}, out{};
        // The length leaves out the terminator. These must be the same bytes that WriteUserPin
        // passes, or the blob does not decrypt.
        DATA_BLOB entropy{DWORD(sizeof pin_entropy - 1), reinterpret_cast<uint8_t*>(const_cast<char*>(pin_entropy))};
        if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return;
        const size_t units = out.cbData / 2;
        // The protected bytes hold no terminator, so one unit must stay free for it. A longer PIN
        // is not cut but reported as not found.
        if (units < name_chars) {
            std::memcpy(text, out.pbData, units * 2);
            text[units] = 0;
            if (found != nullptr) *found = 1;
        }
        // Wipes the plain PIN before the memory goes back to the heap.
        std::memset(out.pbData, 0, out.cbData);
        LocalFree(out.pbData);
    } else if (type == REG_SZ) {
        // The unprotected value of earlier releases: taken once, and protected from now on.
        const size_t units = bytes / 2;
        std::u16string pin(reinterpret_cast<const char16_t*>(data.data()), units);
        // Cuts at the first zero, since the stored size usually counts the terminator: "1234" in
        // 10 bytes is read as 5 units and becomes 4.
        pin = pin.c_str();
        if (pin.size() >= name_chars) return;
        BpWcsCopy(text, name_chars, pin.c_str());
        if (found != nullptr) *found = 1;
        // Replaces the plain value under the same name with a protected one of type REG_BINARY, so
        // the next read takes the branch above.
        WriteUserPin(text);
    }
}

void WriteUserPin(const WCHAR* text) {
    if (text == nullptr) return;
    // The text goes in without its terminator; ReadUserPin puts one back.
    DATA_BLOB in{DWORD(BpWcsLen(text) * 2), reinterpret_cast<uint8_t*>(const_cast<WCHAR*>(text))}, out{};
    DATA_BLOB entropy{DWORD(sizeof pin_entropy - 1), reinterpret_cast<uint8_t*>(const_cast<char*>(pin_entropy))};
    // When protection fails, the function returns before touching the registry and whatever was
    // stored stays.
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return;
    HKEY key = nullptr;
    if (open_user_subkey(pin_key, true, &key) == ERROR_SUCCESS) {
        RegSetValueExW(key, pin_value, REG_BINARY, out.pbData, out.cbData);
        RegCloseKey(key);
    }
    LocalFree(out.pbData);
}

void DeleteUserPin() {
    HKEY key = nullptr;
    // Opened for reading first, so deleting a PIN that was never stored does not create the key.
    if (open_user_subkey(pin_key, false, &key) != ERROR_SUCCESS) return;
    RegCloseKey(key);
    if (open_user_subkey(pin_key, true, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, pin_value);
    RegCloseKey(key);
}

// Returns a pointer into the record's own array, valid as long as that array is. With a repeated
// id the first entry wins, and a null array holds nothing whatever its count says.
DeviceProperty* FindProperty(void* record, RecordKind kind, uint32_t id) {
    if (record == nullptr) return nullptr;
    const Props p = props_of(record, kind);
    for (uint32_t i = 0; *p.array != nullptr && i < *p.count; ++i)
        if ((*p.array)[i].dwPropID == id) return &(*p.array)[i];
    return nullptr;
}

HRESULT SetPropertyValueById(void* record, RecordKind kind, uint32_t id, int32_t value) {
    DeviceProperty* p = FindProperty(record, kind, id);
    if (p == nullptr) return E_FAIL;
    // The variant's type is left alone, so the property should already be one that holds a 32-bit
    // number.
    p->pvCurrentValue.u.lVal = value;
    return S_OK;
}

HRESULT SetPropertyStringById(void* record, RecordKind kind, uint32_t id, const WCHAR* text) {
    // A missing record counts as success here, whereas SetPropertyValueById returns E_FAIL for it.
    if (record == nullptr) return S_OK;
    DeviceProperty* p = FindProperty(record, kind, id);
    if (p == nullptr) return E_FAIL;
    // Copied before the old string is freed, so a failed allocation leaves the property as it was,
    // and text may even be the property's current string.
    BSTR copy = SysAllocString(text != nullptr ? text : u"");
    if (copy == nullptr) return E_FAIL;
    // Other variant types hold no string to free.
    if (p->pvCurrentValue.vt == VT_BSTR) SysFreeString(p->pvCurrentValue.u.bstrVal);
    p->pvCurrentValue.vt = VT_BSTR;
    p->pvCurrentValue.u.bstrVal = copy;
    return S_OK;
}

HRESULT SetTicketNames(TicketInfo* ticket, const WCHAR* name, const WCHAR* owner) {
    if (ticket == nullptr) return E_FAIL;
    // Both copies are made before the ticket is touched, so it gets both new names or keeps both
    // old ones.
    BSTR new_name = SysAllocString(name != nullptr ? name : u"");
    BSTR new_owner = SysAllocString(owner != nullptr ? owner : u"");
    if (new_name == nullptr || new_owner == nullptr) {
        // One of the two may be null here, which SysFreeString accepts.
        SysFreeString(new_name);
        SysFreeString(new_owner);
        return E_FAIL;
    }
    SysFreeString(ticket->bstrTicketName);
    SysFreeString(ticket->bstrOwnerSID);
    ticket->bstrTicketName = new_name;
    ticket->bstrOwnerSID = new_owner;
    return S_OK;
}

}  // namespace sticlient
