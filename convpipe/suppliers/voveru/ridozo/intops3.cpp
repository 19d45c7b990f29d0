// Grey arithmetic wrappers: operand checks, the output raster and the kernel driver of each
// two-raster operation, equality and the grey range.
#include "pixr_greyarith.h"

#include "pixr_ops.h"
#include "rescale1.h"

#include "ipshared/i_utils.h"

#include <cstdlib>
#include <cstring>

using convpipe::ip::channel_of;

namespace {

constexpr const char* module = "intops3";

constexpr int32_t all_depths = PIXR_GENERAL_DEPTHS;
constexpr int32_t shallow = PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8;
constexpr int32_t four_eight = PIXR_DEPTH_4 | PIXR_DEPTH_8;

using Driver = IPErrorCode (*)(IPWState*, const void*, int32_t, const void*, int32_t, void*, int32_t, int32_t,
                               int32_t, int32_t);

// What binary demands of one operation's operands. one_bit_out does more than set the output depth
// to 1: it also selects ipCompareGrayWeighted in place of the driver and turns on the weight test.
struct Op {
    int32_t depths_a, depths_b;
    bool check_resolution, equal_size, one_bit_out;
};

// Both axes must agree to within 65536 raw units, the limit included: a difference of 65536 passes
// and 65537 fails. The subtraction is done in 64 bits so that distant values cannot overflow.
bool within_dpi(const PixrBody& a, const PixrBody& b) {
    return std::abs(int64_t{a.xResolution} - b.xResolution) <= 65536 &&
           std::abs(int64_t{a.yResolution} - b.yResolution) <= 65536;
}

// Common path of the two-raster operations: check the operands, settle the size, get an output
// raster, run the kernel, clear the margin and hand the result over. wa and wb matter only when
// one_bit_out is set.
IPErrorCode binary(IPWState* st, Pixr* a, Pixr* b, Pixr** dest, const Op& op, Driver driver, uint32_t wa = 0,
                   uint32_t wb = 0) {
    if (!a || !b || !dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, a, PIXR_BYTE_ORDER_0, op.depths_a, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = pixrValidate(st, b, PIXR_BYTE_ORDER_0, op.depths_b, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& x = a->u.body;
    const PixrBody& y = b->u.body;
    // The depth masks are tested for each operand alone, so a 4-bit and an 8-bit raster can both
    // pass them; this is the test that refuses the pair.
    if (x.depth != y.depth) return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    if (op.equal_size && (x.width != y.width || x.height != y.height))
        return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    if (op.check_resolution && !within_dpi(x, y)) return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    // Weights are refused when both are zero or when the smaller is 65536 or more. 70000 with 3
    // passes, since the smaller is 3; 70000 with 65536 does not.
    if (op.one_bit_out && ((wa == 0 && wb == 0) || (wa < wb ? wa : wb) >= 65536u))
        return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);  // no table for these weights
    // Operands of unequal size are cut to their common part: 100 x 80 with 90 x 120 gives 90 x 80.
    int32_t w = x.width < y.width ? x.width : y.width, h = x.height < y.height ? x.height : y.height;
    // Starts from the caller's raster, which may be reused; created records whether a new one was
    // made, and finish_output needs to know.
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, w, h, op.one_bit_out ? 1 : x.depth, x.xResolution,
                                                       x.yResolution, 32, &out, &gx, &gy, &created))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& d = out->u.body;
    // A reused raster may be smaller than the common part, so the size is cut again to keep the
    // kernel inside the output.
    w = d.width < w ? d.width : w;
    h = d.height < h ? d.height : h;
    // Kernels start at the framed origin and cover 32 frame pixels on each side, hence the 64: a
    // width of 100 is run as 164. The driver may be null when one_bit_out is set, as that branch
    // never calls it.
    IPErrorCode rc = op.one_bit_out
                         ? ipCompareGrayWeighted(st, x.framedOrigin, x.stride, y.framedOrigin, y.stride, d.framedOrigin,
                                                 d.stride, w + 64, h + 64, wa, wb)
                         : driver(st, x.framedOrigin, x.stride, y.framedOrigin, y.stride, d.framedOrigin, d.stride,
                                  w + 64, h + 64, x.depth);
    // Skipped after a kernel failure so that its code is not overwritten. Failures still go on to
    // finish_output, because out may be a new raster that *dest does not hold yet.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return convpipe::ip::finish_output(st, rc, out, created, dest, module, __LINE__);
}

