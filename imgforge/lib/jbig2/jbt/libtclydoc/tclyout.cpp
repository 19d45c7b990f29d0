// The section dictionary and the page streams: which symbols go into the section's
// dictionary and which into a page's own, where each instance lies, and the segments of
// a page written in two stripes through the output operations.
#include "tclyout.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../jbt_internal.h"
#include "jbt_halftone.h"
#include "jbt_tcutil.h"
#include "pixr.h"
#include "pixr_rasterop.h"

namespace imgforge::jbt {

namespace {

constexpr const char* kBadType = "Invalid image compression type";

JbtResult bad_type(const JbtState* st) { return report_text(st, JBT_ERR_INTERNAL, kBadType, JBT_ERR_INTERNAL); }

// The component record a lossy member names (members are JbtTokOutMember records).
JbtCCRecord* member_record(const TclyDoc* doc, const void* member) {
    if (!member) return nullptr;
    const int32_t word = static_cast<const JbtTokOutMember*>(member)->data;
    if (word < 0 || word >= doc->registry.count) return nullptr;
    return doc->registry.records[word];
}

int32_t page_index(const TclySection* s, int32_t pageNumber) {
    for (int32_t i = 0; i < s->pageCount; ++i)
        if (s->pages[i].pageNumber == pageNumber) return i;
    return -1;
}

// The position entry a lossless member datum names, or null.
JbtPosEntry* member_position(JbtTdcSection* ts, intptr_t datum, int32_t* pageIndex) {
    if (!ts->posBlock || datum < 0 || datum >= ts->posBlock->count) return nullptr;
    const JbtPosBlockEntry& pe = ts->posBlock->entries[datum];
    if (pe.pageIndex < 0 || pe.pageIndex >= ts->pageCount) return nullptr;
    JbtTdcPageRecord& p = ts->pages[pe.pageIndex];
    if (pe.positionIndex < 0 || pe.positionIndex >= p.positionCount || !p.positions) return nullptr;
    if (pageIndex) *pageIndex = pe.pageIndex;
    return &p.positions[pe.positionIndex];
}

void free_page_symbols(JbtState* st, TclyPageSymbols* p) {
    if (!p->entries) return;
    for (int32_t k = 0; k < p->lossless; ++k) st->free(p->entries[k].bitmap);
    st->free(p->entries);
    *p = TclyPageSymbols{};
}

// A copy of a class's template that a record owns.
JbtResult copy_template(JbtState* st, const JbtTokOutClass* c, JbtCCRecord* rec) {
    const size_t words = size_t(c->height) * c->wordsPerRow;
    auto* bits = static_cast<uint32_t*>(st->malloc(std::max<size_t>(words, 1) * 4));
    if (!bits) return report(st, JBT_ERR_NO_MEMORY);
    if (words) std::memcpy(bits, c->pixels, words * 4);
    st->free(rec->bitmap);
    rec->bitmap = bits;
    return JBT_OK;
}

// A template placed where a member lies may hang past its page's edges; the page step
// would move such an instance inside the page, away from where the matcher aligned it,
// and draw a shifted glyph. The record takes the part of the template that lies on the
// page as its own bitmap instead (a single-use symbol), placed where it belongs. Sets
// *cropped when it did; leaves the record alone when the template lies on the page or
// wholly off it.
JbtResult crop_to_page(JbtState* st, const JbtTokOutClass* c, JbtCCRecord* rec, int32_t width, int32_t height,
                       bool* cropped) {
    *cropped = false;
    const int32_t left = rec->left, bottom = rec->top, top = bottom - c->height + 1;
    if (left >= 0 && top >= 0 && left + c->width <= width && bottom < height) return JBT_OK;
    const int32_t x0 = std::max(0, -left), y0 = std::max(0, -top);
    const int32_t x1 = std::min(c->width - 1, width - 1 - left), y1 = std::min(c->height - 1, height - 1 - top);
    if (x1 < x0 || y1 < y0) return JBT_OK;
    const int32_t w = x1 - x0 + 1, h = y1 - y0 + 1, wpr = (w + 31) / 32;
    auto* bits = static_cast<uint32_t*>(st->calloc(size_t(h) * size_t(wpr), 4));
    if (!bits) return report(st, JBT_ERR_NO_MEMORY);
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* src = c->pixels + size_t(y0 + y) * c->wordsPerRow;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t sx = x0 + x;
            if ((src[sx / 32] >> (31 - sx % 32)) & 1) bits[size_t(y) * size_t(wpr) + size_t(x / 32)] |= 0x80000000u >> (x % 32);
        }
    }
    st->free(rec->bitmap);
    rec->bitmap = bits;
    rec->width = uint16_t(w);
    rec->height = uint16_t(h);
    rec->wordsPerRow = uint16_t(wpr);
    rec->left = left + x0;
    rec->top = top + y1;
    rec->symbol = nullptr;
    *cropped = true;
    return JBT_OK;
}

