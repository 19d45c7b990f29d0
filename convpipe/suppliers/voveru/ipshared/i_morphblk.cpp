// The morphology block drivers: a 1 x 1 element as one raster operation, an element with
// a kernel record over whole rows (morph_run_rows), and any other element as
// one raster operation per entry.
//
// The raster-operation path moves the whole source image by each entry's offset. The
// pixels the moved source does not reach (strips along two edges) are the ones whose
// source lies outside the image, which counts as clear: dilation leaves them as the first
// entry cleared them, erosion clears them for a hit and leaves them for a miss. An entry
// whose offset is at least the image's size has no overlap; its strips then cover the
// whole image, which gives the same rule.
#include "ipmorph.h"

#include "ip_frames.h"
#include "ip_rasterop.h"

#include "i_morph.h"
#include "i_utils.h"

#include <algorithm>
#include <cstdlib>

namespace {

using convpipe::ip::AllocSet;

constexpr int32_t frame = 32;

enum class Op { dilate, erode };

struct Area {
    IPWState* st;
    void* dst;
    const void* src;
    int32_t fw, fh;  // common framed size
    int32_t w, rows;
    int32_t sstride, dstride;

    IPErrorCode op(RasterOpCode code, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t width,
                   int32_t height) const {
        if (width <= 0 || height <= 0) return IPS_OK;
        const bool reads = ((code >> 1) & 15) != 0 && ((code >> 1) & 15) != 15;
        return ipRasterOp(st, dst, fw, fh, frame, frame, dx, dy, width, height, 1, dstride,
                          code | RASTEROP_NOCLIP, reads ? src : nullptr, reads ? fw : 0,
                          reads ? fh : 0, reads ? sx : 0, reads ? sy : 0, reads ? frame : 0,
                          reads ? frame : 0, reads ? 1 : 0, reads ? sstride : 0);
    }

    // One entry moved by (mx, my): the source pixel (x, y) lands on (x + mx, y + my).
    IPErrorCode moved(RasterOpCode code, int32_t mx, int32_t my) const {
        return op(code, std::max(-mx, 0), std::max(-my, 0), std::max(mx, 0), std::max(my, 0),
                  w - std::abs(mx), rows - std::abs(my));
    }

    // Raster operations write the image's pixels only; the rest of each row's last word
    // (past the width) is cleared so that a new destination holds no stale bits there,
    // as after the kernel path.
    IPErrorCode clear_tails() const {
        auto* img = static_cast<unsigned char*>(dst) + intptr_t{frame} * dstride + 4;
        return ipClearRightEdge(st, img, w, rows, dstride, 1);
    }

