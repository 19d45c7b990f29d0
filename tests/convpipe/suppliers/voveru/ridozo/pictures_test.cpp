// Picture extraction from 1-bit pages (Pillow pages of DejaVu text beside dithered
// scenes, and rabi.png) and from grey pages (the same pages and the sample scans blurred
// by sigma 1): what each crop holds, joining and minimum sizes; the grey mask against the
// photographs and the text lines, the second threshold, tables, framed pages, smoothing
// against scipy's dilation, nested crops; the bounded line segments against a NumPy
// model; refusals and allocation failures.
#include "pixr_pictures.h"

#include "ipw_state.h"
#include "pixr_components.h"
#include "pixr_imginfo.h"
#include "raster_pixels.h"
#include "scan_pages.h"
#include "testsupport.h"

#include "../ipshared/counting_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using Page = std::vector<unsigned char>;
using rastertest::get;
using rastertest::pack;

struct Box {
    int32_t x, y, w, h;
};

double iou(const Box& a, const Box& b) {
    const int64_t ix = std::max(0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
    const int64_t iy = std::max(0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    const double inter = static_cast<double>(ix * iy);
    return inter / (double(a.w) * a.h + double(b.w) * b.h - inter);
}

std::string script() { return rastertest::page_script("pictures_pages.py"); }

// A page of pictures_pages.py ("bits" or "grey"), W x H bytes.
Page make_page(const testsupport::TempDir& dir, const char* kind, int32_t w, int32_t h,
               const std::vector<std::string>& items) {
    static int serial = 0;
    const auto file = dir / ("page" + std::to_string(++serial));
    std::string cmd = script() + " " + kind + " " + file.string() + " " + std::to_string(w) + " " + std::to_string(h);
    for (const auto& i : items) cmd += " " + i;
    EXPECT_EQ(testsupport::run(cmd), 0);
    Page v = testsupport::read_file(file);
    EXPECT_EQ(v.size(), static_cast<std::size_t>(w) * h);
    return v;
}

std::string item(const char* kind, std::initializer_list<int> args) {
    std::string s = std::string(kind) + ":";
    for (int a : args) s += std::to_string(a) + ",";
    s.pop_back();
    return s;
}

Pixr* grey_raster(IPWState* st, int32_t w, int32_t h, const Page& v) {
    return rastertest::make_raster(st, w, h, 8, v);
}

// A sample scan as a grey page blurred by sigma 1, or null when absent.
Pixr* grey_scan(IPWState* st, const testsupport::TempDir& dir, const char* name) {
    const auto src = testsupport::corpus_dir() / name;
    const auto out = dir / (std::string(name) + ".grey");
    EXPECT_EQ(testsupport::run(script() + " greyscan " + src.string() + " " + out.string()), 0);
    const auto v = testsupport::read_file(out);
    if (v.size() < 8) return nullptr;
    int32_t w = 0, h = 0;
    std::memcpy(&w, v.data(), 4);
    std::memcpy(&h, v.data() + 4, 4);
    return grey_raster(st, w, h, Page(v.begin() + 8, v.end()));
}

struct Crops {
    IPErrorCode rc = -1;
    PictureCrop* a = nullptr;
    int32_t n = -1;
    IPWState* st = nullptr;
    ~Crops() { pixrFreePictureCrops(st, &a, n); }
    Box box(int32_t i) const { return {a[i].x, a[i].y, a[i].raster->u.body.width, a[i].raster->u.body.height}; }
};

// The 1-bit extraction with the segmentation settings of a 300 dpi caller; the minimum
// sizes serve the segmentation at 1/f scale and the crops at page scale.
void extract(IPWState* st, Pixr* page, Crops& c, int32_t f = 4, int32_t min_w = 25, int32_t min_h = 15) {
    c.st = st;
    c.rc = pixrExtractHalftones(st, page, f, 8, 1, min_w, min_h, &c.a, &c.n);
}

int64_t components(IPWState* st, Pixr* r) {
    Rect* list = nullptr;
    EXPECT_EQ(pixrComponentBoxes(st, r, 1, 1, &list), 0);
    int64_t n = 0;
    for (Rect* p = list; p; p = p->next) ++n;
    rectListDestroy(st, &list);
    return n;
}

// Every crop is made of the page's pixels at its place, but for up to `solid` pixels in a
// thousand (enclosed text regions and framed boxes made solid); no page pixel is in two
// crops.
void expect_crops_from_page(const Crops& c, Pixr* page, long solid = 0) {
    std::vector<unsigned char> taken(static_cast<std::size_t>(page->u.body.width) * page->u.body.height, 0);
    for (int32_t i = 0; i < c.n; ++i) {
        SCOPED_TRACE("crop " + std::to_string(i));
        const PixrBody& b = c.a[i].raster->u.body;
        EXPECT_EQ(rastertest::dirty_frame_pixels(b), 0);
        EXPECT_EQ(b.xResolution, page->u.body.xResolution);
        long foreign = 0, set = 0;
        for (int32_t y = 0; y < b.height; ++y)
            for (int32_t x = 0; x < b.width; ++x)
                if (get(b, x, y)) {
                    const int32_t px = c.a[i].x + x, py = c.a[i].y + y;
                    ++set, foreign += get(page->u.body, px, py) == 0;
                    unsigned char& t = taken[static_cast<std::size_t>(py) * page->u.body.width + px];
                    EXPECT_EQ(t, 0) << px << ", " << py;
                    t = 1;
                }
        EXPECT_GT(set, 0);
        EXPECT_LE(foreign * 1000, solid * set);
    }
}

// ---- 1-bit pages ----

// Text alone gives no picture; a photograph between text columns one crop close to it,
// holding page pixels only; the minimum sizes apply to the crop at page scale.
TEST(ExtractHalftones, PillowPages) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 1600, h = 1100;
    const Box photo{520, 240, 560, 620};
    const Page text = make_page(dir, "bits", w, h, {item("text", {100, 100, 1400, 900, 1})});
    const Page one = make_page(dir, "bits", w, h,
                               {item("text", {100, 100, 360, 900, 2}), item("text", {1140, 100, 360, 900, 3}),
                                item("photo", {photo.x, photo.y, photo.w, photo.h, 4})});
    Pixr* tp = pack(s.st, w, h, text.data());
    Pixr* pp = pack(s.st, w, h, one.data());
    {
        Crops none;
        extract(s.st, tp, none);
        EXPECT_EQ(none.rc, 0);
        EXPECT_EQ(none.a, nullptr);
        EXPECT_EQ(none.n, 0);
    }
    Crops got;
    extract(s.st, pp, got);
    ASSERT_EQ(got.rc, 0);
    ASSERT_EQ(got.n, 1);
    EXPECT_GE(iou(got.box(0), photo), 0.9);
    expect_crops_from_page(got, pp);
    const Box b = got.box(0);
    for (const auto& [mw, mh, n] : {std::tuple{b.w, b.h, 1}, std::tuple{b.w + 1, b.h, 0}, std::tuple{b.w, b.h + 1, 0}}) {
        Crops c;
        extract(s.st, pp, c, 1, mw, mh);
        EXPECT_EQ(c.rc, 0);
        EXPECT_EQ(c.n, n) << mw << " x " << mh;
    }
    pixrDestroy(s.st, &tp);
    pixrDestroy(s.st, &pp);
}

// Two photographs side by side give one crop; apart, two, and the box of one holds a
// corner of the other without taking its pixels.
TEST(ExtractHalftones, JoinedAndSeparatePictures) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 1400, h = 1000;
    const Page touching = make_page(dir, "bits", w, h,
                                    {item("photo", {100, 100, 500, 500, 5}), item("photo", {600, 300, 500, 500, 6})});
    // An L-shaped photograph whose box reaches over the second one's corner.
    const Page apart = make_page(dir, "bits", w, h,
                                 {item("photo", {100, 100, 300, 700, 7}), item("photo", {100, 600, 900, 200, 8}),
                                  item("photo", {600, 150, 500, 300, 9})});
    Pixr* tp = pack(s.st, w, h, touching.data());
    Pixr* ap = pack(s.st, w, h, apart.data());
    Crops one, two;
    extract(s.st, tp, one);
    extract(s.st, ap, two);
    ASSERT_EQ(one.rc, 0);
    ASSERT_EQ(one.n, 1);
    EXPECT_GE(iou(one.box(0), {100, 100, 1000, 700}), 0.9);
    ASSERT_EQ(two.rc, 0);
    ASSERT_EQ(two.n, 2);
    expect_crops_from_page(one, tp);
    expect_crops_from_page(two, ap);
    for (int32_t i = 0; i < 2; ++i) {
        const Box b = two.box(i);
        if (b.h < 600) continue;  // the L: nothing of the other photograph inside its box
        const PixrBody& r = two.a[i].raster->u.body;
        long inside_other = 0;
        for (int32_t y = 200; y < 400; ++y)
            for (int32_t x = 650; x < 950 && x < b.x + b.w; ++x)
                if (y - b.y < b.h && x >= b.x) inside_other += get(r, x - b.x, y - b.y);
        EXPECT_EQ(inside_other, 0);
    }
    pixrDestroy(s.st, &tp);
    pixrDestroy(s.st, &ap);
}

