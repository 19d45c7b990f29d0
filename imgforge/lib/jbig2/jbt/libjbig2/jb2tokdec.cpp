// The token stream drivers: a dictionary stream becomes its symbol dictionary, a page
// stream its placements (symbol instances shifted by the stripes before them, decoded
// regions as one-symbol dictionaries), or, for streams that do more than OR bitmaps onto
// a white page, a page composed as T.88 clause 8 composes it.
#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"
#include "../libblat/blat.h"
#include "jb2decode.h"
#include "jbt_blat.h"

using namespace imgforge::jbt;

namespace {

// Segment types follow T.88. In each of these three tests the first number of a trio (4, 36, 20,
// 40) is the intermediate form, whose bitmap is kept for a later refinement, and the other two are
// immediate forms drawn on the page.
bool is_text(int t) { return t == 4 || t == 6 || t == 7; }
bool is_bitmap_region(int t) { return t == 36 || t == 38 || t == 39 || t == 20 || t == 22 || t == 23; }
bool is_refinement(int t) { return t == 40 || t == 42 || t == 43; }

// The contents go first, since jb2FreeSegmentInfo still reads the record to find what it holds.
void free_segment(Jb2SegmentInfo* seg, JbtState* st) {
    jb2FreeSegmentInfo(seg, st);
    st->free(seg);
}

// Reads one segment (header, references resolved in list, data) into a new record.
JbtResult read_segment(Jb2DecodeContext* ctx, Jb2DataSource* src, JbtAdtList* list,
                       Jb2SegmentInfo** out) {
    // The list must already hold the earlier segments of the stream, because references are
    // resolved against it. The new record is not added here: on success the caller owns it and
    // must list or free it, and on failure *out is left untouched.
    JbtState* st = ctx->state;
    auto* seg = static_cast<Jb2SegmentInfo*>(st->malloc(sizeof(Jb2SegmentInfo)));
    if (!seg) return report(st, JBT_ERR_NO_MEMORY);
    // Zeroing lets free_segment release a record whose header or data was read only in part.
    std::memset(seg, 0, sizeof *seg);
    JbtResult r = jb2ReadSegmentHeader(ctx, src, seg);
    Jb2SegmentInfo** refs = nullptr;
    if (r == JBT_OK) r = jb2ResolveReferences(ctx, seg, list, &refs);
    if (r == JBT_OK) r = jb2ReadSegmentData(ctx, src, seg, refs);
    // The resolved reference array serves only the data reader, so it is released before the
    // result is looked at, on success and on failure alike.
    st->free(refs);
    if (r != JBT_OK) {
        free_segment(seg, st);
        return r;
    }
    *out = seg;
    return JBT_OK;
}

// Frees the records and then the list, in that order, because the records are reached through the
// list nodes.
void free_list_segments(JbtAdtList* list, JbtState* st) {
    for (JbtAdtListNode* n = list->head; n; n = n->next)
        free_segment(static_cast<Jb2SegmentInfo*>(n->data), st);
    JbtAdt_liFree(list);
}

}  // namespace

// Cuts the tail of the list starting at first, records included, and leaves earlier nodes alone.
// Each record is freed while its node still exists, and the removal then supplies the next node. A
// null first does nothing.
void jb2FreeSegmentsFrom(JbtAdtList* list, JbtAdtListNode* first, JbtState* st) {
    for (JbtAdtListNode* n = first; n;) {
        free_segment(static_cast<Jb2SegmentInfo*>(n->data), st);
        JbtAdt_liRemAndNext(n, &n);
    }
    (void)list;
}

