// Memory device contexts over a 24-bit picture (include/bpcontrols.h): fills, bitmap and
// image-list copies change the pixels; text is recorded, not rasterised, so that tests can
// read what a painting wrote where. A table of live DCs refuses stale or foreign handles.
// No exception leaves a call of the layer: memory running out is that call's failure.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bpcontrols.h"

namespace {

// Colours, mode and rectangle are copied when the text is drawn, so later changes to the DC do not
// alter what was recorded.
struct DrawnText {
    std::u16string text;
    RECT rect;
    COLORREF text_colour, back_colour;
    int back_mode;
    UINT format;
};

// A new DC has no picture: rows stays empty until SelectObject fills it, and the drawing calls
// test for that and fail.
struct Dc {
    HGDIOBJ selected = nullptr;
    int width = 0, height = 0;
    std::vector<uint8_t> rows;  // bottom-up, blue green red, rows padded to 4 bytes
    COLORREF text_colour = 0x000000, back_colour = 0xFFFFFF, brush_colour = 0xFFFFFF;
    int back_mode = OPAQUE;
    std::vector<DrawnText> texts;
};

// The DC brush's handle: any unique address that is no DC.
char dc_brush_tag;

// Guards the table and the contents of every DC in it. Each call holds it from the lookup to its
// last use of the Dc, so DeleteDC on another thread cannot free one in the middle of a drawing. It
// is not recursive, so the helpers below expect it to be held and do not take it.
std::mutex lock;
std::unordered_set<Dc*>& dcs() {
    // Allocated once and left alive, so a call made while static objects are being destroyed still
    // finds a valid table.
    static auto* live = new std::unordered_set<Dc*>;
    return *live;
}
// Looks the pointer up without dereferencing it, so a stale handle is harmless to test. The lock
// must be held, and the result is valid only as long as it is.
Dc* find_dc(HDC h) {
    auto* d = static_cast<Dc*>(h);
    return dcs().count(d) != 0 ? d : nullptr;
}

// Rounds a row up to a multiple of 4 bytes: 5 pixels are 15 bytes and take 16, while 4 pixels are
// 12 and need no padding.
size_t stride_24(int width) { return (size_t(width) * 3 + 3) / 4 * 4; }

// The pixel at x, y counted from the top (rows are stored bottom-up).
uint8_t* pixel(Dc& d, int x, int y) {
    return d.rows.data() + size_t(d.height - 1 - y) * stride_24(d.width) + size_t(x) * 3;
}

// Fails unless the bitmap is 24-bit and all its bytes could be read. The buffer is sized from the
// bitmap's own row length.
bool read_24(HGDIOBJ bitmap, BITMAP* bm, std::vector<uint8_t>* rows) {
    if (GetObjectW(bitmap, sizeof *bm, bm) != int(sizeof *bm) || bm->bmBitsPixel != 24) return false;
    rows->resize(size_t(bm->bmWidthBytes) * size_t(bm->bmHeight));
    return GetBitmapBits(bitmap, LONG(rows->size()), rows->data()) == LONG(rows->size());
}

// Copies a w x h bottom-up 24-bit picture (stride bytes a row) to x, y from the top of the
// DC, clipped; blend_quarters of the highlight colour mixed in (0 for none); pixels of the
// colour key (blue green red; null for none) are left out.
void put_picture(Dc& d, const uint8_t* src, size_t stride, int w, int h, int x, int y, int blend_quarters,
                 const uint8_t* key = nullptr) {
    const uint8_t hl[3] = {uint8_t(BP_HIGHLIGHT_COLOUR >> 16), uint8_t(BP_HIGHLIGHT_COLOUR >> 8),
                           uint8_t(BP_HIGHLIGHT_COLOUR)};
    // The range of source columns that land inside the DC. With a DC 10 wide and a picture 8 wide,
    // x = -3 gives columns 3 to 7, drawn at 0 to 4, and x = 6 gives columns 0 to 3. An empty range
    // draws nothing. The 64-bit arithmetic keeps large offsets from overflowing.
    const int x0 = std::max(0, -x), x1 = int(std::min<int64_t>(w, int64_t(d.width) - x));
    for (int t = 0; t < h && x0 < x1; ++t) {
        const int64_t wy = int64_t(y) + t;
        if (wy < 0 || wy >= d.height) continue;
        // Row t counts from the top but the source is stored bottom-up, so the top row is the last
        // one in memory.
        const uint8_t* in = src + size_t(h - 1 - t) * stride + size_t(x0) * 3;
        uint8_t* out = pixel(d, x + x0, int(wy));
        // Keyed drawing copies pixel by pixel and takes no blend; blend_quarters is not looked at
        // on this path.
        if (key != nullptr) {
            for (int i = 0; i < x1 - x0; ++i)
                if (std::memcmp(in + size_t(i) * 3, key, 3) != 0) std::memcpy(out + size_t(i) * 3, in + size_t(i) * 3, 3);
            continue;
        }
        if (blend_quarters == 0) {
            std::memcpy(out, in, size_t(x1 - x0) * 3);
            continue;
        }
        // Weighted mean in quarters, with 2 added to round to nearest. At 1 quarter, a source byte
        // of 101 and a highlight byte of 200 give (3 * 101 + 200 + 2) / 4 = 126. i % 3 picks the
        // matching channel, as both sides are in blue, green, red order.
        for (int i = 0; i < (x1 - x0) * 3; ++i)
            out[i] = uint8_t(((4 - blend_quarters) * in[i] + blend_quarters * hl[i % 3] + 2) / 4);
    }
}

// Sets one of a DC's colours: the one before, or CLR_INVALID for a DC that is not one.
COLORREF set_colour(HDC dc, COLORREF Dc::*field, COLORREF colour) {
    std::lock_guard<std::mutex> hold(lock);
    Dc* d = find_dc(dc);
    if (d == nullptr) return CLR_INVALID;
    // Keeps the low 24 bits, so a stored colour cannot be mistaken for CLR_INVALID when it is
    // returned later.
    return std::exchange(d->*field, colour & 0xFFFFFFu);
}

}  // namespace

