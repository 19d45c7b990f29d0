// The token document: sections of page records, the lossy tokenizer, filing pages with
// their memory estimate, ending, rolling back and cleaning sections.
#include "jbt_tcly.h"

#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"
#include "pixr.h"

namespace {

using namespace imgforge::jbt;

// Starting capacity of a section's page array. append_page then grows it by half each time: 15,
// 22, 33.
constexpr int32_t kPages = 15;

void say(const JbtState* st, uint8_t flag, const char* text) {
    if (flag) report_text(st, JBT_LEVEL_REPORT, text, JBT_OK);
}

// Stores a copy of page and serves both the lossy and the lossless page array. Growing can move
// the array, so a pointer to a filed record must not be kept across a call. When memory runs out,
// the array pointer, count and capacity keep their values.
template <class T>
JbtResult append_page(JbtState* st, T** pages, int32_t* count, int32_t* capacity, const T& page) {
    if (*count >= *capacity) {
        // The second term matters for capacities 0 and 1, where half rounds down to nothing: from
        // 1 the result is max(1, 2) = 2.
        const int32_t cap = std::max(*capacity + *capacity / 2, *capacity + 1);
        void* p = st->realloc(*pages, sizeof(T) * size_t(cap));
        if (!p) return report(st, JBT_ERR_NO_MEMORY);
        *pages = static_cast<T*>(p);
        *capacity = cap;
    }
    (*pages)[(*count)++] = page;
    return JBT_OK;
}

// The record a lossy member's word names.
JbtCCRecord* member_record(const TclyDoc* d, const void* member) {
    // With JBT_TOK_POSITIONS a member points to a JbtTokOutMember whose data field is the registry
    // index. Without it the pointer value itself is the index and must not be dereferenced.
    const int32_t word = (d->options && (d->options->flags & JBT_TOK_POSITIONS))
                             ? static_cast<const JbtTokOutMember*>(member)->data
                             : static_cast<int32_t>(reinterpret_cast<intptr_t>(member));
    // Null can also come from the lookup below, when forget_record has cleared the slot, so
    // callers have to test the result.
    if (word < 0 || word >= d->registry.count) return nullptr;
    return d->registry.records[word];
}

// Clears rec's registry slot. The search starts at *from and wraps round: a list's
// records were registered in list order, so freeing a list walks the registry once.
void forget_record(TclyDoc* d, const JbtCCRecord* rec, int32_t* from) {
    const int32_t n = d->registry.count;
    // k limits the search to one full round. With n = 5 and *from = 3 the slots are tried in the
    // order 3, 4, 0, 1, 2.
    for (int32_t k = 0, i = *from < n ? *from : 0; k < n; ++k, i = i + 1 < n ? i + 1 : 0)
        if (d->registry.records[i] == rec) {
            // The slot is emptied, not closed up: class members hold registry indices, and
            // shifting the later records would make those indices name the wrong ones.
            d->registry.records[i] = nullptr;
            *from = i + 1;
            return;
        }
}

void free_list_records(TclyDoc* d, JbtAdtList* list) {
    if (!list) return;
    int32_t from = 0;
    for (JbtAdtListNode* n = list->head; n; n = n->next) {
        auto* rec = static_cast<JbtCCRecord*>(n->data);
        // This comes before the free, so that member_record returns null for the slot and not a
        // pointer to released memory.
        forget_record(d, rec, &from);
        JbtCC_freeRecord(d->state, rec);
    }
    JbtAdt_liFree(list);
}

// Frees what a filed page owns.
void free_page(TclyDoc* d, TclyPageRecord* p) {
    JbtState* st = d->state;
    // Token records go through the registry as they are freed, so the registry array must still
    // exist here. The page record itself is not freed, because it lives in a section's array or
    // inside the document.
    free_list_records(d, p->tokens);
    if (p->boxes) JbtAdt_liFree(p->boxes);
    if (p->generic) {
        for (JbtAdtListNode* n = p->generic->head; n; n = n->next)
            JbtCC_freeRecord(st, static_cast<JbtCCRecord*>(n->data));
        JbtAdt_liFree(p->generic);
    }
    if (p->halftones) {
        for (JbtAdtListNode* n = p->halftones->head; n; n = n->next) {
            auto* box = static_cast<TclyHalftoneBox*>(n->data);
            if (!box) continue;
            if (box->raster && st->ipwState) pixrDestroy(st->ipwState, &box->raster);
            st->free(box);
        }
        JbtAdt_liFree(p->halftones);
    }
    if (p->blocks) {
        for (JbtAdtListNode* n = p->blocks->head; n; n = n->next) st->free(n->data);
        JbtAdt_liFree(p->blocks);
    }
    tcly_ccDataFree(&p->cc);
    // The lists are nulled so that a second call on the same record does not free them again.
    p->tokens = p->boxes = p->generic = p->halftones = p->blocks = nullptr;
    p->tokenCount = p->boxCount = 0;
}

void free_dictionaries(TclyDoc* d) {
    if (!d->dictionaries) return;
    for (JbtAdtListNode* n = d->dictionaries->head; n; n = n->next) {
        auto* e = static_cast<TclyDictEntry*>(n->data);
        if (!e) continue;
        // The count covers the lossless symbols at the front of the array, which own their
        // bitmaps. The lossy symbols behind them borrow their class's pixels. With 3 lossless and
        // 2 lossy symbols, bitmaps 0 to 2 are freed here and the other two go with their classes.
        for (int32_t i = 0; i < e->count; ++i) d->state->free(e->symbols[i].bitmap);
        d->state->free(e->symbols);
        d->state->free(e);
    }
    // The list object stays, since the next section files its dictionary in it; tcly_doc_end frees
    // it.
    JbtAdt_liClear(d->dictionaries);
}

JbtResult free_classes(TclyDoc* d, JbtAdtList* list) {
    if (!list) return JBT_OK;
    // Classes go back through the tokenizer that made them, so this has to run before JbtTokClose.
    // The last argument is 1 when the members are JbtTokOutMember records and 0 when they are bare
    // indices.
    if (d->lossy) return JbtTokFreeOutput(d->lossy, list, (d->options->flags & JBT_TOK_POSITIONS) ? 1 : 0);
    return JbtAdt_liFree(list);
}

// Drops every class not yet in a dictionary; such a class must have one member at most.
JbtResult drop_undictionaried(TclyDoc* d, JbtAdtList* list) {
    for (JbtAdtListNode* n = list->head; n;) {
        auto* c = static_cast<JbtTokOutClass*>(n->data);
        // The tag is a one-based position in the writer's export table, which leaves 0 to mean
        // that the class is in no dictionary.
        if (c->tag) {
            n = n->next;
            continue;
        }
        // tcly_out_sectionDict exports each untagged class that has two or more members, so
        // finding one here means the section was not written before it was cleaned.
        if (c->members && c->members->count > 1) return report(d->state, JBT_ERR_ASSERT);
        if (const JbtResult rc = JbtTokFreeOutClass(d->lossy, c)) return report(d->state, rc);
        JbtAdt_liRemAndNext(n, &n);
    }
    return JBT_OK;
}

// A 1-bit halftone raster as a painted token record (top holds its bottom row).
JbtResult halftone_record(TclyDoc* d, const TclyHalftoneBox& box, JbtCCRecord** out) {
    JbtState* st = d->state;
    const PixrBody* b = box.raster && box.raster->channelCount == 1 ? &box.raster->u.body : nullptr;
    // Width and height must fit the record's 16-bit fields. A frame of 0 or 32 pixels keeps the
    // first pixel on a word boundary, so rows can be copied without shifting bits.
    if (!b || b->depth != 1 || b->width < 1 || b->height < 1 || b->width > 0xFFFF ||
        b->height > 0xFFFF || (b->frame != 0 && b->frame != 32))
        return report(st, JBT_ERR_ASSERT);
    const int32_t w = b->width, h = b->height, wpr = (w + 31) / 32;
    JbtCCRecord* rec = nullptr;
    if (const JbtResult rc = pool_new(st, 6, &rec)) return rc == JBT_ERR_ASSERT ? rc : report(st, rc);
    rec->bitmap = static_cast<uint32_t*>(st->malloc(size_t(h) * size_t(wpr) * 4));
    if (!rec->bitmap) {
        pool_delete(st, 6, rec);
        return report(st, JBT_ERR_NO_MEMORY);
    }
    // Rows are word-aligned in the raster too; the frame is a whole word on each side.
    const uint32_t tail = w % 32 ? ~(0xFFFFFFFFu >> (w % 32)) : 0xFFFFFFFFu;
    for (int32_t y = 0; y < h; ++y) {
        uint32_t* row = rec->bitmap + size_t(y) * size_t(wpr);
        // Skips the frame's rows above the image and its bytes on the left: a frame of 32 means 32
        // rows down and 4 bytes in.
        std::memcpy(row, b->framedOrigin + int64_t(b->frame + y) * b->stride + b->frame / 8,
                    size_t(wpr) * 4);
        // Clears the bits past the right edge. For w = 40 a row has 2 words and the mask is
        // 0xFF000000, which keeps 8 pixels of the second word.
        row[wpr - 1] &= tail;
    }
    rec->width = static_cast<uint16_t>(w);
    rec->height = static_cast<uint16_t>(h);
    rec->wordsPerRow = static_cast<uint16_t>(wpr);
    rec->self = rec;
    rec->left = box.left;
    // The bottom row is inclusive: a box with top 10 and height 5 gets 14.
    rec->top = box.top + h - 1;
    rec->page = d->current.pageNumber;
    rec->isBox = 1;
    *out = rec;
    return JBT_OK;
}

// Turns every halftone box of the page into a token record of its token list.
JbtResult halftones_to_tokens(TclyDoc* d, TclyPageRecord* page) {
    // The pixels are copied, so the boxes keep their rasters and free_page still releases them. If
    // a box fails, the tokens already added stay in the page's list and are freed with it.
    for (JbtAdtListNode* n = page->halftones->head; n; n = n->next) {
        JbtCCRecord* rec = nullptr;
        if (const JbtResult rc = halftone_record(d, *static_cast<const TclyHalftoneBox*>(n->data), &rec))
            return rc;
        if (const JbtResult rc = JbtAdt_liAdd(page->tokens, rec, nullptr)) {
            // The list did not take the record, so nothing else would free it.
            JbtCC_freeRecord(d->state, rec);
            return report(d->state, rc);
        }
        page->tokenCount++;
        // Bitmap bytes plus a fixed 32 per record: 10 rows of 2 words add 10 * 2 * 4 + 32 = 112.
        if (d->memoryLimit > 0) page->memoryEstimate += int64_t(rec->height) * rec->wordsPerRow * 4 + 32;
    }
    return JBT_OK;
}

}  // namespace

