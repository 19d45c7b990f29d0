// The circular-mark detector's steps against acd_marks_model.py: colour cells, box scores
// with the clamp, the edge search in its four directions, the pairing, and every step of
// the patch verification on drawn marks; the pairing rules and the named cases as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "enhance/acd.h"
#include "enhance/acd_lines.h"
#include "enhance/acd_marks.h"
#include "optest.h"
#include "acd_test_ints.h"

namespace acd = imgforge::enhance::acd;
using optest::Bytes;

namespace {

// A detector state whose pixel ring holds a page of w x h (h below 480) at lines 0 to h - 1.
struct Page {
    acd::Arena arena;
    acd::ACDState* s;
    Page(int w, int h, const Bytes& L, const Bytes& a, const Bytes& b, int klass = 0) {
        s = new (arena.calloc(1, sizeof(acd::ACDState))) acd::ACDState{};
        s->arena = &arena;
        acd::acd_init_state(*s, arena, w, h);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* p = s->pixel_ring + s->pixel_row_offsets[y];
            for (int x = 0; x < w; ++x, p += 4) {
                const std::size_t i = std::size_t(y * w + x);
                p[acd::byte_b] = b[i];
                p[acd::byte_a] = a[i];
                p[acd::byte_L] = L[i];
            }
        }
        acd::acd_take_class(*s, klass);
    }
    Page(const optest::Case& c)
        : Page(int(c.number("width")), int(c.number("height")), c.bytes("L"), c.bytes("a"), c.bytes("b"),
               c.has("klass") ? int(c.number("klass")) : 0) {}
};

const Bytes none;

}  // namespace

