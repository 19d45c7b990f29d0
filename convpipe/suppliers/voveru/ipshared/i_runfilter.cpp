// Run-length histograms and run filters of 1-bit rasters. Exports ipRunHistogram,
// ipRunFilterWorkSize, ipRunFilterHorizontal and ipRunFilterVertical.
//
// Rows are turned into run lists with ipRowToRuns (zero and all-ones words cost one test
// each), and the filters write only the words of the runs they change. The vertical
// filter works on bands of 32 columns: a 32 x 32 bit transposition turns each block of
// the band into 32 rows of a band buffer, the horizontal filter runs over the band in
// place, and the same transposition turns it back. Transposing rather than rotating
// reverses nothing that matters: a run's length and whether it touches an edge do not
// change when a row is read backwards.
#include "iprunfilter.h"

#include "ip_frames.h"
#include "ip_rasterop.h"
#include "i_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::state_alloc_zeroed;
using convpipe::ip::state_ptr;

// Width in pixels of the border around each image: 32 rows above and below, and one 32-bit word at
// each side. The first image pixel therefore lies 32 * stride + 4 bytes into the buffer, and image
// columns start on a word boundary, so column x is bit x % 32 of word x / 32.
constexpr std::int32_t frame_px = 32;
// Column, relative to the image, up to which a run is taken to extend when it touches an edge and
// the area outside has its colour. It stands in for an unknown length, so length limits are meant
// to be well below it.
constexpr std::int64_t outside_reach = 65536;
constexpr std::uint32_t all_ones = 0xFFFFFFFFu;

// Strides are in bytes, hence the step through a byte pointer. The 64-bit y keeps y * stride from
// overflowing 32 bits on large images.
const std::uint32_t* row_at(const void* base, std::int32_t stride, std::int64_t y) {
    return reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(base) +
                                                  y * stride);
}
std::uint32_t* row_at(void* base, std::int32_t stride, std::int64_t y) {
    return reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(base) + y * stride);
}

// Sets or clears columns s to e, both inclusive, with bit 31 as the leftmost pixel of a word. For
// s = 5, e = 9 the masks are 0x07FFFFFF and 0xFFC00000, and their intersection 0x07C00000 covers
// just those five pixels. Needs 0 <= s <= e.
void set_span(std::uint32_t* row, std::int32_t s, std::int32_t e, bool set) {
    const std::int32_t ws = s / 32, we = e / 32;
    const std::uint32_t ms = all_ones >> (s % 32);
    const std::uint32_t me = all_ones << (31 - e % 32);
    const auto apply = [&](std::int32_t wi, std::uint32_t m) {
        row[wi] = set ? (row[wi] | m) : (row[wi] & ~m);
    };
    // With both ends in one word the masks must be combined; applied one after the other they
    // would change the whole word.
    if (ws == we) {
        apply(ws, ms & me);
        return;
    }
    apply(ws, ms);
    for (std::int32_t wi = ws + 1; wi < we; ++wi) row[wi] = set ? all_ones : 0u;
    apply(we, me);
}

// Calls fn(start, end) for each run of the judged colour of a row whose 1-runs are
// [runs, end); width is the row's length.
template <class Fn>
void for_each_judged(const IPRunPair* runs, const IPRunPair* end, std::int32_t width,
                     std::int32_t colour, Fn&& fn) {
    // The list already holds the 1-runs, so for colour 1 it is passed on as it is; colour 0 needs
    // the gaps between them.
    if (colour) {
        for (const IPRunPair* r = runs; r != end; ++r) fn(r->first, r->last);
        return;
    }
    // With width 10 and runs 2..3 and 7..9 this yields the 0-runs 0..1 and 4..6, and no tail
    // because next ends at 10. An empty list yields the whole row as one 0-run, and width 0 yields
    // nothing.
    std::int32_t next = 0;  // first column not yet covered
    for (const IPRunPair* r = runs; r != end; ++r) {
        if (r->first > next) fn(next, r->first - 1);
        next = r->last + 1;
    }
    if (next < width) fn(next, width - 1);
}

// A run array: the caller's, or one of `runs` pairs from set 0 held until the call ends.
struct RunArray {
    // Stays empty when the caller supplied the array, so only memory allocated here is released.
    state_ptr<IPRunPair> owned;
    IPRunPair* runs = nullptr;
    // Counted in pairs, not bytes.
    std::int32_t capacity = 0;
};