extern "C" {

HDC CreateCompatibleDC(HDC) {
    try {
        auto d = std::make_unique<Dc>();
        std::lock_guard<std::mutex> hold(lock);
        // Inserted while the unique_ptr still owns the DC: if the insertion throws, the DC is
        // freed and no handle gets out.
        dcs().insert(d.get());
        return d.release();
    } catch (...) {
        return nullptr;
    }
}

BOOL DeleteDC(HDC dc) {
    // Declared before the lock guard so that it is destroyed after it: the DC's pixels and texts
    // are freed once the lock is released.
    std::unique_ptr<Dc> gone;
    std::lock_guard<std::mutex> hold(lock);
    Dc* d = find_dc(dc);
    if (d == nullptr) return 0;
    dcs().erase(d);
    gone.reset(d);
    return 1;
}

// The DC takes a copy of the bitmap's pixels and draws on that copy; the bitmap itself is not
// changed, and BpCopyDcSurface returns the result. The bitmap is read before the lock is taken,
// and a failed read leaves the DC as it was. Texts recorded earlier stay in the list.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ bitmap) {
    try {
        BITMAP bm{};
        std::vector<uint8_t> rows;
        if (!read_24(bitmap, &bm, &rows)) return nullptr;
        std::lock_guard<std::mutex> hold(lock);
        Dc* d = find_dc(dc);
        if (d == nullptr) return nullptr;
        HGDIOBJ before = d->selected;
        d->selected = bitmap;
        d->width = int(bm.bmWidth), d->height = int(bm.bmHeight);
        d->rows = std::move(rows);
        return before;
    } catch (...) {
        return nullptr;
    }
}

COLORREF SetBkColor(HDC dc, COLORREF colour) { return set_colour(dc, &Dc::back_colour, colour); }
COLORREF SetTextColor(HDC dc, COLORREF colour) { return set_colour(dc, &Dc::text_colour, colour); }
COLORREF SetDCBrushColor(HDC dc, COLORREF colour) { return set_colour(dc, &Dc::brush_colour, colour); }

// Returns the mode before, or 0 for a handle that is no live DC or a mode other than the two
// allowed.
int SetBkMode(HDC dc, int mode) {
    std::lock_guard<std::mutex> hold(lock);
    Dc* d = find_dc(dc);
    if (d == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    return std::exchange(d->back_mode, mode);
}

HGDIOBJ GetStockObject(int which) { return which == DC_BRUSH ? &dc_brush_tag : nullptr; }

// Fills with the colour last given to SetDCBrushColor, and accepts no brush but the one from
// GetStockObject(DC_BRUSH). The right and bottom edges are not painted. The rectangle is clipped
// to the picture, and an empty or inverted one succeeds without painting.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    std::lock_guard<std::mutex> hold(lock);
    Dc* d = find_dc(dc);
    if (d == nullptr || d->rows.empty() || rect == nullptr || brush != &dc_brush_tag) return 0;
    const int left = int(std::clamp<LONG>(rect->left, 0, d->width)),
              right = int(std::clamp<LONG>(rect->right, 0, d->width));
    const int top = int(std::clamp<LONG>(rect->top, 0, d->height)),
              bottom = int(std::clamp<LONG>(rect->bottom, 0, d->height));
    // A COLORREF has red in its low byte, while the pixels are stored blue first.
    const uint8_t c[3] = {uint8_t(d->brush_colour >> 16), uint8_t(d->brush_colour >> 8), uint8_t(d->brush_colour)};
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) std::memcpy(pixel(*d, x, y), c, 3);
    return 1;
}