    // The destination pixels an entry moved by (mx, my) does not reach.
    IPErrorCode strips(RasterOpCode code, int32_t mx, int32_t my) const {
        const int32_t sw = std::min(std::abs(mx), w), sh = std::min(std::abs(my), rows);
        if (const IPErrorCode rc = op(code, 0, 0, mx > 0 ? 0 : w - sw, 0, sw, rows)) return rc;
        return op(code, 0, 0, 0, my > 0 ? 0 : rows - sh, w, sh);
    }
};

IPErrorCode by_raster_ops(const Area& a, Op kind, int32_t ew, int32_t eh, int32_t cx, int32_t cy,
                          const uint8_t* bytes) {
    bool first = true;
    for (int32_t r = 0; r < eh; ++r)
        for (int32_t c = 0; c < ew; ++c) {
            const uint8_t v = bytes[r * ew + c];
            const int32_t dx = c - cx, dy = r - cy;
            IPErrorCode rc = IPS_OK;
            if (kind == Op::dilate) {
                if (v != 1) continue;
                if (first) {
                    rc = a.moved(RASTEROP_SRC, dx, dy);
                    if (!rc) rc = a.strips(RASTEROP_CLEAR, dx, dy);
                } else {
                    rc = a.moved(RASTEROP_OR, dx, dy);
                }
            } else {
                if (v != 1 && v != 2) continue;
                if (v == 1) {
                    rc = a.moved(first ? RASTEROP_SRC : RASTEROP_AND, -dx, -dy);
                    if (!rc) rc = a.strips(RASTEROP_CLEAR, -dx, -dy);
                } else if (first) {
                    rc = a.moved(RASTEROP_NOT_SRC, -dx, -dy);
                    if (!rc) rc = a.strips(RASTEROP_SET, -dx, -dy);
                } else {
                    rc = a.moved(RASTEROP_NOT_SRC_AND_DST, -dx, -dy);
                }
            }
            if (rc) return rc;
            first = false;
        }
    if (first) return a.op(kind == Op::dilate ? RASTEROP_CLEAR : RASTEROP_SET, 0, 0, 0, 0, a.w, a.rows);
    return IPS_OK;
}

IPErrorCode by_kernel(const Area& a, const void* kernel) {
    const int32_t words = (a.w + 31) / 32;
    const convpipe::ip::KernelUnit unit = convpipe::ip::kernel_unit();
    auto work = convpipe::ip::state_alloc_zeroed<uint32_t>(a.st, AllocSet::general,
                                                           convpipe::ip::morph_row_work_slots(kernel, words, unit));
    if (!work) return IP_FAIL(a.st, IPS_NO_MEMORY);
    auto* dimg = static_cast<unsigned char*>(a.dst) + intptr_t{frame} * a.dstride + 4;
    const auto* simg = static_cast<const unsigned char*>(a.src) + intptr_t{frame} * a.sstride + 4;
    convpipe::ip::morph_run_rows(kernel, reinterpret_cast<const uint32_t*>(simg), reinterpret_cast<uint32_t*>(dimg),
                                 a.sstride, a.dstride, words, a.rows, work.get(), unit);
    // The kernel writes whole words; the pixels past the width belong to no image.
    ipClearRightEdge(a.st, dimg, a.w, a.rows, a.dstride, 1);
    return IPS_OK;
}

IPErrorCode blocks(IPWState* st, Op kind, void* dst, const void* src, const void* kernel32,
                   int32_t fw, int32_t fh, int32_t sstride, int32_t dstride, int32_t ew,
                   int32_t eh, int32_t cx, int32_t cy, const uint8_t* bytes) {
    if (!dst || !src || fw < 2 * frame || fh < 2 * frame) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const Area a{st, dst, src, fw, fh, fw - 2 * frame, fh - 2 * frame, sstride, dstride};
    if (ew == 1 && eh == 1) {
        if (!bytes) return IP_FAIL(st, IPS_BAD_PARAMETER);
        RasterOpCode code = -1;
        if (bytes[0] == 1) code = RASTEROP_SRC;
        if (bytes[0] == 2 && kind == Op::erode) code = RASTEROP_NOT_SRC;
        if (code < 0) return IPS_OK;
        if (const IPErrorCode rc = a.op(code, 0, 0, 0, 0, a.w, a.rows)) return rc;
        return a.clear_tails();
    }
    if (ew < 1 || eh < 1 || !bytes) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (a.w < 1 || a.rows < 1) return IPS_OK;
    // No wide kernel is ever built (see the generator); the kernel unit only chooses how
    // the record's rows are run.
    if (kernel32) return by_kernel(a, kernel32);
    if (const IPErrorCode rc = by_raster_ops(a, kind, ew, eh, cx, cy, bytes)) return rc;
    return a.clear_tails();
}

}  // namespace

extern "C" {

IPErrorCode ipMorphDilateBlocks(IPWState* st, void* dst, const void* src, const void* kernel32,
                                const void*, int32_t framedWidth, int32_t framedHeight,
                                int32_t srcStride, int32_t dstStride, int32_t, int32_t, int32_t w,
                                int32_t h, int32_t cx, int32_t cy, const uint8_t* bytes) {
    return blocks(st, Op::dilate, dst, src, kernel32, framedWidth, framedHeight, srcStride,
                  dstStride, w, h, cx, cy, bytes);
}

IPErrorCode ipMorphErodeBlocks(IPWState* st, void* dst, const void* src, const void* kernel32,
                               const void*, int32_t framedWidth, int32_t framedHeight,
                               int32_t srcStride, int32_t dstStride, int32_t, int32_t, int32_t w,
                               int32_t h, int32_t cx, int32_t cy, const uint8_t* bytes) {
    return blocks(st, Op::erode, dst, src, kernel32, framedWidth, framedHeight, srcStride,
                  dstStride, w, h, cx, cy, bytes);
}

}  // extern "C"
