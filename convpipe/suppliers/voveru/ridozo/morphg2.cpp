// Grey morphology by one-row, one-column and solid-rectangle elements: running extremes
// along rows kept in a 256-counter histogram, so a step costs one counter out and one in
// whatever the element's length; down columns the extreme of whole source rows, a row of
// output at a time; a rectangle is a row pass and a column pass.
#include "pixr_greymorph.h"

#include "morphg.h"
#include "pixr_holder.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstring>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::RasterHolder;
using convpipe::ip::state_alloc_zeroed;
using namespace convpipe::ip::greymorph;

// Takes the maximum or minimum over a straight run of samples around each pixel. line_method
// chooses a row or column pass from the element's shape, rect_method chains one of each through a
// temporary, and the raw entries reach the same line_kernel directly. The kernel first fills the
// source's frame with a value that cannot win, then picks one of four loops by direction, length
// and alignment, and the guard sets the frame back to 0 on return. Pixels lie in reversed order
// within each 32-bit word, so pixel x of a framed row is byte x ^ 3.
constexpr const char* module = "morphg2";
// Row elements up to this long go by shifted copies, longer ones by the histogram.
constexpr std::int32_t short_element = 16;

// One line of samples read through `at(k)` for k = 0 .. count - 1 + reach, written
// through `put(k, v)` for k = 0 .. count - 1: put(k) is the extreme of at(k .. k + len - 1).
template <Extreme E, class At, class Put>
void running_extreme(std::uint32_t* hist, std::int32_t count, std::int32_t len, At at, Put put) {
    // One histogram serves all lines of a pass, so counts left by the previous line must go first.
    std::memset(hist, 0, 256 * sizeof *hist);
    int cur = E == Extreme::max ? 0 : 255;
    for (std::int32_t k = 0; k < len; ++k) {
        const int v = at(k);
        ++hist[v];
        cur = E == Extreme::max ? std::max(cur, v) : std::min(cur, v);
    }
    // With a count of 0 nothing is written, though the first window has been read.
    if (count > 0) put(0, cur);
    for (std::int32_t x = 1; x < count; ++x) {
        const int out = at(x - 1);
        // A search is needed only when the last copy of the extreme leaves: the window 9 7 9 loses
        // its first 9 and keeps 9 as maximum.
        if (--hist[out] == 0 && out == cur) {
            // The extreme left the window: the next one present, the border value when none.
            if (E == Extreme::max) {
                // Nothing in the window lies above the value that left, so the search goes down
                // from there. For 9 4 6 followed by 5, the 9 leaves, the search stops at 6, and
                // the incoming 5 does not change it.
                int t = out - 1;
                while (t > 0 && hist[t] == 0) --t;
                // A leaving 0 starts the search at -1, which the clamp brings back to 0.
                cur = std::max(t, 0);
            } else {
                // The same upwards for the minimum; a leaving 255 starts at 256 and is clamped to
                // 255.
                int t = out + 1;
                while (t < 255 && hist[t] == 0) ++t;
                cur = std::min(t, 255);
            }
        }
        const int in = at(x + len - 1);
        ++hist[in];
        cur = E == Extreme::max ? std::max(cur, in) : std::min(cur, in);
        put(x, cur);
    }
}

// src and dst point at the corner of the frame, not at the first image pixel. len and centre count
// along the direction of the pass, and src is writable because its frame is filled.
struct KernelArgs {
    std::int32_t width, height, dst_stride, dst_frame;
    std::uint8_t* src;
    std::int32_t src_stride, src_frame, len, centre;
    std::uint8_t* dst;
};

