// Page measures beside Leptonica, one core, on the corpus scans and the generated bilevel
// pages: the text-line mask beside pixConnCompBB (4-connected), which finds the same boxes
// the mask starts from, and the page orientation beside pixOrientDetect. Each page's
// answers are printed once before timing (box counts; our angle and Leptonica's up and
// left confidences) so that a faster wrong answer shows; page_orientation/right_of_turns
// counts how often each is right on every page turned 0, 1, 2 and 3 quarters.
//
// The generated A4 page has no upright for our measure: its glyphs are blocks of noise,
// the same on the left as on the right, on a common baseline. Our answer there hangs on
// a near tie of left- and right-end ink; Leptonica reads the baseline.
#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_imginfo.h"
#include "rows.h"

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

// The page turned counterclockwise by a quarter (numpy.rot90).
benchsupport::BilevelPage quarter_turn(const benchsupport::BilevelPage& in) {
    benchsupport::BilevelPage out;
    out.name = in.name;
    out.width = in.height;
    out.height = in.width;
    out.bytes_per_row = (std::size_t(out.width) + 7) / 8;
    out.bits.assign(out.bytes_per_row * std::size_t(out.height), 0);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const int sx = in.width - 1 - y, sy = x;
            if (in.bits[std::size_t(sy) * in.bytes_per_row + std::size_t(sx / 8)] & (0x80u >> (sx % 8)))
                out.bits[std::size_t(y) * out.bytes_per_row + std::size_t(x / 8)] |= std::uint8_t(0x80u >> (x % 8));
        }
    return out;
}

// Ours and Leptonica (makeOrientDecision, its default thresholds) on each page at each
// turn: counters of the right answers, one line a page and turn.
void orientation_right_of_turns(benchmark::State& state) {
    std::vector<benchsupport::BilevelPage> sources{benchsupport::a4_text_page_300dpi()};
    for (const auto& p : benchsupport::sample_scan_pages()) sources.push_back(p);
    int ours_right = 0, leptonica_right = 0, leptonica_undecided = 0, turned = 0;
    static bool told = false;  // the rows run it once a round: the lines once a process
    for (const auto& src : sources) {
        benchsupport::BilevelPage page = src;
        for (int k = 0; k < 4; ++k, page = quarter_turn(page)) {
            Pixr* raster = benchsupport::framed_bilevel(page);
            PixPtr pix(benchsupport::to_pix(raster));
            int32_t angle = -1;
            if (pixrPageOrientation(ipw_state(), raster, &angle)) std::abort();
            pixrDestroy(ipw_state(), &raster);
            l_float32 up = 0, left = 0;
            l_int32 orient = L_TEXT_ORIENT_UNKNOWN;
            pixOrientDetect(pix.get(), &up, &left, 0, 0);
            makeOrientDecision(up, left, 0, 0, &orient, 0);
            // Upright text turned k quarters counterclockwise reads 0, 270, 180, 90; Leptonica
            // says up, up to the left, down, up to the right.
            const int32_t upright[4] = {0, 270, 180, 90};
            ours_right += angle == upright[k];
            leptonica_right += orient == L_TEXT_ORIENT_UP + k;
            leptonica_undecided += orient == L_TEXT_ORIENT_UNKNOWN;
            ++turned;
            if (!told)
                std::fprintf(stderr, "%s turned %d: ours %d (right %d), leptonica %d (right %d)\n", src.name.c_str(), k,
                             angle, upright[k], int(orient), L_TEXT_ORIENT_UP + k);
        }
    }
    told = true;
    for (auto _ : state) benchmark::DoNotOptimize(ours_right);
    state.counters["pages"] = turned;
    state.counters["ours_right"] = ours_right;
    state.counters["leptonica_right"] = leptonica_right;
    state.counters["leptonica_undecided"] = leptonica_undecided;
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
    benchmark::RegisterBenchmark("page_orientation/right_of_turns", orientation_right_of_turns)->Iterations(1);
    // A count of right answers, timed only for its own line.
    benchrows::add({benchrows::info("page_orientation/right_of_turns", "")});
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
        // No goal is set: ours beside Leptonica, for information.
        benchrows::add({benchrows::info("text_lines/ours/" + pages()[i].name, "text_lines/leptonica_boxes/" + pages()[i].name),
                        benchrows::info("page_orientation/ours/" + pages()[i].name,
                                        "page_orientation/leptonica/" + pages()[i].name)});
    }
    return true;
}();

}  // namespace

BENCHROWS_MAIN();
