// The decoder handle (JbtDec_*) and the page-descriptor moves between packed rows and the
// framed raster.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../jbt_internal.h"
#include "ip_byteorder.h"
#include "ipwstate.h"
#include "jb2decode.h"
#include "jbt_blat.h"
#include "jbt_dec.h"
#include "jbtpagedesc.h"
#include "pixr.h"
#include "qeng_memory.h"

using namespace imgforge::jbt;

namespace {

// Removes every node of list whose data is data.
void unlink_all(JbtAdtList* list, void* data) {
    // The loop goes on after a match because buildDictList accepts the same dictionary twice. Only
    // nodes go; the data stays with its owner.
    for (JbtAdtListNode* n = list->head; n;) {
        if (n->data == data)
            JbtAdt_liRemAndNext(n, &n);
        else
            n = n->next;
    }
}

// Unlinks the first n nodes (the dictionaries), frees the page's segments, then the list.
void release_working(JbtAdtList* work, int64_t n, JbtState* st) {
    // Dictionaries belong to the handle and are merely borrowed by the working list, so they must
    // leave it before the segments still listed are freed.
    for (int64_t i = 0; i < n && work->head; ++i) JbtAdt_liRem(work->head);
    jb2FreeSegmentsFrom(work, work->head, st);
    JbtAdt_liFree(work);
}

}  // namespace