// The output at x is the extreme of the source from x - centre to x - centre + len - 1: with len 5
// and centre 2, pixel 10 covers 8 to 12.
template <Extreme E, bool Rows>
IPErrorCode line_kernel(IPWState* st, const KernelArgs& a) {
    if (!a.src || !a.dst) return IPW_NULL_POINTER;
    // Keeps both ends of the window inside the frame for the first and last pixels. With frame 32,
    // len 40 and centre 20 it reaches 20 back and 19 ahead and passes; centre 35 is refused. The
    // last two tests bound a window lying wholly to one side of its centre.
    if (a.width < 0 || a.height < 0 || a.len < 1 || a.src_frame < 0 || a.dst_frame < 0 ||
        a.centre > a.src_frame || a.len - 1 - a.centre > a.src_frame || -a.centre > a.src_frame ||
        a.centre - (a.len - 1) > a.src_frame)
        return IPS_BAD_PARAMETER;
    auto hist = state_alloc_zeroed<std::uint32_t>(st, AllocSet::general, 256);
    if (!hist) return IPS_NO_MEMORY;
    const std::intptr_t ss = a.src_stride, ds = a.dst_stride, sf = a.src_frame, df = a.dst_frame;
    // Short rows elements take the extreme of `len` shifted copies of the row in pixel
    // order (each word's bytes reversed): a few passes the compiler runs as vectors.
    const bool shifted = Rows && a.len <= short_element && ss % 4 == 0 && df % 4 == 0;
    // Rounds the width up to whole words: 10 becomes 12.
    const std::size_t out_bytes = (static_cast<std::size_t>(a.width) + 3) & ~std::size_t{3};
    // One block holds the straightened source row, frame included, and the output row behind it.
    // The other loops ask for a single byte, so the null test below works for them too.
    auto line = state_alloc_zeroed<std::uint8_t>(st, AllocSet::general,
                                                 shifted ? static_cast<std::size_t>(ss) + out_bytes : 1);
    if (!line) return IPS_NO_MEMORY;
    // Built after both allocations, so running out of memory leaves the source's frame untouched;
    // from here on, leaving the kernel resets it.
    const FrameZeroGuard frame(st, a.src, a.width, a.height, a.src_stride, a.src_frame);
    if (const IPErrorCode rc = frame.fill(E == Extreme::max ? 0 : 255)) return rc;
    if (shifted) {
        std::uint8_t* lin = line.get();
        std::uint8_t* out = lin + ss;
        // Where the window of pixel 0 starts in the framed row: frame 32 and centre 2 give 30.
        const std::intptr_t first = sf - a.centre;
        for (std::int32_t y = 0; y < a.height; ++y) {
            const std::uint8_t* srow = a.src + (y + sf) * ss;
            std::uint8_t* drow = a.dst + (y + df) * ds;
            // Swapping the bytes of each word puts pixel x at byte x, so shifting the window
            // becomes plain pointer arithmetic. This relies on the stride being a multiple of 4.
            for (std::intptr_t w = 0; w < ss; w += 4) {
                std::uint32_t v;
                std::memcpy(&v, srow + w, 4);
                v = __builtin_bswap32(v);
                std::memcpy(lin + w, &v, 4);
            }
            // The unshifted copy is the first candidate, so the passes below start at 1.
            std::memcpy(out, lin + first, static_cast<std::size_t>(a.width));
            // Pass k compares each pixel with the one k to its right. For the maximum with len 3,
            // the row 5 1 7 2 3 starts as 5 1 7, becomes 5 7 7 after the first pass and 7 7 7
            // after the second.
            for (std::int32_t k = 1; k < a.len; ++k) {
                const std::uint8_t* from = lin + first + k;
                for (std::int32_t x = 0; x < a.width; ++x)
                    out[x] = E == Extreme::max ? std::max(out[x], from[x]) : std::min(out[x], from[x]);
            }
            // Whole words are swapped back in one store. A width of 10 sends 8 pixels this way and
            // leaves 2.
            const std::int32_t whole = a.width & ~3;
            for (std::int32_t x = 0; x < whole; x += 4) {
                std::uint32_t v;
                std::memcpy(&v, out + x, 4);
                v = __builtin_bswap32(v);
                std::memcpy(drow + df + x, &v, 4);
            }
            // A word store here would also write pixels beyond the width, so the rest go one at a
            // time.
            for (std::int32_t x = whole; x < a.width; ++x) drow[(x + df) ^ 3] = out[x];
        }
    } else if (Rows) {
        // Long elements: the XOR is applied after the frame and window offsets are added, because
        // words are counted from the start of the framed row.
        for (std::int32_t y = 0; y < a.height; ++y) {
            const std::uint8_t* srow = a.src + (y + sf) * ss;
            std::uint8_t* drow = a.dst + (y + df) * ds;
            const std::intptr_t first = sf - a.centre;
            running_extreme<E>(
                hist.get(), a.width, a.len, [&](std::intptr_t k) { return srow[(first + k) ^ 3]; },
                [&](std::intptr_t x, int v) { drow[(x + df) ^ 3] = static_cast<std::uint8_t>(v); });
        }
    } else if (sf % 4 == 0 && df % 4 == 0) {
        // Down the columns a row at a time: each output row is the extreme of `len` source
        // rows, taken byte by byte over whole words (pixels 4k .. 4k + 3 share a word at
        // either frame), so the pass reads memory in order; the last partial word by pixel.
        const std::int32_t whole = a.width & ~3;
        for (std::int32_t y = 0; y < a.height; ++y) {
            std::uint8_t* drow = a.dst + (y + df) * ds;
            // The first source row of the window for this output row; it may lie in the frame.
            const std::uint8_t* top = a.src + (y + sf - a.centre) * ss;
            std::uint8_t* d = drow + df;
            // Source and destination words hold the same pixels in the same order, so bytes can be
            // copied and compared without straightening.
            std::memcpy(d, top + sf, static_cast<std::size_t>(whole));
            for (std::int32_t k = 1; k < a.len; ++k) {
                const std::uint8_t* srow = top + k * ss + sf;
                for (std::int32_t i = 0; i < whole; ++i)
                    d[i] = E == Extreme::max ? std::max(d[i], srow[i]) : std::min(d[i], srow[i]);
            }
            // With width 10 and frames of 32, pixels 8 and 9 sit at bytes 11 and 10 of the image
            // row; taking the next two bytes in order would hit pixels 11 and 10 instead.
            for (std::int32_t x = whole; x < a.width; ++x) {
                const std::uint8_t* scol = top + ((x + sf) ^ 3);
                std::uint8_t v = scol[0];
                for (std::int32_t k = 1; k < a.len; ++k)
                    v = E == Extreme::max ? std::max(v, scol[k * ss]) : std::min(v, scol[k * ss]);
                drow[(x + df) ^ 3] = v;
            }
        }
    } else {
        // With a frame that is not a multiple of 4, a pixel's place within its word can differ
        // between the buffers, so each column is followed on its own with the histogram.
        for (std::int32_t x = 0; x < a.width; ++x) {
            const std::uint8_t* scol = a.src + ((x + sf) ^ 3) + (sf - a.centre) * ss;
            std::uint8_t* dcol = a.dst + ((x + df) ^ 3) + df * ds;
            running_extreme<E>(
                hist.get(), a.height, a.len, [&](std::intptr_t k) { return scol[k * ss]; },
                [&](std::intptr_t y, int v) { dcol[y * ds] = static_cast<std::uint8_t>(v); });
        }
    }
    return IPS_OK;
}

