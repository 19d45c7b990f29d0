// Page-analysis services: rank reductions and morphology against plain per-pixel models,
// component lists, counts, copies and byte order.
#include "ipw_state.h"
#include "pixr_pageops.h"

#include "pixr_rasterop.h"
#include "strel_manager.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

using Grid = std::vector<std::vector<int>>;  // [y][x]

// Builds a 1-bit raster at 300 dpi (16.16 fixed point) with a 32-pixel frame. Only the ones are
// written, so the zeros rely on a new raster starting clear. The width is passed separately from
// the grid, and the caller destroys the raster.
Pixr* make(IPWState* st, const Grid& g, int w) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, static_cast<int32_t>(g.size()), 1, 300 << 16, 300 << 16, 32, &p), 0);
    for (int y = 0; y < static_cast<int>(g.size()); ++y)
        for (int x = 0; x < w; ++x)
            if (g[y][x]) {
                EXPECT_EQ(pixrSetPixel(st, p, x, y, 1), 0);
            }
    return p;
}

// Reads through the pixel getter rather than the raw words, so comparisons with a model do not
// depend on how rows are packed.
Grid read(IPWState* st, Pixr* p) {
    Grid g(p->u.body.height, std::vector<int>(p->u.body.width));
    for (int y = 0; y < p->u.body.height; ++y)
        for (int x = 0; x < p->u.body.width; ++x) {
            int32_t v = 0;
            EXPECT_EQ(pixrGetPixel(st, p, x, y, &v), 0);
            g[y][x] = v;
        }
    return g;
}

// Every framed word outside the image pixels is clear.
bool outside_clear(Pixr* p) {
    const PixrBody& b = p->u.body;
    for (int y = 0; y < b.height + 64; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(b.framedOrigin + y * b.stride);
        for (int x = 0; x < b.width + 64; ++x) {
            const bool inside = y >= 32 && y < b.height + 32 && x >= 32 && x < b.width + 32;
            // The leftmost pixel of a word is its top bit: framed x = 33 is in word 1 at shift 30.
            // Both coordinates count from the frame's corner, so image pixel 0 is at 32.
            if (!inside && (row[x / 32] >> (31 - x % 32) & 1)) return false;
        }
    }
    return true;
}

// The same seed, size and density give the same grid, so failures repeat.
Grid random_grid(int w, int h, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    Grid g(h, std::vector<int>(w));
    for (auto& row : g)
        for (auto& v : row) v = on(rng);
    return g;
}

// One reduction level: an output pixel is set when at least t pixels of its 2 x 2 block are set,
// so t = 1 means any and t = 4 means all. An odd last row or column is dropped; 37 x 5 becomes 18
// x 2.
Grid reduce_model(const Grid& g, int t) {
    const int h = static_cast<int>(g.size()) / 2, w = g.empty() ? 0 : static_cast<int>(g[0].size()) / 2;
    Grid o(h, std::vector<int>(w));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int n = g[2 * y][2 * x] + g[2 * y][2 * x + 1] + g[2 * y + 1][2 * x] + g[2 * y + 1][2 * x + 1];
            o[y][x] = n >= t;
        }
    return o;
}

struct ReduceCase {
    const char* what;
    int w, h;
    // One threshold per level; the first 0 ends the cascade.
    int t[4];
};
const ReduceCase reduce_cases[] = {
    {"one level, two of four", 37, 5, {2, 0, 0, 0}},
    {"one level, three", 66, 9, {3, 0, 0, 0}},
    {"two levels mixed, odd width", 130, 21, {1, 2, 0, 0}},
    {"three levels any", 257, 40, {1, 1, 1, 0}},
    {"four levels 4 4 4 1 (halftone test)", 300, 70, {4, 4, 4, 1}},
    {"four levels all", 96, 64, {4, 4, 4, 4}},
    {"narrower than the factor", 7, 40, {1, 1, 1, 1}},
};

TEST(PixrReduceRank, CascadeMatchesPerPixelModel) {
    State s;
    for (const auto& c : reduce_cases)
        for (double density : {0.2, 0.6, 0.9}) {
            SCOPED_TRACE(std::string(c.what) + ", density " + std::to_string(density));
            const Grid g = random_grid(c.w, c.h, density, static_cast<unsigned>(c.w * 31 + c.h));
            Pixr* src = make(s.st, g, c.w);
            Pixr* out = nullptr;
            ASSERT_EQ(pixrReduceRankCascade(s.st, src, c.t[0], c.t[1], c.t[2], c.t[3], &out), 0);
            Grid m = g;
            int levels = 0;
            // Applies the model level by level, feeding each result into the next, and counts the
            // levels for the size checks below.
            for (int l = 0; l < 4 && c.t[l]; ++l, ++levels) m = reduce_model(m, c.t[l]);
            // A shift equals repeated halving with the remainder dropped: 130 goes to 65 and then
            // 32, which is 130 >> 2.
            EXPECT_EQ(out->u.body.width, c.w >> levels);
            EXPECT_EQ(out->u.body.height, c.h >> levels);
            // Resolution falls with the size, so two levels turn 300 dpi into 75.
            EXPECT_EQ(out->u.body.xResolution, (300 << 16) >> levels);
            // The 7-pixel-wide page shrinks to 3, 1 and then 0 columns, which leaves no pixels to
            // compare; its size and frame are still checked.
            if (!m.empty() && !m[0].empty()) {
                EXPECT_EQ(read(s.st, out), m);
            }
            EXPECT_TRUE(outside_clear(out));
            pixrDestroy(s.st, &out);
            pixrDestroy(s.st, &src);
        }
}

