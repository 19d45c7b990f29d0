// Grey morphology by any element: a serpentine scan over the image with a histogram of the
// window's samples, so each step, the step to the next row included, removes and adds only
// the samples under one edge of the element. The histogram spans the image's value range.
#include "pixr_greymorph.h"

#include "morphg.h"
#include "pixr_holder.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <array>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::RasterHolder;
using convpipe::ip::state_alloc_zeroed;
using convpipe::ip::state_ptr;
using namespace convpipe::ip::greymorph;

// Takes the maximum or minimum under an element of any shape, given as hit offsets and four edge
// lists. shape_method turns each offset into a single index in the source's stride and calls
// shape_scan, which the raw entries reach with ready-made indices. The scan loads the whole window
// once, at the first pixel, then moves one pixel at a time: samples under the trailing edge leave
// the histogram and those under the leading edge enter at the new position. The edge lists must
// agree with the hits, or the counts drift from the window's real content.
constexpr const char* module = "morphg4";

// Edge list order of the scan.
enum Edge { right = 0, top = 1, left = 2, bottom = 3 };

// src and dst point at the first image pixel, with the frame before it. hits and edges are sample
// indices relative to the centre, and the two edge arrays follow the order of Edge.
struct ScanArgs {
    std::int32_t width, height, dst_stride;
    std::uint8_t* src;
    std::int32_t src_stride, src_frame, hit_count;
    const std::intptr_t* hits;
    const std::int32_t* edge_counts;
    const std::intptr_t* const* edges;
    std::uint8_t* dst;
};

