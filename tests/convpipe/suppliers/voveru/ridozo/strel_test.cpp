// Structuring elements: creation and its out-of-memory paths, cells and centre, shapes,
// reflection, splitting, raster conversion, and the offset-list form checked against a
// plain per-pixel model.
#include "../ipshared/counting_alloc.h"
#include "pixr.h"
#include "strel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using iptest::Budget;
using iptest::CountingSet;

// Both allocator groups draw on one budget, so an injected failure can strike either, while two
// live sets keep their leaks apart. The destructor does not disarm the budget: a test that arms
// fail_at has to set it back to 0 before it ends.
struct State {
    Budget budget;
    CountingSet set0, set1;
    IPWState* st = nullptr;
    State() {
        set0.budget = set1.budget = &budget;
        EXPECT_EQ(ipwCreateState(CountingSet::do_malloc, CountingSet::do_calloc,
                                 CountingSet::do_realloc, CountingSet::do_free, &set1,
                                 CountingSet::do_malloc, CountingSet::do_calloc,
                                 CountingSet::do_realloc, CountingSet::do_free, &set0, nullptr,
                                 nullptr, 0, nullptr, nullptr, nullptr, &st),
                  IPS_OK);
    }
    ~State() {
        EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
        EXPECT_TRUE(set0.live.empty());
        EXPECT_TRUE(set1.live.empty());
    }
};

// An element from rows of digits ('0', '1', '2').
Strel* make(IPWState* st, const std::vector<std::string>& rows, int cx, int cy) {
    Strel* el = nullptr;
    // The width comes from the first row, so rows must not be empty and are expected to be equally
    // long. The caller owns the result and destroys it.
    EXPECT_EQ(strelCreate(st, int32_t(rows[0].size()), int32_t(rows.size()), &el), IPS_OK);
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            EXPECT_EQ(strelSetElement(st, int32_t(x), int32_t(y), rows[y][x] - '0', el), IPS_OK);
    EXPECT_EQ(strelSetCenter(st, cx, cy, el), IPS_OK);
    return el;
}

std::vector<std::string> cells(const Strel* el) {
    std::vector<std::string> out;
    for (int y = 0; y < el->height; ++y) {
        std::string r;
        for (int x = 0; x < el->width; ++x) r += char('0' + el->rows[y][x]);
        out.push_back(r);
    }
    return out;
}

// Pixel x of a framed row: 32-bit words, first pixel in the most significant bits.
uint32_t pixel(const Pixr* p, int x, int y) {
    // The frame surrounds the raster: y is moved down by its rows and the row pointer right by its
    // words, frame * depth / 32, which is 8 for a 32-pixel frame at depth 8 and 1 at depth 1.
    const auto& b = p->u.body;
    const auto* row = reinterpret_cast<const uint32_t*>(b.framedOrigin + (y + b.frame) * b.stride) +
                      (b.frame * b.depth) / 32;
    const int bit = x * b.depth;
    // For x = 5 at depth 8 the bit offset is 40, so word 1 is shifted right by 32 - 8 - 8 = 16 and
    // masked with 255. The mask needs a depth below 32.
    return (row[bit / 32] >> (32 - b.depth - bit % 32)) & ((1u << b.depth) - 1);
}

// For 1-bit rasters with a 32-pixel frame: the + 1 skips the single frame word on the left. x = 36
// sets mask 0x08000000 in word 1. Bits are set but not cleared, so the raster has to start out as
// zeros.
void set_bit(Pixr* p, int x, int y) {
    auto& b = p->u.body;
    auto* row = reinterpret_cast<uint32_t*>(b.framedOrigin + (y + b.frame) * b.stride) + 1;
    row[x / 32] |= 0x80000000u >> (x % 32);
}