TEST(AcdMarks, StepsEqualTheModel) {
    const auto cases = optest::model_cases("tests/imgforge/enhance/acd_marks_model.py");
    ASSERT_FALSE(cases.empty());
    int seen[6] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const std::string kind = c.at("kind");
        if (kind == "cells") {
            seen[0]++;
            Page p(c);
            acd::ACDState& s = *p.s;
            for (int klass : {0, 2}) {
                Bytes got;
                for (int band = 0; band < s.bands; ++band) {
                    std::uint8_t* mask = s.class_rings[klass == 0 ? 0 : 1][0];
                    acd::acd_colour_cells(s.colour_classes[klass], s.cells, s, 8 * band + 7, mask, klass != 0);
                    const std::uint8_t* row = mask + s.cell_row_offsets[band];
                    got.insert(got.end(), row, row + s.cells);
                }
                EXPECT_EQ(got, c.bytes(klass == 0 ? "mask0" : "mask2")) << "class " << klass;
            }
        } else if (kind == "scores") {
            seen[1]++;
            const int cells = int(c.number("cells")), bands = int(c.number("bands"));
            Bytes blank(std::size_t(8 * cells * 8 * bands), 200);
            Page p(8 * cells, 8 * bands, blank, blank, blank);
            acd::ACDState& s = *p.s;
            std::uint8_t *mask = s.class_rings[1][0], *sums = s.class_rings[1][1], *box = s.class_rings[1][2];
            const Bytes& m = c.bytes("mask");
            Bytes got;
            for (int k = 0; k < bands; ++k) {
                std::memcpy(mask + s.cell_row_offsets[k], m.data() + k * cells, std::size_t(cells));
                acd::acd_score_cells(bands, box, sums, s, k, mask, cells, int(c.number("threshold")));
                if (k >= 4) got.insert(got.end(), box + s.cell_row_offsets[k - 4], box + s.cell_row_offsets[k - 4] + cells);
            }
            got.insert(got.end(), box + s.cell_row_offsets[bands - 4], box + s.cell_row_offsets[bands - 4] + cells);
            EXPECT_EQ(got, c.bytes("out"));
        } else if (kind == "edges") {
            seen[2]++;
            Page p(c);
            const auto q = as_ints(c.bytes("searches")), want = as_ints(c.bytes("results"));
            const int channel = acd::acd_class_channel(*p.s);
            for (std::size_t k = 0; k + 3 < q.size(); k += 4) {
                int second = 0;
                const int first = acd::acd_find_edge(12, *p.s, q[k], channel, q[k + 1], q[k + 2], second, q[k + 3] != 0);
                EXPECT_EQ(first, want[k / 2]) << "search " << q[k] << " " << q[k + 1] << " " << q[k + 2];
                EXPECT_EQ(second, want[k / 2 + 1]) << "search " << q[k] << " " << q[k + 1] << " " << q[k + 2];
            }
        } else if (kind == "pairs") {
            seen[3]++;
            const auto r = as_ints(c.bytes("rows"));
            for (std::size_t k = 0; k + 9 < r.size(); k += 10) {
                int near = r[k + 2], far = r[k + 3];
                const int centre = acd::acd_pair_edges(r[k] != 0, r[k + 1], near, far, r[k + 4], r[k + 5], r[k + 6] != 0);
                EXPECT_EQ(centre, r[k + 7]) << "row " << k / 10;
                if (centre >= 0) {
                    EXPECT_EQ(near, r[k + 8]) << "row " << k / 10;
                    EXPECT_EQ(far, r[k + 9]) << "row " << k / 10;
                }
            }
        } else if (kind == "patch") {
            seen[4]++;
            Page p(c);
            const acd::ACDState& s = *p.s;
            const int cx = int(c.number("cx")), cy = int(c.number("cy")), D = int(c.number("diameter"));
            const int ch = acd::acd_class_channel(s);
            std::vector<int> got;
            for (const int* chords : {s.half_chords_31, s.half_chords_33})
                for (int allowed : {4, 8})
                    got.push_back(acd::acd_check_outline(72, s, ch, cx, cy, s.class_outline_level, chords, allowed));
            const int* chords = D <= 60 ? s.half_chords_30 : s.half_chords_33;
            got.push_back(acd::acd_patch_midlevel(s, cx, cy, 72, ch, chords));
            got.push_back(acd::acd_check_surround(cy, s, cx, 72, s.class_ink_level, chords));
            Bytes mask(72 * 72), raised(72 * 72), f8(72 * 72), f4(72 * 72);
            got.push_back(acd::acd_binarise_patch(s, mask.data(), cx, cy, 72, ch, s.class_ink_level, chords, false));
            got.push_back(acd::acd_binarise_patch(s, raised.data(), cx, cy, 72, ch, s.class_ink_level, chords, true));
            acd::MarkTemplate t{};
            t.run_min = 300, t.run_max = 500, t.short_run_share = 0.6;
            got.push_back(acd::acd_check_runs(72, mask.data(), t));
            t.run_min = 20, t.run_max = 5000, t.short_run_share = 0.1;
            got.push_back(acd::acd_check_runs(72, mask.data(), t));
            acd::acd_box_filter(p.arena, 72, mask.data(), f8.data(), 8);
            acd::acd_box_filter(p.arena, 72, mask.data(), f4.data(), 4);
            got.push_back(acd::acd_ring_orientation(f8.data(), s, 0, 48));
            got.push_back(acd::acd_ring_orientation(f8.data(), s, 1, 0));
            got.push_back(acd::acd_ring_orientation(f8.data(), s, 2, 23));
            EXPECT_EQ(got, as_ints(c.bytes("results")));
            EXPECT_EQ(mask, c.bytes("mask"));
            EXPECT_EQ(raised, c.bytes("mask_raised"));
            EXPECT_EQ(f8, c.bytes("box8"));
            EXPECT_EQ(f4, c.bytes("box4"));
            std::vector<int> grids;
            for (int scale = 0; scale < 3; ++scale)
                for (int m : {0, 1, 17, 64, 100, 127}) {
                    const int n = s.grid_sizes[scale];
                    std::vector<int> g(std::size_t(n * n));
                    acd::acd_sample_grid(scale, m, s, scale < 2 ? f8.data() : f4.data(), g.data(), n);
                    grids.insert(grids.end(), g.begin(), g.end());
                }
            EXPECT_EQ(grids, as_ints(c.bytes("grids")));
        } else if (kind == "correlate") {
            seen[5]++;
            const auto r = as_ints(c.bytes("rows"));
            for (std::size_t k = 0; k < r.size();) {
                const int n = r[k];
                const int* g = &r[k + 3];
                const int* q = g + n;
                double E = 0;
                for (int i = 0; i < n; ++i) E += double(q[i]) * q[i];
                EXPECT_EQ(acd::acd_correlate(g, q, E, n, r[k + 1] / 1000.0), r[k + 2]) << "row at " << k;
                k += 3 + 2 * std::size_t(n);
            }
        }
    }
    for (int k = 0; k < 6; ++k) EXPECT_GT(seen[k], 0) << "kind " << k;
}

