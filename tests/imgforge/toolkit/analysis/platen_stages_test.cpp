// The platen analysis stages against the NumPy and SciPy models of platen_model.py: the
// background fill with its retries, the clipped opening, the 8-neighbour trace, thinning,
// directions and segments, polygon areas and overlaps, the rotated box and corners; and,
// on small fixtures, the perimeter and shape rules, joining, covered and merged outlines,
// selection types and the selection and result texts as Python reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "optest.h"
#include "testsupport.h"
#include "toolkit/analysis/platen.h"

namespace {

namespace pl = imgforge::toolkit::analysis::platen;
using optest::Bytes;

std::vector<std::int32_t> ints(const Bytes& b) {
    std::vector<std::int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}
std::vector<double> reals(const Bytes& b) {
    std::vector<double> v(b.size() / 8);
    std::memcpy(v.data(), b.data(), v.size() * 8);
    return v;
}
std::vector<pl::XY> points(const std::vector<std::int32_t>& v, std::size_t from, std::size_t count) {
    std::vector<pl::XY> p;
    for (std::size_t i = 0; i < count; ++i) p.push_back(pl::XY{v[from + 2 * i], v[from + 2 * i + 1]});
    return p;
}

const std::vector<optest::Case>& cases() {
    static const std::vector<optest::Case> all = optest::model_cases("tests/imgforge/toolkit/analysis/platen_model.py");
    return all;
}

int count_kind(const char* kind) {
    int n = 0;
    for (const auto& c : cases()) n += c.at("kind") == kind;
    return n;
}

TEST(PlatenStages, BackgroundFillWithRetriesAgainstTheModel) {
    ASSERT_EQ(count_kind("fill"), 5);
    for (const auto& c : cases()) {
        if (c.at("kind") != "fill") continue;
        SCOPED_TRACE(c.name());
        const int W = int(c.number("width")), H = int(c.number("height"));
        pl::Context ctx(W, H, 3);
        const Bytes& in = c.bytes("in");
        for (int p = 0; p < 3; ++p)
            std::memcpy(ctx.plane(p), in.data() + std::size_t(p) * W * H, std::size_t(W) * H);
        EXPECT_EQ(pl::find_background(ctx) == 0, c.number("ok") == 1);
        EXPECT_EQ(ctx.settings.min_tolerance, c.number("tolerance"));
        EXPECT_EQ(optest::first_difference(ctx.mask, c.bytes("mask")), "");
    }
}

TEST(PlatenStages, FillOfAPlainPlatenSpansTheImage) {
    pl::Context ctx(40, 30, 3);
    std::fill(ctx.pixels.begin(), ctx.pixels.end(), 77);
    const pl::Box b = pl::fill_background(ctx, pl::seed_stats(ctx));
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ(b.top, 0);
    EXPECT_EQ(b.width, 40);
    EXPECT_EQ(b.height, 30);
    EXPECT_EQ(std::count(ctx.mask.begin(), ctx.mask.end(), 0), 40 * 30);
}

// The fill as the running means define it, one pixel a pop with a row and column each:
// the plain loop the fast fill must match pixel for pixel.
pl::Box plain_fill(pl::Context& ctx, const pl::SeedStats& seed) {
    const int W = ctx.width, H = ctx.height;
    const pl::Settings& set = ctx.settings;
    double tol[3], lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        tol[c] = std::max(2.66 * seed.deviation[c] * set.tolerance_factor, double(set.min_tolerance));
        lo[c] = set.lower_clamp * seed.mean[c];
        hi[c] = set.upper_clamp * seed.mean[c];
    }
    const auto byte = [](double m) { return std::clamp(int(m + 0.5), 0, 255); };
    struct Entry {
        int x, y, m[3];
    };
    std::vector<Entry> stack{{W - 4, H - 4, {byte(seed.mean[0]), byte(seed.mean[1]), byte(seed.mean[2])}}};
    std::vector<bool> visited(std::size_t(W) * H);
    ctx.mask.assign(std::size_t(W) * H, 255);
    int left = W, top = H, right = 0, bottom = 0;
    while (!stack.empty()) {
        const Entry e = stack.back();
        stack.pop_back();
        const std::size_t at = std::size_t(e.y) * W + e.x;
        if (visited[at]) continue;
        visited[at] = true;
        bool in = true;
        for (int c = 0; c < 3; ++c) in = in && std::abs(ctx.plane(c)[at] - e.m[c]) < tol[c];
        if (!in) continue;
        ctx.mask[at] = 0;
        left = std::min(left, e.x), right = std::max(right, e.x), top = std::min(top, e.y), bottom = std::max(bottom, e.y);
        Entry n{0, 0, {}};
        for (int c = 0; c < 3; ++c) {
            const double m = e.m[c] + (ctx.plane(c)[at] - e.m[c]) / set.adaptation;
            n.m[c] = m >= lo[c] && m <= hi[c] ? byte(m) : e.m[c];
        }
        const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
        for (int k = 0; k < 4; ++k) {
            n.x = e.x + dx[k], n.y = e.y + dy[k];
            if (n.x >= 0 && n.y >= 0 && n.x < W && n.y < H && !visited[std::size_t(n.y) * W + n.x]) stack.push_back(n);
        }
    }
    if (right < left) return pl::Box{W, H, 0, 0};
    return pl::Box{left, top, right - left + 1, bottom - top + 1};
}

