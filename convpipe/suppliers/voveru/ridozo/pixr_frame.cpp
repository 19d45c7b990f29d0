// Whole-raster operations built on raster operations: framed copies, frame bits and
// bytes, clears, rectangle fills, inversion, crops, centred copies and rectangle borders.
#include "pixr_ops.h"

#include "ip_frames.h"
#include "ip_rasterop.h"
#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstring>

namespace {

// Depth mask for the routines that handle pixels as single bytes or through put_value. A pixel of
// 1, 2, 4 or 8 bits never straddles a 32-bit word, which put_value relies on.
constexpr int32_t small_depths = PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8;

// The channel count decides which member of u is in use: one channel keeps its body in the raster
// itself and i is ignored, otherwise u holds pointers to channel rasters. Test the count before
// touching u.
PixrBody& body(Pixr* r, int i) { return r->channelCount == 1 ? r->u.body : r->u.channels[i]->u.body; }
Pixr* channel(Pixr* r, int i) { return r->channelCount == 1 ? r : r->u.channels[i]; }
// Drops the return code of pixrGetReferenceChannel, so call it only after pixrValidate has
// succeeded. That call has already shown that a three-channel raster has a non-null reference
// channel.
const PixrBody& ref_body(Pixr* r) {
    Pixr* c = r;
    if (r->channelCount > 1) pixrGetReferenceChannel(nullptr, r, &c);
    return c->u.body;
}

// framedOrigin addresses the top left corner of the frame, so the frame's rows and then its pixels
// to the left are skipped. With frame 32 and depth 8 the image starts 32 rows down and 32 bytes
// in; at depth 1 it is 4 bytes in. The products are taken in 64 bits so that large rasters don't
// overflow.
uint8_t* image_row(const PixrBody& b, int32_t y) {
    return b.framedOrigin + (int64_t{b.frame} + y) * b.stride + int64_t{b.frame} * b.depth / 8;
}

// Holds a raster this call created until it is handed to the caller's address.
struct Created {
    // Declared right after the destination is obtained, so each later error return destroys a new
    // raster through the destructor. A raster the caller supplied leaves owned false and survives
    // a failure. Set owned to false just before the successful return, or the caller loses the
    // result.
    IPWState* st;
    Pixr** slot;
    bool owned = false;
    ~Created() {
        if (owned) pixrDestroy(st, slot);
    }
};

// The rectangle clipped to the image, or the whole image when none is given.
Rect clipped_rect(const Rect* rect, int32_t w, int32_t h) {
    // A null rect gives the whole image. The result is a local value that is linked to no list.
    Rect r{nullptr, nullptr, 0, 0, w, h, {0, 0, 0, 0}};
    if (!rect) return r;
    // The far edges are summed in 64 bits, because x + width can pass the int32_t range. For w =
    // 100, a rect with x = -5 and width 20 gives x0 = 0 and x1 = 15, so the clipped width is 15
    // and not 20.
    const int64_t x0 = std::max<int64_t>(rect->x, 0), y0 = std::max<int64_t>(rect->y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{rect->x} + rect->width, w);
    const int64_t y1 = std::min<int64_t>(int64_t{rect->y} + rect->height, h);
    // Covers rects outside the image as well as those with zero or negative size. They come back
    // as 0 by 0, which callers must test before drawing.
    if (x1 <= x0 || y1 <= y0) {
        r.width = r.height = 0;
        return r;
    }
    r.x = static_cast<int32_t>(x0), r.y = static_cast<int32_t>(y0);
    r.width = static_cast<int32_t>(x1 - x0), r.height = static_cast<int32_t>(y1 - y0);
    return r;
}

// Pixel 0 sits in the highest bits of word 0. For depth 2 and x = 5 the bit offset is 10, the
// shift is 32 - 2 - 10 = 20 and the mask is 3 << 20. Bits of v above the depth are masked off, so
// a value that is too large can't spill into the neighbouring pixel.
void put_value(uint32_t* row, int32_t x, int32_t depth, uint32_t v) {
    const int64_t bit = int64_t{x} * depth;
    const unsigned shift = 32u - static_cast<unsigned>(depth) - static_cast<unsigned>(bit % 32);
    const uint32_t mask = ((1u << depth) - 1u) << shift;
    row[bit / 32] = (row[bit / 32] & ~mask) | ((v << shift) & mask);
}

}  // namespace

