// Noise cleaning: the large-area cleaning against its closed form with the area map of a
// scipy.ndimage model, the component filter against scipy.ndimage.label, the drawn cases,
// refusals, the halftone specks of a Pillow page, and allocation failures.
#include "pixr_clean.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "pixr_pageops.h"
#include "raster_pixels.h"
#include "strel_manager.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::pixels;
using State = testsupport::IpwState;

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

using Page = std::vector<unsigned char>;

// The height comes from the vector's size, so v must hold whole rows of w. The box is clipped on
// all four sides, which lets callers place it partly or wholly outside: x0 = -10 with bw = 8 gives
// x from 0 up to -2 and draws nothing. A value of 0 punches holes.
void fill_box(Page& v, int32_t w, int32_t x0, int32_t y0, int32_t bw, int32_t bh, unsigned char value = 1) {
    const int32_t h = static_cast<int32_t>(v.size()) / w;
    for (int32_t y = std::max(0, y0); y < std::min(h, y0 + bh); ++y)
        for (int32_t x = std::max(0, x0); x < std::min(w, x0 + bw); ++x) v[static_cast<std::size_t>(y) * w + x] = value;
}

// Solid and speckled blocks of many sizes, strokes and specks.
Page busy_page(std::mt19937& rng, int32_t w, int32_t h) {
    Page v(static_cast<std::size_t>(w) * h);
    // The bounds are inclusive, so a corner can lie up to 10 pixels off the top or left, or just
    // past the right or bottom edge. fill_box clips the overhang, which gives areas cut by the
    // page border.
    std::uniform_int_distribution<int32_t> px(-10, w), py(-10, h), big(8, 70), small(1, 5);
    for (int i = 0; i < 8; ++i) {
        const int32_t x = px(rng), y = py(rng), bw = big(rng), bh = big(rng);
        fill_box(v, w, x, y, bw, bh);
        // One hole is drawn for about 12 pixels of the block, repeats included. px can be negative
        // and % keeps the sign, so -10 % 8 = -2 puts a hole just left of the block, where it may
        // hit an earlier one.
        for (int k = 0; k < bw * bh / 12; ++k) fill_box(v, w, x + px(rng) % bw, y + py(rng) % bh, 1, 1, 0);
    }
    for (int i = 0; i < w * h / 150; ++i) fill_box(v, w, px(rng), py(rng), small(rng), small(rng));
    return v;
}

// The height is again taken from the vector's size, and the 1 is the depth in bits. The caller
// owns the raster and gives it back with pixrDestroy.
Pixr* raster(IPWState* st, int32_t w, const Page& v) {
    return rastertest::make_raster(st, w, static_cast<int32_t>(v.size()) / w, 1, v);
}

TEST(CleanLargeAreas, EqualsClosedForm) {
    State s;
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    std::mt19937 rng(110);
    int n = 0;
    // The sizes mix exact and broken fits. 203, 157, 130 and 99 leave remainders when divided by
    // 4, while 256 x 96 divides evenly by every reduction tried. 256 also fills whole 32-bit
    // words, where 203 and 130 end inside one.
    for (const auto& size : {std::pair<int32_t, int32_t>{203, 157}, {256, 96}, {130, 99}})
        for (const int32_t reduction : {1, 2, 4}) {
            const int32_t w = size.first, h = size.second;
            const Page v = busy_page(rng, w, h);
            // The name ties together the source file, the manifest line and the result entry of
            // one case, so it has to be unique within the directory. The counter runs on over both
            // loops and gives l0 to l8.
            const std::string name = "l" + std::to_string(n++);
            testsupport::write_file(dir / (name + ".src"), v);
            manifest += "large " + name + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                        std::to_string(reduction) + "\n";
            Pixr* src = raster(s.st, w, v);
            Pixr* out = nullptr;
            ASSERT_EQ(pixrCleanLargeAreas(s.st, src, reduction, &out), 0);
            results.push_back({name, pixels(out->u.body)});
            EXPECT_EQ(rastertest::dirty_frame_pixels(out->u.body), 0);
            // Passing a slot that already holds the source asks for cleaning in place. This has to
            // come after the first call, because it overwrites src, and out must still be alive
            // for the comparison.
            Pixr* same = src;
            ASSERT_EQ(pixrCleanLargeAreas(s.st, src, reduction, &same), 0);
            EXPECT_EQ(pixels(src->u.body), pixels(out->u.body)) << name << " in place";
            pixrDestroy(s.st, &out);
            pixrDestroy(s.st, &src);
        }
    // These names are built from the size alone, k0, k3 and k10, so a size listed twice would
    // overwrite its own source file.
    for (const int32_t size : {0, 3, 10}) {
        const int32_t w = 97, h = 61;
        const Page v = busy_page(rng, w, h);
        const std::string name = "k" + std::to_string(size);
        testsupport::write_file(dir / (name + ".src"), v);
        manifest += "keep " + name + " " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(size) + "\n";
        Pixr* src = raster(s.st, w, v);
        Pixr* out = nullptr;
        ASSERT_EQ(pixrKeepLargeComponents(s.st, src, size, &out), 0);
        results.push_back({name, pixels(out->u.body)});
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &src);
    }
    // The manifest goes out once all cases have added their lines, and before the model is asked
    // to judge the directory.
    testsupport::write_file(dir / "manifest", bytes(manifest));
    rastertest::expect_model_agrees("ridozo/clean_model.py", dir, results);
}

