// Error diffusion and the scaling wrapper beside their peers, one core, on an A4 grey page made
// from the corpus's grey scan (tiled, mirrored at the seams; the generated A4 grey page when the
// corpus is missing) and the first bilevel scan: pixrFloydDither8 beside Leptonica's
// pixDitherToBinary; pixrScale of the grey page to a third beside OpenCV's area resize, to 0.37
// beside Leptonica's pixScale and OpenCV's linear resize; 1-bit halving beside Leptonica's
// pixReduceRankBinary2. Each pair is checked once before timing: the same size, and the same mean
// to within a few levels (diffusions: the same share of black within 2 %).
#include "ipw_bench.h"
#include "pages.h"
#include "testsupport.h"

#include "pixr_floyd.h"
#include "pixr_scale.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchsupport::ipw_state;

// Times diffusion, scaling and halving on one shared Page, which holds the same grey picture as
// our raster, as a PIX and as an OpenCV matrix, and one bilevel page as our raster and as a PIX.
// The page is built on first use, by check_pairs, which runs during static initialisation and so
// before main and before any timing. A failed call of ours or a pair too far apart ends the
// process there through abort. The benchmark functions then only read the shared sources, write to
// their own destinations and report rates in source pixels, whatever the output size.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "floyd_bench: %s\n", what);
    std::abort();
}

