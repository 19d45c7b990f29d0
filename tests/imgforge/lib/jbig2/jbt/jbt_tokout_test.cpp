// The token document's output operations: the exact glyph classes of generated and sample
// pages (grouped byte for byte by SciPy) go through the slots as a section dictionary,
// a page dictionary of single-use symbols and two stripes' text regions, and jbig2dec
// must give the source page back from the globals and the page stream, in every mode,
// in the single-page form and with numbered pages. Then the cases of the operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jbt_enc_support.h"
#include "jbt_segenc_support.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2decode.h"
#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
#include "optest.h"
#include "pixr.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bilevel::Page;
using jbttest::StateFixture;
using namespace jbtseg;

// A page's exact classes: one entry per class, one instance per component.
struct Glyphs {
    // Both stay 0 when the model gives no answer.
    int width = 0, height = 0;
    std::vector<Sym> classes;
    // Runs parallel to classes and counts the instances of each. DocPage reads it to choose the
    // dictionary a class goes into.
    std::vector<int> members;
    struct Inst {
        // x and y are the top left corner. The token instances want the bottom row instead, which
        // DocPage works out as y + h - 1.
        int cls, x, y;
    };
    std::vector<Inst> insts;
};

// Writes the page as a PBM, hands it to the Python model and parses the text that comes back. If
// the model does not answer, the result is empty, so callers must check insts before using it.
Glyphs find_glyphs(const Page& p) {
    testsupport::TempDir dir;
    write_pbm((dir / "page.pbm").string(), p);
    optest::Case asked;
    asked.set("name", "glyphs");
    asked.set("kind", "glyphs");
    asked.put("page", testsupport::read_file(dir / "page.pbm"));
    const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_segenc_model.py", {asked});
    Glyphs g;
    if (model.empty()) return g;
    const Bytes& text = model[0].bytes("glyphs");
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string kind;
    while (in >> kind) {
        if (kind == "page") {
            in >> g.width >> g.height;
        } else if (kind == "class") {
            int w, h;
            std::string hex;
            in >> w >> h >> hex;
            Sym s = blank_symbol(w, h);
            // Rows are padded to whole bytes, so a glyph 9 pixels wide takes 2 bytes a row.
            const int row_bytes = (w + 7) / 8;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Two hex digits make a byte, and the leftmost pixel is its highest bit. For w
                    // = 9, pixel (8, 1) is in byte 1 * 2 + 1 = 3, at hex offset 6, and is tested
                    // with a shift of 7.
                    const int byte = std::stoi(hex.substr(std::size_t(2 * (y * row_bytes + x / 8)), 2), nullptr, 16);
                    if (byte >> (7 - x % 8) & 1) s.set(x, y);
                }
            g.classes.push_back(s);
            g.members.push_back(0);
        } else {
            Glyphs::Inst i{};
            in >> i.cls >> i.x >> i.y;
            // A class line must come before the instances that name it, since the index is used
            // here at once.
            ++g.members[std::size_t(i.cls)];
            g.insts.push_back(i);
        }
    }
    return g;
}

// A row near the middle of the components that no component crosses.
int split_row(const Glyphs& g) {
    // One flag per row: set when a split at that row would cut a component in two.
    std::vector<char> crossed(std::size_t(g.height) + 1, 0);
    std::vector<int> bottoms;
    for (const auto& i : g.insts) {
        const int h = g.classes[std::size_t(i.cls)].h;
        // The component's top row is left unmarked, because a component that starts on the split
        // row belongs wholly to the second stripe. With y = 10 and h = 5, rows 11 to 14 are
        // marked, and both 10 and 15 remain possible splits.
        for (int r = i.y + 1; r < i.y + h; ++r) crossed[std::size_t(r)] = 1;
        bottoms.push_back(i.y + h - 1);
    }
    std::sort(bottoms.begin(), bottoms.end());
    // The median bottom row puts about half of the components in each stripe, which a split at
    // half the page height would not do on an uneven page.
    const int mid = bottoms.empty() ? g.height / 2 : bottoms[bottoms.size() / 2];
    // Searches outwards from mid, so the nearest free row wins, and the upper one when two are
    // equally near. Row 0 is never taken, which leaves 0 free to mean that no row was found.
    for (int d = 0; d < g.height; ++d)
        for (int r : {mid - d, mid + d})
            if (r > 0 && r < g.height && !crossed[std::size_t(r)]) return r;
    return 0;
}