JbtResult tcly_doc_init(JbtState* st, TclyDoc** out, uint8_t analysis, uint8_t halftone_regions,
                        int32_t min_size, int32_t res_override, uint8_t by_page,
                        const JbtMatchOptions* options, uint8_t reserved, intptr_t, intptr_t,
                        int32_t memory_limit, uint8_t report_flag) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!out || !options) return report(st, JBT_ERR_NULL_POINTER);
    // Component records are drawn from pool 6, so its object size is checked before anything is
    // allocated.
    if (Jbt_getPoolSize(6) < 44) return JBT_ERR_ASSERT;
    auto* d = static_cast<TclyDoc*>(st->calloc(1, sizeof(TclyDoc)));
    if (!d) return report(st, JBT_ERR_NO_MEMORY);
    d->state = st;
    // The pointer is kept, not a copy, so the options must outlive the document.
    d->options = options;
    d->analysis = analysis;
    d->halftoneRegions = halftone_regions;
    d->tokenSizeByPage = by_page;
    d->minSize = min_size;
    d->resolutionOverride = res_override;
    d->reserved = reserved;
    d->memoryLimit = memory_limit;
    // An index of -1 marks a page that is not filed, whose lists the document must free itself.
    // The 0 left by calloc would read as the first filed page.
    d->current.index = -1;
    if (const JbtResult rc = JbtAdt_liNew(&d->dictionaries, st)) {
        st->free(d);
        return report(st, rc);
    }
    say(st, report_flag, "starting document");
    *out = d;
    return JBT_OK;
}