struct PixDel {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDel>;

// Rows are packed without padding: pixel (x, y) is at y * width + x.
struct Grey {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// The corpus's grey scan tiled over an A4 page at 300 dpi, every other tile mirrored so the seams
// stay smooth.
Grey corpus_a4() {
    const auto corpus = testsupport::corpus_dir();
    Grey g;
    // A missing corpus and an unreadable file both leave scan null and lead to the generated page,
    // whose own dimensions are then used.
    PIX* scan = corpus.empty() ? nullptr : pixRead((corpus / "lucasta.047.jpg").string().c_str());
    if (!scan) {
        const auto& a4 = benchsupport::a4_grey_page_300dpi();
        return {a4.width, a4.height, a4.pixels};
    }
    PIX* grey = pixConvertTo8(scan, 0);
    const int sw = pixGetWidth(grey), sh = pixGetHeight(grey);
    g.width = 2480;
    g.height = 3508;
    g.pixels.resize(std::size_t(g.width) * g.height);
    const l_uint32* data = pixGetData(grey);
    const int wpl = pixGetWpl(grey);
    for (int y = 0; y < g.height; ++y) {
        // Odd tiles run backwards, so the row at a seam is repeated instead of jumping. With sh =
        // 1000, y = 999 and y = 1000 both read row 999, y = 1999 reads row 0, and y = 2000 starts
        // forwards again at row 0.
        const int ty = y / sh, sy = ty % 2 ? sh - 1 - y % sh : y % sh;
        for (int x = 0; x < g.width; ++x) {
            const int tx = x / sw, sx = tx % 2 ? sw - 1 - x % sw : x % sw;
            // The rows of a PIX are counted in 32-bit words, and the macro picks the byte in the
            // right order on little-endian machines too.
            g.pixels[std::size_t(y) * g.width + x] = GET_DATA_BYTE(data + sy * wpl, sx);
        }
    }
    pixDestroy(&grey);
    pixDestroy(&scan);
    return g;
}

// Owns both Pixr rasters, which the destructor releases through the library; pix, pix1 and mat
// release themselves. grey is declared first because the constructor sizes and fills the others
// from it.
struct Page {
    Grey grey = corpus_a4();
    Pixr* ours = nullptr;     // 8-bit framed raster
    Pixr* bilevel = nullptr;  // the first bilevel scan
    PixPtr pix, pix1;
    cv::Mat mat;
    Page() {
        if (pixrCreate(ipw_state(), grey.width, grey.height, 8, 300 << 16, 300 << 16, 32, 1, 5,
                       nullptr, &ours))
            fail("raster");
        pix.reset(pixCreate(grey.width, grey.height, 8));
        mat.create(grey.height, grey.width, CV_8UC1);
        const PixrBody& b = ours->u.body;
        l_uint32* data = pixGetData(pix.get());
        const int wpl = pixGetWpl(pix.get());
        for (int y = 0; y < grey.height; ++y) {
            // Steps over 32 border rows and 32 border bytes, which at 8 bits are 32 pixels.
            auto* row =
                reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t(y + 32) * b.stride + 32);
            for (int x = 0; x < grey.width; ++x) {
                const std::uint8_t v = grey.pixels[std::size_t(y) * grey.width + x];
                // The first pixel of a word takes its top byte: x = 5 goes to word 1, shifted left
                // by 16. As the value is ORed in, each pixel can be written only once, into a
                // raster still at zero.
                row[x / 4] |= uint32_t{v} << (24 - 8 * (x % 4));
                SET_DATA_BYTE(data + y * wpl, x, v);
                mat.at<std::uint8_t>(y, x) = v;
            }
        }
        const auto& scans = benchsupport::sample_scan_pages();
        const auto& page = scans.empty() ? benchsupport::a4_text_page_300dpi() : scans.front();
        bilevel = benchsupport::framed_bilevel(page);
        // Sized from the same page as the raster, so both halving benchmarks start from equal
        // input.
        pix1.reset(pixCreate(page.width, page.height, 1));
        l_uint32* d1 = pixGetData(pix1.get());
        const int wpl1 = pixGetWpl(pix1.get());
        // Whole words can be copied because both layouts keep the leftmost pixel in the top bit. A
        // width of 2480 takes 78 words, so the last 16 bits come from beyond the page's right
        // edge, and the source row must extend that far.
        for (int y = 0; y < page.height; ++y)
            std::memcpy(d1 + y * wpl1, benchsupport::framed_row1(bilevel->u.body, y),
                        std::size_t(wpl1) * 4);
    }
    ~Page() {
        pixrDestroy(ipw_state(), &ours);
        pixrDestroy(ipw_state(), &bilevel);
    }
    std::int64_t pixels() const { return std::int64_t(grey.width) * grey.height; }
};

// The first call does all the loading and packing; the benchmarks call it ahead of their loops to
// keep that out of the time.
Page& page() {
    static Page p;
    return p;
}

std::vector<std::uint8_t> identity() {
    std::vector<std::uint8_t> t(256);
    for (int i = 0; i < 256; ++i) t[std::size_t(i)] = static_cast<std::uint8_t>(i);
    return t;
}

// Reads any depth below 32 that divides 32, since a pixel must not straddle two words. At depth 1
// the result is the share of ones, from 0 to 1; at depth 8 it is the mean level, from 0 to 255.
double mean_of(const Pixr* r) {
    const PixrBody& b = r->u.body;
    double sum = 0;
    for (int y = 0; y < b.height; ++y) {
        const auto* row =
            reinterpret_cast<const uint32_t*>(b.framedOrigin + int64_t(y + 32) * b.stride);
        for (int x = 0; x < b.width; ++x) {
            // The 32 counts border pixels, so it scales with the depth. For x = 1 at depth 8, bit
            // is 264: word 8, shifted right by 16. At depth 1 it is 33: word 1, shifted right by
            // 30.
            const int64_t bit = (int64_t(x) + 32) * b.depth;
            sum += (row[bit / 32] >> (32 - b.depth - bit % 32)) & ((1u << b.depth) - 1u);
        }
    }
    return sum / (double(b.width) * b.height);
}

// Gives results on the same scale as the overload for our rasters: the share of ones for 1-bit
// images, the mean level otherwise.
double mean_of(PIX* p) {
    if (pixGetDepth(p) == 1) {
        l_int32 count = 0;
        if (pixCountPixels(p, &count, nullptr)) fail("leptonica count");
        return double(count) / (double(pixGetWidth(p)) * pixGetHeight(p));
    }
    l_float32 m = 0;
    // With no mask and a sampling factor of 1, every pixel counts.
    if (pixGetAverageMasked(p, nullptr, 0, 0, 1, L_MEAN_ABSVAL, &m)) fail("leptonica mean");
    return m;
}

// The tolerance is absolute and in the unit of the means: a share for 1-bit images, grey levels
// for 8-bit ones.
void check_close(double a, double b, double tolerance, const char* what) {
    if (std::fabs(a - b) > tolerance) {
        std::fprintf(stderr, "floyd_bench: %s: %.4f against %.4f\n", what, a, b);
        std::abort();
    }
}

// ---- Diffusion ----

// A tone table other than the identity (the depth changer's gamma 1.1), which the row-below
// bytes go through one by one.
std::vector<std::uint8_t> gamma_tone() {
    std::vector<std::uint8_t> t(256);
    // The ends stay fixed at 0 and 255 while the middle darkens: 128 becomes 119.
    for (int i = 0; i < 256; ++i)
        t[std::size_t(i)] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(i / 255.0, 1.1)));
    return t;
}

