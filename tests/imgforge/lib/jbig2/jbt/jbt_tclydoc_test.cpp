// The token documents: pages filed into sections, roll-back of the last page on both
// sides, the dictionary memory limit, cleaning and restarting after final and partial
// sections, the resolution override, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "jbt_tcly.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libtok-lossy/tok_internal.h"
#include "pixr.h"
#include "pixr_ops.h"

namespace {

using jbttest::StateFixture;

struct Page {
    int w, h;
    std::vector<uint32_t> words;  // framed
    int32_t stride;
};

// A page of glyph-like shapes: small dots (lossless tokens), letters repeated from a small
// alphabet (lossy tokens), and with `box` a block too large for a token.
Page make_page(JbtState* st, int w, int h, unsigned seed, bool box) {
    Page p{w, h, {}, 0};
    intptr_t size = 0;
    EXPECT_EQ(pixrComputeStride(st->ipwState, w, h, 1, 32, &p.stride, &size), 0);
    const int wpr = p.stride / 4;
    p.words.assign(size_t(wpr) * (h + 64), 0);
    auto set = [&](int x, int y) { p.words[size_t(y + 32) * wpr + (x + 32) / 32] |= 0x80000000u >> ((x + 32) % 32); };
    std::mt19937 rng(seed);
    for (int y = 4; y + 16 < h; y += 20)
        for (int x = 4; x + 16 < w; x += 16) {
            const unsigned kind = rng() % 4;
            if (kind == 0) {
                set(x, y);
                set(x + 1, y);
            } else {
                const int gw = 6 + int(kind) * 2, gh = 10;
                for (int j = 0; j < gh; ++j)
                    for (int i = 0; i < gw; ++i)
                        if ((i + j * int(kind)) % 5 != 0) set(x + i, y + j);
            }
        }
    if (box)
        for (int j = 0; j < h / 2; ++j)
            for (int i = 0; i < w / 2; ++i) set(w / 4 + i, j + 1);
    return p;
}

struct Docs {
    StateFixture f;
    JbtMatchOptions opt{};
    TclyDoc* doc = nullptr;
    JbtTdc* tdc = nullptr;
    TclySection* sec = nullptr;
    JbtTdcSection* tsec = nullptr;