template <Extreme E>
IPErrorCode shape_scan(IPWState* st, const ScanArgs& a) {
    if (!a.src || !a.dst || !a.edge_counts || !a.edges || (a.hit_count > 0 && !a.hits))
        return IPW_NULL_POINTER;
    if (a.width < 0 || a.height < 0 || a.hit_count < 0 || a.src_frame < 0) return IPS_BAD_PARAMETER;
    for (int k = 0; k < 4; ++k) {
        if (a.edge_counts[k] < 0) return IPS_BAD_PARAMETER;
        if (a.edge_counts[k] > 0 && !a.edges[k]) return IPW_NULL_POINTER;
    }
    // An empty image has to leave here: the range below would stay inverted at 255 and 0, and the
    // scan writes its first pixel unconditionally.
    if (a.width == 0 || a.height == 0) return IPS_OK;
    const std::intptr_t ss = a.src_stride, ds = a.dst_stride;
    // Samples are addressed by index from the image origin; the origin and stride are
    // word-aligned, so the word order's XOR applies to the whole index.
    auto at = [&](std::intptr_t i) { return static_cast<int>(a.src[i ^ 3]); };
    // The range is measured over the image alone, before the frame is filled, so it bounds every
    // value the histogram will meet.
    int lo = 255, hi = 0;
    for (std::int32_t y = 0; y < a.height; ++y)
        for (std::int32_t x = 0; x < a.width; ++x) {
            const int v = at(y * ss + x);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    const std::intptr_t f = a.src_frame;
    // Steps back from the first image pixel to the corner of the frame.
    const FrameZeroGuard frame(st, a.src - f * ss - f, a.width, a.height, a.src_stride, a.src_frame);
    // The border value comes from inside the range, so frame samples have a counter too, and as
    // the weakest value present it cannot displace an image sample.
    if (const IPErrorCode rc = frame.fill(E == Extreme::max ? lo : hi)) return rc;
    // An image with values from 40 to 200 needs 161 counters.
    auto counts = state_alloc_zeroed<std::uint16_t>(st, AllocSet::general,
                                                    static_cast<std::size_t>(hi - lo + 1));
    if (!counts) return IPS_NO_MEMORY;
    std::uint16_t* c = counts.get() - lo;  // indexed by value
    // The result for a window without samples: an element with no hits gives the image's lowest
    // value for the maximum and its highest for the minimum.
    const int floor = E == Extreme::max ? lo : hi;
    int cur = floor;
    auto add = [&](std::intptr_t p, const std::intptr_t* offs, std::int32_t n) {
        for (std::int32_t k = 0; k < n; ++k) {
            const int v = at(p + offs[k]);
            ++c[v];
            cur = E == Extreme::max ? std::max(cur, v) : std::min(cur, v);
        }
    };
    auto remove = [&](std::intptr_t p, const std::intptr_t* offs, std::int32_t n) {
        for (std::int32_t k = 0; k < n; ++k) {
            const int v = at(p + offs[k]);
            // Nothing to search for while another copy of the extreme remains, or when the sample
            // leaving was not the extreme.
            if (--c[v] != 0 || v != cur) continue;
            // The extreme left the window: the next one present, never past the image's range.
            int t = v;
            // Steps before testing, as the counter of v is known to be empty. With a range from 40
            // to 200, the last 200 leaving and 150 the next value present, it stops at 150. If v
            // is already the end of the range, the step goes one beyond and the clamp below undoes
            // it.
            if (E == Extreme::max)
                do --t; while (t > lo && c[t] == 0);
            else
                do ++t; while (t < hi && c[t] == 0);
            cur = E == Extreme::max ? std::max(t, lo) : std::min(t, hi);
        }
    };
    auto edge = [&](Edge e) { return a.edges[e]; };
    auto count = [&](Edge e) { return a.edge_counts[e]; };
    auto put = [&](std::int32_t x, std::int32_t y) {
        a.dst[(y * ds + x) ^ 3] = static_cast<std::uint8_t>(cur);
    };
    // The only time all hits are read; the later steps touch edges alone.
    add(0, a.hits, a.hit_count);
    put(0, 0);
    std::int32_t x = 0;
    // x carries over between rows, so the window never has to be rebuilt. At width 4, row 0 ends
    // at x = 3, row 1 starts there and runs back to 0.
    for (std::int32_t y = 0; y < a.height; ++y) {
        const bool rightward = y % 2 == 0;
        for (std::int32_t step = 1; step < a.width; ++step) {
            const std::intptr_t old = y * ss + x;
            if (rightward) {
                // Moving right, samples under the left edge are looked up from the old position
                // and those under the right edge from the new one. Mixing the positions would take
                // out samples that were never counted.
                remove(old, edge(left), count(left));
                ++x;
                add(old + 1, edge(right), count(right));
            } else {
                // Moving left, the two edges swap roles.
                remove(old, edge(right), count(right));
                --x;
                add(old - 1, edge(left), count(left));
            }
            put(x, y);
        }
        // The step down writes the first pixel of the next row, which is why the loop above starts
        // at step 1. An image one pixel wide is handled by these steps alone.
        if (y + 1 < a.height) {
            const std::intptr_t old = y * ss + x;
            remove(old, edge(top), count(top));
            add(old + ss, edge(bottom), count(bottom));
            put(x, y + 1);
        }
    }
    return IPS_OK;
}

// The driver: the offset form as sample offsets in the source's stride, then the scan.
template <Extreme E>
IPErrorCode shape_method(IPWState* st, Pixr* source, const StrelOffsets* g, Pixr* dest) {
    if (!g) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = check_pair(st, source, dest)) return rc;
    // The pointers are needed only when there are hits; an element without any is accepted.
    if (g->hitCount < 0 || (g->hitCount > 0 && (!g->hits || !g->boundary))) return IPS_BAD_PARAMETER;
    // Keeps the window inside the 32-pixel frame that check_pair has required.
    if (g->hitCount > 0 && (g->minX < -max_reach || g->minY < -max_reach || g->maxX > max_reach ||
                            g->maxY > max_reach))
        return IPS_BAD_PARAMETER;
    RasterHolder temp{st};
    // Neighbours still to be visited need the original samples, so working in place goes through a
    // temporary.
    if (dest == source)
        if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, source, &temp.r)) return rc;
    PixrBody& s = source->u.body;
    const PixrBody& d = (temp.r ? temp.r : dest)->u.body;
    const std::intptr_t ss = s.stride;
    auto offsets_of = [&](const StrelOffset* o, std::int32_t n) {
        // At least one entry is requested, so an empty list still gets memory and a null result
        // can only mean that allocation failed.
        state_ptr<std::intptr_t> list(
            static_cast<std::intptr_t*>(convpipe::ip::state_malloc(
                st, AllocSet::general, static_cast<std::size_t>(std::max(n, 1)) * sizeof(std::intptr_t))),
            convpipe::ip::StateFree{st, AllocSet::general});
        // With a stride of 128, the offset x = 2, y = -1 becomes -126.
        if (list)
            for (std::int32_t k = 0; k < n; ++k) list.get()[k] = o[k].y * ss + o[k].x;
        return list;
    };
    const std::int32_t n = g->hitCount;
    auto hits = offsets_of(g->hits, n);
    if (!hits) return IPS_NO_MEMORY;
    // Must stay in the order of Edge: east feeds right, north top, west left and south bottom.
    constexpr int directions[4] = {STREL_EAST, STREL_NORTH, STREL_WEST, STREL_SOUTH};
    std::array<state_ptr<std::intptr_t>, 4> lists;
    std::array<std::int32_t, 4> counts{};
    // Borrowed pointers into lists, which must live until the scan returns.
    std::array<const std::intptr_t*, 4> heads{};
    for (int k = 0; k < 4; ++k) {
        const StrelOffsetList empty{0, nullptr};
        // boundary may be null when there are no hits, so it is not read then.
        const StrelOffsetList& l = n > 0 ? g->boundary[directions[k]] : empty;
        lists[static_cast<std::size_t>(k)] = offsets_of(l.offsets, l.count);
        if (!lists[static_cast<std::size_t>(k)]) return IPS_NO_MEMORY;
        counts[static_cast<std::size_t>(k)] = l.count;
        heads[static_cast<std::size_t>(k)] = lists[static_cast<std::size_t>(k)].get();
    }
    const std::intptr_t sf = s.frame, df = d.frame;
    // Both origins move from the corner of the frame to the first image pixel, as the scan
    // expects.
    const ScanArgs args{s.width, s.height, d.stride, s.framedOrigin + sf * ss + sf, s.stride, s.frame,
                        n, hits.get(), counts.data(), heads.data(),
                        d.framedOrigin + df * d.stride + df};
    if (const IPErrorCode rc = shape_scan<E>(st, args)) return rc;
    // Reached only after a complete scan, so a failed one leaves the source's image samples
    // unchanged.
    if (temp.r) return pixrCopyAddFrame(st, temp.r, &dest);
    return IPS_OK;
}