TEST(PlatenStages, FillMatchesThePlainLoopUnderEverySetting) {
    struct FillCase {
        const char* what;
        double adaptation, lower, upper, factor;
        int min_tolerance;
    };
    const FillCase fill_cases[] = {
        {"as set up", 5, 0, 2.5, 1, 5},
        {"means follow each sample", 1, 0, 2.5, 1, 5},
        {"half steps (ties in rounding)", 2, 0, 2.5, 1, 4},
        {"overshooting steps", 0.4, 0, 2.5, 1, 6},
        {"narrow clamps", 3, 0.9, 1.1, 1, 5},
        {"wide tolerance", 7, 0, 2.5, 3, 13},
    };
    std::uint32_t lcg = 128;
    const auto next = [&] { return (lcg = lcg * 1103515245u + 12345u) >> 16; };
    // Pages from the smallest the seed allows to 203 x 151 (whose pending pixels outgrow the
    // stack's first size): an item, a shading the means must follow, and noise with specks
    // strong enough that some platen pixels fall outside; or quiet noise, or none, that
    // leaves the means as they are over wide areas, with rare specks that change them or
    // lie outside, so that many pixels are reached by whole row spans and some spans are
    // undone when a speck is met.
    const int sizes[][2] = {{5, 5}, {6, 9}, {33, 17}, {77, 61}, {203, 151}};
    enum Noise { strong, quiet, none };
    for (const Noise noise : {strong, quiet, none})
        for (const auto& size : sizes)
            for (int shade = 0; shade < 2; ++shade) {
                const int W = size[0], H = size[1];
                pl::Context page(W, H, 3);
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        for (int c = 0; c < 3; ++c) {
                            // Without noise, a gentle shading: steps of one level across,
                            // down towards the middle and up again.
                            const int shading = noise == none ? (std::abs(2 * x - W) * 15) / W : (x * 90) / W - y;
                            int v = 120 + 20 * c + (shade != 0 ? shading : 0);
                            if (noise == strong) v += int(next() % 9) - 4;
                            if (noise == quiet) v += int(next() % 3) - 1;
                            if (noise == quiet && next() % 400 == 0) v += next() % 2 != 0 ? 3 : 30;
                            if (noise == none && next() % 37 == 0) v += int(next() % 7) - 3 + (next() % 2 != 0 ? 30 : 0);
                            if (x > W / 5 && x < W / 2 && y > H / 4 && y < (2 * H) / 3) v = 30 + 60 * c;
                            if (noise == strong && next() % 23 == 0) v += 40;
                            page.plane(c)[std::size_t(y) * W + x] = std::uint8_t(std::clamp(v, 0, 255));
                        }
                for (const FillCase& fc : fill_cases) {
                    SCOPED_TRACE(std::string(fc.what) + ", " + std::to_string(W) + " x " + std::to_string(H) +
                                 (shade != 0 ? ", shaded" : "") +
                                 (noise == quiet ? ", quiet" : noise == none ? ", no noise" : ""));
                    pl::Context fast = page, plain = page;
                    for (pl::Context* ctx : {&fast, &plain}) {
                        ctx->settings.adaptation = fc.adaptation;
                        ctx->settings.lower_clamp = fc.lower;
                        ctx->settings.upper_clamp = fc.upper;
                        ctx->settings.tolerance_factor = fc.factor;
                        ctx->settings.min_tolerance = fc.min_tolerance;
                    }
                    const pl::SeedStats seed = pl::seed_stats(page);
                    const pl::Box a = pl::fill_background(fast, seed), b = plain_fill(plain, seed);
                    EXPECT_EQ(optest::first_difference(fast.mask, plain.mask), "");
                    EXPECT_EQ(a.left, b.left);
                    EXPECT_EQ(a.top, b.top);
                    EXPECT_EQ(a.width, b.width);
                    EXPECT_EQ(a.height, b.height);
                }
            }
}

