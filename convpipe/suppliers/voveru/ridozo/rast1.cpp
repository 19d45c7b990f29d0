// Raster operations between pixel rasters, single pixels and lines: the record-level
// checks and geometry in front of the word-kernel dispatcher and the line routine.
#include "pixr_rasterop.h"

#include "ip_line.h"
#include "ipshared/i_utils.h"

namespace {

// Depth masks for pixrValidate. The small set holds only depths that divide 32, so a pixel never
// straddles two 32-bit words; pixrGetPixel relies on that when it shifts a single word.
constexpr int32_t op_depths = PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8 |
                              PIXR_DEPTH_10 | PIXR_DEPTH_12 | PIXR_DEPTH_16;
constexpr int32_t small_depths = PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8;

int32_t framed_width(const PixrBody& b) { return b.width + 2 * b.frame; }
int32_t framed_height(const PixrBody& b) { return b.height + 2 * b.frame; }

// framedOrigin addresses the corner of the frame, so the step to image column 0 skips the frame
// rows and then the frame columns. With a 32-pixel frame the column part is 4 bytes at depth 1 and
// 32 bytes at depth 8, whole words at each small depth, which lets callers index the row by word.
uint8_t* image_row(const PixrBody& b, int32_t y) {
    return b.framedOrigin + (int64_t{b.frame} + y) * b.stride + int64_t{b.frame} * b.depth / 8;
}

// Works on one plane: both rasters must hold their pixels in u.body, which pixrRasterOp ensures by
// splitting several channels first.
IPErrorCode single_op(IPWState* st, int32_t sx, int32_t sy, Pixr* source, RasterOpCode code,
                      int32_t dx, int32_t dy, int32_t w, int32_t h, Pixr* dest) {
    const PixrBody& d = dest->u.body;
    // Operations without a source pass a null pointer and zero source geometry; the destination
    // rectangle is handed on as given.
    if (!source)
        return ipRasterOp(st, d.framedOrigin, framed_width(d), framed_height(d), d.frame, d.frame,
                          dx, dy, w, h, d.depth, d.stride, code, nullptr, 0, 0, 0, 0, 0, 0, 0, 0);
    // At depth 1 the rounding below can add up to 31 pixels, hence the demand for a frame of at
    // least 31: width 100 becomes (100 + 31) & ~31 = 128. Equal frames and framed widths mean the
    // extra 28 pixels exist in both rasters, and the destination's right frame takes the source's
    // frame pixels.
    const PixrBody& s = source->u.body;
    // A full-width copy moves whole words; the surplus lies in the right frame.
    if (code == RASTEROP_SRC && dx == 0 && sx == 0 && framed_width(s) == framed_width(d) &&
        s.frame == d.frame && d.frame >= 31 && w == framed_width(d) - 2 * d.frame && d.depth > 0)
        w = ((w * d.depth + 31) & ~31) / d.depth;
    return ipRasterOp(st, d.framedOrigin, framed_width(d), framed_height(d), d.frame, d.frame, dx,
                      dy, w, h, d.depth, d.stride, code, s.framedOrigin, framed_width(s),
                      framed_height(s), sx, sy, s.frame, s.frame, s.depth, s.stride);
}

}  // namespace