// One segment header as the library's reader sees it.
struct SegHead {
    uint32_t number, page;
    int type;
    std::vector<uint32_t> refs;
    // Parallel to refs: the retain flag the header gives for each segment it refers to, or 0 if
    // the reader returned no flags.
    std::vector<int> retain;
    // Offset of the segment's data from the start of the stream, so tests can look at fields
    // inside the data.
    std::size_t data_at;
    uint32_t length;
};

// Walks the stream from header to header without decoding any data. A header that cannot be read
// ends the walk, and the caller gets the headers found up to there.
std::vector<SegHead> headers(const Bytes& b, JbtState* st) {
    std::vector<SegHead> out;
    Jb2DataSource src = jb2_memSource(b.data(), intptr_t(b.size()), st);
    Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, st};
    while (src.position < src.end) {
        Jb2SegmentInfo seg{};
        if (jb2ReadSegmentHeader(&ctx, &src, &seg) != 0) break;
        SegHead h{seg.number, seg.pageAssociation, seg.type, {}, {}, std::size_t(src.position), seg.dataLength};
        for (int32_t i = 0; i < seg.referredCount; ++i) {
            h.refs.push_back(seg.referredNumbers[i]);
            h.retain.push_back(seg.referredRetain ? seg.referredRetain[i] : 0);
        }
        // The reader allocates both arrays from the state for each header, so they are freed here
        // once copied.
        st->free(seg.referredNumbers);
        st->free(seg.referredRetain);
        out.push_back(h);
        // After the header is read the position is at the data, so adding the length leads to the
        // next header.
        src.position += intptr_t(seg.dataLength);
    }
    return out;
}

// Empties the output into a vector. The buffer belongs to the caller after a take, hence the free;
// the next take returns only what was written since.
Bytes take(jb2TokOutput* out, JbtState* st) {
    uint8_t* b = nullptr;
    intptr_t n = 0;
    EXPECT_EQ(jb2_outTake(out, &b, &n), 0);
    Bytes v(b, b + n);
    st->free(b);
    return v;
}

// The glyphs of one page as the document hands them over.
struct DocPage {
    // Instances hold pointers into these two vectors, so nothing may be added to either once the
    // stripes are filled.
    std::vector<jb2TokSymbolEntry> section, single;
    std::vector<jb2TokInstance> stripe1, stripe2;
    int split = 0;
    // The entries point at the words of the symbols in g, so g must outlive this object and its
    // classes must not change. Each new DocPage starts with no entry marked exported.
    explicit DocPage(Glyphs& g) {
        split = split_row(g);
        // For each class, its index inside whichever of the two lists it went to.
        std::vector<int> where(g.classes.size());
        for (std::size_t c = 0; c < g.classes.size(); ++c) {
            Sym& s = g.classes[c];
            jb2TokSymbolEntry e{s.words.data(), nullptr, g.members[c], uint16_t(s.w), uint16_t(s.h),
                                uint16_t(s.stride()), 0};
            // A class seen more than once is worth sharing through the section dictionary; the
            // rest go with the page. The lookup below must use the same test, or where would index
            // the wrong list.
            auto& list = g.members[c] > 1 ? section : single;
            where[c] = int(list.size());
            list.push_back(e);
        }
        for (const auto& i : g.insts) {
            auto& list = g.members[std::size_t(i.cls)] > 1 ? section : single;
            jb2TokSymbolEntry* e = &list[std::size_t(where[std::size_t(i.cls)])];
            const int bottom = i.y + e->height - 1;
            // Bottoms in the second stripe count from the split row: with a split at 150, a glyph
            // whose bottom is row 180 is stored with 30.
            if (bottom <= split)
                stripe1.push_back({e, nullptr, uint16_t(i.x), uint16_t(bottom)});
            else
                stripe2.push_back({e, nullptr, uint16_t(i.x), uint16_t(bottom - split)});
        }
    }
    // Page information, page dictionary, two stripes, end of page. Stripe 1 ends on the
    // split row (its region split + 1 rows high); stripe 2's region starts at that row.
    void write(jb2TokOutput* out, int32_t page, const Page& p) {
        const uint8_t status = 0;
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(jb2_outPageInfo(p.width, p.height, 300, 300, out, &status), 0);
        // The word is seeded with its own address, so finding null afterwards proves that the call
        // wrote it.
        void* word = &word;
        ASSERT_EQ(jb2_outPageDict(single.data(), int32_t(single.size()), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &word, nullptr, nullptr, out), 0);
        EXPECT_EQ(word, nullptr);
        const int32_t zero = 0;
        // Rows 0 to split inclusive make split + 1 rows. The argument before out is 0 here and 1
        // for the second region, which matches the retain flags the test expects: only the first
        // region keeps the page dictionary for later use.
        ASSERT_EQ(jb2_outTextRegion(stripe1.data(), int32_t(stripe1.size()), p.width, split + 1, 0, 0,
                                    nullptr, page, 0, 0, out, &zero), 0);
        ASSERT_EQ(jb2_outEndOfStripe(split, page, out), 0);
        ASSERT_EQ(jb2_outTextRegion(stripe2.data(), int32_t(stripe2.size()), p.width, p.height - split,
                                    0, 0, nullptr, page, 0, 1, out, &split), 0);
        ASSERT_EQ(jb2_outEndOfPage(out), 0);
        // The section entries are left marked as exported, since their dictionary is written once
        // and serves both pages.
        for (auto* list : {&single})
            for (auto& e : *list) e.exported = 0;  // the next page carries its own copy
    }
};