TEST(CleanNoise, DrawnCases) {
    State s;
    const int32_t w = 700, h = 300;
    Page v(static_cast<std::size_t>(w) * h);
    fill_box(v, w, 100, 100, 400, 40);  // a bar 40 tall and 400 long
    fill_box(v, w, 620, 20, 3, 3);      // a speck in the empty margin
    Pixr* src = raster(s.st, w, v);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrCleanNoise(s.st, src, 0, &out), 0);
    // The expected page is drawn afresh with the bar alone. Equality therefore demands two things
    // at once: the speck is gone, and the bar keeps its exact outline, corners included.
    Page bar_only(v.size());
    fill_box(bar_only, w, 100, 100, 400, 40);
    EXPECT_EQ(pixels(out->u.body), bar_only);
    EXPECT_EQ(rastertest::dirty_frame_pixels(out->u.body), 0);
    // In place gives the same.
    Pixr* same = src;
    ASSERT_EQ(pixrCleanNoise(s.st, src, 0, &same), 0);
    EXPECT_EQ(pixels(src->u.body), bar_only);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
    // An all-clear page stays clear.
    Pixr* blank = raster(s.st, 97, Page(97u * 45u));
    // out can serve as an empty slot again because pixrDestroy resets the pointer it is given. The
    // checks for a null out after a refusal, further down, depend on the same thing.
    ASSERT_EQ(pixrCleanNoise(s.st, blank, 0, &out), 0);
    EXPECT_EQ(pixels(out->u.body), Page(97u * 45u));
    pixrDestroy(s.st, &out);
    // A clear mask leaves the source as it is, speck and all.
    std::mt19937 rng(3);
    const Page busy = busy_page(rng, 97, 45);
    Pixr* page = raster(s.st, 97, busy);
    // blank now serves as the mask. It is still all clear, since its own cleaning above went into
    // out and not back into the raster.
    ASSERT_EQ(pixrCleanNoiseMasked(s.st, page, blank, 0, &out), 0);
    EXPECT_EQ(pixels(out->u.body), busy);
    pixrDestroy(s.st, &out);
    // A full mask gives the unmasked cleaning.
    Pixr* full = raster(s.st, 97, Page(97u * 45u, 1));
    Pixr* plain = nullptr;
    ASSERT_EQ(pixrCleanNoise(s.st, page, 0, &plain), 0);
    ASSERT_EQ(pixrCleanNoiseMasked(s.st, page, full, 0, &out), 0);
    EXPECT_EQ(pixels(out->u.body), pixels(plain->u.body));
    pixrDestroy(s.st, &out);
    // Only the width differs, 90 against 97 with 45 rows on both sides, so the refusal must come
    // from comparing widths.
    Pixr* narrow = raster(s.st, 90, Page(90u * 45u, 1));
    EXPECT_EQ(pixrCleanNoiseMasked(s.st, page, narrow, 0, &out), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(out, nullptr);
    for (Pixr** p : {&blank, &page, &full, &plain, &narrow}) pixrDestroy(s.st, p);
}

