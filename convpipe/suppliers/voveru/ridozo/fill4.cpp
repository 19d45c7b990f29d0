// pixrForEachComponent: every component of a 1-bit raster, with its runs, handed to a
// caller's callback.
#include "pixr_components.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {
// Validates the raster, takes its reference channel and leaves the walk to ccFindComponents. Size
// limits, connectivity, callback and client data are passed on without checks here.
constexpr const char* module = "fill4";
constexpr int32_t frame = 32;
}  // namespace

extern "C" IPErrorCode pixrForEachComponent(IPWState* st, Pixr* raster, int32_t minWidth,
                                            int32_t minHeight, int32_t connectivity,
                                            void* clientData, CCComponentFn callback,
                                            int* callbackResult) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    Pixr* c = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &c))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& b = c->u.body;
    // Positions are counted from the frame's corner, so image pixel (0, 0) is (32, 32) to the
    // walker. A callback that wants image coordinates has to subtract 32, as pixrAddComponentBox
    // does.
    if (const IPErrorCode rc = ccFindComponents(
            st, reinterpret_cast<const uint32_t*>(b.framedOrigin), b.stride, frame, frame, b.width,
            b.height, minWidth, minHeight, connectivity, clientData, callback, callbackResult))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}
