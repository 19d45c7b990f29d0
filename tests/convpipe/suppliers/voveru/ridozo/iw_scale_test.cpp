// The scaling wrapper: the exact-ratio table for every depth, pixrScale and pixrScaleExact against
// the NumPy model of the routine the table names (rank reduction and the depth changer in
// scale_model.py; subsampling, resolution conversion, replication and rescaling in the models of
// those families), the snapping of sizes and every row of the depth changer's table, then the
// refusals and the allocation walks.
#include "ipw_state.h"
#include "pixr_scale.h"

#include "alloc_walk.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using namespace rastertest;
using Bytes = std::vector<unsigned char>;

// The resolution has 16 fraction bits: 300 << 16 is 19660800.
constexpr int32_t dpi300 = 300 << 16;

// Every image has a 32-pixel frame. Three channels get colour model 1, any other count gets 5. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value. The
// caller owns the image and destroys it.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int channels = 1) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, depth, dpi300, dpi300, 32, channels, channels == 3 ? 1 : 5,
                         nullptr, &r),
              0);
    return r;
}

// The pixels come from the shared generator, so the order of the calls in a test decides what each
// image holds.
Pixr* make_random(IPWState* st, int32_t w, int32_t h, int32_t depth, std::mt19937& rng,
                  int channels = 1) {
    Pixr* r = make(st, w, h, depth, channels);
    fill_image(r, rng);
    return r;
}

// The exact pairs of each depth, typed from the table: (w, h) for W x H.
std::vector<std::pair<int64_t, int64_t>> exact_pairs(int depth, int64_t W, int64_t H) {
    // Stays empty for depths 3 and 16, which have no exact ratio.
    std::vector<std::pair<int64_t, int64_t>> v;
    // Multiplies first and then drops the fraction, on each axis by itself. For 2481 x 3507, two
    // thirds is 4962 / 3 = 1654 by 7014 / 3 = 2338, and a half is 1240 x 1753.
    auto frac = [&](int64_t n, int64_t d) { v.push_back({n * W / d, n * H / d}); };
    const int64_t up[] = {2, 4, 8, 16};
    if (depth == 1) {
        // The divisor 1 is the image's own size. It counts as exact at 1, 4 and 8 bits, but not at
        // 2 bits, whose list holds enlargements only.
        for (int64_t d : {16, 8, 4, 2, 1}) frac(1, d);
        for (int64_t n : up) frac(n, 1);
        v.push_back({W, 2 * H});
        // Halving one axis needs an even extent, unlike the halving of both axes above. A height
        // of 47 gives no pair here, although 1/2 of 64 x 47 gives 32 x 23.
        if (H % 2 == 0) v.push_back({W, H / 2});
        v.push_back({2 * W, H});
        if (W % 2 == 0) v.push_back({W / 2, H});
    } else if (depth == 2) {
        for (int64_t n : up) frac(n, 1);
    } else if (depth == 4 || depth == 8) {
        for (int64_t d : {32, 16, 8, 4, 2, 1}) frac(1, d);
        frac(2, 3);
        frac(3, 2);
        for (int64_t n : up) frac(n, 1);
        // A third is exact at 8 bits alone.
        if (depth == 8) frac(1, 3);
    }
    return v;
}

