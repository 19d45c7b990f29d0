// The TWAIN side of the still-image client: the selection of stored items and the pages
// still to come, the current page's image information, the item-data requests that turn
// stored scans into native, file and memory transfers, and the conversions between the
// device's template codes and TWAIN values. It works over the twainsrc build of
// CSTIScanner, whose device exchanges and records it uses.
#ifndef TWAINSRC_ITEMXFER_H
#define TWAINSRC_ITEMXFER_H

#include <cstdint>
#include <vector>

#define STICLIENT_BUILD STICLIENT_TWAINSRC
#include "stiscanner.h"
#include "twain.h"

namespace twainsrc {

using sticlient::twainsrc::CSTIScanner;

// Device code and TWAIN value conversions. "Default" is the default template's column,
// "item" the stored item's.
namespace values {
TW_UINT16 PixelTypeOfDataType(int32_t device);
int32_t DataTypeOfPixelType(TW_UINT16 pixel);
int32_t DpiOfDefaultCode(int32_t code);
int32_t DpiOfItemCode(int32_t code);
int32_t ResolutionCodeOfDpi(int32_t dpi);
TW_UINT16 FileFormatOfDefaultFormat(int32_t device);
// false when the item's format has no TWAIN value (the output stays).
bool FileFormatOfItemFormat(int32_t device, TW_UINT16* out);
int32_t DeviceFormatOfFileFormat(TW_UINT16 format);
TW_UINT16 PaperSizeOfOriginalSize(int32_t device);
int32_t OriginalSizeOfPaperSize(TW_UINT16 paper, bool landscape);
}  // namespace values

// TWAIN return codes of the transfers.
constexpr int xfer_more = 0, xfer_failure = 1, xfer_no_memory = 2, xfer_cancel = 3, xfer_done = 6;

class ItemTransfers {
public:
    explicit ItemTransfers(CSTIScanner& scanner) : s_(scanner) {}
    ~ItemTransfers() { Release(); }
    ItemTransfers(const ItemTransfers&) = delete;
    ItemTransfers& operator=(const ItemTransfers&) = delete;

    // A selection of count indices into the current item list: their pages are added to the
    // pending count. E_FAIL without an array; E_OUTOFMEMORY.
    HRESULT SelectItems(const uint32_t* indices, uint32_t count);
    // The first file item whose path is path (and, with depth_flag, whose depth is depth)
    // becomes the selection, its pages the pending count and *count; else both 0.
    // E_FAIL without an item list; E_OUTOFMEMORY.
    HRESULT SelectItemByName(BOOL depth_flag, uint32_t* count, const WCHAR* path, int32_t depth);
    void ResetPendingPages();
    void SetPendingPages(uint32_t count) { pending_ = count; }
    uint32_t pending() const { return pending_; }
    // mode 0: a page was transferred; 1: report only. *pending gets the pending count.
    int NextPage(int mode, uint32_t* pending, int* flag);
    // The current item's image information (the record stays the object's). E_FAIL
    // without a selection or item; E_OUTOFMEMORY.
    HRESULT GetImageInfo(TW_IMAGEINFO** info);
    // Bytes of the current image: bits per pixel x length x width / 8, in 64 bits.
    uint64_t GetImageByteSize();
    // mechanism: TWSX_NATIVE, TWSX_FILE or TWSX_MEMORY. Native: *data a new global block of
    // the image (*size its bytes). File: *data the path text (global, the caller's), *size
    // its length in units. Memory: *size in the most bytes a piece may take, out the bytes
    // of this piece in *data (a new global block, the caller's). No block stays with the
    // caller when the result carries no data. Returns a TWAIN code (xfer_*).
    int TransferItem(void** data, uint32_t* size, int mechanism, BOOL ui, BOOL progress, intptr_t app_flag,
                     TW_UINT16 format, intptr_t unused);
    // Takes back a memory piece's block, of bytes, once its rows are copied out (null is
    // ignored): the next piece is written into it rather than into a new block, whose pages
    // the system would map afresh each time. The block is the caller's no more.
    void GiveBackBlock(void* block, uint32_t bytes);
    // The current item's format as a TWAIN file format. E_FAIL without a selection or item.
    HRESULT GetItemFormat(TW_UINT16* format);
    HRESULT GetItemInfo(uint32_t index, WCHAR* name, size_t name_cap, TW_INT16* pixel, int32_t* resolution_code,
                        int32_t* pages, int32_t* item_size);
    // The item's eight 16-bit time fields (year, month, weekday, day, hour, minute,
    // second, milliseconds), borrowed from the item list.
    HRESULT GetItemTime(uint32_t index, const uint16_t** time);
    HRESULT GetDefaultTemplateValues(TW_UINT16* pixel, TW_UINT16* paper, TW_UINT16* resolution, TW_UINT16* format,
                                     TW_UINT16* duplex);
    HRESULT SaveTemplateValues(const WCHAR* name, TW_UINT16 pixel, TW_UINT16 paper, TW_UINT16 resolution,
                               TW_UINT16 format, BOOL landscape, BOOL duplex);
    intptr_t GetDeletedItemIndex() const { return deleted_index_; }
    // Frees the selection and the image information (ReleaseSTI's part).
    void Release();

    // The item list the selection indexes: the scanner's current list, or, when set, one
    // listed elsewhere (borrowed; null returns to the scanner's).
    void use_item_list(const StoredItemList* list) { list_ = list; }
    // Whether the data source has a window to pump (the user-interface object exists).
    void set_has_window(bool w) { has_window_ = w; }
    const uint32_t* selection() const { return selection_; }
    uint32_t selection_count() const { return selection_count_; }
    uint32_t position() const { return position_; }
    uint32_t page() const { return page_; }

private:
    const StoredItemList* items() const { return list_ != nullptr ? list_ : s_.item_list(); }
    const StoredItem* current_item() const;
    bool uses_progress(BOOL ui, BOOL progress) const { return !ui || progress; }
    void pump();
    bool cancelled() const;
    void close_progress();
    int DoNativeXfer(ItemDataRequest& r, void** data, uint32_t* size, bool progress);
    int DoFileXfer(ItemDataRequest& r, void** data, uint32_t* size);
    int DoMemoryXfer(ItemDataRequest& r, void** data, uint32_t* size, bool progress);

    CSTIScanner& s_;
    uint32_t* selection_ = nullptr;  // global
    uint32_t selection_count_ = 0, position_ = 0;
    uint32_t pending_ = 0, page_ = 1, item_pages_ = 0;
    TW_IMAGEINFO* info_ = nullptr;  // global, zeroed, kept to Release
    intptr_t deleted_index_ = -1;
    bool has_window_ = false;
    const StoredItemList* list_ = nullptr;
    // The memory transfer's rows of one page and how many were handed out.
    std::vector<uint8_t> rows_;
    size_t rows_at_ = 0;
    void* spare_ = nullptr;  // global, from GiveBackBlock
    uint32_t spare_bytes_ = 0;
    uint32_t rows_item_ = 0, rows_page_ = 0;
};

}  // namespace twainsrc

#endif
