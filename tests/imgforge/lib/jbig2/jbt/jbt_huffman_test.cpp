// Huffman code builder: the small cases written down, code lengths against a plain
// builder written apart (two lightest nodes joined, ties by lowest symbol index), every
// symbol decoded back through the decoding tables, the depth limit, and memory failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jbt_encode.h"
#include "jbt_test_support.h"

namespace {

using jbttest::StateFixture;

// The markers in the output fields let a test tell an entry that was never written from one that
// was given code 0 or length 0.
std::vector<JbtHuffEntry> entries_of(const std::vector<uint32_t>& counts) {
    std::vector<JbtHuffEntry> e;
    for (uint32_t c : counts) e.push_back(JbtHuffEntry{c, 0xDEAD, 0xBEEF});
    return e;
}

// A plain builder: a list of live nodes, each time the two lightest by (weight, lowest
// symbol index) are joined; a leaf's length is the number of joins above it.
std::vector<uint32_t> plain_lengths(const std::vector<uint32_t>& counts) {
    // Carries its symbols along, so no tree has to be built or walked: each join lengthens the
    // code of every symbol below it by one.
    struct Node {
        // Sums of 32-bit counts can pass 32 bits.
        uint64_t weight;
        uint32_t tie;
        std::vector<std::size_t> leaves;
    };
    std::vector<Node> live;
    for (std::size_t i = 0; i < counts.size(); ++i) live.push_back({counts[i], uint32_t(i), {i}});
    std::vector<uint32_t> len(counts.size(), 0);
    // Live nodes never share a symbol, so their ties differ and the order is total; std::sort,
    // which is not stable, then still gives one definite result.
    auto lighter = [](const Node& a, const Node& b) {
        return a.weight != b.weight ? a.weight < b.weight : a.tie < b.tie;
    };
    while (live.size() > 1) {
        std::sort(live.begin(), live.end(), lighter);
        Node x = live[0], y = live[1];
        live.erase(live.begin(), live.begin() + 2);
        Node n{x.weight + y.weight, std::min(x.tie, y.tie), x.leaves};
        n.leaves.insert(n.leaves.end(), y.leaves.begin(), y.leaves.end());
        // For counts 5, 1, 1 the first join takes symbols 1 and 2 and the second takes all three,
        // giving lengths 1, 2, 2.
        for (std::size_t leaf : n.leaves) ++len[leaf];
        live.push_back(n);
    }
    return len;
}

// Writes the code from its highest bit down; a length of 0 gives an empty string.
std::string code_string(const JbtHuffEntry& e) {
    std::string s;
    for (int k = int(e.length) - 1; k >= 0; --k) s += char('0' + (e.code >> k & 1));
    return s;
}

TEST(JbtHuffman, SmallCodes) {
    StateFixture fx;
    auto e = entries_of({5, 1, 1});
    ASSERT_EQ(JbtEncode_huffmanCode(fx.st, e.data(), 3), 0);
    // Longer codes take the lower values: the two of length 2 are 00 and 01, and the single code
    // of length 1 follows as 1.
    EXPECT_EQ(code_string(e[0]), "1");
    EXPECT_EQ(code_string(e[1]), "00");
    EXPECT_EQ(code_string(e[2]), "01");
    // One slot for each length from 0 to 32. The caller owns the lists and frees them through the
    // state.
    uint32_t first[33];
    int32_t* lists[33];
    ASSERT_EQ(JbtEncode_huffBuildDecodeTables(fx.st, e.data(), 3, first, lists), 0);
    // first[L] is the lowest code value of length L, and a code's distance from it is the index
    // into lists[L].
    EXPECT_EQ(first[2], 0u);
    EXPECT_EQ(first[1], 1u);
    for (int32_t* l : lists) fx.st->free(l);

    // A lone symbol needs no bits at all.
    auto one = entries_of({7});
    ASSERT_EQ(JbtEncode_huffmanCode(fx.st, one.data(), 1), 0);
    EXPECT_EQ(one[0].length, 0u);
    EXPECT_EQ(one[0].code, 0u);

    auto untouched = entries_of({3, 4});
    EXPECT_EQ(JbtEncode_huffmanCode(fx.st, untouched.data(), 0), 0);
    EXPECT_EQ(untouched[0].code, 0xDEADu);
    EXPECT_EQ(JbtEncode_huffmanCode(fx.st, nullptr, 2), JBT_ERR_NULL_POINTER);
    EXPECT_EQ(JbtEncode_huffBuildDecodeTables(fx.st, e.data(), 3, nullptr, lists), JBT_ERR_ASSERT);
}

// Reads the code of e bit by bit as a decoder would: v grows until v >= first[L].
int32_t decode_symbol(const JbtHuffEntry& e, const uint32_t* first, int32_t* const* lists) {
    // With the codes 1, 00, 01 above, symbol 2 reads 0, which is below first[1] = 1, then 01,
    // which reaches first[2] = 0, and so picks lists[2][1].
    uint32_t v = 0;
    for (uint32_t len = 0; len <= 32; ++len) {
        if (len > 0) v = v << 1 | (e.code >> (e.length - len) & 1);
        // Stopping at the code's own length keeps the shift above from going negative; tables that
        // do not fit the code then end in -1 or a wrong symbol.
        if (len == e.length || v >= first[len]) {
            if (v < first[len] || !lists[len]) return -1;
            return lists[len][v - first[len]];
        }
    }
    return -1;
}

TEST(JbtHuffman, RandomCountsMatchAPlainBuilderAndDecodeBack) {
    StateFixture fx;
    std::mt19937 rng(104);
    int checked = 0;
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = 2 + rng() % 200;
        std::vector<uint32_t> counts(n);
        for (auto& c : counts) {
            const unsigned kind = rng() % 4;
            // The four kinds give many ties, small counts with zeros, nearly equal weights and a
            // wide spread.
            c = kind == 0 ? 1 + rng() % 3 : kind == 1 ? rng() % 50 : kind == 2 ? 990 + rng() % 20 : rng() % 5000;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        auto e = entries_of(counts);
        const auto expect = plain_lengths(counts);
        // A tree that is too deep must be refused, and there is nothing to decode in that round.
        if (*std::max_element(expect.begin(), expect.end()) > 32) {
            EXPECT_EQ(JbtEncode_huffmanCode(fx.st, e.data(), int32_t(n)), JBT_ERR_ASSERT);
            continue;
        }
        ++checked;
        ASSERT_EQ(JbtEncode_huffmanCode(fx.st, e.data(), int32_t(n)), 0);
        // Equally short codes can differ in single lengths, so this comparison also pins down how
        // ties are broken.
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(e[i].length, expect[i]) << "symbol " << i;
        uint32_t first[33];
        int32_t* lists[33];
        ASSERT_EQ(JbtEncode_huffBuildDecodeTables(fx.st, e.data(), int32_t(n), first, lists), 0);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(decode_symbol(e[i], first, lists), int32_t(i));
        for (int32_t* l : lists) fx.st->free(l);
    }
    // Guards against a test that passes because most rounds took the early exit.
    EXPECT_GT(checked, 40);
}

TEST(JbtHuffman, TreeDeeperThan32LevelsFailsUntouched) {
    StateFixture fx;
    // Fibonacci counts give a tree as deep as it has symbols less one.
    std::vector<uint32_t> counts{1, 1};
    while (counts.size() < 34) counts.push_back(counts[counts.size() - 1] + counts[counts.size() - 2]);
    // With 34 symbols the deepest leaf is at level 33, one more than a 32-bit code can hold.
    auto deep = entries_of(counts);
    EXPECT_EQ(JbtEncode_huffmanCode(fx.st, deep.data(), 34), JBT_ERR_ASSERT);
    for (const auto& e : deep) EXPECT_EQ(e.code, 0xDEADu);
    // One symbol less gives exactly 32 levels, the longest code accepted.
    auto just = entries_of(std::vector<uint32_t>(counts.begin(), counts.begin() + 33));
    EXPECT_EQ(JbtEncode_huffmanCode(fx.st, just.data(), 33), 0);
    EXPECT_EQ(just[0].length, 32u);
}

TEST(JbtHuffman, MemoryFailuresLeakNothing) {
    StateFixture fx;
    std::vector<uint32_t> counts;
    for (int i = 0; i < 40; ++i) counts.push_back(uint32_t(i * 7 % 13));
    for (long fail = 0; fail < 6; ++fail) {
        auto e = entries_of(counts);
        // Taken before the failure is armed, as the balance that must be reached again below.
        const long live = jbttest::CountingAlloc::live;
        jbttest::CountingAlloc::reset(fail);
        const JbtResult r = JbtEncode_huffmanCode(fx.st, e.data(), int32_t(counts.size()));
        uint32_t first[33];
        int32_t* lists[33];
        // Preset so that the check on t also holds when the first call fails and the tables are
        // never built.
        JbtResult t = JBT_ERR_NO_MEMORY;
        if (r == 0) {
            // Armed again, so that the table builder meets failures counted from its own first
            // allocation.
            jbttest::CountingAlloc::reset(fail);
            t = JbtEncode_huffBuildDecodeTables(fx.st, e.data(), int32_t(counts.size()), first, lists);
            if (t == 0) {
                for (int32_t* l : lists) fx.st->free(l);
            }
        }
        jbttest::CountingAlloc::reset();
        EXPECT_TRUE(r == 0 || r == JBT_ERR_NO_MEMORY) << fail;
        EXPECT_TRUE(t == 0 || t == JBT_ERR_NO_MEMORY) << fail;
        if (r != 0) {
            EXPECT_EQ(e[0].code, 0xDEADu);
        }
        // When the table builder fails nothing is freed here, so it must have released any lists
        // it had already made.
        EXPECT_EQ(jbttest::CountingAlloc::live, live) << fail;
    }
}

}  // namespace
