// The tiled appliers against a NumPy model of their per-pixel rules in float32: grids,
// pre-curves, alpha, the whole-row path, painting, chunking and layouts; their bands and
// spans; and the set-ups they refuse.
#include <cstring>
#include <random>

#include "qicurves.h"

using namespace qicurves;

namespace {

// The tests feed generated images through the grey and colour tile appliers and compare the bytes
// with those of a separate model, or with values worked out by hand. random_pixels and random_grid
// make the inputs from seeds, while grey_model and colour_model pack the same inputs into a
// question and return the answer's "out" block. An applier remembers how many rows it has been
// given, so consecutive chunks must be passed in order and each full pass over an image needs a
// new applier. The remaining tests check the band positions, the agreement of the pixel layouts
// and the refused set-ups.
struct ApplyDelete {
    void operator()(QiTileTRCApply* p) const noexcept { QiTileTRCApplyDelete(p); }
};
using Apply = std::unique_ptr<QiTileTRCApply, ApplyDelete>;
struct ColourApplyDelete {
    void operator()(QiTileColorTRCApply* p) const noexcept { QiTileColorTRCApplyDelete(p); }
};
using ColourApply = std::unique_ptr<QiTileColorTRCApply, ColourApplyDelete>;

class TileApplyTest : public Started {};

// The standard fixes the output of mt19937, so a seed gives the same bytes everywhere. Byte 700,
// for example, lies between 100 and 139, and larger sums wrap at 256.
std::vector<uint8_t> random_pixels(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(n);
    // Smooth with noise, so that neighbouring tiles see different levels.
    for (std::size_t i = 0; i < n; ++i) p[i] = uint8_t((i / 7 + rng() % 40) % 256);
    return p;
}

// Non-decreasing tile curves of n entries around the identity scaled to n.
Grid random_grid(uint32_t n, uint32_t sx, uint32_t sy, unsigned seed) {
    // Each tile gets its own power curve, with an exponent from 0.5 to 2.15. The ends are fixed, 0
    // to 0 and n - 1 to n - 1; n must be at least 2, as the input is divided by n - 1.
    Grid g(QiTileTRCNew(n, sx, sy));
    std::mt19937 rng(seed);
    for (std::size_t t = 0; t < std::size_t(sx) * sy; ++t) {
        const double gamma = 0.5 + (rng() % 100) / 60.0;
        for (uint32_t i = 0; i < n; ++i)
            g->values[t * n + i] = int32_t(std::floor((n - 1) * std::pow(double(i) / (n - 1), gamma)));
    }
    return g;
}

// Runs the grey applier over the pixels in chunks of the given rows (0: all at once).
std::vector<uint8_t> run_grey(QiTileTRCApply* a, std::vector<uint8_t> pix, uint32_t chunk, int channels) {
    // Rows are taken as interleaved and tightly packed, so this helper suits only appliers made
    // for the pixel layout.
    const std::size_t row_bytes = std::size_t(a->width) * channels;
    for (uint32_t y = 0; y < a->height;) {
        // The last chunk is cut to the rows that remain: 800 rows in sevens end with a chunk of 2.
        const uint32_t n = chunk == 0 ? a->height : std::min(chunk, a->height - y);
        // Input and output are the same rows, so this also exercises working in place. The pixels
        // came in by value, which leaves the caller's copy unchanged for the next pass.
        uint8_t* p = pix.data() + y * row_bytes;
        EXPECT_EQ(QiTileTRCApplyToByteChunk(a, n, p, p), 0);
        y += n;
    }
    return pix;
}

std::vector<uint8_t> grey_model(const std::vector<uint8_t>& pix, uint32_t w, uint32_t h, int channels,
                                const QiTileTRC* grid, float alpha, const QiColorTRC* pre, int flags) {
    optest::Case q = qitest::question("grey", {{"w", std::to_string(w)}, {"h", std::to_string(h)},
                                               {"ch", std::to_string(channels)}, {"alpha", number(double(alpha))},
                                               {"flags", std::to_string(flags)}});
    q.put("in", pix);
    // Without a grid the model is told of one tile with 256 entries and gets no "grid" block,
    // which is how it can tell the two cases apart.
    uint32_t n = 256, sx = 1, sy = 1;
    if (grid != nullptr) {
        n = grid->size, sx = grid->stripsX, sy = grid->stripsY;
        q.put("grid", ints_of(grid->values, std::size_t(n) * sx * sy));
    }
    q.set("n", long(n));
    q.set("sx", long(sx));
    q.set("sy", long(sy));
    if (pre != nullptr) {
        std::vector<int32_t> v;
        // The three pre-curves are laid end to end, 256 entries each, so pre must hold three
        // curves of at least that size.
        for (int c = 0; c < 3; ++c) v.insert(v.end(), pre->trcs[c]->values, pre->trcs[c]->values + 256);
        q.put("pre", ints_of(v.data(), v.size()));
    }
    return qitest::block(model(q), "out");
}

// Returns SIZE_MAX when the buffers are equal. If one is merely a prefix of the other, the result
// is the shorter length, so a missing tail counts as a difference.
std::size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? SIZE_MAX : std::min(a.size(), b.size());
}

