// The WIA forms of the device connection: a device's root item opened through the WIA
// device manager, the program's private-property writes (opened with the installation's
// access word), and the records of scanned items with their thumbnail bitmaps. Each
// operation runs in its own COM frame on the calling thread; a frame that cannot start
// returns its error, so that a failure never reads as an empty device.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devconn.h"

namespace briskscanui {

namespace {

// All of these but prop_walkup are written as texts. WiaWrite lists the text ids by hand in
// is_text, so a text id added here must be added there too, or its pointer would be read as an
// int32_t.
constexpr uint32_t prop_template_name = 38951, prop_delete_template = 38954, prop_announce_user = 38964,
                   prop_release_user = 38963, prop_pin = 38946, prop_walkup = 38950;

// One COM frame of the calling thread.
class ComFrame {
public:
    // A thread that already has this apartment gets S_FALSE, which is a success and needs its own
    // CoUninitialize like S_OK does. A thread set up as single-threaded gets an error, and the
    // operation then ends with it.
    ComFrame() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComFrame() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    // A copy would call CoUninitialize a second time for one initialisation.
    ComFrame(const ComFrame&) = delete;
    ComFrame& operator=(const ComFrame&) = delete;
    // Folds S_FALSE into S_OK, so that callers can test and return the value as it stands.
    HRESULT result() const { return FAILED(hr_) ? hr_ : S_OK; }

private:
    HRESULT hr_;
};

}  // namespace

// WiaFillFromItem asks for these ids in this order, and FillWiaItemRecord finds a value by looking
// its id up here, so the order is free but the count is not: the loops and arrays of both use the
// literal 30. An id must stand here before the record filler may ask for it.
const uint32_t wia_item_properties[30] = {4099, 4098,  4103,  4104,  4112,  4114,  5122,  4100,  5123,  5124,
                                          4116, 4106,  4107,  4109,  4110,  4111,  4113,  4123,  6147,  38920,
                                          38917, 38918, 38949, 38953, 38937, 38939, 38952, 3096, 38955, 38965};

// Works out the colour depth from the byte count, since the caller passes only the size in pixels.
// Null for input that fits no depth from 1 to 32 bits; otherwise the bitmap is the caller's to
// delete. The limit of 65535 on each side keeps the products below far inside 64 bits.
HBITMAP MakeThumbnailBitmap(const uint8_t* bytes, size_t count, int32_t width, int32_t height) {
    if (bytes == nullptr || count == 0 || width <= 0 || height <= 0 || width > 65535 || height > 65535) return nullptr;
    // The division drops what row padding adds: 81 x 60 pixels at 24 bits in padded rows are 244 *
    // 60 = 14640 bytes, and 14640 * 8 / 4860 gives 24.
    const uint64_t bits = uint64_t(count) * 8 / (uint64_t(width) * uint64_t(height));
    if (bits == 0 || bits > 32) return nullptr;
    // Rows padded to 4 bytes are read as they are; bytes too few for that are read as
    // unpadded rows when they hold those, and copied into padded ones. Either way every
    // row read lies inside the bytes given.
    const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
    // Declared out here because bytes may point into it until the bitmap is created.
    std::vector<uint8_t> padded;
    // The same 81 x 60 picture without padding has 243 * 60 = 14580 bytes, fewer than the 14640 of
    // padded rows, so it takes the copying branch.
    if (stride * uint64_t(height) > count) {
        // Rounding each row up to whole bytes can need more than was given even though the depth
        // came from the count: 9 x 2 pixels in 3 bytes give 1 bit, but two rows of 2 bytes need 4,
        // and the result is null.
        const uint64_t packed = (uint64_t(width) * bits + 7) / 8;
        if (packed * uint64_t(height) > count) return nullptr;
        padded.assign(size_t(stride * uint64_t(height)), 0);
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(padded.data() + stride * uint64_t(y), bytes + packed * uint64_t(y), size_t(packed));
        bytes = padded.data();
    }
    // The colour table must follow the header directly, as in a BITMAPINFO with room for 256
    // entries, because the whole is cast to one below.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } info{};
    info.header.biSize = 40;
    info.header.biWidth = width;
    // A positive height means bottom-up rows: the first row of the bytes is the lowest of the
    // picture.
    info.header.biHeight = height;
    info.header.biPlanes = 1;
    info.header.biBitCount = WORD(bits);
    if (bits == 1) {
        // Entry 0 stays black from the zero initialisation, so a set bit is white.
        info.colours[1] = RGBQUAD{255, 255, 255, 0};
    } else if (bits == 4 || bits == 8) {
        // Evenly spread greys: 16 for 4 bits (a table of zeros would show black), 256 for 8.
        const int n = bits == 4 ? 16 : 256;
        for (int i = 0; i < n; ++i) {
            // For 16 entries the step is 255 / 15 = 17, giving 0, 17, 34 up to 255; for 256
            // entries the grey equals the index.
            const auto g = uint8_t(i * 255 / (n - 1));
            info.colours[i] = RGBQUAD{g, g, g, 0};
        }
    }
    // CBM_INIT copies the pixels into the new bitmap, so neither padded nor the caller's bytes are
    // needed after this call.
    return CreateDIBitmap(nullptr, &info.header, CBM_INIT, bytes, reinterpret_cast<const BITMAPINFO*>(&info),
                          DIB_RGB_COLORS);
}

// Expects v to hold 30 values in the order of wia_item_properties. The record starts zeroed, and a
// value of an unexpected type leaves its field at 0 or empty instead of failing. Texts are copied,
// so the variants may be cleared afterwards; Thumbnail is a new bitmap, and Time only points into
// *time_out.
void FillWiaItemRecord(const PROPVARIANT* v, WiaItemRecord* r, std::vector<WORD>* time_out) {
    std::memset(r, 0, sizeof *r);
    // Gives null for an id outside the table, and the callers below use the result without a test,
    // so they may ask only for listed ids.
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
    // The detour through uint32_t keeps sizes above 2 GB right, which arrive as negative numbers:
    // 3000000000 bytes become 2929687 KB.
    r->SizeKB = int32_t(uint32_t(number(4116)) / 1024);
    r->Compression = number(4107);
    r->Channels = number(4109);
    r->BitsPerChannel = number(4110);
    r->Planar = number(4111);
    r->BytesPerLine = number(4113);
    // One property serves both directions, so the two entries are equal.
    r->Resolution[0] = r->Resolution[1] = number(6147);
    r->OriginalSize = number(38917);
    r->OriginalType = number(38920);
    r->Sides = number(38918);
    r->Preview = number(38949);
    r->SaveCopy = number(38953);
    r->Pages = number(3096);
    const PROPVARIANT* format = value(4106);
    // 0 means JPEG and also stands when the item gives no format. A format that is given but
    // matches none of the four known ones becomes 3, and TIFF is split into 1 and 2 by property
    // 38965.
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
    // Fewer than the 8 words of a SYSTEMTIME are ignored, and Time stays null. Otherwise Time
    // points into the caller's vector, which must outlive the record or have the pointer set anew.
    if (time_out != nullptr && time->vt == (VT_VECTOR | VT_UI2) && time->u.ca.pElems != nullptr && time->u.ca.cElems >= 8) {
        const auto* w = static_cast<const WORD*>(time->u.ca.pElems);
        time_out->assign(w, w + 8);
        r->Time = time_out->data();
    }
    // The file is asked only when the device gave no size at all. An item of 500 bytes also has
    // SizeKB 0, but its property is not 0, so it stays as it is.
    if (r->SizeKB == 0 && number(4116) == 0 && r->FilePath[0] != 0) {
        BpFileFacts facts{};
        if (BpGetFileFacts(r->FilePath, &facts) && facts.size < (uint64_t(1) << 32)) r->SizeKB = int32_t(facts.size / 1024);
    }
    const PROPVARIANT* thumb = value(5122);
    // Uses ThumbWidth and ThumbHeight as set above, so those must be filled first. Data that does
    // not fit them leaves Thumbnail null.
    if (thumb->vt == (VT_VECTOR | VT_UI1) && thumb->u.ca.cElems != 0)
        r->Thumbnail = MakeThumbnailBitmap(static_cast<const uint8_t*>(thumb->u.ca.pElems), thumb->u.ca.cElems,
                                           r->ThumbWidth, r->ThumbHeight);
}

// Opens the device's root item once and keeps it in devices_ until WiaRelease, so repeated calls
// are cheap. The caller must have COM running and wia_manager_ created. S_OK does not promise a
// root: on system version 6 it stays null, which WiaWrite and WiaReadItems test for themselves.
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
    // A null root marks the device as not open, both for the test above and for WiaRelease.
    if (FAILED(hr)) d.root = nullptr;
    return hr;
}

