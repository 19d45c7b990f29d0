// The dialog font's metrics (include/bpcontrols.h) and text extents in it (bpdesk.h).
// Nothing is drawn, so every dialog and page has the one font Windows gives them: 8-point
// MS Shell Dlg at 96 dots per inch, whose text metrics are an average character width of 5
// and a height of 13 pixels; a text's extent counts each unit at that width.
#include "bpdesk.h"

namespace {

constexpr LONG average_char_width_px = 5;
constexpr LONG char_height_px = 13;

}  // namespace

extern "C" BOOL BpGetDialogFontMetrics(HWND, LONG* average_char_width, LONG* char_height) {
    if (average_char_width == nullptr || char_height == nullptr) return 0;
    *average_char_width = average_char_width_px;
    *char_height = char_height_px;
    return 1;
}

extern "C" BOOL BpGetTextExtent(HWND window, const WCHAR* text, int count, SIZE* size) {
    if (text == nullptr || size == nullptr) return 0;
    LONG average = 0, height = 0;
    BpGetDialogFontMetrics(window, &average, &height);
    const size_t units = count < 0 ? BpWcsLen(text) : size_t(count);
    size->cx = LONG(units) * average;
    size->cy = height;
    return 1;
}
