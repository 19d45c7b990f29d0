// The lossless-only page analysis: every component of a framed page becomes a lossless
// token, or an outlier record when it passes the size limits. Exports JbtCC_getBoxes,
// jb2_collectComponent and JbtCC_freeOutlier.
#include <cstdio>

#include "jbt_pagean.h"
#include "pagean_internal.h"

namespace {

using namespace imgforge::jbt;
using namespace imgforge::jbt::pagean;

// Walks the components of a framed page and sorts them by size into lossless tokens and outlier
// records. JbtCC_getBoxes sets up a JbtCCBoxData and runs the finder, whose callback passes each
// component to jb2_collectComponent. That puts the runs in reading order, then calls add_lossless
// or builds a record in run form. The scratch buffer, position array and outlier list live in the
// JbtCCBoxData for the whole search; the last two go to the caller on success.
constexpr int kOutlierClass = 5;
constexpr int32_t kInitialPositions = 5000;

struct GetBoxesCall {
    JbtState* st;
    JbtCCBoxData* data;
};

// A non-zero result stops the search: the finder then answers 13 and JbtCC_getBoxes returns this
// value from cb.
int finder_callback(IPWState*, void* client, int32_t x, int32_t y, int32_t w, int32_t h,
                    int64_t area, int32_t run_count, const CCRun* runs) {
    auto* c = static_cast<GetBoxesCall*>(client);
    return jb2_collectComponent(c->st, c->data, x, y, w, h, area, run_count, runs);
}

void say(const JbtState* st, uint8_t flag, const char* text) {
    if (flag) report_text(st, JBT_LEVEL_REPORT, text, JBT_OK);
}

// The records go first, because the nodes that lead to them go with the list.
void free_outliers(JbtState* st, JbtAdtList* list) {
    if (!list) return;
    for (JbtAdtListNode* n = list->head; n; n = n->next)
        JbtCC_freeOutlier(st, static_cast<JbtCCOutlier*>(n->data));
    JbtAdt_liFree(list);
}

}  // namespace

void JbtCC_freeOutlier(JbtState* st, JbtCCOutlier* o) {
    if (!st || !o) return;
    st->free(o->runs);
    pool_delete(st, kOutlierClass, o);
}

// Both limits are inclusive: with limits of 100 by 100, a 100 by 100 component becomes a token and
// a 101 by 5 one an outlier. The pixel area is not used.
JbtResult jb2_collectComponent(JbtState* st, JbtCCBoxData* d, int32_t fl, int32_t ft, int32_t w,
                               int32_t h, int64_t, int32_t run_count, const CCRun* runs) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!d || !runs || !d->outliers) return report(st, JBT_ERR_NULL_POINTER);
    ReadRun* rr = nullptr;
    if (const JbtResult rc = reading_order(st, ReadBuffer{&d->scratch, &d->scratchCapacity}, runs,
                                           run_count, fl, ft, &rr))
        return rc;
    // The finder reports framed coordinates, so x 42 is page column 10.
    const int32_t left = fl - frame_px, top = ft - frame_px;
    if (w <= d->largestWidth && h <= d->largestHeight) {
        if (const JbtResult rc = add_lossless(st, d->ll, false, left, top, w, h, rr, run_count)) return rc;
        d->count++;
        return JBT_OK;
    }
    JbtCCOutlier* o = nullptr;
    if (const JbtResult rc = pool_new(st, kOutlierClass, &o)) return rc == JBT_ERR_ASSERT ? rc : report(st, rc);
    o->width = static_cast<uint16_t>(w);
    o->height = static_cast<uint16_t>(h);
    // Rounds up to whole 32-pixel words: a width of 33 takes 2.
    o->wordsPerRow = static_cast<uint16_t>((w + 31) / 32);
    o->self = o;
    o->left = left;
    o->top = top;
    JbtResult rc = run_pairs(st, rr, run_count, &o->runs, &o->runCount);
    if (rc == JBT_OK) {
        rc = JbtAdt_liAdd(d->outliers, o, nullptr);
        if (rc) report(st, rc);
    }
    // On either failure the record is not in the list, so free_outliers would not reach it and it
    // has to be released here.
    if (rc) {
        JbtCC_freeOutlier(st, o);
        return rc;
    }
    d->count++;
    return JBT_OK;
}