BOOL BitBlt(HDC dc, int x, int y, int cx, int cy, HDC source, int sx, int sy, DWORD rop) {
    try {
        if (rop != SRCCOPY || cx <= 0 || cy <= 0) return 0;
        std::lock_guard<std::mutex> hold(lock);
        Dc* d = find_dc(dc);
        Dc* s = find_dc(source);
        if (d == nullptr || s == nullptr || d->rows.empty() || s->rows.empty()) return 0;
        // Clip the source rectangle to the source picture, then draw that part as a picture
        // of its own (put_picture clips it to the destination).
        const int x0 = std::max(sx, 0), y0 = std::max(sy, 0);
        const int x1 = int(std::min<int64_t>(int64_t(sx) + cx, s->width)),
                  y1 = int(std::min<int64_t>(int64_t(sy) + cy, s->height));
        // A rectangle wholly outside the source counts as success with nothing to copy.
        if (x0 >= x1 || y0 >= y1) return 1;
        const int w = x1 - x0, h = y1 - y0;
        // The part is copied out before anything is drawn, so source and target may be the same DC
        // with overlapping rectangles.
        std::vector<uint8_t> part(stride_24(w) * size_t(h));
        for (int t = 0; t < h; ++t)
            std::memcpy(part.data() + size_t(h - 1 - t) * stride_24(w), pixel(*s, x0, y0 + t), size_t(w) * 3);
        // The target moves by as much as was clipped off the left and top: with sx = -2 and x =
        // 10, copying starts at source column 0 and lands at 12.
        put_picture(*d, part.data(), stride_24(w), w, h, x + (x0 - sx), y + (y0 - sy), 0);
        return 1;
    } catch (...) {
        return 0;
    }
}

