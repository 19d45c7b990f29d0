// Both banded binarizers on fuzzed band sequences: the page size, resolution, depth, mode
// word or scale selector, flags and every band's height come from the input, and some
// bands are of the wrong width or too high. Every call must answer 0 or a defined code;
// after a failed band every later call gives its code, the end call frees the state, and
// nothing leaks.
//
// Input: the binarizer (byte: even adaptive, odd halftone), width - 1 and height - 1
// (one byte each, times 3), dots per inch (16-bit little-endian), the mode word (32-bit
// little-endian; the halftone binarizer takes its low byte as the selector, bit 8 as
// 4-bit depth and bits 9-11 as the halftone, diffusion and cleaning flags), the band count
// (byte, cut to 12), one byte a band (its height - 1 times 2; 255 a band one pixel too
// wide), then pixels, repeated to fill the page.
// Seeds: seeds/binbands, written by make_binbands_seeds.py.
#include "pixr.h"
#include "pixr_binarize_bands.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>

#include "fuzz_reach.h"
#include "raster_state.h"

namespace {

bool fits(const Pixr* out, int64_t w, int64_t h) {
    return out && out->channelCount == 1 && out->u.body.depth == 1 && out->u.body.frame == 32 &&
           out->u.body.width == w && out->u.body.height == h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12 || size > 200 * 1024) return 0;
    const bool halftone = data[0] & 1;
    const int32_t w = 1 + data[1] * 3, h = 1 + data[2] * 3;
    const int32_t dpi = data[3] | data[4] << 8;
    const int32_t mode = static_cast<int32_t>(uint32_t(data[5]) | uint32_t(data[6]) << 8 | uint32_t(data[7]) << 16 |
                                              uint32_t(data[8]) << 24);
    const int count = std::min<int>(data[9], 12);
    if (size < size_t(10 + count + 1)) return 0;
    const uint8_t* heights = data + 10;
    const uint8_t* px = data + 10 + count;
    const size_t n = size - 10 - size_t(count);
    const int32_t depth = halftone && (mode & 0x100) ? 4 : 8;
    IPWState* st = fuzzraster::new_state();
    if (st == nullptr) return 0;
    uint8_t tone[256];
    std::iota(tone, tone + 256, uint8_t{0});
    if (depth == 4)
        for (int i = 0; i < 16; ++i) tone[i] = static_cast<uint8_t>(i * 17);
    Pixr* out = nullptr;
    BinarizeBandState* ab = nullptr;
    HalftoneBandState* hb = nullptr;
    const int32_t selector = mode & 0xFF;
    const IPErrorCode brc =
        halftone ? pixrHalftoneBandsBegin(st, w, h, depth, dpi << 16, selector, tone, mode >> 9 & 1, mode >> 10 & 1,
                                          mode >> 11 & 1, &out, &hb)
                 : pixrBinarizeBandsBegin(st, w, h, 8, dpi << 16, mode, 32, &out, &ab);
    if (brc != IPS_OK) {
        if (out || ab || hb) std::abort();
        ipwDestroyState(&st);
        return 0;
    }
    IPErrorCode failed = 0;
    size_t k = 0;
    for (int i = 0; i < count; ++i) {
        const bool wrong = heights[i] == 255;
        const int32_t rows = 1 + (heights[i] & 0xFE) * 2;
        Pixr* band = nullptr;
        if (pixrCreateSimple(st, w + wrong, rows, depth, dpi << 16, dpi << 16, 32, &band) != IPS_OK) break;
        PixrBody& b = band->u.body;
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < b.width; ++x, ++k) {
                const unsigned v = px[k % n] >> (8 - depth);
                uint8_t* row = b.framedOrigin + size_t(y + 32) * size_t(b.stride);
                if (depth == 8) {
                    row[size_t((x + 32) ^ 3)] = uint8_t(v);
                } else {
                    // Two pixels a byte, the first in the high nibble, bytes in word order.
                    uint8_t& byte = row[size_t(((x + 32) / 2) ^ 3)];
                    byte = x % 2 ? uint8_t((byte & 0xF0) | v) : uint8_t((byte & 0x0F) | v << 4);
                }
            }
        Rect r{};
        const IPErrorCode rc = halftone ? pixrHalftoneBand(st, hb, band) : pixrBinarizeBand(st, ab, band, &r);
        pixrDestroy(st, &band);
        if (failed && rc != failed) std::abort();
        if (rc == IPS_OK) {
            fuzzreach::mark();
            if (!halftone && (r.x != 0 || r.height < 0)) std::abort();
        } else {
            failed = rc;
        }
    }
    const IPErrorCode erc = halftone ? pixrHalftoneBandsEnd(st, &hb) : pixrBinarizeBandsEnd(st, &ab);
    if (ab || hb) std::abort();
    if (failed && erc != failed) std::abort();
    const int32_t sel = halftone ? selector : (mode & 0x4000 ? mode & 0x3FFF : mode);
    const int64_t ow = sel == 1 ? int64_t{w} * 3 / 2 : sel == 2 ? int64_t{w} * 2 : w;
    const int64_t oh = sel == 1 ? int64_t{h} * 3 / 2 : sel == 2 ? int64_t{h} * 2 : h;
    if (!fits(out, ow, oh)) std::abort();
    pixrDestroy(st, &out);
    ipwDestroyState(&st);
    return 0;
}