    explicit Docs(int32_t memory_limit = 0, int32_t res_override = -1) {
        EXPECT_EQ(Jbt_initIPWState(f.st), 0);
        imgforge::jbt::tok_default_options(&opt, f.st);
        opt.flags = JBT_TOK_POSITIONS | JBT_TOK_RECENTRE;
        EXPECT_EQ(tcly_doc_init(f.st, &doc, 1, 1, 1, res_override, 1, &opt, 0, 0, 0, memory_limit, 1), 0);
        EXPECT_EQ(JbtTdc_initDoc(f.st, &tdc, 0, 1, 0, 1, 301, 0, nullptr, 0, 0, 0), 0);
    }
    ~Docs() { close(); }
    void close() {
        if (doc) tcly_doc_end(doc, nullptr);
        if (tdc) JbtTdc_endDoc(tdc);
        doc = nullptr;
        tdc = nullptr;
    }
    JbtResult start(bool again, int32_t first = 1) {
        if (const JbtResult rc = tcly_doc_startSection(doc, again ? sec : nullptr, first, 0)) return rc;
        if (const JbtResult rc = JbtTdc_startSection(tdc, again ? tsec : nullptr, 0)) return rc;
        sec = doc->section;
        tsec = tdc->section;
        return 0;
    }
    JbtResult add(const Page& p, int32_t number, int32_t res = 200) {
        return tcly_doc_addMonoPage(p.words.data(), doc, tdc, p.w, p.h, p.stride, res, res, number, 1, 0);
    }
    JbtResult end(bool final) {
        if (const JbtResult rc = tcly_doc_endSection(doc, &sec, final, 0)) return rc;
        return JbtTdc_endSection(tdc, &tsec, final, 0);
    }
    // What the dictionary build does with a section: the lossless classes are taken and
    // every lossy class of two or more members goes into the dictionary.
    void take_dictionary() {
        JbtAdtList* out = tsec->tokOutput;
        if (out) {
            for (JbtAdtListNode* n = out->head; n; n = n->next)
                JbtAdt_liFree(static_cast<JbtLlTokClass*>(n->data)->members);
            JbtLlTokFreeOutput(out, f.st);
            tsec->tokOutput = nullptr;
        }
        for (JbtAdtListNode* n = sec->classes->head; n; n = n->next) {
            auto* c = static_cast<JbtTokOutClass*>(n->data);
            if (c->members->count >= 2) c->tag = 1;
        }
    }
};

// The pages of the records behind the lossy members of every class.
std::multiset<const JbtCCRecord*> lossy_members(const Docs& d, std::set<int>* pages) {
    std::multiset<const JbtCCRecord*> out;
    for (JbtAdtListNode* n = d.sec->classes->head; n; n = n->next)
        for (JbtAdtListNode* m = static_cast<JbtTokOutClass*>(n->data)->members->head; m; m = m->next) {
            const int32_t word = static_cast<JbtTokOutMember*>(m->data)->data;
            const JbtCCRecord* r = d.doc->registry.records[word];
            out.insert(r);
            if (r) pages->insert(r->page);
        }
    return out;
}

TEST(JbtTokenDocument, RollBackRemovesTheLastPageOnBothSides) {
    Docs d;
    ASSERT_EQ(d.start(false), 0);
    const Page p1 = make_page(d.f.st, 400, 300, 1, false);
    const Page p2 = make_page(d.f.st, 400, 300, 2, true);
    ASSERT_EQ(d.add(p1, 1), 0);
    ASSERT_EQ(d.add(p2, 2), 0);
    ASSERT_EQ(d.sec->pageCount, 2);
    ASSERT_EQ(d.tsec->pageCount, 2);
    const int32_t p1_positions = d.tsec->pages[0].positionCount;
    ASSERT_GT(p1_positions, 0);

    ASSERT_EQ(tcly_doc_endSectionRollBack(d.doc, &d.sec, 1), 0);
    ASSERT_EQ(JbtTdc_endSectionRollBack(d.tdc, &d.tsec, 0), 0);
    EXPECT_EQ(d.sec->pageCount, 1);
    EXPECT_EQ(d.sec->final, 1);
    EXPECT_EQ(d.doc->current.pageNumber, 1);
    EXPECT_EQ(d.tdc->current.pageNumber, 1);
    EXPECT_NE(std::find(d.f.reports.lines.begin(), d.f.reports.lines.end(), "-3:Section closed."),
              d.f.reports.lines.end());

    // Lossy side: no member of page 2; every lossy token of page 1 in exactly one class.
    std::set<int> pages;
    const auto members = lossy_members(d, &pages);
    EXPECT_EQ(pages, (std::set<int>{1}));
    int lossy_tokens = 0;
    for (JbtAdtListNode* n = d.sec->pages[0].tokens->head; n; n = n->next) {
        auto* r = static_cast<JbtCCRecord*>(n->data);
        if (r->isBox) continue;
        ++lossy_tokens;
        EXPECT_EQ(members.count(r), 1u);
    }
    EXPECT_GT(lossy_tokens, 10);
    EXPECT_EQ(int(members.size()), lossy_tokens);

    // Lossless side: every position of page 1 in one class, none of page 2.
    std::map<int32_t, int> seen;
    for (JbtAdtListNode* n = d.tsec->tokOutput->head; n; n = n->next)
        for (JbtAdtListNode* m = static_cast<JbtLlTokClass*>(n->data)->members->head; m; m = m->next) {
            const JbtPosBlockEntry& e = d.tsec->posBlock->entries[reinterpret_cast<intptr_t>(m->data)];
            EXPECT_EQ(e.pageIndex, 0);
            seen[e.positionIndex]++;
        }
    EXPECT_EQ(int32_t(seen.size()), p1_positions);
    for (const auto& [index, count] : seen) EXPECT_EQ(count, 1) << index;

    // A section of one page cannot be rolled back.
    EXPECT_EQ(tcly_doc_endSectionRollBack(d.doc, &d.sec, 0), 10003);
    EXPECT_EQ(JbtTdc_endSectionRollBack(d.tdc, &d.tsec, 0), 10003);

    // The rolled-back section is restarted for the page that left it.
    d.take_dictionary();
    ASSERT_EQ(d.start(true, 2), 0);
    ASSERT_EQ(d.add(p2, 2), 0);
    EXPECT_EQ(d.sec->pageCount, 1);
    EXPECT_EQ(d.sec->firstPage, 2);
}

TEST(JbtTokenDocument, MemoryLimit) {
    Docs probe(INT32_MAX);
    ASSERT_EQ(probe.start(false), 0);
    const Page light = make_page(probe.f.st, 400, 300, 3, false);
    const Page heavy = make_page(probe.f.st, 400, 300, 4, true);
    ASSERT_EQ(probe.add(light, 1), 0);
    const int64_t light_bytes = probe.sec->memoryEstimate + probe.tsec->memoryEstimate;
    ASSERT_GT(light_bytes, 0);

    // The first page fits; the heavy second one passes the limit.
    Docs d(int32_t(light_bytes + 100));
    ASSERT_EQ(d.start(false), 0);
    ASSERT_EQ(d.add(light, 1), 0);
    EXPECT_EQ(d.sec->overLimit, 0);
    EXPECT_EQ(d.sec->memoryEstimate + d.tsec->memoryEstimate, light_bytes);
    ASSERT_EQ(d.add(heavy, 2), 0);
    EXPECT_EQ(d.sec->overLimit, 1);
    EXPECT_EQ(d.sec->memoryEstimate + d.tsec->memoryEstimate, light_bytes);  // not added
    // The caller rolls the page back and starts a section for it: alone it is still too
    // large.
    ASSERT_EQ(tcly_doc_endSectionRollBack(d.doc, &d.sec, 0), 0);
    ASSERT_EQ(JbtTdc_endSectionRollBack(d.tdc, &d.tsec, 0), 0);
    d.take_dictionary();
    ASSERT_EQ(d.start(true, 2), 0);
    EXPECT_EQ(d.add(heavy, 2), -1);
    EXPECT_NE(std::find(d.f.reports.lines.begin(), d.f.reports.lines.end(),
                        "-1:Dicionary Memory limit is too small"),
              d.f.reports.lines.end());
}

TEST(JbtTokenDocument, CleanAndRestartAfterFinalAndPartialSections) {
    Docs d(0, 300);
    const Page p1 = make_page(d.f.st, 300, 200, 5, false);
    const Page p2 = make_page(d.f.st, 300, 200, 6, false);
    ASSERT_EQ(d.start(false), 0);
    EXPECT_EQ(d.start(false), 12);  // a second start without the previous section
    EXPECT_EQ(d.f.reports.lines.back(), "12:Need a previous section to restart the tokenizer.");
    ASSERT_EQ(d.add(p1, 1, 150), 0);
    EXPECT_EQ(d.sec->pages[0].xResolution, 300);  // the override
    EXPECT_EQ(d.sec->pages[0].yResolution, 300);

    // Partial: the dictionary's classes stay matchable.
    ASSERT_EQ(d.end(false), 0);
    EXPECT_EQ(d.sec->final, 0);
    ASSERT_NE(d.tdc->tokenizer, nullptr);
    d.take_dictionary();
    int tagged = 0;
    for (JbtAdtListNode* n = d.sec->classes->head; n; n = n->next)
        tagged += static_cast<JbtTokOutClass*>(n->data)->tag != 0;
    ASSERT_GT(tagged, 0);
    ASSERT_EQ(d.start(true, 2), 0);
    int32_t classes = -1;
    ASSERT_EQ(JbtTokClassCount(d.doc->lossy, &classes), 0);
    EXPECT_EQ(classes, tagged);
    EXPECT_EQ(d.sec->pageCount, 0);
    ASSERT_EQ(d.add(p2, 2), 0);

    // A partial section whose single-member classes were never exported is refused.
    ASSERT_EQ(d.end(false), 0);
    ASSERT_EQ(d.end(true), 0);  // ends again, final
    EXPECT_EQ(d.tdc->tokenizer, nullptr);
    d.take_dictionary();
    ASSERT_EQ(d.start(true, 3), 0);
    ASSERT_EQ(JbtTokClassCount(d.doc->lossy, &classes), 0);
    EXPECT_EQ(classes, 0);  // a final section starts the tokenizer afresh
    ASSERT_EQ(d.add(p1, 3), 0);
    ASSERT_EQ(d.end(false), 0);
    // Classes of several members that did not reach a dictionary: a consistency failure.
    EXPECT_EQ(tcly_doc_cleanSection(d.doc, 0), 10003);
}

// A halftone box (37 x 5: its rows cross a word boundary) put on the page's list between
// the analysis and the end of the page.
JbtResult add_with_halftone(Docs& d, const Page& p, int32_t number, uint8_t store) {
    if (const JbtResult rc = tcly_startPage(d.doc, d.tdc, number, p.w, p.h, 200, 200)) return rc;
    TclyPageRecord& cur = d.doc->current;
    if (const JbtResult rc = getBoxesLossy(d.f.st, p.words.data(), p.w, p.h, p.stride, 1, 0, nullptr,
                                           &cur.skew, &cur.halftones, &cur.blocks, nullptr, cur.cc))
        return rc;
    auto* box = static_cast<TclyHalftoneBox*>(d.f.st->calloc(1, sizeof(TclyHalftoneBox)));
    EXPECT_EQ(pixrCreateSimple(d.f.st->ipwState, 37, 5, 1, 200 << 16, 200 << 16, 32, &box->raster), 0);
    const PixrBody& b = box->raster->u.body;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 37; ++x)
            if ((x + y) % 3 == 0 || x == 36)
                reinterpret_cast<uint32_t*>(b.framedOrigin + (y + 32) * b.stride)[(x + 32) / 32] |=
                    0x80000000u >> ((x + 32) % 32);
    pixrSetFrameBits(d.f.st->ipwState, box->raster, 1);  // the frame must not leak in
    box->left = 50;
    box->top = 60;
    EXPECT_EQ(JbtAdt_liAdd(cur.halftones, box, nullptr), 0);
    return tcly_endPage(d.doc, d.tdc, store, 0);
}

