// The scaling wrapper: pixrScale, the exact-ratio test and executor pixrScaleIsExact and
// pixrScaleExact, pixrSnapScaleSize, and the depth changer pixrChangeDepth.
//
// One table of exact ratios serves both the test and the executor: for each depth it lists, in the
// order they are tried, the target sizes a routine of the resampling family serves exactly, and
// which routine with which parameter. Everything else is rescaled.
#include "pixr_scale.h"

#include "ipw_tone.h"
#include "ipsubsample.h"
#include "pixr_depth.h"
#include "pixr_expand.h"
#include "pixr_floyd.h"
#include "pixr_greymaskop.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pixr_rescale.h"
#include "pixr_resconv.h"
#include "pixr_threshold.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

using namespace convpipe::ip;

constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/iw_scale";
// The extern "C" entry points wrap their failures in this; the helpers in the unnamed namespace
// return plain codes, so a new helper should do the same and leave the wrapping to its caller.
#define SCALE_FAIL(st, code) IPW_FAIL_IN((st), module_name, (code))

// What a route runs. The meaning of param depends on the kind: a count of halvings, a replication
// factor or a subsampling code. Kinds that leave it out are given 0 in the tables, and run_route
// ignores it for them.
enum class Kind {
    none,
    rank,          // 2 x 2 rank reductions at level 2, param of them
    copy,          // a framed copy
    expand,        // replication by param
    expand_rows,   // each row twice
    expand_cols,   // each pixel twice
    first_rows,    // the first row of each pair
    first_cols,    // the first column of each pair
    subsample,     // factor code param (1: two thirds)
    third,         // 3:1 averaging
    three_halves,  // 2:3 interpolation
};

// A default Route has kind none, which is how find and exact_route answer that no exact ratio
// fits.
struct Route {
    Kind kind = Kind::none;
    std::int32_t param = 0;
};

// Target sizes as multiples or fractions of the source's: (num W) / den, the same on both axes
// unless the entry names one axis.
struct Ratio {
    // Kept in 64 bits so that num times a 32-bit side cannot overflow before the division; 16
    // times a width above 134217727 would not fit in 32 bits.
    std::int64_t num, den;
    Route route;
};

// Each rank step halves both sides, so param 4 stands for one sixteenth and param 1 for one half.
// Sizes that change one axis only are not listed here; exact_route tests them after this table.
constexpr Ratio depth1[] = {
    {1, 16, {Kind::rank, 4}},  {1, 8, {Kind::rank, 3}},   {1, 4, {Kind::rank, 2}},
    {1, 2, {Kind::rank, 1}},   {1, 1, {Kind::copy, 0}},   {2, 1, {Kind::expand, 2}},
    {4, 1, {Kind::expand, 4}}, {8, 1, {Kind::expand, 8}}, {16, 1, {Kind::expand, 16}},
};
// Only enlargements are exact at 2 bits, and even the unchanged size has no entry. As pixrScale
// has no rescaler for this depth, any target outside this table ends there in IPS_BAD_DEPTH.
constexpr Ratio depth2[] = {
    {2, 1, {Kind::expand, 2}},
    {4, 1, {Kind::expand, 4}},
    {8, 1, {Kind::expand, 8}},
    {16, 1, {Kind::expand, 16}},
};
// There is no entry for one third at this depth, unlike depth8. The 2:3 reduction goes through the
// subsampler under code 1, which is not a divisor as the other codes are.
constexpr Ratio depth4[] = {
    {1, 32, {Kind::subsample, 32}}, {1, 16, {Kind::subsample, 16}},  {1, 8, {Kind::subsample, 8}},
    {1, 4, {Kind::subsample, 4}},   {1, 2, {Kind::subsample, 2}},    {2, 3, {Kind::subsample, 1}},
    {1, 1, {Kind::copy, 0}},        {3, 2, {Kind::three_halves, 0}}, {2, 1, {Kind::expand, 2}},
    {4, 1, {Kind::expand, 4}},      {8, 1, {Kind::expand, 8}},       {16, 1, {Kind::expand, 16}},
};
// A third is tried before a half: for the smallest sources both can name one size.
constexpr Ratio depth8[] = {
    {1, 32, {Kind::subsample, 32}}, {1, 16, {Kind::subsample, 16}}, {1, 8, {Kind::subsample, 8}},
    {1, 4, {Kind::subsample, 4}},   {1, 3, {Kind::third, 0}},       {1, 2, {Kind::subsample, 2}},
    {2, 3, {Kind::subsample, 1}},   {1, 1, {Kind::copy, 0}},        {3, 2, {Kind::three_halves, 0}},
    {2, 1, {Kind::expand, 2}},      {4, 1, {Kind::expand, 4}},      {8, 1, {Kind::expand, 8}},
    {16, 1, {Kind::expand, 16}},
};