// Zero for sx means no grid at all, and flags is written into the applier after it has been made.
struct GreyCase {
    uint32_t w, h, sx, sy, n;
    int channels;
    float alpha;
    bool pre;
    int flags;
};

class GreyApplyTest : public Started, public ::testing::WithParamInterface<GreyCase> {};

TEST_P(GreyApplyTest, EqualsTheModelInEveryChunking) {
    const GreyCase& c = GetParam();
    // A null grid is a valid set-up: only the pre-curves then act on the pixels.
    Grid grid = c.sx == 0 ? nullptr : random_grid(c.n, c.sx, c.sy, c.w + c.h);
    ColorTRC pre;
    if (c.pre) {
        pre.reset(QiColorTRCNew(256, 3));
        // The curves differ by channel, so swapped channels would show: level 200 becomes 155, 205
        // and 255. The cap at 255 keeps the entries in the range the applier accepts.
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 256; ++i) pre->trcs[ch]->values[i] = std::min(255, i * (ch + 3) / 4 + 5);
    }
    const int mode = c.channels == 1 ? QI_COLORSPACE_GRAY : QI_COLORSPACE_RGB;
    const auto pix = random_pixels(std::size_t(c.w) * c.h * c.channels, c.w);
    const auto expected = grey_model(pix, c.w, c.h, c.channels, grid.get(), c.alpha, pre.get(), c.flags);
    // The expected bytes are computed once, since the way the rows are divided must not change the
    // result. Chunks of 7 rows straddle band boundaries, and chunks of one row make the applier
    // resume at each row.
    for (uint32_t chunk : {0u, 1u, 7u}) {
        Apply a(QiTileTRCApplyNew(grid.get(), c.alpha, pre.get(), c.w, c.h, QI_LAYOUT_PIXEL, mode));
        ASSERT_TRUE(a);
        a->flags = uint32_t(c.flags);
        const auto got = run_grey(a.get(), pix, chunk, c.channels);
        const std::size_t at = first_difference(got, expected);
        // The streamed text is evaluated only when the assertion fails; on success at is SIZE_MAX
        // and would index far outside both buffers.
        ASSERT_EQ(at, SIZE_MAX) << "chunks of " << chunk << ", byte " << at << ": " << int(got[at]) << " vs "
                                << int(expected[at]);
    }
}

// The sizes include ones the tile counts don't divide, such as 810 rows in 4 tiles or 301 columns
// in 8. The cases also cover longer curves, single-tile grids and, in the last one, pre-curves
// without a grid.
INSTANTIATE_TEST_SUITE_P(
    Cases, GreyApplyTest,
    ::testing::Values(GreyCase{1000, 800, 4, 4, 256, 3, 0.3f, true, 0}, GreyCase{1000, 810, 4, 4, 256, 3, 0.0f, false, 0},
                      GreyCase{301, 203, 8, 8, 1024, 1, 0.5f, false, 0}, GreyCase{256, 160, 3, 2, 512, 3, 1.0f, false, 0},
                      GreyCase{120, 90, 3, 3, 256, 3, 0.5f, false, 1}, GreyCase{97, 61, 4, 1, 256, 1, 0.0f, false, 1},
                      GreyCase{50, 40, 1, 1, 256, 3, 0.5f, true, 0}, GreyCase{50, 40, 1, 1, 1024, 1, 0.5f, false, 0},
                      GreyCase{50, 40, 0, 0, 256, 3, 0.5f, true, 0}));

