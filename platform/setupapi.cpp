// The device installer over the machine's device file (bpsetupapi.h). A list is a snapshot
// of the file at its creation; a removal rewrites the file under a lock, so a second list
// made afterwards no longer has the device.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bpsetupapi.h"
#include "fileinfo.h"
#include "registry.h"
#include "wide.h"

namespace {

struct Device {
    std::string line;  // as in the file, to drop it again
    std::u16string instance, friendly, description, driver;
    std::vector<std::u16string> hardware_ids;
    bool needs_reboot = false;
    bool has_params = false, removed = false;
    SP_REMOVEDEVICE_PARAMS params{};
};

struct DeviceList {
    std::vector<Device> devices;
};

std::mutex lists_lock;
std::map<HDEVINFO, std::unique_ptr<DeviceList>> lists;

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) out.push_back(part);
    if (!s.empty() && s.back() == by) out.emplace_back();
    return out;
}

Device* device_of(HDEVINFO list, const SP_DEVINFO_DATA* data) {
    auto it = lists.find(list);
    if (it == lists.end() || data == nullptr || data->DevInst >= it->second->devices.size()) return nullptr;
    return &it->second->devices[data->DevInst];
}

BOOL put(const std::u16string& units, DWORD type_value, DWORD* type, uint8_t* buffer, DWORD bytes, DWORD* required) {
    const DWORD need = DWORD(units.size() * sizeof(WCHAR));
    if (type != nullptr) *type = type_value;
    if (required != nullptr) *required = need;
    if (buffer == nullptr || bytes < need) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memcpy(buffer, units.data(), need);
    return 1;
}

// Drops a line from the device file; the file is rewritten whole beside itself.
bool drop_line(const std::string& line) {
    const std::string path = briskplat::layer_folder("devices");
    if (path.empty()) return false;
    const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return false;
    flock(lock, LOCK_EX);
    std::ifstream in(path);
    std::string text, l;
    bool found = false;
    while (std::getline(in, l)) {
        if (!found && l == line) {
            found = true;
            continue;
        }
        text += l + "\n";
    }
    in.close();
    bool ok = found;
    if (found) {
        const std::string part = path + ".part";
        std::ofstream(part) << text;
        ok = rename(part.c_str(), path.c_str()) == 0;
    }
    close(lock);
    return ok;
}

}  // namespace

extern "C" {

HDEVINFO SetupDiGetClassDevsExW(DWORD flags) {
    if (flags != (DIGCF_PRESENT | DIGCF_ALLCLASSES)) return briskplat::fail(ERROR_INVALID_PARAMETER), INVALID_HDEVINFO;
    const std::string path = briskplat::layer_folder("devices");
    if (path.empty()) return briskplat::fail(ERROR_PATH_NOT_FOUND), INVALID_HDEVINFO;
    auto list = std::make_unique<DeviceList>();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = split(line, '\t');
        if (f.size() < 6) continue;
        Device d;
        d.line = line;
        d.instance = briskplat::wide(f[0]);
        for (const auto& id : split(f[1], ';'))
            if (!id.empty()) d.hardware_ids.push_back(briskplat::wide(id));
        d.friendly = briskplat::wide(f[2]);
        d.description = briskplat::wide(f[3]);
        d.driver = briskplat::wide(f[4]);
        d.needs_reboot = f[5] == "1";
        list->devices.push_back(std::move(d));
    }
    HDEVINFO h = list.get();
    std::lock_guard<std::mutex> hold(lists_lock);
    lists[h] = std::move(list);
    return h;
}

BOOL SetupDiGetDeviceInfoListDetailW(HDEVINFO list) {
    std::lock_guard<std::mutex> hold(lists_lock);
    return lists.count(list) != 0 ? 1 : (briskplat::fail(ERROR_INVALID_HANDLE), 0);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, SP_DEVINFO_DATA* device) {
    std::lock_guard<std::mutex> hold(lists_lock);
    auto it = lists.find(list);
    if (it == lists.end() || device == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    if (index >= it->second->devices.size()) return briskplat::fail(ERROR_NO_MORE_ITEMS), 0;
    device->DevInst = index;
    return 1;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO list, const SP_DEVINFO_DATA* device, DWORD property, DWORD* type,
                                       uint8_t* buffer, DWORD bytes, DWORD* required) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    if (property == SPDRP_HARDWAREID) {
        if (d->hardware_ids.empty()) return briskplat::fail(ERROR_INVALID_DATA), 0;
        std::u16string all;
        for (const auto& id : d->hardware_ids) all += id + u'\0';
        all += u'\0';
        return put(all, REG_MULTI_SZ, type, buffer, bytes, required);
    }
    const std::u16string* text = property == SPDRP_FRIENDLYNAME ? &d->friendly
                                 : property == SPDRP_DEVICEDESC ? &d->description
                                 : property == SPDRP_DRIVER     ? &d->driver
                                                                : nullptr;
    if (text == nullptr || text->empty()) return briskplat::fail(ERROR_INVALID_DATA), 0;
    return put(*text + u'\0', REG_SZ, type, buffer, bytes, required);
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO list, const SP_DEVINFO_DATA* device, WCHAR* id, DWORD size,
                                 DWORD* required) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    if (required != nullptr) *required = DWORD(d->instance.size() + 1);
    if (id == nullptr || size < d->instance.size() + 1) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    BpWcsCopy(id, size, d->instance.c_str());
    return 1;
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO list, const SP_DEVINFO_DATA* device, const SP_CLASSINSTALL_HEADER* params,
                                   DWORD bytes) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr || params == nullptr || bytes < sizeof(SP_REMOVEDEVICE_PARAMS) ||
        params->InstallFunction != DIF_REMOVE)
        return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    std::memcpy(&d->params, params, sizeof d->params);
    d->has_params = true;
    return 1;
}

BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO list, const SP_DEVINFO_DATA* device) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr || function != DIF_REMOVE || !d->has_params) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    if (!drop_line(d->line)) return briskplat::fail(DWORD(ERROR_NO_SUCH_DEVINST)), 0;
    d->removed = true;
    // The device's registrations go with it, as the class installer removes them with the
    // system's rights.
    briskplat::AsSystem as_system;
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (u"SYSTEM\\CurrentControlSet\\Enum\\" + d->instance).c_str());
    if (!d->driver.empty())
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, (u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + d->driver).c_str());
    const std::string journal = briskplat::layer_folder("setupapi");
    std::ostringstream line;
    line << "DIF_REMOVE " << briskplat::utf8(d->instance.c_str()) << " scope=" << d->params.Scope
         << " profile=" << d->params.HwProfile << "\n";
    const std::u16string path = briskplat::backslashed(journal);
    const std::string text = line.str();
    BpAppendFileLocked(path.c_str(), text.data(), text.size());
    return 1;
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO list, const SP_DEVINFO_DATA* device, SP_DEVINSTALL_PARAMS_W* params) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr || params == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    params->Flags = d->removed && d->needs_reboot ? DI_NEEDREBOOT : 0;
    return 1;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    std::lock_guard<std::mutex> hold(lists_lock);
    return lists.erase(list) != 0 ? 1 : (briskplat::fail(ERROR_INVALID_HANDLE), 0);
}

}  // extern "C"
