// The segment writers: Huffman code lengths and tables segments, symbol dictionaries, text
// regions, generic, pattern and halftone regions and the page segments. Streams are
// judged by jbig2dec against a NumPy painting of what was written (jbt_segenc_model.py);
// the exact fields the writers choose are read back bit by bit with the standard tables.
#include <gtest/gtest.h>

#include <algorithm>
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


}  // namespace
