// Changing the device's host: resolving the new name, asking the device who it is over
// SNMP, deciding from its identification OID whether it is of the family and which
// capabilities it has, and writing those into the device's settings.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"
#include "records.h"
#include "snmpquery.h"

#ifndef DEVLINK_PRIVATE_ARC
#error "DEVLINK_PRIVATE_ARC: the enterprise arc of the device family's private MIB, set by the build"
#endif

namespace devlink {

namespace {

// Capability lists, in the order of capability_subkeys.
struct Profile {
    // Position carries meaning: lists[i] is written under capability_subkeys[i], and a value's
    // place in its list decides its registry name.
    std::vector<int32_t> lists[6];
};

const char16_t* const capability_subkeys[6] = {u"ColorModes",    u"Formats",       u"Resolutions",
                                               u"OriginalSizes", u"OriginalTypes", u"Plexes"};

// Joins head, the numbers 1 to 12 and tail in that order: sizes({20}, {17, 18, 19}) gives 16
// values, from 20 to 19.
std::vector<int32_t> sizes(std::initializer_list<int32_t> head, std::initializer_list<int32_t> tail) {
    std::vector<int32_t> v(head);
    for (int32_t i = 1; i <= 12; ++i) v.push_back(i);
    v.insert(v.end(), tail);
    return v;
}

// The profiles are function-local statics, built once and kept until the program exits, so
// DetermineDeviceFamily can hand out their addresses without passing ownership. A letter without
// its own case gets h, so a new letter in the table needs a case here.
const Profile& profile(char name) {
    static const std::vector<int32_t> types{0, 1, 2}, plexes{0, 1, 2};
    static const Profile a{{{0, 3}, {1, 2, 3, 0}, {1, 2, 3, 4}, sizes({20}, {17, 18, 19}), types, plexes}};
    static const Profile b{{{0}, {1, 2, 3}, {1, 2, 3, 4}, sizes({20}, {17, 18, 19, 0}), types, plexes}};
    static const Profile c{{{0}, {1, 2, 3}, {6, 0, 1, 2, 3, 4}, sizes({20}, {17, 18, 19, 0}), types, plexes}};
    static const Profile d{{{0, 3}, {1, 2, 3, 0}, {6, 0, 1, 2, 3, 4}, sizes({20}, {17, 18, 19, 0}), types, plexes}};
    static const Profile e{{{0, 3}, {1, 2, 3, 0}, {6, 0, 1, 2, 3, 4}, {20, 2, 4, 5, 6, 9, 11, 17, 13}, types, plexes}};
    static const Profile f{
        {{0, 3}, {1, 2, 3, 0}, {6, 0, 5, 1, 2, 3, 4}, sizes({20}, {17, 18, 19, 21, 22, 0}), types, plexes}};
    static const Profile g{{{0}, {1, 2, 3, 0}, {6, 0, 5, 1, 2, 3, 4}, sizes({20}, {17, 18, 19, 21, 22, 0}), types, plexes}};
    static const Profile h{{{0, 3}, {1, 2, 3, 0}, {1, 2, 3, 4}, sizes({20}, {17, 18, 19, 0}), types, plexes}};
    switch (name) {
    case 'A': return a;
    case 'B': return b;
    case 'C': return c;
    case 'D': return d;
    case 'E': return e;
    case 'F': return f;
    case 'G': return g;
    default: return h;
    }
}

// What simulation mode ("NoDevice") writes in place of an identification.
const Profile& simulation_profile() {
    // No table row leads to this profile; ChangeDevice passes it to WriteCapabilities directly.
    static const Profile s{{{0}, {1, 2, 3, 0}, {6, 0, 5, 1, 2, 3, 4}, sizes({0}, {17, 18, 19, 21}), {0, 2, 1}, {0, 1, 2}}};
    return s;
}

// The table's declared size must equal its number of rows: a spare row would have a null prefix,
// which DetermineDeviceFamily would append to a string.
struct FamilyRow {
    const char* prefix;  // after P
    int code;
    char profile;  // 0: none
};

// Compared in this order, each over the prefix's own length: the first match wins, so the
// longer prefixes under one arc come before the shorter ones.
const FamilyRow family_rows[38] = {
    {".1.19.", 10, 'A'}, {".1.20.", 11, 'A'}, {".1.21.", 12, 'A'}, {".1.9.", 13, 'B'},  {".1.17.", 14, 'B'},
    {".1.1.", 2, 'A'},   {".1.3.", 4, 'A'},   {".1.2.", 3, 'B'},   {".1.4.", 5, 'B'},   {".1.5.", 6, 'B'},
    {".4.17.", 44, 'B'}, {".4.18.", 43, 'B'}, {".1.6.", 7, 'B'},   {".1.7.", 8, 'B'},   {".1.8.", 9, 'B'},
    {".2.30.", 16, 'C'}, {".2.31.", 17, 'C'}, {".2.32.", 18, 'C'}, {".2.33.", 19, 'C'}, {".1.24.", 20, 'C'},
    {".1.25.", 21, 'C'}, {".1.28.", 41, 'D'}, {".1.29.", 42, 'D'}, {".1.36.", 45, 'D'}, {".3.35.", 47, 'G'},
    {".3.37.", 48, 'G'}, {".3.38.", 49, 'G'}, {".3.39.", 50, 'G'}, {".3.40.", 51, 'F'}, {".3.41.", 52, 'F'},
    {".4.19.", 53, 'H'}, {".4.20.", 54, 'H'}, {".4.21.", 55, 'H'}, {".4.22.", 56, 'H'}, {".4.23.", 57, 'H'},
    {".4.2", 46, 'E'},   {".1.", 1, 0},       {".2.", 15, 0},
};

// Code 0, no match, is outside, and so are 7 and 8 although the table has rows for them.
// ChangeDevice then returns E_FAIL and writes no settings.
bool in_family(int code) { return (code >= 1 && code <= 6) || (code >= 9 && code <= 21) || (code >= 41 && code <= 57); }
// Decides the publisher that ChangeDevice records. Codes 43 and 44 are in the family but not here,
// so such a host is stored with the other publisher and without domain user support.
bool manages_templates(int code) { return (code >= 15 && code <= 21) || code == 41 || code == 42 || (code >= 45 && code <= 57); }

// StringCchCopy's result: the text cut to cap - 1 units is an insufficient buffer.
HRESULT copy_text(std::u16string& dst, const std::u16string& src, size_t cap) {
    // Room is kept for a terminator: with cap 18, 17 units fit, while 18 are cut to 17 and
    // reported as a failure. dst holds the cut text even then.
    dst = src.substr(0, cap - 1);
    return src.size() < cap ? S_OK : HRESULT(0x8007007A);
}

HRESULT win32(LONG e) { return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(e)); }

LONG write_text(HKEY key, const WCHAR* name, const std::u16string& text) {
    // The size is in bytes and includes the terminating null, so a two-letter text is written as 6
    // bytes.
    return RegSetValueExW(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                          DWORD((text.size() + 1) * sizeof(WCHAR)));
}

// Host resolution: the address text of a name and its IPv4 number (first byte on top).
bool resolve_host(const std::u16string& name, std::u16string* address, uint32_t* ipv4) {
    char text[256];
    uint8_t a[4];
    // A converted length of 256 or more means the name does not fit, so it is refused before the
    // lookup. On failure neither output is touched.
    if (name.empty() || BpWideToUtf8(name.c_str(), text, sizeof text) >= sizeof text || BpGetHostAddress4(text, a) != 0)
        return false;
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    address->assign(dotted, dotted + std::strlen(dotted));
    *ipv4 = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
    return true;
}

}  // namespace

