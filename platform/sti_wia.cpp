// The WIA core: the device manager, a device's root item, its property storage and its
// escapes. The root item drives the device through the still-image driver; its private
// properties open only for the installation's access word, and a write of one is turned
// into the device plug-in's operation.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>

#include "briskplat.h"
#include "sti.h"
#include "stidrv.h"

namespace {

constexpr DWORD default_access = 0x4F52564Cu;
constexpr uint32_t prop_drop_templates = 38963;

struct Root;

struct Storage : IWiaPropertyStorage {
    Root* root;
};
struct Extras : IWiaItemExtras {
    Root* root;
};

struct Root : IWiaItem {
    std::atomic<uint32_t> references{1};
    HKEY key = nullptr;
    briskplat::stidrv::DriverPtr driver;
    std::mutex lock;     // over token
    uint32_t token = 0;  // nonzero while the private properties are open
    Storage storage;
    Extras extras;
    ~Root() {
        driver.reset();
        if (key != nullptr) RegCloseKey(key);
    }
};

uint32_t root_release(IWiaItem* self) {
    auto* r = static_cast<Root*>(self);
    const uint32_t left = --r->references;
    if (left == 0) delete r;
    return left;
}
uint32_t storage_release(IWiaPropertyStorage* self) { return root_release(static_cast<Storage*>(self)->root); }
uint32_t extras_release(IWiaItemExtras* self) { return root_release(static_cast<Extras*>(self)->root); }

HRESULT root_query(IWiaItem* self, uint32_t iid, void** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    auto* r = static_cast<Root*>(self);
    if (iid == BP_IID_IWiaPropertyStorage) *out = static_cast<IWiaPropertyStorage*>(&r->storage);
    else if (iid == BP_IID_IWiaItemExtras) *out = static_cast<IWiaItemExtras*>(&r->extras);
    else return E_NOINTERFACE;
    ++r->references;
    return S_OK;
}

HRESULT extras_escape(IWiaItemExtras* self, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) {
    Root* r = static_cast<Extras*>(self)->root;
    if (returned != nullptr) *returned = 0;
    if (in == nullptr || in_size != 4) return E_INVALIDARG;
    uint32_t word = 0;
    std::memcpy(&word, in, 4);
    std::lock_guard<std::mutex> hold(r->lock);
    switch (code) {
    case 1: {
        if (out == nullptr || out_size < 4) return E_INVALIDARG;
        if (word != BpWiaAccessValue()) return E_ACCESSDENIED;
        static std::mt19937 tokens{std::random_device{}()};
        do r->token = uint32_t(tokens());
        while (r->token == 0);
        std::memcpy(out, &r->token, 4);
        if (returned != nullptr) *returned = 4;
        return S_OK;
    }
    case 2:
        if (r->token == 0 || word != r->token) return E_ACCESSDENIED;
        r->token = 0;
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

HRESULT storage_write(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                      uint32_t) {
    Root* r = static_cast<Storage*>(self)->root;
    if (count == 0 || specs == nullptr || values == nullptr) return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        if (r->token == 0) return E_ACCESSDENIED;
    }
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = specs[i].ulKind == PRSPEC_PROPID ? specs[i].propid : 0;
        if (id != prop_drop_templates || values[i].vt != VT_BSTR || values[i].u.bstrVal == nullptr) {
            hr = E_INVALIDARG;
        } else {
            BSTR sid = values[i].u.bstrVal;
            DWORD size = 0;
            hr = briskplat::stidrv::escape(*r->driver, ETD_INCR_DECR_REFCOUNT, sid,
                                           DWORD((BpWcsLen(sid) + 1) * sizeof(WCHAR)), nullptr, 0, &size);
        }
        char line[64];
        std::snprintf(line, sizeof line, "wia write %u hr=0x%08X", unsigned(id), unsigned(hr));
        briskplat::stidrv::journal(line);
    }
    return hr;
}

const IWiaItemVtbl root_table = {root_release, root_query};
const IWiaPropertyStorageVtbl storage_table = {storage_release, storage_write};
const IWiaItemExtrasVtbl extras_table = {extras_release, extras_escape};

struct DevMgr : IWiaDevMgr {};

uint32_t manager_release(IWiaDevMgr* self) {
    delete static_cast<DevMgr*>(self);
    return 0;
}

HRESULT manager_create_device(IWiaDevMgr*, BSTR id, IWiaItem** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (id == nullptr || *id == 0) return E_INVALIDARG;
    auto r = std::make_unique<Root>();
    r->lpVtbl = &root_table;
    r->storage.lpVtbl = &storage_table;
    r->storage.root = r.get();
    r->extras.lpVtbl = &extras_table;
    r->extras.root = r.get();
    const std::u16string path = std::u16string(briskplat::stidrv::class_key) + u"\\" + id;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &r->key) != ERROR_SUCCESS) return E_INVALIDARG;
    const HRESULT hr = briskplat::stidrv::create(r->key, &r->driver);
    if (FAILED(hr)) return hr;
    *out = r.release();
    return S_OK;
}

const IWiaDevMgrVtbl manager_table = {manager_release, manager_create_device};

}  // namespace

extern "C" {

HRESULT BpWiaCreateDevMgr(IWiaDevMgr** out) {
    if (out == nullptr) return E_INVALIDARG;
    auto* m = new (std::nothrow) DevMgr;
    if (m == nullptr) return E_OUTOFMEMORY;
    m->lpVtbl = &manager_table;
    *out = m;
    return S_OK;
}

HRESULT BpPropVariantClear(PROPVARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    if (value->vt == VT_CLSID) {
        GlobalFree(value->u.ca.pElems);
        std::memset(value, 0, sizeof *value);
        return S_OK;
    }
    return VariantClear(value);
}

DWORD BpWiaAccessValue(void) {
    HKEY key = nullptr;
    DWORD value = default_access, type = 0, bytes = 4;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvel\\Scan", KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD v = 0;
        if (RegQueryValueExW(key, u"WiaAccessKey", &type, reinterpret_cast<uint8_t*>(&v), &bytes) == ERROR_SUCCESS &&
            type == REG_DWORD)
            value = v;
        RegCloseKey(key);
    }
    return value;
}

}  // extern "C"
