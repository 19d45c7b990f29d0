// Halftone segmentation, the long-run check, the level filter and the noise cleaning on
// fuzzed 1-bit pages and parameters. Each call must answer 0 with well-formed outputs, or
// a code with none, and leak nothing.
//
// Input: width - 1 and height - 1 (16-bit little-endian each, cut to 511), dots per inch
// (one byte, times 2), the operation (one byte, modulo 9), five parameter bytes (signed),
// then the page's bits, most significant first, row by row, repeated to fill the page.
// Seeds: seeds/halftoneseg, written by make_halftoneseg_seeds.py.
#include "pixr.h"
#include "pixr_clean.h"
#include "pixr_halftone.h"
#include "rect.h"

#include <cstdint>
#include <cstdlib>

#include "bilevel_page.h"
#include "fuzz_reach.h"

namespace {

bool well_formed(const Pixr* r) {
    return r && r->channelCount == 1 && r->u.body.depth == 1 && r->u.body.frame == 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12 || size > 64 * 1024) return 0;
    const int32_t w = 1 + ((data[0] | data[1] << 8) & 511), h = 1 + ((data[2] | data[3] << 8) & 511);
    const int32_t dpi = data[4] * 2;
    const int op = data[5] % 9;
    const int8_t* p = reinterpret_cast<const int8_t*>(data + 6);
    const uint8_t* bits = data + 11;
    const size_t n = size - 11;
    IPWState* st = fuzzpage::new_state();
    if (st == nullptr) return 0;
    Pixr* page = fuzzpage::new_page(st, w, h, dpi, dpi, bits, n);
    if (page == nullptr) {
        ipwDestroyState(&st);
        return 0;
    }
    Pixr* out = nullptr;
    IPErrorCode rc = 0;
    switch (op) {
        case 0:
        case 1: {
            Rect* regions = nullptr;
            rc = pixrSegmentHalftone(st, page, p[0], p[1], p[2], p[3], p[4], &regions, &out);
            if ((regions == nullptr) != (out == nullptr)) std::abort();
            if (rc == 0 && out) {
                fuzzreach::mark();
                if (!well_formed(out) || out->u.body.width > w || out->u.body.height > h) std::abort();
                for (const Rect* r = regions; r; r = r->next)
                    if (r->x < 0 || r->y < 0 || r->width < 1 || r->x + r->width > w + 4 || r->y + r->height > h + 4)
                        std::abort();
                if (op == 1) {
                    // The long-run check with the page itself as an 8-bit grey page.
                    Pixr* grey = nullptr;
                    if (pixrCreateSimple(st, w, h, 8, dpi << 16, dpi << 16, 32, &grey) == IPS_OK) {
                        for (int32_t y = 0; y < h; ++y)
                            for (int32_t x = 0; x < w; ++x)
                                grey->u.body.framedOrigin[static_cast<size_t>(y + 32) * grey->u.body.stride +
                                                          ((x + 32) ^ 3)] = bits[(static_cast<size_t>(y) * w + x) % n];
                        pixrClearLongRunRegions(st, grey, out, regions);
                        pixrDestroy(st, &grey);
                    }
                }
            } else if (rc == 0) {
                fuzzreach::mark();
            }
            rectListDestroy(st, &regions);
            break;
        }
        case 2:
            rc = pixrMorphLevelFilter(st, page, p[0], &out);
            break;
        case 3:
            rc = pixrCleanNoise(st, page, 0, &out);
            break;
        case 4: {
            Pixr* mask = nullptr;
            rc = pixrMorphLevelFilter(st, page, 1, &mask);
            if (rc == 0) rc = pixrCleanNoiseMasked(st, page, mask, 0, &out);
            pixrDestroy(st, &mask);
            break;
        }
        case 5:
            rc = pixrCleanLargeAreas(st, page, p[0], &out);
            break;
        case 6:
            rc = pixrCleanLargeAreas4(st, page, &out);
            break;
        case 7: {
            int32_t found = -1;
            rc = pixrExtractHalftoneSpecks(st, page, &found, &out);
            if (rc == 0 && (found == 1) != (out != nullptr)) std::abort();
            break;
        }
        default:
            rc = pixrKeepLargeComponents(st, page, p[0], &out);
            break;
    }
    if (op >= 2) {
        if (rc == 0) fuzzreach::mark();
        if (rc == 0 && out) {
            if (!well_formed(out) || out->u.body.width != w || out->u.body.height != h) std::abort();
        } else if (rc != 0 && out) {
            std::abort();
        }
    }
    pixrDestroy(st, &out);
    pixrDestroy(st, &page);
    ipwDestroyState(&st);
    return 0;
}
