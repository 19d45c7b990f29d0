// Bilevel rasters rendered as grey, judged by NumPy and SciPy (bintogray_model.py): the
// 3 x 3 window renderings at full and half size over sparse random pages (so blank groups
// and the lookups both occur), row bands into the bottom frame, one and three channels;
// then the blank, single-pixel and corner cases, the frame, the refusals of every layer
// and every allocation failure; every row-kernel path of this processor against the
// portable one. Then the two-mask painting: NumPy on random masks, the
// word tails, the refusals and the colour forms' colormaps.
#include "ipbintogray.h"
#include "ipshared/i_bintogray.h"
#include "ipw_state.h"
#include "pixr_bintogray.h"
#include "pixr_ops.h"

#include "alloc_walk.h"
#include "raster_pixels.h"
#include "../subsample_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using rastertest::body;
using rastertest::pixels;
using subsample_test::ModelBatch;

Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int channels = 1) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, depth, 300 << 16, 300 << 16, 32, channels, 5, nullptr, &p), 0);
    return p;
}

// Black pixels with probability 1 / sparsity, in every channel alike.
void scatter(Pixr* r, std::mt19937& rng, unsigned sparsity) {
    const PixrBody& b0 = body(r);
    for (int32_t y = 0; y < b0.height; ++y)
        for (int32_t x = 0; x < b0.width; ++x) {
            const unsigned v = rng() % sparsity == 0;
            for (int c = 0; c < r->channelCount; ++c) rastertest::put(body(r, c), x, y, v);
        }
}

std::vector<uint8_t> random_table(std::mt19937& rng) {
    std::vector<uint8_t> t(512);
    for (uint8_t& v : t) v = static_cast<uint8_t>(rng());
    return t;
}

// Random levels of the window's count of black pixels (pixels = 0), or of the given pixels of
// it (a mask of window bits); the empty window's level 255 if white_blank.
std::vector<uint8_t> table_of(std::mt19937& rng, unsigned pixels, bool white_blank) {
    const auto key = [&](unsigned code) {
        if (pixels == 0) return unsigned(__builtin_popcount(code));
        unsigned k = 0;
        for (unsigned bit = 0, at = 0; bit < 9; ++bit)
            if (pixels >> bit & 1u) k |= (code >> bit & 1u) << at++;
        return k;
    };
    std::vector<uint8_t> levels(512);
    for (uint8_t& v : levels) v = static_cast<uint8_t>(rng());
    if (white_blank) levels[key(0)] = 255;
    std::vector<uint8_t> t(512);
    for (unsigned code = 0; code < 512; ++code) t[code] = levels[key(code)];
    return t;
}

// A mask of n of the window's nine pixels.
unsigned some_pixels(std::mt19937& rng, int n) {
    unsigned mask = 0;
    while (__builtin_popcount(mask) < n) mask |= 1u << (rng() % 9);
    return mask;
}

// 255 - 28 x (black pixels of the window).
std::vector<uint8_t> counting_table() {
    std::vector<uint8_t> t(512);
    for (unsigned code = 0; code < 512; ++code) t[code] = static_cast<uint8_t>(255 - 28 * __builtin_popcount(code));
    return t;
}

IPErrorCode render(IPWState* st, Pixr* src, int type, int32_t first, int32_t count,
                   const std::vector<uint8_t>& table, Pixr** dst) {
    return pixrBinToGray(st, src, 2 * type, 2, first, count, 3, 3, table.data(), dst);
}