// A plain platen whose means change only on one column, left or right of the seed: a fill
// that reaches whole row spans meets the column only as a span grows sideways, and must
// then go on pixel by pixel, which reaches the column and everything beyond it.
TEST(PlatenStages, FillReachesAColumnWhereTheMeansChange) {
    const int W = 40, H = 30;
    for (const int column : {3, W - 2}) {
        SCOPED_TRACE("column " + std::to_string(column));
        pl::Context page(W, H, 3);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) page.plane(c)[std::size_t(y) * W + x] = x == column ? 103 : 100;
        pl::Context plain = page;
        const pl::SeedStats seed = pl::seed_stats(page);
        pl::fill_background(page, seed);
        plain_fill(plain, seed);
        EXPECT_EQ(optest::first_difference(page.mask, plain.mask), "");
        EXPECT_EQ(std::count(page.mask.begin(), page.mask.end(), 0), W * H);
    }
}

TEST(PlatenStages, FillRefusesOtherPlaneCountsAndTinyImages) {
    pl::Context grey(20, 20, 1);
    EXPECT_EQ(pl::find_background(grey), -1);
    pl::Context tiny(4, 30, 3);
    EXPECT_EQ(pl::find_background(tiny), -1);
}

TEST(PlatenStages, OpeningAgainstTheModel) {
    ASSERT_EQ(count_kind("open"), 6);
    for (const auto& c : cases()) {
        if (c.at("kind") != "open") continue;
        SCOPED_TRACE(c.name());
        const int W = int(c.number("width")), H = int(c.number("height"));
        pl::Context ctx(W, H, 3);
        ctx.mask = c.bytes("in");
        pl::filter_mask(ctx);
        EXPECT_EQ(optest::first_difference(ctx.mask, c.bytes("out")), "");
    }
}

TEST(PlatenStages, OpeningRemovesA3x3SpeckAndKeepsA5x5One) {
    pl::Context ctx(20, 20, 3);
    ctx.mask.assign(400, 0);
    for (int y = 2; y < 5; ++y)
        for (int x = 2; x < 5; ++x) ctx.mask[y * 20 + x] = 255;
    for (int y = 10; y < 15; ++y)
        for (int x = 10; x < 15; ++x) ctx.mask[y * 20 + x] = 255;
    pl::filter_mask(ctx);
    EXPECT_EQ(ctx.mask[3 * 20 + 3], 0);
    EXPECT_EQ(std::count(ctx.mask.begin(), ctx.mask.end(), 255), 25);
    EXPECT_EQ(ctx.mask[10 * 20 + 10], 255);
    EXPECT_EQ(ctx.mask[14 * 20 + 14], 255);
}

