// PDF417: the sizes and refusals of the symbol's plan, the codeword list against the Python
// model in pdf417_model.py (byte compaction, pads, Reed-Solomon by long division), every
// level's codewords vanishing at the generator's roots, the compiled generator tables; the
// cluster tables by the symbology's own rules; drawn symbols row by row against zint --dump,
// read back by ZXingReader at every level and up to 1,000 bytes, and symbols that together
// hold every codeword of every cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ops/render/pdf417.h"
#include "ops/render/pdf417_tables.h"
#include "optest.h"
#include "testsupport.h"

namespace {

namespace pdf = imgforge::render::pdf417;
using optest::Outcome;

TEST(Pdf417Plan, SizesAndRefusals) {
    pdf::Shape s;
    ASSERT_EQ(pdf::plan(10, 4, 0, s), nullptr);
    EXPECT_EQ(s.rows, 4);  // 1 + 1 + 5 + 4 + 2 = 13 codewords
    EXPECT_EQ(s.ecc, 2);
    ASSERT_EQ(pdf::plan(400, 30, 8, s), nullptr);
    EXPECT_EQ(s.ecc, 512);
    ASSERT_EQ(pdf::plan(1000, 30, 0, s), nullptr);
    ASSERT_EQ(pdf::plan(1104, 29, 0, s), nullptr);  // 920 + 2 + 2 codewords: 32 rows of 29
    EXPECT_EQ(s.rows * s.columns, 928);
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
        // 929 codewords or more: the descriptor would be no codeword.
        {1100, 30, 0, "PDF417 holds no more than 928 codewords. Use less data or a lower security level."},
        {1086, 30, 1, "PDF417 holds no more than 928 codewords. Use less data or a lower security level."},  // 911 in 930 places
        {500, 30, 8, "PDF417 holds no more than 928 codewords. Use less data or a lower security level."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        const char* got = pdf::plan(r.bytes, r.columns, r.level, s);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, r.text);
    }
}

std::vector<int> model(const std::vector<unsigned char>& data, int columns, int level) {
    optest::Case c;
    c.set("name", std::to_string(data.size()) + " bytes, " + std::to_string(columns) + " columns, level " +
                      std::to_string(level));
    c.set("columns", long(columns));
    c.set("level", long(level));
    c.put("data", data);
    const std::vector<optest::Case> answer = optest::model_answers("tests/imgforge/ops/render/pdf417_model.py", {c});
    std::vector<int> words;
    if (answer.size() == 1)
        for (long w : answer[0].numbers("codewords")) words.push_back(int(w));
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
    for (const auto& [n, columns, level] : {std::tuple{1, 1, 0}, {7, 4, 2}, {200, 30, 8}, {900, 30, 5}, {57, 3, 1}}) {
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

// The widths of a pattern's eight elements, bar first.
std::vector<int> widths_of(std::uint32_t p) {
    std::vector<int> w;
    int last = -1;
    for (int k = 16; k >= 0; --k) {
        const int m = int(p >> k & 1);
        if (m == last) ++w.back();
        else w.push_back(1);
        last = m;
    }
    return w;
}

TEST(Pdf417Tables, EveryPatternKeepsTheSymbologysRules) {
    std::set<std::uint32_t> all;
    for (int q = 0; q < 3; ++q) {
        for (int cw = 0; cw < 929; ++cw) {
            SCOPED_TRACE(testing::Message() << "cluster " << 3 * q << " codeword " << cw);
            const std::uint32_t p = pdf::cluster_patterns[q][cw];
            ASSERT_EQ(p >> 16, 1u);  // 17 modules, a bar first
            const std::vector<int> w = widths_of(p);
            ASSERT_EQ(w.size(), 8u);  // 4 bars and 4 spaces, a space last
            for (int e : w) ASSERT_TRUE(e >= 1 && e <= 6);
            EXPECT_EQ((w[0] - w[2] + w[4] - w[6] + 9) % 9, 3 * q);
            all.insert(p);
        }
    }
    EXPECT_EQ(all.size(), 3u * 929);
}

using Data = std::string;

Data bytes_from(std::size_t n, unsigned seed, int low) {
    std::mt19937 rnd(seed);
    Data d(n, '\0');
    for (auto& c : d) c = char(low + int(rnd() % unsigned(256 - low)));
    return d;
}

optest::Args pdf_args(const Data& d, int columns, int level, int thickness, int height) {
    return optest::Args()
        .text("data:s", d)
        .text("type:s", "PDF417")
        .ints("columns:i", {columns})
        .ints("security:i", {level})
        .ints("thickness:i", {thickness})
        .ints("height:i", {height});
}

Outcome draw(const optest::Args& args) { return optest::run(optest::Op("barcode", args), std::vector<optest::Input>{}, 0); }

class Pdf417Drawn : public optest::EngineTest {};

TEST_F(Pdf417Drawn, SizesRowBandsAndFrames) {
    const Data ten = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a";
    Outcome r = draw(optest::Args().text("data:s", ten).text("type:s", "PDF417"));
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.header().dims[0], 705u);  // (17 x 4 + 73) modules of 5
    ASSERT_EQ(r.header().dims[1], 200u);  // 4 rows of 50 lines
    const optest::Bytes& px = r.rows();
    const auto line = [&](int y) { return optest::Bytes(px.begin() + y * 705, px.begin() + (y + 1) * 705); };
    for (int y = 0; y < 200; ++y) {
        if (y % 50 != 0) {
            ASSERT_EQ(line(y), line(y - 1)) << "line " << y << " within its row";
        } else if (y > 0) {
            EXPECT_NE(line(y), line(y - 1)) << "row at line " << y;
        }
        // Two quiet modules, then the start pattern's 8-module bar; the stop pattern ends in
        // a bar, then two quiet modules.
        EXPECT_EQ(px[std::size_t(y) * 705 + 9], 255);
        EXPECT_EQ(px[std::size_t(y) * 705 + 10], 0);
        EXPECT_EQ(px[std::size_t(y) * 705 + 49], 0);
        EXPECT_EQ(px[std::size_t(y) * 705 + 50], 255);
        EXPECT_EQ(px[std::size_t(y) * 705 + 694], 0);
        EXPECT_EQ(px[std::size_t(y) * 705 + 695], 255);
    }
    // Height 250 over 4 rows: 62 lines a row, 248 lines; every feed gives the same lines.
    r = optest::expect_feeds(optest::Op("barcode", optest::Args().text("data:s", ten).text("type:s", "PDF417").ints("height:i", {250})),
                             {}, [](const Outcome& o) { EXPECT_EQ(o.header().dims[1], 248u); });
    EXPECT_EQ(r.rows().size(), 705u * 248);
}

TEST_F(Pdf417Drawn, EveryAllocationFailure) {
    const optest::Walk w = optest::walk_allocations(optest::Op("barcode", pdf_args(bytes_from(40, 1, 1), 3, 2, 1, 30)), {}, 0);
    EXPECT_TRUE(w.completed);
}

// zint --dump prints one line of hex a row, the last digit padded with zeros.
std::vector<std::string> zint_rows(const testsupport::TempDir& dir, const Data& d, int columns, int level) {
    const std::string file = (dir / "d.bin").string();
    std::ofstream(file, std::ios::binary) << d;
    std::string out;
    EXPECT_EQ(testsupport::run("zint -b 55 --binary --cols=" + std::to_string(columns) + " --secure=" + std::to_string(level) +
                                   " --dump -i " + file,
                               &out),
              0);
    std::vector<std::string> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::string bits;
        for (char c : line) {
            if (c == ' ') continue;
            const int v = c <= '9' ? c - '0' : c - 'A' + 10;
            for (int b = 3; b >= 0; --b) bits += char('0' + ((v >> b) & 1));
        }
        rows.push_back(bits.substr(0, std::size_t(17 * columns + 69)));
    }
    return rows;
}

