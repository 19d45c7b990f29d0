// libdevpanel.so's entry: the load and unload, and the still-image host's export.
#include "bpcom.h"
#include "module.h"

namespace {

__attribute__((constructor)) void attach_library() {
    static const char here = 0;  // an address inside this library
    (void)devpanel::ModuleAttach(BpModuleOfAddress(&here));
}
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