// The erosion and dilation of every window size the opening, closing and single steps may
// use, against the clipped windows as the model defines them, pixel by pixel: small sizes
// are swept through a ring of rows, larger ones doubled, and images narrower or shorter
// than the window clip it on both sides.
TEST(PlatenStages, ErodeAndDilateEqualThePlainWindows) {
    const auto plain = [](const std::vector<std::uint8_t>& m, int W, int H, int k, bool erode) {
        const auto at = [&](int x, int y) { return m[std::size_t(y) * W + x]; };
        std::vector<std::uint8_t> h(m.size()), out(m.size());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                int v = at(x, y);
                for (int t = 1; t <= k; ++t) {
                    const int u = erode ? x - t : x + t;
                    if (u >= 0 && u < W) v = erode ? std::min(v, int(at(u, y))) : std::max(v, int(at(u, y)));
                }
                h[std::size_t(y) * W + x] = std::uint8_t(v);
            }
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Dilated rows past H - 1 - k all take that row's window, as the model has it.
                const int y0 = erode ? y : std::min(y, std::max(0, H - 1 - k));
                int v = h[std::size_t(y0) * W + x];
                for (int t = 1; t <= k; ++t) {
                    const int r = erode ? y0 - t : y0 + t;
                    if (r >= 0 && r < H) v = erode ? std::min(v, int(h[std::size_t(r) * W + x])) : std::max(v, int(h[std::size_t(r) * W + x]));
                }
                out[std::size_t(y) * W + x] = std::uint8_t(v);
            }
        return out;
    };
    std::uint32_t lcg = 20;
    const int sizes[][2] = {{1, 1}, {3, 2}, {2, 9}, {37, 23}, {70, 41}};
    for (const auto& size : sizes)
        for (const int k : {1, 2, 3, 5, 7, 8, 12}) {
            const int W = size[0], H = size[1];
            SCOPED_TRACE(std::to_string(W) + " x " + std::to_string(H) + ", k " + std::to_string(k));
            std::vector<std::uint8_t> m(std::size_t(W) * H);
            for (auto& v : m) v = (lcg = lcg * 1103515245u + 12345u) >> 16 & 1 ? 255 : std::uint8_t(lcg >> 24);
            std::vector<std::uint8_t> e = m, d = m;
            pl::erode(e, W, H, k);
            pl::dilate(d, W, H, k);
            EXPECT_EQ(optest::first_difference(e, plain(m, W, H, k, true)), "");
            EXPECT_EQ(optest::first_difference(d, plain(m, W, H, k, false)), "");
        }
}

TEST(PlatenStages, TraceListAndErasingAgainstTheModel) {
    ASSERT_EQ(count_kind("trace"), 5);
    for (const auto& c : cases()) {
        if (c.at("kind") != "trace") continue;
        SCOPED_TRACE(c.name());
        const int W = int(c.number("width")), H = int(c.number("height"));
        pl::Context ctx(W, H, 3);
        ctx.mask = c.bytes("in");
        pl::find_outlines(ctx);
        const auto want = ints(c.bytes("outlines"));
        std::size_t at = 0, k = 0;
        for (; at < want.size(); ++k) {
            ASSERT_LT(k, ctx.blobs.size());
            const std::size_t n = std::size_t(want[at]);
            const auto& got = ctx.blobs[k].outline;
            ASSERT_EQ(got.size(), n) << "outline " << k;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(got[i].x, want[at + 1 + 2 * i]) << "outline " << k << " point " << i;
                EXPECT_EQ(got[i].y, want[at + 2 + 2 * i]) << "outline " << k << " point " << i;
            }
            at += 1 + 2 * n;
        }
        EXPECT_EQ(k, ctx.blobs.size());
        EXPECT_EQ(std::count(ctx.mask.begin(), ctx.mask.end(), 255), 0);
        if (c.name() == "rows 10, 50 and 200") {
            ASSERT_EQ(ctx.blobs.size(), 3u);
            EXPECT_EQ(ctx.blobs[0].outline[0].y, 200);
            EXPECT_EQ(ctx.blobs[1].outline[0].y, 50);
            EXPECT_EQ(ctx.blobs[2].outline[0].y, 10);
        }
        // The enclosed blob goes with the ring: scipy counts 2, the trace 1.
        if (c.name() == "a blob inside a ring") {
            EXPECT_EQ(c.number("blobs"), 2);
            EXPECT_EQ(ctx.blobs.size(), 1u);
        }
        if (c.name() == "a lone pixel") {
            ASSERT_EQ(ctx.blobs.size(), 1u);
            EXPECT_EQ(ctx.blobs[0].outline.size(), 1u);
            EXPECT_TRUE(ctx.blobs[0].rejected);
        }
    }
}

// A w x h rectangle's outline has 2 (w + h) - 4 points; at 512 x 400 it needs 228.
TEST(PlatenStages, PerimeterRuleOn512x400) {
    for (const auto& [w, kept] : std::vector<std::pair<int, bool>>{{58, true}, {57, false}}) {
        SCOPED_TRACE(w);
        pl::Context ctx(512, 400, 3);
        ctx.mask.assign(ctx.mask.size(), 0);
        for (int y = 100; y < 158; ++y)
            for (int x = 100; x < 100 + w; ++x) ctx.mask[std::size_t(y) * 512 + x] = 255;
        pl::find_outlines(ctx);
        ASSERT_EQ(ctx.blobs.size(), 1u);
        EXPECT_EQ(ctx.blobs[0].outline.size(), std::size_t(2 * (w + 58) - 4));
        EXPECT_EQ(!ctx.blobs[0].rejected, kept);
    }
}

