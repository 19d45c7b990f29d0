// The segment writers: Huffman code lengths and tables segments, symbol dictionaries, text
// regions, generic, pattern and halftone regions and the page segments. Streams are
// judged by jbig2dec against a NumPy painting of what was written (jbt_segenc_model.py);
// the exact fields the writers choose are read back bit by bit with the standard tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jbt_enc_support.h"
#include "jbt_segenc_support.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2segenc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jbttest::StateFixture;
using namespace jbtseg;

// ---- code lengths, pricing, tables segments ----

TEST(JbtSegEnc, CodeLengths) {
    StateFixture fx;
    struct Case {
        std::vector<int32_t> counts, lengths;
    };
    const Case cases[] = {
        {{5, 0, 5}, {1, 0, 1}},
        {{0, 7, 0}, {0, 1, 0}},
        {{0, 0, 0}, {0, 0, 0}},
        {{-3, 2, 2}, {0, 1, 1}},
        {{1, 1, 2, 4}, {3, 3, 2, 1}},
        // Equal weights: the merged node of (1, 1) goes behind the leaf of weight 2.
        {{1, 1, 2, 2}, {3, 3, 2, 1}},
        {{10, 10, 10, 10}, {2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> got(c.counts.size());
        ASSERT_EQ(jb2_huffCodeLengths(c.counts.data(), got.data(), int32_t(got.size()), fx.st), 0);
        EXPECT_EQ(got, c.lengths);
    }
    // Kraft's sum of many random counts is exactly 1.
    std::mt19937 rng(3);
    std::vector<int32_t> counts(300), lengths(300);
    for (auto& v : counts) v = int32_t(rng() % 50);
    ASSERT_EQ(jb2_huffCodeLengths(counts.data(), lengths.data(), 300, fx.st), 0);
    double kraft = 0;
    for (int i = 0; i < 300; ++i)
        if (counts[i] > 0) kraft += 1.0 / double(uint64_t(1) << lengths[i]);
        else EXPECT_EQ(lengths[i], 0);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
}

TEST(JbtSegEnc, TableChoice) {
    StateFixture fx;
    const long base = jbttest::CountingAlloc::live;
    const jb2HuffTable* cands[2] = {jb2_standardHuffTable(2), jb2_standardHuffTable(3)};
    jb2TableStats stats[2];
    ASSERT_EQ(jb2_newTableStats(cands, 2, fx.st, stats), 0);
    // Widths all 7: B.2 codes them in 8 bits each, a custom table in 1 + 3.
    for (int i = 0; i < 200; ++i)
        for (auto& s : stats) jb2_countStat(&s, 7, 0);
    for (auto& s : stats) jb2_countStat(&s, 0, 1);
    int64_t standard[2], custom[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(jb2_tableCosts(stats[i].table, stats[i].counts, stats[i].lengths, &standard[i],
                                 &custom[i], fx.st), 0);
    for (uint8_t allowed : {0, 1}) {
        uint8_t is_custom = 9;
        jb2HuffTable* t = nullptr;
        ASSERT_EQ(jb2_chooseTable(stats, standard, custom, &is_custom, &t, 2, allowed, fx.st), 0);
        EXPECT_EQ(is_custom, allowed);
        if (is_custom) {
            EXPECT_NE(t, cands[0]);
            jb2_freeHuffTable(t, fx.st);
        } else {
            EXPECT_TRUE(t == cands[0] || t == cands[1]);
        }
    }
    jb2_freeTableStats(stats, 2, fx.st);
    EXPECT_EQ(jbttest::CountingAlloc::live, base);
}

// B.2 with new lengths: HTLOW 0, HTHIGH 75, the lower range 0, upper and out-of-band
// lengths; the decoder's own table reader is not involved, the fields are read bit by bit.
TEST(JbtSegEnc, TablesSegmentOfB2) {
    StateFixture fx;
    jbttest::EncFixture e(fx.st);
    const int32_t counts[7] = {9, 5, 0, 3, 1, 2, 4};  // 5 ordinary, upper, OOB
    jb2HuffTable* t = nullptr;
    ASSERT_EQ(jb2_newCustomTable(jb2_standardHuffTable(2), counts, nullptr, fx.st, &t), 0);
    Jb2SegmentInfo seg{};
    seg.pageAssociation = 1;
    seg.part.tables.table = t;
    ASSERT_EQ(jb2_encodeTableSegment(e.enc, &seg), 0);
    const Bytes b = e.take();
    // Header: number 0, type 53 with retain, page 1, length.
    ASSERT_GE(b.size(), 11u);
    EXPECT_EQ(b[4], 53);
    EXPECT_EQ(b[5], 0x01);
    const Bytes data(b.begin() + 11, b.end());
    EXPECT_EQ(be32(b.data() + 7), data.size());
    int lens[7];
    for (int i = 0; i < 7; ++i) lens[i] = t->lines[i].prefLen;
    EXPECT_EQ(lens[2], 0);  // a line no value used has no code
    const int htps = data[0] >> 1 & 7, htrs = data[0] >> 4 & 7;
    EXPECT_EQ(data[0] & 1, 1);
    EXPECT_EQ(be32(data.data() + 1), 0u);
    EXPECT_EQ(be32(data.data() + 5), 75u);
    BitReader r(data, 9);
    const int ranges[5] = {0, 0, 0, 3, 6};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r.get(htps + 1), uint32_t(lens[i])) << i;
        EXPECT_EQ(r.get(htrs + 1), uint32_t(ranges[i])) << i;
    }
    EXPECT_EQ(r.get(htps + 1), 0u);               // no lower-range line
    EXPECT_EQ(r.get(htps + 1), uint32_t(lens[5]));  // upper range
    EXPECT_EQ(r.get(htps + 1), uint32_t(lens[6]));  // out-of-band
    jb2_freeHuffTable(t, fx.st);
}

// ---- symbol dictionaries ----

TEST(JbtSegEnc, HeightClassOrderAndMmrCollectiveBitmaps) {
    StateFixture fx;
    jbttest::EncFixture e(fx.st);
    jb2_applyCodingMode(&e.enc->options, 1);
    std::mt19937 rng(9);
    SymbolSet set;
    set.add(noise_symbol(5, 10, rng));
    set.add(noise_symbol(3, 10, rng));
    set.add(noise_symbol(4, 8, rng));
    Jb2SegmentInfo seg = set.segment(1);
    std::vector<std::pair<int, int>> order;
    auto cb = [](jb2EncSymbol** s, int32_t n, void* d) -> JbtResult {
        for (int32_t i = 0; i < n; ++i)
            static_cast<std::vector<std::pair<int, int>>*>(d)->push_back({s[i]->width, s[i]->height});
        return 0;
    };
    ASSERT_EQ(jb2_encodeSymbolDict(e.enc, &seg, nullptr, cb, &order, 1), 0);
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{4, 8}, {3, 10}, {5, 10}}));
    EXPECT_EQ(set.records[0].width, 4);  // written back in coding order
    const Bytes b = e.take();
    // Flags SDHUFF with B.4 / B.2, SDNUMEXSYMS, SDNUMNEWSYMS, then the coded values.
    const Bytes data(b.begin() + 11, b.end());
    EXPECT_EQ(be16(data.data()), 1u);
    EXPECT_EQ(be32(data.data() + 2), 3u);
    EXPECT_EQ(be32(data.data() + 6), 3u);
    StdReader r(data, 10, fx.st);
    EXPECT_EQ(r.value(4), 8);
    EXPECT_EQ(r.value(2), 4);
    EXPECT_TRUE(r.oob(2));
    // Noise of 4 x 8 codes worse than its 8 raw bytes and is MMR coded all the same
    // (poppler misreads raw collective bitmaps).
    const int noise_mmr = r.value(1);
    EXPECT_GT(noise_mmr, 8);
    r.skip_bytes(noise_mmr);
    EXPECT_EQ(r.value(4), 2);
    EXPECT_EQ(r.value(2), 3);
    EXPECT_EQ(r.value(2), 2);
    EXPECT_TRUE(r.oob(2));
    const int pair_mmr = r.value(1);
    EXPECT_GT(pair_mmr, 0);
    r.skip_bytes(pair_mmr);
    // Export runs: no input symbol, three new ones.
    EXPECT_EQ(r.value(1), 0);
    EXPECT_EQ(r.value(1), 3);
}

