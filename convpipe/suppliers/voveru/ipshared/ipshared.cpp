// Buffer arithmetic and housekeeping of framed rasters: strides, sizes and alignment,
// tail bits, frames and margins, and copies into and out of framed buffers.
#include "ip_frames.h"

#include "i_utils.h"
#include "ip_rasterop.h"
#include "ipkernelunit.h"

#include "core/checked.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace convpipe::ip {
namespace {

// Lays out rasters that carry a border around the image, and copies, clears or masks their rows.
// The stride function gives the row pitch and buffer size, the offset functions find where the
// first image pixel goes so that it meets the kernel unit's alignment, and the framed copies and
// clears work on that layout with a border fixed at 32 pixels. Leftmost pixels sit in the high
// bits of host-order 32-bit words, so framed and plain rows are exchanged as whole words and tails
// are cut with a mask of high bits.
constexpr int32_t frame32 = 32;

// The mask of the n most significant bits, n from 1 to 32.
constexpr uint32_t top_bits(int32_t n) { return 0xFFFFFFFFu << (32 - n); }

unsigned char* at(void* p, int64_t bytes) { return static_cast<unsigned char*>(p) + bytes; }
const unsigned char* at(const void* p, int64_t bytes) {
    return static_cast<const unsigned char*>(p) + bytes;
}

// x and y count from the corner of the frame, so the first image pixel is (32, 32). The operation
// is asked not to clip, so callers must keep the rectangle inside the fw by fh raster.
IPErrorCode clear_band(IPWState* st, void* origin, int32_t fw, int32_t fh, int32_t stride,
                       int32_t depth, int32_t x, int32_t y, int32_t w, int32_t h) {
    return ipRasterOp(st, origin, fw, fh, 0, 0, x, y, w, h, depth, stride,
                      RASTEROP_CLEAR | RASTEROP_NOCLIP, nullptr, 0, 0, 0, 0, 0, 0, 0, 0);
}

// An empty or negative size succeeds without touching dst, frame included. Otherwise each row is
// written with its left and right frame parts by ipCopyRowIntoFrame, and the full-width bands
// above and below follow.
IPErrorCode copy_rows_to_framed(IPWState* st, const void* src, int32_t width, int32_t height,
                                int32_t depth, int32_t src_stride, void* dst,
                                int32_t dst_stride) {
    if (width <= 0 || height <= 0) return 0;
    const int64_t bits = int64_t{width} * depth;
    // The bits used in the last word, 1 to 32. Ten 8-bit pixels are 80 bits: 79 % 32 + 1 = 16, so
    // the mask is 0xFFFF0000. Eight pixels are 64 bits and give 32, which keeps the whole word; a
    // plain bits % 32 would give 0 there, outside the range of top_bits.
    const uint32_t keep = top_bits(static_cast<int32_t>((bits - 1) % 32 + 1));
    // Plain rows are in word order, so the last pixels live in the high bytes of the last
    // word: whole words are copied, or the keep mask would clear the pixels just copied.
    const auto row_bytes = static_cast<int32_t>((bits + 31) / 32 * 4);
    const int32_t pad = 4 * depth;  // the 32 frame pixels left of a row
    // last to first, so a destination over the source at higher addresses stays right
    for (int32_t r = height - 1; r >= 0; --r)
        ipCopyRowIntoFrame(st, at(dst, int64_t{r + frame32} * dst_stride), at(src, int64_t{r} * src_stride),
                           row_bytes, pad, keep);
    const int32_t fw = width + 2 * frame32;
    // The bands wait until all rows are copied, because clearing them first would wipe any source
    // rows that share their memory.
    IPErrorCode rc = clear_band(st, dst, fw, height + 64, dst_stride, depth, 0, 0, fw, frame32);
    if (rc == 0)
        rc = clear_band(st, dst, fw, height + 64, dst_stride, depth, 0, height + frame32, fw,
                        frame32);
    return rc;
}

// The framed size includes 32 pixels on each side. With at_least_one, a width or height below 1
// becomes 1; without it a negative one fails, and zero copies nothing. Each dst row must have room
// for whole words, so ten 1-bit pixels write 4 bytes.
IPErrorCode copy_framed_to_plain(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                 int32_t depth, int32_t src_stride, void* dst,
                                 int32_t dst_stride, bool at_least_one) {
    if (src_stride == 0) return 0;
    int32_t w = fw - 2 * frame32, h = fh - 2 * frame32;
    if (at_least_one) {
        if (w < 1) w = 1;
        if (h < 1) h = 1;
    }
    if (w < 0 || h < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    // whole words: a part of a word in memory order would hold the wrong pixels
    const auto row_bytes = static_cast<std::size_t>((int64_t{w} * depth + 31) / 32 * 4);
    // Skips the 32 frame rows, then the 32 frame pixels at the left, which take 32 * depth / 8 = 4
    // * depth bytes.
    const int64_t first = int64_t{frame32} * src_stride + 4 * int64_t{depth};
    for (int32_t r = 0; r < h; ++r)
        std::memcpy(at(dst, int64_t{r} * dst_stride), at(src, first + int64_t{r} * src_stride),
                    row_bytes);
    return 0;
}

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

// Both outputs are written only on success. The widths are worked out in 64 bits, so large
// arguments reach the size check without wrapping.
IPErrorCode ipComputeStride(IPWState* state, int32_t width, int32_t height, int32_t depth,
                            int32_t frame, int32_t* stride, intptr_t* bufferSize) {
    if (!stride || !bufferSize) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (width < 0 || height < 0 || frame < 0 || depth < 1 || depth > 32)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    int unit = 0;
    const IPErrorCode rc = ipGetKernelUnit(state, &unit);
    if (rc != 0) return IP_FAIL(state, rc);
    const int64_t u = unit, ubits = 8 * u;
    // A framed row is rounded up to whole 32-bit words, then to whole kernel units. With width
    // 100, frame 32, depth 1 and a unit of 16 bytes, 164 bits become 192, and the stride is two
    // units, 32 bytes.
    const int64_t row_bits = ((int64_t{width} + 2 * int64_t{frame}) * depth + 31) / 32 * 32;
    const int64_t s = (row_bits + ubits - 1) / ubits * u;
    // The height is padded as well: height * depth is rounded up to a multiple of the unit's bits,
    // then divided back. A height of 50 with frame 32 at depth 1 and a 16-byte unit gives 114,
    // rounded to 128 rows. The last division rounds down, but never below the framed height.
    const int64_t rows = ((int64_t{height} + 2 * int64_t{frame}) * depth + ubits - 1) / ubits *
                         ubits / depth;
    // sizes stay in 31 bits so every stride and offset computed from them fits an int32
    constexpr auto max31 = static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max());
    const auto size = imgforge::checked_size(static_cast<std::uint64_t>(s),
                                             static_cast<std::uint64_t>(rows),
                                             static_cast<std::uint64_t>(u), max31);
    if (!size) return IP_FAIL(state, IPS_BAD_PARAMETER);
    *stride = static_cast<int32_t>(s);
    *bufferSize = static_cast<intptr_t>(*size);
    return 0;
}

// Finds the smallest shift of address that puts the first pixel after the left frame on a unit
// boundary; the mask by u - 1 needs the unit to be a power of two. With unit 16, frame 32 and
// depth 1 the lead is 4 bytes, so an address ending in hex 5 gets 7, as 5 + 7 + 4 = 16.
IPErrorCode ipComputeAlignOffset(IPWState* state, const void* address, intptr_t, int32_t depth,
                                 int32_t frame, intptr_t* offset) {
    if (!offset) return IP_FAIL(state, IPS_BAD_PARAMETER);
    int unit = 0;
    const IPErrorCode rc = ipGetKernelUnit(state, &unit);
    if (rc != 0) return IP_FAIL(state, rc);
    const auto u = static_cast<std::uintptr_t>(unit);
    const auto lead = static_cast<std::uintptr_t>(int64_t{frame} * depth / 8);
    *offset = static_cast<intptr_t>((u - lead - reinterpret_cast<std::uintptr_t>(address)) & (u - 1));
    return 0;
}

// The distance from the raw address to the first image pixel: the alignment shift, the frame rows
// above and the frame pixels at the left. The pixel stays aligned only if stride is a multiple of
// the unit, as ipComputeStride makes it.
IPErrorCode ipComputeImageOffset(IPWState* state, const void* address, int32_t stride,
                                 int32_t depth, int32_t frame, intptr_t* offset) {
    if (!offset) return IP_FAIL(state, IPS_BAD_PARAMETER);
    intptr_t align = 0;
    const IPErrorCode rc = ipComputeAlignOffset(state, address, 0, depth, frame, &align);
    if (rc != 0) return IP_FAIL(state, rc);
    *offset = static_cast<intptr_t>(int64_t{stride} * frame + int64_t{frame} * depth / 8) + align;
    return 0;
}

// Handles one word per row. clearMask only decides whether a word is rewritten and keepMask what
// survives, so the two should be complements; a bit in neither mask would be cleared in some rows
// and left in others.
IPErrorCode ipMaskLastWords(IPWState*, void* firstWord, int32_t stride, int32_t rows,
                            uint32_t keepMask, uint32_t clearMask) {
    auto* p = static_cast<unsigned char*>(firstWord);
    for (int32_t r = 0; r < rows; ++r, p += stride) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        if (w & clearMask) {  // untouched words are not written
            w &= keepMask;
            std::memcpy(p, &w, 4);
        }
    }
    return 0;
}

