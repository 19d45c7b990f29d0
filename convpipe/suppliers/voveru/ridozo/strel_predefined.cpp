// The predefined structuring elements 1 to 74 and the builders of solid bricks and of the
// hit-and-miss bars of the halftone segmentation.
//
// Numbers 1 to 43 are solid lines and squares; 44 to 74 are fixed patterns of hits and
// misses, listed below cell by cell as (column, row) pairs. Patterns made of regular
// parts (rings, lattices, combs) are drawn by small rules instead of long lists.
#include "strel.h"

#include "ipshared/i_utils.h"

#include <cstdint>
#include <initializer_list>

namespace {

struct Cell {
    std::int8_t x, y;
};

struct Pattern {
    std::int32_t number, width, height, cx, cy;
    std::initializer_list<Cell> hits;
    std::initializer_list<Cell> misses;
};

// Lengths of the solid lines: pair k (numbers 2k-1 horizontal, 2k vertical).
constexpr std::int32_t line_lengths[19] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                           15, 19, 20, 25, 30, 35, 40, 45, 50};

// Patterns given entirely by their cells. Elements drawn by rules are built in
// build_ruled() and have no entry here.
const Pattern listed[] = {
    {44, 2, 2, 0, 0, {{1, 0}, {0, 1}}, {}},
    {45, 2, 2, 0, 0, {{0, 0}, {1, 1}}, {}},
    {54, 7, 7, 3, 3,
     {{3, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {1, 2}, {6, 2}, {0, 3}, {1, 3}, {3, 3}, {6, 3},
      {0, 4}, {1, 4}, {6, 4}, {3, 6}, {4, 6}},
     {}},
    {55, 9, 9, 4, 4, {{0, 4}, {2, 4}, {4, 4}, {6, 4}, {8, 4}},
     {{0, 0}, {4, 0}, {8, 0}, {0, 8}, {4, 8}, {8, 8}}},
    {56, 9, 9, 4, 4, {{4, 0}, {4, 2}, {4, 4}, {4, 6}, {4, 8}},
     {{0, 0}, {8, 0}, {0, 4}, {8, 4}, {0, 8}, {8, 8}}},
    {59, 3, 3, 1, 1, {{1, 2}, {2, 2}}, {{1, 0}, {0, 1}}},
    {60, 6, 10, 3, 5, {{5, 0}, {4, 3}, {3, 6}, {2, 9}}, {{3, 0}, {2, 3}, {1, 6}, {0, 9}}},
    {61, 5, 2, 2, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}},
     {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}}},
    {62, 2, 5, 1, 1, {{1, 1}, {1, 2}, {1, 3}, {1, 4}},
     {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}},
    {64, 2, 2, 0, 0, {}, {}},
    {65, 10, 16, 5, 8,
     {{4, 0}, {5, 0}, {6, 0}, {0, 1}, {8, 2}, {0, 5}, {8, 5}, {0, 6}, {0, 7}, {0, 8}, {1, 8},
      {4, 9}, {6, 9}, {0, 10}, {0, 12}, {0, 15}, {8, 15}, {9, 15}},
     {{4, 3}, {4, 4}, {5, 12}, {6, 12}, {5, 13}}},
    {66, 16, 10, 8, 5,
     {{0, 0}, {3, 0}, {4, 0}, {6, 0}, {8, 0}, {11, 0}, {15, 0}, {15, 3}, {6, 4}, {15, 4},
      {15, 5}, {6, 6}, {0, 8}, {8, 8}, {15, 8}, {0, 9}, {11, 9}, {12, 9}},
     {{11, 4}, {12, 4}, {2, 5}, {3, 5}, {3, 6}}},
    {67, 16, 10, 8, 5,
     {{3, 0}, {4, 0}, {15, 0}, {0, 1}, {7, 1}, {15, 1}, {9, 3}, {0, 4}, {0, 5}, {9, 5},
      {0, 6}, {15, 8}, {0, 9}, {4, 9}, {7, 9}, {9, 9}, {12, 9}, {15, 9}},
     {{12, 3}, {12, 4}, {13, 4}, {3, 5}, {4, 5}}},
    {68, 10, 16, 5, 8,
     {{0, 0}, {1, 0}, {9, 0}, {9, 3}, {9, 5}, {3, 6}, {5, 6}, {8, 7}, {9, 7}, {9, 8}, {9, 9},
      {1, 10}, {9, 10}, {1, 13}, {9, 14}, {3, 15}, {4, 15}, {5, 15}},
     {{4, 2}, {3, 3}, {4, 3}, {5, 11}, {5, 12}}},
    {69, 16, 25, 7, 12,
     {{7, 0}, {11, 0}, {14, 3}, {0, 4}, {14, 7}, {0, 8}, {14, 11}, {0, 12}, {7, 13}, {11, 13},
      {0, 16}, {0, 21}, {15, 22}, {0, 24}, {13, 24}},
     {{7, 5}, {7, 8}, {11, 18}, {8, 19}, {7, 22}}},
    {70, 24, 15, 12, 7,
     {{0, 0},  {3, 0},  {5, 0},  {6, 0},   {12, 0}, {14, 0},  {17, 0},  {19, 0},
      {23, 0}, {12, 1}, {23, 4}, {12, 6},  {23, 6}, {23, 7},  {9, 9},   {12, 9},
      {14, 11}, {0, 12}, {23, 12}, {0, 14}, {3, 14}, {17, 14}, {19, 14}},
     {{17, 6}, {19, 6}, {3, 7}, {5, 7}, {5, 9}}},
    {71, 24, 15, 12, 7,
     {{0, 0},   {4, 0},   {6, 0},   {20, 0},  {23, 0},  {23, 1},  {9, 3},   {10, 4},
      {0, 6},   {0, 7},   {10, 7},  {0, 9},   {10, 13}, {0, 14},  {4, 14},  {6, 14},
      {9, 14},  {10, 14}, {14, 14}, {17, 14}, {18, 14}, {20, 14}, {23, 14}},
     {{18, 4}, {18, 6}, {20, 6}, {4, 7}, {6, 7}}},
    {72, 16, 25, 7, 12,
     {{2, 0}, {15, 0}, {0, 2}, {15, 3}, {15, 8}, {4, 11}, {8, 11}, {15, 12}, {1, 13},
      {15, 16}, {1, 17}, {0, 20}, {1, 21}, {4, 24}, {8, 24}},
     {{8, 2}, {7, 5}, {4, 6}, {8, 16}, {8, 19}}},
};