// White text in a black box inside a photograph: the gaps show it as an enclosed text
// region, and the box comes out solid within the crop.
TEST(ExtractHalftones, FramedTextBoxMadeSolid) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 1400, h = 1100;
    const Box inner{500, 400, 420, 260};
    const Page v = make_page(dir, "bits", w, h,
                             {item("photo", {200, 150, 1000, 800, 10}), item("solid", {inner.x, inner.y, inner.w, inner.h}),
                              item("wtext", {inner.x + 20, inner.y + 20, inner.w - 40, inner.h - 40, 11})});
    Pixr* page = pack(s.st, w, h, v.data());
    Crops c;
    extract(s.st, page, c);
    ASSERT_EQ(c.rc, 0);
    ASSERT_GE(c.n, 1);
    // Over the text lines: solid in the crop, where the page shows the white letters.
    const Box lines{inner.x + 20, inner.y + 20, inner.w - 40, inner.h - 40};
    long solid = 0, total = 0, on_page = 0;
    for (int32_t i = 0; i < c.n; ++i) {
        const Box b = c.box(i);
        if (b.x > lines.x || b.y > lines.y || b.x + b.w < lines.x + lines.w || b.y + b.h < lines.y + lines.h) continue;
        for (int32_t y = lines.y; y < lines.y + lines.h; ++y)
            for (int32_t x = lines.x; x < lines.x + lines.w; ++x, ++total) {
                solid += get(c.a[i].raster->u.body, x - b.x, y - b.y);
                on_page += get(page->u.body, x, y);
            }
    }
    ASSERT_GT(total, 0);
    EXPECT_EQ(solid, total);
    EXPECT_LT(on_page, total * 95 / 100);
    pixrDestroy(s.st, &page);
}

