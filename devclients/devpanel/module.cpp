// The module's load and unload and the still-image host's entry.
#include "module.h"

#include <new>

#include "cplui.h"
#include "scanui.h"
#include "trace.h"

namespace devpanel {

namespace {

HMODULE module = nullptr;

}  // namespace

BOOL ModuleAttach(HMODULE instance) {
    if (instance == nullptr) return 0;
    try {
        if (COrvCplUI::Instance() == nullptr) return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    module = instance;
    return 1;
}

void ModuleDetach() {
    COrvCplUI::Destroy();
    ReleaseActivationContext();
    module = nullptr;
}

HMODULE module_instance() { return module; }

BOOL EnumStiPropPages(STI_DEVICE_INFORMATIONW* info, LPFNADDPROPSHEETPAGEW add, LPARAM param) {
    trace("EnumStiPropPages Enter");
    COrvDriver* driver = CreateDriverObj(0);
    if (driver == nullptr) return 0;
    // 1: this process's driver has the service open already, a sheet of it is up; a WIA
    // driver answers E_NOTIMPL.
    if (driver->InitDriver(info) != S_OK) return 0;
    if (module != nullptr && COrvCplUI::Instance()->CreateOrvelPropSheet(info, add, param) >= 0) return 1;
    // No page reached the host, so no page release will let the device go: without this
    // the service stayed open and every later request of the process was refused.
    (void)driver->ReleaseInterfaces();
    DropDriver();
    return 0;
}

}  // namespace devpanel
