// Shared by the segment tests and the segment fuzz target: reads a one-page segment stream
// with the segment reader and draws its regions onto a page as T.88 composes them
// (immediate generic and halftone regions with their combination operator; immediate
// refinement regions over the intermediate region they name, or over the page).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "jbt_adt.h"
#include "jbt_state.h"
#include "lib/jbig2/jbt/libblat/blat.h"
#include "lib/jbig2/jbt/libjbig2/jb2segment.h"

namespace jb2kit {

using imgforge::jbt::blit_clipped;
using imgforge::jbt::combine_ops;

// Parses a segment stream held in memory and composes its regions in one pass. Each segment is
// read, its references are resolved against the list of earlier segments, and it joins that list
// before it is drawn. Drawing follows stream order, so a region needs the page information segment
// before it to have bits to land on, and a refinement sees the page as it stands at that moment.
// Pixels are packed 32 to a word, leftmost in the high bit, and stride counts words. The JbtState
// must outlive the object, because the destructor releases the segments through it.
class Page {
public:
    explicit Page(JbtState* st) : st_(st) {
        ctx_.state = st;
        // A constructor has no result code to return, so a failure leaves the list null; read then
        // reports it and the destructor skips its work.
        if (JbtAdt_liNew(&list_, st) != JBT_OK) list_ = nullptr;
    }
    ~Page() {
        if (!list_) return;
        // The segments were allocated one by one in read, so their contents and then the structs
        // go first, while the nodes that lead to them still exist.
        for (JbtAdtListNode* n = list_->head; n; n = n->next) {
            auto* seg = static_cast<Jb2SegmentInfo*>(n->data);
            jb2FreeSegmentInfo(seg, st_);
            st_->free(seg);
        }
        JbtAdt_liFree(list_);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Reads every segment; regions larger than maxPixels are read but not drawn.
    JbtResult read(const uint8_t* data, size_t n, int64_t maxPixels = INT64_MAX) {
        if (!list_) return JBT_ERR_NO_MEMORY;
        Jb2DataSource src = jb2_memSource(data, intptr_t(n), st_);
        while (src.position < src.end) {
            auto* seg = static_cast<Jb2SegmentInfo*>(st_->malloc(sizeof(Jb2SegmentInfo)));
            if (!seg) return JBT_ERR_NO_MEMORY;
            // The failure path below frees the segment even when its header was only partly read,
            // so unset fields must be zero and not garbage.
            std::memset(seg, 0, sizeof *seg);
            JbtResult r = jb2ReadSegmentHeader(&ctx_, &src, seg);
            Jb2SegmentInfo** refs = nullptr;
            if (r == JBT_OK) r = jb2ResolveReferences(&ctx_, seg, list_, &refs);
            if (r == JBT_OK) r = jb2ReadSegmentData(&ctx_, &src, seg, refs);
            st_->free(refs);
            if (r == JBT_OK) r = JbtAdt_liAdd(list_, seg, nullptr);
            if (r != JBT_OK) {
                jb2FreeSegmentInfo(seg, st_);
                st_->free(seg);
                return r;
            }
            ++segments;
            // The segment already belongs to list_, so a drawing error returns without freeing it;
            // the destructor will.
            if ((r = draw(seg, maxPixels)) != JBT_OK) return r;
        }
        return JBT_OK;
    }

    // x and y must lie on the page, as nothing here checks them. For x = 35 this reads word 1 of
    // the row and shifts by 31 - 3 = 28.
    bool pixel(int32_t x, int32_t y) const {
        return (bits[size_t(y) * size_t(stride) + size_t(x >> 5)] >> (31 - (x & 31))) & 1;
    }

    JbtAdtList* list() const { return list_; }

    int32_t width = 0, height = 0;
    intptr_t stride = 0;
    std::vector<uint32_t> bits;
    int segments = 0;
    int drawn = 0;

private:
    JbtResult draw(Jb2SegmentInfo* seg, int64_t maxPixels) {
        const int t = seg->type;
        if (t == 48) {
            const Jb2PageInfoPart& p = seg->part.pageInfo;
            // In T.88 a height of 0xFFFFFFFF means unknown. Such a page, or one over the limit,
            // gets no bits; later regions are still decoded and counted but not composed.
            if (uint64_t(p.width) * p.height > uint64_t(maxPixels) || p.height == 0xFFFFFFFFu) return JBT_OK;
            width = int32_t(p.width);
            height = int32_t(p.height);
            stride = (width + 31) / 32;
            const uint32_t fill = (p.flags & 4) ? 0xFFFFFFFFu : 0;
            bits.assign(size_t(stride) * size_t(height), fill);
            return JBT_OK;
        }
        // Immediate generic regions are 38 and 39, halftone 22 and 23, refinement 42 and 43. Other
        // types, intermediate regions among them, are only kept in the list.
        const bool immediate_bitmap = t == 38 || t == 39 || t == 22 || t == 23;
        const bool refinement = t == 42 || t == 43;
        if (!immediate_bitmap && !refinement) return JBT_OK;
        const Jb2RegionInfo& ri = seg->region;
        if (uint64_t(ri.width) * uint64_t(ri.height) > uint64_t(maxPixels)) return JBT_OK;
        if (immediate_bitmap) {
            JbtResult r = jb2DecodeRegionBitmap(&ctx_, seg);
            if (r != JBT_OK) return r;
            place(seg->bitmap, ri);
            return JBT_OK;
        }
        // Refinement: the reference is the named intermediate region, else the page area.
        const int32_t w = int32_t(ri.width), h = int32_t(ri.height);
        const intptr_t s = (w + 31) / 32;
        // The spare word keeps both buffers non-empty when the region has no area; it is also
        // carried into refined.
        std::vector<uint32_t> ref(size_t(s) * size_t(h) + 1, 0), out(ref.size(), 0);
        if (Jb2SegmentInfo* base = seg->part.refine.reference) {
            // Intermediate generic (36) and halftone (20) regions were skipped when they were
            // read, so their bitmap is decoded here, on first need.
            if (base->type == 36 || base->type == 20) {
                JbtResult r = jb2DecodeRegionBitmap(&ctx_, base);
                if (r != JBT_OK) return r;
            }
            if (base->bitmap && base->bitmap->h.height)
                blit_clipped(ref.data(), int32_t(s), 0, 0, w, h,
                             static_cast<uint32_t*>(base->bitmap->rows[0]),
                             base->bitmap->h.bytesPerRow / 4, base->bitmap->h.width,
                             base->bitmap->h.height, 0, 0, 12);
        } else if (!bits.empty()) {
            // The negative offset moves page pixel (ri.x, ri.y) to (0, 0) of the reference.
            // Widening comes before the minus so that the negation cannot overflow 32 bits.
            blit_clipped(ref.data(), int32_t(s), 0, 0, w, h, bits.data(), int32_t(stride), width,
                         height, -int64_t(ri.x), -int64_t(ri.y), 12);
        }
        if (w && h) {
            JbtMQDecoder mq;
            JbtMQ_initDec(&mq, seg->part.refine.data, seg->part.refine.length, nullptr, nullptr,
                          st_);
            JbtResult r = jb2RefineDecodeBuffer(out.data(), w, h, s, ref.data(), w, h, s, 0, 0,
                                                &seg->part.refine.tmpl, nullptr, &ctx_, &mq);
            if (r != JBT_OK) return r;
        }
        refined.assign(out.begin(), out.end());
        if (!bits.empty() && w && h)
            blit_clipped(bits.data(), int32_t(stride), 0, 0, width, height, out.data(), int32_t(s),
                         w, h, ri.x, ri.y, combine_ops[ri.combOp]);
        ++drawn;
        return JBT_OK;
    }

    void place(const JbtImage* img, const Jb2RegionInfo& ri) {
        // Counted before the early return, so drawn includes regions that had no page to land on.
        ++drawn;
        if (bits.empty() || !img || !img->h.height || !img->h.width) return;
        blit_clipped(bits.data(), int32_t(stride), 0, 0, width, height,
                     static_cast<uint32_t*>(img->rows[0]), img->h.bytesPerRow / 4, img->h.width,
                     img->h.height, ri.x, ri.y, combine_ops[ri.combOp]);
    }

public:
    std::vector<uint32_t> refined;  // the last refinement's bitmap

private:
    JbtState* st_;
    Jb2DecodeContext ctx_{};
    JbtAdtList* list_ = nullptr;
};

}  // namespace jb2kit
