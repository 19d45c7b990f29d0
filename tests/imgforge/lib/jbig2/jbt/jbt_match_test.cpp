// The lossy match test: budgets from the outline, the offset search, the cluster test,
// counts at the dilation's edges, and offsets beyond the counters' reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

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

// The word-wise counters against a pixel-by-pixel model of the same rules, with both ways
// of counting: random tokens one to four words wide (chunk edges at 32 and 64 columns),
// pairs that differ in a few pixels or in everything, offsets to the counters' reach.
namespace model {

bool px(const uint32_t* w, int wpr, int x, int y) { return (w[y * wpr + x / 32] >> (31 - x % 32)) & 1; }

int32_t outside(const jbt::JbtTokDilation* d, const jbt::JbtTokBitmap* b, int dx, int dy, const JbtTokTokenizer* tok) {
    if (b->black - d->black > (1 << 30)) return b->black;
    std::vector<std::vector<int>> err(size_t(b->height), std::vector<int>(size_t(b->width), 0));
    int32_t n = 0;
    for (int y = 0; y < b->height; ++y)
        for (int x = 0; x < b->width; ++x) {
            if (!px(b->words, b->wordsPerRow, x, y)) continue;
            const int cx = x + dx, cy = y + dy + tok->steps;
            const bool in = cx >= 0 && cx < d->width && cy >= 0 && cy < d->height && !px(d->words, d->wordsPerRow, cx, cy);
            if (!in) err[size_t(y)][size_t(x)] = 1, ++n;
        }
    if (n > tok->clusterLimit && b->width > 2)
        for (int y = 1; y + 1 < b->height; ++y)
            for (int x = 0; x < b->width; ++x) {
                int w = 0;
                for (int v = y - 1; v <= y + 1; ++v)
                    for (int u = x - 1; u <= x + 1; ++u) w += (u >= 0 && u < b->width) ? err[size_t(v)][size_t(u)] : 0;
                if (w > tok->clusterLimit) return b->black;
            }
    return n;
}

int32_t diff(const jbt::JbtTokBitmap* a, const jbt::JbtTokBitmap* b, int dx, int dy) {
    int32_t n = 0;
    for (int y = std::min(0, dy); y < std::max(a->height, b->height + dy); ++y)
        for (int x = std::min(0, dx); x < std::max(a->width, b->width + dx); ++x) {
            const bool pa = x >= 0 && x < a->width && y >= 0 && y < a->height && px(a->words, a->wordsPerRow, x, y);
            const int xb = x - dx, yb = y - dy;
            const bool pb = xb >= 0 && xb < b->width && yb >= 0 && yb < b->height && px(b->words, b->wordsPerRow, xb, yb);
            n += pa != pb;
        }
    return n;
}

// The match and re-centring rules over exact counts.
bool match(const jbt::JbtTokToken* a, const jbt::JbtTokToken* b, int32_t& dx, int32_t& dy, const JbtTokTokenizer* tok) {
    const int32_t ba = jbt::tok_budget(tok, a->bitmap->edges), bb = jbt::tok_budget(tok, b->bitmap->edges);
    int best = -1;
    int32_t best_score = 0;
    for (int i = 0; i <= tok->searchLastIndex; ++i) {
        const int tx = dx + jbt::match_offsets[i][0], ty = dy + jbt::match_offsets[i][1];
        if (tx < -31 || tx > 31) continue;
        const int32_t m = b->bitmap->black - a->dilation->black > bb ? b->bitmap->black : outside(a->dilation, b->bitmap, tx, ty, tok);
        if (m > bb) continue;
        const int32_t t = a->bitmap->black - b->dilation->black > ba ? a->bitmap->black : outside(b->dilation, a->bitmap, -tx, -ty, tok);
        if (t > ba) continue;
        if (best < 0 || std::max(m, t) < best_score) best = i, best_score = std::max(m, t);
    }
    if (best < 0) return false;
    dx += jbt::match_offsets[best][0];
    dy += jbt::match_offsets[best][1];
    return true;
}

void realign(const jbt::JbtTokBitmap* a, const jbt::JbtTokBitmap* b, int32_t& dx, int32_t& dy, const JbtTokTokenizer* tok) {
    int best = 0;
    int32_t limit = a->black;
    for (int i = 0; i <= tok->searchLastIndex; ++i) {
        const int tx = dx + jbt::match_offsets[i][0], ty = dy + jbt::match_offsets[i][1];
        if (tx < -31 || tx > 31) continue;
        const int32_t e = diff(a, b, tx, ty);
        if (e < limit) best = i, limit = e;
    }
    dx += jbt::match_offsets[best][0];
    dy += jbt::match_offsets[best][1];
}

}  // namespace model