TEST_F(Pdf417Drawn, RowsEqualZint) {
    IMGF_REQUIRE_JUDGE("zint");
    testsupport::TempDir dir;
    // Bytes 128-255: byte compaction in both encoders (from two bytes: zint shifts a single
    // byte with 913 where ours latches with 901, both sound).
    for (const auto& [n, columns, level] :
         {std::tuple{10, 4, 0}, {12, 4, 0}, {2, 1, 0}, {3, 1, 1}, {77, 5, 3}, {200, 30, 8}, {400, 30, 8}, {1000, 30, 2}, {600, 10, 4}, {1044, 30, 0}}) {
        SCOPED_TRACE(testing::Message() << n << " bytes, " << columns << " columns, level " << level);
        const Data d = bytes_from(std::size_t(n), unsigned(n), 128);
        pdf::Shape s;
        ASSERT_EQ(pdf::plan(d.size(), columns, level, s), nullptr);
        const Outcome r = draw(pdf_args(d, columns, level, 1, s.rows));
        ASSERT_TRUE(r.ok()) << r.message;
        const std::vector<std::string> theirs = zint_rows(dir, d, columns, level);
        ASSERT_EQ(theirs.size(), std::size_t(s.rows));
        const std::size_t width = r.header().dims[0];
        ASSERT_EQ(width, std::size_t(17 * columns + 73));
        for (int y = 0; y < s.rows; ++y) {
            std::string ours;
            for (std::size_t x = 2; x + 2 < width; ++x) ours += r.rows()[std::size_t(y) * width + x] == 0 ? '1' : '0';
            ASSERT_EQ(ours, theirs[std::size_t(y)]) << "row " << y;
        }
    }
}

// Writes a drawn symbol as a PGM with a white border of 20 pixels.
void write_pgm(const std::string& path, const Outcome& r) {
    const std::size_t w = r.header().dims[0], h = r.header().dims[1], b = 20;
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << w + 2 * b << " " << h + 2 * b << "\n255\n";
    const std::string white(w + 2 * b, char(255));
    for (std::size_t y = 0; y < b; ++y) f << white;
    for (std::size_t y = 0; y < h; ++y) {
        f << white.substr(0, b);
        f.write(reinterpret_cast<const char*>(r.rows().data() + y * w), std::streamsize(w));
        f << white.substr(0, b);
    }
    for (std::size_t y = 0; y < b; ++y) f << white;
}

