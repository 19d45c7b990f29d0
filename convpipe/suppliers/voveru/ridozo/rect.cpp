// Rectangles and rectangle lists: creation, copies, clipping, scaling and union.
// Coordinates are summed in 64 bits so that rectangles near the 32-bit limits clip and
// scale without overflow.
#include "rect.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cmath>

using convpipe::ip::AllocSet;

namespace {

// Saturates at the 32-bit limits instead of wrapping.
int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Half away from zero, as the library has always rounded; zero rounds down by half and
// truncates back to zero.
int32_t round_half_away(double v) {
    // 2.5 becomes 3 and -2.5 becomes -3. The range tests must precede the cast, because converting
    // an out-of-range double to an integer is undefined.
    const double r = v > 0 ? v + 0.5 : v - 0.5;
    if (!(r > -2147483648.0)) return INT32_MIN;  // also NaN
    if (r >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(r);
}

// Common end of the creating functions. *out is written only on success, and the links are not set
// here, so the new rectangle counts on zeroed memory to be unlinked.
IPErrorCode make(IPWState* st, int32_t x, int32_t y, int32_t w, int32_t h, Rect** out) {
    auto* r = static_cast<Rect*>(convpipe::ip::state_calloc(st, AllocSet::general, 1, sizeof(Rect)));
    if (!r) return IPW_FAIL(st, IPS_NO_MEMORY);
    r->x = x, r->y = y, r->width = w, r->height = h;
    *out = r;
    return IPS_OK;
}

// The output slot must hold null, so that a rectangle the caller still owns is not overwritten.
// Failures are already reported here, and callers return the code as it is.
IPErrorCode check_out(IPWState* st, const void* in, Rect** out) {
    if (!in || !out) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*out) return IPW_FAIL(st, IPW_EXPECTED_NULL);
    return IPS_OK;
}

// The offset is added before scaling: x = 10 with dx = 5 and sx = 2 gives 30. Position and size
// are rounded separately, so edges can shift: x = 1, width = 1 at scale 1.5 gives x = 2, width =
// 2. Sizes never fall below 1, even from an empty rectangle.
void offset_scale(Rect& r, int32_t dx, int32_t dy, float sx, float sy) {
    r.x = round_half_away(static_cast<double>(int64_t{r.x} + dx) * sx);
    r.y = round_half_away(static_cast<double>(int64_t{r.y} + dy) * sy);
    r.width = std::max(1, round_half_away(static_cast<double>(r.width) * sx));
    r.height = std::max(1, round_half_away(static_cast<double>(r.height) * sy));
}

// Needs iw and ih of at least 1, since std::clamp requires its lower bound not to exceed the
// upper. right and bottom are inclusive: x = -5, width = 10 has right = 4 and becomes x = 0, width
// = 5.
void clip_to_image(Rect& r, int32_t iw, int32_t ih) {
    const int64_t right = int64_t{r.x} + r.width - 1, bottom = int64_t{r.y} + r.height - 1;
    const bool hits = right >= 0 && bottom >= 0 && r.x < iw && r.y < ih;
    const int32_t x = std::clamp(r.x, 0, iw - 1), y = std::clamp(r.y, 0, ih - 1);
    if (hits) {
        r.width = static_cast<int32_t>(std::clamp<int64_t>(right, 0, iw - 1) - x + 1);
        r.height = static_cast<int32_t>(std::clamp<int64_t>(bottom, 0, ih - 1) - y + 1);
    } else {
        // A miss is reported as zero size, while the position still moves to the nearest image
        // pixel: x = 150 in an image 100 wide becomes 99.
        r.width = r.height = 0;
    }
    r.x = x, r.y = y;
}

IPErrorCode raster_size(IPWState* st, Pixr* raster, int32_t* w, int32_t* h) {
    if (const IPErrorCode rc = pixrGetWidth(st, raster, w)) return IPW_FAIL(st, rc);
    if (const IPErrorCode rc = pixrGetHeight(st, raster, h)) return IPW_FAIL(st, rc);
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode rectCreate(IPWState* st, int32_t x, int32_t y, int32_t width, int32_t height,
                       Rect** rect) {
    if (!rect) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*rect) return IPW_FAIL(st, IPW_EXPECTED_NULL);
    if (width < 0 || height < 0) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    return make(st, x, y, width, height, rect);
}

// Frees one rectangle without touching its neighbours' links; members of a list go through
// rectListRemove. Without a state nothing is freed and the pointer is kept.
IPErrorCode rectDestroy(IPWState* st, Rect** rect) {
    if (!rect) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (!*rect || !st) return IPS_OK;
    convpipe::ip::state_free(st, AllocSet::general, *rect);
    *rect = nullptr;
    return IPS_OK;
}

// Unlinks the rectangle and then frees it, so the caller's pointer must not be used afterwards.
// Without a state it is only unlinked.
IPErrorCode rectListRemove(IPWState* st, Rect* rect, Rect** first) {
    if (!rect || !first) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (rect == *first) {
        *first = rect->next;
        if (rect->next) rect->next->prev = nullptr;
    } else {
        // A rectangle that is not the head and has no predecessor cannot belong to this list; it
        // is refused before a link is changed.
        if (!rect->prev) return IPW_FAIL(st, IPS_BAD_PARAMETER);
        rect->prev->next = rect->next;
        if (rect->next) rect->next->prev = rect->prev;
    }
    if (st) convpipe::ip::state_free(st, AllocSet::general, rect);
    return IPS_OK;
}

IPErrorCode rectListDestroy(IPWState* st, Rect** first) {
    if (!first) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (!st) return IPS_OK;
    for (Rect* r = *first; r;) {
        // The link has to be read before the record holding it is freed.
        Rect* next = r->next;
        convpipe::ip::state_free(st, AllocSet::general, r);
        r = next;
    }
    *first = nullptr;
    return IPS_OK;
}

// Copies position and size only; the copy does not join the list of the original.
IPErrorCode rectCopy(IPWState* st, const Rect* rect, Rect** copy) {
    if (const IPErrorCode rc = check_out(st, rect, copy)) return rc;
    return make(st, rect->x, rect->y, rect->width, rect->height, copy);
}

// dWidth and dHeight are changes in size. x = 10, width = 5 has centre 12; with dWidth = 3 the
// width is 8 and x becomes 12 - 4 = 8. Sizes shrunk to zero or less become 1.
IPErrorCode rectCreateAroundCenter(IPWState* st, const Rect* rect, int32_t dWidth,
                                   int32_t dHeight, Rect** out) {
    if (const IPErrorCode rc = check_out(st, rect, out)) return rc;
    const int64_t cx = rect->x + int64_t{rect->width} / 2, cy = rect->y + int64_t{rect->height} / 2;
    int64_t w = int64_t{rect->width} + dWidth, h = int64_t{rect->height} + dHeight;
    if (w <= 0) w = 1;
    if (h <= 0) h = 1;
    return make(st, clamp32(cx - w / 2), clamp32(cy - h / 2), clamp32(w), clamp32(h), out);
}

IPErrorCode rectCopyScaled(IPWState* st, const Rect* rect, int32_t dx, int32_t dy, float sx,
                           float sy, Rect** out) {
    if (const IPErrorCode rc = check_out(st, rect, out)) return rc;
    if (sx < 0 || sy < 0) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    Rect r = *rect;
    offset_scale(r, dx, dy, sx, sy);
    return make(st, r.x, r.y, r.width, r.height, out);
}

// Changes the rectangle in place. A scale of 0 is accepted and leaves a 1 x 1 rectangle at the
// origin; negative scales are refused before anything changes.
IPErrorCode rectOffsetScale(IPWState* st, int32_t dx, int32_t dy, float sx, float sy, Rect* rect) {
    if (!rect) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (sx < 0 || sy < 0) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    offset_scale(*rect, dx, dy, sx, sy);
    return IPS_OK;
}

// A null list is an error here, not an empty success. All members get the same scales, so a bad
// scale fails at the first one with the list unchanged.
IPErrorCode rectListOffsetScale(IPWState* st, int32_t dx, int32_t dy, float sx, float sy,
                                Rect* first) {
    if (!first) return IPW_FAIL(st, IPW_NULL_POINTER);
    for (Rect* r = first; r; r = r->next)
        if (const IPErrorCode rc = rectOffsetScale(st, dx, dy, sx, sy, r)) return IPW_FAIL(st, rc);
    return IPS_OK;
}

IPErrorCode rectCopyClipped(IPWState* st, const Rect* rect, int32_t imageWidth,
                            int32_t imageHeight, Rect** out) {
    if (const IPErrorCode rc = check_out(st, rect, out)) return rc;
    // clip_to_image cannot clamp to an empty image, so such sizes are refused. A rectangle wholly
    // outside is still a success with zero size.
    if (imageWidth <= 0 || imageHeight <= 0) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    Rect r = *rect;
    clip_to_image(r, imageWidth, imageHeight);
    return make(st, r.x, r.y, r.width, r.height, out);
}

IPErrorCode rectCopyClippedToPixr(IPWState* st, Pixr* raster, const Rect* rect, Rect** out) {
    int32_t w = 0, h = 0;
    if (const IPErrorCode rc = raster_size(st, raster, &w, &h)) return rc;
    if (const IPErrorCode rc = check_out(st, rect, out)) return rc;
    Rect r = *rect;
    // An empty raster gives an all-zero rectangle instead of an error, and clip_to_image is
    // bypassed because its upper bound would be -1.
    if (w <= 0 || h <= 0) r.width = r.height = 0, r.x = r.y = 0;
    else clip_to_image(r, w, h);
    if (const IPErrorCode rc = make(st, r.x, r.y, r.width, r.height, out)) return IPW_FAIL(st, rc);
    return IPS_OK;
}

IPErrorCode rectClip(IPWState* st, int32_t cx, int32_t cy, int32_t cw, int32_t ch, Rect* rect) {
    if (!rect) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (cw <= 0 || ch <= 0) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    int64_t x = rect->x, y = rect->y, w = rect->width, h = rect->height;
    // Moving the left edge takes the lost columns off the width, so w must change before x. With x
    // = 5, w = 20, cx = 10 and cw = 10, this gives x = 10, w = 15, and the right edge then cuts w
    // to 10.
    if (x < cx) w -= cx - x, x = cx;
    if (y < cy) h -= cy - y, y = cy;
    if (x + w > int64_t{cx} + cw) w = int64_t{cx} + cw - x;
    if (y + h > int64_t{cy} + ch) h = int64_t{cy} + ch - y;
    rect->x = clamp32(x), rect->y = clamp32(y);
    // A rectangle beyond the window ends up with a negative size, stored as 0. One lying to the
    // right or below keeps its position, unlike in clip_to_image.
    rect->width = clamp32(std::max<int64_t>(w, 0)), rect->height = clamp32(std::max<int64_t>(h, 0));
    return IPS_OK;
}

// All four edges are computed before out is written, so out may be a or b. Empty rectangles still
// count by position: (0, 0) with size 0 joined to (10, 10) with size 5 gives width 15.
IPErrorCode rectUnion(IPWState* st, const Rect* a, const Rect* b, Rect* out) {
    if (!a || !b || !out) return IPW_FAIL(st, IPW_NULL_POINTER);
    const int64_t x = std::min(a->x, b->x), y = std::min(a->y, b->y);
    const int64_t right = std::max(int64_t{a->x} + a->width, int64_t{b->x} + b->width) - 1;
    const int64_t bottom = std::max(int64_t{a->y} + a->height, int64_t{b->y} + b->height) - 1;
    out->x = clamp32(x), out->y = clamp32(y);
    out->width = clamp32(right - x + 1), out->height = clamp32(bottom - y + 1);
    return IPS_OK;
}

// Touching the far edge counts as inside: x = 90, width = 10 fits a raster 100 wide. *inside is
// written only on success.
IPErrorCode rectIsInsidePixr(IPWState* st, Pixr* raster, const Rect* rect, uint8_t* inside) {
    if (!rect || !inside) return IPW_FAIL(st, IPW_NULL_POINTER);
    int32_t w = 0, h = 0;
    if (const IPErrorCode rc = raster_size(st, raster, &w, &h)) return rc;
    *inside = rect->x >= 0 && rect->y >= 0 && int64_t{rect->x} + rect->width <= w &&
              int64_t{rect->y} + rect->height <= h;
    return IPS_OK;
}

}  // extern "C"