// Lets the roots go before the manager that made them. The pointers are cleared, so a second call
// does nothing and the next operation opens everything again.
void DeviceConnection::WiaRelease() {
    for (auto& d : devices_) {
        if (d.root != nullptr) d.root->lpVtbl->Release(d.root);
        d.root = nullptr;
    }
    if (wia_manager_ != nullptr) wia_manager_->lpVtbl->Release(wia_manager_);
    wia_manager_ = nullptr;
}

// Writes all values in one WriteMultiple between two Escape calls that open and close the private
// properties. Each pointer must have the type its id calls for, since nothing here can check it.
// When the item lacks one of the two interfaces nothing is written and the result is S_OK.
HRESULT DeviceConnection::WiaWrite(DWORD device, const std::vector<std::pair<uint32_t, const void*>>& values) {
    IWiaItem* root = devices_[device].root;
    if (root == nullptr) return S_OK;  // passed over
    IWiaPropertyStorage* storage = nullptr;
    IWiaItemExtras* extras = nullptr;
    // The results of both queries are judged by the pointers, which stay null on failure.
    root->lpVtbl->QueryInterface(root, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage));
    root->lpVtbl->QueryInterface(root, &IID_IWiaItemExtras, reinterpret_cast<void**>(&extras));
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
                // WriteMultiple needs a real BSTR, so the text is copied; vars owns the copy until
                // VariantClear frees it below.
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
        // Code 1 hands over the access word and receives a token. Without a success here nothing
        // is written, and the error becomes the result.
        hr = extras->lpVtbl->Escape(extras, 1, &access, 4, &token, 4, &returned);
        if (SUCCEEDED(hr)) {
            // The final 2 is the lowest id that may be given to properties named by a string; it
            // has no effect here, as the specs all go by id.
            hr = storage->lpVtbl->WriteMultiple(storage, uint32_t(specs.size()), specs.data(), vars.data(), 2);
            // The token is given back even when the write failed. The outcome of closing is
            // dropped, so hr still tells how the write went.
            if (returned != 0) {
                DWORD closed = 0;
                (void)extras->lpVtbl->Escape(extras, 2, &token, 4, &token, 4, &closed);
            }
        }
        // Runs whether or not the write took place, because the texts were allocated before the
        // Escape call.
        for (auto& p : vars) VariantClear(&p);
    }
    if (storage != nullptr) storage->lpVtbl->Release(storage);
    if (extras != nullptr) extras->lpVtbl->Release(extras);
    return hr;
}