TEST(JbtSegEnc, DictionaryRefusals) {
    StateFixture fx;
    jbttest::EncFixture e(fx.st);
    std::mt19937 rng(2);
    SymbolSet set;
    set.add(noise_symbol(6, 6, rng));
    Jb2SegmentInfo seg = set.segment(1);
    jb2_applyCodingMode(&e.enc->options, 3);
    e.enc->options.tpgdon = 1;
    EXPECT_EQ(jb2_encodeSymbolDict(e.enc, &seg, nullptr, nullptr, nullptr, 1), 107);
    EXPECT_EQ(fx.reports.lines.back(), "107:symdict can't have TPD on");
    e.enc->options.tpgdon = 0;
    seg.type = 6;
    EXPECT_EQ(jb2_encodeSymbolDict(e.enc, &seg, nullptr, nullptr, nullptr, 1), JBT_ERR_ASSERT);
    // A dictionary that refers to another needs the referred record.
    seg.type = 0;
    uint32_t num = 0;
    seg.referredCount = 1;
    seg.referredNumbers = &num;
    EXPECT_EQ(jb2_encodeSymbolDict(e.enc, &seg, nullptr, nullptr, nullptr, 1), JBT_ERR_ASSERT);
    seg.referredCount = 0;
    seg.referredNumbers = nullptr;
    // Every allocation failing in turn leaks nothing.
    for (long fail = 0; fail < 40; ++fail) {
        jbttest::EncFixture f(fx.st);
        jb2_applyCodingMode(&f.enc->options, 2);
        Jb2SegmentInfo s = set.segment(1);
        jbttest::CountingAlloc::reset(fail);
        const JbtResult r = jb2_encodeSymbolDict(f.enc, &s, nullptr, nullptr, nullptr, 1);
        jbttest::CountingAlloc::reset();
        free_refs(&s, fx.st);
        if (r == 0) break;
    }
}

