// The page coder's regions that are not text: halftone boxes coded as pattern
// dictionaries and halftone regions, and generic-region entries written through slot 7,
// each in the stripe of its bottom row. Pages are coded from the token documents up and
// decoded by jbig2dec: a generated page whose halftone cells are the coder's own
// clustered dots must come back equal, a part of a sample scan equal outside its
// halftone box and with every cell's darkness kept inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_halftone.h"
#include "jbt_tcly.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2decode.h"
#include "lib/jbig2/jbt/libtclydoc/tclyout.h"
#include "lib/jbig2/jbt/libtok-lossy/tok_internal.h"
#include "pixr.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using bilevel::Page;
using Bytes = std::vector<uint8_t>;
using imgforge::jbt::JbtApiOutputOps;
using imgforge::jbt::TclyOut;
using jbttest::StateFixture;

struct Rect {
    int x, y, w, h;
    bool holds(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// A halftone box of the page (cell 0 counts as 4) or a generic-region entry kept as runs
// or as a painted bitmap.
struct Region {
    enum Kind { halftone, generic_runs, generic_bitmap } kind;
    Rect at;
    int cell = 0;
};

// The token documents and the output record of one section, as the handle drives them,
// with the halftone list and the generic-region list of a page filled between the
// analysis and the end of the page.
struct Coder {
    StateFixture f;
    JbtMatchOptions opt{};
    TclyDoc* doc = nullptr;
    JbtTdc* tdc = nullptr;
    TclyOut* out = nullptr;
    JbtApiOutputOps ops{};
    uint8_t status = 0;
    int32_t split = -1;

    explicit Coder(uint8_t halftone_regions, int32_t writer_mode = 2) {
        EXPECT_EQ(Jbt_initIPWState(f.st), 0);
        imgforge::jbt::tok_default_options(&opt, f.st);
        opt.flags = JBT_TOK_POSITIONS | JBT_TOK_RECENTRE;
        opt.matchThreshold = 1.0f;  // lossless matching: the page must come back as given
        opt.dilationCode = 0;
        EXPECT_EQ(tcly_doc_init(f.st, &doc, 1, halftone_regions, 1, -1, 1, &opt, 0, 0, 0, 0, 0), 0);
        EXPECT_EQ(JbtTdc_initDoc(f.st, &tdc, 0, 0, 0, 1, 301, 0, nullptr, 0, 0, 0), 0);
        imgforge::jbt::tcly_out_installOps(&ops, &status);
        EXPECT_EQ(imgforge::jbt::tcly_out_init(f.st, &out, 1, 0, writer_mode, 1, 0, &ops), 0);
        EXPECT_EQ(tcly_doc_startSection(doc, nullptr, 1, 0), 0);
        EXPECT_EQ(JbtTdc_startSection(tdc, nullptr, 0), 0);
    }
    ~Coder() {
        imgforge::jbt::tcly_out_freePages(out);
        JbtTdc_endDoc(tdc);
        tcly_doc_end(doc, nullptr);
        EXPECT_EQ(imgforge::jbt::tcly_out_end(out), 0);
    }
    Coder(const Coder&) = delete;
    Coder& operator=(const Coder&) = delete;

    // The analysed page in the raster library's framed layout.
    std::vector<uint32_t> framed(const Page& p, int32_t* stride) const {
        intptr_t size = 0;
        EXPECT_EQ(pixrComputeStride(f.st->ipwState, p.width, p.height, 1, 32, stride, &size), 0);
        const int wpr = *stride / 4;
        std::vector<uint32_t> words(size_t(wpr) * size_t(p.height + 64), 0);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (p.black(x, y)) words[size_t(y + 32) * wpr + size_t(x + 32) / 32] |= 0x80000000u >> ((x + 32) % 32);
        return words;
    }

    // Starts the page and runs the analysis over `analysed`; the split row is then known.
    JbtResult analyse(const Page& analysed, std::vector<uint32_t>& words) {
        int32_t stride = 0;
        words = framed(analysed, &stride);
        if (const JbtResult rc = tcly_startPage(doc, tdc, 1, analysed.width, analysed.height, 300, 300)) return rc;
        TclyPageRecord& cur = doc->current;
        if (const JbtResult rc = getBoxesLossy(f.st, words.data(), analysed.width, analysed.height, stride, 1,
                                               doc->halftoneRegions, nullptr, &cur.skew, &cur.halftones,
                                               &cur.blocks, nullptr, cur.cc))
            return rc;
        split = cur.cc->splitRow;
        return 0;
    }

    // Puts the regions, cut out of `page`, on the open page's lists and files the page.
    JbtResult finish(const Page& page, const std::vector<Region>& regions) {
        TclyPageRecord& cur = doc->current;
        if (!cur.generic) {
            EXPECT_EQ(JbtAdt_liNew(&cur.generic, f.st), 0);
        }
        for (const Region& r : regions) {
            if (r.kind == Region::halftone) {
                auto* box = static_cast<TclyHalftoneBox*>(f.st->calloc(1, sizeof(TclyHalftoneBox)));
                EXPECT_EQ(pixrCreateSimple(f.st->ipwState, r.at.w, r.at.h, 1, 300 << 16, 300 << 16, 32, &box->raster), 0);
                for (int y = 0; y < r.at.h; ++y)
                    for (int x = 0; x < r.at.w; ++x)
                        if (Rect{0, 0, page.width, page.height}.holds(r.at.x + x, r.at.y + y) &&
                            page.black(r.at.x + x, r.at.y + y)) {
                            EXPECT_EQ(pixrSetPixel(f.st->ipwState, box->raster, x, y, 1), 0);
                        }
                pixrSetFrameBits(f.st->ipwState, box->raster, 1);  // the frame must not leak in
                box->left = r.at.x;
                box->top = r.at.y;
                box->cellSize = r.cell;
                EXPECT_EQ(JbtAdt_liAdd(cur.halftones, box, nullptr), 0);
                continue;
            }
            void* p = nullptr;
            EXPECT_EQ(f.st->poolAlloc(f.st->poolData, 6, &p), 0);
            auto* rec = static_cast<JbtCCRecord*>(std::memset(p, 0, sizeof(JbtCCRecord)));
            rec->width = uint16_t(r.at.w);
            rec->height = uint16_t(r.at.h);
            rec->wordsPerRow = uint16_t((r.at.w + 31) / 32);
            rec->self = rec;
            rec->left = r.at.x;
            rec->page = 1;
            if (r.kind == Region::generic_bitmap) {
                rec->bitmap = static_cast<uint32_t*>(f.st->calloc(size_t(r.at.h) * rec->wordsPerRow, 4));
                for (int y = 0; y < r.at.h; ++y)
                    for (int x = 0; x < r.at.w; ++x)
                        if (page.black(r.at.x + x, r.at.y + y))
                            rec->bitmap[size_t(y) * rec->wordsPerRow + size_t(x / 32)] |= 0x80000000u >> (x % 32);
                rec->top = r.at.y + r.at.h - 1;  // a painted record keeps its bottom row
            } else {
                // Each row's runs after a row marker, left to right.
                std::vector<JbtCCRunPair> runs;
                for (int y = 0; y < r.at.h; ++y) {
                    runs.push_back({JBT_CC_ROW_MARK, uint16_t(y)});
                    for (int x = 0; x < r.at.w;) {
                        if (!page.black(r.at.x + x, r.at.y + y)) {
                            ++x;
                            continue;
                        }
                        const int s = x;
                        while (x < r.at.w && page.black(r.at.x + x, r.at.y + y)) ++x;
                        runs.push_back({uint16_t(s), uint16_t(x - 1)});
                    }
                }
                rec->runs = static_cast<JbtCCRunPair*>(f.st->malloc(runs.size() * sizeof(JbtCCRunPair)));
                std::copy(runs.begin(), runs.end(), rec->runs);
                rec->runCount = int32_t(runs.size());
                rec->top = r.at.y;
            }
            EXPECT_EQ(JbtAdt_liAdd(cur.generic, rec, nullptr), 0);
        }
        if (const JbtResult rc = tcly_endPage(doc, tdc, 1, 0)) return rc;
        TclySection* s = nullptr;
        JbtTdcSection* ts = nullptr;
        if (const JbtResult rc = tcly_doc_endSection(doc, &s, 1, 0)) return rc;
        return JbtTdc_endSection(tdc, &ts, 1, 0);
    }

    Bytes take() {
        uint8_t* data = nullptr;
        intptr_t length = 0;
        EXPECT_EQ(jb2_outTake(out->writer, &data, &length), 0);
        Bytes b(data, data + length);
        f.st->free(data);
        return b;
    }

    // The section dictionary and the page's segments, as one embedded stream.
    JbtResult code(Bytes* stream) {
        if (const JbtResult rc = imgforge::jbt::tcly_out_sectionDict(out, doc, tdc, 1)) return rc;
        *stream = take();
        const JbtResult rc = imgforge::jbt::tcly_out_page(out, doc, tdc);
        const Bytes page = take();
        stream->insert(stream->end(), page.begin(), page.end());
        return rc;
    }
};

// The segment types of a stream in order.
std::vector<int> segment_types(const Bytes& b) {
    std::vector<int> out;
    JbtState* st = nullptr;
    if (Jbt_initJbtState(&st, nullptr, nullptr, nullptr, nullptr, 0, 0) != 0) return out;
    Jb2DataSource src = jb2_memSource(b.data(), intptr_t(b.size()), st);
    Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, st};
    while (src.position < src.end) {
        Jb2SegmentInfo seg{};
        if (jb2ReadSegmentHeader(&ctx, &src, &seg) != 0) break;
        st->free(seg.referredNumbers);
        st->free(seg.referredRetain);
        out.push_back(int(seg.type));
        src.position += intptr_t(seg.dataLength);
    }
    Jbt_cleanupJbtState(&st);
    return out;
}

// jbig2dec's page of an embedded stream; any warning or error fails the test.
Page jbig2dec(const Bytes& stream) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.jb2", stream);
    std::string said;
    const int rc = testsupport::run("jbig2dec -e -v3 -t pbm -o '" + (dir / "out.pbm").string() + "' '" +
                                        (dir / "in.jb2").string() + "' 2>&1",
                                    &said);
    EXPECT_EQ(rc, 0) << said;
    for (const char* bad : {"WARNING", "ERROR", "FATAL"}) EXPECT_EQ(said.find(bad), std::string::npos) << said;
    Page p;
    EXPECT_TRUE(bilevel::read_pbm((dir / "out.pbm").string(), p));
    return p;
}

