// Page measures beside Leptonica, one core, on the corpus scans and the generated bilevel
// pages: the text-line mask beside pixConnCompBB (4-connected), which finds the same boxes
// the mask starts from, and the page orientation beside pixOrientDetect. Each page's
// answers are printed once before timing (box counts; our angle and Leptonica's up and
// left confidences) so that a faster wrong answer shows.
#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_imginfo.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using benchsupport::ipw_state;
using benchsupport::PixPtr;

struct BenchPage {
    std::string name;
    Pixr* raster = nullptr;
    PixPtr pix;
};

const std::vector<BenchPage>& pages() {
    static const std::vector<BenchPage> all = [] {
        std::vector<BenchPage> out;
        for (const auto& p : benchsupport::framed_bilevel_pages())
            out.push_back({p.name, p.raster, PixPtr(benchsupport::to_pix(p.raster))});
        return out;
    }();
    return all;
}

void orientation_ours(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    int32_t angle = -1;
    if (pixrPageOrientation(ipw_state(), p.raster, &angle)) std::abort();
    l_float32 up = 0, left = 0;
    pixOrientDetect(p.pix.get(), &up, &left, 0, 0);
    std::fprintf(stderr, "%s: ours %d, leptonica up %.2f left %.2f\n", p.name.c_str(), angle, up, left);
    for (auto _ : state) {
        if (pixrPageOrientation(ipw_state(), p.raster, &angle)) std::abort();
        benchmark::DoNotOptimize(angle);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(p.raster->u.body.width) * p.raster->u.body.height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void textlines_ours(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    for (auto _ : state) {
        Pixr* mask = nullptr;
        if (pixrComponentInfo(ipw_state(), p.raster, &mask, 0)) std::abort();
        pixrDestroy(ipw_state(), &mask);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(p.raster->u.body.width) * p.raster->u.body.height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void boxes_leptonica(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    BOXA* once = pixConnCompBB(p.pix.get(), 4);
    std::fprintf(stderr, "%s: %d boxes (4-connected)\n", p.name.c_str(), boxaGetCount(once));
    boxaDestroy(&once);
    for (auto _ : state) {
        BOXA* boxes = pixConnCompBB(p.pix.get(), 4);
        boxaDestroy(&boxes);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(pixGetWidth(p.pix.get())) * pixGetHeight(p.pix.get()) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void orientation_leptonica(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    for (auto _ : state) {
        l_float32 up = 0, left = 0;
        pixOrientDetect(p.pix.get(), &up, &left, 0, 0);
        benchmark::DoNotOptimize(up);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(pixGetWidth(p.pix.get())) * pixGetHeight(p.pix.get()) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
    for (std::size_t i = 0; i < pages().size(); ++i) {
        benchmark::RegisterBenchmark(("text_lines/ours/" + pages()[i].name).c_str(), textlines_ours, i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("text_lines/leptonica_boxes/" + pages()[i].name).c_str(), boxes_leptonica, i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("page_orientation/ours/" + pages()[i].name).c_str(), orientation_ours, i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("page_orientation/leptonica/" + pages()[i].name).c_str(),
                                     orientation_leptonica, i)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
