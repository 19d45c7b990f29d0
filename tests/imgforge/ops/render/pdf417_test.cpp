// PDF417 codewords: the sizes and refusals of the symbol's plan, the codeword list against
// the Python model in pdf417_model.py (byte compaction, pads, Reed-Solomon by long
// division), every level's codewords vanishing at the generator's roots, and the
// compiled generator tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ops/render/pdf417.h"
#include "optest.h"
#include "testsupport.h"

namespace {

namespace pdf = imgforge::render::pdf417;

TEST(Pdf417Plan, SizesAndRefusals) {
    pdf::Shape s;
    ASSERT_EQ(pdf::plan(10, 4, 0, s), nullptr);
    EXPECT_EQ(s.rows, 4);  // 1 + 1 + 5 + 4 + 2 = 13 codewords
    EXPECT_EQ(s.ecc, 2);
    ASSERT_EQ(pdf::plan(1000, 30, 8, s), nullptr);
    EXPECT_EQ(s.ecc, 512);
    const struct {
        std::size_t bytes;
        int columns, level;
        const char* text;
    } refused[] = {
        {10, 31, 0, "PDF417 must have at least 1 column and no more than 30."},
        {10, 0, 0, "PDF417 must have at least 1 column and no more than 30."},
        {10, 4, 9, "Security mode must be from 0 to 8."},
        {10, 4, -1, "Security mode must be from 0 to 8."},
        {1, 30, 0, "PDF417 must have at least 3 rows. Decrease the number of columns per row."},
        {200, 1, 0, "PDF417 must have no more than 90 rows.  Increase the number of columns per row."},
        {std::size_t(1) << 62, 30, 8, "PDF417 must have no more than 90 rows.  Increase the number of columns per row."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        const char* got = pdf::plan(r.bytes, r.columns, r.level, s);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, r.text);
    }
}

std::vector<int> model(const std::vector<unsigned char>& data, int columns, int level) {
    std::string hex;
    char b[3];
    for (unsigned char c : data) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    std::string out;
    const std::string script = optest::model_path("tests/imgforge/ops/render/pdf417_model.py").string();
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script + " '" + hex + "' " + std::to_string(columns) + " " +
                                   std::to_string(level),
                               &out),
              0);
    std::istringstream in(out);
    std::vector<int> words;
    for (int w; in >> w;) words.push_back(w);
    return words;
}

std::vector<unsigned char> bytes_of(std::size_t n, unsigned seed) {
    std::vector<unsigned char> d(n);
    for (std::size_t k = 0; k < n; ++k) d[k] = static_cast<unsigned char>((k * 131 + seed * 7 + (k >> 3)) & 0xff);
    return d;
}

TEST(Pdf417Codewords, AgainstThePythonModel) {
    // The ten bytes 1-10 at four columns, level 0: descriptor 14, latch 901, five group
    // codewords, four single bytes, three pads, two error-correction codewords.
    std::vector<unsigned char> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    pdf::Shape s;
    ASSERT_EQ(pdf::plan(ten.size(), 4, 0, s), nullptr);
    const std::vector<int> cw = pdf::codewords(ten.data(), ten.size(), s);
    ASSERT_EQ(cw.size(), 16u);
    EXPECT_EQ(cw[0], 14);
    EXPECT_EQ(cw[1], 901);
    EXPECT_EQ(std::vector<int>(cw.begin() + 7, cw.begin() + 14), (std::vector<int>{7, 8, 9, 10, 900, 900, 900}));
    EXPECT_EQ(cw, model(ten, 4, 0));
    // Twelve bytes: latch 924 and ten group codewords.
    const std::vector<unsigned char> twelve = bytes_of(12, 1);
    ASSERT_EQ(pdf::plan(12, 4, 0, s), nullptr);
    const std::vector<int> cw12 = pdf::codewords(twelve.data(), 12, s);
    EXPECT_EQ(cw12[1], 924);
    EXPECT_EQ(cw12, model(twelve, 4, 0));
    // Bytes 128-255 and every level.
    for (const auto& [n, columns, level] : {std::tuple{1, 1, 0}, {7, 4, 2}, {200, 30, 8}, {1000, 30, 5}, {57, 3, 1}}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> d = bytes_of(std::size_t(n), unsigned(level));
        for (auto& c : d) c |= 0x80;
        ASSERT_EQ(pdf::plan(d.size(), columns, level, s), nullptr);
        EXPECT_EQ(pdf::codewords(d.data(), d.size(), s), model(d, columns, level));
    }
}

// A symbol's codewords, read as a polynomial highest degree first, vanish at 3^1 .. 3^k:
// what a reader's syndromes check.
TEST(Pdf417Codewords, VanishAtTheGeneratorsRoots) {
    for (int level = 0; level <= 8; ++level) {
        SCOPED_TRACE(level);
        const std::vector<unsigned char> d = bytes_of(300, 3);
        pdf::Shape s;
        ASSERT_EQ(pdf::plan(d.size(), 30, level, s), nullptr);
        const std::vector<int> cw = pdf::codewords(d.data(), d.size(), s);
        for (int i = 1, root = 3; i <= s.ecc; ++i, root = root * 3 % 929) {
            long v = 0;
            for (int c : cw) v = (v * root + c) % 929;
            ASSERT_EQ(v, 0) << "root 3^" << i;
        }
        for (int c : cw) ASSERT_TRUE(c >= 0 && c < 929);
    }
    EXPECT_EQ(pdf::generator(9), nullptr);
}

TEST(Pdf417Codewords, RowIndicators) {
    pdf::Shape s;
    ASSERT_EQ(pdf::plan(100, 5, 3, s), nullptr);  // 89 + 16 codewords: 21 rows
    ASSERT_EQ(s.rows, 21);
    EXPECT_EQ(pdf::left_indicator(0, s), 6);     // (rows - 1) / 3
    EXPECT_EQ(pdf::left_indicator(1, s), 11);    // 3 level + (rows - 1) mod 3
    EXPECT_EQ(pdf::left_indicator(2, s), 4);     // columns - 1
    EXPECT_EQ(pdf::right_indicator(3, s), 34);   // 30 + columns - 1
    EXPECT_EQ(pdf::right_indicator(4, s), 36);   // 30 + (rows - 1) / 3
    EXPECT_EQ(pdf::right_indicator(5, s), 41);   // 30 + 3 level + (rows - 1) mod 3
}

}  // namespace