// The pairing rules, one row each: strict and relaxed, D = 60 (h = 30).
TEST(AcdMarks, PairingRules) {
    struct Row {
        const char* what;
        bool relaxed, one_sided;
        int p1, q1, p2, q2;
        int centre, near, far;
    };
    const Row rows[] = {
        {"first edges D apart: halfway, a half up", false, false, 10, 70, -1, -1, 40, 10, 70},
        {"odd sum rounds up", false, false, 10, 71, -1, -1, 41, 10, 71},
        {"spacing off by 6 still pairs", false, false, 10, 76, -1, -1, 43, 10, 76},
        {"missing near edge", false, true, -1, 70, -1, -1, -1, -1, 70},
        {"near second edge pairs", false, false, 2, 70, 12, -1, 41, 12, 70},
        {"far second edge pairs", false, false, 10, 90, -1, 72, 41, 10, 72},
        {"nothing spaced, not one-sided", false, false, 10, 90, -1, -1, -1, 10, 90},
        {"one-sided from the near edge", false, true, 10, 90, -1, -1, 40, 10, 70},
        {"one-sided from the far edge: the first far edge counts", false, true, 10, 90, -1, 100, 60, 30, 90},
        {"relaxed: within 7", true, false, 10, 76, -1, -1, 43, 10, 76},
        {"relaxed: only the far edge", true, false, -1, 70, -1, -1, 40, 10, 70},
        {"relaxed: only the near edge", true, false, 10, -1, -1, -1, 40, 10, 70},
        {"relaxed: none", true, true, -1, -1, -1, -1, -1, -1, -1},
        {"relaxed: edge at 0 goes to the second edges", true, false, 0, 70, 10, -1, 40, 10, 70},
        {"relaxed: far off, one-sided not allowed", true, false, 10, 95, -1, -1, -1, 10, 95},
    };
    for (const Row& r : rows) {
        int near = r.p1, far = r.q1;
        EXPECT_EQ(acd::acd_pair_edges(r.relaxed, 60, near, far, r.p2, r.q2, r.one_sided), r.centre) << r.what;
        EXPECT_EQ(near, r.near) << r.what;
        EXPECT_EQ(far, r.far) << r.what;
    }
    EXPECT_TRUE(acd::acd_spacing_ok(70, 60, 10, 0));
    EXPECT_FALSE(acd::acd_spacing_ok(70, 60, 0, 6));
}

