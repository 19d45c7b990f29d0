// Band cache of the state, the setup of band descriptors from band requests, and the
// band module's small validity and layout routines.
//
// The library presents every request as a single band that spans the whole width and all
// rows, so a descriptor's leading and last band are the same and the split index is 0.
#include "i_utils.h"
#include "ipband.h"

#include "core/checked.h"

namespace {

using convpipe::ip::AllocSet;

// The state holds two separate zeroed blocks. Only the second one (B) is ever handed out by
// ipGetBandCache; the first is allocated, checked and freed alongside it.
constexpr std::size_t cache_a_bytes = 32;
constexpr std::size_t cache_b_bytes = 16;

}  // namespace

extern "C" {

// Both fields must be null on entry, so a second call without ipDestroyBandCache in between fails
// with IPW_EXPECTED_NULL instead of leaking the first pair. The state is written only after both
// allocations succeed; until then the local owners hold the blocks, so a failure leaves the state
// unchanged.
IPErrorCode ipCreateBandCache(IPWState* state) {
    using namespace convpipe::ip;
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (state->bandCacheA || state->bandCacheB) return IP_FAIL(state, IPW_EXPECTED_NULL);
    auto a = state_alloc_zeroed<unsigned char>(state, AllocSet::general, cache_a_bytes);
    auto b = state_alloc_zeroed<unsigned char>(state, AllocSet::general, cache_b_bytes);
    // A state without its cache would fail every band run later with a misleading 118.
    if (!a || !b) return IP_FAIL(state, IPS_NO_MEMORY);
    state->bandCacheA = a.release();
    state->bandCacheB = b.release();
    return IPS_OK;
}

// Needs both blocks present, so destroying twice reports IPW_NULL_POINTER. Nulling the fields
// afterwards is what lets ipCreateBandCache run again on the same state.
IPErrorCode ipDestroyBandCache(IPWState* state) {
    using namespace convpipe::ip;
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!state->bandCacheA || !state->bandCacheB) return IP_FAIL(state, IPW_NULL_POINTER);
    state_free(state, AllocSet::general, state->bandCacheA);
    state_free(state, AllocSet::general, state->bandCacheB);
    state->bandCacheA = nullptr;
    state->bandCacheB = nullptr;
    return IPS_OK;
}

// The caller borrows block B and the state stays its owner. On failure the output is left
// unwritten.
IPErrorCode ipGetBandCache(IPWState* state, void** cache) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!cache || !state->bandCacheB) return IP_FAIL(state, IPW_NULL_POINTER);
    *cache = state->bandCacheB;
    return IPS_OK;
}

// Frees nothing: the block belongs to the state and lives until ipDestroyBandCache, so get and
// release need not be balanced.
IPErrorCode ipReleaseBandCache(IPWState* state, void* cache) {
    if (!cache) return IP_FAIL(state, IPW_NULL_POINTER);
    return IPS_OK;
}

