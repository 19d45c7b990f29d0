// The banknote template search against acd_template_model.py on generated 25 dpi planes:
// smoothing, blocks, votes, angles, profiles, levels and lines, the edge check, sampling
// and correlation; and the named cases of the search itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "enhance/acd.h"
#include "enhance/acd_marks.h"
#include "optest.h"
#include "acd_test_ints.h"

namespace acd = imgforge::enhance::acd;
using optest::Bytes;

namespace {

struct Searcher {
    acd::Arena arena;
    acd::NoteSearch* n;
    // Without a plane only the tables and templates are loaded.
    Searcher(int w, int h, const std::uint8_t* L) {
        n = new (arena.calloc(1, sizeof(acd::NoteSearch))) acd::NoteSearch{};
        acd::acd_note_load(*n, arena, w, h);
        if (L != nullptr) acd::acd_note_prepare(*n, L);
    }
};

}  // namespace

TEST(AcdTemplate, StepsEqualTheModel) {
    const auto cases = optest::model_cases("tests/imgforge/enhance/acd_template_model.py");
    ASSERT_FALSE(cases.empty());
    int planes = 0, edges = 0, samples = 0, corners = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const std::string kind = c.at("kind");
        if (kind == "plane") {
            ++planes;
            const int w = int(c.number("width")), h = int(c.number("height"));
            Searcher s(w, h, c.bytes("L").data());
            acd::NoteSearch& n = *s.n;
            EXPECT_EQ(Bytes(n.smooth, n.smooth + std::size_t(w) * std::size_t(h + 3)), c.bytes("smooth"));
            std::vector<int> blocks;
            for (int k = 0; k < n.block_columns * n.block_rows; ++k)
                blocks.insert(blocks.end(), {n.blocks[k].x, n.blocks[k].y, n.blocks[k].strength, n.blocks[k].orientation});
            EXPECT_EQ(blocks, as_ints(c.bytes("blocks")));
            int angles[64], scores[64];
            const int kept = acd::acd_note_coarse_angles(n, angles, scores);
            EXPECT_EQ(std::vector<int>(scores, scores + 64), as_ints(c.bytes("scores")));
            ASSERT_EQ(std::vector<int>(angles, angles + kept), as_ints(c.bytes("angles")));
            // What each kept angle leads to, laid out as the model lays it.
            std::vector<int> got;
            std::vector<int> seen;
            const int P = n.maxdim + 4;
            std::vector<int> p1(static_cast<std::size_t>(P)), p2 = p1, l1 = p1, l2 = p1;
            for (int a = 0; a < kept; ++a) {
                const int K = acd::acd_note_refine(n, 2 * angles[a]);
                got.push_back(K);
                if (std::find(seen.begin(), seen.end(), K) != seen.end()) {
                    got.push_back(-1);
                    continue;
                }
                seen.push_back(K);
                acd::acd_note_profile(n, K, p1.data());
                const int K2 = acd::acd_note_refine(n, K + 64);
                acd::acd_note_profile(n, K2, p2.data());
                acd::acd_note_levels(p1.data(), P, l1.data());
                acd::acd_note_levels(p2.data(), P, l2.data());
                got.push_back(K2);
                got.push_back(P);
                for (const auto* v : {&p1, &p2, &l1, &l2}) got.insert(got.end(), v->begin(), v->end());
                for (const auto* p : {&p1, &p2}) {
                    int lines[20];
                    const int count = acd::acd_note_lines(p->data(), P, lines);
                    got.push_back(count);
                    got.insert(got.end(), lines, lines + count);
                }
            }
            EXPECT_EQ(got, as_ints(c.bytes("examined")));
        } else if (kind == "edges") {
            ++edges;
            const auto r = as_ints(c.bytes("rows"));
            for (std::size_t k = 0; k < r.size();) {
                const int P = r[k + 3];
                EXPECT_EQ(acd::acd_note_edge_check(r[k], r[k + 1], r[k + 2], P, &r[k + 6], r[k + 4], r[k + 5]),
                          r[k + 6 + std::size_t(P)])
                    << "row at " << k;
                k += 7 + std::size_t(P);
            }
        } else if (kind == "sample") {
            ++samples;
            const int w = int(c.number("width")), h = int(c.number("height"));
            Searcher s(w, h, c.bytes("L").data());
            acd::NoteTemplate t{};
            const int columns[3] = {8, 17, 46}, rows[3] = {3, 7, 18}, steps[3] = {16, 8, 3};
            const double thresholds[3] = {0.5, 0.7, 0.7};
            for (int r = 0; r < 3; ++r) {
                t.columns[r] = columns[r], t.rows[r] = rows[r], t.steps[r] = steps[r];
                t.thresholds[r] = thresholds[r];
            }
            t.margin = 6;
            const auto want_grids = as_ints(c.bytes("grids"));
            const auto r = as_ints(c.bytes("rows"));
            std::vector<int> grids;
            std::size_t k = 0;
            while (k < r.size()) {
                const int x0 = r[k], y0 = r[k + 1], j = r[k + 2], res = r[k + 3];
                const int count = columns[res] * rows[res];
                std::vector<int> g(static_cast<std::size_t>(count)), templ(r.begin() + std::ptrdiff_t(k + 7),
                                                               r.begin() + std::ptrdiff_t(k + 7 + std::size_t(count)));
                EXPECT_EQ(acd::acd_note_sample(*s.n, t, res, x0, y0, j, g.data()), r[k + 4] != 0) << "row at " << k;
                grids.insert(grids.end(), g.begin(), g.end());
                t.means[res] = r[k + 5];
                t.energies[res] = r[k + 6];
                t.samples[res] = templ.data();
                EXPECT_EQ(acd::acd_note_correlate(t, res, g.data()), r[k + 7 + std::size_t(count)] != 0)
                    << "row at " << k;
                k += 8 + std::size_t(count);
            }
            EXPECT_EQ(grids, want_grids);
        } else if (kind == "corners") {
            const auto r = as_ints(c.bytes("rows"));
            for (std::size_t k = 0; k + 11 < r.size(); k += 12, ++corners) {
                Searcher s(r[k], r[k + 1], nullptr);
                int x0 = 0, y0 = 0;
                const int angle =
                    acd::acd_note_corner(*s.n, r[k + 2], r[k + 3], r[k + 4], r[k + 5], r[k + 6], r[k + 7], r[k + 8], x0, y0);
                EXPECT_EQ(std::vector<int>({x0, y0, angle}), std::vector<int>(&r[k + 9], &r[k + 12])) << "row " << k / 12;
            }
        }
    }
    EXPECT_GT(planes, 0);
    EXPECT_GT(edges, 0);
    EXPECT_GT(samples, 0);
    EXPECT_GT(corners, 0);
}

