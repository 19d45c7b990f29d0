// The device table behind the main dialog's list, and device removal: present devices
// through the device installer, registered ones by their Enum and Class keys.
#include <cstring>

#include "bpsetupapi.h"
#include "orvelutilities.h"
#include "uninstaller.h"

namespace {

// Fills the shared device table and removes devices by hardware ID. CollectDevices first lists
// present devices through the device installer, noting their instance IDs, and then adds USB
// devices found just in the registry, so the order of the two passes matters. The kind stored with
// a record says which source and which name it came from: 0 and 1 are present devices known by
// friendly name or description, 2 and 3 are registered ones known by the same two.
// RemoveDevicesByHardwareId uses that kind and the match text to find the device again.
constexpr size_t max_devices = 100;
constexpr const char16_t* enum_key = u"SYSTEM\\CurrentControlSet\\Enum\\%s";
constexpr const char16_t* instance_key = u"SYSTEM\\CurrentControlSet\\Enum\\%s\\%s";
constexpr const char16_t* class_key = u"SYSTEM\\CurrentControlSet\\Control\\Class\\%s";
constexpr const char16_t* device_data_key = u"SYSTEM\\CurrentControlSet\\Control\\Class\\%s\\DeviceData";

// A missing key, a missing value, a type other than REG_SZ and a text too long for the buffer all
// give an empty string, so callers cannot tell them apart.
CYString read_text(const CYString& key, const WCHAR* name, int max_units) {
    HKEY k = nullptr;
    if (key.IsEmpty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, KEY_READ, &k) != ERROR_SUCCESS) return CYString();
    WCHAR buffer[512] = {};
    // One WCHAR of the zeroed buffer is held back, so a value stored without its terminator still
    // ends.
    DWORD type = 0, bytes = sizeof buffer - sizeof(WCHAR);
    CYString out;
    if (RegQueryValueExW(k, name, &type, reinterpret_cast<uint8_t*>(buffer), &bytes) == ERROR_SUCCESS && type == REG_SZ)
        out = CYString(buffer);
    RegCloseKey(k);
    return out.GetLength() > max_units ? out.Left(max_units) : out;
}

CYString format1(const char16_t* f, const CYString& a) {
    return OrvelUtilities::formatString(f, static_cast<const WCHAR*>(a));
}
CYString format2(const char16_t* f, const CYString& a, const CYString& b) {
    return OrvelUtilities::formatString(f, static_cast<const WCHAR*>(a), static_cast<const WCHAR*>(b));
}

// A driver key names a class instance only in the form {GUID}\NNNN; anything else could
// name another key (or the Class key itself) once formatted into the path.
bool is_class_instance(const CYString& driver) {
    // The length test comes first and makes the fixed indexes below valid: 38 characters of braced
    // GUID, a backslash and four digits, 43 in all.
    if (driver.GetLength() != 38 + 1 + 4 || driver[0] != u'{' || driver[37] != u'}' || driver[38] != u'\\') return false;
    for (int i = 1; i < 37; ++i) {
        const WCHAR c = driver[i];
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        // With the brace at 0, groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14, 19 and
        // 24.
        if ((i == 9 || i == 14 || i == 19 || i == 24) ? c != u'-' : !hex) return false;
    }
    for (int i = 39; i < 43; ++i)
        if (driver[i] < u'0' || driver[i] > u'9') return false;
    return true;
}

// A property as text: the first string of a multi-string, the text of a plain one.
std::vector<CYString> property_strings(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
    std::vector<uint8_t> buffer(8192);
    DWORD type = 0, required = 0;
    while (!SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, buffer.data(), DWORD(buffer.size()),
                                              &required)) {
        // A retry needs a multi-string that asks for more than the buffer has, up to 1 MiB.
        // Without the size comparison a call that kept failing at the same size would loop
        // forever.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || type != REG_MULTI_SZ || required <= buffer.size() ||
            required > (1u << 20))
            return {};
        buffer.resize(required + 2 * sizeof(WCHAR));
    }
    // Four zero bytes make sure that a whole zero unit follows the data, so the search for the end
    // of a string below succeeds even when the property came unterminated.
    buffer.push_back(0), buffer.push_back(0), buffer.push_back(0), buffer.push_back(0);
    std::vector<CYString> out;
    std::u16string all(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size() / 2);
    for (size_t at = 0; at < all.size() && all[at] != 0;) {
        const size_t end = all.find(u'\0', at);
        out.emplace_back(all.substr(at, end - at).c_str());
        at = end + 1;
    }
    return out;
}

CYString property_text(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
    auto s = property_strings(list, device, property);
    return s.empty() ? CYString() : s[0];
}

CYString host_of(const CYString& driver) {
    return is_class_instance(driver) ? read_text(format1(device_data_key, driver), u"HostName", 49) : CYString();
}