TEST(PixrBinToGray, EqualsNumpyWindowModelAtBothSizes) {
    struct Case { int32_t w, h, first, count; int channels; unsigned sparsity; };
    const Case cases[] = {{1, 1, 0, 0, 1, 2},    {31, 7, 0, 0, 1, 3},   {32, 9, 2, 5, 1, 5},
                          {33, 12, 0, 0, 3, 4},  {40, 10, 0, 0, 1, 9},  {64, 8, 5, 34, 1, 6},
                          {100, 20, 0, 51, 1, 40}, {130, 17, 3, 9, 3, 7}, {77, 30, 10, 0, 1, 200}};
    State s;
    std::mt19937 rng(21);
    ModelBatch batch("bintogray_model.py");
    for (const Case& c : cases)
        for (int type : {1, 2}) {
            Pixr* src = make(s.st, c.w, c.h, 1, c.channels);
            scatter(src, rng, c.sparsity);
            const std::vector<uint8_t> table = random_table(rng);
            const int32_t count = c.count ? c.count : c.h;
            if (c.first + (type == 1 ? count : count / 2 * 2) > c.h + 31) continue;
            Pixr* dst = nullptr;
            ASSERT_EQ(render(s.st, src, type, c.first, c.count, table, &dst), 0);
            ASSERT_EQ(dst->channelCount, c.channels);
            const std::string name = "g" + std::to_string(type) + "_" + std::to_string(c.w) + "x" +
                                     std::to_string(c.h) + "_" + std::to_string(c.first) + "_" + std::to_string(c.count);
            testsupport::write_file(batch.dir() / (name + ".table"), std::vector<unsigned char>(table.begin(), table.end()));
            for (int ch = 1; ch < c.channels; ++ch) EXPECT_EQ(pixels(body(dst, ch)), pixels(body(dst))) << name;
            const PixrBody& d = body(dst);
            EXPECT_EQ(d.width, c.w / type) << name;
            EXPECT_EQ(d.height, count / type) << name;
            EXPECT_EQ(d.xResolution, (300 << 16) / type) << name;
            EXPECT_EQ(rastertest::dirty_frame_pixels(d), 0) << name;
            batch.add(name, "gray", std::to_string(type) + " " + std::to_string(c.first) + " " + std::to_string(c.count),
                      body(src), pixels(d));
            pixrDestroy(s.st, &dst);
            pixrDestroy(s.st, &src);
        }
    batch.judge();
}

TEST(PixrBinToGray, BlankPixelAndCornerCases) {
    State s;
    const std::vector<uint8_t> zeros(512, 0), counting = counting_table();
    {  // all white: 255 or 254 whatever the table says
        Pixr* src = make(s.st, 70, 6, 1);
        for (int type : {1, 2}) {
            Pixr* dst = nullptr;
            ASSERT_EQ(render(s.st, src, type, 0, 0, zeros, &dst), 0);
            EXPECT_EQ(pixels(body(dst)), std::vector<unsigned char>(pixels(body(dst)).size(), type == 1 ? 255 : 254));
            pixrDestroy(s.st, &dst);
        }
        pixrDestroy(s.st, &src);
    }
    {  // one black pixel: 227 in its 3 x 3, 255 elsewhere
        Pixr* src = make(s.st, 9, 9, 1);
        rastertest::put(body(src), 4, 4, 1);
        Pixr* dst = nullptr;
        ASSERT_EQ(render(s.st, src, 1, 0, 0, counting, &dst), 0);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 9; ++x)
                EXPECT_EQ(rastertest::get(body(dst), x, y), std::abs(x - 4) <= 1 && std::abs(y - 4) <= 1 ? 227u : 255u)
                    << x << "," << y;
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    {  // a black top-left corner is seen by its neighbours; the frame is white
        Pixr* src = make(s.st, 40, 3, 1);
        rastertest::put(body(src), 0, 0, 1);
        Pixr* dst = nullptr;
        ASSERT_EQ(render(s.st, src, 1, 0, 0, counting, &dst), 0);
        EXPECT_EQ(rastertest::get(body(dst), 1, 1), 227u);
        EXPECT_EQ(rastertest::get(body(dst), 2, 0), 255u);
        // Width 40 writes 64 pixels a row; the 24 past it are cleared again.
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(dst)), 0);
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
}

