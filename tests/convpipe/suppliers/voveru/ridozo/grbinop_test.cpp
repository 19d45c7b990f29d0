// Grey-by-mask operations against the NumPy model (greymaskop_model.py): both codes at
// every depth with masks of the grey's size and smaller, selection by 1- and 4-bit masks
// with either source missing under both kernel options, the refusals, and allocation
// failures.
#include "pixr_greymaskop.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;

// Runs the mask operations on seeded random rasters, writes the inputs as pixel files with a
// manifest line per case, and lets a NumPy script judge the collected results in one go. The
// raster helpers feed the tests, and Model gathers files, manifest and results until check is
// called after the last case. Inputs have to be saved before the operation runs, because an
// in-place call overwrites its source. The later tests need no model: they compute the expected
// value, expect an error code, or run under failing allocations.
constexpr int32_t res = 200 << 16;

// Drops the error code of the create call, so a failure shows to the caller only as a null result.
// The caller owns the raster.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int32_t channels = 1) {
    Pixr* r = nullptr;
    if (channels == 1) {
        pixrCreateSimple(st, w, h, depth, res, res, 32, &r);
    } else {
        pixrCreate(st, w, h, depth, res, res, 32, channels, 1, nullptr, &r);
    }
    return r;
}

// Hands a null from make straight on instead of filling it. Each fill advances the caller's
// generator, so adding or reordering calls changes the pixels of later rasters in that test.
Pixr* random_raster(IPWState* st, int32_t w, int32_t h, int32_t depth, std::mt19937& rng, int32_t channels = 1) {
    Pixr* r = make(st, w, h, depth, channels);
    if (r) rastertest::fill_image(r, rng);
    return r;
}

// A 4-bit mask with runs of level 15 (whole groups among them) and of 0.
Pixr* level_mask(IPWState* st, int32_t w, int32_t h, std::mt19937& rng) {
    Pixr* r = random_raster(st, w, h, 4, rng);
    // The first condition wins where both hold. In row 0, x 0 to 7 gives 0 and level 15, x 8 to 15
    // gives 1 and level 0, x 16 to 23 gives 2 and keeps its random levels, and x 48 to 55 gives 6,
    // which meets both and becomes 15.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if ((x / 8 + y) % 3 == 0) rastertest::put(body(r), x, y, 15);
            else if ((x / 8 + y) % 5 == 1) rastertest::put(body(r), x, y, 0);
    return r;
}

// Collects the cases of one test. Each case has to add one manifest line and one entry in results
// under the same name.
struct Model {
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    int files = 0;
    std::string file(const PixrBody& b) {
        // The running number keeps names unique within a test, so no input overwrites an earlier
        // one.
        const std::string n = "p" + std::to_string(files++);
        testsupport::write_file(dir / (n + ".px"), rastertest::pixels(b));
        return n;
    }
    void check() {
        testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
        rastertest::expect_model_agrees("ridozo/greymaskop_model.py", dir, results);
    }
};

TEST(GrayMaskOp, EveryDepthAndCodeAgreesWithNumPy) {
    testsupport::IpwState s;
    std::mt19937 rng(106);
    Model model;
    for (int32_t depth : {1, 2, 4, 8})
        for (int32_t width : {1, 9, 31, 33, 100})
            for (int32_t narrower : {0, 20})
                for (int32_t code : {16, 28})
                    for (bool in_place : {false, true}) {
                        // Widths 1 and 9 can't lose 20 pixels, so the mask keeps the grey's size
                        // there; 31, 33 and 100 give masks of 11, 13 and 80.
                        const int32_t height = 7, mw = width > narrower ? width - narrower : width, mh = height;
                        Pixr* grey = random_raster(s.st, width, height, depth, rng);
                        Pixr* mask = random_raster(s.st, mw, mh, 1, rng);
                        // Saved before the call, because with in_place the operation writes over
                        // grey.
                        const std::string g = model.file(body(grey)), m = model.file(body(mask));
                        Pixr* out = in_place ? grey : nullptr;
                        ASSERT_EQ(pixrGrayMaskOp(s.st, grey, mask, code, &out), 0) << depth << " " << width;
                        EXPECT_EQ(out == grey, in_place);
                        // Set tails would show here: code 16 makes pixels white, not the frame.
                        EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0) << depth << " " << width << " " << code;
                        // The count of results before the push serves as the case number, so the
                        // manifest line and the entry pushed below it share a name.
                        const std::string name = "o" + std::to_string(model.results.size());
                        model.manifest += "op " + name + " " + g + " " + m + " " + std::to_string(width) + " " +
                                          std::to_string(height) + " " + std::to_string(mw) + " " + std::to_string(mh) +
                                          " " + std::to_string(depth) + " " + std::to_string(code) + "\n";
                        model.results.push_back({name, rastertest::pixels(body(out))});
                        // In place, out is grey itself, which the next line destroys.
                        if (!in_place) pixrDestroy(s.st, &out);
                        pixrDestroy(s.st, &grey);
                        pixrDestroy(s.st, &mask);
                    }
    model.check();
}

