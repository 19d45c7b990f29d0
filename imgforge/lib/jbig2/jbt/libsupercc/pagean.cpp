// Page analysis: the framed work copy of a page, the halftone-page test, the split row,
// and the standard sorting of components into lossless tokens, lossy tokens and boxes.
#include "jbt_pagean.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../jbt_internal.h"
#include "ipconncomp.h"
#include "iporthrot.h"
#include "ops/geometry/iw_skew.h"
#include "pixr.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pagean_internal.h"
#include "spanmask.h"
#include "strel_manager.h"

namespace {

using namespace imgforge::jbt;
using namespace imgforge::jbt::pagean;

// Prepares a page for component search and sorts what is found. getBoxesLossy copies the framed
// page, tests it for a halftone, measures skew or picks a split row, then runs the finder over the
// two parts. Each component reaches standard_callback unless the caller gave its own callback, and
// becomes a lossless token, a lossy token or a box. The results gather in a TclyCCData, which
// tcly_ccDataInit must create first and tcly_ccDataFree releases. The run form written by
// run_pairs is read back by JbtCC_paintRecord, so both must keep the same row rule.
constexpr int32_t kFrame = frame_px;
constexpr int kRecordClass = 6;
constexpr int32_t kInitialPositions = 5000;
constexpr float kMaxSkew = 0.523598776f;

// Holds a raster of the pixel-raster library until the scope ends.
struct PixrHold {
    IPWState* st;
    Pixr* p = nullptr;
    explicit PixrHold(IPWState* s) : st(s) {}
    // Lets the many early error returns below leave without releasing the raster themselves.
    ~PixrHold() {
        if (p) pixrDestroy(st, &p);
    }
    PixrHold(const PixrHold&) = delete;
    PixrHold& operator=(const PixrHold&) = delete;
};

// True when the row rule would read run k (the first of its row) as part of the row
// before: it starts right of the previous run's end plus one.
inline bool needs_marker(const ReadRun* rr, int32_t k) {
    // A run that starts at or before the previous end plus one can only be on a new row, so it
    // needs no marker. After a run ending at 5, a next row starting at 6 is understood, while one
    // starting at 9 would be read as the same row.
    return k > 0 && rr[k].row != rr[k - 1].row && rr[k].start > rr[k - 1].end + 1;
}

// Runs are in box coordinates with inclusive ends. The zeroed bitmap belongs to the caller, and
// *out is left alone on failure.
JbtResult paint_bitmap(JbtState* st, const ReadRun* rr, int32_t count, int32_t height,
                       int32_t wpr, uint32_t** out) {
    auto* bits = static_cast<uint32_t*>(st->calloc(size_t(height) * size_t(wpr), 4));
    if (!bits) return report(st, JBT_ERR_NO_MEMORY);
    for (int32_t k = 0; k < count; ++k)
        paint_span(bits + size_t(rr[k].row) * size_t(wpr), rr[k].start, rr[k].end);
    *out = bits;
    return JBT_OK;
}

JbtResult new_record(JbtState* st, TclyCCData* d, int32_t left, int32_t top, int32_t w,
                     int32_t h, JbtCCRecord** out) {
    JbtCCRecord* rec = nullptr;
    if (const JbtResult rc = pool_new(st, kRecordClass, &rec)) return rc == JBT_ERR_ASSERT ? rc : report(st, rc);
    rec->width = static_cast<uint16_t>(w);
    rec->height = static_cast<uint16_t>(h);
    // Whole 32-bit words: a width of 32 gives 1, a width of 33 gives 2.
    rec->wordsPerRow = static_cast<uint16_t>((w + 31) / 32);
    rec->self = rec;
    rec->left = left;
    rec->top = top;
    rec->page = d->page;
    *out = rec;
    return JBT_OK;
}

// The registry only refers to the record and does not own it. Growth comes first, so a failure
// leaves the count and the entries as they were.
JbtResult register_record(JbtState* st, JbtCCRegistry* reg, JbtCCRecord* rec, int32_t* index) {
    if (const JbtResult rc = grow_by_half(st, &reg->records, reg->count, &reg->capacity)) return rc;
    reg->records[reg->count] = rec;
    *index = reg->count++;
    return JBT_OK;
}

// Keeps a component over the size limits in the cheaper of two forms. On failure the record is in
// neither list, and standard_callback frees it.
JbtResult standard_box(JbtState* st, TclyCCData* d, JbtCCRecord* rec, const ReadRun* rr,
                       int32_t count) {
    const int32_t h = rec->height, wpr = rec->wordsPerRow;
    rec->isBox = 1;
    // Weighs bitmap words against four per run. A box of 100 rows by 20 words has 2000 words, so
    // up to 500 runs stay as runs and 501 are painted.
    if (int64_t(h) * wpr >= 4 * int64_t(count)) {
        if (const JbtResult rc = run_pairs(st, rr, count, &rec->runs, &rec->runCount)) return rc;
    } else {
        if (const JbtResult rc = paint_bitmap(st, rr, count, h, wpr, &rec->bitmap)) return rc;
        // A painted box carries its bottom row in top: top 100 with height 20 becomes 119. The run
        // form keeps the upper row until JbtCC_paintRecord converts it.
        rec->top = rec->top + h - 1;
    }
    JbtAdtListNode* node = nullptr;
    if (const JbtResult rc = JbtAdt_liAdd(d->tokens, rec, &node)) return report(st, rc);
    if (const JbtResult rc = JbtAdt_liAdd(d->boxes, rec, nullptr)) {
        // The caller frees the record after this error, so the token list must not go on naming
        // it.
        JbtAdt_liRem(node);
        return report(st, rc);
    }
    d->boxCount++;
    d->count++;
    if (d->memoryLimit > 0) d->memoryEstimate += component_bytes(h, wpr);
    return JBT_OK;
}

// Paints the component, lists it and offers it to the lossy tokenizer when there is one. Without a
// tokenizer the record just stays in the token list with its bitmap.
JbtResult standard_lossy(JbtState* st, TclyCCData* d, JbtCCRecord* rec, const ReadRun* rr,
                         int32_t count) {
    if (const JbtResult rc = paint_bitmap(st, rr, count, rec->height, rec->wordsPerRow, &rec->bitmap))
        return rc;
    JbtAdtListNode* node = nullptr;
    if (const JbtResult rc = JbtAdt_liAdd(d->tokens, rec, &node)) return report(st, rc);
    if (d->lossy) {
        // Stays -1 when there is no registry, and the tokenizer receives that value as the index.
        int32_t index = -1;
        if (d->registry) {
            if (const JbtResult rc = register_record(st, d->registry, rec, &index)) {
                JbtAdt_liRem(node);
                return rc;
            }
        }
        int32_t classes_before = 0, classes_after = 0;
        JbtTokClassCount(d->lossy, &classes_before);
        JbtTokInput in{rec->width, rec->height, rec->bitmap, rec->wordsPerRow, index};
        // Outside copy mode the tokenizer takes the pixels over, whatever the result.
        if (!d->copyTokens) rec->bitmap = nullptr;
        if (const JbtResult rc = JbtTokAddToken(d->lossy, &in)) {
            // The slot is cleared but not removed, so the indices already given to the tokenizer
            // for other records stay right.
            if (d->registry && index >= 0) d->registry->records[index] = nullptr;
            JbtAdt_liRem(node);
            return rc;
        }
        JbtTokClassCount(d->lossy, &classes_after);
        // Only a component that opened a new class adds to the estimate; one that joined an
        // existing class does not.
        if (classes_after > classes_before && d->memoryLimit > 0)
            d->memoryEstimate += component_bytes(rec->height, rec->wordsPerRow);
    }
    d->count++;
    return JBT_OK;
}

}  // namespace