TEST(PixrBinToGray, RefusalsOfEveryLayer) {
    State s;
    const std::vector<uint8_t> table(512, 9);
    Pixr* src = make(s.st, 16, 10, 1);
    Pixr* dst = nullptr;
    struct Bad { int32_t a, b, first, count, ww, wh; };
    for (const Bad& c : {Bad{2, 2, 0, 0, 3, 2}, {3, 2, 0, 0, 3, 3}, {2, 0, 0, 0, 3, 3},
                         {2, 2, -1, 4, 3, 3}, {2, 2, 0, -3, 3, 3}, {2, 2, 8, 34, 3, 3},
                         {4, 2, 2, 40, 3, 3}}) {
        EXPECT_EQ(pixrBinToGray(s.st, src, c.a, c.b, c.first, c.count, c.ww, c.wh, table.data(), &dst),
                  IPS_BAD_PARAMETER) << c.a << ":" << c.b << " " << c.first << "+" << c.count;
        EXPECT_EQ(dst, nullptr);
    }
    // Rows into the bottom frame up to the window of the last one.
    ASSERT_EQ(pixrBinToGray(s.st, src, 2, 2, 8, 33, 3, 3, table.data(), &dst), 0);
    EXPECT_EQ(body(dst).height, 33);
    pixrDestroy(s.st, &dst);
    EXPECT_EQ(pixrBinToGray(s.st, src, 2, 2, 0, 0, 3, 3, nullptr, &dst), IPW_NULL_POINTER);
    Pixr* grey = make(s.st, 4, 4, 8);
    EXPECT_EQ(pixrBinToGray(s.st, grey, 2, 2, 0, 0, 3, 3, table.data(), &dst), 1001);
    pixrDestroy(s.st, &grey);
    pixrDestroy(s.st, &src);

    // The lower layers.
    alignas(4) unsigned char buf[8] = {};
    BinToGrayFigures f{};
    EXPECT_EQ(ipBinToGrayQuery(buf, buf, 1, 6, 8, &f), IPW_STRIDE_NOT_4);
    EXPECT_EQ(ipBinToGrayQuery(buf, buf, 3, 8, 8, &f), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipBinToGrayQuery(buf + 1, buf, 1, 8, 8, &f), IPS_BAD_PARAMETER);
    ASSERT_EQ(ipBinToGrayQuery(buf, buf, 2, 8, 8, &f), 0);
    EXPECT_EQ(f.sourceRowsPerOutputRow, 2);
    EXPECT_EQ(f.outputBitsPerSourceWord, 128);
    BinToGrayContext* c = nullptr;
    EXPECT_EQ(ipBinToGrayCreate(s.st, 3, 8, 8, 10, table.data(), 3, 3, &c), IPW_BAD_REDUCTION);
    EXPECT_EQ(ipBinToGrayCreate(s.st, 1, 8, 8, 10, table.data(), 2, 3, &c), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipBinToGrayCreate(s.st, 1, 8, 6, 10, table.data(), 3, 3, &c), IPW_STRIDE_NOT_4);
    EXPECT_EQ(ipBinToGrayCreate(nullptr, 1, 8, 8, 10, table.data(), 3, 3, &c), IPS_NO_MEMORY);
    ASSERT_EQ(ipBinToGrayCreate(s.st, 1, 8, 8, 10, table.data(), 3, 3, &c), 0);
    EXPECT_EQ(c->lastMask, 0xFFC00000u);
    EXPECT_EQ(ipBinToGrayFree(s.st, &c), 0);
    EXPECT_EQ(c, nullptr);
}

TEST(PixrBinToGray, LeavesNothingBehindOnEveryAllocationFailure) {
    const std::vector<uint8_t> table = counting_table();
    for (int type : {1, 2})
        rastertest::expect_clean_allocation_failures(
            40, [](IPWState* st) { return make(st, 50, 20, 1, 3); },
            [&](IPWState* st, Pixr* src, Pixr** dst) { return render(st, src, type, 0, 0, table, dst); });
}

// Every block kind of the row kernels this processor runs.
std::vector<convpipe::ip::BinToGrayBlocks> row_paths() {
    using convpipe::ip::BinToGrayBlocks;
    std::vector<BinToGrayBlocks> paths{BinToGrayBlocks::scalar};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) paths.push_back(BinToGrayBlocks::shuffle);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        paths.push_back(BinToGrayBlocks::permute);
#endif
    return paths;
}