// Requests are checked and converted one at a time. If request i is rejected, descriptors 0 to i -
// 1 are already written and the rest are untouched.
IPErrorCode ipSetupBands(IPWState* state, const BandRequest* requests,
                         BandDescriptor* descriptors, intptr_t count) {
    // Tested before the pointers, so an empty batch succeeds even with null arrays.
    if (count == 0) return IPS_OK;
    if (!requests || !descriptors || count < 0) return IP_FAIL(state, IPS_BAD_PARAMETER);
    for (intptr_t i = 0; i < count; ++i) {
        const BandRequest& rq = requests[i];
        // A zero unit would divide by zero; negative sizes would wrap the row arithmetic.
        if (rq.unitBits <= 0 || rq.unitBytes <= 0 || rq.widthBits < 0 || rq.rows < 0 ||
            rq.rows2 < 0 || rq.stride < 0 || rq.marginBytes < 0)
            return IP_FAIL(state, IPS_BAD_PARAMETER);
        // Rounds up without adding unitBits - 1 first, which could overflow near the top of the
        // range. For widthBits 100 and unitBits 32 this gives 3 + 1 = 4 units; with unitBytes 4
        // and marginBytes 2 the row takes 16 bytes, 18 with the margin.
        const auto units = static_cast<std::uint64_t>(rq.widthBits / rq.unitBits +
                                                      (rq.widthBits % rq.unitBits != 0));
        const auto row_bytes = imgforge::checked_mul(units, static_cast<std::uint64_t>(rq.unitBytes));
        const auto with_margin =
            row_bytes ? imgforge::checked_add(*row_bytes, static_cast<std::uint64_t>(rq.marginBytes))
                      : std::nullopt;
        const auto area = imgforge::checked_mul(static_cast<std::uint64_t>(rq.stride),
                                                static_cast<std::uint64_t>(rq.rows));
        constexpr auto word_max = static_cast<std::uint64_t>(INTPTR_MAX);
        // An overflow in the row product also leaves with_margin empty, and row_bytes is never
        // larger than with_margin, so this one test covers all three casts to intptr_t below.
        if (!with_margin || !area || *with_margin > word_max || *area > word_max)
            return IP_FAIL(state, IPS_BAD_PARAMETER);
        const auto u = static_cast<intptr_t>(*row_bytes);
        const auto um = static_cast<intptr_t>(*with_margin);
        const auto data = reinterpret_cast<intptr_t>(rq.data);

        BandDescriptor d{};
        d.bandCount = 1;
        d.bandCount2 = 1;
        d.leadWidthBits = rq.widthBits;
        d.leadRowBytes = u;
        d.leadRowBytesMargin = um;
        d.lastWidthBits = rq.widthBits;
        d.lastRowBytes = u;
        d.lastRowBytesMargin = um;
        d.splitIndex = 0;
        d.rowsA = rq.rows;
        d.rowsB = rq.rows2;
        d.rowsC = rq.rows;
        d.rowsD = rq.rows;
        // The band's own height comes from rows2, and ipRunBands passes it to the callback as the
        // record's rows. The area above is computed from rows instead.
        d.bandRows = rq.rows2;
        d.rowsE = rq.rows;
        d.areaBytes = static_cast<intptr_t>(*area);
        d.stride = rq.stride;
        d.data = data;
        d.bandData = data;
        d.data3 = data;
        d.widthBits = rq.widthBits;
        d.firstBit = 0;
        d.rowsF = rq.rows2;
        d.firstRow = 0;
        d.rowsG = rq.rows;
        d.stride2 = rq.stride;
        d.output = rq.output;
        d.output2 = rq.output;
        d.writeOnly = rq.writeOnly;
        descriptors[i] = d;
    }
    return IPS_OK;
}

// Yields the address four bytes into the record without reading it; the two index arguments are
// ignored.
IPErrorCode ipBandEntryData(IPWState* state, void* record, intptr_t, intptr_t, void** out) {
    if (!record || !out) return IP_FAIL(state, IPW_NULL_POINTER);
    *out = static_cast<unsigned char*>(record) + 4;
    return IPS_OK;
}

// Returns c, but only when a, b and c are all nonzero, so a successful call never yields 0. The
// fourth value is ignored.
IPErrorCode ipGetValidValue(IPWState* state, intptr_t a, intptr_t b, intptr_t c, intptr_t,
                            intptr_t* out) {
    if (!a || !b || !c || !out) return IP_FAIL(state, IPW_NULL_POINTER);
    *out = c;
    return IPS_OK;
}

IPErrorCode ipGetValidValue2(IPWState* state, intptr_t a, intptr_t b, intptr_t c, intptr_t,
                             intptr_t, intptr_t, intptr_t, intptr_t* out) {
    return ipGetValidValue(state, a, b, c, 0, out);
}

IPErrorCode ipGetValidValue1(IPWState* state, intptr_t a, intptr_t b, intptr_t* out) {
    if (!a || !b || !out) return IP_FAIL(state, IPW_NULL_POINTER);
    *out = b;
    return IPS_OK;
}

// Arguments are plain words tested against zero; nothing is dereferenced.
IPErrorCode ipCheckFourSet(IPWState* state, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
    if (!a || !b || !c || !d) return IP_FAIL(state, IPW_NULL_POINTER);
    return IPS_OK;
}

IPErrorCode ipCheckFourSet2(IPWState* state, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
    return ipCheckFourSet(state, a, b, c, d);
}

IPErrorCode ipCheckSet(IPWState* state, intptr_t a) {
    if (!a) return IP_FAIL(state, IPW_NULL_POINTER);
    return IPS_OK;
}

IPErrorCode ipCheckSet2(IPWState* state, intptr_t a) { return ipCheckSet(state, a); }
IPErrorCode ipCheckSet3(IPWState* state, intptr_t a) { return ipCheckSet(state, a); }
IPErrorCode ipBandNoOp(void) { return IPS_OK; }
IPErrorCode ipBandNoOp2(void) { return IPS_OK; }
IPErrorCode ipBandNoOp3(void) { return IPS_OK; }