IPErrorCode make(IPWState* st, std::int32_t w, std::int32_t h, std::int32_t cx,
                 std::int32_t cy, Strel** out) {
    Strel* el = nullptr;
    const IPErrorCode rc = strelCreate(st, w, h, &el);
    if (rc != IPS_OK) return rc;
    el->centerColumn = cx;
    el->centerRow = cy;
    *out = el;
    return IPS_OK;
}

void put(Strel* el, std::int32_t x, std::int32_t y, std::uint16_t v) { el->rows[y][x] = v; }

// Marks the border ring of an element; the interior keeps its value.
void ring(Strel* el, std::uint16_t v) {
    for (std::int32_t y = 0; y < el->height; ++y)
        for (std::int32_t x = 0; x < el->width; ++x)
            if (x == 0 || y == 0 || x == el->width - 1 || y == el->height - 1) put(el, x, y, v);
}

// Elements 46 to 53, 57, 58, 63, 73 and 74, built by their rules; false for others.
bool ruled(std::int32_t n, std::int32_t& w, std::int32_t& h, std::int32_t& cx,
           std::int32_t& cy) {
    switch (n) {
        case 46: case 50: w = h = 3; cx = cy = 1; return true;
        case 47: case 51: w = h = 4; cx = cy = 1; return true;
        case 48: case 52: case 53: w = h = 5; cx = cy = 2; return true;
        case 49: w = h = 6; cx = cy = 2; return true;
        case 57: w = 40; h = 1; cx = 19; cy = 0; return true;
        case 58: w = 1; h = 40; cx = 0; cy = 19; return true;
        case 63: w = 5; h = 21; cx = 4; cy = 10; return true;
        case 73: w = 4; h = 3; cx = cy = 1; return true;
        case 74: w = 3; h = 4; cx = cy = 1; return true;
        default: return false;
    }
}