namespace imgforge::jbt::pagean {

// Turns the finder's linked runs into an array relative to the box corner. The array is the shared
// scratch buffer, so it holds only until the next component is read.
JbtResult reading_order(JbtState* st, ReadBuffer buf, const CCRun* runs, int32_t count,
                        int32_t left, int32_t top, ReadRun** out) {
    if (count > *buf.capacity) {
        // Grows by half or to the need, whichever is more: from 100, a need of 120 gives 150 and a
        // need of 400 gives 400.
        const int32_t cap = std::max(count, *buf.capacity + *buf.capacity / 2);
        void* p = st->realloc(*buf.data, sizeof(ReadRun) * static_cast<size_t>(cap));
        // The old buffer stays with its owner and is released with the rest of the data.
        if (!p) return report(st, JBT_ERR_NO_MEMORY);
        *buf.data = p;
        *buf.capacity = cap;
    }
    auto* rr = static_cast<ReadRun*>(*buf.data);
    int32_t i = count;
    // The list leads with the last run, so the array is filled from the back to come out in
    // reading order.
    for (const CCRun* r = runs; r && i > 0; r = r->next)
        rr[--i] = ReadRun{r->start - left, r->end - left, r->row - top};
    *out = rr;
    return JBT_OK;
}

// Writes runs as start and inclusive end, with a marker pair where the row change would not show.
// Runs 2..5 on row 0 and 9..12 on row 1 give (2,5), (mark,1), (9,12). The caller owns the array.
JbtResult run_pairs(JbtState* st, const ReadRun* rr, int32_t count, JbtCCRunPair** out,
                    int32_t* out_count) {
    int32_t markers = 0;
    // Markers are counted first so that the array has exactly the size the second pass fills.
    for (int32_t k = 0; k < count; ++k) markers += needs_marker(rr, k);
    auto* runs = static_cast<JbtCCRunPair*>(st->malloc(sizeof(JbtCCRunPair) * size_t(count + markers)));
    if (!runs) return report(st, JBT_ERR_NO_MEMORY);
    int32_t n = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (needs_marker(rr, k))
            runs[n++] = JbtCCRunPair{uint16_t(JBT_CC_ROW_MARK), static_cast<uint16_t>(rr[k].row)};
        runs[n++] = JbtCCRunPair{static_cast<uint16_t>(rr[k].start), static_cast<uint16_t>(rr[k].end)};
    }
    *out = runs;
    *out_count = n;
    return JBT_OK;
}