// Rows [y0, y0 + h) and the first w columns (w a multiple of 8).
Page crop(const Page& p, int y0, int h, int w) {
    // The size is cut to what the page has: 400 rows from row 700 of a page 900 high give 200. y0
    // must lie inside the page. Because whole bytes are copied, a width that is no multiple of 8
    // could bring in pixels beyond the crop.
    Page c = bilevel::blank(std::min(w, p.width), std::min(h, p.height - y0));
    for (int y = 0; y < c.height; ++y)
        std::copy_n(p.bits.begin() + std::ptrdiff_t(std::size_t(y0 + y) * p.stride), c.stride,
                    c.bits.begin() + std::ptrdiff_t(std::size_t(y) * c.stride));
    return c;
}

std::vector<std::pair<std::string, Page>> sample_pages() {
    std::vector<std::pair<std::string, Page>> pages;
    testsupport::TempDir dir;
    const std::string gen = testsupport::python() + " " +
                            (testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jbt_glyph_pages.py").string();
    EXPECT_EQ(testsupport::run(gen + " " + dir.path().string() + " 7 noisy 2 8,10 >/dev/null"), 0);
    Page g;
    EXPECT_TRUE(read_pbm((dir / "page.pbm").string(), g));
    pages.push_back({"glyphs", crop(g, 0, 900, g.width)});
    const auto corpus = testsupport::corpus_dir();
    // The corpus page is optional: without it, or if it cannot be read, the tests run on the
    // generated page alone.
    if (!corpus.empty() && std::filesystem::exists(corpus / "feyn.tif")) {
        bilevel::quiet_libtiff();
        Page f;
        if (read_tiff_pixels((corpus / "feyn.tif").string(), f)) pages.push_back({"feyn", crop(f, 700, 400, 2400)});
    }
    return pages;
}

TEST(JbtTokOut, GlyphClassesJudgedByJbig2dec) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    Judge judge;
    int cases = 0, pages_total = 0;
    // Indexed by mode, so slot 0 stays unused.
    int custom_tables[4] = {};
    for (auto& [name, page] : sample_pages()) {
        Glyphs g = find_glyphs(page);
        ASSERT_FALSE(g.insts.empty()) << name;
        // The reference goes into the judge's own directory because the model text names it
        // without a path.
        write_pbm((judge.dir / (name + ".ref")).string(), page);
        // Numbered pages in every mode; the single-page form in mode 2.
        for (int mode : {1, 2, 3})
            for (uint8_t single : {0, 1}) {
                if (single && mode != 2) continue;
                SCOPED_TRACE(name + " mode " + std::to_string(mode) + (single ? " single" : ""));
                // Built afresh for each mode, because the previous round left its section entries
                // marked as exported and they would not be written again.
                DocPage doc(g);
                ASSERT_GT(doc.split, 0);
                jb2TokOutput* out = nullptr;
                // Seeded with a value other than 0 so that the check below shows the call set it.
                int status = 7;
                ASSERT_EQ(jb2_outOpen(nullptr, fx.st, mode, nullptr, single, &out, &status), 0);
                EXPECT_EQ(status, 0);
                void* dict = &dict;
                ASSERT_EQ(jb2_outSectionDict(doc.section.data(), int32_t(doc.section.size()), nullptr,
                                             &dict, nullptr, nullptr, out), 0);
                EXPECT_EQ(dict, nullptr);
                // Taken before any page is written, so that the shared dictionary ends up alone in
                // the globals.
                const Bytes globals = take(out, fx.st);
                // Numbered pages: two pages in one stream; single-page form: a stream each.
                std::vector<Bytes> streams;
                doc.write(out, 1, page);
                // Taking between the two writes is what separates the pages into streams of their
                // own.
                if (single) streams.push_back(take(out, fx.st));
                doc.write(out, 2, page);
                streams.push_back(take(out, fx.st));
                // Both pages' text regions refer to the section dictionary, so it can be released
                // only after the second one.
                jb2_outReleaseDicts(nullptr, out);
                ASSERT_EQ(jb2_outClose(out), 0);
                // Page associations, the split page's references, the tables used.
                for (const Bytes& s : streams) {
                    std::vector<SegHead> hs = headers(s, fx.st);
                    // Starts again for each stream. Every page writes two regions, so an even
                    // count means the first stripe and an odd one the second.
                    int regions = 0;
                    for (const SegHead& h : hs) {
                        if (h.type == 53) ++custom_tables[mode];
                        // Type 49 is the end of page segment. The single-page form must leave it
                        // out although write asks for it each time.
                        if (h.type == 49) {
                            EXPECT_FALSE(single);
                        }
                        // In this form even the second stream says page 1, whatever number was
                        // passed to write.
                        if (single) {
                            EXPECT_EQ(h.page, 1u);
                        }
                        // Type 6 is an immediate text region, the only kind of segment here whose
                        // references are checked.
                        if (h.type != 6) continue;
                        // Global dictionary first (kept), then the page's (kept by the
                        // first stripe only), then any tables.
                        ASSERT_GE(h.refs.size(), 2u);
                        EXPECT_EQ(h.retain[0], 1);
                        EXPECT_EQ(h.retain[1], regions % 2 == 0 ? 1 : 0);
                        ++regions;
                    }
                    if (!single) {
                        EXPECT_EQ(hs.back().page, 2u);
                    }
                }
                // Page association 0 marks a segment that belongs to no single page, as globals
                // must.
                for (const SegHead& h : headers(globals, fx.st)) {
                    EXPECT_EQ(h.page, 0u);
                    if (h.type == 53) ++custom_tables[mode];
                }
                const std::string model = "pbm " + name + ".ref\n";
                for (std::size_t k = 0; k < streams.size(); ++k) {
                    const std::string n = name + "_m" + std::to_string(mode) + "_" +
                                          std::to_string(single) + "_" + std::to_string(k);
                    // The model has one line for each page expected, so a numbered stream names
                    // the same reference twice.
                    judge.add(n, streams[k], single ? model : model + model, &globals);
                    ++cases;
                    pages_total += single ? 1 : 2;
                }
            }
    }
    // Each sample page gives 3 numbered streams of two pages and 2 single streams of one, so 5
    // cases and 8 pages; with both samples the verdict must be "ok 10 16".
    EXPECT_EQ(judge.verdict(), "ok " + std::to_string(cases) + " " + std::to_string(pages_total));
    // Real pages rarely pay for a custom table (the random regions reach that path).
    EXPECT_EQ(custom_tables[1] + custom_tables[3], 0);
}

