// The adaptive binarizer on any grey page: sizes up to 320 x 320, every resolution band,
// modes and ceilings. It must answer 0 with a 1-bit raster of the size its selector
// asks, or a defined code with no raster, and leak nothing.
//
// Input: width - 1, height - 1 (one byte each, times 1.25), x and y resolution (16-bit
// little-endian dots per inch each), mode (16-bit little-endian: bit 14 and the selector
// in the low bits), ceiling (signed byte), then pixels, repeated to fill the page.
#include "pixr.h"
#include "pixr_binarize.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_reach.h"
#include "raster_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10 || size > 200 * 1024) return 0;
    const int32_t w = 1 + data[0] * 5 / 4, h = 1 + data[1] * 5 / 4;
    const int32_t xdpi = data[2] | data[3] << 8, ydpi = data[4] | data[5] << 8;
    const int32_t mode = static_cast<int16_t>(data[6] | data[7] << 8);
    const int32_t ceiling = static_cast<int8_t>(data[8]);
    const uint8_t* px = data + 9;
    const size_t n = size - 9;
    IPWState* st = fuzzraster::new_state();
    if (st == nullptr) return 0;
    Pixr* src = nullptr;
    if (pixrCreateSimple(st, w, h, 8, xdpi << 16, ydpi << 16, 32, &src) != IPS_OK) {
        ipwDestroyState(&st);
        return 0;
    }
    PixrBody& b = src->u.body;
    size_t k = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x, ++k)
            b.framedOrigin[static_cast<size_t>(y + 32) * b.stride + ((x + 32) ^ 3)] = px[k % n];
    Pixr* out = nullptr;
    const IPErrorCode rc = pixrBinarize(st, src, mode, ceiling, &out);
    if (rc == IPS_OK) {
        fuzzreach::mark();
        if (!out || out->u.body.depth != 1 || out->u.body.frame != 32) std::abort();
        const int32_t selector = mode & 0x4000 ? mode & 0x3FFF : mode;
        if (selector == 0 && (out->u.body.width != w || out->u.body.height != h)) std::abort();
    } else if (out) {
        std::abort();
    }
    pixrDestroy(st, &out);
    pixrDestroy(st, &src);
    ipwDestroyState(&st);
    return 0;
}