Page without(const Page& p, const std::vector<Region>& regions) {
    Page a = p;
    for (const Region& r : regions)
        for (int y = r.at.y; y < std::min(p.height, r.at.y + r.at.h); ++y)
            for (int x = r.at.x; x < std::min(p.width, r.at.x + r.at.w); ++x)
                a.bits[size_t(y) * size_t(a.stride) + size_t(x / 8)] &= uint8_t(~(0x80 >> (x % 8)));
    return a;
}

// Text on the right half: glyphs repeated from a small alphabet (lossy classes), dots
// (lossless tokens) and a rule too long for a token (a box).
Page text_page(int w, int h) {
    Page p = bilevel::blank(w, h);
    std::mt19937 rng(11);
    for (int y = 6; y + 14 < h; y += 18)
        for (int x = w / 2 + 4; x + 12 < w; x += 13) {
            const unsigned kind = rng() % 4;
            if (kind == 0) {
                p.set(x, y + 10);
                p.set(x + 1, y + 10);
                continue;
            }
            for (int j = 0; j < 11; ++j)
                for (int i = 0; i < 4 + int(kind) * 2; ++i)
                    if ((i + j * int(kind)) % 5) p.set(x + i, y + j);
        }
    for (int x = w / 2; x < w - 2; ++x) p.set(x, h - 3);
    return p;
}