// Compares the flag with the typed table for the pairs themselves and for sizes one pixel off on
// either axis. Depths 3 and 16 must never be flagged.
TEST(ScaleIsExact, EveryDepthAndPairFollowsTheTable) {
    State s;
    const std::pair<int32_t, int32_t> sources[] = {
        {300, 300}, {2481, 3507}, {7, 5}, {96, 64}, {1, 1}};
    for (int depth : {1, 2, 3, 4, 8, 16})
        for (const auto& [W, H] : sources) {
            const auto exact = exact_pairs(depth, W, H);
            // Every pair any depth names, and their neighbours.
            std::vector<std::pair<int64_t, int64_t>> candidates;
            // Depth 2 is left out because its enlargements are all in the list for depth 1.
            for (int d : {1, 4, 8})
                for (const auto& p : exact_pairs(d, W, H))
                    for (int dw : {-1, 0, 1})
                        for (int dh : {-1, 0, 1})
                            candidates.push_back({p.first + dw, p.second + dh});
            // Small sources also yield sizes of 0 and -1. For 1 x 1, a sixteenth is 0 x 0, which
            // the 1-bit table lists as exact: the question is pure arithmetic and must not fail on
            // such sizes.
            for (const auto& [w, h] : candidates) {
                if (w > INT32_MAX || h > INT32_MAX) continue;
                bool want = false;
                for (const auto& p : exact) want = want || (p.first == w && p.second == h);
                // Starts at -1, so a flag that is never written matches neither expected value.
                int32_t flag = -1;
                EXPECT_EQ(pixrScaleIsExact(s.st, W, H, depth, static_cast<int32_t>(w),
                                           static_cast<int32_t>(h), &flag),
                          0);
                EXPECT_EQ(flag, want ? 1 : 0)
                    << depth << ": " << W << "x" << H << " -> " << w << "x" << h;
            }
        }
}

// One run of a model over several cases.
struct ModelRun {
    const char* model;
    testsupport::TempDir dir;
    std::ofstream manifest{dir / "manifest.txt"};
    std::vector<ModelResult> results;
    explicit ModelRun(const char* m) : model(m) {}
    // Writes the source as a file called name.src and a manifest line made of the name and the
    // model's arguments. The name must be unique within a run, or a later case would replace the
    // source of an earlier one. The result is kept as a copy, so the image may be destroyed
    // straight away.
    void add(const std::string& name, const std::string& line, const Bytes& src, const Bytes& got) {
        testsupport::write_file(dir / (name + ".src"), src);
        manifest << name << ' ' << line << '\n';
        results.push_back({name, got});
    }
    void judge() {
        // Closing flushes the manifest, which must be complete before the model reads it. Cases
        // added afterwards would not reach it.
        manifest.close();
        // A run without cases is skipped, since a test need not use all the models.
        if (!results.empty()) expect_model_agrees(model, dir, results);
    }
};

struct Models {
    ModelRun scale{"scale_model.py"}, subsample{"subsample_model.py"}, resconv{"resconv_model.py"},
        expand{"expand_model.py"}, rescale{"rescale_model.py"};
    void judge() {
        for (ModelRun* m : {&scale, &subsample, &resconv, &expand, &rescale}) m->judge();
    }
};

std::string size_line(int32_t w, int32_t h) { return std::to_string(w) + ' ' + std::to_string(h); }

