// What the blank-page test measured, for the tests that check its figures.
#pragma once

#include "pixr_blank.h"

#include <cstdint>

namespace convpipe::ip {

struct BlankMeasure {
    int64_t on_pixels = 0;
    bool dense = false;      // decided by the density cut, nothing else done
    int32_t inner_width = 0;  // the area weighed
    int32_t inner_height = 0;
    BlankWeighing weighing{0.0f, 0.0f};
};

// The steps of pixrIsBlankPage without its reporting; *blank as there.
IPErrorCode blank_page_measure(IPWState* st, Pixr* page, BlankMeasure* m, int16_t* blank);

}  // namespace convpipe::ip
