// Drivers of the orthogonal rotations over bare framed buffers: the 90 and 270 degree
// rotations walk the tiles of a tile context, the 180 degree one runs the row-reversal
// context. The image of a framed raster starts 32 rows and 32 pixels past its origin.
#include "iporthrot.h"

#include "ipshared/i_utils.h"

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

IPErrorCode rotate_quarter(IPWState* st, bool clockwise, void* dst, const void* src, int32_t fw,
                           int32_t fh, int32_t ss, int32_t ds, int32_t depth) {
    if (!depth_ok(depth)) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (!geometry_ok(dst, src, fw, fh, ss, ds)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t w = fw - 2 * frame, h = fh - 2 * frame;
    int32_t tile_rows = 0, tile_cols = 0, rotated = 0;
    OrthRotContext* ctx = nullptr;
    OrthRotTileFn worker = nullptr;
    const auto create = clockwise ? ipOrthRot90Create : ipOrthRot270Create;
    const auto hook = clockwise ? ipOrthRot90TileHook : ipOrthRot270TileHook;
    const auto after = clockwise ? ipOrthRotNoHook : ipOrthRot270NoHook;
    const auto release = clockwise ? ipOrthRot90Free : ipOrthRot270Free;
    if (const IPErrorCode rc = create(st, first_pixel(src, ss, depth), w, h, depth, ss,
                                      first_pixel(dst, ds, depth), h, ds, &tile_rows, &tile_cols,
                                      &rotated, &ctx, &worker))
        return IP_FAIL(st, rc);
    IPErrorCode rc = rotated == h ? IPS_OK : IPS_INTERNAL;
    for (int32_t i = 0; rc == IPS_OK && i < tile_rows; ++i)
        for (int32_t j = 0; rc == IPS_OK && j < tile_cols; ++j) {
            rc = hook(st, i, j, ctx);
            if (rc == IPS_OK) rc = worker(st, i, j, ctx);
            if (rc == IPS_OK) rc = after(st, i, j, ctx);
        }
    release(st, &ctx);
    return rc == IPS_OK ? rc : IP_FAIL(st, rc);
}

}  // namespace

extern "C" {

IPErrorCode ipOrthRotate90(IPWState* st, void* dst, const void* src, int32_t fw, int32_t fh,
                           int32_t ss, int32_t ds, int32_t depth) {
    return rotate_quarter(st, true, dst, src, fw, fh, ss, ds, depth);
}

IPErrorCode ipOrthRotate270(IPWState* st, void* dst, const void* src, int32_t fw, int32_t fh,
                            int32_t ss, int32_t ds, int32_t depth) {
    return rotate_quarter(st, false, dst, src, fw, fh, ss, ds, depth);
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