void dither_ours(benchmark::State& state, std::vector<std::uint8_t> tone) {
    Page& p = page();
    for (auto _ : state) {
        // The destination is made and destroyed inside the loop, so its allocation is timed, as it
        // is for Leptonica.
        Pixr* out = nullptr;
        if (pixrFloydDither8(ipw_state(), p.ours, nullptr, tone.data(), &out)) fail("dither");
        benchmark::DoNotOptimize(out);
        pixrDestroy(ipw_state(), &out);
    }
    state.SetItemsProcessed(state.iterations() * p.pixels());
}

void dither_leptonica(benchmark::State& state) {
    Page& p = page();
    for (auto _ : state) {
        PIX* out = pixDitherToBinary(p.pix.get());
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    state.SetItemsProcessed(state.iterations() * p.pixels());
}

// ---- Scaling ----

void scale_ours(benchmark::State& state, double factor) {
    Page& p = page();
    // The caller passes the same expression 1.0 / 3, so the exact comparison holds, and integer
    // division gives the size without depending on how that value rounds. For 2480 by 3508 the
    // sizes are 826 by 1169, and 917 by 1297 at 0.37.
    const int w = factor == 1.0 / 3 ? p.grey.width / 3 : int(p.grey.width * factor);
    const int h = factor == 1.0 / 3 ? p.grey.height / 3 : int(p.grey.height * factor);
    for (auto _ : state) {
        Pixr* out = nullptr;
        if (pixrScale(ipw_state(), p.ours, w, h, 0, 3, &out)) fail("scale");
        benchmark::DoNotOptimize(out);
        pixrDestroy(ipw_state(), &out);
    }
    state.SetItemsProcessed(state.iterations() * p.pixels());
}

void scale_opencv(benchmark::State& state, double factor, int interpolation) {
    Page& p = page();
    // Must follow the same size rule as scale_ours, or the two would no longer do comparable work.
    const cv::Size size(factor == 1.0 / 3 ? p.grey.width / 3 : int(p.grey.width * factor),
                        factor == 1.0 / 3 ? p.grey.height / 3 : int(p.grey.height * factor));
    // Kept outside the loop: cv::resize reuses a matrix of the right size and type, so only the
    // first iteration allocates.
    cv::Mat out;
    for (auto _ : state) {
        cv::resize(p.mat, out, size, 0, 0, interpolation);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * p.pixels());
}

void scale_leptonica(benchmark::State& state, double factor) {
    Page& p = page();
    for (auto _ : state) {
        // Takes factors instead of a size and rounds by its own rule; check_pairs therefore allows
        // one pixel of difference each way.
        PIX* out = pixScale(p.pix.get(), float(factor), float(factor));
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    state.SetItemsProcessed(state.iterations() * p.pixels());
}

void halve_ours(benchmark::State& state) {
    Page& p = page();
    const PixrBody& b = p.bilevel->u.body;
    for (auto _ : state) {
        Pixr* out = nullptr;
        // An odd last row or column is dropped by the integer division.
        if (pixrScale(ipw_state(), p.bilevel, b.width / 2, b.height / 2, 0, 3, &out)) fail("halve");
        benchmark::DoNotOptimize(out);
        pixrDestroy(ipw_state(), &out);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(b.width) * b.height);
}

void halve_leptonica(benchmark::State& state) {
    Page& p = page();
    for (auto _ : state) {
        // Level 2 sets an output pixel when at least two of its four source pixels are set.
        // Without a table argument, the function makes its own in each call.
        PIX* out = pixReduceRankBinary2(p.pix1.get(), 2, nullptr);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(pixGetWidth(p.pix1.get())) *
                            pixGetHeight(p.pix1.get()));
}

// Both sides of every pair give outputs of one size and of one tone.
void check_pairs() {
    Page& p = page();
    IPWState* st = ipw_state();
    const auto tone = identity();
    Pixr* d = nullptr;
    if (pixrFloydDither8(st, p.ours, nullptr, tone.data(), &d)) fail("dither");
    PIX* ld = pixDitherToBinary(p.pix.get());
    // Both outputs are 1-bit, so the means are shares of black and 0.02 stands for two percentage
    // points.
    check_close(mean_of(d), mean_of(ld), 0.02, "share of black after diffusion");
    pixrDestroy(st, &d);
    pixDestroy(&ld);
    for (double f : {1.0 / 3, 0.37}) {
        const int w = f == 1.0 / 3 ? p.grey.width / 3 : int(p.grey.width * f);
        const int h = f == 1.0 / 3 ? p.grey.height / 3 : int(p.grey.height * f);
        Pixr* s = nullptr;
        if (pixrScale(st, p.ours, w, h, 0, 3, &s)) fail("scale");
        cv::Mat out;
        // Each factor is checked with the interpolation it is later timed with.
        cv::resize(p.mat, out, cv::Size(w, h), 0, 0, f == 0.37 ? cv::INTER_LINEAR : cv::INTER_AREA);
        // The 3:1 averaging works on even values and truncates: a few levels darker.
        check_close(mean_of(s), cv::mean(out)[0], 4.0, "mean after scaling, OpenCV");
        if (f == 0.37) {
            PIX* ls = pixScale(p.pix.get(), 0.37f, 0.37f);
            if (std::abs(pixGetWidth(ls) - w) > 1 || std::abs(pixGetHeight(ls) - h) > 1)
                fail("leptonica size");
            check_close(mean_of(s), mean_of(ls), 2.0, "mean after scaling, Leptonica");
            pixDestroy(&ls);
        }
        pixrDestroy(st, &s);
    }
    Pixr* half = nullptr;
    const PixrBody& b = p.bilevel->u.body;
    if (pixrScale(st, p.bilevel, b.width / 2, b.height / 2, 0, 3, &half)) fail("halve");
    PIX* lh = pixReduceRankBinary2(p.pix1.get(), 2, nullptr);
    if (pixGetWidth(lh) != half->u.body.width || pixGetHeight(lh) != half->u.body.height)
        fail("halving size");
    // This close a limit asks for equal counts of black pixels: at 1240 by 1754, a single pixel
    // more would already shift the mean by about 4.6e-7. Their positions are not compared.
    check_close(mean_of(half), mean_of(lh), 1e-9, "halving by rank 2");
    pixrDestroy(st, &half);
    pixDestroy(&lh);
}

// The comma expression runs the checks while this constant is initialised, even if a filter
// selects few benchmarks. Nothing they reach may depend on a namespace-scope object of another
// source file being constructed already.
const bool checked = (check_pairs(), true);

}  // namespace

// The case name is empty, which would leave a trailing slash in the benchmark's name; Name() sets
// the one that the rows below refer to.
BENCHMARK_CAPTURE(dither_ours, , identity())->Name("dither_ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dither_ours, gamma, gamma_tone())->Name("dither_ours_gamma")->Unit(benchmark::kMillisecond);
BENCHMARK(dither_leptonica)->Unit(benchmark::kMillisecond);
// Function and case name combine to "scale_ours/third"; the rows below use these strings, so a
// renamed case must be renamed there as well.
BENCHMARK_CAPTURE(scale_ours, third, 1.0 / 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scale_opencv, third_area, 1.0 / 3, cv::INTER_AREA)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scale_ours, f037, 0.37)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scale_leptonica, f037, 0.37)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scale_opencv, f037_linear, 0.37, cv::INTER_LINEAR)->Unit(benchmark::kMillisecond);
BENCHMARK(halve_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(halve_leptonica)->Unit(benchmark::kMillisecond);

// No goal is set: each beside its peers, for information.
BENCHROWS(benchrows::info("dither_ours", "dither_leptonica"), benchrows::info("dither_ours_gamma", "dither_leptonica"),
          benchrows::info("scale_ours/third", "scale_opencv/third_area"),
          benchrows::info("scale_ours/f037", "scale_leptonica/f037"),
          benchrows::info("scale_ours/f037", "scale_opencv/f037_linear"), benchrows::info("halve_ours", "halve_leptonica"));

BENCHROWS_MAIN();
