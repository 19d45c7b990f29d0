// Halftone segmentation on Pillow pages (DejaVu text beside dithered photographs) and on the
// sample scans, judged by the overlap of the found region with the photograph; the joining
// rule, mask sizes, minimum widths, refusals, the yield callback and allocation failures;
// the long-run check on drawn grey regions.
#include "pixr_halftone.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "scan_pages.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

struct Box {
    int32_t x, y, w, h;
};

double iou(const Box& a, const Box& b) {
    const int64_t ix = std::max(0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
    const int64_t iy = std::max(0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    const double inter = static_cast<double>(ix * iy);
    return inter / (double(a.w) * a.h + double(b.w) * b.h - inter);
}

using rastertest::pack;
using rastertest::scan;

std::string script() { return rastertest::page_script("halftone_pages.py"); }

// A Pillow page, W x H at 300 dpi; photo w 0 for text only.
Pixr* pillow_page(IPWState* st, const testsupport::TempDir& dir, int32_t w, int32_t h, const Box& photo,
                  int seed, bool rule = false) {
    const auto file = dir / ("page" + std::to_string(seed));
    const std::string cmd = script() + " page " + file.string() + " " + std::to_string(w) + " " +
                            std::to_string(h) + " " + std::to_string(photo.x) + " " + std::to_string(photo.y) +
                            " " + std::to_string(photo.w) + " " + std::to_string(photo.h) + " " +
                            std::to_string(seed) + (rule ? " rule" : "");
    EXPECT_EQ(testsupport::run(cmd), 0);
    const auto v = testsupport::read_file(file);
    EXPECT_EQ(v.size(), static_cast<std::size_t>(w) * h);
    return v.size() == static_cast<std::size_t>(w) * h ? pack(st, w, h, v.data()) : nullptr;
}

struct Found {
    IPErrorCode rc = -1;
    std::vector<Box> boxes;
    int32_t mask_w = -1, mask_h = -1;
};

Found segment(IPWState* st, Pixr* page, int32_t f, int32_t n, int32_t min_w, int32_t min_h) {
    Found out;
    Rect* list = nullptr;
    Pixr* mask = nullptr;
    out.rc = pixrSegmentHalftone(st, page, f, n, 1, min_w, min_h, &list, &mask);
    EXPECT_EQ(list == nullptr, mask == nullptr);
    for (const Rect* r = list; r; r = r->next) out.boxes.push_back({r->x, r->y, r->width, r->height});
    if (mask) {
        out.mask_w = mask->u.body.width;
        out.mask_h = mask->u.body.height;
        EXPECT_EQ(rastertest::dirty_frame_pixels(mask->u.body), 0);
    }
    rectListDestroy(st, &list);
    pixrDestroy(st, &mask);
    return out;
}

// Pages of one photograph between text columns, at each factor with its callers' settings:
// one region, close to the photograph. Text alone gives nothing.
TEST(SegmentHalftone, PillowPages) {
    State s;
    testsupport::TempDir dir;
    const Box photo{520, 240, 560, 620};
    Pixr* page = pillow_page(s.st, dir, 1600, 1100, photo, 1);
    Pixr* text = pillow_page(s.st, dir, 1600, 1100, {0, 0, 0, 0}, 2);
    ASSERT_TRUE(page && text);
    struct Setting { int32_t f, n, min_w, min_h; };
    for (const Setting& c : {Setting{4, 8, 99, 15}, Setting{4, 6, 90, 15}, Setting{2, 4, 66, 10}, Setting{2, 3, 45, 8}}) {
        SCOPED_TRACE("factor " + std::to_string(c.f));
        const Found got = segment(s.st, page, c.f, c.n, c.min_w / c.f, c.min_h / c.f);
        EXPECT_EQ(got.rc, 0);
        ASSERT_EQ(got.boxes.size(), 1u);
        EXPECT_GE(iou(got.boxes[0], photo), 0.9);
        const Found none = segment(s.st, text, c.f, c.n, c.min_w, c.min_h);
        EXPECT_EQ(none.rc, 0);
        EXPECT_TRUE(none.boxes.empty());
        EXPECT_EQ(none.mask_w, -1);
    }
    pixrDestroy(s.st, &page);
    pixrDestroy(s.st, &text);
}

// A rule from the photograph into a text column: cut with n = 8, followed with n = 0.
TEST(SegmentHalftone, RulesJoinOnlyWithoutLineRemoval) {
    State s;
    testsupport::TempDir dir;
    const Box photo{500, 200, 600, 600};
    Pixr* page = pillow_page(s.st, dir, 1600, 1100, photo, 3, true);
    ASSERT_NE(page, nullptr);
    const Found cut = segment(s.st, page, 4, 8, 25, 15);
    ASSERT_EQ(cut.boxes.size(), 1u);
    EXPECT_GE(iou(cut.boxes[0], photo), 0.9);
    const Found joined = segment(s.st, page, 4, 0, 25, 15);
    ASSERT_EQ(joined.boxes.size(), 1u);
    EXPECT_GE(joined.boxes[0].x + joined.boxes[0].w, photo.x + photo.w + 250);
    pixrDestroy(s.st, &page);
}

// Mask sizes follow the reductions; a region exactly as wide as the minimum is listed, f
// times larger, and one pixel more leaves nothing.
TEST(SegmentHalftone, SizesAndMinimumWidth) {
    State s;
    std::vector<unsigned char> v(2483u * 400u, 0);
    for (int32_t y = 64; y < 64 + 240; ++y)
        std::fill_n(v.begin() + y * 2483 + 64, 400, 1);
    Pixr* page = pack(s.st, 2483, 400, v.data());
    const Found at = segment(s.st, page, 4, 0, 100, 60);
    ASSERT_EQ(at.boxes.size(), 1u);
    EXPECT_EQ(at.mask_w, 2480);
    EXPECT_EQ(at.mask_h, 400);
    EXPECT_EQ(at.boxes[0].x, 64);
    EXPECT_EQ(at.boxes[0].y, 64);
    EXPECT_EQ(at.boxes[0].w, 400);
    EXPECT_EQ(at.boxes[0].h, 240);
    const Found past = segment(s.st, page, 4, 0, 101, 60);
    EXPECT_EQ(past.rc, 0);
    EXPECT_TRUE(past.boxes.empty());
    const Found half = segment(s.st, page, 2, 0, 200, 120);
    ASSERT_EQ(half.boxes.size(), 1u);
    EXPECT_EQ(half.mask_w, 2482);
    EXPECT_EQ(half.boxes[0].w, 400);
    pixrDestroy(s.st, &page);
}

// The photographs of two sample scans, where Leptonica's pixGenerateHalftoneMask finds
// them, come out as one region each.
TEST(SegmentHalftone, SampleScans) {
    IMGF_REQUIRE_CORPUS();
    State s;
    testsupport::TempDir dir;
    struct Sample { const char* name; Box photo; };
    for (const Sample& c : {Sample{"rabi.png", {310, 56, 1696, 1772}}, Sample{"pageseg1.tif", {617, 2012, 637, 408}}}) {
        SCOPED_TRACE(c.name);
        Pixr* page = scan(s.st, dir, c.name);
        if (!page) continue;
        const Found got = segment(s.st, page, 4, 8, 99 / 4, 15 / 4);
        EXPECT_EQ(got.rc, 0);
        int matching = 0;
        for (const Box& b : got.boxes) matching += iou(b, c.photo) >= 0.85;
        EXPECT_EQ(matching, 1);
        pixrDestroy(s.st, &page);
    }
}

int stop_at_third(void* calls) { return ++*static_cast<int*>(calls) == 3 ? 77 : 0; }

TEST(SegmentHalftone, RefusalsAndYield) {
    State s;
    std::vector<unsigned char> v(200u * 200u, 1);
    Pixr* page = pack(s.st, 200, 200, v.data());
    Rect* list = nullptr;
    Pixr* mask = nullptr;
    EXPECT_EQ(pixrSegmentHalftone(s.st, page, 3, 0, 1, 1, 1, &list, &mask), IPW_BAD_REDUCTION);
    EXPECT_EQ(pixrSegmentHalftone(s.st, page, 4, 0, 5, 1, 1, &list, &mask), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSegmentHalftone(s.st, page, 4, 0, 1, 1, 1, nullptr, &mask), IPW_NULL_POINTER);
    EXPECT_EQ(pixrSegmentHalftone(s.st, page, 4, 0, 1, 1, 1, &list, &page), IPW_EXPECTED_NULL);
    EXPECT_EQ(pixrSegmentHalftone(s.st, nullptr, 4, 0, 1, 1, 1, &list, &mask), PIXR_NULL);
    int calls = 0;
    ipSetYieldCallback(s.st, 0, stop_at_third, &calls);
    EXPECT_EQ(pixrSegmentHalftone(s.st, page, 4, 3, 1, 1, 1, &list, &mask), 77);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(mask, nullptr);
    ipSetYieldCallback(s.st, 0, nullptr, nullptr);
    // Pages too small for the seed's reduction have no regions.
    Pixr* tiny = pack(s.st, 15, 15, v.data());
    EXPECT_EQ(pixrSegmentHalftone(s.st, tiny, 4, 0, 1, 1, 1, &list, &mask), 0);
    EXPECT_EQ(mask, nullptr);
    pixrDestroy(s.st, &tiny);
    pixrDestroy(s.st, &page);
}

TEST(SegmentHalftone, AllocationFailuresLeakNothing) {
    rastertest::expect_clean_allocation_failures(
        600,
        [](IPWState* st) {
            std::vector<unsigned char> v(150u * 120u, 0);
            for (int32_t y = 10; y < 110; ++y)
                for (int32_t x = 10; x < 120; ++x) v[y * 150 + x] = (x + y) % 3 != 0;
            return pack(st, 150, 120, v.data());
        },
        [](IPWState* st, Pixr* page, Pixr** out) {
            Rect* list = nullptr;
            const IPErrorCode rc = pixrSegmentHalftone(st, page, 1, 2, 1, 3, 3, &list, out);
            if (!rc) {
                EXPECT_NE(list, nullptr);
            }
            rectListDestroy(st, &list);
            return rc;
        });
}

// Grey regions: bars (long runs) are cleared, dots (runs of up to 4) and tall regions kept,
// and runs of 254 and 255 pixels judged without reading past the bins.
TEST(ClearLongRunRegions, Cases) {
    State s;
    const int32_t w = 1200, h = 700;
    // Paper 200-239 and ink 15-34, a scan's spread, so the quick threshold falls between.
    std::vector<unsigned char> grey(static_cast<std::size_t>(w) * h);
    for (int32_t i = 0; i < w * h; ++i) grey[i] = static_cast<unsigned char>(200 + (i * 5 + i / w) % 40);
    const auto fill = [&](int32_t x0, int32_t y0, int32_t bw, int32_t bh, int32_t run, int32_t gap) {
        for (int32_t y = y0; y < y0 + bh; y += 3)
            for (int32_t x = x0; x + run <= x0 + bw; x += run + gap)
                for (int32_t k = x; k < x + run; ++k) grey[y * w + k] = static_cast<unsigned char>(15 + (k * 7 + y * 3) % 20);
    };
    fill(10, 10, 200, 60, 12, 4);     // text-like bars: cleared
    fill(300, 10, 200, 60, 3, 3);     // dots: kept
    fill(10, 100, 200, 460, 12, 4);   // bars, but 460 rows (over 1.5 inch at 300 dpi): kept
    fill(300, 100, 260, 60, 254, 6);  // runs of 254: cleared
    fill(600, 100, 262, 60, 255, 7);  // runs of 255: cleared
    Pixr* g = rastertest::make_raster(s.st, w, h, 8, grey);
    const Box regions[] = {{10, 10, 200, 60}, {300, 10, 200, 60}, {10, 100, 200, 460},
                           {300, 100, 260, 60}, {600, 100, 262, 60}};
    const bool cleared[] = {true, false, false, true, true};
    Rect* list = nullptr;
    Rect* tail = nullptr;
    for (const Box& b : regions) {
        Rect* r = nullptr;
        ASSERT_EQ(rectCreate(s.st, b.x, b.y, b.w, b.h, &r), 0);
        (tail ? tail->next : list) = r;
        r->prev = tail;
        tail = r;
    }
    Pixr* mask = rastertest::make_raster(s.st, w, h, 1, std::vector<unsigned char>(grey.size(), 1));
    EXPECT_EQ(pixrClearLongRunRegions(s.st, g, mask, list), 0);
    for (std::size_t i = 0; i < std::size(regions); ++i) {
        const Box& b = regions[i];
        EXPECT_EQ(rastertest::get(mask->u.body, b.x + b.w / 2, b.y + b.h / 2), cleared[i] ? 0u : 1u) << i;
    }
    EXPECT_EQ(rastertest::get(mask->u.body, 900, 650), 1u);
    EXPECT_EQ(pixrClearLongRunRegions(s.st, g, mask, nullptr), 0);
    EXPECT_EQ(pixrClearLongRunRegions(s.st, mask, mask, list), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrClearLongRunRegions(s.st, g, g, list), PIXR_BAD_DEPTH);
    rectListDestroy(s.st, &list);
    pixrDestroy(s.st, &mask);
    pixrDestroy(s.st, &g);
}

}  // namespace