TEST(Strel, CreateGivesAnEmptyUserElement) {
    State s;
    Strel* el = nullptr;
    ASSERT_EQ(strelCreate(s.st, 3, 2, &el), IPS_OK);
    EXPECT_EQ(cells(el), (std::vector<std::string>{"000", "000"}));
    EXPECT_EQ(el->predefinedNumber, STREL_USER);
    EXPECT_EQ(el->generationFlag, 1);
    EXPECT_EQ(el->centerColumn, 0);
    EXPECT_EQ(el->centerRow, 0);
    for (void* k : el->kernels) EXPECT_EQ(k, nullptr);
    EXPECT_EQ(strelDestroy(s.st, &el), IPS_OK);
    EXPECT_EQ(el, nullptr);
    EXPECT_EQ(strelDestroy(s.st, &el), IPS_OK);  // null is fine

    // Zero and negative sizes, then 2^20 by 2^20: each side alone fits an int, but the product,
    // 2^40 cells, does not fit in 32 bits.
    for (auto [w, h] : {std::pair{0, 1}, {1, 0}, {-3, 2}, {1 << 20, 1 << 20}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        EXPECT_EQ(strelCreate(s.st, w, h, &el), IPS_BAD_PARAMETER);
        EXPECT_EQ(el, nullptr);
    }
}

TEST(Strel, EveryFailedAllocationLeavesNothing) {
    State s;
    const size_t before = s.set0.live.size();
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        // fail_at is an absolute request number, so the failure is placed n requests ahead. The
        // loop has no bound of its own; it ends when n passes the last allocation of a creation
        // and strelCreate succeeds.
        s.budget.fail_at = s.budget.requests + n;
        Strel* el = nullptr;
        const IPErrorCode rc = strelCreate(s.st, 4, 5, &el);
        if (rc == IPS_OK) {
            ASSERT_GT(n, 5);  // the record, the row table and five rows
            strelDestroy(s.st, &el);
            break;
        }
        EXPECT_EQ(rc, IPS_NO_MEMORY);
        EXPECT_EQ(el, nullptr);
        EXPECT_EQ(s.set0.live.size(), before);
    }
    // The successful pass leaves a failure armed for some later request; it is cleared here so
    // that destroying the state is not affected.
    s.budget.fail_at = 0;
}

