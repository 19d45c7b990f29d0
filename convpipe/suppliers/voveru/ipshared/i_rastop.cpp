// The raster-operation dispatcher: validates and clips a request, turns it into word
// addresses and bit offsets, picks one word kernel for the whole operation and runs it
// over every row through the band runner.
//
// Overlapping source and destination. The kernels walk rows top to bottom and words left
// to right, which is right for moves up and to the left and for shifts by less than a word
// within the same words. For the other overlaps the dispatcher picks the order as memmove
// does: a destination lower in memory than its source (same stride) is processed bottom
// to top with negated steps; a destination a word or more to the right of its source on
// the same rows, or an overlap between rasters of different strides, reads a copy of the
// source rectangle taken before anything is written.

#include "ip_rasterop.h"

#include "i_utils.h"
#include "ipband.h"

#include "core/checked.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace convpipe::ip {
namespace {

// Each accepted depth divides 32, so a pixel that starts at a multiple of its depth lies within
// one 32-bit word.
constexpr bool supported_depth(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16; }

// Read f >> 1 as a four-bit result table: 0, 10, 20 and 30 give 0000, 0101, 1010 and 1111. The two
// halves are equal, so the source bit cannot change the result and no source is read.
constexpr bool source_free(int32_t f) { return f == 0 || f == 10 || f == 20 || f == 30; }

// Here f >> 1 is 0000, 0011, 1100 or 1111. The bits within each pair are equal, so the old
// destination bit has no effect on the result.
constexpr bool write_only(int32_t f) { return f == 0 || f == 6 || f == 24 || f == 30; }

bool fits32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Address range [lo, hi) of `rows` rows of `bytes` bytes, `stride` apart.
struct Span {
    std::uintptr_t lo, hi;
};
// A negative stride puts the last row lowest, so both ends are taken from the smaller and the
// larger of the first and last row offsets. With 3 rows, stride -8 and 4 bytes, last is -16 and
// the range runs from a - 16 to a + 4. The casts of negative offsets wrap, and the unsigned
// addition then gives the lower address.
Span rows_span(const void* first, int64_t rows, int64_t stride, int64_t bytes) {
    const auto a = reinterpret_cast<std::uintptr_t>(first);
    const int64_t last = (rows - 1) * stride;
    const int64_t lo_off = std::min<int64_t>(0, last);
    const int64_t hi_off = std::max<int64_t>(0, last) + bytes;
    return {a + static_cast<std::uintptr_t>(lo_off), a + static_cast<std::uintptr_t>(hi_off)};
}

enum class Order { forward, bottom_up, staged };

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

// Turns raster-relative bit and row positions into the addresses of the first words touched. The
// bit offset inside that word is not returned, so the caller keeps dstBit and srcBit and hands
// them to the kernel selector. A missing source, or a code that ignores it, gives a null srcFirst,
// which ipRasterOp then takes as the sign of a one-image operation.
IPErrorCode ipRasterOpSetup(IPWState*, void* dstBase, int32_t dstBit, int32_t dstRow,
                            int32_t widthBits, int32_t, int32_t dstStride, RasterOpCode code,
                            const void* srcBase, int32_t srcBit, int32_t srcRow,
                            int32_t srcStride, uint32_t** dstFirst, int32_t* spanBits,
                            const uint32_t** srcFirst, int32_t* srcMarginBits) {
    auto* d = static_cast<unsigned char*>(dstBase) + int64_t{dstRow} * dstStride +
              int64_t{dstBit >> 5} * 4;
    *dstFirst = reinterpret_cast<uint32_t*>(d);
    *spanBits = static_cast<int32_t>(((int64_t{dstBit & 31} + widthBits + 31) & ~int64_t{31}));
    const int32_t f = code & 30;
    if (srcBase && !source_free(f)) {
        const auto* s = static_cast<const unsigned char*>(srcBase) +
                        int64_t{srcRow} * srcStride + int64_t{srcBit >> 5} * 4;
        *srcFirst = reinterpret_cast<const uint32_t*>(s);
        *srcMarginBits = (srcBit != dstBit) ? 32 : 0;
    } else {
        *srcFirst = nullptr;
        *srcMarginBits = 0;
    }
    return 0;
}

// Declines every request, so ipRasterOp goes on with its own kernels. Setting *handled to nonzero
// instead would make ipRasterOp return success before it computes any address.
IPErrorCode ipRasterOpHook(IPWState*, void*, int32_t, int32_t, int32_t, int32_t, int32_t,
                           RasterOpCode, const void*, int32_t, int32_t, int32_t, int* handled) {
    if (handled) *handled = 0;
    return 0;
}

// Runs the kernel on one band. The records follow the order of the requests built in ipRasterOp: 0
// is the destination and 1 the source, which is present only when images is 2.
IPErrorCode ipRasterOpBand(IPWState* state, BandRecord* records, intptr_t, intptr_t bandIndex,
                           void* context) {
    auto* ctx = static_cast<RasterOpBandContext*>(context);
    int slot = 2;
    // The order of the tests matters: a lone band is both first and last, and must take slot 0.
    // Slot 1 serves the bands before splitIndex and slot 2 the remaining middle ones.
    if (bandIndex == 0) slot = 0;
    else if (bandIndex == ctx->bandCount - 1) slot = 3;
    else if (bandIndex < ctx->splitIndex) slot = 1;
    const RasterOpKernel kernel = ctx->kernels[slot];
    const RasterOpParams* pb = ctx->params[slot];
    if (!kernel || !pb) return IP_FAIL(state, IPS_INTERNAL);
    const intptr_t rows = records[0].rows;
    auto* dst = static_cast<unsigned char*>(records[0].data);
    const unsigned char* src =
        ctx->images == 2 ? static_cast<const unsigned char*>(records[1].data) : nullptr;
    // The record strides keep their sign; only the steps in the parameter block are negated. With
    // 5 rows and stride 8 the start moves 32 bytes on. The rows test keeps an empty band from
    // moving the pointers backwards.
    if (ctx->bottomUp && rows > 0) {
        // the steps in the block are negated; start from the last row
        dst += (rows - 1) * records[0].stride;
        if (src) src += (rows - 1) * records[1].stride;
    }
    return kernel(state, reinterpret_cast<const uint32_t*>(src), reinterpret_cast<uint32_t*>(dst),
                  static_cast<int32_t>(rows), pb);
}

IPErrorCode ipRasterOp(IPWState* state, void* dstBase, int32_t dstFramedWidth,
                       int32_t dstFramedHeight, int32_t dstFrameX, int32_t dstFrameY,
                       int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                       int32_t depth, int32_t dstStride, RasterOpCode code,
                       const void* srcBase, int32_t srcFramedWidth, int32_t srcFramedHeight,
                       int32_t srcX, int32_t srcY, int32_t srcFrameX, int32_t srcFrameY,
                       int32_t srcDepth, int32_t srcStride) {
    const bool has_src = srcBase != nullptr;
    if (!supported_depth(depth) || (has_src && srcDepth != depth))
        return IP_FAIL(state, IPS_BAD_DEPTH);
    const int32_t f = code & 30;
    if (!has_src && !source_free(f)) return IP_FAIL(state, IPS_BAD_PARAMETER);
    // A source-free code may come with a source only if that is the destination raster itself. Its
    // depth, stride and extent then still count in the checks and the clipping, although
    // ipRasterOpSetup drops it.
    if (has_src && srcBase != dstBase && source_free(f))
        return IP_FAIL(state, IPS_BAD_PARAMETER);

    // Horizontal quantities become bit counts; 64 bits so no input can wrap them.
    int64_t dx = int64_t{dstX} * depth, sx = int64_t{srcX} * depth, w = int64_t{width} * depth;
    int64_t dy = dstY, sy = srcY, h = height;
    const int64_t dfw = int64_t{dstFramedWidth} * depth, sfw = int64_t{srcFramedWidth} * depth;
    const int64_t dfx = int64_t{dstFrameX} * depth, sfx = int64_t{srcFrameX} * depth;

    if ((code & RASTEROP_NOCLIP) == 0) {
        // Cutting one side moves the other by the same amount, so pixels stay paired. At depth 8
        // with dstX -2, srcX 0 and width 10, dx is -16 and w is 80; they become dx 0, sx 16 and w
        // 64. The source cuts come second and can only raise dx and dy, so all four positions end
        // at zero or more.
        if (dx < 0) { sx -= dx; w += dx; dx = 0; }
        if (dy < 0) { sy -= dy; h += dy; dy = 0; }
        if (sx < 0) { dx -= sx; w += sx; sx = 0; }
        if (sy < 0) { dy -= sy; h += sy; sy = 0; }
        // The framed width counts from the raster's left edge while dx counts from the frame
        // offset, so both are taken off. The result may be negative, which the emptiness test
        // below catches.
        w = std::min(w, dfw - dfx - dx);
        h = std::min(h, int64_t{dstFramedHeight} - dstFrameY - dy);
        if (has_src) {
            w = std::min(w, sfw - sfx - sx);
            h = std::min(h, int64_t{srcFramedHeight} - srcFrameY - sy);
        }
    } else {
        // Without clipping, positions may reach back into the frame, and only the part before the
        // destination raster's own left or top edge is cut. With dfx 8 and dx -12, kx is -4: 4
        // bits go and dx becomes -8, which is raster bit 0. The right and bottom limits and the
        // source extent are the caller's to keep.
        const int64_t kx = dfx + dx;
        if (kx < 0) { sx -= kx; w += kx; dx = -dfx; }
        const int64_t ky = int64_t{dstFrameY} + dy;
        if (ky < 0) { sy -= ky; h += ky; dy = -int64_t{dstFrameY}; }
    }
    // An operation that keeps the destination ends here too, before the range and stride checks
    // and the hook.
    if (w <= 0 || h <= 0 || f == RASTEROP_DST) return 0;

    const int64_t dst_bit = dfx + dx, dst_row = int64_t{dstFrameY} + dy;
    const int64_t src_bit = sfx + sx, src_row = int64_t{srcFrameY} + sy;
    // These tests make the narrowing casts below lossless. The end positions are tested as well as
    // the starts.
    if (!fits32(w) || !fits32(h) || !fits32(dst_bit) || !fits32(dst_row) || !fits32(src_bit) ||
        !fits32(src_row) || !fits32(dst_bit + w) || !fits32(src_bit + w))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    // Every row start must be a word address, not only the first.
    if ((dstStride & 3) != 0 || (has_src && (srcStride & 3) != 0))
        return IP_FAIL(state, IPS_BAD_PARAMETER);

    const auto wb = static_cast<int32_t>(w), hr = static_cast<int32_t>(h);
    const auto db = static_cast<int32_t>(dst_bit), dr = static_cast<int32_t>(dst_row);
    const auto sb = static_cast<int32_t>(src_bit), sr = static_cast<int32_t>(src_row);

    int handled = 0;
    IPErrorCode rc = ipRasterOpHook(state, dstBase, db, dr, wb, hr, dstStride, code, srcBase, sb,
                                    sr, srcStride, &handled);
    if (rc != 0) return IP_FAIL(state, rc);
    if (handled) return 0;

    uint32_t* dst_first = nullptr;
    const uint32_t* src_first = nullptr;
    int32_t span_bits = 0, margin_bits = 0;
    ipRasterOpSetup(state, dstBase, db, dr, wb, hr, dstStride, code, srcBase, sb, sr, srcStride,
                    &dst_first, &span_bits, &src_first, &margin_bits);
    // The strides are multiples of 4 by now, so an aligned first word makes every row aligned.
    // This catches a misaligned base; a null source passes.
    if ((reinterpret_cast<std::uintptr_t>(dst_first) & 3u) != 0 ||
        (reinterpret_cast<std::uintptr_t>(src_first) & 3u) != 0)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    // An empty request has returned 0 above without needing a state; from here on memory is
    // allocated through it.
    if (!state) return IP_FAIL(state, IPS_NO_MEMORY);

    // Words a row reads from the source and writes in the destination.
    const int64_t dst_words = ((int64_t{db} + wb - 1) >> 5) - (db >> 5) + 1;
    const int64_t src_words = src_first ? ((int64_t{sb} + wb - 1) >> 5) - (sb >> 5) + 1 : 0;

    Order order = Order::forward;
    if (src_first) {
        const Span s = rows_span(src_first, hr, srcStride, src_words * 4);
        const Span d = rows_span(dst_first, hr, dstStride, dst_words * 4);
        // The ranges are half open, so rasters that merely touch do not overlap. They also span
        // the gaps between rows, so two rectangles side by side in one raster may count as
        // overlapping without sharing a byte; that affects only the order or costs a copy.
        if (s.lo < d.hi && d.lo < s.hi) {
            const int64_t delta = static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(dst_first) -
                                                       reinterpret_cast<std::uintptr_t>(src_first));
            if (srcStride == dstStride && srcStride > 0) {
                // With stride 64 and source rows of 16 bytes, a delta of -8 or 0 goes forward, 8
                // is staged and 64 goes bottom up. From 16 on, a destination row no longer meets
                // its own source row, so only rows further down need to be read first.
                if (delta <= 0) order = Order::forward;
                else if (delta < src_words * 4) order = Order::staged;  // same rows, to the right
                else order = Order::bottom_up;
            } else {
                order = Order::staged;
            }
        }
    }

