// The lossy match test: budgets from the outline, the offset search, the cluster test,
// counts at the dilation's edges, and offsets beyond the counters' reach.
#include <gtest/gtest.h>

#include "jbt_tok_helpers.h"

namespace {

using namespace toktest;

std::string bar(int w, int h) {
    std::string s;
    for (int y = 0; y < h; ++y) s += (y ? "/" : "") + std::string(size_t(w), 'X');
    return s;
}

// A square frame, size x size, strokes two pixels thick, with optional extra pixels.
std::string frame(int size, std::vector<std::pair<int, int>> extra = {}) {
    std::vector<std::string> rows(size_t(size), std::string(size_t(size), 'o'));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (x < 2 || y < 2 || x >= size - 2 || y >= size - 2) rows[size_t(y)][size_t(x)] = 'X';
    for (auto [x, y] : extra) rows[size_t(y)][size_t(x)] = 'X';
    std::string s;
    for (size_t y = 0; y < rows.size(); ++y) s += (y ? "/" : "") + rows[y];
    return s;
}

struct Pair {
    TokFixture t;
    jbt::JbtTokToken* a = nullptr;
    jbt::JbtTokToken* b = nullptr;
    Pair(const std::string& pa, const std::string& pb) {
        t.make();
        a = t.glyph(pa);
        b = t.glyph(pb);
    }
    ~Pair() {
        jbt::JbtTokFreeToken(a, t.tok);
        jbt::JbtTokFreeToken(b, t.tok);
    }
    bool match(int32_t& dx, int32_t& dy) {
        return jbt::JbtTokMatch(a->bitmap, a->dilation, b->bitmap, b->dilation, &dx, &dy, t.tok);
    }
};

TEST(JbtTokMatch, Budgets) {
    TokFixture t;
    t.make();
    const int32_t cases[][2] = {{100, 0}, {200, 2}, {300, 7}, {334, 10}, {0, 0}};
    for (auto& c : cases) EXPECT_EQ(jbt::tok_budget(t.tok, c[0]), c[1]) << c[0] << " edge pixels";
}

TEST(JbtTokMatch, Offsets) {
    // Identical: (0, 0), although four other offsets also score 0.
    {
        Pair p(bar(1, 10), bar(1, 10));
        int32_t dx = 0, dy = 0;
        EXPECT_TRUE(p.match(dx, dy));
        EXPECT_EQ(dx, 0);
        EXPECT_EQ(dy, 0);
        // From (2, 0): (1, 0) is the first of three offsets scoring 0.
        dx = 2;
        EXPECT_TRUE(p.match(dx, dy));
        EXPECT_EQ(dx, 1);
        EXPECT_EQ(dy, 0);
    }
    // One pixel moved: B has a blank column at its left (a wider box), so it lies at
    // (-1, 0) from A. Bars one pixel apart keep their gaps in the dilation, so (0, 0)
    // puts B's bars in A's gaps; few edges, so nothing may fall outside.
    {
        const char* e = "XoXoXoX/XoXoXoX/XoXoXoX/XoXoXoX/XoXoXoX";
        const char* e_moved = "oXoXoXoX/oXoXoXoX/oXoXoXoX/oXoXoXoX/oXoXoXoX";
        Pair p(e, e_moved);
        int32_t dx = 0, dy = 0;
        EXPECT_TRUE(p.match(dx, dy));
        EXPECT_EQ(dx, -1);
        EXPECT_EQ(dy, 0);
        dx = dy = 0;
        jbt::JbtTokRealign(p.a->bitmap, p.a->dilation, p.b->bitmap, p.b->dilation, &dx, &dy, p.t.tok);
        EXPECT_EQ(dx, -1);
        EXPECT_EQ(jbt::JbtTokCountDiff(p.t.tok, p.a->bitmap, p.b->bitmap, -1, 0, 1000), 0);
        EXPECT_GT(jbt::JbtTokCountDiff(p.t.tok, p.a->bitmap, p.b->bitmap, 0, 0, 1000), 0);
    }
    // An "e" against a "c": the bar of the e lies outside the c's dilation.
    {
        Pair p("oXXXXo/XooooX/XXXXXX/Xooooo/oXXXXX", "oXXXXo/XooooX/Xooooo/Xooooo/oXXXXX");
        int32_t dx = 0, dy = 0;
        EXPECT_FALSE(p.match(dx, dy));
    }
}

TEST(JbtTokMatch, StrayPixelsMustNotClump) {
    // A frame of 720 edge pixels has a budget of 21: four stray pixels fit unless they
    // form a 2 x 2 block (more than 3 in one 3 x 3 window).
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> extra;
        bool match;
    };
    const Case cases[] = {
        {"2 x 2 block", {{40, 40}, {41, 40}, {40, 41}, {41, 41}}, false},
        {"spread", {{20, 20}, {60, 20}, {20, 60}, {60, 60}}, true},
        {"three in a row", {{40, 40}, {41, 40}, {42, 40}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p(frame(90), frame(90, c.extra));
        ASSERT_EQ(jbt::tok_budget(p.t.tok, p.b->bitmap->edges) >= 4, true);
        int32_t dx = 0, dy = 0;
        EXPECT_EQ(p.match(dx, dy), c.match);
        int32_t n = jbt::JbtTokCountOutside(p.a->dilation, p.b->bitmap, 0, 0, 21, p.t.tok);
        EXPECT_EQ(n, c.match ? int32_t(c.extra.size()) : p.b->bitmap->black);
    }
}

TEST(JbtTokMatch, CountsAtTheDilationsEdges) {
    TokFixture t;
    t.make();
    // A 31-pixel bitmap (margin included) has a dilation exactly one word wide.
    jbt::JbtTokToken* a = t.glyph(bar(30, 2));
    ASSERT_EQ(a->dilation->width, 32);
    jbt::JbtTokToken* b = t.glyph(std::string(30, 'o') + "X");
    ASSERT_EQ(b->bitmap->width, 32);
    EXPECT_EQ(jbt::JbtTokCountOutside(a->dilation, b->bitmap, 0, 0, 100, t.tok), 0);
    EXPECT_EQ(jbt::JbtTokCountOutside(a->dilation, b->bitmap, 1, 0, 100, t.tok), 1);
    // Rows above and below the dilation count whole.
    EXPECT_EQ(jbt::JbtTokCountOutside(a->dilation, b->bitmap, 0, -2, 100, t.tok), 1);
    EXPECT_EQ(jbt::JbtTokCountOutside(a->dilation, b->bitmap, 0, 4, 100, t.tok), 1);
    // Far more black than the dilation holds: rejected on the counts alone.
    jbt::JbtTokToken* big = t.glyph(bar(40, 40));
    EXPECT_EQ(jbt::JbtTokCountOutside(b->dilation, big->bitmap, 0, 0, 3, t.tok), 1600);

    // Offsets past 31 pixels are no match, and re-centring does not move to them (nor,
    // here, to 31, where nothing overlaps).
    int32_t dx = 40, dy = 0;
    EXPECT_FALSE(jbt::JbtTokMatch(a->bitmap, a->dilation, a->bitmap, a->dilation, &dx, &dy, t.tok));
    EXPECT_EQ(dx, 40);
    dx = 32;
    jbt::JbtTokRealign(a->bitmap, a->dilation, a->bitmap, a->dilation, &dx, &dy, t.tok);
    EXPECT_EQ(dx, 32);
    jbt::JbtTokFreeToken(a, t.tok);
    jbt::JbtTokFreeToken(b, t.tok);
    jbt::JbtTokFreeToken(big, t.tok);
}

// An "e" of a real scan (scots-frag) whose bar lies two rows lower than in the template of
// the class the clustering passes put it in: the test itself rejects the pair both ways
// (outlines of 111 edge pixels have a budget of 0), so the substitution came only through
// merges of classes, which compare representatives alone. Pictures include the margin.
TEST(JbtTokMatch, ScannedEWithALowerBarIsNotItsTemplate) {
    const char* templ =
        "ooooooXXXXXXoooo/ooooXXXXXXXXXooo/oooXXXXXXXXXXXoo/ooXXXXoooooXXXXo/ooXXXXooooooXXXo/"
        "ooXXXoooooooXXXX/oXXXXoooooooXXXX/oXXXXXoXXXXXXXXX/oXXXXXXXXXXXXXXX/oXXXXXoooooooooo/"
        "oXXXXooooooooooo/ooXXXooooooooooo/ooXXXooooooooooo/ooXXXXoooooooooo/ooXXXXXoooooXXXX/"
        "oooXXXXXXXXXXXXX/ooooXXXXXXXXXXXo/ooooooXXXXXXXooo";
    const char* member =
        "ooooooXXXXXXoooo/oooooXXXXXXXXooo/ooooXXXXXXXXXXoo/ooooXXXXXXXXXXoo/oooXXXXoooXXXXXo/"
        "oooXXXoooooXXXXX/ooXXXXooooooXXXX/ooXXXoooooooXXXX/ooXXXXooooooXXXX/oXXXXXXXXXXXXXXX/"
        "oXXXXXXXXXoooXoo/oXXXXooooooooooo/ooXXXooooooooooo/ooXXXXoooooooooo/ooXXXXXooooooXXX/"
        "oooXXXXXXXXXXXXX/oooooXXXXXXXXXXo/oooooooXXXXXoooo";
    TokFixture t;
    t.make();
    jbt::JbtTokToken* a = t.token(templ);
    jbt::JbtTokToken* b = t.token(member);
    EXPECT_EQ(a->bitmap->edges, 111);
    EXPECT_EQ(b->bitmap->edges, 111);
    EXPECT_EQ(jbt::tok_budget(t.tok, 111), 0);
    for (bool swap : {false, true}) {
        jbt::JbtTokToken* x = swap ? b : a;
        jbt::JbtTokToken* y = swap ? a : b;
        int32_t dx = 0, dy = 0;
        EXPECT_FALSE(jbt::JbtTokMatch(x->bitmap, x->dilation, y->bitmap, y->dilation, &dx, &dy, t.tok)) << swap;
        EXPECT_EQ(dx, 0);
        EXPECT_EQ(dy, 0);
    }
    jbt::JbtTokFreeToken(a, t.tok);
    jbt::JbtTokFreeToken(b, t.tok);
}

}  // namespace
