// The WIA forms of the device connection: a device's root item opened through the WIA
// device manager, the program's private-property writes (opened with the installation's
// access word), and the records of scanned items with their thumbnail bitmaps. Each
// operation runs in its own COM frame on the calling thread; a frame that cannot start
// returns its error, so that a failure never reads as an empty device.
#include <algorithm>
#include <cstring>
#include <vector>

#include "devconn.h"

namespace briskscanui {

namespace {

constexpr uint32_t prop_template_name = 38951, prop_delete_template = 38954, prop_announce_user = 38964,
                   prop_release_user = 38963, prop_pin = 38946, prop_walkup = 38950;

// One COM frame of the calling thread.
class ComFrame {
public:
    ComFrame() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComFrame() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComFrame(const ComFrame&) = delete;
    ComFrame& operator=(const ComFrame&) = delete;
    HRESULT result() const { return FAILED(hr_) ? hr_ : S_OK; }

private:
    HRESULT hr_;
};

}  // namespace

const uint32_t wia_item_properties[30] = {4099, 4098,  4103,  4104,  4112,  4114,  5122,  4100,  5123,  5124,
                                          4116, 4106,  4107,  4109,  4110,  4111,  4113,  4123,  6147,  38920,
                                          38917, 38918, 38949, 38953, 38937, 38939, 38952, 3096, 38955, 38965};

HBITMAP MakeThumbnailBitmap(const uint8_t* bytes, size_t count, int32_t width, int32_t height) {
    if (bytes == nullptr || width <= 0 || height <= 0 || width > 65535 || height > 65535) return nullptr;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    const uint64_t bits = uint64_t(count) * 8 / pixels;
    if (bits != 1 && bits != 4 && bits != 8) return nullptr;
    // The device's rows are padded to 4 bytes: the depth comes from the byte count, and
    // the bytes must then cover every padded row.
    const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
    if (stride * uint64_t(height) > count) return nullptr;
    if (bits != 4) return CreateBitmap(width, height, 1, UINT(bits), bytes);
    // Sixteen greys: the layer's bitmaps take 8-bit grey rows, so each nibble n becomes
    // the grey n x 17 (0 black, 15 white).
    const uint64_t out_stride = (uint64_t(width) + 3) / 4 * 4;
    std::vector<uint8_t> grey(out_stride * uint64_t(height), 0);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes + stride * uint64_t(y);
        uint8_t* out = grey.data() + out_stride * uint64_t(y);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t b = row[x / 2];
            out[x] = uint8_t(((x % 2 == 0) ? b >> 4 : b & 15) * 17);
        }
    }
    return CreateBitmap(width, height, 1, 8, grey.data());
}

void FillWiaItemRecord(const PROPVARIANT* v, WiaItemRecord* r, std::vector<WORD>* time_out) {
    std::memset(r, 0, sizeof *r);
    auto value = [&](uint32_t id) -> const PROPVARIANT* {
        for (size_t i = 0; i < 30; ++i)
            if (wia_item_properties[i] == id) return &v[i];
        return nullptr;
    };
    auto number = [&](uint32_t id) -> int32_t {
        const PROPVARIANT* p = value(id);
        return p->vt == VT_I4 ? p->u.lVal : 0;
    };
    auto text = [&](uint32_t id, WCHAR* field) {
        const PROPVARIANT* p = value(id);
        if (p->vt == VT_BSTR && p->u.bstrVal != nullptr) BpWcsCopy(field, text_chars, p->u.bstrVal);
    };
    r->ColorMode = number(4103);
    r->Depth = number(4104);
    r->PixelsPerLine = number(4112);
    r->Lines = number(4114);
    r->ThumbWidth = number(5123);
    r->ThumbHeight = number(5124);
    r->SizeKB = int32_t(uint32_t(number(4116)) / 1024);
    r->Compression = number(4107);
    r->Channels = number(4109);
    r->BitsPerChannel = number(4110);
    r->Planar = number(4111);
    r->BytesPerLine = number(4113);
    r->Resolution[0] = r->Resolution[1] = number(6147);
    r->OriginalSize = number(38917);
    r->OriginalType = number(38920);
    r->Sides = number(38918);
    r->Preview = number(38949);
    r->SaveCopy = number(38953);
    r->Pages = number(3096);
    const PROPVARIANT* format = value(4106);
    r->FileFormat = 0;
    if (format->vt == VT_CLSID && format->u.ca.pElems != nullptr) {
        const GUID& g = *static_cast<const GUID*>(format->u.ca.pElems);
        if (std::memcmp(&g, &WiaImgFmt_JPEG, sizeof g) == 0) r->FileFormat = 0;
        else if (std::memcmp(&g, &WiaImgFmt_TIFF, sizeof g) == 0) r->FileFormat = number(38965) != 0 ? 2 : 1;
        else if (std::memcmp(&g, &WiaImgFmt_GIF, sizeof g) == 0) r->FileFormat = 4;
        else if (std::memcmp(&g, &WiaImgFmt_BMP, sizeof g) == 0) r->FileFormat = 5;
        else r->FileFormat = 3;
    }
    text(4098, r->ItemName);
    text(4099, r->FullItemName);
    text(4123, r->Extension);
    text(38937, r->BaseName);
    text(38952, r->BaseFileName);
    text(38939, r->Folder);
    text(38955, r->FilePath);
    const PROPVARIANT* time = value(4100);
    if (time_out != nullptr && time->vt == (VT_VECTOR | VT_UI2) && time->u.ca.pElems != nullptr && time->u.ca.cElems >= 8) {
        const auto* w = static_cast<const WORD*>(time->u.ca.pElems);
        time_out->assign(w, w + 8);
        r->Time = time_out->data();
    }
    if (r->SizeKB == 0 && number(4116) == 0 && r->FilePath[0] != 0) {
        BpFileFacts facts{};
        if (BpGetFileFacts(r->FilePath, &facts) && facts.size < (uint64_t(1) << 32)) r->SizeKB = int32_t(facts.size / 1024);
    }
    const PROPVARIANT* thumb = value(5122);
    if (thumb->vt == (VT_VECTOR | VT_UI1) && thumb->u.ca.cElems != 0)
        r->Thumbnail = MakeThumbnailBitmap(static_cast<const uint8_t*>(thumb->u.ca.pElems), thumb->u.ca.cElems,
                                           r->ThumbWidth, r->ThumbHeight);
}