void draw_ruled(std::int32_t n, Strel* el) {
    switch (n) {
        case 46:  // a single hit ringed by misses
            ring(el, STREL_CELL_MISS);
            put(el, 1, 1, STREL_CELL_HIT);
            break;
        case 47: case 48: case 49:  // a ring of misses around an empty interior
            ring(el, STREL_CELL_MISS);
            break;
        case 50:  // a ring of hits around one miss
            ring(el, STREL_CELL_HIT);
            put(el, 1, 1, STREL_CELL_MISS);
            break;
        case 51: case 52:
            ring(el, STREL_CELL_HIT);
            break;
        case 53:  // the lattice of even columns and rows
            for (std::int32_t y = 0; y < 5; y += 2)
                for (std::int32_t x = 0; x < 5; x += 2) put(el, x, y, STREL_CELL_HIT);
            break;
        case 57:
            for (std::int32_t x = 0; x < 40; x += 3) put(el, x, 0, STREL_CELL_HIT);
            break;
        case 58:
            for (std::int32_t y = 0; y < 40; y += 3) put(el, 0, y, STREL_CELL_HIT);
            break;
        case 63:  // a comb of hits in column 0, misses every fifth row of column 4
            for (std::int32_t y = 0; y <= 20; y += 2) put(el, 0, y, STREL_CELL_HIT);
            for (std::int32_t y = 0; y <= 20; y += 5) put(el, 4, y, STREL_CELL_MISS);
            break;
        case 73:  // two hits side by side ringed by misses
            ring(el, STREL_CELL_MISS);
            put(el, 1, 1, STREL_CELL_HIT);
            put(el, 2, 1, STREL_CELL_HIT);
            break;
        case 74:  // two hits one above the other ringed by misses
            ring(el, STREL_CELL_MISS);
            put(el, 1, 1, STREL_CELL_HIT);
            put(el, 1, 2, STREL_CELL_HIT);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" {

IPErrorCode strelCreateBrick(IPWState* state, std::int32_t width, std::int32_t height,
                             Strel** out) {
    if (!out || *out || width <= 0 || height <= 0) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    const IPErrorCode rc =
        strelCreateFilled(state, width, height, (width - 1) / 2, (height - 1) / 2, out);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode strelCreateTallBar(IPWState* state, std::int32_t n, Strel** out) {
    if (!out || *out || n < 0 || n > (1 << 20)) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    Strel* el = nullptr;
    const IPErrorCode rc = make(state, 5, 2 * n + 1, 2, n, &el);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    // Misses first: with n = 0 the one row is both the miss rows and the hit row, and the
    // hits win.
    for (std::int32_t x = 0; x < 5; x += 2) {
        put(el, x, 0, STREL_CELL_MISS);
        put(el, x, 2 * n, STREL_CELL_MISS);
        put(el, x, n, STREL_CELL_HIT);
    }
    *out = el;
    return IPS_OK;
}

IPErrorCode strelCreateWideBar(IPWState* state, std::int32_t n, Strel** out) {
    if (!out || *out || n < 0 || n > (1 << 20)) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    Strel* el = nullptr;
    const IPErrorCode rc = make(state, 2 * n + 1, 5, n, 2, &el);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    for (std::int32_t y = 0; y < 5; y += 2) {
        put(el, 0, y, STREL_CELL_MISS);
        put(el, 2 * n, y, STREL_CELL_MISS);
        put(el, n, y, STREL_CELL_HIT);
    }
    *out = el;
    return IPS_OK;
}

IPErrorCode strelBuildPredefined(IPWState* state, std::int32_t number, Strel** out) {
    if (number < 1 || number > 74 || !out || *out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    IPErrorCode rc = IPS_OK;
    if (number <= 38) {
        const std::int32_t len = line_lengths[(number - 1) / 2];
        const bool horizontal = (number % 2) == 1;
        rc = strelCreateBrick(state, horizontal ? len : 1, horizontal ? 1 : len, out);
        // The vertical line of 19 has its origin one row lower than the rule gives.
        if (rc == IPS_OK && number == 24) (*out)->centerRow = 10;
    } else if (number <= 43) {
        const std::int32_t side = number - 38;
        rc = strelCreateBrick(state, side, side, out);
    } else {
        std::int32_t w = 0, h = 0, cx = 0, cy = 0;
        Strel* el = nullptr;
        if (ruled(number, w, h, cx, cy)) {
            rc = make(state, w, h, cx, cy, &el);
            if (rc == IPS_OK) draw_ruled(number, el);
        } else {
            for (const Pattern& p : listed) {
                if (p.number != number) continue;
                rc = make(state, p.width, p.height, p.cx, p.cy, &el);
                if (rc != IPS_OK) break;
                for (const Cell& c : p.misses) put(el, c.x, c.y, STREL_CELL_MISS);
                for (const Cell& c : p.hits) put(el, c.x, c.y, STREL_CELL_HIT);
                break;
            }
        }
        if (rc == IPS_OK) *out = el;
    }
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    return IPS_OK;
}

}  // extern "C"