// Only for ids that WiaWrite counts as texts; with another id the characters would be read as a
// number.
HRESULT DeviceConnection::WiaWriteTexts(DWORD device, uint32_t id, const WCHAR* text) {
    return WiaWrite(device, {{id, text}});
}

// Writes the text in sid_ to each WIA device that opens. A device that does not open is passed
// over without an error, and a failed write does not stop the loop: the last such error is
// returned after the others have been tried.
HRESULT DeviceConnection::WiaAnnounceUser() {
    ComFrame com;
    if (FAILED(com.result())) return com.result();
    // The comma expression sets the manager back to null before returning E_FAIL, so the next call
    // tries to create it again.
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
    // Lives until body has returned, so the COM calls made in body run inside this frame.
    ComFrame com;
    if (FAILED(com.result())) return com.result();
    if (*manager == nullptr && FAILED(BpWiaCreateDevMgr(manager))) {
        *manager = nullptr;
        return E_FAIL;
    }
    // body runs only when open succeeded, which can still mean a null root; the bodies passed in
    // this file all end in WiaWrite, which then returns S_OK.
    const HRESULT hr = open(c, device);
    return FAILED(hr) ? hr : body();
}

}  // namespace

// The result of the write is dropped on purpose of the call's contract: S_OK says that the WIA
// objects were let go, not that the device took the text.
HRESULT DeviceConnection::WiaReleaseUser(DWORD device) {
    (void)on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); }, device,
                  [&] { return WiaWriteTexts(device, prop_release_user, sid_); });
    WiaRelease();
    return S_OK;
}

// Sends the whole template in one write. A template without a name is refused before COM or the
// device is touched.
HRESULT DeviceConnection::WiaSetTemplate(DWORD device, const UserTemplate& t) {
    if (t.Name[0] == 0) return E_INVALIDARG;
    const HRESULT hr = on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); },
                               device, [&] {
                                   // Numbers go as addresses and character arrays as their start.
                                   // They point into t, which is enough because WiaWrite copies
                                   // each value before it returns.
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
    // Done on failure too, so that no root stays open between operations.
    WiaRelease();
    return hr;
}

// A null or empty name is refused before the device is opened.
HRESULT DeviceConnection::WiaDeleteTemplate(DWORD device, const WCHAR* name) {
    if (name == nullptr || *name == 0) return E_INVALIDARG;
    const HRESULT hr = on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); },
                               device, [&] { return WiaWriteTexts(device, prop_delete_template, name); });
    WiaRelease();
    return hr;
}

