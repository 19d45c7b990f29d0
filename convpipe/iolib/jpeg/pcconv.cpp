// Pixel conversions between rasters and caller buffers: bottom-up bitmap rows padded to 4
// bytes, and native-order rows. The row work is the raster core's (word byte swaps, plane
// interleaving, native row routines); this family checks rasters, ranges and overlaps.
#include "pcconv.h"

#include <cstdint>
#include <cstring>

#include "ip_frames.h"
#include "pixr_ops.h"

namespace {

// Moves pixel rows between rasters and caller memory in three layouts: padded bitmap rows of a
// single-channel raster, padded interleaved rows of a three-channel one, and native rows. The
// exported bitmap and RGB calls are thin fronts for bitmap_rows and planar_rows, which take a
// direction flag and do the checks. The native calls do their own checks, and those that can meet
// overlapping memory compare byte spans first. Each path validates the raster, settles the row
// range and row size, then hands addresses and strides to the raster core.
constexpr const char* module_name = "pcconv";

// Returns the code it reports, so a check can report and leave in one statement. A caller that
// gets a code from a function here that has already reported it returns the code as it is.
IPErrorCode fail(IPWState* st, long line, IPErrorCode code) {
    ipwReportError(st, module_name, line, code);
    return code;
}
#define PCCONV_FAIL(st, code) fail((st), __LINE__, (code))

// Skips the frame rows above the image and the frame pixels left of it. With frame 32, depth 1 and
// stride 16, row 0 starts 32 * 16 + 32 * 1 / 8 = 516 bytes after framedOrigin. The row offset is
// widened before the multiplication, so a tall raster does not overflow 32 bits.
unsigned char* image_row(const PixrBody& b, int32_t row) {
    return b.framedOrigin + std::intptr_t(b.frame + row) * b.stride +
           std::intptr_t(b.frame) * b.depth / 8;
}

// Bitmap rows are whole 32-bit words; sizes are computed in 64 bits so no width overflows.
std::int64_t bitmap_row_bytes(std::int64_t bits_per_pixel, std::int64_t width) {
    // Rounds up to a multiple of 32 bits: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes, of which 15 hold pixels.
    return (bits_per_pixel * width + 31) / 32 * 4;
}

// Rounds up to whole bytes without word padding: 9 pixels of 1 bit take 2 bytes.
std::int64_t native_row_bytes(std::int64_t depth, std::int64_t width) {
    return (depth * width + 7) / 8;
}

// The rows a bitmap call covers: a count of 0 is the whole raster.
bool bitmap_range(int32_t height, int32_t& first, int32_t& count) {
    // first is ignored and overwritten here. A raster of height 0 leaves count at 0, which is why
    // the callers test count again after this succeeds.
    if (count == 0) {
        first = 0;
        count = height;
        return true;
    }
    // The sum is taken in 64 bits so that a huge first cannot wrap round and pass. With height 100
    // and first 90, a count of 10 passes and 11 does not.
    return first >= 0 && count > 0 && std::int64_t(first) + count <= height;
}

// The bytes rows of row_bytes, stride apart (either sign), occupy.
struct Span {
    // Half-open: hi is the first byte past the rows.
    std::uintptr_t lo, hi;
};
// Needs at least one row, so callers return on zero rows beforehand. Gaps between rows count as
// occupied. From address 1000 with 3 rows of 6 bytes, stride 8 gives 1000 to 1022 and stride -8
// gives 984 to 1006.
Span rows_span(const void* first_row, std::int64_t stride, std::int64_t rows,
               std::int64_t row_bytes) {
    auto start = reinterpret_cast<std::uintptr_t>(first_row);
    std::int64_t last = stride * (rows - 1);
    if (last >= 0) return {start, start + std::uintptr_t(last + row_bytes)};
    return {start - std::uintptr_t(-last), start + std::uintptr_t(row_bytes)};
}

// Must pass before u.body is read as a single plane; three-channel rasters are reached through
// u.channels instead.
IPErrorCode check_single(IPWState* st, const Pixr* raster) {
    return pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS, PIXR_CHANNELS_1,
                        PIXR_FRAME_32);
}

