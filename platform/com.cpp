// The COM minimum: identifiers and their text form, the in-process class registry under
// HKEY_CLASSES_ROOT, the module of an address, clipboard formats and the layer's data
// object.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bpcom.h"
#include "globalmem.h"
#include "wide.h"

namespace {

// Returns 0 to 15, or -1 for any other character, which callers test before combining digits. Both
// cases are accepted, so u'b' and u'B' each give 1 + 10 = 11.
int hex_digit(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The 16 bytes of a GUID in the order its text shows them.
void text_order(const GUID& g, uint8_t out[16]) {
    // Shifts rather than a memory copy keep the result independent of the host's byte order: a
    // Data1 of 0x12345678 gives 12 34 56 78. Data4 is already a byte array in text order, so it is
    // copied as it stands.
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(g.Data1 >> (24 - 8 * i));
    out[4] = uint8_t(g.Data2 >> 8), out[5] = uint8_t(g.Data2);
    out[6] = uint8_t(g.Data3 >> 8), out[7] = uint8_t(g.Data3);
    std::memcpy(out + 8, g.Data4, 8);
}

// Byte positions of the text form "{8-4-4-4-12}": the dashes lie at 9, 14, 19 and 24.
constexpr int guid_text_units = 38;
bool is_dash_at(int i) { return i == 9 || i == 14 || i == 19 || i == 24; }

// ---- The data object ------------------------------------------------------------------

struct DataObject {
    // Must stay the first member, because data_of turns an interface pointer back into the object
    // by a plain cast.
    IDataObject iface;
    // Starts at one, the reference that BpCreateDataObject hands to its caller.
    std::atomic<ULONG> references{1};
    UINT format;
    std::vector<uint8_t> bytes;
    // May be null. The object owns this reference until data_query gives it away, after which the
    // field is null and data_release leaves it alone.
    IWiaItem* item;
};

DataObject* data_of(IDataObject* self) { return reinterpret_cast<DataObject*>(self); }

HRESULT data_query(IDataObject* self, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, &IID_IUnknown) || IsEqualGUID(iid, &IID_IDataObject)) {
        self->lpVtbl->AddRef(self);
        *out = self;
        return S_OK;
    }
    // The WIA item's table has no AddRef: its one reference goes to the first who asks.
    if (IsEqualGUID(iid, &IID_IWiaItem) && data_of(self)->item != nullptr) {
        *out = data_of(self)->item;
        data_of(self)->item = nullptr;
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG data_add_ref(IDataObject* self) { return ++data_of(self)->references; }

ULONG data_release(IDataObject* self) {
    DataObject* d = data_of(self);
    // The new count is kept in a local because the object may be gone by the time it is returned.
    const ULONG left = --d->references;
    if (left == 0) {
        if (d->item != nullptr) d->item->lpVtbl->Release(d->item);
        delete d;
    }
    return left;
}

HRESULT data_get(IDataObject* self, const FORMATETC* format, STGMEDIUM* medium) {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    *medium = STGMEDIUM{};
    const DataObject* d = data_of(self);
    // tymed is a bit mask, so a caller that accepts several media still matches as long as the
    // global memory bit is among them.
    if (format->cfFormat != d->format || (format->tymed & TYMED_HGLOBAL) == 0) return DV_E_FORMATETC;
    // Each call makes a fresh copy, so the receiver owns the block and can change or free it
    // without touching the object's bytes.
    HGLOBAL block = BpGlobalAllocHandle(0, d->bytes.size());
    if (block == nullptr) return E_OUTOFMEMORY;
    // With no bytes there is nothing to copy, and the caller still gets a block handle and S_OK.
    if (!d->bytes.empty()) {
        std::memcpy(GlobalLock(block), d->bytes.data(), d->bytes.size());
        GlobalUnlock(block);
    }
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    return S_OK;
}

// The initialisers are positional, so their order must follow the members of IDataObjectVtbl.
const IDataObjectVtbl data_table = {data_query, data_add_ref, data_release, data_get};

}  // namespace

extern "C" {

// A null pointer equals nothing, not even another null.
BOOL IsEqualGUID(const GUID* a, const GUID* b) {
    return a != nullptr && b != nullptr && a->Data1 == b->Data1 && a->Data2 == b->Data2 && a->Data3 == b->Data3 &&
           std::memcmp(a->Data4, b->Data4, 8) == 0;
}

int StringFromGUID2(const GUID* guid, WCHAR* text, int cap) {
    // The buffer needs 39 units, 38 of text and the terminator; with less, nothing is written and
    // 0 is returned.
    if (guid == nullptr || text == nullptr || cap < guid_text_units + 1) return 0;
    uint8_t b[16];
    text_order(*guid, b);
    static const char digits[] = "0123456789ABCDEF";
    int at = 0, byte = 0;
    text[at++] = u'{';
    // Each group has an even number of digits, so a pair never straddles a dash. The 32 digits use
    // up exactly the 16 bytes of b.
    while (at < guid_text_units - 1) {
        if (is_dash_at(at)) {
            text[at++] = u'-';
            continue;
        }
        text[at++] = WCHAR(digits[b[byte] >> 4]);
        text[at++] = WCHAR(digits[b[byte] & 15]);
        ++byte;
    }
    text[at++] = u'}';
    text[at] = 0;
    return guid_text_units + 1;
}

HRESULT CLSIDFromString(const WCHAR* text, CLSID* guid) {
    if (text == nullptr || guid == nullptr) return E_INVALIDARG;
    *guid = CLSID{};
    // The exact length is checked first, which keeps every index below, including at + 1, inside
    // the string. On malformed text the caller is left with an all-zero identifier.
    if (BpWcsLen(text) != size_t(guid_text_units) || text[0] != u'{' || text[guid_text_units - 1] != u'}')
        return CO_E_CLASSSTRING;
    uint8_t b[16];
    int byte = 0;
    for (int at = 1; at < guid_text_units - 1;) {
        if (is_dash_at(at)) {
            if (text[at++] != u'-') return CO_E_CLASSSTRING;
            continue;
        }
        const int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
        if (hi < 0 || lo < 0) return CO_E_CLASSSTRING;
        b[byte++] = uint8_t(hi << 4 | lo);
        at += 2;
    }
    guid->Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    guid->Data2 = uint16_t(b[4] << 8 | b[5]);
    guid->Data3 = uint16_t(b[6] << 8 | b[7]);
    std::memcpy(guid->Data4, b + 8, 8);
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid == nullptr || iid == nullptr || (context & CLSCTX_INPROC_SERVER) == 0) return E_INVALIDARG;
    // The longest use is 6 units of prefix, 38 of identifier, 15 of suffix and a terminator, 60 in
    // all. The suffix starts at unit 44, which leaves the 20 units passed to BpWcsCopy.
    WCHAR name[64] = u"CLSID\\";
    StringFromGUID2(clsid, name + 6, 40);
    BpWcsCopy(name + BpWcsLen(name), 20, u"\\InprocServer32");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name, KEY_READ, &key) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    WCHAR path[MAX_PATH + 1] = {};
    // One unit is held back from the size offered, so the zeroed array stays terminated even if
    // the stored value lacks a terminator.
    DWORD type = 0, bytes = sizeof path - sizeof(WCHAR);
    const LONG e = RegQueryValueExW(key, u"", &type, reinterpret_cast<uint8_t*>(path), &bytes);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS || type != REG_SZ || path[0] == 0) return REGDB_E_CLASSNOTREG;
    // A registered server stays loaded for the process, as COM keeps it until it may go.
    HMODULE library = LoadLibraryW(path);
    if (library == nullptr) return CO_E_DLLNOTFOUND;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(library, "DllGetClassObject"));
    if (get == nullptr) return CO_E_ERRORINDLL;
    return get(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->lpVtbl->CreateInstance(factory, outer, iid, out);
    // The factory is needed only for this one call, so it is released whether or not creation
    // succeeded; the result returned is that of CreateInstance.
    factory->lpVtbl->Release(factory);
    return hr;
}