// Returns the first entry that gives both target sides. The multiplication comes before the
// truncating division: a side of 7 at 3/2 gives 21 / 2 = 10. Truncation makes entries collide on
// small sources, so the table order decides: a 3 x 3 source at 8 bits gives 1 x 1 for both a third
// and a half, and a 1 x 1 source gives 1 x 1 for both the copy and 3/2, where the copy comes
// first.
template <std::size_t N>
Route find(const Ratio (&table)[N], std::int64_t W, std::int64_t H, std::int64_t w,
           std::int64_t h) {
    for (const Ratio& r : table)
        if (w == r.num * W / r.den && h == r.num * H / r.den) return r.route;
    return {};
}

// The single decision point for exactness: the test, the executor and pixrScale all ask here, so a
// ratio added to a table takes effect in all three. A depth without a table yields kind none.
Route exact_route(std::int64_t W, std::int64_t H, std::int32_t depth, std::int64_t w,
                  std::int64_t h) {
    switch (depth) {
        case 1: {
            const Route r = find(depth1, W, H, w, h);
            if (r.kind != Kind::none) return r;
            // One axis doubled or halved, for 1 bit only. The halvings compare 2 * h with H and so
            // need an even side: 8 rows to 4 qualify, while 7 rows to 3 do not, although the
            // uniform half in depth1 would accept 7 to 3 by truncation.
            if (w == W && h == 2 * H) return {Kind::expand_rows, 0};
            if (w == W && 2 * h == H) return {Kind::first_rows, 0};
            if (w == 2 * W && h == H) return {Kind::expand_cols, 0};
            if (2 * w == W && h == H) return {Kind::first_cols, 0};
            return {};
        }
        case 2: return find(depth2, W, H, w, h);
        case 4: return find(depth4, W, H, w, h);
        case 8: return find(depth8, W, H, w, h);
        default: return {};
    }
}

// Runs a route on one channel. The route must come from exact_route for the same size and depth,
// since nothing is checked again here.
IPErrorCode run_route(IPWState* st, const Route& r, Pixr* channel, Pixr** out) {
    switch (r.kind) {
        case Kind::rank:
            // The first reduction is unconditional and each later one is switched on by param,
            // with 0 for a step not wanted. Param 3 passes levels 2, 2, 2, 0 and gives one eighth.
            return pixrReduceRankCascade(st, channel, 2, r.param >= 2 ? 2 : 0, r.param >= 3 ? 2 : 0,
                                         r.param >= 4 ? 2 : 0, out);
        case Kind::copy: return pixrCopyAddFrame(st, channel, out);
        case Kind::expand: return pixrExpand(st, channel, r.param, out);
        case Kind::expand_rows: return pixrExpandBinaryVertical(st, channel, 2, out);
        case Kind::expand_cols: return pixrExpandBinaryHorizontal(st, channel, 2, out);
        case Kind::first_rows:
            return pixrSubsampleBinaryVertical(st, channel, 2, IP_SUBSAMPLE_FIRST, out);
        case Kind::first_cols:
            return pixrSubsampleBinaryHorizontal(st, channel, 2, IP_SUBSAMPLE_FIRST, out);
        case Kind::subsample: return pixrSubsample(st, channel, r.param, out);
        // The two numbers are the source and target parts of the ratio: 3 to 1 here, 2 to 3 for
        // the interpolation below.
        case Kind::third: return pixrConvertResolution(st, channel, 3, 1, out);
        case Kind::three_halves: return pixrConvertResolution(st, channel, 2, 3, out);
        case Kind::none: break;
    }
    return IPS_BAD_DEPTH;
}

