// The toolkit's filters beside their peers, one core, on the corpus JPEGs (lucasta.047.jpg
// and w91frag.jpg grey, 1555.007.jpg as its luminance) and the 300 dpi A4 grey page: the
// recursive Gaussian at the bilateral filter's sigma (0.02 × the smaller side) beside
// cv::GaussianBlur on float planes with replicated borders; the bilateral filter (6 levels)
// beside Leptonica's pixBilateralGray (6 components, reduction 1, the same spatial
// deviation); and a whole local contrast enhancement run (mode 2, thresholds that let
// every page through to the curves) beside its bilateral filter alone, timed alternately.
// Each output is checked once before timing.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pages.h"
#include "qi_filter.h"
#include "rows.h"
#include "testsupport.h"

namespace {

std::string corpus(const char* name) { return (testsupport::corpus_dir() / name).string(); }

// Exits the whole process, so no timing is reported for an output that failed its check. Because
// it never returns, callers can read results straight after the test. std::exit skips the
// destructors of the caller's locals and the QiRelease in main.
[[noreturn]] void wrong(const char* what, const std::string& name) {
    std::fprintf(stderr, "%s: our output is wrong on %s\n", what, name.c_str());
    std::exit(1);
}

// Lets unique_ptr free a plane through the toolkit's own delete function. unique_ptr does not call
// its deleter on a null pointer.
struct PlaneDelete {
    void operator()(QiRealImage* p) const noexcept { QiRealImageDelete(p); }
};
using Plane = std::unique_ptr<QiRealImage, PlaneDelete>;
struct ImageDelete {
    void operator()(QiColorImage* p) const noexcept { QiColorImageDelete(p); }
};
using Image = std::unique_ptr<QiColorImage, ImageDelete>;

// Move-only, because the two toolkit pointers have a single owner. The grey, image and plane
// members all describe one page, so the peers are timed on the same content.
struct Page {
    std::string name;
    cv::Mat grey;   // 8-bit: Leptonica's input
    Image image;    // the toolkit's input: grey, or RGB for the colour scan
    Plane plane;    // the luminance as floats
};

// Returns a new plane that the caller owns. A grey image gives its plane 0 row by row. Any other
// colour space is first converted to a temporary YIQ image, whose plane 0 is the luminance; the
// temporary is freed on return.
Plane luminance_of(const QiColorImage& image) {
    if (image.colorSpace == QI_COLORSPACE_GRAY) {
        Plane p(QiRealImageNew(image.planes[0].width, image.planes[0].height));
        for (uint32_t y = 0; y < p->height; ++y) QiRealImageSetRow(p.get(), int(y), image.planes[0].rows[y]);
        return p;
    }
    Image yiq(QiColorImageNewFromColorImage(QI_COLORSPACE_YIQ, &image));
    Plane p(QiRealImageNew(yiq->planes[0].width, yiq->planes[0].height));
    for (uint32_t y = 0; y < p->height; ++y) QiRealImageSetRow(p.get(), int(y), yiq->planes[0].rows[y]);
    return p;
}

// Builds the pages on the first call and keeps them for the life of the program, so references to
// them stay valid. Benchmarks pick a page by position, and an absent corpus file shifts the later
// ones down. The A4 page is always added, as the last entry.
const std::vector<Page>& pages() {
    static const std::vector<Page> out = [] {
        std::vector<Page> v;
        for (const char* name : {"lucasta.047.jpg", "w91frag.jpg"}) {
            cv::Mat g = cv::imread(corpus(name), cv::IMREAD_GRAYSCALE);
            // imread gives an empty matrix for a file that is absent or cannot be decoded; the
            // page is then left out.
            if (g.empty()) continue;
            Image img(QiColorImageNewFromByteArray(uint32_t(g.cols), uint32_t(g.rows), QI_COLORSPACE_GRAY, g.data,
                                                   QI_LAYOUT_PIXEL));
            Plane p = luminance_of(*img);
            // The page name stops at the first dot, so "lucasta.047.jpg" becomes "lucasta".
            v.push_back({std::string(name).substr(0, std::string(name).find('.')), g, std::move(img), std::move(p)});
        }
        cv::Mat bgr = cv::imread(corpus("1555.007.jpg"), cv::IMREAD_COLOR);
        if (!bgr.empty()) {
            cv::Mat rgb;
            // imread delivers blue first, while the toolkit image below is declared RGB. Without
            // the swap, red would be weighted as blue in the luminance.
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            Image img(QiColorImageNewFromByteArray(uint32_t(rgb.cols), uint32_t(rgb.rows), QI_COLORSPACE_RGB,
                                                   rgb.data, QI_LAYOUT_PIXEL));
            Plane p = luminance_of(*img);
            cv::Mat g(rgb.rows, rgb.cols, CV_8U);
            // Leptonica's 8-bit input is made from the toolkit's luminance and not from OpenCV's
            // own grey conversion, so both bilateral filters start from the same grey values.
            QiRealImageToByteArray(p.get(), g.data, 0, rgb.rows, 0);
            v.push_back({"1555", g, std::move(img), std::move(p)});
        }
        const auto& a4 = benchsupport::a4_grey_page_300dpi();
        cv::Mat m(a4.height, a4.width, CV_8U);
        // A matrix allocated this way has no padding between rows, so a single copy fills it,
        // provided the source is packed at width bytes a row.
        std::memcpy(m.data, a4.pixels.data(), a4.pixels.size());
        Image img(QiColorImageNewFromByteArray(uint32_t(a4.width), uint32_t(a4.height), QI_COLORSPACE_GRAY,
                                               a4.pixels.data(), QI_LAYOUT_PIXEL));
        Plane p = luminance_of(*img);
        v.push_back({"a4_grey", m, std::move(img), std::move(p)});
        return v;
    }();
    return out;
}

// A plane of 2000 by 3000 samples gives 0.02 × 2000 = 40. The Gaussian and both bilateral calls
// follow from this one value or are compared at it, so changing it changes what the rows measure.
float spatial_sigma(const QiRealImage& p) { return 0.02f * float(std::min(p.width, p.height)); }

// Copies the samples into a matrix of OpenCV's own, row by row because a toolkit plane is reached
// through row pointers. It runs before the timed loop.
cv::Mat as_mat(const QiRealImage& p) {
    cv::Mat m(int(p.height), int(p.width), CV_32F);
    for (uint32_t y = 0; y < p.height; ++y) std::memcpy(m.ptr<float>(int(y)), p.rows[y], p.width * 4);
    return m;
}

// Both variants do the same setup and check, and the flag only chooses which filter the loop
// times. Google Benchmark may call the function several times while it settles the iteration
// count, so the setup and check can run again; only the loop is timed.
void gaussian(benchmark::State& state, bool ours, std::size_t index) {
    const Page& page = pages().at(index);
    const float sigma = spatial_sigma(*page.plane);
    // The kernel is made once, outside the loop, so its setup is not part of the measured time.
    QiKernelGaussian* g = QiKernelGaussianNewTune(sigma, 0.0f, 1);
    QiRealImage* out = nullptr;
    const cv::Mat in = as_mat(*page.plane);
    cv::Mat cv_out;
    {
        // Both are Gaussians of one sigma: the third-order filter is within 2 % RMS.
        QiKernelGaussianConvolution(g, page.plane.get(), &out);
        // A zero size makes OpenCV derive the kernel width from sigma, so its work grows with the
        // page's smaller side.
        cv::GaussianBlur(in, cv_out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        double squares = 0.0, energy = 0.0;
        for (uint32_t y = 0; y < out->height; ++y)
            for (uint32_t x = 0; x < out->width; ++x) {
                const double d = out->rows[y][x] - cv_out.at<float>(int(y), int(x));
                squares += d * d;
                energy += double(cv_out.at<float>(int(y), int(x))) * cv_out.at<float>(int(y), int(x));
            }
        // The error is relative to the energy of OpenCV's result. If that were 200 everywhere, a
        // difference of 3 at each sample would give 0.015 and pass, and one of 5 would give 0.025
        // and stop the program.
        if (std::sqrt(squares / energy) > 0.02) wrong("recursive Gaussian", page.name);
    }
    for (auto _ : state) {
        if (ours)
            QiKernelGaussianConvolution(g, page.plane.get(), &out);
        else
            cv::GaussianBlur(in, cv_out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        // Makes the compiler treat memory as read and written here, so it cannot drop the filter's
        // stores as unused.
        benchmark::ClobberMemory();
    }
    QiRealImageDelete(out);
    QiKernelGaussianDelete(g);
    state.SetLabel(page.name + " sigma " + std::to_string(sigma));
    // The cast comes first so that the product is formed in 64 bits: 1000 iterations over 2000 ×
    // 3000 samples is 6,000,000,000, too large for 32.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.plane->width * page.plane->height);
}

// Sets pixels one at a time because Leptonica packs them into 32-bit words, whose byte order in
// memory depends on the machine; a plain row copy would scramble them on a little-endian one. The
// caller must pixDestroy the result.
PIX* as_pix(const cv::Mat& grey) {
    PIX* pix = pixCreate(grey.cols, grey.rows, 8);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) pixSetPixel(pix, x, y, grey.at<uint8_t>(y, x));
    return pix;
}

void bilateral(benchmark::State& state, bool ours, std::size_t index) {
    const Page& page = pages().at(index);
    const float sigma = spatial_sigma(*page.plane);
    QiRealImage* out = nullptr;
    PIX* pix = as_pix(page.grey);
    {
        // Ours stays inside the image's range and keeps its structure.
        if (QiFilterBLFApplyToRealImage(page.plane.get(), &out, 5) != 0) wrong("bilateral", page.name);
        // The limits come from the input itself: a bilateral result is a weighted average of input
        // samples and should not leave their range.
        const float lo = QiRealImageGetMin(page.plane.get()), hi = QiRealImageGetMax(page.plane.get());
        double squares = 0.0;
        for (uint32_t y = 0; y < out->height; ++y)
            for (uint32_t x = 0; x < out->width; ++x) {
                const float v = out->rows[y][x];
                // Written as a negated test so that a NaN, which fails both comparisons, is caught
                // too.
                if (!(v >= lo && v <= hi)) wrong("bilateral range", page.name);
                squares += double(v - page.plane->rows[y][x]) * (v - page.plane->rows[y][x]);
            }
        // Peak signal-to-noise ratio against the unfiltered page. A mean squared error of 100
        // gives about 28 dB and passes; the 20 dB limit lies at 650.25, a root mean square change
        // of 25.5 grey levels.
        const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / double(out->width) / out->height));
        if (psnr < 20.0) wrong("bilateral structure", page.name);
        // A trial call with the arguments of the timed loop. Leptonica returns null on failure,
        // and without this test the loop could time an early error return.
        PIX* lept = pixBilateralGray(pix, sigma, 50.0f, 6, 1);
        if (lept == nullptr) wrong("Leptonica's bilateral", page.name);
        pixDestroy(&lept);
    }
    for (auto _ : state) {
        if (ours) {
            QiFilterBLFApplyToRealImage(page.plane.get(), &out, 5);
        } else {
            // Each call returns a new image, which must be destroyed within the iteration, so
            // Leptonica's time includes that allocation and release.
            PIX* lept = pixBilateralGray(pix, sigma, 50.0f, 6, 1);
            pixDestroy(&lept);
        }
        benchmark::ClobberMemory();
    }
    pixDestroy(&pix);
    QiRealImageDelete(out);
    state.SetLabel(page.name);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.plane->width * page.plane->height);
}