// Direction 1 fills the buffer from the raster, 0 the raster from the buffer. first and count are
// local copies that bitmap_range may rewrite.
IPErrorCode bitmap_rows(IPWState* st, Pixr* raster, int32_t invert, int32_t first,
                        int32_t count, void* buffer, int32_t direction) {
    if (IPErrorCode rc = check_single(st, raster)) return PCCONV_FAIL(st, rc);
    if (!buffer) return PCCONV_FAIL(st, IPW_NULL_POINTER);
    const PixrBody& b = raster->u.body;
    if (!bitmap_range(b.height, first, count)) return PCCONV_FAIL(st, IPS_BAD_PARAMETER);
    if (count == 0) return 0;
    const std::int64_t row_bytes = bitmap_row_bytes(b.depth, b.width);
    // The core takes the row size as a 32-bit int. At depth 32, a width of 536870912 gives
    // 2147483648 bytes, one more than fits.
    if (row_bytes > INT32_MAX) return PCCONV_FAIL(st, IPS_BAD_PARAMETER);
    // count > 0 pairs buffer row i with range row count - 1 - i: the bitmap is bottom-up.
    return ipSwapRasterRows(st, buffer, image_row(b, first), count, invert,
                            int32_t(row_bytes), b.stride, direction);
}

IPErrorCode planar_rows(IPWState* st, Pixr* raster, int32_t first, int32_t count,
                        void* buffer, int32_t to_interleaved) {
    if (IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                      PIXR_CHANNELS_3, PIXR_FRAME_32))
        return PCCONV_FAIL(st, rc);
    if (!buffer) return PCCONV_FAIL(st, IPW_NULL_POINTER);
    // Height, width and stride are read from channel 0 and applied to the three planes, so the
    // channels must agree in them.
    const PixrBody& c0 = raster->u.channels[0]->u.body;
    const PixrBody& c1 = raster->u.channels[1]->u.body;
    const PixrBody& c2 = raster->u.channels[2]->u.body;
    if (!bitmap_range(c0.height, first, count)) return PCCONV_FAIL(st, IPS_BAD_PARAMETER);
    if (count == 0) return 0;
    const std::int64_t row_bytes = bitmap_row_bytes(24, c0.width);
    if (row_bytes > INT32_MAX) return PCCONV_FAIL(st, IPS_BAD_PARAMETER);
    // Done in this direction alone: in the other one the buffer is the caller's const source and
    // must not be written. A width of 5 leaves one pad byte per row, a width of 4 none.
    if (to_interleaved) {
        // The pixels end before the word pad; zero it so no stale bytes leave with the rows.
        const std::int64_t pixel_bytes = std::int64_t(c0.width) * 3;
        auto* out = static_cast<unsigned char*>(buffer);
        for (int32_t r = 0; r < count; ++r)
            std::memset(out + r * row_bytes + pixel_bytes, 0,
                        std::size_t(row_bytes - pixel_bytes));
    }
    // Interleaved pixels are C, B, A: channel 2 first.
    return ipConvertPlanarRows(st, buffer, image_row(c0, first), image_row(c1, first),
                               image_row(c2, first), count, c0.width, int32_t(row_bytes),
                               c0.stride, to_interleaved);
}

}  // namespace