TEST(PixrReduceRank, ThresholdRulesAndErrors) {
    State s;
    const Grid g = random_grid(64, 16, 0.5, 7);
    Pixr* src = make(s.st, g, 64);
    Pixr* a = nullptr;
    Pixr* b = nullptr;
    // A later 0 of a fixed-depth wrapper acts as 4.
    ASSERT_EQ(pixrReduceRank2(s.st, src, 4, 0, &a), 0);
    ASSERT_EQ(pixrReduceRank2(s.st, src, 4, 4, &b), 0);
    EXPECT_EQ(read(s.st, a), read(s.st, b));
    Pixr* c = nullptr;
    // The 5 is refused although the 0 before it would already end the cascade, so thresholds after
    // the end are checked too.
    EXPECT_EQ(pixrReduceRankCascade(s.st, src, 1, 0, 5, 0, &c), 2);
    EXPECT_EQ(c, nullptr);
    // A 0 as the first threshold is an error, unlike the later 0 above that acts as 4.
    EXPECT_EQ(pixrReduceRank1(s.st, src, 0, &c), 2);
    EXPECT_EQ(pixrReduceRank1(s.st, src, 1, nullptr), 118);
    pixrDestroy(s.st, &a);
    pixrDestroy(s.st, &b);
    pixrDestroy(s.st, &src);
}

// Erosion and dilation by the definitions, outside pixels clear.
Grid morph_model(const Grid& g, const Strel* e, bool erode) {
    const int h = static_cast<int>(g.size()), w = static_cast<int>(g[0].size());
    // Coordinates beyond the page read as 0, which lets the loops below run over the edges without
    // special cases.
    auto at = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h ? g[y][x] : 0; };
    Grid o(h, std::vector<int>(w));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool all = true, any = false;
            for (int j = 0; j < e->height; ++j)
                for (int i = 0; i < e->width; ++i) {
                    // An element cell of 1 asks for a set pixel and 2 for a clear one; other
                    // values are ignored. Offsets are measured from the element's centre.
                    const int v = e->rows[j][i], dx = i - e->centerColumn, dy = j - e->centerRow;
                    if (erode) {
                        if (v == 1 && !at(x + dx, y + dy)) all = false;
                        // Since outside reads as clear, a 2 hanging over the edge is satisfied,
                        // while a 1 there makes the erosion fail.
                        if (v == 2 && at(x + dx, y + dy)) all = false;
                    } else if (v == 1 && at(x - dx, y - dy)) {
                        // Dilation looks back by the offset: with a cell at dx = 1, source pixel 5
                        // sets output pixel 6. Cells of 2 play no part here.
                        any = true;
                    }
                }
            o[y][x] = erode ? all : any;
        }
    return o;
}

TEST(PixrMorphology, ErodeDilateOpenMatchModel) {
    State s;
    for (int n : {7, 8, 46, 54}) {
        SCOPED_TRACE("element " + std::to_string(n));
        // The predefined element is requested by number first, and the lookup then fetches it
        // under the same number.
        ASSERT_EQ(strelGetPredefined(s.st, n), 0);
        Strel* e = nullptr;
        ASSERT_EQ(strelMgrLookup(s.st, n, &e), 0);
        // A width of 45 ends 13 pixels into the second word, so the row ends are exercised as
        // well.
        const Grid g = random_grid(45, 23, 0.55, static_cast<unsigned>(n));
        Pixr* src = make(s.st, g, 45);
        Pixr* er = nullptr;
        Pixr* di = nullptr;
        Pixr* op = nullptr;
        ASSERT_EQ(pixrErode(s.st, src, e, &er), 0);
        ASSERT_EQ(pixrDilate(s.st, src, e, &di), 0);
        ASSERT_EQ(pixrOpen(s.st, src, e, &op), 0);
        const Grid erm = morph_model(g, e, true);
        EXPECT_EQ(read(s.st, er), erm);
        EXPECT_EQ(read(s.st, di), morph_model(g, e, false));
        // Opening is erosion followed by dilation with the same element, so the model dilates its
        // own eroded grid.
        EXPECT_EQ(read(s.st, op), morph_model(erm, e, false));
        EXPECT_TRUE(outside_clear(er) && outside_clear(di) && outside_clear(op));
        // In place gives the same pixels.
        ASSERT_EQ(pixrOpen(s.st, src, e, &src), 0);
        EXPECT_EQ(read(s.st, src), read(s.st, op));
        for (Pixr** p : {&src, &er, &di, &op}) pixrDestroy(s.st, p);
    }
    Pixr* none = nullptr;
    EXPECT_EQ(pixrOpen(s.st, nullptr, nullptr, &none), 118);
}