HRESULT DeviceConnection::WiaOpenRoot(DWORD device) {
    if (os_major_ == 6) return S_OK;  // no root items on that system: counts as done
    if (wia_manager_ == nullptr) return E_INVALIDARG;
    if (device >= devices_.size() || sti_list_ == nullptr || devices_[device].entry >= sti_count_) return E_FAIL;
    Supported& d = devices_[device];
    if (d.root != nullptr) return S_OK;
    BSTR id = SysAllocString(sti_list_[d.entry].szDeviceInternalName);
    if (id == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = wia_manager_->lpVtbl->CreateDevice(wia_manager_, id, &d.root);
    SysFreeString(id);
    if (FAILED(hr)) d.root = nullptr;
    return hr;
}

void DeviceConnection::WiaRelease() {
    for (auto& d : devices_) {
        if (d.root != nullptr) d.root->lpVtbl->Release(d.root);
        d.root = nullptr;
    }
    if (wia_manager_ != nullptr) wia_manager_->lpVtbl->Release(wia_manager_);
    wia_manager_ = nullptr;
}

HRESULT DeviceConnection::WiaWrite(DWORD device, const std::vector<std::pair<uint32_t, const void*>>& values) {
    IWiaItem* root = devices_[device].root;
    if (root == nullptr) return S_OK;  // passed over
    IWiaPropertyStorage* storage = nullptr;
    IWiaItemExtras* extras = nullptr;
    root->lpVtbl->QueryInterface(root, BP_IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage));
    root->lpVtbl->QueryInterface(root, BP_IID_IWiaItemExtras, reinterpret_cast<void**>(&extras));
    HRESULT hr = S_OK;
    if (storage != nullptr && extras != nullptr) {
        std::vector<PROPSPEC> specs;
        std::vector<PROPVARIANT> vars;
        for (const auto& [id, v] : values) {
            specs.push_back({PRSPEC_PROPID, id});
            PROPVARIANT p{};
            // Numbers come as int32_t*, texts as const WCHAR*: the ids say which.
            const bool is_text = id == 38939 || id == 38952 || id == prop_template_name || id == prop_delete_template ||
                                 id == prop_announce_user || id == prop_release_user || id == prop_pin;
            if (is_text) {
                p.vt = VT_BSTR;
                p.u.bstrVal = SysAllocString(static_cast<const WCHAR*>(v));
            } else {
                p.vt = VT_I4;
                p.u.lVal = *static_cast<const int32_t*>(v);
            }
            vars.push_back(p);
        }
        const DWORD access = BpWiaAccessValue();
        uint32_t token = 0;
        DWORD returned = 0;
        hr = extras->lpVtbl->Escape(extras, 1, &access, 4, &token, 4, &returned);
        if (SUCCEEDED(hr)) {
            hr = storage->lpVtbl->WriteMultiple(storage, uint32_t(specs.size()), specs.data(), vars.data(), 2);
            if (returned != 0) {
                DWORD closed = 0;
                (void)extras->lpVtbl->Escape(extras, 2, &token, 4, &token, 4, &closed);
            }
        }
        for (auto& p : vars) VariantClear(&p);
    }
    if (storage != nullptr) storage->lpVtbl->Release(storage);
    if (extras != nullptr) extras->lpVtbl->Release(extras);
    return hr;
}

