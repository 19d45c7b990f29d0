// The threshold family against the NumPy model (threshold_model.py): every band and mode at
// depths 2 and 4 and random bands at 8 over widths where words begin and end, frameless
// sources, in place, threshold maps of other sizes, refusals and allocation failures.
#include "pixr_threshold.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "pixr_ops.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;

constexpr int32_t res = 300 << 16;

// Null when memory runs out (the allocation walks make some of their rasters under budget).
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int32_t frame = 32) {
    // The return code is dropped on purpose: r starts as null, and callers detect a failed
    // creation by the null result.
    Pixr* r = nullptr;
    pixrCreateSimple(st, w, h, depth, res, res, frame, &r);
    return r;
}

Pixr* random_grey(IPWState* st, int32_t w, int32_t h, int32_t depth, std::mt19937& rng, int32_t frame = 32) {
    Pixr* r = make(st, w, h, depth, frame);
    // A failed creation draws nothing from rng and passes the null on to the caller.
    if (r) rastertest::fill_image(r, rng);
    return r;
}

// The 1-bit image rows as the model writes them: (width + 31) / 32 words a row, tails
// included, so set bits past the width show.
std::vector<unsigned char> bit_rows(const PixrBody& b) {
    std::vector<unsigned char> v;
    // Rounds up to whole words: width 31 gives 1 word, and width 33 gives 2 words or 8 bytes a
    // row.
    const int32_t words = (b.width + 31) / 32;
    for (int32_t y = 0; y < b.height; ++y) {
        // Skips the frame rows above the image and then the frame words at the left. At one bit a
        // pixel a frame of 32 is exactly one word, and a frame of 0 adds nothing, so rasters with
        // and without a frame give comparable rows. The row offset is computed in 64 bits.
        const auto* w = reinterpret_cast<const uint32_t*>(b.framedOrigin + int64_t{y + b.frame} * b.stride) + b.frame / 32;
        const auto* p = reinterpret_cast<const unsigned char*>(w);
        v.insert(v.end(), p, p + 4 * words);
    }
    return v;
}

// Collects sources, manifest lines and expected results in one temporary folder. The manifest
// stays in memory until check writes it, so check must come after the last line has been added.
struct Model {
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    void source(const std::string& name, const PixrBody& b) { testsupport::write_file(dir / (name + ".px"), rastertest::pixels(b)); }
    void line(const std::string& l) { manifest += l + "\n"; }
    void check() {
        testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
        rastertest::expect_model_agrees("ridozo/threshold_model.py", dir, results);
    }
};

// Sources are shared by all bands of one depth and width, and the model runs once at the end. Each
// width yields 4 accepted cases at depth 2, 512 at depth 4 and 4014 at depth 8, so one run judges
// 22650 cases instead of starting Python for each.
TEST(Threshold, EveryBandAgreesWithNumPy) {
    testsupport::IpwState s;
    std::mt19937 rng(105);
    Model model;
    int n = 0;
    for (int32_t depth : {2, 4, 8})
        for (int32_t width : {1, 7, 31, 33, 2481}) {
            const int32_t height = width > 100 ? 2 : 5;
            Pixr* src = random_grey(s.st, width, height, depth, rng);
            const std::string sname = "s" + std::to_string(depth) + "_" + std::to_string(width);
            model.source(sname, body(src));
            const int32_t X = (1 << depth) - 1;
            std::vector<std::pair<int32_t, int32_t>> bands;
            if (depth < 8) {
                // Takes each ordered pair, those with lo above hi included, which are empty bands:
                // 16 pairs at depth 2 and 256 at depth 4.
                for (int32_t lo = 0; lo <= X; ++lo)
                    for (int32_t hi = 0; hi <= X; ++hi) bands.emplace_back(lo, hi);
            } else {
                for (int k = 0; k < 2000; ++k) bands.emplace_back(rng() % 256, rng() % 256);
                // Random draws could miss the special cases, so they are added by hand: the two
                // halves split at the top bit, the full range, and bands with an edge at 100 or
                // 101.
                for (auto b : {std::pair{128, 255}, {0, 127}, {0, 255}, {0, 100}, {101, 255}, {100, 150}, {101, 150}})
                    bands.push_back(b);
            }
            for (const auto& [lo, hi] : bands)
                for (int32_t mode : {IPW_THRESHOLD_INSIDE, IPW_THRESHOLD_OUTSIDE}) {
                    Pixr* out = nullptr;
                    const IPErrorCode rc = pixrThreshold(s.st, src, lo, hi, mode, &out);
                    const int32_t M = 1 << (depth - 1);
                    // A half band is decided by the top bit alone. At depth 4, M is 8 and X is 15,
                    // so the halves are 8..15 and 0..7; at depth 2 they are 2..3 and 0..1.
                    const bool half = (lo == M && hi == X) || (lo == 0 && hi == M - 1);
                    if (depth == 2 && !half) {  // only the top-bit kernels serve 2 bits
                        EXPECT_EQ(rc, IPS_BAD_PARAMETER) << lo << ".." << hi;
                        EXPECT_EQ(out, nullptr);
                        // Nothing was created, so there is no raster to destroy and no case for
                        // the model.
                        continue;
                    }
                    ASSERT_EQ(rc, 0) << depth << " " << lo << ".." << hi;
                    ASSERT_EQ(body(out).depth, 1);
                    if (width < 100) {  // the whole frame stays clear (tails are in the model's rows)
                        ASSERT_EQ(rastertest::dirty_frame_pixels(body(out)), 0) << depth << " " << lo << ".." << hi;
                    }
                    // The counter n runs on across depths and widths, because all cases share one
                    // folder and a repeated name would overwrite a file.
                    const std::string name = "c" + std::to_string(n++);
                    model.line("band " + name + " " + sname + " " + std::to_string(width) + " " + std::to_string(height) +
                               " " + std::to_string(depth) + " " + std::to_string(lo) + " " + std::to_string(hi) + " " +
                               std::to_string(mode));
                    // Whole words are compared rather than pixels, so a stray bit after the last
                    // column fails the case as well.
                    model.results.push_back({name, bit_rows(body(out))});
                    pixrDestroy(s.st, &out);
                }
            pixrDestroy(s.st, &src);
        }
    model.check();
}