// Named cases of the search: no straight edges and planes under 9 pixels give no block
// with strength and no find; a refined angle can reach 131; a note square to the scan
// gets the border edges at bins 2 and P - 3.
TEST(AcdTemplate, NamedCases) {
    {
        std::vector<std::uint8_t> flat(100 * 80, 200);
        Searcher s(100, 80, flat.data());
        for (int k = 0; k < s.n->block_columns * s.n->block_rows; ++k) ASSERT_EQ(s.n->blocks[k].strength, 0);
        EXPECT_EQ(acd::acd_note_search(*s.n), 0);
    }
    {
        std::vector<std::uint8_t> narrow(8 * 60);
        for (std::size_t k = 0; k < narrow.size(); ++k) narrow[k] = std::uint8_t(k * 37 % 251);
        Searcher s(8, 60, narrow.data());
        for (int k = 0; k < s.n->block_columns * s.n->block_rows; ++k) ASSERT_EQ(s.n->blocks[k].strength, 0);
        EXPECT_EQ(acd::acd_note_search(*s.n), 0);
    }
    {
        // Stripes across the normal at 131 / 256 of a turn: the blocks' orientation is 3, which
        // the refinement around 126 takes onto its side as 131, the top of its window.
        std::vector<std::uint8_t> stripes(160 * 160);
        const double t = 2 * 3.14159265358979 * 131 / 256;
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 160; ++x) {
                const double d = std::sin(t) * x + std::cos(t) * y;
                stripes[std::size_t(y * 160 + x)] = int(std::floor(d / 6)) % 2 ? 230 : 100;
            }
        Searcher s(160, 160, stripes.data());
        EXPECT_EQ(acd::acd_note_refine(*s.n, 126), 131);
        const int P = s.n->maxdim + 4;
        std::vector<int> profile(static_cast<std::size_t>(P));
        acd::acd_note_profile(*s.n, 0, profile.data());
        EXPECT_EQ(profile[2], 100);
        EXPECT_EQ(profile[std::size_t(P - 3)], 100);
        acd::acd_note_profile(*s.n, 30, profile.data());
        EXPECT_NE(profile[2], 100);
    }
}