// The parameters must be set on the device before the class installer runs, since DIF_REMOVE takes
// its scope from them. *result becomes 1 when a restart is wanted and is otherwise left alone, so
// one device's request survives the removal of the next.
bool remove_device(HDEVINFO list, SP_DEVINFO_DATA& device, int* result) {
    WCHAR instance[260];
    if (!SetupDiGetDeviceInfoListDetailW(list) || !SetupDiGetDeviceInstanceIdW(list, &device, instance, 260, nullptr))
        return false;
    SP_REMOVEDEVICE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_CONFIGSPECIFIC;
    params.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsW(list, &device, &params.ClassInstallHeader, sizeof params)) return false;
    // With registryOnlyRemoval set the installer is not called, yet the device still counts as
    // removed.
    if (!Program().registryOnlyRemoval && !SetupDiCallClassInstaller(DIF_REMOVE, list, &device)) return false;
    SP_DEVINSTALL_PARAMS_W install{};
    install.cbSize = sizeof install;
    // The flags are read after the installer's call because that is when a restart request is
    // recorded in them.
    if (SetupDiGetDeviceInstallParamsW(list, &device, &install) &&
        (install.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0 && result != nullptr)
        *result = 1;
    return true;
}

}  // namespace

DeviceTable& Devices() {
    static DeviceTable table;
    return table;
}

// Drops a record without a name and whatever comes after the hundredth. The host name decides the
// class: "usbscan0" contains USB once in upper case and counts as USB, while an empty host name
// counts as network.
void AddDeviceRecord(const CYString& displayName, const CYString& matchText, const CYString& hostName, int kind) {
    DeviceTable& t = Devices();
    if (displayName.IsEmpty() || t.records.size() >= max_devices) return;
    DeviceRecord r{displayName, matchText, hostName, kind, 0};
    CYString upper = hostName;
    upper.MakeUpper();
    r.usb = upper.Find(u"USB") >= 0 ? 1 : 0;
    t.records.push_back(r);
    ++t.all;
    ++(r.usb ? t.usb : t.network);
}

// Mode 0 records the matching devices, mode 1 removes the first one whose name fits the kind, and
// mode 2 removes all that match the ID. Returns 2 when the device list cannot be had, otherwise 0,
// whether or not something was removed.
int EnumerateDevicesByHardwareId(const CYString& id, const CYString& name, int mode, int kind, int* result) {
    HDEVINFO list = SetupDiGetClassDevsExW(DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (list == INVALID_HDEVINFO) return 2;
    if (!SetupDiGetDeviceInfoListDetailW(list)) {
        SetupDiDestroyDeviceInfoList(list);
        return 2;
    }
    int removed = 0;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(list, i, &device); ++i) {
        const auto ids = property_strings(list, device, SPDRP_HARDWAREID);
        // The comparison uses the first hardware ID of the device and ignores case; its further
        // IDs play no part.
        if (ids.empty() || BpWcsICmp(ids[0], id) != 0) continue;
        const CYString friendly = property_text(list, device, SPDRP_FRIENDLYNAME);
        if (mode == 2) {
            removed += remove_device(list, device, result);
        } else if (mode == 1 && kind == 0) {
            if (!friendly.IsEmpty() && friendly == name) {
                removed += remove_device(list, device, result);
                break;
            }
        } else if (mode == 1 && kind == 1) {
            // Kind 1 was given to devices without a friendly name, so one that has such a name is
            // passed over even if its description fits.
            if (friendly.IsEmpty() && !name.IsEmpty() && property_text(list, device, SPDRP_DEVICEDESC) == name) {
                removed += remove_device(list, device, result);
                break;
            }
        } else if (mode == 0) {
            const CYString driver = property_text(list, device, SPDRP_DRIVER);
            WCHAR instance[260] = {};
            // Noted before the names are looked at, so a present device that gets no record here
            // is not listed later as a registered one either.
            if (SetupDiGetDeviceInstanceIdW(list, &device, instance, 260, nullptr))
                Devices().presentInstances.emplace_back(instance);
            if (!friendly.IsEmpty()) {
                AddDeviceRecord(friendly, friendly, host_of(driver), 0);
            } else {
                const CYString description = property_text(list, device, SPDRP_DEVICEDESC);
                if (description.IsEmpty()) continue;
                CYString shown = is_class_instance(driver) ? read_text(format1(class_key, driver), u"FriendlyName", 99)
                                                           : CYString();
                if (shown.IsEmpty()) shown = description;
                // The name shown may come from the class key, but the match text stays the
                // description, because removal compares against SPDRP_DEVICEDESC.
                AddDeviceRecord(shown, description, host_of(driver), 1);
            }
        }
    }
    SetupDiDestroyDeviceInfoList(list);
    if (result != nullptr && removed == 0) *result = 0;
    return 0;
}

// Returns 1 when a removed device wants a restart, 2 when the device list was unavailable and 0
// otherwise.
int RemoveDevicesByHardwareId(const CYString& id, const CYString& name, int mode, int kind) {
    int result = 0;
    const int walk = EnumerateDevicesByHardwareId(id, name, mode, kind, &result);
    // Kinds 2 and 3 match no branch of the walk above, so their removal happens entirely here.
    // Mode 2 does both: present devices first, then the keys of every instance.
    if (mode == 2 || (mode == 1 && (kind == 2 || kind == 3))) DeleteDeviceRegistryKeys(id, name, mode, kind);
    return walk == 0 && result == 1 ? 1 : walk;
}