// Runs `scale(channel, &result)` on every channel and joins three results under the source's colour
// model; on a failure every result made is destroyed.
template <class Scale>
IPErrorCode each_channel(IPWState* st, Pixr* source, Scale scale, Pixr** out) {
    // The count must be 1 or 3, because made has three slots; both callers ensure this with
    // validate_scaled first.
    const int n = source->channelCount;
    Pixr* made[3] = {};
    auto drop = [&] {
        for (Pixr*& p : made) pixrDestroy(st, &p);
    };
    for (int i = 0; i < n; ++i) {
        Pixr* channel = nullptr;
        IPErrorCode rc = pixrGetChannel(st, source, i, &channel);
        if (rc == IPS_OK) rc = scale(channel, &made[i]);
        // The failing channel's slot is dropped too: scale may have stored a raster before a later
        // step of it failed, as when pixrScale's inversion fails after the scaling. The channel
        // itself is not destroyed here.
        if (rc != IPS_OK) {
            drop();
            return rc;
        }
    }
    // A single result is handed over as it is, with no colour model read and no joining.
    if (n == 1) {
        *out = made[0];
        return IPS_OK;
    }
    std::int32_t model = 0;
    Pixr* combined = nullptr;
    IPErrorCode rc = pixrGetColorModel(st, source, &model);
    // After a success the three results are left to the combined raster and must not be dropped
    // here; after a failure they are still this function's to destroy.
    if (rc == IPS_OK) rc = pixrCombineChannels(st, made, n, model, &combined);
    if (rc != IPS_OK) {
        drop();
        return rc;
    }
    *out = combined;
    return IPS_OK;
}

// The common gate of pixrScale and pixrScaleExact. Passing it does not promise a result, since
// 2-bit sources are accepted but have few target sizes.
IPErrorCode validate_scaled(IPWState* st, const Pixr* source) {
    return pixrValidate(st, source, PIXR_BYTE_ORDER_0,
                        PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8,
                        PIXR_CHANNELS_1 | PIXR_CHANNELS_3, PIXR_FRAME_32);
}

struct Geometry {
    std::int32_t width = 0, height = 0, depth = 0;
};

IPErrorCode geometry(IPWState* st, Pixr* source, Geometry* g) {
    IPErrorCode rc = pixrGetWidth(st, source, &g->width);
    if (rc == IPS_OK) rc = pixrGetHeight(st, source, &g->height);
    if (rc == IPS_OK) rc = pixrGetDepth(st, source, &g->depth);
    return rc;
}

// The factor tables of pixrSnapScaleSize, as single-precision values.
constexpr float snap1[] = {0.0625f, 0.125f, 0.25f, 0.5f, 1, 2, 4, 8, 16};
// With no factor below 1, a smaller wanted ratio gives 1 in either rounding direction.
constexpr float snap2[] = {1, 2, 4, 8, 16};
constexpr float snap4[] = {0.03125f, 0.0625f, 0.125f, 0.25f, 0.5f, 0.66667f, 1, 1.5f, 2, 4, 8, 16};
// The thirds are rounded slightly upwards so that truncating the product does not lose a pixel:
// 300 * 0.33334 is 100.002 and gives 100, the size depth8 expects, where 0.33333 would give 99.
// snap needs these tables in ascending order.
constexpr float snap8[] = {0.03125f, 0.0625f, 0.125f, 0.25f, 0.33334f, 0.5f, 0.66667f,
                           1,        1.5f,    2,      4,     8,        16};