// ---- text regions ----

TEST(JbtSegEnc, TextRegionParameters) {
    StateFixture fx;
    const long base = jbttest::CountingAlloc::live;
    std::mt19937 rng(4);
    SymbolSet set;
    set.add(noise_symbol(8, 9, rng));
    jb2EncOptions o;
    jb2_defaultEncOptions(&o);
    // Three instances 20 apart on one row: gaps of 12, SBDSOFFSET 13.
    {
        Region reg(200, 40);
        for (int x : {10, 30, 50}) reg.place(&set.records[0], x, 5);
        Jb2SegmentInfo seg = reg.segment(1);
        jb2TextParams p;
        ASSERT_EQ(jb2_textRegionParams(&seg, &o, 0, &p, fx.st), 0);
        EXPECT_EQ(p.dsOffset, 13);
        EXPECT_EQ(p.transposed, 0);
        EXPECT_EQ(p.strips, 1);
        jb2_freeTextParams(&p, fx.st);
    }
    // A column: transposed with TOPLEFT, unless transposition is off.
    {
        Region reg(60, 300);
        for (int y = 0; y < 250; y += 12) reg.place(&set.records[0], 20, y);
        Jb2SegmentInfo seg = reg.segment(1);
        jb2TextParams p;
        ASSERT_EQ(jb2_textRegionParams(&seg, &o, 0, &p, fx.st), 0);
        EXPECT_EQ(p.transposed, 1);
        EXPECT_EQ(p.refCorner, 1);
        jb2_freeTextParams(&p, fx.st);
        jb2EncOptions never = o;
        never.neverTranspose = 1;
        ASSERT_EQ(jb2_textRegionParams(&seg, &never, 0, &p, fx.st), 0);
        EXPECT_EQ(p.transposed, 0);
        EXPECT_EQ(p.refCorner, 0);
        jb2_freeTextParams(&p, fx.st);
        // Caller order with the bottom-left corner required is refused.
        jb2EncOptions bl = o;
        bl.bottomLeftOnly = 1;
        EXPECT_EQ(jb2_textRegionParams(&seg, &bl, 1, &p, fx.st), JBT_ERR_BAD_PARAMETER);
        // Strips going backwards cannot be coded with the standard tables alone.
        jb2EncOptions std_only = o;
        std_only.trStandardOnly = 1;
        Region back(60, 300);
        back.place(&set.records[0], 0, 100);
        back.place(&set.records[0], 0, 10);
        Jb2SegmentInfo bseg = back.segment(1);
        EXPECT_EQ(jb2_textRegionParams(&bseg, &std_only, 1, &p, fx.st), JBT_ERR_BAD_PARAMETER);
        ASSERT_EQ(jb2_textRegionParams(&bseg, &o, 1, &p, fx.st), 0);
        EXPECT_EQ(p.dtCustom, 1);
        jb2_freeTextParams(&p, fx.st);
    }
    EXPECT_EQ(jbttest::CountingAlloc::live, base);
}

