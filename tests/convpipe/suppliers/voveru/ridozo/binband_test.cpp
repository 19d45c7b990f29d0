// The banded adaptive binarizer: bands tile the page whatever their height, a failed band
// keeps its state until the end call, the dark-page smoothing is decided from the whole
// page at the end, boxes up to 1:10 are measured, and on degraded scans it does as well as
// the whole-page binarizer.
#include "pixr_binarize_bands.h"

#include "binband_walk.h"
#include "degraded_scans.h"
#include "ipw_state.h"
#include "pixr_binarize.h"
#include "pixr_rasterop.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using Bytes = std::vector<unsigned char>;

// A page of dark strokes on a shaded background with noise; `background` sets its level.
// Strokes are sw pixels wide.
Bytes page(int32_t w, int32_t h, unsigned seed, int background = 180, int32_t sw = 5) {
    std::mt19937 rng(seed);
    Bytes px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // With sw = 5 the strokes take columns 5 to 9 of every 30. They run for 27 rows and pause for
    // 9, words fill 96 of every 144 columns, and text fills 72 of every 108 rows. Multiplying by 5
    // before dividing keeps the stroke unit of 1.8 * sw in whole numbers: 9 rows at sw 5, 18 at sw
    // 10.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // At the default level of 180 the background runs from about 161 to 227: up to 39 more
            // to the right, up to 19 less downwards, and noise of 0 to 8. A level above 208 can
            // pass 255, which is why the sample is clamped below.
            int v = background + (x * 40) / std::max(w, 1) - (y * 20) / std::max(h, 1) + static_cast<int>(rng() % 9);
            // Words of strokes with gaps between them, so the contrast boxes stay small.
            if ((x / sw) % 6 == 1 && (y * 5 / (9 * sw)) % 4 != 3 && (x * 5 / (48 * sw)) % 3 != 2 &&
                (y * 5 / (36 * sw)) % 3 != 2 && x > 10 &&
                x < w - 10)
                v = 25 + static_cast<int>(rng() % 20);
            px[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    return px;
}

// A band of the page's rows y .. y + n - 1.
Pixr* band_of(IPWState* st, Pixr* page, int32_t y, int32_t n) {
    // The band takes its width and both resolutions from the page, so it matches what the begin
    // call was told. The pixels are copied, and the caller destroys the band.
    const PixrBody& b = page->u.body;
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, b.width, n, 8, b.xResolution, b.yResolution, 32, &r), 0);
    EXPECT_EQ(pixrRasterOp(st, 0, y, page, RASTEROP_SRC, 0, 0, b.width, n, r), 0);
    return r;
}

// The outcome of one page: the first failure, the output raster, which the caller must destroy,
// and one rectangle for each band that was fed, a failed one included.
struct BandRun {
    IPErrorCode rc = 0;
    Pixr* out = nullptr;
    std::vector<Rect> rects;
};

// The page through the band calls in bands of `rows` (0: one band).
BandRun run_bands(IPWState* st, Pixr* page, int32_t rows, int32_t mode = 0, int32_t ceiling = 32) {
    const PixrBody& b = page->u.body;
    BandRun run;
    BinarizeBandState* s = nullptr;
    run.rc = pixrBinarizeBandsBegin(st, b.width, b.height, 8, b.xResolution, mode, ceiling, &run.out, &s);
    // A failed begin leaves no state behind, so there is nothing for the end call to release.
    if (run.rc) return run;
    // Zero must be replaced before the loop, whose step it is; a step of zero would never reach
    // the bottom of the page.
    if (rows == 0) rows = b.height;
    // The last band takes what is left: 250 rows in bands of 64 come as 64, 64, 64 and 58. Feeding
    // stops at the first failure.
    for (int32_t y = 0; y < b.height && !run.rc; y += rows) {
        Pixr* band = band_of(st, page, y, std::min(rows, b.height - y));
        // Zeroed first, so a band that fails before filling it in records an empty rectangle and
        // not stray values.
        Rect r{};
        run.rc = pixrBinarizeBand(st, s, band, &r);
        run.rects.push_back(r);
        pixrDestroy(st, &band);
    }
    // The end call runs after a failed band too, because it alone releases the state. It must also
    // clear the caller's pointer.
    const IPErrorCode end = pixrBinarizeBandsEnd(st, &s);
    EXPECT_EQ(s, nullptr);
    // A band's error takes precedence; the end call's own code counts only when every band
    // succeeded.
    if (!run.rc) run.rc = end;
    return run;
}