JbtResult add_export(TclyOut* o, JbtSymbolEntry* e, int32_t* tag) {
    if (o->exportCount == o->exportCapacity) {
        const int32_t cap = std::max(16, o->exportCapacity * 2);
        void* p = o->state->realloc(o->exports, sizeof(JbtSymbolEntry*) * size_t(cap));
        if (!p) return report(o->state, JBT_ERR_NO_MEMORY);
        o->exports = static_cast<JbtSymbolEntry**>(p);
        o->exportCapacity = cap;
    }
    o->exports[o->exportCount++] = e;
    *tag = o->exportCount;
    return JBT_OK;
}

struct StateBlock {
    JbtState* st;
    void* p = nullptr;
    ~StateBlock() { st->free(p); }
};

// A region, like a symbol instance, belongs to the stripe of its bottom row: stripe 1
// ends on the split row.
int32_t stripe_of(int32_t bottom, int32_t split) { return bottom <= split ? 1 : 2; }

// The page a region segment belongs to: the writer's current page.
uint32_t current_page(const jb2TokOutput* w) { return w->singlePage ? 1u : uint32_t(w->pageCounter); }

// Region records (state malloc) and rasters made for one call of a writer; whatever the
// writer did not take is freed with the lists.
struct RegionLists {
    JbtState* st;
    JbtAdtList* regions = nullptr;
    JbtAdtList* rasters = nullptr;
    explicit RegionLists(JbtState* s) : st(s) {}
    ~RegionLists() {
        if (regions) {
            for (JbtAdtListNode* n = regions->head; n; n = n->next) st->free(n->data);
            JbtAdt_liFree(regions);
        }
        if (rasters) {
            for (JbtAdtListNode* n = rasters->head; n; n = n->next) {
                auto* r = static_cast<Pixr*>(n->data);
                pixrDestroy(st->ipwState, &r);
            }
            JbtAdt_liFree(rasters);
        }
    }
    RegionLists(const RegionLists&) = delete;
    RegionLists& operator=(const RegionLists&) = delete;
    JbtResult open() {
        if (const JbtResult rc = JbtAdt_liNew(&regions, st)) return report(st, rc);
        if (const JbtResult rc = JbtAdt_liNew(&rasters, st)) return report(st, rc);
        return JBT_OK;
    }
    // Takes both: the region record from the state's malloc, the raster from the library.
    JbtResult add(void* region, Pixr* raster) {
        if (const JbtResult rc = JbtAdt_liAdd(regions, region, nullptr)) {
            st->free(region);
            pixrDestroy(st->ipwState, &raster);
            return report(st, rc);
        }
        if (const JbtResult rc = JbtAdt_liAdd(rasters, raster, nullptr)) {
            pixrDestroy(st->ipwState, &raster);
            st->free(regions->tail->data);
            JbtAdt_liRem(regions->tail);
            return report(st, rc);
        }
        return JBT_OK;
    }
};

// The 1-bit body of a caller's raster with a size a segment can hold, or null.
const PixrBody* bilevel_body(const Pixr* r) {
    const PixrBody* b = r && r->channelCount == 1 ? &r->u.body : nullptr;
    if (!b || b->depth != 1 || b->width < 1 || b->height < 1 || b->width > 0xFFFF || b->height > 0xFFFF ||
        (b->frame != 0 && b->frame != 32) || !b->framedOrigin)
        return nullptr;
    return b;
}