extern "C" {

JbtResult JbtDec_init(JbtDecoder** out, const JbtAllocOps* alloc, const JbtPoolOps* pools) {
    // No state exists yet to report through, so the message is printed directly.
    if (!out) {
        Jbt_fileErrPrinter(stderr, JBT_ERR_BAD_PARAMETER, Jbt_getErrStr(JBT_ERR_BAD_PARAMETER));
        return JBT_ERR_BAD_PARAMETER;
    }
    // The zeroed handle matters below: a list that was never made is null, which the cleanup tests
    // for.
    auto* dec = static_cast<JbtDecoder*>(alloc && alloc->calloc ? alloc->calloc(1, sizeof(JbtDecoder))
                                                                : std::calloc(1, sizeof(JbtDecoder)));
    if (!dec) {
        Jbt_fileErrPrinter(stderr, JBT_ERR_INSUFFICIENT_MEMORY, Jbt_getErrStr(JBT_ERR_INSUFFICIENT_MEMORY));
        return JBT_ERR_INSUFFICIENT_MEMORY;
    }
    // The handle must be freed by the partner of whichever calloc made it. A caller's table may
    // lack a free function, hence the null checks before release is called.
    JbtFreeFn release = alloc && alloc->calloc ? alloc->free : std::free;
    JbtResult r = Jbt_initJbtState(&dec->state, alloc, pools, stderr, Jbt_fileErrPrinter, 1, 0);
    if (r != JBT_OK) {
        if (release) release(dec);
        return r;
    }
    // If the second list fails, only the first needs freeing. The lists go before the state they
    // were made with.
    if ((r = JbtAdt_liNew(&dec->dictionaries, dec->state)) != JBT_OK ||
        (r = JbtAdt_liNew(&dec->dictLists, dec->state)) != JBT_OK) {
        if (dec->dictionaries) JbtAdt_liFree(dec->dictionaries);
        Jbt_cleanupJbtState(&dec->state);
        if (release) release(dec);
        return r;
    }
    *out = dec;
    return JBT_OK;
}

JbtResult JbtDec_decodeDict(JbtDecoder* dec, const uint8_t* data, size_t length, void** out) {
    if (!dec || !dec->state) return JBT_ERR_NULL_POINTER;
    JbtState* st = dec->state;
    if (!out || (!data && length)) return report(st, JBT_ERR_NULL_POINTER);
    // The decoder takes a signed length, so a size that would turn negative in the cast is
    // refused.
    if (length > size_t(INTPTR_MAX)) return report(st, JBT_ERR_BAD_PARAMETER);
    Jb2SegmentInfo* dict = nullptr;
    JbtResult r = jb2_decodeTokDictSeg(&dict, data, intptr_t(length), st);
    if (r != JBT_OK) return r;
    // Listing the dictionary makes the handle its owner: destroyDict looks it up here and close
    // frees what remains. If the listing fails, it is freed at once, contents first and then the
    // record.
    if ((r = JbtAdt_liAdd(dec->dictionaries, dict, nullptr)) != JBT_OK) {
        jb2FreeSegmentInfo(dict, st);
        st->free(dict);
        return r;
    }
    *out = dict;
    return JBT_OK;
}

JbtResult JbtDec_buildDictList(JbtDecoder* dec, JbtAdtList** list, void* dictionary) {
    if (!dec || !dec->state) return JBT_ERR_NULL_POINTER;
    JbtState* st = dec->state;
    if (!list) return report(st, JBT_ERR_NULL_POINTER);
    // A null *list asks for a new list, which is registered with the handle so that destroyDict
    // can purge it and close can free it. Later calls with the same pointer append to it.
    if (!*list) {
        JbtAdtList* made = nullptr;
        JbtResult r = JbtAdt_liNew(&made, st);
        if (r != JBT_OK) return r;
        if ((r = JbtAdt_liAdd(dec->dictLists, made, nullptr)) != JBT_OK) {
            JbtAdt_liFree(made);
            return r;
        }
        *list = made;
    }
    // A null dictionary is allowed and just makes or keeps the list. If this append fails, a list
    // made above still stays registered and in the caller's hands.
    return dictionary ? JbtAdt_liAdd(*list, dictionary, nullptr) : JBT_OK;
}

// Builds a temporary list of dictionaries followed by the page's segments, then draws by one of
// two routes: symbol by symbol when the page holds only placements, otherwise through
// jb2ComposePage. The working list is released on every path after it is made.
JbtResult JbtDec_renderBinaryImage(JbtDecoder* dec, JbtAdtList* list, const uint8_t* data,
                                   size_t length, uint32_t* page, int32_t width, int32_t height,
                                   int32_t stride) {
    if (!dec || !dec->state) return JBT_ERR_NULL_POINTER;
    JbtState* st = dec->state;
    if (!list || (!data && length) || !page) return report(st, JBT_ERR_NULL_POINTER);
    if (width < 0 || height < 0 || stride < 0 || length > size_t(INTPTR_MAX))
        return report(st, JBT_ERR_BAD_PARAMETER);
    JbtAdtList* work = nullptr;
    JbtResult r = JbtAdt_liNew(&work, st);
    if (r != JBT_OK) return r;
    // The dictionaries first, each with the segments of its globals stream, so the page
    // finds them by number.
    int64_t n = 0;
    for (JbtAdtListNode* node = list->head; node && r == JBT_OK; node = node->next) {
        auto* dict = static_cast<Jb2SegmentInfo*>(node->data);
        // A dictionary with companions is represented by them alone, and n counts each node,
        // because that many must be unlinked before the page's segments are freed.
        if (JbtAdtList* c = dict->part.symbolDict.companions) {
            for (JbtAdtListNode* m = c->head; m && r == JBT_OK; m = m->next, ++n)
                r = JbtAdt_liAdd(work, m->data, nullptr);
        } else {
            r = JbtAdt_liAdd(work, dict, nullptr);
            ++n;
        }
    }
    if (r != JBT_OK) {
        // All nodes are borrowed at this point, and n may include an append that failed, so the
        // count is unbounded and the loop ends at the empty list.
        release_working(work, INT64_MAX, st);
        return r;
    }
    Jb2DecodeContext ctx{};
    ctx.state = st;
    // Remembered before the page is read, as the page's segments are appended behind it; it is
    // null when the caller's list was empty.
    JbtAdtListNode* last_dict = work->tail;
    if ((r = jb2ReadPageSegments(&ctx, data, intptr_t(length), work)) != JBT_OK) {
        release_working(work, n, st);
        return r;
    }
    // The first segment of the page itself: the one after the last dictionary, or the head when
    // there was none.
    JbtAdtListNode* first = last_dict ? last_dict->next : work->head;
    if (jb2PageIsPlacementsOnly(work, first)) {
        Jb2Placement* placements = nullptr;
        int32_t count = 0;
        if ((r = jb2GatherPlacements(&ctx, work, first, &placements, &count)) == JBT_OK) {
            for (int32_t i = 0; i < count; ++i) {
                const Jb2Placement& p = placements[i];
                // A refined bitmap, when the placement has one, replaces the dictionary's symbol.
                const Jb2Symbol* s = p.refined ? p.refined : p.symbol;
                JbtBlat_blitBitsOp(page, stride, 0, 0, width, height, s->data, int32_t(s->stride),
                                   s->width, s->height, p.x, p.y, 14, st);
            }
            // Without a text region the array has no owning segment.
            bool owned = false;
            // When a text region holds this array, release_working frees it along with the
            // segment, and freeing it here too would be a double free. The type is checked first
            // because part.text has meaning only for text regions.
            for (JbtAdtListNode* node = first; node; node = node->next) {
                const auto* seg = static_cast<const Jb2SegmentInfo*>(node->data);
                const int t = seg->type;
                if ((t == 4 || t == 6 || t == 7) && seg->part.text.placements == placements) owned = true;
            }
            if (!owned) st->free(placements);
        }
    } else {
        r = jb2ComposePage(&ctx, work, first, page, width, height, stride);
    }
    // Comes after drawing, since the placements point at symbols that the listed segments may own.
    release_working(work, n, st);
    return r;
}

JbtResult JbtDec_destroyDict(JbtDecoder* dec, void** dictionary) {
    // Nothing to destroy counts as success, even with a null handle.
    if (!dictionary || !*dictionary) return JBT_OK;
    if (!dec || !dec->state) return JBT_ERR_NULL_POINTER;
    JbtState* st = dec->state;
    JbtAdtListNode* node = nullptr;
    JbtAdt_liIsIn(dec->dictionaries, *dictionary, &node);
    // A pointer this handle does not list is refused before anything is touched, so a dictionary
    // of another handle is not freed here.
    if (!node) return report(st, JBT_ERR_BAD_PARAMETER);
    JbtAdt_liRem(node);
    // No list of the handle may keep naming it: a later render would read freed memory.
    for (JbtAdtListNode* l = dec->dictLists->head; l; l = l->next)
        unlink_all(static_cast<JbtAdtList*>(l->data), *dictionary);
    auto* seg = static_cast<Jb2SegmentInfo*>(*dictionary);
    jb2FreeSegmentInfo(seg, st);
    st->free(seg);
    *dictionary = nullptr;
    return JBT_OK;
}

JbtResult JbtDec_destroyDictList(JbtDecoder* dec, JbtAdtList** list) {
    if (!list || !*list) return JBT_OK;
    // Unregistered first, otherwise close would free the same list again. The dictionaries in the
    // list live on with the handle.
    if (dec && dec->dictLists) unlink_all(dec->dictLists, *list);
    JbtAdt_liFree(*list);
    *list = nullptr;
    return JBT_OK;
}

JbtResult JbtDec_close(JbtDecoder** decoder) {
    if (!decoder || !*decoder) return JBT_ERR_NULL_POINTER;
    JbtDecoder* dec = *decoder;
    JbtState* st = dec->state;
    // Each call removes the head, so the loop ends. It has to run before dictLists is freed,
    // because destroyDict walks those lists. On failure the handle stays open and *decoder is
    // unchanged.
    while (dec->dictionaries->head) {
        void* d = dec->dictionaries->head->data;
        const JbtResult r = JbtDec_destroyDict(dec, &d);
        if (r != JBT_OK) return r;
    }
    if (dec->dictionaries->count != 0) return report(st, JBT_ERR_INTERNAL);
    JbtAdt_liFree(dec->dictionaries);
    // The lists made here are freed with the handle: the users never destroy them.
    for (JbtAdtListNode* l = dec->dictLists->head; l; l = l->next)
        JbtAdt_liFree(static_cast<JbtAdtList*>(l->data));
    JbtAdt_liFree(dec->dictLists);
    // Copied out while the state still exists, because the handle itself is freed after the
    // state's cleanup.
    JbtFreeFn release = st->free;
    const JbtResult r = Jbt_cleanupJbtState(&dec->state);
    release(dec);
    *decoder = nullptr;
    return r;
}

}  // extern "C"

