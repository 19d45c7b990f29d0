// The 3 x 3 sharpening and smoothing filters against the NumPy model (sharpen_model.py) on
// sources whose frames are not clear, so that every frame read shows; in place, stopped by
// the yield callback, the image-level cases, refusals and allocation failures.
#include "pixr_sharpen.h"

#include "alloc_walk.h"
#include "ipshared/i_sharp.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;

Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t channels = 1) {
    Pixr* r = nullptr;
    if (channels == 1) pixrCreateSimple(st, w, h, 8, 300 << 16, 300 << 16, 32, &r);
    else pixrCreate(st, w, h, 8, 300 << 16, 300 << 16, 32, channels, 1, nullptr, &r);
    return r;
}

// The framed area pixel by pixel, frame included.
std::vector<unsigned char> framed_pixels(const PixrBody& b) {
    std::vector<unsigned char> v;
    for (int32_t y = -32; y < b.height + 32; ++y)
        for (int32_t x = -32; x < b.width + 32; ++x) v.push_back(static_cast<unsigned char>(rastertest::get(b, x, y)));
    return v;
}

struct Model {
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    void add(const std::string& kind, const PixrBody& src, int32_t strength, const PixrBody& out) {
        const std::string name = "k" + std::to_string(results.size());
        testsupport::write_file(dir / (name + ".src"), framed_pixels(src));
        manifest += name + " " + kind + " " + std::to_string(src.width) + " " + std::to_string(src.height) + " " +
                    std::to_string(strength) + "\n";
        results.push_back({name, rastertest::pixels(out)});
    }
    void check() {
        testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
        rastertest::expect_model_agrees("ridozo/sharpen_model.py", dir, results);
    }
};

TEST(Filter3x3, AgreesWithNumPy) {
    testsupport::IpwState s;
    std::mt19937 rng(104);
    Model model;
    // Widths about the 32- and 64-pixel blocks; heights 1 and 5 take the frame rows
    // kept in place by turns an odd number of times. Two rasters smooth two rows a pass:
    // height 2 is one pass between the frame rows, 5 two passes and a last row alone.
    for (int32_t width : {1, 2, 31, 32, 33, 64, 65, 100, 127, 128, 131})
        for (int32_t height : {1, 2, 4, 5})
            for (int32_t strength = 0; strength < 4; ++strength) {
                Pixr* src = make(s.st, width, height);
                rastertest::fill_framed(body(src), rng);
                for (const char* kind : {"sharpen", "smooth"}) {
                    Pixr* out = nullptr;
                    ASSERT_EQ((kind[1] == 'h' ? pixrSharpen3x3 : pixrSmooth3x3)(s.st, src, strength, &out), 0);
                    EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0) << kind << " " << width;
                    model.add(kind, body(src), strength, body(out));
                    pixrDestroy(s.st, &out);
                }
                // In place: the same smoothing, the frame cleared after.
                Pixr* copy = make(s.st, width, height);
                std::memcpy(body(copy).framedOrigin, body(src).framedOrigin,
                            static_cast<size_t>(body(src).stride) * static_cast<size_t>(height + 64));
                ASSERT_EQ(pixrSmooth3x3InPlace(s.st, copy, strength, 1), 0);
                EXPECT_EQ(rastertest::dirty_frame_pixels(body(copy)), 0);
                model.add("smooth", body(src), strength, body(copy));
                pixrDestroy(s.st, &copy);
                pixrDestroy(s.st, &src);
            }
    // Three channels, each on its own.
    Pixr* rgb = make(s.st, 45, 3, 3);
    for (int c = 0; c < 3; ++c) rastertest::fill_framed(body(rgb, c), rng);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrSmooth3x3(s.st, rgb, 2, &out), 0);
    for (int c = 0; c < 3; ++c) model.add("smooth", body(rgb, c), 2, body(out, c));
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &rgb);
    model.check();
}