TEST(PlatenStages, ThinningDirectionsAndSegmentsAgainstTheModel) {
    ASSERT_EQ(count_kind("segments"), 5);
    for (const auto& c : cases()) {
        if (c.at("kind") != "segments") continue;
        SCOPED_TRACE(c.name());
        pl::Blob b;
        b.outline = points(ints(c.bytes("outline")), 0, std::size_t(c.number("points")));
        pl::thin_and_segment(b, pl::Settings{});
        const auto dirs = reals(c.bytes("directions"));
        ASSERT_EQ(b.points.size(), (b.outline.size() + 2) / 3);
        ASSERT_EQ(b.directions.size(), dirs.size());
        for (std::size_t i = 0; i < dirs.size(); ++i) EXPECT_NEAR(b.directions[i], dirs[i], 1e-9) << "point " << i;
        const auto counts = ints(c.bytes("counts"));
        ASSERT_EQ(b.segments.size(), counts.size());
        for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(b.segments[i].count(), std::size_t(counts[i]));
    }
}

TEST(PlatenStages, DirectionsCompareAsLines) {
    struct Case {
        double a, b;
        bool alike;
    };
    const Case table[] = {{88, -89, true}, {-89, 88, true}, {10, 17, true}, {10, 17.5, false},
                          {-3, 4, true},   {-3, 5, false},  {80, -80, false}};
    for (const Case& c : table) EXPECT_EQ(pl::alike(c.a, c.b, 7.0), c.alike) << c.a << " " << c.b;
    EXPECT_EQ(pl::atan2deg(-1, 0), -90);
    EXPECT_EQ(pl::atan2deg(1, 0), 90);
    EXPECT_EQ(pl::atan2deg(0, 0), 90);
    EXPECT_NEAR(pl::atan2deg(1, -1), -45, 1e-5);  // 135 folded onto its line
    EXPECT_NEAR(pl::atan2deg(-1, -1), 45, 1e-5);
}

TEST(PlatenStages, PolygonAreaAndOverlapAgainstTheModel) {
    ASSERT_EQ(count_kind("polygon"), 5);
    for (const auto& c : cases()) {
        if (c.at("kind") != "polygon") continue;
        SCOPED_TRACE(c.name());
        const auto a = ints(c.bytes("a")), b = ints(c.bytes("b"));
        const pl::Spans sa = pl::polygon_spans(points(a, 0, a.size() / 2));
        const pl::Spans sb = pl::polygon_spans(points(b, 0, b.size() / 2));
        EXPECT_EQ(pl::polygon_area(sa), c.number("area_a"));
        EXPECT_EQ(pl::polygon_area(sb), c.number("area_b"));
        EXPECT_EQ(pl::polygon_overlap(sa, sb), c.number("overlap"));
        EXPECT_EQ(pl::polygon_overlap(sb, sa), c.number("overlap"));
    }
}

pl::Blob blob_of_segments(const std::vector<std::int32_t>& flat) {
    pl::Blob b;
    std::size_t at = 1;
    for (int s = 0; s < flat[0]; ++s) {
        pl::Segment seg;
        const std::size_t n = std::size_t(flat[at++]);
        seg.points = points(flat, at, n);
        at += 2 * n;
        for (const pl::XY& p : seg.points) seg.sums.add(p.x, p.y);
        seg.direction = pl::line_direction(seg.sums, double(n));
        seg.mean_x = seg.sums.x / double(n);
        seg.mean_y = seg.sums.y / double(n);
        b.segments.push_back(seg);
    }
    return b;
}