// A corner whose grid leaves the plane for more than one coordinate in ten cannot match.
TEST(AcdTemplate, OutsideRule) {
    std::vector<std::uint8_t> plane(60 * 60, 180);
    Searcher s(60, 60, plane.data());
    acd::NoteTemplate t{};
    t.columns[0] = 10, t.rows[0] = 2, t.steps[0] = 1, t.margin = 6;
    int grid[20];
    // Angle 0: columns run along x from the corner plus 6. Of 20 samples' 40 coordinates,
    // none are out from x = 38 + 6, two from 45 + 6 (x 60 on both rows), four from 46 + 6.
    EXPECT_TRUE(acd::acd_note_sample(*s.n, t, 0, 38 * 256, 10 * 256, 0, grid));
    EXPECT_TRUE(acd::acd_note_sample(*s.n, t, 0, 45 * 256, 10 * 256, 0, grid));
    EXPECT_FALSE(acd::acd_note_sample(*s.n, t, 0, 46 * 256, 10 * 256, 0, grid));
}

// US100f (36) has one row fewer than its leader US010f (30) at the finest resolution: at the
// leader's corner it compares its samples with the first rows of the leader's grid. Samples
// made from those rows match; made from the rows one lower they do not, nor does a member
// whose grid would be larger than the leader's.
TEST(AcdTemplate, MemberWithFewerRows) {
    const int w = 200, h = 120, x0 = 20 * 256, y0 = 20 * 256;
    std::vector<std::uint8_t> plane(std::size_t(w * h));
    unsigned seed = 130;
    for (auto& v : plane) {
        seed = seed * 1103515245u + 12345u;
        v = std::uint8_t(40 + (seed >> 16) % 180);
    }
    std::vector<int> leader_grid[3];
    {
        Searcher s(w, h, plane.data());
        const acd::NoteTemplate& leader = s.n->notes[30];
        ASSERT_EQ(leader.member_count, 6);
        ASSERT_EQ(leader.rows[2], 15);
        ASSERT_EQ(s.n->notes[36].rows[2], 14);
        ASSERT_EQ(s.n->notes[36].columns[2], leader.columns[2]);
        for (int r = 0; r < 3; ++r) {
            leader_grid[r].resize(std::size_t(leader.columns[r] * leader.rows[r]));
            ASSERT_TRUE(acd::acd_note_sample(*s.n, leader, r, x0, y0, 0, leader_grid[r].data()));
        }
    }
    const struct {
        const char* what;
        int row_shift;  // the member's samples start this many rows down the leader's grid
        int extra_rows;  // rows the member is given beyond its table rows at resolution 2
        bool match;
    } rows[] = {{"the first rows", 0, 0, true}, {"the rows one lower", 1, 0, false},
                {"a member larger than the leader", 0, 2, false}};
    for (const auto& row : rows) {
        acd::testing::Data data;
        data.notes[36] = true;
        for (int r = 0; r < 3; ++r) {
            const int a = r == 2 ? 44 : r == 1 ? 16 : 8, b = (r == 2 ? 14 : r == 1 ? 5 : 2);
            const auto from = leader_grid[r].begin() + std::ptrdiff_t(r == 2 ? row.row_shift * a : 0);
            data.note_samples[36][r].assign(from, from + std::ptrdiff_t(a * b));
        }
        acd::testing::set_data(&data);
        Searcher s(w, h, plane.data());
        acd::testing::set_data(nullptr);
        ASSERT_EQ(s.n->notes[36].active, 1) << row.what;
        ASSERT_EQ(s.n->notes[30].active, 0) << row.what;
        s.n->notes[36].rows[2] += row.extra_rows;
        EXPECT_EQ(acd::acd_note_compare(*s.n, 30, x0, y0, 0), row.match) << row.what;
    }
}
