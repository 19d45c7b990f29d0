// The dialog font's metrics (include/bpcontrols.h). Nothing is drawn, so every dialog and
// page has the one font Windows gives them: 8-point MS Shell Dlg at 96 dots per inch, whose
// text metrics are an average character width of 5 and a height of 13 pixels.
#include "bpcontrols.h"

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