TEST(Strel, CellAndCentreAccess) {
    State s;
    Strel* el = make(s.st, {"010", "000"}, 1, 0);
    struct Case { const char* what; int x, y, value; IPErrorCode expect; };
    const Case cases[] = {
        {"inside", 2, 1, 2, IPS_OK},
        {"column -1", -1, 0, 1, IPW_OUT_OF_BOUNDS},
        {"column = width", 3, 0, 1, IPW_OUT_OF_BOUNDS},
        {"row = height", 0, 2, 1, IPW_OUT_OF_BOUNDS},
        {"value 3", 0, 0, 3, IPS_BAD_PARAMETER},
        {"value -1", 0, 0, -1, IPS_BAD_PARAMETER},
    };
    // The cases share one element and run in order. Reading back uses the same coordinates, so a
    // position outside is refused by both calls; the two bad values aim at cell (0,0), which must
    // still read 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(strelSetElement(s.st, c.x, c.y, c.value, el), c.expect);
        int32_t v = -7;
        const IPErrorCode get = strelGetElement(s.st, c.x, c.y, el, &v);
        if (c.expect == IPW_OUT_OF_BOUNDS) EXPECT_EQ(get, IPW_OUT_OF_BOUNDS);
        else if (c.expect == IPS_OK) EXPECT_EQ(v, c.value);
        else EXPECT_EQ(v, 0);  // refused values leave the cell
    }
    EXPECT_EQ(strelGetElement(s.st, 0, 0, nullptr, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(strelSetCenter(s.st, 3, 0, el), IPW_OUT_OF_BOUNDS);
    int32_t cx = 0, cy = 0;
    EXPECT_EQ(strelGetCenter(s.st, el, &cx, &cy), IPS_OK);
    EXPECT_EQ(std::pair(cx, cy), std::pair(1, 0));
    EXPECT_EQ(strelGetCenter(s.st, el, &cx, nullptr), IPW_NULL_POINTER);

    // Changing the element drops its generated kernels; the generation flag stays.
    el->kernels[0] = strelAllocCode(64);
    el->kernels[3] = strelAllocCode(4096);
    // A new element has flag 1, so 0 is stored first: if either setter wrote the flag back, the
    // check after both calls would see it.
    el->generationFlag = 0;
    EXPECT_EQ(strelSetElement(s.st, 0, 0, 1, el), IPS_OK);
    EXPECT_EQ(el->kernels[0], nullptr);
    EXPECT_EQ(el->kernels[3], nullptr);
    el->kernels[1] = strelAllocCode(16);
    EXPECT_EQ(strelSetCenter(s.st, 0, 1, el), IPS_OK);
    EXPECT_EQ(el->kernels[1], nullptr);
    EXPECT_EQ(el->generationFlag, 0);
    el->kernels[2] = strelAllocCode(16);  // released by the destroy
    strelDestroy(s.st, &el);
    EXPECT_EQ(strelFreeCode(s.st, nullptr), IPW_NULL_POINTER);
}

TEST(Strel, Shapes) {
    State s;
    struct Case { std::vector<std::string> rows; int32_t shape; };
    // A line made of hits alone is a ROW or a COLUMN, with 1 by 1 counted as a row; a line with
    // some other cell, even one without a single hit, is a SPARSE_LINE. Larger elements are
    // SOLID_RECT when all cells are hits and GENERAL otherwise.
    const Case cases[] = {
        {{"1"}, STREL_ROW},           {{"0"}, STREL_SPARSE_LINE},   {{"2"}, STREL_SPARSE_LINE},
        {{"111"}, STREL_ROW},         {{"101"}, STREL_SPARSE_LINE}, {{"1", "1"}, STREL_COLUMN},
        {{"1", "2"}, STREL_SPARSE_LINE}, {{"11", "11"}, STREL_SOLID_RECT},
        {{"11", "12"}, STREL_GENERAL},   {{"000", "000"}, STREL_GENERAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows[0] + (c.rows.size() > 1 ? "/" + c.rows[1] : ""));
        Strel* el = make(s.st, c.rows, 0, 0);
        int32_t shape = 0;
        EXPECT_EQ(strelGetShape(s.st, el, &shape), IPS_OK);
        EXPECT_EQ(shape, c.shape);
        strelDestroy(s.st, &el);
    }
}

TEST(Strel, ReflectionTurnsCellsAndCentre) {
    State s;
    struct Case { std::vector<std::string> rows; int cx, cy; std::vector<std::string> want; int wx, wy; };
    // Cell (x,y) moves to (w - 1 - x, h - 1 - y), and the centre by the same rule: in the 4 by 1
    // case centre column 1 becomes 4 - 1 - 1 = 2, in the 2 by 3 case (0,2) becomes (1,0). Misses
    // travel along with hits.
    const Case cases[] = {
        {{"120", "001", "000"}, 1, 1, {"000", "100", "021"}, 1, 1},
        {{"1110"}, 1, 0, {"0111"}, 2, 0},
        {{"12", "00", "01"}, 0, 2, {"10", "00", "21"}, 1, 0},
    };
    for (const Case& c : cases) {
        Strel* el = make(s.st, c.rows, c.cx, c.cy);
        Strel* r = nullptr;
        ASSERT_EQ(strelCreateReflected(s.st, el, &r), IPS_OK);
        EXPECT_EQ(cells(r), c.want);
        EXPECT_EQ(std::pair(r->centerColumn, r->centerRow), std::pair(c.wx, c.wy));
        EXPECT_EQ(r->predefinedNumber, STREL_USER);
        EXPECT_EQ(strelCreateReflected(s.st, el, &r), IPS_BAD_PARAMETER);  // out not empty
        strelDestroy(s.st, &r);
        strelDestroy(s.st, &el);
    }
    Strel* r = nullptr;
    EXPECT_EQ(strelCreateReflected(s.st, nullptr, &r), IPS_BAD_PARAMETER);
}

TEST(Strel, SplitAndReach) {
    State s;
    Strel* el = nullptr;
    ASSERT_EQ(strelCreateFilled(s.st, 5, 3, 2, 1, &el), IPS_OK);
    EXPECT_EQ(strelCreateFilled(s.st, 5, 3, 2, 1, &el), IPS_BAD_PARAMETER);
    Strel *row = nullptr, *col = nullptr;
    // The 5 by 3 rectangle becomes a 5 by 1 row and a 1 by 3 column. Each takes the centre
    // coordinate along its own axis, 2 and 1, and has 0 on the other.
    ASSERT_EQ(strelSplitRect(s.st, el, &row, &col), IPS_OK);
    EXPECT_EQ(cells(row), (std::vector<std::string>{"11111"}));
    EXPECT_EQ(std::pair(row->centerColumn, row->centerRow), std::pair(2, 0));
    EXPECT_EQ(cells(col), (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(std::pair(col->centerColumn, col->centerRow), std::pair(0, 1));
    EXPECT_EQ(strelSplitRect(s.st, el, &row, &col), IPS_BAD_PARAMETER);
    strelDestroy(s.st, &row);
    strelDestroy(s.st, &col);

    // Allocation failures inside the split leave neither output.
    for (long n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        // The outputs own 3 and 5 blocks, a record, a row table and the rows, 8 together. A
        // failure after the row is complete has to free it again, since the caller gets both
        // outputs or none.
        s.budget.fail_at = s.budget.requests + n;
        const IPErrorCode rc = strelSplitRect(s.st, el, &row, &col);
        s.budget.fail_at = 0;
        if (rc == IPS_OK) {
            strelDestroy(s.st, &row);
            strelDestroy(s.st, &col);
            continue;
        }
        EXPECT_EQ(rc, IPS_NO_MEMORY);
        EXPECT_EQ(row, nullptr);
        EXPECT_EQ(col, nullptr);
    }

    int32_t reach = 0;
    EXPECT_EQ(strelGetMaxReach(s.st, el, &reach), IPS_OK);
    // From centre (2,1) the far edges lie 2 columns and 1 row away, and the larger distance
    // counts.
    EXPECT_EQ(reach, 2);
    EXPECT_EQ(strelSetElement(s.st, 4, 2, 2, el), IPS_OK);
    EXPECT_EQ(strelSplitRect(s.st, el, &row, &col), STREL_NOT_SOLID_RECT);
    EXPECT_EQ(row, nullptr);
    strelDestroy(s.st, &el);

    // Reach is measured to the edge of the grid, not to the hits: with centre column 1 of 7 the
    // right edge is 6 - 1 = 5 away, although the lone hit is 1 away.
    el = make(s.st, {"1000000"}, 1, 0);
    EXPECT_EQ(strelGetMaxReach(s.st, el, &reach), IPS_OK);
    EXPECT_EQ(reach, 5);
    strelDestroy(s.st, &el);
}

TEST(Strel, RasterConversion) {
    State s;
    // 37 columns cross a word boundary at both depths the conversions meet.
    std::mt19937 rng(7);
    // The seed is fixed, so runs repeat. The cells are drawn from all three values, so misses have
    // to survive the trip through the raster as well as hits.
    std::vector<std::string> rows(3, std::string(37, '0'));
    for (auto& r : rows)
        for (char& c : r) c = char('0' + rng() % 3);
    Strel* el = make(s.st, rows, 20, 2);
    Pixr* px = nullptr;
    ASSERT_EQ(strelToPixr(s.st, el, &px), IPS_OK);
    EXPECT_EQ(px->u.body.depth, 8);
    EXPECT_EQ(px->u.body.frame, 32);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 37; ++x) ASSERT_EQ(pixel(px, x, y), uint32_t(rows[y][x] - '0'));
    EXPECT_EQ(strelToPixr(s.st, el, &px), IPS_BAD_PARAMETER);

    Strel* back = nullptr;
    ASSERT_EQ(strelFromPixr(s.st, px, 20, 2, &back), IPS_OK);
    EXPECT_EQ(cells(back), rows);
    EXPECT_EQ(std::pair(back->centerColumn, back->centerRow), std::pair(20, 2));
    strelDestroy(s.st, &back);
    EXPECT_EQ(strelFromPixr(s.st, px, 37, 0, &back), IPW_OUT_OF_BOUNDS);
    pixrDestroy(s.st, &px);

    struct Refused { int depth, frame; IPErrorCode expect; };
    for (const Refused r : {Refused{16, 32, PIXR_BAD_DEPTH}, Refused{8, 0, PIXR_FRAME_REQUIRED}}) {
        ASSERT_EQ(pixrCreateSimple(s.st, 5, 5, r.depth, 0, 0, r.frame, &px), IPS_OK);
        EXPECT_EQ(strelFromPixr(s.st, px, 0, 0, &back), r.expect);
        EXPECT_EQ(back, nullptr);
        pixrDestroy(s.st, &px);
    }
    EXPECT_EQ(strelFromPixr(s.st, nullptr, 0, 0, &back), IPS_BAD_PARAMETER);
    strelDestroy(s.st, &el);

    // A 1-bit raster across a word boundary gives its bits as cells.
    std::vector<std::string> bits_rows(2, std::string(37, '0'));
    // Set bits at the first pixel, on both sides of the word boundary at 31 and 32, and at the
    // last column, 36: the places where a wrong shift or word index would show.
    bits_rows[0][0] = bits_rows[0][31] = bits_rows[0][32] = bits_rows[1][36] = '1';
    ASSERT_EQ(pixrCreateSimple(s.st, 37, 2, 1, 0, 0, 32, &px), IPS_OK);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 37; ++x)
            if (bits_rows[y][x] == '1') set_bit(px, x, y);
    ASSERT_EQ(strelFromPixr(s.st, px, 0, 1, &back), IPS_OK);
    EXPECT_EQ(cells(back), bits_rows);
    strelDestroy(s.st, &back);
    pixrDestroy(s.st, &px);
}

// ---- Offset-list form ----

using Offsets = std::vector<std::pair<int, int>>;

// Keeps the stored order, so comparing with a literal list checks order as well as content. A
// count of 0 gives an empty list without reading p.
Offsets list(const StrelOffset* p, int n) {
    Offsets out;
    for (int i = 0; i < n; ++i) out.emplace_back(p[i].x, p[i].y);
    return out;
}

Offsets sorted(Offsets v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A plain model: members in raster order, and per direction those whose neighbour is
// not a member.
struct Model {
    Offsets hits;
    Offsets boundary[8];
};
Model model(const std::vector<std::string>& rows, int cx, int cy) {
    // Directions go counter-clockwise from east with y growing downwards, so 2 is north, (0,-1),
    // and the opposite of k is (k + 4) % 8.
    static const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    static const int dy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    const int h = int(rows.size()), w = int(rows[0].size());
    // Positions outside the grid count as non-members, which puts edge cells on the boundary.
    // Anything but '0' is a member, misses included.
    auto on = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && rows[y][x] != '0'; };
    Model m;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!on(x, y)) continue;
            m.hits.emplace_back(x - cx, y - cy);
            for (int k = 0; k < 8; ++k)
                if (!on(x + dx[k], y + dy[k])) m.boundary[k].emplace_back(x - cx, y - cy);
        }
    return m;
}

