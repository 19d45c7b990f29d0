// The adaptive binarizer, whole and in bands of 64 rows, on 300 dpi grey pages made from the corpus's bilevel scans (ink
// 40 on paper 215, a 3-tap blur, a light ramp, noise), beside OpenCV's adaptiveThreshold
// (mean, block 51) and Leptonica's pixOtsuAdaptiveThreshold (300 x 300 tiles); and the
// fill from the border on the scans themselves beside pixHolesByFilling. The banded
// binarizer with halftone separation (strip thresholds, diffusion and the halftone
// regions) runs on the same pages with no peer: Leptonica and OpenCV have none. One core, one
// binary, one run. Before timing, each binarization must find the scan's ink (F-measure
// against the scan of at least 0.9 for ours, 0.7 for the peers) and our filled page must
// be exactly the inverse of Leptonica's holes.
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_binarize.h"
#include "pixr_binarize_bands.h"
#include "pixr_rasterop.h"
#include "pixr_seedfill.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using benchsupport::BilevelPage;
using benchsupport::ipw_state;

// Ends the run with status 1. Callers treat it as not returning, so they go on to use their
// results with no further check.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Bits are packed from the high end of each byte and a set bit is ink: x = 10 reads byte 1 and
// shifts it right by 5.
bool black(const BilevelPage& p, int x, int y) {
    return p.bits[std::size_t(y) * p.bytes_per_row + std::size_t(x / 8)] >> (7 - x % 8) & 1;
}

// One page in the three forms the binarizers read: pixels for OpenCV, raster for ours, pix for
// Leptonica. The truth pointer is borrowed, so the page given to degrade must outlive this struct.
// Copying the struct copies the raster and pix pointers, not the images.
struct GreyScan {
    std::string name;
    const BilevelPage* truth = nullptr;
    std::vector<std::uint8_t> pixels;  // row by row
    Pixr* raster = nullptr;
    PIX* pix = nullptr;
};

// The scan as a grey page: the same on every run.
GreyScan degrade(const BilevelPage& p) {
    GreyScan g;
    g.name = p.name;
    g.truth = &p;
    const int w = p.width, h = p.height;
    std::vector<float> v(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[std::size_t(y) * w + x] = black(p, x, y) ? 40.f : 215.f;
    // A separable 1-2-1 blur, rows then columns.
    std::vector<float> t(v.size());
    // At the page edge the missing neighbour is replaced by the edge pixel itself. A white pixel
    // with one black neighbour in its row becomes (40 + 2 * 215 + 215) / 4 = 171.25.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* r = &v[std::size_t(y) * w];
            t[std::size_t(y) * w + x] = (r[std::max(x - 1, 0)] + 2 * r[x] + r[std::min(x + 1, w - 1)]) / 4;
        }
    // The generator is seeded anew for each page, so a page's noise does not depend on which pages
    // came before it. The numbers are drawn row by row, so changing the loop order would change
    // the page.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.f, 6.f);
    g.pixels.resize(v.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float up = t[std::size_t(std::max(y - 1, 0)) * w + x], down = t[std::size_t(std::min(y + 1, h - 1)) * w + x];
            const float b = (up + 2 * t[std::size_t(y) * w + x] + down) / 4;
            // The ramp runs from -25 at the left edge to just under +20 at the right. Solid paper
            // therefore goes from 190 to about 235 and solid ink from 15 to about 60, before
            // noise.
            const float ramp = -25.f + 45.f * float(x) / float(w);
            // The clamp matters for dark ink on the left: 15 with noise of -18 gives -3, which the
            // cast alone would turn into 253, nearly white.
            g.pixels[std::size_t(y) * w + x] = std::uint8_t(std::clamp(std::lround(b + ramp + noise(rng)), 0L, 255L));
        }
    if (pixrCreate(ipw_state(), w, h, 8, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &g.raster)) fail("raster");
    PixrBody& body = g.raster->u.body;
    // The raster has a frame of 32 pixels on each side, and the bytes of each 32-bit word lie in
    // reverse order. Pixel x = 0 goes to byte 32 ^ 3 = 35 of its row and x = 1 to byte 34.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            body.framedOrigin[std::size_t(y + 32) * body.stride + std::size_t((x + 32) ^ 3)] =
                g.pixels[std::size_t(y) * w + x];
    // Converted after the raster is filled, so that Leptonica gets the same grey values as the
    // other two.
    g.pix = benchsupport::to_pix(g.raster);
    return g;
}

