// Item transfers and the TWAIN value tables. Transfer steps follow the driver's contract:
// a native request with no output reports the bitmap's size and a second one fills it; a
// memory request fills the caller's block piece by piece, S_FALSE on the last; a file
// request hands back a path. The progress window is pumped before and after each escape
// so that its Cancel can be pressed while the device works.
#include "itemxfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dialogs.h"

namespace twainsrc {

namespace values {

// Codes other than 2 and 3 count as black and white, so a new colour code on the device would come
// through as TWPT_BW until it gets a case here.
TW_UINT16 PixelTypeOfDataType(int32_t device) {
    switch (device) {
    case 2: return TWPT_GRAY;
    case 3: return TWPT_RGB;
    default: return TWPT_BW;
    }
}

// Inverse of PixelTypeOfDataType for the three pixel types it can return: TWPT_RGB gives 3 and 3
// gives TWPT_RGB again. Other pixel types fall to 0, which reads back as TWPT_BW.
int32_t DataTypeOfPixelType(TW_UINT16 pixel) {
    switch (pixel) {
    case TWPT_RGB: return 3;
    case TWPT_GRAY: return 2;  // the device's grey, which maps back to TWPT_GRAY
    default: return 0;
    }
}

namespace {
// dpi of the resolution codes 0 to 6.
constexpr int32_t code_dpi[7] = {100, 200, 300, 400, 600, 150, 72};
}  // namespace

// Differs from DpiOfItemCode only in the fallback: code 5 gives 150 in both, but code 9 gives 600
// here and 100 there. The range test keeps the index inside the seven entries.
int32_t DpiOfDefaultCode(int32_t code) { return code >= 0 && code < 7 ? code_dpi[code] : 600; }
int32_t DpiOfItemCode(int32_t code) { return code >= 0 && code < 7 ? code_dpi[code] : 100; }

// Searches the table backwards from dpi to code: 300 gives 2 and 150 gives 5. Code 4 is left out
// of the loop because it is also the answer for an unlisted dpi, so 600 and 250 both return 4.
int32_t ResolutionCodeOfDpi(int32_t dpi) {
    for (int32_t code = 0; code < 7; ++code)
        if (code != 4 && code_dpi[code] == dpi) return code;
    return 4;
}

// FileFormatOfItemFormat leaves its output alone for an unknown code, so the value set beforehand
// is the fallback: code 3 yields TWFF_BMP.
TW_UINT16 FileFormatOfDefaultFormat(int32_t device) {
    TW_UINT16 f = TWFF_BMP;
    FileFormatOfItemFormat(device, &f);
    return f;
}

bool FileFormatOfItemFormat(int32_t device, TW_UINT16* out) {
    switch (device) {
    case 0: *out = TWFF_JFIF; return true;
    case 1: *out = TWFF_TIFF; return true;
    case 2: *out = TWFF_TIFFMULTI; return true;
    case 5: *out = TWFF_BMP; return true;
    default: return false;
    }
}

// TWFF_TIFFMULTI has no case of its own; it shares code 2 with the formats not listed. The four
// formats that FileFormatOfItemFormat produces therefore map back to the codes they came from.
int32_t DeviceFormatOfFileFormat(TW_UINT16 format) {
    switch (format) {
    case TWFF_TIFF: return 1;
    case TWFF_BMP: return 5;
    case TWFF_JFIF: return 0;
    default: return 2;
    }
}

// Several codes fold into one paper because the orientation is dropped: 10 and 11 are both
// TWSS_A4. US letter is the default, which covers codes 3 and 4 from OriginalSizeOfPaperSize as
// well as unknown ones; only 0 gives TWSS_NONE.
TW_UINT16 PaperSizeOfOriginalSize(int32_t device) {
    switch (device) {
    case 0: return TWSS_NONE;
    case 1:
    case 2: return TWSS_USSTATEMENT;
    case 6: return TWSS_USLEGAL;
    case 7: return TWSS_USLEDGER;
    case 8:
    case 9: return TWSS_A5;
    case 10:
    case 11: return TWSS_A4;
    case 12: return TWSS_A3;
    case 13:
    case 14: return TWSS_USEXECUTIVE;
    default: return TWSS_USLETTER;
    }
}

// Legal, ledger and A3 have a single code, so landscape makes no difference for them. A paper
// without a case gives 0, which PaperSizeOfOriginalSize reads as TWSS_NONE.
int32_t OriginalSizeOfPaperSize(TW_UINT16 paper, bool landscape) {
    // Portrait and landscape codes; each maps back to the paper it came from.
    switch (paper) {
    case TWSS_A4: return landscape ? 11 : 10;
    case TWSS_USLEGAL: return 6;
    case TWSS_A5: return landscape ? 9 : 8;
    case TWSS_USLEDGER: return 7;
    case TWSS_USEXECUTIVE: return landscape ? 13 : 14;
    case TWSS_A3: return 12;
    case TWSS_USSTATEMENT: return landscape ? 2 : 1;
    case TWSS_USLETTER: return landscape ? 4 : 3;
    default: return 0;
    }
}

}  // namespace values

namespace {

constexpr uint32_t prop_pages = 3096, prop_time = 4100, prop_data_type = 4103, prop_depth = 4104,
                   prop_compression = 4107, prop_planar = 4111, prop_width = 4112, prop_lines = 4114,
                   prop_item_size = 4116, prop_resolution = 6147, prop_size = 38917, prop_plex = 38918,
                   prop_original_type = 38920, prop_format = 38933;
constexpr DWORD request_tag = 24;
constexpr size_t path_buffer_bytes = 512;

using sticlient::FindProperty;
using sticlient::RecordKind;

// Reads the 32-bit member without looking at the variant's type, so the result means something
// only for integer properties. GetImageInfo calls it for every property but uses the number only
// for the ids it handles.
int32_t number_of(const DeviceProperty& p) { return p.pvCurrentValue.u.lVal; }

// The cast is there because FindProperty is called with a non-const record. Callers get a const
// pointer into the item's own properties and must test it, since an item may lack the property.
const DeviceProperty* item_property(const StoredItem* item, uint32_t id) {
    return FindProperty(const_cast<StoredItem*>(item), RecordKind::StoredItem, id);
}

// Only the text is folded to lower case, and only A to Z, so needle must be given in lower-case
// ASCII. A null text contains nothing.
bool contains_ignoring_case(const WCHAR* text, const char* needle) {
    if (text == nullptr) return false;
    const size_t n = std::strlen(needle), len = BpWcsLen(text);
    // Written as i + n <= len rather than i <= len - n, because the unsigned subtraction would
    // wrap when the text is shorter than the needle.
    for (size_t i = 0; i + n <= len; ++i) {
        size_t k = 0;
        while (k < n) {
            WCHAR c = text[i + k];
            if (c >= u'A' && c <= u'Z') c = WCHAR(c - u'A' + u'a');
            if (c != WCHAR(needle[k])) break;
            ++k;
        }
        if (k == n) return true;
    }
    return false;
}

// The request of one transfer with its path buffer, freed on every return.
struct Request {
    ItemDataRequest* r = nullptr;
    ~Request() {
        if (r != nullptr) GlobalFree(r->item_path);
        GlobalFree(r);
    }
};

}  // namespace

// Resolves position to selection entry to list entry, checking each step. It returns null once
// NextPage has moved past the last selected item, or when a selected index no longer fits the
// list, and the transfers then fail instead of reading out of range.
const StoredItem* ItemTransfers::current_item() const {
    const StoredItemList* list = items();
    if (selection_ == nullptr || position_ >= selection_count_ || list == nullptr || list->items == nullptr) return nullptr;
    const uint32_t index = selection_[position_];
    return index < list->count ? static_cast<const StoredItem*>(list->items[index]) : nullptr;
}

HRESULT ItemTransfers::SelectItems(const uint32_t* indices, uint32_t count) {
    if (indices == nullptr) return E_FAIL;
    // The new array is filled before the old one is freed. A failed allocation leaves the previous
    // selection intact, and indices may even be the array that selection() returns.
    auto* selection = static_cast<uint32_t*>(GlobalAlloc(GPTR, size_t(count) * sizeof(uint32_t)));
    if (selection == nullptr) return E_OUTOFMEMORY;
    std::memcpy(selection, indices, size_t(count) * sizeof(uint32_t));
    GlobalFree(selection_);
    selection_ = selection;
    selection_count_ = count;
    const StoredItemList* list = items();
    for (uint32_t i = 0; i < count; ++i) {
        // An index outside the list adds no pages but stays in the selection; current_item returns
        // null when its turn comes.
        if (list == nullptr || indices[i] >= list->count) continue;
        // Pages are added to what is already pending: with 2 pending, selecting items of 3 and 1
        // pages gives 6. A caller wanting a fresh count resets it first with ResetPendingPages or
        // SetPendingPages.
        if (const DeviceProperty* p = item_property(static_cast<const StoredItem*>(list->items[indices[i]]), prop_pages))
            pending_ += uint32_t(number_of(*p));
    }
    position_ = 0;
    page_ = 1;
    return S_OK;
}

// Unlike SelectItems, this replaces the pending count. No match still returns S_OK, so callers
// must look at *count or the selection count to tell whether an item was found.
HRESULT ItemTransfers::SelectItemByName(BOOL depth_flag, uint32_t* count, const WCHAR* path, int32_t depth) {
    const StoredItemList* list = items();
    if (list == nullptr || list->items == nullptr) return E_FAIL;
    GlobalFree(selection_);
    // The count is cleared before the allocation, so that if it fails the object is left with a
    // null selection and no entries.
    selection_count_ = 0;
    position_ = 0;
    page_ = 1;
    selection_ = static_cast<uint32_t*>(GlobalAlloc(GPTR, sizeof(uint32_t)));
    if (selection_ == nullptr) return E_OUTOFMEMORY;
    selection_count_ = 1;
    pending_ = 0;
    if (count != nullptr) *count = 0;
    for (uint32_t i = 0; path != nullptr && i < list->count; ++i) {
        const auto* item = static_cast<const StoredItem*>(list->items[i]);
        if (item->bstrItemRef == nullptr || BpWcsCmp(item->bstrItemRef, path) != 0) continue;
        if (item->dwItemType == 2) {
            const DeviceProperty* d = item_property(item, prop_depth);
            // With depth_flag set, an item that reports no depth does not match.
            if (!depth_flag || (d != nullptr && number_of(*d) == depth)) {
                selection_[0] = i;
                const DeviceProperty* pages = item_property(item, prop_pages);
                pending_ = pages != nullptr ? uint32_t(number_of(*pages)) : 0;
                if (count != nullptr) *count = pending_;
                return S_OK;
            }
        }
        // The path was found but the type or depth did not fit. The search ends here, so later
        // items with the same path are not tried.
        break;
    }
    // Nothing matched: an empty selection, so that no other item passes for this one.
    selection_count_ = 0;
    return S_OK;
}

void ItemTransfers::ResetPendingPages() {
    close_progress();
    pending_ = 0;
}

void ItemTransfers::close_progress() {
    if (TransferProgress* p = TransferProgress::Instance(false)) p->Close();
}

// In mode 0, steps the page and item cursor after a finished page. With item_pages_ at 3, page 2
// goes to page 3, and page 3 goes to page 1 of the next selected item. item_pages_ comes from
// GetImageInfo, which therefore has to have run for the current item.
int ItemTransfers::NextPage(int mode, uint32_t* pending, int* flag) {
    (void)flag;
    // The test for a positive count keeps the unsigned pending_ from wrapping below 0, and leaves
    // the cursor where it is when nothing is pending.
    if (mode == 0 && pending_ > 0) {
        --pending_;
        if (page_ >= item_pages_) {
            ++position_;
            page_ = 1;
        } else {
            ++page_;
        }
    } else if (mode == 0) {
        pending_ = 0;
    }
    if (pending != nullptr) *pending = pending_;
    if (has_window_) {
        if (TransferProgress* p = TransferProgress::Instance(false)) {
            if (pending_ == 0) {
                p->Close();
            } else {
                // More pages follow, so the window stays open and its bar starts again with the
                // next page's byte count as its range.
                p->ResetPosition();
                p->SetRange(GetImageByteSize());
            }
        }
    }
    return 0;
}

// Fills one record that is allocated zeroed on first use and then reused, so a pointer handed out
// earlier shows the new item after the next call. It also sets item_pages_, which NextPage and the
// page text rely on.
HRESULT ItemTransfers::GetImageInfo(TW_IMAGEINFO** out) {
    const StoredItem* item = current_item();
    if (item == nullptr) return E_FAIL;
    if (info_ == nullptr) {
        info_ = static_cast<TW_IMAGEINFO*>(GlobalAlloc(GPTR, sizeof(TW_IMAGEINFO)));
        if (info_ == nullptr) return E_OUTOFMEMORY;
    }
    for (uint32_t i = 0; i < item->lNumProps && item->pProps != nullptr; ++i) {
        const DeviceProperty& p = item->pProps[i];
        const int32_t v = number_of(p);
        switch (p.dwPropID) {
        case prop_pages: item_pages_ = uint32_t(v); break;
        case prop_depth:
            // GIF items report their palette depth; the data handed over is 24-bit colour.
            info_->BitsPerPixel = TW_INT16(contains_ignoring_case(item->bstrItemName, ".gif") ? v * 3 : v);
            break;
        // Reported as 0, which is TWCP_NONE, whatever value the item carries.
        case prop_compression: info_->Compression = 0; break;
        case prop_planar:
            if (v == 0 || v == 1) info_->Planar = TW_BOOL(v);
            break;
        case prop_width: info_->ImageWidth = v; break;
        case prop_lines: info_->ImageLength = v; break;
        case prop_resolution:
            // A TWAIN fixed-point number of whole part and fraction; the table holds whole dpi, so
            // the fraction is 0. The device gives one code, which serves both axes.
            info_->XResolution = {TW_INT16(values::DpiOfItemCode(v)), 0};
            info_->YResolution = info_->XResolution;
            break;
        default: break;
        }
    }
    // Done after the loop because the properties may come in any order, and these fields depend on
    // the final depth. Depths other than 1, 8 and 24 leave the sample fields as they were.
    switch (info_->BitsPerPixel) {
    case 1:
    case 8:
        info_->BitsPerSample[0] = info_->BitsPerPixel;
        info_->BitsPerSample[1] = info_->BitsPerSample[2] = 0;
        info_->PixelType = info_->BitsPerPixel == 1 ? TWPT_BW : TWPT_GRAY;
        info_->SamplesPerPixel = 1;
        break;
    case 24:
        info_->BitsPerSample[0] = info_->BitsPerSample[1] = info_->BitsPerSample[2] = 8;
        info_->PixelType = TWPT_RGB;
        info_->SamplesPerPixel = 3;
        break;
    default: break;
    }
    if (out != nullptr) *out = info_;
    return S_OK;
}

// Uses the record as GetImageInfo last filled it and calls that method only when there is no
// record yet. For 24 bits, 3300 lines and 2550 pixels it gives 201960000 / 8 = 25245000 bytes. Row
// padding is not counted, so this is a progress range and not a buffer size.
uint64_t ItemTransfers::GetImageByteSize() {
    if (info_ == nullptr && FAILED(GetImageInfo(nullptr))) return 0;
    if (info_ == nullptr) return 0;
    // The first factor is widened so that the whole product is computed in 64 bits.
    const int64_t bits = int64_t(info_->BitsPerPixel) * info_->ImageLength * info_->ImageWidth;
    return bits > 0 ? uint64_t(bits) / 8 : 0;
}

void ItemTransfers::pump() {
    if (TransferProgress* p = TransferProgress::Instance(false)) p->Pump();
}

// Without a progress object nothing can have been cancelled, so the answer is false.
bool ItemTransfers::cancelled() const {
    const TransferProgress* p = TransferProgress::Instance(false);
    return p != nullptr && p->cancelled();
}

// Checks the current item, builds the zeroed request and hands it to the method for the mechanism.
// The request lives only for this call; what outlasts it, such as the cursor and the memory rows,
// is kept in the object.
int ItemTransfers::TransferItem(void** data, uint32_t* size, int mechanism, BOOL ui, BOOL progress, intptr_t app_flag,
                                TW_UINT16 format, intptr_t) {
    const StoredItem* item = current_item();
    if (item == nullptr || item->bstrItemRef == nullptr || data == nullptr || size == nullptr) return xfer_failure;
    Request req;
    req.r = static_cast<ItemDataRequest*>(GlobalAlloc(GPTR, sizeof(ItemDataRequest)));
    if (req.r == nullptr) return xfer_failure;
    req.r->item_path = static_cast<WCHAR*>(GlobalAlloc(GPTR, path_buffer_bytes));
    if (req.r->item_path == nullptr) return xfer_failure;
    BpWcsCopy(req.r->item_path, 257, item->bstrItemRef);  // at most 256 characters
    req.r->application_flag = app_flag;
    const bool with_progress = uses_progress(ui, progress);
    switch (mechanism) {
    case TWSX_NATIVE:
        req.r->kind = 1;
        req.r->page = page_;
        return DoNativeXfer(*req.r, data, size, with_progress);
    case TWSX_FILE: {
        TW_UINT16 own = 0;
        if (FAILED(GetItemFormat(&own))) return xfer_failure;
        req.r->kind = 2;
        req.r->format = values::DeviceFormatOfFileFormat(format);
        // Conversion is asked for only when the wanted format differs from the item's own. A JFIF
        // item wanted as TIFF gives format 1 and convert 1; wanted as JFIF it gives format 0 and
        // convert 0.
        req.r->convert = own == format ? 0 : 1;
        return DoFileXfer(*req.r, data, size);
    }
    case TWSX_MEMORY:
        // DoMemoryXfer overwrites both fields with a native request for the current page before it
        // asks the device.
        req.r->kind = 0;
        req.r->page = 1;
        return DoMemoryXfer(*req.r, data, size, with_progress);
    default: return xfer_failure;
    }
}

int ItemTransfers::DoNativeXfer(ItemDataRequest& r, void** data, uint32_t* size, bool with_progress) {
    *data = nullptr;
    if (info_ == nullptr && FAILED(GetImageInfo(nullptr))) return xfer_failure;
    // Only the page text and the bar depend on with_progress. Pumping and the cancel test below
    // work on whatever progress object exists.
    TransferProgress* p = with_progress ? TransferProgress::Instance(false) : nullptr;
    if (p != nullptr) p->PageText(int(page_), int(item_pages_));
    if (!has_window_) return xfer_failure;
    pump();
    if (cancelled()) return xfer_cancel;
    IStiDevice* dev = s_.device();
    if (dev == nullptr) return xfer_failure;
    // The lock is held over both escapes, so the size learned from the first belongs to the data
    // fetched by the second. Each return from here on has to unlock.
    if (FAILED(dev->lpVtbl->LockDevice(dev, sticlient::twainsrc_lock_ms))) return xfer_failure;
    DWORD bytes = 0;
    HRESULT hr = dev->lpVtbl->Escape(dev, ETD_GET_ITEM_DATA, &r, request_tag, nullptr, 0, &bytes);
    if (FAILED(hr) || bytes == 0) {
        dev->lpVtbl->UnLockDevice(dev);
        close_progress();
        return xfer_failure;
    }
    void* buffer = GlobalAlloc(GPTR, bytes);
    if (buffer == nullptr) {
        dev->lpVtbl->UnLockDevice(dev);
        return xfer_failure;
    }
    DWORD got = bytes;
    hr = dev->lpVtbl->Escape(dev, ETD_GET_ITEM_DATA, &r, request_tag, buffer, bytes, &got);
    pump();
    int result = xfer_failure;
    if (SUCCEEDED(hr)) {
        void* block = GlobalAlloc(GMEM_FIXED, bytes);
        if (block == nullptr) {
            result = xfer_no_memory;
        } else {
            // The caller's block is a separate copy made only after the escape succeeded; *data
            // stays null and *size untouched until then.
            std::memcpy(block, buffer, bytes);
            *data = block;
            *size = bytes;
            result = xfer_done;
        }
        if (p != nullptr) p->Advance(bytes);
        // Cancel may have been pressed while the device worked. The finished copy is then dropped;
        // when its allocation failed, *data is null, which GlobalFree accepts.
        if (cancelled()) {
            GlobalFree(*data);
            *data = nullptr;
            GlobalFree(buffer);
            dev->lpVtbl->UnLockDevice(dev);
            return xfer_cancel;
        }
        // NextPage has not yet counted this page off, so a pending count of 1 means that this was
        // the last one.
        if (pending_ <= 1) close_progress();
    } else {
        close_progress();
    }
    // The unlock is the left operand so that it runs whatever the result. If it fails, a finished
    // transfer is taken back and reported as a failure with no data.
    if (FAILED(dev->lpVtbl->UnLockDevice(dev)) && result == xfer_done) {
        GlobalFree(*data);
        *data = nullptr;
        result = xfer_failure;
    }
    GlobalFree(buffer);
    return result;
}

int ItemTransfers::DoFileXfer(ItemDataRequest& r, void** data, uint32_t* size) {
    *data = nullptr;
    IStiDevice* dev = s_.device();
    if (dev == nullptr) return xfer_failure;
    if (FAILED(dev->lpVtbl->LockDevice(dev, sticlient::twainsrc_lock_ms))) return xfer_failure;
    WCHAR* path = nullptr;
    DWORD units = 0;
    // The output buffer here is the pointer variable itself: the driver stores the address of a
    // path in it, and units receives the length.
    const HRESULT hr = dev->lpVtbl->Escape(dev, ETD_GET_ITEM_DATA, &r, request_tag, &path, STI_WORD_TAG, &units);
    // Unlocked before the results are looked at, so success and failure share one unlock.
    const HRESULT unlocked = dev->lpVtbl->UnLockDevice(dev);
    if (FAILED(hr) || path == nullptr || FAILED(unlocked)) {
        GlobalFree(path);
        return xfer_failure;
    }
    *data = path;
    *size = units;
    // Success is reported as xfer_more, not xfer_done, although the path is complete. The caller
    // now owns the path and frees it with GlobalFree.
    return xfer_more;
}

namespace {

// The page's bitmap as the driver gives it for a native transfer (a packed DIB), as the
// rows of a memory transfer: top-down, each padded to 32 bits, 1-bit pixels 0 for black
// (the source's pixel flavour) and colour in R, G, B order. False for a bitmap whose
// header does not describe its bytes.
bool memory_rows_of_dib(const std::vector<uint8_t>& dib, std::vector<uint8_t>* rows) {
    auto le32 = [&](size_t at) { return uint32_t(dib[at]) | uint32_t(dib[at + 1]) << 8 | uint32_t(dib[at + 2]) << 16 | uint32_t(dib[at + 3]) << 24; };
    // The 40 bytes of a BITMAPINFOHEADER must be present before any field is read; the reads below
    // go no further than byte 35.
    if (dib.size() < 40) return false;
    const uint32_t header = le32(0), width = le32(4), bits = uint32_t(dib[14]) | uint32_t(dib[15]) << 8;
    const int32_t height_signed = int32_t(le32(8));
    uint32_t colours = le32(32);
    // In a DIB a colour count of 0 means the full palette: 2 entries for 1 bit, 256 for 8 bits.
    if (colours == 0 && bits <= 8) colours = 1u << bits;
    if (header < 40 || header > dib.size() || (bits != 1 && bits != 8 && bits != 24) || colours > 256 ||
        height_signed == INT32_MIN)
        return false;
    const uint64_t height = uint64_t(height_signed < 0 ? -int64_t(height_signed) : height_signed);
    // Rows are rounded up to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8
    // words, so 32 bytes. The pixels follow the palette, at 40 + 4 * 256 = 1064 for a full 8-bit
    // one.
    const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4, palette = header + 4ull * (bits <= 8 ? colours : 0);
    // Compares by division, since stride * height could overflow for a made-up header. A zero
    // width gives a stride of 0, hence the guard; the rows then come out empty and the caller
    // treats that as a failure.
    if (palette > dib.size() || (dib.size() - palette) / (stride == 0 ? 1 : stride) < height) return false;
    const uint8_t* pixels = dib.data() + palette;
    rows->assign(size_t(stride * height), 0);
    // Grey and bilevel pixels through the palette: index to its green level.
    uint8_t level[256] = {};
    // Palette entries are stored blue, green, red, reserved, so + 1 picks green. Indexes beyond
    // the palette keep level 0.
    for (uint32_t i = 0; i < colours && bits <= 8; ++i) level[i] = dib[header + 4 * i + 1];
    // When index 0 is the lighter colour, a 0 bit means white in the bitmap, and the bits must be
    // flipped to make 0 black.
    const bool invert = bits == 1 && colours == 2 && level[0] > level[1];
    for (uint64_t y = 0; y < height; ++y) {
        // A positive height means the bitmap is stored bottom-up: with 3 rows, output row 0 reads
        // source row 2. A negative height is already top-down.
        const uint8_t* src = pixels + (height_signed < 0 ? y : height - 1 - y) * stride;
        uint8_t* dst = rows->data() + y * stride;
        if (bits == 1) {
            // Bits past the last pixel stay 0, whatever the inversion made of them.
            const uint64_t used = (uint64_t(width) + 7) / 8;
            for (uint64_t i = 0; i < used; ++i) dst[i] = invert ? uint8_t(~src[i]) : src[i];
            // Keeps the top width % 8 bits of the last used byte: for a remainder of 3, 0xFF00 >>
            // 3 is 0x1FE0, whose low byte is 0xE0.
            if (width % 8 != 0) dst[used - 1] &= uint8_t(0xFF00u >> (width % 8));
        } else if (bits == 8) {
            for (uint64_t x = 0; x < width; ++x) dst[x] = level[src[x]];
        } else {
            for (uint64_t x = 0; x < width; ++x) {
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
        }
    }
    return true;
}

}  // namespace

// Hands out the current page in pieces of at most *size bytes, keeping the converted rows in rows_
// between calls. The caller repeats the call while it gets xfer_more, and must not move to another
// page in between, or the rows are fetched anew.
int ItemTransfers::DoMemoryXfer(ItemDataRequest& r, void** data, uint32_t* size, bool with_progress) {
    *data = nullptr;
    if (info_ == nullptr && FAILED(GetImageInfo(nullptr))) return xfer_failure;
    // Zeroed below where the piece does not fill it: the rows are copied over the rest. A
    // block given back is used again when it is large enough.
    void* block = nullptr;
    uint32_t block_bytes = *size;
    if (spare_ != nullptr && spare_bytes_ >= *size) {
        // block_bytes records the real capacity, which may exceed *size, so that give_up returns
        // the block at its full worth. Clearing spare_ leaves the block with a single owner.
        block = spare_, block_bytes = spare_bytes_;
        spare_ = nullptr;
    } else {
        block = GlobalAlloc(GMEM_FIXED, *size);
    }
    if (block == nullptr) return xfer_no_memory;
    // Until it is filled, the block is ours: every path that hands over no data takes it
    // back, so no block stays with the caller after a cancel or a failure.
    auto give_up = [&](int result) {
        GiveBackBlock(block, block_bytes);
        return result;
    };
    if (!has_window_) return give_up(xfer_failure);
    pump();
    TransferProgress* p = with_progress ? TransferProgress::Instance(false) : nullptr;
    if (p != nullptr) p->PageText(int(page_), int(item_pages_));
    if (cancelled()) return give_up(xfer_cancel);
    IStiDevice* dev = s_.device();
    if (dev == nullptr) return give_up(xfer_failure);
    // The rows of a page are made once, at its first piece, from the page's bitmap; each
    // piece is then the next run of them. Only that first piece asks the device, so only it
    // holds the device's lock.
    const uint32_t item = selection_[position_];
    // The rows are usable only if they belong to this item and page and some are still left.
    // Otherwise the page is fetched from the device again.
    const bool held = !(rows_.empty() || rows_item_ != item || rows_page_ != page_ || rows_at_ >= rows_.size());
    if (!held && FAILED(dev->lpVtbl->LockDevice(dev, sticlient::twainsrc_lock_ms))) return give_up(xfer_failure);
    // Stands in for the unlock on every path below, and does nothing when this call took no lock.
    auto unlock = [&]() { return held ? S_OK : dev->lpVtbl->UnLockDevice(dev); };
    if (!held) {
        rows_.clear();
        rows_at_ = 0;
        // Asks for the page as a native bitmap, in two steps like DoNativeXfer: the size first,
        // then the bytes.
        r.kind = 1;
        r.page = page_;
        std::vector<uint8_t> dib;
        DWORD bytes = 0;
        HRESULT hr = dev->lpVtbl->Escape(dev, ETD_GET_ITEM_DATA, &r, request_tag, nullptr, 0, &bytes);
        if (SUCCEEDED(hr) && bytes > 0) {
            dib.resize(bytes);
            DWORD got = bytes;
            hr = dev->lpVtbl->Escape(dev, ETD_GET_ITEM_DATA, &r, request_tag, dib.data(), bytes, &got);
        }
        // On any failure the rows are cleared, so a half-made page cannot be taken for a held one
        // by the next call.
        if (FAILED(hr) || bytes == 0 || !memory_rows_of_dib(dib, &rows_) || rows_.empty()) {
            rows_.clear();
            close_progress();
            unlock();
            return give_up(xfer_failure);
        }
        rows_item_ = item;
        rows_page_ = page_;
    }
    // With 100000 bytes of rows and *size 65536, the first piece takes 65536 and returns
    // xfer_more; the second takes 34464, has 31072 bytes zeroed behind it and returns xfer_done.
    // The cut is by bytes, so pieces end on whole rows only when *size is a multiple of the
    // stride.
    const size_t n = std::min<size_t>(*size, rows_.size() - rows_at_);
    std::memcpy(block, rows_.data() + rows_at_, n);
    std::memset(static_cast<uint8_t*>(block) + n, 0, *size - n);
    rows_at_ += n;
    pump();
    if (cancelled()) {
        // Dropping the rows makes a later call for this page start again from its first row.
        rows_.clear();
        unlock();
        return give_up(xfer_cancel);
    }
    *size = uint32_t(n);
    if (p != nullptr) p->Advance(n);
    const int result = rows_at_ < rows_.size() ? xfer_more : xfer_done;
    if (result == xfer_done) {
        rows_.clear();
        if (pending_ <= 1) close_progress();
    }
    if (FAILED(unlock())) return give_up(xfer_failure);
    *data = block;
    return result;
}

// Keeps at most one spare block, the larger of the two, and frees the other. bytes must not exceed
// the block's real size, because DoMemoryXfer trusts it when choosing to reuse the block.
void ItemTransfers::GiveBackBlock(void* block, uint32_t bytes) {
    if (block == nullptr) return;
    if (spare_ != nullptr && spare_bytes_ >= bytes) {
        GlobalFree(block);
        return;
    }
    GlobalFree(spare_);
    spare_ = block;
    spare_bytes_ = bytes;
}

HRESULT ItemTransfers::GetItemFormat(TW_UINT16* format) {
    const StoredItem* item = current_item();
    if (item == nullptr || format == nullptr) return E_FAIL;
    // Without the property, or with a code that has no TWAIN value, *format keeps what the caller
    // put in it and the result is still S_OK.
    if (const DeviceProperty* p = item_property(item, prop_format)) values::FileFormatOfItemFormat(number_of(*p), format);
    return S_OK;
}

// Each number is written only if the item has the property and the caller passed a pointer. They
// are written before the name is checked, so E_FAIL for a missing name buffer can still come with
// the numbers filled in.
HRESULT ItemTransfers::GetItemInfo(uint32_t index, WCHAR* name, size_t name_cap, TW_INT16* pixel,
                                   int32_t* resolution_code, int32_t* pages, int32_t* item_size) {
    const StoredItemList* list = items();
    if (list == nullptr || list->items == nullptr || index >= list->count) return E_FAIL;
    const auto* item = static_cast<const StoredItem*>(list->items[index]);
    auto take = [&](uint32_t id, int32_t* out) {
        if (const DeviceProperty* p = item_property(item, id); p != nullptr && out != nullptr) *out = number_of(*p);
    };
    take(prop_pages, pages);
    if (const DeviceProperty* p = item_property(item, prop_data_type); p != nullptr && pixel != nullptr)
        *pixel = TW_INT16(values::PixelTypeOfDataType(number_of(*p)));
    take(prop_item_size, item_size);
    take(prop_resolution, resolution_code);
    if (name == nullptr || name_cap == 0) return E_FAIL;
    return BpWcsCopy(name, name_cap, item->bstrItemName != nullptr ? item->bstrItemName : u"") ? S_OK : E_FAIL;
}

HRESULT ItemTransfers::GetItemTime(uint32_t index, const uint16_t** time) {
    const StoredItemList* list = items();
    if (list == nullptr || list->items == nullptr || index >= list->count || time == nullptr) return E_FAIL;
    const DeviceProperty* p = item_property(static_cast<const StoredItem*>(list->items[index]), prop_time);
    // The fields are read as an array of eight, so a value that is not a vector or is shorter is
    // refused. The pointer stays valid only as long as the item list does.
    if (p == nullptr || (p->pvCurrentValue.vt & VT_VECTOR) == 0 || p->pvCurrentValue.u.ca.cElems < 8) return E_FAIL;
    *time = static_cast<const uint16_t*>(p->pvCurrentValue.u.ca.pElems);
    return S_OK;
}

// The user is created first, then the default template is fetched, and only then is its ticket
// read. An output whose property is absent from the ticket is left unchanged, so callers should
// preset their defaults.
HRESULT ItemTransfers::GetDefaultTemplateValues(TW_UINT16* pixel, TW_UINT16* paper, TW_UINT16* resolution,
                                                TW_UINT16* format, TW_UINT16* duplex) {
    HRESULT hr = s_.CreateUser();
    if (FAILED(hr)) return hr;
    hr = s_.GetDefaultTemplate();
    if (FAILED(hr)) return hr;
    TicketInfo* t = s_.default_ticket();
    if (t == nullptr || t->pProps == nullptr) return E_FAIL;
    for (uint32_t i = 0; i < t->lNumProps; ++i) {
        const DeviceProperty& p = t->pProps[i];
        const int32_t v = number_of(p);
        switch (p.dwPropID) {
        case prop_data_type:
            if (pixel != nullptr) *pixel = values::PixelTypeOfDataType(v);
            break;
        case prop_resolution:
            if (resolution != nullptr) *resolution = TW_UINT16(values::DpiOfDefaultCode(v));
            break;
        case prop_size:
            if (paper != nullptr) *paper = values::PaperSizeOfOriginalSize(v);
            break;
        case prop_plex:
            if (duplex != nullptr) *duplex = v == 1 ? 1 : 0;
            break;
        case prop_format:
            if (format != nullptr) *format = values::FileFormatOfDefaultFormat(v);
            break;
        default: break;
        }
    }
    return S_OK;
}

// Edits the default ticket in place and sends it, so the ticket must already be loaded, as
// GetDefaultTemplateValues does.
HRESULT ItemTransfers::SaveTemplateValues(const WCHAR* name, TW_UINT16 pixel, TW_UINT16 paper, TW_UINT16 resolution,
                                          TW_UINT16 format, BOOL landscape, BOOL duplex) {
    TicketInfo* t = s_.default_ticket();
    if (t == nullptr) return E_FAIL;
    WCHAR template_name[sticlient::name_chars] = {};
    // The scanner's own user template name comes first; the name argument is only the fallback,
    // and null becomes an empty name.
    if (FAILED(s_.GetUserTemplateName(template_name))) BpWcsCopy(template_name, sticlient::name_chars, name != nullptr ? name : u"");
    if (FAILED(sticlient::SetTicketNames(t, template_name, s_.sid()))) return E_FAIL;
    const struct {
        uint32_t id;
        int32_t value;
    } required[] = {{prop_data_type, values::DataTypeOfPixelType(pixel)},
                    {prop_format, values::DeviceFormatOfFileFormat(format)},
                    {prop_resolution, values::ResolutionCodeOfDpi(resolution)},
                    {prop_size, values::OriginalSizeOfPaperSize(paper, landscape != 0)},
                    {prop_plex, duplex ? 1 : 0},
                    {prop_original_type, 0}},
      optional[] = {{38938, 3}, {38936, 0}, {38949, 0}, {38953, 0}};
    // The first failure stops before SetTemplate, so an incomplete set is not sent, though values
    // already written stay in the ticket.
    for (const auto& v : required)
        if (FAILED(sticlient::SetPropertyValueById(t, RecordKind::TicketInfo, v.id, v.value))) return E_FAIL;
    // A ticket may lack these properties, so their results are ignored on purpose.
    for (const auto& v : optional) (void)sticlient::SetPropertyValueById(t, RecordKind::TicketInfo, v.id, v.value);
    return s_.SetTemplate();
}

// Pointers are nulled after freeing, so the destructor may call this again after an explicit call.
// The pending count, the page number and a borrowed item list are left as they are.
void ItemTransfers::Release() {
    GlobalFree(selection_);
    selection_ = nullptr;
    selection_count_ = position_ = 0;
    GlobalFree(info_);
    info_ = nullptr;
    rows_.clear();
    GlobalFree(spare_);
    spare_ = nullptr;
    spare_bytes_ = 0;
}

}  // namespace twainsrc