// Both values go in one write. The address of the walkup parameter stays good because on_root runs
// the body before it returns.
HRESULT DeviceConnection::WiaPinAndWalkup(DWORD device, const WCHAR* pin, int32_t walkup) {
    const HRESULT hr = on_root(this, &wia_manager_, [](DeviceConnection* c, DWORD d) { return c->WiaOpenRoot(d); },
                               device, [&] { return WiaWrite(device, {{prop_pin, pin}, {prop_walkup, &walkup}}); });
    WiaRelease();
    return hr;
}

namespace {

// Gives ItemPtr its release, so that an item found or enumerated is let go once on each way out,
// early returns included.
struct ReleaseItem {
    void operator()(IWiaItem* i) const noexcept {
        if (i != nullptr) i->lpVtbl->Release(i);
    }
};
using ItemPtr = std::unique_ptr<IWiaItem, ReleaseItem>;

// The root is depth 0, so items down to depth 32 are read. Both passes of WiaReadItems go through
// the same test and so leave out the same deeper items.
constexpr int max_tree_depth = 32;

}  // namespace

// Reads the 30 properties of one item in a single call and turns them into a record. The caller
// gets the thumbnail bitmap with the record, and must keep *time as long as it uses record->Time.
HRESULT DeviceConnection::WiaFillFromItem(IWiaItem* item, WiaItemRecord* record, std::vector<WORD>* time) {
    IWiaPropertyStorage* storage = nullptr;
    HRESULT hr = item->lpVtbl->QueryInterface(item, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage));
    if (FAILED(hr) || storage == nullptr) return FAILED(hr) ? hr : E_FAIL;
    PROPSPEC specs[30];
    PROPVARIANT values[30] = {};
    for (size_t i = 0; i < 30; ++i) specs[i] = {PRSPEC_PROPID, wia_item_properties[i]};
    hr = storage->lpVtbl->ReadMultiple(storage, 30, specs, values);
    storage->lpVtbl->Release(storage);
    if (SUCCEEDED(hr)) FillWiaItemRecord(values, record, time);
    // Must come after FillWiaItemRecord, which reads texts, time and thumbnail bytes out of these
    // variants.
    for (auto& v : values) BpPropVariantClear(&v);
    // ReadMultiple gives S_FALSE when none of the ids exists. That counts as read, and the record
    // is then all zeros and empty texts.
    return FAILED(hr) ? hr : S_OK;
}

// Counts the image items below item (fill null), or fills one record each, at most *count.
HRESULT DeviceConnection::WiaWalk(IWiaItem* item, WiaList* fill, DWORD* count, int depth) {
    if (depth > max_tree_depth) return S_OK;  // deeper than any device's job folders
    LONG type = 0;
    HRESULT hr = item->lpVtbl->GetItemType(item, &type);
    if (FAILED(hr)) return hr;
    // A folder is only walked through, never counted or recorded itself; the root is handled by
    // the same branch.
    if ((type & WiaItemTypeFolder) != 0) {
        IEnumWiaItem* children = nullptr;
        hr = item->lpVtbl->EnumChildItems(item, &children);
        // Success without an enumerator is taken as an empty folder.
        if (FAILED(hr) || children == nullptr) return FAILED(hr) ? hr : S_OK;
        for (;;) {
            IWiaItem* raw = nullptr;
            uint32_t fetched = 0;
            if (children->lpVtbl->Next(children, 1, &raw, &fetched) != S_OK || fetched != 1) break;
            // Owns the child from here on, so it is released at the end of each round and also
            // when the break below leaves the loop.
            ItemPtr child(raw);
            hr = WiaWalk(child.get(), fill, count, depth + 1);
            // One failing child ends the whole walk with its error, but the enumerator is still
            // released below.
            if (FAILED(hr)) break;
        }
        children->lpVtbl->Release(children);
        return FAILED(hr) ? hr : S_OK;
    }
    // An item that is neither a folder nor a file is passed over without an error.
    if ((type & WiaItemTypeFile) == 0) return S_OK;
    if (fill == nullptr) {
        ++*count;
        return S_OK;
    }
    // A scan that arrives between the two passes is left out, which keeps both vectors within the
    // room reserved for them.
    if (fill->records.size() >= *count) return S_OK;  // no more than were counted
    WiaItemRecord record;
    auto time = std::make_unique<std::vector<WORD>>();
    hr = WiaFillFromItem(item, &record, time.get());
    if (FAILED(hr)) return hr;
    fill->times.push_back(std::move(*time));
    // Set anew from the stored vector, so that Time points at words the list owns and not at the
    // local vector, which ends here.
    if (record.Time != nullptr) record.Time = fill->times.back().data();
    fill->records.push_back(record);
    return S_OK;
}