JbtResult tcly_doc_startSection(TclyDoc* d, TclySection* prev, int32_t first_page, uint8_t report_flag) {
    if (!d) return JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    if (prev) {
        // Cleaning works on the section the document holds now, so it has to come before prev is
        // installed. The tokenizer and the page array then carry on without a new allocation.
        if (const JbtResult rc = tcly_doc_cleanSection(d, report_flag)) return rc;
        prev->firstPage = first_page;
        d->section = prev;
        return JBT_OK;
    }
    // A live tokenizer means a section was already started. Initialising another would overwrite
    // the pointer and lose the tokenizer's classes.
    if (d->lossy)
        return report_text(st, JBT_ERR_INTERNAL, "Need a previous section to restart the tokenizer.",
                           JBT_ERR_INTERNAL);
    if (const JbtResult rc = JbtTokInit(d->options, &d->lossy)) return report(st, rc);
    auto* s = static_cast<TclySection*>(st->calloc(1, sizeof(TclySection)));
    if (!s) return report(st, JBT_ERR_NO_MEMORY);
    s->pages = static_cast<TclyPageRecord*>(st->calloc(kPages, sizeof(TclyPageRecord)));
    JbtResult rc = s->pages ? JbtAdt_liNew(&s->classes, st) : JBT_ERR_NO_MEMORY;
    if (rc) {
        st->free(s->pages);
        st->free(s);
        return report(st, rc);
    }
    s->pageCapacity = kPages;
    s->firstPage = first_page;
    d->section = s;
    return JBT_OK;
}