extern "C" {

// The result has a frame of 32 whether the source has one or not. A non-null *dest is reused if it
// passes the fit test and is otherwise an error; it is not replaced.
IPErrorCode pixrCopyAddFrame(IPWState* st, Pixr* source, Pixr** dest) {
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, small_depths,
                                            PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
        return IPW_FAIL(st, rc);
    const PixrBody& s = ref_body(source);
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(
            st, s.width, s.height, s.depth, s.xResolution, s.yResolution, 32, source->channelCount,
            s.colorModel, s.colormap, dest, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Created guard{st, dest, created == 1};
    for (int i = 0; i < source->channelCount; ++i) {
        const PixrBody& sb = body(source, i);
        PixrBody& db = body(*dest, i);
        // Both sides have the same frame here, so image and frame are copied in one go. The 64
        // added to width and height is the frame of 32 on both sides.
        if (sb.frame == 32) {
            if (const IPErrorCode rc = ipCopyFramedToFramed(st, sb.framedOrigin, sb.width + 64,
                                                            sb.height + 64, sb.depth, sb.stride,
                                                            db.framedOrigin, db.stride))
                return IPW_FAIL(st, rc);
        } else {
            // Whole words of the raster word order, then the tail bits cleared.
            const int32_t rows = std::min(sb.height, db.height);
            // Sizes are the smaller of the two, since a reused destination may differ a little
            // from the source. A row of 100 pixels at depth 1 takes (100 + 31) / 32 = 4 words.
            const int64_t words = (int64_t{std::min(sb.width, db.width)} * sb.depth + 31) / 32;
            for (int32_t y = 0; y < rows; ++y)
                std::memcpy(image_row(db, y), image_row(sb, y), static_cast<std::size_t>(words * 4));
            // The last word copied can carry source bits beyond the final pixel, 28 of them in a
            // row of 100 one-bit pixels. They would otherwise remain in the destination's frame.
            ipClearRightEdge(st, image_row(db, 0), std::min(sb.width, db.width), rows, db.stride,
                             db.depth);
        }
    }
    guard.owned = false;
    return IPS_OK;
}

// Writes the four bands around the image and leaves the image alone. Any nonzero set turns the
// frame bits on, zero turns them off.
IPErrorCode pixrSetFrameBits(IPWState* st, Pixr* raster, int32_t set) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const PixrBody& b = ref_body(raster);
    const int32_t f = b.frame, w = b.width, h = b.height, fw = w + 2 * f;
    // The bands lie outside the image rectangle, so clipping to the image has to be switched off.
    const RasterOpCode code = set ? RASTEROP_SET | RASTEROP_NOCLIP : RASTEROP_CLEAR | RASTEROP_NOCLIP;
    // Each band is x, y, width, height relative to the image origin: top, left, bottom, right. For
    // a 100 by 50 image with frame 32 they are (-32, -32, 164, 32), (-32, 0, 32, 50), (-32, 50,
    // 164, 32) and (100, 0, 32, 50). The corners belong to the top and bottom bands, so no pixel
    // is covered twice.
    const int32_t bands[4][4] = {{-f, -f, fw, f}, {-f, 0, f, h}, {-f, h, fw, f}, {w, 0, f, h}};
    for (const auto& band : bands)
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, code, band[0], band[1], band[2],
                                                band[3], raster))
            return IPW_FAIL(st, rc);
    return IPS_OK;
}