// The streams read back by the token stream drivers give the placements written: the
// dictionary stream's symbols, the page stream's two stripes shifted by the stripe's end
// row (the drivers' convention: the second stripe starts at that row).
TEST(JbtTokOut, StreamsReadBackByTheTokenDrivers) {
    StateFixture fx;
    // The fixed seed makes every run draw the same symbols and places.
    std::mt19937 rng(21);
    for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        std::vector<Sym> syms;
        for (int i = 0; i < 12; ++i) syms.push_back(blob_symbol(3 + int(rng() % 30), 3 + int(rng() % 30), rng));
        std::vector<jb2TokSymbolEntry> shared, single;
        // The first 8 symbols form the shared dictionary and the last 4 the page's own. Both lists
        // are complete before any instance points into them.
        for (std::size_t i = 0; i < syms.size(); ++i)
            (i < 8 ? shared : single).push_back({syms[i].words.data(), nullptr, 2, uint16_t(syms[i].w),
                                                 uint16_t(syms[i].h), uint16_t(syms[i].stride()), 0});
        const int width = 400, height = 300, split = 150;
        // All placed symbols drawn over one another. Comparing the final ink makes the order in
        // which the placements come back irrelevant.
        Sym expect = blank_symbol(width, height);
        std::vector<jb2TokInstance> s1, s2;
        for (int k = 0; k < 80; ++k) {
            const bool one = k % 10 == 0;
            jb2TokSymbolEntry* e = one ? &single[std::size_t(k / 10 % 4)] : &shared[std::size_t(rng() % 8)];
            // The remainder keeps the symbol inside the page: one 30 wide gets an x from 0 to 369.
            const int x = int(rng() % unsigned(width - e->width));
            const int top = int(rng() % unsigned(height - e->height)), bottom = top + e->height - 1;
            const bool first = bottom <= split;
            // A symbol that starts exactly on the split row is kept and goes to the second stripe.
            // The skipped ones are why the count is checked against the lists and not against 80.
            if (!first && top < split) continue;  // no symbol crosses the split
            (first ? s1 : s2).push_back({e, nullptr, uint16_t(x), uint16_t(first ? bottom : bottom - split)});
            // Finds the bitmap behind the entry: for a shared one the pointer's distance from the
            // start of the list, for the others 8 plus the index, so k = 30 gives symbol 11.
            const Sym& bm = syms[std::size_t(one ? 8 + k / 10 % 4 : e - shared.data())];
            for (int y = 0; y < bm.h; ++y)
                for (int c = 0; c < bm.w; ++c)
                    if (bm.get(c, y)) expect.set(x + c, top + y);
        }
        jb2TokOutput* out = nullptr;
        ASSERT_EQ(jb2_outOpen(nullptr, fx.st, mode, nullptr, 1, &out, nullptr), 0);
        ASSERT_EQ(jb2_outSectionDict(shared.data(), 8, nullptr, nullptr, nullptr, nullptr, out), 0);
        const Bytes globals = take(out, fx.st);
        ASSERT_EQ(jb2_outPageInfo(width, height, 300, 300, out, nullptr), 0);
        ASSERT_EQ(jb2_outPageDict(single.data(), 4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, out), 0);
        const int32_t zero = 0;
        ASSERT_EQ(jb2_outTextRegion(s1.data(), int32_t(s1.size()), width, split + 1, 0, 0, nullptr, 1, 0, 0, out, &zero), 0);
        ASSERT_EQ(jb2_outEndOfStripe(split, 1, out), 0);
        ASSERT_EQ(jb2_outTextRegion(s2.data(), int32_t(s2.size()), width, height - split, 0, 0, nullptr, 1, 0, 1,
                                    out, &split), 0);
        const Bytes page = take(out, fx.st);
        ASSERT_EQ(jb2_outClose(out), 0);

        Jb2SegmentInfo* dict = nullptr;
        ASSERT_EQ(jb2_decodeTokDictSeg(&dict, globals.data(), intptr_t(globals.size()), fx.st), 0);
        JbtAdtList* list = nullptr;
        ASSERT_EQ(JbtAdt_liNew(&list, fx.st), 0);
        // The page's regions refer to the shared dictionary, which is not in the page stream, so
        // the decoder must be given it through this list.
        ASSERT_EQ(JbtAdt_liAdd(list, dict, nullptr), 0);
        Jb2Placement* pl = nullptr;
        int32_t count = 0;
        ASSERT_EQ(jb2_decodeTokPositions(&pl, 0, 0, 0, 0, page.data(), intptr_t(page.size()), list, &count, fx.st), 0);
        EXPECT_EQ(count, int32_t(s1.size() + s2.size()));
        Sym got = blank_symbol(width, height);
        for (int32_t i = 0; i < count; ++i) {
            const Jb2Symbol* sym = pl[i].symbol;
            // Placements come back with the top row, not the bottom, so drawing goes down from y.
            // Pixels are packed in 32-bit words with the leftmost highest: column 33 is in word 1
            // at shift 30.
            for (int y = 0; y < sym->height; ++y)
                for (int c = 0; c < sym->width; ++c)
                    if (sym->data[y * sym->stride + c / 32] >> (31 - c % 32) & 1u) got.set(pl[i].x + c, pl[i].y + y);
        }
        EXPECT_TRUE(got.words == expect.words);
        // Goes through the whole list and not just the dictionary added above. Contents are freed
        // before the struct that holds them, and the nodes last.
        for (JbtAdtListNode* n = list->head; n; n = n->next) {
            jb2FreeSegmentInfo(static_cast<Jb2SegmentInfo*>(n->data), fx.st);
            fx.st->free(n->data);
        }
        JbtAdt_liFree(list);
    }
}