template <Extreme E>
IPErrorCode line_method(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = check_channels(st, source, element, dest)) return rc;
    std::int32_t shape = 0;
    if (const IPErrorCode rc = strelGetShape(st, element, &shape)) return rc;
    if (shape != STREL_ROW && shape != STREL_COLUMN) return IPS_BAD_PARAMETER;
    RasterHolder temp{st};
    // In place, later windows would read results instead of source samples, so the output goes to
    // a temporary first.
    if (dest == source)
        if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, source, &temp.r)) return rc;
    PixrBody& s = source->u.body;
    const PixrBody& d = (temp.r ? temp.r : dest)->u.body;
    const bool rows = shape == STREL_ROW;
    // The size is the source's, even when the destination is smaller.
    const KernelArgs args{s.width, s.height, d.stride, d.frame, s.framedOrigin, s.stride, s.frame,
                          rows ? element->width : element->height,
                          rows ? element->centerColumn : element->centerRow, d.framedOrigin};
    const IPErrorCode rc = rows ? line_kernel<E, true>(st, args) : line_kernel<E, false>(st, args);
    if (rc) return rc;
    // Copied back only after the kernel succeeded, so a failed in-place call leaves the image
    // samples as they were.
    if (temp.r) return pixrCopyAddFrame(st, temp.r, &dest);
    return IPS_OK;
}