// Returns false only when the allocation fails. A caller's array is accepted whatever its size:
// its bytes are rounded down to whole pairs, so the capacity can be 0 and has to be checked later.
bool make_run_array(IPWState* st, IPRunPair* given, std::int32_t given_bytes,
                    std::int32_t runs_needed, RunArray* out) {
    if (given) {
        out->runs = given;
        out->capacity = given_bytes / static_cast<std::int32_t>(sizeof(IPRunPair));
        return true;
    }
    out->owned = state_alloc_zeroed<IPRunPair>(st, AllocSet::general,
                                               static_cast<std::size_t>(runs_needed));
    out->runs = out->owned.get();
    out->capacity = runs_needed;
    return out->runs != nullptr;
}

// Filters each row by first listing all its runs and only then writing, so changing pixels in
// place cannot disturb the runs still to be judged. An error stops at the current row, leaving the
// rows above it already filtered.
IPErrorCode filter_rows(IPWState* st, IPRunPair* runs, std::int32_t capacity,
                        const std::uint32_t* src, std::int32_t width, std::int32_t height,
                        std::int32_t src_stride, std::int32_t dst_stride, std::int32_t colour,
                        std::int32_t outside, std::int32_t min_len, std::int32_t max_len,
                        std::int32_t mode, std::uint32_t* dst) {
    // Decides what gets written. In place, the dropped runs are painted over in the opposite
    // colour; with a separate destination, the kept runs are painted in their own colour and all
    // other pixels keep what dst held before, so the result depends on its prior contents.
    const bool in_place = static_cast<const void*>(src) == static_cast<const void*>(dst);
    const auto* src_img =
        reinterpret_cast<const std::uint8_t*>(src) + static_cast<std::ptrdiff_t>(frame_px) * src_stride + 4;
    auto* dst_img =
        reinterpret_cast<std::uint8_t*>(dst) + static_cast<std::ptrdiff_t>(frame_px) * dst_stride + 4;
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint32_t* row = row_at(src_img, src_stride, y);
        std::uint32_t* out = row_at(dst_img, dst_stride, y);
        // An empty list by default, so a row of width 0 reaches the loop below without any runs.
        IPRunPair* end = runs;
        if (width > 0) {
            const IPErrorCode rc = ipRowToRuns(st, row, width - 1, 0, runs, capacity, 0, &end);
            if (rc != IPS_OK) return rc;
        }
        for_each_judged(runs, end, width, colour, [&](std::int32_t s, std::int32_t e) {
            std::int64_t from = s, to = e;
            // In a row of width 100 a run 0..9 then counts as 65546 long, a run 90..99 as 65447
            // and a run over the full row as 131073. Only the judged length changes; the pixels
            // written are still s to e.
            if (outside == colour) {
                if (s == 0) from = -outside_reach;
                if (e == width - 1) to = outside_reach;
            }
            const std::int64_t len = to - from + 1;
            // Both limits are inclusive. Mode 0 keeps runs within them, mode 1 keeps the runs
            // outside them.
            const bool in_range = min_len <= len && len <= max_len;
            const bool keep = mode == 0 ? in_range : !in_range;
            if (in_place) {
                if (!keep) set_span(out, s, e, colour == 0);
            } else if (keep) {
                set_span(out, s, e, colour == 1);
            }
        });
    }
    return IPS_OK;
}

bool bad_filter_args(const void* src, const void* dst, std::int32_t fw, std::int32_t fh,
                     std::int32_t src_stride, std::int32_t dst_stride, std::int32_t colour,
                     std::int32_t outside, std::int32_t mode) {
    // The framed size must at least hold the border on both sides; exactly 64 is allowed and means
    // an empty image.
    if (!src || !dst || fw < 2 * frame_px || fh < 2 * frame_px) return true;
    if ((colour != 0 && colour != 1) || (outside != 0 && outside != 1) ||
        (mode != 0 && mode != 1))
        return true;
    // Bytes of a framed row rounded up to whole words: fw = 100 gives 4 words, 16 bytes. Negative
    // strides fail this test as well.
    const std::int32_t row_bytes = (fw + 31) / 32 * 4;
    return src_stride < row_bytes || dst_stride < row_bytes;
}