// Rebuilds the whole layout from its arguments. Tiled with tiles 4, width 64, size 100 and origin
// 1000 gives w[6] = 256, w[10] = 400 and w[18] = 1256. Untiled, the same input gives w[6] = 64,
// w[10] = 100 and w[18] = 1064, and tiles is not used.
IPErrorCode ipInitBandLayout(IPWState* state, intptr_t tiled, intptr_t, intptr_t tiles,
                             intptr_t width, intptr_t origin, intptr_t value, intptr_t extra,
                             intptr_t size, intptr_t, intptr_t* layout) {
    if (!layout) return IP_FAIL(state, IPW_NULL_POINTER);
    intptr_t* w = layout;
    for (int i = 0; i < IP_BAND_LAYOUT_WORDS; ++i) w[i] = 0;
    // Products wrap like the machine words they model; nothing dereferences them.
    const auto times = [](intptr_t a, intptr_t b) {
        // Multiplied as unsigned because signed overflow would be undefined behaviour.
        return static_cast<intptr_t>(static_cast<uintptr_t>(a) * static_cast<uintptr_t>(b));
    };
    if (tiled) {
        w[0] = 1;
        w[1] = tiles;
        w[2] = width;
        w[4] = width;
        w[6] = times(tiles, width);
        w[8] = w[6];
        w[10] = times(tiles, size);
        w[11] = size;
    } else {
        w[0] = 0;
        w[1] = width;
        w[2] = 1;
        w[4] = width;
        w[6] = width;
        w[8] = width;
        w[10] = size;
        w[11] = 0;
    }
    w[15] = origin;
    w[16] = origin;
    // Depends on w[6], so it must follow the branch above.
    w[18] = static_cast<intptr_t>(static_cast<uintptr_t>(origin) + static_cast<uintptr_t>(w[6]));
    w[19] = w[18];
    w[12] = extra;
    w[23] = value;
    w[21] = 1;
    return IPS_OK;
}

// Recovers the inputs of ipInitBandLayout from the stored words and rebuilds with the new width
// and origin. A rebuild also sets w[21] back to 1 and w[15] back to the origin.
IPErrorCode ipUpdateBandLayout(IPWState* state, intptr_t* layout, intptr_t width,
                               intptr_t origin, intptr_t value) {
    if (!layout) return IP_FAIL(state, IPW_NULL_POINTER);
    const bool tiled = layout[0] != 0;
    // The width sits in w[2] when tiled; untiled, w[2] is the constant 1 and w[6] holds the width.
    if (origin == layout[16] && width == (tiled ? layout[2] : layout[6])) return IPS_OK;
    const intptr_t tiles = layout[1];
    const intptr_t extra = layout[12];
    const intptr_t unused = layout[13];
    // Tiled, w[10] already holds tiles * size, so the single size must come from w[11]. Taking
    // w[10] would multiply again on each rebuild: with 4 tiles, 100 would go from 400 to 1600.
    const intptr_t size = tiled ? layout[11] : layout[10];
    return ipInitBandLayout(state, layout[0], 0, tiles, width, origin, value, extra, size,
                            unused, layout);
}

// The callback runs once for the whole array, even when count is 0, and is not told the count. If
// it fails, its error is returned and the pass over the layouts is skipped.
IPErrorCode ipRunLayoutCallback(IPWState* state, intptr_t count, BandLayoutCallback callback,
                                void* userData, intptr_t* layouts) {
    if (!callback || !layouts) return IP_FAIL(state, IPW_NULL_POINTER);
    if (count < 0) return IP_FAIL(state, IPS_BAD_PARAMETER);
    const IPErrorCode rc = convpipe::ip::guarded_call<IPErrorCode>(
        IPS_CALLBACK_FAILED, [&] { return callback(state, layouts, userData); });
    if (rc != IPS_OK) return IP_FAIL(state, rc);
    for (intptr_t i = count; i-- > 0;) {
        // Layouts in a run are spaced by IP_BAND_LAYOUT_RUN_WORDS, a different constant from the
        // word count that ipInitBandLayout clears.
        intptr_t* w = layouts + i * IP_BAND_LAYOUT_RUN_WORDS;
        // A layout whose w[6] is not positive after the callback loses the flag that
        // ipInitBandLayout set to 1. Then w[15] is reset from w[16], so a change the callback made
        // to w[15] is dropped while one made to w[16] carries over.
        if (w[6] <= 0) w[21] = 0;
        w[15] = w[16];
    }
    return IPS_OK;
}

}  // extern "C"
