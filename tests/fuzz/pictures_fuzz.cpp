// Picture extraction on fuzzed 1-bit pages and resolutions: the enclosed text-region mask,
// into a fresh mask or over a supplied one. Each call must answer 0 with a mask of the
// page's size, or a code, and leak nothing.
//
// Input: width - 1 and height - 1 (16-bit little-endian each, cut to 511), x and y dots
// per inch (one byte each, times 2), the operation (one byte; only the mask so far, so
// any value runs it), four parameter bytes (bit 0 of the first: the resolutions as plain
// integers; bits 0 and 1 of the second: a supplied mask, one column narrower), then
// the page's bits, most significant first, row by row, repeated to fill the page. Seeds:
// seeds/pictures, written by make_pictures_seeds.py (tiles of the sample scans).
#include "pixr.h"
#include "pixr_regionmask.h"

#include <cstdint>
#include <cstdlib>

#include "bilevel_page.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12 || size > 64 * 1024) return 0;
    const int32_t w = 1 + ((data[0] | data[1] << 8) & 511), h = 1 + ((data[2] | data[3] << 8) & 511);
    const int32_t xdpi = data[4] * 2, ydpi = data[5] * 2;
    const uint8_t* p = data + 7;
    const uint8_t* bits = data + 11;
    const size_t n = size - 11;
    IPWState* st = fuzzpage::new_state();
    if (st == nullptr) return 0;
    Pixr* page = fuzzpage::new_page(st, w, h, xdpi, ydpi, bits, n);
    if (page == nullptr) {
        ipwDestroyState(&st);
        return 0;
    }
    // The resolution words as they come, plain integers included.
    if (p[0] & 1) page->u.body.xResolution = xdpi, page->u.body.yResolution = ydpi;
    Pixr* out = nullptr;
    IPErrorCode rc = 0;
    if (p[1] & 1) rc = pixrCreateSimple(st, w - (p[1] & 2 ? 1 : 0), h, 1, 300 << 16, 300 << 16, 32, &out);
    if (rc == 0) {
        const bool narrower = (p[1] & 3) == 3 && w > 1;
        rc = pixrComponentMask(st, page, &out);
        if (rc == 0 && (!out || out->u.body.width != w || out->u.body.height != h)) std::abort();
        if (narrower && rc != IPS_BAD_PARAMETER) std::abort();
    }
    if (rc == 0) fuzzreach::mark();
    pixrDestroy(st, &out);
    pixrDestroy(st, &page);
    ipwDestroyState(&st);
    return 0;
}
