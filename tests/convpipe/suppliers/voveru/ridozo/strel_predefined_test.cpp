// The 74 predefined structuring elements against a table entered by hand from the
// element catalogue, the relations between them (mirrors, transposes, turns), and the
// bar builders of the halftone segmentation.
#include "strel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Null is accepted for the allocator callbacks, so creation succeeds without counting; this
// fixture does not check for leaks.
struct State {
    IPWState* st = nullptr;
    State() {
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  IPS_OK);
    }
    ~State() { ipwDestroyState(&st); }
};

// Cells listed as "(x,y) (x,y) ...", or one of the words "border" (every cell of the
// outer ring) and "others" (every cell the other list does not name).
struct Entry {
    // Centre column and row count from zero. At most one of the two lists can be "others", because
    // it is worked out from the cells the other list names.
    int number, width, height, cx, cy;
    const char* hits;
    const char* misses;
};

// Typed from the catalogue's cell-by-cell table.
const Entry catalogue[] = {
    {44, 2, 2, 0, 0, "(1,0) (0,1)", ""},
    {45, 2, 2, 0, 0, "(0,0) (1,1)", ""},
    {46, 3, 3, 1, 1, "(1,1)", "others"},
    {47, 4, 4, 1, 1, "", "border"},
    {48, 5, 5, 2, 2, "", "border"},
    {49, 6, 6, 2, 2, "", "border"},
    {50, 3, 3, 1, 1, "border", "(1,1)"},
    {51, 4, 4, 1, 1, "border", ""},
    {52, 5, 5, 2, 2, "border", ""},
    {53, 5, 5, 2, 2, "(0,0) (2,0) (4,0) (0,2) (2,2) (4,2) (0,4) (2,4) (4,4)", ""},
    {54, 7, 7, 3, 3,
     "(3,0) (1,1) (2,1) (3,1) (4,1) (1,2) (6,2) (0,3) (1,3) (3,3) (6,3) (0,4) (1,4) (6,4) "
     "(3,6) (4,6)",
     ""},
    {55, 9, 9, 4, 4, "(0,4) (2,4) (4,4) (6,4) (8,4)", "(0,0) (4,0) (8,0) (0,8) (4,8) (8,8)"},
    {56, 9, 9, 4, 4, "(4,0) (4,2) (4,4) (4,6) (4,8)", "(0,0) (8,0) (0,4) (8,4) (0,8) (8,8)"},
    {57, 40, 1, 19, 0,
     "(0,0) (3,0) (6,0) (9,0) (12,0) (15,0) (18,0) (21,0) (24,0) (27,0) (30,0) (33,0) (36,0) "
     "(39,0)",
     ""},
    {58, 1, 40, 0, 19,
     "(0,0) (0,3) (0,6) (0,9) (0,12) (0,15) (0,18) (0,21) (0,24) (0,27) (0,30) (0,33) (0,36) "
     "(0,39)",
     ""},
    {59, 3, 3, 1, 1, "(1,2) (2,2)", "(1,0) (0,1)"},
    {60, 6, 10, 3, 5, "(5,0) (4,3) (3,6) (2,9)", "(3,0) (2,3) (1,6) (0,9)"},
    {61, 5, 2, 2, 1, "(0,1) (1,1) (2,1) (3,1)", "(0,0) (1,0) (2,0) (3,0) (4,0) (4,1)"},
    {62, 2, 5, 1, 1, "(1,1) (1,2) (1,3) (1,4)", "(0,0) (1,0) (0,1) (0,2) (0,3) (0,4)"},
    {63, 5, 21, 4, 10,
     "(0,0) (0,2) (0,4) (0,6) (0,8) (0,10) (0,12) (0,14) (0,16) (0,18) (0,20)",
     "(4,0) (4,5) (4,10) (4,15) (4,20)"},
    {64, 2, 2, 0, 0, "", ""},
    {65, 10, 16, 5, 8,
     "(4,0) (5,0) (6,0) (0,1) (8,2) (0,5) (8,5) (0,6) (0,7) (0,8) (1,8) (4,9) (6,9) (0,10) "
     "(0,12) (0,15) (8,15) (9,15)",
     "(4,3) (4,4) (5,12) (6,12) (5,13)"},
    {66, 16, 10, 8, 5,
     "(0,0) (3,0) (4,0) (6,0) (8,0) (11,0) (15,0) (15,3) (6,4) (15,4) (15,5) (6,6) (0,8) "
     "(8,8) (15,8) (0,9) (11,9) (12,9)",
     "(11,4) (12,4) (2,5) (3,5) (3,6)"},
    {67, 16, 10, 8, 5,
     "(3,0) (4,0) (15,0) (0,1) (7,1) (15,1) (9,3) (0,4) (0,5) (9,5) (0,6) (15,8) (0,9) (4,9) "
     "(7,9) (9,9) (12,9) (15,9)",
     "(12,3) (12,4) (13,4) (3,5) (4,5)"},
    {68, 10, 16, 5, 8,
     "(0,0) (1,0) (9,0) (9,3) (9,5) (3,6) (5,6) (8,7) (9,7) (9,8) (9,9) (1,10) (9,10) (1,13) "
     "(9,14) (3,15) (4,15) (5,15)",
     "(4,2) (3,3) (4,3) (5,11) (5,12)"},
    {69, 16, 25, 7, 12,
     "(7,0) (11,0) (14,3) (0,4) (14,7) (0,8) (14,11) (0,12) (7,13) (11,13) (0,16) (0,21) "
     "(15,22) (0,24) (13,24)",
     "(7,5) (7,8) (11,18) (8,19) (7,22)"},
    {70, 24, 15, 12, 7,
     "(0,0) (3,0) (5,0) (6,0) (12,0) (14,0) (17,0) (19,0) (23,0) (12,1) (23,4) (12,6) (23,6) "
     "(23,7) (9,9) (12,9) (14,11) (0,12) (23,12) (0,14) (3,14) (17,14) (19,14)",
     "(17,6) (19,6) (3,7) (5,7) (5,9)"},
    {71, 24, 15, 12, 7,
     "(0,0) (4,0) (6,0) (20,0) (23,0) (23,1) (9,3) (10,4) (0,6) (0,7) (10,7) (0,9) (10,13) "
     "(0,14) (4,14) (6,14) (9,14) (10,14) (14,14) (17,14) (18,14) (20,14) (23,14)",
     "(18,4) (18,6) (20,6) (4,7) (6,7)"},
    {72, 16, 25, 7, 12,
     "(2,0) (15,0) (0,2) (15,3) (15,8) (4,11) (8,11) (15,12) (1,13) (15,16) (1,17) (0,20) "
     "(1,21) (4,24) (8,24)",
     "(8,2) (7,5) (4,6) (8,16) (8,19)"},
    {73, 4, 3, 1, 1, "(1,1) (2,1)", "others"},
    {74, 3, 4, 1, 1, "(1,1) (1,2)", "others"},
};