    // A copy of the source rectangle, in words from set 0, read in place of the source.
    state_ptr<uint32_t> staged{nullptr, StateFree{state, AllocSet::general}};
    const uint32_t* src_data = src_first;
    intptr_t src_step = srcStride;
    if (order == Order::staged) {
        // Stride 0 repeats one source row for every destination row, so a single row is copied and
        // the step stays 0.
        const int64_t staged_rows = srcStride == 0 ? 1 : hr;
        const auto bytes = imgforge::checked_size(static_cast<std::uint64_t>(staged_rows),
                                                  static_cast<std::uint64_t>(src_words) * 4,
                                                  0, std::numeric_limits<std::uint64_t>::max());
        if (!bytes) return IP_FAIL(state, IPS_NO_MEMORY);
        staged.reset(static_cast<uint32_t*>(
            state_malloc(state, AllocSet::general, static_cast<std::size_t>(*bytes))));
        if (!staged) return IP_FAIL(state, IPS_NO_MEMORY);
        const auto row_bytes = static_cast<std::size_t>(src_words * 4);
        for (int64_t r = 0; r < staged_rows; ++r)
            std::memcpy(reinterpret_cast<unsigned char*>(staged.get()) + r * src_words * 4,
                        reinterpret_cast<const unsigned char*>(src_first) + r * srcStride,
                        row_bytes);
        // The copy starts at the same word as the source did, so sb still gives the right bit
        // offset within it.
        src_data = staged.get();
        src_step = srcStride == 0 ? 0 : static_cast<intptr_t>(src_words * 4);
    }

