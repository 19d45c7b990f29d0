// Picture extraction on fuzzed pages, resolutions and settings: the enclosed text-region
// mask (into a fresh mask or over a supplied one), the halftone pictures of a 1-bit page,
// and the crops and regions of a grey page at fuzzed thresholds. Each call must answer 0
// with outputs that fit the page, or a code, and leak nothing.
//
// Input: width - 1 and height - 1 (16-bit little-endian each, cut to 511), x and y dots
// per inch (one byte each, times 2), the operation (one byte, mod 4: 0 the mask, 1 the
// halftone pictures, 2 the grey crops, 3 the grey regions), four parameter bytes, then
// the page: for operations 0 and 1 its bits, most significant first, row by row; for 2
// and 3 one grey byte a pixel; repeated to fill the page.
//   mask:      bit 0 of p0 the resolutions as plain integers; bits 0 and 1 of p1 a supplied
//              mask, one column narrower
//   halftone:  p0 bits 0-1 the factor (1, 2, 4, 3), p1 the line size (0-15), p2 the rank
//              (0-7), p3 bits 0-3 and 4-7 the minimum width and height (times 4)
//   grey:      p0 and p1 the two thresholds, p2 bits 0-1 the factor and 4-7 the line size,
//              p3 bits 0-1 the rank - 1, bits 2-4 the smoothing (0-7), bits 5-7 the minimum
//              sizes (times 8)
// Seeds: seeds/pictures, written by make_pictures_seeds.py (tiles of the sample scans).
#include "pixr.h"
#include "pixr_pictures.h"
#include "pixr_regionmask.h"

#include <cstdint>
#include <cstdlib>

#include "bilevel_page.h"
#include "fuzz_reach.h"

namespace {

constexpr int32_t factors[4] = {1, 2, 4, 3};

// Crops inside the page, each raster of its box's size; the array null exactly when empty.
void check_crops(const PictureCrop* a, int32_t n, int32_t w, int32_t h) {
    if ((a == nullptr) != (n == 0) || n < 0) std::abort();
    for (int32_t i = 0; i < n; ++i) {
        const Pixr* r = a[i].raster;
        if (!r || a[i].x < 0 || a[i].y < 0 || r->u.body.width < 1 || r->u.body.height < 1 ||
            a[i].x + r->u.body.width > w || a[i].y + r->u.body.height > h)
            std::abort();
    }
}

Pixr* grey_page(IPWState* st, int32_t w, int32_t h, int32_t xdpi, int32_t ydpi, const uint8_t* bytes, size_t n) {
    Pixr* page = nullptr;
    if (pixrCreateSimple(st, w, h, 8, xdpi << 16, ydpi << 16, 32, &page) != IPS_OK) return nullptr;
    PixrBody& b = page->u.body;
    size_t k = 0;
    for (int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(b.framedOrigin + static_cast<size_t>(y + 32) * b.stride) + 8;
        for (int32_t x = 0; x < w; ++x, ++k)
            row[x / 4] |= uint32_t{bytes[k % n]} << (24 - 8 * (x % 4));
    }
    return page;
}

IPErrorCode run_mask(IPWState* st, Pixr* page, const uint8_t* p, int32_t w, int32_t h) {
    Pixr* out = nullptr;
    IPErrorCode rc = 0;
    if (p[1] & 1) rc = pixrCreateSimple(st, w - (p[1] & 2 ? 1 : 0), h, 1, 300 << 16, 300 << 16, 32, &out);
    if (rc == 0) {
        const bool narrower = (p[1] & 3) == 3 && w > 1;
        rc = pixrComponentMask(st, page, &out);
        if (rc == 0 && (!out || out->u.body.width != w || out->u.body.height != h)) std::abort();
        if (narrower && rc != IPS_BAD_PARAMETER) std::abort();
    }
    pixrDestroy(st, &out);
    return rc;
}

IPErrorCode run_halftones(IPWState* st, Pixr* page, const uint8_t* p, int32_t w, int32_t h) {
    PictureCrop* a = nullptr;
    int32_t n = 0;
    const IPErrorCode rc = pixrExtractHalftones(st, page, factors[p[0] & 3], p[1] & 15, p[2] & 7, (p[3] & 15) * 4,
                                                (p[3] >> 4) * 4, &a, &n);
    if (rc == 0) check_crops(a, n, w, h);
    else if (a) std::abort();
    pixrFreePictureCrops(st, &a, n);
    return rc;
}

IPErrorCode run_grey(IPWState* st, Pixr* page, const uint8_t* p, int32_t w, int32_t h, bool crops) {
    const int32_t f = factors[p[2] & 3], line = p[2] >> 4, rank = 1 + (p[3] & 3), smoothing = (p[3] >> 2) & 7;
    const int32_t min = (p[3] >> 5) * 8;
    if (crops) {
        PictureCrop* a = nullptr;
        int32_t n = 0;
        const IPErrorCode rc = pixrExtractPicturesGrey(st, page, p[0], p[1], f, line, rank, min, min, smoothing, &a, &n);
        if (rc == 0) check_crops(a, n, w, h);
        else if (a) std::abort();
        pixrFreePictureCrops(st, &a, n);
        return rc;
    }
    Rect* regions = nullptr;
    Pixr* mask = nullptr;
    const IPErrorCode rc = pixrPictureRegions(st, page, p[0], p[1], f, line, rank, min, min, smoothing, &regions, &mask);
    if (rc == 0 && mask && (mask->u.body.width != w || mask->u.body.height != h)) std::abort();
    if (rc != 0 && (mask || regions)) std::abort();
    if (smoothing > 4 && rc != IPW_OUT_OF_BOUNDS) std::abort();
    rectListDestroy(st, &regions);
    pixrDestroy(st, &mask);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12 || size > 512 * 512 + 11) return 0;
    const int32_t w = 1 + ((data[0] | data[1] << 8) & 511), h = 1 + ((data[2] | data[3] << 8) & 511);
    const int32_t xdpi = data[4] * 2, ydpi = data[5] * 2;
    const int op = data[6] & 3;
    const uint8_t* p = data + 7;
    const uint8_t* bits = data + 11;
    const size_t n = size - 11;
    IPWState* st = fuzzpage::new_state();
    if (st == nullptr) return 0;
    Pixr* page = op < 2 ? fuzzpage::new_page(st, w, h, xdpi, ydpi, bits, n) : grey_page(st, w, h, xdpi, ydpi, bits, n);
    if (page == nullptr) {
        ipwDestroyState(&st);
        return 0;
    }
    // The resolution words as they come, plain integers included.
    if (op == 0 && (p[0] & 1)) page->u.body.xResolution = xdpi, page->u.body.yResolution = ydpi;
    IPErrorCode rc = 0;
    switch (op) {
        case 0: rc = run_mask(st, page, p, w, h); break;
        case 1: rc = run_halftones(st, page, p, w, h); break;
        default: rc = run_grey(st, page, p, w, h, op == 2); break;
    }
    if (rc == 0) fuzzreach::mark();
    pixrDestroy(st, &page);
    ipwDestroyState(&st);
    return 0;
}