TEST_F(TileApplyTest, BandsAndSpans) {
    Grid g = random_grid(256, 4, 4, 1);
    Apply a(QiTileTRCApplyNew(g.get(), 0.5f, nullptr, 1000, 800, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB));
    EXPECT_EQ(a->tileWidth, 250u);
    EXPECT_EQ(a->tileHeight, 200u);
    // The outer bands are half a tile wide, 250 / 2 = 125 pixels on either side.
    EXPECT_EQ(a->leftWidth, 125u);
    EXPECT_EQ(a->rightWidth, 125u);
    EXPECT_EQ(a->scale, 1u);
    EXPECT_EQ(a->groups, 63u);
    // Holds 200 rows, the largest chunk passed below; the contents don't matter here.
    std::vector<uint8_t> rows(1000 * 3 * 200);
    std::vector<uint32_t> boundaries;
    // The chunks match the bands: half a tile of 100 rows, three whole tiles of 200, and another
    // half. The boundary is read before each chunk and so names the row where the current band
    // ends.
    for (uint32_t n : {100u, 200u, 200u, 200u, 100u}) {
        boundaries.push_back(a->boundary);
        ASSERT_EQ(QiTileTRCApplyToByteChunk(a.get(), n, rows.data(), rows.data()), 0);
    }
    EXPECT_EQ(boundaries, (std::vector<uint32_t>{100, 300, 500, 700, 800}));
    EXPECT_EQ(a->band, 5u);
    // All 800 rows are used up, so even one more is refused.
    EXPECT_EQ(QiTileTRCApplyToByteChunk(a.get(), 1, rows.data(), rows.data()), QI_ERR_INVALID_ARGUMENT);
    Apply b(QiTileTRCApplyNew(g.get(), 0.5f, nullptr, 1000, 810, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB));
    EXPECT_EQ(b->tileHeight, 202u);
    // 810 / 4 is cut to 202, and three whole bands take 606 rows. The 204 left over are shared by
    // the two outer bands, 102 each.
    EXPECT_EQ(b->boundary, 102u);
}

// The identity grid maps every pixel to itself; a uniform grid maps it through its curve;
// alpha 0 shifts channels by the luminance change, alpha 1 scales them. Colour pixels index
// the curves by their truncated luminance, so there the change is within a level.
TEST_F(TileApplyTest, IdentityUniformAndAlpha) {
    const uint32_t w = 200, h = 120;
    Grid id(QiTileTRCNew(256, 4, 3)), shift(QiTileTRCNew(256, 4, 3)), twice(QiTileTRCNew(256, 4, 3));
    // The shifted curve runs up to 275 and the doubled one up to 510, so the output has to be
    // capped at 255.
    for (int t = 0; t < 12; ++t)
        for (int i = 0; i < 256; ++i) {
            id->values[t * 256 + i] = i;
            shift->values[t * 256 + i] = i + 20;
            twice->values[t * 256 + i] = 2 * i;
        }
    const auto grey = random_pixels(std::size_t(w) * h, 4);
    Apply gi(QiTileTRCApplyNew(id.get(), 0.5f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_GRAY));
    // A grey pixel is its own curve index, so the identity grid must return the exact bytes, with
    // no tolerance.
    EXPECT_EQ(run_grey(gi.get(), grey, 13, 1), grey);
    Apply gs(QiTileTRCApplyNew(shift.get(), 0.5f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_GRAY));
    const auto mapped = run_grey(gs.get(), grey, 5, 1);
    for (std::size_t i = 0; i < grey.size(); ++i) ASSERT_EQ(mapped[i], std::min(255, grey[i] + 20));

    const auto pix = random_pixels(std::size_t(w) * h * 3, 9);
    // (A multiplicative share scales by floor(Y) / Y, far from 1 on dark pixels.)
    Apply a(QiTileTRCApplyNew(id.get(), 0.0f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB));
    const auto same = run_grey(a.get(), pix, 13, 3);
    for (std::size_t i = 0; i < pix.size(); ++i) ASSERT_NEAR(same[i], pix[i], 1) << i;
    Apply s(QiTileTRCApplyNew(shift.get(), 0.0f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB));
    const auto shifted = run_grey(s.get(), pix, 0, 3);
    Apply d(QiTileTRCApplyNew(twice.get(), 1.0f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB));
    const auto doubled = run_grey(d.get(), pix, 0, 3);
    for (std::size_t i = 0; i < pix.size(); ++i) {
        // With alpha 0 each channel moves by the same amount, here 20, less the fraction lost in
        // truncating the luminance; hence the tolerance of one level.
        ASSERT_NEAR(shifted[i], std::min(255, pix[i] + 20), 1) << i;
        // Twice the truncated luminance over the luminance: a gain of at most 2.
        ASSERT_LE(doubled[i], std::min(255, 2 * pix[i] + 1)) << i;
    }
}