// Paints every whole cell of r with one of the coder's own clustered dots, chosen at
// random: a halftone region redraws such a box exactly.
void paint_cells(Page& p, const Rect& r, int cell, JbtState* st, unsigned seed) {
    const int levels = (cell == 4 || cell == 16) ? cell * cell : cell * cell + 1;
    JbtHalftonePattern* pats = nullptr;
    ASSERT_EQ(JbtHalftone_makePatterns(st, cell, levels, 1, &pats), 0);
    std::mt19937 rng(seed);
    for (int cy = 0; cy + cell <= r.h; cy += cell)
        for (int cx = 0; cx + cell <= r.w; cx += cell) {
            const JbtHalftonePattern& pat = pats[rng() % unsigned(levels)];
            for (int y = 0; y < cell; ++y)
                for (int x = 0; x < cell; ++x)
                    if (pat.rows[y * pat.wordsPerRow + x / 32] >> (31 - x % 32) & 1) p.set(r.x + cx + x, r.y + cy + y);
        }
    JbtHalftone_freePatterns(st, pats, levels);
}

// A 37-pixel-wide pattern (its rows cross a word boundary) for the generic regions.
void paint_pattern(Page& p, const Rect& r) {
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x)
            if ((x * 3 + y * 5) % 7 < 3 || x == r.w - 1) p.set(r.x + x, r.y + y);
}

