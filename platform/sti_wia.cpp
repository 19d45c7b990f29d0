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
#include "devlink.h"
#include "sti.h"
#include "stidrv.h"

namespace {

constexpr DWORD default_access = 0x4F52564Cu;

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

DeviceProperty* find_prop(DeviceProperty* props, uint32_t count, uint32_t id) {
    for (uint32_t i = 0; props != nullptr && i < count; ++i)
        if (props[i].dwPropID == id) return &props[i];
    return nullptr;
}

// A record's property takes the written value; false when the record lacks it or holds
// another kind, so a write the device cannot keep is not reported as kept.
bool take_value(DeviceProperty* p, const PROPVARIANT& v) {
    if (p == nullptr || p->pvCurrentValue.vt != v.vt) return false;
    if (v.vt == VT_I4) {
        p->pvCurrentValue.u.lVal = v.u.lVal;
    } else if (v.vt == VT_BSTR) {
        BSTR copy = SysAllocString(v.u.bstrVal != nullptr ? v.u.bstrVal : u"");
        if (copy == nullptr) return false;
        SysFreeString(p->pvCurrentValue.u.bstrVal);
        p->pvCurrentValue.u.bstrVal = copy;
    }
    return true;
}

// The writes the driver takes: each id with the kind of value it must carry. 38951 names a
// template whose values come in the same write; 38946 (PIN) and 38950 (walk-up) go
// together into the user's properties.
struct PrivateId {
    uint32_t id;
    VARTYPE vt;
};
constexpr PrivateId private_ids[] = {
    {4103, VT_I4},    {38933, VT_I4},   {6147, VT_I4},    {38920, VT_I4},   {38917, VT_I4},  {38918, VT_I4},
    {38949, VT_I4},   {38953, VT_I4},   {38939, VT_BSTR}, {38952, VT_BSTR}, {38951, VT_BSTR}, {38954, VT_BSTR},
    {38964, VT_BSTR}, {38963, VT_BSTR}, {38946, VT_BSTR}, {38950, VT_I4},
};

class Writer {
public:
    Writer(Root* r, const WCHAR* sid) : r_(r), sid_(sid) {}
    HRESULT Send(DWORD code, void* in, DWORD in_size, void* out = nullptr, DWORD out_size = 0, DWORD sub = 0) {
        DWORD returned = sub;
        return briskplat::stidrv::escape(*r_->driver, code, in, in_size, out, out_size, &returned);
    }
    HRESULT SendSid(DWORD code, const WCHAR* sid) {
        return Send(code, const_cast<WCHAR*>(sid), DWORD((BpWcsLen(sid) + 1) * sizeof(WCHAR)));
    }
    // The device's default template filled from the write and saved under the caller.
    HRESULT Template(const PROPSPEC* specs, const PROPVARIANT* values, uint32_t count, const PROPVARIANT& name) {
        TicketInfo* ticket = nullptr;
        HRESULT hr = Send(ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &ticket, STI_WORD_TAG);
        if (FAILED(hr) || ticket == nullptr) return FAILED(hr) ? hr : E_FAIL;
        BSTR n = SysAllocString(name.u.bstrVal), owner = SysAllocString(sid_);
        if (n != nullptr && owner != nullptr) {
            SysFreeString(ticket->bstrTicketName);
            SysFreeString(ticket->bstrOwnerSID);
            ticket->bstrTicketName = n;
            ticket->bstrOwnerSID = owner;
            for (uint32_t i = 0; i < count; ++i)
                if (specs[i].propid != 38951)
                    (void)take_value(find_prop(ticket->pProps, ticket->lNumProps, specs[i].propid), values[i]);
            hr = Send(ETD_SET_TEMPLATE, ticket, 24);
        } else {
            SysFreeString(n);
            SysFreeString(owner);
            hr = E_OUTOFMEMORY;
        }
        (void)Send(ETD_FREE_MEMPTR, ticket, 24, nullptr, 0, ETE_ORV_TICKETINFO);
        return hr;
    }
    HRESULT UserValues(const PROPVARIANT* pin, const PROPVARIANT* walkup) {
        UserProperties* props = nullptr;
        HRESULT hr = Send(ETD_GET_USER_PROPERTIES, const_cast<WCHAR*>(sid_), DWORD((BpWcsLen(sid_) + 1) * 2), &props,
                          STI_WORD_TAG);
        if (FAILED(hr) || props == nullptr) return FAILED(hr) ? hr : E_FAIL;
        const bool kept = take_value(find_prop(props->pProps, props->lNumProps, 38946), *pin) &&
                          take_value(find_prop(props->pProps, props->lNumProps, 38950), *walkup);
        hr = kept ? Send(ETD_SET_USER_PROPERTIES, props, 20) : E_FAIL;
        (void)Send(ETD_FREE_USER_PROPERTIES, props, 20);
        return hr;
    }
    HRESULT DeleteTemplate(const PROPVARIANT& name) {
        UserTicket t{SysAllocString(sid_), SysAllocString(name.u.bstrVal)};
        const HRESULT hr = t.bstrSID != nullptr && t.bstrTicketName != nullptr
                               ? Send(ETD_DELETE_USER_TICKET_ITEM, &t, 8)
                               : E_OUTOFMEMORY;
        SysFreeString(t.bstrSID);
        SysFreeString(t.bstrTicketName);
        return hr;
    }

private:
    Root* r_;
    const WCHAR* sid_;
};

HRESULT storage_write(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                      uint32_t) {
    Root* r = static_cast<Storage*>(self)->root;
    if (count == 0 || specs == nullptr || values == nullptr) return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        if (r->token == 0) return E_ACCESSDENIED;
    }
    // Every id must be one the driver takes, with its kind of value, before anything is sent.
    const PROPVARIANT *name = nullptr, *drop = nullptr, *remove = nullptr, *announce = nullptr, *pin = nullptr,
                      *walkup = nullptr;
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < count && hr == S_OK; ++i) {
        const uint32_t id = specs[i].ulKind == PRSPEC_PROPID ? specs[i].propid : 0;
        const PrivateId* known = nullptr;
        for (const auto& p : private_ids)
            if (p.id == id) known = &p;
        if (known == nullptr || values[i].vt != known->vt || (known->vt == VT_BSTR && values[i].u.bstrVal == nullptr)) {
            hr = E_INVALIDARG;
            break;
        }
        const PROPVARIANT* v = &values[i];
        switch (id) {
        case 38951: name = v; break;
        case 38963: drop = v; break;
        case 38954: remove = v; break;
        case 38964: announce = v; break;
        case 38946: pin = v; break;
        case 38950: walkup = v; break;
        default: break;
        }
    }
    if (hr == S_OK && (pin != nullptr) != (walkup != nullptr)) hr = E_INVALIDARG;  // always together
    if (hr == S_OK && name == nullptr && drop == nullptr && remove == nullptr && announce == nullptr && pin == nullptr)
        hr = E_INVALIDARG;  // template values without a template name
    WCHAR caller[192] = {};
    DWORD caller_len = 192;
    const bool has_caller = BpGetThreadIdentity(caller, &caller_len) != 0;
    Writer w(r, caller);
    if (hr == S_OK && drop != nullptr) hr = w.SendSid(ETD_INCR_DECR_REFCOUNT, drop->u.bstrVal);
    if (hr == S_OK && announce != nullptr) hr = w.SendSid(ETD_CREATE_USER, announce->u.bstrVal);
    // The template, deletion and user values act for the calling user.
    if (hr == S_OK && (name != nullptr || remove != nullptr || pin != nullptr)) {
        // A root drives a driver of its own, whose plug-in knows only the users announced
        // through it: the caller is announced first (a user already known stays as is).
        hr = has_caller ? w.SendSid(ETD_CREATE_USER, caller) : E_ACCESSDENIED;
        if (hr == S_FALSE) hr = S_OK;
    }
    if (hr == S_OK && name != nullptr) hr = w.Template(specs, values, count, *name);
    if (hr == S_OK && remove != nullptr) hr = w.DeleteTemplate(*remove);
    if (hr == S_OK && pin != nullptr) hr = w.UserValues(pin, walkup);
    for (uint32_t i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "wia write %u hr=0x%08X", unsigned(specs[i].propid), unsigned(hr));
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