TEST_F(TileApplyTest, WholeRowPathScalesByTheCurve) {
    Grid g(QiTileTRCNew(256, 1, 1));
    for (int i = 0; i < 256; ++i) g->values[i] = i;
    // One raised entry in an identity curve makes the gain easy to read: index 100 gives 150 / 100
    // = 1.5.
    g->values[100] = 150;
    Apply a(QiTileTRCApplyNew(g.get(), 0.5f, nullptr, 2, 1, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB));
    // Luminance index 100 from (100, 100, 100) or thereabouts, and one whose red clips.
    std::vector<uint8_t> pix = {101, 100, 101, 240, 60, 40};
    // The sum is 4.56 + 35.22 + 71.76 = 111.54, and the cast cuts it to index 111.
    const uint32_t l2 = uint32_t(0.114f * 40.0f + 0.587f * 60.0f + 0.299f * 240.0f);
    ASSERT_EQ(l2, 111u);
    // This entry is changed after the applier was made, and the expected bytes depend on it, so
    // the applier must read the grid's curve when rows are applied.
    g->values[111] = 150;
    const auto out = run_grey(a.get(), pix, 0, 3);
    const uint32_t l1 = uint32_t(0.114f * 101.0f + 0.587f * 100.0f + 0.299f * 101.0f);
    ASSERT_EQ(l1, 100u);
    // The first pixel is scaled by 1.5: 151.5 is cut to 151, and 100 gives 150. The second is
    // scaled by 150 / 111, so 240 passes 255 and is capped, 60 gives 81 and 40 gives 54. Alpha 0.5
    // plays no part: a mixed-in shift of 39 would give other values.
    EXPECT_EQ(out, (std::vector<uint8_t>{151, 150, 151, 255, 81, 54}));
}

TEST_F(TileApplyTest, LayoutsAgree) {
    const uint32_t w = 64, h = 48;
    Grid g = random_grid(256, 4, 3, 3);
    const auto pix = random_pixels(std::size_t(w) * h * 3, 2);
    Apply a(QiTileTRCApplyNew(g.get(), 0.6f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB));
    const auto interleaved = run_grey(a.get(), pix, 0, 3);
    // Planar in one buffer, and in three.
    std::vector<uint8_t> planar(pix.size());
    // Channel c of pixel i moves to plane c, which starts at byte c * w * h.
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
        for (int c = 0; c < 3; ++c) planar[c * w * h + i] = pix[i * 3 + c];
    Apply b(QiTileTRCApplyNew(g.get(), 0.6f, nullptr, w, h, QI_LAYOUT_PLANAR, QI_COLORSPACE_RGB));
    std::vector<uint8_t> out(pix.size());
    // Writes to a separate buffer, because the planar input is needed unchanged for the
    // three-plane run below.
    ASSERT_EQ(QiTileTRCApplyToByteChunk(b.get(), h, planar.data(), out.data()), 0);
    Apply c(QiTileTRCApplyNew(g.get(), 0.6f, nullptr, w, h, QI_LAYOUT_PLANES, QI_COLORSPACE_RGB));
    std::vector<uint8_t> out3(pix.size());
    const std::size_t plane = std::size_t(w) * h;
    // The three pointers address the same planes as the single buffer did, so the two outputs can
    // be compared byte for byte.
    ASSERT_EQ(QiTileTRCApplyToByteChunkNonInterlaced(c.get(), h, planar.data(), planar.data() + plane,
                                                     planar.data() + 2 * plane, out3.data(), out3.data() + plane,
                                                     out3.data() + 2 * plane),
              0);
    EXPECT_EQ(out3, out);
    for (std::size_t i = 0; i < plane; ++i)
        for (int cc = 0; cc < 3; ++cc) ASSERT_EQ(out[cc * plane + i], interleaved[i * 3 + cc]);
}