Pixr* bits(IPWState* st, const std::vector<std::string>& rows) {
    Pixr* px = nullptr;
    // The 32-pixel frame is what set_bit() assumes. Both '1' and '2' become set bits, and the
    // caller destroys the raster.
    EXPECT_EQ(pixrCreateSimple(st, int32_t(rows[0].size()), int32_t(rows.size()), 1, 0, 0, 32, &px),
              IPS_OK);
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            if (rows[y][x] != '0') set_bit(px, int(x), int(y));
    return px;
}

TEST(StrelOffsets, SmallFormsFromThePatterns) {
    State s;
    StrelOffsets* g = nullptr;
    Pixr* px = bits(s.st, {"1"});
    ASSERT_EQ(strelgFromPixr(s.st, px, 0, 0, &g), IPS_OK);
    EXPECT_EQ(list(g->hits, g->hitCount), (Offsets{{0, 0}}));
    EXPECT_EQ(std::tie(g->minX, g->minY, g->maxX, g->maxY), std::make_tuple(0, 0, 0, 0));
    for (int k = 0; k < 8; ++k) EXPECT_EQ(list(g->boundary[k].offsets, g->boundary[k].count), (Offsets{{0, 0}}));
    EXPECT_EQ(strelgFromPixr(s.st, px, 0, 0, &g), IPS_BAD_PARAMETER);  // out not empty
    strelgDestroy(s.st, &g);
    EXPECT_EQ(g, nullptr);
    pixrDestroy(s.st, &px);

    px = bits(s.st, {"111"});
    ASSERT_EQ(strelgFromPixr(s.st, px, 1, 0, &g), IPS_OK);
    EXPECT_EQ(list(g->hits, g->hitCount), (Offsets{{-1, 0}, {0, 0}, {1, 0}}));
    // Along the run a pixel has a neighbour on either side except at the ends, so east and west
    // hold one offset, whereas nothing lies above or below and north and south hold all three.
    EXPECT_EQ(list(g->boundary[STREL_EAST].offsets, g->boundary[STREL_EAST].count), (Offsets{{1, 0}}));
    EXPECT_EQ(list(g->boundary[STREL_WEST].offsets, g->boundary[STREL_WEST].count), (Offsets{{-1, 0}}));
    EXPECT_EQ(g->boundary[STREL_NORTH].count, 3);
    EXPECT_EQ(g->boundary[STREL_SOUTH].count, 3);
    EXPECT_EQ(std::tie(g->minX, g->maxX), std::make_tuple(-1, 1));
    strelgDestroy(s.st, &g);
    pixrDestroy(s.st, &px);

    // The offset form is built from 1-bit rasters; 8 bits are refused here, though strelFromPixr()
    // takes them.
    ASSERT_EQ(pixrCreateSimple(s.st, 4, 4, 8, 0, 0, 32, &px), IPS_OK);
    EXPECT_EQ(strelgFromPixr(s.st, px, 0, 0, &g), PIXR_BAD_DEPTH);
    pixrDestroy(s.st, &px);

    // Offsets are 16-bit: a raster too wide for them is refused, not wrapped.
    ASSERT_EQ(pixrCreateSimple(s.st, 40000, 1, 1, 0, 0, 32, &px), IPS_OK);
    EXPECT_EQ(strelgFromPixr(s.st, px, 0, 0, &g), IPS_BAD_PARAMETER);
    EXPECT_EQ(g, nullptr);
    pixrDestroy(s.st, &px);
    EXPECT_EQ(strelgDestroy(s.st, nullptr), IPS_BAD_PARAMETER);
}