const char* private_arc() { return DEVLINK_PRIVATE_ARC ".8.62.1.20"; }

// The result points to a static profile that the caller must not free. After the arc, ".4.21.3"
// gives code 55 with profile H, ".4.25.1" falls through to ".4.2" with code 46 and profile E, and
// ".1.99.1" gives code 1 with null. Null alone therefore does not mean an unknown device; the code
// does.
const void* DetermineDeviceFamily(const WCHAR* oid, int* code) {
    *code = 0;
    char text[260];  // the ANSI form the table is compared in
    BpWideToUtf8(oid, text, sizeof text);
    const std::string p = private_arc();
    const std::string_view t(text);
    for (const auto& row : family_rows) {
        const std::string prefix = p + row.prefix;
        if (t.compare(0, prefix.size(), prefix) == 0) {
            *code = row.code;
            return row.profile != 0 ? &profile(row.profile) : nullptr;
        }
    }
    return nullptr;
}

HRESULT Device::WriteCapabilities(const void* lists) {
    const auto* prof = static_cast<const Profile*>(lists);
    HRESULT first = S_OK;
    for (int i = 0; i < 6; ++i) {
        HKEY key = nullptr;
        LONG r = RegCreateKeyExW(data_key_, capability_subkeys[i], KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key);
        if (r == ERROR_SUCCESS) {
            // The list is this identification's alone: older values beyond its count go.
            WCHAR name[256];
            DWORD name_len = 256, type = 0, bytes = 0;
            // Index 0 is asked for each time because deleting a value moves the others down. The
            // name length is both input and output, so it is set back to 256 before the next call.
            while (RegEnumValueW(key, 0, name, &name_len, &type, nullptr, &bytes) == ERROR_SUCCESS &&
                   RegDeleteValueW(key, name) == ERROR_SUCCESS)
                name_len = 256;
            const auto& values = prof->lists[i];
            for (size_t k = 0; k < values.size(); ++k) {
                // Values are named by position: the list 1, 2, 3, 0 is stored as A=1, B=2, C=3,
                // D=0. The longest list has 19 values and ends at S, so the names stay within the
                // letters.
                const WCHAR value_name[2] = {char16_t(u'A' + k), 0};
                const uint32_t v = uint32_t(values[k]);
                r = RegSetValueExW(key, value_name, REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4);
                // Only the first error is kept for the result; the remaining values and subkeys
                // are still written.
                if (r != ERROR_SUCCESS && first == S_OK) first = win32(r);
            }
            RegCloseKey(key);
        } else if (first == S_OK) {
            first = win32(r);
        }
    }
    return first;
}