// A generic region of stripe for slot 7: its record at (left, top) and a new raster of
// the bitmap's h rows of wpr words (first pixel in the most significant bit).
JbtResult add_generic(RegionLists& l, const uint32_t* bits, int32_t wpr, int32_t w, int32_t h, int32_t left,
                      int32_t top, int32_t stripe) {
    JbtState* st = l.st;
    Pixr* raster = nullptr;
    if (const IPErrorCode rc = pixrCreateSimple(st->ipwState, w, h, 1, 300 << 16, 300 << 16, 0, &raster))
        return report(st, rc == 1 ? JBT_ERR_NO_MEMORY : JBT_ERR_ASSERT);
    const PixrBody& b = raster->u.body;
    // Bits past the width stay clear: the coder reads whole words of every row.
    const uint32_t tail = w % 32 ? ~(0xFFFFFFFFu >> (w % 32)) : 0xFFFFFFFFu;
    for (int32_t y = 0; y < h; ++y) {
        unsigned char* row = b.framedOrigin + int64_t(y) * b.stride;
        std::memset(row, 0, size_t(b.stride));
        std::memcpy(row, bits + size_t(y) * size_t(wpr), size_t(wpr) * 4);
        uint32_t last;
        std::memcpy(&last, row + (wpr - 1) * 4, 4);
        last &= tail;
        std::memcpy(row + (wpr - 1) * 4, &last, 4);
    }
    auto* region = static_cast<jb2TokResidualRegion*>(st->calloc(1, sizeof(jb2TokResidualRegion)));
    if (!region) {
        pixrDestroy(st->ipwState, &raster);
        return report(st, JBT_ERR_NO_MEMORY);
    }
    region->left = left;
    region->top = top;
    region->width = w;
    region->height = h;
    region->stripeKey = stripe;
    return l.add(region, raster);
}

// One halftone box as a pattern dictionary and a halftone region: the box is reduced to
// a grey raster of one value per cell, then coded at its place on the page.
JbtResult code_halftone(TclyOut* o, const TclyHalftoneBox& box, int32_t cell, int32_t stripe) {
    JbtState* st = o->state;
    const PixrBody& b = box.raster->u.body;
    RegionLists l(st);
    if (const JbtResult rc = l.open()) return rc;
    auto* region = static_cast<JbtHalftoneRegion*>(st->malloc(sizeof(JbtHalftoneRegion)));
    if (!region) return report(st, JBT_ERR_NO_MEMORY);
    // Cut out of the box itself, then placed where the box lies on the page.
    *region = JbtHalftoneRegion{0, 0, b.width, b.height, 0, 0, cell, 0, stripe};
    if (const JbtResult rc = JbtAdt_liAdd(l.regions, region, nullptr)) {
        st->free(region);
        return report(st, rc);
    }
    if (const JbtResult rc = compressHalftoneToGray(st, box.raster, l.regions, cell, l.rasters)) return rc;
    region->x = box.left;
    region->y = box.top;
    return encodeHalftoneJBig2(l.regions, l.rasters, o->writer->enc, stripe, int32_t(current_page(o->writer)), st);
}

// Steps 8 and 11: the regions of one stripe that are not text. With halftone regions,
// every halftone box whose bottom row lies in the stripe becomes a pattern dictionary and
// a halftone region (a box smaller than one cell a generic region); then every entry of
// the generic-region list in the stripe is written through slot 7 and leaves the page.
JbtResult code_regions(TclyOut* o, const TclyDoc* doc, TclyPageRecord& p, int32_t stripe, int32_t split) {
    JbtState* st = o->state;
    const bool halftones = doc->halftoneRegions == 1 && p.halftones && p.halftones->count > 0;
    const bool generic = p.generic && p.generic->count > 0;
    if (!halftones && !generic) return JBT_OK;
    if (!st->ipwState) return report(st, JBT_ERR_NULL_POINTER);
    RegionLists l(st);
    if (const JbtResult rc = l.open()) return rc;
    // A region must start on the page: segments place it by unsigned offsets.
    auto on_page = [&](int32_t left, int32_t top) { return left >= 0 && top >= 0 && left < p.width && top < p.height; };
    for (JbtAdtListNode* n = halftones ? p.halftones->head : nullptr; n; n = n->next) {
        const auto* box = static_cast<const TclyHalftoneBox*>(n->data);
        const PixrBody* b = box ? bilevel_body(box->raster) : nullptr;
        if (!b || !on_page(box->left, box->top) || box->cellSize < 0 || box->cellSize > 16)
            return report(st, JBT_ERR_ASSERT);
        if (stripe_of(box->top + b->height - 1, split) != stripe) continue;
        const int32_t cell = box->cellSize ? box->cellSize : 4;
        if (b->width >= cell && b->height >= cell) {
            if (const JbtResult rc = code_halftone(o, *box, cell, stripe)) return rc;
            continue;
        }
        // Too small for one cell: a halftone region would hold no pixel of it.
        const int32_t wpr = (b->width + 31) / 32;
        std::vector<uint32_t> bits(size_t(wpr) * size_t(b->height));
        for (int32_t y = 0; y < b->height; ++y)
            std::memcpy(&bits[size_t(y) * size_t(wpr)], b->framedOrigin + int64_t(b->frame + y) * b->stride + b->frame / 8,
                        size_t(wpr) * 4);
        if (const JbtResult rc = add_generic(l, bits.data(), wpr, b->width, b->height, box->left, box->top, stripe))
            return rc;
    }
    // The page's entries go once their pair is in the lists; slot 7 then owns the copy.
    for (JbtAdtListNode* n = generic ? p.generic->head : nullptr; n;) {
        auto* rec = static_cast<JbtCCRecord*>(n->data);
        if (!rec || rec->width < 1 || rec->height < 1 || rec->wordsPerRow != (rec->width + 31) / 32)
            return report(st, JBT_ERR_ASSERT);
        if (const JbtResult rc = JbtCC_paintRecord(st, rec)) return rc;
        const int32_t top = rec->top - rec->height + 1;  // painted: the field holds the bottom row
        if (!rec->bitmap || !on_page(rec->left, top)) return report(st, JBT_ERR_ASSERT);
        if (stripe_of(rec->top, split) != stripe) {
            n = n->next;
            continue;
        }
        if (const JbtResult rc =
                add_generic(l, rec->bitmap, rec->wordsPerRow, rec->width, rec->height, rec->left, top, stripe))
            return rc;
        JbtCC_freeRecord(st, rec);
        JbtAdt_liRemAndNext(n, &n);
    }
    if (l.regions->count == 0) return JBT_OK;
    return o->ops->genericRegions(l.regions, 0, stripe, l.rasters, o->writer);
}

}  // namespace