// rabi.png's photograph is one crop close to its box.
TEST(ExtractHalftones, SampleScan) {
    IMGF_REQUIRE_CORPUS();
    State s;
    testsupport::TempDir dir;
    Pixr* page = rastertest::scan(s.st, dir, "rabi.png");
    ASSERT_NE(page, nullptr);
    Crops c;
    extract(s.st, page, c, 4, 99 / 4, 15 / 4);
    ASSERT_EQ(c.rc, 0);
    int matching = 0;
    for (int32_t i = 0; i < c.n; ++i) matching += iou(c.box(i), {310, 56, 1696, 1772}) >= 0.85;
    EXPECT_EQ(matching, 1);
    expect_crops_from_page(c, page, 1);
    pixrDestroy(s.st, &page);
}

TEST(ExtractHalftones, Refusals) {
    State s;
    std::vector<unsigned char> v(64u * 64u, 1);
    Pixr* page = pack(s.st, 64, 64, v.data());
    PictureCrop* a = nullptr;
    int32_t n = 0;
    EXPECT_EQ(pixrExtractHalftones(s.st, page, 4, 0, 1, 1, 1, nullptr, &n), IPW_NULL_POINTER);
    EXPECT_EQ(pixrExtractHalftones(s.st, page, 4, 0, 1, 1, 1, &a, nullptr), IPW_NULL_POINTER);
    PictureCrop held{};
    PictureCrop* full = &held;
    EXPECT_EQ(pixrExtractHalftones(s.st, page, 4, 0, 1, 1, 1, &full, &n), IPW_EXPECTED_NULL);
    EXPECT_EQ(pixrExtractHalftones(s.st, page, 3, 0, 1, 1, 1, &a, &n), IPW_BAD_REDUCTION);
    Pixr* grey = rastertest::make_raster(s.st, 64, 64, 8, std::vector<unsigned char>(64u * 64u, 0));
    EXPECT_EQ(pixrExtractHalftones(s.st, grey, 4, 0, 1, 1, 1, &a, &n), PIXR_BAD_DEPTH);
    EXPECT_EQ(a, nullptr);
    // Solid pages under 16 pixels a side have none; one at it runs.
    for (int32_t side : {8, 15, 16}) {
        Pixr* small = pack(s.st, side, side, v.data());
        n = -1;
        EXPECT_EQ(pixrExtractHalftones(s.st, small, 1, 0, 1, 1, 1, &a, &n), 0) << side;
        if (side < 16) {
            EXPECT_EQ(n, 0) << side;
        }
        pixrFreePictureCrops(s.st, &a, n);
        pixrDestroy(s.st, &small);
    }
    pixrDestroy(s.st, &grey);
    pixrDestroy(s.st, &page);
}