// The whole run and its bilateral filter alone, alternately in each iteration so that both
// see the same load: the run's time is the benchmark's, the filter's and the ratio are
// counters.
void lce(benchmark::State& state, std::size_t index) {
    const Page& page = pages().at(index);
    QiLocalContrastEnhancement* o = QiLocalContrastEnhancementNew(256, 8, 8);
    const QiLocalContrastEnhancementDMThreshold all = {1.0f, 64, 64, 64};
    QiLocalContrastEnhancementSetDecisionMechanismThreshold(o, QI_LCE_DEFAULT, &all);
    QiTileTRC* grid = nullptr;
    // The check and the timed loop share this lambda, so what is timed is exactly the call that
    // was checked.
    const auto run = [&] {
        return QiLocalContrastEnhancementGetNewTRCsTune(o, page.image.get(), 3.0f, 40.0f, 0.6275f, 5, -1.0f,
                                                        QI_LCE_DEFAULT, &grid);
    };
    // A run that failed or stopped before the curves would be short and make the ratio
    // meaningless, so the return code, the decision and both results are tested first.
    if (run() != 0 || o->decision != 1 || grid == nullptr || o->detailScores == nullptr)
        wrong("local contrast enhancement", page.name);
    QiRealImage* alone = nullptr;
    double run_s = 0.0, filter_s = 0.0;
    for (auto _ : state) {
        // The middle stamp both ends the run and starts the filter. With a run of 120 ms and a
        // filter of 80 ms, the iteration reports 120, bilateral_ms 80 and the ratio 1.5.
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        QiFilterBLFApplyToRealImage(page.plane.get(), &alone, 5);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        const double a = std::chrono::duration<double>(t1 - t0).count();
        run_s += a;
        filter_s += std::chrono::duration<double>(t2 - t1).count();
        // Only the run's seconds are reported. This takes effect because the benchmark is
        // registered with UseManualTime.
        state.SetIterationTime(a);
    }
    QiRealImageDelete(alone);
    QiTileTRCDelete(grid);
    QiLocalContrastEnhancementDelete(o);
    state.SetLabel(page.name);
    state.counters["bilateral_ms"] = 1e3 * filter_s / double(state.iterations());
    // A ratio of the two totals, not a mean of the ratios of single iterations.
    state.counters["run_over_bilateral"] = run_s / filter_s;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.plane->width * page.plane->height);
}

