// Drivers of the resolution conversion by simple ratios: grey enlargement by 2 and by 3/2,
// reduction by 2 and by 3, and the bilevel doubling run over the band interface.
#include "ipresconv.h"

#include "ip_frames.h"
#include "ipband.h"

#include "ipshared/i_utils.h"

#include <cstring>

namespace {

using convpipe::ip::AllocSet;

// Border of a framed buffer, counted in pixels at the left and right and in rows at the top and
// bottom. Framed sizes include it on both sides, hence the subtractions of 2 * frame.
constexpr int32_t frame = 32;

// Skips 32 rows and 32 pixels. 32 pixels of `depth` bits take 32 * depth / 8 = 4 * depth bytes, so
// 32 bytes at depth 8 and 4 at depth 1. The row product is taken in 64 bits, and a const source
// and a writable destination both go through here.
uint8_t* image_origin(const void* framed, int32_t stride, int32_t depth) {
    return static_cast<uint8_t*>(const_cast<void*>(framed)) + int64_t{frame} * stride +
           4 * int64_t{depth};
}

// One checked conversion: pointers to the first image pixel inside the frame, sizes in pixels
// without the frame, strides in bytes. It borrows both buffers. The 64-bit row index keeps the row
// offset out of 32-bit arithmetic.
struct Grey {
    const uint8_t* src;
    uint8_t* dst;
    int32_t sw, sh, ss, dw, dh, ds, depth;
    const uint8_t* src_row(int64_t y) const { return src + y * ss; }
    uint8_t* dst_row(int64_t y) const { return dst + y * ds; }
};

// Checks shared by the four grey drivers; `empty` is set for a source without pixels.
IPErrorCode check_grey(IPWState* st, const void* src, int32_t sfw, int32_t sfh, int32_t ss,
                       int32_t sd, void* dst, int32_t dfw, int32_t dfh, int32_t ds, int32_t dd,
                       Grey& g, bool& empty) {
    if (sd != dd || (sd != 4 && sd != 8)) return IP_FAIL(st, IPS_BAD_DEPTH);
    // A framed size of exactly 64 passes and means an image of no pixels in that direction;
    // anything smaller could not hold the two borders.
    if (!src || !dst || sfw < 2 * frame || sfh < 2 * frame || dfw < 2 * frame || dfh < 2 * frame)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    empty = sfw == 2 * frame || sfh == 2 * frame;
    g = {image_origin(src, ss, sd), image_origin(dst, ds, dd), sfw - 2 * frame, sfh - 2 * frame,
         ss, dfw - 2 * frame, dfh - 2 * frame, ds, sd};
    return IPS_OK;
}

// The caller's pair table, or one built for the call (4-bit rows only).
struct PairTable {
    // Set only when the table was built for this call. `table` then points into it, so the
    // PairTable has to outlive the row calls that use it.
    convpipe::ip::state_ptr<uint32_t> owned;
    const uint32_t* table = nullptr;
};

IPErrorCode get_table(IPWState* st, const uint32_t* given, int32_t from, int32_t to,
                      int32_t depth, IPErrorCode (*build)(IPWState*, uint32_t*, int32_t),
                      PairTable& out) {
    out.table = given;
    // At depth 8 the table may stay null, because the 8-bit row kernels are called without one.
    if (given || depth == 8) return IPS_OK;
    int32_t bytes = 0;
    if (const IPErrorCode rc = ipResConvTableSize(st, from, to, depth, &bytes)) return rc;
    out.owned = convpipe::ip::state_alloc_zeroed<uint32_t>(st, AllocSet::general,
                                                           static_cast<std::size_t>(bytes) / 4);
    if (!out.owned) return IP_FAIL(st, IPS_NO_MEMORY);
    if (const IPErrorCode rc = build(st, out.owned.get(), depth)) return rc;
    // Published only after the build succeeded, so on failure `table` stays null.
    out.table = out.owned.get();
    return IPS_OK;
}

// Expands source row y into the destination row at `to`; `t` is passed on only at depth 4.
void expand_by2(IPWState* st, const Grey& g, int64_t y, uint8_t* to, const uint32_t* t) {
    if (g.depth == 8) ipExpandRow8By2(st, g.src_row(y), g.sw, to);
    else ipExpandRow4By2(st, g.src_row(y), g.sw, to, t);
}
void expand_by3_2(IPWState* st, const Grey& g, int64_t y, uint8_t* to, const uint32_t* t) {
    if (g.depth == 8) ipExpandRow8By3Over2(st, g.src_row(y), g.sw, to);
    else ipExpandRow4By3Over2(st, g.src_row(y), g.sw, to, t);
}
// Fills the row below `upper` from its two neighbours, so rows upper and upper + 2 must already be
// expanded.
void average(IPWState* st, const Grey& g, int64_t upper) {
    if (g.depth == 8) ipAverageRows8(st, g.dst_row(upper), g.ds, g.dw);
    else ipAverageRows4(st, g.dst_row(upper), g.ds, g.dw);
}

using ReduceRow = void (*)(IPWState*, const void*, int32_t, int32_t, void*, int32_t);
// The reduction drivers: each destination row from the `factor` source rows at factor times
// its index, by the row kernel of the depth.
IPErrorCode reduce(IPWState* st, const void* src, int32_t sfw, int32_t sfh, int32_t ss, int32_t sd,
                   void* dst, int32_t dfw, int32_t dfh, int32_t ds, int32_t dd, int64_t factor,
                   ReduceRow depth8, ReduceRow depth4) {
    Grey g{};
    bool empty = false;
    if (const IPErrorCode rc = check_grey(st, src, sfw, sfh, ss, sd, dst, dfw, dfh, ds, dd, g, empty))
        return rc;
    if (empty) return IPS_OK;
    // The destination height sets the loop, and the source must supply factor * dh rows. With
    // factor 3 and dh 10 the kernel starts at source rows 0, 3, ... 27 and rows 0 to 29 take part;
    // a source row 30 would be left out.
    for (int64_t y = 0; y < g.dh; ++y) {
        if (g.depth == 8) depth8(st, g.src_row(factor * y), g.sw, g.ss, g.dst_row(y), g.dw);
        else depth4(st, g.src_row(factor * y), g.sw, g.ss, g.dst_row(y), g.dw);
    }
    return IPS_OK;
}

// Doubling band callback: records[0] the source (one row above and one word left of the
// image), records[1] the destination image.
IPErrorCode doubling_band(IPWState* st, BandRecord* records, intptr_t, intptr_t band_index,
                          void* user) {
    auto* bc = static_cast<ResampleBandContext*>(user);
    // The last band is tested first, so a single band with index 0 takes lastContext whatever
    // splitIndex says.
    const DoublingContext* ctx = band_index + 1 == bc->bandCount ? bc->lastContext
                                 : band_index < bc->splitIndex  ? bc->leadContext
                                                                : bc->middleContext;
    if (bc->factor != 2) return IPS_OK;
    // The driver below resets the record and creates lastContext alone, so a band that is not the
    // last would stop here instead of running without a context.
    if (!ctx) return IP_FAIL(st, IPW_NULL_POINTER);
    const auto* s = static_cast<const uint8_t*>(records[0].data);
    auto* d = static_cast<uint8_t*>(records[1].data);
    for (intptr_t rows = records[0].rows; rows > 0; rows -= bc->srcRowsPerUnit) {
        if (const IPErrorCode rc = ipResampleBinaryRow(st, s, d, ctx)) return rc;
        s += records[0].stride;
        // One source row makes two destination rows, so the destination moves two strides for each
        // stride of the source.
        d += 2 * records[1].stride;
    }
    return IPS_OK;
}

}  // namespace