// On success the caller owns *positions and *outliers. *count covers the tokens alone, not the
// outliers.
JbtResult JbtCC_getBoxes(JbtState* st, JbtLlTokMatcher* tok, const uint32_t* pixels, int32_t width,
                         int32_t height, int32_t largest_w, int32_t largest_h, int32_t bpr,
                         int32_t* count, JbtPosEntry** positions, int32_t min_size,
                         JbtAdtList** outliers, JbtTokBlock* tok_block, JbtPosBlock* pos_block,
                         int32_t page_index, uint8_t report_flag) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (count) *count = 0;
    if (positions) *positions = nullptr;
    if (outliers) *outliers = nullptr;
    // An empty page succeeds with null results, even when the pointers checked next are null.
    if (width == 0 || height == 0) return JBT_OK;
    if (!tok || !pixels || !count || !positions || !tok_block || !pos_block || !st->ipwState)
        return report(st, JBT_ERR_NULL_POINTER);
    // The finder reads every framed row up to the page's last column.
    if (width < 0 || height < 0 || bpr < 1 || int64_t(bpr) * 8 < int64_t(width) + 2 * frame_px)
        return report(st, JBT_ERR_BAD_PARAMETER);
    if (Jbt_getPoolSize(kOutlierClass) < 32) return JBT_ERR_ASSERT;
    say(st, report_flag, "JbtCC_getBoxes() starts.");

    JbtCCBoxData d{};
    // A limit of zero or less becomes the page size, which no component can pass, so that
    // dimension yields no outliers.
    d.largestWidth = largest_w > 0 ? largest_w : width;
    d.largestHeight = largest_h > 0 ? largest_h : height;
    d.ll = JbtLlCCData{0, tok, nullptr, 0, 0, st, tok_block, pos_block, page_index, 0};
    if (const JbtResult rc = JbtAdt_liNew(&d.outliers, st)) return report(st, rc);
    d.ll.positions = static_cast<JbtPosEntry*>(st->malloc(sizeof(JbtPosEntry) * kInitialPositions));
    if (!d.ll.positions) {
        JbtAdt_liFree(d.outliers);
        return report(st, JBT_ERR_NO_MEMORY);
    }
    d.ll.positionCapacity = kInitialPositions;
    // Releases what this call owns. Tokens already added to tok, tok_block and pos_block stay
    // there.
    auto drop = [&] {
        free_outliers(st, d.outliers);
        st->free(d.ll.positions);
        st->free(d.scratch);
    };

    say(st, report_flag, "About to call voveru CC finder.");
    GetBoxesCall call{st, &d};
    int cb = 0;
    const IPErrorCode rc = ccFindComponents(st->ipwState, pixels, bpr, frame_px, frame_px, width,
                                            height, min_size, min_size, 1, &call, finder_callback, &cb);
    if (rc) {
        drop();
        if (rc == 13) return cb;
        return report(st, rc == 1 ? JBT_ERR_NO_MEMORY : JBT_ERR_RASTER_MESSAGE);
    }
    st->free(d.scratch);
    d.scratch = nullptr;
    if (report_flag) {
        char text[48];
        // d.count includes the outliers, so this number can be higher than *count.
        std::snprintf(text, sizeof text, "Found %d ccs", d.count);
        report_text(st, JBT_LEVEL_REPORT, text, JBT_OK);
    }
    // The array shrinks to the tokens found.
    if (d.ll.positionCount == 0) {
        // With no tokens the caller gets a null array instead of a resize to zero bytes.
        st->free(d.ll.positions);
        d.ll.positions = nullptr;
    } else if (d.ll.positionCount < d.ll.positionCapacity) {
        // A failed shrink is no error: the larger block is still valid and is handed out as it is.
        if (void* p = st->realloc(d.ll.positions, sizeof(JbtPosEntry) * size_t(d.ll.positionCount)))
            d.ll.positions = static_cast<JbtPosEntry*>(p);
    }
    *count = d.ll.positionCount;
    *positions = d.ll.positions;
    if (outliers)
        *outliers = d.outliers;
    else
        free_outliers(st, d.outliers);
    say(st, report_flag, "GetBoxes() ends (ok).");
    return JBT_OK;
}