using Cells = std::set<std::pair<int, int>>;

// Reads one list into a set. The last parameter matters only for "others"; empty text gives an
// empty set, and a plain list is read five tokens at a time until extraction fails, spaces being
// skipped. For a 4 by 4 grid "border" yields 16 - 4 = 12 cells.
Cells parse(const std::string& text, int w, int h, const Cells& other) {
    Cells out;
    if (text == "border" || text == "others") {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool ring = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                // With a 3 by 3 grid and (1,1) named by the other list, "others" yields the
                // remaining 8 cells.
                if (text == "border" ? ring : !other.count({x, y})) out.insert({x, y});
            }
        return out;
    }
    std::istringstream in(text);
    char open, comma, close;
    int x, y;
    while (in >> open >> x >> comma >> y >> close) out.insert({x, y});
    return out;
}

// The expected grid of an entry: rows of '0', '1' and '2'.
std::vector<std::string> grid(const Entry& e) {
    Cells hits, misses;
    const std::string h = e.hits, m = e.misses;
    // The spelled-out list has to be parsed first, since "others" is its complement. That is why
    // the two branches parse hits and misses in opposite order.
    if (h == "others") {
        misses = parse(m, e.width, e.height, {});
        hits = parse(h, e.width, e.height, misses);
    } else {
        hits = parse(h, e.width, e.height, {});
        misses = parse(m, e.width, e.height, hits);
    }
    // Cells that neither list names stay '0'. The at() calls throw when a table entry names a cell
    // outside its own width and height, and a cell found in both lists is reported before it is
    // overwritten.
    std::vector<std::string> g(e.height, std::string(e.width, '0'));
    for (auto [x, y] : hits) g.at(y).at(x) = '1';
    for (auto [x, y] : misses) {
        EXPECT_EQ(g.at(y).at(x), '0') << "cell named twice in entry " << e.number;
        g.at(y).at(x) = '2';
    }
    return g;
}

// Turns the cell values 0, 1 and 2 into digit strings, one per row, so that they compare directly
// with grid() and a mismatch prints as a readable picture.
std::vector<std::string> cells(const Strel* el) {
    std::vector<std::string> out;
    for (int y = 0; y < el->height; ++y) {
        std::string r;
        for (int x = 0; x < el->width; ++x) r += char('0' + el->rows[y][x]);
        out.push_back(r);
    }
    return out;
}

// The default centre of -1 and the empty rows stand for a failed build; they match no real
// element.
struct Built {
    std::vector<std::string> rows;
    int cx = -1, cy = -1;
};