TEST(GrayMaskSelect, MasksSourcesAndKernelsAgreeWithNumPy) {
    std::mt19937 rng(1106);
    Model model;
    for (int wide : {1, 0}) {
        testsupport::IpwState s;
        ASSERT_EQ(ipSetWideKernels(s.st, wide), 0);  // a new state has it on
        for (int32_t mdepth : {1, 4})
            for (int32_t width : {1, 9, 33, 64, 100})
                for (int which = 0; which < 4; ++which) {
                    const int32_t height = 6;
                    // Bit 0 of which supplies the first source and bit 1 the second: 0 gives
                    // neither, 1 the first alone, 2 the second alone and 3 both.
                    Pixr* first = which & 1 ? random_raster(s.st, width, height, 8, rng) : nullptr;
                    Pixr* second = which & 2 ? random_raster(s.st, width, height, 8, rng) : nullptr;
                    Pixr* mask = mdepth == 1 ? random_raster(s.st, width, height, 1, rng) : level_mask(s.st, width, height, rng);
                    Pixr* out = nullptr;
                    ASSERT_EQ(pixrGrayMaskSelect(s.st, first, second, mask, &out), 0) << mdepth << " " << width;
                    EXPECT_EQ(body(out).depth, 8);
                    EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0) << mdepth << " " << width << " " << which;
                    const std::string name = "s" + std::to_string(model.results.size());
                    // A dash marks a missing source. The file calls may run in any order within
                    // this expression; that changes only the numbers in the names, since each name
                    // lands in its own place.
                    model.manifest += "sel " + name + " " + (first ? model.file(body(first)) : "-") + " " +
                                      (second ? model.file(body(second)) : "-") + " " + model.file(body(mask)) + " " +
                                      std::to_string(width) + " " + std::to_string(height) + " " +
                                      std::to_string(mdepth) + " " + std::to_string(wide) + "\n";
                    model.results.push_back({name, rastertest::pixels(body(out))});
                    // r is a copy, so the named pointers keep their old addresses and must not be
                    // used after this. first and second may be null here.
                    for (Pixr* r : {first, second, mask, out}) pixrDestroy(s.st, &r);
                }
    }
    model.check();
}

TEST(GrayMaskSelect, ThreeChannelsAndLevels) {
    testsupport::IpwState s;
    std::mt19937 rng(5);
    Pixr* first = random_raster(s.st, 40, 4, 8, rng, 3);
    Pixr* second = random_raster(s.st, 40, 4, 8, rng, 3);
    Pixr* mask = make(s.st, 40, 4, 4);
    for (int level : {15, 0})
        for (int wide : {1, 0}) {
            ipSetWideKernels(s.st, wide);
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 40; ++x) rastertest::put(body(mask), x, y, static_cast<unsigned>(level));
            Pixr* out = nullptr;
            ASSERT_EQ(pixrGrayMaskSelect(s.st, first, second, mask, &out), 0);
            ASSERT_EQ(out->channelCount, 3);
            for (int c = 0; c < 3; ++c)
                for (int32_t x = 0; x < 40; ++x) {
                    // Only row 1 is compared. At level 0 a second value of 200 gives 51000 >> 8 =
                    // 199, 255 gives 254, and 0 stays 0.
                    const unsigned f = rastertest::get(body(first, c), x, 1), v = rastertest::get(body(second, c), x, 1);
                    // Level 15 over whole groups is the first exactly; level 0 is the second
                    // scaled by 255 / 256, one less for every value above 0, in both kernels.
                    const unsigned want = level == 15 ? f : (v * 255) >> 8;
                    ASSERT_EQ(rastertest::get(body(out, c), x, 1), want) << level << " " << wide << " " << c << " " << x;
                }
            pixrDestroy(s.st, &out);
        }
    for (Pixr* r : {first, second, mask}) pixrDestroy(s.st, &r);
}

