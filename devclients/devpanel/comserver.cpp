// The control panel's COM server: the one class OrvScanUi (object class COrvScanUi) with
// its cached class factory, the exports the COM run time and regsvr call, the registration
// script and the module's other resources.
//
// The script and DllGetClassObject name one and the same class identifier, the one the
// device's installation registers; a script naming one class while the server answers
// another would register a class nobody can make.
#include "comserver.h"

#include <new>

#include "module.h"
#include "scanui.h"
#include "trace.h"

namespace devpanel {

const CLSID CLSID_OrvScanUi = {0x92423BDC, 0x497B, 0x4A85, {0x9A, 0xC2, 0x37, 0xE5, 0x57, 0x62, 0x93, 0x06}};

namespace {

constexpr UINT registration_script_id = 142;

// The registration script (resource "REGISTRY" 142). The class key is replaced whole on
// registration and removed whole on removal; "CLSID" itself always stays.
constexpr char registration_script[] = R"(HKCR
{
    Qscanui.OrvScanUi.1 = s 'OrvScanUi Class'
    {
        CLSID = s '{92423BDC-497B-4A85-9AC2-37E557629306}'
    }
    Qscanui.OrvScanUi = s 'OrvScanUi Class'
    {
        CLSID = s '{92423BDC-497B-4A85-9AC2-37E557629306}'
        CurVer = s 'Qscanui.OrvScanUi.1'
    }
    NoRemove CLSID
    {
        ForceRemove {92423BDC-497B-4A85-9AC2-37E557629306} = s 'OrvScanUi Class'
        {
            ProgID = s 'Qscanui.OrvScanUi.1'
            VersionIndependentProgID = s 'Qscanui.OrvScanUi'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '{65BA74AC-BBC9-4602-8AC5-5D6D7880847E}'
        }
    }
}
)";

// The manifest (resource 24, 143): the common controls of version 6. Data only; the pages
// are made in the host's context.
constexpr char manifest[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity version="1.0.0.0" processorArchitecture="x86" name="Orvel.Qscanui" type="win32"/>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                        processorArchitecture="x86" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
</assembly>
)";

// The device icon (resource 144): the layer draws nothing, so the bytes only mark it.
constexpr char device_icon[] = "device icon";

// The cached class object: it lives as long as the module, so its count is nominal.
HRESULT factory_query(IClassFactory* self, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &IID_IClassFactory)) return E_NOINTERFACE;
    *out = self;
    return S_OK;
}
ULONG factory_add_ref(IClassFactory*) { return 2; }
ULONG factory_release(IClassFactory*) { return 1; }

HRESULT factory_create(IClassFactory*, IUnknown* outer, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // An aggregated object hands its outer object the inner IUnknown, and nothing else.
    if (outer != nullptr && !IsEqualGUID(iid, &IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) COrvScanUi(outer);
    if (object == nullptr) return E_OUTOFMEMORY;
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();  // the object goes here when the interface was refused
    return hr;
}

HRESULT factory_lock(IClassFactory*, BOOL lock) {
    if (lock) LockModule();
    else UnlockModule();
    return S_OK;
}

const IClassFactoryVtbl factory_table = {factory_query, factory_add_ref, factory_release, factory_create,
                                         factory_lock};
IClassFactory class_factory = {&factory_table};

HMODULE own_module() { return BpModuleOfAddress(reinterpret_cast<const void*>(&own_module)); }

}  // namespace

const char* RegistrationScript(size_t* bytes) {
    *bytes = sizeof registration_script - 1;
    return registration_script;
}

}  // namespace devpanel

using namespace devpanel;

extern "C" {

// The module's resources (briskplat.h): the page dialogs need none.
__attribute__((visibility("default"))) extern const BP_RESOURCE_ENTRY BpResourceTable[] = {
    {u"REGISTRY", MAKEINTRESOURCEW(registration_script_id), registration_script, sizeof registration_script - 1},
    {RT_MANIFEST, MAKEINTRESOURCEW(143), manifest, sizeof manifest - 1},
    {RT_GROUP_ICON, MAKEINTRESOURCEW(144), device_icon, sizeof device_icon - 1},
    {nullptr, nullptr, nullptr, 0},
};

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(clsid, &CLSID_OrvScanUi)) return CLASS_E_CLASSNOTAVAILABLE;
    return class_factory.lpVtbl->QueryInterface(&class_factory, iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void) { return LockCount() == 0 ? S_OK : S_FALSE; }

__attribute__((visibility("default"))) HRESULT DllRegisterServer(void) {
    trace("DllRegisterServer Enter");
    HMODULE module = own_module();
    if (module == nullptr) return E_UNEXPECTED;
    const HRESULT hr = BpRegistrarRunResource(module, registration_script_id, 1);
    if (FAILED(hr)) return hr;
    // No type library ships: its load failure is the result, the class keys stay written.
    return BpRegisterModuleTypeLib(module);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) {
    trace("DllUnregisterServer Enter");
    if (HMODULE module = own_module()) (void)BpRegistrarRunResource(module, registration_script_id, 0);
    return S_OK;
}

}  // extern "C"
