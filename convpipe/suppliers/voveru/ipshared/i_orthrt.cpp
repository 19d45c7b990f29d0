// Drivers of the orthogonal rotations over bare framed buffers: the 90 and 270 degree
// rotations walk the tiles of a tile context, the 180 degree one runs the row-reversal
// context. The image of a framed raster starts 32 rows and 32 pixels past its origin.
//
// The in-place quarter turns cannot write the turned raster over rows still to be read,
// so they turn the source a band of rows at a time (from the bottom) into a scratch raster
// and gather the turned bands in a compact strip whose end is pinned at an anchor past
// both the source's and the new raster's used rows; the strip grows towards lower
// addresses as the source shrinks from the bottom. When every row is turned, the strip is
// laid out as the framed raster at the new origin.
#include "iporthrot.h"

#include "ip_frames.h"
#include "ip_rasterop.h"
#include "ipkernelunit.h"

#include "ipshared/i_orthrt.h"
#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t frame = 32;

bool depth_ok(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8; }

bool geometry_ok(const void* dst, const void* src, int32_t fw, int32_t fh, int32_t ss,
                 int32_t ds) {
    return dst && src && fw >= 2 * frame && fh >= 2 * frame && ss % 4 == 0 && ds % 4 == 0 &&
           reinterpret_cast<uintptr_t>(dst) % 4 == 0 && reinterpret_cast<uintptr_t>(src) % 4 == 0;
}

unsigned char* first_pixel(const void* origin, int32_t stride, int32_t depth) {
    return static_cast<unsigned char*>(const_cast<void*>(origin)) + int64_t{frame} * stride +
           4 * int64_t{depth};
}

// Walks one tile context over the first h rows of the image at src_first (w pixels wide)
// into dst_first, rotating at most `limit` rows (see the contexts); `rotated` receives the
// rows it took.
IPErrorCode walk_tiles(IPWState* st, bool clockwise, unsigned char* dst_first,
                       const unsigned char* src_first, int32_t w, int32_t h, int32_t limit,
                       int32_t ss, int32_t ds, int32_t depth, int32_t* rotated) {
    int32_t tile_rows = 0, tile_cols = 0;
    OrthRotContext* ctx = nullptr;
    OrthRotTileFn worker = nullptr;
    const auto create = clockwise ? ipOrthRot90Create : ipOrthRot270Create;
    const auto hook = clockwise ? ipOrthRot90TileHook : ipOrthRot270TileHook;
    const auto after = clockwise ? ipOrthRotNoHook : ipOrthRot270NoHook;
    const auto release = clockwise ? ipOrthRot90Free : ipOrthRot270Free;
    if (const IPErrorCode rc = create(st, src_first, w, h, depth, ss, dst_first, limit, ds,
                                      &tile_rows, &tile_cols, rotated, &ctx, &worker))
        return IP_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    for (int32_t i = 0; rc == IPS_OK && i < tile_rows; ++i)
        for (int32_t j = 0; rc == IPS_OK && j < tile_cols; ++j) {
            rc = hook(st, i, j, ctx);
            if (rc == IPS_OK) rc = worker(st, i, j, ctx);
            if (rc == IPS_OK) rc = after(st, i, j, ctx);
        }
    release(st, &ctx);
    return rc == IPS_OK ? rc : IP_FAIL(st, rc);
}

