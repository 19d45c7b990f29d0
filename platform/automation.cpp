// Late-bound automation (briskplat.h): the layer's objects, tables of named properties
// behind IDispatch, and the process's running object table, which stands in for the
// programs a caller would find running. A program is installed when the machine's hive
// names its class id under SOFTWARE\Classes, and running while an object is registered for
// that id. No exception leaves a call: memory running out is that call's failure.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "briskplat.h"

namespace {

// Builds reference-counted IDispatch objects whose named properties are read and put by late
// binding, and keeps a table of registered objects under cookies. A caller resolves names with
// ids_of_names and passes the ids to invoke, an id being the member's position plus one.
// BpGetActiveObject turns a program id into a class id through the registry, then searches the
// table and returns a new reference. Names stay fixed after creation, so each object's lock covers
// its values, while running_lock covers the table. This counter holds the objects created and not
// yet destroyed.
std::atomic<long> live_objects{0};

// A copy of a value of the kinds the objects hold: a new string, a new reference.
bool copy_value(const VARIANT& from, VARIANT* to) {
    // Built in a local and stored at the end, so the target is untouched when the copy fails.
    VARIANT v{};
    v.vt = from.vt;
    switch (from.vt) {
    case VT_EMPTY:
        break;
    case VT_I4:
        v.u.lVal = from.u.lVal;
        break;
    case VT_R4:
        v.u.fltVal = from.u.fltVal;
        break;
    case VT_BSTR:
        v.u.bstrVal = SysAllocStringLen(from.u.bstrVal, SysStringLen(from.u.bstrVal));
        // A null BSTR is a valid empty string, so a null copy is a failure only when the source
        // was not null.
        if (v.u.bstrVal == nullptr && from.u.bstrVal != nullptr) return false;
        break;
    case VT_DISPATCH:
        v.u.pdispVal = from.u.pdispVal;
        if (v.u.pdispVal != nullptr) v.u.pdispVal->lpVtbl->AddRef(v.u.pdispVal);
        break;
    default:
        return false;
    }
    *to = v;
    return true;
}

struct Member {
    std::u16string name;
    VARIANT value{};
};

struct Object {
    IDispatch face;  // first, so the interface pointer is the object's
    // Starts at one, the reference BpCreateAutomationObject hands to its caller.
    std::atomic<uint32_t> references{1};
    std::mutex lock;  // guards the values
    std::vector<Member> members;
};

Object* object_of(IDispatch* d) { return reinterpret_cast<Object*>(d); }

ULONG add_ref(IDispatch* self) { return ++object_of(self)->references; }

ULONG release(IDispatch* self) {
    Object* o = object_of(self);
    // The atomic decrement gives zero to a single thread, and that one destroys the object.
    const ULONG left = --o->references;
    if (left == 0) {
        // Member has no destructor that frees its value, so strings and references are given back
        // here, before the delete.
        for (auto& m : o->members) VariantClear(&m.value);
        delete o;
        --live_objects;
    }
    return left;
}

HRESULT query_interface(IDispatch* self, REFIID iid, void** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &IID_IDispatch)) return E_NOINTERFACE;
    add_ref(self);
    *out = self;
    return S_OK;
}

HRESULT ids_of_names(IDispatch* self, const WCHAR** names, UINT count, DWORD, DISPID* ids) {
    if ((names == nullptr || ids == nullptr) && count != 0) return E_INVALIDARG;
    Object* o = object_of(self);
    HRESULT rc = S_OK;
    for (UINT i = 0; i < count; ++i) {
        // An unknown name keeps -1 and the loop goes on, so the remaining ids are still filled in
        // although the call fails.
        ids[i] = -1;
        for (size_t m = 0; names[i] != nullptr && m < o->members.size(); ++m)
            if (BpWcsICmp(o->members[m].name.c_str(), names[i]) == 0) ids[i] = DISPID(m + 1);
        if (ids[i] == -1) rc = DISP_E_UNKNOWNNAME;
    }
    return rc;
}