TEST(Filter3x3, ImageCasesAndRefusals) {
    testsupport::IpwState s;
    Pixr* dot = make(s.st, 9, 9);
    rastertest::put(body(dot), 4, 4, 255);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrSmooth3x3(s.st, dot, 3, &out), 0);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 9; ++x) {
            const bool ring = std::abs(x - 4) <= 1 && std::abs(y - 4) <= 1 && !(x == 4 && y == 4);
            EXPECT_EQ(rastertest::get(body(out), x, y), ring ? 31u : 0u) << x << "," << y;
        }
    pixrDestroy(s.st, &out);
    Pixr* flat = make(s.st, 40, 20);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 40; ++x) rastertest::put(body(flat), x, y, 100);
    ASSERT_EQ(pixrSharpen3x3(s.st, flat, 3, &out), 0);
    EXPECT_EQ(rastertest::get(body(out), 20, 10), 100u);  // 9 x 100 - 800
    EXPECT_EQ(rastertest::get(body(out), 20, 0), 255u);   // 9 x 100 - 500 on the long edge
    EXPECT_EQ(rastertest::get(body(out), 0, 10), 255u);
    pixrDestroy(s.st, &out);
    EXPECT_EQ(pixrSharpen3x3(s.st, flat, 4, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSmooth3x3(s.st, flat, 4, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSmooth3x3InPlace(s.st, flat, 4, 1), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSmooth3x3InPlace(s.st, flat, 3, 0), IPS_BAD_PARAMETER);  // rows would stay two up
    Pixr* same = flat;
    EXPECT_EQ(pixrSharpen3x3(s.st, flat, 3, &same), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSmooth3x3(s.st, flat, 3, &same), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSmooth3x3(s.st, nullptr, 3, &out), PIXR_NULL);
    EXPECT_EQ(pixrSmooth3x3(s.st, flat, 3, nullptr), PIXR_NULL);
    EXPECT_EQ(pixrSmooth3x3InPlace(s.st, nullptr, 3, 1), PIXR_NULL);
    EXPECT_EQ(out, nullptr);
    pixrDestroy(s.st, &flat);
    pixrDestroy(s.st, &dot);
}

// Every block form this processor runs gives the scalar loop's bytes, and writes nothing past
// the row's width.
TEST(Filter3x3, SmoothBlocksEqualTheScalarLoop) {
    using convpipe::ip::SmoothBlocks;
    std::mt19937 rng(3);
    for (const int32_t width : {1, 3, 31, 32, 63, 64, 66, 95, 96, 127, 128, 129, 190, 1001}) {
        const int32_t stride = (width + 64 + 3) / 4 * 4;
        std::vector<uint8_t> rows(std::size_t(stride) * 3);
        for (auto& v : rows) v = uint8_t(rng());
        const uint8_t* u = rows.data() + 32;
        for (int32_t strength = 0; strength < 4; ++strength) {
            std::vector<uint8_t> want(std::size_t(stride), 0xA5);
            convpipe::ip::smooth_row_with(SmoothBlocks::scalar, u, u + stride, u + 2 * stride, want.data() + 32, width,
                                          strength);
            for (const SmoothBlocks blocks : {SmoothBlocks::avx2, SmoothBlocks::avx512}) {
                if (int(blocks) > int(convpipe::ip::smooth_blocks())) continue;
                std::vector<uint8_t> got(std::size_t(stride), 0xA5);
                convpipe::ip::smooth_row_with(blocks, u, u + stride, u + 2 * stride, got.data() + 32, width, strength);
                EXPECT_EQ(got, want) << "blocks " << int(blocks) << " width " << width << " strength " << strength;
            }
        }
    }
}

struct Stopper {
    int calls = 0, stop_at = 0;
    static int yield(void* u) {
        auto* s = static_cast<Stopper*>(u);
        return ++s->calls == s->stop_at ? 77 : 0;
    }
};

// A stop during in-place smoothing still moves the rows back: the rows done are smoothed
// in place, the others as they were, whether the stop comes after the first or the second
// row of a pass of two.
TEST(Filter3x3, InPlaceStoppedByYield) {
    for (const int32_t done : {5, 6}) {
        SCOPED_TRACE(done);
        testsupport::IpwState s;
        std::mt19937 rng(11);
        const int32_t w = 70, h = 12;
        Pixr* src = make(s.st, w, h);
        rastertest::fill_image(src, rng);
        Pixr* want = nullptr;
        ASSERT_EQ(pixrSmooth3x3(s.st, src, 3, &want), 0);
        Stopper stopper;
        stopper.stop_at = done;
        ipSetYieldCallback(s.st, 0, Stopper::yield, &stopper);
        Pixr* copy = nullptr;
        ipSetYieldCallback(s.st, 0, nullptr, nullptr);
        ASSERT_EQ(pixrCreateSimple(s.st, w, h, 8, 300 << 16, 300 << 16, 32, &copy), 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) rastertest::put(body(copy), x, y, rastertest::get(body(src), x, y));
        ipSetYieldCallback(s.st, 0, Stopper::yield, &stopper);
        EXPECT_EQ(pixrSmooth3x3InPlace(s.st, copy, 3, 1), 77);
        EXPECT_EQ(stopper.calls, done);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(rastertest::get(body(copy), x, y), rastertest::get(body(y < done ? want : src), x, y))
                    << x << "," << y;
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(copy)), 0);
        // The two-raster form gives the answer too and keeps no raster.
        stopper.calls = 0;
        Pixr* out = nullptr;
        EXPECT_EQ(pixrSmooth3x3(s.st, src, 3, &out), 77);
        EXPECT_EQ(out, nullptr);
        ipSetYieldCallback(s.st, 0, nullptr, nullptr);
        for (Pixr* r : {src, want, copy}) pixrDestroy(s.st, &r);
    }
}

TEST(Filter3x3, AllocationFailures) {
    for (auto filter : {pixrSharpen3x3, pixrSmooth3x3})
        rastertest::expect_clean_allocation_failures(
            20, [](IPWState* st) { std::mt19937 rng(1); Pixr* r = make(st, 50, 6, 3); if (r) rastertest::fill_image(r, rng); return r; },
            [filter](IPWState* st, Pixr* src, Pixr** dst) { return filter(st, src, 2, dst); });
}

}  // namespace