// The packed-key order against std::stable_sort over the same fields: counts on both sides
// of the radix threshold, negative values, spans that leave a digit constant, all keys
// equal, and fields too wide to pack (refused, nothing emitted).
TEST(JbtSegEnc, PackedKeyOrderIsTheStableOrder) {
    struct Case {
        const char* name;
        uint32_t n;
        int64_t lo, hi;  // each field drawn from [lo, hi], or lo or hi alone when two
        bool two;
    };
    // "two apart": every key's middle digits are the same, so their passes are skipped.
    const Case cases[] = {{"none", 0, 0, 0, false},          {"one", 1, -5, 5, false},
                          {"few", 40, -3, 3, false},         {"radix", 5000, -3000, 3000, false},
                          {"ties", 3000, 0, 1, false},       {"equal", 700, 9, 9, false},
                          {"two apart", 2000, -7, 65529, true}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uniform_int_distribution<int64_t> d(c.lo, c.hi);
        auto draw = [&] { return c.two ? (rng() & 1 ? c.hi : c.lo) : d(rng); };
        std::vector<std::array<int64_t, 3>> v(c.n);
        for (auto& e : v) e = {draw(), draw(), draw()};
        std::vector<uint32_t> want(c.n), got(c.n, UINT32_MAX);
        for (uint32_t i = 0; i < c.n; ++i) want[i] = i;
        std::stable_sort(want.begin(), want.end(), [&v](uint32_t a, uint32_t b) { return v[a] < v[b]; });
        ASSERT_TRUE(jb2_orderByFields<3>(
            c.n, [&v](uint32_t i, int f) { return v[i][std::size_t(f)]; },
            [&got](uint32_t rank, uint32_t i) { got[rank] = i; }));
        EXPECT_EQ(got, want);
    }
    // 2^40 spans in two fields and 2^10 indices need 90 bits.
    const int64_t far[3] = {0, int64_t(1) << 40, -(int64_t(1) << 40)};
    int emitted = 0;
    EXPECT_FALSE(jb2_orderByFields<2>(
        1024, [&far](uint32_t i, int f) { return far[(i + uint32_t(f)) % 3]; },
        [&emitted](uint32_t, uint32_t) { ++emitted; }));
    EXPECT_EQ(emitted, 0);
}

// Instances in strip order by both corners, ties in array order, as the comparators of
// T.88's coding order give them; negative coordinates included.
TEST(JbtSegEnc, InstanceOrderByStripThenS) {
    StateFixture fx;
    std::mt19937 rng(12);
    SymbolSet set;
    for (int k = 0; k < 6; ++k) set.add(noise_symbol(1 + k * 3, 2 + k * 5, rng));
    Region reg(400, 400);
    std::uniform_int_distribution<int> coord(-40, 380), pick(0, 5);
    for (int i = 0; i < 3000; ++i) reg.place(&set.records[std::size_t(pick(rng))], coord(rng) / 4, coord(rng));
    Jb2SegmentInfo seg = reg.segment(1);
    for (int transposed = 0; transposed < 2; ++transposed)
        for (int lg = 0; lg < 4; ++lg) {
            SCOPED_TRACE(testing::Message() << "transposed " << transposed << " lg " << lg);
            jb2TextParams p{};
            p.transposed = transposed;
            p.refCorner = transposed;
            p.logStrips = lg;
            p.strips = 1 << lg;
            ASSERT_EQ(jb2_sortInstances(&seg, 0, &p, fx.st), 0);
            std::vector<const jb2EncInstance*> want;
            for (const jb2EncInstance& in : reg.instances) want.push_back(&in);
            std::stable_sort(want.begin(), want.end(), [&](const jb2EncInstance* a, const jb2EncInstance* b) {
                auto key = [&](const jb2EncInstance* in) {
                    return transposed ? std::make_pair(in->x >> lg, in->y)
                                      : std::make_pair((in->y + in->symbol->height - 1) >> lg, in->x);
                };
                return key(a) < key(b);
            });
            EXPECT_TRUE(std::equal(want.begin(), want.end(), p.sorted));
            fx.st->free(p.sorted);
        }
}