// Built at the first call and kept to the end of the process. The position in this vector is the
// page number that the benchmarks take as their argument, and bands_of relies on the elements
// staying in place.
const std::vector<GreyScan>& grey_scans() {
    static const std::vector<GreyScan> scans = [] {
        std::vector<GreyScan> out;
        for (const auto& p : benchsupport::sample_scan_pages()) out.push_back(degrade(p));
        if (out.empty()) fail("the benchmark needs the corpus's bilevel scans");
        return out;
    }();
    return scans;
}

// F-measure of the ink, 2 * tp / (ours + truth), the harmonic mean of precision and recall. With
// 100 true ink pixels, 120 found and 99 in common it is 198 / 220 = 0.9. No pixel in common gives
// 0, which also avoids 0 / 0 when both pages are blank.
template <class IsBlack>
double f_measure(const GreyScan& g, const IsBlack& is_black) {
    double tp = 0, ours = 0, truth = 0;
    for (int y = 0; y < g.truth->height; ++y)
        for (int x = 0; x < g.truth->width; ++x) {
            const bool t = black(*g.truth, x, y), o = is_black(x, y);
            tp += t && o, ours += o, truth += t;
        }
    return tp == 0 ? 0 : 2 * tp / (ours + truth);
}

// The caller owns the returned raster and releases it with pixrDestroy.
Pixr* binarize_ours(const GreyScan& g) {
    Pixr* out = nullptr;
    if (pixrBinarize(ipw_state(), g.raster, 0, 32, &out)) fail("pixrBinarize failed");
    return out;
}
cv::Mat binarize_opencv(const GreyScan& g) {
    // A header over the page's own pixels, made per call: the pages may move when built.
    const cv::Mat in(g.truth->height, g.truth->width, CV_8UC1, const_cast<std::uint8_t*>(g.pixels.data()));
    cv::Mat out;
    // The threshold is the local mean less 10, and the inverted mode writes 255 at or below it, so
    // ink is nonzero as in the other outputs. With a local mean of 200, a pixel of 185 becomes 255
    // and one of 195 becomes 0.
    cv::adaptiveThreshold(in, out, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 51, 10);
    return out;
}
// The null argument declines the map of tile thresholds, so the binary page is the one result, and
// the caller must destroy it.
PIX* binarize_leptonica(const GreyScan& g) {
    PIX* out = nullptr;
    if (pixOtsuAdaptiveThreshold(g.pix, 300, 300, 0, 0, 0.1f, nullptr, &out)) fail("pixOtsuAdaptiveThreshold");
    return out;
}

// The static makes this run once per process, whichever benchmark asks first, and it covers all
// grey pages, not just the one about to be timed.
void check_binarizers() {
    static const bool done = [] {
        for (const GreyScan& g : grey_scans()) {
            Pixr* ours = binarize_ours(g);
            const cv::Mat cvo = binarize_opencv(g);
            PIX* lo = binarize_leptonica(g);
            const double fo = f_measure(g, [&](int x, int y) { return benchsupport::pixel(ours->u.body, x, y) != 0; });
            const double fc = f_measure(g, [&](int x, int y) { return cvo.at<std::uint8_t>(y, x) != 0; });
            const double fl = f_measure(g, [&](int x, int y) {
                l_uint32 v = 0;
                pixGetPixel(lo, x, y, &v);
                return v != 0;
            });
            // Printed before the limits are tested, so that the scores can be read when the run
            // stops here.
            std::fprintf(stderr, "%s: F ours %.4f, OpenCV %.4f, Leptonica %.4f\n", g.name.c_str(), fo, fc, fl);
            if (fo < 0.9 || fc < 0.7 || fl < 0.7) fail("a binarization misses the ink of " + g.name);
            pixrDestroy(ipw_state(), &ours);
            pixDestroy(&lo);
        }
        return true;
    }();
    (void)done;
}