TEST(JbtTokenDocument, HalftoneBoxesBecomeTokensWithoutHalftoneRegions) {
    for (uint8_t regions : {0, 1}) {
        SCOPED_TRACE(int(regions));
        Docs d(INT32_MAX);
        d.doc->halftoneRegions = regions;
        ASSERT_EQ(d.start(false), 0);
        const Page p = make_page(d.f.st, 200, 120, 9, false);
        ASSERT_EQ(add_with_halftone(d, p, 1, 1), 0);
        const TclyPageRecord& page = d.sec->pages[0];
        EXPECT_EQ(page.tokenCount, page.tokens->count);
        // With halftone regions the box is no symbol of the page dictionary.
        EXPECT_EQ(page.singleUse, page.boxCount + (regions ? 0 : 1));
        const auto* last = static_cast<const JbtCCRecord*>(page.tokens->tail->data);
        if (regions) {
            EXPECT_NE(last->width, 37);
            continue;
        }
        ASSERT_EQ(last->width, 37);
        EXPECT_EQ(last->height, 5);
        EXPECT_EQ(last->left, 50);
        EXPECT_EQ(last->top, 64);  // its bottom row, as for a painted box
        EXPECT_EQ(last->page, 1);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 64; ++x) {
                const bool set = x < 37 && ((x + y) % 3 == 0 || x == 36);
                EXPECT_EQ((last->bitmap[y * 2 + x / 32] >> (31 - x % 32)) & 1, uint32_t(set)) << x << "," << y;
            }
        // Its bitmap counts in the page's estimate: 5 rows of 2 words plus 32.
        Docs without(INT32_MAX);
        ASSERT_EQ(without.start(false), 0);
        ASSERT_EQ(without.add(p, 1, 200), 0);
        EXPECT_EQ(page.memoryEstimate - without.sec->pages[0].memoryEstimate, 5 * 2 * 4 + 32);
    }
}

