// One-shot grey error diffusion to 1 bit: pixrFloydDither8 and pixrFloydDither4, over the drivers
// of i_floyd; the steps every one-shot diffusion shares (floyd.h); and the inverse colormap of the
// colour diffusion, pixrBuildInverseColormap.
#include "floyd.h"

#include "ipcfloyd.h"
#include "ipfloyddiff.h"
#include "pixr_cfloyd.h"
#include "pixr_floyd.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

namespace {

// Runs a whole diffusion in one call and builds colour lookup tables. The public dither calls only
// choose depths and a kernel; dither_raster does the rest, from validation through the choice of
// area and destination to the kernel call and the clearing of the frame. Results reach the
// caller's pointer only on success, and whatever was allocated on the way is freed on failure.
constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/floyd1";

}  // namespace

namespace convpipe::ip::floyd {

IPErrorCode dither_raster(IPWState* st, const char* module, Pixr* source, const Rect* rect,
                          const std::uint8_t* tone, Pixr** dest, std::int32_t src_depth,
                          std::int32_t dst_depth, Driver driver) {
    if (!source || !tone || !dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    // Any src_depth other than 8 is validated as 4 bits, so the driver passed in has to match.
    const std::int32_t depth_bit = src_depth == 8 ? PIXR_DEPTH_8 : PIXR_DEPTH_4;
    if (const IPErrorCode rc =
            pixrValidate(st, source, PIXR_BYTE_ORDER_0, depth_bit, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& s = source->u.body;
    Rect area{};
    area.width = s.width;
    area.height = s.height;
    // Without a rectangle the whole raster is diffused. The rectangle's position is in image
    // coordinates, not counting the frame.
    if (rect) {
        std::uint8_t inside = 0;
        if (const IPErrorCode rc = rectIsInsidePixr(st, source, rect, &inside))
            return IPW_FAIL_IN(st, module, rc);
        if (!inside) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
        area.x = rect->x;
        area.y = rect->y;
        area.width = rect->width;
        area.height = rect->height;
    }
    if (area.width <= 0 || area.height <= 0) return IPW_FAIL_IN(st, module, IPW_OUT_OF_BOUNDS);
    // Work goes on in a local pointer, so *dest keeps its old value if a later step fails.
    Pixr* out = *dest;
    std::int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc =
            pixrReuseOrCreateSimple(st, area.width, area.height, dst_depth, s.xResolution,
                                    s.yResolution, 32, &out, &gx, &gy, &created))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& d = out->u.body;
    // Source positions count from the framed origin, hence the 32 added to each: x = 10 becomes
    // column 42. The size passed is that of the area, even when a reused destination is smaller.
    IPErrorCode rc = driver(st, s.framedOrigin, s.stride, area.x + 32, area.y + 32, area.width,
                            area.height, tone, d.framedOrigin, d.stride);
    // A smaller reused raster took the full rows and columns into its frame.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    if (rc != IPS_OK) {
        // Only a raster made by this call is destroyed; a reused one still belongs to the caller.
        if (created) pixrDestroy(st, &out);
        return IPW_FAIL_IN(st, module, rc);
    }
    *dest = out;
    return IPS_OK;
}

}  // namespace convpipe::ip::floyd

extern "C" {

IPErrorCode pixrFloydDither8(IPWState* state, Pixr* source, const Rect* rect, const uint8_t* tone,
                             Pixr** dest) {
    return convpipe::ip::floyd::dither_raster(state, module_name, source, rect, tone, dest, 8, 1,
                                              ipFloydDither8);
}

IPErrorCode pixrFloydDither4(IPWState* state, Pixr* source, const Rect* rect, const uint8_t* tone,
                             Pixr** dest) {
    return convpipe::ip::floyd::dither_raster(state, module_name, source, rect, tone, dest, 4, 1,
                                              ipFloydDither4);
}

IPErrorCode pixrBuildInverseColormap(IPWState* state, const PixrColormap* colormap,
                                     int32_t sampling, uint8_t** table) {
    using namespace convpipe::ip;
    if (!colormap || !table) return IPW_FAIL_IN(state, module_name, IPW_NULL_POINTER);
    // A table already present is refused rather than overwritten, which would lose the caller's
    // only pointer to it.
    if (*table) return IPW_FAIL_IN(state, module_name, IPW_EXPECTED_NULL);
    if (colormap->count < 1 || colormap->count > 256 || !colormap->entries)
        return IPW_FAIL_IN(state, module_name, IPS_BAD_PARAMETER);
    // The block is not zeroed, so the chosen builder has to fill it. It is freed on any failure
    // below, and on success the caller owns it.
    state_ptr<uint8_t> made(static_cast<uint8_t*>(state_malloc(state, AllocSet::general, 4096)),
                            StateFree{state, AllocSet::general});
    if (!made) return IPW_FAIL_IN(state, module_name, IPS_NO_MEMORY);
    const IPErrorCode rc =
        sampling == 0
            ? ipFloydPrepareParams(state, colormap->entries, colormap->count, made.get())
            : ipFloydBuildTable16x16(state, colormap->entries, colormap->count, made.get());
    if (rc != IPS_OK) return IPW_FAIL_IN(state, module_name, rc);
    *table = made.release();
    return IPS_OK;
}

}  // extern "C"