// Named cases on small fixtures: the edge search's ranges, the light rule at 128 and 192,
// a flat patch, the surround, rotation 0 of the grids and the tie of the ring.
TEST(AcdMarks, NamedCases) {
    const int w = 40, h = 40;
    Bytes L(w * h, 230), a(w * h, 128), b(w * h, 128);
    // Column 20: light down to row 9, dark from row 10 (a sudden fall: 230 -> 100).
    for (int y = 10; y < h; ++y) L[std::size_t(y * w + 20)] = 100;
    // Column 30: a gradual fall through the mid band 160-189 of 4 levels a row, then dark.
    for (int y = 0; y < h; ++y) L[std::size_t(y * w + 30)] = std::uint8_t(std::max(100, 200 - 4 * y));
    Page p(w, h, L, a, b, 0);
    const acd::ACDState& s = *p.s;
    int second = 0;
    // Centred on row 5 the range starts at row 0 and reaches the fall at row 10.
    EXPECT_EQ(acd::acd_find_edge(12, s, 0, acd::byte_L, 20, 5, second, false), 10);
    EXPECT_EQ(second, -1);
    // Upwards from row 21 the dark run comes first: no light sample before it.
    EXPECT_EQ(acd::acd_find_edge(12, s, 1, acd::byte_L, 20, 10, second, false), -1);
    // The gradual fall stays light through the mid band: the edge is where it leaves 160.
    EXPECT_EQ(acd::acd_find_edge(12, s, 0, acd::byte_L, 30, 5, second, false), 11);
    // Below the contrast of 24 levels there is no edge, unless no contrast is needed.
    Bytes L2(w * h, 200);
    for (int y = 10; y < h; ++y) L2[std::size_t(y * w + 20)] = 177;
    Page q(w, h, L2, a, b, 0);
    EXPECT_EQ(acd::acd_find_edge(12, *q.s, 0, acd::byte_L, 20, 5, second, false), -1);
    EXPECT_EQ(acd::acd_find_edge(12, *q.s, 0, acd::byte_L, 20, 5, second, true), 10);
    // Direction 3 never reads the lowest column of its range: an edge there is not found.
    Bytes L3(w * h, 230);
    L3[std::size_t(20 * w + 0)] = 100;
    Page r(w, h, L3, a, b, 0);
    EXPECT_EQ(acd::acd_find_edge(12, *r.s, 3, acd::byte_L, 3, 20, second, true), -1);
    L3[std::size_t(20 * w + 0)] = 230, L3[std::size_t(20 * w + 1)] = 100;
    Page r2(w, h, L3, a, b, 0);
    EXPECT_EQ(acd::acd_find_edge(12, *r2.s, 3, acd::byte_L, 3, 20, second, true), 1);

    // A flat patch has no mid level, and the ink mask is refused.
    Bytes flat(100 * 100, 150), mid(100 * 100, 128);
    Page f(100, 100, flat, mid, mid, 0);
    Bytes mask(72 * 72);
    EXPECT_EQ(acd::acd_patch_midlevel(*f.s, 50, 50, 72, acd::byte_L, f.s->half_chords_30), -1);
    EXPECT_EQ(acd::acd_binarise_patch(*f.s, mask.data(), 50, 50, 72, acd::byte_L, 180, f.s->half_chords_30, false), -1);

    // Rotation 0 at scale 0 samples 12, 28, 44, 60 in both directions.
    Bytes patch(72 * 72, 0);
    for (int y : {12, 28, 44, 60})
        for (int x : {12, 28, 44, 60}) patch[std::size_t(y * 72 + x)] = std::uint8_t(1 + x / 16 + 4 * (y / 16));
    int g[16];
    acd::acd_sample_grid(0, 0, s, patch.data(), g, 4);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(g[k], 1 + k) << k;

    // A ring whose largest pair occurs twice gives the first k.
    Bytes ring(72 * 72, 0);
    for (int k : {5, 20, 37}) ring[std::size_t(s.ring_offsets[1][k])] = 9;
    EXPECT_EQ(acd::acd_ring_orientation(ring.data(), s, 1, 0), 5);
    EXPECT_EQ(acd::acd_ring_orientation(ring.data(), s, 1, 15), 5);  // 5 + 20 against 20 + 35
}

// Dark pixels three pixels outside the disc at 10 % of the chord ends fail the surround.
TEST(AcdMarks, SurroundAtTenPercent) {
    const int w = 100, h = 100;
    for (int dark_rows : {0, 5, 6}) {
        Bytes L(w * h, 230), a(w * h, 128);
        Page p(w, h, L, a, a, 0);
        const acd::ACDState& s = *p.s;
        // 59 rows of the radius-30 disc, 118 ends; 12 ends (6 rows, both sides) are past 10 %.
        int n = 0;
        for (int j = 0; j < 72; ++j) {
            const int hc = s.half_chords_30[j];
            if (hc == 0) continue;
            if (n++ < dark_rows) {
                std::uint8_t* line = p.s->pixel_ring + s.pixel_row_offsets[50 - 36 + j];
                line[4 * (50 - hc - 3) + acd::byte_L] = 20;
                line[4 * (50 + hc + 3) + acd::byte_L] = 20;
            }
        }
        EXPECT_EQ(acd::acd_check_surround(50, s, 50, 72, 180, s.half_chords_30), dark_rows < 6 ? 1 : 0) << dark_rows;
    }
}

