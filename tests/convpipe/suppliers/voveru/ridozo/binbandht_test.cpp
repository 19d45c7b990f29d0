// The banded binarizer with halftone separation: text-only pages equal a NumPy model of
// the strip thresholds, the bands diffuse as the whole page would (a NumPy Floyd model),
// photographs of real scans come out diffused, and the band sizes past the old tables.
#include "pixr_binarize_bands.h"

#include "binband_walk.h"
#include "ipw_state.h"
#include "pixr_rasterop.h"
#include "pixr_resconv.h"
#include "raster_pixels.h"
#include "ridozo/binarize_steps.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using Bytes = std::vector<unsigned char>;

// The start of a shell command; callers append the mode word (strips, floyd or grey) and its
// arguments.
const std::string model() {
    return testsupport::python() + " " +
           (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/binband_model.py").string();
}

// Every grey level maps to itself, so the results depend on thresholding and diffusion alone. The
// last of the 256 entries is 255, the largest value the type holds.
std::vector<uint8_t> identity_tone() {
    std::vector<uint8_t> t(256);
    std::iota(t.begin(), t.end(), uint8_t{0});
    return t;
}

// Sparse words of dark strokes on a light, slightly shaded background.
Bytes text_page(int32_t w, int32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The background stays between about 181 and 237, well clear of the strokes at 30 to
            // 59.
            int v = 200 + (x * 30) / w - (y * 20) / h + static_cast<int>(rng() % 9);
            // Words fill 80 of every 120 columns and 30 of every 60 rows. Within them a stroke is
            // 2 pixels wide in every 8 and covers the first 18 rows of the line.
            const bool word = (x / 40) % 3 != 2 && (y / 30) % 2 == 0;
            if (word && (x % 8) < 2 && (y % 30) < 18) v = 30 + static_cast<int>(rng() % 30);
            px[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    return px;
}

Pixr* band_of(IPWState* st, Pixr* page, int32_t y, int32_t n) {
    const PixrBody& b = page->u.body;
    Pixr* r = nullptr;
    // The depth is the page's own, so this helper also cuts the 4-bit pages of the scaling test.
    EXPECT_EQ(pixrCreateSimpleClearFrame(st, b.width, n, b.depth, b.xResolution, b.yResolution, 32, &r), 0);
    EXPECT_EQ(pixrRasterOp(st, 0, y, page, RASTEROP_SRC, 0, 0, b.width, n, r), 0);
    return r;
}

TEST(PixrHalftoneBands, StripThresholdSmoothing) {
    struct Case { int depth; std::vector<intptr_t> in, want; };
    // A value of -1 marks a strip without a threshold. If no strip has one, all take the middle of
    // the range, 128 at 8 bits and 8 at 4 bits. Means are cut to whole numbers: in the last row 3
    // + 4 + 3 + 4 = 14 over 4 gives 3, and the lone 9 takes it over.
    const std::vector<Case> cases = {
        {8, {50}, {50}},
        {8, {-1}, {128}},
        {4, {-1}, {8}},
        // Five within the tolerance take their mean.
        {8, {100, 104, 110, 96, 100}, {102, 102, 102, 102, 102}},
        // Three within it become undefined and take their neighbour.
        {8, {100, 104, 110}, {110, 110, 110}},
        // A short run between two groups: its first half from the left, the rest from the right.
        {8, {50, 50, 50, 50, 200, 202, 204, 60, 60, 60, 60}, {50, 50, 50, 50, 50, 60, 60, 60, 60, 60, 60}},
        // An undefined run at the end takes the last defined value.
        {8, {80, 80, 80, 80, 10}, {80, 80, 80, 80, 80}},
        {4, {3, 4, 3, 4, 9}, {3, 3, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        // The smoothing works in place, so it gets a copy and the input remains for the failure
        // message.
        std::vector<intptr_t> t = c.in;
        convpipe::ip::binarize::smooth_strips(t.data(), intptr_t(t.size()), c.depth);
        EXPECT_EQ(t, c.want) << "first " << c.in[0] << " of " << c.in.size();
    }
}

// What the model needs to know about one band. A band too short to be reduced keeps an empty
// reduction and a size of 0 x 0.
struct Band {
    int32_t rows;
    Bytes grey, reduced;
    int32_t rw, rh;
};

// Feeds the page through the band calls in bands of `rows`, keeping each band's pixels
// and its analysis reduction for the model.
IPErrorCode feed(IPWState* st, Pixr* page, int32_t rows, int32_t selector, int32_t flags[3], Pixr** out,
                 std::vector<Band>* bands) {
    const PixrBody& b = page->u.body;
    const auto tone = identity_tone();
    HalftoneBandState* s = nullptr;
    IPErrorCode rc = pixrHalftoneBandsBegin(st, b.width, b.height, b.depth, b.xResolution, selector, tone.data(),
                                            flags[0], flags[1], flags[2], out, &s);
    // Without a state there is nothing to feed or to end.
    if (rc) return rc;
    // Adding one half before the shift rounds the 16.16 resolution to the nearest whole number.
    const int32_t dpi = (b.xResolution + 0x8000) >> 16;
    for (int32_t y = 0; y < b.height && !rc; y += rows) {
        Pixr* band = band_of(st, page, y, std::min(rows, b.height - y));
        // The model's data are taken before the band call, so they show the band as it was given.
        // Callers that don't need them pass null.
        if (bands) {
            Band k{band->u.body.height, rastertest::pixels(band->u.body), {}, 0, 0};
            Pixr* half = nullptr;
            Pixr* quarter = nullptr;
            // The analysis works on a quarter of the rows from 300 dpi up and on half of them
            // below, and needs at least two reduced rows. The 200-row page at 300 dpi ends in a
            // band of 8 rows, and 8 / 4 = 2 just suffices.
            if (k.rows / (dpi >= 300 ? 4 : 2) >= 2) {
                EXPECT_EQ(pixrConvertResolution(st, band, 2, 1, &half), 0);
                // The quarter is made from the half, so it is an average of averages with the
                // rounding of both steps; the model must be given the same values.
                if (dpi >= 300) { EXPECT_EQ(pixrConvertResolution(st, half, 2, 1, &quarter), 0); }
                Pixr* r = quarter ? quarter : half;
                k.reduced = rastertest::pixels(r->u.body);
                k.rw = r->u.body.width;
                k.rh = r->u.body.height;
            }
            pixrDestroy(st, &half);
            pixrDestroy(st, &quarter);
            bands->push_back(std::move(k));
        }
        rc = pixrHalftoneBand(st, s, band);
        pixrDestroy(st, &band);
    }
    // Called after a failed band too, to release the state; the first error is still the one
    // returned.
    const IPErrorCode erc = pixrHalftoneBandsEnd(st, &s);
    EXPECT_EQ(s, nullptr);
    return rc ? rc : erc;
}

TEST(PixrHalftoneBands, TextOnlyPagesEqualTheStripModel) {
    State s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest");
    struct Case { const char* name; int32_t w, h, dpi, rows; };
    std::vector<std::pair<std::string, Bytes>> got;
    // The cases cover both reductions, by 4 at 300 dpi and by 2 at 150 and 200, a page of only 40
    // columns, and one of 9000 columns in a single band. Most end in a shorter band, such as 100
    // and 80 rows for p200.
    for (const Case& c : {Case{"p300", 640, 200, 300, 64}, Case{"p150", 352, 150, 150, 64},
                          Case{"p200", 512, 180, 200, 100}, Case{"narrow", 40, 90, 300, 64},
                          Case{"wide", 9000, 64, 300, 64}}) {
        SCOPED_TRACE(c.name);
        Pixr* page = rastertest::make_raster(s.st, c.w, c.h, 8, text_page(c.w, c.h, unsigned(c.w)), c.dpi);
        // The first flag keeps halftone separation on, so pages of plain text should be
        // thresholded by strips and not diffused.
        int32_t flags[3] = {1, 1, 0};
        Pixr* out = nullptr;
        std::vector<Band> bands;
        ASSERT_EQ(feed(s.st, page, c.rows, 0, flags, &out, &bands), 0);
        manifest << c.name << ' ' << c.w << ' ' << c.h << " 8 " << c.dpi << '\n';
        for (std::size_t k = 0; k < bands.size(); ++k) {
            // One line for each band, in page order. The index k links it to the files with the
            // grey pixels and the reduction.
            manifest << "band " << c.name << ' ' << bands[k].rows << ' ' << bands[k].rw << ' ' << bands[k].rh << '\n';
            testsupport::write_file(dir / (std::string(c.name) + ".band" + std::to_string(k)), bands[k].grey);
            testsupport::write_file(dir / (std::string(c.name) + ".red" + std::to_string(k)), bands[k].reduced);
        }
        // Results are kept until every page is written, because the model runs once over the whole
        // manifest.
        got.emplace_back(c.name, rastertest::pixels(out->u.body));
        const long black = std::count(got.back().second.begin(), got.back().second.end(), 1);
        EXPECT_GT(black, 0);
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &page);
    }
    manifest.close();
    // Fatal on failure, since the expected files read below come from this run.
    ASSERT_EQ(testsupport::run(model() + " strips " + dir.path().string()), 0);
    for (const auto& [name, bits] : got) EXPECT_EQ(bits, testsupport::read_file(dir / (name + ".exp"))) << name;
}

// Without the halftone flag a page with no strokes is diffused everywhere: banded, it must
// equal one diffusion of the whole page (each band's last row reads the next band's first).
TEST(PixrHalftoneBands, BandsDiffuseAsTheWholePage) {
    State s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest");
    const int32_t w = 150, h = 200;
    // A smooth slope from 140 in the top left to 209 in the bottom right (348 * 70 / 350 = 69),
    // with no edge that could pass for text.
    Bytes px(static_cast<std::size_t>(w * h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) px[static_cast<std::size_t>(y * w + x)] = static_cast<unsigned char>(140 + (x + y) * 70 / (w + h));
    Pixr* page = rastertest::make_raster(s.st, w, h, 8, px, 300);
    std::vector<std::pair<std::string, Bytes>> got;
    // 64 leaves a last band of 8 rows, 37 leaves one of 15 and puts the seams on odd rows, and 200
    // is the whole page at once. All three must give the same bits, so no error carried over a
    // seam may be lost.
    for (int32_t rows : {64, 37, 200}) {
        int32_t flags[3] = {0, 1, 0};
        Pixr* out = nullptr;
        ASSERT_EQ(feed(s.st, page, rows, 0, flags, &out, nullptr), 0);
        got.emplace_back("rows" + std::to_string(rows), rastertest::pixels(out->u.body));
        pixrDestroy(s.st, &out);
    }
    Pixr* whole = nullptr;
    const auto tone = identity_tone();
    // The whole-page call takes the same table and flags and is held to the same expected image,
    // as a fourth result.
    ASSERT_EQ(pixrBinarizeHalftone(s.st, page, 0, tone.data(), 0, 1, 0, &whole), 0);
    got.emplace_back("driver", rastertest::pixels(whole->u.body));
    pixrDestroy(s.st, &whole);
    // The name here selects page.src as the input and page.exp as the output.
    manifest << "page " << w << ' ' << h << '\n';
    manifest.close();
    testsupport::write_file(dir / "page.src", px);
    ASSERT_EQ(testsupport::run(model() + " floyd " + dir.path().string()), 0);
    const Bytes want = testsupport::read_file(dir / "page.exp");
    for (const auto& [name, bits] : got) EXPECT_EQ(bits, want) << name;
    pixrDestroy(s.st, &page);
}

// Bands of 65 to 384 rows at three halves and double, 4- and 8-bit, cover the output.
TEST(PixrHalftoneBands, ScaledBandsCoverTheOutput) {
    State s;
    for (int32_t depth : {8, 4})
        for (int32_t selector : {1, 2})
            for (int32_t rows : {65, 100, 384}) {
                SCOPED_TRACE(::testing::Message() << "depth " << depth << " selector " << selector << " rows " << rows);
                const int32_t w = 130, h = 400;
                Bytes px = text_page(w, h, 3);
                // Dropping the low four bits brings the samples to the range 0 to 15: a background
                // of 237 becomes 14 and a stroke of 45 becomes 2.
                if (depth == 4)
                    for (auto& v : px) v = static_cast<unsigned char>(v >> 4);
                Pixr* page = rastertest::make_raster(s.st, w, h, depth, px, 200);
                int32_t flags[3] = {1, 1, 1};
                Pixr* out = nullptr;
                const auto tone = identity_tone();
                std::vector<uint8_t> tone4(16);
                // The table has one entry for each sample value. A step of 17 spreads 16 levels
                // over the full range, as 15 * 17 = 255.
                for (int i = 0; i < 16; ++i) tone4[i] = static_cast<uint8_t>(i * 17);
                HalftoneBandState* st = nullptr;
                // Called directly and not through feed, because the row count has to be read while
                // the state is still alive.
                ASSERT_EQ(pixrHalftoneBandsBegin(s.st, w, h, depth, 200 << 16, selector,
                                                 depth == 4 ? tone4.data() : tone.data(), flags[0], flags[1], flags[2],
                                                 &out, &st),
                          0);
                // The 400 rows end in bands of 10, 100 and 16 rows. 384 is the tallest band
                // accepted; the refusal test below shows 385 turned away.
                for (int32_t y = 0; y < h; y += rows) {
                    Pixr* band = band_of(s.st, page, y, std::min(rows, h - y));
                    ASSERT_EQ(pixrHalftoneBand(s.st, st, band), 0);
                    pixrDestroy(s.st, &band);
                }
                int32_t received = 0;
                // Asked before the end call, which destroys the state. The count is in output
                // rows, not in page rows.
                EXPECT_EQ(pixrHalftoneBandsRowsReceived(s.st, st, &received), 0);
                ASSERT_EQ(pixrHalftoneBandsEnd(s.st, &st), 0);
                const int32_t oh = selector == 1 ? h * 3 / 2 : h * 2;
                // At three halves an odd band loses its half row.
                int32_t sum = 0;
                // Each band is rounded down by itself. At three halves six bands of 65 give 97
                // rows each and the last 10 give 15, so 597 rows arrive although the output is 600
                // high. At double nothing is lost.
                for (int32_t y = 0; y < h; y += rows) sum += std::min(rows, h - y) * (selector == 1 ? 3 : 4) / 2;
                EXPECT_EQ(received, sum);
                EXPECT_EQ(out->u.body.width, selector == 1 ? w * 3 / 2 : w * 2);
                EXPECT_EQ(out->u.body.height, oh);
                const Bytes got = rastertest::pixels(out->u.body);
                // Ink in the last rows too: every band reached the output.
                const long tail = std::count(got.end() - out->u.body.width * (oh / 4), got.end(), 1);
                // The last quarter of the output begins at page row 300, where lines of words
                // start at rows 300 and 360. A page whose later bands went missing would be blank
                // here.
                EXPECT_GT(tail, 0);
                EXPECT_EQ(rastertest::dirty_frame_pixels(out->u.body), 0);
                pixrDestroy(s.st, &out);
                pixrDestroy(s.st, &page);
            }
}

TEST(PixrHalftoneBands, RefusalsAndFailedBands) {
    State s;
    const auto tone = identity_tone();
    Pixr* out = nullptr;
    HalftoneBandState* st = nullptr;
    EXPECT_EQ(pixrHalftoneBandsBegin(s.st, 100, 50, 8, 300 << 16, 3, tone.data(), 1, 1, 0, &out, &st),
              IPW_EXPANSION_UNSUPPORTED);
    EXPECT_EQ(pixrHalftoneBandsBegin(s.st, 100, 50, 2, 300 << 16, 0, tone.data(), 1, 1, 0, &out, &st), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrHalftoneBandsBegin(s.st, 100, 50, 8, 300 << 16, 0, nullptr, 0, 0, 0, &out, &st), IPW_NULL_POINTER);
    Pixr* small = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 99, 50, 1, 300 << 16, 300 << 16, 32, &small), 0);
    EXPECT_EQ(pixrHalftoneBandsBegin(s.st, 100, 50, 8, 300 << 16, 0, tone.data(), 1, 1, 0, &small, &st),
              IPW_BAD_DIMENSIONS);
    // None of the refusals so far may have set the state pointer.
    EXPECT_EQ(st, nullptr);
    pixrDestroy(s.st, &small);
    // The halftone flag clear needs the tone table, even with the diffusion flag clear.
    EXPECT_EQ(pixrHalftoneBandsBegin(s.st, 100, 50, 8, 300 << 16, 0, nullptr, 0, 0, 0, &out, &st), IPW_NULL_POINTER);
    // Begun for 500 rows although few will be fed. The output pointer is null, so begin makes the
    // raster.
    ASSERT_EQ(pixrHalftoneBandsBegin(s.st, 100, 500, 8, 300 << 16, 0, tone.data(), 1, 1, 0, &out, &st), 0);
    Pixr* good = nullptr;
    Pixr* tall = nullptr;
    Pixr* narrow = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 100, 64, 8, 300 << 16, 300 << 16, 32, &good), 0);
    // One row more than the limit of 384.
    ASSERT_EQ(pixrCreateSimple(s.st, 100, 385, 8, 300 << 16, 300 << 16, 32, &tall), 0);
    // Despite its name this band is one pixel wider than the page of 100.
    ASSERT_EQ(pixrCreateSimple(s.st, 101, 64, 8, 300 << 16, 300 << 16, 32, &narrow), 0);
    ASSERT_EQ(pixrHalftoneBand(s.st, st, good), 0);
    // Too many rows give the same code as a wrong width. The good band after it is refused as
    // well, and the end call reports the stored error.
    EXPECT_EQ(pixrHalftoneBand(s.st, st, tall), IPS_TOO_WIDE);
    EXPECT_EQ(pixrHalftoneBand(s.st, st, good), IPS_TOO_WIDE);
    EXPECT_EQ(pixrHalftoneBandsEnd(s.st, &st), IPS_TOO_WIDE);
    EXPECT_EQ(st, nullptr);
    // The raster made by the first begin is handed in again as the output. It has the right size
    // and depth, so it is accepted and only one needs destroying.
    ASSERT_EQ(pixrHalftoneBandsBegin(s.st, 100, 500, 8, 300 << 16, 0, tone.data(), 1, 1, 0, &out, &st), 0);
    EXPECT_EQ(pixrHalftoneBand(s.st, st, narrow), IPS_TOO_WIDE);
    EXPECT_EQ(pixrHalftoneBandsEnd(s.st, &st), IPS_TOO_WIDE);
    EXPECT_EQ(pixrHalftoneBandsEnd(s.st, &st), IPW_NULL_POINTER);
    EXPECT_EQ(pixrHalftoneBand(s.st, nullptr, good), IPW_NULL_POINTER);
    // The whole-page driver's out pointer.
    EXPECT_EQ(pixrBinarizeHalftone(s.st, good, 0, tone.data(), 1, 1, 0, nullptr), IPW_NULL_POINTER);
    // An alias of the input stands for an output pointer already in use; it must come back
    // unchanged.
    Pixr* held = good;
    EXPECT_EQ(pixrBinarizeHalftone(s.st, good, 0, tone.data(), 1, 1, 0, &held), IPW_EXPECTED_NULL);
    EXPECT_EQ(held, good);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &narrow);
    pixrDestroy(s.st, &tall);
    pixrDestroy(s.st, &good);
}