// Thirty unused symbols, then the one in use: RUNCODE34 with 19, then RUNCODE1.
TEST(JbtSegEnc, SymbolIdTableRuns) {
    StateFixture fx;
    jbttest::EncFixture e(fx.st);
    std::mt19937 rng(5);
    SymbolSet set;
    for (int i = 0; i < 31; ++i) set.add(noise_symbol(3, 3, rng));
    Region reg(40, 40);
    reg.place(&set.records[30], 1, 1);
    reg.place(&set.records[30], 9, 1);
    Jb2SegmentInfo seg = reg.segment(1);
    std::vector<jb2SymIdRecord> ids(31);
    for (int i = 0; i < 31; ++i) {
        ids[std::size_t(i)].id = i;
        set.records[std::size_t(i)].owner = &ids[std::size_t(i)];
    }
    Jb2BitFile* bits = nullptr;
    ASSERT_EQ(jb2BitFileOpenWriter(e.sink, &bits), 0);
    jb2SymIdCoder* coder = nullptr;
    ASSERT_EQ(jb2_writeSymIdTable(bits, ids.data(), 31, &seg, &coder, fx.st), 0);
    EXPECT_EQ(ids[30].uses, 2);
    EXPECT_EQ(coder->table.lines[0].prefLen, 0);  // unused: no code
    EXPECT_EQ(coder->table.lines[30].prefLen, 1);
    ASSERT_EQ(jb2BitFileCloseWriter(bits), 0);
    jb2_freeSymIdEncoder(coder);
    const Bytes b = e.take();
    BitReader r(b, 0);
    for (int i = 0; i < 35; ++i) EXPECT_EQ(r.get(4), i == 1 || i == 34 ? 1u : 0u) << i;
    EXPECT_EQ(r.get(1), 1u);   // RUNCODE34 (canonical code 1: after RUNCODE1's 0)
    EXPECT_EQ(r.get(7), 19u);  // 11 + 19 = 30 zeros
    EXPECT_EQ(r.get(1), 0u);   // RUNCODE1
}

// Random symbol sets and placements in every mode, judged by jbig2dec.
TEST(JbtSegEnc, RandomRegionsJudgedByJbig2dec) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    Judge judge;
    std::mt19937 rng(2024);
    int custom_seen[4] = {}, transposed_seen[4] = {}, backwards_seen = 0;
    // One stream a mode, a page a case: pages are numbered and segment numbers go on.
    for (int mode : {1, 2, 3}) {
        jbttest::EncFixture e(fx.st);
        jb2_applyCodingMode(&e.enc->options, mode);
        std::string models;
        for (int k = 0; k < 90; ++k) {
            const bool caller = mode == 2 && k % 3 == 0;
            RandomPage page = random_page(rng, k % 10 == 9 ? 200 : 40);
            const std::string name = "m" + std::to_string(mode) + " page " + std::to_string(k + 1);
            PageWriter w(e.enc, fx.st, uint32_t(k + 1));
            ASSERT_EQ(w.page_info(page.width, page.height), 0) << name;
            ASSERT_EQ(w.dictionaries(page.symbols, page.split), 0) << name;
            page.place(rng, w, caller);
            w.region.width = uint32_t(page.width);
            w.region.height = uint32_t(page.height);
            jb2TextParams p;
            Jb2SegmentInfo probe = w.region.segment(1);
            if (jb2_textRegionParams(&probe, &e.enc->options, caller, &p, fx.st) == 0) {
                transposed_seen[mode] += p.transposed;
                if (caller && p.dtCustom) ++backwards_seen;
                jb2_freeTextParams(&p, fx.st);
            }
            const int32_t refs = w.refs();
            ASSERT_EQ(w.text_region(uint32_t(page.width), uint32_t(page.height), caller), 0) << name;
            custom_seen[mode] += w.last_referred > refs;
            ASSERT_EQ(w.end_page(), 0);
            models += w.model(page.width, page.height);
        }
        judge.add("m" + std::to_string(mode), e.take(), models);
    }
    EXPECT_EQ(judge.verdict(), "ok 3 270");
    EXPECT_EQ(custom_seen[1], 0);
    EXPECT_GT(custom_seen[2], 0);
    EXPECT_EQ(custom_seen[3], 0);
    EXPECT_EQ(transposed_seen[1] + transposed_seen[3], 0);
    EXPECT_GT(transposed_seen[2], 0);
    EXPECT_GT(backwards_seen, 0);
}