JbtResult tcly_startPage(TclyDoc* d, JbtTdc* tdc, int32_t page, int32_t width, int32_t height,
                         int32_t xres, int32_t yres) {
    if (!d || !tdc || !tdc->section || !d->section) return d ? report(d->state, JBT_ERR_NULL_POINTER) : JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    // A page that was not filed still owns its lists.
    if (d->current.index < 0) free_page(d, &d->current);
    // For a filed page, current is a shallow copy whose lists belong to the section's record, so
    // overwriting it loses nothing.
    d->current = TclyPageRecord{};
    d->current.pageNumber = page;
    d->current.index = -1;
    d->current.width = width, d->current.height = height;
    d->current.xResolution = xres, d->current.yResolution = yres;
    d->current.splitRow = 1;
    tdc->current = JbtTdcPageRecord{};
    tdc->current.pageNumber = page;
    tdc->current.index = -1;
    tdc->current.width = width, tdc->current.height = height;
    tdc->current.xResolution = xres, tdc->current.yResolution = yres;
    JbtTdcSection* ts = tdc->section;
    // ts->pageCount is the index this page will get if tcly_endPage files it, so one page has to
    // be ended before the next is started.
    return tcly_ccDataInit(st, &d->current.cc, page, width, height, xres, yres, d->tokenSizeByPage,
                           d->options, tdc->tokenizer, ts->tokBlock, ts->posBlock, ts->pageCount,
                           d->lossy, &d->registry, d->memoryLimit);
}