TEST(BinToGrayRows, EveryPathWritesThePortableBytes) {
    // Rows of white runs (whole blank groups and runs of eight) between sparse and dense
    // words; junk in the left frame word past its last pixel, past the width in the last
    // word and in the right frame word, which the kernels must read as the portable ones
    // do. Tables with the empty window white (its skipped groups need no telling apart) and
    // not; random ones, then ones of a few of the window's pixels or of its count of black
    // pixels, which some kernels map in a shorter form, and of five pixels, which they do
    // not. The bytes past what the portable kernels write must stay as they were.
    using convpipe::ip::BinToGrayBlocks;
    State s;
    std::mt19937 rng(99);
    const auto paths = row_paths();
    for (int32_t width : {1, 31, 33, 63, 65, 95, 97, 255, 289, 319, 353, 607, 1001, 4095})
        for (int trial = 0; trial < 16; ++trial) {
            const int32_t words = (width + 31) / 32, stride = words + 2;
            // Runs of 1 to 12 white words in all four rows between 1 to 3 others.
            std::vector<bool> white(size_t(words) + 1);
            bool on = trial % 2 == 0;
            for (int32_t w = 1, left = 0; w <= words; ++w, --left) {
                if (left == 0) on = !on, left = int(rng() % (on ? 12 : 3)) + 1;
                white[size_t(w)] = on;
            }
            std::vector<uint32_t> src(size_t(stride) * 4);
            for (int32_t r = 0; r < 4; ++r) {
                uint32_t* row = &src[size_t(r) * stride];
                row[0] = rng() & ~1u;
                row[stride - 1] = rng();
                for (int32_t w = 1; w <= words; ++w) {
                    const unsigned kind = rng() % 3;
                    row[w] = white[size_t(w)] || kind == 2 ? 0u : kind == 0 ? rng() : uint32_t(1) << (rng() % 32);
                }
                if (rng() % 2) row[0] |= 1u;
                if (width % 32) row[words] |= rng() & ~(~0u << (32 - width % 32));
            }
            std::vector<uint8_t> table;
            if (trial < 8) {
                table = random_table(rng);
                if (trial % 2) table[0] = 255;
            } else {
                const int pixels[] = {1, 4, 0, 5};  // counts of pixels; 0 for the count form
                const int n = pixels[(trial - 8) / 2];
                table = table_of(rng, n ? some_pixels(rng, n) : 0u, trial % 2 != 0);
            }
            const auto row = [&](int r) { return &src[size_t(r) * stride + 1]; };
            for (int type : {1, 2}) {
                BinToGrayContext* c = nullptr;
                ASSERT_EQ(ipBinToGrayCreate(s.st, type, 4 * stride, 4 * stride, width, table.data(), 3, 3, &c), 0);
                const size_t bytes = size_t(words) * 32 / size_t(type) + 64;
                std::vector<std::vector<uint8_t>> got;
                for (BinToGrayBlocks path : paths) {
                    std::vector<uint8_t> out(bytes, 0xA5);
                    if (type == 1) {
                        convpipe::ip::bin_to_gray_row1(c, row(0), row(1), row(2), out.data(), path);
                    } else {
                        convpipe::ip::bin_to_gray_row2(c, row(0), row(1), row(2), out.data(), false, path);
                        convpipe::ip::bin_to_gray_row2(c, row(1), row(2), row(3), out.data(), true, path);
                    }
                    got.push_back(out);
                }
                for (size_t i = 1; i < got.size(); ++i)
                    ASSERT_EQ(got[i], got[0]) << "type " << type << " width " << width << " trial " << trial;
                ipBinToGrayFree(s.st, &c);
            }
        }
}

// ---- Painting through two masks ----