// Reads segments until the data ends or an end-of-page (49) or end-of-file (51) segment appears,
// and returns the first symbol dictionary as the handle for everything read. A stream without a
// type 0 segment is an error, and then nothing that was read survives.
JbtResult jb2_decodeTokDictSeg(Jb2SegmentInfo** out, const uint8_t* data, intptr_t length,
                               JbtState* state) {
    if (!state) return JBT_ERR_NULL_POINTER;
    // Null data is accepted with length 0, but the loop below then reads nothing and the call
    // still fails for want of a dictionary.
    if (!out || (!data && length)) return report(state, JBT_ERR_NULL_POINTER);
    Jb2DecodeContext ctx{};
    ctx.state = state;
    JbtAdtList* list = nullptr;
    JbtResult r = JbtAdt_liNew(&list, state);
    if (r != JBT_OK) return r;
    Jb2DataSource src = jb2_memSource(data, length, state);
    Jb2SegmentInfo* dict = nullptr;
    // The whole stream is kept: later dictionaries and tables segments stay reachable by
    // number from the pages, not only the first dictionary.
    while (src.position < src.end) {
        Jb2SegmentInfo* seg = nullptr;
        if ((r = read_segment(&ctx, &src, list, &seg)) != JBT_OK) break;
        // The end markers carry nothing worth keeping, so the record is dropped without being
        // listed and r stays JBT_OK.
        if (seg->type == 49 || seg->type == 51) {
            free_segment(seg, state);
            break;
        }
        // Each segment is listed before the next one is read, so that later headers can refer to
        // it. If listing fails, the record is not yet the list's and has to be freed here.
        if ((r = JbtAdt_liAdd(list, seg, nullptr)) != JBT_OK) {
            free_segment(seg, state);
            break;
        }
        if (seg->type == 0 && !dict) dict = seg;
    }
    if (r == JBT_OK && !dict) r = report(state, JBT_ERR_NULL_POINTER);
    if (r != JBT_OK) {
        free_list_segments(list, state);
        return r;
    }
    // With one segment, that segment is the dictionary itself, so only the list goes and the
    // record lives on. Otherwise the list stays attached to the dictionary; it contains the
    // dictionary too, which matters to code that walks companions to free them.
    if (list->count == 1) {
        JbtAdt_liFree(list);
    } else {
        dict->part.symbolDict.companions = list;
    }
    *out = dict;
    return JBT_OK;
}

// Appends the segments of a page stream to a list that may already hold dictionary segments.
// Either all segments read are added or, on failure, none: the list returns to the length it had
// on entry.
JbtResult jb2ReadPageSegments(Jb2DecodeContext* ctx, const uint8_t* data, intptr_t length,
                              JbtAdtList* list) {
    JbtState* st = ctx->state;
    // The old tail marks where this call's segments begin. It is null when the list was empty, and
    // the rollback then starts at the head.
    JbtAdtListNode* before = list->tail;
    Jb2DataSource src = jb2_memSource(data, length, st);
    JbtResult r = JBT_OK;
    while (src.position < src.end) {
        Jb2SegmentInfo* seg = nullptr;
        if ((r = read_segment(ctx, &src, list, &seg)) != JBT_OK) break;
        if (seg->type == 49 || seg->type == 51) {
            free_segment(seg, st);
            break;
        }
        // Generic and halftone regions depend only on their own data and the segments listed
        // before them, so they are drawn at once. Refinement regions are not, as their reference
        // may be the page composed so far; jb2ComposePage decodes those.
        if (is_bitmap_region(seg->type)) {
            r = jb2DecodeRegionBitmap(ctx, seg);
            // The grey-scale image has served once the bitmap is drawn.
            if (seg->type == 20 || seg->type == 22 || seg->type == 23) jb2FreeHalftoneRegion(seg, st);
        }
        // A region that failed to decode is never listed, so the branch below frees it exactly
        // once, whichever of the two steps failed.
        if (r == JBT_OK) r = JbtAdt_liAdd(list, seg, nullptr);
        if (r != JBT_OK) {
            free_segment(seg, st);
            break;
        }
    }
    if (r != JBT_OK) jb2FreeSegmentsFrom(list, before ? before->next : list->head, st);
    return r;
}