// Works on a bare buffer of one-byte pixels, not on a raster, so the caller's sizes are all it has
// to go by. Rows inside the top and bottom frame are filled whole; the others only to the left and
// right of the image.
IPErrorCode pixrFillFrameBytes(IPWState* st, void* buffer, int32_t framedWidth,
                               int32_t framedHeight, int32_t stride, int32_t frame, int32_t value) {
    if (!buffer) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (frame < 0 || stride < 0 || framedWidth < 2 * frame || framedHeight < 2 * frame ||
        int64_t{framedWidth} > int64_t{stride})
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    auto* base = static_cast<uint8_t*>(buffer);
    // Only the low byte of value counts. The multiplication repeats it in all four bytes, 0x2A
    // becoming 0x2A2A2A2A, so whole words can be stored without regard to byte order.
    const uint32_t v = (static_cast<uint32_t>(value) & 0xFFu) * 0x01010101u;
    // Stores through memcpy, so the buffer needs no particular alignment.
    auto fill_words = [v](uint8_t* p, int64_t n) {
        for (int64_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, &v, 4);
    };
    const int64_t f = frame, h = framedHeight, a = framedWidth - 2 * f;
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* row = base + y * stride;
        if (y < f || y >= h - f) {
            // Runs over the stride and not just the framed width, so row padding is filled too.
            if (stride >= 4) fill_words(row, stride / 4);
            continue;
        }
        uint8_t* img = row + f;
        // The left frame is filled as whole words that end exactly at the first image byte, 8
        // words for a frame of 32.
        if (f >= 4) fill_words(img - (f / 4) * 4, f / 4);
        // Bytes a to the end of the word holding byte a, in the word order (4 - a mod 4
        // bytes), then the right frame's words from word ceil(a / 4).
        for (int64_t k = a; k < (a / 4 + 1) * 4; ++k) img[k ^ 3] = static_cast<uint8_t>(value);
        // With an image width a = 10, the loop above writes bytes 10 and 11, found in memory at 10
        // ^ 3 = 9 and 11 ^ 3 = 8. The right frame then continues at word (10 + 3) / 4 = 3, which
        // is byte 12.
        if (f >= 4) fill_words(img + (a + 3) / 4 * 4, f / 4);
    }
    return IPS_OK;
}

IPErrorCode pixrClear(IPWState* st, Pixr* raster) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    const PixrBody& b = ref_body(raster);
    if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, 0, 0, b.width, b.height, raster))
        return IPW_FAIL(st, rc);
    return IPS_OK;
}

// values needs one entry per channel, so three for a three-channel raster. A null rect fills the
// whole image, and a rect that misses the image is a success that changes nothing.
IPErrorCode pixrFillRect(IPWState* st, Pixr* raster, const Rect* rect, const uint8_t* values) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, small_depths,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    if (!values) return IPW_FAIL(st, IPW_NULL_POINTER);
    const PixrBody& ref = ref_body(raster);
    // Clipped to the image at every depth: the first row is written pixel by pixel and
    // a clipping raster operation would still reach into the right frame.
    const Rect r = clipped_rect(rect, ref.width, ref.height);
    if (r.width <= 0 || r.height <= 0) return IPS_OK;
    // At depth 1 a fill is a plain set or clear, done in one raster operation. values[0] alone
    // decides, and any nonzero value sets the bits.
    if (ref.depth == 1) {
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, values[0] ? RASTEROP_SET : RASTEROP_CLEAR,
                                                r.x, r.y, r.width, r.height, raster))
            return IPW_FAIL(st, rc);
        return IPS_OK;
    }
    for (int c = 0; c < raster->channelCount; ++c) {
        const PixrBody& b = body(raster, c);
        auto* row = reinterpret_cast<uint32_t*>(image_row(b, r.y));
        // Only the first row is built one pixel at a time, which keeps the neighbouring pixels in
        // its first and last words intact. The rows below are copied from it.
        for (int32_t x = r.x; x < r.x + r.width; ++x) put_value(row, x, b.depth, values[c]);
        if (r.height == 1) continue;
        // Row y repeated over the rows below it: a source of stride 0 is that row again.
        const uint8_t* src = b.framedOrigin + (int64_t{r.y} + b.frame) * b.stride;
        // For a rect with y = 10 and height 4, row 10 is finished above and rows 11 to 13 are
        // filled here. src points at the framed start of row 10, hence a source y of 0 and a frame
        // in x only.
        if (const IPErrorCode rc = ipRasterOp(st, b.framedOrigin, b.width + 2 * b.frame,
                                              b.height + 2 * b.frame, b.frame, b.frame, r.x,
                                              r.y + 1, r.width, r.height - 1, b.depth, b.stride,
                                              RASTEROP_SRC, src, b.width + 2 * b.frame,
                                              r.height - 1, r.x, 0, b.frame, 0, b.depth, 0))
            return IPW_FAIL(st, rc);
    }
    return IPS_OK;
}