void tcly_out_installOps(JbtApiOutputOps* ops, uint8_t* status) {
    *ops = JbtApiOutputOps{jb2_outOpen,        jb2_outClose,    jb2_outEndOfPage,
                           nullptr,            jb2_outTextRegion, jb2_outSectionDict,
                           jb2_outPageDict,    jb2_outResidualRegions, jb2_outReleaseDicts,
                           status};
}

JbtResult tcly_out_init(JbtState* st, TclyOut** out, intptr_t word, uint8_t singleUse,
                        int32_t writerMode, uint8_t pageAssociation1, uint8_t report_flag,
                        const JbtApiOutputOps* ops) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!out || !ops) return report(st, JBT_ERR_NULL_POINTER);
    auto* o = static_cast<TclyOut*>(st->calloc(1, sizeof(TclyOut)));
    if (!o) return report(st, JBT_ERR_NO_MEMORY);
    o->state = st;
    o->word = word;
    o->singleUse = singleUse;
    o->report = report_flag;
    o->ops = ops;
    if (const JbtResult rc = ops->open(nullptr, st, writerMode, nullptr, pageAssociation1, &o->writer,
                                       &o->openStatus)) {
        st->free(o);
        return rc;
    }
    *out = o;
    return JBT_OK;
}

void tcly_out_releaseDict(TclyOut* o) {
    if (!o || !o->dict) return;
    o->ops->release(o->dict, o->writer);
    o->dict = nullptr;
}

void tcly_out_freePages(TclyOut* o) {
    if (!o) return;
    for (int32_t i = 0; i < o->pageCount; ++i) free_page_symbols(o->state, &o->pages[i]);
    o->state->free(o->pages);
    o->pages = nullptr;
    o->pageCount = 0;
}

void tcly_out_forgetExports(TclyOut* o) {
    if (o) o->exportCount = 0;
}

JbtResult tcly_out_end(TclyOut* o) {
    if (!o) return JBT_OK;
    JbtState* st = o->state;
    // The writer's close frees it whatever the result.
    const JbtResult rc = o->ops->close(o->writer);
    o->writer = nullptr;
    // Without a writer the object is only freed.
    if (o->dict) st->free(o->dict);
    tcly_out_freePages(o);
    st->free(o->exports);
    st->free(o);
    return rc;
}

