// Page descriptors of the JBIG2 library from packed 1-bit rows and back (pagedesc.h).
// The framed raster keeps the raster core's word order (bytes of each 32-bit word
// little-endian); packed rows are in file order, so each row's words are byte-reversed on
// the way in and the whole framed block on the way out.
#include <cstdint>
#include <cstring>
#include <limits>

#include "ip_byteorder.h"
#include "pagedesc.h"
#include "pixr.h"
#include "qeng_memory.h"

namespace {

// One-bit pixels make this frame 32 / 8 = 4 bytes wide, exactly one word, so the image's first
// byte lies at frame_pixels * stride + 4 and stays word aligned for the byte swaps.
constexpr std::int32_t frame_pixels = 32;
constexpr std::int32_t page_dpi = 300;

// Framed stride and size of a 1-bit raster; 0 size when the sizes do not fit.
bool framed_size(IPWState* st, std::int32_t width, std::int32_t height, std::int32_t& stride,
                 std::size_t& size) {
    // stride and size are written only on success, so callers must test the result before using
    // them.
    if (width <= 0 || height <= 0) return false;
    intptr_t bytes = 0;
    std::int32_t s = 0;
    if (pixrComputeStride(st, width, height, 1, frame_pixels, &s, &bytes) || bytes <= 0 || s <= 0) return false;
    stride = s;
    size = std::size_t(bytes);
    return true;
}

}  // namespace

extern "C" {

// Builds a zeroed framed raster, copies each packed row inside the frame, then swaps the image
// rows into raster word order. It returns 1 on success and 0 on failure. desc is filled in only at
// the end, so a failure leaves it as it was.
int convertBuffToJbtPageDesc(JbtPageDesc* desc, IPWState* st, int32_t width, int32_t height,
                             int32_t srcRowBytes, const uint8_t* src) {
    if (!st || !desc || !src) return 0;
    std::int32_t stride = 0;
    std::size_t size = 0;
    if (!framed_size(st, width, height, stride, size)) return 0;
    // A partial last byte counts as a whole one: a width of 100 needs 13 bytes, and a smaller
    // srcRowBytes is refused because the copy would read past the row.
    const std::size_t row_bytes = (std::size_t(width) + 7) / 8;
    if (srcRowBytes < 0 || std::size_t(srcRowBytes) < row_bytes) return 0;
    auto* buffer = static_cast<std::uint8_t*>(qeng_internal_calloc(1, size));
    if (!buffer) return 0;
    std::uint8_t* origin = buffer + std::size_t(frame_pixels) * std::size_t(stride) + 4;
    for (std::int32_t r = 0; r < height; ++r)
        std::memcpy(origin + std::size_t(r) * std::size_t(stride),
                    src + std::size_t(r) * std::size_t(srcRowBytes), row_bytes);
    // Swapping starts at the left edge of the frame and covers its full width, so whole words are
    // reversed. The frame words are zero and come out unchanged.
    ipSwapRasterBytes(st, buffer + std::size_t(frame_pixels) * std::size_t(stride), stride,
                      width + 2 * frame_pixels, height, 1);
    // The descriptor now holds the buffer, which came from qeng_internal_calloc; stripAndFlip
    // releases it with the matching free.
    desc->data = buffer;
    desc->width = width;
    desc->height = height;
    desc->bytesPerRow = stride;
    desc->xResolution = desc->yResolution = page_dpi;
    return 1;
}

// Allocates a zeroed framed buffer of the size convertBuffToJbtPageDesc would use. *buffer is
// nulled first, so it reads as null after a failure; *stride is set only on success.
int getSimPixrBuff(void** buffer, IPWState* st, int32_t width, int32_t height, int32_t* stride) {
    if (buffer) *buffer = nullptr;
    if (!st || !buffer || !stride) return 0;
    std::int32_t s = 0;
    std::size_t size = 0;
    if (!framed_size(st, width, height, s, size)) return 0;
    void* p = qeng_internal_calloc(1, size);
    if (!p) return 0;
    *stride = s;
    *buffer = p;
    return 1;
}

// Replaces the descriptor's framed raster with tightly packed rows in file order, the reverse of
// convertBuffToJbtPageDesc.
int stripAndFlip(JbtPageDesc* desc, IPWState* st, int32_t width, int32_t height, int32_t,
                 int32_t stride, int32_t* size, int32_t* rowBytes) {
    if (!st || !desc || !desc->data || !size || !rowBytes || width <= 0 || height <= 0) return 0;
    const std::uint64_t row_bytes = (std::uint64_t(width) + 7) / 8;
    const std::uint64_t total = row_bytes * std::uint64_t(height);
    // The least stride that holds the row and both side frames in whole words: width 100 gives
    // (100 + 64 + 31) / 32 * 4 = 24 bytes.
    const std::uint64_t framed_row = (std::uint64_t(width) + 2 * frame_pixels + 31) / 32 * 4;
    if (total == 0 || total > std::uint64_t(std::numeric_limits<std::int32_t>::max()) || stride < 0 ||
        std::uint64_t(stride) < framed_row)
        return 0;
    // Allocated before the framed block is touched, so running out of memory leaves the
    // descriptor's raster unswapped and still attached.
    auto* packed = static_cast<std::uint8_t*>(qeng_internal_calloc(1, std::size_t(total)));
    if (!packed) return 0;
    auto* framed = static_cast<std::uint8_t*>(desc->data);
    // The swap works in place and must come before the copy, since the packed rows take their
    // bytes straight from the framed block.
    ipSwapRasterBytes(st, framed, stride, width + 2 * frame_pixels, height + 2 * frame_pixels, 1);
    const std::uint8_t* origin = framed + std::size_t(frame_pixels) * std::size_t(stride) + 4;
    for (std::int32_t r = 0; r < height; ++r)
        std::memcpy(packed + std::size_t(r) * std::size_t(row_bytes),
                    origin + std::size_t(r) * std::size_t(stride), std::size_t(row_bytes));
    // The descriptor takes over the packed block, and the framed one is freed only after its last
    // row has been copied.
    desc->data = packed;
    qeng_internal_free(framed);
    *size = std::int32_t(total);
    *rowBytes = std::int32_t(row_bytes);
    return 1;
}

}  // extern "C"
