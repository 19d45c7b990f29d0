// Headless models of the list view, the image list, the colour stretch and the message box
// (include/bpcontrols.h). Handles are the addresses of live models, checked against a
// registry so that a stale or foreign handle is refused rather than followed.
// No exception leaves a call of the layer: memory running out is that call's failure.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bpcontrols.h"
#include "fileinfo.h"
#include "wide.h"

namespace {

// Keeps list views and image lists as plain heap objects without drawing anything, and records
// message boxes instead of showing them. Creating a model puts its address in a registry set, and
// later calls look the handle up there under models_lock before touching the model. Rows carry
// text, an image index, a caller's parameter and state bits; selecting, sorting, scrolling and
// hovering work on those rows. Bitmaps are copied into and out of the models as 24-bit rows.
// Message boxes live apart under boxes_lock, with a queue of prepared answers that a test or
// program can fill before the box is asked for.
struct ImageList {
    int cx = 0, cy = 0;
    std::vector<std::vector<uint8_t>> images;  // 24-bit rows as CreateBitmap takes them
};

struct Row {
    std::u16string text;
    // An index into the attached image list, stored as given; -1 stands for no image.
    int image = -1;
    // The caller's own value for the row. Sorting hands it to the comparison and hovering sends it
    // to the parent, so it is how outside code recognises a row.
    LPARAM parameter = 0;
    UINT state = 0;
};

// Rows are addressed by position, so a row index held by a caller goes stale after an insert, a
// delete or a sort. The selection is kept in each row's state and therefore travels with the row.
struct ListView {
    HWND parent = nullptr;
    HIMAGELIST images = nullptr;
    std::vector<Row> rows;
    // Counts sorts begun on a live list, including one whose list is gone by the time the
    // comparison finishes.
    long sorts = 0;
    COLORREF background = RGB(255, 255, 255), text = RGB(0, 0, 0), text_background = RGB(255, 255, 255);
    DWORD extended = 0;
    // The first visible row and the number of rows that fit. Deletions and page changes hold top
    // at or below rows minus page, or at 0 when everything fits.
    int top = 0, page = 8;
    // Goes up only when top really changes, so a call that finds the row already visible leaves it
    // alone.
    long scrolls = 0;
};

// One lock over every model: calls are short, and a single lock rules out ordering faults
// between a list and its image list.
std::mutex models_lock;
// The set is a local static, built on first use, so it is ready even for a call made during static
// initialisation. Use it only with models_lock held.
std::set<ImageList*>& image_lists() {
    static std::set<ImageList*> s;
    return s;
}
std::set<ListView*>& list_views() {
    static std::set<ListView*> s;
    return s;
}

// Compares the address with the registered ones and does not dereference it, which is what makes a
// dead handle harmless to test. The caller must hold models_lock and keep it for as long as it
// uses the result, or another thread could destroy the model meanwhile.
ImageList* find_images(HIMAGELIST h) {
    auto* p = static_cast<ImageList*>(h);
    return image_lists().count(p) ? p : nullptr;
}
// Same rule as find_images: the pointer is good only while models_lock stays held. A null handle
// is not in the set and comes back as null.
ListView* find_list(HWND h) {
    auto* p = static_cast<ListView*>(h);
    return list_views().count(p) ? p : nullptr;
}
ListView* focused = nullptr;  // the list holding the keyboard focus, under models_lock

// Keeps the top row within the rows after a deletion, as the control does.
void clamp_top(ListView* v) {
    // With 20 rows and a page of 8 the last allowed top is 12, so a top of 15 becomes 12 and
    // counts as one scroll. With fewer rows than a page the limit is 0.
    const int last = std::max(int(v->rows.size()) - v->page, 0);
    if (v->top > last) {
        v->top = last;
        ++v->scrolls;
    }
}

// Bytes of one row, rounded up to a multiple of 4. A width of 5 needs 15 bytes: (120 + 31) / 32 is
// 4, times 4 gives 16. The 64-bit product keeps a large width from overflowing.
size_t row_bytes_24(int width) { return size_t((int64_t(width) * 24 + 31) / 32 * 4); }

// The rows of a 24-bit bitmap, or none.
bool read_bitmap_24(HBITMAP b, BITMAP* bm, std::vector<uint8_t>* rows) {
    // GetObjectW returns the number of bytes it filled in, so any other value means the handle is
    // not a bitmap. Other colour depths are refused because the callers step through pixels three
    // bytes at a time.
    if (GetObjectW(b, sizeof *bm, bm) != int(sizeof *bm) || bm->bmBitsPixel != 24) return false;
    // Sized by the bitmap's own row length, so the padding bytes are included; a short read counts
    // as failure.
    rows->assign(size_t(bm->bmWidthBytes) * size_t(bm->bmHeight), 0);
    return GetBitmapBits(b, LONG(rows->size()), rows->data()) == LONG(rows->size());
}

struct Box {
    std::u16string text, caption;
    UINT type = 0;
    HWND owner = nullptr;
};
// Separate from models_lock, so message box calls do not hold up the list models.
std::mutex boxes_lock;
// Prepared answers, used first in, first out, one for each box.
std::deque<int> answers;
std::vector<Box> shown;

// Turns null into an empty string and keeps at most max_units UTF-16 units, not counting a
// terminator.
std::u16string cut(const WCHAR* s, size_t max_units) {
    std::u16string t = s ? s : u"";
    if (t.size() > max_units) t.resize(max_units);
    return t;
}

}  // namespace