// Adds the model line of the routine the table names for W x H -> w x h at `depth`.
void expect_route(Models& m, const std::string& name, const PixrBody& src, const PixrBody& out,
                  int32_t method) {
    const int32_t W = src.width, H = src.height, w = out.width, h = out.height, d = src.depth;
    const Bytes in = pixels(src), got = pixels(out);
    const std::string whd = size_line(W, H);
    // True when both axes have the ratio n / den with the fraction dropped, the same arithmetic as
    // in exact_pairs.
    auto is = [&](int64_t n, int64_t den) { return w == n * W / den && h == n * H / den; };
    int32_t exact = 0;
    // The exactness question is asked without a state. The flag it gives is itself checked against
    // the typed table in ScaleIsExact, so the routing here may rely on it.
    pixrScaleIsExact(nullptr, W, H, d, w, h, &exact);
    if (!exact) {
        // One bit always takes the nearest-pixel model. Deeper images take the grey model for
        // method 3 and the nearest one for any other method.
        if (d == 1 || method != 3)
            m.rescale.add(name, "near " + whd + ' ' + size_line(w, h), in, got);
        else
            m.rescale.add(name, "grey " + std::to_string(d) + ' ' + whd + ' ' + size_line(w, h), in,
                          got);
        return;
    }
    // One bit is reduced by ranks, each level halving both axes. From 64 x 48 to 8 x 6 is 1/8, so
    // levels is 3.
    if (d == 1) {
        for (int levels = 4; levels >= 1; --levels)
            if (is(1, int64_t{1} << levels))
                return m.scale.add(name, "rank " + whd + ' ' + std::to_string(levels), in, got);
    } else {
        // Deeper images are reduced by taking one pixel in n, except for the third at 8 bits,
        // which goes to the resolution converter's model.
        for (int n : {32, 16, 8, 4, 3, 2}) {
            if (n == 3) {
                if (d == 8 && is(1, 3)) return m.resconv.add(name, "r3 8 " + whd, in, got);
                continue;
            }
            if (is(1, n))
                return m.subsample.add(name, "dec " + whd + ' ' + std::to_string(n), in, got);
        }
        // The manifest word is "third", but the ratio is two thirds: 300 becomes 200.
        if (is(2, 3))
            return m.subsample.add(name, "third " + whd + ' ' + std::to_string(d), in, got);
        if (is(3, 2)) return m.resconv.add(name, "x3_2 " + std::to_string(d) + ' ' + whd, in, got);
    }
    // At its own size no model is needed, because the result must hold the very pixels of the
    // source.
    if (is(1, 1)) {
        EXPECT_EQ(got, in) << name;
        return;
    }
    for (int n : {2, 4, 8, 16})
        if (is(n, 1)) return m.expand.add(name, "repeat " + whd + ' ' + std::to_string(n), in, got);
    // The one-axis cases come last. They are exact at 1 bit only, so deeper images do not get this
    // far with them.
    if (w == W && h == 2 * H) return m.expand.add(name, "vrep " + whd + " 2", in, got);
    if (w == 2 * W && h == H) return m.expand.add(name, "hrep " + whd + " 2", in, got);
    if (w == W && 2 * h == H) return m.subsample.add(name, "vert " + whd + " first 2", in, got);
    if (2 * w == W && h == H) return m.subsample.add(name, "horiz " + whd + " first 2", in, got);
    // Reached when the library calls a ratio exact and none of the routes above matches it.
    ADD_FAILURE() << name << ": no route";
}

// Runs each source through its exact sizes and a few inexact ones, and queues every result for the
// model that expect_route picks.
TEST(Scale, EveryRouteEqualsTheModelOfItsRoutine) {
    State s;
    std::mt19937 rng(110);
    Models m;
    struct Source {
        int32_t depth, W, H;
    };
    const Source sources[] = {{1, 64, 48}, {1, 64, 47}, {2, 40, 30},
                              {4, 64, 40}, {8, 96, 60}, {8, 31, 17}};
    // Counts over all sources, so that names stay unique in the manifests.
    int n = 0;
    for (const Source& src : sources) {
        Pixr* p = make_random(s.st, src.W, src.H, src.depth, rng);
        std::vector<std::pair<int64_t, int64_t>> targets = exact_pairs(src.depth, src.W, src.H);
        targets.push_back({src.W / 3, src.H / 3});  // a third: exact at 8 bits only
        targets.push_back({src.W, src.H / 2});      // one-axis halving: exact for an even H
        // Matches no ratio for any of these sources, so it goes to the rescales, or to a refusal
        // at 2 bits.
        targets.push_back({src.W - 5, src.H + 3});
        for (const auto& [w, h] : targets)
            for (int32_t method : {0, 3}) {
                // Large divisors leave nothing of a small source: 17 / 32 is 0. Such sizes are
                // refused by pixrScale and are tested elsewhere.
                if (w < 1 || h < 1) continue;
                const std::string name = "c" + std::to_string(n++);
                SCOPED_TRACE(name + ": " + std::to_string(src.depth) + " bits " +
                             std::to_string(src.W) + "x" + std::to_string(src.H) + " -> " +
                             std::to_string(w) + "x" + std::to_string(h));
                Pixr* out = nullptr;
                int32_t exact = 0;
                pixrScaleIsExact(s.st, src.W, src.H, src.depth, static_cast<int32_t>(w),
                                 static_cast<int32_t>(h), &exact);
                if (exact && method == 3) continue;  // the method chooses among rescales only
                const IPErrorCode rc = pixrScale(s.st, p, static_cast<int32_t>(w),
                                                 static_cast<int32_t>(h), 0, method, &out);
                // Two-bit images can only be enlarged by the exact factors. Any other size must be
                // refused with no image made, for example 40 x 30 to 13 x 10.
                if (src.depth == 2 && !exact) {
                    EXPECT_EQ(rc, IPS_BAD_DEPTH);
                    EXPECT_EQ(out, nullptr);
                    continue;
                }
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(body(out).width, w);
                EXPECT_EQ(body(out).height, h);
                EXPECT_EQ(body(out).depth, src.depth);
                EXPECT_EQ(body(out).frame, 32);
                expect_route(m, name, body(p), body(out), method);
                pixrDestroy(s.st, &out);
            }
        pixrDestroy(s.st, &p);
    }
    // The models run once here, after all cases have been written.
    m.judge();
}