HRESULT Device::TakeHost(const std::u16string& name, bool current_publisher) {
    publisher_name_ = current_publisher ? kCurrentPublisher : u"tmplpubold";
    domain_user_support_ = current_publisher;
    HRESULT written = win32(write_text(data_key_, u"Publisher", publisher_name_));
    // The host name is written even when the publisher could not be, and the earlier failure is
    // the one reported.
    const HRESULT host = win32(write_text(data_key_, u"HostName", name));
    if (written == S_OK) written = host;
    const HRESULT copied = copy_text(host_name_, name, 255);
    return FAILED(written) ? written : copied;
}

HRESULT Device::ChangeDevice(const std::u16string& name) {
    if (data_key_ == nullptr) return E_INVALIDARG;
    if (no_device_ != 0) {
        // The host is taken even if writing the lists failed, but a failure of the lists takes
        // precedence in the result.
        const HRESULT lists = WriteCapabilities(&simulation_profile());
        const HRESULT host = TakeHost(name, false);
        return FAILED(lists) ? lists : host;
    }
    WSADATA wsa;
    if (WSAStartup(0x0002, &wsa) != 0) return E_FAIL;
    // From here on failures are kept in hr rather than returned, so that each successful
    // WSAStartup is matched by the WSACleanup at the end. E_FAIL stands when the name does not
    // resolve or the device is not of the family.
    HRESULT hr = E_FAIL;
    std::u16string address;
    uint32_t ipv4 = 0;
    if (resolve_host(name, &address, &ipv4)) {
        // One record per identification: a device that does not answer leaves it empty.
        Printer record{};
        CQuerySNMPPrinterInfo query;
        query.GetIdentification(address.c_str(), &record);
        int code = 0;
        const void* lists = DetermineDeviceFamily(record.szText3[7], &code);
        if (in_family(code)) {
            // Null lists come from a matched row without a profile; the capabilities already
            // stored then stay as they are.
            const HRESULT written = lists != nullptr ? WriteCapabilities(lists) : S_OK;
            hr = TakeHost(name, manages_templates(code));
            if (FAILED(written)) hr = written;
        }
    }
    WSACleanup();
    return hr;
}