// ---- Page descriptors ----

namespace imgforge::jbt {

namespace {

// A pixel-raster context of its own, for the layout and byte-order services.
struct RasterContext {
    // Null means that creation failed; a constructor returns no code, so users test this field.
    // Pass the context by reference, since a copy would destroy the same state twice.
    IPWState* ipw = nullptr;
    RasterContext() {
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &ipw) != 0)
            ipw = nullptr;
    }
    ~RasterContext() {
        if (ipw) ipwDestroyState(&ipw);
    }
};

// A zeroed framed raster; 0 on failure.
int framed_buffer(RasterContext& rc, int32_t width, int32_t height, void** out, int32_t* stride) {
    // Also the place where a failed raster context is caught for getSimPixrBuff and
    // convertBuffToJbtPageDesc.
    if (!rc.ipw || width < 0 || height < 0) return 0;
    int32_t s = 0;
    intptr_t size = 0;
    if (pixrComputeStride(rc.ipw, width, height, 1, 32, &s, &size) != 0 || size <= 0) return 0;
    // Zeroing matters: the frame around the image and any row bytes the caller does not fill stay
    // 0.
    void* buf = qeng_internal_calloc(size_t(size), 1);
    if (!buf) return 0;
    *out = buf;
    *stride = s;
    return 1;
}

}  // namespace