JbtResult tcly_endPage(TclyDoc* d, JbtTdc* tdc, uint8_t store, intptr_t) {
    if (!d || !tdc || !d->current.cc) return d ? report(d->state, JBT_ERR_NULL_POINTER) : JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    TclyPageRecord& cur = d->current;
    TclyCCData* cc = cur.cc;
    // 1. The component data gives up its lists and arrays.
    cur.halftonePage = cc->halftonePage;
    cur.memoryEstimate = cc->memoryEstimate;
    cur.memoryEstimate2 = cc->memoryEstimate2;
    // Nulling the source hands the list over; otherwise tcly_ccDataFree below would still find it
    // in the component data. The same holds for the boxes and positions.
    cur.tokens = cc->tokens, cc->tokens = nullptr;
    cur.tokenCount = cc->count;
    cur.boxes = cc->boxes, cc->boxes = nullptr;
    cur.boxCount = cc->boxCount;
    cur.splitRow = cc->splitRow;
    tdc->current.positions = cc->ll.positions, cc->ll.positions = nullptr;
    tdc->current.positionCount = cc->ll.positionCount;
    tdc->current.memoryEstimate = cc->ll.memoryEstimate;
    tcly_ccDataFree(&cur.cc);
    // 2. Resolution override.
    if (d->resolutionOverride != -1) cur.xResolution = cur.yResolution = d->resolutionOverride;
    // 3.
    if (!cur.tokens || cur.tokenCount != cur.tokens->count) return report(st, JBT_ERR_ASSERT);
    // 4. Single-use symbols: the boxes, and the halftone boxes where they become tokens.
    // With halftone regions they are coded as halftone regions of their stripe instead,
    // and counting them here would leave the page dictionary short of its count.
    cur.singleUse += cur.boxCount;
    if (store && d->halftoneRegions != 1 && cur.halftones && cur.halftones->count > 0) {
        if (const JbtResult rc = halftones_to_tokens(d, &cur)) return rc;
        // tcly_out_page compares singleUse with the number of symbols it had to make for the page
        // and fails on a difference, so the tokens made from boxes must be counted.
        cur.singleUse += cur.halftones->count;
    }
    // 5. File both records.
    TclySection* s = d->section;
    JbtTdcSection* ts = tdc->section;
    if (store) {
        if (!s || !ts) return report(st, JBT_ERR_NULL_POINTER);
        // The index is set before the copy so that the filed record carries it too. On failure it
        // returns to -1, and the document owns the lists again.
        cur.index = s->pageCount;
        if (const JbtResult rc = append_page(st, &s->pages, &s->pageCount, &s->pageCapacity, cur)) {
            cur.index = -1;
            return rc;
        }
        tdc->current.index = ts->pageCount;
        if (const JbtResult rc = append_page(st, &ts->pages, &ts->pageCount, &ts->pageCapacity, tdc->current)) {
            // Both sections must hold the same pages at the same indices, because tcly_out_page
            // reads them with one cursor. The lossy record is therefore withdrawn when the
            // lossless one cannot be filed.
            s->pageCount--;
            cur.index = -1;
            return rc;
        }
    }
    // 7. Dictionary memory.
    if (d->memoryLimit > 0 && s && ts) {
        // The second estimates count in this test but are not added to the running sums. With a
        // limit of 1000, a lossy sum of 600 and a page of 200 + 150, the total is 950 and the sum
        // becomes 800. Another page of 200 then reaches 1000, which is over, as the total must
        // stay below the limit.
        const int64_t total = s->memoryEstimate + cur.memoryEstimate + cur.memoryEstimate2 +
                              ts->memoryEstimate + tdc->current.memoryEstimate + tdc->current.memoryEstimate2;
        if (total < d->memoryLimit) {
            s->memoryEstimate += cur.memoryEstimate;
            ts->memoryEstimate += tdc->current.memoryEstimate;
            s->overLimit = 0;
        } else {
            // The page stays filed and the sums stay as they were. tcly_doc_cleanSection reads
            // this flag.
            s->overLimit = 1;
            // A rollback needs at least two pages, so a section whose sole page is too large has
            // nothing to fall back on.
            if (s->pageCount == 1 && s->final)
                return report_text(st, -1, "Dicionary Memory limit is too small", -1);
        }
    }
    return JBT_OK;
}