// Records one instance of a token: its position on the page, an entry in the position block and
// the runs for the matcher. The counts move only after the matcher has succeeded, so a failed
// component leaves no counted entry.
JbtResult add_lossless(JbtState* st, JbtLlCCData& ll, bool track, int32_t left, int32_t top,
                       int32_t w, int32_t h, const ReadRun* rr, int32_t count) {
    if (!ll.tokenizer || !ll.tokBlock || !ll.posBlock) return report(st, JBT_ERR_NULL_POINTER);
    // Both arrays grow before the runs are allocated, so a failure here has nothing to release and
    // nothing after the matcher call can fail.
    if (const JbtResult rc = grow_by_half(st, &ll.positions, ll.positionCount, &ll.positionCapacity))
        return rc;
    JbtPosBlock* pb = ll.posBlock;
    if (const JbtResult rc = grow_by_half(st, &pb->entries, pb->count, &pb->capacity)) return rc;
    int32_t markers = 0;
    for (int32_t k = 0; k < count; ++k) markers += needs_marker(rr, k);
    auto* runs = static_cast<JbtLlRun*>(st->malloc(sizeof(JbtLlRun) * size_t(count + markers)));
    if (!runs) return report(st, JBT_ERR_NO_MEMORY);
    int32_t n = 0;
    for (int32_t k = 0; k < count; ++k) {
        // A length of 0 tells a marker from a run, whose length is at least 1; the start field
        // then holds the row.
        if (needs_marker(rr, k)) runs[n++] = JbtLlRun{static_cast<uint16_t>(rr[k].row), 0};
        runs[n++] = JbtLlRun{static_cast<uint16_t>(rr[k].start),
                             static_cast<uint16_t>(rr[k].end - rr[k].start + 1)};
    }
    JbtPosEntry& pos = ll.positions[ll.positionCount];
    // The position names the bottom row: top 100 with height 20 is stored as 119.
    pos = JbtPosEntry{0, 0, static_cast<uint16_t>(left), static_cast<uint16_t>(top + h - 1)};
    const int32_t before = ll.tokBlock->count;
    // The datum is the index of the position block entry written below, so pb->count must not move
    // before the call.
    JbtCCTokenRuns token{runs, n, static_cast<int16_t>(w), static_cast<int16_t>(h), pb->count};
    // The matcher owns the runs from here on, whatever the result.
    if (const JbtResult rc = JbtCC_tokenAddCC(st, ll.tokenizer, ll.tokBlock, &token, &pos.token, nullptr))
        return rc;
    pb->entries[pb->count++] = JbtPosBlockEntry{ll.positionCount, ll.pageIndex};
    ll.positionCount++;
    ll.count++;
    // Only a component that added a slot to the token block counts as new memory.
    if (ll.tokBlock->count > before && track) ll.memoryEstimate += component_bytes(h, (w + 31) / 32);
    return JBT_OK;
}

