// Grey propagation by city-block distance, and lowering grey values by a weight map.
// Exports ipGreyPropagate and ipGreyPropWeightRows.
//
// Two passes give exact city-block distances: the forward pass (top to bottom, left to
// right) takes updates from the left and upper neighbours, the backward pass from the
// right and lower ones (i_greyprop.h).
#include "ipgreyprop.h"

#include "i_greyprop.h"
#include "i_utils.h"
#include "i_vecrows.h"
#include "i_vector.h"

#include <cstdint>
#include <cstring>

namespace {

using convpipe::ip::greyprop::frame_px;
using convpipe::ip::greyprop::Propagator;

}  // namespace

extern "C" {

IPErrorCode ipGreyPropagate(IPWState* state, uint8_t* grey, int32_t width, int32_t height,
                            int32_t greyStride, int32_t greyDepth, void* map,
                            int32_t mapStride, int32_t mapDepth) {
    uint8_t* const greys[1] = {grey};
    if (const IPErrorCode rc = convpipe::ip::greyprop::check_framed(
            greys, 1, width, height, greyStride, greyDepth, map, mapStride, mapDepth))
        return IP_FAIL(state, rc);
    if (width == 0 || height == 0) return IPS_OK;
    auto* g = grey + static_cast<std::ptrdiff_t>(frame_px) * greyStride + frame_px;
    auto* m = static_cast<std::uint8_t*>(map) + static_cast<std::ptrdiff_t>(frame_px) * mapStride +
              frame_px * (mapDepth / 8);
    if (mapDepth == 16)
        Propagator<16>(&g, 1, greyStride, m, mapStride, width, height).run();
    else
        Propagator<8>(&g, 1, greyStride, m, mapStride, width, height).run();
    return IPS_OK;
}

IPErrorCode ipGreyPropWeightRows(IPWState* state, uint8_t* grey, int32_t width, int32_t rows,
                                 int32_t greyStride, const uint16_t* map, int32_t mapStride) {
    if (width < 1 || rows < 1) return IPS_OK;
    if (!grey || !map) return IP_FAIL(state, IPS_BAD_PARAMETER);
    const auto* mbytes = reinterpret_cast<const std::uint8_t*>(map);
    // A weight of 0 or 1 has half 0, which keeps h as it is, so every pixel takes the same
    // rule. Whole words go in memory order: grey byte m is pixel m ^ 3, whose entry is
    // 16-bit entry m ^ 2 of the map row.
    const std::int32_t whole = width / 4 * 4;
    const convpipe::ip::VectorUnit unit = convpipe::ip::vector_unit();
    for (std::int32_t y = 0; y < rows; ++y) {
        std::uint8_t* grow = grey + static_cast<std::ptrdiff_t>(y) * greyStride;
        const std::uint8_t* mrow = mbytes + static_cast<std::ptrdiff_t>(y) * mapStride;
        const auto lower = [](unsigned h, unsigned g) {
            const unsigned half = h / 2u, cut = g / 2u;
            return static_cast<std::uint8_t>(half < cut ? half : h - cut);
        };
        const std::int32_t done = 32 * convpipe::ip::weight_lower8_words(grow, mrow, whole / 32, unit);
        for (std::int32_t m = done; m < whole; ++m) {
            std::uint16_t g;
            std::memcpy(&g, mrow + 2 * (m ^ 2), sizeof g);
            grow[m] = lower(grow[m], g);
        }
        for (std::int32_t x = whole; x < width; ++x) {
            std::uint16_t g;
            std::memcpy(&g, mrow + ((2 * x) ^ 2), sizeof g);
            grow[x ^ 3] = lower(grow[x ^ 3], g);
        }
    }
    return IPS_OK;
}

}  // extern "C"