// ---- Grey pages ----

struct GreyResult {
    IPErrorCode rc = -1;
    Page mask, lines;
    int32_t w = 0, h = 0;
    bool has_mask = false, has_lines = false;
};

constexpr int32_t kFirst = 200, kSecond = 128;
// Blurred scans: their dots come out light.
constexpr int32_t kScanFirst = 220, kScanSecond = 200;

GreyResult segment_grey(IPWState* st, Pixr* grey, int32_t smoothing = 0, int32_t t1 = kFirst, int32_t t2 = kSecond,
                        int32_t line_size = 8) {
    GreyResult g;
    Pixr *mask = nullptr, *lines = nullptr;
    g.rc = pixrSegmentPicturesGrey(st, grey, t1, t2, 4, line_size, 1, 25, 15, smoothing, &lines, &mask);
    g.w = grey->u.body.width, g.h = grey->u.body.height;
    g.has_mask = mask != nullptr, g.has_lines = lines != nullptr;
    if (mask) {
        EXPECT_EQ(mask->u.body.width, g.w);
        EXPECT_EQ(mask->u.body.height, g.h);
        EXPECT_EQ(rastertest::dirty_frame_pixels(mask->u.body), 0);
        g.mask = rastertest::pixels(mask->u.body);
    }
    if (lines) g.lines = rastertest::pixels(lines->u.body);
    pixrDestroy(st, &mask);
    pixrDestroy(st, &lines);
    return g;
}

// Pixel overlap of the mask with a box.
double mask_iou(const GreyResult& g, const Box& b) {
    long inter = 0, set = 0;
    for (int32_t y = 0; y < g.h; ++y)
        for (int32_t x = 0; x < g.w; ++x)
            if (g.mask[static_cast<std::size_t>(y) * g.w + x]) {
                ++set;
                inter += x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
            }
    return double(inter) / (double(set) + double(b.w) * b.h - double(inter));
}

double covered(const Page& mask, int32_t w, const Box& b) {
    long n = 0;
    for (int32_t y = b.y; y < b.y + b.h; ++y)
        for (int32_t x = b.x; x < b.x + b.w; ++x) n += mask[static_cast<std::size_t>(y) * w + x];
    return double(n) / (double(b.w) * b.h);
}

// The photographs of the blurred sample scans: covered, with next to none of the text.
TEST(SegmentPicturesGrey, SampleScans) {
    IMGF_REQUIRE_CORPUS();
    State s;
    testsupport::TempDir dir;
    struct Sample { const char* name; Box photo; };
    for (const Sample& c : {Sample{"rabi.png", {310, 56, 1696, 1772}}, Sample{"pageseg1.tif", {617, 2012, 637, 408}}}) {
        SCOPED_TRACE(c.name);
        Pixr* grey = grey_scan(s.st, dir, c.name);
        ASSERT_NE(grey, nullptr);
        const GreyResult g = segment_grey(s.st, grey, 0, kScanFirst, kScanSecond);
        ASSERT_EQ(g.rc, 0);
        ASSERT_TRUE(g.has_mask && g.has_lines);
        EXPECT_GE(mask_iou(g, c.photo), 0.8);
        long lines = 0, both = 0;
        for (std::size_t i = 0; i < g.mask.size(); ++i) lines += g.lines[i], both += g.lines[i] & g.mask[i];
        EXPECT_GT(lines, 0);
        EXPECT_LT(double(both), 0.05 * double(lines));
        pixrDestroy(s.st, &grey);
    }
}