// Merges the placements of a page into one array. The first text region becomes the owner: its
// array grows to take the instances of later text regions and then one entry per bitmap region.
// Without a text region the array belongs to no record and passes to the caller through *out.
JbtResult jb2GatherPlacements(Jb2DecodeContext* ctx, JbtAdtList* list, JbtAdtListNode* first,
                              Jb2Placement** out, int32_t* count) {
    JbtState* st = ctx->state;
    *out = nullptr;
    *count = 0;
    Jb2SegmentInfo* owner = nullptr;
    Jb2Placement* arr = nullptr;
    int64_t n = 0, regions = 0;
    int32_t offset = 0;
    (void)list;
    for (JbtAdtListNode* node = first; node; node = node->next) {
        auto* seg = static_cast<Jb2SegmentInfo*>(node->data);
        // The offset is the end row of the latest stripe marker. With an end row of 99, an
        // instance at y = 10 in a later text region is moved to y = 109.
        if (seg->type == 50) {
            offset = seg->part.endRow;
        } else if (is_bitmap_region(seg->type)) {
            ++regions;
        } else if (is_text(seg->type)) {
            Jb2TextRegionPart& t = seg->part.text;
            // The first text region is taken as it stands, with no shift, even if a stripe marker
            // came before it. jb2PageIsPlacementsOnly applies the same rule, so the two must
            // change together.
            if (!owner) {
                owner = seg;
                arr = t.placements;
                n = t.numInstances;
                continue;
            }
            // The sum is formed in 64 bits and checked because counts are handed on as int32_t.
            if (n + t.numInstances > INT32_MAX) return report(st, JBT_ERR_NO_MEMORY);
            auto* grown = static_cast<Jb2Placement*>(
                st->realloc(arr, size_t(std::max<int64_t>(n + t.numInstances, 1)) * sizeof(Jb2Placement)));
            if (!grown) return report(st, JBT_ERR_NO_MEMORY);
            arr = grown;
            // The owner is updated straight after each realloc. The old pointer may be dead by
            // then, and an error further on must leave the record pointing at the live block.
            owner->part.text.placements = arr;
            for (int32_t i = 0; i < t.numInstances; ++i) {
                Jb2Placement& p = t.placements[i];
                // The shifted y is also stored in the source region, so its own array agrees with
                // the merged one.
                p.y = int32_t(int64_t(p.y) + offset);
                arr[n + i] = p;
                p.refined = nullptr;  // the owner frees it from here on
            }
            n += t.numInstances;
            owner->part.text.numInstances = int32_t(n);
        }
    }
    // Bitmap regions are appended in a second pass, once their number is known, so one realloc
    // covers them all. They therefore follow every text instance in the array, whatever their
    // order in the stream.
    if (regions) {
        if (n + regions > INT32_MAX) return report(st, JBT_ERR_NO_MEMORY);
        auto* grown = static_cast<Jb2Placement*>(
            st->realloc(arr, size_t(n + regions) * sizeof(Jb2Placement)));
        if (!grown) return report(st, JBT_ERR_NO_MEMORY);
        arr = grown;
        if (owner) owner->part.text.placements = arr;
        for (JbtAdtListNode* node = first; node; node = node->next) {
            auto* seg = static_cast<Jb2SegmentInfo*>(node->data);
            if (!is_bitmap_region(seg->type)) continue;
            auto* sym = static_cast<Jb2Symbol*>(st->calloc(1, sizeof(Jb2Symbol)));
            if (!sym) {
                if (!owner) st->free(arr);
                return report(st, JBT_ERR_NO_MEMORY);
            }
            JbtImage* img = seg->bitmap;
            void* pixels = nullptr;
            sym->width = img ? img->h.width : 0;
            sym->height = img ? img->h.height : 0;
            // Symbols count their stride in 32-bit words while images count bytes, hence the
            // division by 4. The minimum of 1 matches the single word given to an empty region.
            sym->stride = img ? std::max(img->h.bytesPerRow / 4, 1) : 1;
            if (img && img->rows && img->h.width > 0) {
                // The symbol takes over the pixel buffer without a copy. An empty region gets a
                // zeroed word and size 0 by 0 instead, so data is non-null for each symbol that
                // succeeds.
                JbtImage_unwrap(img, &pixels);
            } else {
                JbtImage_free(img);
                pixels = st->calloc(1, 4);
                sym->width = sym->height = 0;
            }
            sym->data = static_cast<uint32_t*>(pixels);
            // The pixels now belong to the symbol, so the segment must forget its bitmap before
            // anything frees the region state.
            seg->bitmap = nullptr;
            seg->decoded = 0;
            // The state of the old type has to be released before part is overwritten as a symbol
            // dictionary; afterwards it could no longer be found.
            if (seg->type == 36 || seg->type == 38 || seg->type == 39)
                jb2FreeGenericRegion(seg, st);
            else
                jb2FreeHalftoneRegion(seg, st);
            // The record turns into a dictionary exporting one symbol, so the symbol is released
            // along with the segment. This is done before the data check below, so that an
            // allocation failure still leaves sym reachable from the list.
            seg->type = 0;
            seg->part.symbolDict = Jb2SymbolDictPart{};
            seg->part.symbolDict.numExported = 1;
            seg->part.symbolDict.exported = sym;
            if (!sym->data) {
                if (!owner) st->free(arr);
                return report(st, JBT_ERR_NO_MEMORY);
            }
            // A region's location already is a page position, so no stripe offset is added here,
            // unlike for text instances.
            arr[n++] = Jb2Placement{int32_t(seg->region.x), int32_t(seg->region.y), sym, nullptr, nullptr};
        }
        if (owner) owner->part.text.numInstances = int32_t(n);
    }
    *out = arr;
    *count = int32_t(n);
    return JBT_OK;
}