// Copies what the tests need and destroys the element before returning, so callers hold no pointer
// into the state. A failed build records an expectation failure and returns the empty result.
Built build(IPWState* st, int n) {
    Strel* el = nullptr;
    EXPECT_EQ(strelBuildPredefined(st, n, &el), IPS_OK) << n;
    if (!el) return {};
    Built b{cells(el), el->centerColumn, el->centerRow};
    strelDestroy(st, &el);
    return b;
}

TEST(StrelPredefined, LinesAndSquaresFollowTheFamilyRules) {
    State s;
    const int lengths[19] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 19, 20, 25, 30, 35, 40, 45, 50};
    // Pair k covers two numbers, 2k - 1 for the horizontal line and 2k for the vertical one: k = 1
    // gives elements 1 and 2 of length 2, k = 19 gives 37 and 38 of length 50.
    for (int k = 1; k <= 19; ++k) {
        const int len = lengths[k - 1];
        SCOPED_TRACE("pair " + std::to_string(k));
        const Built hor = build(s.st, 2 * k - 1);
        EXPECT_EQ(hor.rows, std::vector<std::string>(1, std::string(len, '1')));
        // Integer division puts the centre of an even length on the lower of its two middle
        // positions: length 2 gives 0, length 20 gives 9.
        EXPECT_EQ(std::pair(hor.cx, hor.cy), std::pair((len - 1) / 2, 0));
        const Built ver = build(s.st, 2 * k);
        EXPECT_EQ(ver.rows, std::vector<std::string>(len, "1"));
        // Pair 12 has length 19, where the rule gives (19 - 1) / 2 = 9. Its vertical element, 24,
        // has the centre one row further down at 10, while the horizontal 23 keeps 9.
        EXPECT_EQ(std::pair(ver.cx, ver.cy), std::pair(0, k == 12 ? 10 : (len - 1) / 2));
    }
    // The catalogue's own examples of the exception and its neighbours.
    EXPECT_EQ(std::pair(build(s.st, 24).cx, build(s.st, 24).cy), std::pair(0, 10));
    EXPECT_EQ(build(s.st, 23).cx, 9);
    EXPECT_EQ(build(s.st, 26).rows.size(), 20u);
    EXPECT_EQ(build(s.st, 26).cy, 9);
    // The solid squares follow as numbers 39 to 43 with sides 1 to 5; side 4 puts the centre at
    // (1,1).
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("square " + std::to_string(n));
        const Built sq = build(s.st, 38 + n);
        EXPECT_EQ(sq.rows, std::vector<std::string>(n, std::string(n, '1')));
        EXPECT_EQ(std::pair(sq.cx, sq.cy), std::pair((n - 1) / 2, (n - 1) / 2));
    }
}

TEST(StrelPredefined, PatternsMatchTheCatalogue) {
    State s;
    for (const Entry& e : catalogue) {
        SCOPED_TRACE("element " + std::to_string(e.number));
        Strel* el = nullptr;
        ASSERT_EQ(strelBuildPredefined(s.st, e.number, &el), IPS_OK);
        EXPECT_EQ(el->width, e.width);
        EXPECT_EQ(el->height, e.height);
        EXPECT_EQ(std::pair(el->centerColumn, el->centerRow), std::pair(e.cx, e.cy));
        EXPECT_EQ(cells(el), grid(e));
        EXPECT_EQ(el->generationFlag, 1);
        strelDestroy(s.st, &el);
    }
    // The counts the catalogue states in words.
    auto count = [&](int n, char c) {
        // Counts one digit over all rows of a freshly built element. The totals are a second check
        // on the typed table: a border of side n has 4(n - 1) cells, so 12, 16 and 20 for sides 4,
        // 5 and 6, and element 73 has 4 * 3 - 2 = 10 misses.
        int k = 0;
        for (const auto& r : build(s.st, n).rows) k += int(std::count(r.begin(), r.end(), c));
        return k;
    };
    EXPECT_EQ(count(47, '2'), 12);
    EXPECT_EQ(count(48, '2'), 16);
    EXPECT_EQ(count(49, '2'), 20);
    EXPECT_EQ(count(46, '2'), 8);
    EXPECT_EQ(count(53, '1'), 9);
    EXPECT_EQ(count(57, '1'), 14);
    EXPECT_EQ(count(63, '1'), 11);
    EXPECT_EQ(count(64, '1') + count(64, '2'), 0);
    EXPECT_EQ(count(73, '2'), 10);
}