extern "C" {

// The flags and the growth step are ignored. The initial count only reserves room, so a new list
// still holds 0 images.
HIMAGELIST ImageList_Create(int cx, int cy, UINT, int initial, int) {
    try {
        if (cx <= 0 || cy <= 0 || cx > 65535 || cy > 65535) return nullptr;
        auto l = std::make_unique<ImageList>();
        l->cx = cx, l->cy = cy;
        l->images.reserve(size_t(std::max(initial, 0)));
        std::lock_guard<std::mutex> hold(models_lock);
        // Ownership passes to the registry only after the insert has succeeded; if it throws, the
        // unique_ptr still frees the model.
        image_lists().insert(l.get());
        return l.release();
    } catch (...) {
        return nullptr;
    }
}

BOOL ImageList_Destroy(HIMAGELIST list) {
    try {
        // Declared before the lock so that it is destroyed after it: the model is freed once
        // models_lock has been released.
        std::unique_ptr<ImageList> gone;
        std::lock_guard<std::mutex> hold(models_lock);
        ImageList* l = find_images(list);
        if (l == nullptr) return 0;
        image_lists().erase(l);
        // List views still showing this image list are detached first, so none keeps a handle to
        // freed memory.
        for (ListView* v : list_views())
            if (v->images == list) v->images = nullptr;
        gone.reset(l);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Takes one bitmap as one image and ignores the mask. The pixels are copied, so the caller keeps
// its bitmap. Returns the new image's index, or -1 on failure.
int ImageList_Add(HIMAGELIST list, HBITMAP bitmap, HBITMAP) {
    try {
        BITMAP bm{};
        std::vector<uint8_t> rows;
        // Read before the lock is taken, so the bitmap calls do not run under models_lock.
        if (!read_bitmap_24(bitmap, &bm, &rows)) return -1;
        std::lock_guard<std::mutex> hold(models_lock);
        ImageList* l = find_images(list);
        // The size must match the list exactly, because images are stored without a size of their
        // own and are rebuilt later from cx and cy.
        if (l == nullptr || bm.bmWidth != l->cx || bm.bmHeight != l->cy) return -1;
        l->images.push_back(std::move(rows));
        return int(l->images.size() - 1);
    } catch (...) {
        return -1;
    }
}

// Drops the images but keeps the icon size and the handle, so the list can be filled again and
// indexes start from 0.
BOOL ImageList_RemoveAll(HIMAGELIST list) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ImageList* l = find_images(list);
        if (l == nullptr) return 0;
        l->images.clear();
        return 1;
    } catch (...) {
        return 0;
    }
}

BOOL ImageList_SetIconSize(HIMAGELIST list, int cx, int cy) {
    try {
        if (cx <= 0 || cy <= 0 || cx > 65535 || cy > 65535) return 0;
        std::lock_guard<std::mutex> hold(models_lock);
        ImageList* l = find_images(list);
        if (l == nullptr) return 0;
        l->cx = cx, l->cy = cy;
        // Stored images have the old size and would be misread under the new one, so they go, even
        // when the size given is the same as before.
        l->images.clear();
        return 1;
    } catch (...) {
        return 0;
    }
}

int ImageList_GetImageCount(HIMAGELIST list) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ImageList* l = find_images(list);
        return l ? int(l->images.size()) : 0;
    } catch (...) {
        return 0;
    }
}