// Reads a page stream and returns its placements, all or nothing: on error the segments it added
// are gone from the list. On success they stay there, and the placements point at symbols the
// listed records own, so the list must outlive the array.
JbtResult jb2_decodeTokPositions(Jb2Placement** out, intptr_t, intptr_t, intptr_t, intptr_t,
                                 const uint8_t* data, intptr_t length, JbtAdtList* list,
                                 int32_t* count, JbtState* state) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out || !count || !list || (!data && length)) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    *count = 0;
    // An empty page stream is valid and gives a null array with a count of 0.
    if (length == 0) return JBT_OK;
    Jb2DecodeContext ctx{};
    ctx.state = state;
    JbtAdtListNode* before = list->tail;
    JbtResult r = jb2ReadPageSegments(&ctx, data, length, list);
    if (r != JBT_OK) return r;
    JbtAdtListNode* first = before ? before->next : list->head;
    if ((r = jb2GatherPlacements(&ctx, list, first, out, count)) != JBT_OK)
        jb2FreeSegmentsFrom(list, first, state);
    return r;
}

// ---- Deciding between placements and composition ----

bool jb2PageIsPlacementsOnly(const JbtAdtList*, JbtAdtListNode* first) {
    int64_t offset = 0;
    bool first_text = true;
    for (JbtAdtListNode* node = first; node; node = node->next) {
        const auto* seg = static_cast<const Jb2SegmentInfo*>(node->data);
        const int t = seg->type;
        // Bit 2 of the page flags is the default pixel value; a page that starts black cannot be
        // expressed as placements.
        if (t == 48 && (seg->part.pageInfo.flags & 4)) return false;
        if (t == 50) offset = seg->part.endRow;
        if (t == 4 || t == 20 || t == 36 || is_refinement(t)) return false;
        if ((t == 6 || t == 7 || t == 22 || t == 23 || t == 38 || t == 39) && seg->region.combOp != 0)
            return false;
        if (t != 6 && t != 7) continue;
        const Jb2TextRegionPart& p = seg->part.text;
        if (p.combOp != 0 || p.defPixel) return false;
        // The driver shifts every text region but the first by the stripe offset and adds
        // no region location: that must be where the region lies.
        const int64_t shift = first_text ? 0 : offset;
        first_text = false;
        if (seg->region.x != 0 || int64_t(seg->region.y) != shift) return false;
        const int64_t w = seg->region.width, h = seg->region.height;
        // Composition clips instances to their region, whereas placements carry no region bounds.
        // An instance 12 wide at x = 90 in a region 100 wide ends at 102 and rules placements out.
        // The loop uses ownInstances because merging raises numInstances.
        for (int32_t i = 0; i < p.ownInstances; ++i) {
            const Jb2Placement& pl = p.placements[i];
            const Jb2Symbol* s = pl.refined ? pl.refined : pl.symbol;
            if (pl.x < 0 || pl.y < 0 || pl.x + int64_t(s->width) > w || pl.y + int64_t(s->height) > h)
                return false;
        }
    }
    return true;
}

// ---- Composition (T.88 clause 8) ----