TEST(StrelOffsets, RandomElementsAgainstThePlainModel) {
    State s;
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const int w = 1 + int(rng() % 40), h = 1 + int(rng() % 9);
        std::vector<std::string> rows(h, std::string(w, '0'));
        for (auto& r : rows)
            for (char& c : r) c = (rng() % 3) ? '1' : '0';
        const int cx = int(rng() % w), cy = int(rng() % h);
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " trial " + std::to_string(trial));
        Pixr* px = bits(s.st, rows);
        StrelOffsets* g = nullptr;
        ASSERT_EQ(strelgFromPixr(s.st, px, cx, cy, &g), IPS_OK);
        // Destroyed before the comparisons, so the form must own its offsets.
        pixrDestroy(s.st, &px);
        const Model m = model(rows, cx, cy);
        EXPECT_EQ(list(g->hits, g->hitCount), m.hits);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(list(g->boundary[k].offsets, g->boundary[k].count), m.boundary[k]) << k;
            // Every run of members along a line starts once and ends once, so opposite directions
            // list equally many cells.
            EXPECT_EQ(g->boundary[k].count, g->boundary[(k + 4) % 8].count);
        }
        // The eight lists lie one after another in one buffer.
        for (int k = 1; k < 8; ++k)
            EXPECT_EQ(g->boundary[k].offsets, g->boundary[k - 1].offsets + g->boundary[k - 1].count);
        // An empty pattern has no extremes to compare. Raster order sorts by y, so the first and
        // last hit give minY and maxY, but x has to be searched.
        if (!m.hits.empty()) {
            int minx = 1 << 20, maxx = -(1 << 20);
            for (auto [x, y] : m.hits) minx = std::min(minx, x), maxx = std::max(maxx, x);
            EXPECT_EQ(std::tie(g->minX, g->maxX), std::make_tuple(minx, maxx));
            EXPECT_EQ(g->minY, m.hits.front().second);
            EXPECT_EQ(g->maxY, m.hits.back().second);
        }

        // Reflecting the form equals the form of the reflected pattern, as sets.
        StrelOffsets* copy = nullptr;
        // The copy has to be created with matching sizes before strelgCopy() can fill it.
        // Reflection works in place, so it is done on the copy and leaves the original form as it
        // was.
        const int32_t counts[8] = {g->boundary[0].count, g->boundary[1].count, g->boundary[2].count,
                                   g->boundary[3].count, g->boundary[4].count, g->boundary[5].count,
                                   g->boundary[6].count, g->boundary[7].count};
        ASSERT_EQ(strelgCreate(s.st, g->hitCount, counts, &copy), IPS_OK);
        ASSERT_EQ(strelgCopy(s.st, g, copy), IPS_OK);
        ASSERT_EQ(strelgReflect(s.st, copy), IPS_OK);
        std::vector<std::string> flipped(rows.rbegin(), rows.rend());
        for (auto& r : flipped) std::reverse(r.begin(), r.end());
        // The centre moves with the pattern: width 5 and centre column 1 give 5 - 1 - 1 = 3.
        // Reflection may leave the lists in another order, so both sides are sorted before
        // comparing.
        const Model mr = model(flipped, w - 1 - cx, h - 1 - cy);
        EXPECT_EQ(sorted(list(copy->hits, copy->hitCount)), sorted(mr.hits));
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(sorted(list(copy->boundary[k].offsets, copy->boundary[k].count)),
                      sorted(mr.boundary[k]))
                << k;
        // Negating the offsets turns the old maximum into the new minimum, so the bounds have to
        // be swapped as well as negated.
        if (!mr.hits.empty()) {
            EXPECT_EQ(copy->minY, mr.hits.front().second);
            EXPECT_EQ(copy->maxY, mr.hits.back().second);
        }
        strelgDestroy(s.st, &copy);
        strelgDestroy(s.st, &g);
    }
}