HRESULT invoke(IDispatch* self, DISPID member, DWORD, WORD flags, DISPPARAMS* params, VARIANT* result) {
    Object* o = object_of(self);
    // Ids run from 1 to the member count; zero and negative ones are refused before the index is
    // computed.
    if (member < 1 || size_t(member) > o->members.size()) return DISP_E_MEMBERNOTFOUND;
    const UINT args = params != nullptr ? params->cArgs : 0;
    if (args != 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(o->lock);
    VARIANT& value = o->members[size_t(member - 1)].value;
    // Callers that cannot tell a property from a method without arguments set both flags, so the
    // pair counts as a read.
    if (flags == DISPATCH_PROPERTYGET || flags == (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) {
        if (args != 0) return DISP_E_BADPARAMCOUNT;
        // result is the caller's out value, empty as COM has it: written, never cleared.
        if (result == nullptr) return S_OK;
        return copy_value(value, result) ? S_OK : E_OUTOFMEMORY;
    }
    if (flags == DISPATCH_PROPERTYPUT) {
        // COM passes the new value of a put as one argument named DISPID_PROPERTYPUT.
        if (params == nullptr || params->cNamedArgs != 1 || params->rgdispidNamedArgs == nullptr ||
            params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return DISP_E_PARAMNOTFOUND;
        if (args != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT copy{};
        if (params->rgvarg[0].vt != VT_I4 && params->rgvarg[0].vt != VT_R4 && params->rgvarg[0].vt != VT_BSTR &&
            params->rgvarg[0].vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        // Copied before the old value is cleared: if memory runs out the property keeps what it
        // had, and the caller still owns its argument.
        if (!copy_value(params->rgvarg[0], &copy)) return E_OUTOFMEMORY;
        VariantClear(&value);
        value = copy;
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

const IDispatchVtbl object_table = {query_interface, add_ref, release, ids_of_names, invoke};

struct Running {
    std::u16string clsid;
    IDispatch* object;
};
std::mutex running_lock;
std::map<DWORD, Running>& running() {
    // Allocated once and not deleted, so the table outlives static destructors that may still
    // revoke an object at exit.
    static auto* table = new std::map<DWORD, Running>;
    return *table;
}
DWORD next_cookie = 1;

// The class id of an installed program: the default value of its class key.
bool class_id_of(const WCHAR* prog_id, std::u16string* clsid) {
    const std::u16string key = std::u16string(u"SOFTWARE\\Classes\\") + prog_id + u"\\CLSID";
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, &k) != ERROR_SUCCESS) return false;
    WCHAR text[64] = {};
    // Leaves the last character out of the size offered, so the text stays zero-terminated.
    DWORD type = 0, bytes = sizeof text - sizeof(WCHAR);
    const LONG rc = RegQueryValueExW(k, u"", &type, reinterpret_cast<uint8_t*>(text), &bytes);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    *clsid = std::u16string(text, bytes / sizeof(WCHAR));
    while (!clsid->empty() && clsid->back() == 0) clsid->pop_back();
    // The stored size may include the terminator, hence the stripping of trailing zeros; what is
    // then empty counts as not installed.
    return !clsid->empty();
}

}  // namespace

extern "C" {

IDispatch* BpCreateAutomationObject(const BP_AUTOMATION_MEMBER* members, size_t count) {
    if (members == nullptr && count != 0) return nullptr;
    try {
        auto o = std::make_unique<Object>();
        o->face.lpVtbl = &object_table;
        o->members.resize(count);
        for (size_t i = 0; i < count; ++i) {
            // Returning here needs no cleanup because values are copied in a second loop, after
            // the names are known to be present.
            if (members[i].name == nullptr) return nullptr;
            o->members[i].name = members[i].name;
        }
        for (size_t i = 0; i < count; ++i)
            if (!copy_value(members[i].value, &o->members[i].value)) {
                // Only the values before i were copied, and deleting the object would not free
                // them.
                for (size_t j = 0; j < i; ++j) VariantClear(&o->members[j].value);
                return nullptr;
            }
        // Counted once complete, since an object dropped on a failure path does not pass through
        // release.
        ++live_objects;
        return &o.release()->face;
    } catch (...) {
        return nullptr;
    }
}

long BpAutomationLiveObjects(void) { return live_objects; }

BOOL BpRegisterActiveObject(const WCHAR* clsid, IDispatch* object, DWORD* cookie) {
    if (clsid == nullptr || object == nullptr) return 0;
    try {
        std::lock_guard<std::mutex> hold(running_lock);
        const DWORD c = next_cookie++;
        // Stored before AddRef: if the map throws, no reference is left behind. One class id may
        // be registered several times under different cookies.
        running()[c] = Running{clsid, object};
        object->lpVtbl->AddRef(object);
        if (cookie != nullptr) *cookie = c;
        return 1;
    } catch (...) {
        return 0;
    }
}

BOOL BpRevokeActiveObject(DWORD cookie) {
    IDispatch* gone = nullptr;
    {
        std::lock_guard<std::mutex> hold(running_lock);
        auto it = running().find(cookie);
        if (it == running().end()) return 0;
        gone = it->second.object;
        running().erase(it);
    }
    // Released outside the lock, since dropping the last reference runs the object's own code,
    // which may use the table again.
    gone->lpVtbl->Release(gone);
    return 1;
}

HRESULT BpGetActiveObject(const WCHAR* prog_id, void** object) {
    if (object == nullptr || prog_id == nullptr) return E_INVALIDARG;
    *object = nullptr;
    try {
        std::u16string clsid;
        if (!class_id_of(prog_id, &clsid)) return CO_E_CLASSSTRING;
        std::lock_guard<std::mutex> hold(running_lock);
        for (const auto& entry : running())
            if (BpWcsICmp(entry.second.clsid.c_str(), clsid.c_str()) == 0) {
                // The reference is taken under the lock, so a revoke on another thread cannot
                // destroy the object first.
                entry.second.object->lpVtbl->AddRef(entry.second.object);
                *object = entry.second.object;
                return S_OK;
            }
        return MK_E_UNAVAILABLE;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // extern "C"