JbtResult tcly_losslessDict(JbtState* st, JbtAdtList* list, JbtTdcSection* ts,
                            JbtSymbolEntry** symbols, int32_t* losslessCount, uint8_t final,
                            int32_t lossyCount, const int32_t* extra, TclyPageSymbols* pages) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!ts || !symbols || !losslessCount || (!pages && ts->pageCount > 0)) return report(st, JBT_ERR_NULL_POINTER);
    *symbols = nullptr;
    *losslessCount = 0;
    const int32_t npages = ts->pageCount;
    std::vector<int32_t> singles(size_t(std::max(npages, 0)), 0);
    int32_t dict = 0;
    // 1. Count.
    for (JbtAdtListNode* n = list ? list->head : nullptr; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        if (!c) return report(st, JBT_ERR_ASSERT);
        if (!c->members || c->members->count == 0) continue;
        if (c->members->count == 1) {
            int32_t pi = -1;
            if (!member_position(ts, reinterpret_cast<intptr_t>(c->members->head->data), &pi))
                return report(st, JBT_ERR_ASSERT);
            ++singles[size_t(pi)];
        } else {
            ++dict;
        }
    }
    // 2, 3. The symbol array and the pages' single-use arrays.
    JbtSymbolEntry* syms = nullptr;
    auto fail = [&](JbtResult rc) {
        if (syms) {
            for (int32_t k = 0; k < dict; ++k) st->free(syms[k].bitmap);
            st->free(syms);
        }
        for (int32_t i = 0; i < npages; ++i) free_page_symbols(st, &pages[i]);
        return rc;
    };
    if (dict + lossyCount > 0) {
        syms = static_cast<JbtSymbolEntry*>(st->calloc(size_t(dict + lossyCount), sizeof(JbtSymbolEntry)));
        if (!syms) return report(st, JBT_ERR_NO_MEMORY);
    }
    for (int32_t i = 0; i < npages; ++i) {
        pages[i] = TclyPageSymbols{};
        const int32_t n = singles[size_t(i)] + (extra ? extra[i] : 0);
        if (n <= 0) continue;
        pages[i].entries = static_cast<JbtSymbolEntry*>(st->calloc(size_t(n), sizeof(JbtSymbolEntry)));
        if (!pages[i].entries) return fail(report(st, JBT_ERR_NO_MEMORY));
        pages[i].capacity = n;
    }
    // 4. Fill in list order.
    int32_t k = 0;
    for (JbtAdtListNode* n = list ? list->head : nullptr; n;) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        if (!c->members || c->members->count == 0) {
            n = n->next;
            continue;
        }
        const bool single = c->members->count == 1;
        JbtSymbolEntry* e = nullptr;
        if (single) {
            int32_t pi = -1;
            member_position(ts, reinterpret_cast<intptr_t>(c->members->head->data), &pi);
            TclyPageSymbols& ps = pages[pi];
            if (ps.lossless >= singles[size_t(pi)]) return fail(report(st, JBT_ERR_ASSERT));
            e = &ps.entries[ps.lossless++];
        } else {
            if (k >= dict || c->classId < 0 || c->classId >= ts->tokBlock->capacity)
                return fail(report(st, JBT_ERR_ASSERT));
            e = &syms[k++];
            ts->tokBlock->slots[c->classId] = reinterpret_cast<uintptr_t>(e);
        }
        *e = JbtSymbolEntry{nullptr, nullptr, c->members->count, uint16_t(c->width), uint16_t(c->height),
                            uint16_t((c->width + 31) / 32), 0};
        if (const JbtResult rc = RunsToUnframedBitmap(e, c->runs, c->runCount, c->height, e->wordsPerRow, 0, st))
            return fail(rc);
        for (JbtAdtListNode* m = c->members->head; m; m = m->next) {
            JbtPosEntry* pos = member_position(ts, reinterpret_cast<intptr_t>(m->data), nullptr);
            if (!pos) return fail(report(st, JBT_ERR_ASSERT));
            pos->token = reinterpret_cast<uintptr_t>(e);
        }
        JbtAdt_liFree(c->members);
        c->members = nullptr;
        if (final || single) {
            JbtLlTokFreeClass(c, st);
            JbtAdt_liRemAndNext(n, &n);
        } else {
            n = n->next;
        }
    }
    // 5. The kept classes take the lowest free indices.
    if (!final && list) {
        JbtTokBlock* tb = ts->tokBlock;
        std::vector<char> used(size_t(std::max(tb->capacity, 0)), 0);
        for (JbtAdtListNode* n = list->head; n; n = n->next) {
            auto* c = static_cast<JbtLlTokClass*>(n->data);
            if (!c || c->classId < 0 || c->classId >= tb->capacity || !tb->slots[c->classId])
                return fail(report(st, JBT_ERR_ASSERT));
            used[size_t(c->classId)] = 1;
        }
        int32_t next = 0;
        while (next < tb->capacity && used[size_t(next)]) ++next;
        for (JbtAdtListNode* n = list->head; n; n = n->next) {
            auto* c = static_cast<JbtLlTokClass*>(n->data);
            if (c->classId <= next) continue;
            tb->slots[next] = tb->slots[c->classId];
            tb->slots[c->classId] = 0;
            used[size_t(c->classId)] = 0;
            used[size_t(next)] = 1;
            c->classId = next;
            while (next < tb->capacity && used[size_t(next)]) ++next;
        }
    }
    *symbols = syms;
    *losslessCount = dict;
    return JBT_OK;
}