TEST(StrelPredefined, RelationsBetweenElements) {
    State s;
    using Map = std::pair<int, int> (*)(int x, int y, int w, int h);
    struct Relation {
        const char* what;
        int from, to;
        Map source_of;  // the source cell that lands on cell (x, y) of `to` (w, h of `to`)
    };
    // The maps run backwards, from a target cell to its source, so w and h are the target's. For
    // 61 to 62 the target is 2 by 5: its cell (1,1) comes from (5 - 1 - 1, 1) = (3,1), a hit in
    // both.
    const Relation relations[] = {
        {"45 mirrors 44", 44, 45, [](int x, int y, int w, int) { return std::pair(w - 1 - x, y); }},
        {"56 transposes 55", 55, 56, [](int x, int y, int, int) { return std::pair(y, x); }},
        {"58 transposes 57", 57, 58, [](int x, int y, int, int) { return std::pair(y, x); }},
        {"74 transposes 73", 73, 74, [](int x, int y, int, int) { return std::pair(y, x); }},
        {"62 is 61 transposed and turned upside down", 61, 62,
         [](int x, int y, int, int h) { return std::pair(h - 1 - y, x); }},
        {"68 is 65 turned by 180 degrees", 65, 68,
         [](int x, int y, int w, int h) { return std::pair(w - 1 - x, h - 1 - y); }},
    };
    for (const Relation& r : relations) {
        SCOPED_TRACE(r.what);
        const Built a = build(s.st, r.from), b = build(s.st, r.to);
        // Walking the target covers all its cells. at() on the source throws if a map leads
        // outside it, which also exposes an element of the wrong size.
        const int h = int(b.rows.size()), w = int(b.rows[0].size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto [sx, sy] = r.source_of(x, y, w, h);
                ASSERT_EQ(b.rows[y][x], a.rows.at(sy).at(sx)) << "cell " << x << "," << y;
            }
    }
}

TEST(StrelPredefined, NumbersOutsideTheCatalogueAreRefused) {
    State s;
    // Numbers just outside both ends of the range 1 to 74, one further out and a negative one; the
    // output must stay null on refusal.
    for (int n : {0, 75, 76, -1}) {
        Strel* el = nullptr;
        EXPECT_EQ(strelBuildPredefined(s.st, n, &el), IPS_BAD_PARAMETER) << n;
        EXPECT_EQ(el, nullptr);
    }
}

TEST(StrelPredefined, Bars) {
    State s;
    Strel* el = nullptr;
    ASSERT_EQ(strelCreateTallBar(s.st, 2, &el), IPS_OK);
    // The hits stand in the middle row at columns 0, 2 and 4, the misses in the outer rows at the
    // same columns. An argument of 2 gives five rows.
    EXPECT_EQ(cells(el), (std::vector<std::string>{"20202", "00000", "10101", "00000", "20202"}));
    EXPECT_EQ(std::pair(el->centerColumn, el->centerRow), std::pair(2, 2));
    // An output already in use is refused, and el still owns the first bar, which the next line
    // frees.
    EXPECT_EQ(strelCreateTallBar(s.st, 2, &el), IPS_BAD_PARAMETER);
    strelDestroy(s.st, &el);
    ASSERT_EQ(strelCreateTallBar(s.st, 0, &el), IPS_OK);
    // With 0 the outer rows fall together with the middle one, and the hits win over the misses.
    EXPECT_EQ(cells(el), (std::vector<std::string>{"10101"}));
    strelDestroy(s.st, &el);
    EXPECT_EQ(strelCreateTallBar(s.st, -1, &el), IPS_BAD_PARAMETER);

    // The wide bar is the tall bar transposed, centre included.
    for (int n : {0, 1, 3, 7}) {
        SCOPED_TRACE(n);
        Strel *tall = nullptr, *wide = nullptr;
        ASSERT_EQ(strelCreateTallBar(s.st, n, &tall), IPS_OK);
        ASSERT_EQ(strelCreateWideBar(s.st, n, &wide), IPS_OK);
        ASSERT_EQ(wide->width, tall->height);
        ASSERT_EQ(wide->height, tall->width);
        EXPECT_EQ(std::pair(wide->centerColumn, wide->centerRow),
                  std::pair(tall->centerRow, tall->centerColumn));
        // Row and column swap places in the index, so cell (x,y) of the wide bar is compared with
        // cell (y,x) of the tall one.
        for (int y = 0; y < wide->height; ++y)
            for (int x = 0; x < wide->width; ++x) EXPECT_EQ(wide->rows[y][x], tall->rows[x][y]);
        strelDestroy(s.st, &tall);
        strelDestroy(s.st, &wide);
    }

    ASSERT_EQ(strelCreateBrick(s.st, 4, 3, &el), IPS_OK);
    EXPECT_EQ(cells(el), (std::vector<std::string>{"1111", "1111", "1111"}));
    EXPECT_EQ(std::pair(el->centerColumn, el->centerRow), std::pair(1, 1));
    EXPECT_EQ(strelCreateBrick(s.st, 1, 1, &el), IPS_BAD_PARAMETER);
    strelDestroy(s.st, &el);
}

}  // namespace