// Sorts by size. With a lossless limit of 6, a 5 by 5 component is lossless and a 6 by 3 one is
// lossy, because that limit is exclusive. The largest sizes are inclusive, and passing either
// makes a box.
JbtResult standard_callback(JbtState* st, TclyCCData* d, int32_t fl, int32_t ft, int32_t w,
                            int32_t h, int64_t, int32_t run_count, const CCRun* runs) {
    const int32_t left = fl - kFrame, top = ft - kFrame;
    ReadRun* rr = nullptr;
    if (const JbtResult rc = reading_order(st, ReadBuffer{&d->scratch, &d->scratchCapacity}, runs,
                                           run_count, fl, ft, &rr))
        return rc;
    if (w < d->losslessLimit && h < d->losslessLimit && w <= d->largestWidth && h <= d->largestHeight)
        return add_lossless(st, d->ll, d->memoryLimit > 0, left, top, w, h, rr, run_count);
    JbtCCRecord* rec = nullptr;
    if (const JbtResult rc = new_record(st, d, left, top, w, h, &rec)) return rc;
    const JbtResult rc = (w > d->largestWidth || h > d->largestHeight)
                             ? standard_box(st, d, rec, rr, run_count)
                             : standard_lossy(st, d, rec, rr, run_count);
    // Both helpers take the record out of the lists and the registry before they fail, so it can
    // be freed here.
    if (rc) JbtCC_freeRecord(st, rec);
    return rc;
}

// Makes room for the lossless positions and for one more per lossy token or box: 3000 and 4000
// need 7000, more than the initial 5000. Only the capacity changes, not positionCount.
JbtResult size_positions(JbtState* st, TclyCCData* data) {
    JbtLlCCData& ll = data->ll;
    const int32_t need = std::max(data->count + ll.positionCount, 1);
    if (ll.positionCount == 0 && data->count == 0) {
        st->free(ll.positions);
        ll.positions = nullptr;
        ll.positionCapacity = 0;
    } else if (need > ll.positionCapacity) {
        void* p = st->realloc(ll.positions, sizeof(JbtPosEntry) * size_t(need));
        // The old array stays in ll, where tcly_ccDataFree releases it.
        if (!p) return report(st, JBT_ERR_NO_MEMORY);
        ll.positions = static_cast<JbtPosEntry*>(p);
        ll.positionCapacity = need;
    }
    return JBT_OK;
}

}  // namespace imgforge::jbt::pagean

