// The device object: its settings from the registry, the publisher and pipefront modules.
#include "device.h"

#include <cstdio>
#include <cstring>

#include "records.h"

namespace devlink {

// TakePublisher selects the GenB slot by this name, and BuildDeviceInfo reports domain user
// support by it. Neither name has an extension; load_installed adds it.
const char16_t kCurrentPublisher[] = u"tmplpub";
const char16_t kPipefront[] = u"pipefront";

namespace {

// One loaded module shared by all devices of the process. It is loaded when the first device takes
// it and unloaded when the last reference goes.
struct ModuleSlot {
    HMODULE module = nullptr;
    int references = 0;
};

// The process-wide slots, changed only under their lock.
std::mutex slots_lock;
ModuleSlot gen_a, gen_b, pipefront_slot;

// None also lands on gen_a, so callers must rule it out first.
ModuleSlot& slot_of(PublisherKind kind) { return kind == PublisherKind::GenB ? gen_b : gen_a; }

// The caller holds slots_lock. Clearing the pointer after the unload matters, because a null
// module is what tells the next taker to load it again; a slot without references is left alone.
void release(ModuleSlot& slot) {
    if (slot.references > 0 && --slot.references == 0) {
        FreeLibrary(slot.module);
        slot.module = nullptr;
    }
}

// A module name is a bare file name: a separator or ".." would reach outside the
// installation folders.
bool plain_module_name(const std::u16string& name) {
    if (name.empty() || name.find(u"..") != std::u16string::npos) return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u'/' || c == u':') return false;
    return true;
}

// Loads a module by absolute path from devlink's own folder, then from the program-files
// folder's Orvel\Scan; never through a library search or the current folder.
HMODULE load_installed(const std::u16string& name) {
    if (!plain_module_name(name)) return nullptr;
    // A name without a dot gets the ending, so pipefront becomes pipefront.so; a name with a dot
    // is used as it is.
    const std::u16string file = name.find(u'.') == std::u16string::npos ? name + u".so" : name;
    std::vector<std::u16string> folders;
    WCHAR folder[260];
    // The address of this function identifies the library it is in. The buffer can be used again
    // below because its text is copied into the list.
    if (BpModuleFolderOf(reinterpret_cast<const void*>(&load_installed), folder, 260) > 0) folders.push_back(folder);
    if (SHGetSpecialFolderPathW(folder, CSIDL_PROGRAM_FILES)) folders.push_back(std::u16string(folder) + u"\\Orvel\\Scan");
    for (const auto& f : folders)
        if (HMODULE m = LoadLibraryW((f + u"\\" + file).c_str())) return m;
    return nullptr;
}

// Missing, of another type or too long all give an empty string; a long value is not cut. With a
// limit of 255 the buffer is 256 units, 512 bytes including the terminator.
std::u16string read_text(HKEY key, const WCHAR* name, size_t max_chars) {
    std::vector<WCHAR> buffer(max_chars + 1, 0);
    DWORD type = 0, bytes = DWORD(buffer.size() * sizeof(WCHAR));
    if (key == nullptr || RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(buffer.data()), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return std::u16string(buffer.data());
}

// The target changes only when a REG_DWORD was read, so whatever the caller stored beforehand acts
// as the default.
void read_number(HKEY key, const WCHAR* name, uint32_t* value) {
    uint32_t v = 0;
    DWORD type = 0, bytes = 4;
    if (key != nullptr && RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(&v), &bytes) == ERROR_SUCCESS &&
        type == REG_DWORD)
        *value = v;
}

// Tests whether the thread runs as SYSTEM; only a failure of the test matters. The
// second try takes the buffer sizes the first lookup reported.
HRESULT test_system_membership() {
    std::vector<uint8_t> sid(68);
    std::vector<WCHAR> domain(68);
    DWORD sid_len = DWORD(sid.size()), domain_len = DWORD(domain.size());
    SID_NAME_USE use;
    BOOL member = 0;
    // A thread that is not SYSTEM also fails this condition and goes through the second try, where
    // membership is no longer asked and only the calls must succeed.
    if (LookupAccountNameW(u"SYSTEM", sid.data(), &sid_len, domain.data(), &domain_len, &use) &&
        CheckTokenMembership(nullptr, sid.data(), &member) && member)
        return S_OK;
    // The buffers only grow, and the lengths are then set again because the first call overwrote
    // them.
    sid.resize(sid_len > sid.size() ? sid_len : sid.size());
    domain.resize(domain_len > 260 ? domain_len : 260);
    sid_len = DWORD(sid.size());
    domain_len = DWORD(domain.size());
    if (!LookupAccountNameW(u"SYSTEM", sid.data(), &sid_len, domain.data(), &domain_len, &use) ||
        !CheckTokenMembership(nullptr, sid.data(), &member))
        return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

HRESULT find_pc_address(std::u16string* out) {
    WSADATA data;
    if (WSAStartup(0x0002, &data) != 0) return E_FAIL;
    char host[256] = {};
    uint8_t a[4];
    // The result is kept so that WSACleanup runs on success and failure alike. One byte of the
    // zeroed host buffer is left out of the length and keeps the name terminated.
    const bool ok = BpGetHostName(host, 255) == 0 && BpGetHostAddress4(host, a) == 0;
    WSACleanup();
    if (!ok) return E_FAIL;
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    out->assign(text, text + std::strlen(text));
    return S_OK;
}

}  // namespace

int publisher_references(PublisherKind kind) {
    std::lock_guard<std::mutex> hold(slots_lock);
    return kind == PublisherKind::None ? 0 : slot_of(kind).references;
}

int pipefront_references() {
    std::lock_guard<std::mutex> hold(slots_lock);
    return pipefront_slot.references;
}

// The event resets itself after releasing one wait and starts unsignalled.
Device::Device() : stop_event_(CreateEventW(nullptr, 0, 0, nullptr)) {}

// The watch thread is stopped first, before the event, the modules and the registry key are given
// up.
Device::~Device() {
    {
        std::lock_guard<std::mutex> hold(watch_lock_);
        StopWatchThread();
    }
    CloseHandle(stop_event_);
    {
        std::lock_guard<std::mutex> hold(slots_lock);
        // Kind and flag are set only where a reference was counted, so each release here matches
        // one taken by this device.
        if (publisher_kind_ != PublisherKind::None) release(slot_of(publisher_kind_));
        if (pipefront_taken_) release(pipefront_slot);
    }
    if (data_key_ != nullptr) RegCloseKey(data_key_);
    free_device_info(info_);
}

// Reads the names from the device's key and the settings from its DeviceData subkey. Without that
// subkey the result is still S_OK, and initialised_ staying false is what tells the caller. The
// opened subkey is kept for later reads until the destructor closes it.
HRESULT Device::InitializeBase(HKEY device_key) {
    initialised_ = false;
    friendly_name_ = read_text(device_key, u"FriendlyName", 255);
    matching_id_ = read_text(device_key, u"MatchingDeviceId", 255);
    const HRESULT system = test_system_membership();
    if (FAILED(system)) return system;
    // Full access is asked only for an administrator; for others the request could be refused, and
    // a refused open would look like a device without settings.
    if (RegOpenKeyExW(device_key, u"DeviceData", BpThreadIsAdministrator() ? KEY_ALL_ACCESS : KEY_READ, &data_key_) !=
        ERROR_SUCCESS) {
        data_key_ = nullptr;
        return S_OK;  // no settings
    }
    host_name_ = read_text(data_key_, u"HostName", 255);
    filing_path_ = read_text(data_key_, u"FilingPath", 259);
    template_path_ = read_text(data_key_, u"TemplatePath", 259);
    user_data_key_ = read_text(data_key_, u"UserDataKey", 255);
    initialised_ = true;
    return S_OK;
}

HRESULT Device::Initialize(HKEY device_key) {
    HRESULT hr = InitializeBase(device_key);
    if (hr != S_OK || !initialised_) return hr;
    // Cleared again until the remaining settings are read, so the flag does not announce a
    // half-filled device.
    initialised_ = false;
    const size_t slash = filing_path_.rfind(u'\\');
    // A path ending in \scans\bob gives bob, a path without a backslash is taken whole, and one
    // that ends in a backslash gives an empty name.
    filing_folder_name_ = slash == std::u16string::npos ? filing_path_ : filing_path_.substr(slash + 1);
    read_number(data_key_, u"DeleteTemplates", &delete_templates_);
    read_number(data_key_, u"AuthenticationType", &authentication_);
    publisher_name_ = read_text(data_key_, u"Publisher", 259);
    share_name_ = read_text(data_key_, u"ShareName", 259);
    // read_number leaves its target alone when the value is missing, so the default has to be
    // stored first.
    no_device_ = 0;
    read_number(data_key_, u"NoDevice", &no_device_);
    // A failed address lookup does not stop the set-up. Its result is returned at the end unless
    // taking the publisher gives another failure.
    hr = find_pc_address(&pc_address_);
    if (no_device_ == 0 && !publisher_name_.empty()) {
        const HRESULT taken = TakePublisher();
        if (taken != S_OK) hr = taken;
    }
    // The result is not used: a device without the imaging module still initialises.
    LoadImagingComponent();
    initialised_ = true;
    return hr;
}

HRESULT Device::TakePublisher() {
    // Every name other than the current publisher's counts as GenA.
    const PublisherKind kind = publisher_name_ == kCurrentPublisher ? PublisherKind::GenB : PublisherKind::GenA;
    HMODULE module = nullptr;
    {
        std::lock_guard<std::mutex> hold(slots_lock);
        ModuleSlot& slot = slot_of(kind);
        if (slot.module == nullptr) slot.module = load_installed(publisher_name_);
        if (slot.module == nullptr) return S_OK;  // no publisher; the result stands
        // The reference is counted and recorded before the entry point is looked up, so the
        // destructor also releases a module that fails below.
        ++slot.references;
        publisher_kind_ = kind;
        module = slot.module;
    }
    using InitFn = const TicketMgrInterface* (*)();
    // This runs outside the lock, and the reference just taken keeps the module loaded meanwhile.
    auto init = reinterpret_cast<InitFn>(GetProcAddress(module, "InitTicketMgrInterface"));
    if (init == nullptr) return E_FAIL;
    publisher_table_ = init();
    return publisher_table_ != nullptr ? S_OK : E_FAIL;
}

HRESULT Device::LoadImagingComponent() {
    static const char* const names[6] = {"initPfntProcess", "shutdownPfnt", "initDocument",
                                         "documentInfo",    "makeThumbImage", "closeDocument"};
    std::lock_guard<std::mutex> hold(slots_lock);
    if (pipefront_slot.module == nullptr) pipefront_slot.module = load_installed(kPipefront);
    if (pipefront_slot.module == nullptr) return E_FAIL;
    ++pipefront_slot.references;
    pipefront_taken_ = true;
    // The order of the names fixes the index of each entry. A function the module lacks is stored
    // as null and does not change the result.
    for (int i = 0; i < 6; ++i) pipefront_entries_[i] = GetProcAddress(pipefront_slot.module, names[i]);
    return S_OK;
}

HRESULT Device::BuildDeviceInfo(DeviceInfo** out) {
    *out = nullptr;
    // GPTR gives zeroed memory, so fields not yet filled are null and free_device_info can take
    // the record at any stage of the failures below.
    auto* info = static_cast<DeviceInfo*>(GlobalAlloc(GPTR, sizeof(DeviceInfo)));
    if (info == nullptr) return E_OUTOFMEMORY;
    info->iSize = 24;
    info->iVersion = 1;
    const bool current = publisher_name_ == kCurrentPublisher;
    HRESULT hr = S_OK;
    // An empty name leaves its field null and is not an error; only a failed allocation is.
    if (!friendly_name_.empty() && (info->bstrFriendlyName = SysAllocString(friendly_name_.c_str())) == nullptr) hr = E_OUTOFMEMORY;
    if (!matching_id_.empty() && (info->bstrMatchingDeviceId = SysAllocString(matching_id_.c_str())) == nullptr) hr = E_OUTOFMEMORY;
    if (hr == S_OK && (info->pProps = new_properties(4)) == nullptr) hr = E_OUTOFMEMORY;
    if (hr == S_OK) {
        info->lNumProps = 4;
        DeviceProperty* p = info->pProps;
        if (FAILED(set_string_property(&p[0], 38915, u"Host Name", host_name_.c_str(), 11)) ||
            FAILED(set_list_property(&p[1], 38916, u"Delete Templates On Shutdown", int32_t(delete_templates_), 0, {0, 1})) ||
            FAILED(set_list_property(&p[2], 38924, u"Authentication Mode", int32_t(authentication_), 0, {0, 1})) ||
            FAILED(set_int_property(&p[3], 38935, u"Domain User Support", current ? 1 : 0, WIA_PROP_READ)))
            hr = E_OUTOFMEMORY;
    }
    if (hr != S_OK) {
        free_device_info(info);
        return hr;
    }
    // Set only once the record is complete, so a failed build leaves the earlier value.
    domain_user_support_ = current;
    *out = info;
    return S_OK;
}

HRESULT Device::GetDeviceInfo(DeviceInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    std::lock_guard<std::mutex> hold(settings_lock_);  // SaveDeviceSettings rebuilds the record
    // The record is built on the first call and kept; callers are answered through
    // copy_device_info. A failed build leaves it null, so the next call tries again.
    if (info_ == nullptr) {
        const HRESULT hr = BuildDeviceInfo(&info_);
        if (hr != S_OK) return hr;
    }
    return copy_device_info(info_, out);
}

// Collects the numbers stored under a subkey in the order the registry lists them. The flag tells
// a subkey that could be opened and counted from one that could not, as both may give an empty
// list.
std::vector<int32_t> Device::ReadCapabilityList(const WCHAR* subkey, bool* ok) const {
    std::vector<int32_t> list;
    *ok = false;
    HKEY key = nullptr;
    DWORD values = 0;
    if (data_key_ == nullptr || RegOpenKeyExW(data_key_, subkey, KEY_READ, &key) != ERROR_SUCCESS) return list;
    if (RegQueryInfoKeyW(key, nullptr, &values) == ERROR_SUCCESS) {
        *ok = true;
        for (DWORD i = 0; i < values; ++i) {
            WCHAR name[256];
            // The lengths are set anew in each pass because the call overwrites them with the
            // sizes it found.
            DWORD name_len = 256, type = 0, bytes = 4;
            int32_t v = 0;
            const LONG r = RegEnumValueW(key, i, name, &name_len, &type, reinterpret_cast<uint8_t*>(&v), &bytes);
            if (r == ERROR_NO_MORE_ITEMS) break;
            // Values of other types, or with more than four bytes of data, are passed over: two
            // numbers and one text give a list of two.
            if (r == ERROR_SUCCESS && type == REG_DWORD) list.push_back(v);
        }
    }
    RegCloseKey(key);
    return list;
}

// Fills six consecutive properties from props on, and free is the number of slots the caller still
// has. On failure the properties already filled stay with the caller.
HRESULT Device::LoadCapabilityProperties(DeviceProperty* props, uint32_t free) {
    if (props == nullptr || free < 6) return E_INVALIDARG;
    struct Row {
        uint32_t id;
        const char16_t* name;
        const char16_t* subkey;
        int32_t current;
    };
    static const Row rows[6] = {
        {4103, u"Data Type", u"ColorModes", 0},          {38933, u"Format", u"Formats", 3},
        {6147, u"Horizontal Resolution", u"Resolutions", 2}, {38917, u"Original Size", u"OriginalSizes", 20},
        {38920, u"Original Type", u"OriginalTypes", 0},  {38918, u"Sides To Scan", u"Plexes", 0},
    };
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        // The flag is not looked at, so a missing subkey still gives its property, with an empty
        // list.
        const std::vector<int32_t> list = ReadCapabilityList(rows[i].subkey, &ok);
        if (FAILED(set_list_property(&props[i], rows[i].id, rows[i].name, rows[i].current, rows[i].current, list)))
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace devlink