// A columnar page comes out transposed in mode 2 and bottom-left in modes 1 and 3; each
// decodes to its placements.
TEST(JbtSegEnc, ColumnarPage) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    Judge judge;
    std::mt19937 rng(77);
    for (int mode : {1, 2, 3}) {
        jbttest::EncFixture e(fx.st);
        jb2_applyCodingMode(&e.enc->options, mode);
        PageWriter w(e.enc, fx.st);
        std::vector<Sym> syms;
        for (int i = 0; i < 4; ++i) syms.push_back(noise_symbol(7, 9 + i, rng));
        ASSERT_EQ(w.page_info(120, 400), 0);
        ASSERT_EQ(w.dictionaries(syms, 4), 0);
        for (int col : {5, 50, 95})
            for (int y = 0; y + 14 < 400; y += 14) w.place(int(rng() % 4), col, y);
        w.region.width = 120;
        w.region.height = 400;
        jb2TextParams p;
        Jb2SegmentInfo probe = w.region.segment(1);
        ASSERT_EQ(jb2_textRegionParams(&probe, &e.enc->options, 0, &p, fx.st), 0);
        EXPECT_EQ(p.transposed, mode == 2 ? 1 : 0) << mode;
        EXPECT_EQ(p.refCorner, mode == 2 ? 1 : 0) << mode;
        jb2_freeTextParams(&p, fx.st);
        ASSERT_EQ(w.text_region(120, 400, false), 0);
        ASSERT_EQ(w.end_page(), 0);
        judge.add("col" + std::to_string(mode), e.take(), w.model(120, 400));
    }
    EXPECT_EQ(judge.verdict(), "ok 3 3");
}

// First-S steps of about 700 make table B.7 the cheapest; steps of 150 and 1100 use its
// lines for 128-255 and 1024-2047. jbig2dec decides whether its codes are T.88's.
TEST(JbtSegEnc, FirstSTableB7) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    Judge judge;
    std::mt19937 rng(15);
    jbttest::EncFixture e(fx.st);
    jb2_applyCodingMode(&e.enc->options, 2);
    e.enc->options.trCustomTables = 0;
    e.enc->options.neverTranspose = 1;
    PageWriter w(e.enc, fx.st);
    ASSERT_EQ(w.page_info(1300, 330), 0);
    ASSERT_EQ(w.dictionaries({noise_symbol(6, 8, rng)}, 1), 0);
    std::vector<int> starts;
    for (int i = 0; i < 20; ++i) starts.push_back(i % 2 ? 700 : 0);
    for (int x : {150, 0, 1100, 400, 0}) starts.push_back(x);
    for (std::size_t i = 0; i < starts.size(); ++i) w.place(0, starts[i], int(i) * 12);
    ASSERT_EQ(w.text_region(1300, 330, false), 0);
    ASSERT_EQ(w.end_page(), 0);
    const Bytes b = e.take();
    // Page information (11 + 19), dictionary, then the region: header, region info, flags.
    const std::vector<jbtseg::Bytes>::size_type at = std::size_t(30 + 11 + be32(b.data() + 30 + 7));
    const std::size_t flags = at + 12 + 17;  // one referred-to number
    ASSERT_GT(b.size(), flags + 4);
    EXPECT_EQ(b[at + 4], 6);
    EXPECT_EQ(be16(b.data() + flags + 2) & 3, 1u);  // SBHUFFFS: B.7
    judge.add("b7", b, w.model(1300, 330));
    EXPECT_EQ(judge.verdict(), "ok 1 1");
}

// ---- generic, pattern and halftone regions, page segments ----