namespace {

// Adapts the pixel-raster finder's callback to the component callback.
struct FinderCall {
    JbtState* st;
    TclyCCData* data;
    JbtCCCallback cb;
};

int finder_callback(IPWState*, void* client, int32_t x, int32_t y, int32_t w, int32_t h,
                    int64_t area, int32_t run_count, const CCRun* runs) {
    auto* f = static_cast<FinderCall*>(client);
    return f->cb(f->st, f->data, x, y, w, h, area, run_count, runs);
}

int32_t row_count(const PixrBody& b, int32_t y) {
    // y is a page row, so the frame rows are skipped, and the 4 bytes skip the frame columns on
    // the left.
    const auto* row = reinterpret_cast<const uint32_t*>(b.framedOrigin + int64_t(kFrame + y) * b.stride + 4);
    int32_t n = 0;
    const int32_t words = (b.width + 31) / 32;
    for (int32_t k = 0; k < words; ++k) {
        uint32_t v = row[k];
        // Drops bits past the page edge: at width 40 the last word keeps its top 8 bits. A width
        // that is a multiple of 32 must skip this, since a shift by 0 would clear the whole word.
        if (k == words - 1 && b.width % 32) v &= ~(0xFFFFFFFFu >> (b.width % 32));
        n += __builtin_popcount(v);
    }
    return n;
}

// A dark picture filling the page: one opened component on the sixteen-times reduced page
// whose box is the whole reduced page and whose runs cover more than half of it.
JbtResult halftone_test(IPWState* ipw, Pixr* page, int32_t res, bool* halftone) {
    *halftone = false;
    // The smallest component worth listing shrinks with the resolution. An unknown resolution of 0
    // counts as 300 or more.
    const int32_t min_w = (res == 0 || res >= 300) ? 99 : res >= 200 ? 66 : 33;
    const int32_t min_h = (res == 0 || res >= 300) ? 15 : res >= 200 ? 10 : 5;
    // A side under 16 pixels would leave nothing after the reduction, so such a page is not a
    // halftone.
    if (page->u.body.width < 16 || page->u.body.height < 16) return JBT_OK;
    PixrHold reduced(ipw);
    if (pixrReduceRankCascade(ipw, page, 4, 4, 4, 1, &reduced.p)) return JBT_ERR_RASTER_MESSAGE;
    for (int32_t n : {7, 8}) {
        Strel* e = nullptr;
        if (strelGetPredefined(ipw, n) || strelMgrLookup(ipw, n, &e)) return JBT_ERR_RASTER_MESSAGE;
        const IPErrorCode rc = pixrOpen(ipw, reduced.p, e, &reduced.p);
        // Released before rc is tested, so a failed opening does not keep the element held.
        strelMgrRelease(ipw, nullptr, n);
        if (rc) return JBT_ERR_RASTER_MESSAGE;
    }
    CCListRecord* list = nullptr;
    if (pixrGetComponents(ipw, reduced.p, min_w, min_h, 0, &list)) return JBT_ERR_RASTER_MESSAGE;
    const int32_t rw = reduced.p->u.body.width, rh = reduced.p->u.body.height;
    for (const CCListRecord* c = list; c; c = c->next) {
        // Finder coordinates include the frame, so a box that fills the page starts at kFrame, not
        // 0.
        if (c->x != kFrame || c->y != kFrame || c->width != rw || c->height != rh) continue;
        // On a reduced page of 100 by 140 the sum has to pass 7000.
        int64_t sum = 0;
        for (int32_t k = 0; k < c->runCount; ++k) sum += c->runs[k].end - c->runs[k].start;
        *halftone = sum > int64_t(rw) * rh / 2;
        break;
    }
    pixrFreeComponents(ipw, &list);
    return JBT_OK;
}

// The split row of a page over 500 rows; 1 when the search cannot be made.
int32_t split_row(IPWState* ipw, Pixr* page) {
    PixrHold reduced(ipw);
    if (pixrReduceRankCascade(ipw, page, 1, 1, 1, 0, &reduced.p)) return 1;
    const PixrBody& r = reduced.p->u.body;
    const int32_t rh = r.height;
    if (rh < 1) return 1;
    // A page whose first and last reduced rows are both at least nine tenths dark is not searched:
    // at a reduced width of 200 that means 180 pixels in each.
    const int32_t full = r.width * 9 / 10;
    if (row_count(r, 0) >= full && row_count(r, rh - 1) >= full) return 1;
    const int32_t m = rh / 2;
    int32_t best_row = -1, best = 0;
    auto consider = [&](int32_t y) {
        if (y < 0 || y >= rh) return;
        const int32_t c = row_count(r, y);
        // The comparison is strict, so among equally light rows the first one visited wins.
        if (best_row < 0 || c < best) best_row = y, best = c;
    };
    // Visits rows from the middle outwards, which makes ties fall near the centre. With 10 rows
    // the order is 5, 4, then 3, 6 and so on to 0 and 9; the repeats change nothing.
    for (int32_t k = 0; m - k >= 0; ++k) {
        consider(m - k);
        consider(rh - 1 - m + k);
    }
    if (best_row < 0) return 1;
    const PixrBody& p = page->u.body;
    int32_t off = 0, least = 0;
    // One reduced row stands for 8 page rows, and the lightest of them is taken: reduced row 40
    // with offset 3 gives row 323.
    for (int32_t i = 0; i < 8; ++i) {
        const int32_t c = row_count(p, 8 * best_row + i);
        if (i == 0 || c < least) off = i, least = c;
    }
    return 8 * best_row + off;
}

// Measures the skew on a turned copy, so the page that is searched later keeps its orientation. A
// failed turn is an error, but a failed or doubtful estimate just gives 0.
JbtResult skew_of(IPWState* ipw, Pixr* page, const JbtOrientRequest* o, float* skew) {
    *skew = 0.0f;
    PixrHold turned(ipw);
    IPErrorCode rc = 0;
    switch (o->code) {
        case 1: rc = pixrRotate180(ipw, page, &turned.p); break;
        case 2: rc = pixrRotate270(ipw, page, &turned.p); break;
        case 3: rc = pixrRotate90(ipw, page, &turned.p); break;
        default: rc = pixrCopy(ipw, page, &turned.p); break;
    }
    if (rc) return JBT_ERR_RASTER_MESSAGE;
    int32_t confidence = 0;
    float angle = 0.0f;
    if (iw_estimateSkew(ipw, turned.p, o->factor, &confidence, &angle) == 0 && confidence >= 6 &&
        std::fabs(angle) <= kMaxSkew)
        *skew = angle;
    return JBT_OK;
}

}  // namespace