TEST(JbtTokOut, OutputCases) {
    StateFixture fx;
    std::mt19937 rng(8);
    Sym a = noise_symbol(9, 11, rng);
    // Both entries share one bitmap; they differ only in the last field, which marks the second as
    // already exported.
    jb2TokSymbolEntry entries[2] = {{a.words.data(), nullptr, 3, 9, 11, 1, 0},
                                    {a.words.data(), nullptr, 3, 9, 11, 1, 1}};
    jb2TokOutput* out = nullptr;
    EXPECT_EQ(jb2_outOpen(nullptr, fx.st, 2, nullptr, 0, nullptr, nullptr), JBT_ERR_NULL_POINTER);
    ASSERT_EQ(jb2_outOpen(nullptr, fx.st, 2, nullptr, 0, &out, nullptr), 0);
    // Two takes in a row: the second is empty, and numbers go on.
    const uint8_t status = 1;  // not striped
    ASSERT_EQ(jb2_outPageInfo(100, 50, 300, 300, out, &status), 0);
    Bytes first = take(out, fx.st);
    // Pointer and length start with junk so that the null and 0 expected below must come from the
    // call.
    uint8_t* b = reinterpret_cast<uint8_t*>(&b);
    intptr_t n = 5;
    ASSERT_EQ(jb2_outTake(out, &b, &n), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(n, 0);
    // 300 dpi is 11811 pixels a metre; page association is the page counter.
    ASSERT_EQ(first.size(), 11u + 19u);
    // The resolutions follow the 4-byte width and height, hence offset 8; 300 / 0.0254 is
    // 11811.02, rounded to 11811.
    EXPECT_EQ(be32(first.data() + 11 + 8), 11811u);
    EXPECT_EQ(be32(first.data() + 11 + 12), 11811u);
    EXPECT_EQ(first[10 - 4], 1);  // page association 1
    // The last two bytes hold the striping field, and 0 means the page is not striped.
    EXPECT_EQ(be16(first.data() + 11 + 17), 0u);
    // Only the entry not yet exported is written; then nothing is left to write.
    ASSERT_EQ(jb2_outSectionDict(entries, 2, nullptr, nullptr, nullptr, nullptr, out), 0);
    EXPECT_EQ(entries[0].exported, 1);
    EXPECT_EQ(out->globalTotal, 1);
    // Both entries are marked by now, so this call succeeds without writing a segment; the count
    // of two headers below confirms it.
    ASSERT_EQ(jb2_outSectionDict(entries, 2, nullptr, nullptr, nullptr, nullptr, out), 0);
    // A null status gives a striped page, unlike the 1 passed for the first page.
    ASSERT_EQ(jb2_outPageInfo(100, 50, 300, 300, out, nullptr), 0);
    const Bytes second = take(out, fx.st);
    std::vector<SegHead> hs = headers(second, fx.st);
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[0].number, 1u);  // after the page information segment 0
    EXPECT_EQ(hs[0].type, 0);
    EXPECT_EQ(hs[1].number, 2u);
    EXPECT_EQ(hs[1].page, 2u);
    // Striped with maximum stripe height - 1.
    EXPECT_EQ(be16(second.data() + hs[1].data_at + 17), 0x8000u | 49u);
    // An instance whose symbol is in no dictionary is refused.
    Sym lone = noise_symbol(3, 3, rng);
    jb2TokSymbolEntry stray{lone.words.data(), nullptr, 1, 3, 3, 1, 0};
    jb2TokInstance inst{&stray, nullptr, 1, 5};
    EXPECT_EQ(jb2_outTextRegion(&inst, 1, 100, 50, 0, 0, nullptr, 2, 0, 1, out, nullptr), JBT_ERR_ASSERT);
    EXPECT_EQ(stray.writerWord, nullptr);
    // The order callback sees the instances in coding order.
    jb2TokInstance two[2] = {{&entries[0], nullptr, 40, 20}, {&entries[0], nullptr, 4, 20}};
    struct Seen {
        std::vector<int> lefts;
    } seen;
    // The first pointer after the function in the struct arrives as w1, which is how the lambda
    // reaches seen without a capture.
    jb2TokOrderCallback cb{[](jb2TokInstance** o, int32_t c, void*, void* w1, void**, JbtState*) -> JbtResult {
                               for (int32_t i = 0; i < c; ++i) static_cast<Seen*>(w1)->lefts.push_back(o[i]->left);
                               return 0;
                           },
                           &seen, nullptr, nullptr};
    ASSERT_EQ(jb2_outTextRegion(two, 2, 100, 50, 0, 0, &cb, 2, 0, 1, out, nullptr), 0);
    EXPECT_EQ(seen.lefts, (std::vector<int>{4, 40}));
    EXPECT_EQ(entries[0].writerWord, nullptr);  // restored
    jb2_outReleaseDicts(nullptr, out);
    // Releasing drops the dictionaries but not the running total of symbols.
    EXPECT_EQ(out->globalDicts, nullptr);
    EXPECT_EQ(out->globalTotal, 1);
    ASSERT_EQ(jb2_outClose(out), 0);
    // What is live now (the state and its pools) stays so.
    const long base = jbttest::CountingAlloc::live;

    // Every allocation failing in turn: whatever fails, close frees everything.
    for (long fail = 0; fail < 80; ++fail) {
        // An earlier round may have marked the entry, and then the dictionary would be skipped
        // along with its allocations.
        entries[0].exported = 0;
        jbttest::CountingAlloc::reset(fail);
        jb2TokOutput* o = nullptr;
        if (jb2_outOpen(nullptr, fx.st, 3, nullptr, 0, &o, nullptr) == 0) {
            // Results are ignored on purpose: the later calls must cope with whatever state a
            // failed one left behind.
            jb2_outSectionDict(entries, 1, nullptr, nullptr, nullptr, nullptr, o);
            jb2_outPageInfo(100, 50, 300, 300, o, nullptr);
            jb2TokInstance i1{&entries[0], nullptr, 3, 30};
            jb2_outTextRegion(&i1, 1, 100, 50, 0, 0, nullptr, 1, 0, 1, o, nullptr);
            uint8_t* t = nullptr;
            intptr_t tn = 0;
            if (jb2_outTake(o, &t, &tn) == 0) fx.st->free(t);
            jb2_outClose(o);
        }
        // Ends the forced failures before the check, so that they cannot reach the next round's
        // set-up.
        jbttest::CountingAlloc::reset();
        EXPECT_EQ(jbttest::CountingAlloc::live, base) << "failing at " << fail;
    }
}

