// Cross dilation: the three tables against a model of their rules, the telling pictures,
// steps across words, the edge counts and the zero-step case.
#include <gtest/gtest.h>

#include <random>

#include "jbt_tok_helpers.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using namespace toktest;

TEST(JbtTokDilateTables, EveryEntryMatchesTheRules) {
    optest::Case c;
    c.set("name", "dilation tables");
    std::vector<unsigned char> bytes;
    for (auto t : {jbt::DilateTable::separating, jbt::DilateTable::cross, jbt::DilateTable::square}) {
        const uint8_t* p = jbt::dilate_table(t);
        bytes.insert(bytes.end(), p, p + 8192);
    }
    c.put("tables", bytes);
    const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_dilate_model.py", {c});
    ASSERT_EQ(model.size(), 1u);
    EXPECT_EQ(model[0].number("differences"), 0) << model[0].at("first");
}

// Diamond index from a list of (row, column) black pixels.
unsigned diamond(std::initializer_list<std::pair<int, int>> px) {
    static const int at[13][2] = {{-2, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2}, {0, -1}, {0, 0},
                                  {0, 1},  {0, 2},   {1, -1}, {1, 0},  {1, 1},  {2, 0}};
    unsigned idx = 0;
    for (auto [r, c] : px)
        for (int b = 0; b < 13; ++b)
            if (at[b][0] == r && at[b][1] == c) idx |= 1u << b;
    return idx;
}