// Transposes a 32 x 32 bit block held as 32 words, bit 31 the first column: afterwards
// word j holds what was column j.
void transpose32(std::uint32_t a[32]) {
    // Swaps ever smaller off-diagonal squares: 16 x 16 first, then 8, 4, 2 and 1. The mask picks
    // the low half of each 2j-bit group and follows j from 0x0000FFFF to 0x00FF00FF and on to
    // 0x55555555.
    std::uint32_t m = 0x0000FFFFu;
    for (unsigned j = 16; j != 0; j >>= 1, m ^= (m << j)) {
        // Visits just the indices whose bit j is clear, so each pair k, k + j is handled once; for
        // j = 16 that is 0 to 15.
        for (unsigned k = 0; k < 32; k = (k + j + 1) & ~j) {
            // An exclusive-or swap of the low bits of a[k] with the high bits of a[k + j]; t holds
            // the positions where they differ.
            const std::uint32_t t = (a[k] ^ (a[k + j] >> j)) & m;
            a[k] ^= t;
            a[k + j] ^= t << j;
        }
    }
}

// The band is the image on its side: as wide as the image is high, and 32 rows tall, plus the
// border.
IPErrorCode band_geometry(IPWState* st, std::int32_t image_height, std::int32_t* stride,
                          std::int32_t* bytes) {
    intptr_t size = 0;
    if (const IPErrorCode rc = ipComputeStride(st, image_height, 32, 1, frame_px, stride, &size);
        rc != IPS_OK)
        return rc;
    // The size is reported to callers as a 32-bit value, so a larger one is refused instead of
    // truncated.
    if (size > INT32_MAX) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *bytes = static_cast<std::int32_t>(size);
    return IPS_OK;
}

}  // namespace