TEST(PixrHalftoneBands, EveryAllocationFailureLeavesNothing) {
    // With the flag set and clear the calls may take different paths and request different blocks,
    // so the walk is made for both.
    for (int32_t halftone : {1, 0})
        rastertest::expect_clean_band_failures(
            [](IPWState* st) {
                Pixr* src = rastertest::make_raster(st, 150, 100, 8, text_page(150, 100, 4), 300);
                std::vector<Pixr*> bands;
                // Bands of 40, 40 and 20 rows, copied before allocations begin to fail.
                for (int32_t y = 0; y < 100; y += 40) bands.push_back(band_of(st, src, y, std::min(40, 100 - y)));
                pixrDestroy(st, &src);
                return bands;
            },
            [halftone](IPWState* st, const std::vector<Pixr*>& bands, Pixr** out) {
                const auto tone = identity_tone();
                HalftoneBandState* s = nullptr;
                // Selector 1 brings the three-halves scaling into the walk, so its allocations are
                // made to fail too.
                IPErrorCode rc = pixrHalftoneBandsBegin(st, 150, 100, 8, 300 << 16, 1, tone.data(), halftone, 1, 1, out, &s);
                if (rc) {
                    EXPECT_EQ(*out, nullptr);
                    return rc;
                }
                // Feeding continues after a failure to show that the state gives the same error
                // for each later band.
                for (Pixr* b : bands) {
                    const IPErrorCode brc = pixrHalftoneBand(st, s, b);
                    if (rc) {
                        EXPECT_EQ(brc, rc);
                    } else {
                        rc = brc;
                    }
                }
                const IPErrorCode erc = pixrHalftoneBandsEnd(st, &s);
                EXPECT_EQ(s, nullptr);
                if (rc) { EXPECT_EQ(erc, rc); }
                return rc ? rc : erc;
            });
}