TEST(Threshold, TheLevelsThatMatter) {
    testsupport::IpwState s;
    Pixr* src = make(s.st, 256, 1, 8);
    // Column x holds level x, so each expectation below can be read as a statement about a grey
    // level.
    for (int32_t x = 0; x < 256; ++x) rastertest::put(body(src), x, 0, static_cast<unsigned>(x));
    Pixr* out = nullptr;
    // Band 0..100 is "below 101" at seven bits: 0-99 set, 100 clear.
    ASSERT_EQ(pixrThreshold(s.st, src, 0, 100, IPW_THRESHOLD_INSIDE, &out), 0);
    // The step at 100 fits a comparison without the lowest bit: 101 halves to 50, and so does 100,
    // which is not below it, while 99 halves to 49 and is.
    for (int32_t x = 0; x < 256; ++x) EXPECT_EQ(rastertest::get(body(out), x, 0), x < 100 ? 1u : 0u) << x;
    pixrDestroy(s.st, &out);
    // An empty band: nothing inside it, everything outside.
    for (int32_t mode : {IPW_THRESHOLD_INSIDE, IPW_THRESHOLD_OUTSIDE}) {
        ASSERT_EQ(pixrThreshold(s.st, src, 200, 100, mode, &out), 0);
        for (int32_t x = 0; x < 256; ++x) EXPECT_EQ(rastertest::get(body(out), x, 0), mode == IPW_THRESHOLD_OUTSIDE ? 1u : 0u);
        // The next round asks for a new raster through the same variable, so out has to be null
        // again here; the check for null after the refusals below relies on this too.
        pixrDestroy(s.st, &out);
    }
    // The limits are tested one step outside the 8-bit range, 256 above and -1 below.
    EXPECT_EQ(pixrThreshold(s.st, src, 0, 256, IPW_THRESHOLD_INSIDE, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrThreshold(s.st, src, -1, 20, IPW_THRESHOLD_INSIDE, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrThreshold(s.st, src, 0, 20, 999, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrThreshold(s.st, src, 0, 20, 1000, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrThreshold(s.st, nullptr, 0, 20, 1000, &out), IPW_NULL_POINTER);
    Pixr* two = make(s.st, 8, 1, 2);
    // Band 1..2 straddles the top bit: 1 is binary 01 and 2 is binary 10, so neither half band
    // matches it.
    EXPECT_EQ(pixrThreshold(s.st, two, 1, 2, IPW_THRESHOLD_INSIDE, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(out, nullptr);
    // A reused destination of another size (beyond its frame) is refused, not replaced.
    Pixr* wrong = make(s.st, 100, 1, 1);
    Pixr* slot = wrong;
    // The source is 256 pixels wide and the destination 100. After the refusal the slot must still
    // hold the caller's raster, which is freed below through wrong.
    EXPECT_EQ(pixrThreshold(s.st, src, 0, 100, IPW_THRESHOLD_INSIDE, &slot), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(slot, wrong);
    for (Pixr* r : {src, two, wrong}) pixrDestroy(s.st, &r);
}

// A frameless source is thresholded over its whole image, its outer 32 pixels included,
// exactly as the same pixels with a frame; in place the source becomes the 1-bit result.
TEST(Threshold, FramelessAndInPlace) {
    testsupport::IpwState s;
    std::mt19937 rng(7);
    for (int32_t depth : {2, 4, 8})
        for (int32_t frame : {0, 32})
            for (int32_t width : {5, 70, 333}) {
                const int32_t height = 70, X = (1 << depth) - 1;
                Pixr* framed = random_grey(s.st, width, height, depth, rng);
                // Takes the frame under test, while framed always has 32 and serves as the
                // reference. Copying pixel by pixel gives both the same image whatever their
                // layout in memory.
                Pixr* src = make(s.st, width, height, depth, frame);
                for (int32_t y = 0; y < height; ++y)
                    for (int32_t x = 0; x < width; ++x) rastertest::put(body(src), x, y, rastertest::get(body(framed), x, y));
                // Depth 2 must use a half band, here 2..3, as others are refused. The other depths
                // take the middle third: 5..10 at depth 4 and 85..170 at depth 8.
                const int32_t lo = depth == 2 ? 2 : X / 3, hi = depth == 2 ? 3 : 2 * X / 3;
                Pixr *want = nullptr, *got = nullptr;
                ASSERT_EQ(pixrThreshold(s.st, framed, lo, hi, IPW_THRESHOLD_INSIDE, &want), 0);
                ASSERT_EQ(pixrThreshold(s.st, src, lo, hi, IPW_THRESHOLD_INSIDE, &got), 0);
                EXPECT_EQ(body(got).frame, frame);
                EXPECT_EQ(rastertest::pixels(body(got)), rastertest::pixels(body(want))) << depth << " " << frame << " " << width;
                EXPECT_EQ(bit_rows(body(got)), bit_rows(body(want)));  // tails clear without a frame too
                Pixr* slot = src;
                // Comes last because it consumes the grey pixels of src, from which got was made.
                ASSERT_EQ(pixrThreshold(s.st, src, lo, hi, IPW_THRESHOLD_INSIDE, &slot), 0);
                EXPECT_EQ(slot, src);
                const PixrBody& b = body(src);
                EXPECT_EQ(b.depth, 1);
                int32_t stride = 0;
                intptr_t size = 0;
                // Asks for the layout a newly made 1-bit raster of this size and frame would have.
                // The converted source must match it in stride and buffer size, so its buffer may
                // not keep the grey size.
                ASSERT_EQ(pixrComputeStride(s.st, width, height, 1, frame, &stride, &size), 0);
                EXPECT_EQ(b.stride, stride);
                EXPECT_EQ(b.bufferBytes, size);
                EXPECT_EQ(rastertest::dirty_frame_pixels(b), 0);
                EXPECT_EQ(bit_rows(b), bit_rows(body(want))) << "in place " << depth << " " << frame << " " << width;
                for (Pixr* r : {framed, src, want, got}) pixrDestroy(s.st, &r);
            }
}

TEST(ThresholdByMap, MapsOfOtherSizesAgreeWithNumPy) {
    testsupport::IpwState s;
    std::mt19937 rng(119);
    Model model;
    const int32_t W = 203, H = 61;
    Pixr* src = random_grey(s.st, W, H, 8, rng);
    model.source("img", body(src));
    // The maps match the image, exceed it by 20 or 32 pixels, or are smaller, down to a single
    // pixel. A quarter of 203 by 61 is 50 by 15, so the sides do not divide evenly.
    struct Size { int32_t w, h; } sizes[] = {{W, H}, {W + 20, H}, {W, H + 20}, {W + 32, H + 32}, {W / 4, H / 4}, {W / 4, H}, {1, 1}, {W - 1, H / 2}};
    int n = 0;
    for (const auto& z : sizes) {
        Pixr* map = random_grey(s.st, z.w, z.h, 8, rng);
        const std::string mname = "m" + std::to_string(n);
        model.source(mname, body(map));
        for (int32_t mode : {IPW_THRESHOLD_INSIDE, IPW_THRESHOLD_OUTSIDE}) {
            Pixr* out = nullptr;
            ASSERT_EQ(pixrThresholdByMap(s.st, src, map, mode, &out), 0) << z.w << "x" << z.h;
            EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0);
            const std::string name = "t" + std::to_string(n) + "_" + std::to_string(mode);
            model.line("map " + name + " img " + std::to_string(W) + " " + std::to_string(H) + " " + mname + " " +
                       std::to_string(z.w) + " " + std::to_string(z.h) + " " + std::to_string(mode));
            model.results.push_back({name, bit_rows(body(out))});
            pixrDestroy(s.st, &out);
        }
        pixrDestroy(s.st, &map);
        ++n;
    }
    model.check();
    // 40 columns too many is refused, whereas the list above has an excess of 32 accepted.
    Pixr* wide = make(s.st, W + 40, H, 8);
    Pixr* one = make(s.st, W, H, 1);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrThresholdByMap(s.st, src, wide, IPW_THRESHOLD_INSIDE, &out), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(pixrThresholdByMap(s.st, src, one, IPW_THRESHOLD_INSIDE, &out), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrThresholdByMap(s.st, src, nullptr, IPW_THRESHOLD_INSIDE, &out), IPW_NULL_POINTER);
    EXPECT_EQ(out, nullptr);
    for (Pixr* r : {src, wide, one}) pixrDestroy(s.st, &r);
}

TEST(Threshold, AllocationFailures) {
    auto grey = [](int32_t depth) {
        // Returns a maker that seeds its own generator on each call, so repeated runs start from
        // identical pixels and their results can be compared.
        return [depth](IPWState* st) {
            std::mt19937 rng(3);
            return random_grey(st, 77, 9, depth, rng);
        };
    };
    rastertest::expect_clean_allocation_failures(40, grey(8), [](IPWState* st, Pixr* src, Pixr** dst) {
        return pixrThreshold(st, src, 30, 200, IPW_THRESHOLD_OUTSIDE, dst);
    });
    rastertest::expect_clean_allocation_failures(40, grey(4), [](IPWState* st, Pixr* src, Pixr** dst) {
        return pixrThreshold(st, src, 3, 15, IPW_THRESHOLD_INSIDE, dst);
    });
    rastertest::expect_clean_allocation_failures(40, grey(8), [](IPWState* st, Pixr* src, Pixr** dst) {
        std::mt19937 rng(4);
        Pixr* map = random_grey(st, 20, 3, 8, rng);
        // The map is allocated inside the walk too, so the injected failure may strike here,
        // before the threshold call. It is reported as the same out-of-memory code.
        if (!map) return IPErrorCode{IPS_NO_MEMORY};
        const IPErrorCode rc = pixrThresholdByMap(st, src, map, IPW_THRESHOLD_INSIDE, dst);
        // Freed on success and failure alike, or the map itself would count as a leak.
        pixrDestroy(st, &map);
        return rc;
    });
    // In place: a failure leaves the source either as it was or, when only the shrinking
    // of its buffer failed, a whole 1-bit raster of the result; never a mix.
    std::vector<unsigned char> want;
    {
        testsupport::IpwState s;
        Pixr* src = grey(8)(s.st);
        Pixr* out = nullptr;
        ASSERT_EQ(pixrThreshold(s.st, src, 30, 200, IPW_THRESHOLD_INSIDE, &out), 0);
        // The reference is made without injected failures, from the same seeded pixels as the
        // sources in the loop.
        want = rastertest::pixels(body(out));
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &src);
    }
    bool done = false;
    // Each round moves the failure one request further and starts from a fresh state and source.
    // The loop ends with the first call that succeeds, when the failure point lies beyond its
    // requests.
    for (long fail = 1; fail < 40 && !done; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0, set1;
        // Both allocator slots draw on one budget, so requests from either are counted in a single
        // sequence.
        set0.budget = set1.budget = &budget;
        testsupport::IpwState s;
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
        Pixr* src = grey(8)(s.st);  // its buffer from the counting set, which reallocates it
        const auto before = rastertest::pixels(body(src));
        // Counting starts after the source exists: if making it took 3 requests, fail 1 sets the
        // mark at 4. The source itself is therefore never the casualty.
        budget.fail_at = budget.requests + fail;
        Pixr* slot = src;
        const IPErrorCode rc = pixrThreshold(s.st, src, 30, 200, IPW_THRESHOLD_INSIDE, &slot);
        // Switches the failure off before the checks and the cleanup.
        budget.fail_at = 0;
        EXPECT_EQ(slot, src);
        if (rc == 0) {
            done = true;
        } else {
            EXPECT_EQ(rc, IPS_NO_MEMORY) << fail;
        }
        const PixrBody& b = body(src);
        // The depth tells which of the two permitted states was reached. Still 8 bits must go with
        // an error and unchanged pixels; 1 bit must hold the complete result, whether the call
        // reported success or not.
        if (b.depth == 8) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(rastertest::pixels(b), before) << fail;
        } else {
            EXPECT_EQ(b.depth, 1);
            EXPECT_EQ(rastertest::pixels(b), want) << fail;
        }
        pixrDestroy(s.st, &src);
        // With the source destroyed, a block still live in either set is a leak from the call.
        EXPECT_TRUE(set0.live.empty()) << fail;
        EXPECT_TRUE(set1.live.empty()) << fail;
        // The default functions go back in before s is torn down, as s was created before the
        // counting ones were installed.
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        ipSetAllocator(s.st, 1, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
    }
    // Fails if 39 rounds were not enough to reach a successful call, which would leave later
    // failure points untested.
    EXPECT_TRUE(done);
}

}  // namespace