TEST(CleanLargeAreas, RefusalsAndTheQuarterVariant) {
    State s;
    Pixr* src = raster(s.st, 40, Page(40u * 40u, 1));
    Pixr* out = nullptr;
    EXPECT_EQ(pixrCleanLargeAreas(s.st, src, 3, &out), CLEAN_BAD_REDUCTION);
    EXPECT_EQ(out, nullptr);
    // The source is all set and this destination all clear, so even a partial write before the
    // refusal would show in the comparison below.
    Pixr* supplied = raster(s.st, 40, Page(40u * 40u));
    EXPECT_EQ(pixrCleanLargeAreas(s.st, src, 0, &supplied), CLEAN_BAD_REDUCTION);
    EXPECT_EQ(pixels(supplied->u.body), Page(40u * 40u));
    EXPECT_EQ(pixrCleanLargeAreas(s.st, src, 4, nullptr), IPW_NULL_POINTER);
    pixrDestroy(s.st, &src);
    pixrDestroy(s.st, &supplied);
    // Width 1003: the last three columns lie outside the replicated map and keep the
    // source, a speckled area inside it loses its holes' rims to the opening.
    std::mt19937 rng(4);
    // With a reduction of 4, 1003 / 4 leaves 250 whole columns, and replicating them covers 4 x
    // 250 = 1000 pixels. Columns 1000 to 1002 are the remainder.
    const int32_t w = 1003, h = 120;
    Page v(static_cast<std::size_t>(w) * h);
    fill_box(v, w, 0, 0, w, h);
    for (int i = 0; i < 3000; ++i) fill_box(v, w, static_cast<int32_t>(rng() % w), static_cast<int32_t>(rng() % h), 1, 1, 0);
    Pixr* page = raster(s.st, w, v);
    ASSERT_EQ(pixrCleanLargeAreas4(s.st, page, &out), 0);
    const Page got = pixels(out->u.body);
    // Counts the pixels altered inside the map. Without it a routine that merely copied the source
    // would pass each comparison in the loop.
    long changed_inside = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            if (x >= 1000) {
                EXPECT_EQ(got[i], v[i]) << x << "," << y;
            } else {
                changed_inside += got[i] != v[i];
                // Cleaning may clear pixels but never set them, so no result pixel may exceed its
                // source pixel.
                EXPECT_LE(got[i], v[i]);
            }
        }
    EXPECT_GT(changed_inside, 0);
    EXPECT_EQ(rastertest::dirty_frame_pixels(out->u.body), 0);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &page);
}

// The shapes separate extent from area: the 10 x 10 block has 100 pixels and goes at size 10,
// while the 11 x 2 bar has 22 and stays. One side longer than the size is enough, and a side equal
// to it is not.
TEST(KeepLargeComponents, SizesAndRefusal) {
    State s;
    const int32_t w = 60, h = 30;
    Page v(static_cast<std::size_t>(w) * h);
    fill_box(v, w, 2, 2, 10, 10);   // 10 x 10: goes at size 10
    fill_box(v, w, 20, 5, 11, 2);   // 11 x 2: stays
    fill_box(v, w, 40, 20, 1, 1);   // a speck: kept only at size 0
    Pixr* src = raster(s.st, w, v);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrKeepLargeComponents(s.st, src, 0, &out), 0);
    EXPECT_EQ(pixels(out->u.body), v);
    pixrDestroy(s.st, &out);
    ASSERT_EQ(pixrKeepLargeComponents(s.st, src, 10, &out), 0);
    Page bar(v.size());
    fill_box(bar, w, 20, 5, 11, 2);
    EXPECT_EQ(pixels(out->u.body), bar);
    // out still holds the result of the previous call. Unlike the cleanings above, this routine
    // wants an empty slot and refuses a filled one, so it cannot be run in place.
    EXPECT_EQ(pixrKeepLargeComponents(s.st, src, 10, &out), IPW_EXPECTED_NULL);
    EXPECT_EQ(pixrKeepLargeComponents(s.st, src, 10, nullptr), IPW_NULL_POINTER);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
}