// Copies the pixels out under the lock and builds the bitmap after releasing it. Each call makes a
// new bitmap, which is the caller's to delete.
HBITMAP BpImageListCopyImage(HIMAGELIST list, int index) {
    try {
        std::vector<uint8_t> rows;
        int cx = 0, cy = 0;
        {
            std::lock_guard<std::mutex> hold(models_lock);
            ImageList* l = find_images(list);
            if (l == nullptr || index < 0 || size_t(index) >= l->images.size()) return nullptr;
            rows = l->images[size_t(index)];
            cx = l->cx, cy = l->cy;
        }
        return CreateBitmap(cx, cy, 1, 24, rows.data());
    } catch (...) {
        return nullptr;
    }
}

HBITMAP BpStretchBitmap(HBITMAP source, int width, int height) {
    try {
        BITMAP bm{};
        std::vector<uint8_t> in;
        if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || !read_bitmap_24(source, &bm, &in))
            return nullptr;
        const size_t out_row = row_bytes_24(width);
        std::vector<uint8_t> out(out_row * size_t(height), 0);
        // Nearest sample at the centre of each target pixel; both bitmaps are bottom-up, so the
        // rows map straight across.
        std::vector<size_t> column(static_cast<size_t>(width));
        // Byte offset of the source pixel for each target column, worked out once and reused for
        // every row. Shrinking 4 columns to 2 gives 1*4/4 = 1 and 3*4/4 = 3, so offsets 3 and 9.
        // Since 2x + 1 is less than twice the width, the result stays below the source width.
        for (int x = 0; x < width; ++x) column[size_t(x)] = size_t((int64_t(2 * x + 1) * bm.bmWidth) / (2 * width)) * 3;
        for (int y = 0; y < height; ++y) {
            // The same centre rule for rows: growing 2 rows to 4 picks source rows 0, 0, 1, 1.
            const size_t sy = size_t((int64_t(2 * y + 1) * bm.bmHeight) / (2 * height));
            const uint8_t* src = in.data() + sy * size_t(bm.bmWidthBytes);
            // Source and target rows have different lengths, so each side steps by its own; the
            // target's padding bytes keep the zeros they were created with.
            uint8_t* dst = out.data() + size_t(y) * out_row;
            for (int x = 0; x < width; ++x) std::memcpy(dst + size_t(x) * 3, src + column[size_t(x)], 3);
        }
        return CreateBitmap(width, height, 1, 24, out.data());
    } catch (...) {
        return nullptr;
    }
}

// The list starts empty, unfocused and without an image list. It stays registered until
// BpDestroyListView is called.
HWND BpCreateListView(HWND parent) {
    try {
        auto v = std::make_unique<ListView>();
        v->parent = parent;
        std::lock_guard<std::mutex> hold(models_lock);
        list_views().insert(v.get());
        return v.release();
    } catch (...) {
        return nullptr;
    }
}

// A null parent matches nothing, so lists without a parent are not found this way. If several
// lists share a parent, the set's address order decides which is returned, not the order of
// creation.
HWND BpListViewOfParent(HWND parent) {
    std::lock_guard<std::mutex> hold(models_lock);
    for (ListView* v : list_views())
        if (v->parent == parent && parent != nullptr) return v;
    return nullptr;
}

// Changes which window BpListViewOfParent matches and which one receives the hover notification.
// Null leaves the list without either.
BOOL BpListViewSetParent(HWND list, HWND parent) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    if (v == nullptr) return 0;
    v->parent = parent;
    return 1;
}

void BpDestroyListView(HWND list) {
    try {
        std::unique_ptr<ListView> gone;
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr) return;
        list_views().erase(v);
        // Clearing the focus here keeps focused from pointing at freed memory, or at a later list
        // that happens to get the same address.
        if (focused == v) focused = nullptr;
        gone.reset(v);
    } catch (...) {
        return;
    }
}

// Returns the previous image list, which is not destroyed and stays the caller's concern. Null can
// mean either that there was none or that the list is unknown.
HIMAGELIST BpListViewSetImageList(HWND list, HIMAGELIST images) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr) return nullptr;
        HIMAGELIST old = v->images;
        v->images = images;
        return old;
    } catch (...) {
        return nullptr;
    }
}