JbtResult tcly_out_sectionDict(TclyOut* o, TclyDoc* doc, JbtTdc* tdc, uint8_t final) {
    if (!o) return JBT_ERR_NULL_POINTER;
    JbtState* st = o->state;
    if (!doc || !tdc || !doc->section || !tdc->section) return report(st, JBT_ERR_NULL_POINTER);
    if (doc->orient) return bad_type(st);
    TclySection* s = doc->section;
    JbtTdcSection* ts = tdc->section;
    o->cursor = 0;
    tcly_out_freePages(o);
    if (s->pageCount != ts->pageCount) return report(st, JBT_ERR_ASSERT);
    // 2. Lossy classes: shared ones go into the dictionary, single ones into their page's.
    int32_t lossy = 0;
    for (JbtAdtListNode* n = s->classes ? s->classes->head : nullptr; n; n = n->next) {
        auto* c = static_cast<JbtTokOutClass*>(n->data);
        if (!c || !c->members) return report(st, JBT_ERR_ASSERT);
        if (c->tag) continue;
        if (c->members->count >= 2) {
            ++lossy;
        } else if (c->members->count == 1) {
            const JbtCCRecord* rec = member_record(doc, c->members->head->data);
            const int32_t pi = rec ? page_index(s, rec->page) : -1;
            if (pi < 0) return report(st, JBT_ERR_ASSERT);
            s->pages[pi].singleUse++;
        }
    }
    // 3. Each page has room for all its own components (copies of unexported symbols too).
    std::vector<int32_t> extra(size_t(s->pageCount));
    for (int32_t i = 0; i < s->pageCount; ++i) extra[size_t(i)] = std::max(s->pages[i].tokenCount, s->pages[i].singleUse);
    if (s->pageCount > 0) {
        o->pages = static_cast<TclyPageSymbols*>(st->calloc(size_t(s->pageCount), sizeof(TclyPageSymbols)));
        if (!o->pages) return report(st, JBT_ERR_NO_MEMORY);
        o->pageCount = s->pageCount;
    }
    JbtSymbolEntry* syms = nullptr;
    int32_t ll = 0;
    if (const JbtResult rc = tcly_losslessDict(st, ts->tokOutput, ts, &syms, &ll, final, lossy, extra.data(), o->pages))
        return rc;
    o->keptLossless = ts->tokOutput ? ts->tokOutput->count : 0;
    auto drop = [&](JbtResult rc) {
        if (syms) {
            for (int32_t k = 0; k < ll; ++k) st->free(syms[k].bitmap);
            st->free(syms);
        }
        return rc;
    };
    // 4. The lossy dictionary classes after the lossless symbols.
    int32_t filled = 0;
    const int32_t exportsBefore = o->exportCount;
    for (JbtAdtListNode* n = s->classes ? s->classes->head : nullptr; n; n = n->next) {
        auto* c = static_cast<JbtTokOutClass*>(n->data);
        if (c->tag || c->members->count < 2) continue;
        if (filled >= lossy) return drop(report(st, JBT_ERR_ASSERT));
        JbtSymbolEntry* e = &syms[ll + filled++];
        *e = JbtSymbolEntry{c->pixels, nullptr, c->members->count, c->width, c->height, c->wordsPerRow, 0};
        if (const JbtResult rc = add_export(o, e, &c->tag)) return drop(rc);
    }
    auto untag = [&](JbtResult rc) {
        for (JbtAdtListNode* n = s->classes ? s->classes->head : nullptr; n; n = n->next) {
            auto* c = static_cast<JbtTokOutClass*>(n->data);
            if (c->tag > exportsBefore) c->tag = 0;
        }
        o->exportCount = exportsBefore;
        return drop(rc);
    };
    if (filled != lossy) return untag(report(st, JBT_ERR_ASSERT));
    // 5, 7. Written and kept by the document.
    if (ll + lossy > 0) {
        auto* keep = static_cast<TclyDictEntry*>(st->malloc(sizeof(TclyDictEntry)));
        if (!keep) return untag(report(st, JBT_ERR_NO_MEMORY));
        *keep = TclyDictEntry{syms, ll};
        if (const JbtResult rc = JbtAdt_liAdd(doc->dictionaries, keep, nullptr)) {
            st->free(keep);
            return untag(report(st, rc));
        }
        // The document owns the array from here on.
        void* made = nullptr;
        if (const JbtResult rc = o->ops->sectionDict(syms, ll + lossy, o->dict, &made, nullptr, nullptr, o->writer))
            return rc;
        tcly_out_releaseDict(o);
        o->dict = made;
        s->losslessSymbols = ll;
    }
    // 8. Members take their class's template where the matcher aligned it.
    for (JbtAdtListNode* n = s->classes ? s->classes->head : nullptr; n; n = n->next) {
        auto* c = static_cast<JbtTokOutClass*>(n->data);
        JbtSymbolEntry* e = c->tag > 0 && c->tag <= o->exportCount ? o->exports[c->tag - 1] : nullptr;
        if (c->tag && !e) return report(st, JBT_ERR_ASSERT);
        for (JbtAdtListNode* m = c->members->head; m; m = m->next) {
            JbtCCRecord* rec = member_record(doc, m->data);
            if (!rec) return report(st, JBT_ERR_ASSERT);
            const auto* mem = static_cast<const JbtTokOutMember*>(m->data);
            rec->width = c->width;
            rec->height = c->height;
            rec->wordsPerRow = c->wordsPerRow;
            rec->left -= mem->dx;
            rec->top = rec->top + c->height - mem->dy - 1;  // the bottom row from here on
            const int32_t pi = page_index(s, rec->page);
            if (pi < 0) return report(st, JBT_ERR_ASSERT);
            bool cropped = false;
            if (const JbtResult rc = crop_to_page(st, c, rec, s->pages[pi].width, s->pages[pi].height, &cropped))
                return rc;
            if (cropped) {
                // counted among the page's single-use symbols unless its class already was
                if (c->tag || c->members->count >= 2) s->pages[pi].singleUse++;
                continue;
            }
            if (e) {
                rec->symbol = e;
                st->free(rec->bitmap);
                rec->bitmap = nullptr;
            } else if (const JbtResult rc = copy_template(st, c, rec)) {
                return rc;
            }
        }
    }
    return JBT_OK;
}