HRESULT DeviceConnection::WiaWriteTexts(DWORD device, uint32_t id, const WCHAR* text) {
    return WiaWrite(device, {{id, text}});
}

HRESULT DeviceConnection::WiaAnnounceUser() {
    ComFrame com;
    if (FAILED(com.result())) return com.result();
    if (wia_manager_ == nullptr && FAILED(BpWiaCreateDevMgr(&wia_manager_))) return wia_manager_ = nullptr, E_FAIL;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        if (!IsWiaFamily(devices_[i].family) || FAILED(WiaOpenRoot(i))) continue;
        const HRESULT hr = WiaWriteTexts(i, prop_announce_user, sid_);
        if (FAILED(hr)) result = hr;
    }
    // The roots stay until the next release of the WIA objects.
    return result;
}

namespace {

// The frame of one WIA operation on one device: COM, the manager, the device's root.
template <class Body>
HRESULT on_root(DeviceConnection* c, IWiaDevMgr** manager, HRESULT (*open)(DeviceConnection*, DWORD), DWORD device,
                Body&& body) {
    ComFrame com;
    if (FAILED(com.result())) return com.result();
    if (*manager == nullptr && FAILED(BpWiaCreateDevMgr(manager))) {
        *manager = nullptr;
        return E_FAIL;
    }
    const HRESULT hr = open(c, device);
    return FAILED(hr) ? hr : body();
}

}  // namespace

HRESULT DeviceConnection::WiaReleaseUser(DWORD device) {
    (void)on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); }, device,
                  [&] { return WiaWriteTexts(device, prop_release_user, sid_); });
    WiaRelease();
    return S_OK;
}

HRESULT DeviceConnection::WiaSetTemplate(DWORD device, const UserTemplate& t) {
    if (t.Name[0] == 0) return E_INVALIDARG;
    const HRESULT hr = on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); },
                               device, [&] {
                                   return WiaWrite(device, {{4103, &t.ColorMode},
                                                            {38933, &t.DocumentFormat},
                                                            {6147, &t.Resolution},
                                                            {38920, &t.OriginalType},
                                                            {38917, &t.OriginalSize},
                                                            {38918, &t.Plex},
                                                            {38949, &t.Preview},
                                                            {38953, &t.SaveCopy},
                                                            {38939, t.SaveTo},
                                                            {38952, t.BaseFileNaem},
                                                            {prop_template_name, t.Name}});
                               });
    WiaRelease();
    return hr;
}

HRESULT DeviceConnection::WiaDeleteTemplate(DWORD device, const WCHAR* name) {
    if (name == nullptr || *name == 0) return E_INVALIDARG;
    const HRESULT hr = on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); },
                               device, [&] { return WiaWriteTexts(device, prop_delete_template, name); });
    WiaRelease();
    return hr;
}

HRESULT DeviceConnection::WiaPinAndWalkup(DWORD device, const WCHAR* pin, int32_t walkup) {
    const HRESULT hr = on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); },
                               device, [&] { return WiaWrite(device, {{prop_pin, pin}, {prop_walkup, &walkup}}); });
    WiaRelease();
    return hr;
}

// Item trees are not served by the WIA core yet: the read and the deletions report so.
HRESULT DeviceConnection::WiaReadItems(DWORD, int, DWORD* filled) {
    *filled = 0;
    return E_NOTIMPL;
}

HRESULT DeviceConnection::WiaFillFromItem(IWiaItem*, WiaItemRecord*, std::vector<WORD>*) { return E_NOTIMPL; }

HRESULT DeviceConnection::WiaDeleteItem(DWORD, DWORD, int, int) { return E_NOTIMPL; }

const WiaItemRecord* DeviceConnection::WiaRecord(DWORD item, DWORD device) const {
    if (device >= devices_.size()) return nullptr;
    const int l = devices_[device].list;
    if (l < 0 || size_t(l) >= wia_lists_.size() || item >= wia_lists_[l].records.size()) return nullptr;
    return &wia_lists_[l].records[item];
}

const std::vector<WiaItemRecord>* DeviceConnection::wia_items(DWORD device) const {
    if (device >= devices_.size()) return nullptr;
    const int l = devices_[device].list;
    return l >= 0 && size_t(l) < wia_lists_.size() ? &wia_lists_[l].records : nullptr;
}

HRESULT DeviceConnection::HandleWiaEventData() { return E_NOTIMPL; }

}  // namespace briskscanui