// Returns 1 for success and 0 for failure, unlike the JbtResult functions above. The caller owns
// the buffer, which comes from the qeng allocator and must go back to it.
int getSimPixrBuff(void** out, int32_t width, int32_t height, int32_t* stride) {
    if (!out || !stride) return 0;
    RasterContext rc;
    return framed_buffer(rc, width, height, out, stride);
}

int convertBuffToJbtPageDesc(JbtPageDesc* desc, int32_t width, int32_t height, int32_t srcRowBytes,
                             const uint8_t* src) {
    // A source row may be shorter than the packed width but not longer: for width 10 the limit is
    // (10 + 7) / 8 = 2 bytes. The 64-bit sum keeps widths near the int32 maximum from overflowing.
    if (!desc || !src || srcRowBytes < 0 || int64_t(srcRowBytes) > (int64_t(width) + 7) / 8) return 0;
    RasterContext rc;
    void* buf = nullptr;
    int32_t stride = 0;
    if (!framed_buffer(rc, width, height, &buf, &stride)) return 0;
    auto* base = static_cast<uint8_t*>(buf);
    for (int32_t y = 0; y < height; ++y) {
        // The image starts 32 rows down and 4 bytes (32 one-bit pixels) in. With a stride of 16,
        // row 0 begins at byte 512 and its pixels at 516.
        uint8_t* row = base + size_t(32 + y) * size_t(stride);
        std::memcpy(row + 4, src + size_t(y) * size_t(srcRowBytes), size_t(srcRowBytes));
        // Swaps this row with its margins, hence width + 64. Frame rows are skipped because they
        // are all zero in either byte order.
        if (ipSwapRasterBytes(rc.ipw, row, stride, width + 64, 1, 1) != 0) {
            qeng_internal_free(buf);
            return 0;
        }
    }
    *desc = JbtPageDesc{buf, width, height, stride, 300, 300};
    return 1;
}

// Turns a framed raster back into packed rows, the reverse of convertBuffToJbtPageDesc, and
// replaces *buffer with the result. Rows keep their order, and the unnamed parameter is ignored.
int stripAndFlip(void** buffer, int32_t width, int32_t height, int32_t, int32_t stride, int32_t* size,
                 int32_t* rowBytes) {
    if (!buffer || !*buffer || !size || !rowBytes || width <= 0 || height <= 0 || stride <= 0) return 0;
    RasterContext rc;
    // Swapped in place over the whole raster, frame included, so the rows can then be copied as
    // plain bytes.
    if (!rc.ipw || ipSwapRasterBytes(rc.ipw, *buffer, stride, width + 64, height + 64, 1) != 0) return 0;
    // Width 10 gives 2 bytes a row; with height 3 the packed result is 6 bytes, without padding
    // between rows.
    const size_t row = (size_t(width) + 7) / 8;
    auto* out = static_cast<uint8_t*>(qeng_internal_calloc(row * size_t(height), 1));
    if (!out) return 0;
    const auto* base = static_cast<const uint8_t*>(*buffer);
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(out + size_t(y) * row, base + size_t(32 + y) * size_t(stride) + 4, row);
    // Freed only once the copy is complete, so after a failed return the caller still owns the old
    // buffer.
    qeng_internal_free(*buffer);
    *buffer = out;
    *size = int32_t(row * size_t(height));
    *rowBytes = int32_t(row);
    return 1;
}

}  // namespace imgforge::jbt