// Zeroes what follows the last pixel within its word, up to 31 bits a row, and nothing beyond that
// word. imageOrigin is the first image pixel, not the frame's corner, and must begin a word.
IPErrorCode ipClearRightEdge(IPWState* state, void* imageOrigin, int32_t width, int32_t height,
                             int32_t stride, int32_t depth) {
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (width <= 0 || height <= 0) return 0;
    const int32_t per_word = 32 / depth;
    const int32_t last = (width - 1) / per_word;
    // For width 35 at depth 1, the last word is number 1 and holds 35 - 32 = 3 bits, so the mask
    // kept is 0xE0000000.
    const int32_t valid_bits = (width - per_word * last) * depth;
    if (valid_bits == 32) return 0;
    const uint32_t keep = top_bits(valid_bits);
    return ipMaskLastWords(state, at(imageOrigin, int64_t{last} * 4), stride, height, keep, ~keep);
}

// The top and bottom bands span the full framed width, corners included, so the side bands cover
// only the fh - 64 image rows between them.
IPErrorCode ipClearFrame(IPWState* state, void* framedOrigin, int32_t framedWidth,
                         int32_t framedHeight, int32_t stride, int32_t depth) {
    const int32_t fw = framedWidth, fh = framedHeight;
    clear_band(state, framedOrigin, fw, fh, stride, depth, 0, 0, fw, frame32);
    clear_band(state, framedOrigin, fw, fh, stride, depth, 0, frame32, frame32, fh - 64);
    clear_band(state, framedOrigin, fw, fh, stride, depth, fw - frame32, frame32, frame32, fh - 64);
    clear_band(state, framedOrigin, fw, fh, stride, depth, 0, fh - frame32, fw, frame32);
    return 0;
}

