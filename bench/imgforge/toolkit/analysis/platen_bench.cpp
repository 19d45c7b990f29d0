// The platen analysis beside OpenCV, one core, one run a page: "plateninfo" (scale to fit
// 512, conversion, background fill, opening, outlines, rectangles) beside OpenCV's
// resize(INTER_NEAREST) to fit 512, floodFill from the bottom-right corner, findContours of
// the unfilled pixels and minAreaRect of each outer contour. Pages: a 2550 x 3508 RGB
// platen (300 dpi A4) and a 4960 x 7016 grey one (600 dpi), each with three turned items on
// a platen of one colour with noise, and the RGB page as the converters leave it (372 x
// 512), which times the analysis alone. Both must find the three items before they are
// timed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "engine_session.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

benchsupport::EngineSession& session() {
    static benchsupport::EngineSession s;
    return s;
}

struct Platen {
    int width = 0, height = 0, parts = 0;
    std::vector<std::uint8_t> lines;  // per line each part's row (scanline interleave)
    cv::Mat mat;                      // the same page as OpenCV holds it (pixel interleave)
};

// Three items turned by 7, -4 and 12 degrees, as photographs of flat colour on a dark lid.
Platen make_platen(int W, int H, int parts) {
    Platen p{W, H, parts, std::vector<std::uint8_t>(std::size_t(W) * H * parts), cv::Mat(H, W, parts == 3 ? CV_8UC3 : CV_8UC1)};
    struct Item {
        double cx, cy, w, h, deg;
        int v[3];
    };
    const Item items[3] = {{0.3 * W, 0.25 * H, 0.4 * W, 0.3 * H, 7, {210, 190, 160}},
                           {0.72 * W, 0.3 * H, 0.35 * W, 0.25 * H, -4, {230, 60, 60}},
                           {0.45 * W, 0.7 * H, 0.5 * W, 0.3 * H, 12, {90, 160, 220}}};
    std::uint32_t lcg = 7;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int v[3] = {40, 42, 48};
            for (const Item& it : items) {
                const double t = it.deg * 3.14159265358979 / 180;
                const double u = (x - it.cx) * std::cos(t) + (y - it.cy) * std::sin(t);
                const double w = -(x - it.cx) * std::sin(t) + (y - it.cy) * std::cos(t);
                if (std::fabs(u) <= it.w / 2 && std::fabs(w) <= it.h / 2) std::memcpy(v, it.v, sizeof v);
            }
            for (int c = 0; c < parts; ++c) {
                lcg = lcg * 1103515245u + 12345u;
                const int s = std::min(255, std::max(0, (parts == 1 ? (v[0] + v[1] + v[2]) / 3 : v[c]) +
                                                            int((lcg >> 16) % 5) - 2));
                p.lines[(std::size_t(y) * parts + c) * W + x] = std::uint8_t(s);
                p.mat.ptr<std::uint8_t>(y)[x * parts + (parts == 3 ? 2 - c : 0)] = std::uint8_t(s);
            }
        }
    return p;
}

const Platen& rgb_page() {
    static const Platen p = make_platen(2550, 3508, 3);
    return p;
}
const Platen& grey_page() {
    static const Platen p = make_platen(4960, 7016, 1);
    return p;
}

// The RGB page as the converters leave it: the analysis alone.
const Platen& fitted_page() {
    static const Platen p = make_platen(372, 512, 3);
    return p;
}

// Runs plateninfo over the page in one chunk; its item count.
int run_ours(const Platen& p) {
    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    h->type = QENG_HDR_TYPE_INTERNAL;
    h->imageParts = std::uint32_t(p.parts);
    for (int c = 0; c < p.parts; ++c) h->bitsPerSample[c] = 8;
    h->photometry = p.parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    h->interleave = QENG_INTERLEAVE_SCANLINE;
    h->dimCount = 2;
    h->dims[0] = std::uint32_t(p.width);
    h->dims[1] = std::uint32_t(p.height);
    QEngHeaderFillInBytes(h);
    QEngHeaderStruct* list[2] = {h, nullptr};
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END};
    int items = -1;
    QEngState* st = nullptr;
    if (QEngCallInitByName("plateninfo", argv, &st) == 1) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = const_cast<std::uint8_t*>(p.lines.data());
        in->bytes = int(p.lines.size());
        in->lines = p.height;
        in->flags = QENG_CHUNK_LAST;
        for (int k = 0; k < 8 && QEngCallProcess(st) == 1; ++k) {
            const QEngChunk* c = st->outChunks[0];
            if (c->flags & QENG_CHUNK_LAST) {
                items = c->lines;
                break;
            }
            *in = QEngChunk{};
            in->flags = QENG_CHUNK_LAST;
        }
    }
    if (st != nullptr) QEngAbsoluteCallEnd(st);
    QEHdrFree(h->rest);
    return items;
}

// The same steps in OpenCV: fit to 512, fill the lid from the corner, outline the rest.
int run_opencv(const Platen& p) {
    const double f = std::min(512.0 / p.width, 512.0 / p.height);
    cv::Mat small;
    cv::resize(p.mat, small, cv::Size(int(p.width * f), int(p.height * f)), 0, 0, cv::INTER_NEAREST);
    cv::Mat mask = cv::Mat::zeros(small.rows + 2, small.cols + 2, CV_8U);
    const cv::Scalar tol = cv::Scalar::all(6);
    cv::floodFill(small, mask, cv::Point(small.cols - 4, small.rows - 4), cv::Scalar::all(0), nullptr, tol, tol,
                  4 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
    cv::Mat items = mask(cv::Rect(1, 1, small.cols, small.rows)) == 0;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(items, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    int found = 0;
    for (const auto& c : contours) {
        if (c.size() < std::size_t((small.cols + small.rows) / 4)) continue;
        const cv::RotatedRect r = cv::minAreaRect(c);
        benchmark::DoNotOptimize(r);
        ++found;
    }
    return found;
}

void platen(benchmark::State& state, int (*run)(const Platen&), const Platen& (*page)()) {
    session();
    cv::setNumThreads(1);
    const Platen& p = page();
    const int found = run(p);
    if (found != 3) {
        state.SkipWithError("the three items were not found");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(run(p));
    state.counters["Mpx/s"] =
        benchmark::Counter(double(p.width) * p.height * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["items"] = found;
}

BENCHMARK_CAPTURE(platen, rgb_300dpi_ours, run_ours, rgb_page)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(platen, rgb_300dpi_opencv, run_opencv, rgb_page)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(platen, fitted_512_ours, run_ours, fitted_page)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(platen, fitted_512_opencv, run_opencv, fitted_page)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(platen, grey_600dpi_ours, run_ours, grey_page)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(platen, grey_600dpi_opencv, run_opencv, grey_page)->Unit(benchmark::kMillisecond)->Iterations(3);

// No goal is set for these: each row shows ours beside its peer.
BENCHROWS(benchrows::info("platen/rgb_300dpi_ours", "platen/rgb_300dpi_opencv"),
          benchrows::info("platen/fitted_512_ours", "platen/fitted_512_opencv"),
          benchrows::info("platen/grey_600dpi_ours", "platen/grey_600dpi_opencv"));

}  // namespace

BENCHROWS_MAIN();
