// JBIG2 Huffman tables: the standard tables B.1 to B.15 typed from ITU-T T.88 Annex B
// (prefix and range lengths, range ends and the codes the standard prints) against the
// constant records, decoding of each table's range ends, range lines and OOB, and the
// prefix-code assignment of custom tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/hufftables.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jbttest::StateFixture;

// Ordinary lines cover a closed range, lower and upper lines run on without end in one direction,
// and an oob line carries no value.
enum Kind { ordinary, lower, upper, oob };
struct Printed {
    // The end that does not exist is typed as 0, and so are both ends of an oob line. The 64-bit
    // type keeps sums such as high - low + 1 from overflowing.
    int64_t low, high;  // lower range: high is its top; upper range: low is its bottom
    int preflen, rangelen;
    const char* code;
    Kind kind;
};
// Lines stand in the order in which the records hold them, because the first test compares them
// index by index. The lower, upper and oob lines therefore come last.
struct PrintedTable {
    int number;
    std::vector<Printed> lines;
};

// In B.1, for example, {16, 271, 2, 8, "10"} is the two-bit prefix 10 followed by eight bits that
// choose one of 256 values from 16 on. In B.3 the lower line {0, -257, 8, 32} covers everything
// from -257 downwards.
const std::vector<PrintedTable> annex_b = {
    {1, {{0, 15, 1, 4, "0", ordinary}, {16, 271, 2, 8, "10", ordinary},
         {272, 65807, 3, 16, "110", ordinary}, {65808, 0, 3, 32, "111", upper}}},
    {2, {{0, 0, 1, 0, "0", ordinary}, {1, 1, 2, 0, "10", ordinary}, {2, 2, 3, 0, "110", ordinary},
         {3, 10, 4, 3, "1110", ordinary}, {11, 74, 5, 6, "11110", ordinary},
         {75, 0, 6, 32, "111110", upper}, {0, 0, 6, 0, "111111", oob}}},
    {3, {{-256, -1, 8, 8, "11111110", ordinary}, {0, 0, 1, 0, "0", ordinary},
         {1, 1, 2, 0, "10", ordinary}, {2, 2, 3, 0, "110", ordinary},
         {3, 10, 4, 3, "1110", ordinary}, {11, 74, 5, 6, "11110", ordinary},
         {0, -257, 8, 32, "11111111", lower}, {75, 0, 7, 32, "1111110", upper},
         {0, 0, 6, 0, "111110", oob}}},
    {4, {{1, 1, 1, 0, "0", ordinary}, {2, 2, 2, 0, "10", ordinary}, {3, 3, 3, 0, "110", ordinary},
         {4, 11, 4, 3, "1110", ordinary}, {12, 75, 5, 6, "11110", ordinary},
         {76, 0, 5, 32, "11111", upper}}},
    {5, {{-255, 0, 7, 8, "1111110", ordinary}, {1, 1, 1, 0, "0", ordinary},
         {2, 2, 2, 0, "10", ordinary}, {3, 3, 3, 0, "110", ordinary},
         {4, 11, 4, 3, "1110", ordinary}, {12, 75, 5, 6, "11110", ordinary},
         {0, -256, 7, 32, "1111111", lower}, {76, 0, 6, 32, "111110", upper}}},
    {6, {{-2048, -1025, 5, 10, "11100", ordinary}, {-1024, -513, 4, 9, "1000", ordinary},
         {-512, -257, 4, 8, "1001", ordinary}, {-256, -129, 4, 7, "1010", ordinary},
         {-128, -65, 5, 6, "11101", ordinary}, {-64, -33, 5, 5, "11110", ordinary},
         {-32, -1, 4, 5, "1011", ordinary}, {0, 127, 2, 7, "00", ordinary},
         {128, 255, 3, 7, "010", ordinary}, {256, 511, 3, 8, "011", ordinary},
         {512, 1023, 4, 9, "1100", ordinary}, {1024, 2047, 4, 10, "1101", ordinary},
         {0, -2049, 6, 32, "111110", lower}, {2048, 0, 6, 32, "111111", upper}}},
    {7, {{-1024, -513, 4, 9, "1000", ordinary}, {-512, -257, 3, 8, "000", ordinary},
         {-256, -129, 4, 7, "1001", ordinary}, {-128, -65, 5, 6, "11010", ordinary},
         {-64, -33, 5, 5, "11011", ordinary}, {-32, -1, 4, 5, "1010", ordinary},
         {0, 31, 4, 5, "1011", ordinary}, {32, 63, 5, 5, "11100", ordinary},
         {64, 127, 5, 6, "11101", ordinary}, {128, 255, 4, 7, "1100", ordinary},
         {256, 511, 3, 8, "001", ordinary}, {512, 1023, 3, 9, "010", ordinary},
         {1024, 2047, 3, 10, "011", ordinary}, {0, -1025, 5, 32, "11110", lower},
         {2048, 0, 5, 32, "11111", upper}}},
    {8, {{-15, -8, 8, 3, "11111100", ordinary}, {-7, -6, 9, 1, "111111100", ordinary},
         {-5, -4, 8, 1, "11111101", ordinary}, {-3, -3, 9, 0, "111111101", ordinary},
         {-2, -2, 7, 0, "1111100", ordinary}, {-1, -1, 4, 0, "1010", ordinary},
         {0, 1, 2, 1, "00", ordinary}, {2, 2, 5, 0, "11010", ordinary},
         {3, 3, 6, 0, "111010", ordinary}, {4, 19, 3, 4, "100", ordinary},
         {20, 21, 6, 1, "111011", ordinary}, {22, 37, 4, 4, "1011", ordinary},
         {38, 69, 4, 5, "1100", ordinary}, {70, 133, 5, 6, "11011", ordinary},
         {134, 261, 5, 7, "11100", ordinary}, {262, 389, 6, 7, "111100", ordinary},
         {390, 645, 7, 8, "1111101", ordinary}, {646, 1669, 6, 10, "111101", ordinary},
         {0, -16, 9, 32, "111111110", lower}, {1670, 0, 9, 32, "111111111", upper},
         {0, 0, 2, 0, "01", oob}}},
    {9, {{-31, -16, 8, 4, "11111100", ordinary}, {-15, -12, 9, 2, "111111100", ordinary},
         {-11, -8, 8, 2, "11111101", ordinary}, {-7, -6, 9, 1, "111111101", ordinary},
         {-5, -4, 7, 1, "1111100", ordinary}, {-3, -2, 4, 1, "1010", ordinary},
         {-1, 0, 3, 1, "010", ordinary}, {1, 2, 3, 1, "011", ordinary},
         {3, 4, 5, 1, "11010", ordinary}, {5, 6, 6, 1, "111010", ordinary},
         {7, 38, 3, 5, "100", ordinary}, {39, 42, 6, 2, "111011", ordinary},
         {43, 74, 4, 5, "1011", ordinary}, {75, 138, 4, 6, "1100", ordinary},
         {139, 266, 5, 7, "11011", ordinary}, {267, 522, 5, 8, "11100", ordinary},
         {523, 778, 6, 8, "111100", ordinary}, {779, 1290, 7, 9, "1111101", ordinary},
         {1291, 3338, 6, 11, "111101", ordinary}, {0, -32, 9, 32, "111111110", lower},
         {3339, 0, 9, 32, "111111111", upper}, {0, 0, 2, 0, "00", oob}}},
    {10, {{-21, -6, 7, 4, "1111010", ordinary}, {-5, -5, 8, 0, "11111100", ordinary},
          {-4, -4, 7, 0, "1111011", ordinary}, {-3, -3, 5, 0, "11000", ordinary},
          {-2, 1, 2, 2, "00", ordinary}, {2, 2, 5, 0, "11001", ordinary},
          {3, 3, 6, 0, "110110", ordinary}, {4, 4, 7, 0, "1111100", ordinary},
          {5, 5, 8, 0, "11111101", ordinary}, {6, 69, 2, 6, "01", ordinary},
          {70, 101, 5, 5, "11010", ordinary}, {102, 133, 6, 5, "110111", ordinary},
          {134, 197, 6, 6, "111000", ordinary}, {198, 325, 6, 7, "111001", ordinary},
          {326, 581, 6, 8, "111010", ordinary}, {582, 1093, 6, 9, "111011", ordinary},
          {1094, 2117, 6, 10, "111100", ordinary}, {2118, 4165, 7, 11, "1111101", ordinary},
          {0, -22, 8, 32, "11111110", lower}, {4166, 0, 8, 32, "11111111", upper},
          {0, 0, 2, 0, "10", oob}}},
    {11, {{1, 1, 1, 0, "0", ordinary}, {2, 3, 2, 1, "10", ordinary},
          {4, 4, 4, 0, "1100", ordinary}, {5, 6, 4, 1, "1101", ordinary},
          {7, 8, 5, 1, "11100", ordinary}, {9, 12, 5, 2, "11101", ordinary},
          {13, 16, 6, 2, "111100", ordinary}, {17, 20, 7, 2, "1111010", ordinary},
          {21, 28, 7, 3, "1111011", ordinary}, {29, 44, 7, 4, "1111100", ordinary},
          {45, 76, 7, 5, "1111101", ordinary}, {77, 140, 7, 6, "1111110", ordinary},
          {141, 0, 7, 32, "1111111", upper}}},
    {12, {{1, 1, 1, 0, "0", ordinary}, {2, 2, 2, 0, "10", ordinary},
          {3, 4, 3, 1, "110", ordinary}, {5, 5, 5, 0, "11100", ordinary},
          {6, 7, 5, 1, "11101", ordinary}, {8, 9, 6, 1, "111100", ordinary},
          {10, 10, 7, 0, "1111010", ordinary}, {11, 12, 7, 1, "1111011", ordinary},
          {13, 16, 7, 2, "1111100", ordinary}, {17, 24, 7, 3, "1111101", ordinary},
          {25, 40, 7, 4, "1111110", ordinary}, {41, 72, 8, 5, "11111110", ordinary},
          {73, 0, 8, 32, "11111111", upper}}},
    {13, {{1, 1, 1, 0, "0", ordinary}, {2, 2, 3, 0, "100", ordinary},
          {3, 3, 4, 0, "1100", ordinary}, {4, 4, 5, 0, "11100", ordinary},
          {5, 6, 4, 1, "1101", ordinary}, {7, 14, 3, 3, "101", ordinary},
          {15, 16, 6, 1, "111010", ordinary}, {17, 20, 6, 2, "111011", ordinary},
          {21, 28, 6, 3, "111100", ordinary}, {29, 44, 6, 4, "111101", ordinary},
          {45, 76, 6, 5, "111110", ordinary}, {77, 140, 7, 6, "1111110", ordinary},
          {141, 0, 7, 32, "1111111", upper}}},
    {14, {{-2, -2, 3, 0, "100", ordinary}, {-1, -1, 3, 0, "101", ordinary},
          {0, 0, 1, 0, "0", ordinary}, {1, 1, 3, 0, "110", ordinary},
          {2, 2, 3, 0, "111", ordinary}}},
    {15, {{-24, -9, 7, 4, "1111100", ordinary}, {-8, -5, 6, 2, "111100", ordinary},
          {-4, -3, 5, 1, "11100", ordinary}, {-2, -2, 4, 0, "1100", ordinary},
          {-1, -1, 3, 0, "100", ordinary}, {0, 0, 1, 0, "0", ordinary},
          {1, 1, 3, 0, "101", ordinary}, {2, 2, 4, 0, "1101", ordinary},
          {3, 4, 5, 1, "11101", ordinary}, {5, 8, 6, 2, "111101", ordinary},
          {9, 24, 7, 4, "1111101", ordinary}, {0, -25, 7, 32, "1111110", lower},
          {25, 0, 7, 32, "1111111", upper}}},
};