namespace {

// A token or position block with room for capacity entries.
template <class Block, class Entry>
JbtResult new_block(JbtState* st, int32_t capacity, Entry* Block::*array, Block** out) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!out) return report(st, JBT_ERR_NULL_POINTER);
    auto* b = static_cast<Block*>(st->calloc(1, sizeof(Block)));
    if (!b) return report(st, JBT_ERR_NO_MEMORY);
    // A capacity of zero or less gives a valid block with no array yet.
    if (capacity > 0) {
        b->*array = static_cast<Entry*>(st->calloc(size_t(capacity), sizeof(Entry)));
        if (!(b->*array)) {
            // The block goes too, so the caller never gets one that claims to be ready without its
            // array.
            st->free(b);
            return report(st, JBT_ERR_NO_MEMORY);
        }
        b->capacity = capacity;
    }
    *out = b;
    return JBT_OK;
}

}  // namespace

JbtResult JbtCC_initTokBlock(JbtState* st, int32_t capacity, JbtTokBlock** out) {
    return new_block(st, capacity, &JbtTokBlock::slots, out);
}

JbtResult JbtCC_initPosBlock(JbtState* st, int32_t capacity, JbtPosBlock** out) {
    return new_block(st, capacity, &JbtPosBlock::entries, out);
}

// Frees the slot array and the block, but nothing that the slot values refer to.
JbtResult JbtCC_cleanupTokBlock(JbtState* st, JbtTokBlock* block) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!block) return JBT_OK;
    st->free(block->slots);
    st->free(block);
    return JBT_OK;
}

JbtResult JbtCC_cleanupPosBlock(JbtState* st, JbtPosBlock* block) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!block) return JBT_OK;
    st->free(block->entries);
    st->free(block);
    return JBT_OK;
}

// Finds the class of a component and returns that class's slot value. It offers the next free
// class number, and the matcher answers with it for a new shape or with an earlier number for a
// known one. With 12 classes, an answer of 12 raises the count to 13, while 4 leaves it and
// returns slots[4].
JbtResult JbtCC_tokenAddCC(JbtState* st, JbtLlTokMatcher* tok, JbtTokBlock* block,
                           JbtCCTokenRuns* token, uintptr_t* slot, int32_t* classId) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!tok || !block || !token || !slot) return report(st, JBT_ERR_NULL_POINTER);
    *slot = 0;
    if (const JbtResult rc = grow_by_half(st, &block->slots, block->count, &block->capacity)) {
        // The matcher has not seen the runs yet and add_lossless has given them up, so they are
        // freed here.
        st->free(token->runs);
        return rc;
    }
    const int32_t proposed = block->count;
    block->slots[proposed] = 0;
    JbtLlToken t{token->runs, token->runCount, token->width, token->height, token->datum};
    int32_t answered = -1;
    if (const JbtResult rc = JbtLlAddToken(tok, &t, proposed, &answered)) return rc;
    if (answered == proposed) block->count++;
    // Checked after the count has moved, so a new class passes and any other number outside the
    // block is an error.
    if (answered < 0 || answered >= block->count) return report(st, JBT_ERR_ASSERT);
    *slot = block->slots[answered];
    if (classId) *classId = answered;
    return JBT_OK;
}

// The tokenizers, blocks and registry are borrowed: tcly_ccDataFree does not free them, and they
// must live as long as the data.
JbtResult tcly_ccDataInit(JbtState* st, TclyCCData** out, int32_t page, int32_t width,
                          int32_t height, int32_t xres, int32_t yres, uint8_t by_page,
                          const JbtMatchOptions* options, JbtLlTokMatcher* tokenizer,
                          JbtTokBlock* tok_block, JbtPosBlock* pos_block, int32_t page_index,
                          JbtTokTokenizer* lossy, JbtCCRegistry* registry, int32_t memory_limit) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!out) return report(st, JBT_ERR_NULL_POINTER);
    // Zeroed memory lets tcly_ccDataFree clean up after a failure at any later step.
    auto* d = static_cast<TclyCCData*>(st->calloc(1, sizeof(TclyCCData)));
    if (!d) return report(st, JBT_ERR_NO_MEMORY);
    d->state = st;
    d->page = page;
    d->xResolution = xres;
    d->yResolution = yres;
    // By page, a component may span a tenth of each side before it becomes a box: a width of 2480
    // gives 248. Otherwise the page size is the limit.
    d->largestWidth = by_page ? width / 10 : width;
    d->largestHeight = by_page ? height / 10 : height;
    d->losslessLimit = options ? options->losslessSizeLimit : 6;
    d->copyTokens = options && (options->flags & JBT_TOK_COPY) ? 1 : 0;
    d->memoryLimit = memory_limit;
    d->lossy = lossy;
    d->registry = registry;
    d->splitRow = 1;
    d->ll = JbtLlCCData{0, tokenizer, nullptr, 0, 0, st, tok_block, pos_block, page_index, 0};
    JbtResult rc = JbtAdt_liNew(&d->tokens, st);
    if (rc == JBT_OK) rc = JbtAdt_liNew(&d->boxes, st);
    if (rc == JBT_OK) {
        d->ll.positions = static_cast<JbtPosEntry*>(st->malloc(sizeof(JbtPosEntry) * kInitialPositions));
        if (d->ll.positions)
            d->ll.positionCapacity = kInitialPositions;
        else
            rc = JBT_ERR_NO_MEMORY;
    }
    if (rc) {
        tcly_ccDataFree(&d);
        return report(st, rc);
    }
    *out = d;
    return JBT_OK;
}