TEST(JbtPageCoder, HalftoneAndGenericRegionsDecodeToThePage) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    const int w = 420, h = 600;
    const Page text = text_page(w, h);
    // Writer mode 1 codes the regions with MMR, 2 and 3 arithmetically (Huffman or
    // arithmetic text around them).
    for (auto [halftone_regions, mode] : {std::pair<uint8_t, int32_t>{1, 2}, {1, 1}, {1, 3}, {0, 2}}) {
        SCOPED_TRACE(std::string(halftone_regions ? "halftone regions" : "halftone boxes as symbols") + ", mode " +
                     std::to_string(mode));
        Coder c(halftone_regions, mode);
        std::vector<uint32_t> words;
        ASSERT_EQ(c.analyse(text, words), 0);
        const int s = c.split;
        ASSERT_GT(s, 60);  // room for the regions above and below it
        ASSERT_LT(s, 400);
        // Stripe 1 holds what ends on the split row at the latest; a region that crosses it
        // belongs to stripe 2, as a symbol instance does.
        const std::vector<Region> regions = {
            {Region::halftone, {5, 5, 100, (s - 5) / 5 * 5}, 5},        // stripe 1, 26 levels
            {Region::generic_bitmap, {110, s - 40, 37, 41}, 0},         // stripe 1, ends on the split row
            {Region::halftone, {150, 10, 4, 3}, 5},                      // smaller than a cell: generic
            {Region::halftone, {6, s + 10, 99, 120}, 3},                 // stripe 2, 10 levels
            {Region::generic_runs, {150, s - 6, 37, 20}, 0},             // crosses the split row
            {Region::halftone, {110, s + 20, 80, 64}, 0},                // cell 0: taken as 4
            {Region::generic_runs, {20, h - 60, 61, 50}, 0},             // stripe 2, to the last rows
        };
        Page page = text;
        for (const Region& r : regions) {
            if (r.kind != Region::halftone || r.at.w < std::max(r.cell, 1)) {
                paint_pattern(page, r.at);
                continue;
            }
            const int cell = r.cell ? r.cell : 4;
            if (cell == 4) {
                // 16 levels for 17 counts: the grey value of 8 white pixels draws 9, so
                // this box holds only the dots whose count comes back: the empty and full cell.
                for (int cy = 0; cy + 4 <= r.at.h; cy += 4)
                    for (int cx = 0; cx + 4 <= r.at.w; cx += 4)
                        if ((cx + cy) % 8 == 0)
                            for (int y = 0; y < 4; ++y)
                                for (int x = 0; x < 4; ++x) page.set(r.at.x + cx + x, r.at.y + cy + y);
                continue;
            }
            paint_cells(page, r.at, cell, c.f.st, unsigned(r.at.x + r.at.y));
        }
        ASSERT_EQ(without(page, regions).bits, text.bits);  // the analysed page holds none of them
        ASSERT_EQ(c.finish(page, regions), 0);
        Bytes stream;
        ASSERT_EQ(c.code(&stream), 0);
        EXPECT_EQ(c.doc->section->pages[0].generic->count, 0);  // written entries leave the page
        EXPECT_EQ(bilevel::first_difference(jbig2dec(stream), page), "");

        // Where each region went: halftone regions (23, after their pattern dictionary 16)
        // and generic regions (38) of stripe 1 before the end of stripe (50), the rest after
        // the second text region (6).
        const std::vector<int> types = segment_types(stream);
        const auto end_of_stripe = std::find(types.begin(), types.end(), 50);
        ASSERT_NE(end_of_stripe, types.end());
        auto count = [&](auto from, auto to, int type) { return std::count(from, to, type); };
        if (halftone_regions) {
            EXPECT_EQ(count(types.begin(), end_of_stripe, 16), 1);
            EXPECT_EQ(count(types.begin(), end_of_stripe, 23), 1);
            EXPECT_EQ(count(types.begin(), end_of_stripe, 38), 2);
            EXPECT_EQ(count(end_of_stripe, types.end(), 16), 2);
            EXPECT_EQ(count(end_of_stripe, types.end(), 23), 2);
            EXPECT_EQ(count(end_of_stripe, types.end(), 38), 2);
            const auto last_text = std::find(types.rbegin(), types.rend(), 6).base() - 1;
            EXPECT_LT(last_text, std::find(end_of_stripe, types.end(), 16));
        } else {
            // The halftone boxes are single-use symbols of the page dictionary.
            EXPECT_EQ(count(types.begin(), types.end(), 16), 0);
            EXPECT_EQ(count(types.begin(), types.end(), 23), 0);
            EXPECT_EQ(count(types.begin(), end_of_stripe, 38), 1);
            EXPECT_EQ(count(end_of_stripe, types.end(), 38), 2);
        }
    }
}