template <Extreme E>
IPErrorCode scan_entry(IPWState* st, std::int32_t width, std::int32_t height, std::int32_t dst_stride,
                       std::uint8_t* src, std::int32_t src_stride, std::int32_t src_frame,
                       std::int32_t hit_count, const std::intptr_t* hits, const std::int32_t* edge_counts,
                       const std::intptr_t* const* edges, std::uint8_t* dst) {
    const ScanArgs a{width, height, dst_stride, src, src_stride, src_frame, hit_count, hits,
                     edge_counts, edges, dst};
    if (const IPErrorCode rc = shape_scan<E>(st, a)) return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // namespace

extern "C" {

// The offsets are borrowed; the caller destroys them, as channel_op does.
IPErrorCode pixrGrayDilateShape(IPWState* st, Pixr* source, const StrelOffsets* offsets, Pixr* dest) {
    if (const IPErrorCode rc = shape_method<Extreme::max>(st, source, offsets, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrGrayErodeShape(IPWState* st, Pixr* source, const StrelOffsets* offsets, Pixr* dest) {
    if (const IPErrorCode rc = shape_method<Extreme::min>(st, source, offsets, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

// hitOffsets and edgeOffsets must already be computed with srcStride, and the edges given as
// right, top, left, bottom. The frame around srcImage is overwritten during the scan and left at
// 0.
IPErrorCode pixrGrayShapeMax(IPWState* st, int32_t width, int32_t height, int32_t dstStride,
                             uint8_t* srcImage, int32_t srcStride, int32_t srcFrame, int32_t hitCount,
                             const intptr_t* hitOffsets, const int32_t edgeCounts[4],
                             const intptr_t* const edgeOffsets[4], uint8_t* dstImage) {
    return scan_entry<Extreme::max>(st, width, height, dstStride, srcImage, srcStride, srcFrame, hitCount,
                                    hitOffsets, edgeCounts, edgeOffsets, dstImage);
}

// The same conditions as for the maximum, but here the frame is filled with the image's highest
// value while the scan runs.
IPErrorCode pixrGrayShapeMin(IPWState* st, int32_t width, int32_t height, int32_t dstStride,
                             uint8_t* srcImage, int32_t srcStride, int32_t srcFrame, int32_t hitCount,
                             const intptr_t* hitOffsets, const int32_t edgeCounts[4],
                             const intptr_t* const edgeOffsets[4], uint8_t* dstImage) {
    return scan_entry<Extreme::min>(st, width, height, dstStride, srcImage, srcStride, srcFrame, hitCount,
                                    hitOffsets, edgeCounts, edgeOffsets, dstImage);
}

}  // extern "C"