TEST(PixrComponents, ListsCountsCopiesAndByteOrder) {
    State s;
    // Two components: an L of 4 pixels and a diagonal pair (one 8-connected component,
    // two 4-connected ones).
    Grid g(6, std::vector<int>(40));
    g[1][1] = g[2][1] = g[3][1] = g[3][2] = 1;
    g[4][35] = g[5][36] = 1;
    Pixr* p = make(s.st, g, 40);
    CCListRecord* list = nullptr;
    ASSERT_EQ(pixrGetComponents(s.st, p, 1, 1, 1, &list), 0);
    int n = 0;
    for (CCListRecord* r = list; r; r = r->next) {
        ++n;
        // Component positions include the 32-pixel frame, so image column 1 is reported as 33.
        EXPECT_GE(r->x, 32);  // framed coordinates
        // Picks out the L, since the diagonal pair starts at 35 + 32 = 67. The L has one run in
        // each of its three rows, the last being two pixels long.
        if (r->x == 33) {
            EXPECT_EQ((std::vector<int>{r->y, r->width, r->height, r->runCount}),
                      (std::vector<int>{33, 2, 3, 3}));
        }
    }
    EXPECT_EQ(n, 2);
    pixrFreeComponents(s.st, &list);
    EXPECT_EQ(list, nullptr);
    ASSERT_EQ(pixrGetComponents(s.st, p, 1, 1, 0, &list), 0);
    n = 0;
    for (CCListRecord* r = list; r; r = r->next) ++n;
    // With 4-connectivity the diagonal pair splits, giving the L and two single pixels.
    EXPECT_EQ(n, 3);
    pixrFreeComponents(s.st, &list);
    // The L is exactly 2 x 3 and passes. The diagonal pair is 2 x 2, wide enough but too low, so
    // one component remains.
    ASSERT_EQ(pixrGetComponents(s.st, p, 2, 3, 1, &list), 0);  // minimum size
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    pixrFreeComponents(s.st, &list);
    EXPECT_EQ(pixrGetComponents(s.st, p, 1, 1, 2, &list), 2);

    // This rectangle is in image coordinates without the frame: columns 1 to 39 and rows 2 to 5.
    // It holds three pixels of the L and both of the pair.
    Rect r{nullptr, nullptr, 1, 2, 39, 4, {0, 0, 0, 0}};
    int64_t count = 0;
    ASSERT_EQ(pixrCountOnPixelsInRect(s.st, p, &r, &count), 0);
    EXPECT_EQ(count, 5);  // row 1 left out

    Pixr* copy = nullptr;
    ASSERT_EQ(pixrCopy(s.st, p, &copy), 0);
    EXPECT_EQ(read(s.st, copy), g);
    pixrDestroy(s.st, &copy);

    // Byte order: bytes 0..3 of a word become 3..0.
    auto* row = reinterpret_cast<unsigned char*>(p->u.body.framedOrigin);
    // These bytes belong to the first word of the frame, not to an image pixel, and the copy has
    // already been compared by now.
    row[0] = 1, row[1] = 2, row[2] = 3, row[3] = 4;
    ASSERT_EQ(pixrToNativeByteOrder(s.st, p), 0);
    EXPECT_EQ((std::vector<int>{row[0], row[1], row[2], row[3]}), (std::vector<int>{4, 3, 2, 1}));
    // A null raster gives 1003 here, not the 118 that the other null checks in these tests expect.
    EXPECT_EQ(pixrToNativeByteOrder(s.st, nullptr), 1003);
    pixrDestroy(s.st, &p);
}

TEST(CcStripState, PoolsAndSentinels) {
    State s;
    size_t size = 0;
    ASSERT_EQ(ccStateSize(s.st, &size), 0);
    // Callers can learn the size of the block at run time; it must equal the size of the structure
    // declared in the header.
    EXPECT_EQ(size, sizeof(CCStripState));
    IPHeap heap;
    ASSERT_EQ(ipHeapInit(s.st, &heap), 0);
    CCStripState block;
    ASSERT_EQ(ccStateInit(s.st, &block, &heap), 0);
    // The cast to 16 unsigned bits makes the comparison one of bit patterns, whatever the sign of
    // the field.
    EXPECT_EQ(static_cast<uint16_t>(block.sentinels[0].start), CC_STRIP_SENTINEL);
    void* item = nullptr;
    // Taking an item and giving it back shows that initialisation left a usable pool in the block.
    EXPECT_EQ(ipPoolTake(s.st, block.runPool, &item), 0);
    EXPECT_EQ(ipPoolGive(s.st, block.runPool, &item), 0);
    // The state is released before the heap it was initialised with is freed.
    EXPECT_EQ(ccStateRelease(s.st, &block), 0);
    ipHeapFreeAll(s.st, &heap);
    EXPECT_EQ(ccStateInit(s.st, nullptr, &heap), 118);
    EXPECT_EQ(ccStateSize(s.st, nullptr), 118);
}

}  // namespace