JbtResult tcly_doc_addMonoPage(const uint32_t* pixels, TclyDoc* d, JbtTdc* tdc, int32_t width,
                               int32_t height, int32_t bpr, int32_t xres, int32_t yres, int32_t page,
                               uint8_t store, intptr_t ignored) {
    if (!d) return JBT_ERR_NULL_POINTER;
    if (const JbtResult rc = tcly_startPage(d, tdc, page, width, height, xres, yres)) return rc;
    // Fills the component data, halftones and blocks of the page just started. After an error the
    // page stays in current with index -1, and the next tcly_startPage or tcly_doc_end frees it.
    if (const JbtResult rc = getBoxesLossy(d->state, pixels, width, height, bpr, d->minSize,
                                           d->halftoneRegions, d->orient, &d->current.skew,
                                           &d->current.halftones, &d->current.blocks, nullptr,
                                           d->current.cc))
        return rc;
    return tcly_endPage(d, tdc, store, ignored);
}

JbtResult tcly_doc_endSection(TclyDoc* d, TclySection** out, uint8_t final, uint8_t report_flag) {
    if (!d || !out) return d ? report(d->state, JBT_ERR_NULL_POINTER) : JBT_ERR_NULL_POINTER;
    TclySection* s = d->section;
    if (!s || !d->lossy) return report(d->state, JBT_ERR_NULL_POINTER);
    // The previous output is released first because JbtTokFinal writes a new list into the same
    // field. The pages stay until the section is cleaned, as the writer still needs them.
    free_classes(d, s->classes);
    s->classes = nullptr;
    s->final = final;
    if (const JbtResult rc = JbtTokFinal(d->lossy, &s->classes)) return report(d->state, rc);
    say(d->state, report_flag, "Section closed.");
    *out = s;
    return JBT_OK;
}

JbtResult tcly_doc_endSectionRollBack(TclyDoc* d, TclySection** out, uint8_t report_flag) {
    if (!d || !out) return d ? report(d->state, JBT_ERR_NULL_POINTER) : JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    TclySection* s = d->section;
    if (!s || !d->lossy) return report(st, JBT_ERR_NULL_POINTER);
    // The last page is taken out, and at least one must remain to be written.
    if (s->pageCount < 2) return report(st, JBT_ERR_ASSERT);
    free_classes(d, s->classes);
    s->classes = nullptr;
    if (const JbtResult rc = JbtTokPartial(d->lossy, &s->classes)) return report(st, rc);
    TclyPageRecord& last = s->pages[s->pageCount - 1];
    const bool entries = (d->options->flags & JBT_TOK_POSITIONS) != 0;
    for (JbtAdtListNode* n = s->classes->head; n;) {
        auto* c = static_cast<JbtTokOutClass*>(n->data);
        for (JbtAdtListNode* m = c->members->head; m;) {
            const JbtCCRecord* rec = member_record(d, m->data);
            // Members are matched by page number, not by index, so the numbers within a section
            // must differ. This loop reads the records and must therefore run before free_page
            // releases them.
            if (rec && rec->page == last.pageNumber) {
                // Without position entries the datum is an index stored in a pointer, and there is
                // nothing to free.
                if (entries) st->free(m->data);
                JbtAdt_liRemAndNext(m, &m);
            } else {
                m = m->next;
            }
        }
        // A class that lost all its members goes. One left with a single member stays and, if
        // untagged, becomes a single-use symbol of its page.
        if (c->members->count == 0) {
            JbtTokFreeOutClass(d->lossy, c);
            JbtAdt_liRemAndNext(n, &n);
        } else {
            n = n->next;
        }
    }
    // Marks the section final, so that cleaning it starts a new tokenizer and drops the
    // dictionaries.
    s->final = 1;
    s->memoryEstimate = 0;
    free_page(d, &last);
    s->pageCount--;
    // This copy shares its lists with the filed record. Its index is not negative, which keeps the
    // document from freeing them a second time.
    d->current = s->pages[s->pageCount - 1];
    say(st, report_flag, "Section closed.");
    *out = s;
    return JBT_OK;
}

