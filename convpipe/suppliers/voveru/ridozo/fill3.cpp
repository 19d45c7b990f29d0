// Fills from the border: the background of a 1-bit raster that a 4-connected path links
// to chosen image edges is set, leaving the holes clear. The fill runs with the source's
// background as its mask, read inverted by the pass kernels, so the source is never
// written (unless it is the output).
#include "pixr_seedfill.h"

#include "pixr_logic.h"
#include "pixr_ops.h"

#include "ipshared/i_seedfill.h"
#include "ipshared/i_utils.h"
#include "pixr_holder.h"

#include <cstdint>

namespace {

using convpipe::ip::RasterHolder;

constexpr const char* module = "fill3";
constexpr int32_t frame = 32;
enum : int32_t { edge_left = 1, edge_right = 2, edge_top = 4, edge_bottom = 8 };

IPErrorCode check_1bit(IPWState* st, Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
}

IPErrorCode fill(IPWState* st, Pixr* source, int32_t pass_limit, int32_t edges, Pixr** out) {
    if (const IPErrorCode rc = check_1bit(st, source)) return rc;
    if ((edges & 15) == 0) return IPS_BAD_PARAMETER;
    if (!out) return IPW_NULL_POINTER;
    if (*out)
        if (const IPErrorCode rc = check_1bit(st, *out)) return rc;
    if (pass_limit < 1) return IPS_BAD_PARAMETER;
    Pixr* src = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, source, &src)) return rc;
    const PixrBody& s = src->u.body;
    // With no output given, the work raster becomes the output: the source is ORed into
    // it at the end, which spares a raster and a copy of the page.
    Pixr* dst = nullptr;
    if (*out) {
        if (const IPErrorCode rc = pixrGetReferenceChannel(st, *out, &dst)) return rc;
        if (dst->u.body.width != s.width || dst->u.body.height != s.height)
            return IPW_DIMENSIONS_DIFFER;
    }
    RasterHolder work{st};
    if (const IPErrorCode rc = pixrCreateSimple(st, s.width, s.height, 1, s.xResolution,
                                                s.yResolution, frame, &work.r))
        return rc;
    const uint8_t set[1] = {1};
    const Rect sides[] = {
        {nullptr, nullptr, 0, 0, s.width, 1, {}},             // top
        {nullptr, nullptr, 0, s.height - 1, s.width, 1, {}},  // bottom
        {nullptr, nullptr, 0, 0, 1, s.height, {}},            // left
        {nullptr, nullptr, s.width - 1, 0, 1, s.height, {}},  // right
    };
    const int32_t side_bits[] = {edge_top, edge_bottom, edge_left, edge_right};
    for (int i = 0; i < 4; ++i)
        if (edges & side_bits[i])
            if (const IPErrorCode rc = pixrFillRect(st, work.r, &sides[i], set)) return rc;
    PixrBody& w = work.r->u.body;
    auto* ww = reinterpret_cast<uint32_t*>(w.framedOrigin);
    const auto* sw = reinterpret_cast<const uint32_t*>(s.framedOrigin);
    int32_t changed = 0;
    int32_t passes = 0;
    do {
        if (const IPErrorCode rc = convpipe::ip::seedfill::fill4_inverted_mask(
                ww, ww, sw, w.stride, w.stride, s.stride, s.width + 2 * frame,
                s.height + 2 * frame, passes == 0, &changed))
            return rc;
    } while (++passes < pass_limit && changed > 0);
    if (!dst) {
        if (const IPErrorCode rc = pixrLogicOp(st, src, LOGIC_OR, work.r)) return rc;
        *out = work.r;
        work.r = nullptr;
        return IPS_OK;
    }
    if (dst != src)
        if (const IPErrorCode rc = pixrLogicOp(st, src, LOGIC_COPY, dst)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, work.r, LOGIC_OR, dst)) return rc;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrFillFromBorder(IPWState* st, Pixr* source, int32_t passLimit, Pixr** out) {
    if (const IPErrorCode rc = fill(st, source, passLimit, 15, out)) return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrFillFromEdges(IPWState* st, Pixr* source, int32_t passLimit, int32_t edgeSet,
                              Pixr** out) {
    if (const IPErrorCode rc = fill(st, source, passLimit, edgeSet, out))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // extern "C"