double agreement(const Bytes& a, const Bytes& b) {
    // Unequal or empty images score 0, which fails any lower bound and avoids dividing by zero.
    if (a.size() != b.size() || a.empty()) return 0;
    std::size_t same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
    return double(same) / double(a.size());
}

TEST(PixrBinarizeBands, BandsTileTheOutputAtEveryScale) {
    State s;
    struct Case { int32_t w, h, dpi, mode, rows, scale_num, scale_den; };
    // The low bits of the mode choose the scale: 1 gives three halves and 2 gives double, so 200 x
    // 129 at mode 0x4002 becomes 400 x 258. A rows value of 0 sends the page as one band.
    for (const Case& c : {Case{301, 250, 300, 0, 64, 1, 1}, Case{301, 250, 300, 0, 100, 1, 1},
                          Case{301, 250, 300, 0, 0, 1, 1}, Case{257, 203, 400, 0, 64, 1, 1},
                          Case{200, 130, 200, 1, 64, 3, 2}, Case{200, 129, 200, 0x4002, 50, 2, 1},
                          Case{120, 70, 100, 0, 32, 1, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " dpi " << c.dpi << " rows " << c.rows
                                          << " mode " << c.mode);
        // Strokes widen with resolution but are never thinner than 5 pixels: 10 at 400 dpi, 7 at
        // 300, and 5 at 200 and 100.
        Pixr* src = rastertest::make_raster(s.st, c.w, c.h, 8, page(c.w, c.h, unsigned(c.w + c.rows), 180, std::max(5, c.dpi / 40)), c.dpi);
        BandRun run = run_bands(s.st, src, c.rows, c.mode);
        ASSERT_EQ(run.rc, 0);
        const int32_t ow = c.w * c.scale_num / c.scale_den, oh = c.h * c.scale_num / c.scale_den;
        EXPECT_EQ(run.out->u.body.width, ow);
        EXPECT_EQ(run.out->u.body.height, oh);
        // Each rectangle must start where the one before it ended, so the bands leave no gap and
        // never overlap. At three halves 130 rows arrive as 64, 64 and 2 and come out as 96, 96
        // and 3, ending at 195 = 130 * 3 / 2.
        int32_t next = 0;
        for (const Rect& r : run.rects) {
            EXPECT_EQ(r.x, 0);
            EXPECT_EQ(r.y, next);
            EXPECT_EQ(r.width, ow);
            next += r.height;
        }
        // Odd bands at three halves lose their half rows; every other page is covered.
        if (c.scale_num == c.scale_den || c.rows % 2 == 0) { EXPECT_EQ(next, oh); }
        const Bytes got = rastertest::pixels(run.out->u.body);
        const long black = std::count(got.begin(), got.end(), 1);
        Pixr* ref = nullptr;
        // The reference gives only an amount of ink. The two binarizers may differ pixel by pixel,
        // so they are not compared that way.
        ASSERT_EQ(pixrBinarize(s.st, src, c.mode, 32, &ref), 0);
        const Bytes want = rastertest::pixels(ref->u.body);
        pixrDestroy(s.st, &ref);
        // As much ink as the whole-page binarizer finds, give or take a third.
        const long whole_page = std::count(want.begin(), want.end(), 1);
        // The reference itself must find ink on at least one pixel in 40; without that the bounds
        // of a third below would say little about the bands.
        EXPECT_GT(whole_page, long(got.size()) / 40);
        EXPECT_GT(black, whole_page * 2 / 3);
        EXPECT_LT(black, whole_page * 4 / 3);
        EXPECT_EQ(rastertest::dirty_frame_pixels(run.out->u.body), 0);
        // Banding changes little: the bands agree with one band over the page.
        if (c.mode == 0 && c.rows != 0) {
            // Run only for pages that really were cut, since with rows 0 this would repeat the run
            // above.
            BandRun whole = run_bands(s.st, src, 0, c.mode);
            ASSERT_EQ(whole.rc, 0);
            EXPECT_GT(agreement(got, rastertest::pixels(whole.out->u.body)), 0.97);
            pixrDestroy(s.st, &whole.out);
        }
        pixrDestroy(s.st, &run.out);
        pixrDestroy(s.st, &src);
    }
}

TEST(PixrBinarizeBands, AFailedBandKeepsItsStateUntilTheEnd) {
    State s;
    Pixr* src = rastertest::make_raster(s.st, 120, 96, 8, page(120, 96, 2), 300);
    Pixr* out = nullptr;
    BinarizeBandState* st = nullptr;
    // Resolutions here are 16.16 fixed point, hence the shift; make_raster above takes plain dots
    // per inch.
    ASSERT_EQ(pixrBinarizeBandsBegin(s.st, 120, 96, 8, 300 << 16, 0, 32, &out, &st), 0);
    Pixr* good = band_of(s.st, src, 0, 48);
    Pixr* narrow = nullptr;
    // One pixel narrower than the width given to begin, which is enough to fail the band.
    ASSERT_EQ(pixrCreateSimple(s.st, 119, 48, 8, 300 << 16, 300 << 16, 32, &narrow), 0);
    // The rectangle is optional: a null pointer is accepted.
    ASSERT_EQ(pixrBinarizeBand(s.st, st, good, nullptr), 0);
    // Any width that differs gets this code, even one that is too small. The next call offers a
    // band that succeeded before and gets the same code, because the state remembers its first
    // failure.
    EXPECT_EQ(pixrBinarizeBand(s.st, st, narrow, nullptr), IPS_TOO_WIDE);
    EXPECT_EQ(pixrBinarizeBand(s.st, st, good, nullptr), IPS_TOO_WIDE);
    // The end call reports the remembered failure, yet still releases the state and clears the
    // pointer. That is why a second end call sees null.
    EXPECT_EQ(pixrBinarizeBandsEnd(s.st, &st), IPS_TOO_WIDE);
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(pixrBinarizeBandsEnd(s.st, &st), IPW_NULL_POINTER);
    EXPECT_EQ(pixrBinarizeBand(s.st, nullptr, good, nullptr), IPW_NULL_POINTER);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &narrow);
    pixrDestroy(s.st, &good);
    pixrDestroy(s.st, &src);
}