// A page fed in strips between tcly_startPage and tcly_endPage files what the whole-page
// analysis files (the page's row 0 is blank, so the split at row 1 cuts nothing).
TEST(JbtTokenDocument, StripFedPageFilesAsTheWholePage) {
    Docs whole(INT32_MAX), strips(INT32_MAX);
    ASSERT_EQ(whole.start(false), 0);
    ASSERT_EQ(strips.start(false), 0);
    const Page p = make_page(whole.f.st, 300, 200, 12, true);
    ASSERT_EQ(whole.add(p, 1), 0);
    ASSERT_EQ(tcly_startPage(strips.doc, strips.tdc, 1, p.w, p.h, 200, 200), 0);
    const int wpr = p.stride / 4;
    for (int y = 0; y < p.h; y += 30)
        ASSERT_EQ(tcly_encBufferInPage(strips.doc, p.words.data() + size_t(y + 32) * wpr, p.w,
                                       std::min(30, p.h - y), p.stride, 32, y + 30 >= p.h),
                  0);
    ASSERT_EQ(tcly_endPage(strips.doc, strips.tdc, 1, 0), 0);
    const TclyPageRecord &a = whole.sec->pages[0], &b = strips.sec->pages[0];
    EXPECT_EQ(b.tokenCount, a.tokenCount);
    EXPECT_EQ(b.boxCount, a.boxCount);
    EXPECT_EQ(b.memoryEstimate, a.memoryEstimate);
    EXPECT_EQ(strips.tsec->pages[0].positionCount, whole.tsec->pages[0].positionCount);
    EXPECT_EQ(strips.tsec->pages[0].memoryEstimate, whole.tsec->pages[0].memoryEstimate);
    EXPECT_EQ(strips.sec->memoryEstimate, whole.sec->memoryEstimate);
    EXPECT_GT(b.boxCount, 0);
}

