// Page analysis: the sorting of components into lossless tokens, lossy tokens and boxes
// against scipy.ndimage.label of the two parts cut at the split row, the split row, the
// halftone-page test, the memory estimate, the orientation path and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_pagean.h"
#include "jbt_tcly.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libtok-lossy/tok_internal.h"
#include "optest.h"
#include "pixr.h"
#include "testsupport.h"

namespace {

using jbttest::StateFixture;

// The page as a framed raster of stride bytes per row (first pixel in the top bit of a
// native 32-bit word).
std::vector<uint32_t> framed(const bilevel::Page& p, int32_t stride) {
    // The stride counts bytes and the buffer is indexed in 32-bit words, so every row offset below
    // uses wpr. A stride that is no multiple of 4 would shift the rows against each other.
    const int32_t wpr = stride / 4;
    // The page sits inside 32 blank rows above and 32 below, with eight spare words after the last
    // row. Page row y is therefore buffer row y + 32.
    std::vector<uint32_t> w(size_t(wpr) * (p.height + 64) + 8, 0);
    // Columns are shifted by the frame as well: pixel (0, 0) goes to word 1 of buffer row 32, in
    // its top bit, and pixel (33, 0) to word 2, one bit below the top.
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (p.black(x, y)) w[size_t(y + 32) * wpr + (x + 32) / 32] |= 0x80000000u >> ((x + 32) % 32);
    return w;
}

// The stride comes from the library's own computation, because getBoxesLossy insists on it:
// ErrorsAndCallbackStop passes stride + 4 and gets 10003. A failed computation is recorded as a
// test failure, and the stride returned is then of no use.
int32_t framed_stride(JbtState* st, int32_t w, int32_t h) {
    int32_t stride = 0;
    intptr_t size = 0;
    EXPECT_EQ(pixrComputeStride(st->ipwState, w, h, 1, 32, &stride, &size), 0);
    return stride;
}

// Packs each row into whole bytes, first pixel in the highest bit, and fills up the last byte with
// zeros. A full row 5 pixels wide gives f8. Rows start on a new byte, so the width is needed to
// read the text back.
std::string hex_rows(const std::vector<std::vector<int>>& m, int w) {
    std::string s;
    char buf[3];
    for (const auto& row : m)
        for (int x = 0; x < w; x += 8) {
            // Bits past the width are shifted in as 0; without them a short last group would sit
            // in the low bits and differ from the same shape padded on the right.
            int b = 0;
            for (int k = 0; k < 8; ++k) b = b << 1 | (x + k < w ? row[size_t(x + k)] : 0);
            std::snprintf(buf, sizeof buf, "%02x", b);
            s += buf;
        }
    return s;
}

// One component as a line of text: kind, left, top, width, height and mask. Position and shape are
// both in it, so two analyses agree exactly when their sorted lines are equal.
std::string line(char kind, int left, int top, int w, int h, const std::vector<std::vector<int>>& m) {
    return std::string(1, kind) + " " + std::to_string(left) + " " + std::to_string(top) + " " +
           std::to_string(w) + " " + std::to_string(h) + " " + hex_rows(m, w);
}

// Reads the pixels back from 32-bit words with the first pixel in the top bit: x = 33 is bit 30 of
// the row's word 1. It is the inverse of the packing in framed(), without the frame.
std::vector<std::vector<int>> from_bitmap(const uint32_t* bits, int wpr, int w, int h) {
    std::vector<std::vector<int>> m(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m[size_t(y)][size_t(x)] = bits[size_t(y) * wpr + x / 32] >> (31 - x % 32) & 1;
    return m;
}

// The matcher's run rule: a length-0 run names the row; a run not right of the previous
// run's end plus one starts the next row.
std::vector<std::vector<int>> from_ll_runs(const JbtLlRun* runs, int n, int w, int h) {
    // Pixels that no run covers stay 0, so a wrong run list shows up as a different mask in the
    // comparison.
    std::vector<std::vector<int>> m(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
    int row = 0;
    bool marked = false;
    for (int k = 0; k < n; ++k) {
        if (runs[k].length == 0) {
            row = runs[k].start, marked = true;
            continue;
        }
        // Two runs in one row have a gap between them, so after {0, 3} a run starting at 4 stays
        // in the row and one starting at 3 opens the next. The marked flag switches this off right
        // after a naming entry: with {5, 0} followed by {2, 4}, the test 2 <= 5 + 0 would move the
        // run from row 5 to row 6.
        if (k > 0 && !marked && runs[k].start <= runs[k - 1].start + runs[k - 1].length) ++row;
        marked = false;
        for (int x = runs[k].start; x < runs[k].start + runs[k].length; ++x)
            if (row < h && x < w) m[size_t(row)][size_t(x)] = 1;
    }
    return m;
}

// One analysed page with its tokenizers and blocks.
// The lossless tokens of a matcher as the model writes them, placed by the page's
// position entries.
std::vector<std::string> ll_lines(JbtLlTokMatcher* ll, const JbtPosBlock* pb, const JbtPosEntry* positions) {
    // Takes the class list out of the matcher with JbtLlTokPartial and gives it back with
    // JbtLlTokResume. The give-back must come last, since the owner still finishes the same
    // matcher in its destructor.
    std::vector<std::string> out;
    JbtAdtList* classes = nullptr;
    EXPECT_EQ(JbtLlTokPartial(ll, &classes), 0);
    for (JbtAdtListNode* n = classes->head; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        // The mask belongs to the class, so it is built once and written for each member; the
        // members differ just in their place on the page.
        const auto m = from_ll_runs(c->runs, c->runCount, c->width, c->height);
        for (JbtAdtListNode* mn = c->members->head; mn; mn = mn->next) {
            // A member's data pointer is no address but an index into the position block. The
            // entry found there holds a second index, into the page's own array of positions.
            const JbtPosBlockEntry& e = pb->entries[reinterpret_cast<intptr_t>(mn->data)];
            const JbtPosEntry& pos = positions[e.positionIndex];
            // Positions name the bottom row, the lines the top one: bottom 12 with height 3 gives
            // top 10.
            out.push_back(line('L', pos.left, pos.bottom - c->height + 1, c->width, c->height, m));
        }
    }
    EXPECT_EQ(JbtLlTokResume(ll, classes), 0);
    return out;
}

// Sets up a state, the matcher, the optional lossy tokenizer and the blocks, then runs the whole
// analysis in the constructor. Tests look at rc first and read the results from d, ll, tb and pb
// afterwards. These stay valid until the destructor takes them down.
struct Analysis {
    StateFixture f;
    JbtMatchOptions opt{};
    JbtLlTokMatcher* ll = nullptr;
    JbtTokTokenizer* lossy = nullptr;
    JbtTokBlock* tb = nullptr;
    JbtPosBlock* pb = nullptr;
    JbtCCRegistry reg{};
    TclyCCData* d = nullptr;
    JbtAdtList* ht = nullptr;
    JbtAdtList* bl = nullptr;
    // Starts at a value the analysis has to overwrite: a run without an orientation request must
    // leave exactly 0, which a start at 0 could not show.
    float skew = -1.0f;
    JbtResult rc = -1;

    // strip_rows > 0: the page goes through the strip path in strips of that many rows
    // (the last one shorter) instead of getBoxesLossy.
    explicit Analysis(const bilevel::Page& p, bool with_lossy, int32_t memory_limit = 0,
                      const JbtOrientRequest* orient = nullptr, JbtCCCallback cb = nullptr,
                      int32_t xres = 300, int32_t strip_rows = 0) {
        EXPECT_EQ(Jbt_initIPWState(f.st), 0);
        imgforge::jbt::tok_default_options(&opt, f.st);
        opt.flags = JBT_TOK_COPY | JBT_TOK_POSITIONS;
        JbtLlTokParams lp{0, f.st};
        EXPECT_EQ(JbtLlTokInit(&ll, &lp), 0);
        if (with_lossy) {
            EXPECT_EQ(JbtTokInit(&opt, &lossy), 0);
        }
        EXPECT_EQ(JbtCC_initTokBlock(f.st, 50, &tb), 0);
        EXPECT_EQ(JbtCC_initPosBlock(f.st, 100, &pb), 0);
        // d works with the matcher, the blocks, the tokenizer and the registry made above, so all
        // of them must exist before this call and are released separately, after d.
        EXPECT_EQ(tcly_ccDataInit(f.st, &d, 1, p.width, p.height, xres, xres, 1, &opt, ll, tb, pb, 0,
                                  lossy, &reg, memory_limit),
                  0);
        const int32_t stride = framed_stride(f.st, p.width, p.height);
        // The raster lives only as long as the constructor. What lines() reads later must come
        // from the records, classes and positions, never from the page's pixels.
        const std::vector<uint32_t> px = framed(p, stride);
        if (strip_rows > 0) {
            // The strip path needs no more of the document than these three fields; the rest stays
            // zero.
            TclyDoc doc{};
            doc.state = f.st;
            doc.minSize = 1;
            doc.current.cc = d;
            rc = 0;
            // Feeds the strips from top to bottom and stops at the first error, which stays in rc.
            for (int32_t y = 0; y < p.height && rc == 0; y += strip_rows) {
                // The last strip takes what is left and is the one flagged as last: 240 rows in
                // strips of 64 give 64, 64, 64 and 48, and only for the fourth does y + n reach
                // 240.
                const int32_t n = std::min(strip_rows, p.height - y);
                // Rows of the strip start at the page's row y; its frame is 32 pixels wide.
                rc = tcly_encBufferInPage(&doc, px.data() + size_t(y + 32) * size_t(stride / 4), p.width,
                                          n, stride, 32, y + n >= p.height);
            }
            // ht, bl and skew keep their starting values here, since only getBoxesLossy fills
            // them.
            return;
        }
        rc = getBoxesLossy(f.st, px.data(), p.width, p.height, stride, 1, 1, orient, &skew, &ht,
                           &bl, cb, d);
    }
    std::vector<std::string> lossless_lines(const JbtPosEntry* positions) { return ll_lines(ll, pb, positions); }
    // Releases d before the matcher, tokenizer and blocks it was set up with. The state's
    // allocator is used to the end, so the fixture f has to outlive this body, which it does as a
    // member.
    ~Analysis() {
        tcly_ccDataFree(&d);
        JbtAdt_liFree(ht);
        JbtAdt_liFree(bl);
        JbtAdtList* out = nullptr;
        if (JbtLlTokFinal(ll, &out) == 0) {
            // The members list of each class is freed here, before JbtLlTokFreeOutput takes the
            // classes themselves away and with them the pointers to those lists.
            for (JbtAdtListNode* n = out->head; n; n = n->next)
                JbtAdt_liFree(static_cast<JbtLlTokClass*>(n->data)->members);
            JbtLlTokFreeOutput(out, f.st);
        }
        JbtTokClose(lossy);
        JbtCC_cleanupTokBlock(f.st, tb);
        JbtCC_cleanupPosBlock(f.st, pb);
        f.st->free(reg.records);
    }

    // Every component as the model writes it.
    std::vector<std::string> lines() {
        // Collects the lossless tokens from the matcher first, then the records of d, which are
        // boxes or larger tokens. It needs an analysis that succeeded.
        std::vector<std::string> out = lossless_lines(d->ll.positions);
        for (JbtAdtListNode* n = d->tokens->head; n; n = n->next) {
            auto* r = static_cast<JbtCCRecord*>(n->data);
            int top = r->top;
            if (r->isBox) {
                // A box can still be held as runs. It has to be painted before from_bitmap can
                // read it, while a record without runs is read as it stands.
                if (r->runs) {
                    EXPECT_EQ(JbtCC_paintRecord(f.st, r), 0);
                }
                // For a box the field top holds the bottom row: a box of 50 rows starting at row
                // 10 has 59 there, and 59 - 50 + 1 = 10.
                top = r->top - r->height + 1;  // painted boxes keep their bottom row
            }
            out.push_back(line(r->isBox ? 'B' : 'T', r->left, top, r->width, r->height,
                               from_bitmap(r->bitmap, r->wordsPerRow, r->width, r->height)));
        }
        // Both sides of expect_same must be sorted, as std::set_difference requires it.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Has the Python model label the image file and returns its lines, one per component. The limits
// lw and lh are the largest size of a token, and split is the row at which the model cuts the
// page. Without an answer the result is empty, which then fails the comparison with any page that
// has components.
std::vector<std::string> model_lines(const std::string& image, int split, int lw, int lh) {
    optest::Case c;
    c.set("name", image);
    c.set("split", long(split));
    c.set("limit", 6L);
    c.set("largest_w", long(lw));
    c.set("largest_h", long(lh));
    c.put("image", testsupport::read_file(image));
    const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_pagean_model.py", {c});
    if (model.empty()) return {};
    const optest::Bytes& text = model[0].bytes("components");
    std::istringstream in(std::string(text.begin(), text.end()));
    std::vector<std::string> lines;
    // The lines keep the order in which the model wrote them; nothing is sorted here.
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// The first few lines found on one side only (long masks cut short).
void expect_same(const std::vector<std::string>& ours, const std::vector<std::string>& model) {
    // The size check and the two differences complement each other. Repeated lines count by
    // number: a line found three times on one side and twice on the other is reported once.
    EXPECT_EQ(ours.size(), model.size());
    std::vector<std::string> only_ours, only_model;
    std::set_difference(ours.begin(), ours.end(), model.begin(), model.end(), std::back_inserter(only_ours));
    std::set_difference(model.begin(), model.end(), ours.begin(), ours.end(), std::back_inserter(only_model));
    // At most four lines a side and 120 characters a line, enough for kind, place and size even
    // when the mask is huge.
    for (size_t i = 0; i < std::min<size_t>(only_ours.size(), 4); ++i) ADD_FAILURE() << "ours only: " << only_ours[i].substr(0, 120);
    for (size_t i = 0; i < std::min<size_t>(only_model.size(), 4); ++i) ADD_FAILURE() << "model only: " << only_model[i].substr(0, 120);
}

// Clips at the right and bottom edges only, so x and y must not be negative. The callers keep to
// this by placing their bands at least 40 rows down.
void fill(bilevel::Page& p, int x, int y, int w, int h) {
    for (int j = y; j < std::min(p.height, y + h); ++j)
        for (int i = x; i < std::min(p.width, x + w); ++i) p.set(i, j);
}

// Glyph-like blobs in two blocks with a blank band between them, plus shapes at the size
// limits: 5 x 5 and 6 x 5 bars, components a tenth of the page wide and one pixel wider,
// and shapes whose rows the run rule alone would misread.
bilevel::Page two_block_page(int w, int h, int band_top, int band_rows, unsigned seed) {
    bilevel::Page p = bilevel::blank(w, h);
    // The fixed seed gives the same page on every run, so a mismatch can be reproduced.
    std::mt19937 rng(seed);
    for (int y = 10; y + 30 < h; y += 34) {
        // Leaves out each line of blobs that could reach into the band. With the band at rows 420
        // to 489 the lines at 418, 452 and 486 are dropped; the one at 384 stays, because 384 + 30
        // is still above the band.
        if (y + 30 >= band_top && y < band_top + band_rows) continue;
        for (int x = 8; x + 30 < w; x += 2 + int(rng() % 30)) {
            // Blobs are at most 24 wide and 28 high, less than the 30 pixels that both loops keep
            // free, so none crosses the page edge.
            const int bw = 1 + int(rng() % 24), bh = 1 + int(rng() % 28);
            for (int j = 0; j < bh; ++j)
                for (int i = 0; i < bw; ++i)
                    if ((i * 7 + j * 3 + int(seed)) % 11 != 0) p.set(x + i, y + j);
            x += bw;
        }
    }
    fill(p, 20, band_top - 40, 5, 5);
    fill(p, 40, band_top - 40, 6, 5);
    // On a page 700 wide the two bars are 70 and 71 pixels long, just inside and just outside the
    // largest token width of w / 10 that the tests give to the model.
    fill(p, 60, band_top - 30, w / 10, 3);
    fill(p, 60, band_top - 20, w / 10 + 1, 3);
    // Row r: one pixel at 0; row r + 1: a run at 2..4; row r + 2 joins them.
    const int sx = w - 20, sy = band_top - 40;
    p.set(sx, sy);
    fill(p, sx + 2, sy + 1, 3, 1);
    fill(p, sx, sy + 2, 5, 1);
    return p;
}

TEST(JbtPageAnalysis, GeneratedPagesMatchLabelModel) {
    struct Case {
        const char* what;
        int w, h, band_top, band_rows;
        bool expect_split_in_band, with_lossy;
    };
    const Case cases[] = {
        {"two blocks, blank band", 700, 900, 420, 70, true, true},
        {"500 rows: split row 1", 640, 500, 250, 40, false, true},
        {"short page", 300, 120, 60, 20, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The width doubles as the seed, so each case also has its own pattern of blobs.
        const bilevel::Page p = two_block_page(c.w, c.h, c.band_top, c.band_rows, unsigned(c.w));
        Analysis a(p, c.with_lossy);
        ASSERT_EQ(a.rc, 0);
        // The split row is checked here on its own, because the model is later told the row that
        // the analysis chose and would follow a wrong choice without complaint.
        if (c.expect_split_in_band) {
            EXPECT_GE(a.d->splitRow, c.band_top);
            EXPECT_LT(a.d->splitRow, c.band_top + c.band_rows);
        } else {
            EXPECT_EQ(a.d->splitRow, 1);
        }
        EXPECT_EQ(a.d->halftonePage, 0);
        testsupport::TempDir dir;
        bilevel::write_pbm((dir / "page.pbm").string(), p);
        const auto ours = a.lines();
        const auto model = model_lines((dir / "page.pbm").string(), a.d->splitRow, c.w / 10, c.h / 10);
        // The case without a lossy tokenizer must still give T lines: the larger tokens are
        // recorded in d even when nothing sorts them into classes.
        expect_same(ours, model);
        // Every kind occurs.
        for (char k : {'L', 'T', 'B'})
            EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [k](const std::string& l) { return l[0] == k; }))
                << k;
    }
}

TEST(JbtPageAnalysis, CorpusPagesMatchLabelModel) {
    const auto corpus = testsupport::corpus_dir();
    // Without the sample scans the test is skipped; a single missing file is passed over in
    // silence.
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    for (const char* name : {"feyn.tif"}) {
        SCOPED_TRACE(name);
        if (!std::filesystem::exists(corpus / name)) continue;
        testsupport::TempDir dir;
        const std::string pbm = (dir / "page.pbm").string();
        // The scan becomes a one-bit PBM file first, so that the analysis and the model read the
        // very same pixels.
        ASSERT_EQ(testsupport::run(testsupport::python() +
                                   " -c \"import sys; from PIL import Image; "
                                   "Image.open(sys.argv[1]).convert('1').save(sys.argv[2])\" " +
                                   (corpus / name).string() + " " + pbm),
                  0);
        bilevel::Page p;
        ASSERT_TRUE(bilevel::read_pbm(pbm, p));
        Analysis a(p, false);
        ASSERT_EQ(a.rc, 0);
        EXPECT_GT(a.d->splitRow, 1);
        expect_same(a.lines(), model_lines(pbm, a.d->splitRow, p.width / 10, p.height / 10));
        // The strip path, fed 100 rows at a time, does not cut the page.
        Analysis strips(p, false, 0, nullptr, nullptr, 300, 100);
        // A component lying across the split row is two pieces in the comparison above and one
        // piece here, so the model is asked again with split 0.
        ASSERT_EQ(strips.rc, 0);
        expect_same(strips.lines(), model_lines(pbm, 0, p.width / 10, p.height / 10));
    }
}

TEST(JbtPageAnalysis, SplitRowAndHalftoneRules) {
    // Dark first and last eighth-scale rows: split row 1.
    bilevel::Page dark_edges = two_block_page(640, 800, 380, 60, 3);
    fill(dark_edges, 0, 0, 640, 8);
    // Rows 0 to 7 and 792 to 799 are the first and the last of the 100 rows that the page has at
    // one eighth of its size.
    fill(dark_edges, 0, 792, 640, 8);
    {
        Analysis a(dark_edges, false);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.d->splitRow, 1);
    }
    // One dark dithered picture filling the page: a halftone page.
    bilevel::Page photo = bilevel::blank(800, 1000);
    fill(photo, 0, 0, 800, 1000);
    // Punches white dots into the black page: upright marks three pixels high on a 37 by 41 grid,
    // and scattered single pixels. The bit is cleared directly in the page's bytes, where the
    // first pixel is the 0x80 bit.
    for (int y = 0; y < 1000; ++y)
        for (int x = 0; x < 800; ++x)
            if ((x % 37 == 5 && y % 41 < 3) || (x * y) % 997 == 1)
                photo.bits[size_t(y) * photo.stride + x / 8] &= uint8_t(~(0x80 >> (x % 8)));
    {
        // 150 dots per inch: components of 33 x 5 reduced pixels count.
        Analysis a(photo, false, 0, nullptr, nullptr, 150);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.d->halftonePage, 1);
    }
    // The same picture over two thirds of the page only: not a halftone page.
    bilevel::Page part = photo;
    // 650 of the 1000 rows stay dark. A row is 800 pixels wide, so whole bytes can be cleared
    // without masking.
    for (int y = 650; y < 1000; ++y)
        for (int x = 0; x < part.stride; ++x) part.bits[size_t(y) * part.stride + x] = 0;
    {
        Analysis a(part, false, 0, nullptr, nullptr, 150);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.d->halftonePage, 0);
    }
}

TEST(JbtPageAnalysis, MemoryEstimateOfBoxesAndTokens) {
    bilevel::Page p = bilevel::blank(400, 300);
    // At 100 by 50 it exceeds a tenth of the page both ways (40 and 30), which makes it a box; 100
    // pixels need 4 words a row.
    fill(p, 10, 10, 100, 50);   // a box: 50 rows of 4 words
    fill(p, 200, 10, 10, 12);   // a lossy token
    fill(p, 220, 10, 10, 12);   // the same again: no new class
    fill(p, 300, 10, 3, 3);     // a lossless token
    fill(p, 310, 10, 3, 3);
    // The limit is far above what this page needs. It is there to switch the estimate on, not to
    // be reached.
    Analysis a(p, true, 1 << 30);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.d->boxCount, 1);
    // The box and both 10 x 12 tokens are counted; the two 3 x 3 ones are kept apart in d->ll.
    EXPECT_EQ(a.d->count, 3);
    // 800 bytes of pixels plus 32 for the box, 48 plus 32 for the first token: 912 in all. The
    // second token falls into the same class and adds nothing.
    EXPECT_EQ(a.d->memoryEstimate, (50 * 4 * 4 + 32) + (12 * 1 * 4 + 32));
    // One class of 3 rows of one word plus 32, 44 bytes, although it has two positions.
    EXPECT_EQ(a.d->ll.memoryEstimate, 3 * 1 * 4 + 32);
    EXPECT_EQ(a.d->ll.positionCount, 2);
    EXPECT_EQ(a.tb->count, 1);
    // Without a limit nothing is estimated.
    Analysis b(p, true, 0);
    EXPECT_EQ(b.d->memoryEstimate, 0);
}

// The generated page with a U whose arms meet only at its foot, many strips below its top,
// and two diagonal staircases.
bilevel::Page strip_page() {
    bilevel::Page p = two_block_page(330, 240, 120, 30, 11);
    fill(p, 300, 20, 3, 150);
    fill(p, 320, 20, 3, 150);
    // The foot covers columns 300 to 322 and starts at row 168. In strips of 64 rows the arms
    // cross the borders at rows 64 and 128 as separate pieces and are joined only in the third
    // strip.
    fill(p, 300, 168, 23, 3);
    // Staircases joined only at the corners of their pixels, both ways.
    for (int k = 0; k < 10; ++k) {
        // Each step touches the one before it at a corner only, so a staircase is a single
        // component just when diagonal neighbours count as connected, in both directions.
        p.set(250 + k, 180 + k);
        p.set(280 - k, 180 + k);
    }
    return p;
}

TEST(JbtStripPath, StripsOfAnyHeightMatchLabelModel) {
    const bilevel::Page p = strip_page();
    testsupport::TempDir dir;
    bilevel::write_pbm((dir / "page.pbm").string(), p);
    // The strip path does not cut the page: all of it is the part below row 0.
    const auto model = model_lines((dir / "page.pbm").string(), 0, p.width / 10, p.height / 10);
    // Strips of one row put a border between any two rows, 7 leaves a shorter last strip (34 * 7 =
    // 238), and 240 hands over the page in one piece.
    for (int32_t rows : {1, 7, 64, 240}) {
        SCOPED_TRACE(rows);
        Analysis a(p, true, 0, nullptr, nullptr, 300, rows);
        ASSERT_EQ(a.rc, 0);
        expect_same(a.lines(), model);
        // The position array must have room for the lossless positions and, on top of them, for
        // one entry per record in d.
        EXPECT_GE(a.d->ll.positionCapacity, a.d->ll.positionCount + a.d->count);
        // The rows of all strips add up to the page height, however the page was cut.
        EXPECT_EQ(a.d->stripRows, 240);
        EXPECT_EQ(a.d->stripFinder, nullptr);  // the last strip ends it
    }
}

TEST(JbtStripPath, Errors) {
    StateFixture f;
    ASSERT_EQ(Jbt_initIPWState(f.st), 0);
    TclyDoc doc{};
    doc.state = f.st;
    // One row of 8 words, 256 pixels. The oversized widths below must be refused before any pixel
    // is read, since the buffer is far too short for them.
    std::vector<uint32_t> row(8, 0);
    EXPECT_EQ(tcly_encBufferInPage(nullptr, row.data(), 10, 1, 32, 32, 0), 118);
    EXPECT_EQ(tcly_encBufferInPage(&doc, row.data(), 10, 1, 32, 32, 0), 118);  // no open page
    TclyCCData* d = nullptr;
    // No matcher, tokenizer or blocks: enough for argument checks and for strips in which nothing
    // is found.
    ASSERT_EQ(tcly_ccDataInit(f.st, &d, 1, 100, 40, 300, 300, 1, nullptr, nullptr, nullptr, nullptr,
                              0, nullptr, nullptr, 0),
              0);
    doc.current.cc = d;
    EXPECT_EQ(tcly_encBufferInPage(&doc, nullptr, 10, 1, 32, 32, 0), 118);
    // 250 pixels behind a frame of 32 need 282 bits, and 32 bytes hold 256.
    EXPECT_EQ(tcly_encBufferInPage(&doc, row.data(), 250, 1, 32, 32, 0), 2);   // row past its stride
    // The stride is ample here, 64000 bits, so the refusal is due to the column number alone:
    // 40000 is beyond the 32767 of a signed 16-bit value.
    EXPECT_EQ(tcly_encBufferInPage(&doc, row.data(), 40000, 1, 8000, 0, 0), 2);  // 16-bit columns
    // 32730 still fits in 16 bits, but with 32 columns of frame on either side it becomes 32794.
    // The 4100 bytes hold 32800 bits, so the stride is not the reason.
    EXPECT_EQ(tcly_encBufferInPage(&doc, row.data(), 32730, 1, 4100, 0, 0), 2);  // framed ones too
    EXPECT_EQ(tcly_encBufferInPage(&doc, row.data(), 10, -1, 32, 32, 0), 2);
    // A blank strip and an empty last one: nothing found, the position array freed.
    EXPECT_EQ(tcly_encBufferInPage(&doc, row.data(), 100, 1, 32, 32, 0), 0);
    // An empty strip is allowed as the last one, so a caller can end the page without knowing
    // beforehand which strip was the last with rows.
    EXPECT_EQ(tcly_encBufferInPage(&doc, row.data(), 100, 0, 32, 32, 1), 0);
    EXPECT_EQ(d->ll.positions, nullptr);
    tcly_ccDataFree(&d);
}

// The lossless-only analysis of a framed page with limits lw x lh.
struct LosslessAnalysis {
    // Counterpart of Analysis for JbtCC_getBoxes, which hands positions and outliers to the caller
    // instead of keeping them in a TclyCCData. Both therefore belong to this struct and are freed
    // by it.
    StateFixture f;
    JbtLlTokMatcher* ll = nullptr;
    JbtTokBlock* tb = nullptr;
    JbtPosBlock* pb = nullptr;
    int32_t count = -1;
    JbtPosEntry* positions = nullptr;
    JbtAdtList* outliers = nullptr;
    JbtResult rc = -1;

