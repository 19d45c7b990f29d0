// The control panel's module: its load and unload (the one property-sheet object lives
// between them) and the still-image host's entry, which adds the pages for a device.
#ifndef DEVPANEL_MODULE_H
#define DEVPANEL_MODULE_H

#include "bpui.h"
#include "sti.h"

namespace devpanel {

// The load: FALSE for a null module or when the panel object cannot be made.
BOOL ModuleAttach(HMODULE module);
// The unload: the panel object goes with the driver and the template store it holds.
void ModuleDetach();
// The library's own module (null before the load), from which its dialogs come.
HMODULE module_instance();
// TRUE when the pages for info's device were added through add; FALSE for no driver, a
// driver with the still-image service open already (one sheet at a time) or a WIA driver,
// no panel object, or pages that could not be made.
BOOL EnumStiPropPages(STI_DEVICE_INFORMATIONW* info, LPFNADDPROPSHEETPAGEW add, LPARAM param);

}  // namespace devpanel

#endif