// The extreme over a rectangle is the column extreme of its row extremes: a 5 by 3 element needs 5
// + 3 samples per pixel instead of 15.
template <Extreme E>
IPErrorCode rect_method(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = check_channels(st, source, element, dest)) return rc;
    std::int32_t shape = 0;
    if (const IPErrorCode rc = strelGetShape(st, element, &shape)) return rc;
    if (shape != STREL_SOLID_RECT) return IPS_BAD_PARAMETER;
    // Both parts are held before the split, so whatever it has produced is destroyed on each way
    // out.
    StrelHolder row{st}, column{st};
    if (const IPErrorCode rc = strelSplitRect(st, element, &row.e, &column.e)) return rc;
    RasterHolder temp{st};
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, source, &temp.r)) return rc;
    if (const IPErrorCode rc = line_method<E>(st, source, row.e, temp.r)) return rc;
    // The temporary's frame is filled anew here. Nothing is lost, since a row of pure border
    // values has that same value as its extreme. The source is no longer read, so dest may be the
    // source.
    return line_method<E>(st, temp.r, column.e, dest);
}

// Raw buffers skip the raster checks, and the temporary for working in place belongs to
// line_method, so callers pass separate buffers.
template <Extreme E, bool Rows>
IPErrorCode kernel_entry(IPWState* st, std::int32_t width, std::int32_t height, std::int32_t dst_stride,
                         std::int32_t dst_frame, std::uint8_t* src, std::int32_t src_stride,
                         std::int32_t src_frame, std::int32_t len, std::int32_t centre, std::uint8_t* dst) {
    const KernelArgs a{width, height, dst_stride, dst_frame, src, src_stride, src_frame, len, centre, dst};
    if (const IPErrorCode rc = line_kernel<E, Rows>(st, a)) return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // namespace

extern "C" {

// Takes one-row and one-column elements only; another shape gives IPS_BAD_PARAMETER.
IPErrorCode pixrGrayDilateLine(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = line_method<Extreme::max>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrGrayErodeLine(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = line_method<Extreme::min>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

// Refuses elements whose shape is not STREL_SOLID_RECT, a single row or column included if it is
// reported as such.
IPErrorCode pixrGrayDilateRect(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = rect_method<Extreme::max>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrGrayErodeRect(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = rect_method<Extreme::min>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

// srcFramed must be writable: its frame is overwritten during the call and ends at 0.
IPErrorCode pixrGrayRowMax(IPWState* st, int32_t width, int32_t height, int32_t dstStride,
                           int32_t dstFrame, uint8_t* srcFramed, int32_t srcStride, int32_t srcFrame,
                           int32_t elementWidth, int32_t centerColumn, uint8_t* dstFramed) {
    return kernel_entry<Extreme::max, true>(st, width, height, dstStride, dstFrame, srcFramed, srcStride,
                                            srcFrame, elementWidth, centerColumn, dstFramed);
}

IPErrorCode pixrGrayRowMin(IPWState* st, int32_t width, int32_t height, int32_t dstStride,
                           int32_t dstFrame, uint8_t* srcFramed, int32_t srcStride, int32_t srcFrame,
                           int32_t elementWidth, int32_t centerColumn, uint8_t* dstFramed) {
    return kernel_entry<Extreme::min, true>(st, width, height, dstStride, dstFrame, srcFramed, srcStride,
                                            srcFrame, elementWidth, centerColumn, dstFramed);
}

// centerRow counts down from the top of the element: with height 3 and centerRow 0, a pixel covers
// its own row and the two below.
IPErrorCode pixrGrayColumnMax(IPWState* st, int32_t width, int32_t height, int32_t dstStride,
                              int32_t dstFrame, uint8_t* srcFramed, int32_t srcStride, int32_t srcFrame,
                              int32_t elementHeight, int32_t centerRow, uint8_t* dstFramed) {
    return kernel_entry<Extreme::max, false>(st, width, height, dstStride, dstFrame, srcFramed, srcStride,
                                             srcFrame, elementHeight, centerRow, dstFramed);
}

IPErrorCode pixrGrayColumnMin(IPWState* st, int32_t width, int32_t height, int32_t dstStride,
                              int32_t dstFrame, uint8_t* srcFramed, int32_t srcStride, int32_t srcFrame,
                              int32_t elementHeight, int32_t centerRow, uint8_t* dstFramed) {
    return kernel_entry<Extreme::min, false>(st, width, height, dstStride, dstFrame, srcFramed, srcStride,
                                             srcFrame, elementHeight, centerRow, dstFramed);
}

}  // extern "C"