// Leaves the 32 columns at each side of the image rows as they are.
IPErrorCode ipClearFrameTopBottom(IPWState* state, void* framedOrigin, int32_t framedWidth,
                                  int32_t framedHeight, int32_t stride, int32_t depth) {
    const int32_t fw = framedWidth, fh = framedHeight;
    clear_band(state, framedOrigin, fw, fh, stride, depth, 0, 0, fw, frame32);
    clear_band(state, framedOrigin, fw, fh, stride, depth, 0, fh - frame32, fw, frame32);
    return 0;
}

// Clears only to the right of the image and below it, up to 32 pixels each way; the left and top
// frame parts stay. Without any image area it does nothing.
IPErrorCode ipClearFrameMargins(IPWState* state, void* framedOrigin, int32_t framedWidth,
                                int32_t framedHeight, int32_t stride, int32_t depth,
                                int32_t xMargin, int32_t yMargin) {
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (xMargin < 0 || xMargin > 32 || yMargin < 0 || yMargin > 32)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    const int32_t w = framedWidth - 64, h = framedHeight - 64;
    if (w <= 0 || h <= 0) return 0;
    const int32_t per_word = 32 / depth;
    // True when the last image pixel and the pixel just past the margin share a word, so masking
    // that word covers the margin. At depth 8 with w = 9 and xMargin = 2, 8 / 4 and 11 / 4 are
    // both 2, and pixels 9 to 11 are cleared, through to the word's end. Depth 16 is kept out
    // because ipClearRightEdge refuses it.
    const bool same_word = depth != 16 && (w - 1) / per_word == (w + xMargin) / per_word;
    if (same_word) {
        ipClearRightEdge(state, at(framedOrigin, int64_t{frame32} * stride + 4 * int64_t{depth}), w,
                         h, stride, depth);
    } else if (xMargin > 0) {
        clear_band(state, framedOrigin, framedWidth, framedHeight, stride, depth,
                   framedWidth - frame32, frame32, xMargin, h);
    }
    if (yMargin > 0)
        clear_band(state, framedOrigin, framedWidth, framedHeight, stride, depth, 0, h + frame32,
                   framedWidth, yMargin);
    return 0;
}