// Does not look at the lists or the registry, so the caller must unlink the record first unless
// those go as well.
void JbtCC_freeRecord(JbtState* st, JbtCCRecord* rec) {
    if (!rec) return;
    st->free(rec->bitmap);
    st->free(rec->runs);
    pool_delete(st, kRecordClass, rec);
}

// Frees the data and every record in its token list, then clears the caller's pointer.
void tcly_ccDataFree(TclyCCData** data) {
    if (!data || !*data) return;
    TclyCCData* d = *data;
    JbtState* st = d->state;
    if (d->tokens) {
        for (JbtAdtListNode* n = d->tokens->head; n; n = n->next) {
            auto* rec = static_cast<JbtCCRecord*>(n->data);
            if (d->registry)
                for (int32_t i = d->registry->count - 1; i >= 0; --i)
                    if (d->registry->records[i] == rec) {
                        // The registry can outlive this data, so its entry must not name a freed
                        // record. The slot remains, which keeps the other indices valid.
                        d->registry->records[i] = nullptr;
                        break;
                    }
            JbtCC_freeRecord(st, rec);
        }
        JbtAdt_liFree(d->tokens);
    }
    // Box records are in the token list too and were freed above, so only the list itself goes
    // here.
    if (d->boxes) JbtAdt_liFree(d->boxes);
    pagean::free_strip_finder(st, d);
    st->free(d->ll.positions);
    st->free(d->scratch);
    st->free(d);
    *data = nullptr;
}

// Turns a record from run form into a bitmap, undoing run_pairs.
JbtResult JbtCC_paintRecord(JbtState* st, JbtCCRecord* rec) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!rec) return report(st, JBT_ERR_NULL_POINTER);
    // A painted record is left as it is, so a second call cannot move top again.
    if (rec->bitmap || !rec->runs) return JBT_OK;
    auto* bits = static_cast<uint32_t*>(st->calloc(size_t(rec->height) * rec->wordsPerRow, 4));
    if (!bits) return report(st, JBT_ERR_NO_MEMORY);
    int32_t row = 0, prev_end = -2;
    for (int32_t k = 0; k < rec->runCount; ++k) {
        const JbtCCRunPair r = rec->runs[k];
        if (r.start == JBT_CC_ROW_MARK) {
            row = r.end;
            prev_end = 1 << 30;  // the next run stays on the named row
            continue;
        }
        // Without a marker, a run starting at or before the previous end plus one opens the next
        // row. After (mark,1) and (9,12), a run (3,4) falls on row 2, while (14,15) would stay on
        // row 1.
        if (prev_end != 1 << 30 && k > 0 && r.start <= prev_end + 1) ++row;
        // Runs outside the box would write past the bitmap. The record keeps its runs and its top
        // on this error.
        if (row >= rec->height || r.end >= rec->width || r.start > r.end) {
            st->free(bits);
            return report(st, JBT_ERR_ASSERT);
        }
        paint_span(bits + size_t(row) * rec->wordsPerRow, r.start, r.end);
        prev_end = r.end;
    }
    // The runs are given up only once the whole bitmap is painted.
    st->free(rec->runs);
    rec->runs = nullptr;
    rec->runCount = 0;
    rec->bitmap = bits;
    // Matches the bitmap form made by standard_box, where top names the bottom row.
    rec->top = rec->top + rec->height - 1;
    return JBT_OK;
}