// Grey pages made from two scans with halftone photographs: inside the photograph (32
// pixels in from its box) the output is the diffusion of the whole page.
TEST(PixrHalftoneBands, PhotographsOfScansAreDiffused) {
    IMGF_REQUIRE_CORPUS();
    State s;
    testsupport::TempDir dir;
    // The crop's corner and size in the scan come first, then the photograph's box, measured from
    // the corner of the crop.
    struct Sample { const char* file; int32_t cx, cy, cw, ch; int32_t px, py, pw, ph; };
    // Crops around part of each photograph, and the photograph's box in the crop.
    for (const Sample& c : {Sample{"rabi.png", 0, 0, 1100, 900, 310, 56, 790, 844},
                            Sample{"pageseg1.tif", 500, 1900, 900, 600, 117, 112, 637, 408}}) {
        SCOPED_TRACE(c.file);
        const auto grey = dir / "grey.src";
        // The model cuts the crop out of the scan and writes it as raw samples, one byte for each
        // pixel, which the size check below relies on.
        ASSERT_EQ(testsupport::run(model() + " grey " + (testsupport::corpus_dir() / c.file).string() + " " +
                                   grey.string() + " " + std::to_string(c.cx) + " " + std::to_string(c.cy) + " " +
                                   std::to_string(c.cw) + " " + std::to_string(c.ch)),
                  0);
        const Bytes px = testsupport::read_file(grey);
        ASSERT_EQ(px.size(), std::size_t(c.cw) * std::size_t(c.ch));
        Pixr* page = rastertest::make_raster(s.st, c.cw, c.ch, 8, px, 300);
        const auto tone = identity_tone();
        Pixr* out = nullptr;
        ASSERT_EQ(pixrBinarizeHalftone(s.st, page, 0, tone.data(), 1, 1, 0, &out), 0);
        // Opened anew for each sample, which empties the file, so the model sees only the current
        // crop.
        std::ofstream manifest(dir / "manifest");
        manifest << "grey " << c.cw << ' ' << c.ch << '\n';
        manifest.close();
        // The expected image diffuses the whole crop, text included, so it is a fair judge only
        // inside the photograph.
        ASSERT_EQ(testsupport::run(model() + " floyd " + dir.path().string()), 0);
        const Bytes want = testsupport::read_file(dir / "grey.exp");
        const Bytes got = rastertest::pixels(out->u.body);
        long same = 0, total = 0;
        // For the first sample this leaves columns 342 to 1067 and rows 88 to 867, 726 x 780 =
        // 566280 pixels. The margin keeps out the border, where the separation between photograph
        // and text need not follow the box.
        for (int32_t y = c.py + 32; y < c.py + c.ph - 32; ++y)
            for (int32_t x = c.px + 32; x < c.px + c.pw - 32; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(c.cw) + std::size_t(x);
                same += got[i] == want[i];
                ++total;
            }
        std::cout << c.file << ": " << same << " of " << total << " photograph pixels as diffused\n";
        // One pixel in twenty may differ, because parts of a photograph can still be taken for
        // text and thresholded, and that also disturbs the diffusion beside them.
        EXPECT_GE(double(same), 0.95 * double(total));
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &page);
    }
}

}  // namespace