// Writes padBytes, the row rounded up to whole words, and padBytes again, so the framed row must
// have room for all three. srcRow must not overlap the destination, as memcpy is used.
IPErrorCode ipCopyRowIntoFrame(IPWState*, void* framedRow, const void* srcRow, int32_t rowBytes,
                               int32_t padBytes, uint32_t keepMask) {
    auto* row = static_cast<unsigned char*>(framedRow);
    std::memset(row, 0, static_cast<std::size_t>(padBytes));
    unsigned char* image = row + padBytes;
    std::memcpy(image, srcRow, static_cast<std::size_t>(rowBytes));
    const int32_t whole = (rowBytes + 3) / 4 * 4;
    // bytes of the last word that the copy did not reach become 0, then the tail bits
    std::memset(image + rowBytes, 0, static_cast<std::size_t>(whole - rowBytes + padBytes));
    // With no row bytes there is no last word, and the four bytes before image + whole would
    // belong to the left pad.
    if (rowBytes > 0) {
        uint32_t last;
        std::memcpy(&last, image + whole - 4, 4);
        last &= keepMask;
        std::memcpy(image + whole - 4, &last, 4);
    }
    return 0;
}

// To a word-aligned dst the length is rounded up to whole words: n = 5 moves 8 bytes, so both
// buffers need up to 3 bytes past n. To any other dst exactly n bytes move.
IPErrorCode ipCopyRowBytes(IPWState*, void* dst, const void* src, int32_t n) {
    if (n <= 0) return 0;
    const bool aligned = (reinterpret_cast<std::uintptr_t>(dst) & 3u) == 0;
    std::memmove(dst, src, static_cast<std::size_t>(aligned ? (n + 3) / 4 * 4 : n));
    return 0;
}

// dst is the first image byte, with padBytes writable on both sides of the n bytes. The left pad
// is zeroed before the source is read, so src must not reach into it; the rows themselves may
// overlap.
IPErrorCode ipCopyRowPadded(IPWState*, const void* src, void* dst, int32_t padBytes, int32_t n) {
    if (n < 0 || padBytes < 0) return IPS_BAD_PARAMETER;
    auto* d = static_cast<unsigned char*>(dst);
    std::memset(d - padBytes, 0, static_cast<std::size_t>(padBytes));
    std::memmove(d, src, static_cast<std::size_t>(n));
    std::memset(d + n, 0, static_cast<std::size_t>(padBytes));
    return 0;
}