TEST(Scale, ThePartsPageCases) {
    State s;
    std::mt19937 rng(2480);
    Models m;
    // A 1-bit A4 page: halving is one rank reduction; one row more is a rescale.
    Pixr* page = make_random(s.st, 2480, 3508, 1, rng);
    // 2480 x 3508 halves to 1240 x 1754 exactly; with 1755 rows the height no longer matches.
    for (const auto& [w, h] : {std::pair<int32_t, int32_t>{1240, 1754}, {1240, 1755}}) {
        Pixr* out = nullptr;
        ASSERT_EQ(pixrScale(s.st, page, w, h, 0, 3, &out), 0);
        expect_route(m, "a4_" + std::to_string(h), body(page), body(out), 3);
        pixrDestroy(s.st, &out);
    }
    pixrDestroy(s.st, &page);
    // 300 x 300 grey: a third by averaging, two thirds by subsampling, three halves by
    // interpolation; at 4 bits a third is not exact and goes to the rescales by method.
    for (int32_t depth : {8, 4}) {
        Pixr* grey = make_random(s.st, 300, 300, depth, rng);
        // The sizes are 1/3, 2/3 and 3/2 of 300. Both methods are used, which matters only where
        // the size is not exact, as for 100 at 4 bits.
        for (int32_t size : {100, 200, 450})
            for (int32_t method : {0, 3}) {
                Pixr* out = nullptr;
                ASSERT_EQ(pixrScale(s.st, grey, size, size, 0, method, &out), 0);
                expect_route(m,
                             "g" + std::to_string(depth) + "_" + std::to_string(size) + "_" +
                                 std::to_string(method),
                             body(grey), body(out), method);
                pixrDestroy(s.st, &out);
            }
        pixrDestroy(s.st, &grey);
    }
    // Three channels are scaled one by one and keep the colour model; inverted results are the
    // inverses.
    Pixr* rgb = make_random(s.st, 90, 60, 8, rng, 3);
    // From 90 x 60, the first size is an exact third and the second matches no ratio, so both
    // kinds of route are taken for each channel.
    for (const auto& [w, h] : {std::pair<int32_t, int32_t>{30, 20}, {77, 41}}) {
        Pixr *out = nullptr, *inverted = nullptr, *exact = nullptr;
        ASSERT_EQ(pixrScale(s.st, rgb, w, h, 0, 3, &out), 0);
        ASSERT_EQ(pixrScale(s.st, rgb, w, h, 1, 3, &inverted), 0);
        ASSERT_EQ(out->channelCount, 3);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(body(out, c).colorModel, 1);
            expect_route(m, "rgb" + std::to_string(w) + "_" + std::to_string(c), body(rgb, c),
                         body(out, c), 3);
            // At 8 bits the inverse of v is 255 - v, so the inverted run is checked against the
            // plain one without asking a model.
            Bytes inv = pixels(body(out, c));
            for (auto& v : inv) v = static_cast<unsigned char>(255 - v);
            EXPECT_EQ(pixels(body(inverted, c)), inv);
        }
        // pixrScaleExact must accept 30 x 20 and refuse 77 x 41. After the refusal exact is still
        // null, which skips the comparison below.
        EXPECT_EQ(pixrScaleExact(s.st, rgb, w, h, &exact), w == 30 ? 0 : IPS_BAD_PARAMETER);
        if (exact) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(pixels(body(exact, c)), pixels(body(out, c)));
        }
        for (Pixr** p : {&out, &inverted, &exact}) pixrDestroy(s.st, p);
    }
    pixrDestroy(s.st, &rgb);
    // The images are gone by now, but the runs hold copies of their pixels.
    m.judge();
}

