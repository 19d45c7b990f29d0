// libdevpanel.so's entry: the load and unload, and the still-image host's export.
#include <dlfcn.h>

#include "module.h"

namespace {

// The library's own handle, as LoadLibraryW gave it to the host; RTLD_NOLOAD takes a
// reference that is given back at once, so the library can still be unloaded.
HMODULE own_module() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&own_module), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle;
}

__attribute__((constructor)) void attach_library() { (void)devpanel::ModuleAttach(own_module()); }
__attribute__((destructor)) void detach_library() { devpanel::ModuleDetach(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL EnumStiPropPages(STI_DEVICE_INFORMATIONW* info,
                                                                        LPFNADDPROPSHEETPAGEW add, LPARAM param) {
    try {
        return devpanel::EnumStiPropPages(info, add, param);
    } catch (...) {
        return 0;  // memory ran out: no pages
    }
}