// Walks the tree twice, first to count and then to fill, so that the room can be reserved
// beforehand. The caller must already have COM and wia_manager_ in place. A device without image
// items adds no list and gives S_OK with *filled 0.
HRESULT DeviceConnection::WiaReadItems(DWORD device, int, DWORD* filled) {
    *filled = 0;
    if (FAILED(WiaOpenRoot(device)) || devices_[device].root == nullptr) return S_OK;  // passed over
    IWiaItem* root = devices_[device].root;
    DWORD count = 0;
    HRESULT hr = WiaWalk(root, nullptr, &count, 0);
    if (FAILED(hr) || count == 0) return hr;
    WiaList list;
    list.records.reserve(count);
    // The times of a list must not move: the records point at them.
    list.times.reserve(count);
    // A failure part way keeps the records read so far: *filled counts them, the list is stored,
    // and the error is returned as well.
    hr = WiaWalk(root, &list, &count, 0);
    *filled = DWORD(list.records.size());
    // The new list goes to the end of wia_lists_. The device's own list index, which WiaRecord and
    // wia_items go by, is not set here.
    if (*filled != 0) wia_lists_.push_back(std::move(list));
    return hr;
}

// Needs the device's root already open and does not open it itself.
HRESULT DeviceConnection::WiaDeleteByName(DWORD device, const WCHAR* full_name) {
    IWiaItem* root = devices_[device].root;
    if (root == nullptr) return E_FAIL;
    BSTR name = SysAllocString(full_name);
    if (name == nullptr) return E_OUTOFMEMORY;
    IWiaItem* raw = nullptr;
    HRESULT hr = root->lpVtbl->FindItemByName(root, 0, name, &raw);
    SysFreeString(name);
    ItemPtr found(raw);
    // FindItemByName answers S_FALSE for an unknown name, which is a success code, so it is turned
    // into E_FAIL here.
    if (hr != S_OK || found == nullptr) return FAILED(hr) ? hr : E_FAIL;
    return found->lpVtbl->DeleteItem(found.get(), 0);
}

// Deletes one scan of a run of deletions that share the manager and the root. The call with
// position 0 or first_of_run 1 opens them, those between rely on them, and the one with position 1
// releases them. A single deletion is first and last at once.
HRESULT DeviceConnection::WiaDeleteItem(DWORD item, DWORD device, int position, int first_of_run) {
    // The record belongs to wia_lists_, so its name stays good while the WIA objects are opened
    // and released.
    const WiaItemRecord* r = WiaRecord(item, device);
    if (r == nullptr) return E_FAIL;
    const bool opens = position == 0 || first_of_run == 1;
    HRESULT com = S_OK;
    if (opens) {
        com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(com)) return com;
        if (wia_manager_ == nullptr && FAILED(BpWiaCreateDevMgr(&wia_manager_))) wia_manager_ = nullptr;
        const HRESULT hr = WiaOpenRoot(device);
        if (FAILED(hr)) return hr;
    }
    const HRESULT hr = WiaDeleteByName(device, r->FullItemName);
    // The last of a run lets the objects go; the others leave them for the next deletion.
    if (position == 1) {
        WiaRelease();
        if (opens) CoUninitialize();
    }
    return hr;
}

// Allows only ASCII letters, digits, space, dot and underscore, so path separators, colons and
// wildcards are out, and so is a hyphen: "scan-1" is refused. A name of spaces only or dots only,
// such as "..", is refused too. Also used for extensions.
bool IsValidFileBaseName(const WCHAR* text) {
    if (text == nullptr || *text == 0) return false;
    bool other_than_space = false, other_than_dot = false;
    for (const WCHAR* p = text; *p != 0; ++p) {
        const WCHAR c = *p;
        const bool ok = c == u' ' || c == u'.' || c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'a' && c <= u'z');
        if (!ok) return false;
        other_than_space = other_than_space || c != u' ';
        other_than_dot = other_than_dot || c != u'.';
    }
    return other_than_space && other_than_dot;
}