TEST(PixrBinarizeBands, BeginRefusals) {
    State s;
    struct Case { int32_t mode, depth, ow, oh, odepth, oframe; IPErrorCode want; };
    // An ow of 0 means that no output is supplied. The supplied ones fail on width, on a size that
    // does not fit the scale (mode 1 turns 100 x 50 into 150 x 75), on depth, or on a missing
    // frame. Bit 0x10000 is refused with selector 0 but accepted in 0x14001, whose output has the
    // scaled size.
    for (const Case& c : {Case{3, 8, 0, 0, 0, 0, IPW_EXPANSION_UNSUPPORTED},
                          Case{0x10000, 8, 0, 0, 0, 0, IPW_EXPANSION_UNSUPPORTED},
                          Case{0x18001, 8, 0, 0, 0, 0, IPW_EXPANSION_UNSUPPORTED},
                          Case{0x4003, 8, 0, 0, 0, 0, IPW_EXPANSION_UNSUPPORTED},
                          Case{-1, 8, 0, 0, 0, 0, IPW_EXPANSION_UNSUPPORTED},
                          Case{0, 4, 0, 0, 0, 0, PIXR_BAD_DEPTH},
                          Case{0, 8, 99, 50, 1, 32, IPW_BAD_DIMENSIONS},
                          Case{1, 8, 100, 50, 1, 32, IPW_BAD_DIMENSIONS},
                          Case{0, 8, 100, 50, 8, 32, IPW_BAD_DIMENSIONS},
                          Case{0, 8, 100, 50, 1, 0, IPW_BAD_DIMENSIONS},
                          Case{0x14001, 8, 150, 75, 1, 32, 0},
                          Case{0, 8, 100, 50, 1, 32, 0}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " output " << c.ow << "x" << c.oh);
        Pixr* out = nullptr;
        if (c.ow) { ASSERT_EQ(pixrCreateSimple(s.st, c.ow, c.oh, c.odepth, 300 << 16, 300 << 16, c.oframe, &out), 0); }
        Pixr* held = out;
        BinarizeBandState* st = nullptr;
        EXPECT_EQ(pixrBinarizeBandsBegin(s.st, 100, 50, c.depth, 300 << 16, c.mode, 32, &out, &st), c.want);
        // Begin may not replace the caller's pointer: a refusal leaves null as null, and an
        // accepted raster is written in place. A state exists exactly when the code is 0.
        EXPECT_EQ(out, held);
        EXPECT_EQ(st == nullptr, c.want != 0);
        if (st) {
            EXPECT_EQ(st->output, held);
            // Ending without having fed a single band is allowed and returns 0.
            EXPECT_EQ(pixrBinarizeBandsEnd(s.st, &st), 0);
        }
        pixrDestroy(s.st, &out);
    }
    BinarizeBandState* st = nullptr;
    EXPECT_EQ(pixrBinarizeBandsBegin(s.st, 100, 50, 8, 300 << 16, 0, 32, nullptr, &st), IPW_NULL_POINTER);
}