// Plain text: no picture, and the text-line output stays unwritten. A photograph whose
// dots only the first threshold reaches stays out of the mask, while a dark one is in.
TEST(SegmentPicturesGrey, TextAndSecondThreshold) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 1600, h = 1000;
    Pixr* text = grey_raster(s.st, w, h, make_page(dir, "grey", w, h, {item("text", {100, 100, 1400, 800, 20})}));
    const GreyResult none = segment_grey(s.st, text);
    EXPECT_EQ(none.rc, 0);
    EXPECT_FALSE(none.has_mask);
    EXPECT_FALSE(none.has_lines);
    const Box dark{100, 150, 600, 600}, light{900, 150, 600, 600};
    Pixr* two = grey_raster(s.st, w, h,
                            make_page(dir, "grey", w, h,
                                      {item("photo", {dark.x, dark.y, dark.w, dark.h, 21}),
                                       item("light", {light.x, light.y, light.w, light.h, 22, 140})}));
    // The first threshold sets some 15 % of the light photograph: dots, no rules.
    const GreyResult g = segment_grey(s.st, two, 0, 168, kSecond);
    ASSERT_EQ(g.rc, 0);
    ASSERT_TRUE(g.has_mask);
    EXPECT_GT(covered(g.mask, w, dark), 0.9);
    EXPECT_LT(covered(g.mask, w, light), 0.01);
    // With both thresholds above the light dots it is found.
    const GreyResult both = segment_grey(s.st, two, 0, kFirst, kFirst);
    ASSERT_EQ(both.rc, 0);
    EXPECT_GT(covered(both.mask, w, light), 0.9);
    pixrDestroy(s.st, &text);
    pixrDestroy(s.st, &two);
}

// A table touching a screened picture joins its mask when its rules are dense (a fifth of
// the box or more at half scale), not when they are sparse. The rules are grey 150 (162
// after the blur), seen by the first threshold only, so the table can join the second's
// regions through the ruled structures alone; the screen's dots form no rules.
TEST(SegmentPicturesGrey, TablesTouchingPictures) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 1600, h = 900;
    const Box photo{100, 100, 600, 600}, table{700, 200, 500, 400};
    struct Case { int step, thick; bool joins; };
    for (const Case& c : {Case{12, 4, true}, Case{80, 3, false}}) {
        SCOPED_TRACE(c.step);
        Pixr* grey = grey_raster(
            s.st, w, h,
            make_page(dir, "grey", w, h,
                      {item("dots", {photo.x, photo.y, photo.w, photo.h, 6, 3}),
                       item("grid", {table.x, table.y, table.w, table.h, c.step, c.thick, 150})}));
        const GreyResult g = segment_grey(s.st, grey, 0, 170, 150);
        ASSERT_EQ(g.rc, 0);
        ASSERT_TRUE(g.has_mask);
        EXPECT_GT(covered(g.mask, w, photo), 0.9);
        const Box core{table.x + 100, table.y + 100, table.w - 200, table.h - 200};
        const double share = covered(g.mask, w, core);
        EXPECT_EQ(share > 0.9, c.joins) << share;
        EXPECT_EQ(share < 0.1, !c.joins) << share;
        pixrDestroy(s.st, &grey);
    }
}

// A rule framing the page, touching the photograph (kept by a line size of 0, so the
// regions take in the frame and all it holds): the text block's hole covers most of the
// page, so two clear one-pixel columns are cut at the hole's sides.
TEST(SegmentPicturesGrey, FramedPageGetsTwoClearColumns) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 1600, h = 1200, t = 8;
    const Box frame{40, 40, 1520, 1120};
    Pixr* grey = grey_raster(s.st, w, h,
                             make_page(dir, "grey", w, h,
                                       {item("frame", {frame.x, frame.y, frame.w, frame.h, t}),
                                        item("photo", {frame.x + t, frame.y + t, 300, 200, 24}),
                                        item("text", {120, 300, 1360, 820, 25})}));
    const GreyResult g = segment_grey(s.st, grey, 0, kFirst, kSecond, 0);
    ASSERT_EQ(g.rc, 0);
    ASSERT_TRUE(g.has_mask);
    std::vector<int32_t> clear_columns;
    for (int32_t x = 0; x < w; ++x) {
        bool clear = true, frame_here = x > frame.x + t && x < frame.x + frame.w - t;
        for (int32_t y = 0; y < h && clear; ++y) clear = g.mask[static_cast<std::size_t>(y) * w + x] == 0;
        if (clear && frame_here) clear_columns.push_back(x);
    }
    ASSERT_EQ(clear_columns.size(), 2u);
    // Beside each cut the frame's top rule is still in the mask.
    for (int32_t x : clear_columns) {
        EXPECT_EQ(g.mask[static_cast<std::size_t>(frame.y + t / 2) * w + x - 1], 1) << x;
        EXPECT_EQ(g.mask[static_cast<std::size_t>(frame.y + t / 2) * w + x + 1], 1) << x;
    }
    EXPECT_GT(clear_columns[1] - clear_columns[0], frame.w / 2);
    pixrDestroy(s.st, &grey);
}