HIMAGELIST BpListViewGetImageList(HWND list) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        return v ? v->images : nullptr;
    } catch (...) {
        return nullptr;
    }
}

int BpListViewInsertRow(HWND list, int position, const WCHAR* text, int image, LPARAM parameter) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr) return -1;
        // A negative position inserts at the front and one past the end appends: position 99 in a
        // list of 3 rows gives 3. The index really used is returned.
        const size_t at = position < 0 ? 0 : std::min(size_t(position), v->rows.size());
        // Text is cut to 259 units, which with a terminator fills 260. The new row starts with no
        // state bits, so it is not selected.
        v->rows.insert(v->rows.begin() + std::ptrdiff_t(at), Row{cut(text, 259), image, parameter, 0});
        return int(at);
    } catch (...) {
        return -1;
    }
}

BOOL BpListViewDeleteRow(HWND list, int row) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr || row < 0 || size_t(row) >= v->rows.size()) return 0;
        v->rows.erase(v->rows.begin() + row);
        // Removing a row near the end can pull the view up: 10 rows, a page of 8 and top 2 become
        // 9 rows and top 1, counted as a scroll.
        clamp_top(v);
        return 1;
    } catch (...) {
        return 0;
    }
}

BOOL BpListViewDeleteAll(HWND list) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr) return 0;
        v->rows.clear();
        clamp_top(v);
        return 1;
    } catch (...) {
        return 0;
    }
}

int BpListViewRowCount(HWND list) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        return v ? int(v->rows.size()) : 0;
    } catch (...) {
        return 0;
    }
}

// Each output pointer may be null when that value is not wanted. Nothing is written if the list or
// the row is unknown.
BOOL BpListViewGetRow(HWND list, int row, WCHAR* text, size_t cap, int* image, LPARAM* parameter, UINT* state) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr || row < 0 || size_t(row) >= v->rows.size()) return 0;
        const Row& r = v->rows[size_t(row)];
        // The check on cap also protects cap - 1 below, which would wrap round at 0.
        if (text != nullptr && cap > 0) {
            // Text that does not fit is shortened: "hello" with a cap of 4 gives "hel" and the
            // terminator, which copy does not add itself.
            const size_t n = std::min(r.text.size(), cap - 1);
            r.text.copy(text, n);
            text[n] = 0;
        }
        if (image) *image = r.image;
        if (parameter) *parameter = r.parameter;
        if (state) *state = r.state;
        return 1;
    } catch (...) {
        return 0;
    }
}

// Row -1 addresses all rows and succeeds on an empty list too. Any other row changes alone; the
// others keep their selection, so a single selection needs a clearing call with -1 first.
BOOL BpListViewSelect(HWND list, int row, BOOL selected) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr || row < -1 || (row >= 0 && size_t(row) >= v->rows.size())) return 0;
        for (size_t i = 0; i < v->rows.size(); ++i)
            if (row == -1 || i == size_t(row)) v->rows[i].state = selected ? (v->rows[i].state | LVIS_SELECTED)
                                                                           : (v->rows[i].state & ~LVIS_SELECTED);
        return 1;
    } catch (...) {
        return 0;
    }
}

int BpListViewNextSelected(HWND list, int start) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr) return -1;
        // The search begins after start, so passing -1 begins at row 0 and passing the last result
        // walks through the selection until -1 comes back.
        for (size_t i = size_t(std::max(start + 1, 0)); i < v->rows.size(); ++i)
            if (v->rows[i].state & LVIS_SELECTED) return int(i);
        return -1;
    } catch (...) {
        return -1;
    }
}

int BpListViewSelectedCount(HWND list) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        if (v == nullptr) return 0;
        return int(std::count_if(v->rows.begin(), v->rows.end(), [](const Row& r) { return r.state & LVIS_SELECTED; }));
    } catch (...) {
        return 0;
    }
}

