// Grey propagation over three channels that share one distance map: ipGreyPropagate3 and
// its four pass kernels. The passes are those of the one-channel form (i_greyprop.h).
#include "ipgreyprop.h"

#include "i_greyprop.h"
#include "i_utils.h"

#include <cstdint>

namespace {

using convpipe::ip::greyprop::frame_px;
using convpipe::ip::greyprop::Propagator;

// Runs one pass, forward or backward, over three grey planes of the same size and stride and one
// map with MapBits per entry. The four exported kernels are its instances; ipGreyPropagate3 steps
// over the frame and then calls two of them, forward first, on the same map. The pointers must
// already stand on the first image pixel, inside the frame.
template <int MapBits, bool Forward>
IPErrorCode pass3(uint8_t* g0, uint8_t* g1, uint8_t* g2, int32_t width, int32_t height,
                  int32_t grey_stride, void* map, int32_t map_stride) {
    // A zero or negative size counts as success, and no Propagator is built for it.
    if (width < 1 || height < 1) return IPS_OK;
    uint8_t* const greys[3] = {g0, g1, g2};
    const Propagator<MapBits> p(greys, 3, grey_stride, static_cast<std::uint8_t*>(map),
                                map_stride, width, height);
    if (Forward) p.forward();
    else p.backward();
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipGreyPropForward3x8(IPWState*, uint8_t* g0, uint8_t* g1, uint8_t* g2, int32_t width,
                                 int32_t height, int32_t greyStride, uint8_t* map,
                                 int32_t mapStride) {
    return pass3<8, true>(g0, g1, g2, width, height, greyStride, map, mapStride);
}

IPErrorCode ipGreyPropForward3x16(IPWState*, uint8_t* g0, uint8_t* g1, uint8_t* g2,
                                  int32_t width, int32_t height, int32_t greyStride,
                                  uint16_t* map, int32_t mapStride) {
    // The map is typed as 16-bit entries, but mapStride still counts bytes, as pass3 goes back to
    // a byte pointer.
    return pass3<16, true>(g0, g1, g2, width, height, greyStride, map, mapStride);
}

IPErrorCode ipGreyPropBackward3x8(IPWState*, uint8_t* g0, uint8_t* g1, uint8_t* g2,
                                  int32_t width, int32_t height, int32_t greyStride,
                                  uint8_t* map, int32_t mapStride) {
    return pass3<8, false>(g0, g1, g2, width, height, greyStride, map, mapStride);
}

IPErrorCode ipGreyPropBackward3x16(IPWState*, uint8_t* g0, uint8_t* g1, uint8_t* g2,
                                   int32_t width, int32_t height, int32_t greyStride,
                                   uint16_t* map, int32_t mapStride) {
    return pass3<16, false>(g0, g1, g2, width, height, greyStride, map, mapStride);
}

IPErrorCode ipGreyPropagate3(IPWState* state, uint8_t* grey0, uint8_t* grey1, uint8_t* grey2,
                             int32_t width, int32_t height, int32_t greyStride,
                             int32_t greyDepth, void* map, int32_t mapStride, int32_t mapDepth) {
    uint8_t* const greys[3] = {grey0, grey1, grey2};
    // Arguments are checked before any offset is formed from them. Here width and height are those
    // of the image without its frame.
    if (const IPErrorCode rc = convpipe::ip::greyprop::check_framed(
            greys, 3, width, height, greyStride, greyDepth, map, mapStride, mapDepth))
        return IP_FAIL(state, rc);
    if (width == 0 || height == 0) return IPS_OK;
    // A grey pixel is one byte, so the column offset is frame_px itself. The row offset is widened
    // before the multiplication, which keeps a large stride from overflowing 32 bits.
    const std::ptrdiff_t g_off = static_cast<std::ptrdiff_t>(frame_px) * greyStride + frame_px;
    uint8_t* g[3] = {grey0 + g_off, grey1 + g_off, grey2 + g_off};
    // Only the column offset depends on the entry size: one byte per entry at depth 8, two at
    // depth 16.
    auto* m = static_cast<std::uint8_t*>(map) + static_cast<std::ptrdiff_t>(frame_px) * mapStride +
              frame_px * (mapDepth / 8);
    if (mapDepth == 16) {
        auto* m16 = reinterpret_cast<uint16_t*>(m);
        ipGreyPropForward3x16(state, g[0], g[1], g[2], width, height, greyStride, m16, mapStride);
        // The backward pass works on the planes and map as the forward pass left them, so the two
        // calls can't be swapped. Their return codes can be dropped because pass3 returns nothing
        // but IPS_OK.
        ipGreyPropBackward3x16(state, g[0], g[1], g[2], width, height, greyStride, m16, mapStride);
    } else {
        ipGreyPropForward3x8(state, g[0], g[1], g[2], width, height, greyStride, m, mapStride);
        ipGreyPropBackward3x8(state, g[0], g[1], g[2], width, height, greyStride, m, mapStride);
    }
    return IPS_OK;
}

}  // extern "C"