// Rules for operations that take the same depths on both sides, need matching resolutions, accept
// unequal sizes and keep the operands' depth.
constexpr Op checked(int32_t depths) { return {depths, depths, true, false, false}; }

}  // namespace

extern "C" {

// A difference in size, depth, word stride or channel count is an answer of 0, not an error; error
// codes are for null pointers and rasters that fail validation.
IPErrorCode pixrIsEqual(IPWState* st, Pixr* a, Pixr* b, int32_t* equal) {
    if (!a || !b || !equal) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    for (Pixr* r : {a, b})
        if (const IPErrorCode rc = pixrValidate(st, r, PIXR_BYTE_ORDER_0, shallow, PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
            return IPW_FAIL_IN(st, module, rc);
    const PixrBody& x = convpipe::ip::reference_body(a);
    const PixrBody& y = convpipe::ip::reference_body(b);
    if (x.width != y.width || x.height != y.height || x.depth != y.depth || x.stride / 4 != y.stride / 4 ||
        a->channelCount != b->channelCount) {
        *equal = 0;
        return IPS_OK;
    }
    // Whole words up to the one holding the last pixel: tail samples take part.
    const auto bytes = x.width > 0 ? static_cast<std::size_t>((int64_t{x.width} * x.depth - 1) / 32 + 1) * 4 : 0;
    // Width 5 at depth 8 is 40 bits, so 8 bytes of each row are compared. Images without width or
    // height have nothing to compare and come out equal.
    for (int c = 0; c < a->channelCount && bytes > 0; ++c) {
        const PixrBody& p = channel_of(a, c)->u.body;
        const PixrBody& q = channel_of(b, c)->u.body;
        for (int32_t row = 0; row < p.height; ++row) {
            // Skips 32 frame rows and 32 frame pixels; 32 * depth / 8 is 4 * depth bytes, so 32
            // bytes at depth 8. The offset comes from p and serves q as well, so both must share
            // one layout.
            const intptr_t off = intptr_t{32 + row} * p.stride + 4 * intptr_t{p.depth};
            if (std::memcmp(p.framedOrigin + off, q.framedOrigin + off, bytes) != 0) {
                *equal = 0;
                return IPS_OK;
            }
        }
    }
    *equal = 1;
    return IPS_OK;
}

// Unlike the operations built with checked, this one ignores resolution.
IPErrorCode pixrAbsDiffGray(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, {all_depths, all_depths, false, false, false}, ipAbsDiffGray);
}

// The mask for b is wider than that for a, but binary's equal-depth test still leaves only 8-bit
// pairs. Sizes must match exactly here.
IPErrorCode pixrCompareGrayWeighted(IPWState* st, Pixr* a, Pixr* b, uint32_t weightA, uint32_t weightB, Pixr** dest) {
    return binary(st, a, b, dest, {PIXR_DEPTH_8, all_depths, true, true, true}, nullptr, weightA, weightB);
}

IPErrorCode pixrMinGray(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, checked(all_depths), ipMinGray);
}
IPErrorCode pixrMaxGray(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, checked(all_depths), ipMaxGray);
}
IPErrorCode pixrAddGrayClipped(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, checked(four_eight), ipAddGrayClipped);
}
IPErrorCode pixrAddGray(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, checked(four_eight), ipAddGray);
}
IPErrorCode pixrSubtractGrayClipped(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, checked(four_eight), ipSubtractGrayClipped);
}
IPErrorCode pixrSubtractGray(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, checked(four_eight), ipSubtractGray);
}
IPErrorCode pixrAverageGray(IPWState* st, Pixr* a, Pixr* b, Pixr** dest) {
    return binary(st, a, b, dest, checked(PIXR_DEPTH_8), ipAverageGray);
}

// The scan covers the framed area, so frame samples count towards the minimum and maximum too.
IPErrorCode pixrGetGrayRange(IPWState* st, Pixr* raster, uint8_t* minimum, uint8_t* maximum) {
    if (!raster || !minimum || !maximum) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, four_eight, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& b = raster->u.body;
    if (const IPErrorCode rc = ipGrayRange(st, b.framedOrigin, b.stride, b.width + 64, b.height + 64, b.depth,
                                           minimum, maximum))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // extern "C"