TEST(PixrPaintMasked, EqualsNumpyOnRandomMasks) {
    State s;
    std::mt19937 rng(6);
    ModelBatch batch("bintogray_model.py");
    for (int32_t depth : {4, 8})
        for (int32_t w : {1, 7, 8, 9, 31, 33, 35, 37, 64, 101})
            for (bool two : {false, true}) {
                Pixr* a = make(s.st, w, 6, 1);
                Pixr* b = make(s.st, w, 6, 1);
                scatter(a, rng, 3);
                scatter(b, rng, 2);
                const int32_t l1 = static_cast<int32_t>(rng() % (depth == 4 ? 16 : 256));
                const int32_t l2 = two ? 1 + static_cast<int32_t>(rng() % (depth == 4 ? 15 : 255)) : 0;
                Pixr* dst = nullptr;
                ASSERT_EQ(two ? pixrPaintMaskedGray2(s.st, a, b, depth, l1, static_cast<uint8_t>(l2), &dst)
                              : pixrPaintMaskedGray(s.st, a, b, depth, l1, &dst),
                          0);
                const std::string name = "p" + std::to_string(depth) + "_" + std::to_string(w) + (two ? "b" : "a");
                testsupport::write_file(batch.dir() / (name + ".b"), pixels(body(b)));
                EXPECT_TRUE(subsample_test::tail_clear(body(dst), w, w)) << name;
                batch.add(name, "paint", std::to_string(depth) + " " + std::to_string(l1) + " " + std::to_string(l2),
                          body(a), pixels(body(dst)));
                pixrDestroy(s.st, &dst);
                pixrDestroy(s.st, &b);
                pixrDestroy(s.st, &a);
            }
    batch.judge();
}