// Highest bit first. With n = 0 the result is empty, which the lines with a range length of 0
// depend on.
std::string bits_of(uint64_t v, int n) {
    std::string s;
    for (int k = n - 1; k >= 0; --k) s += char('0' + (v >> k & 1));
    return s;
}

// Bits fill each byte from the top. The eight zero bytes at the end leave data behind the last
// code, so that a reader looking ahead does not run into the end of the source there.
Bytes pack(const std::string& bits) {
    Bytes out((bits.size() + 7) / 8 + 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

TEST(JbtHuffTables, StandardTablesAreAnnexB) {
    for (const PrintedTable& t : annex_b) {
        SCOPED_TRACE("B." + std::to_string(t.number));
        const jb2HuffTable* h = jb2_standardHuffTable(t.number);
        ASSERT_NE(h, nullptr);
        // Fatal on a mismatch, because the loop indexes the record's lines by the typed count.
        ASSERT_EQ(h->lineCount, int32_t(t.lines.size()));
        int lowers = 0, uppers = 0, oobs = 0;
        for (std::size_t i = 0; i < t.lines.size(); ++i) {
            const Printed& p = t.lines[i];
            const jb2HuffLine& l = h->lines[i];
            SCOPED_TRACE("line " + std::to_string(i));
            EXPECT_EQ(l.prefLen, p.preflen);
            EXPECT_EQ(l.rangeLen, p.kind == oob ? 0 : p.rangelen);
            // The code is written out with the record's own prefix length, so leading zeros count:
            // 00 and 0 differ although both have the value 0.
            EXPECT_EQ(bits_of(l.code, l.prefLen), p.code);
            if (p.kind == lower) {
                // A lower line is anchored at its top and counts down from it, so for B.3 its
                // rangeLow is -257.
                EXPECT_EQ(l.rangeLow, p.high);
            } else if (p.kind != oob) {
                EXPECT_EQ(l.rangeLow, p.low);
            }
            if (p.kind == ordinary) {
                // Checks the typed table against itself: 16 to 271 is 256 values, which is 1 << 8.
                // A slip in typing a range end shows up here.
                EXPECT_EQ(p.high - p.low + 1, int64_t(1) << p.rangelen);
            }
            lowers += p.kind == lower;
            uppers += p.kind == upper;
            oobs += p.kind == oob;
        }
        // No table has more than one line of each special kind, so the count doubles as the
        // expected 0 or 1 flag.
        EXPECT_EQ(h->hasLower, lowers);
        EXPECT_EQ(h->hasUpper, uppers);
        EXPECT_EQ(h->hasOOB, oobs);
        // The decoding test below uses these shared records as they are and never builds an index
        // for them.
        EXPECT_TRUE(h->indexBuilt);
    }
    // Numbers just outside 1 to 15 give null instead of a table.
    EXPECT_EQ(jb2_standardHuffTable(0), nullptr);
    EXPECT_EQ(jb2_standardHuffTable(16), nullptr);
}

TEST(JbtHuffTables, DecodingGivesRangeEndsRangeLinesAndOOB) {
    StateFixture fx;
    for (const PrintedTable& t : annex_b) {
        SCOPED_TRACE("B." + std::to_string(t.number));
        struct Expect {
            int64_t value;
            bool oob;
        };
        // All codes of a table form one unbroken bit string, so a decoder that takes a bit too few
        // or too many also spoils the values that follow.
        std::string bits;
        std::vector<Expect> expect;
        for (const Printed& p : t.lines) {
            switch (p.kind) {
                case ordinary:
                    // Offset bits of all zeros give the bottom of the range and, below, all ones
                    // give the top. For a range length of 0 both are empty and the same value is
                    // expected twice.
                    bits += std::string(p.code) + bits_of(0, p.rangelen);
                    expect.push_back({p.low, false});
                    bits += std::string(p.code) + bits_of((uint64_t(1) << p.rangelen) - 1, p.rangelen);
                    expect.push_back({p.high, false});
                    break;
                case lower:
                    // The 32-bit offset is subtracted from the top: in B.3 offset 0 gives -257 and
                    // offset 1000 gives -1257.
                    bits += std::string(p.code) + bits_of(0, 32) + p.code + bits_of(1000, 32);
                    expect.push_back({p.high, false});
                    expect.push_back({p.high - 1000, false});
                    break;
                case upper:
                    // Here the offset is added to the bottom: in B.1 that gives 65808 and 65808 +
                    // 123456 = 189264.
                    bits += std::string(p.code) + bits_of(0, 32) + p.code + bits_of(123456, 32);
                    expect.push_back({p.low, false});
                    expect.push_back({p.low + 123456, false});
                    break;
                case oob:
                    // No range bits follow this prefix; the next code starts right after it.
                    bits += p.code;
                    expect.push_back({0, true});
                    break;
            }
        }
        const Bytes data = pack(bits);
        Jb2DataSource src = jb2_memSource(data.data(), intptr_t(data.size()), fx.st);
        Jb2BitFile* r = nullptr;
        ASSERT_EQ(jb2BitFileOpenReader(&src, &r), 0);
        for (std::size_t i = 0; i < expect.size(); ++i) {
            // Neither start value is a valid result of the call, or at least not one expected
            // here, so an output that is left unwritten shows up.
            int32_t v = 0x7777;
            int is_oob = -1;
            // A failed call leaves the reader at an unknown place in the bits, so the rest of the
            // table would mean nothing and the test stops.
            ASSERT_EQ(jb2_huffDecodeValue(jb2_standardHuffTable(t.number), r, &v, &is_oob), 0) << i;
            EXPECT_EQ(is_oob, expect[i].oob ? 1 : 0) << i;
            // For OOB only the flag is judged; what v holds then is left open.
            if (!expect[i].oob) {
                EXPECT_EQ(v, expect[i].value) << i;
            }
        }
        jb2BitFileCloseReader(r);
    }
}

// A custom table over the given prefix lengths, ordinary lines from 0 in steps of 1.
jb2HuffTable* custom(JbtState* st, const std::vector<int>& lengths) {
    // Table and lines both come from the state's allocator because jb2_freeHuffTable releases them
    // with that state. calloc leaves every field not set here at zero, so the table starts without
    // codes and without an index.
    auto* t = static_cast<jb2HuffTable*>(st->calloc(1, sizeof(jb2HuffTable)));
    t->lineCount = int32_t(lengths.size());
    t->lines = static_cast<jb2HuffLine*>(st->calloc(lengths.size(), sizeof(jb2HuffLine)));
    // Each line has a range length of 0 and so covers a single value. The cast keeps even the
    // length 255 used below intact.
    for (std::size_t i = 0; i < lengths.size(); ++i)
        t->lines[i] = jb2HuffLine{0, int32_t(i), uint8_t(lengths[i]), 0};
    return t;
}

TEST(JbtHuffTables, CustomPrefixCodes) {
    StateFixture fx;
    // Codes are handed out by rising length. Length 1 starts at 0, length 2 at (0 + 1) * 2 = 2,
    // which is 10, and length 3 at (2 + 1) * 2 = 6, which gives 110 and then 111 for the last
    // line.
    jb2HuffTable* t = custom(fx.st, {1, 2, 3, 3});
    ASSERT_EQ(jb2_assignPrefixCodes(t, fx.st), 0);
    const char* expect[] = {"0", "10", "110", "111"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits_of(t->lines[i].code, t->lines[i].prefLen), expect[i]);
    // The assignment also records the shortest length in use.
    EXPECT_EQ(t->minPrefLen, 1);
    jb2_freeHuffTable(t, fx.st);

    struct Bad {
        const char* what;
        std::vector<int> lengths;
    };
    // Two codes of length 1 already use up all prefixes, so any further line is one too many: 1,
    // 1, 2 would need 1/2 + 1/2 + 1/4 of the code space. The other two sets would fit into it and
    // are refused for the length alone.
    for (const Bad& b : {Bad{"1, 1, 2", {1, 1, 2}}, Bad{"1, 1, 1", {1, 1, 1}},
                         Bad{"PREFLEN 32", {1, 32}}, Bad{"PREFLEN 255", {255}}}) {
        SCOPED_TRACE(b.what);
        t = custom(fx.st, b.lengths);
        EXPECT_EQ(jb2_assignPrefixCodes(t, fx.st), JBT_ERR_BAD_PARAMETER);
        // A refused table still belongs to the caller and is freed like a good one.
        jb2_freeHuffTable(t, fx.st);
    }

    // A line without code gets code 0 and is never decoded; a string that matches no code
    // within 31 bits leaves the value alone.
    t = custom(fx.st, {0, 1, 2});
    ASSERT_EQ(jb2_assignPrefixCodes(t, fx.st), 0);
    EXPECT_EQ(t->lines[0].code, 0u);
    // Decoding returns the entry of this array at the index of the matched line, not the index
    // itself; 100 belongs to the line without code and must never appear.
    const intptr_t values[] = {100, 101, 102};
    // The index is made from the assigned codes, so it can only be built after
    // jb2_assignPrefixCodes.
    ASSERT_EQ(jb2_buildDecodeIndex(t, values, fx.st), 0);
    const Bytes data = pack("0" "10" + std::string(40, '1'));
    Jb2DataSource src = jb2_memSource(data.data(), intptr_t(data.size()), fx.st);
    Jb2BitFile* r = nullptr;
    ASSERT_EQ(jb2BitFileOpenReader(&src, &r), 0);
    intptr_t v = 0;
    ASSERT_EQ(jb2_huffDecode(t, r, &v), 0);
    EXPECT_EQ(v, 101);
    ASSERT_EQ(jb2_huffDecode(t, r, &v), 0);
    EXPECT_EQ(v, 102);
    // Cleared because v still holds 102 from the call before.
    v = 0;
    // A string without a match also returns 0, so the result code does not tell it from a hit; a
    // caller can only see it by the value it had put into v beforehand.
    EXPECT_EQ(jb2_huffDecode(t, r, &v), 0);
    EXPECT_EQ(v, 0);
    jb2BitFileCloseReader(r);
    jb2_freeHuffTable(t, fx.st);
    // Freeing a null table is allowed and does nothing that the test could notice.
    jb2_freeHuffTable(nullptr, fx.st);
}

}  // namespace