// The argument which picks the binarizer: 0 ours, 1 OpenCV, 2 Leptonica. Threads are limited and
// the check is done before the loop, so neither is timed. Releasing the result is inside the loop
// for all three, so each pays for its own allocation and release.
void binarize(benchmark::State& state, int which) {
    cv::setNumThreads(1);
    check_binarizers();
    const GreyScan& g = grey_scans()[std::size_t(state.range(0))];
    for (auto _ : state) {
        if (which == 0) {
            Pixr* out = binarize_ours(g);
            pixrDestroy(ipw_state(), &out);
        } else if (which == 1) {
            benchmark::DoNotOptimize(binarize_opencv(g));
        } else {
            PIX* out = binarize_leptonica(g);
            pixDestroy(&out);
        }
    }
    state.SetLabel(g.name);
    // Items are pixels. The product is widened to 64 bits from its first factor: an A4 page at 300
    // dpi has about 8.7 million pixels, so 250 iterations would already pass the 32-bit limit.
    state.SetItemsProcessed(int64_t(state.iterations()) * g.truth->width * g.truth->height);
}
void binarize_ours_bench(benchmark::State& s) { binarize(s, 0); }
void binarize_opencv_bench(benchmark::State& s) { binarize(s, 1); }
void binarize_leptonica_bench(benchmark::State& s) { binarize(s, 2); }

// The page's bands of 64 rows, cut once.
const std::vector<Pixr*>& bands_of(const GreyScan& g) {
    static std::vector<std::vector<Pixr*>> all(grey_scans().size());
    auto& bands = all[std::size_t(&g - grey_scans().data())];
    if (bands.empty()) {
        const PixrBody& b = g.raster->u.body;
        for (int32_t y = 0; y < b.height; y += 64) {
            // The last band takes the rows that are left: a page of 3508 rows gives 54 bands of 64
            // and one of 52.
            const int32_t n = std::min(64, b.height - y);
            Pixr* band = nullptr;
            // The copy runs only if the band was created. It takes n rows starting at row y of the
            // page and puts them at the band's top left corner.
            if (pixrCreateSimple(ipw_state(), b.width, n, 8, b.xResolution, b.yResolution, 32, &band) ||
                pixrRasterOp(ipw_state(), 0, y, g.raster, RASTEROP_SRC, 0, 0, b.width, n, band))
                fail("band");
            bands.push_back(band);
        }
    }
    return bands;
}

// Begin, then each band from the top down, then End; the page is handed out after End has
// succeeded. The bands belong to bands_of and are used again by the next call, while the caller
// releases the result.
Pixr* binarize_bands(const GreyScan& g) {
    const PixrBody& b = g.raster->u.body;
    Pixr* out = nullptr;
    BinarizeBandState* s = nullptr;
    if (pixrBinarizeBandsBegin(ipw_state(), b.width, b.height, 8, b.xResolution, 0, 32, &out, &s)) fail("begin");
    for (Pixr* band : bands_of(g))
        if (pixrBinarizeBand(ipw_state(), s, band, nullptr)) fail("pixrBinarizeBand failed");
    if (pixrBinarizeBandsEnd(ipw_state(), &s)) fail("end");
    return out;
}

void binarize_bands_bench(benchmark::State& state) {
    const GreyScan& g = grey_scans()[std::size_t(state.range(0))];
    // Besides checking the ink, this first pass makes bands_of cut the bands of all pages, so the
    // cutting is not part of the timed loop.
    static const bool checked = [] {
        for (const GreyScan& p : grey_scans()) {
            Pixr* out = binarize_bands(p);
            const double f = f_measure(p, [&](int x, int y) { return benchsupport::pixel(out->u.body, x, y) != 0; });
            std::fprintf(stderr, "%s: F in bands %.4f\n", p.name.c_str(), f);
            if (f < 0.9) fail("the banded binarizer misses the ink of " + p.name);
            pixrDestroy(ipw_state(), &out);
        }
        return true;
    }();
    (void)checked;
    for (auto _ : state) {
        Pixr* out = binarize_bands(g);
        pixrDestroy(ipw_state(), &out);
    }
    state.SetLabel(g.name);
    state.SetItemsProcessed(int64_t(state.iterations()) * g.truth->width * g.truth->height);
}

