// The host-name check: resolving, probing and the Administrator Options page's Apply.
#include "hostcheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bpcontrols.h"
#include "bpui.h"
#include "cplui.h"
#include "panelutil.h"
#include "trace.h"

#ifndef DEVLINK_PRIVATE_ARC
#error "DEVLINK_PRIVATE_ARC: the enterprise arc of the device family's private MIB, set by the build"
#endif

namespace devpanel {

namespace {

// The same control number as id_host in pages.cpp. The two must stay equal, since that page's
// procedure watches the box for edits and the code here reads and fills it.
constexpr int id_host = 1035;

bool is_label_char(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
}

// The loop runs while start <= size, so an empty last label is still looked at. "a.b" gives the
// labels at 0 and 2 and ends with start 4; "a.." loses one dot, then finds an empty label at 2 and
// fails.
bool is_dns_name(const std::u16string& name) {
    std::u16string n = name;
    if (!n.empty() && n.back() == u'.') n.pop_back();
    if (n.empty() || n.size() > 253) return false;
    size_t start = 0;
    while (start <= n.size()) {
        size_t end = n.find(u'.', start);
        if (end == std::u16string::npos) end = n.size();
        const size_t length = end - start;
        // The length test comes first: with an empty label, n[end - 1] would lie before the label,
        // or before the string when start is 0.
        if (length == 0 || length > 63 || n[start] == u'-' || n[end - 1] == u'-') return false;
        for (size_t i = start; i < end; ++i)
            if (!is_label_char(n[i])) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

const char* FamilyObjectId() { return DEVLINK_PRIVATE_ARC ".8.62.1.19.6.18.1"; }

// A dotted IPv4 address already passes as labels of digits, so the literal test below matters for
// IPv6, whose colons is_label_char refuses.
bool IsHostNameText(const WCHAR* text) {
    if (text == nullptr || text[0] == 0) return false;
    const std::u16string name(text);
    if (is_dns_name(name)) return true;
    char narrow[256];
    for (char16_t c : name)
        if (c > 0x7F) return false;
    // At most 255 characters go on, because the copy below runs to i == size and takes the
    // terminator along.
    if (name.size() >= sizeof narrow) return false;
    for (size_t i = 0; i <= name.size(); ++i) narrow[i] = char(name[i]);
    uint8_t address[16];
    return inet_pton(AF_INET, narrow, address) == 1 || inet_pton(AF_INET6, narrow, address) == 1;
}

// The service class is unnamed and has no effect on the result. The outputs are written only on
// the paths that return 1.
int ResolveHostName(const WCHAR* host, const GUID*, WCHAR* canonical, size_t canonical_cap, WCHAR* address,
                    size_t address_cap, uint32_t* ipv4) {
    if (host == nullptr || host[0] == 0 || address == nullptr || address_cap == 0 || ipv4 == nullptr) return 0;
    char name[256];
    if (BpWideToUtf8(host, name, sizeof name) >= sizeof name) return 0;  // over 255 bytes
    WSADATA wsa;
    // From here on there is one way out, through WSACleanup, since each successful startup must be
    // paired with a cleanup.
    if (WSAStartup(0x0002, &wsa) != 0) return 0;
    int found = 0;
    uint8_t a[4];
    if (BpGetHostAddress4(name, a) == 0) {
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        WCHAR text[16];
        BpUtf8ToWide(dotted, text, 16);
        copy_text(address, address_cap, text);
        *ipv4 = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
        found = 1;
    } else {
        // Only the system's answer tells a name without an address from an unknown one.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* result = nullptr;
        // Only the error code counts here: an address in the answer is freed unread, and the
        // result stays 0 unless the code is EAI_NODATA.
        const int rc = getaddrinfo(name, nullptr, &hints, &result);
        if (result != nullptr) freeaddrinfo(result);
        if (rc == EAI_NODATA) {
            copy_text(address, address_cap, host);
            *ipv4 = 0;
            found = 1;
        }
    }
    if (found && canonical != nullptr && canonical_cap > 0) copy_text(canonical, canonical_cap, host);
    WSACleanup();
    return found;
}

// The code is cleared first, so null text or text too long for the buffer leaves 0.
void IsFamilyObjectId(const WCHAR* text, int* code) {
    *code = 0;
    char narrow[256];
    if (text == nullptr || BpWideToUtf8(text, narrow, sizeof narrow) >= sizeof narrow) return;
    // The identifier of a device of the family may go on with further arcs.
    const char* family = FamilyObjectId();
    if (std::strncmp(narrow, family, std::strlen(family)) == 0) *code = family_device_code;
}

// The query's own result is dropped; the identifier text in szText3[7] alone decides.
int ProbeDeviceFamily(const WCHAR* address, Printer* record) {
    int code = 0;
    if (address == nullptr || record == nullptr) return 0;
    CQuerySNMPPrinterInfo query;
    (void)query.GetIdentification(address, record);
    IsFamilyObjectId(record->szText3[7], &code);
    return code;
}

HRESULT COrvCplUI::ShowHostName() {
    HWND page = pages_[2];
    if (BpWcsLen(props_.host) >= 256) return E_INVALIDARG;
    if (page != nullptr) {
        SetDlgItemTextW(page, id_host, props_.host);
    }
    // Cleared after the text is set, because an edit control reports EN_CHANGE for text set by
    // code too, which the page's procedure takes for a user's edit.
    host_changed_ = false;
    return S_OK;
}

// Reloads the device's properties and then refills the pages that exist; a null entry in pages_ is
// skipped.
HRESULT COrvCplUI::RefreshAfterHostChange() {
    COrvDriver* driver = CurrentDriver();
    if (driver == nullptr) return E_FAIL;
    HRESULT hr = driver->InitNewDevice();
    if (FAILED(hr)) return hr;
    if (FAILED(driver->GetDeviceProps(&props_))) return E_FAIL;
    hr = S_OK;
    // Must be set before the pages are filled: their fill functions disable or blank the controls
    // while the host is unknown.
    host_known_ = true;
    if (HWND scan = pages_[0]) {
        // Enabled before the fill, which may disable some of them again for the account or the
        // device's valid values.
        for (int c : {1007, 1008, 1009, 1010, 1011, 1012}) BpEnableItem(scan, c, 1);
        if (!FillScanOptionsPage(scan)) return E_FAIL;
    }
    if (HWND user = pages_[1]) {
        for (int c : {1003, 1004, 1001, 1045}) BpEnableItem(user, c, 1);
        FillUserSettingsPage(user);
    }
    if (pages_[2] != nullptr && !FillAdministratorOptionsPage(pages_[2])) return E_FAIL;
    return hr;
}

// An unchanged or empty name is a success that leaves the device alone. Otherwise the name must
// pass the text check, resolve, and answer the probe before the driver gets it.
HRESULT COrvCplUI::ApplyHostName() {
    trace("COrvCplUI::ApplyHostName Enter");
    COrvDriver* driver = CurrentDriver();
    if (driver == nullptr) return E_FAIL;
    if (!host_changed_) return S_OK;
    WCHAR message[256], caption[256];
    resources_.LoadString(66, message, 256);
    resources_.LoadString(48, caption, 256);
    ORV_DEV_PROPS record{};
    record.delete_templates = 0;
    record.domain_user = props_.domain_user;
    if (pages_[2] != nullptr) GetDlgItemTextW(pages_[2], id_host, record.host, 256);
    record.host[255] = 0;
    // With this empty, FillAdministratorOptionsPage skips its account check when the refresh below
    // reaches it.
    previous_host_[0] = 0;
    if (record.host[0] == 0) {
        host_changed_ = false;
        return S_OK;
    }
    HRESULT hr = E_FAIL;
    WCHAR address[32] = {};
    uint32_t ipv4 = 0;
    // Text that is no host name never reaches the resolver, the device or its URLs.
    if (IsHostNameText(record.host) &&
        ResolveHostName(record.host, &host_address_by_name, nullptr, 0, address, 32, &ipv4) != 0) {
        Printer identification{};
        // Only a device of the family is accepted; the codes the probe never gives are not.
        if (ProbeDeviceFamily(address, &identification) == family_device_code) {
            hr = driver->SetDeviceHostName(record);
            if (SUCCEEDED(hr)) {
                // The device has the name by now, so a failed refresh is returned without the
                // message box.
                hr = RefreshAfterHostChange();
                if (SUCCEEDED(hr)) host_changed_ = false;
                return hr;
            }
        }
    }
    // Reached when the text, the lookup, the probe or the driver refused the name.
    MessageBoxW(nullptr, message, caption, MB_OK);
    return hr;
}

}  // namespace devpanel