extern "C" {

// Applies one operation to a plane or, by calling itself, to each channel in turn. A null source
// is allowed and stays null for each channel.
IPErrorCode pixrRasterOp(IPWState* st, int32_t srcX, int32_t srcY, Pixr* source,
                         RasterOpCode code, int32_t dstX, int32_t dstY, int32_t width,
                         int32_t height, Pixr* dest) {
    if (const IPErrorCode rc = pixrValidate(st, dest, PIXR_BYTE_ORDER_0, op_depths,
                                            PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
        return IPW_FAIL(st, rc);
    if (source)
        if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, op_depths,
                                                PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
            return IPW_FAIL(st, rc);
    // The channel loop indexes the source with the destination's count, so the two counts must
    // agree before it starts.
    if (source && source->channelCount != dest->channelCount)
        return IPW_FAIL(st, IPW_CHANNELS_DIFFER);
    if (dest->channelCount == 1) {
        if (const IPErrorCode rc = single_op(st, srcX, srcY, source, code, dstX, dstY, width, height, dest))
            return IPW_FAIL(st, rc);
        return IPS_OK;
    }
    for (int i = 0; i < dest->channelCount; ++i) {
        Pixr* sc = source ? source->u.channels[i] : nullptr;
        // The nested call validates the channel again and ends in single_op. If a channel fails,
        // the channels before it have already been changed.
        if (const IPErrorCode rc = pixrRasterOp(st, srcX, srcY, sc, code, dstX, dstY, width,
                                                height, dest->u.channels[i]))
            return IPW_FAIL(st, rc);
    }
    return IPS_OK;
}

// Reads one image pixel; frame pixels are out of bounds. On failure *value is left as it was.
IPErrorCode pixrGetPixel(IPWState* st, Pixr* raster, int32_t x, int32_t y, int32_t* value) {
    if (!value) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, small_depths,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const PixrBody& b = raster->u.body;
    if (x < 0 || x >= b.width || y < 0 || y >= b.height) return IPW_FAIL(st, IPW_OUT_OF_BOUNDS);
    const auto* row = reinterpret_cast<const uint32_t*>(image_row(b, y));
    const int64_t bit = int64_t{x} * b.depth;
    // Pixel 0 sits in the highest bits of a word. For depth 4 and x = 9, bit is 36, so word 1 is
    // shifted right by 32 - 4 - 4 = 24 and masked with 15.
    const unsigned shift = 32u - static_cast<unsigned>(b.depth) - static_cast<unsigned>(bit % 32);
    *value = static_cast<int32_t>((row[bit / 32] >> shift) & ((1u << b.depth) - 1));
    return IPS_OK;
}

// Writes the same value into each channel. At depth 1 a non-zero value sets the bit; at depth 8
// only the low eight bits are stored, so 0x1FF becomes 0xFF.
IPErrorCode pixrSetPixel(IPWState* st, Pixr* raster, int32_t x, int32_t y, int32_t value) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_1 | PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                            PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const int n = raster->channelCount;
    const PixrBody& ref = n == 1 ? raster->u.body : raster->u.channels[0]->u.body;
    // Bounds are tested once against the first channel, before the loop, so a bad position leaves
    // all channels unchanged.
    if (x < 0 || x >= ref.width || y < 0 || y >= ref.height) return IPW_FAIL(st, IPW_OUT_OF_BOUNDS);
    for (int i = 0; i < n; ++i) {
        const PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
        // Every channel shares the raster's geometry; the reference stride addresses them.
        uint8_t* row = b.framedOrigin + (int64_t{b.frame} + y) * ref.stride +
                       int64_t{b.frame} * b.depth / 8;
        auto* w = reinterpret_cast<uint32_t*>(row);
        if (b.depth == 1) {
            // For x = 35 this gives word 1 and mask 0x10000000, the fourth bit from the top.
            const uint32_t bit = 0x80000000u >> (x & 31);
            w[x >> 5] = value ? (w[x >> 5] | bit) : (w[x >> 5] & ~bit);
        } else {
            // Bytes run from the top of the word as in pixrGetPixel: x = 5 selects word 1 and a
            // shift of 16.
            const unsigned shift = 24u - 8u * static_cast<unsigned>(x & 3);
            w[x >> 2] = (w[x >> 2] & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) & 0xFFu) << shift;
        }
    }
    return IPS_OK;
}

// Clips the line to the image before handing it to ipDrawLine. A line that misses the image is a
// success with nothing drawn.
IPErrorCode pixrDrawLine(IPWState* st, Pixr* raster, int32_t x0, int32_t y0, int32_t x1,
                         int32_t y1, int32_t value) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, small_depths,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const PixrBody& b = raster->u.body;
    const int64_t W = b.width, H = b.height;
    int64_t ax = x0, ay = y0, bx = x1, by = y1;
    // Both ends beyond the same edge means no pixel can be hit. It also means that a vertical or
    // horizontal line reaching the clipping needs no work on its constant coordinate.
    if ((ax < 0 && bx < 0) || (ay < 0 && by < 0) || (ax > W - 1 && bx > W - 1) ||
        (ay > H - 1 && by > H - 1))
        return IPS_OK;
    auto outside = [&](int64_t x, int64_t y) { return x < 0 || x > W - 1 || y < 0 || y > H - 1; };
    if (outside(ax, ay) || outside(bx, by)) {
        // Clipping in the library's order, each step seeing the earlier ones; the deltas
        // are those of the given points. 64-bit products cannot overflow for 32-bit input.
        const int64_t dx = bx - ax, dy = by - ay, h = dx / 2, l = dy / 2;
        // The test guards the divisions. From (-10, 0) to (10, 5), dx is 20, dy 5 and h 10, so ay
        // becomes 5 - (50 + 10) / 20 = 2 at column 0.
        if (dx != 0) {
            if (ax < 0) ay = by - (dy * bx + h) / dx, ax = 0;
            if (bx < 0) by = ay - (h + dy * ax) / dx, bx = 0;
            if (ax > W - 1) ay = by - (h + (bx - (W - 1)) * dy) / dx, ax = W - 1;
            if (bx > W - 1) by = ay - (h + (ax - (W - 1)) * dy) / dx, bx = W - 1;
        }
        if (dy != 0) {
            if (ay < 0) ax = bx - (dx * by + l) / dy, ay = 0;
            if (by < 0) bx = ax - (l + dx * ay) / dy, by = 0;
            if (ay > H - 1) ax = bx - (l + (by - (H - 1)) * dx) / dy, ay = H - 1;
            if (by > H - 1) bx = ax - (l + (ay - (H - 1)) * dx) / dy, by = H - 1;
        }
        // A line can pass a corner without touching the image. On a 100 x 100 raster, (-10, 5) to
        // (5, -10) ends with both points at (-5, 0), and nothing is drawn.
        if (outside(ax, ay) || outside(bx, by)) return IPS_OK;
    }
    // Both ends now lie inside the image, so narrowing them to 32 bits loses nothing. They count
    // from the image corner, with the frame passed separately.
    const IPErrorCode rc = ipDrawLine(st, b.framedOrigin, framed_width(b), framed_height(b), b.depth,
                                      b.stride, b.frame, b.frame, static_cast<int32_t>(ax),
                                      static_cast<int32_t>(ay), static_cast<int32_t>(bx),
                                      static_cast<int32_t>(by), value);
    if (rc) return IPW_FAIL(st, rc);
    return IPS_OK;
}

}  // extern "C"