TEST(Scale, OwnSizeRefusalsAndTheSourceLeftAlone) {
    State s;
    std::mt19937 rng(5);
    for (int32_t depth : {1, 2, 4, 8}) {
        Pixr* src = make_random(s.st, 37, 5, depth, rng);
        // Taken with the frame included, so a write anywhere in the source's frame shows up too.
        const Bytes before = framed_bytes(body(src));
        Pixr* out = reinterpret_cast<Pixr*>(&rng);  // anything: set to null first
        const IPErrorCode rc = pixrScale(s.st, src, 37, 5, 0, 3, &out);
        // At 2 bits the own size is not in the table, so even a plain copy is treated as a rescale
        // and refused.
        if (depth == 2) {
            EXPECT_EQ(rc, IPS_BAD_DEPTH);
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(rc, 0) << depth;
            // The caller gets a separate image even when nothing changes, and destroys both.
            EXPECT_NE(out, src);
            EXPECT_EQ(pixels(body(out)), pixels(body(src)));
            EXPECT_EQ(dirty_frame_pixels(body(out)), 0);
        }
        EXPECT_EQ(framed_bytes(body(src)), before);
        pixrDestroy(s.st, &out);
        // Each axis must be at least 1. The refusals also have to leave the output null.
        for (const auto& [w, h] : {std::pair<int32_t, int32_t>{0, 5}, {5, 0}, {-1, 5}}) {
            EXPECT_EQ(pixrScale(s.st, src, w, h, 0, 3, &out), IPS_BAD_PARAMETER);
            EXPECT_EQ(out, nullptr);
        }
        // 36 x 5 is no exact ratio of 37 x 5, although it is a size that pixrScale could reach at
        // some depths.
        EXPECT_EQ(pixrScaleExact(s.st, src, 36, 5, &out), IPS_BAD_PARAMETER);
        EXPECT_EQ(out, nullptr);
        pixrDestroy(s.st, &src);
    }
    // A depth of 16 is refused with the image module's own code, while 2 bits gave IPS_BAD_DEPTH
    // above.
    Pixr* wide = make(s.st, 8, 8, 16);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrScale(s.st, wide, 4, 4, 0, 3, &out), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrScale(s.st, nullptr, 4, 4, 0, 3, &out), PIXR_NULL);
    EXPECT_EQ(pixrScale(s.st, wide, 4, 4, 0, 3, nullptr), IPW_NULL_POINTER);
    pixrDestroy(s.st, &wide);
}

// Walks the failing allocation through one case per kind of work: colour channels rescaled one by
// one, a grey rescale, a 1-bit halving (40 x 30 to 20 x 15) and a 4-bit rescale.
TEST(Scale, AllocationFailuresLeakNothing) {
    std::mt19937 rng(8);
    struct Case {
        int32_t depth, channels, w, h;
    };
    for (const Case& c :
         {Case{8, 3, 30, 20}, Case{8, 1, 77, 41}, Case{1, 1, 20, 15}, Case{4, 1, 45, 30}}) {
        SCOPED_TRACE(std::to_string(c.depth) + " bits to " + std::to_string(c.w));
        // The inversion flag is 1 in the scaling call, so that whatever inversion needs falls
        // inside the walk.
        expect_clean_allocation_failures(
            60, [&](IPWState* st) { return make_random(st, 40, 30, c.depth, rng, c.channels); },
            [&](IPWState* st, Pixr* src, Pixr** dst) {
                return pixrScale(st, src, c.depth == 8 && c.channels == 3 ? 30 : c.w,
                                 c.depth == 8 && c.channels == 3 ? 20 : c.h, 1, 3, dst);
            });
    }
}