extern "C" {

// Modes 0 and 1 count the lengths of runs of that colour; mode 2 counts distances between the
// starts of neighbouring 1-runs. Results are added to bins without clearing them, so several calls
// can accumulate into one histogram.
IPErrorCode ipRunHistogram(IPWState* state, const uint32_t* buffer, int32_t stride, int32_t x0,
                           int32_t y0, int32_t width, int32_t height, uint32_t* bins,
                           int32_t binCount, int32_t rowStep, int32_t mode, int32_t edgeFlag,
                           int32_t overflowFlag, int32_t weightFlag) {
    if (mode < 0 || mode > 2 || (mode == 2 && edgeFlag)) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (!buffer || !bins || binCount < 1 || rowStep < 1 || x0 < 0 || y0 < 0 || width < 0 ||
        height < 0)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (width == 0 || height == 0) return IPS_OK;
    if (static_cast<std::int64_t>(x0) + width > INT32_MAX) return IP_FAIL(state, IPS_BAD_PARAMETER);

    // Counts per length 0 .. width, then the runs of one row.
    auto counts = state_alloc_zeroed<std::uint64_t>(state, AllocSet::general,
                                                    static_cast<std::size_t>(width) + 1);
    // The worst case is alternating pixels: width 5 can hold runs at 0, 2 and 4, which is 5 / 2 +
    // 1 = 3.
    const std::int32_t capacity = width / 2 + 1;
    auto runs = state_alloc_zeroed<IPRunPair>(state, AllocSet::general,
                                              static_cast<std::size_t>(capacity));
    if (!counts || !runs) return IP_FAIL(state, IPS_NO_MEMORY);
    std::uint64_t* count = counts.get();

    // The 64-bit y lets the last rowStep go past the 32-bit range without overflow.
    for (std::int64_t y = y0; y < static_cast<std::int64_t>(y0) + height; y += rowStep) {
        IPRunPair* end = nullptr;
        // Positions relative to the rectangle: offset -x0.
        const IPErrorCode rc = ipRowToRuns(state, row_at(buffer, stride, y), x0 + width - 1, x0,
                                           runs.get(), capacity, -x0, &end);
        if (rc != IPS_OK) return rc;  // cannot happen: a row holds at most capacity runs
        const IPRunPair* first = runs.get();
        if (mode == 2) {
            // Runs 2..4 and 9..10 add one to count[7]. A run starting at column 0 is skipped as
            // the first of a pair, because it may really have begun left of the rectangle.
            for (const IPRunPair* r = first; r + 1 < end; ++r)
                if (r->first != 0) ++count[r[1].first - r->first];
            continue;
        }
        for_each_judged(first, end, width, mode, [&](std::int32_t s, std::int32_t e) {
            // A run touching the rectangle's side may continue beyond it, so its length is counted
            // only on request.
            if (!edgeFlag && (s == 0 || e == width - 1)) return;
            ++count[e - s + 1];
        });
    }

    // With weightFlag a length contributes its pixels instead of its runs: three runs of length 7
    // give 21. The sum is kept in 64 bits and reduced to the low 32 here.
    const auto value = [&](std::int32_t len) {
        return static_cast<std::uint32_t>(weightFlag ? count[len] * static_cast<std::uint64_t>(len)
                                                     : count[len]);
    };
    for (std::int32_t len = 0; len <= width && len < binCount; ++len) bins[len] += value(len);
    // Lengths from binCount upwards are added to the last bin, on top of that bin's own length.
    // With binCount 10 and width 100, bins[9] collects 9 to 100; without the flag, 10 to 100 are
    // left out.
    if (overflowFlag)
        for (std::int32_t len = std::min(binCount, width + 1); len <= width; ++len)
            bins[binCount - 1] += value(len);
    return IPS_OK;
}

IPErrorCode ipRunFilterWorkSize(IPWState* state, int32_t framedWidth, int32_t framedHeight,
                                int32_t kind, int32_t* runArrayBytes, int32_t* bandBytes,
                                int32_t* bandStride) {
    if (kind < 0 || kind > 2 || !runArrayBytes || !bandBytes || !bandStride ||
        framedWidth < 2 * frame_px || framedHeight < 2 * frame_px)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    const std::int32_t w = framedWidth - 2 * frame_px, h = framedHeight - 2 * frame_px;
    std::int32_t stride = 0, bytes = 0;
    if (kind != 1)
        if (const IPErrorCode rc = band_geometry(state, h, &stride, &bytes); rc != IPS_OK)
            return rc;
    // Kind 1 sizes for rows, 0 for columns and 2 for whichever is longer, so one array serves both
    // filters. The bytes match side / 2 + 3 pairs of 8 bytes, as the filters allocate themselves:
    // side 100 gives 424. Kind 1 needs no band and reports zeros for it.
    const std::int32_t side = kind == 1 ? w : kind == 0 ? h : std::max(w, h);
    *runArrayBytes = 8 * (side / 2) + 24;
    *bandBytes = bytes;
    *bandStride = stride;
    return IPS_OK;
}

IPErrorCode ipRunFilterHorizontal(IPWState* state, IPRunPair* runs, int32_t runArrayBytes,
                                  const uint32_t* src, int32_t framedWidth,
                                  int32_t framedHeight, int32_t srcStride, int32_t dstStride,
                                  int32_t runColour, int32_t outsideColour, int32_t minLength,
                                  int32_t maxLength, int32_t mode, uint32_t* dst) {
    if (bad_filter_args(src, dst, framedWidth, framedHeight, srcStride, dstStride, runColour,
                        outsideColour, mode))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    const std::int32_t w = framedWidth - 2 * frame_px, h = framedHeight - 2 * frame_px;
    RunArray array;
    if (!make_run_array(state, runs, runArrayBytes, w / 2 + 3, &array))
        return IP_FAIL(state, IPS_NO_MEMORY);
    // Catches a caller's array too short for even one pair.
    if (array.capacity < 1) return IP_FAIL(state, IPS_BUFFER_OVERFLOW);
    return filter_rows(state, array.runs, array.capacity, src, w, h, srcStride, dstStride,
                       runColour, outsideColour, minLength, maxLength, mode, dst);
}

IPErrorCode ipRunFilterVertical(IPWState* state, IPRunPair* runs, int32_t runArrayBytes,
                                void* band, int32_t bandStride, const uint32_t* src,
                                int32_t framedWidth, int32_t framedHeight, int32_t srcStride,
                                int32_t dstStride, int32_t runColour, int32_t outsideColour,
                                int32_t minLength, int32_t maxLength, int32_t mode,
                                uint32_t* dst) {
    if (bad_filter_args(src, dst, framedWidth, framedHeight, srcStride, dstStride, runColour,
                        outsideColour, mode))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    const std::int32_t w = framedWidth - 2 * frame_px, h = framedHeight - 2 * frame_px;
    std::int32_t need_stride = 0, need_bytes = 0;
    if (const IPErrorCode rc = band_geometry(state, h, &need_stride, &need_bytes); rc != IPS_OK)
        return rc;
    state_ptr<std::uint8_t> owned_band;
    // A caller's band comes without its byte length, so only its stride can be checked; the caller
    // must provide enough memory for the stride it passes.
    if (!band) {
        owned_band = state_alloc_zeroed<std::uint8_t>(state, AllocSet::general,
                                                      static_cast<std::size_t>(need_bytes));
        if (!owned_band) return IP_FAIL(state, IPS_NO_MEMORY);
        band = owned_band.get();
        bandStride = need_stride;
    } else if (bandStride < need_stride) {
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    }
    RunArray array;
    if (!make_run_array(state, runs, runArrayBytes, h / 2 + 3, &array))
        return IP_FAIL(state, IPS_NO_MEMORY);
    // Converted back to bytes because the horizontal filter takes bytes. Passing this array on
    // lets all bands share it instead of allocating one for each.
    const std::int32_t array_bytes = array.capacity * static_cast<std::int32_t>(sizeof(IPRunPair));

    // The band's first image pixel, 4 bytes into its framed row, on the state's unit.
    intptr_t offset = 0;
    if (const IPErrorCode rc = ipComputeAlignOffset(state, band, 0, 1, frame_px, &offset);
        rc != IPS_OK)
        return rc;
    auto* band_base = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(band) + offset);
    auto* band_img = reinterpret_cast<std::uint8_t*>(band_base) +
                     static_cast<std::ptrdiff_t>(frame_px) * bandStride + 4;
    const auto* src_img = reinterpret_cast<const std::uint8_t*>(src) +
                          static_cast<std::ptrdiff_t>(frame_px) * srcStride + 4;
    auto* dst_img =
        reinterpret_cast<std::uint8_t*>(dst) + static_cast<std::ptrdiff_t>(frame_px) * dstStride + 4;
    // Both round up: w = 70 gives 3 bands, the last with 6 columns in use.
    const std::int32_t bands = (w + 31) / 32, groups = (h + 31) / 32;
    std::uint32_t block[32];

    // Each band reads and writes only word b of the image rows, and is read completely before
    // anything is written back, so src and dst may be the same image.
    for (std::int32_t b = 0; b < bands; ++b) {
        // Source rows up to 31 past the image lie in its bottom frame, inside the buffer.
        for (std::int32_t g = 0; g < groups; ++g) {
            // Pixel x = 37, y = 70 belongs to band 1, group 2, and is bit 5 of block[6]. After the
            // transposition it is bit 6 of block[5], which puts it at column 70 of band row 5:
            // image columns have become band rows.
            for (std::int32_t i = 0; i < 32; ++i) block[i] = row_at(src_img, srcStride, 32 * g + i)[b];
            transpose32(block);
            for (std::int32_t r = 0; r < 32; ++r) row_at(band_img, bandStride, r)[g] = block[r];
        }
        const std::int32_t columns = b + 1 < bands || w % 32 == 0 ? 32 : w % 32;
        // Source and destination are the same here, so dropped runs are erased within the band and
        // the copy back replaces all image pixels of dst, whatever it held before. The width h
        // keeps the rows read past the image from being counted as part of a run.
        if (const IPErrorCode rc = ipRunFilterHorizontal(
                state, array.runs, array_bytes, band_base, h + 2 * frame_px,
                columns + 2 * frame_px, bandStride, bandStride, runColour, outsideColour,
                minLength, maxLength, mode, band_base);
            rc != IPS_OK)
            return rc;
        for (std::int32_t g = 0; g < groups; ++g) {
            for (std::int32_t r = 0; r < 32; ++r) block[r] = row_at(band_img, bandStride, r)[g];
            transpose32(block);
            // Stops at h so that the bottom border of dst is not overwritten with the extra rows
            // read above.
            for (std::int32_t i = 0; i < 32 && 32 * g + i < h; ++i)
                row_at(dst_img, dstStride, 32 * g + i)[b] = block[i];
        }
    }
    // The last band wrote whole words: clear what reached past the image.
    return ipRasterOp(state, dst, framedWidth, framedHeight, frame_px, frame_px, w, -frame_px,
                      frame_px, framedHeight, 1, dstStride, RASTEROP_CLEAR | RASTEROP_NOCLIP,
                      nullptr, 0, 0, 0, 0, 0, 0, 0, 0);
}

}  // extern "C"