TEST(ExtractHalftoneSpecks, PagesWithAndWithoutPictures) {
    State s;
    // Text-like strokes only: no region, found 0, a made destination gone, a supplied one
    // holding the copy.
    const int32_t w = 800, h = 600;
    Page text(static_cast<std::size_t>(w) * h);
    for (int32_t y = 40; y + 30 < h; y += 60)
        for (int32_t x = 40; x + 20 < w; x += 26) fill_box(text, w, x, y, 4, 30);
    Pixr* page = raster(s.st, w, text);
    Pixr* out = nullptr;
    // Starts at a value that is neither possible answer, so the check for 0 proves that the call
    // wrote it.
    int32_t found = 7;
    EXPECT_EQ(pixrExtractHalftoneSpecks(s.st, page, &found, &out), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(out, nullptr);
    Pixr* supplied = raster(s.st, w, Page(text.size()));
    EXPECT_EQ(pixrExtractHalftoneSpecks(s.st, page, &found, &supplied), 0);
    EXPECT_EQ(pixels(supplied->u.body), text);
    EXPECT_EQ(pixrExtractHalftoneSpecks(s.st, page, nullptr, &out), IPW_NULL_POINTER);
    pixrDestroy(s.st, &supplied);
    pixrDestroy(s.st, &page);
    // A dot screen with a few lone dots and a stroke inside: found 1, and what comes out
    // lies in the source.
    Page dots(static_cast<std::size_t>(w) * h);
    for (int32_t y = 100; y < 500; y += 3)
        for (int32_t x = 200; x < 600; x += 3) fill_box(dots, w, x, y, 2, 2);
    // The stroke covers rows 300 and 301. The dots above end at row 299 and the next ones begin at
    // row 301, so it joins two dot rows into one long component.
    fill_box(dots, w, 250, 300, 300, 2);
    page = raster(s.st, w, dots);
    ASSERT_EQ(pixrExtractHalftoneSpecks(s.st, page, &found, &out), 0);
    EXPECT_EQ(found, 1);
    ASSERT_NE(out, nullptr);
    const Page got = pixels(out->u.body);
    long kept = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The result must be a subset of the source, pixel by pixel. The sum kept then rules out
        // an empty result, which would also be a subset.
        EXPECT_LE(got[i], dots[i]);
        kept += got[i];
    }
    EXPECT_GT(kept, 0);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &page);
}

// Each cleaning gives back every element reference it took.
TEST(CleanNoise, ReleasesItsReferences) {
    State s;
    std::mt19937 rng(5);
    Pixr* src = raster(s.st, 97, busy_page(rng, 97, 61));
    Pixr* out = nullptr;
    // The first call makes out and the next two write into it. The counts are read after all
    // three, so a reference kept by any one of them would still show.
    ASSERT_EQ(pixrCleanNoise(s.st, src, 0, &out), 0);
    ASSERT_EQ(pixrCleanLargeAreas(s.st, src, 2, &out), 0);
    ASSERT_EQ(pixrCleanLargeAreas4(s.st, src, &out), 0);
    for (int32_t n : {13, 14, 17, 18, 40, 41, 42, 46, 47}) EXPECT_EQ(s.st->strelManager->slots[n].refCount, 0) << n;
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
}

TEST(Clean, AllocationFailuresLeakNothing) {
    const auto make = [](IPWState* st) {
        // The generator is seeded inside the lambda, so each call builds the same page and the
        // runs stay comparable.
        std::mt19937 rng(9);
        return raster(st, 70, busy_page(rng, 70, 50));
    };
    rastertest::expect_clean_allocation_failures(400, make, [](IPWState* st, Pixr* src, Pixr** out) {
        return pixrCleanNoise(st, src, 0, out);
    });
    rastertest::expect_clean_allocation_failures(400, make, [](IPWState* st, Pixr* src, Pixr** out) {
        // The mask is a copy of the source, so it has the size the masked cleaning asks for. It
        // belongs to this lambda and is destroyed on success and on failure alike; otherwise it
        // would itself count as a leak.
        Pixr* mask = nullptr;
        IPErrorCode rc = pixrCopy(st, src, &mask);
        if (!rc) rc = pixrCleanNoiseMasked(st, src, mask, 0, out);
        pixrDestroy(st, &mask);
        return rc;
    });
    for (const int32_t reduction : {1, 2, 4})
        rastertest::expect_clean_allocation_failures(400, make, [=](IPWState* st, Pixr* src, Pixr** out) {
            return pixrCleanLargeAreas(st, src, reduction, out);
        });
    rastertest::expect_clean_allocation_failures(400, make, [](IPWState* st, Pixr* src, Pixr** out) {
        return pixrCleanLargeAreas4(st, src, out);
    });
    rastertest::expect_clean_allocation_failures(400, make, [](IPWState* st, Pixr* src, Pixr** out) {
        return pixrKeepLargeComponents(st, src, 3, out);
    });
    rastertest::expect_clean_allocation_failures(
        600,
        [](IPWState* st) {
            // A smaller dot screen, 40 rows of 54 dots with a clear border, keeps the repeated
            // runs short while still using the 2 in 3 pattern of the picture case.
            Page dots(200u * 160u);
            for (int32_t y = 20; y < 140; y += 3)
                for (int32_t x = 20; x < 180; x += 3) fill_box(dots, 200, x, y, 2, 2);
            return raster(st, 200, dots);
        },
        [](IPWState* st, Pixr* src, Pixr** out) {
            int32_t found = 0;
            return pixrExtractHalftoneSpecks(st, src, &found, out);
        });
}

}  // namespace