JbtResult tcly_doc_cleanSection(TclyDoc* d, uint8_t) {
    if (!d) return JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    TclySection* s = d->section;
    if (!s || !d->lossy) return report(st, JBT_ERR_NULL_POINTER);
    // The steps below read the list's head, so a missing list is replaced by an empty one.
    if (!s->classes)
        if (const JbtResult rc = JbtAdt_liNew(&s->classes, st)) return report(st, rc);
    if (s->final) {
        if (s->overLimit) {
            if (const JbtResult rc = drop_undictionaried(d, s->classes)) return rc;
            const JbtResult rc = JbtTokResume(d->lossy, s->classes);
            // The list counts as handed to the tokenizer even if JbtTokResume fails, so it is not
            // freed here.
            s->classes = nullptr;
            if (rc) return report(st, rc);
            if (const JbtResult rc2 = JbtTokFinal(d->lossy, &s->classes)) return report(st, rc2);
        }
        // Needs the tokenizer that made the classes, hence before JbtTokClose.
        free_classes(d, s->classes);
        s->classes = nullptr;
        JbtTokClose(d->lossy);
        d->lossy = nullptr;
        if (const JbtResult rc = JbtTokInit(d->options, &d->lossy)) return report(st, rc);
        // Dictionaries go just when the section is final. Otherwise the classes kept for the next
        // section carry tags that lead to symbols stored in them.
        free_dictionaries(d);
        // In the other branch the estimate carries over, because the kept classes still take up
        // memory.
        s->memoryEstimate = 0;
    } else {
        if (const JbtResult rc = drop_undictionaried(d, s->classes)) return rc;
        // The classes in the dictionary stay matchable for the next section.
        const JbtResult rc = JbtTokResume(d->lossy, s->classes);
        s->classes = nullptr;
        if (rc) return report(st, rc);
    }
    // Must precede the reset of registry.count: forget_record searches that many slots and would
    // find none at 0.
    for (int32_t i = 0; i < s->pageCount; ++i) free_page(d, &s->pages[i]);
    s->pageCount = 0;
    s->losslessSymbols = 0;
    d->registry.count = 0;
    // current may be a copy of a page freed just above, so its pointers are dropped without
    // freeing.
    d->current = TclyPageRecord{};
    d->current.index = -1;
    if (const JbtResult rc = JbtAdt_liNew(&s->classes, st)) return report(st, rc);
    return JBT_OK;
}

JbtResult tcly_doc_end(TclyDoc* d, TclySection* section) {
    if (!d) return JBT_OK;
    JbtState* st = d->state;
    free_dictionaries(d);
    if (d->dictionaries) JbtAdt_liFree(d->dictionaries);
    if (d->current.index < 0) free_page(d, &d->current);
    // A section passed in takes precedence over the document's own.
    TclySection* s = section ? section : d->section;
    if (s) {
        free_classes(d, s->classes);
        for (int32_t i = 0; i < s->pageCount; ++i) free_page(d, &s->pages[i]);
        st->free(s->pages);
        st->free(s);
    }
    // Comes after free_classes, which still uses the tokenizer. The registry array goes later than
    // the pages for the same reason: freeing their tokens searches it.
    JbtTokClose(d->lossy);
    st->free(d->registry.records);
    st->free(d);
    return JBT_OK;
}