// Smoothing 0 leaves the mask undilated; 1 and 4 equal scipy's dilation of it by 3 x 3
// and 9 x 9; other sizes are refused.
TEST(SegmentPicturesGrey, SmoothingAgainstScipy) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 900, h = 700;
    Pixr* grey = grey_raster(s.st, w, h,
                             make_page(dir, "grey", w, h,
                                       {item("photo", {100, 100, 400, 300, 26}), item("photo", {560, 420, 250, 200, 27})}));
    const GreyResult plain = segment_grey(s.st, grey, 0);
    ASSERT_EQ(plain.rc, 0);
    ASSERT_TRUE(plain.has_mask);
    const auto raw = dir / "plain.raw";
    testsupport::write_file(raw, plain.mask);
    for (const auto& [size, k] : {std::pair{1, 3}, std::pair{2, 5}, std::pair{4, 9}}) {
        SCOPED_TRACE(size);
        const auto exp = dir / ("dilated" + std::to_string(k));
        ASSERT_EQ(testsupport::run(script() + " dilate " + raw.string() + " " + exp.string() + " " + std::to_string(w) +
                                   " " + std::to_string(h) + " " + std::to_string(k)),
                  0);
        const GreyResult g = segment_grey(s.st, grey, size);
        ASSERT_EQ(g.rc, 0);
        EXPECT_EQ(g.mask, testsupport::read_file(exp));
    }
    for (int32_t bad : {-1, 5}) {
        Pixr *mask = nullptr, *lines = nullptr;
        EXPECT_EQ(pixrSegmentPicturesGrey(s.st, grey, kFirst, kSecond, 4, 8, 1, 25, 15, bad, &lines, &mask),
                  IPW_OUT_OF_BOUNDS);
        EXPECT_EQ(mask, nullptr);
    }
    pixrDestroy(s.st, &grey);
}

