// pixrLogicOp: one raster combined into another by a logic operation, each operation one
// clipped raster operation (the copy first clears what the source does not cover).
#include "pixr_logic.h"

#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <algorithm>

namespace {

constexpr const char* module = "logicops";

constexpr int32_t shallow_depths = PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8;

}  // namespace

extern "C" IPErrorCode pixrLogicOp(IPWState* st, Pixr* first, int32_t op, Pixr* second) {
    if (!first || !second) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    for (Pixr* r : {first, second})
        if (const IPErrorCode rc = pixrValidate(st, r, PIXR_BYTE_ORDER_0, shallow_depths,
                                                PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
            return IPW_FAIL_IN(st, module, rc);
    int32_t d1 = 0, d2 = 0, w1 = 0, h1 = 0, w2 = 0, h2 = 0, n1 = 0, n2 = 0;
    for (const IPErrorCode rc :
         {pixrGetDepth(st, first, &d1), pixrGetDepth(st, second, &d2), pixrGetWidth(st, first, &w1),
          pixrGetHeight(st, first, &h1), pixrGetWidth(st, second, &w2),
          pixrGetHeight(st, second, &h2), pixrGetChannelCount(st, first, &n1),
          pixrGetChannelCount(st, second, &n2)})
        if (rc) return IPW_FAIL_IN(st, module, rc);
    if (d1 != d2) return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    if (n1 != n2) return IPW_FAIL_IN(st, module, IPW_CHANNELS_DIFFER);
    RasterOpCode code = 0;
    switch (op) {
        case LOGIC_OR: code = RASTEROP_OR; break;
        case LOGIC_AND: code = RASTEROP_AND; break;
        case LOGIC_XOR: code = RASTEROP_XOR; break;
        case LOGIC_ANDNOT: code = RASTEROP_NOT_SRC_AND_DST; break;
        case LOGIC_COPY: code = RASTEROP_SRC; break;
        case LOGIC_COPY_NOT: code = RASTEROP_NOT_SRC; break;
        default: return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    }
    if (op == LOGIC_COPY && (w1 < w2 || h1 < h2)) {
        // The copy leaves nothing of the old destination: what the first does not reach
        // is cleared. A strip of no size writes nothing.
        if (w2 > w1)
            if (const IPErrorCode rc =
                    pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, w1, 0, w2 - w1, h2, second))
                return IPW_FAIL_IN(st, module, rc);
        if (h2 > h1)
            if (const IPErrorCode rc =
                    pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, 0, h1, w2, h2 - h1, second))
                return IPW_FAIL_IN(st, module, rc);
    }
    // The raster operation clips only to the framed areas; a second raster smaller than the
    // first would get the rest in its frame, which every kernel relies on being clear.
    if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, first, code, 0, 0, std::min(w1, w2),
                                            std::min(h1, h2), second))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}