// A drawn black mark for template 2 (D 59) centred at (80, 80) on a 160 x 160 page, and
// what the verification sees of it: the ink count, both filtered patches and the rotation of
// the first reference orientation.
struct DrawnMark {
    static constexpr int w = 160, h = 160, cx = 80, cy = 80, R = 29;
    Bytes L, a;
    Bytes f8, f4;
    int count = 0, m = 0;
    // Textured: two thirds ink inside with three blots; spoked: seven thin spokes at
    // irregular angles inside the outline, so that its grids change fast as it turns.
    explicit DrawnMark(bool spoked = false) : L(w * h, 250), a(w * h, 128), f8(72 * 72), f4(72 * 72) {
        const double spokes[] = {0, 37, 95, 150, 205, 250, 310};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double dx = x - cx, dy = y - cy, r = std::sqrt(dx * dx + dy * dy);
                bool ink = r > R - 3;
                if (!spoked) {
                    ink = ink || (x + y) % 3 != 0 || std::hypot(dx - 16, dy) < 5 || std::hypot(dx, dy - 16) < 5 ||
                          std::hypot(dx + 21, dy + 8) < 4;
                } else {
                    for (double deg : spokes) {
                        const double t = deg * 3.14159265358979 / 180, along = dx * std::cos(t) + dy * std::sin(t);
                        ink = ink || (along > 5 && std::abs(-dx * std::sin(t) + dy * std::cos(t)) < 2);
                    }
                }
                if (r <= R && ink) L[std::size_t(y * w + x)] = 30;
            }
        Page p(w, h, L, a, a, 0);
        const acd::ACDState& s = *p.s;
        Bytes mask(72 * 72);
        count = acd::acd_binarise_patch(s, mask.data(), cx, cy, 72, acd::byte_L, s.class_ink_level, s.half_chords_30, false);
        acd::acd_box_filter(p.arena, 72, mask.data(), f8.data(), 8);
        acd::acd_box_filter(p.arena, 72, mask.data(), f4.data(), 4);
        const int k = acd::acd_ring_orientation(f8.data(), s, 2, 23);
        m = 2 * (((k - 9) % 64 + 64) % 64);
    }
    // The grid of scale sc at rotation (m + turn) mod 128.
    std::vector<int> grid(const acd::ACDState& s, int sc, int turn) const {
        const int n = s.grid_sizes[sc];
        std::vector<int> g(std::size_t(n * n));
        acd::acd_sample_grid(sc, ((m + turn) % 128 + 128) % 128, s, sc < 2 ? f8.data() : f4.data(), g.data(), n);
        return g;
    }
};

// A drawn black mark tried with template 2 whose grids are made from the mark itself, as the
// synthetic data are: it is confirmed; with its ink minimum 150 above the mark's count the
// raised threshold brings it back within the minimum less 200, with 250 above it does not.
TEST(AcdMarks, TryMarkAndTheInkRetry) {
    const DrawnMark mark;
    const int cx = mark.cx, cy = mark.cy, count = mark.count;
    ASSERT_GT(count, 0);
    acd::testing::Data data;
    {
        Page p(mark.w, mark.h, mark.L, mark.a, mark.a, 0);
        for (int t = 0; t < 3; ++t) {
            data.marks[t] = true;
            for (int sc = 0; sc < 3; ++sc) data.mark_grids[t][sc] = mark.grid(*p.s, sc, 0);
        }
    }
    acd::testing::set_data(&data);
    Page p(mark.w, mark.h, mark.L, mark.a, mark.a, 0);
    acd::testing::set_data(nullptr);
    acd::MarkTemplate& t = p.s->mark_templates[2];
    ASSERT_EQ(t.active, 1);
    t.ink_max = count + 400;
    const struct {
        int ink_min;
        int found;
    } rows[] = {{count - 100, 1}, {count + 150, 1}, {count + 250, 0}};
    for (const auto& r : rows) {
        t.ink_min = r.ink_min;
        // Candidates a cell off the centre still find it through the edges.
        for (const int d : {0, -8, 8})
            EXPECT_EQ(acd::acd_try_mark(*p.s, 2, cx + d, cy - d), r.found) << "minimum " << r.ink_min << " offset " << d;
    }
    t.ink_min = count - 100;
    t.ink_max = count - 1;
    EXPECT_EQ(acd::acd_try_mark(*p.s, 2, cx, cy), 0);  // above the maximum
}