// Residual regions from rasters: hint 4 moves the first AT pixel to (-8, 0) for this and
// later regions; a hint above 64 is refused and the options stay.
TEST(JbtTokOut, ResidualRegions) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    // The rasters below are created through ipwState, so it must be set up first.
    ASSERT_EQ(Jbt_initIPWState(fx.st), 0);
    std::mt19937 rng(12);
    Judge judge;
    for (int mode : {2, 3}) {
        jb2TokOutput* out = nullptr;
        ASSERT_EQ(jb2_outOpen(nullptr, fx.st, mode, nullptr, 0, &out, nullptr), 0);
        ASSERT_EQ(jb2_outPageInfo(200, 120, 300, 300, out, nullptr), 0);
        JbtAdtList* regions = nullptr;
        JbtAdtList* rasters = nullptr;
        ASSERT_EQ(JbtAdt_liNew(&regions, fx.st), 0);
        ASSERT_EQ(JbtAdt_liNew(&rasters, fx.st), 0);
        std::ostringstream model;
        model << "page 200 120\n";
        struct R {
            int x, y, w, h, hint, key;
        };
        // Three regions have key 1 and one has key 2, which the first call must leave alone. The
        // hint of 4 comes second, so the last region, with hint 0, shows whether the moved pixel
        // stays.
        const R rs[] = {{5, 6, 70, 40, 0, 1}, {90, 10, 64, 50, 4, 1}, {10, 70, 50, 30, 0, 2}, {100, 70, 33, 20, 0, 1}};
        for (const R& r : rs) {
            Pixr* raster = nullptr;
            ASSERT_EQ(pixrCreateSimple(fx.st->ipwState, r.w, r.h, 1, 300, 300, 32, &raster), 0);
            int32_t stride = 0;
            void* origin = nullptr;
            ASSERT_EQ(pixrGetStride(fx.st->ipwState, raster, &stride), 0);
            ASSERT_EQ(pixrGetImageOrigin(fx.st->ipwState, raster, &origin), 0);
            Sym s = blob_symbol(r.w, r.h, rng);
            // Copied row by row because the raster has a stride of its own, in bytes, while the
            // symbol's is in 32-bit words.
            for (int y = 0; y < r.h; ++y)
                std::memcpy(static_cast<uint8_t*>(origin) + std::size_t(y * stride), &s.words[std::size_t(y * s.stride())],
                            std::size_t(s.stride()) * 4);
            auto* reg = static_cast<jb2TokResidualRegion*>(fx.st->calloc(1, sizeof(jb2TokResidualRegion)));
            *reg = {r.x, r.y, r.w, r.h, {0, 0}, r.hint, 0, r.key};
            ASSERT_EQ(JbtAdt_liAdd(regions, reg, nullptr), 0);
            // The two lists are matched by position, so each raster is added right after its
            // region.
            ASSERT_EQ(JbtAdt_liAdd(rasters, raster, nullptr), 0);
            if (r.key == 1)
                model << "bitmap " << r.x << " " << r.y << " " << r.w << " " << r.h << " " << s.hex() << "\n";
        }
        // Writes the pairs whose key is 1 and takes them off both lists; the test later frees only
        // the pair that remains.
        ASSERT_EQ(jb2_outResidualRegions(regions, 0, 1, rasters, out), 0);
        EXPECT_EQ(regions->count, 1);  // the region of the other stripe stays
        EXPECT_EQ(rasters->count, 1);
        // Still -8 although the last region written had hint 0: a hint of 0 does not put the pixel
        // back.
        EXPECT_EQ(out->enc->options.atX[0], -8);
        EXPECT_EQ(out->enc->options.atY[0], 0);
        // A hint beyond the signed byte: 10003, options unchanged, the pair kept.
        static_cast<jb2TokResidualRegion*>(regions->head->data)->atHint = 65;
        // Key 2 now selects the remaining region. Hint 4 gave -8, and at that rate 65 would need
        // -130, below the -128 a signed byte can hold.
        EXPECT_EQ(jb2_outResidualRegions(regions, 0, 2, rasters, out), JBT_ERR_ASSERT);
        EXPECT_EQ(out->enc->options.atX[0], -8);
        EXPECT_EQ(regions->count, 1);
        ASSERT_EQ(jb2_outEndOfPage(out), 0);
        judge.add("res" + std::to_string(mode), take(out, fx.st), model.str());
        // The refused call kept the pair, so the raster and the region are still the test's to
        // free, before the lists that point to them.
        Pixr* left = static_cast<Pixr*>(rasters->head->data);
        pixrDestroy(fx.st->ipwState, &left);
        fx.st->free(regions->head->data);
        JbtAdt_liFree(regions);
        JbtAdt_liFree(rasters);
        ASSERT_EQ(jb2_outClose(out), 0);
    }
    // One stream of one page for each of the two modes.
    EXPECT_EQ(judge.verdict(), "ok 2 2");
    // A null bitmap for a generic region: 1.
    jb2TokOutput* out = nullptr;
    ASSERT_EQ(jb2_outOpen(nullptr, fx.st, 2, nullptr, 0, &out, nullptr), 0);
    EXPECT_EQ(jb2_outGenericRegion(nullptr, 0, 0, 0, out), JBT_ERR_NO_MEMORY);
    ASSERT_EQ(jb2_outClose(out), 0);
}

}  // namespace