namespace {

// The page being composed, as packed 32-bit words with stride counted in words. The destructor
// frees the pixels, so each early return of jb2ComposePage releases them once st is set.
struct Canvas {
    uint32_t* data = nullptr;
    int64_t width = 0, height = 0;
    intptr_t stride = 1;
    uint32_t fill = 0;
    JbtState* st = nullptr;
    ~Canvas() {
        if (st) st->free(data);
    }
    JbtResult resize(int64_t h) {
        // The canvas only ever grows. width, stride and fill must be set before the first call,
        // and a request for 0 rows leaves data null.
        if (h <= height) return JBT_OK;
        JbtResult r = jb2CheckBitmapSize(st, width, h, true);
        if (r != JBT_OK) return r;
        // The extra 4 bytes keep the request above zero. On failure data still points at the old
        // block, which the destructor frees.
        auto* grown = static_cast<uint32_t*>(st->realloc(data, size_t(stride) * size_t(h) * 4 + 4));
        if (!grown) return report(st, JBT_ERR_NO_MEMORY);
        // Only the added rows get the default pixel; what was drawn earlier stays.
        std::fill(grown + stride * height, grown + stride * h, fill);
        data = grown;
        height = h;
        return JBT_OK;
    }
};

// Returns the pixels as one run of words from the first row, or null for an absent or empty image,
// so that callers need a single test before drawing.
uint32_t* image_data(const JbtImage* img) {
    return img && img->rows && img->h.width > 0 && img->h.height > 0 ? static_cast<uint32_t*>(img->rows[0]) : nullptr;
}

// Draws img at (x, y) of the canvas with the region operator.
void compose(Canvas& page, const JbtImage* img, int64_t x, int64_t y, int op) {
    uint32_t* d = image_data(img);
    if (!d || !page.data) return;
    blit_clipped(page.data, int32_t(page.stride), 0, 0, page.width, page.height, d, img->h.bytesPerRow / 4,
                 img->h.width, img->h.height, x, y, combine_ops[op]);
}

// The region bitmap of a text region: SBDEFPIXEL, then each instance with SBCOMBOP.
JbtResult text_bitmap(JbtState* st, Jb2SegmentInfo* seg, JbtImage** out) {
    JbtImage* img = nullptr;
    JbtResult r = jb2NewRegionImage(st, seg, &img);
    if (r != JBT_OK) return r;
    const Jb2TextRegionPart& p = seg->part.text;
    if (uint32_t* d = image_data(img)) {
        // Default pixels are set before the instances, because each instance is combined with what
        // is already in the region bitmap. The region's own operator onto the page is separate and
        // applied later by compose.
        if (p.defPixel) JbtBlat_setImage(img);
        for (int32_t i = 0; i < p.ownInstances; ++i) {
            const Jb2Placement& pl = p.placements[i];
            // A refined bitmap replaces the dictionary symbol for this one instance; the symbol
            // itself stays unchanged for others.
            const Jb2Symbol* s = pl.refined ? pl.refined : pl.symbol;
            blit_clipped(d, img->h.bytesPerRow / 4, 0, 0, img->h.width, img->h.height, s->data,
                         int32_t(s->stride), s->width, s->height, pl.x, pl.y, combine_ops[p.combOp]);
        }
    }
    *out = img;
    return JBT_OK;
}

JbtResult refine_bitmap(Jb2DecodeContext* ctx, Jb2SegmentInfo* seg, const Canvas& page, JbtImage** out) {
    JbtState* st = ctx->state;
    const Jb2RefinePart& rp = seg->part.refine;
    JbtImage* img = nullptr;
    JbtResult r = jb2NewRegionImage(st, seg, &img);
    if (r != JBT_OK) return r;
    uint32_t* d = image_data(img);
    if (!d) {
        *out = img;
        return JBT_OK;
    }
    const int32_t w = img->h.width, h = img->h.height, s = img->h.bytesPerRow / 4;
    // The reference: the intermediate region refined, else the page under the region.
    auto* ref = static_cast<uint32_t*>(st->calloc(size_t(s) * size_t(h), 4));
    if (!ref) {
        JbtImage_free(img);
        return report(st, JBT_ERR_NO_MEMORY);
    }
    if (rp.reference) {
        const JbtImage* base = rp.reference->bitmap;
        if (uint32_t* bd = image_data(base))
            blit_clipped(ref, s, 0, 0, w, h, bd, base->h.bytesPerRow / 4, base->h.width, base->h.height, 0, 0, 12);
    } else if (page.data) {
        // The negative offsets move the page so that the pixel under the region's corner lands at
        // (0, 0). A region at x = 40 draws the page at x = -40, and clipping drops the rest.
        blit_clipped(ref, s, 0, 0, w, h, page.data, int32_t(page.stride), page.width, page.height,
                     -int64_t(seg->region.x), -int64_t(seg->region.y), 12);
    }
    JbtMQDecoder mq;
    JbtMQ_initDec(&mq, rp.data, rp.length, nullptr, nullptr, st);
    r = jb2RefineDecodeBuffer(d, w, h, s, ref, w, h, s, 0, 0, &rp.tmpl, nullptr, ctx, &mq);
    st->free(ref);
    if (r != JBT_OK) {
        JbtImage_free(img);
        return r;
    }
    *out = img;
    return JBT_OK;
}

}  // namespace