template <std::size_t N>
float snap(const float (&table)[N], float r, bool round_up) {
    for (float f : table)
        if (f == r) return f;  // an exact entry is kept
    if (round_up) {
        for (float f : table)
            if (f > r) return f;
        return table[N - 1];
    }
    for (std::size_t i = N; i-- > 0;)
        if (table[i] < r) return table[i];
    return table[0];
}

// Owns a raster made on the way; destroyed unless released.
struct Made {
    IPWState* st;
    Pixr* raster = nullptr;
    explicit Made(IPWState* s) : st(s) {}
    ~Made() { pixrDestroy(st, &raster); }
    // A copy would make two owners destroy the same raster.
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    Pixr* release() {
        Pixr* r = raster;
        raster = nullptr;
        return r;
    }
};

// The gamma-1.1 tone table of the depth changer (reversed when inverted) into *table.
IPErrorCode tone_table(IPWState* st, std::int32_t entries, std::int32_t invert,
                       state_ptr<std::uint8_t>* table) {
    std::uint8_t* made = nullptr;
    const IPErrorCode rc = ipwBuildToneTable(st, 1.1, 0.0, entries, 256, invert, &made);
    table->reset(made);  // kept for freeing whatever the builder answered
    return rc;
}

// Inversion is done by the reversed tone table, so no separate pass over the pixels is needed. The
// number of entries must fit the source depth: 16 for 4 bits, 256 for 8. The table is freed on
// return, after run has finished with it.
IPErrorCode diffuse(IPWState* st, Pixr* source, std::int32_t entries, std::int32_t invert,
                    IPErrorCode (*run)(IPWState*, Pixr*, const Rect*, const uint8_t*, Pixr**),
                    Pixr** out) {
    state_ptr<std::uint8_t> table(nullptr, StateFree{st, AllocSet::general});
    if (const IPErrorCode rc = tone_table(st, entries, invert, &table)) return rc;
    return run(st, source, nullptr, table.get(), out);
}

// 1 to 2 or 4 bits: a zero raster whitened where the source is clear.
IPErrorCode widen_bilevel(IPWState* st, Pixr* source, std::int32_t depth, std::int32_t invert,
                          Pixr** out) {
    const PixrBody& s = source->u.body;
    Made made(st);
    IPErrorCode rc = pixrCreateSimple(st, s.width, s.height, depth, s.xResolution, s.yResolution,
                                      32, &made.raster);
    // The new raster is both input and output, here and in the inversion, so made stays its owner
    // and an early return destroys it.
    if (rc == IPS_OK) rc = pixrGrayMaskOp(st, made.raster, source, 16, &made.raster);
    if (rc == IPS_OK && invert) rc = pixrInvert(st, made.raster, &made.raster);
    if (rc != IPS_OK) return rc;
    *out = made.release();
    return IPS_OK;
}

// To 8 bits; inverted, from an inverted copy of the source.
IPErrorCode widen_to_8(IPWState* st, Pixr* source, std::int32_t invert,
                       IPErrorCode (*convert)(IPWState*, Pixr*, Pixr**), Pixr** out) {
    // The caller's source is never altered: the inversion goes into a temporary copy, which is
    // destroyed on return.
    if (!invert) return convert(st, source, out);
    Made copy(st);
    const IPErrorCode rc = pixrInvert(st, source, &copy.raster);
    if (rc != IPS_OK) return rc;
    return convert(st, copy.raster, out);
}

// Fixes the extra argument of pixrDepth1To8 so that it fits the convert parameter of widen_to_8.
IPErrorCode depth1_to_8(IPWState* st, Pixr* source, Pixr** out) {
    return pixrDepth1To8(st, source, 1, out);
}

