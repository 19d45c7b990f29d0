// Seed fills of 1-bit rasters: the reconstruction of a seed inside a mask by whole passes
// (8- or 4-connected), and one-sweep fills along rows or columns.
#include "pixr_seedfill.h"

#include "ipseedfill.h"

#include "ipshared/i_utils.h"
#include "pixr_holder.h"

#include <cstdint>

namespace {

using convpipe::ip::RasterHolder;

// Grows a 1-bit seed within a mask. Each entry picks a kernel and goes through reconstruct, which
// repeats passes until nothing changes or the limit is met, or through one_sweep, which runs its
// kernel once. Both first call operands to check the rasters and find or create the output. A new
// output stays in a RasterHolder until the kernels succeed, and only then reaches the caller.
constexpr const char* module = "fill1";
constexpr int32_t frame = 32;
// A seed may be smaller than the output by less than its frame: its clear frame then
// stands in for the missing columns and rows.
constexpr int32_t seed_slack = 31;

IPErrorCode check_1bit(IPWState* st, Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
}

// The validated reference channels of seed, output and mask, with the output made when
// the caller gives none. The kernels read the mask and seed over the output's size, so a
// mask smaller than the output or a seed too small for its frame to cover is refused.
struct Operands {
    // These point at the channels the kernels work on. When the output is new, `out` is the same
    // raster as made.r, and the holder keeps ownership.
    Pixr* seed = nullptr;
    Pixr* mask = nullptr;
    Pixr* out = nullptr;
};

// A null pass_limit means the caller has no pass count to check, as with the one-sweep fills;
// otherwise the limit must be at least 1.
IPErrorCode operands(IPWState* st, Pixr* seed, Pixr* mask, Pixr** out, RasterHolder& made,
                     const int32_t* pass_limit, Operands* ops) {
    if (const IPErrorCode rc = check_1bit(st, seed)) return rc;
    if (!out) return IPW_NULL_POINTER;
    if (*out)
        if (const IPErrorCode rc = check_1bit(st, *out)) return rc;
    if (const IPErrorCode rc = check_1bit(st, mask)) return rc;
    if (pass_limit && *pass_limit < 1) return IPS_BAD_PARAMETER;
    for (auto [from, to] : {std::pair{seed, &ops->seed}, {mask, &ops->mask}})
        if (const IPErrorCode rc = pixrGetReferenceChannel(st, from, to)) return rc;
    if (*out) {
        if (const IPErrorCode rc = pixrGetReferenceChannel(st, *out, &ops->out)) return rc;
    }
    const PixrBody& s = ops->seed->u.body;
    const PixrBody& m = ops->mask->u.body;
    // Without a given output the seed's own size is used, so the seed tests below cannot fail and
    // only the mask can be too small.
    const int32_t ow = *out ? ops->out->u.body.width : s.width;
    const int32_t oh = *out ? ops->out->u.body.height : s.height;
    // A seed 100 wide serves an output up to 131 wide; 132 is refused. The sum is taken in 64 bits
    // so that a width near the int32_t maximum cannot overflow.
    if (m.width < ow || m.height < oh || int64_t{s.width} + seed_slack < ow ||
        int64_t{s.height} + seed_slack < oh)
        return IPW_DIMENSIONS_DIFFER;
    // Creation waits until the checks are over, so a refused call has allocated no raster.
    if (!*out) {
        if (const IPErrorCode rc = pixrCreateSimple(st, s.width, s.height, 1, s.xResolution,
                                                    s.yResolution, frame, &made.r))
            return rc;
        ops->out = made.r;
    }
    return IPS_OK;
}

using Pass = IPErrorCode (*)(IPWState*, uint32_t*, const uint32_t*, const uint32_t*, int32_t,
                             int32_t, int32_t, int32_t, int32_t, int32_t, int32_t*);
using Sweep = IPErrorCode (*)(IPWState*, uint32_t*, const uint32_t*, const uint32_t*, int32_t,
                              int32_t, int32_t, int32_t, int32_t, int32_t);

const uint32_t* words_of(const PixrBody& b) {
    return reinterpret_cast<const uint32_t*>(b.framedOrigin);
}
uint32_t* words_of(PixrBody& b) { return reinterpret_cast<uint32_t*>(b.framedOrigin); }

IPErrorCode reconstruct(IPWState* st, Pixr* seed, Pixr* mask, int32_t pass_limit, Pixr** out,
                        Pass pass) {
    RasterHolder made{st};
    Operands ops;
    if (const IPErrorCode rc = operands(st, seed, mask, out, made, &pass_limit, &ops))
        return IPW_FAIL_IN(st, module, rc);
    PixrBody& o = ops.out->u.body;
    const PixrBody& s = ops.seed->u.body;
    const PixrBody& m = ops.mask->u.body;
    int32_t changed = 0;
    // The 1 marks the first pass, the only one that reads the seed. It covers the frame as well as
    // the image, hence the 2 * frame added to each size.
    if (const IPErrorCode rc = pass(st, words_of(o), words_of(s), words_of(m), o.stride, s.stride,
                                    m.stride, o.width + 2 * frame, o.height + 2 * frame, 1,
                                    &changed))
        return IPW_FAIL_IN(st, module, rc);
    // One pass has already run, so the count starts at 1 and a limit of 1 skips this loop. Later
    // passes read the output as their own seed. Running into the limit still returns IPS_OK, so
    // the fill may then be incomplete.
    for (int32_t passes = 1; changed > 0 && passes < pass_limit; ++passes)
        if (const IPErrorCode rc = pass(st, words_of(o), words_of(o), words_of(m), o.stride,
                                        o.stride, m.stride, o.width + 2 * frame,
                                        o.height + 2 * frame, 0, &changed))
            return IPW_FAIL_IN(st, module, rc);
    // made.r is null when the caller supplied the output, and *out then stays as it was. Clearing
    // the holder afterwards hands a new raster over; otherwise the holder would still own it.
    if (made.r) *out = made.r;
    made.r = nullptr;
    return IPS_OK;
}

IPErrorCode one_sweep(IPWState* st, Pixr* seed, Pixr* mask, int32_t direction, Pixr** out,
                      Sweep sweep) {
    RasterHolder made{st};
    Operands ops;
    if (const IPErrorCode rc = operands(st, seed, mask, out, made, nullptr, &ops))
        return IPW_FAIL_IN(st, module, rc);
    PixrBody& o = ops.out->u.body;
    const PixrBody& s = ops.seed->u.body;
    const PixrBody& m = ops.mask->u.body;
    // There is no change count here, since the sweep is not repeated. `direction` reaches the
    // kernel as given.
    if (const IPErrorCode rc = sweep(st, words_of(o), words_of(s), words_of(m), o.stride, s.stride,
                                     m.stride, o.width + 2 * frame, o.height + 2 * frame,
                                     direction))
        return IPW_FAIL_IN(st, module, rc);
    if (made.r) *out = made.r;
    made.r = nullptr;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrSeedFill(IPWState* st, Pixr* seed, Pixr* mask, int32_t passLimit, Pixr** out) {
    return reconstruct(st, seed, mask, passLimit, out, ipSeedFill8);
}

IPErrorCode pixrSeedFill4(IPWState* st, Pixr* seed, Pixr* mask, int32_t passLimit, Pixr** out) {
    return reconstruct(st, seed, mask, passLimit, out, ipSeedFill4);
}

IPErrorCode pixrSeedFillHorizontal(IPWState* st, Pixr* seed, Pixr* mask, int32_t direction,
                                   Pixr** out) {
    return one_sweep(st, seed, mask, direction, out, ipSeedFillHorizontal);
}

IPErrorCode pixrSeedFillVertical(IPWState* st, Pixr* seed, Pixr* mask, int32_t direction,
                                 Pixr** out) {
    return one_sweep(st, seed, mask, direction, out, ipSeedFillVertical);
}

}  // extern "C"