TEST(PlatenStages, RotatedBoxAndCornersAgainstTheModel) {
    ASSERT_EQ(count_kind("box"), 8);
    for (const auto& c : cases()) {
        if (c.at("kind") != "box") continue;
        SCOPED_TRACE(c.name());
        pl::Blob b = blob_of_segments(ints(c.bytes("segments")));
        const int s = int(c.number("s")), t = int(c.number("t"));
        const double fit = pl::fit_box(b, b.segments[std::size_t(s)], t >= 0 ? &b.segments[std::size_t(t)] : nullptr);
        const auto values = reals(c.bytes("values"));
        const auto rect = ints(c.bytes("rect"));
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(b.rect.corners[k].x, rect[2 * k]) << "corner " << k;
            EXPECT_EQ(b.rect.corners[k].y, rect[2 * k + 1]) << "corner " << k;
        }
        EXPECT_NEAR(b.rect.width, values[0], 1e-9);
        EXPECT_NEAR(b.rect.height, values[1], 1e-9);
        EXPECT_NEAR(b.rect.angle, values[2], 1e-9);
        EXPECT_NEAR(fit, values[3], 1e-12);
        pl::find_corners(b);
        const auto corners = reals(c.bytes("corners"));
        ASSERT_EQ(corners.size(), b.segments.size());
        for (std::size_t k = 0; k < corners.size(); ++k) {
            if (std::isnan(corners[k]))
                EXPECT_TRUE(std::isnan(b.segments[k].corner)) << "segment " << k;
            else
                EXPECT_NEAR(b.segments[k].corner, corners[k], 1e-7) << "segment " << k;
        }
    }
}

pl::Segment segment_of(std::vector<pl::XY> pts) {
    pl::Segment s;
    s.points = std::move(pts);
    for (const pl::XY& p : s.points) s.sums.add(p.x, p.y);
    s.direction = pl::line_direction(s.sums, double(s.count()));
    s.mean_x = s.sums.x / double(s.count());
    s.mean_y = s.sums.y / double(s.count());
    return s;
}

std::vector<pl::XY> run_of(int x0, int y0, int dx, int dy, int n) {
    std::vector<pl::XY> p;
    for (int i = 0; i < n; ++i) p.push_back(pl::XY{x0 + dx * i, y0 + dy * i});
    return p;
}

TEST(PlatenStages, JoiningCollinearNeighbours) {
    struct Case {
        const char* what;
        std::vector<std::vector<pl::XY>> runs;
        std::size_t left;
    };
    const Case table[] = {
        {"two pieces of one edge", {run_of(0, 0, 1, 0, 10), run_of(12, 0, 1, 0, 10)}, 1},
        {"an edge and a side", {run_of(0, 0, 1, 0, 10), run_of(10, 1, 0, 1, 10)}, 2},
        // The last segment joins the first, which goes: its neighbour is the first again.
        {"wrapping round", {run_of(12, 0, 1, 0, 10), run_of(30, 5, 0, 1, 10), run_of(0, 0, 1, 0, 10)}, 2},
        {"parallel, side by side", {run_of(0, 0, 1, 0, 10), run_of(0, 3, 1, 0, 10)}, 2},
        {"one segment", {run_of(0, 0, 1, 0, 10)}, 1},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        pl::Blob b;
        for (const auto& r : c.runs) b.segments.push_back(segment_of(r));
        pl::join_segments(b);
        EXPECT_EQ(b.segments.size(), c.left);
        std::size_t points = 0;
        for (const auto& s : b.segments) points += s.count();
        std::size_t given = 0;
        for (const auto& r : c.runs) given += r.size();
        EXPECT_EQ(points, given);
    }
}

// Runs the last three stages on a mask of filled rectangles (x, y, w, h).
pl::Context on_mask(int W, int H, const std::vector<std::vector<int>>& rects) {
    pl::Context ctx(W, H, 3);
    ctx.mask.assign(ctx.mask.size(), 0);
    for (const auto& r : rects)
        for (int y = r[1]; y < r[1] + r[3]; ++y)
            for (int x = r[0]; x < r[0] + r[2]; ++x) ctx.mask[std::size_t(y) * std::size_t(W) + std::size_t(x)] = 255;
    pl::find_outlines(ctx);
    pl::find_rectangles(ctx);
    return ctx;
}

int kept(const pl::Context& ctx) {
    int n = 0;
    for (const auto& b : ctx.blobs) n += !b.rejected;
    return n;
}

TEST(PlatenStages, ShapeRules) {
    struct Case {
        const char* what;
        int W, H;
        std::vector<int> rect;
        int items;
    };
    const Case table[] = {
        {"100 x 4: too low", 400, 400, {50, 50, 100, 4}, 0},
        {"100 x 10 stays", 400, 400, {50, 50, 100, 10}, 1},
        {"600 x 30: aspect 0.05", 700, 300, {50, 50, 600, 30}, 0},
        {"600 x 60 stays", 700, 300, {50, 50, 600, 60}, 1},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        const pl::Context ctx = on_mask(c.W, c.H, {c.rect});
        EXPECT_EQ(ctx.items, c.items);
        EXPECT_EQ(kept(ctx), c.items);
    }
}