TEST(StrelOffsets, CopyRefusesOtherSizes) {
    State s;
    Pixr* px = bits(s.st, {"110", "011"});
    StrelOffsets* g = nullptr;
    ASSERT_EQ(strelgFromPixr(s.st, px, 1, 1, &g), IPS_OK);
    pixrDestroy(s.st, &px);
    // The pattern has 4 hits, the same as the form created here, so the mismatch comes from the
    // boundary counts: east alone needs 2, one per row, not 1.
    const int32_t small[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    StrelOffsets* other = nullptr;
    ASSERT_EQ(strelgCreate(s.st, 4, small, &other), IPS_OK);
    EXPECT_EQ(strelgCopy(s.st, g, other), IPS_LENGTH_MISMATCH);
    EXPECT_EQ(strelgCopy(s.st, g, nullptr), IPS_BAD_PARAMETER);
    strelgDestroy(s.st, &other);
    const int32_t negative[8] = {1, 1, -1, 1, 1, 1, 1, 1};
    EXPECT_EQ(strelgCreate(s.st, 4, negative, &other), IPS_BAD_PARAMETER);
    EXPECT_EQ(other, nullptr);

    // Every allocation failure of the creation leaves nothing behind.
    const size_t before = s.set0.live.size();
    for (long n = 1; n <= 4; ++n) {
        s.budget.fail_at = s.budget.requests + n;
        const IPErrorCode rc = strelgCreate(s.st, 4, small, &other);
        s.budget.fail_at = 0;
        if (rc == IPS_OK) {
            strelgDestroy(s.st, &other);
            continue;
        }
        EXPECT_EQ(rc, IPS_NO_MEMORY) << n;
        EXPECT_EQ(s.set0.live.size(), before) << n;
    }
    strelgDestroy(s.st, &g);
}

TEST(StrelOffsets, FromElementTakesTheHitsOnly) {
    State s;
    // The blank-page probe pattern: two hits ringed by misses, and an empty cell.
    Strel* el = make(s.st, {"2222", "2110", "2222"}, 1, 1);
    StrelOffsets* g = nullptr;
    ASSERT_EQ(strelgFromStrel(s.st, el, &g), IPS_OK);
    EXPECT_EQ(list(g->hits, g->hitCount), (Offsets{{0, 0}, {1, 0}}));
    // model() would count misses as members, so the expected pattern is written with the misses as
    // '0'.
    const Model m = model({"0000", "0110", "0000"}, 1, 1);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(list(g->boundary[k].offsets, g->boundary[k].count), m.boundary[k]) << k;
    strelgDestroy(s.st, &g);
    EXPECT_EQ(strelgFromStrel(s.st, nullptr, &g), IPS_BAD_PARAMETER);

    // Every failure on the way frees the temporary raster and the partial form.
    const size_t live0 = s.set0.live.size(), live1 = s.set1.live.size();
    for (long n = 1; n <= 10; ++n) {
        s.budget.fail_at = s.budget.requests + n;
        const IPErrorCode rc = strelgFromStrel(s.st, el, &g);
        s.budget.fail_at = 0;
        if (rc == IPS_OK) {
            strelgDestroy(s.st, &g);
            continue;
        }
        // The error code is left open here; what counts is a null output and unchanged live blocks
        // in both sets.
        EXPECT_EQ(g, nullptr) << n;
        EXPECT_EQ(s.set0.live.size(), live0) << n;
        EXPECT_EQ(s.set1.live.size(), live1) << n;
    }
    strelDestroy(s.st, &el);
}

}  // namespace