// Composes in two passes: the first settles the size and fill of the page, the second draws the
// segments in stream order, which matters because operators and refinements depend on what was
// drawn before.
JbtResult jb2ComposePage(Jb2DecodeContext* ctx, JbtAdtList*, JbtAdtListNode* first, uint32_t* dst,
                         int32_t width, int32_t height, int32_t strideWords) {
    JbtState* st = ctx->state;
    Canvas page;
    page.st = st;
    int64_t pw = width, ph = height;
    bool grows = false, page_refined = false;
    for (JbtAdtListNode* node = first; node; node = node->next) {
        const auto* seg = static_cast<const Jb2SegmentInfo*>(node->data);
        if (seg->type == 48 && !page.data && !grows) {
            const Jb2PageInfoPart& pi = seg->part.pageInfo;
            pw = pi.width;
            // A height of 0xFFFFFFFF means unknown in T.88. The canvas then starts with no rows
            // and is extended at the end-of-stripe segments.
            grows = pi.height == 0xFFFFFFFFu;
            ph = grows ? 0 : pi.height;
            page.fill = (pi.flags & 4) ? 0xFFFFFFFFu : 0;
        }
        if ((seg->type == 42 || seg->type == 43) && !seg->part.refine.reference) page_refined = true;
    }
    // Only the caller's rectangle is seen: a page refined in place needs the whole page,
    // as pixels beyond the rectangle steer the decoding of those inside.
    if (!page_refined) {
        // Cropping saves memory: a page 2000 wide seen through a rectangle 500 wide needs only 500
        // columns, or (500 + 31) / 32 = 16 words per row.
        pw = std::min<int64_t>(pw, width);
        if (!grows) ph = std::min<int64_t>(ph, height);
    }
    JbtResult r = jb2CheckBitmapSize(st, pw, ph, true);
    if (r != JBT_OK) return r;
    page.width = pw;
    page.stride = std::max<intptr_t>((intptr_t(pw) + 31) / 32, 1);
    if ((r = page.resize(std::max<int64_t>(ph, 0))) != JBT_OK) return r;
    // resize leaves data null for zero rows. One word is allocated then, as compose and
    // refine_bitmap take null to mean that there is no page.
    if (!page.data && (page.data = static_cast<uint32_t*>(st->calloc(1, 4))) == nullptr)
        return report(st, JBT_ERR_NO_MEMORY);

    for (JbtAdtListNode* node = first; node; node = node->next) {
        auto* seg = static_cast<Jb2SegmentInfo*>(node->data);
        const int t = seg->type;
        if (t == 50 && grows) {
            // endRow is the index of the last row, so a stripe ending at row 99 makes a page of
            // 100 rows.
            const int64_t rows = int64_t(seg->part.endRow) + 1;
            if ((r = page.resize(page_refined ? rows : std::min<int64_t>(rows, height))) != JBT_OK) return r;
            continue;
        }
        JbtImage* made = nullptr;
        if (is_text(t)) {
            if ((r = text_bitmap(st, seg, &made)) != JBT_OK) return r;
        } else if (is_refinement(t)) {
            if ((r = refine_bitmap(ctx, seg, page, &made)) != JBT_OK) return r;
        } else if (!is_bitmap_region(t)) {
            continue;
        }
        if (made) {
            // The bitmap field is freed only if decoded says it holds one. The new bitmap stays
            // with the segment after drawing, since a later refinement may use it as its
            // reference.
            JbtImage_free(seg->decoded ? seg->bitmap : nullptr);
            seg->bitmap = made;
            seg->decoded = 1;
        }
        // Intermediate regions wait for the refinement that names them.
        if (!jb2IsIntermediateRegion(t)) compose(page, seg->bitmap, seg->region.x, seg->region.y, seg->region.combOp);
    }
    // The result is ORed into dst, so pixels already set there remain set; the caller needs a
    // cleared buffer to see the page alone.
    blit_clipped(dst, strideWords, 0, 0, width, height, page.data, int32_t(page.stride), page.width, page.height,
                 0, 0, combine_ops[0]);
    return JBT_OK;
}