// The names built here must match those given to benchrows exactly, since rows refer to benchmarks
// by name. Asking for pages() loads and converts every page before any timing starts.
void register_benchmarks() {
    for (std::size_t i = 0; i < pages().size(); ++i) {
        const std::string n = pages()[i].name;
        benchmark::RegisterBenchmark(("recursive_gaussian/ours/" + n).c_str(), gaussian, true, i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("recursive_gaussian/opencv/" + n).c_str(), gaussian, false, i)
            ->Unit(benchmark::kMillisecond);
        // Our bilateral filter and enhancement run long enough that first-touch page faults
        // of their work planes do not dominate a pair of iterations.
        benchmark::RegisterBenchmark(("bilateral/ours/" + n).c_str(), bilateral, true, i)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(3.0);
        benchmark::RegisterBenchmark(("bilateral/leptonica/" + n).c_str(), bilateral, false, i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("lce_mode2/ours/" + n).c_str(), lce, i)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(3.0);
        // No goal is set for these: each row shows ours beside its peer.
        benchrows::add({benchrows::info("recursive_gaussian/ours/" + n, "recursive_gaussian/opencv/" + n),
                        benchrows::info("bilateral/ours/" + n, "bilateral/leptonica/" + n),
                        benchrows::info("lce_mode2/ours/" + n, "bilateral/ours/" + n)});
    }
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    setMsgSeverity(L_SEVERITY_ERROR);
    // Comes before register_benchmarks, which already makes toolkit images.
    QiInit(0, 0);
    register_benchmarks();
    // The status is kept so that QiRelease can run before returning.
    const int status = benchrows::main(argc, argv);
    QiRelease();
    return status;
}
