// pixrCCHistogram: per grey level, the number of horizontal runs at or below (or at or
// above) the level. Each row is followed once; only its turns touch the bins, as +1 or -1
// at the level beside the extremum reached, and running sums then give the counts.
#include "pixr_runstats.h"

#include "ipshared/i_utils.h"
#include "ipshared/i_vecrows.h"
#include "ipshared/i_vector.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr const char* module = "cchisto";

// The row's pixels on the 8-bit scale; a 4-bit pixel is its value times 16.
template <int Depth>
struct RowReader {
    const std::uint32_t* words;
    int value(std::int32_t x) const {
        if (Depth == 8) return static_cast<int>((words[x >> 2] >> (24 - 8 * (x & 3))) & 0xFFu);
        return static_cast<int>(((words[x >> 3] >> (28 - 4 * (x & 7))) & 0xFu) << 4);
    }
};

// Runs at or above the level: a peak ends the runs of the levels above it, a valley
// starts new runs there. Runs at or below are the same on the levels turned over
// (255 - v), a bin i there being bin 255 - i here.
//
// A noisy row turns at random, so the walk takes no branch: each pixel writes a turn
// entry (bin, sign) that only counts when the pixel turns, and the bins take the turns
// of a stretch of pixels after it. Each pixel waits on the one before it, so several
// rows are walked side by side.

// Bins -1 to 256 of four partial counts.
using Tables = std::int32_t[4][258];

template <bool Up, int Depth, int Rows>
void count_rows(const RowReader<Depth>* r, std::int32_t width, Tables& t) {
    // A stretch of pixels makes at most one turn each.
    constexpr std::int32_t stretch = 256;
    const auto key = [](int v) { return Up ? v : 255 - v; };
    // Bin b + 1 as 2 (b + 1) + sign bit: b runs from -1 (levels below) to 256 (above).
    const auto entry = [](int f, unsigned rising) {
        const int bin = Up ? f + 1 : 254 - f;
        return static_cast<std::uint32_t>(bin + 1) * 2 + rising;
    };
    std::uint32_t turns[Rows][stretch];
    int f[Rows];
    unsigned rising[Rows];
    for (int j = 0; j < Rows; ++j) f[j] = key(r[j].value(0)), rising[j] = 1;
    for (std::int32_t from = 0; from < width; from += stretch) {
        const std::int32_t to = std::min(width, from + stretch);
        std::int32_t k[Rows] = {};
        for (std::int32_t i = from; i < to; ++i) {
#pragma GCC unroll 4
            for (int j = 0; j < Rows; ++j) {
                const int g = key(r[j].value(i));
                const unsigned gt = g > f[j], lt = g < f[j];
                // Rising, a lower pixel ends the runs above f (-1); falling, a higher one
                // starts them (+1). Otherwise the pixel follows the extreme, or equals it.
                const unsigned turn = gt ^ (rising[j] & (lt ^ gt));
                const unsigned follow = lt ^ (rising[j] & (gt ^ lt));
                turns[j][k[j]] = entry(f[j], rising[j]);
                k[j] += static_cast<std::int32_t>(turn);
                f[j] ^= (f[j] ^ g) & -static_cast<int>(follow);
                rising[j] ^= turn;
            }
        }
        // Turns in a row often reach one bin; spread over four tables, one count no
        // longer waits on the store of the one before.
        for (int j = 0; j < Rows; ++j)
            for (std::int32_t n = 0; n < k[j]; ++n)
                t[n & 3][turns[j][n] >> 1] += 1 - 2 * static_cast<std::int32_t>(turns[j][n] & 1);
    }
    for (int j = 0; j < Rows; ++j)
        if (rising[j]) --t[0][entry(f[j], 1) >> 1];
}

template <bool Up, int Depth>
void count_all(const unsigned char* origin, std::ptrdiff_t stride, std::int32_t width,
               std::int32_t height, std::int32_t* bins) {
    constexpr int rows = 2;
    Tables part = {};
    const auto reader = [&](std::int32_t y) {
        return RowReader<Depth>{reinterpret_cast<const std::uint32_t*>(origin + y * stride)};
    };
    std::int32_t y = 0;
    // Sixteen 8-bit rows at a time in vector lanes, where the unit has them.
    if (Depth == 8) {
        const convpipe::ip::VectorUnit unit = convpipe::ip::vector_unit();
        for (; y + 16 <= height; y += 16)
            if (!convpipe::ip::cc_turns8_rows16(origin + y * stride, stride, width, Up, bins, unit)) break;
    }
    for (; y + rows <= height; y += rows) {
        const RowReader<Depth> r[rows] = {reader(y), reader(y + 1)};
        count_rows<Up, Depth, rows>(r, width, part);
    }
    for (; y < height; ++y) {
        const RowReader<Depth> r = reader(y);
        count_rows<Up, Depth, 1>(&r, width, part);
    }
    for (int b = 0; b < 258; ++b) bins[b - 1] += part[0][b] + part[1][b] + part[2][b] + part[3][b];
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
        if (b.depth == 8) {
            if (direction) count_all<true, 8>(origin, b.stride, b.width, b.height, bins);
            else count_all<false, 8>(origin, b.stride, b.width, b.height, bins);
        } else {
            if (direction) count_all<true, 4>(origin, b.stride, b.width, b.height, bins);
            else count_all<false, 4>(origin, b.stride, b.width, b.height, bins);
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