TEST_F(TileApplyTest, SetUpsRefused) {
    Grid g = random_grid(256, 4, 4, 1);
    QiTileTRCApply a;
    // Seven columns in 4 tiles give a tile width of 1, which is too narrow, and in the next check
    // three rows in 4 tiles give a height of 0.
    EXPECT_EQ(QiTileTRCApplyInit(&a, g.get(), 0.5f, nullptr, 7, 100, 0, 0), QI_ERR_INVALID_ARGUMENT);  // tw 1
    EXPECT_EQ(QiTileTRCApplyInit(&a, g.get(), 0.5f, nullptr, 100, 3, 0, 0), QI_ERR_INVALID_ARGUMENT);  // th 0
    // Curves of 128 entries are too short for 256 pixel levels, even though the tiles themselves
    // fit the image.
    Grid small = random_grid(128, 2, 2, 1);
    EXPECT_EQ(QiTileTRCApplyInit(&a, small.get(), 0.5f, nullptr, 100, 100, 0, 0), QI_ERR_INVALID_ARGUMENT);
    Grid zero(QiTileTRCNew(256, 0, 2));
    EXPECT_EQ(QiTileTRCApplyInit(&a, zero.get(), 0.5f, nullptr, 100, 100, 0, 0), QI_ERR_INVALID_ARGUMENT);
    ColorTRC pre(QiColorTRCNew(256, 3));
    QiColorTRCSetIdentity(pre.get());
    // A single entry one above the largest byte, in the middle curve, is enough to have the whole
    // set refused.
    pre->trcs[1]->values[9] = 256;
    EXPECT_EQ(QiTileTRCApplyInit(&a, g.get(), 0.5f, pre.get(), 100, 100, 0, 0), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiTileTRCApplyNew(g.get(), 0.5f, pre.get(), 100, 100, 0, 0), nullptr);
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_CREATE_OBJECT);
    // Looks for a part of the text only, because the message can stand in a chain with others.
    EXPECT_NE(std::string(QiErrorGetLastErrorMessage()).find("Cannot create object \"TileTRCApplyNew\""),
              std::string::npos);
    ColourGrid cg(QiTileColorTRCNew(256, 8, 8));
    QiTileColorTRCApply ca;
    // Three columns can't be divided among 8 tiles.
    EXPECT_EQ(QiTileColorTRCApplyInit(&ca, cg.get(), 3, 100, 0), QI_ERR_INVALID_ARGUMENT);
    ColourGrid cs(QiTileColorTRCNew(16, 2, 2));
    EXPECT_EQ(QiTileColorTRCApplyInit(&ca, cs.get(), 100, 100, 0), QI_ERR_INVALID_ARGUMENT);
    // Making an applier without a grid succeeds here, unlike the cases above; the refusal comes
    // only when rows are applied.
    ColourApply unset(QiTileColorTRCApplyNew(nullptr, 10, 10, 0));
    ASSERT_TRUE(unset);
    uint8_t px[3] = {};
    EXPECT_EQ(QiTileColorTRCApplyToByteChunk(unset.get(), 1, px, px), QI_ERR_INVALID_ARGUMENT);
}

// ---- The colour applier ----

std::vector<uint8_t> colour_model(const std::vector<uint8_t>& pix, uint32_t w, uint32_t h,
                                  const QiTileColorTRC& g, int flags) {
    // Length of one channel's array. The model receives red, green and blue one after the other,
    // so it can find each channel by this length.
    const std::size_t n = std::size_t(g.size) * g.stripsX * g.stripsY;
    std::vector<int32_t> v(g.red, g.red + n);
    v.insert(v.end(), g.green, g.green + n);
    v.insert(v.end(), g.blue, g.blue + n);
    optest::Case q = qitest::question("colour", {{"w", std::to_string(w)}, {"h", std::to_string(h)},
                                                 {"n", std::to_string(g.size)}, {"sx", std::to_string(g.stripsX)},
                                                 {"sy", std::to_string(g.stripsY)}, {"flags", std::to_string(flags)}});
    q.put("in", pix);
    q.put("grid", ints_of(v.data(), v.size()));
    return qitest::block(model(q), "out");
}