HMODULE BpModuleOfAddress(const void* address) {
    Dl_info info{};
    // Only an absolute path is taken further; a relative or bare name is reported as not found.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] != '/') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // dlopen of a loaded library gives its one handle; the extra count goes again at once.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    // The main program's own handle is refused, so an address inside the executable yields null
    // rather than a module.
    if (handle == nullptr || handle == dlopen(nullptr, RTLD_NOW)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The caller gets a handle without a reference of its own, valid only while something else
    // keeps the library loaded.
    dlclose(handle);
    return handle;
}

UINT RegisterClipboardFormatW(const WCHAR* name) {
    if (name == nullptr || name[0] == 0) return SetLastError(ERROR_INVALID_PARAMETER), 0u;
    static std::mutex lock;
    static std::vector<std::u16string> names;
    // Held across both search and append, so two threads registering the same new name get the
    // same number.
    std::lock_guard<std::mutex> hold(lock);
    // The number is the position in the list plus 0xC000, so the first name gets 0xC000 and the
    // second 0xC001. Entries must never be removed or reordered, or numbers already given out
    // would change meaning. Names differing only in case share one.
    for (size_t i = 0; i < names.size(); ++i)
        if (BpWcsICmp(names[i].c_str(), name) == 0) return UINT(0xC000 + i);
    names.emplace_back(name);
    return UINT(0xC000 + names.size() - 1);
}

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (medium == nullptr) return;
    // When pUnkForRelease is set, that object answers for the storage, so the block is not freed
    // here. Clearing the medium afterwards makes a second call harmless.
    if (medium->pUnkForRelease != nullptr) medium->pUnkForRelease->lpVtbl->Release(medium->pUnkForRelease);
    else if (medium->hGlobal != nullptr) BpGlobalFreeHandle(medium->hGlobal);
    *medium = STGMEDIUM{};
}

IDataObject* BpCreateDataObject(UINT format, const void* bytes, size_t count, IWiaItem* item) {
    auto* d = new (std::nothrow) DataObject;
    if (d == nullptr) return nullptr;
    d->iface.lpVtbl = &data_table;
    d->format = format;
    if (count > 0 && bytes != nullptr) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        try {
            d->bytes.assign(b, b + count);
        } catch (const std::bad_alloc&) {
            delete d;
            return nullptr;
        }
    }
    // Set last, so ownership of the item passes only on success; when null is returned the caller
    // still holds it.
    d->item = item;
    return &d->iface;
}

}  // extern "C"