TEST(JbtPageCoder, HalftoneBoxOfASampleScan) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    IMGF_REQUIRE_CORPUS();
    const fs::path file = testsupport::corpus_dir() / "pageseg1.tif";
    if (!fs::exists(file)) GTEST_SKIP() << "pageseg1.tif is absent";
    bilevel::quiet_libtiff();
    Page scan;
    ASSERT_TRUE(bilevel::read_tiff_pixels(file.string(), scan));
    // The advertisement's photograph and the text beside it and below it.
    const int x0 = 600, y0 = 1900, w = 1000, h = 640;
    Page page = bilevel::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (scan.black(x0 + x, y0 + y)) page.set(x, y);
    const Rect box{260, 100, 360, 360};  // inside the photograph, whole 5-pixel cells
    const std::vector<Region> regions = {{Region::halftone, box, 5}};
    Coder c(1);
    std::vector<uint32_t> words;
    ASSERT_EQ(c.analyse(without(page, regions), words), 0);
    ASSERT_EQ(c.finish(page, regions), 0);
    Bytes stream;
    ASSERT_EQ(c.code(&stream), 0);
    const Page got = jbig2dec(stream);
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // Outside the box the page is as given; inside, every cell keeps its count of black
    // pixels (26 levels for 25 pixels), drawn as a clustered dot.
    long outside = 0, cells = 0, moved = 0, black = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (!box.holds(x, y)) outside += got.black(x, y) != page.black(x, y);
    for (int cy = box.y; cy < box.y + box.h; cy += 5)
        for (int cx = box.x; cx < box.x + box.w; cx += 5) {
            int a = 0, b = 0;
            for (int y = cy; y < cy + 5; ++y)
                for (int x = cx; x < cx + 5; ++x) {
                    a += got.black(x, y);
                    b += page.black(x, y);
                    moved += got.black(x, y) != page.black(x, y);
                }
            cells += a != b;
            black += b;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(cells, 0);
    EXPECT_GT(black, box.w * box.h / 5);  // the box is the photograph, not white paper
    EXPECT_GT(moved, 0);                  // and its dots were redrawn, not copied
    std::printf("pageseg1 part %d x %d with a %d x %d halftone box: %zu bytes of JBIG2\n", w, h, box.w, box.h,
                stream.size());
}