void CollectDevices() {
    DeviceTable& t = Devices();
    t = DeviceTable{};
    XmlDomNode* root = Program().modelRoot.get();
    if (root == nullptr) return;
    for (const char16_t* element : {u"USB_HWIDEntry", u"NET_HWIDEntry"})
        for (unsigned i = 0;; ++i) {
            auto e = FindElement(*root, element, i);
            if (!e) break;
            EnumerateDevicesByHardwareId(ElementText(*e), CYString(), 0, 0, nullptr);
        }
    for (unsigned i = 0;; ++i) {
        auto e = FindElement(*root, u"USB_HWIDEntry", i);
        if (!e) break;
        const CYString id = ElementText(*e);
        // DeleteDeviceRegistryKeys makes the same test, so an ID whose keys it would refuse to
        // delete is not listed from the registry.
        if (!uninstall_paths::IsDeletableKeyPath(format1(u"x\\%s", id))) continue;
        for (const auto& instance : SubkeyNames(HKEY_LOCAL_MACHINE, format1(enum_key, id))) {
            // A present device's instance key is in the Enum tree too; it is listed once, as
            // present.
            const CYString full = format2(u"%s\\%s", id, instance);
            bool present = false;
            for (const auto& p : t.presentInstances) present = present || BpWcsICmp(p, full) == 0;
            if (present) continue;
            const CYString key = format2(instance_key, id, instance);
            CYString friendly = read_text(key, u"FriendlyName", 99);
            const CYString driver = read_text(key, u"Driver", 499), description = read_text(key, u"DeviceDesc", 99);
            int kind = 2;
            CYString match = friendly;
            // Without a FriendlyName of its own the instance is shown by its class key's name and
            // matched by DeviceDesc, as kind 3. If that name is missing too, AddDeviceRecord drops
            // the record.
            if (friendly.IsEmpty()) {
                friendly = is_class_instance(driver) ? read_text(format1(class_key, driver), u"FriendlyName", 99)
                                                     : CYString();
                kind = 3;
                match = description;
            }
            AddDeviceRecord(friendly, match, host_of(driver), kind);
        }
    }
}

// Adds one entry to the key's present access list instead of replacing the list. The root is an
// index into root_names, so 2 means MACHINE. In a dry run the action is journalled and reported as
// done without touching the key.
bool GrantKeyAccess(int root, const CYString& keyPath, const WCHAR* trustee, DWORD rights, DWORD inheritance) {
    static const char16_t* const root_names[] = {u"CLASSES_ROOT", u"CURRENT_USER", u"MACHINE", u"USERS"};
    if (root < 0 || root > 3 || keyPath.IsEmpty() || trustee == nullptr) return false;
    JournalAction("grant", keyPath);
    if (Program().dryRun) return true;
    const CYString object = CYString(root_names[root]) + u"\\" + keyPath;
    PACL old_acl = nullptr, new_acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(object, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return false;
    EXPLICIT_ACCESS_W grant{};
    // The entry refers to the trustee's name by pointer, so this writable copy has to live until
    // SetEntriesInAclW has run.
    std::u16string name(static_cast<const char16_t*>(trustee));
    BuildExplicitAccessWithNameW(&grant, name.data(), rights, GRANT_ACCESS, inheritance);
    bool ok = SetEntriesInAclW(1, &grant, old_acl, &new_acl) == ERROR_SUCCESS &&
              SetNamedSecurityInfoW(object, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl,
                                    nullptr) == ERROR_SUCCESS;
    // old_acl points into the security descriptor and is released with it, so just these two are
    // freed.
    LocalFree(new_acl);
    LocalFree(sd);
    return ok;
}

void DeleteDeviceRegistryKeys(const CYString& id, const CYString& name, int mode, int kind) {
    if (!uninstall_paths::IsDeletableKeyPath(format1(u"x\\%s", id))) return;
    for (const auto& instance : SubkeyNames(HKEY_LOCAL_MACHINE, format1(enum_key, id))) {
        const CYString key = format2(instance_key, id, instance);
        bool match = mode == 2;
        if (!match && !name.IsEmpty()) {
            // These are the values CollectDevices stored as match text, cut to the same 99
            // characters, so a longer name still compares equal.
            const CYString value = read_text(key, kind == 3 ? u"DeviceDesc" : u"FriendlyName", 99);
            match = BpWcsICmp(value, name) == 0;
        }
        if (!match) continue;
        // The Driver value is the link to the class key and must be read before the instance key
        // is deleted.
        const CYString driver = read_text(key, u"Driver", 499);
        GrantKeyAccess(2, key, u"Administrators", 0x10000000u, 3);
        DeleteKeyTree(HKEY_LOCAL_MACHINE, key);
        // The form check confines the second deletion to one numbered instance; an empty or
        // shorter value could name the whole class or its parent.
        if (is_class_instance(driver)) {
            GrantKeyAccess(2, format1(class_key, driver), u"Administrators", 0x10000000u, 3);
            DeleteKeyTree(HKEY_LOCAL_MACHINE, format1(class_key, driver));
        }
    }
}