extern "C" {

IPErrorCode pcconvPixrToBuffer(IPWState* state, Pixr* raster, int32_t invert,
                               int32_t firstRow, int32_t rowCount, void* buffer) {
    return bitmap_rows(state, raster, invert, firstRow, rowCount, buffer, 1);
}

IPErrorCode pcconvBufferToPixr(IPWState* state, const void* buffer, int32_t invert,
                               int32_t firstRow, int32_t rowCount, Pixr* raster) {
    // Direction 0 only reads the buffer.
    if (IPErrorCode rc = bitmap_rows(state, raster, invert, firstRow, rowCount,
                                     const_cast<void*>(buffer), 0))
        return rc;
    // Reached after the rows are stored, so a failure here leaves the new pixels in the raster.
    if (IPErrorCode rc = pixrSetFrameBits(state, raster, 0)) return PCCONV_FAIL(state, rc);
    return 0;
}

IPErrorCode pcconvPlanesToRGBBuffer(IPWState* state, Pixr* raster, int32_t firstRow,
                                    int32_t rowCount, void* buffer) {
    return planar_rows(state, raster, firstRow, rowCount, buffer, 1);
}

IPErrorCode pcconvRGBBufferToPlanes(IPWState* state, const void* buffer, int32_t firstRow,
                                    int32_t rowCount, Pixr* raster) {
    return planar_rows(state, raster, firstRow, rowCount, const_cast<void*>(buffer), 0);
}

// Bypasses bitmap_rows and planar_rows, so a caller that runs the returned routines itself must do
// the raster, range and row size checks they make.
IPErrorCode pcconvGetRowConverter(IPWState* state, int32_t invert, int32_t direction,
                                  int32_t kind, IPWordRoutine* wordConverter,
                                  IPPlaneRoutine* planeConverter) {
    if (IPErrorCode rc =
            ipGetRowConverter(state, invert, direction, kind, wordConverter, planeConverter))
        return PCCONV_FAIL(state, rc);
    return 0;
}

IPErrorCode pcconvNativeToNewPixr(IPWState* state, const void* native, int32_t width,
                                  int32_t height, int32_t depth, int32_t nativeStride,
                                  int32_t xRes, int32_t yRes, int32_t mode, Pixr** raster) {
    if (!native || !raster) return PCCONV_FAIL(state, IPW_NULL_POINTER);
    // Filled in by the core call below; created decides whether undo may destroy the raster.
    int32_t grow_x = 0, grow_y = 0, created = 0;
    if (IPErrorCode rc = pixrReuseOrCreateSimple(state, width, height, depth, xRes, yRes, 32,
                                                 raster, &grow_x, &grow_y, &created))
        return PCCONV_FAIL(state, rc);
    // Destroys a raster made by this call, while a reused one stays with its caller, perhaps
    // partly overwritten. The original code is reported and returned, whatever pixrDestroy
    // returns.
    auto undo = [&](IPErrorCode rc) {
        if (created) pixrDestroy(state, raster);
        return PCCONV_FAIL(state, rc);
    };
    const PixrBody& b = (*raster)->u.body;
    const std::int64_t row_bytes = native_row_bytes(depth, width);
    // The frame is 32 pixels of the raster's depth on each side of a row.
    const std::int64_t pad_bytes = 32 * std::int64_t(depth) / 8;
    if (row_bytes > INT32_MAX) return undo(IPS_BAD_PARAMETER);
    if (IPErrorCode rc = ipNativePixelConvert(state, const_cast<void*>(native),
                                              image_row(b, 0), int32_t(row_bytes), height,
                                              int32_t(pad_bytes), mode, nativeStride,
                                              b.stride, 0))
        return undo(rc);
    if (IPErrorCode rc = pixrClearFrameMargin(state, *raster, grow_x, grow_y))
        return undo(rc);
    return 0;
}

IPErrorCode pcconvNativeToPixrRows(IPWState* state, const void* native, int32_t depth,
                                   int32_t rowCount, int32_t width, int32_t nativeStride,
                                   int32_t firstRow, int32_t mode, Pixr* raster) {
    if (IPErrorCode rc = check_single(state, raster)) return PCCONV_FAIL(state, rc);
    if (!native) return PCCONV_FAIL(state, IPW_NULL_POINTER);
    const PixrBody& b = raster->u.body;
    // Rows of another depth or width would be laid out wrongly, or run past the raster.
    if (depth != b.depth || width != b.width || rowCount < 0 || firstRow < 0 ||
        std::int64_t(firstRow) + rowCount > b.height)
        return PCCONV_FAIL(state, IPS_BAD_PARAMETER);
    if (rowCount == 0) return 0;
    const std::int64_t row_bytes = native_row_bytes(depth, width);
    // Both spans cover at least one row, since a rowCount of 0 has already returned.
    const Span from = rows_span(native, nativeStride, rowCount, row_bytes);
    const Span to = rows_span(image_row(b, firstRow), b.stride, rowCount, row_bytes);
    auto* src = static_cast<unsigned char*>(const_cast<void*>(native));
    unsigned char* dst = image_row(b, firstRow);
    std::int64_t src_step = nativeStride, dst_step = b.stride;
    // With the source at 1000 to 1100, a raster at 960 to 1060 is refused here; one that ends at
    // or before 1000 goes through in forward order.
    if (to.lo < from.lo && to.hi > from.lo) return PCCONV_FAIL(state, IPS_BAD_PARAMETER);
    if (to.lo >= from.lo && to.lo < from.hi) {
        // A raster at 1040 to 1090 would end inside that source and is refused, while 1040 to 1140
        // is copied backwards. With 5 rows of 20 bytes, forward order would write row 0 over
        // source row 2 before it was read. The pointers therefore move 80 bytes on and both steps
        // become -20.
        if (to.hi < from.hi) return PCCONV_FAIL(state, IPS_BAD_PARAMETER);
        // The raster lies at or after its source: the last rows go first.
        src += src_step * (rowCount - 1);
        dst += dst_step * (rowCount - 1);
        src_step = -src_step;
        dst_step = -dst_step;
    }
    if (IPErrorCode rc = ipNativePixelConvertRows(state, src, dst, int32_t(row_bytes),
                                                  rowCount, 0, mode, int32_t(src_step),
                                                  int32_t(dst_step), 0))
        return PCCONV_FAIL(state, rc);
    return 0;
}

IPErrorCode pcconvPixrToNative(IPWState* state, Pixr* raster, int32_t nativeStride,
                               int32_t mode, void* native) {
    if (IPErrorCode rc = check_single(state, raster)) return PCCONV_FAIL(state, rc);
    if (!native) return PCCONV_FAIL(state, IPW_NULL_POINTER);
    const PixrBody& b = raster->u.body;
    // rows_span below needs at least one row.
    if (b.height == 0) return 0;
    const std::int64_t row_bytes = native_row_bytes(b.depth, b.width);
    const Span from = rows_span(image_row(b, 0), b.stride, b.height, row_bytes);
    const Span to = rows_span(native, nativeStride, b.height, row_bytes);
    // The mirror of the test in pcconvNativeToPixrRows, for a copy that runs forwards. With native
    // rows at 1000 to 1100, a raster at 1040 to 1140 passes because writing stays behind reading;
    // rasters at 960 to 1060 or 1040 to 1090 are refused.
    if ((from.lo < to.lo && from.hi > to.lo) ||
        (from.lo >= to.lo && from.lo < to.hi && from.hi < to.hi))
        return PCCONV_FAIL(state, IPS_BAD_PARAMETER);
    return pcconvPixrRowsToNative(state, raster, 0, b.height, nativeStride, mode, native);
}

// Makes no overlap test, so a direct caller must keep native clear of the raster rows being read.
IPErrorCode pcconvPixrRowsToNative(IPWState* state, Pixr* raster, int32_t firstRow,
                                   int32_t rowCount, int32_t nativeStride, int32_t mode,
                                   void* native) {
    if (IPErrorCode rc = check_single(state, raster)) return PCCONV_FAIL(state, rc);
    if (!native) return PCCONV_FAIL(state, IPW_NULL_POINTER);
    const PixrBody& b = raster->u.body;
    if (firstRow < 0 || rowCount < 0 || std::int64_t(firstRow) + rowCount > b.height)
        return PCCONV_FAIL(state, IPS_BAD_PARAMETER);
    // Zero means no rows here, unlike in the bitmap calls, where it stands for the whole raster.
    if (rowCount == 0) return 0;
    const std::int64_t row_bytes = native_row_bytes(b.depth, b.width);
    // The native address goes before the raster address in both directions; the final 1 makes
    // native the destination, where pcconvNativeToPixrRows passes 0.
    if (IPErrorCode rc = ipNativePixelConvertRows(state, native, image_row(b, firstRow),
                                                  int32_t(row_bytes), rowCount, 0, mode,
                                                  nativeStride, b.stride, 1))
        return PCCONV_FAIL(state, rc);
    return 0;
}

}  // extern "C"