// Works in place on the reference channel only; pixrInvert calls it once per channel. Frame bits
// and bits beyond the image width keep their values.
IPErrorCode pixrInvertBits(IPWState* st, Pixr* raster) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_GENERAL_BYTE_ORDERS, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
        return IPW_FAIL(st, rc);
    const PixrBody& b = ref_body(raster);
    const int64_t bits = int64_t{b.width} * b.depth, whole = bits / 32;
    const unsigned rest = static_cast<unsigned>(bits % 32);
    for (int32_t y = 0; y < b.height; ++y) {
        auto* w = reinterpret_cast<uint32_t*>(image_row(b, y));
        for (int64_t i = 0; i < whole; ++i) w[i] = ~w[i];
        // For 10 pixels of 4 bits there are 40 bits: one whole word and rest = 8. The mask
        // ~(0xFFFFFFFF >> 8) is 0xFF000000 and flips just the two leftmost pixels of the second
        // word. With rest = 0 that word lies beyond the image and must not be touched.
        if (rest) w[whole] ^= ~(0xFFFFFFFFu >> rest);
    }
    return IPS_OK;
}

IPErrorCode pixrInvert(IPWState* st, Pixr* source, Pixr** dest) {
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, small_depths,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    // In place, no destination is needed and the frame stays as it is. Each channel is passed as a
    // raster of its own, because pixrInvertBits would handle only the reference channel of the
    // whole.
    if (*dest == source) {
        for (int c = 0; c < source->channelCount; ++c)
            if (const IPErrorCode rc = pixrInvertBits(st, channel(source, c))) return IPW_FAIL(st, rc);
        return IPS_OK;
    }
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateLikeClearFrame(st, source, dest, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Created guard{st, dest, created == 1};
    const PixrBody& d = ref_body(*dest);
    // A reused destination keeps its own size, so d supplies the area and not the source.
    if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, source, RASTEROP_NOT_SRC, 0, 0, d.width,
                                            d.height, *dest))
        return IPW_FAIL(st, rc);
    // Must follow the raster operation, as it clears frame pixels the operation may have written.
    // gx and gy are nonzero only when a reused destination is smaller than the source, for example
    // gx = 2 for a source 100 wide and a destination 98 wide.
    if (const IPErrorCode rc = pixrClearFrameMargin(st, *dest, gx, gy)) return IPW_FAIL(st, rc);
    guard.owned = false;
    return IPS_OK;
}

// Makes a new raster each time, so *dest must be null on entry; there is no reuse here. Without a
// rect the crop is a framed copy of the whole source.
IPErrorCode pixrCropToRect(IPWState* st, Pixr* source, const Rect* rect, Pixr** dest) {
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*dest) return IPW_FAIL(st, IPW_EXPECTED_NULL);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    if (!rect) {
        if (const IPErrorCode rc = pixrCopyAddFrame(st, source, dest)) return IPW_FAIL(st, rc);
        return IPS_OK;
    }
    const PixrBody& s = ref_body(source);
    const Rect r = clipped_rect(rect, s.width, s.height);
    // A nonzero result from state_yield ends the call with that code. This first check comes
    // before anything is allocated; the second comes after the guard is set, so stopping there
    // destroys the new raster.
    if (const int stop = convpipe::ip::state_yield(st)) return IPW_FAIL(st, stop);
    if (const IPErrorCode rc = pixrCreateClearFrame(st, r.width, r.height, s.depth, s.xResolution,
                                                    s.yResolution, 32, source->channelCount,
                                                    s.colorModel, s.colormap, dest))
        return IPW_FAIL(st, rc);
    Created guard{st, dest, true};
    if (const int stop = convpipe::ip::state_yield(st)) return IPW_FAIL(st, stop);
    // A rect outside the image has been clipped to 0 by 0, which leaves nothing to copy.
    if (r.width > 0 && r.height > 0)
        if (const IPErrorCode rc = pixrRasterOp(st, r.x, r.y, source, RASTEROP_SRC, 0, 0, r.width,
                                                r.height, *dest))
            return IPW_FAIL(st, rc);
    guard.owned = false;
    return IPS_OK;
}