TEST(SegmentPicturesGrey, Refusals) {
    State s;
    Pixr* grey = grey_raster(s.st, 64, 64, Page(64u * 64u, 0));
    Pixr* bits = pack(s.st, 64, 64, Page(64u * 64u, 1).data());
    Pixr *mask = nullptr, *lines = nullptr;
    EXPECT_EQ(pixrSegmentPicturesGrey(s.st, grey, 1, 1, 4, 8, 1, 1, 1, 0, &lines, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrSegmentPicturesGrey(s.st, grey, 1, 1, 4, 8, 1, 1, 1, 0, &lines, &bits), IPW_EXPECTED_NULL);
    EXPECT_EQ(pixrSegmentPicturesGrey(s.st, grey, 1, 1, 4, 8, 1, 1, 1, 0, &bits, &mask), IPW_EXPECTED_NULL);
    EXPECT_NE(pixrSegmentPicturesGrey(s.st, bits, 1, 1, 4, 8, 1, 1, 1, 0, &lines, &mask), 0);
    EXPECT_EQ(pixrSegmentPicturesGrey(s.st, grey, 1, 1, 3, 8, 1, 1, 1, 0, &lines, &mask), IPW_BAD_REDUCTION);
    EXPECT_EQ(mask, nullptr);
    EXPECT_EQ(lines, nullptr);
    Rect* regions = nullptr;
    EXPECT_EQ(pixrPictureRegions(s.st, grey, 1, 1, 4, 8, 1, 1, 1, 0, nullptr, &mask), IPW_NULL_POINTER);
    EXPECT_EQ(pixrPictureRegions(s.st, grey, 1, 1, 4, 8, 1, 1, 1, 9, &regions, &mask), IPW_OUT_OF_BOUNDS);
    PictureCrop* a = nullptr;
    int32_t n = 0;
    EXPECT_EQ(pixrExtractPicturesGrey(s.st, grey, 1, 1, 4, 8, 1, 1, 1, 0, &a, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrExtractPicturesGrey(s.st, grey, 1, 1, 4, 8, 1, 1, 1, 9, &a, &n), IPW_OUT_OF_BOUNDS);
    EXPECT_EQ(a, nullptr);
    pixrDestroy(s.st, &grey);
    pixrDestroy(s.st, &bits);
}

// Regions and crops of a page with two photographs: one box and one crop each, the crops
// holding their mask components; a C-shaped picture around a second one keeps only the
// outer crop, since both are framed and the inner box lies inside the outer.
TEST(PicturesGrey, RegionsAndCrops) {
    State s;
    testsupport::TempDir dir;
    const int32_t w = 1400, h = 1200;
    const Box a{100, 100, 500, 400}, b{800, 600, 450, 450};
    Pixr* grey = grey_raster(s.st, w, h,
                             make_page(dir, "grey", w, h,
                                       {item("photo", {a.x, a.y, a.w, a.h, 28}), item("photo", {b.x, b.y, b.w, b.h, 29})}));
    Rect* regions = nullptr;
    Pixr* mask = nullptr;
    ASSERT_EQ(pixrPictureRegions(s.st, grey, kFirst, kSecond, 4, 8, 1, 25, 15, 0, &regions, &mask), 0);
    ASSERT_NE(mask, nullptr);
    std::vector<Box> boxes;
    for (const Rect* r = regions; r; r = r->next) boxes.push_back({r->x, r->y, r->width, r->height});
    ASSERT_EQ(boxes.size(), 2u);
    for (const Box& want : {a, b}) {
        int matching = 0;
        for (const Box& got : boxes) matching += iou(got, want) >= 0.9;
        EXPECT_EQ(matching, 1);
    }
    rectListDestroy(s.st, &regions);
    pixrDestroy(s.st, &mask);
    Crops c;
    c.st = s.st;
    ASSERT_EQ(pixrExtractPicturesGrey(s.st, grey, kFirst, kSecond, 4, 8, 1, 25, 15, 0, &c.a, &c.n), 0);
    ASSERT_EQ(c.n, 2);
    for (int32_t i = 0; i < c.n; ++i) EXPECT_EQ(components(s.st, c.a[i].raster), 1);
    pixrDestroy(s.st, &grey);

    // The C: a photograph with a bay 300 pixels high cut in from the right, 120 pixels in
    // from its left edge, around a smaller one.
    const Box outer{100, 100, 1100, 1000}, inner{500, 460, 200, 180};
    Pixr* nested = grey_raster(
        s.st, w, h,
        make_page(dir, "grey", w, h,
                  {item("photo", {outer.x, outer.y, outer.w, outer.h, 30}),
                   item("clear", {outer.x + 120, outer.y + 300, outer.w - 120, 300}),
                   item("photo", {inner.x, inner.y, inner.w, inner.h, 31})}));
    Crops one;
    one.st = s.st;
    ASSERT_EQ(pixrExtractPicturesGrey(s.st, nested, kFirst, kSecond, 4, 8, 1, 25, 15, 0, &one.a, &one.n), 0);
    ASSERT_EQ(one.n, 1);
    EXPECT_GE(iou(one.box(0), outer), 0.9);
    pixrDestroy(s.st, &nested);
}

// The bounded segments of random strokes equal the NumPy model; a given result raster
// (here h itself) receives the copy.
TEST(BoundedLineSegments, AgainstNumpyModel) {
    State s;
    testsupport::TempDir dir;
    for (const auto& [w, h, seed] : {std::tuple{97, 61, 1}, std::tuple{200, 150, 2}, std::tuple{33, 300, 3}}) {
        SCOPED_TRACE(seed);
        const auto file = dir / ("bounded" + std::to_string(seed));
        ASSERT_EQ(testsupport::run(script() + " bounded " + file.string() + " " + std::to_string(w) + " " +
                                   std::to_string(h) + " " + std::to_string(seed)),
                  0);
        const Page v = testsupport::read_file(file);
        const std::size_t n = static_cast<std::size_t>(w) * h;
        ASSERT_EQ(v.size(), 3 * n);
        Pixr* hl = pack(s.st, w, h, v.data());
        Pixr* vl = pack(s.st, w, h, v.data() + n);
        const Page want(v.begin() + static_cast<std::ptrdiff_t>(2 * n), v.end());
        Pixr* out = nullptr;
        ASSERT_EQ(pixrBoundedLineSegments(s.st, hl, vl, &out), 0);
        EXPECT_EQ(rastertest::pixels(out->u.body), want);
        EXPECT_EQ(rastertest::dirty_frame_pixels(out->u.body), 0);
        ASSERT_EQ(pixrBoundedLineSegments(s.st, hl, vl, &hl), 0);
        EXPECT_EQ(rastertest::pixels(hl->u.body), want);
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &hl);
        pixrDestroy(s.st, &vl);
    }
    EXPECT_EQ(pixrBoundedLineSegments(s.st, nullptr, nullptr, nullptr), IPW_NULL_POINTER);
}



// ---- Allocation failures ----

// Runs call on a fresh state whose Nth request (sets 0 and 1) fails, for N = 1, 2, ...
// until a run makes fewer than N requests: each failure gives 1 (13 where a component
// walk's callback ran out), and no run leaves a block behind. A run may succeed past its
// failing request (the raster core's frame clearing drops that failure), and the walk goes
// on.
void expect_clean_failures(long max_requests, const std::function<Pixr*(IPWState*)>& make,
                           const std::function<IPErrorCode(IPWState*, Pixr*)>& call) {
    bool done = false;
    long fail = 1;
    for (; fail <= max_requests && !done; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0, set1;
        set0.budget = set1.budget = &budget;
        State s;
        Pixr* src = make(s.st);
        ASSERT_NE(src, nullptr);
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
        budget.fail_at = fail;
        const IPErrorCode rc = call(s.st, src);
        done = rc == 0 && budget.requests < fail;
        if (rc != 0) {
            EXPECT_TRUE(rc == IPS_NO_MEMORY || rc == IPS_CALLBACK_FAILED) << fail << ": " << rc;
        }
        EXPECT_TRUE(set0.live.empty()) << fail;
        EXPECT_TRUE(set1.live.empty()) << fail;
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        ipSetAllocator(s.st, 1, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        pixrDestroy(s.st, &src);
    }
    EXPECT_TRUE(done) << "no success within " << max_requests << " requests";
}

TEST(ExtractHalftones, AllocationFailuresFreeEverything) {
    testsupport::TempDir dir;
    const Page v = make_page(dir, "bits", 400, 300,
                             {item("photo", {40, 40, 150, 200, 12}), item("photo", {230, 60, 140, 180, 13})});
    expect_clean_failures(
        20000, [&](IPWState* st) { return pack(st, 400, 300, v.data()); },
        [](IPWState* st, Pixr* page) {
            PictureCrop* a = nullptr;
            int32_t n = -7;
            const IPErrorCode rc = pixrExtractHalftones(st, page, 2, 2, 1, 10, 10, &a, &n);
            if (rc) {
                EXPECT_EQ(a, nullptr);
                EXPECT_EQ(n, -7);
            } else {
                EXPECT_GE(n, 0);
            }
            pixrFreePictureCrops(st, &a, n);
            return rc;
        });
}

TEST(PicturesGrey, AllocationFailuresFreeEverything) {
    testsupport::TempDir dir;
    const Page v = make_page(dir, "grey", 360, 300, {item("photo", {30, 30, 150, 200, 32}), item("photo", {200, 60, 130, 180, 33})});
    const auto make = [&](IPWState* st) { return grey_raster(st, 360, 300, v); };
    expect_clean_failures(20000, make, [](IPWState* st, Pixr* grey) {
        PictureCrop* a = nullptr;
        int32_t n = -7;
        const IPErrorCode rc = pixrExtractPicturesGrey(st, grey, kFirst, kSecond, 2, 2, 1, 10, 10, 1, &a, &n);
        if (rc) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(n, -7);
        } else {
            EXPECT_GE(n, 0);
        }
        pixrFreePictureCrops(st, &a, n);
        return rc;
    });
    expect_clean_failures(20000, make, [](IPWState* st, Pixr* grey) {
        Rect* regions = nullptr;
        Pixr* mask = nullptr;
        const IPErrorCode rc = pixrPictureRegions(st, grey, kFirst, kSecond, 2, 2, 1, 10, 10, 0, &regions, &mask);
        if (rc) {
            EXPECT_EQ(regions, nullptr);
            EXPECT_EQ(mask, nullptr);
        }
        rectListDestroy(st, &regions);
        pixrDestroy(st, &mask);
        return rc;
    });
}

}  // namespace