// Dispatches on the pair of depths. The method matters only when going to 1 bit, where 3 selects
// error diffusion for 4- and 8-bit sources; 8 to 2 bits always diffuses. Pairs with no branch,
// such as equal depths, 2 to 8 or 4 to 2, end in IPS_BAD_DEPTH.
IPErrorCode change_depth(IPWState* st, Pixr* source, std::int32_t from, std::int32_t to,
                         std::int32_t invert, std::int32_t method, Pixr** out) {
    const bool smooth = method == 3;
    if (to == 1) {
        if (from == 4 && smooth) return diffuse(st, source, 16, invert, pixrFloydDither4, out);
        if (from == 8 && smooth) return diffuse(st, source, 256, invert, pixrFloydDither8, out);
        if (from == 2 || from == 4 || from == 8) {
            // The dark half of the range is set; inverted, the light half.
            const std::int32_t half = 1 << (from - 1);
            // At 8 bits half is 128, so the range is 0 to 127, or 128 to 255 when inverted; at 4
            // bits it is 0 to 7 or 8 to 15.
            return pixrThreshold(st, source, invert ? half : 0, invert ? 2 * half - 1 : half - 1,
                                 IPW_THRESHOLD_INSIDE, out);
        }
    }
    if ((to == 2 || to == 4) && from == 1) return widen_bilevel(st, source, to, invert, out);
    if (to == 2 && from == 8) return diffuse(st, source, 256, invert, pixrFloyd3Dither, out);
    if (to == 4 && from == 8) {
        Made made(st);
        IPErrorCode rc = pixrDepth8To4(st, source, &made.raster);
        // The reduced raster is new and owned here, so it can be inverted in place without a copy
        // of the source.
        if (rc == IPS_OK && invert) rc = pixrInvert(st, made.raster, &made.raster);
        if (rc != IPS_OK) return rc;
        *out = made.release();
        return IPS_OK;
    }
    if (to == 8 && from == 1) return widen_to_8(st, source, invert, depth1_to_8, out);
    if (to == 8 && from == 4) return widen_to_8(st, source, invert, pixrDepth4To8, out);
    return IPS_BAD_DEPTH;
}

}  // namespace