// The pads become 0, not the complement of 0. Bytes are done in ascending order, so src may equal
// dst, but a dst starting inside src at a higher address would read bytes already inverted.
IPErrorCode ipInvertCopyRowPadded(IPWState*, const void* src, void* dst, int32_t padBytes,
                                  int32_t n) {
    if (n < 0 || padBytes < 0) return IPS_BAD_PARAMETER;
    auto* d = static_cast<unsigned char*>(dst);
    const auto* from = static_cast<const unsigned char*>(src);
    std::memset(d - padBytes, 0, static_cast<std::size_t>(padBytes));
    // NOT source on 8-bit pixels is the byte complement.
    for (int32_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(~from[i]);
    std::memset(d + n, 0, static_cast<std::size_t>(padBytes));
    return 0;
}

// dst must be laid out with the stride ipComputeStride gives for a 32-pixel frame, since that is
// recomputed here rather than passed in. A negative size is refused there and comes back as
// IPS_INTERNAL.
IPErrorCode ipCopyRowsToFramed(IPWState* state, const void* src, int32_t width, int32_t height,
                               int32_t depth, int32_t srcStride, void* dst) {
    if (srcStride == 0) return 0;
    int32_t stride = 0;
    intptr_t size = 0;
    if (ipComputeStride(state, width, height, depth, frame32, &stride, &size) != 0)
        return IP_FAIL(state, IPS_INTERNAL);
    const IPErrorCode rc =
        copy_rows_to_framed(state, src, width, height, depth, srcStride, dst, stride);
    if (rc != 0) return IP_FAIL(state, rc);
    return 0;
}

// Takes the caller's stride, which must hold the row in whole words plus 4 * depth bytes on each
// side. Unlike ipCopyRowsToFramed, it returns success for a negative size, with dst untouched.
IPErrorCode ipCopyRowsToFramedStride(IPWState* state, const void* src, int32_t width,
                                     int32_t height, int32_t depth, int32_t srcStride, void* dst,
                                     int32_t dstStride) {
    if (srcStride == 0) return 0;
    const IPErrorCode rc =
        copy_rows_to_framed(state, src, width, height, depth, srcStride, dst, dstStride);
    if (rc != 0) return IP_FAIL(state, rc);
    return 0;
}

// dst has the same framed size as src but may have its own stride. Only the image area is copied.
IPErrorCode ipCopyFramedToFramed(IPWState* state, const void* src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t depth, int32_t srcStride,
                                 void* dst, int32_t dstStride) {
    const int32_t w = srcFramedWidth - 64, h = srcFramedHeight - 64;
    IPErrorCode rc = ipRasterOp(state, dst, srcFramedWidth, srcFramedHeight, frame32, frame32, 0,
                                0, w, h, depth, dstStride, RASTEROP_SRC, src, srcFramedWidth,
                                srcFramedHeight, 0, 0, frame32, frame32, depth, srcStride);
    if (rc != 0) return IP_FAIL(state, rc);
    // A row can end inside a word whose remaining bits belong to dst's frame and may hold old
    // data, so they are zeroed. Deeper pixels skip this, as ipClearRightEdge takes no depth above
    // 8.
    if (depth <= 8)
        ipClearRightEdge(state, at(dst, int64_t{frame32} * dstStride + 4 * int64_t{depth}), w, h,
                         dstStride, depth);
    return 0;
}

IPErrorCode ipCopyFramedToPlain(IPWState* state, const void* src, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t depth, int32_t srcStride,
                                void* dst, int32_t dstStride) {
    return copy_framed_to_plain(state, src, srcFramedWidth, srcFramedHeight, depth, srcStride,
                                dst, dstStride, false);
}

// A framed size of exactly 64 by 64 has no image, yet one pixel's word is copied, read from the
// frame at (32, 32).
IPErrorCode ipCopyFramedToPlainMin1(IPWState* state, const void* src, int32_t srcFramedWidth,
                                    int32_t srcFramedHeight, int32_t depth, int32_t srcStride,
                                    void* dst, int32_t dstStride) {
    return copy_framed_to_plain(state, src, srcFramedWidth, srcFramedHeight, depth, srcStride,
                                dst, dstStride, true);
}

}  // extern "C"