extern "C" {

// Source row i lands on destination row 2 * i, and the odd rows between are averages. For three
// source rows, rows 0, 2 and 4 are expanded, 1 and 3 averaged, and 5 is a copy of 4. The loop
// follows the source height, so the destination needs room for 2 * sh rows.
IPErrorCode ipResConvExpand1To2(IPWState* st, const void* src, int32_t sfw, int32_t sfh,
                                int32_t ss, int32_t sd, void* dst, int32_t dfw, int32_t dfh,
                                int32_t ds, int32_t dd, const uint32_t* table) {
    Grey g{};
    bool empty = false;
    if (const IPErrorCode rc = check_grey(st, src, sfw, sfh, ss, sd, dst, dfw, dfh, ds, dd, g, empty))
        return rc;
    if (empty) return IPS_OK;
    PairTable t;
    if (const IPErrorCode rc = get_table(st, table, 1, 2, sd, ipBuildNibblePairTableA, t))
        return IP_FAIL(st, rc);
    // Row 0 goes first because the first average in the loop already reads it.
    expand_by2(st, g, 0, g.dst_row(0), t.table);
    for (int64_t i = 1; i < g.sh; ++i) {
        expand_by2(st, g, i, g.dst_row(2 * i), t.table);
        // Fills row 2 * i - 1; it has to follow the expansion of row 2 * i, its lower neighbour.
        average(st, g, 2 * i - 2);
    }
    // The last source row has no row below to average with: repeat it, also when the
    // source has a single row, so that no destination row keeps stale contents.
    const int64_t last = 2 * int64_t{g.sh} - 2;
    // The copy begins at the start of the framed row, 4 * depth bytes left of the image, and runs
    // for a whole stride, so the side borders are repeated with the pixels.
    std::memmove(g.dst_row(last + 1) - 4 * int64_t{g.depth}, g.dst_row(last) - 4 * int64_t{g.depth},
                 static_cast<std::size_t>(g.ds));
    // Comes last, after the averaged and repeated rows have been written too.
    ipClearRightEdge(st, g.dst, g.dw, g.dh, g.ds, g.depth);
    return IPS_OK;
}

// Each pair of source rows gives three destination rows: the first at q, the second at q + 2 and
// their average at q + 1. Source rows 2 and 3 thus become rows 3 and 5, with row 4 between them.
IPErrorCode ipResConvExpand2To3(IPWState* st, const void* src, int32_t sfw, int32_t sfh,
                                int32_t ss, int32_t sd, void* dst, int32_t dfw, int32_t dfh,
                                int32_t ds, int32_t dd, const uint32_t* table) {
    Grey g{};
    bool empty = false;
    if (const IPErrorCode rc = check_grey(st, src, sfw, sfh, ss, sd, dst, dfw, dfh, ds, dd, g, empty))
        return rc;
    if (empty) return IPS_OK;
    PairTable t;
    if (const IPErrorCode rc = get_table(st, table, 2, 3, sd, ipBuildNibblePairTableB, t))
        return IP_FAIL(st, rc);
    int64_t q = 0;
    for (int64_t i = 0; i < g.sh; i += 2, q += 3) {
        expand_by3_2(st, g, i, g.dst_row(q), t.table);
        // With an odd height the last source row has no partner and gives row q alone: three
        // source rows fill destination rows 0 to 3.
        if (i + 1 < g.sh) {
            expand_by3_2(st, g, i + 1, g.dst_row(q + 2), t.table);
            average(st, g, q);
        }
    }
    ipClearRightEdge(st, g.dst, g.dw, g.dh, g.ds, g.depth);
    return IPS_OK;
}

IPErrorCode ipResConvReduceRows2(IPWState* st, const void* src, int32_t sfw, int32_t sfh,
                                 int32_t ss, int32_t sd, void* dst, int32_t dfw, int32_t dfh,
                                 int32_t ds, int32_t dd) {
    // The depth 8 kernel comes before the depth 4 one. Both have the same type, so the compiler
    // would not notice a swap.
    return reduce(st, src, sfw, sfh, ss, sd, dst, dfw, dfh, ds, dd, 2, ipReduceRows2Depth8,
                  ipReduceRows2Depth4);
}

IPErrorCode ipResConvReduceRows3(IPWState* st, const void* src, int32_t sfw, int32_t sfh,
                                 int32_t ss, int32_t sd, void* dst, int32_t dfw, int32_t dfh,
                                 int32_t ds, int32_t dd) {
    return reduce(st, src, sfw, sfh, ss, sd, dst, dfw, dfh, ds, dd, 3, ipReduceRows3Depth8,
                  ipReduceRows3Depth4);
}

IPErrorCode ipResampleFramed(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                             int32_t sfh, int32_t ss, int32_t window_w, int32_t window_h,
                             const uint8_t* table) {
    if (!dst || !src || sfw < 2 * frame || sfh < 2 * frame) return IP_FAIL(st, IPS_BAD_PARAMETER);
    ResampleBandContext record{};
    // The image is bilevel, hence depth 1 for both origins, and the factor is fixed at 2. The
    // record can live on the stack because the context it holds is freed before the call returns.
    return ipResampleBinaryBands(st, image_origin(dst, ds, 1), ds, image_origin(src, ss, 1),
                                 sfw - 2 * frame, sfh - 2 * frame, ss, 2, window_w, window_h,
                                 table, &record);
}

IPErrorCode ipResampleBinaryBands(IPWState* st, void* dst_image, int32_t ds,
                                  const void* src_image, int32_t sw, int32_t sh, int32_t ss,
                                  int32_t factor, int32_t window_w, int32_t window_h,
                                  const uint8_t* table, ResampleBandContext* record) {
    if (!record || !dst_image || !src_image || sw < 0 || sh < 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    // Filled by the query but not read afterwards; the query's return code is what counts here. It
    // runs before the test for an empty image, so a geometry it refuses is reported even then.
    int32_t geo[6] = {};
    if (const IPErrorCode rc = ipResampleBinaryQuery(st, src_image, dst_image, factor, ss, ds,
                                                     &geo[0], &geo[1], &geo[2], &geo[3],
                                                     &geo[4], &geo[5]))
        return IP_FAIL(st, rc);
    // An empty image succeeds with `record` left untouched.
    if (sw == 0 || sh == 0) return IPS_OK;
    BandRequest req[2] = {};
    // The source address is moved back one row and one 32-bit word, the position from which
    // doubling_band expects to start. Row bytes round up: 13 pixels take 2 bytes.
    req[0] = {4, 32, 8, 64, sw, (sw + 7) / 8, 1, 1, 2, 2, sh, sh,
              const_cast<uint8_t*>(static_cast<const uint8_t*>(src_image)) - 4 - ss, ss, 1, 0, 0};
    // Sizes are doubled in intptr_t so that a large width or height does not overflow 32 bits. A
    // source 13 pixels wide gives 26 pixels, or 4 bytes.
    req[1] = {8, 64, 0, 0, 2 * intptr_t{sw}, (2 * intptr_t{sw} + 7) / 8, 2, 2, 0, 0,
              2 * intptr_t{sh}, 2 * intptr_t{sh}, dst_image, ds, 1, 1, 1};
    BandDescriptor desc[2] = {};
    if (const IPErrorCode rc = ipSetupBands(st, req, desc, 2)) return IP_FAIL(st, rc);
    *record = ResampleBandContext{};
    // These units must agree with the steps of doubling_band, which counts its rows down by
    // srcRowsPerUnit.
    record->dstRowsPerUnit = 2;
    record->srcRowsPerUnit = 1;
    record->bandCount = desc[0].bandCount;
    record->splitIndex = desc[0].splitIndex;
    record->factor = factor;
    const intptr_t layout[6] = {desc[0].leadWidthBits, desc[0].leadRowBytes,
                                desc[0].leadRowBytesMargin, desc[0].lastWidthBits,
                                desc[0].lastRowBytes, desc[0].lastRowBytesMargin};
    // The size is that of the local array, so the record's layout must hold six intptr_t in this
    // order: three lead values, then three last values.
    std::memcpy(record->layout, layout, sizeof layout);
    // The single band of this library covers the whole width: only the last-band context.
    if (const IPErrorCode rc = ipResampleBinaryCreate(st, factor, ss, ds, sw, table, window_w,
                                                      window_h, &record->lastContext))
        return IP_FAIL(st, rc);
    // Declared only once the context exists, so every later return, failed or not, frees it. The
    // caller's record therefore comes back without a usable context.
    struct Contexts {
        IPWState* st;
        ResampleBandContext* r;
        ~Contexts() { ipResampleBinaryFree(st, &r->lastContext); }
    } contexts{st, record};
    // The band records sit from the first 32-byte boundary of one block.
    constexpr std::size_t records_bytes = 2 * sizeof(BandRecord);
    convpipe::ip::state_ptr<unsigned char> block(
        static_cast<unsigned char*>(
            convpipe::ip::state_calloc(st, AllocSet::general, 1, records_bytes + 32)),
        convpipe::ip::StateFree{st, AllocSet::general});
    if (!block) return IP_FAIL(st, IPS_NO_MEMORY);
    const auto base = reinterpret_cast<uintptr_t>(block.get());
    // Rounds up to a multiple of 32: address 100 becomes 128, and 96 stays 96. At most 31 bytes
    // are skipped, which the 32 extra bytes cover. The block, not this pointer, is what gets
    // freed.
    auto* records = reinterpret_cast<BandRecord*>((base + 31) & ~uintptr_t{31});
    void* cache = nullptr;
    if (const IPErrorCode rc = ipGetBandCache(st, &cache)) return IP_FAIL(st, rc);
    // The result is held back so that the cache is released after a failed run as well. `record`
    // returns to doubling_band as its `user` argument.
    const IPErrorCode rc = ipRunBands(st, desc, cache, 2, records, doubling_band, record);
    ipReleaseBandCache(st, cache);
    return rc == IPS_OK ? rc : IP_FAIL(st, rc);
}

}  // extern "C"