namespace {

// A null folder counts as empty, and a single separator is kept: "C:\Scans\\" becomes "C:\Scans",
// while "\" stays.
std::u16string trimmed_folder(const WCHAR* folder) {
    std::u16string f = folder != nullptr ? folder : u"";
    while (f.size() > 1 && (f.back() == u'\\' || f.back() == u'/')) f.pop_back();
    return f;
}

// Cuts off any folders: "..\x" gives "x", and a path ending in a separator gives an empty text.
std::u16string last_part(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

constexpr char16_t event_parent_key[] = u"Software\\Orvel\\OrvelScanUtility";
// The user's own key of the program (RUN_ALWAYS lives there too).
constexpr char16_t program_user_key[] = u"SOFTWARE\\Orvel\\OrvelScanUtility";
constexpr char16_t handled_event_value[] = u"HandledEventData";

// Deleting the machine's key takes write access to its parent key, which a plain user is
// refused, so the key then stays.
bool delete_event_key() {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, event_parent_key, KEY_SET_VALUE, &parent) != ERROR_SUCCESS) return false;
    const bool deleted = RegDeleteKeyW(parent, u"EventData") == ERROR_SUCCESS;
    RegCloseKey(parent);
    return deleted;
}

// The item name of the hand-off this user took last without being able to delete it.
std::u16string handled_event() {
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return {};
    const LONG e = RegOpenKeyExW(root, program_user_key, KEY_READ, &key);
    RegCloseKey(root);
    if (e != ERROR_SUCCESS) return {};
    WCHAR name[513] = {};
    // 1024 bytes are 512 of the 513 characters, so the last one stays 0 even when the stored text
    // has no terminator.
    DWORD type = 0, bytes = 1024;
    const LONG q = RegQueryValueExW(key, handled_event_value, &type, reinterpret_cast<uint8_t*>(name), &bytes);
    RegCloseKey(key);
    // A missing, overlong or differently typed value reads as empty, which means that nothing is
    // remembered.
    return q == ERROR_SUCCESS && type == REG_SZ ? std::u16string(name) : std::u16string();
}