// pixels must be a framed raster of height plus 64 rows, each bytes_per_row long. The lists are
// handed out only on success; components collected before an error stay in data for
// tcly_ccDataFree.
JbtResult getBoxesLossy(JbtState* st, const uint32_t* pixels, int32_t width, int32_t height,
                        int32_t bytes_per_row, int32_t min_size, uint8_t, const JbtOrientRequest* orient,
                        float* skew, JbtAdtList** halftones, JbtAdtList** blocks,
                        JbtCCCallback callback, TclyCCData* data) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!pixels || !data || !halftones || !blocks || !data->state || !st->ipwState)
        return report(st, JBT_ERR_NULL_POINTER);
    if (Jbt_getPoolSize(5) < 32) return JBT_ERR_ASSERT;
    if (width < 1 || height < 1) return report(st, JBT_ERR_BAD_PARAMETER);
    IPWState* ipw = st->ipwState;
    const int32_t xres = data->xResolution, yres = data->yResolution;

    // 1. The framed work copy of the page.
    PixrHold page(ipw);
    // The resolutions go in with the whole number in the upper 16 bits, so 300 becomes 19660800.
    if (pixrCreateSimple(ipw, width, height, 1, xres << 16, yres << 16, kFrame, &page.p))
        return report(st, JBT_ERR_NO_MEMORY);
    // The raster is copied in one block, which works only when both strides are equal.
    if (page.p->u.body.stride != bytes_per_row) return report(st, JBT_ERR_ASSERT);
    std::memcpy(page.p->u.body.framedOrigin, pixels, size_t(height + 2 * kFrame) * size_t(bytes_per_row));
    // The copy brought the caller's frame along, and stray bits there must not count as page
    // content.
    pixrSetFrameBits(ipw, page.p, 0);

    // 2. Halftone test.
    bool halftone = false;
    if (const JbtResult rc = halftone_test(ipw, page.p, std::max(xres, yres), &halftone))
        return report(st, rc);
    data->halftonePage = halftone ? 1 : 0;

    // 3. The halftone and block lists, handed out at the end.
    JbtAdtList* ht = nullptr;
    JbtAdtList* bl = nullptr;
    if (const JbtResult rc = JbtAdt_liNew(&ht, st)) return report(st, rc);
    if (const JbtResult rc = JbtAdt_liNew(&bl, st)) {
        JbtAdt_liFree(ht);
        return report(st, rc);
    }
    auto drop_lists = [&] {
        JbtAdt_liFree(ht);
        JbtAdt_liFree(bl);
    };

    // 4. Skew under an orientation request.
    if (skew) *skew = 0.0f;
    if (orient) {
        float angle = 0.0f;
        if (const JbtResult rc = skew_of(ipw, page.p, orient, &angle)) {
            drop_lists();
            return report(st, rc);
        }
        // The angle is only reported; the components below still come from the unturned page.
        if (skew) *skew = angle;
    }

    // 5. Split row.
    const int32_t split = (!orient && height > 500) ? split_row(ipw, page.p) : 1;
    data->splitRow = split;

    // 6, 7. The components of the rows above the split row, then of the rows from it down.
    FinderCall call{st, data, callback ? callback : pagean::standard_callback};
    const uint32_t* framed = reinterpret_cast<const uint32_t*>(page.p->u.body.framedOrigin);
    // A split at 1203 on 2400 rows gives rows 0 to 1202 and 1203 to 2399, and a component crossing
    // the line is found as two. A split of 1 makes the top row a part of its own. On a page of one
    // row the second part is empty and is skipped.
    const int32_t parts[2][2] = {{0, std::min(split, height)}, {std::min(split, height), height}};
    for (const auto& part : parts) {
        if (part[1] <= part[0]) continue;
        int cb = 0;
        const IPErrorCode rc = ccFindComponents(ipw, framed, bytes_per_row, kFrame, kFrame + part[0],
                                                width, part[1] - part[0], min_size, min_size, 1,
                                                &call, finder_callback, &cb);
        if (rc) {
            drop_lists();
            // 13 means the callback stopped the search, so its own result is returned as it is.
            if (rc == 13) return cb;
            return report(st, rc == 1 ? JBT_ERR_NO_MEMORY : JBT_ERR_RASTER_MESSAGE);
        }
    }

    // 8. The position array holds every instance of the page.
    if (const JbtResult rc = size_positions(st, data)) {
        drop_lists();
        return rc;
    }
    *halftones = ht;
    *blocks = bl;
    return JBT_OK;
}