BOOL TransparentBlt(HDC dc, int x, int y, int cx, int cy, HDC source, int sx, int sy, int scx, int scy,
                    UINT transparent) {
    try {
        // The upper bound on cx and cy keeps 2 * i + 1 within an int and limits the size of the
        // scaled picture.
        if (cx <= 0 || cy <= 0 || scx <= 0 || scy <= 0 || cx > 65535 || cy > 65535) return 0;
        std::lock_guard<std::mutex> hold(lock);
        Dc* d = find_dc(dc);
        Dc* s = find_dc(source);
        if (d == nullptr || s == nullptr || d->rows.empty() || s->rows.empty()) return 0;
        // Unlike BitBlt, a source rectangle reaching outside the picture is refused, not clipped;
        // the scaling below reads pixels without further checks.
        if (sx < 0 || sy < 0 || int64_t(sx) + scx > s->width || int64_t(sy) + scy > s->height) return 0;
        // The source rectangle scaled to cx x cy by nearest pixel (the column and row of each
        // target pixel's centre), then drawn keyed (put_picture clips it to the target).
        std::vector<size_t> column(static_cast<size_t>(cx));
        // Byte offset of the source column for each target column, worked out once for all rows.
        // Scaling 2 columns to 4 gives 1*2/8, 3*2/8, 5*2/8 and 7*2/8, that is 0, 0, 1, 1. The
        // quotient stays below scx, so the read stays inside the rectangle.
        for (int i = 0; i < cx; ++i) column[size_t(i)] = size_t(sx + int((int64_t(2 * i + 1) * scx) / (2 * int64_t(cx)))) * 3;
        const size_t stride = stride_24(cx);
        std::vector<uint8_t> part(stride * size_t(cy));
        for (int t = 0; t < cy; ++t) {
            const uint8_t* in = pixel(*s, 0, sy + int((int64_t(2 * t + 1) * scy) / (2 * int64_t(cy))));
            uint8_t* out = part.data() + size_t(cy - 1 - t) * stride;
            for (int i = 0; i < cx; ++i) std::memcpy(out + size_t(i) * 3, in + column[size_t(i)], 3);
        }
        const uint8_t key[3] = {uint8_t(transparent >> 16), uint8_t(transparent >> 8), uint8_t(transparent)};
        put_picture(*d, part.data(), stride, cx, cy, x, y, 0, key);
        return 1;
    } catch (...) {
        return 0;
    }
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style) {
    try {
        HBITMAP image = BpImageListCopyImage(list, index);
        if (image == nullptr) return 0;
        BITMAP bm{};
        std::vector<uint8_t> rows;
        const bool read = read_24(image, &bm, &rows);
        // The image is this call's own copy, deleted as soon as its pixels are read and on the
        // failure path too.
        DeleteObject(image);
        if (!read) return 0;
        // If both blend flags are set, the 50 per cent one wins.
        const int quarters = (style & ILD_BLEND50) != 0 ? 2 : (style & ILD_BLEND25) != 0 ? 1 : 0;
        std::lock_guard<std::mutex> hold(lock);
        Dc* d = find_dc(dc);
        if (d == nullptr || d->rows.empty()) return 0;
        put_picture(*d, rows.data(), size_t(bm.bmWidthBytes), int(bm.bmWidth), int(bm.bmHeight), x, y, quarters);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Records the text with the DC's current colours and mode and returns the height of its lines. The
// rectangle is recorded as given: text is neither wrapped nor clipped to it, and it is not
// adjusted.
int DrawTextW(HDC dc, const WCHAR* text, int count, RECT* rect, UINT format) {
    try {
        if (text == nullptr || rect == nullptr) return 0;
        std::u16string s(text, count < 0 ? BpWcsLen(text) : size_t(count));
        std::lock_guard<std::mutex> hold(lock);
        Dc* d = find_dc(dc);
        if (d == nullptr || d->rows.empty()) return 0;
        // Counts line breaks, with "\r\n" as one: in "a\r\nb" the '\r' is passed over because '\n'
        // follows, and the result is 2 lines. A lone '\r' counts too. DT_SINGLELINE keeps the
        // count at 1.
        int lines = 1;
        if ((format & DT_SINGLELINE) == 0)
            for (size_t i = 0; i < s.size(); ++i)
                if (s[i] == u'\n' || (s[i] == u'\r' && (i + 1 == s.size() || s[i + 1] != u'\n'))) ++lines;
        d->texts.push_back(DrawnText{std::move(s), *rect, d->text_colour, d->back_colour, d->back_mode, format});
        return lines * BP_DC_LINE_HEIGHT;
    } catch (...) {
        return 0;
    }
}

int BpDcTextCount(HDC dc) {
    std::lock_guard<std::mutex> hold(lock);
    Dc* d = find_dc(dc);
    return d != nullptr ? int(d->texts.size()) : 0;
}

// Reads one recorded text by its index in drawing order. Each output may be null and is then
// skipped. Text longer than the buffer is cut and still terminated: with cap 4, "hello" gives
// "hel".
BOOL BpDcText(HDC dc, int index, WCHAR* text, size_t cap, RECT* rect, COLORREF* text_colour, COLORREF* back_colour,
              int* back_mode, UINT* format) {
    std::lock_guard<std::mutex> hold(lock);
    Dc* d = find_dc(dc);
    if (d == nullptr || index < 0 || size_t(index) >= d->texts.size()) return 0;
    const DrawnText& t = d->texts[size_t(index)];
    if (text != nullptr && cap != 0) {
        const size_t n = std::min(cap - 1, t.text.size());
        std::memcpy(text, t.text.data(), n * sizeof(WCHAR));
        text[n] = 0;
    }
    if (rect != nullptr) *rect = t.rect;
    if (text_colour != nullptr) *text_colour = t.text_colour;
    if (back_colour != nullptr) *back_colour = t.back_colour;
    if (back_mode != nullptr) *back_mode = t.back_mode;
    if (format != nullptr) *format = t.format;
    return 1;
}

HBITMAP BpCopyDcSurface(HDC dc) {
    try {
        std::vector<uint8_t> rows;
        int w = 0, h = 0;
        {
            // The lock covers just the copying of the pixels; the bitmap is created from that copy
            // after it is released.
            std::lock_guard<std::mutex> hold(lock);
            Dc* d = find_dc(dc);
            if (d == nullptr || d->rows.empty()) return nullptr;
            rows = d->rows;
            w = d->width, h = d->height;
        }
        return CreateBitmap(w, h, 1, 24, rows.data());
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