IPErrorCode rotate_quarter(IPWState* st, bool clockwise, void* dst, const void* src, int32_t fw,
                           int32_t fh, int32_t ss, int32_t ds, int32_t depth) {
    if (!depth_ok(depth)) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (!geometry_ok(dst, src, fw, fh, ss, ds)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t w = fw - 2 * frame, h = fh - 2 * frame;
    int32_t rotated = 0;
    if (const IPErrorCode rc = walk_tiles(st, clockwise, first_pixel(dst, ds, depth),
                                          first_pixel(src, ss, depth), w, h, h, ss, ds, depth,
                                          &rotated))
        return rc;
    return rotated == h ? IPS_OK : IP_FAIL(st, IPS_INTERNAL);
}

// Copies a block of `rows` rows, `width` pixels wide, between two row layouts by raster
// operation (copy, no clipping; any overlap reads as if before writing). Each layout is
// its first row's address, the pixel column of the block in it, its row length in bytes
// and the pixels a row holds.
struct Layout {
    unsigned char* base;
    int32_t x, stride, row_pixels;
};
IPErrorCode copy_block(IPWState* st, const Layout& to, const Layout& from, int32_t width,
                       int32_t rows, int32_t depth) {
    if (width <= 0 || rows <= 0) return IPS_OK;
    return ipRasterOp(st, to.base, to.row_pixels, rows, 0, 0, to.x, 0, width, rows, depth,
                      to.stride, RASTEROP_SRC | RASTEROP_NOCLIP, from.base, from.row_pixels, rows,
                      from.x, 0, 0, 0, depth, from.stride);
}

int64_t round_up(int64_t v, int64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

namespace convpipe::ip {

IPErrorCode orth_rotate_in_place(IPWState* st, bool clockwise, void* scratch, void* src,
                                 void* new_origin, int32_t fw, int32_t fh, int32_t scratch_fw,
                                 int32_t ss, int32_t scratch_stride, int32_t depth,
                                 bool may_stop) {
    if (!depth_ok(depth)) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (fw < 0 || fh < 0) return IP_FAIL(st, IPW_BAD_DIMENSIONS);
    if (fw == 0 || fh == 0) return IPS_OK;
    if (!scratch || !src || !new_origin || fw < 2 * frame || fh < 2 * frame)
        return IP_FAIL(st, IPW_BAD_DIMENSIONS);
    if (ss % 4 != 0 || scratch_stride % 4 != 0 || reinterpret_cast<uintptr_t>(src) % 4 != 0 ||
        reinterpret_cast<uintptr_t>(scratch) % 4 != 0 ||
        reinterpret_cast<uintptr_t>(new_origin) % 4 != 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t w = fw - 2 * frame, h = fh - 2 * frame;
    int32_t tile = 0, unit = 0;
    if (const IPErrorCode rc = ipOrthRotGetTileSize(st, depth, &tile)) return IP_FAIL(st, rc);
    if (const IPErrorCode rc = ipGetKernelUnit(st, &unit)) return IP_FAIL(st, rc);
    const int32_t m = std::max(tile, unit);
    if (m % tile != 0 || m % unit != 0) return IP_FAIL(st, IPW_BAD_DIMENSIONS);
    // A band is as many source rows as the scratch holds columns right of its left frame,
    // whole multiples of m bytes, so every band but the last fills whole word groups.
    const int64_t band_bytes = (int64_t{scratch_fw} - frame) * depth / 8 / m * m;
    const auto band = static_cast<int32_t>(band_bytes * 8 / depth);
    if (band <= 0) return IP_FAIL(st, IPS_BUFFER_OVERFLOW);
    int32_t new_stride = 0;
    intptr_t new_size = 0;
    if (const IPErrorCode rc = ipComputeStride(st, h, w, depth, frame, &new_stride, &new_size))
        return IP_FAIL(st, rc);
    auto* const origin = static_cast<unsigned char*>(src);
    auto* const target = static_cast<unsigned char*>(new_origin);
    if (w == 0 || h == 0) return ipClearFrame(st, target, h + 2 * frame, w + 2 * frame, new_stride, depth);
    // The strip ends at the anchor: past the source's last framed row, which is read until
    // the last band, and past the new raster's last image row, so that laying the strip
    // out never writes a row before it is read.
    unsigned char* const anchor = std::max(origin + int64_t{ss} * (fh - 1),
                                           target + (int64_t{w} + frame) * new_stride);
    unsigned char* strip = anchor;
    int32_t row_bytes = 0, columns = 0;
    const auto row_pixels = [depth](int64_t bytes) { return static_cast<int32_t>(bytes * 8 / depth); };
    bool moved = false;
    const auto stop = [&]() -> int {
        const int answer = state_yield(st);
        return may_stop && !moved ? answer : 0;
    };
    unsigned char* const scratch_first = first_pixel(scratch, scratch_stride, depth);
    for (int32_t rem = h; rem > 0;) {
        int32_t rows = 0;
        if (const IPErrorCode rc = walk_tiles(st, clockwise, scratch_first,
                                              first_pixel(src, ss, depth), w, rem, band, ss,
                                              scratch_stride, depth, &rows))
            return rc;
        if (rows <= 0 || rows > rem) return IP_FAIL(st, IPS_INTERNAL);
        if (const int answer = stop()) return answer;
        const auto grown =
            static_cast<int32_t>(round_up((int64_t{rows} * depth + 7) / 8, unit) + row_bytes);
        unsigned char* const grown_strip = strip - int64_t{grown - row_bytes} * w;
        moved = true;
        // The strip so far keeps its columns after the band (90) or moves past it (270).
        const Layout old_strip{strip, 0, row_bytes, row_pixels(row_bytes)};
        const Layout new_strip{grown_strip, clockwise ? 0 : rows, grown, row_pixels(grown)};
        IPErrorCode rc = copy_block(st, new_strip, old_strip, columns, w, depth);
        const Layout band_at{grown_strip, clockwise ? columns : 0, grown, row_pixels(grown)};
        const Layout from_scratch{scratch_first, 0, scratch_stride, scratch_fw - frame};
        if (rc == IPS_OK) rc = copy_block(st, band_at, from_scratch, rows, w, depth);
        if (rc != IPS_OK) return IP_FAIL(st, rc);
        strip = grown_strip;
        row_bytes = grown;
        columns += rows;
        rem -= rows;
        (void)stop();
    }
    // Straight into place when every new row lies at or below its strip row (the rows are
    // then copied top down); otherwise the strip drops below both rasters and its rows
    // are laid out bottom up, each 32 framed rows above where it was read.
    const int64_t first_image_byte = 4 * int64_t{depth};
    if (target + (int64_t{w} + frame - 1) * new_stride + first_image_byte <=
        strip + int64_t{w - 1} * row_bytes) {
        const Layout to{target + int64_t{frame} * new_stride, frame, new_stride, h + 2 * frame};
        const Layout from{strip, 0, row_bytes, row_pixels(row_bytes)};
        if (const IPErrorCode rc = copy_block(st, to, from, h, w, depth)) return IP_FAIL(st, rc);
        return ipClearFrame(st, target, h + 2 * frame, w + 2 * frame, new_stride, depth);
    }
    unsigned char* const low = std::min(origin, target);  // the strip lies above both
    std::memmove(low, strip, static_cast<std::size_t>(int64_t{w} * row_bytes));
    if (const IPErrorCode rc = ipCopyRowsToFramedStride(st, low, h, w, depth, row_bytes, target,
                                                        new_stride))
        return IP_FAIL(st, rc);
    return IPS_OK;
}

}  // namespace convpipe::ip

extern "C" {

IPErrorCode ipOrthRotate90(IPWState* st, void* dst, const void* src, int32_t fw, int32_t fh,
                           int32_t ss, int32_t ds, int32_t depth) {
    return rotate_quarter(st, true, dst, src, fw, fh, ss, ds, depth);
}

IPErrorCode ipOrthRotate270(IPWState* st, void* dst, const void* src, int32_t fw, int32_t fh,
                            int32_t ss, int32_t ds, int32_t depth) {
    return rotate_quarter(st, false, dst, src, fw, fh, ss, ds, depth);
}

IPErrorCode ipOrthRotate90InPlace(IPWState* st, void* scratch, void* src, void* newOrigin,
                                  int32_t fw, int32_t fh, int32_t scratchFW, int32_t srcStride,
                                  int32_t scratchStride, int32_t depth) {
    return convpipe::ip::orth_rotate_in_place(st, true, scratch, src, newOrigin, fw, fh,
                                              scratchFW, srcStride, scratchStride, depth, true);
}

IPErrorCode ipOrthRotate270InPlace(IPWState* st, void* scratch, void* src, void* newOrigin,
                                   int32_t fw, int32_t fh, int32_t scratchFW, int32_t srcStride,
                                   int32_t scratchStride, int32_t depth) {
    return convpipe::ip::orth_rotate_in_place(st, false, scratch, src, newOrigin, fw, fh,
                                              scratchFW, srcStride, scratchStride, depth, true);
}

IPErrorCode ipOrthRotate180Rows(IPWState* st, void* dst, const void* src, int32_t fw,
                                int32_t fh, int32_t ss, int32_t ds, int32_t depth) {
    if (!depth_ok(depth)) return IP_FAIL(st, IPS_BAD_DEPTH);
    // In place, the row pairs are exchanged stride for stride.
    if (!geometry_ok(dst, src, fw, fh, ss, ds) || (dst == src && ss != ds))
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t w = fw - 2 * frame, h = fh - 2 * frame;
    if (w < 1 || h < 1) return IPS_OK;
    OrthRot180Context* ctx = nullptr;
    OrthRot180RowFn rows = nullptr;
    if (const IPErrorCode rc = ipOrthRot180Create(st, first_pixel(src, ss, depth), w, h, depth,
                                                  ss, first_pixel(dst, ds, depth), ds, &ctx,
                                                  &rows))
        return IP_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    int32_t left = h;
    // The row function does every row in one call; the loop stays bounded by the height.
    for (int32_t pass = 0; rc == IPS_OK && left > 0 && pass <= h; ++pass) {
        rc = ipOrthRot180NoHook(st, ctx);
        if (rc == IPS_OK) rc = rows(st, ctx);
        if (rc == IPS_OK) rc = ipOrthRot180RowsLeft(st, ctx, &left);
    }
    ipOrthRot180Free(st, &ctx);
    return rc == IPS_OK ? rc : IP_FAIL(st, rc);
}

}  // extern "C"