// A 400 dpi page of sparse dark specks on a flat background of the given level, with a
// few strokes: the specks lie outside the contrast areas, so smoothing removes them.
Bytes specked(int32_t w, int32_t h, int level) {
    // The seed is fixed inside, so pages of different levels carry their specks in the same places
    // and differ only in background.
    std::mt19937 rng(5);
    Bytes px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), static_cast<unsigned char>(level));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            unsigned char& p = px[static_cast<std::size_t>(y) * w + x];
            // About one pixel in 150 is a speck. The stroke is set afterwards and wins where both
            // fall: columns 41 to 59 in the first 70 of every 100 rows, 3990 pixels on a page 300
            // rows high.
            if (rng() % 150 == 0) p = 0;
            if (x > 40 && x < 60 && y % 100 < 70) p = 10;
        }
    return px;
}

TEST(PixrBinarizeBands, DarkPageMedianDecidesAtTheEnd) {
    State s;
    const int32_t w = 240, h = 300;
    // The two levels straddle the decision: at 169 the page counts as dark and is smoothed, at 170
    // it does not.
    for (int level : {169, 170}) {
        SCOPED_TRACE(level);
        Pixr* src = rastertest::make_raster(s.st, w, h, 8, specked(w, h, level), 400);
        // Mode 0 lets the page decide about smoothing, and bit 0x4000 turns smoothing off.
        // Comparing the two shows whether it took place. Bands of 64 rows mean that the decision
        // needs counts gathered over several calls.
        BandRun smooth = run_bands(s.st, src, 64, 0);
        BandRun plain = run_bands(s.st, src, 64, 0x4000);
        ASSERT_EQ(smooth.rc, 0);
        ASSERT_EQ(plain.rc, 0);
        const Bytes a = rastertest::pixels(smooth.out->u.body), b = rastertest::pixels(plain.out->u.body);
        const long na = std::count(a.begin(), a.end(), 1), nb = std::count(b.begin(), b.end(), 1);
        if (level == 169) {
            EXPECT_LT(na, nb) << "the specks stay";
        } else {
            // Equality to the last pixel, since at this level both runs must skip the smoothing.
            EXPECT_EQ(a, b);
        }
        // The strokes are black either way.
        EXPECT_GT(na, long(w) * h / 30);
        // At another scale nothing is smoothed: a dark page keeps its scaled rows.
        for (int32_t selector : {1, 2}) {
            BandRun scaled = run_bands(s.st, src, 64, selector);
            BandRun unsmoothed = run_bands(s.st, src, 64, 0x4000 | selector);
            ASSERT_EQ(scaled.rc, 0);
            ASSERT_EQ(unsmoothed.rc, 0);
            const Bytes c = rastertest::pixels(scaled.out->u.body);
            // Fewer black pixels would not be enough here: the dark page must come out identical
            // with and without bit 0x4000 once it is scaled. The count below rules out two blank
            // pages agreeing.
            EXPECT_EQ(c, rastertest::pixels(unsmoothed.out->u.body)) << selector;
            EXPECT_GT(std::count(c.begin(), c.end(), 1), long(w) * h / 30) << selector;
            pixrDestroy(s.st, &scaled.out);
            pixrDestroy(s.st, &unsmoothed.out);
        }
        pixrDestroy(s.st, &smooth.out);
        pixrDestroy(s.st, &plain.out);
        pixrDestroy(s.st, &src);
    }
}