HRESULT Device::WriteDeviceInfo() {
    if (!initialised_ || data_key_ == nullptr) return E_INVALIDARG;
    LONG r = write_text(data_key_, u"HostName", host_name_);
    if (r != ERROR_SUCCESS) return win32(r);
    // Simulation mode has no device to ask.
    if (no_device_ != 0) return S_OK;
    Printer record{};
    CQuerySNMPPrinterInfo query;
    // A device that gives no address leaves the stored one: an empty text would lose it.
    if (query.GetIdentification(host_name_.c_str(), &record) < 0 || record.szText[1][0] == 0) return S_OK;
    std::u16string mac;
    // A colon-separated MAC address has 17 characters, which is exactly what cap 18 admits. A
    // longer text is an error and is not stored.
    const HRESULT copied = copy_text(mac, record.szText[1], 18);
    if (FAILED(copied)) return copied;
    for (char16_t& c : mac)
        if (c == u':') c = u'.';
    return win32(write_text(data_key_, u"MacAddr", mac));
}

HRESULT Device::SaveDeviceSettings(const DeviceInfo* info) {
    if (info == nullptr) return E_INVALIDARG;
    // Only an administrator changes what every user of the device is served by.
    if (!BpThreadIsAdministrator()) return E_ACCESSDENIED;
    std::lock_guard<std::mutex> hold(settings_lock_);
    HRESULT hr = S_OK;
    bool changed = false, host_changed = false;
    // The loop ends at the first failure, so later properties are not applied after a host change
    // that did not succeed.
    for (uint32_t i = 0; i < info->lNumProps && info->pProps != nullptr && SUCCEEDED(hr); ++i) {
        const DeviceProperty& p = info->pProps[i];
        if (p.dwPropID == 38915 && p.pvCurrentValue.vt == VT_BSTR && p.pvCurrentValue.u.bstrVal != nullptr) {
            const std::u16string name(p.pvCurrentValue.u.bstrVal);
            // An unchanged name is skipped, which avoids asking the device again and rewriting its
            // settings.
            if (name == host_name_) continue;
            changed = host_changed = true;
            hr = ChangeDevice(name.substr(0, 259));
        } else if (p.dwPropID == 38924 && p.pvCurrentValue.vt == VT_I4) {
            if (uint32_t(p.pvCurrentValue.u.lVal) != authentication_) {
                authentication_ = uint32_t(p.pvCurrentValue.u.lVal);
                changed = true;
            }
        }
    }
    if (FAILED(hr)) {
        // With the name emptied, saving the same host again no longer counts as unchanged, so the
        // change is tried anew.
        if (host_changed) host_name_.clear();
        return hr;
    }
    if (!changed) return hr;
    hr = WriteDeviceInfo();
    if (FAILED(hr)) host_name_.clear();
    free_device_info(info_);
    // The pointer is cleared before the rebuild, so it does not refer to the freed record while
    // BuildDeviceInfo runs.
    info_ = nullptr;
    const HRESULT built = BuildDeviceInfo(&info_);
    // The cached information is rebuilt even when WriteDeviceInfo failed, but that earlier failure
    // is what the caller gets.
    return FAILED(hr) ? hr : built;
}

}  // namespace devlink