BOOL BpListViewSortRows(HWND list, int (*compare)(LPARAM, LPARAM, LPARAM), LPARAM sort) {
    try {
        if (compare == nullptr) return 0;
        std::vector<Row> rows;
        {
            std::lock_guard<std::mutex> hold(models_lock);
            ListView* v = find_list(list);
            if (v == nullptr) return 0;
            // The sort works on a copy, since the lock must be free while compare runs:
            // models_lock is not recursive, and a comparison that called into a list would
            // otherwise deadlock.
            rows = v->rows;
            ++v->sorts;
        }
        // The comparison runs outside the lock: it asks the device connection for item times.
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const Row& a, const Row& b) { return compare(a.parameter, b.parameter, sort) < 0; });
        std::lock_guard<std::mutex> hold(models_lock);
        // The handle is looked up again because the list may have been destroyed while the lock
        // was free; the earlier pointer must not be reused.
        ListView* v = find_list(list);
        if (v == nullptr) return 0;
        v->rows = std::move(rows);
        return 1;
    } catch (...) {
        return 0;
    }
}

long BpListViewSortCount(HWND list) {
    try {
        std::lock_guard<std::mutex> hold(models_lock);
        ListView* v = find_list(list);
        return v ? v->sorts : 0;
    } catch (...) {
        return 0;
    }
}

BOOL BpListViewSetColors(HWND list, COLORREF background, COLORREF text, COLORREF text_background) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    if (v == nullptr) return 0;
    v->background = background, v->text = text, v->text_background = text_background;
    return 1;
}

BOOL BpListViewGetColors(HWND list, COLORREF* background, COLORREF* text, COLORREF* text_background) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    if (v == nullptr) return 0;
    if (background) *background = v->background;
    if (text) *text = v->text;
    if (text_background) *text_background = v->text_background;
    return 1;
}

DWORD BpListViewSetExtendedStyle(HWND list, DWORD mask, DWORD style) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    if (v == nullptr) return 0;
    const DWORD old = v->extended;
    // A mask of 0 means all bits, so the style replaces the old one entirely.
    if (mask == 0) mask = ~DWORD(0);
    // Only bits in the mask change. Old 0x5 with mask 0x4 and style 0x2 gives 0x1: bit 0x4 is
    // cleared, and 0x2 is ignored because it lies outside the mask.
    v->extended = (old & ~mask) | (style & mask);
    return old;
}

DWORD BpListViewGetExtendedStyle(HWND list) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    return v ? v->extended : 0;
}

// One focus is shared by all lists, so setting it on one takes it from another. Null clears it; an
// unknown handle fails and leaves it where it was.
BOOL BpListViewSetFocus(HWND list) {
    std::lock_guard<std::mutex> hold(models_lock);
    if (list == nullptr) {
        focused = nullptr;
        return 1;
    }
    ListView* v = find_list(list);
    if (v == nullptr) return 0;
    focused = v;
    return 1;
}

BOOL BpListViewHasFocus(HWND list) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    return v != nullptr && focused == v;
}

// A larger page can move the view up: with 20 rows and top 12, a page of 10 brings top down to 10.
BOOL BpListViewSetPageRows(HWND list, int page) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    if (v == nullptr || page < 1) return 0;
    v->page = page;
    clamp_top(v);
    return 1;
}

BOOL BpListViewEnsureVisible(HWND list, int row) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    if (v == nullptr || row < 0 || size_t(row) >= v->rows.size()) return 0;
    // Moves as little as possible. A row above the view becomes the top; a row below it becomes
    // the last visible one. With top 0 and a page of 8, row 10 gives 10 - 8 + 1 = 3, showing rows
    // 3 to 10.
    const int top = row < v->top ? row : row >= v->top + v->page ? row - v->page + 1 : v->top;
    if (top != v->top) {
        v->top = top;
        ++v->scrolls;
    }
    return 1;
}

int BpListViewTopRow(HWND list) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    return v ? v->top : 0;
}

long BpListViewScrollCount(HWND list) {
    std::lock_guard<std::mutex> hold(models_lock);
    ListView* v = find_list(list);
    return v ? v->scrolls : 0;
}

