// Page measures and line removal on fuzzed 1-bit pages, resolutions and parameters: the
// text-line mask, direction, orientation, framed regions, component colours with their
// grouping, long lines, lines by size and the picture-free mask. Each call must answer 0 with
// well-formed outputs, or a code with none, and leak nothing.
//
// Input: width - 1 and height - 1 (16-bit little-endian each, cut to 511), x and y dots
// per inch (one byte each, times 2), the operation (one byte, modulo 8), five parameter
// bytes (signed), then the page's bits, most significant first, row by row, repeated to
// fill the page. Seeds: seeds/imginfo, written by make_imginfo_seeds.py.
#include "pixr.h"
#include "pixr_clean.h"
#include "pixr_imginfo.h"
#include "rect.h"

#include <cstdint>
#include <cstdlib>

#include "bilevel_page.h"
#include "fuzz_reach.h"

namespace {

bool well_formed(const Pixr* r, int32_t w, int32_t h) {
    return r && r->channelCount == 1 && r->u.body.depth == 1 && r->u.body.frame == 32 && r->u.body.width <= w &&
           r->u.body.height <= h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13 || size > 64 * 1024) return 0;
    const int32_t w = 1 + ((data[0] | data[1] << 8) & 511), h = 1 + ((data[2] | data[3] << 8) & 511);
    const int32_t xdpi = data[4] * 2, ydpi = data[5] * 2;
    const int op = data[6] % 8;
    const int8_t* p = reinterpret_cast<const int8_t*>(data + 7);
    const uint8_t* bits = data + 12;
    const size_t n = size - 12;
    IPWState* st = fuzzpage::new_state();
    if (st == nullptr) return 0;
    Pixr* page = fuzzpage::new_page(st, w, h, xdpi, ydpi, bits, n);
    if (page == nullptr) {
        ipwDestroyState(&st);
        return 0;
    }
    Pixr* out = nullptr;
    IPErrorCode rc = 0;
    switch (op) {
        case 0: {
            int32_t angle = -1;
            rc = pixrTextDirection(st, page, &angle);
            if (rc == 0 && angle != 0 && angle != 90) std::abort();
            break;
        }
        case 1: {
            int32_t angle = -1;
            rc = pixrPageOrientation(st, page, &angle);
            if (rc == 0 && angle != 0 && angle != 90 && angle != 180 && angle != 270) std::abort();
            break;
        }
        case 2: {
            Rect r{};
            r.x = p[0] * 4;
            r.y = p[1] * 4;
            r.width = p[2] * 4;
            r.height = p[3] * 4;
            int32_t framed = -1;
            rc = pixrRegionDensity(st, page, p[4] & 1 ? page : nullptr, p[4] & 2 ? nullptr : &r, p[4], &framed);
            if (rc == 0 && framed != 0 && framed != 1) std::abort();
            break;
        }
        case 3: {
            Pixr* grey = nullptr;
            if (pixrCreateSimple(st, w, h, 8, xdpi << 16, ydpi << 16, 32, &grey) != IPS_OK) break;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    grey->u.body.framedOrigin[static_cast<size_t>(y + 32) * grey->u.body.stride + ((x + 32) ^ 3)] =
                        bits[(static_cast<size_t>(y) * w + x) % n];
            ComponentColour* list = nullptr;
            rc = pixrComponentColours(st, page, grey, p[0] & 1, p[1] & 15, p[2] & 15, &list);
            if (rc != 0 && list) std::abort();
            ColourCluster* clusters = nullptr;
            int32_t count = 0;
            if (rc == 0) rc = pixrGroupComponentColours(st, &list, p[3] & 127, p[4] & 127, 1 + 2 * ((p[0] >> 1) & 3), &clusters, &count);
            if (rc == 0) {
                int32_t listed = 0;
                for (const ColourCluster* c = clusters; c; c = c->next) ++listed;
                if (listed != count || list) std::abort();
            }
            pixrFreeColourClusters(st, &clusters);
            pixrFreeComponentColours(st, &list);
            pixrDestroy(st, &grey);
            break;
        }
        case 4:
            rc = pixrRemoveLongLines(st, page, &out);
            break;
        case 5:
            rc = pixrRemoveLinesBySize(st, page, p[0] * 8, p[1] * 32, p[2], p[3], &out);
            break;
        case 6:
            rc = pixrNonPictureMask(st, page, &out);
            break;
        default:
            // The resolution words as they come, plain integers included.
            page->u.body.xResolution = xdpi << (p[0] & 1 ? 0 : 16);
            page->u.body.yResolution = ydpi << (p[0] & 1 ? 0 : 16);
            rc = pixrComponentInfo(st, page, &out, p[1] & 1);
            if (rc == 0 && (!out || out->u.body.width != w || out->u.body.height != h)) std::abort();
            break;
    }
    if (rc == 0) fuzzreach::mark();
    if (rc == 0 && out && !well_formed(out, w, h)) std::abort();
    if (rc != 0 && out) std::abort();
    pixrDestroy(st, &out);
    pixrDestroy(st, &page);
    ipwDestroyState(&st);
    return 0;
}