TEST(PlatenStages, UprightCardIsOfType2WithAngle0) {
    const pl::Context ctx = on_mask(300, 200, {{40, 30, 150, 100}});
    ASSERT_EQ(ctx.items, 1);
    const pl::Blob& b = ctx.blobs[0];
    EXPECT_EQ(b.type, 2);
    EXPECT_EQ(b.rect.angle, 0);
}

// An item with a castellated top edge has 10 segments or more: its four corners describe
// it (type 1), as the selection's "-selection 4" says.
TEST(PlatenStages, CastellatedItemIsOfType1) {
    pl::Context ctx(400, 250, 3);
    ctx.mask.assign(ctx.mask.size(), 0);
    for (int y = 50; y < 200; ++y)
        for (int x = 50; x < 350; ++x)
            if (y >= 80 || ((x - 50) / 30) % 2 == 0) ctx.mask[std::size_t(y) * 400 + std::size_t(x)] = 255;
    pl::find_outlines(ctx);
    pl::find_rectangles(ctx);
    ASSERT_EQ(ctx.items, 1);
    EXPECT_EQ(ctx.blobs[0].type, 1);
    EXPECT_NE(pl::selection_text(ctx).find(" -selection 4\n"), std::string::npos);
}

// The small outline lies a third (or a fifth) inside the larger one: their outlines are given, since the
// erasing of one blob's rows never leaves another inside it on a mask.
TEST(PlatenStages, CoveredOutlineIsRejected) {
    for (const auto& [inside, rejected] : std::vector<std::pair<int, bool>>{{20, true}, {12, false}}) {
        SCOPED_TRACE(inside);
        pl::Context big = on_mask(400, 300, {{50, 50, 200, 150}});
        pl::Context small = on_mask(400, 300, {{250 - inside, 100, 60, 60}});
        pl::Context ctx(400, 300, 3);
        ctx.blobs = {small.blobs[0], big.blobs[0]};
        for (auto& b : ctx.blobs) b.rejected = false;
        pl::find_rectangles(ctx);
        const auto o = pl::polygon_overlap(pl::polygon_spans(ctx.blobs[0].points), pl::polygon_spans(ctx.blobs[1].points));
        EXPECT_EQ(ctx.blobs[0].rejected, rejected) << o << " of " << pl::polygon_area(pl::polygon_spans(ctx.blobs[0].points));
        EXPECT_FALSE(ctx.blobs[1].rejected);
    }
}

// A card lying in the notch of an L-shaped item: their outlines do not overlap, their
// rectangles do, and the card is merged into the L, whose rectangle is fitted over both.
TEST(PlatenStages, OverlappingRectanglesAreMerged) {
    const pl::Context ctx = on_mask(400, 300, {{40, 40, 200, 80}, {40, 120, 100, 120}, {160, 140, 60, 60}});
    ASSERT_EQ(ctx.blobs.size(), 2u);
    ASSERT_EQ(ctx.items, 1);
    const pl::Blob& kept_blob = ctx.blobs[0].rejected ? ctx.blobs[1] : ctx.blobs[0];
    int xmax = 0, ymax = 0;
    for (const auto& p : kept_blob.rect.corners) {
        xmax = std::max(xmax, p.x);
        ymax = std::max(ymax, p.y);
    }
    EXPECT_GE(xmax, 237);
    EXPECT_GE(ymax, 237);
    const pl::Blob& gone = ctx.blobs[0].rejected ? ctx.blobs[0] : ctx.blobs[1];
    EXPECT_TRUE(gone.points.empty());
    EXPECT_TRUE(gone.segments.empty());
}