struct ColourCase {
    uint32_t w, h, sx, sy;
    int flags;
};

class ColourApplyTest : public Started, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourApplyTest, EqualsTheModelInEveryChunking) {
    const ColourCase& c = GetParam();
    ColourGrid g(QiTileColorTRCNew(256, c.sx, c.sy));
    std::mt19937 rng(c.w);
    int32_t* arrays[3] = {g->red, g->green, g->blue};
    for (int32_t* a : arrays)
        for (std::size_t t = 0; t < std::size_t(c.sx) * c.sy; ++t) {
            const double gamma = 0.5 + (rng() % 100) / 60.0;
            // The added 0 to 2 makes the curves slightly uneven and lifts the last entry to as
            // much as 257, so the capping is tested too.
            for (int i = 0; i < 256; ++i) a[t * 256 + i] = int32_t(255 * std::pow(i / 255.0, gamma) + (rng() % 3));
        }
    const auto pix = random_pixels(std::size_t(c.w) * c.h * 3, c.h);
    const auto expected = colour_model(pix, c.w, c.h, *g, c.flags);
    for (uint32_t chunk : {0u, 1u, 7u}) {
        // A new applier is needed for each chunk size, since the previous one has already reached
        // the last row.
        ColourApply a(QiTileColorTRCApplyNew(g.get(), c.w, c.h, QI_LAYOUT_PIXEL));
        ASSERT_TRUE(a);
        a->flags = uint32_t(c.flags);
        auto got = pix;
        for (uint32_t y = 0; y < c.h;) {
            const uint32_t n = chunk == 0 ? c.h : std::min(chunk, c.h - y);
            // Three bytes per pixel, worked in place on a fresh copy of the input; the row offset
            // must follow the applier's own row count.
            ASSERT_EQ(QiTileColorTRCApplyToByteChunk(a.get(), n, got.data() + y * c.w * 3, got.data() + y * c.w * 3), 0);
            y += n;
        }
        const std::size_t at = first_difference(got, expected);
        ASSERT_EQ(at, SIZE_MAX) << "chunks of " << chunk << ", byte " << at;
    }
}

// Twenty columns in 8 tiles make very narrow tiles, 157 by 113 is divided evenly by neither 5 nor
// 4, and the last case has a single tile.
INSTANTIATE_TEST_SUITE_P(Cases, ColourApplyTest,
                         ::testing::Values(ColourCase{100, 60, 8, 4, 0}, ColourCase{20, 30, 8, 3, 0},
                                           ColourCase{157, 113, 5, 4, 0}, ColourCase{90, 70, 3, 3, 1},
                                           ColourCase{64, 64, 1, 1, 0}));

TEST_F(TileApplyTest, ColourApplierOnAHundredPixelsInEightTiles) {
    ColourGrid g(QiTileColorTRCNew(256, 8, 2));
    // All 16 tiles hold the same inverted curve, level v to 255 - v, so blending between tiles
    // can't alter the expected value.
    for (std::size_t i = 0; i < 16 * 256; ++i) g->red[i] = g->green[i] = g->blue[i] = int32_t(255 - i % 256);
    ColourApply a(QiTileColorTRCApplyNew(g.get(), 100, 20, QI_LAYOUT_PIXEL));
    // Eight tiles of 13 would span 104 pixels, four more than the row has, so the last columns are
    // where an overrun would appear.
    EXPECT_EQ(a->tileWidth, 13u);
    EXPECT_EQ(a->boundary, 6u);
    // One pixel more in the buffer, which must stay as it was.
    std::vector<uint8_t> row(100 * 3 * 20 + 3, 7);
    ASSERT_EQ(QiTileColorTRCApplyToByteChunk(a.get(), 20, row.data(), row.data()), 0);
    // First channel of the last pixel in the last row: 7 becomes 255 - 7 = 248, so the whole width
    // was processed.
    EXPECT_EQ(row[100 * 3 * 19 + 99 * 3], 248);
    EXPECT_EQ(row[100 * 3 * 20], 7);
}

}  // namespace