// The rotation retry on a spoked mark, whose grids change fast as it turns: template 2's
// grids are the mark's turned by a few steps at scales 1 and 2. At m a near miss (any scale)
// or a miss at scale 2 tries m - 6 to m + 6 and goes on from the first hit; a turn beyond
// reach is not found, nor is a miss at scale 1 retried; the retry's rotation carries to the
// next scale, so that scale 2 turned 9 is reached through scale 1 turned 3, not from m.
TEST(AcdMarks, RotationRetry) {
    const DrawnMark mark(true);
    // High enough at scales 1 and 2 that only a grid's own turn hits.
    const double thresholds[3] = {0.5, 0.95, 0.95};
    const struct {
        const char* what;
        int turns[3];
        int at_m[2];  // the correlation at m of scales 1 and 2: 1 hit, 0 near miss, -1 miss
        int found;
    } rows[] = {
        {"as drawn", {0, 0, 0}, {1, 1}, 1},
        {"scale 2 turned 4, a miss at m: only through the retry", {0, 0, 4}, {1, -1}, 1},
        {"scale 2 turned 1, a near miss at m", {0, 0, 1}, {1, 0}, 1},
        {"scale 2 turned -6: the first turn of the retry", {0, 0, -6}, {1, -1}, 1},
        {"scale 2 turned 6: the last turn of the retry", {0, 0, 6}, {1, -1}, 1},
        {"scale 2 turned -7: beyond the retry", {0, 0, -7}, {1, -1}, 0},
        {"scale 2 turned 7: beyond the retry", {0, 0, 7}, {1, -1}, 0},
        {"scale 1 turned 3, a near miss at m", {0, 3, 3}, {0, -1}, 1},
        {"scale 1 turned 6, a miss at m: not retried", {0, 6, 6}, {-1, -1}, 0},
        {"scale 1 turned 3 and scale 2 turned 9: the new rotation carries", {0, 3, 9}, {0, -1}, 1},
        {"scale 1 turned 3 and scale 2 turned 10: beyond the carried retry", {0, 3, 10}, {0, -1}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        acd::testing::Data data;
        {
            Page p(mark.w, mark.h, mark.L, mark.a, mark.a, 0);
            data.marks[2] = true;
            for (int sc = 0; sc < 3; ++sc) data.mark_grids[2][sc] = mark.grid(*p.s, sc, row.turns[sc]);
        }
        acd::testing::set_data(&data);
        Page p(mark.w, mark.h, mark.L, mark.a, mark.a, 0);
        acd::testing::set_data(nullptr);
        acd::MarkTemplate& t = p.s->mark_templates[2];
        ASSERT_EQ(t.active, 1);
        t.ink_min = mark.count - 100, t.ink_max = mark.count + 100;
        for (int sc = 0; sc < 3; ++sc) t.thresholds[sc] = thresholds[sc];
        // The fixture's premise: at scales 1 and 2 only the grid's own turn hits, and m gives
        // what the row says.
        for (int sc = 1; sc < 3; ++sc)
            for (int d = -64; d < 64; ++d) {
                const int r = acd::acd_correlate(mark.grid(*p.s, sc, d).data(), t.templates[sc], t.energies[sc],
                                                 p.s->grid_counts[sc], thresholds[sc]);
                if (d != row.turns[sc]) {
                    ASSERT_NE(r, 1) << "scale " << sc << " hits at " << d;
                }
                if (d == 0) {
                    ASSERT_EQ(r, row.at_m[sc - 1]) << "scale " << sc << " at m";
                }
            }
        EXPECT_EQ(acd::acd_try_mark(*p.s, 2, mark.cx, mark.cy), row.found);
    }
}