TEST(JbtSegEnc, GenericAndHalftoneJudgedByJbig2dec) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    Judge judge;
    std::mt19937 rng(31);
    // Generic regions: MMR, and arithmetic with each template and moved AT pixels.
    struct G {
        uint8_t mmr, tmpl, tpgdon;
        int8_t at[8];
    };
    const G gens[] = {{1, 0, 0, {}},
                      {0, 0, 0, {3, -1, -3, -1, 2, -2, -2, -2}},
                      {0, 0, 1, {-5, -2, 4, -1, -1, -3, 6, -4}},
                      {0, 1, 0, {-7, -3}},
                      {0, 2, 1, {2, -1}},
                      {0, 3, 0, {-4, 0}}};
    int n = 0;
    for (const G& g : gens) {
        jbttest::EncFixture e(fx.st);
        PageWriter w(e.enc, fx.st);
        const Sym bm = blob_symbol(133, 71, rng);
        ASSERT_EQ(w.page_info(160, 90), 0);
        Jb2SegmentInfo seg{};
        seg.type = 38;
        seg.pageAssociation = 1;
        seg.region = {uint32_t(bm.w), uint32_t(bm.h), 11, 7, 0};
        seg.part.generic.mmr = g.mmr;
        seg.part.generic.tmpl.gbTemplate = g.tmpl;
        seg.part.generic.tmpl.tpgdon = g.tpgdon;
        for (int i = 0; i < 4; ++i) {
            seg.part.generic.tmpl.atX[i] = g.at[2 * i];
            seg.part.generic.tmpl.atY[i] = g.at[2 * i + 1];
        }
        JbtImage* im = nullptr;
        Sym copy = bm;
        ASSERT_EQ(JbtImage_wrap(fx.st, copy.words.data(), bm.w, bm.h, copy.stride(), &im), 0);
        seg.bitmap = im;
        ASSERT_EQ(jb2_encodeGenericRegion(e.enc, &seg), 0);
        void* d = nullptr;
        JbtImage_unwrap(im, &d);
        w.bitmap(bm, 11, 7);
        ASSERT_EQ(w.end_page(), 0);
        judge.add("gen" + std::to_string(n++), e.take(), w.model(160, 90));
    }
    // Halftone regions of grey ramps over 16 and 5 patterns, MMR and arithmetic planes.
    struct H {
        int patterns, pw, ph, arith, tmpl, hrx, hry;
    };
    const H hts[] = {{16, 4, 4, 0, 0, 4 << 8, 0}, {16, 4, 4, 1, 0, 4 << 8, 0},
                     {5, 3, 6, 1, 2, 3 << 8, 0},  {5, 3, 6, 1, 3, 3 << 8, 0},
                     {9, 6, 6, 1, 1, 5 << 8, 1 << 8}, {1, 8, 8, 0, 0, 8 << 8, 0}};
    for (const H& h : hts) {
        jbttest::EncFixture e(fx.st);
        e.enc->options.arithText = uint8_t(h.arith);
        e.enc->options.halftoneTemplate = h.tmpl;
        PageWriter w(e.enc, fx.st);
        ASSERT_EQ(w.page_info(130, 70), 0);
        ASSERT_EQ(w.halftone(h.patterns, h.pw, h.ph, h.hrx, h.hry, 120, 60, rng), 0);
        ASSERT_EQ(w.end_page(), 0);
        judge.add("ht" + std::to_string(n++), e.take(), w.model(130, 70));
    }
    EXPECT_EQ(judge.verdict(), "ok " + std::to_string(n) + " " + std::to_string(n));
}