// Every allocation of a page with halftone and generic regions failing in turn: the
// page fails with a memory code (1, or the image library's own 10005, which the coder
// passes on as it does every writer's code) and, once the documents and the writer are
// gone, nothing is left.
TEST(JbtPageCoder, AllocationFailuresLeakNothing) {
    const Page text = text_page(200, 120);
    const std::vector<Region> regions = {
        {Region::halftone, {5, 10, 30, 24}, 3},
        {Region::halftone, {40, 10, 2, 2}, 3},  // smaller than a cell
        {Region::generic_bitmap, {50, 30, 37, 9}, 0},
        {Region::generic_runs, {10, 60, 33, 20}, 0},
    };
    Page page = text;
    for (const Region& r : regions) paint_pattern(page, r.at);
    testing::internal::CaptureStderr();
    long n = 0;
    for (;; ++n) {
        const long before = jbttest::CountingAlloc::live;
        JbtResult rc = 0;
        {
            Coder c(1);
            std::vector<uint32_t> words;
            ASSERT_EQ(c.analyse(without(page, regions), words), 0);
            ASSERT_EQ(c.finish(page, regions), 0);
            ASSERT_EQ(imgforge::jbt::tcly_out_sectionDict(c.out, c.doc, c.tdc, 1), 0);
            c.take();
            jbttest::CountingAlloc::reset(n);
            rc = imgforge::jbt::tcly_out_page(c.out, c.doc, c.tdc);
            jbttest::CountingAlloc::reset();
            if (rc) {
                EXPECT_TRUE(rc == 1 || rc == 10005) << rc << ", request " << n << " failing";
                EXPECT_EQ(c.out->cursor, 0);
            }
            c.take();
        }
        ASSERT_EQ(jbttest::CountingAlloc::live, before) << "request " << n << " failing";
        if (rc == 0) break;
        ASSERT_LT(n, 5000);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(n, 10);
    std::printf("%ld requests\n", n);
}

TEST(JbtPageCoder, RefusedHalftoneBoxesAndEntries) {
    const Page text = text_page(200, 120);
    struct Bad {
        const char* what;
        Region r;
    };
    const Bad cases[] = {
        {"cell of 17", {Region::halftone, {5, 5, 40, 40}, 17}},
        {"negative cell", {Region::halftone, {5, 5, 40, 40}, -1}},
        {"box left of the page", {Region::halftone, {-3, 5, 40, 40}, 5}},
        {"box below the page", {Region::halftone, {5, 120, 40, 40}, 5}},
        {"entry right of the page", {Region::generic_bitmap, {200, 5, 10, 10}, 0}},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        Coder c(1);
        std::vector<uint32_t> words;
        ASSERT_EQ(c.analyse(text, words), 0);
        Page page = text;
        if (b.r.kind == Region::generic_bitmap) page = bilevel::blank(220, 120);  // room for the entry's pixels
        ASSERT_EQ(c.finish(page, {b.r}), 0);
        Bytes stream;
        EXPECT_EQ(c.code(&stream), 10003);
        EXPECT_EQ(c.out->cursor, 0);  // the page is not counted
    }
}

}  // namespace