// A bar 38 x 2 at odd coordinates at 100 dpi makes a contrast box of 20 x 2 map pixels:
// measured here (up to 1:10), not by the whole-page binarizer (up to 1:8).
TEST(PixrBinarizeBands, TenToOneBoxIsMeasured) {
    State s;
    const int32_t w = 100, h = 60;
    // The bar covers columns 21 to 58 and rows 21 to 22. Halved, that is columns 10 to 29 and rows
    // 10 to 11, so the odd start adds a column and the box is exactly ten times as wide as it is
    // high.
    Bytes px(static_cast<std::size_t>(w * h), 220);
    for (int32_t y = 21; y < 23; ++y)
        for (int32_t x = 21; x < 59; ++x) px[static_cast<std::size_t>(y * w + x)] = 20;
    Pixr* src = rastertest::make_raster(s.st, w, h, 8, px, 100);
    // One band for the whole page, so the difference from the other binarizer comes from the box
    // limit and not from cutting.
    BandRun run = run_bands(s.st, src, 0);
    ASSERT_EQ(run.rc, 0);
    Pixr* whole = nullptr;
    ASSERT_EQ(pixrBinarize(s.st, src, 0, 32, &whole), 0);
    const Bytes banded = rastertest::pixels(run.out->u.body), plain = rastertest::pixels(whole->u.body);
    // The whole-page binarizer leaves the page blank, whereas the bands must give exactly the bar
    // and nothing around it.
    EXPECT_EQ(std::count(plain.begin(), plain.end(), 1), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            EXPECT_EQ(banded[static_cast<std::size_t>(y * w + x)], px[static_cast<std::size_t>(y * w + x)] == 20)
                << x << "," << y;
    pixrDestroy(s.st, &whole);
    pixrDestroy(s.st, &run.out);
    pixrDestroy(s.st, &src);
}

TEST(PixrBinarizeBands, EveryAllocationFailureLeavesNothing) {
    rastertest::expect_clean_band_failures(
        [](IPWState* st) {
            Pixr* src = rastertest::make_raster(st, 90, 70, 8, page(90, 70, 8), 400);
            std::vector<Pixr*> bands;
            // Bands of 32, 32 and 6 rows. They are copies, so the page can be destroyed before the
            // run starts.
            for (int32_t y = 0; y < 70; y += 32) bands.push_back(band_of(st, src, y, std::min(32, 70 - y)));
            pixrDestroy(st, &src);
            return bands;
        },
        [](IPWState* st, const std::vector<Pixr*>& bands, Pixr** out) {
            BinarizeBandState* s = nullptr;
            IPErrorCode rc = pixrBinarizeBandsBegin(st, 90, 70, 8, 400 << 16, 0, 32, out, &s);
            if (rc) {
                // A begin that fails must not leave a half-made output with the caller.
                EXPECT_EQ(*out, nullptr);
                return rc;
            }
            // The loop goes on after a failure on purpose: each later band must return the first
            // error again, and memory being available once more must not revive the page.
            for (Pixr* b : bands) {
                const IPErrorCode brc = pixrBinarizeBand(st, s, b, nullptr);
                if (rc) {
                    EXPECT_EQ(brc, rc);
                } else {
                    rc = brc;
                }
            }
            // The end call may be the first to fail, since it still has work to do; with an
            // earlier error it must repeat that one.
            const IPErrorCode erc = pixrBinarizeBandsEnd(st, &s);
            EXPECT_EQ(s, nullptr);
            if (rc) { EXPECT_EQ(erc, rc); }
            return rc ? rc : erc;
        });
}

// Degraded bilevel scans in bands of 64 rows: within 0.03 of the whole-page binarizer's
// F-measure, and the G4 size within 1.15 of the scan's.
TEST(PixrBinarizeBands, QualityOnDegradedScansBesideTheWholePageBinarizer) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffcp");
    State s;
    rastertest::expect_quality_beside(
        s.st,
        [](IPWState* st, Pixr* src, Pixr** out) {
            // The output is handed over whether or not a band failed, so the caller can release
            // it.
            BandRun run = run_bands(st, src, 64);
            *out = run.out;
            return run.rc;
        },
        [](IPWState* st, Pixr* src, Pixr** out) { return pixrBinarize(st, src, 0, 32, out); }, "whole page");
}

}  // namespace