TEST(JbtSegEnc, RegionAndPageCases) {
    StateFixture fx;
    // Gray code planes: 5 (101) is 111, 4 (100) is 110, coded from the top plane down.
    {
        jbttest::EncFixture e(fx.st);
        Jb2SegmentInfo dict{};
        dict.type = 16;
        dict.number = 0;
        dict.part.patternDict.numPatterns = 8;
        Jb2SegmentInfo seg{};
        seg.type = 22;
        seg.pageAssociation = 1;
        uint32_t refnum = 0;
        seg.referredCount = 1;
        seg.referredNumbers = &refnum;
        e.enc->nextSegment = 1;
        JbtImage* grid = nullptr;
        ASSERT_EQ(JbtImage_new(fx.st, JBT_IMAGE_INT16, 2, 1, &grid), 0);
        static_cast<uint16_t*>(grid->rows[0])[0] = 5;
        static_cast<uint16_t*>(grid->rows[0])[1] = 4;
        seg.part.halftone.grey = grid;
        seg.region = {2, 1, 0, 0, 0};
        Jb2SegmentInfo* refs[1] = {&dict};
        ASSERT_EQ(jb2_encodeHalftoneRegion(e.enc, &seg, refs), 0);
        const Bytes b = e.take();
        // Header of 12 bytes (one referred-to number), region info, 21 bytes of fields,
        // then three MMR planes of 2 x 1 with EOFB: plane 2, 1, 0.
        const std::size_t at = 12 + 17 + 21;
        ASSERT_GT(b.size(), at);
        EXPECT_EQ(b[12 + 17], 1);  // HMMR
        std::vector<int> planes;
        std::size_t pos = at;
        for (int j = 2; j >= 0; --j) {
            uint32_t row = 0;
            intptr_t used = 0;
            ASSERT_EQ(jb2MMRDecodeBitmap(&row, 2, 1, 1, b.data() + pos, intptr_t(b.size() - pos),
                                         &used, fx.st), 0);
            pos += std::size_t(used);
            planes.push_back(int(row >> 30));
        }
        EXPECT_EQ(planes, (std::vector<int>{3, 3, 2}));  // plane 2: 1 1, plane 1: 1 1, plane 0: 1 0
        // Referring to a text region, or to two segments, is refused.
        dict.type = 6;
        jbttest::EncFixture f(fx.st);
        f.enc->nextSegment = 1;
        EXPECT_EQ(jb2_encodeHalftoneRegion(f.enc, &seg, refs), JBT_ERR_ASSERT);
        dict.type = 16;
        uint32_t two[2] = {0, 0};
        seg.referredCount = 2;
        seg.referredNumbers = two;
        EXPECT_EQ(jb2_encodeHalftoneRegion(f.enc, &seg, refs), JBT_ERR_ASSERT);
        JbtImage_free(grid);
    }
    // Page association 0 is refused and nothing is written; end of stripe likewise.
    {
        jbttest::EncFixture e(fx.st);
        Jb2SegmentInfo seg{};
        EXPECT_EQ(jb2_encodePageInfo(e.enc, &seg), JBT_ERR_ASSERT);
        EXPECT_EQ(jb2_encodeEndOfStripe(e.enc, &seg), JBT_ERR_ASSERT);
        EXPECT_EQ(e.enc->nextSegment, 0);
        EXPECT_TRUE(e.take().empty());
    }
    // Generic region with coded data: written as they are after flags and AT bytes.
    {
        jbttest::EncFixture e(fx.st);
        Jb2SegmentInfo seg{};
        seg.type = 38;
        seg.pageAssociation = 1;
        seg.region = {8, 8, 0, 0, 0};
        uint8_t coded[3] = {0xAA, 0xBB, 0xCC};
        seg.part.generic.tmpl.gbTemplate = 3;
        seg.part.generic.tmpl.atX[0] = 2;
        seg.part.generic.tmpl.atY[0] = -1;
        seg.part.generic.data = coded;
        seg.part.generic.length = 3;
        ASSERT_EQ(jb2_encodeGenericRegion(e.enc, &seg), 0);
        const Bytes b = e.take();
        EXPECT_EQ(Bytes(b.begin() + 11 + 17, b.end()), (Bytes{0x06, 0x02, 0xFF, 0xAA, 0xBB, 0xCC}));
        seg.part.generic.data = nullptr;
        jbttest::EncFixture f(fx.st);
        EXPECT_EQ(jb2_encodeGenericRegion(f.enc, &seg), JBT_ERR_ASSERT);  // no bitmap
    }
    // A pattern dictionary of 16 patterns of 4 x 4: GRAYMAX 15, a 64 x 4 collective bitmap.
    {
        jbttest::EncFixture e(fx.st);
        std::vector<uint32_t> rows(16 * 4);
        std::vector<Jb2Pattern> pats(16);
        for (int i = 0; i < 16; ++i) {
            for (int y = 0; y < 4; ++y) rows[std::size_t(i * 4 + y)] = uint32_t(i == y ? 0xF0000000u : 0);
            pats[std::size_t(i)] = {&rows[std::size_t(i * 4)], 1};
        }
        Jb2SegmentInfo seg{};
        seg.part.patternDict = {16, 4, 4, pats.data()};
        ASSERT_EQ(jb2_encodePatternDict(e.enc, &seg), 0);
        const Bytes b = e.take();
        EXPECT_EQ(b[4], 16);
        EXPECT_EQ(b[5], 1);  // retained
        EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 18), (Bytes{1, 4, 4, 0, 0, 0, 15}));
        std::vector<uint32_t> back(8, 0);
        ASSERT_EQ(jb2MMRDecodeBitmap(back.data(), 64, 4, 2, b.data() + 18, intptr_t(b.size() - 18),
                                     nullptr, fx.st), 0);
        EXPECT_EQ(back, (std::vector<uint32_t>{0xF0000000u, 0, 0x0F000000u, 0, 0x00F00000u, 0,
                                               0x000F0000u, 0}));
    }
    // A header at a chunk's end: its data length is patched in the next chunk.
    {
        jbttest::EncFixture e(fx.st);
        Bytes filler(JB2_MEM_CHUNK_BYTES - 8, 0x55);
        intptr_t n = 0;
        ASSERT_EQ(jb2_sinkWrite(e.sink, filler.data(), intptr_t(filler.size()), &n), 0);
        Jb2SegmentInfo seg{};
        seg.pageAssociation = 3;
        seg.part.endRow = 0x01020304;
        ASSERT_EQ(jb2_encodeEndOfStripe(e.enc, &seg), 0);
        const Bytes b = e.take();
        ASSERT_EQ(b.size(), filler.size() + 11 + 4);
        const uint8_t* h = b.data() + filler.size();
        EXPECT_EQ(Bytes(h, h + 15), (Bytes{0, 0, 0, 0, 50, 0, 3, 0, 0, 0, 4, 1, 2, 3, 4}));
    }
}

}  // namespace