void binarize_halftone_bench(benchmark::State& state) {
    const GreyScan& g = grey_scans()[std::size_t(state.range(0))];
    std::uint8_t tone[256];
    // An identity table, tone[i] = i for 0 to 255. The start value is typed as a byte so that the
    // counter has the type of the table.
    std::iota(tone, tone + 256, std::uint8_t{0});
    for (auto _ : state) {
        Pixr* out = nullptr;
        if (pixrBinarizeHalftone(ipw_state(), g.raster, 0, tone, 1, 1, 0, &out)) fail("pixrBinarizeHalftone failed");
        pixrDestroy(ipw_state(), &out);
    }
    state.SetLabel(g.name);
    state.SetItemsProcessed(int64_t(state.iterations()) * g.truth->width * g.truth->height);
}

const std::vector<benchsupport::FramedPage>& scans() { return benchsupport::framed_bilevel_pages(); }

// Leptonica's holes are the white areas that filling through 4-connected neighbours cannot reach
// from the border. Our page should have 0 exactly there and 1 on the ink and the outer background,
// hence the inversion before comparing.
void check_fill() {
    static const bool done = [] {
        for (const auto& p : scans()) {
            Pixr* ours = nullptr;
            if (pixrFillFromBorder(ipw_state(), p.raster, 1 << 30, &ours)) fail("pixrFillFromBorder");
            PIX* src = benchsupport::to_pix(p.raster);
            PIX* holes = pixHolesByFilling(src, 4);
            PIX* inverse = pixInvert(nullptr, holes);
            if (!benchsupport::same_pixels(ours, inverse, 0)) fail("the filled page differs on " + p.name);
            // The loop clears its own copy of each pointer, so src, holes and inverse must not be
            // used after it.
            for (PIX* q : {src, holes, inverse}) pixDestroy(&q);
            pixrDestroy(ipw_state(), &ours);
        }
        return true;
    }();
    (void)done;
}

void fill_ours(benchmark::State& state) {
    check_fill();
    const auto& p = scans()[std::size_t(state.range(0))];
    for (auto _ : state) {
        Pixr* out = nullptr;
        if (pixrFillFromBorder(ipw_state(), p.raster, 1 << 30, &out)) fail("pixrFillFromBorder");
        pixrDestroy(ipw_state(), &out);
    }
    state.SetLabel(p.name);
}
void fill_leptonica(benchmark::State& state) {
    check_fill();
    const auto& p = scans()[std::size_t(state.range(0))];
    // Converted once outside the loop, so that the time is that of the fill and not of the format
    // change.
    PIX* src = benchsupport::to_pix(p.raster);
    for (auto _ : state) {
        PIX* holes = pixHolesByFilling(src, 4);
        pixDestroy(&holes);
    }
    pixDestroy(&src);
    state.SetLabel(p.name);
}

// Pages 0..3: the four bilevel scans (the A4 text page is page 0 of the fill set).
BENCHMARK(binarize_ours_bench)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(binarize_opencv_bench)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(binarize_leptonica_bench)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(binarize_bands_bench)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(binarize_halftone_bench)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// DenseRange includes its upper end, so this is five pages against four for the binarizers. The
// numbers must agree with the loops that add the rows below.
BENCHMARK(fill_ours)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(fill_leptonica)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

// No goal is set: each beside its peers, for information.
// The halftone separation has no peer: it stands beside the plain bands.
static const bool binarize_rows = [] {
    // The strings must equal the names Google Benchmark builds, function name, slash and argument,
    // as in binarize_ours_bench/2. This runs during static initialization, before main.
    for (int i = 0; i < 4; ++i) {
        const std::string n = "/" + std::to_string(i);
        benchrows::add({benchrows::info("binarize_ours_bench" + n, "binarize_opencv_bench" + n),
                        benchrows::info("binarize_ours_bench" + n, "binarize_leptonica_bench" + n),
                        benchrows::info("binarize_bands_bench" + n, "binarize_opencv_bench" + n),
                        benchrows::info("binarize_halftone_bench" + n, "binarize_bands_bench" + n)});
    }
    for (int i = 0; i < 5; ++i)
        benchrows::add({benchrows::info("fill_ours/" + std::to_string(i), "fill_leptonica/" + std::to_string(i))});
    return true;
}();

BENCHROWS_MAIN();