TEST(JbtTokMatch, CountersAgreeWithAPixelModelOnBothUnits) {
    std::vector<jbt::PixelCount> units = {jbt::PixelCount::table};
    if (__builtin_cpu_supports("popcnt")) units.push_back(jbt::PixelCount::instruction);
    TokFixture t;
    t.make();
    std::mt19937 rng(39);
    auto random_picture = [&](int w, int h, int density) {
        std::string s;
        for (int y = 0; y < h; ++y) {
            if (y) s += '/';
            for (int x = 0; x < w; ++x) s += int(rng() % 100) < density ? 'X' : 'o';
        }
        return s;
    };
    // B from A's picture with a few pixels flipped, at times a row or column more.
    auto near_copy = [&](std::string s, int flips) {
        const size_t w = s.find('/') == std::string::npos ? s.size() : s.find('/');
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % s.size();
            if (s[at] != '/') s[at] = s[at] == 'X' ? 'o' : 'X';
        }
        if (rng() % 3 == 0) s += "/" + std::string(w, 'X');
        return s;
    };
    const int widths[] = {2, 7, 30, 31, 32, 33, 63, 64, 65, 100};
    int matches = 0, checked = 0;
    for (int round = 0; round < 40; ++round) {
        const int w = widths[round % 10], h = 1 + int(rng() % 24);
        const std::string pa = random_picture(w, h, 20 + int(rng() % 60));
        const std::string pb = round % 4 == 3 ? random_picture(widths[rng() % 10], 1 + int(rng() % 24), 50)
                                              : near_copy(pa, int(rng() % 6));
        jbt::JbtTokToken* a = t.glyph(pa);
        jbt::JbtTokToken* b = t.glyph(pb);
        ASSERT_TRUE(a && b);
        SCOPED_TRACE(pa + " | " + pb);
        for (int dx : {-31, -9, -1, 0, 1, 2, 31})
            for (int dy : {-3, -1, 0, 2}) {
                const int32_t want = model::outside(a->dilation, b->bitmap, dx, dy, t.tok);
                const int32_t want_diff = model::diff(a->bitmap, b->bitmap, dx, dy);
                for (jbt::PixelCount u : units) {
                    SCOPED_TRACE(testing::Message() << "unit " << int(u) << " at " << dx << ", " << dy);
                    EXPECT_EQ(jbt::tok_count_outside(u, a->dilation, b->bitmap, dx, dy, 1 << 30, t.tok), want);
                    EXPECT_EQ(jbt::tok_count_diff(u, a->bitmap, b->bitmap, dx, dy, 1 << 30), want_diff);
                    // Under a budget: the count itself while within it, else anything above.
                    for (int32_t budget : {want - 1, want, 3}) {
                        const int32_t got = jbt::tok_count_outside(u, a->dilation, b->bitmap, dx, dy, budget, t.tok);
                        if (want <= budget) EXPECT_EQ(got, want) << budget;
                        else EXPECT_GT(got, budget);
                    }
                    const int32_t got_diff = jbt::tok_count_diff(u, a->bitmap, b->bitmap, dx, dy, want_diff - 1);
                    EXPECT_GT(got_diff, want_diff - 1);
                    ++checked;
                }
            }
        for (int start : {0, -2, 3}) {
            int32_t mx = start, my = -start / 2;
            const bool want = model::match(a, b, mx, my, t.tok);
            matches += want;
            int32_t rx = start, ry = 1;
            model::realign(a->bitmap, b->bitmap, rx, ry, t.tok);
            for (jbt::PixelCount u : units) {
                int32_t x = start, y = -start / 2;
                EXPECT_EQ(jbt::tok_match(u, a->bitmap, a->dilation, b->bitmap, b->dilation, &x, &y, t.tok), want);
                EXPECT_EQ(x, mx);
                EXPECT_EQ(y, my);
                x = start, y = 1;
                jbt::tok_realign(u, a->bitmap, b->bitmap, &x, &y, t.tok);
                EXPECT_EQ(x, rx);
                EXPECT_EQ(y, ry);
            }
        }
        jbt::JbtTokFreeToken(a, t.tok);
        jbt::JbtTokFreeToken(b, t.tok);
    }
    // The rounds reach both outcomes of the match.
    EXPECT_GT(matches, 5);
    EXPECT_LT(matches, 110);
    EXPECT_GT(checked, 1000);
}