Data zxing_bytes(const std::string& path) {
    std::string out;
    testsupport::run("ZXingReader -format PDF417 -bytes " + path + " 2>/dev/null", &out);
    return out;
}

// Draws d and has ZXingReader read it back: row height three modules.
void expect_read(const testsupport::TempDir& dir, const Data& d, int columns, int level) {
    pdf::Shape s;
    ASSERT_EQ(pdf::plan(d.size(), columns, level, s), nullptr);
    const Outcome r = draw(pdf_args(d, columns, level, 2, s.rows * 6));
    ASSERT_TRUE(r.ok()) << r.message;
    const std::string path = (dir / "s.pgm").string();
    write_pgm(path, r);
    EXPECT_EQ(zxing_bytes(path), d) << d.size() << " bytes, " << columns << " columns, level " << level;
}

TEST_F(Pdf417Drawn, ZxingReadsEveryLengthAndLevel) {
    IMGF_REQUIRE_JUDGE("ZXingReader");
    testsupport::TempDir dir;
    int read = 0;
    for (int columns : {1, 4, 30}) {
        for (int level : {0, 2, 8}) {
            for (std::size_t n : {1, 2, 5, 6, 7, 12, 13, 35, 100, 127, 200, 333, 400, 500, 719, 1000}) {
                // Text bytes and bytes 128-255 alike.
                const Data d = bytes_from(n, unsigned(n + level), n % 2 ? 1 : 128);
                pdf::Shape s;
                if (pdf::plan(n, columns, level, s) != nullptr) continue;  // refused: seen above
                expect_read(dir, d, columns, level);
                ++read;
            }
        }
    }
    EXPECT_GE(read, 60);
}

// Symbols whose codewords together cover every codeword of every cluster: the data places
// 0-899 deliberately (groups of six bytes carry five base-900 digits, the first below 429),
// and symbols of random bytes at level 8 add error-correction codewords until 900-928 are
// seen too. ZXingReader reads each.
TEST_F(Pdf417Drawn, EveryCodewordOfEveryClusterRead) {
    IMGF_REQUIRE_JUDGE("ZXingReader");
    testsupport::TempDir dir;
    std::vector<std::set<int>> missing(3);
    for (auto& m : missing)
        for (int cw = 0; cw < 929; ++cw) m.insert(cw);
    const int columns = 30;
    std::mt19937 rnd(154);
    const auto seen = [&](const Data& d, int level) {
        pdf::Shape s;
        EXPECT_EQ(pdf::plan(d.size(), columns, level, s), nullptr);
        const std::vector<int> cw = pdf::codewords(reinterpret_cast<const unsigned char*>(d.data()), d.size(), s);
        for (std::size_t k = 0; k < cw.size(); ++k) missing[(k / columns) % 3].erase(cw[k]);
        for (int row = 0; row < s.rows; ++row) {
            missing[row % 3].erase(pdf::left_indicator(row, s));
            missing[row % 3].erase(pdf::right_indicator(row, s));
        }
        expect_read(dir, d, columns, level);
    };
    // Deliberate data: 174 groups (870 codewords from place 2) at level 0, 30 rows of 30.
    for (int symbol = 0; symbol < 8; ++symbol) {
        Data d;
        for (int g = 0; g < 174; ++g) {
            // The group's five digits fill places 2 + 5g .. 6 + 5g.
            for (int attempt = 0;; ++attempt) {
                std::uint64_t v = 0;
                for (int j = 0; j < 5; ++j) {
                    const std::size_t place = std::size_t(2 + 5 * g + j);
                    const std::set<int>& want = missing[(place / columns) % 3];
                    const int limit = j == 0 ? 429 : 900;
                    std::vector<int> pick;
                    for (int cw : want)
                        if (cw < limit) pick.push_back(cw);
                    const int digit = pick.empty() || attempt > 20 ? int(rnd() % unsigned(limit))
                                                                    : pick[rnd() % pick.size()];
                    v = v * 900 + std::uint64_t(digit);
                }
                Data six(6, '\0');
                for (int k = 5; k >= 0; --k, v >>= 8) six[std::size_t(k)] = char(v & 0xff);
                if (v == 0 && six.find('\0') == Data::npos) {  // a string argument holds no NUL
                    d += six;
                    break;
                }
            }
        }
        ASSERT_EQ(d.size(), 1044u);
        seen(d, 0);
        if (std::all_of(missing.begin(), missing.end(), [](const std::set<int>& m) {
                return std::none_of(m.begin(), m.end(), [](int cw) { return cw < 900; });
            }))
            break;
    }
    for (int symbol = 0; symbol < 60 && !std::all_of(missing.begin(), missing.end(), [](const std::set<int>& m) { return m.empty(); }); ++symbol)
        seen(bytes_from(400, unsigned(symbol), 1), 8);
    for (int q = 0; q < 3; ++q) EXPECT_TRUE(missing[q].empty()) << missing[q].size() << " codewords of cluster " << 3 * q << " unseen";
}

}  // namespace
