// A device plug-in over the installed devlink whose event subscriptions cannot be ended:
// it hands out devlink's own table with UnSubscribeEvent answering E_FAIL, as a device
// that lost track of them. devlink.so is the one beside this plug-in, so the devices of a
// machine share one devlink whichever plug-in path they name.
#include <dlfcn.h>

#include <string>

#include "devlink.h"

namespace {

struct Loaded {
    DeviceInterface* (*init)(HKEY) = nullptr;
    HRESULT (*release)(DeviceInterface*) = nullptr;
};

// The table handed out first, so that the address given back at release finds the inner one.
struct Wrapped {
    DeviceInterface table;
    DeviceInterface* inner;
};

const Loaded& devlink() {
    static const Loaded loaded = [] {
        Loaded l;
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&devlink), &self) == 0 || self.dli_fname == nullptr) return l;
        std::string path = self.dli_fname;
        path = path.substr(0, path.rfind('/') + 1) + "devlink.so";
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return l;
        l.init = reinterpret_cast<DeviceInterface* (*)(HKEY)>(dlsym(module, "InitDeviceInterface"));
        l.release = reinterpret_cast<HRESULT (*)(DeviceInterface*)>(dlsym(module, "ReleaseDeviceInterface"));
        return l;
    }();
    return loaded;
}

HRESULT refuse_unsubscribe(DeviceHandle, uint32_t) { return E_FAIL; }

}  // namespace

DeviceInterface* InitDeviceInterface(HKEY device_key) {
    const Loaded& l = devlink();
    if (l.init == nullptr || l.release == nullptr) return nullptr;
    DeviceInterface* inner = l.init(device_key);
    if (inner == nullptr) return nullptr;
    auto* w = new Wrapped{*inner, inner};
    w->table.UnSubscribeEvent = refuse_unsubscribe;
    return &w->table;
}

HRESULT ReleaseDeviceInterface(DeviceInterface* table) {
    if (table == nullptr) return E_INVALIDARG;
    auto* w = reinterpret_cast<Wrapped*>(table);
    const HRESULT hr = devlink().release(w->inner);
    delete w;
    return hr;
}