JbtResult tcly_out_page(TclyOut* o, TclyDoc* doc, JbtTdc* tdc) {
    if (!o) return JBT_ERR_NULL_POINTER;
    JbtState* st = o->state;
    if (!doc || !tdc || !doc->section || !tdc->section) return report(st, JBT_ERR_NULL_POINTER);
    TclySection* s = doc->section;
    JbtTdcSection* ts = tdc->section;
    const int32_t i = o->cursor;
    if (i < 0 || i >= s->pageCount || i >= ts->pageCount) return report(st, JBT_ERR_INTERNAL);
    TclyPageRecord& p = s->pages[i];
    const JbtTdcPageRecord& tp = ts->pages[i];
    TclyPageSymbols empty{};
    TclyPageSymbols& ps = i < o->pageCount ? o->pages[i] : empty;
    const JbtApiOutputOps& ops = *o->ops;
    // 1, 2.
    *ops.status = p.unsupported;
    if (doc->orient) return bad_type(st);
    if (const JbtResult rc = jb2_outPageInfo(p.width, p.height, p.xResolution, p.yResolution, o->writer, ops.status))
        return rc;
    // 3. The page-local dictionary: single-use symbols, then copies of unexported ones.
    int32_t fill = ps.lossless, added = 0;
    std::vector<std::pair<JbtSymbolEntry*, JbtSymbolEntry*>> copies;
    auto symbol_of = [&](const JbtCCRecord* rec) {
        auto* e = static_cast<JbtSymbolEntry*>(rec->symbol);
        for (const auto& c : copies)
            if (c.first == e) return c.second;
        return e;
    };
    for (JbtAdtListNode* n = p.tokens ? p.tokens->head : nullptr; n; n = n->next) {
        auto* rec = static_cast<JbtCCRecord*>(n->data);
        if (rec->runs)
            if (const JbtResult rc = JbtCC_paintRecord(st, rec)) return rc;
        auto* e = static_cast<JbtSymbolEntry*>(rec->symbol);
        if (!e) {
            if (!rec->bitmap || fill >= ps.capacity) return report(st, JBT_ERR_ASSERT);
            JbtSymbolEntry& ne = ps.entries[fill++];
            ne = JbtSymbolEntry{rec->bitmap, nullptr, o->singleUse ? 0 : 1, rec->width, rec->height,
                                rec->wordsPerRow, 0};
            rec->symbol = &ne;
            ++added;
        } else if (!e->exported && symbol_of(rec) == e) {
            if (fill >= ps.capacity) return report(st, JBT_ERR_ASSERT);
            JbtSymbolEntry& ne = ps.entries[fill++];
            ne = *e;
            ne.writerWord = nullptr;
            copies.emplace_back(e, &ne);
        }
    }
    if (added != p.singleUse) return report(st, JBT_ERR_ASSERT);
    if (fill > 0) {
        void* word = nullptr;
        if (const JbtResult rc = ops.pageDict(ps.entries, fill, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, &word, nullptr, nullptr, o->writer))
            return rc;
    }
    // 5. Instances: lossless positions, then the other components clipped to the page.
    const int32_t count = tp.positionCount + p.tokenCount;
    StateBlock hold{st};
    auto* inst = static_cast<jb2TokInstance*>(st->malloc(sizeof(jb2TokInstance) * size_t(std::max(count, 1))));
    if (!inst) return report(st, JBT_ERR_NO_MEMORY);
    hold.p = inst;
    int32_t k = 0;
    for (int32_t j = 0; j < tp.positionCount; ++j) {
        const JbtPosEntry& pos = tp.positions[j];
        if (!pos.token) return report(st, JBT_ERR_ASSERT);
        inst[k++] = jb2TokInstance{reinterpret_cast<JbtSymbolEntry*>(pos.token), nullptr, pos.left, pos.bottom};
    }
    for (JbtAdtListNode* n = p.tokens ? p.tokens->head : nullptr; n; n = n->next) {
        auto* rec = static_cast<JbtCCRecord*>(n->data);
        JbtSymbolEntry* e = rec->symbol ? symbol_of(rec) : nullptr;
        if (!e || k >= count) return report(st, JBT_ERR_ASSERT);
        int32_t left = rec->left, bottom = rec->top;
        if (left + e->width > p.width) left = p.width - e->width;
        if (left < 0) left = 0;
        if (bottom - e->height + 1 < 0) bottom = e->height - 1;
        if (bottom > p.height - 1) bottom = p.height - 1;
        inst[k++] = jb2TokInstance{e, rec, uint16_t(left), uint16_t(std::max(bottom, 0))};
    }
    if (k != count) return report(st, JBT_ERR_ASSERT);
    // 6.
    std::stable_sort(inst, inst + count,
                     [](const jb2TokInstance& a, const jb2TokInstance& b) { return a.bottom < b.bottom; });
    // 7. Stripe 1 holds the instances whose bottom row is at most the split row: split
    // row + 1 rows, so that one ending on the split row lies inside it.
    const int32_t split = std::clamp(p.splitRow, 0, std::max(p.height - 1, 0));
    const int32_t page = p.pageNumber + 1;
    int32_t first = 0;
    while (first < count && inst[first].bottom <= split) ++first;
    const int32_t zero = 0;
    if (const JbtResult rc = ops.textRegion(inst, first, p.width, std::min(split + 1, p.height), 0, 0, nullptr,
                                            page, 0, 0, o->writer, &zero))
        return rc;
    if (*ops.status) return bad_type(st);
    // 8.
    if (const JbtResult rc = code_regions(o, doc, p, 1, split)) return rc;
    // 9.
    if (const JbtResult rc = jb2_outEndOfStripe(split, page, o->writer)) return rc;
    // 10. Stripe 2 from the split row down.
    for (int32_t j = first; j < count; ++j) inst[j].bottom = uint16_t(inst[j].bottom - split);
    if (const JbtResult rc = ops.textRegion(inst + first, count - first, p.width, p.height - split, 0, 0, nullptr,
                                            page, 0, 1, o->writer, &split))
        return rc;
    // 11.
    if (const JbtResult rc = code_regions(o, doc, p, 2, split)) return rc;
    // 12. The last region released the page dictionary; what the page made goes.
    free_page_symbols(st, &ps);
    for (JbtAdtListNode* n = p.tokens ? p.tokens->head : nullptr; n; n = n->next) {
        auto* rec = static_cast<JbtCCRecord*>(n->data);
        st->free(rec->bitmap);
        rec->bitmap = nullptr;
        rec->symbol = nullptr;
    }
    // 13.
    if (const JbtResult rc = ops.endPage(o->writer)) return rc;
    o->cursor = i + 1;
    return JBT_OK;
}

}  // namespace imgforge::jbt
