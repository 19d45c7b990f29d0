// The driver family: the property pages' one way to a device. The TWAIN driver is a thin
// layer over the process's still-image client; the WIA driver reads and writes private
// properties of the device's root item, each write between the escape that opens the
// device's private properties and the one that closes them again.
#include "driver.h"

#include <cstring>
#include <memory>
#include <vector>

#include "panelutil.h"
#include "trace.h"

namespace devpanel {

using sticlient::devpanel::CSTIScanner;

namespace {

COrvDriver* process_driver = nullptr;
bool driver_owned = false;  // a TWAIN driver is the slot's; the WIA driver its object's
COrvWiaDriver* current_wia = nullptr;

// The vector values of the last template read, kept while the pages show their lists.
std::vector<int32_t> kept_vectors[15];

constexpr uint32_t id_template_name = 38951;

}  // namespace

WiaPropertyEntry wia_device_list[4] = {
    {38915, VT_BSTR, 0, {}, nullptr, 0},  // host name
    {38956, VT_BSTR, 0, {}, nullptr, 0},  // per-user key path
    {38935, VT_I4, 0, {}, nullptr, 0},    // domain-user flag
    {38954, VT_I4, 0, {}, nullptr, 0},    // delete-templates word
};
WiaPropertyEntry wia_template_list[15] = {
    {4103, VT_I4, 0, {}, nullptr, 0},
    {38933, VT_I4, 0, {}, nullptr, 0},
    {6147, VT_I4, 0, {}, nullptr, 0},
    {38920, VT_I4, 0, {}, nullptr, 0},
    {38917, VT_I4, 0, {}, nullptr, 0},
    {38918, VT_I4, 0, {}, nullptr, 0},
    {38949, VT_I4, 0, {}, nullptr, 0},
    {38953, VT_I4, 0, {}, nullptr, 0},
    {id_template_name, VT_BSTR, 0, {}, nullptr, 0},
    {38957, VT_VECTOR | VT_I4, 0, {}, nullptr, 0},
    {38958, VT_VECTOR | VT_I4, 0, {}, nullptr, 0},
    {38959, VT_VECTOR | VT_I4, 0, {}, nullptr, 0},
    {38960, VT_VECTOR | VT_I4, 0, {}, nullptr, 0},
    {38961, VT_VECTOR | VT_I4, 0, {}, nullptr, 0},
    {38962, VT_VECTOR | VT_I4, 0, {}, nullptr, 0},
};
WiaPropertyEntry wia_delete_list[1] = {{38954, VT_BSTR, 0, {}, nullptr, 0}};

// ---- The process's driver ---------------------------------------------------------------

COrvDriver* CreateDriverObj(int DriverType) {
    if (process_driver != nullptr) return process_driver;
    if (DriverType == 0) {
        auto* made = new (std::nothrow) COrvTwainDriver;
        process_driver = made;
        driver_owned = made != nullptr;
    } else if (DriverType == 1) {
        process_driver = current_wia;
        driver_owned = false;
    }
    return process_driver;
}

COrvDriver* CurrentDriver() { return process_driver; }

void DropDriver() {
    if (driver_owned) delete process_driver;
    process_driver = nullptr;
    driver_owned = false;
}

void SetCurrentWiaDriver(COrvWiaDriver* driver) { current_wia = driver; }
COrvWiaDriver* CurrentWiaDriver() { return current_wia; }

// ---- TWAIN --------------------------------------------------------------------------------

COrvTwainDriver::~COrvTwainDriver() { delete CSTIScanner::Instance(false); }

HRESULT COrvTwainDriver::InitDriver(const STI_DEVICE_INFORMATIONW* info) {
    if (info == nullptr) return E_FAIL;
    CSTIScanner* s = CSTIScanner::Instance(true);
    if (s == nullptr) return E_FAIL;
    if (s->IsSTIInitialized()) return 1;
    HRESULT hr = s->InitializeSTI(info);
    if (SUCCEEDED(hr)) hr = s->GetCurrentUserAndDomain();
    if (SUCCEEDED(hr)) hr = s->GetDevice();
    if (SUCCEEDED(hr)) hr = s->GetDefaultTemplate();
    if (SUCCEEDED(hr)) hr = s->GetDeviceInfo();
    return hr;
}

HRESULT COrvTwainDriver::ReleaseInterfaces() {
    CSTIScanner* s = CSTIScanner::Instance(false);
    return s == nullptr ? E_FAIL : s->ReleaseSTI();
}

HRESULT COrvTwainDriver::GetDeviceProps(ORV_DEV_PROPS* out) {
    CSTIScanner* s = CSTIScanner::Instance(false);
    if (s == nullptr) return E_FAIL;
    return out == nullptr ? E_INVALIDARG : s->GetDeviceProps(out);
}

HRESULT COrvTwainDriver::GetDefaultTemplate(ORV_TEMPLATE* out) {
    CSTIScanner* s = CSTIScanner::Instance(false);
    if (s == nullptr) return E_FAIL;
    if (out == nullptr) return E_INVALIDARG;
    // The client fetches a fresh record at every call and keeps only the newest: the
    // older one goes back to the device first, or each page filling would leak one.
    const HRESULT freed = s->FreeTicketInfo();
    return FAILED(freed) ? freed : s->GetDefaultTemplate(out);
}

HRESULT COrvTwainDriver::SetTemplate(ORV_TEMPLATE t) {
    CSTIScanner* s = CSTIScanner::Instance(false);
    return s == nullptr ? E_FAIL : s->SetTemplate(t);
}

HRESULT COrvTwainDriver::DeleteTemplate(const WCHAR* name) {
    CSTIScanner* s = CSTIScanner::Instance(false);
    return s == nullptr ? E_FAIL : s->DeleteTemplate(name);
}

HRESULT COrvTwainDriver::SetDeviceHostName(ORV_DEV_PROPS props) {
    CSTIScanner* s = CSTIScanner::Instance(false);
    return s == nullptr ? E_FAIL : s->SetDeviceInfo(props);
}

HRESULT COrvTwainDriver::InitNewDevice() {
    CSTIScanner* s = CSTIScanner::Instance(false);
    return s == nullptr ? E_FAIL : s->GetDeviceInfo();
}

// ---- WIA ------------------------------------------------------------------------------------

COrvWiaDriver::COrvWiaDriver() { com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }

COrvWiaDriver::~COrvWiaDriver() {
    if (current_wia == this) current_wia = nullptr;
    if (process_driver == this) DropDriver();
    SetRootItem(nullptr);
    LocalFree(sid_);
    if (com_) CoUninitialize();
}

void COrvWiaDriver::SetRootItem(IWiaItem* root) {
    if (root_ != nullptr) root_->lpVtbl->Release(root_);
    root_ = root;
    // The item's own table has no AddRef: the caller hands its reference over.
}

HRESULT COrvWiaDriver::storage(IWiaPropertyStorage** out) const {
    *out = nullptr;
    if (current_wia != this || root_ == nullptr) return E_FAIL;
    return root_->lpVtbl->QueryInterface(root_, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(out));
}

HRESULT COrvWiaDriver::GetSetProperties(IWiaPropertyStorage* storage, WiaPropertyEntry* list, uint32_t count,
                                        bool write) {
    if (storage == nullptr || list == nullptr || count == 0) return E_INVALIDARG;
    std::unique_ptr<PROPSPEC[]> specs(new (std::nothrow) PROPSPEC[count]());
    std::unique_ptr<PROPVARIANT[]> values(new (std::nothrow) PROPVARIANT[count]());
    if (!specs || !values) return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < count; ++i) specs[i] = {PRSPEC_PROPID, list[i].id};
    // Only the strings made or returned here are freed: a written vector is the list's.
    auto free_strings = [&] {
        for (uint32_t i = 0; i < count; ++i)
            if (values[i].vt == VT_BSTR) {
                SysFreeString(values[i].u.bstrVal);
                values[i].u.bstrVal = nullptr;
            }
    };
    HRESULT hr;
    if (write) {
        for (uint32_t i = 0; i < count; ++i) {
            PROPVARIANT& v = values[i];
            v.vt = list[i].vt;
            if (list[i].vt == VT_BSTR) {
                v.u.bstrVal = SysAllocString(list[i].text);
                if (v.u.bstrVal == nullptr) {
                    free_strings();
                    return E_OUTOFMEMORY;
                }
            } else if (list[i].vt == (VT_VECTOR | VT_I4)) {
                v.u.ca.cElems = list[i].count;
                v.u.ca.pElems = list[i].elements;
            } else {
                v.u.lVal = list[i].number;
            }
        }
        hr = storage->lpVtbl->WriteMultiple(storage, count, specs.get(), values.get(), 2);
        free_strings();
        return hr;
    }
    hr = storage->lpVtbl->ReadMultiple(storage, count, specs.get(), values.get());
    if (SUCCEEDED(hr)) {
        for (uint32_t i = 0; i < count; ++i) {
            const PROPVARIANT& v = values[i];
            if (v.vt == VT_BSTR) {
                copy_text(list[i].text, wia_text_chars + 1, v.u.bstrVal);
            } else if (v.vt == VT_I4) {
                list[i].number = v.u.lVal;
            } else if (v.vt == (VT_VECTOR | VT_I4)) {
                // The elements are copied into a block of the module's, so the lists and the
                // records filled from them stay valid after the value is cleared.
                const auto* from = static_cast<const int32_t*>(v.u.ca.pElems);
                const ptrdiff_t slot = list == wia_template_list ? ptrdiff_t(i) : -1;
                if (slot >= 0 && slot < 15) {
                    kept_vectors[slot].assign(from, from + (from != nullptr ? v.u.ca.cElems : 0));
                    list[i].elements = kept_vectors[slot].data();
                    list[i].count = uint32_t(kept_vectors[slot].size());
                } else {
                    list[i].elements = nullptr;
                    list[i].count = 0;
                }
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) BpPropVariantClear(&values[i]);
    return hr;
}

HRESULT COrvWiaDriver::WriteFramed(WiaPropertyEntry* list, uint32_t count) {
    IWiaPropertyStorage* props = nullptr;
    HRESULT hr = storage(&props);
    if (FAILED(hr)) return hr;
    IWiaItemExtras* extras = nullptr;
    hr = root_->lpVtbl->QueryInterface(root_, &IID_IWiaItemExtras, reinterpret_cast<void**>(&extras));
    if (SUCCEEDED(hr)) {
        const DWORD access = BpWiaAccessValue();
        DWORD handle = 0, actual = 0;
        hr = extras->lpVtbl->Escape(extras, 1, &access, 4, &handle, 4, &actual);
        if (SUCCEEDED(hr)) {
            hr = GetSetProperties(props, list, count, true);
            if (actual != 0) {
                DWORD closed = 0, closed_size = 0;
                const HRESULT close = extras->lpVtbl->Escape(extras, 2, &handle, 4, &closed, 4, &closed_size);
                if (FAILED(close)) hr = close;
            }
        }
        extras->lpVtbl->Release(extras);
    }
    props->lpVtbl->Release(props);
    return hr;
}

HRESULT COrvWiaDriver::read_list(WiaPropertyEntry* list, uint32_t count) {
    IWiaPropertyStorage* props = nullptr;
    HRESULT hr = storage(&props);
    if (FAILED(hr)) return hr;
    hr = GetSetProperties(props, list, count, false);
    props->lpVtbl->Release(props);
    return hr;
}

HRESULT COrvWiaDriver::GetDeviceProps(ORV_DEV_PROPS* out) {
    if (out == nullptr) return E_INVALIDARG;
    const HRESULT hr = read_list(wia_device_list, 4);
    if (SUCCEEDED(hr)) {
        copy_text(out->host, 260, wia_device_list[0].text);
        copy_text(out->user_key, 260, wia_device_list[1].text);
        out->domain_user = wia_device_list[2].number;
        out->delete_templates = wia_device_list[3].number;
    }
    return hr;
}

HRESULT COrvWiaDriver::GetDefaultTemplate(ORV_TEMPLATE* out) {
    if (out == nullptr) return E_INVALIDARG;
    const HRESULT hr = read_list(wia_template_list, 15);
    if (SUCCEEDED(hr)) {
        copy_text(out->name, 260, wia_template_list[8].text);
        for (int i = 0; i < 6; ++i) {
            out->props[i].value = wia_template_list[i].number;
            out->props[i].list = wia_template_list[9 + i].elements;
            out->props[i].count = wia_template_list[9 + i].count;
        }
    }
    return hr;
}

HRESULT COrvWiaDriver::SetTemplate(ORV_TEMPLATE t) {
    for (int i = 0; i < 6; ++i) wia_template_list[i].number = int32_t(t.props[i].value);
    wia_template_list[3].number = 0;  // the original type is always sent as 0
    wia_template_list[6].number = 0;
    wia_template_list[7].number = 0;
    copy_text(wia_template_list[8].text, wia_text_chars + 1, t.name);
    // The first nine: the values and the name; the valid-value lists are the device's.
    return WriteFramed(wia_template_list, 9);
}

HRESULT COrvWiaDriver::DeleteTemplate(const WCHAR* name) {
    if (name == nullptr) return E_INVALIDARG;
    copy_text(wia_delete_list[0].text, wia_text_chars + 1, name);
    return WriteFramed(wia_delete_list, 1);
}

HRESULT COrvWiaDriver::SetDeviceHostName(ORV_DEV_PROPS props) {
    copy_text(wia_device_list[0].text, wia_text_chars + 1, props.host);
    wia_device_list[2].number = int32_t(props.domain_user);
    // 38954 is left out: the device's driver takes that identifier as the name of a
    // template to delete, so a number written there could drop a template; the word is
    // never changed from here.
    return WriteFramed(wia_device_list, 3);
}

HRESULT COrvWiaDriver::SetResourceInstance(HMODULE instance) {
    if (current_wia != this) return E_FAIL;
    instance_ = instance;
    return S_OK;
}

HRESULT COrvWiaDriver::ReleaseInterfaces() {
    if (current_wia != this) return E_FAIL;
    SetRootItem(nullptr);
    LocalFree(sid_);
    sid_ = nullptr;
    current_wia = nullptr;
    return S_OK;
}

HRESULT COrvWiaDriver::GetCurrentUserAndDomain() {
    LocalFree(sid_);
    sid_ = nullptr;
    WCHAR name[sticlient::name_chars] = {}, domain[sticlient::name_chars] = {};
    const HRESULT hr = sticlient::GetCurrentUserSid(&sid_, name, domain);
    if (FAILED(hr)) return E_FAIL;
    copy_text(account_, 260, name);
    copy_text(domain_, 260, domain);
    return S_OK;
}

}  // namespace devpanel