// The texts of three turned cards, read back by Python: each result line is the
// clamped box of its entry's points, printed with six decimals; the points are
// multiples of 0.00001.
TEST(PlatenStages, SelectionAndResultTextsAsPythonReadsThem) {
    pl::Context ctx(400, 300, 3);
    ctx.mask.assign(ctx.mask.size(), 0);
    const auto card = [&](double cx, double cy, double w, double h, double deg) {
        const double t = deg * 3.14159265358979 / 180;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 400; ++x) {
                const double u = (x - cx) * std::cos(t) + (y - cy) * std::sin(t);
                const double v = -(x - cx) * std::sin(t) + (y - cy) * std::cos(t);
                if (std::fabs(u) <= w / 2 && std::fabs(v) <= h / 2) ctx.mask[std::size_t(y) * 400 + std::size_t(x)] = 255;
            }
    };
    card(90, 80, 120, 80, 10);
    card(290, 90, 100, 70, -6);
    card(200, 220, 180, 60, 0);
    pl::find_outlines(ctx);
    pl::find_rectangles(ctx);
    ASSERT_EQ(ctx.items, 3);
    const std::string selection = pl::selection_text(ctx);
    const std::string result = pl::result_text(selection);
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "selection.txt", Bytes(selection.begin(), selection.end()));
    testsupport::write_file(dir.path() / "result.txt", Bytes(result.begin(), result.end()));
    EXPECT_TRUE(optest::run_model(optest::model_path("tests/imgforge/toolkit/analysis/platen_texts.py"),
                                  (dir.path() / "selection.txt").string() + " " + (dir.path() / "result.txt").string() +
                                      " 3"));
    // A card whose top edge falls to the right by 10 degrees has the angle 10.
    bool ten = false;
    for (const auto& b : ctx.blobs)
        if (!b.rejected && std::fabs(b.rect.angle - 10) < 1) ten = true;
    EXPECT_TRUE(ten) << result;
}

// The texts' reader against std::from_chars, the plain one it stands for: the same value
// to the bit, the same end and the same failures, for every number of five decimals from
// -2 to 2 as the texts print them, six-decimal ones, and the forms it leaves to from_chars.
TEST(PlatenStages, TextNumbersReadAsFromChars) {
    const auto same = [](const std::string& text) {
        SCOPED_TRACE("\"" + text + "\"");
        const char* p = text.data();
        const char* end = p + text.size();
        double got = 7, want = 7;
        const bool ok = pl::read_number(p, end, got);
        const char* q = text.data();
        while (q < end && (*q == ' ' || *q == '\n' || *q == '\t' || *q == '\r')) ++q;
        const auto r = std::from_chars(q, end, want);
        ASSERT_EQ(ok, r.ec == std::errc{});
        if (!ok) return;
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " against " << want;
        EXPECT_EQ(p, r.ptr);
    };
    char buf[32];
    for (long k = -200000; k <= 200000; ++k) {
        std::snprintf(buf, sizeof buf, "%s%ld.%05ld", k < 0 ? "-" : "", std::labs(k) / 100000, std::labs(k) % 100000);
        same(buf);
    }
    for (long k = 0; k <= 3000000; k += 7) {
        std::snprintf(buf, sizeof buf, "%ld.%06ld", k / 1000000, k % 1000000);
        same(buf);
    }
    for (const char* text : {"-0.00000", " \n\t0.25 ", "0.5x", "12", "-7", "1e5", "0.5e-3", "2.5E2", ".5", "5.", "+1.0",
                             "-", "", "inf", "nan", "1.2.3", "123456789012345.6", "12345678901234.5",
                             "0.12345678901234", "0.123456789012345", "0.1234567890123456789", "99999999999999.9"})
        same(text);
}

// The texts' writer against std::to_chars, the plain one it stands for: every point of
// pages up to 600 wide as a fraction with five decimals, angles and windows with six,
// halves that round to even, signs, and what it leaves to to_chars.
TEST(PlatenStages, TextNumbersWrittenAsToChars) {
    const auto same = [](double v, int decimals) {
        std::string got;
        pl::append_fixed(got, v, decimals);
        char buf[400];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
        ASSERT_EQ(got, std::string(buf, r.ptr)) << v << " with " << decimals << " decimals";
    };
    for (int w = 1; w <= 600; ++w)
        for (int x = 0; x <= w; ++x) {
            same(double(x) / w, 5);
            same(-double(x) / w, 6);
        }
    for (int n = 1; n <= 40; ++n)
        for (int k = 1; k < 64; k += 2)
            for (int d = 0; d <= 6; ++d) same(std::ldexp(k, -n), d);
    for (double v : {0.0, -0.0, 89.9999995, -90.0, 12.3456785, 1e-30, -1e-300, 2147483647.5, 2147483648.0, 1e300,
                     std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        for (int d : {0, 1, 5, 6, 7, 12}) {
            std::string got;
            pl::append_fixed(got, v, d);
            if (std::isnan(v) || std::isinf(v)) {
                EXPECT_EQ(got, std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf"));
                continue;
            }
            same(v, d);
        }
}

}  // namespace