    const int images = src_first ? 2 : 1;
    BandRequest requests[2] = {};
    BandRequest& rd = requests[0];
    rd.unitBytes = 4;
    rd.unitBits = 32;
    rd.widthBits = span_bits;
    rd.widthBytes = span_bits / 8;
    rd.vUnit = rd.vUnit2 = 1;
    rd.rows = rd.rows2 = hr;
    rd.data = dst_first;
    rd.stride = dstStride;
    rd.one = 1;
    rd.output = 1;
    rd.writeOnly = write_only(f) ? 1 : 0;
    if (images == 2) {
        BandRequest& rs = requests[1];
        // The source takes over the destination's geometry, so this must follow the filling of rd
        // and precede the fields that differ.
        rs = rd;
        rs.marginBytes = margin_bits / 8;
        rs.marginBits = margin_bits;
        rs.data = const_cast<uint32_t*>(src_data);
        rs.stride = src_step;
        rs.output = 0;
        rs.writeOnly = 0;
    }
    BandDescriptor descriptors[2] = {};
    rc = ipSetupBands(state, requests, descriptors, images);
    if (rc != 0) return IP_FAIL(state, rc);

    alignas(16) RasterOpParams storage{};
    RasterOpParams* pb = &storage;
    RasterOpKernel kernel = nullptr;
    int32_t covered = 0;
    // Needs the lead width and strides from ipSetupBands, so it must come after it. It gets pb by
    // address, so the block is reached through pb afterwards, not through storage. The source
    // passed is src_data, which is the copy when one was staged.
    rc = ipSelectRasterOpKernel(state, dst_first, db, wb,
                                static_cast<int32_t>(descriptors[0].leadWidthBits),
                                descriptors[0].stride, code, src_first ? src_data : nullptr, sb,
                                images == 2 ? descriptors[1].stride : 0, sizeof storage, &pb,
                                &kernel, &covered);
    if (rc != 0) return IP_FAIL(state, rc);
    RasterOpBandContext ctx{};
    ctx.params[0] = pb;
    ctx.kernels[0] = kernel;
    ctx.secondCount = descriptors[0].bandCount2;
    ctx.bandCount = descriptors[0].bandCount;
    ctx.splitIndex = descriptors[0].splitIndex;
    ctx.images = images;
    // The steps can be negated only once the selector has filled them, and before any band runs.
    // ipRasterOpBand does the other half by starting at the last row; one without the other would
    // walk outside the rectangle.
    if (order == Order::bottom_up) {
        ctx.bottomUp = 1;
        pb->dstStep = -pb->dstStep;
        pb->srcStep = -pb->srcStep;
    }

    // The extra record is slack for rounding the start up to a multiple of 32 below: an address
    // ending in 0x10 moves on to 0x20.
    const std::size_t work_bytes = (static_cast<std::size_t>(images) + 1) * sizeof(BandRecord);
    state_ptr<unsigned char> work{
        static_cast<unsigned char*>(state_malloc(state, AllocSet::general, work_bytes)),
        StateFree{state, AllocSet::general}};
    void* cache = nullptr;
    // From here failures are kept in rc instead of returned at once, so that the parameter block
    // and the band cache are released on every path.
    if (!work) rc = IPS_NO_MEMORY;
    else rc = ipGetBandCache(state, &cache);
    if (rc == 0) {
        const auto at = reinterpret_cast<std::uintptr_t>(work.get());
        auto* records = reinterpret_cast<BandRecord*>((at + 31) & ~std::uintptr_t{31});
        rc = ipRunBands(state, descriptors, cache, images, records, ipRasterOpBand, &ctx);
    }
    ipFreeRasterOpParams(state, &pb);
    if (cache) ipReleaseBandCache(state, cache);
    if (rc != 0) return IP_FAIL(state, rc);
    return 0;
}

}  // extern "C"
