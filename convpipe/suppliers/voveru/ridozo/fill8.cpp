// Grey propagation: the pixels that a 1-bit mask selects take the value of the nearest
// unselected pixel, carried along by a two-pass city-block distance transform; and the
// darkening by distance that the binarizer's threshold map uses.
#include "pixr_seedfill.h"

#include "ipgreyprop.h"
#include "pixr_depth.h"

#include "ipshared/i_utils.h"
#include "pixr_holder.h"

#include <cstdint>

namespace {

using convpipe::ip::RasterHolder;

// Fills masked areas of an 8-bit image in place and can then darken the image by distance. Both
// entry points validate the rasters and run propagate, which turns the mask into a distance map
// and passes it to the kernels with the image. The darkening call reads the finished map as
// weights, so it has to follow the propagation. Helpers return bare codes, which the entry points
// report under this module name.
constexpr const char* module = "fill8";
constexpr int32_t frame = 32;

// A one-channel raster holds its pixels itself; otherwise the body is that of channel c.
PixrBody& body(Pixr* r, int c) { return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body; }

IPErrorCode check(IPWState* st, Pixr* mask, Pixr* image) {
    if (!image || !mask) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = pixrValidate(st, image, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return rc;
    return pixrValidate(st, mask, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_GENERAL_CHANNELS,
                        PIXR_FRAME_32);
}

// Builds the distance map (0 known, the maximum to fill) and runs both passes on every
// channel; the map is left in *map for the caller.
IPErrorCode propagate(IPWState* st, Pixr* mask, int32_t polarity, int32_t map_depth,
                      Pixr* image, RasterHolder& map) {
    Pixr* m = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, mask, &m)) return rc;
    const PixrBody& ib = body(image, 0);
    // The kernels walk the map with the image's width and height, so a smaller mask would be
    // overrun.
    if (m->u.body.width != ib.width || m->u.body.height != ib.height) return IPW_DIMENSIONS_DIFFER;
    // Polarity 0 fills the set pixels: they become the map's maximum.
    const int32_t flag = polarity ? 1 : 0;
    if (const IPErrorCode rc = map_depth == 8 ? pixrDepth1To8(st, m, flag, &map.r)
                                              : pixrDepth1To16(st, m, flag, &map.r))
        return rc;
    PixrBody& mb = map.r->u.body;
    // The three planes go through in one call because the passes rewrite the map: a second run
    // would start from finished distances instead of 0 and the maximum.
    if (image->channelCount == 3)
        return ipGreyPropagate3(st, body(image, 0).framedOrigin, body(image, 1).framedOrigin,
                                body(image, 2).framedOrigin, ib.width, ib.height, ib.stride, 8,
                                mb.framedOrigin, mb.stride, map_depth);
    return ipGreyPropagate(st, body(image, 0).framedOrigin, ib.width, ib.height, ib.stride, 8,
                           mb.framedOrigin, mb.stride, map_depth);
}

}  // namespace

extern "C" {

IPErrorCode pixrGreyPropagate(IPWState* st, Pixr* mask, int32_t polarity, int32_t mapMaximum,
                              Pixr* image) {
    if (!image || !mask) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    // The maximum selects the map depth, 255 for 8 bits and 65535 for 16. An 8-bit map cannot tell
    // distances above 255 apart.
    if (mapMaximum != 255 && mapMaximum != 65535) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    if (const IPErrorCode rc = check(st, mask, image)) return IPW_FAIL_IN(st, module, rc);
    RasterHolder map{st};
    if (const IPErrorCode rc = propagate(st, mask, polarity, mapMaximum == 255 ? 8 : 16, image, map))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrGreyPropagateDarken(IPWState* st, Pixr* mask, int32_t polarity, Pixr* image) {
    if (const IPErrorCode rc = check(st, mask, image)) return IPW_FAIL_IN(st, module, rc);
    Pixr* m = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, mask, &m)) return IPW_FAIL_IN(st, module, rc);
    if (m->u.body.width != body(image, 0).width || m->u.body.height != body(image, 0).height)
        return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    // Refused before propagate runs, so a colour image is left untouched.
    if (image->channelCount != 1) return IPW_FAIL_IN(st, module, PIXR_BAD_CHANNELS);
    RasterHolder map{st};
    // Depth 16 is fixed because the weighting below reads the map as uint16_t.
    if (const IPErrorCode rc = propagate(st, mask, polarity, 16, image, map))
        return IPW_FAIL_IN(st, module, rc);
    PixrBody& ib = image->u.body;
    const PixrBody& mb = map.r->u.body;
    // Both pointers skip the frame to the first real pixel: 32 rows, then 32 pixels, which take 32
    // bytes in the image but 64 in the 16-bit map.
    if (const IPErrorCode rc = ipGreyPropWeightRows(
            st, ib.framedOrigin + frame * static_cast<std::ptrdiff_t>(ib.stride) + frame,
            ib.width, ib.height, ib.stride,
            reinterpret_cast<const uint16_t*>(mb.framedOrigin +
                                              frame * static_cast<std::ptrdiff_t>(mb.stride) +
                                              2 * frame),
            mb.stride))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // extern "C"