// Snapping replaces the wanted factor by a neighbour from the depth's table: the one below when up
// is 0, the one above when it is 1. Each answer goes to the model, and a few are typed out below.
TEST(SnapScaleSize, FactorsFromTheTables) {
    State s;
    ModelRun run("scale_model.py");
    struct Case {
        int32_t up, depth, W, H, want_w, want_h;
    };
    // The wanted height of 1 does not pull the factor down: with 400 x 1 wanted from 1000 x 700,
    // the width alone gives the 0.4 that is snapped.
    const Case cases[] = {
        {0, 8, 1000, 700, 400, 1},   {1, 8, 1000, 700, 400, 1},  // 0.4: 0.33334 or 0.5
        {0, 8, 1000, 700, 500, 9},   {1, 8, 1000, 700, 500, 9},  // 0.5 itself is kept
        {1, 1, 100, 50, 5000, 1},    {0, 1, 100, 50, 1, 1},      // past both ends
        {0, 4, 3, 3, 2, 2},          {1, 2, 640, 480, 100, 1},   // 0.6666667 is not 0.66667
        {0, 4, 2480, 3508, 1653, 1}, {1, 8, 2480, 3508, 2480, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        int32_t w = -1, h = -1;
        ASSERT_EQ(pixrSnapScaleSize(s.st, c.up, c.depth, c.W, c.H, c.want_w, c.want_h, &w, &h), 0);
        // The model compares bytes, so the answer is packed as width and then height, four bytes
        // each. There is no source image, and the source file is therefore empty.
        Bytes got(8);
        std::memcpy(got.data(), &w, 4);
        std::memcpy(got.data() + 4, &h, 4);
        run.add("snap" + std::to_string(n++),
                "snap " + std::to_string(c.up) + ' ' + std::to_string(c.depth) + ' ' +
                    size_line(c.W, c.H) + ' ' + size_line(c.want_w, c.want_h),
                {}, got);
    }
    int32_t w = 0, h = 0;
    ASSERT_EQ(pixrSnapScaleSize(s.st, 0, 8, 1000, 700, 400, 1, &w, &h), 0);
    // 0.33334 of 1000, with the fraction dropped, is 333; snapping up gives 0.5 and so 500.
    EXPECT_EQ(w, 333);
    ASSERT_EQ(pixrSnapScaleSize(s.st, 1, 8, 1000, 700, 400, 1, &w, &h), 0);
    EXPECT_EQ(w, 500);
    ASSERT_EQ(pixrSnapScaleSize(s.st, 1, 8, 1000, 700, 500, 1, &w, &h), 0);
    EXPECT_EQ(w, 500);
    // A refusal sets both outputs to 0, so no size from the call before survives.
    EXPECT_EQ(pixrSnapScaleSize(s.st, 0, 8, 0, 700, 400, 1, &w, &h), IPS_BAD_PARAMETER);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // The wanted height must be above 0 even though the width sets the factor.
    EXPECT_EQ(pixrSnapScaleSize(s.st, 0, 8, 10, 10, 4, 0, &w, &h), IPS_BAD_PARAMETER);
    // Depth 3 has no table of factors.
    EXPECT_EQ(pixrSnapScaleSize(s.st, 0, 3, 10, 10, 4, 4, &w, &h), IPS_BAD_DEPTH);
    EXPECT_EQ(pixrSnapScaleSize(s.st, 0, 8, 10, 10, 4, 4, nullptr, &h), IPW_NULL_POINTER);
    run.judge();
}

// Covers each pair of depths with and without inversion. Where a pair can be reached by two
// methods, 4 to 1 and 8 to 1, both are listed.
TEST(ChangeDepth, EveryRowOfTheTableEqualsTheModel) {
    State s;
    std::mt19937 rng(107);
    ModelRun run("scale_model.py");
    struct Row {
        int32_t from, to, method;
    };
    const Row rows[] = {{1, 2, 0}, {1, 4, 3}, {1, 8, 0}, {2, 1, 3}, {4, 1, 0}, {4, 1, 3},
                        {4, 8, 0}, {8, 1, 0}, {8, 1, 3}, {8, 2, 3}, {8, 4, 0}};
    int n = 0;
    for (const Row& r : rows)
        for (int32_t invert : {0, 1})
            for (const auto& [w, h] : {std::pair<int32_t, int32_t>{37, 5}, {100, 40}}) {
                Pixr* src = make_random(s.st, w, h, r.from, rng);
                Pixr* out = nullptr;
                ASSERT_EQ(pixrChangeDepth(s.st, src, r.to, invert, r.method, &out), 0)
                    << r.from << " -> " << r.to;
                EXPECT_EQ(body(out).depth, r.to);
                EXPECT_EQ(body(out).frame, 32);
                // The frame around the result must be clean, not only the pixels that the model
                // sees.
                EXPECT_EQ(dirty_frame_pixels(body(out)), 0);
                // The argument order is from, to, invert, method, width, height; the model reads
                // the line in that order.
                run.add("d" + std::to_string(n++),
                        "depth " + std::to_string(r.from) + ' ' + std::to_string(r.to) + ' ' +
                            std::to_string(invert) + ' ' + std::to_string(r.method) + ' ' +
                            size_line(w, h),
                        pixels(body(src)), pixels(body(out)));
                pixrDestroy(s.st, &out);
                pixrDestroy(s.st, &src);
            }
    run.judge();
    // One to four bits: set 0 and clear 15, the reverse inverted.
    Pixr* bits = make(s.st, 2, 1, 1);
    // The left pixel is set and the right one stays clear, so both values show in one image.
    put(body(bits), 0, 0, 1);
    for (int32_t invert : {0, 1}) {
        Pixr* out = nullptr;
        ASSERT_EQ(pixrChangeDepth(s.st, bits, 4, invert, 0, &out), 0);
        EXPECT_EQ(get(body(out), 0, 0), invert ? 15u : 0u);
        EXPECT_EQ(get(body(out), 1, 0), invert ? 0u : 15u);
        pixrDestroy(s.st, &out);
    }
    // Equal depths and pairs outside the table; validation of the wider depths.
    struct Refusal {
        int32_t from, to;
        IPErrorCode want;
    };
    // The refused pairs include 4 to 2 and 2 to 8: the table does not join every pair of the
    // depths it knows.
    for (const Refusal& r : {Refusal{8, 8, IPS_BAD_DEPTH}, Refusal{1, 1, IPS_BAD_DEPTH},
                             Refusal{4, 2, IPS_BAD_DEPTH}, Refusal{2, 8, IPS_BAD_DEPTH},
                             Refusal{16, 8, IPS_BAD_DEPTH}, Refusal{8, 16, IPS_BAD_DEPTH}}) {
        Pixr* src = make(s.st, 9, 3, r.from);
        Pixr* out = nullptr;
        EXPECT_EQ(pixrChangeDepth(s.st, src, r.to, 0, 3, &out), r.want) << r.from << " -> " << r.to;
        EXPECT_EQ(out, nullptr);
        pixrDestroy(s.st, &src);
    }
    // Going from 8 bits to 1 is in the table, so the refusal here is due to the three channels
    // alone.
    Pixr* rgb = make(s.st, 9, 3, 8, 3);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrChangeDepth(s.st, rgb, 1, 0, 3, &out), PIXR_BAD_CHANNELS);
    // The bits image is kept until now for this call, in which only the output address is wrong.
    EXPECT_EQ(pixrChangeDepth(s.st, bits, 8, 0, 3, nullptr), IPW_NULL_POINTER);
    pixrDestroy(s.st, &rgb);
    pixrDestroy(s.st, &bits);
}

// The cases mix inverted and plain conversions, towards fewer and towards more bits, because each
// may need its own temporary memory.
TEST(ChangeDepth, AllocationFailuresLeakNothing) {
    std::mt19937 rng(12);
    struct Case {
        int32_t from, to, invert, method;
    };
    for (const Case& c : {Case{8, 1, 1, 3}, Case{4, 1, 0, 3}, Case{1, 4, 1, 0}, Case{4, 8, 1, 0},
                          Case{8, 2, 0, 3}, Case{8, 4, 1, 0}, Case{8, 1, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // At 1 bit, a width of 33 puts one pixel past a 32-bit word.
        expect_clean_allocation_failures(
            40, [&](IPWState* st) { return make_random(st, 33, 7, c.from, rng); },
            [&](IPWState* st, Pixr* src, Pixr** dst) {
                return pixrChangeDepth(st, src, c.to, c.invert, c.method, dst);
            });
    }
}

}  // namespace
