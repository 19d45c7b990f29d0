// Resolution conversion of pixel rasters by 3/2, 2, 1/2 and 1/3: the grey wrapper over the
// drivers of ipresconv.h, the banded conversion with thresholding to 1 bit, and the
// bilevel doubling through a neighbourhood table.
//
// The banded conversion converts a band of source rows into a small grey band raster and
// thresholds it into the next rows of the 1-bit result, so that only the band and the
// result are held besides the source. The band's source rows are handed to the drivers as
// a framed raster whose origin lies band-start rows into the source (its image rows are
// the band's rows; the frame rows above them are the source's earlier rows, never read).
#include "pixr_resconv.h"

#include "ip_convtables.h"
#include "ip_depth.h"
#include "ipresconv.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"
#include "ridozo/rescale1.h"

#include <cstring>

namespace {

using convpipe::ip::AllocSet;

constexpr auto channel = convpipe::ip::channel_of;
constexpr auto ref_body = convpipe::ip::reference_body;

enum class Ratio { none, three_halves, twice, half, third };

// The wrapper's order of tests. Three halves is 2b = 3a exactly: b = a + a div 2 would
// also take 1 to 1 (1 + 0) and 3 to 4.
Ratio grey_ratio(int64_t a, int64_t b) {
    if (a < 1 || b < 1) return Ratio::none;
    if (2 * b == 3 * a) return Ratio::three_halves;
    if (b == 2 * a) return Ratio::twice;
    if (a == 2 * b) return Ratio::half;
    if (a == 3 * b) return Ratio::third;
    return Ratio::none;
}

// The banded conversion's order: the reductions by integer division (201 to 100 halves).
Ratio binary_ratio(int64_t a, int64_t b) {
    if (a < 1 || b < 1) return Ratio::none;
    if (b == a / 2) return Ratio::half;
    if (b == a / 3) return Ratio::third;
    if (2 * b == 3 * a) return Ratio::three_halves;
    if (b == 2 * a) return Ratio::twice;
    return Ratio::none;
}

int32_t scaled(int32_t v, Ratio r) {
    switch (r) {
        case Ratio::three_halves: return static_cast<int32_t>(int64_t{v} * 3 / 2);
        case Ratio::twice: return static_cast<int32_t>(int64_t{v} * 2);
        case Ratio::half: return v / 2;
        case Ratio::third: return v / 3;
        case Ratio::none: break;
    }
    return v;
}

bool fits(int32_t v, Ratio r) {
    const int64_t x = r == Ratio::three_halves ? int64_t{v} * 3 / 2
                      : r == Ratio::twice      ? int64_t{v} * 2
                                               : v;
    return x <= INT32_MAX;
}

using GreyDriver = IPErrorCode (*)(IPWState*, const void*, int32_t, int32_t, int32_t, int32_t,
                                   void*, int32_t, int32_t, int32_t, int32_t);
IPErrorCode expand_by2(IPWState* st, const void* s, int32_t sfw, int32_t sfh, int32_t ss,
                       int32_t sd, void* d, int32_t dfw, int32_t dfh, int32_t ds, int32_t dd) {
    return ipResConvExpand1To2(st, s, sfw, sfh, ss, sd, d, dfw, dfh, ds, dd, nullptr);
}
IPErrorCode expand_by3_2(IPWState* st, const void* s, int32_t sfw, int32_t sfh, int32_t ss,
                         int32_t sd, void* d, int32_t dfw, int32_t dfh, int32_t ds, int32_t dd) {
    return ipResConvExpand2To3(st, s, sfw, sfh, ss, sd, d, dfw, dfh, ds, dd, nullptr);
}
GreyDriver driver(Ratio r) {
    switch (r) {
        case Ratio::three_halves: return expand_by3_2;
        case Ratio::twice: return expand_by2;
        case Ratio::half: return ipResConvReduceRows2;
        default: return ipResConvReduceRows3;
    }
}

// Source rows a band of result rows needs, and the result rows a band of source rows gives.
int64_t source_rows_for(Ratio r, int64_t out_rows) {
    switch (r) {
        case Ratio::half: return 2 * out_rows;
        case Ratio::third: return 3 * out_rows;
        case Ratio::twice: return out_rows / 2;
        default: return out_rows / 3 * 2;
    }
}

struct Geometry {
    int32_t w, h, xres, yres;
};
Geometry target_of(const PixrBody& s, Ratio r) {
    return {scaled(s.width, r), scaled(s.height, r), scaled(s.xResolution, r),
            scaled(s.yResolution, r)};
}

// Converts the source in bands into `out`, a one-channel 1-bit raster of the target size.
IPErrorCode convert_to_binary(IPWState* st, const PixrBody& s, Ratio r, const Geometry& t,
                              int32_t threshold, const PixrBody& out) {
    const int32_t band_out = r == Ratio::twice ? 128 : 96;
    Pixr* band = nullptr;
    if (const IPErrorCode rc =
            pixrCreateSimpleClearFrame(st, t.w, band_out, s.depth, 0, 0, 32, &band))
        return rc;
    struct BandHolder {
        IPWState* st;
        Pixr*& p;
        ~BandHolder() { pixrDestroy(st, &p); }
    } holder{st, band};
    int32_t table_bytes = 0;
    if (const IPErrorCode rc = ipDepthPairCheck(st, s.depth, 1, 0, &table_bytes)) return rc;
    auto tables = convpipe::ip::state_alloc_zeroed<uint32_t>(
        st, AllocSet::general, 4 * static_cast<std::size_t>(table_bytes) / 4);
    if (!tables) return IPS_NO_MEMORY;
    uint32_t* t0 = tables.get();
    uint32_t* t1 = t0 + table_bytes / 4;
    uint32_t* t2 = t1 + table_bytes / 4;
    uint32_t* t3 = t2 + table_bytes / 4;
    if (const IPErrorCode rc = s.depth == 8 ? ipBuildMidInvTables8(st, t0, t1, t2, t3)
                                            : ipBuildMidInvTables4(st, t0, t1, t2, t3))
        return rc;
    const bool top_bit = threshold == (s.depth == 8 ? 128 : 8);
    const PixrBody& b = band->u.body;
    const int64_t src_band = source_rows_for(r, band_out);
    for (int64_t done_src = 0, done_out = 0; done_out < t.h;) {
        // The last band takes what remains: of a three-halves source with an odd height
        // that includes the last row, converted as one row.
        int64_t rows_src = src_band, rows_out = band_out;
        if (done_out + band_out >= t.h) {
            rows_out = t.h - done_out;
            rows_src = r == Ratio::half || r == Ratio::third ? source_rows_for(r, rows_out)
                                                             : s.height - done_src;
        }
        const unsigned char* src_origin = s.framedOrigin + done_src * s.stride;
        if (const IPErrorCode rc = driver(r)(st, src_origin, s.width + 64,
                                             static_cast<int32_t>(rows_src + 64), s.stride,
                                             s.depth, b.framedOrigin, b.width + 64,
                                             static_cast<int32_t>(rows_out + 64), b.stride,
                                             b.depth))
            return rc;
        unsigned char* dst_origin = out.framedOrigin + done_out * out.stride;
        const auto band_fh = static_cast<int32_t>(rows_out + 64);
        IPErrorCode rc = IPS_OK;
        if (s.depth == 8)
            rc = top_bit ? ipThresholdMidInv8To1(st, b.framedOrigin, b.width + 64, band_fh, b.stride,
                                                 dst_origin, out.stride, t0, t1, t2, t3)
                         : ipThresholdAtInv8To1(st, b.framedOrigin, b.width + 64, band_fh, b.stride,
                                                threshold, dst_origin, out.stride, t0, t1, t2, t3);
        else
            rc = top_bit ? ipThresholdMidInv4To1(st, b.framedOrigin, b.width + 64, band_fh, b.stride,
                                                 dst_origin, out.stride, t0, t1, t2, t3)
                         : ipThresholdAtInv4To1(st, b.framedOrigin, b.width + 64, band_fh, b.stride,
                                                threshold, dst_origin, out.stride, t0, t1, t2, t3);
        if (rc) return rc;
        done_src += rows_src;
        done_out += rows_out;
    }
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrConvertResolution(IPWState* st, Pixr* source, int32_t a, int32_t b, Pixr** dest) {
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                            PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const Ratio r = grey_ratio(a, b);
    const PixrBody s = ref_body(source);
    if (r == Ratio::none || !fits(s.width, r) || !fits(s.height, r) || !fits(s.xResolution, r) ||
        !fits(s.yResolution, r))
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const Geometry t = target_of(s, r);
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(
            st, t.w, t.h, s.depth, t.xres, t.yres, 32, source->channelCount, s.colorModel,
            s.colormap, &out, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
        const PixrBody& sb = channel(source, i)->u.body;
        const PixrBody& db = channel(out, i)->u.body;
        rc = driver(r)(st, sb.framedOrigin, sb.width + 64, sb.height + 64, sb.stride, sb.depth,
                       db.framedOrigin, db.width + 64, db.height + 64, db.stride, db.depth);
    }
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return IPW_FINISH(st, rc, out, created, dest);
}

IPErrorCode pixrConvertResolutionToBinary(IPWState* st, Pixr* source, int32_t a, int32_t b,
                                          int32_t threshold, Pixr** dest) {
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_CHANNELS_1,
                                            PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const bool in_place = *dest == source;
    if (*dest && !in_place)
        if (const IPErrorCode rc = pixrValidate(st, *dest, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                                PIXR_CHANNELS_1, PIXR_FRAME_32))
            return IPW_FAIL(st, rc);
    const PixrBody s = source->u.body;
    if (threshold < 0 || threshold > (s.depth == 8 ? 255 : 15)) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const Ratio r = binary_ratio(a, b);
    if (r == Ratio::none || (in_place && r == Ratio::twice && s.depth == 4) ||
        !fits(s.width, r) || !fits(s.height, r) || !fits(s.xResolution, r) ||
        !fits(s.yResolution, r))
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const Geometry t = target_of(s, r);

    // In place the result is made in a raster of its own and then moved into the source's
    // buffer, reallocated for the new geometry: the source's pixels are read to the end,
    // and a failure before the move leaves the source as it was.
    Pixr* out = in_place ? nullptr : *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, t.w, t.h, 1, t.xres, t.yres, 32, &out,
                                                       &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    if (out->u.body.width != t.w || out->u.body.height != t.h) rc = IPS_BAD_PARAMETER;
    if (rc == IPS_OK && t.w > 0 && t.h > 0)
        rc = convert_to_binary(st, s, r, t, threshold, out->u.body);
    if (rc == IPS_OK && !in_place) rc = pixrClearFrameMargin(st, out, gx, gy);
    if (!in_place) return IPW_FINISH(st, rc, out, created, dest);
    if (rc != IPS_OK) {
        // The caller's slot holds the source, which stays as it was.
        pixrDestroy(st, &out);
        return IPW_FAIL(st, rc);
    }

    PixrBody& d = source->u.body;
    d.width = t.w;
    d.height = t.h;
    d.depth = 1;
    d.xResolution = t.xres;
    d.yResolution = t.yres;
    d.stride = out->u.body.stride;
    rc = pixrRealignBuffer(st, source);
    if (rc == IPS_OK) {
        std::memcpy(d.framedOrigin, out->u.body.framedOrigin,
                    static_cast<std::size_t>(int64_t{d.stride} * (t.h + 64)));
        rc = pixrSetFrameBits(st, source, 0);
    } else {
        d.width = s.width;
        d.height = s.height;
        d.depth = s.depth;
        d.xResolution = s.xResolution;
        d.yResolution = s.yResolution;
        d.stride = s.stride;
    }
    pixrDestroy(st, &out);
    return rc == IPS_OK ? IPS_OK : IPW_FAIL(st, rc);
}

IPErrorCode pixrConvertResolutionBinary(IPWState* st, Pixr* source, int32_t a, int32_t b,
                                        int32_t windowWidth, int32_t windowHeight,
                                        const uint8_t* table, Pixr** dest) {
    if (!dest || !table) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const PixrBody s = ref_body(source);
    if (a < 1 || int64_t{b} != 2 * int64_t{a} || !fits(s.width, Ratio::twice) ||
        !fits(s.height, Ratio::twice) || !fits(s.xResolution, Ratio::twice) ||
        !fits(s.yResolution, Ratio::twice))
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const Geometry t = target_of(s, Ratio::twice);
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(
            st, t.w, t.h, 1, t.xres, t.yres, 32, source->channelCount, s.colorModel, s.colormap,
            &out, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
        const PixrBody& sb = channel(source, i)->u.body;
        const PixrBody& db = channel(out, i)->u.body;
        rc = ipResampleFramed(st, db.framedOrigin, db.stride, sb.framedOrigin, sb.width + 64,
                              sb.height + 64, sb.stride, windowWidth, windowHeight, table);
    }
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return IPW_FINISH(st, rc, out, created, dest);
}

}  // extern "C"
