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
    Searcher(int w, int h, const std::uint8_t* L) {
        n = new (arena.calloc(1, sizeof(acd::NoteSearch))) acd::NoteSearch{};
        acd::acd_note_load(*n, arena, w, h);
        acd::acd_note_prepare(*n, L);
    }
};

}  // namespace

TEST(AcdTemplate, StepsEqualTheModel) {
    const auto cases = optest::model_cases("tests/imgforge/enhance/acd_template_model.py");
    ASSERT_FALSE(cases.empty());
    int planes = 0, edges = 0, samples = 0;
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
        }
    }
    EXPECT_GT(planes, 0);
    EXPECT_GT(edges, 0);
    EXPECT_GT(samples, 0);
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
