// pixrCCHistogram: per grey level, the number of horizontal runs at or below (or at or
// above) the level. Each row is followed once; only its turns touch the bins, as +1 or -1
// at the level beside the extremum reached, and running sums then give the counts.
#include "pixr_runstats.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

constexpr const char* module = "cchisto";

// The row's pixels on the 8-bit scale; a 4-bit pixel is its value times 16.
struct RowReader {
    const std::uint32_t* words;
    int depth;
    int value(std::int32_t x) const {
        if (depth == 8) return static_cast<int>((words[x >> 2] >> (24 - 8 * (x & 3))) & 0xFFu);
        return static_cast<int>(((words[x >> 3] >> (28 - 4 * (x & 7))) & 0xFu) << 4);
    }
};

// Runs at or above the level: a peak ends the runs of the levels above it, a valley
// starts new runs there.
void count_row_up(const RowReader& r, std::int32_t width, std::int32_t* bins) {
    int f = r.value(0);
    bool rising = true;
    for (std::int32_t i = 0; i < width; ++i) {
        const int g = r.value(i);
        if (g > f) {
            if (rising) f = g;
            else { ++bins[f + 1]; rising = true; }
        } else if (g < f) {
            if (rising) { --bins[f + 1]; rising = false; }
            else f = g;
        }
    }
    if (rising) --bins[f + 1];
}

void count_row_down(const RowReader& r, std::int32_t width, std::int32_t* bins) {
    int f = r.value(0);
    bool rising = false;
    for (std::int32_t i = 0; i < width; ++i) {
        const int g = r.value(i);
        if (g < f) {
            if (!rising) f = g;
            else { ++bins[f - 1]; rising = false; }
        } else if (g > f) {
            if (rising) f = g;
            else { --bins[f - 1]; rising = true; }
        }
    }
    if (!rising) --bins[f - 1];
}

}  // namespace

extern "C" IPErrorCode pixrCCHistogram(IPWState* st, Pixr* raster, int32_t direction,
                                       int32_t raw, Histo** histogram) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                            PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    if (!histogram) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (Histo* h = *histogram) {
        // The counting writes bins -1 and 256 as scratch, so a guard bin is needed.
        if (h->minimum != 0 || h->maximum != 255 || h->valueBins - h->bins < 1)
            return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    }
    Pixr* c = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &c))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& b = c->u.body;
    Histo* made = nullptr;
    Histo* h = *histogram;
    if (h) {
        if (const IPErrorCode rc = histoClear(st, h)) return IPW_FAIL_IN(st, module, rc);
    } else {
        if (const IPErrorCode rc = histoCreateZeroed(st, 0, 255, 1, &made))
            return IPW_FAIL_IN(st, module, rc);
        h = made;
    }
    std::int32_t* bins = h->valueBins;
    const unsigned char* origin = b.framedOrigin + 32 * static_cast<std::ptrdiff_t>(b.stride) +
                                  32 * b.depth / 8;
    if (b.width > 0) {
        if (direction) bins[0] = b.height;
        else bins[255] = b.height;
        for (std::int32_t y = 0; y < b.height; ++y) {
            const RowReader r{reinterpret_cast<const std::uint32_t*>(
                                  origin + static_cast<std::ptrdiff_t>(y) * b.stride),
                              b.depth};
            if (direction) count_row_up(r, b.width, bins);
            else count_row_down(r, b.width, bins);
        }
    }
    if (!raw) {
        if (direction)
            for (int t = 1; t <= 255; ++t) bins[t] += bins[t - 1];
        else
            for (int t = 254; t >= 0; --t) bins[t] += bins[t + 1];
    }
    if (made) *histogram = made;
    return IPS_OK;
}
