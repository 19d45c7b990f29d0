// The control panel's COM server: the class identifier of OrvScanUi and the registration
// script; the exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
// DllUnregisterServer are the library's (bpcom.h gives their types).
#ifndef DEVPANEL_COMSERVER_H
#define DEVPANEL_COMSERVER_H

#include <cstddef>

#include "bpcom.h"

namespace devpanel {

extern const CLSID CLSID_OrvScanUi;
// The registration script's text (not terminated; *bytes its length).
const char* RegistrationScript(size_t* bytes);

}  // namespace devpanel

extern "C" {
__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void);
__attribute__((visibility("default"))) HRESULT DllRegisterServer(void);
__attribute__((visibility("default"))) HRESULT DllUnregisterServer(void);
}

#endif
