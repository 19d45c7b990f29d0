// The still-image driver inside the layer: what the service's device object calls.
#ifndef BRISKPLAT_STIDRV_H
#define BRISKPLAT_STIDRV_H

#include <memory>
#include <string>

#include "briskplat.h"
#include "sti.h"

namespace briskplat::stidrv {

// HKEY_LOCAL_MACHINE's imaging class key: one subkey a device, named by its internal name.
extern const char16_t class_key[];
// A REG_SZ value of an open key; empty when it is missing or of another type.
std::u16string text_value(HKEY key, const WCHAR* name);

class Driver;
struct DriverDelete {
    void operator()(Driver* d) const noexcept;
};
using DriverPtr = std::unique_ptr<Driver, DriverDelete>;

// Starts the driver on a device's key (the caller keeps it open for the driver's life):
// loads the plug-in that DeviceData's "PlugInPath" names by its full path and makes its
// device. E_FAIL without a path, the module's error, or E_FAIL when it makes no device.
HRESULT create(HKEY device_key, DriverPtr* out);
// One escape, the device lock held by the caller.
HRESULT escape(Driver& driver, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);
// Appends one line to the journal that BRISKPLAT_STI_JOURNAL names (nothing without it).
void journal(const char* line);

}  // namespace briskplat::stidrv

#endif