// Remembers the hand-off's item name; an empty name forgets the one remembered. A failure
// leaves the next start to handle the event again, as without the memory.
void remember_handled_event(const std::u16string& name) {
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return;
    const LONG e = RegCreateKeyExW(root, program_user_key, KEY_ALL_ACCESS, &key);
    RegCloseKey(root);
    if (e != ERROR_SUCCESS) return;
    if (name.empty())
        (void)RegDeleteValueW(key, handled_event_value);
    else
        (void)RegSetValueExW(key, handled_event_value, REG_SZ, reinterpret_cast<const uint8_t*>(name.c_str()),
                             DWORD((name.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

}  // namespace

// Compares the folder with the SaveTo of each stored template, ignoring case and trailing
// separators. Templates that do not load or have no folder never match, and without a profile
// store the answer is false.
bool DeviceConnection::IsTemplateFolder(const WCHAR* folder) {
    CProfileStore* store = CProfileStore::Instance();
    DWORD count = 0;
    if (store == nullptr || !store->GetTemplateCount(&count)) return false;
    const std::u16string want = trimmed_folder(folder);
    for (DWORD i = 0; i < count; ++i) {
        std::unique_ptr<UserTemplate> t;
        if (store->LoadTemplate(i, &t) && t->SaveTo[0] != 0 && BpWcsICmp(trimmed_folder(t->SaveTo).c_str(), want.c_str()) == 0)
            return true;
    }
    return false;
}

// Whether path, resolved, lies below the user's folder of the device's filing tree.
bool DeviceConnection::UnderUserFiling(DWORD device, const WCHAR* path) const {
    if (sti_list_ == nullptr || devices_[device].entry >= sti_count_) return false;
    const std::u16string key = std::u16string(u"System\\CurrentControlSet\\Control\\Class\\"
                                              u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\") +
                               sti_list_[devices_[device].entry].szDeviceInternalName + u"\\DeviceData";
    HKEY data = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, &data) != ERROR_SUCCESS) return false;
    WCHAR filing[MAX_PATH] = {};
    // Leaves the last character out, so the text ends even when the registry holds no terminator.
    DWORD type = 0, bytes = sizeof filing - sizeof(WCHAR);
    const LONG e = RegQueryValueExW(data, u"FilingPath", &type, reinterpret_cast<uint8_t*>(filing), &bytes);
    RegCloseKey(data);
    if (e != ERROR_SUCCESS || type != REG_SZ || filing[0] == 0) return false;
    WCHAR computer[256] = {};
    DWORD len = 256;
    GetComputerNameW(computer, &len);
    // The closing backslash matters for the prefix test below: with "D:\Filing\ann_CORP\" the
    // folder "D:\Filing\ann_CORP2" does not match.
    const std::u16string user = trimmed_folder(filing) + u"\\" + name_ + u"_" +
                                (BpWcsICmp(domain_, computer) == 0 ? computer : domain_) + u"\\";
    WCHAR full[1024];
    // Resolves ".." before the comparison, so "D:\Filing\ann_CORP\..\bob_CORP\a.pdf" is compared
    // as "D:\Filing\bob_CORP\a.pdf" and refused. A result of 1024 or more means that the buffer
    // was too small, and the path is refused as well.
    const DWORD n = GetFullPathNameW(path, 1024, full, nullptr);
    if (n == 0 || n >= 1024) return false;
    const std::u16string resolved(full, n);
    // The length must be greater, so the user's folder itself does not count as lying below it.
    return resolved.size() > user.size() && BpWcsICmp(resolved.substr(0, user.size()).c_str(), user.c_str()) == 0;
}

// Takes the item name left in the registry, finds its device and record, copies the scan's file to
// the folder the record names, and deletes it from the device if the record asks for that. S_OK
// also covers having nothing to do and a copy that was refused or failed; copied_to_ tells whether
// a copy was made.
HRESULT DeviceConnection::HandleWiaEventData() {
    Hold hold(this);
    // Emptied first, so that a path found there afterwards comes from this call.
    copied_to_.clear();
    HKEY key = nullptr;
    constexpr const char16_t* event_key = u"Software\\Orvel\\OrvelScanUtility\\EventData";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, event_key, KEY_READ, &key) != ERROR_SUCCESS) return S_OK;
    WCHAR item_name[513] = {};
    DWORD type = 0, bytes = 1024;
    const LONG e = RegQueryValueExW(key, u"EventData", &type, reinterpret_cast<uint8_t*>(item_name), &bytes);
    RegCloseKey(key);
    // Comes after the value was read and its handle closed, but before the value is judged, so a
    // broken entry is removed too.
    const bool deleted = delete_event_key();
    if (e != ERROR_SUCCESS || type != REG_SZ || item_name[0] == 0) return S_OK;
    const std::u16string full_name = item_name;
    // A key the user may not delete stays for every later start, so the user remembers the
    // item taken and takes it once; a deleted key needs no memory.
    const std::u16string handled = handled_event();
    // Remembered before the copy is tried, so a scan whose copy fails is not tried again at each
    // start.
    if (!deleted && handled != full_name) remember_handled_event(full_name);
    if (deleted && !handled.empty()) remember_handled_event(u"");
    // handled still holds the name read before the lines above changed the registry, so a scan
    // already taken is skipped even on the run that at last deletes the key.
    if (handled == full_name) return S_OK;
    // "0001\Root\Scans\Page1" gives "0001\Root". A name without a backslash is taken whole as the
    // first part.
    const std::u16string root_name = full_name.substr(0, full_name.find(u'\\')) + u"\\Root";

    ComFrame com;
    if (FAILED(com.result())) return com.result();
    if (wia_manager_ == nullptr && FAILED(BpWiaCreateDevMgr(&wia_manager_))) return wia_manager_ = nullptr, E_FAIL;
    // The device whose root item bears the name's first part.
    DWORD device = DWORD(devices_.size());
    // An index equal to the number of devices means not found yet, so the loop stops at the first
    // match.
    for (DWORD i = 0; i < devices_.size() && device == devices_.size(); ++i) {
        if (!IsWiaFamily(devices_[i].family) || FAILED(WiaOpenRoot(i)) || devices_[i].root == nullptr) continue;
        IWiaPropertyStorage* storage = nullptr;
        IWiaItem* root = devices_[i].root;
        if (FAILED(root->lpVtbl->QueryInterface(root, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage))))
            continue;
        PROPSPEC spec{PRSPEC_PROPID, 4099};
        PROPVARIANT v{};
        // Property 4099 is the one FillWiaItemRecord stores as FullItemName. Its type is tested
        // before the text is read, since the variant may hold something else.
        if (SUCCEEDED(storage->lpVtbl->ReadMultiple(storage, 1, &spec, &v)) && v.vt == VT_BSTR &&
            BpWcsICmp(v.u.bstrVal, root_name.c_str()) == 0)
            device = i;
        BpPropVariantClear(&v);
        storage->lpVtbl->Release(storage);
    }
    if (device == devices_.size()) {
        WiaRelease();
        return E_FAIL;
    }
    WiaItemRecord record;
    std::vector<WORD> time;
    HRESULT hr = E_FAIL;
    {
        BSTR name = SysAllocString(full_name.c_str());
        IWiaItem* raw = nullptr;
        IWiaItem* root = devices_[device].root;
        if (name != nullptr) hr = root->lpVtbl->FindItemByName(root, 0, name, &raw);
        SysFreeString(name);
        ItemPtr found(raw);
        // S_FALSE from the search becomes E_FAIL here. The found item is released at the end of
        // this block, before WiaRelease lets its root go.
        hr = hr == S_OK && found != nullptr ? WiaFillFromItem(found.get(), &record, &time) : E_FAIL;
    }
    DeleteObject(record.Thumbnail);
    record.Thumbnail = nullptr;
    // An item without a folder asks for no copy, so this ends with S_OK and nothing done.
    if (FAILED(hr) || record.Folder[0] == 0) {
        WiaRelease();
        return FAILED(hr) ? hr : S_OK;
    }
    // The device names the source and the folder: copy only the user's own scan into a
    // folder of the user's templates, under a plain name, never over an existing file.
    const std::u16string source = record.FilePath;
    const std::u16string folder = trimmed_folder(record.Folder);
    std::u16string base = last_part(record.BaseFileName), ext = last_part(record.Extension);
    // Without a base name the source file's own name is used, split at its last dot, and the
    // extension given by the device is replaced too: "scan.01.pdf" becomes "scan.01" and "pdf".
    if (base.empty()) {
        const std::u16string own = last_part(source);
        const size_t dot = own.rfind(u'.');
        base = own.substr(0, dot);
        ext = dot == std::u16string::npos ? std::u16string() : own.substr(dot + 1);
    }
    // Doubles as the mark for "not written yet" that keeps the loop below running.
    hr = E_ACCESSDENIED;
    void* data = nullptr;
    size_t size = 0;
    std::u16string target;
    // The order counts: the file is read only after the source, the folder and the name have all
    // passed.
    if (UnderUserFiling(device, source.c_str()) && IsTemplateFolder(folder.c_str()) &&
        IsValidFileBaseName(base.c_str()) && (ext.empty() || IsValidFileBaseName(ext.c_str())) &&
        BpReadWholeFile(source.c_str(), &data, &size) == 0) {
        // Tries "scan.pdf", then "scan (2).pdf" and so on up to "scan (999).pdf"; if all exist,
        // nothing is written.
        for (int n = 1; n < 1000 && hr == E_ACCESSDENIED; ++n) {
            std::u16string name = base;
            const std::string number = std::to_string(n);
            if (n > 1) name += u" (" + std::u16string(number.begin(), number.end()) + u")";
            target = folder + u"\\" + name + (ext.empty() ? u"" : u"." + ext);
            const DWORD w = BpWriteNewFile(target.c_str(), data, size, 0);
            if (w == 0) hr = S_OK;
            else if (w != ERROR_FILE_EXISTS) break;  // a free name is taken; other errors end it
        }
    }
    // The scan leaves the device only when the copy holds its bytes.
    bool copied = false;
    if (hr == S_OK) {
        void* back = nullptr;
        size_t back_size = 0;
        // With a size of 0 the buffers are not compared, since there are no bytes to look at.
        copied = BpReadWholeFile(target.c_str(), &back, &back_size) == 0 && back_size == size &&
                 (size == 0 || std::memcmp(back, data, size) == 0);
        GlobalFree(back);
    }
    GlobalFree(data);
    // Needs the root item, so it must come before WiaRelease.
    if (copied && record.SaveCopy == 1) (void)WiaDeleteByName(device, record.FullItemName);
    WiaRelease();
    copied_to_ = copied ? target : std::u16string();
    return S_OK;
}

// Finds a record through the device's list index; a negative index means that the device has no
// list. Null for anything out of range. The record stays owned by wia_lists_.
const WiaItemRecord* DeviceConnection::WiaRecord(DWORD item, DWORD device) const {
    if (device >= devices_.size()) return nullptr;
    const int l = devices_[device].list;
    if (l < 0 || size_t(l) >= wia_lists_.size() || item >= wia_lists_[l].records.size()) return nullptr;
    return &wia_lists_[l].records[item];
}

// The pointer leads into an element of wia_lists_, so do not keep it across a WiaReadItems call,
// which appends to those lists.
const std::vector<WiaItemRecord>* DeviceConnection::wia_items(DWORD device) const {
    if (device >= devices_.size()) return nullptr;
    const int l = devices_[device].list;
    return l >= 0 && size_t(l) < wia_lists_.size() ? &wia_lists_[l].records : nullptr;
}


}  // namespace briskscanui