extern "C" {

// Compares numbers only and touches no raster. At 8 bits, 300 x 200 to 100 x 66 is exact because
// 200 / 3 truncates to 66, while 100 x 67 is not. A null exact is accepted and still returns
// IPS_OK.
IPErrorCode pixrScaleIsExact(IPWState*, int32_t W, int32_t H, int32_t depth, int32_t w, int32_t h,
                             int32_t* exact) {
    if (exact) *exact = exact_route(W, H, depth, w, h).kind != Kind::none ? 1 : 0;
    return IPS_OK;
}

IPErrorCode pixrScaleExact(IPWState* state, Pixr* source, int32_t w, int32_t h, Pixr** out) {
    if (!out) return SCALE_FAIL(state, IPW_NULL_POINTER);
    *out = nullptr;
    if (const IPErrorCode rc = validate_scaled(state, source)) return SCALE_FAIL(state, rc);
    Geometry g;
    if (const IPErrorCode rc = geometry(state, source, &g)) return SCALE_FAIL(state, rc);
    const Route route = exact_route(g.width, g.height, g.depth, w, h);
    // The sides are tested apart from the route because truncation can match a zero: one sixteenth
    // of a side of 8 is 0.
    if (w < 1 || h < 1 || route.kind == Kind::none) return SCALE_FAIL(state, IPS_BAD_PARAMETER);
    const IPErrorCode rc = each_channel(
        state, source,
        [&](Pixr* channel, Pixr** result) { return run_route(state, route, channel, result); },
        out);
    if (rc != IPS_OK) return SCALE_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode pixrScale(IPWState* state, Pixr* source, int32_t w, int32_t h, int32_t invert,
                      int32_t method, Pixr** out) {
    if (!out) return SCALE_FAIL(state, IPW_NULL_POINTER);
    *out = nullptr;
    if (const IPErrorCode rc = validate_scaled(state, source)) return SCALE_FAIL(state, rc);
    if (w < 1 || h < 1) return SCALE_FAIL(state, IPS_BAD_PARAMETER);
    Geometry g;
    if (const IPErrorCode rc = geometry(state, source, &g)) return SCALE_FAIL(state, rc);
    // Decided once from the whole source, whose size and depth hold for each channel, so all
    // channels take the same path.
    const bool exact = exact_route(g.width, g.height, g.depth, w, h).kind != Kind::none;
    const IPErrorCode rc = each_channel(
        state, source,
        [&](Pixr* channel, Pixr** result) {
            IPErrorCode code = IPS_OK;
            // The exact path ignores method. pixrScaleExact validates the single channel again and
            // finds the same route. Otherwise method 3 selects the gray rescaler for 4 and 8 bits,
            // while 1-bit sources use pixrRescale whatever the method.
            if (exact)
                code = pixrScaleExact(state, channel, w, h, result);
            else if (g.depth == 2)
                code = IPS_BAD_DEPTH;
            else if (g.depth != 1 && method == 3)
                code = pixrRescaleGray(state, channel, w, h, result);
            else
                code = pixrRescale(state, channel, w, h, result);
            // Inverts the finished channel in place, before the channels are joined.
            if (code == IPS_OK && invert) code = pixrInvert(state, *result, result);
            return code;
        },
        out);
    if (rc != IPS_OK) return SCALE_FAIL(state, rc);
    return IPS_OK;
}

// Turns a wanted size into one reached by a listed factor. At 4 bits, 1000 x 600 with a wanted
// width of 600 gives a ratio of 0.6; rounding up yields 666 x 400, which the 2:3 entry of depth4
// serves exactly, and rounding down 500 x 300. The wanted height is only checked to be positive.
// On failure both outputs are 0, provided neither pointer is null.
IPErrorCode pixrSnapScaleSize(IPWState* state, int32_t roundUp, int32_t depth, int32_t W, int32_t H,
                              int32_t wantW, int32_t wantH, int32_t* outW, int32_t* outH) {
    if (!outW || !outH) return SCALE_FAIL(state, IPW_NULL_POINTER);
    *outW = 0;
    *outH = 0;
    if (W < 1 || H < 1 || wantW < 1 || wantH < 1) return SCALE_FAIL(state, IPS_BAD_PARAMETER);
    // Only the width ratio picks the factor; it is taken in single precision.
    const float r = static_cast<float>(wantW) / static_cast<float>(W);
    const bool up = roundUp != 0;
    float f = 0;
    switch (depth) {
        case 1: f = snap(snap1, r, up); break;
        case 2: f = snap(snap2, r, up); break;
        case 4: f = snap(snap4, r, up); break;
        case 8: f = snap(snap8, r, up); break;
        default: return SCALE_FAIL(state, IPS_BAD_DEPTH);
    }
    *outW = static_cast<int32_t>(static_cast<float>(W) * f);
    *outH = static_cast<int32_t>(static_cast<float>(H) * f);
    return IPS_OK;
}

// Takes one channel only. Depths 10, 12 and 16 pass validation but have no branch in change_depth,
// so they fail with IPS_BAD_DEPTH.
IPErrorCode pixrChangeDepth(IPWState* state, Pixr* source, int32_t depth, int32_t invert,
                            int32_t method, Pixr** out) {
    if (!out) return SCALE_FAIL(state, IPW_NULL_POINTER);
    *out = nullptr;
    if (const IPErrorCode rc =
            pixrValidate(state, source, PIXR_BYTE_ORDER_0,
                         PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8 | PIXR_DEPTH_10 |
                             PIXR_DEPTH_12 | PIXR_DEPTH_16,
                         PIXR_CHANNELS_1, PIXR_FRAME_32))
        return SCALE_FAIL(state, rc);
    // The result is collected here first, so *out stays null on failure and anything left in made
    // is destroyed.
    Pixr* made = nullptr;
    const IPErrorCode rc =
        change_depth(state, source, source->u.body.depth, depth, invert, method, &made);
    if (rc != IPS_OK) {
        pixrDestroy(state, &made);
        return SCALE_FAIL(state, rc);
    }
    *out = made;
    return IPS_OK;
}

}  // extern "C"