TEST(PixrPaintMasked, PartCasesAndRefusals) {
    State s;
    Pixr* a = make(s.st, 35, 2, 1);
    Pixr* b = make(s.st, 35, 2, 1);
    rastertest::put(body(b), 3, 0, 1);
    Pixr* dst = nullptr;
    ASSERT_EQ(pixrPaintMaskedGray(s.st, a, b, 8, 128, &dst), 0);
    for (int32_t x = 0; x < 35; ++x) EXPECT_EQ(rastertest::get(body(dst), x, 0), x == 3 ? 128u : 255u) << x;
    // Nine words a row: the last holds three pixels and a zero byte.
    EXPECT_EQ(rastertest::row_words(body(dst), 0)[8 + 8], 0xFFFFFF00u);
    pixrDestroy(s.st, &dst);
    rastertest::put(body(a), 3, 0, 1);
    ASSERT_EQ(pixrPaintMaskedGray(s.st, a, b, 8, 128, &dst), 0);
    EXPECT_EQ(rastertest::get(body(dst), 3, 0), 0u);
    pixrDestroy(s.st, &dst);
    ASSERT_EQ(pixrPaintMaskedGray2(s.st, a, b, 8, 128, 77, &dst), 0);
    EXPECT_EQ(rastertest::get(body(dst), 3, 0), 77u);
    pixrDestroy(s.st, &dst);

    // Level 16 at depth 4 writes nothing; depth 2 is refused; masks of other sizes 113.
    EXPECT_EQ(pixrPaintMaskedGray(s.st, a, b, 4, 16, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(dst, nullptr);
    Pixr* mine = make(s.st, 35, 2, 4);
    rastertest::put(body(mine), 0, 0, 5);
    EXPECT_EQ(pixrPaintMaskedGray2(s.st, a, b, 4, 3, 16, &mine), IPS_BAD_PARAMETER);
    EXPECT_EQ(rastertest::get(body(mine), 0, 0), 5u);
    EXPECT_EQ(pixrPaintMaskedGray(s.st, a, b, 2, 1, &dst), IPS_BAD_DEPTH);
    Pixr* other = make(s.st, 36, 2, 1);
    EXPECT_EQ(pixrPaintMaskedGray(s.st, a, other, 8, 1, &dst), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(pixrPaintMaskedGray(s.st, a, b, 8, 1, nullptr), IPW_NULL_POINTER);
    // A reusable destination of another size is refused (the exact size is required).
    Pixr* wider = make(s.st, 40, 2, 8);
    EXPECT_EQ(pixrPaintMaskedGray(s.st, a, b, 8, 1, &wider), IPW_DIMENSIONS_DIFFER);
    EXPECT_NE(wider, nullptr);
    for (Pixr** p : {&wider, &other, &mine, &b, &a}) pixrDestroy(s.st, p);
}

TEST(PixrPaintMasked, ColourFormsBuildTheirColormaps) {
    State s;
    Pixr* a = make(s.st, 37, 3, 1);
    Pixr* b = make(s.st, 37, 3, 1);
    rastertest::put(body(a), 0, 0, 1);
    rastertest::put(body(b), 1, 0, 1);
    rastertest::put(body(a), 2, 0, 1);
    rastertest::put(body(b), 2, 0, 1);
    const uint8_t colour[4] = {200, 10, 20, 0};
    auto bytes = [](uint32_t e) {
        std::array<uint8_t, 4> v{};
        std::memcpy(v.data(), &e, 4);
        return v;
    };
    const std::array<uint8_t, 4> inverted{55, 245, 235, 255}, black{0, 0, 0, 0}, white{255, 255, 255, 255};
    Pixr* dst = nullptr;
    ASSERT_EQ(pixrPaintMaskedColor(s.st, a, b, 4, colour, 3, &dst), 0);
    const PixrColormap* map = body(dst).colormap;
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->count, 16);
    for (int i = 0; i < 16; ++i) {
        const std::array<uint8_t, 4> want = i == 0 ? black : i == 15 ? white : i == 3 ? std::array<uint8_t, 4>{200, 10, 20, 0} : inverted;
        EXPECT_EQ(bytes(map->entries[i]), want) << i;
    }
    EXPECT_EQ(rastertest::get(body(dst), 0, 0), 0u);
    EXPECT_EQ(rastertest::get(body(dst), 1, 0), 3u);
    EXPECT_EQ(rastertest::get(body(dst), 3, 0), 15u);
    // Reused: a colormap of the right size is rewritten in place.
    PixrColormap* held = body(dst).colormap;
    ASSERT_EQ(pixrPaintMaskedColor2(s.st, a, b, 4, colour, 5, 9, &dst), 0);
    EXPECT_EQ(body(dst).colormap, held);
    EXPECT_EQ(bytes(held->entries[5]), (std::array<uint8_t, 4>{200, 10, 20, 0}));
    EXPECT_EQ(bytes(held->entries[9]), (std::array<uint8_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(bytes(held->entries[3]), inverted);
    EXPECT_EQ(rastertest::get(body(dst), 2, 0), 9u);
    // The later write wins: index 2 over index 1, white over a colour at the last index.
    ASSERT_EQ(pixrPaintMaskedColor2(s.st, a, b, 4, colour, 15, 15, &dst), 0);
    EXPECT_EQ(bytes(held->entries[15]), (std::array<uint8_t, 4>{1, 1, 1, 1}));
    pixrDestroy(s.st, &dst);
    // A colormap of another size on the slot's raster is replaced by one of 256.
    ASSERT_EQ(pixrPaintMaskedColor(s.st, a, b, 8, colour, 3, &dst), 0);
    ASSERT_EQ(body(dst).colormap->count, 256);
    pixrDestroy(s.st, &dst);
    dst = make(s.st, 37, 3, 8);
    PixrColormap* small = nullptr;
    ASSERT_EQ(pixrCreateColormap(s.st, 4, &small), 0);
    ASSERT_EQ(pixrSetColormap(s.st, dst, small), 0);
    ASSERT_EQ(pixrPaintMaskedColor(s.st, a, b, 8, colour, 200, &dst), 0);
    EXPECT_EQ(body(dst).colormap->count, 256);
    EXPECT_EQ(bytes(body(dst).colormap->entries[200]), (std::array<uint8_t, 4>{200, 10, 20, 0}));
    // Indexes outside the map are refused before anything is written.
    EXPECT_EQ(pixrPaintMaskedColor(s.st, a, b, 4, colour, 16, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrPaintMaskedColor(s.st, a, b, 8, colour, 256, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrPaintMaskedColor(s.st, a, b, 8, colour, -1, &dst), IPS_BAD_PARAMETER);
    for (Pixr** p : {&dst, &b, &a}) pixrDestroy(s.st, p);
}

TEST(PixrPaintMasked, LeavesNothingBehindOnEveryAllocationFailure) {
    State outer;
    Pixr* b = make(outer.st, 40, 9, 1);
    const uint8_t colour[4] = {1, 2, 3, 4};
    rastertest::expect_clean_allocation_failures(
        20, [](IPWState* st) { return make(st, 40, 9, 1); },
        [&](IPWState* st, Pixr* a, Pixr** dst) { return pixrPaintMaskedColor2(st, a, b, 8, colour, 4, 7, dst); });
    pixrDestroy(outer.st, &b);
}

}  // namespace