// Asks the parent for a row's tip as the control would and returns 1 only if a text came back.
// Lists without LVS_EX_INFOTIP fail before anything is sent.
BOOL BpListViewHover(HWND list, int row, WCHAR* text, int cap) {
    try {
        if (text == nullptr || cap <= 0) return 0;
        NMLVGETINFOTIPW tip{};
        HWND parent = nullptr;
        {
            std::lock_guard<std::mutex> hold(models_lock);
            ListView* v = find_list(list);
            if (v == nullptr || row < 0 || size_t(row) >= v->rows.size() || !(v->extended & LVS_EX_INFOTIP)) return 0;
            // The parent and the parameter are copied while the lock is held, because the list may
            // change or go away once it is released.
            parent = v->parent;
            tip.lParam = v->rows[size_t(row)].parameter;
        }
        // Emptied first, so a parent that does not answer, or no parent at all, counts as no tip.
        text[0] = 0;
        tip.hdr = BpListNotifyHeader{list, 0, LVN_GETINFOTIPW};
        // The parent writes straight into the caller's buffer, with cchTextMax telling it the
        // room.
        tip.pszText = text;
        tip.cchTextMax = cap;
        tip.iItem = row;
        // Sent outside the lock: the parent reads the list back to fill the tip.
        if (parent != nullptr) SendMessageW(parent, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&tip));
        // Ends the text at the buffer's last unit whatever the parent wrote there. With a cap of 1
        // the tip is therefore always empty.
        text[cap - 1] = 0;
        return text[0] != 0;
    } catch (...) {
        return 0;
    }
}

// Returns at once without waiting for a user. The answer comes from the queue first, then from the
// answers file, and last from a default chosen by the buttons. The box is recorded before that, so
// it can be inspected whichever way it was answered.
int MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type) {
    try {
        std::lock_guard<std::mutex> hold(boxes_lock);
        shown.push_back(Box{text ? text : u"", caption ? caption : u"", type, owner});
        BpUiJournal("messagebox type=0x%x caption=%s text=%s", type, briskplat::utf8(caption ? caption : u"").c_str(),
                    briskplat::utf8(text ? text : u"").c_str());
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        // A program of the machine is answered from the machine's answers file, a line each.
        if (const auto line = briskplat::take_first_line(briskplat::layer_folder("answers"))) {
            BpUiJournal("messagebox answer %s", line->c_str());
            // atoi yields 0 for a line that does not start with a number.
            return std::atoi(line->c_str());
        }
        // The low four bits hold the button set; icon and default-button flags lie above them.
        // Type 0x24 leaves 4, which is MB_YESNO and gives IDNO; type 0x31 leaves 1, MB_OKCANCEL,
        // and gives IDCANCEL.
        const UINT buttons = type & 0xFu;
        return buttons == MB_YESNO ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
    } catch (...) {
        return IDCANCEL;
    }
}

// Must be called before the box it is meant for. The value is not checked against that box's
// buttons.
void BpQueueMessageBoxAnswer(int answer) {
    try {
        std::lock_guard<std::mutex> hold(boxes_lock);
        answers.push_back(answer);
    } catch (...) {
        return;
    }
}

long BpMessageBoxCount(void) {
    try {
        std::lock_guard<std::mutex> hold(boxes_lock);
        return long(shown.size());
    } catch (...) {
        return 0;
    }
}

// Index 0 is the oldest box since the last reset. A null buffer or a zero capacity skips that
// text.
BOOL BpMessageBoxShown(long index, WCHAR* text, size_t text_cap, WCHAR* caption, size_t caption_cap, UINT* type) {
    try {
        std::lock_guard<std::mutex> hold(boxes_lock);
        if (index < 0 || size_t(index) >= shown.size()) return 0;
        const Box& b = shown[size_t(index)];
        // Cut to one unit less than the buffer so that the terminator fits: "warning" with a
        // capacity of 5 becomes "warn".
        if (text && text_cap) BpWcsCopy(text, text_cap, cut(b.text.c_str(), text_cap - 1).c_str());
        if (caption && caption_cap) BpWcsCopy(caption, caption_cap, cut(b.caption.c_str(), caption_cap - 1).c_str());
        if (type) *type = b.type;
        return 1;
    } catch (...) {
        return 0;
    }
}

// Null means either a box without an owner or an index out of range; BpMessageBoxCount tells them
// apart.
HWND BpMessageBoxOwner(long index) {
    try {
        std::lock_guard<std::mutex> hold(boxes_lock);
        return index < 0 || size_t(index) >= shown.size() ? nullptr : shown[size_t(index)].owner;
    } catch (...) {
        return nullptr;
    }
}

// Also drops answers not yet used, so leftovers from one run cannot answer the boxes of the next.
// Queue new answers after this call, not before it.
void BpResetMessageBoxes(void) {
    try {
        std::lock_guard<std::mutex> hold(boxes_lock);
        shown.clear();
        answers.clear();
    } catch (...) {
        return;
    }
}

}  // extern "C"