TEST(JbtTokenDocument, ClassesToBeDeskewed) {
    Docs d;
    ASSERT_EQ(d.start(false), 0);
    for (int32_t page : {1, 2, 3}) ASSERT_EQ(d.add(make_page(d.f.st, 300, 200, 20 + unsigned(page), false), page), 0);
    ASSERT_EQ(d.end(false), 0);
    TclyDeskewResult r{d.doc, nullptr, nullptr, -1, d.f.st};
    // No page skewed: no length, nothing to deskew.
    ASSERT_EQ(countTokensToBeDeskewed(&r, d.sec), 0);
    EXPECT_EQ(r.minLength, 2147483647);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.lengths[i] + r.deskewCounts[i], 0);
    d.f.st->free(r.lengths);
    d.f.st->free(r.deskewCounts);

    // Lengths 10 and 40 pixels (|2 / sin| truncated); page 2 stays straight.
    d.sec->pages[0].skew = 0.2f;
    d.sec->pages[2].skew = -0.05f;
    ASSERT_EQ(countTokensToBeDeskewed(&r, d.sec), 0);
    EXPECT_EQ(r.lengths[0], 10);
    EXPECT_EQ(r.lengths[1], 0);
    EXPECT_EQ(r.lengths[2], 40);  // longer than every class: page 3 counts none
    EXPECT_EQ(r.minLength, 10);
    // Page 1 counts each shared class more than 10 pixels wide or high with a member there
    // (its letters are 8 to 12 wide, 10 high); the others count none.
    std::set<const JbtTokOutClass*> expect;
    for (JbtAdtListNode* n = d.sec->classes->head; n; n = n->next) {
        auto* c = static_cast<JbtTokOutClass*>(n->data);
        if (c->members->count < 2 || (c->width <= 10 && c->height <= 10)) continue;
        for (JbtAdtListNode* m = c->members->head; m; m = m->next)
            if (d.doc->registry.records[static_cast<JbtTokOutMember*>(m->data)->data]->page == 1) expect.insert(c);
    }
    EXPECT_GT(expect.size(), 0u);
    EXPECT_EQ(r.deskewCounts[0], int32_t(expect.size()));
    EXPECT_EQ(r.deskewCounts[1], 0);
    EXPECT_EQ(r.deskewCounts[2], 0);
    d.f.st->free(r.lengths);
    d.f.st->free(r.deskewCounts);

    EXPECT_EQ(countTokensToBeDeskewed(nullptr, d.sec), 118);
    EXPECT_EQ(countTokensToBeDeskewed(&r, nullptr), 118);
    r.state = nullptr;
    EXPECT_EQ(countTokensToBeDeskewed(&r, d.sec), 2);
}

// The whole road of two sections with the allocator failing at request n; everything is
// freed by the documents' ends.
JbtResult road(Docs& d, const Page& a, const Page& b) {
    if (const JbtResult rc = d.start(false)) return rc;
    if (const JbtResult rc = d.add(a, 1)) return rc;
    if (const JbtResult rc = d.add(b, 2)) return rc;
    if (const JbtResult rc = tcly_doc_endSectionRollBack(d.doc, &d.sec, 0)) return rc;
    if (const JbtResult rc = JbtTdc_endSectionRollBack(d.tdc, &d.tsec, 0)) return rc;
    d.take_dictionary();
    if (const JbtResult rc = d.start(true, 2)) return rc;
    if (const JbtResult rc = d.add(b, 2)) return rc;
    return d.end(true);
}

TEST(JbtTokenDocument, AllocationFailuresLeakNothing) {
    bool passed = false;
    for (long n = 0; n < 40000 && !passed; n += 11) {
        SCOPED_TRACE(n);
        const long before = jbttest::CountingAlloc::live;
        {
            Docs d;
            const Page a = make_page(d.f.st, 200, 120, 7, false);
            const Page b = make_page(d.f.st, 200, 120, 8, true);
            jbttest::CountingAlloc::reset(n);
            const JbtResult rc = road(d, a, b);
            jbttest::CountingAlloc::reset();
            passed = rc == 0;
            if (!passed) {
                EXPECT_TRUE(rc == 1 || rc == 10002 || rc == 10005) << rc;
            }
        }
        EXPECT_EQ(jbttest::CountingAlloc::live, before);
    }
    EXPECT_TRUE(passed);
}

}  // namespace
