// Rounded outlines, lines and fills on the memory device contexts (include/bpdesk.h),
// drawn as one-pixel runs of the DC brush through FillRect, the brush's colour restored
// after, so the shapes change pixels exactly as a fill would.
#include <algorithm>
#include <cmath>
#include <vector>

#include "bpdesk.h"

namespace {

// Paints the run x0..x1-1 of row y in colour with the DC brush.
void run(HDC dc, HBRUSH brush, LONG x0, LONG x1, LONG y, COLORREF colour) {
    if (x1 <= x0) return;
    SetDCBrushColor(dc, colour);
    const RECT r{x0, y, x1, y + 1};
    FillRect(dc, &r, brush);
}

bool has_picture(HDC dc) {
    // FillRect of an empty rectangle succeeds exactly on a DC with a picture.
    const RECT none{0, 0, 0, 0};
    return FillRect(dc, &none, HBRUSH(GetStockObject(DC_BRUSH))) != 0;
}

// How far row y (0 at the top) of a w x h rounded rectangle starts inside its left edge:
// the quarter circle of radius corner / 2 met at the row's middle.
LONG inset_of(LONG y, LONG h, int corner) {
    const double r = std::min<double>(corner / 2.0, std::min(h, LONG(1) << 30) / 2.0);
    if (r <= 0) return 0;
    const double from_edge = std::min<double>(y, h - 1 - y) + 0.5;
    if (from_edge >= r) return 0;
    const double d = r - from_edge;
    return LONG(std::lround(r - std::sqrt(std::max(0.0, r * r - d * d))));
}

}  // namespace

extern "C" {

COLORREF BpGetDCBrushColor(HDC dc) {
    const COLORREF was = SetDCBrushColor(dc, 0);
    if (was != CLR_INVALID) SetDCBrushColor(dc, was);
    return was;
}

BOOL BpRoundRect(HDC dc, const RECT* rect, int corner, COLORREF outline, COLORREF fill) {
    if (rect == nullptr || !has_picture(dc)) return 0;
    const LONG w = rect->right - rect->left, h = rect->bottom - rect->top;
    if (w <= 0 || h <= 0) return 1;
    const COLORREF brush_colour = BpGetDCBrushColor(dc);
    HBRUSH brush = HBRUSH(GetStockObject(DC_BRUSH));
    // Only the rows the picture can show are walked; the insets follow from the whole shape.
    const LONG first = std::max<LONG>(0, -rect->top), last = std::min<LONG>(h, LONG(1) << 16);
    for (LONG y = first; y < last; ++y) {
        const LONG in = std::min(inset_of(y, h, corner), w / 2);
        const LONG left = rect->left + in, right = rect->right - in, row = rect->top + y;
        if (fill != CLR_NONE) run(dc, brush, left, right, row, fill);
        if (outline == CLR_NONE) continue;
        if (y == 0 || y == h - 1) {
            run(dc, brush, left, right, row, outline);
            continue;
        }
        // The outline is closed: on each side it reaches across to where the next row
        // towards the nearer edge starts, so the curve has no gaps.
        const LONG toward = y < h / 2 ? y - 1 : y + 1;
        const LONG next_in = std::min(inset_of(toward, h, corner), w / 2);
        const LONG span = std::max<LONG>(1, next_in - in);
        run(dc, brush, left, std::min(right, left + span), row, outline);
        run(dc, brush, std::max(left, right - span), right, row, outline);
    }
    SetDCBrushColor(dc, brush_colour);
    return 1;
}

BOOL BpDrawLine(HDC dc, int x0, int y0, int x1, int y1, COLORREF colour) {
    if ((x0 != x1 && y0 != y1) || !has_picture(dc)) return 0;
    const COLORREF brush_colour = BpGetDCBrushColor(dc);
    SetDCBrushColor(dc, colour);
    const RECT r{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1, std::max(y0, y1) + 1};
    FillRect(dc, &r, HBRUSH(GetStockObject(DC_BRUSH)));
    SetDCBrushColor(dc, brush_colour);
    return 1;
}

}  // extern "C"