TEST(JbtTokDilateTables, TellingRows) {
    const uint8_t* sep = jbt::dilate_table(jbt::DilateTable::separating);
    struct Case {
        const char* what;
        unsigned index;
        int entry;
    };
    const Case cases[] = {
        {"left neighbour only", diamond({{0, -1}}), 1},
        {"would join (0,-2) and (0,+1)", diamond({{0, -2}, {0, 1}}), 0},
        {"(0,-1) and (-1,+1): two groups", diamond({{0, -1}, {-1, 1}}), 0},
        {"(-1,0) and (0,-2)", diamond({{-1, 0}, {0, -2}}), 1},
        {"all four 4-neighbours", diamond({{-1, 0}, {0, -1}, {0, 1}, {1, 0}}), 0},
        {"p alone", diamond({{0, 0}}), 3},
        {"p and its eight neighbours",
         diamond({{0, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(sep[c.index], c.entry) << c.what;
}

struct Step {
    const char* what;
    const char* source;  // margin column included
    bool alt;            // cross table
    int code;
    const char* expect;  // the dilation, before inversion
    int edges;
};

TEST(JbtTokDilate, Pictures) {
    const Step cases[] = {
        {"single pixel", "oX", false, 1, "oXo/XXX/oXo", 1},
        {"oXoXo separating", "oXoXo", false, 1, "oXoXoo/XXoXXo/oXoXoo", 2},
        {"oXoXo cross", "oXoXo", true, 1, "oXoXoo/XXXXXo/oXoXoo", 2},
        {"oXooX separating", "oXooX", false, 1, "oXooXo/XXooXX/oXooXo", 2},
        {"oXooX cross", "oXooX", true, 1, "oXooXo/XXXXXX/oXooXo", 2},
        {"ring separating", "oXXXo/oXoXo/oXXXo", false, 1,
         "oXXXoo/XXXXXo/XXoXXo/XXXXXo/oXXXoo", 8},
        {"ring cross", "oXXXo/oXoXo/oXXXo", true, 1, "oXXXoo/XXXXXo/XXXXXo/XXXXXo/oXXXoo", 8},
        {"ring square", "oXXXo/oXoXo/oXXXo", true, 14,
         "XXXXXo/XXXXXo/XXXXXo/XXXXXo/XXXXXo", 8},
        {"two pieces separating", "oXXoo/ooooo/ooXXo", false, 1,
         "oXXooo/XXXXoo/oooooo/oXXXXo/ooXXoo", 4},
        {"two pieces cross", "oXXoo/ooooo/ooXXo", true, 1,
         "oXXooo/XXXXoo/oXXXoo/oXXXXo/ooXXoo", 4},
        {"two steps (code 20)", "ooXoo", true, 20, "ooXoooo/oXXXooo/XXXXXoo/oXXXooo/ooXoooo", 1},
    };
    for (const Step& c : cases) {
        SCOPED_TRACE(c.what);
        TokFixture t;
        t.opt.flags = c.alt ? JBT_TOK_ALT_DILATE : 0;
        t.opt.dilationCode = c.code;
        t.make();
        std::string src = c.source;
        jbt::JbtTokToken* tk = t.token(src);
        ASSERT_NE(tk, nullptr);
        EXPECT_EQ(dilation_text(tk->dilation), c.expect);
        EXPECT_EQ(tk->bitmap->edges, c.edges);
        int black = 0;
        for (char ch : std::string(c.expect)) black += ch == 'X';
        EXPECT_EQ(tk->dilation->black, black);
        jbt::JbtTokFreeToken(tk, t.tok);
    }
}

TEST(JbtTokDilate, SquareStepAcrossAWord) {
    TokFixture t;
    t.opt.flags = JBT_TOK_ALT_DILATE;
    t.opt.dilationCode = 14;
    t.make();
    // margin, then 31 white columns and a black one: column 32 of the bitmap
    std::string row = "o" + std::string(31, 'o') + "X" + std::string(7, 'o');
    jbt::JbtTokToken* tk = t.token(row);
    ASSERT_EQ(tk->dilation->width, 41);
    std::string want = std::string(31, 'o') + "XXX" + std::string(7, 'o');
    EXPECT_EQ(dilation_text(tk->dilation), want + "/" + want + "/" + want);
    jbt::JbtTokFreeToken(tk, t.tok);
}

TEST(JbtTokDilate, ShortBitmapsAndZeroSteps) {
    for (const char* src : {"oXX", "oXX/oXo", "oXo/oXX/oXo"}) {
        SCOPED_TRACE(src);
        TokFixture t;
        t.make();
        jbt::JbtTokToken* tk = t.token(src);
        EXPECT_EQ(tk->dilation->height, tk->bitmap->height + 2);
        jbt::JbtTokFreeToken(tk, t.tok);
    }
    TokFixture t;
    t.opt.dilationCode = 0;
    t.make();
    jbt::JbtTokToken* tk = t.token("XXX/XXX/XXX");
    EXPECT_EQ(dilation_text(tk->dilation), "XXX/XXX/XXX");
    EXPECT_EQ(tk->bitmap->edges, 8);
    EXPECT_EQ(tk->dilation->black, 9);
    jbt::JbtTokFreeToken(tk, t.tok);
}

// A table whose output is one bit of the diamond index shows where the step reads each
// diamond pixel: one black source pixel comes out at exactly one place, moved against
// that bit's offset. The built-in tables are symmetric and would hide a mirrored read.
TEST(JbtTokDilate, EachIndexBitReadsItsDiamondPixel) {
    static const int at[13][2] = {{-2, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2}, {0, -1}, {0, 0},
                                  {0, 1},  {0, 2},   {1, -1}, {1, 0},  {1, 1},  {2, 0}};
    const int width = 70, height = 5, wpr = 3, out_wpr = 3;
    for (int b = 0; b < 13; ++b) {
        std::vector<uint8_t> table(8192);
        for (unsigned i = 0; i < 8192; ++i) table[i] = (i >> b) & 1;
        for (int c0 : {0, 1, 30, 31, 32, 33, 63, 64, 69}) {
            SCOPED_TRACE(testing::Message() << "bit " << b << ", column " << c0);
            std::vector<uint32_t> src(size_t(wpr) * height, 0), dst(size_t(out_wpr) * (height + 2), 0);
            src[size_t(2 * wpr + c0 / 32)] = 0x80000000u >> (c0 % 32);
            int32_t edges = -1;
            jbt::TableCrossDilate(src.data(), wpr, width, height, &edges, dst.data(), out_wpr, table.data());
            const int r = 2 - at[b][0], c = c0 - at[b][1];
            const bool shown = c >= 0 && c <= width;
            std::string want, got = text_of(dst.data(), out_wpr, width + 1, height + 2, false);
            for (int y = 0; y < height + 2; ++y)
                for (int x = 0; x <= width; ++x) want += (shown && y == r + 1 && x == c) ? 'X' : 'o';
            for (size_t i = size_t(width) + 1; i < want.size(); i += size_t(width) + 2) want.insert(i, "/");
            EXPECT_EQ(got, want);
        }
    }
}

// The built-in tables grow black pixels and count edges a word at a time and look up
// only what their rules leave open; a copy of a table (another address) is looked up at
// every pixel. Both give the same kernel rows and edge count on random rows of 1 to 3
// words (the rows added above and below are widened for the square table itself only).
TEST(JbtTokDilate, WordRulesAgreeWithLookingUpEveryPixel) {
    std::mt19937 rng(161);
    for (auto which : {jbt::DilateTable::separating, jbt::DilateTable::cross, jbt::DilateTable::square}) {
        const uint8_t* table = jbt::dilate_table(which);
        const std::vector<uint8_t> copy(table, table + 8192);
        for (int round = 0; round < 30; ++round) {
            const int width = 1 + int(rng() % 90), height = 1 + int(rng() % 9), density = int(rng() % 100);
            const int wpr = (width + 31) / 32, out_wpr = (width + 32) / 32;
            std::vector<uint32_t> src(size_t(wpr) * height, 0);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    if (int(rng() % 100) < density) src[size_t(y * wpr + x / 32)] |= 0x80000000u >> (x % 32);
            std::vector<uint32_t> fast(size_t(out_wpr) * (height + 2)), slow(fast.size());
            int32_t fast_edges = -1, slow_edges = -2;
            jbt::TableCrossDilate(src.data(), wpr, width, height, &fast_edges, fast.data(), out_wpr, table);
            jbt::TableCrossDilate(src.data(), wpr, width, height, &slow_edges, slow.data(), out_wpr, copy.data());
            SCOPED_TRACE(text_of(src.data(), wpr, width, height, false));
            fast.erase(fast.begin(), fast.begin() + out_wpr);
            slow.erase(slow.begin(), slow.begin() + out_wpr);
            fast.resize(fast.size() - size_t(out_wpr));
            slow.resize(slow.size() - size_t(out_wpr));
            EXPECT_EQ(fast, slow) << "table " << int(which);
            EXPECT_EQ(fast_edges, slow_edges);
        }
    }
}

}  // namespace