TEST(GrayMaskOps, Refusals) {
    testsupport::IpwState s;
    std::mt19937 rng(9);
    Pixr* grey = random_raster(s.st, 100, 10, 8, rng);
    Pixr* narrow = make(s.st, 60, 10, 1);
    Pixr* mask = make(s.st, 100, 10, 1);
    Pixr* mask2 = make(s.st, 100, 10, 2);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrGrayMaskOp(s.st, grey, narrow, 16, &out), IPW_DIMENSIONS_DIFFER);  // 40 px narrower
    EXPECT_EQ(pixrGrayMaskOp(s.st, grey, mask, 24, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrGrayMaskOp(s.st, grey, mask2, 16, &out), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrGrayMaskOp(s.st, grey, nullptr, 16, &out), IPW_NULL_POINTER);
    EXPECT_EQ(pixrGrayMaskSelect(s.st, grey, nullptr, mask2, &out), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrGrayMaskSelect(s.st, grey, nullptr, narrow, &out), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(pixrGrayMaskSelect(s.st, grey, nullptr, nullptr, &out), IPW_NULL_POINTER);
    EXPECT_EQ(out, nullptr);
    // Equal sizes, strides apart: rows 4-aligned beside rows 32-aligned.
    Pixr* mask40 = make(s.st, 40, 3, 1);
    Pixr* wide = make(s.st, 40, 3, 8);
    // The order matters: wide is created before this switch and packed after it, which gives the
    // two their different strides.
    ipSetWideKernels(s.st, 0);
    Pixr* packed = make(s.st, 40, 3, 8);
    ASSERT_NE(body(wide).stride, body(packed).stride);
    EXPECT_EQ(pixrGrayMaskSelect(s.st, wide, packed, mask40, &out), IPW_DIMENSIONS_DIFFER);
    // Created with the option still off, like packed, so that the channel count is what sets them
    // apart.
    Pixr* three = make(s.st, 40, 3, 8, 3);
    EXPECT_EQ(pixrGrayMaskSelect(s.st, three, packed, mask40, &out), IPW_CHANNELS_DIFFER);
    EXPECT_EQ(out, nullptr);
    for (Pixr* r : {grey, narrow, mask, mask2, mask40, wide, packed, three}) pixrDestroy(s.st, &r);
}

TEST(GrayMaskOps, AllocationFailures) {
    for (int32_t depth : {1, 8})
        rastertest::expect_clean_allocation_failures(
            40, [depth](IPWState* st) { std::mt19937 rng(2); return random_raster(st, 70, 5, depth, rng); },
            [](IPWState* st, Pixr* grey, Pixr** dst) {
                Pixr* mask = make(st, 70, 5, 1);
                // make drops the error code, so its null is reported as out of memory. Naming
                // IPErrorCode gives both returns one type, which the lambda's deduced return type
                // needs.
                if (!mask) return IPErrorCode{IPS_NO_MEMORY};
                const IPErrorCode rc = pixrGrayMaskOp(st, grey, mask, 16, dst);
                // Released on success and failure alike, or the mask itself would leak.
                pixrDestroy(st, &mask);
                return rc;
            });
    for (int wide : {1, 0})
        rastertest::expect_clean_allocation_failures(
            40, [wide](IPWState* st) { ipSetWideKernels(st, wide); std::mt19937 rng(2); return random_raster(st, 70, 5, 8, rng); },
            [](IPWState* st, Pixr* first, Pixr** dst) {
                Pixr* mask = make(st, 70, 5, 1);
                if (!mask) return IPErrorCode{IPS_NO_MEMORY};
                const IPErrorCode rc = pixrGrayMaskSelect(st, first, nullptr, mask, dst);
                pixrDestroy(st, &mask);
                return rc;
            });
}

}  // namespace