    LosslessAnalysis(const bilevel::Page& p, int32_t lw, int32_t lh, uint8_t report = 0) {
        EXPECT_EQ(Jbt_initIPWState(f.st), 0);
        JbtLlTokParams lp{0, f.st};
        EXPECT_EQ(JbtLlTokInit(&ll, &lp), 0);
        EXPECT_EQ(JbtCC_initTokBlock(f.st, 2, &tb), 0);
        EXPECT_EQ(JbtCC_initPosBlock(f.st, 2, &pb), 0);
        const int32_t stride = framed_stride(f.st, p.width, p.height);
        const auto px = framed(p, stride);
        rc = JbtCC_getBoxes(f.st, ll, px.data(), p.width, p.height, lw, lh, stride, &count, &positions,
                            1, &outliers, tb, pb, 0, report);
    }
    ~LosslessAnalysis() {
        // The list is null after a failed call. Otherwise the outliers go first and the list that
        // leads to them last.
        if (outliers) {
            for (JbtAdtListNode* n = outliers->head; n; n = n->next)
                JbtCC_freeOutlier(f.st, static_cast<JbtCCOutlier*>(n->data));
            JbtAdt_liFree(outliers);
        }
        f.st->free(positions);
        JbtAdtList* out = nullptr;
        if (JbtLlTokFinal(ll, &out) == 0) {
            for (JbtAdtListNode* n = out->head; n; n = n->next)
                JbtAdt_liFree(static_cast<JbtLlTokClass*>(n->data)->members);
            JbtLlTokFreeOutput(out, f.st);
        }
        JbtCC_cleanupTokBlock(f.st, tb);
        JbtCC_cleanupPosBlock(f.st, pb);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out = ll_lines(ll, pb, positions);
        for (JbtAdtListNode* n = outliers->head; n; n = n->next) {
            auto* o = static_cast<JbtCCOutlier*>(n->data);
            // Painted through a box record, whose run rules are the outlier's.
            JbtCCRecord r{};
            r.width = o->width, r.height = o->height, r.wordsPerRow = o->wordsPerRow;
            r.runs = o->runs, r.runCount = o->runCount;
            EXPECT_EQ(JbtCC_paintRecord(f.st, &r), 0);
            // The pointer is cleared so that the destructor's JbtCC_freeOutlier does not free runs
            // already handed to the painter. A second call of lines() would have no runs left to
            // paint.
            o->runs = nullptr;
            // An outlier's top is its real top row, unlike that of a box record in Analysis, so it
            // is written without conversion.
            out.push_back(line('B', o->left, o->top, o->width, o->height,
                               from_bitmap(r.bitmap, r.wordsPerRow, r.width, r.height)));
            f.st->free(r.bitmap);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(JbtLosslessAnalysis, TokensAndOutliersMatchLabelModel) {
    const bilevel::Page p = strip_page();
    testsupport::TempDir dir;
    bilevel::write_pbm((dir / "page.pbm").string(), p);
    // Every component within the limits is a lossless token, whatever its size.
    const auto model = model_lines((dir / "page.pbm").string(), 0, 24, 20);
    std::vector<std::string> as_tokens;
    // This analysis knows no lossy tokens, so the model's T lines are relabelled as L; the B lines
    // stay for the outliers.
    for (std::string l : model) {
        if (l[0] == 'T') l[0] = 'L';
        as_tokens.push_back(l);
    }
    // The new letters change the order of the lines, so they must be sorted again before
    // expect_same.
    std::sort(as_tokens.begin(), as_tokens.end());
    LosslessAnalysis a(p, 24, 20, 1);
    ASSERT_EQ(a.rc, 0);
    const auto ours = a.lines();
    expect_same(ours, as_tokens);
    const auto tokens = std::count_if(ours.begin(), ours.end(), [](const std::string& l) { return l[0] == 'L'; });
    // The count covers the tokens alone; outliers are counted by their own list, while the report
    // further down gives the sum of both.
    EXPECT_EQ(a.count, tokens);
    EXPECT_GT(a.outliers->count, 2);
    const auto& said = a.f.reports.lines;
    for (const std::string& text : std::vector<std::string>{"-3:JbtCC_getBoxes() starts.", "-3:About to call voveru CC finder.",
                                   "-3:Found " + std::to_string(ours.size()) + " ccs", "-3:GetBoxes() ends (ok)."})
        EXPECT_NE(std::find(said.begin(), said.end(), text), said.end()) << text;
}

TEST(JbtLosslessAnalysis, EmptyPagesAndErrors) {
    bilevel::Page blank = bilevel::blank(40, 10);
    {
        LosslessAnalysis a(blank, 0, 0);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.count, 0);
        EXPECT_EQ(a.positions, nullptr);  // an empty array is freed
        ASSERT_NE(a.outliers, nullptr);
        EXPECT_EQ(a.outliers->count, 0);
    }
    StateFixture f;
    ASSERT_EQ(Jbt_initIPWState(f.st), 0);
    JbtLlTokParams lp{0, f.st};
    JbtLlTokMatcher* ll = nullptr;
    ASSERT_EQ(JbtLlTokInit(&ll, &lp), 0);
    JbtTokBlock tb{};
    JbtPosBlock pb{};
    const int32_t stride = framed_stride(f.st, 40, 10);
    const auto px = framed(blank, stride);
    int32_t count = -1;
    // A deliberately wrong, non-null pointer, as count starts at -1: the call with width 0 must
    // reset both. It must not be freed or followed.
    JbtPosEntry* pos = reinterpret_cast<JbtPosEntry*>(&count);
    JbtAdtList* out = nullptr;
    EXPECT_EQ(JbtCC_getBoxes(nullptr, ll, px.data(), 40, 10, 0, 0, stride, &count, &pos, 1, &out, &tb, &pb, 0, 0), 2);
    EXPECT_EQ(JbtCC_getBoxes(f.st, ll, px.data(), 0, 10, 0, 0, stride, &count, &pos, 1, &out, &tb, &pb, 0, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(JbtCC_getBoxes(f.st, nullptr, px.data(), 40, 10, 0, 0, stride, &count, &pos, 1, &out, &tb, &pb, 0, 0), 118);
    EXPECT_EQ(JbtCC_getBoxes(f.st, ll, px.data(), 40, 10, 0, 0, stride, &count, &pos, 1, &out, nullptr, &pb, 0, 0), 118);
    // Neither a stride of 0 here nor one of 12 in the last call can hold a row: 40 pixels with 32
    // of frame on each side are 104 bits, and 12 bytes have 96.
    EXPECT_EQ(JbtCC_getBoxes(f.st, ll, px.data(), 40, 10, 0, 0, 0, &count, &pos, 1, &out, &tb, &pb, 0, 0), 2);
    // Rows shorter than the framed width would be read past their end.
    EXPECT_EQ(JbtCC_getBoxes(f.st, ll, px.data(), 40, 10, 0, 0, 12, &count, &pos, 1, &out, &tb, &pb, 0, 0), 2);
    JbtLlTokAbort(ll);
}

TEST(JbtLosslessAnalysis, TokenDictionaryPagePath) {
    const bilevel::Page p = strip_page();
    testsupport::TempDir dir;
    bilevel::write_pbm((dir / "page.pbm").string(), p);
    // With the whole page as the size limit the model cannot report a box, so this is simply the
    // number of components.
    const size_t components = model_lines((dir / "page.pbm").string(), 0, p.width, p.height).size();
    StateFixture f;
    JbtTdc* tdc = nullptr;
    ASSERT_EQ(JbtTdc_initDoc(f.st, &tdc, 0, 0, 0, 1, 301, 0, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(Jbt_initIPWState(f.st), 0);
    const int32_t stride = framed_stride(f.st, p.width, p.height);
    const auto px = framed(p, stride);
    // The raster state is taken away for a single call and put back at once, since the later pages
    // and the clean-up of the state need it.
    IPWState* ipw = f.st->ipwState;
    f.st->ipwState = nullptr;
    EXPECT_EQ(JbtTdc_addMonoPage(tdc, 1, px.data(), p.width, p.height, stride, 300, 300, 0), 118);  // no raster state
    f.st->ipwState = ipw;
    EXPECT_EQ(JbtTdc_addMonoPage(tdc, 1, px.data(), p.width, p.height, stride, 300, 300, 0), 118);  // no section
    ASSERT_EQ(JbtTdc_startSection(tdc, nullptr, 0), 0);
    for (int32_t page : {1, 2}) ASSERT_EQ(JbtTdc_addMonoPage(tdc, page, px.data(), p.width, p.height, stride, 300, 300, 1), 0);
    const JbtTdcSection* s = tdc->section;
    ASSERT_EQ(s->pageCount, 2);
    // The index counts pages from 0 in the order they were added, the page number is the caller's:
    // the second page has index 1 and number 2.
    EXPECT_EQ(s->pages[1].index, 1);
    EXPECT_EQ(s->pages[1].pageNumber, 2);
    EXPECT_EQ(tdc->current.pageNumber, 2);
    // Every component of the page is a lossless token of it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(size_t(s->pages[i].positionCount), components);
    // The section has one position block for both pages. Its entries run on from page to page, so
    // the last one belongs to page index 1.
    EXPECT_EQ(size_t(s->posBlock->count), 2 * components);
    EXPECT_EQ(s->posBlock->entries[s->posBlock->count - 1].pageIndex, 1);
    const auto& said = f.reports.lines;
    char text[80];
    // The numbers are padded to five places exactly as in the report, because the lines are
    // compared as whole strings.
    std::snprintf(text, sizeof text, "-3:Found %5d CCs  (%5d boxes and     0 outliers).", int(components), int(components));
    for (const std::string& t : std::vector<std::string>{"-3:About to find and tokenize CCs for page    2.", text,
                                                        "-3:Found     0 halftone boxes."})
        EXPECT_NE(std::find(said.begin(), said.end(), t), said.end()) << t;
    JbtTdc_endDoc(tdc);
}

// Lines of glyph-like blobs descending by `degrees` to the right.
bilevel::Page skewed_text_page(int w, int h, double degrees) {
    bilevel::Page p = bilevel::blank(w, h);
    // Rows count downwards, so a positive angle makes the lines fall to the right: at 2 degrees a
    // point 700 pixels right of the centre lies about 24 rows lower.
    const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    std::mt19937 rng(5);
    for (int line = 150; line + 40 < h - 150; line += 48)
        for (int x = 200; x < w - 200;) {
            const int gw = 8 + int(rng() % 18), gh = 18 + int(rng() % 10);
            for (int j = 0; j < gh; ++j)
                for (int i = 0; i < gw; ++i) {
                    // Leaves out one pixel in seven to give the blobs an uneven texture.
                    if ((i * 5 + j * 3) % 7 == 0) continue;
                    // Coordinates are taken from the page centre and j counts upwards from the
                    // baseline, so all blobs of a line stand on the same slanted line whatever
                    // their height.
                    const double ux = x + i - w / 2.0, uy = line - j - h / 2.0;
                    const int px = int(std::lround(ux * c - uy * s + w / 2.0));
                    const int py = int(std::lround(ux * s + uy * c + h / 2.0));
                    // Near the corners the rotation can carry a pixel off the page; such pixels
                    // are dropped.
                    if (px >= 0 && py >= 0 && px < w && py < h) p.set(px, py);
                }
            // A gap of 4 to 9 pixels between blobs, and about once in nine times 20 more, like the
            // space between words.
            x += gw + 4 + int(rng() % 6) + (rng() % 9 == 0 ? 20 : 0);
        }
    return p;
}

// Nothing in the system makes an orientation request; a synthetic one: the page turned
// by 180 degrees keeps the slope of its lines, and the split row stays 1.
TEST(JbtPageAnalysis, OrientationRequestEstimatesSkew) {
    const bilevel::Page p = skewed_text_page(1800, 1400, 2.0);
    const JbtOrientRequest turn{1, 1};
    Analysis a(p, false, 0, &turn);
    ASSERT_EQ(a.rc, 0);
    // The skew is in radians and has the opposite sign to the page's slope: lines falling by 2
    // degrees give -2.
    EXPECT_NEAR(a.skew * 180.0 / M_PI, -2.0, 0.1);
    EXPECT_EQ(a.d->splitRow, 1);
    // The same page without a request shows the difference: no skew is estimated, and the split
    // row is searched for as usual.
    Analysis none(p, false);
    EXPECT_EQ(none.skew, 0.0f);
    EXPECT_GT(none.d->splitRow, 1);
}

JbtResult stop_at_second(JbtState*, TclyCCData* d, int32_t, int32_t, int32_t, int32_t, int64_t,
                         int32_t, const CCRun*) {
    // Uses d->count as its own counter, which lets the first component pass and answers the second
    // with 77. A non-zero answer ends the search and is returned to the caller unchanged.
    return ++d->count == 2 ? 77 : 0;
}

TEST(JbtPageAnalysis, ErrorsAndCallbackStop) {
    bilevel::Page p = bilevel::blank(100, 40);
    fill(p, 1, 1, 3, 3);
    fill(p, 10, 1, 3, 3);
    fill(p, 20, 1, 3, 3);
    Analysis a(p, false, 0, nullptr, stop_at_second);
    // The page has three components, so the stop comes before the last. No list is handed out
    // after an error, which is why ht is still null.
    EXPECT_EQ(a.rc, 77);
    EXPECT_EQ(a.ht, nullptr);

    StateFixture f;
    ASSERT_EQ(Jbt_initIPWState(f.st), 0);
    TclyCCData* d = nullptr;
    ASSERT_EQ(tcly_ccDataInit(f.st, &d, 1, 100, 40, 300, 300, 1, nullptr, nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0),
              0);
    const int32_t stride = framed_stride(f.st, 100, 40);
    const auto px = framed(p, stride);
    JbtAdtList* ht = nullptr;
    JbtAdtList* bl = nullptr;
    EXPECT_EQ(getBoxesLossy(f.st, nullptr, 100, 40, stride, 1, 1, nullptr, nullptr, &ht, &bl, nullptr, d), 118);
    EXPECT_EQ(getBoxesLossy(f.st, px.data(), 100, 40, stride, 1, 1, nullptr, nullptr, nullptr, &bl, nullptr, d), 118);
    // The stride must be exactly the computed one; even a longer row, which could hold the page,
    // is refused.
    EXPECT_EQ(getBoxesLossy(f.st, px.data(), 100, 40, stride + 4, 1, 1, nullptr, nullptr, &ht, &bl, nullptr, d), 10003);
    // Lossless tokens without a matcher: reported as a missing pointer.
    EXPECT_EQ(getBoxesLossy(f.st, px.data(), 100, 40, stride, 1, 1, nullptr, nullptr, &ht, &bl, nullptr, d), 118);
    tcly_ccDataFree(&d);
}

// One analysis in a state of its own; fail_at: the allocator's first refused request
// after the set-up (-1: none). The live-block count must come back to its level after
// the set-up (pool blocks made by a first run stay with the state).
enum class Path { lossy, strips, lossless };

JbtResult analyse_failing(const bilevel::Page& p, long fail_at, bool* leak_free, Path path = Path::lossy) {
    StateFixture f;
    EXPECT_EQ(Jbt_initIPWState(f.st), 0);
    JbtLlTokParams lp{0, f.st};
    const int32_t stride = framed_stride(f.st, p.width, p.height);
    const auto px = framed(p, stride);
    long base = 0;
    JbtResult rc = 0;
    // The first round runs with no refusal to fix the base level, the second with the refusal at
    // fail_at. Only the second round's result is returned.
    for (long attempt : {-1L, fail_at}) {
        JbtLlTokMatcher* ll = nullptr;
        EXPECT_EQ(JbtLlTokInit(&ll, &lp), 0);
        JbtTokBlock* tb = nullptr;
        JbtPosBlock* pb = nullptr;
        EXPECT_EQ(JbtCC_initTokBlock(f.st, 2, &tb), 0);
        EXPECT_EQ(JbtCC_initPosBlock(f.st, 2, &pb), 0);
        TclyCCData* d = nullptr;
        EXPECT_EQ(tcly_ccDataInit(f.st, &d, 1, p.width, p.height, 300, 300, 1, nullptr, ll, tb, pb,
                                  0, nullptr, nullptr, 0),
                  0);
        // Counting begins after the set-up, so fail_at = 0 hits the first request of the analysis
        // itself.
        jbttest::CountingAlloc::reset(attempt);
        JbtAdtList* ht = nullptr;
        JbtAdtList* bl = nullptr;
        JbtPosEntry* positions = nullptr;
        JbtAdtList* outliers = nullptr;
        if (path == Path::lossy) {
            rc = getBoxesLossy(f.st, px.data(), p.width, p.height, stride, 1, 1, nullptr, nullptr, &ht,
                               &bl, nullptr, d);
        } else if (path == Path::strips) {
            TclyDoc doc{};
            doc.state = f.st;
            doc.minSize = 1;
            doc.current.cc = d;
            rc = 0;
            for (int32_t y = 0; y < p.height && rc == 0; y += 16)
                rc = tcly_encBufferInPage(&doc, px.data() + size_t(y + 32) * size_t(stride / 4), p.width,
                                          std::min(16, p.height - y), stride, 32, y + 16 >= p.height);
        } else {
            int32_t count = 0;
            rc = JbtCC_getBoxes(f.st, ll, px.data(), p.width, p.height, 20, 20, stride, &count, &positions,
                                1, &outliers, tb, pb, 0, 0);
            // A failed call must leave nothing for the caller to free, so both outputs have to be
            // null.
            if (rc) {
                EXPECT_EQ(positions, nullptr);
                EXPECT_EQ(outliers, nullptr);
            }
        }
        // Refusals are switched off before the clean-up, because JbtLlTokFinal has to succeed
        // there for the matcher's memory to be returned.
        jbttest::CountingAlloc::reset();
        f.st->free(positions);
        if (outliers) {
            for (JbtAdtListNode* n = outliers->head; n; n = n->next)
                JbtCC_freeOutlier(f.st, static_cast<JbtCCOutlier*>(n->data));
            JbtAdt_liFree(outliers);
        }
        if (rc == 0) {
            JbtAdt_liFree(ht);
            JbtAdt_liFree(bl);
        } else {
            EXPECT_EQ(ht, nullptr);
        }
        tcly_ccDataFree(&d);
        JbtAdtList* out = nullptr;
        EXPECT_EQ(JbtLlTokFinal(ll, &out), 0);
        for (JbtAdtListNode* node = out->head; node; node = node->next)
            JbtAdt_liFree(static_cast<JbtLlTokClass*>(node->data)->members);
        JbtLlTokFreeOutput(out, f.st);
        JbtCC_cleanupTokBlock(f.st, tb);
        JbtCC_cleanupPosBlock(f.st, pb);
        // Taken after a complete round including its clean-up, so blocks that the state keeps for
        // reuse are part of the level and do not look like leaks.
        if (attempt < 0) base = jbttest::CountingAlloc::live;
    }
    *leak_free = jbttest::CountingAlloc::live == base;
    return rc;
}

TEST(JbtPageAnalysis, AllocationFailuresLeakNothing) {
    const bilevel::Page p = two_block_page(300, 200, 100, 20, 9);
    for (Path path : {Path::lossy, Path::strips, Path::lossless}) {
        SCOPED_TRACE(int(path));
        bool passed = false;
        // Refuses every third request in turn. Once n lies beyond the last request nothing is
        // refused, the analysis returns 0 and the loop ends; 4000 is merely a cap, and reaching it
        // without success fails the test.
        for (long n = 0; n < 4000 && !passed; n += 3) {
            SCOPED_TRACE(n);
            bool leak_free = false;
            const JbtResult rc = analyse_failing(p, n, &leak_free, path);
            EXPECT_TRUE(leak_free);
            passed = rc == 0;
            if (!passed) {
                // A refused request may surface as either of two codes; any other code means that
                // the failure was taken for something else on its way up.
                EXPECT_TRUE(rc == 1 || rc == 10002) << rc;
            }
        }
        EXPECT_TRUE(passed);
    }
}

}  // namespace
