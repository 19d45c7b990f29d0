// Fresh pixel buffers are uninitialised unless zeroFill is set: whatever they hold must not
// reach image pixels. Each operation runs once with every new pixel and general block filled
// with 0xFF and once with zero-filled pixel buffers; the image pixels of the results must
// agree. Image widths leave pad bits in the last word of a row.
#include "pixr_binarize_background.h"
#include "pixr_clean.h"
#include "pixr_logic.h"
#include "pixr_pageops.h"
#include "pixr_sharpen.h"

#include "ipw_state.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Op = std::function<IPErrorCode(IPWState*, Pixr*, Pixr**)>;

// Every fresh block of a set holds 0xFF; the blocks are the standard library's, so the
// default free of blocks made before the hook stays valid.
void* poisoned_malloc(size_t size, void*) {
    void* p = std::malloc(size ? size : 1);
    if (p) std::memset(p, 0xFF, size ? size : 1);
    return p;
}
void* plain_calloc(size_t n, size_t size, void*) { return std::calloc(n ? n : 1, size ? size : 1); }
void* plain_realloc(void* block, size_t size, void*) { return std::realloc(block, size ? size : 1); }
void plain_free(void* block, void*) { std::free(block); }

// A state whose pixel and general buffers come poisoned, or one that zero-fills pixel buffers.
void prepare(IPWState* st, bool poisoned) {
    if (!poisoned) {
        EXPECT_EQ(ipSetZeroFill(st, 1), 0);
        return;
    }
    for (int set : {0, 1})
        EXPECT_EQ(ipSetAllocator(st, set, poisoned_malloc, plain_calloc, plain_realloc, plain_free, nullptr), 0);
}

// A shaded page with dark strokes and noise (8 bits), or its strokes alone (1 bit).
Bytes page(int32_t w, int32_t h, int32_t depth, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool stroke = (x / 5) % 4 == 1 && (y / 9) % 3 == 0;
            int v = 150 + (x * 80) / w - (y * 30) / h + static_cast<int>(rng() % 15);
            if (stroke) v = static_cast<int>(rng() % 12);
            if (depth == 1) v = stroke || rng() % 37 == 0;
            px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
                static_cast<unsigned char>(std::min(v, 255));
        }
    return px;
}

// The image pixels of op's result on the page, with fresh buffers poisoned or zeroed.
Bytes run(const Op& op, int32_t w, int32_t h, int32_t depth, int32_t dpi, bool poisoned) {
    testsupport::IpwState s;
    prepare(s.st, poisoned);
    Pixr* src = rastertest::make_raster(s.st, w, h, depth, page(w, h, depth, static_cast<unsigned>(w)), dpi);
    Pixr* out = nullptr;
    EXPECT_EQ(op(s.st, src, &out), 0);
    Bytes px = out ? rastertest::pixels(out->u.body) : Bytes{};
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
    return px;
}

TEST(FreshPixelBuffers, ContentsNeverReachImagePixels) {
    struct Case { std::string name; Op op; int32_t w, h, depth, dpi; };
    const Op background = [](IPWState* st, Pixr* src, Pixr** out) { return pixrBinarizeBackground(st, src, 50, out); };
    const Op clean = [](IPWState* st, Pixr* src, Pixr** out) { return pixrCleanNoise(st, src, 0, out); };
    const Op rank = [](IPWState* st, Pixr* src, Pixr** out) { return pixrReduceRank2(st, src, 1, 1, out); };
    // A copy into a fresh raster sets its image pixels only.
    const Op copy_rank = [](IPWState* st, Pixr* src, Pixr** out) {
        Pixr* copy = nullptr;
        IPErrorCode rc = pixrCreateLikeClearFrame(st, src, &copy);
        if (!rc) rc = pixrLogicOp(st, src, LOGIC_COPY, copy);
        if (!rc) rc = pixrReduceRank2(st, copy, 1, 1, out);
        pixrDestroy(st, &copy);
        return rc;
    };
    const Op smooth = [](IPWState* st, Pixr* src, Pixr** out) { return pixrSmooth3x3(st, src, 3, out); };
    const std::vector<Case> cases = {
        {"background 300 dpi", background, 403, 251, 8, 300}, {"background 250 dpi", background, 301, 197, 8, 250},
        {"background 200 dpi", background, 170, 96, 8, 200},  {"clean noise", clean, 210, 130, 1, 300},
        {"rank reduction", rank, 70, 41, 1, 300},             {"copy, rank reduction", copy_rank, 70, 41, 1, 300},
        {"smooth", smooth, 70, 41, 8, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes zeroed = run(c.op, c.w, c.h, c.depth, c.dpi, false);
        ASSERT_FALSE(zeroed.empty());
        EXPECT_TRUE(run(c.op, c.w, c.h, c.depth, c.dpi, true) == zeroed);
    }
}

// The corpus's scans as grey pages: ink 40 on paper 215 with a light ramp and a fixed texture.
TEST(FreshPixelBuffers, BackgroundBinarizationOfScansIsRepeatable) {
    IMGF_REQUIRE_CORPUS();
    testsupport::TempDir dir;
    const std::string maker = (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/page_maker.py").string();
    for (const char* scan : {"feyn.tif", "pageseg1.tif"}) {
        SCOPED_TRACE(scan);
        const auto file = dir / "scan.page";
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + maker + " grey " +
                                   (testsupport::corpus_dir() / scan).string() + " " + file.string()),
                  0);
        const Bytes all = testsupport::read_file(file);
        ASSERT_GT(all.size(), 8u);
        int32_t wh[2] = {};
        std::memcpy(wh, all.data(), 8);
        const int32_t w = wh[0], h = wh[1];
        Bytes px(all.begin() + 8, all.end());
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                unsigned char& v = px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
                v = static_cast<unsigned char>((v < 128 ? 40 : 215) - y * 30 / h + (x * 5 + y * 11) % 17);
            }
        Bytes result[2];
        for (bool poisoned : {false, true}) {
            testsupport::IpwState s;
            prepare(s.st, poisoned);
            Pixr* src = rastertest::make_raster(s.st, w, h, 8, px, 300);
            Pixr* out = nullptr;
            ASSERT_EQ(pixrBinarizeBackground(s.st, src, 50, &out), 0);
            result[poisoned] = rastertest::pixels(out->u.body);
            pixrDestroy(s.st, &out);
            pixrDestroy(s.st, &src);
        }
        EXPECT_TRUE(result[0] == result[1]);
    }
}

}  // namespace