// Centres the source over the destination on each axis separately: a smaller source leaves a
// margin, a larger one is cropped on both sides. Destination pixels outside the copied area are
// not cleared.
IPErrorCode pixrCopyCentered(IPWState* st, Pixr* source, Pixr* dest) {
    for (Pixr* r : {source, dest})
        if (const IPErrorCode rc = pixrValidate(st, r, PIXR_BYTE_ORDER_0, small_depths,
                                                PIXR_CHANNELS_1, PIXR_FRAME_32))
            return IPW_FAIL(st, rc);
    const PixrBody& s = source->u.body;
    const PixrBody& d = dest->u.body;
    if (s.depth != d.depth) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    // Half the size difference, rounded down: 39 spare columns give an offset of 19. The offset
    // applies to the destination where the source is smaller and to the source where it is not. A
    // 40 by 120 source on a 100 by 100 destination has dx = 30 and dy = 10, so 40 by 100 pixels go
    // from source (0, 10) to destination (30, 0).
    const int32_t dx = std::abs(d.width - s.width) / 2, dy = std::abs(d.height - s.height) / 2;
    const bool narrower = s.width < d.width, lower = s.height < d.height;
    IPErrorCode rc = 0;
    if (narrower && lower)
        rc = pixrRasterOp(st, 0, 0, source, RASTEROP_SRC, dx, dy, s.width, s.height, dest);
    else if (narrower)
        rc = pixrRasterOp(st, 0, dy, source, RASTEROP_SRC, dx, 0, s.width, d.height, dest);
    else if (lower)
        rc = pixrRasterOp(st, dx, 0, source, RASTEROP_SRC, 0, dy, d.width, s.height, dest);
    else
        rc = pixrRasterOp(st, dx, dy, source, RASTEROP_SRC, 0, 0, d.width, d.height, dest);
    if (rc) return IPW_FAIL(st, rc);
    return IPS_OK;
}

// The rect is clipped first, so the border follows the visible part and not the edges outside the
// image. An empty result returns success before thickness is looked at.
IPErrorCode pixrDrawRectBorder(IPWState* st, Pixr* raster, const Rect* rect, int32_t thickness,
                               int32_t value) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, small_depths,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    if (!rect) return IPW_FAIL(st, IPW_NULL_POINTER);
    const Rect r = clipped_rect(rect, raster->u.body.width, raster->u.body.height);
    if (r.width <= 0 || r.height <= 0) return IPS_OK;
    if (thickness < 1) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    // pixrFillRect takes one byte per channel, so value is cut to its low byte.
    const uint8_t v[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value),
                          static_cast<uint8_t>(value), static_cast<uint8_t>(value)};
    const int32_t t = thickness;
    // Strips would overlap across the middle, so the rect is filled solid. For 10 by 7 and t = 4,
    // 7 / 2 = 3 is less than 4; for 10 by 6 and t = 3 the strips just meet and the fill isn't
    // needed.
    if (std::min(r.width, r.height) / 2 < t) {
        if (const IPErrorCode rc = pixrFillRect(st, raster, &r, v)) return IPW_FAIL(st, rc);
        return IPS_OK;
    }
    // Top, bottom, left and right. The side strips run the full height, so corners are written
    // twice, which does no harm because the fill overwrites with the same value.
    const Rect strips[4] = {
        {nullptr, nullptr, r.x, r.y, r.width, t, {0, 0, 0, 0}},
        {nullptr, nullptr, r.x, r.y + r.height - t, r.width, t, {0, 0, 0, 0}},
        {nullptr, nullptr, r.x, r.y, t, r.height, {0, 0, 0, 0}},
        {nullptr, nullptr, r.x + r.width - t, r.y, t, r.height, {0, 0, 0, 0}},
    };
    for (const Rect& s : strips)
        if (const IPErrorCode rc = pixrFillRect(st, raster, &s, v)) return IPW_FAIL(st, rc);
    return IPS_OK;
}

}  // extern "C"
