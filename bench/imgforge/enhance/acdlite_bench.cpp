// The currency detection operation beside its peer, one core, on the 300 dpi A4 colour
// page and 1555.007.jpg (taken as 300 dpi), neither showing a banknote: acdlite (fed 32
// lines a call, pixel-interleaved) and its core alone, beside what holding the page and
// making its working copy cost with OpenCV: two memcpys of the page, resize(INTER_AREA)
// to 100 dpi and cvtColor(RGB2Lab). The goal, once the detectors are in: acdlite within
// three times the peer's time. Before timing, acdlite must give the page back byte for
// byte and the peer's Lab copy must be a third of the page's size. Beside them the line
// analysis alone over the page's working copy, reported per working line, and the template
// search alone over the page's quarter planes with its share of the core's time. Every
// run has the synthetic mark grids and note samples loaded (tests/support/acd_synthetic.h),
// so that the mark verification and the template search do their whole work.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "acd_synthetic.h"
#include "corpus_jpeg.h"
#include "engine_session.h"
#include "enhance/acd.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_state.h"
#include "rgb_feed.h"
#include "rgb_pages.h"
#include "rows.h"

namespace {

constexpr int resolution_dpi = 300;

using Page = benchsupport::RgbPage;
using PageOf = benchsupport::RgbPageOf;
constexpr PageOf book = benchsupport::book_page;
constexpr PageOf a4 = benchsupport::a4_rgb_page;

// One run of the operation; the bytes it sent, in out.
bool run_acdlite(const Page& page, std::vector<std::uint8_t>& out) {
    benchsupport::RgbHeader header(page);
    QEngHeaderStruct* inputs[2] = {header.get(), nullptr};
    int resolution = resolution_dpi;
    QEngWord argv[] = {QEngWord("resolution:i"), QEngWord(&resolution), 0, QEngWord("input:h"), QEngWord(inputs), 0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("acdlite", argv, &st) == 1;
    out.clear();
    for (int y = 0, calls = 0; ok && out.size() < page.rgb.size() && calls < 1 << 20; ++calls) {
        benchsupport::feed_lines(st, page, y);
        ok = QEngCallProcess(st) == 1;
        const QEngChunk* o = st->outChunks[0];
        if (ok && o->bytes > 0) out.insert(out.end(), o->data, o->data + o->bytes);
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok;
}

void acdlite(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    std::vector<std::uint8_t> out;
    out.reserve(page.rgb.size());
    if (!run_acdlite(page, out) || out != page.rgb) return state.SkipWithError("acdlite did not give the page back");
    for (auto _ : state) benchmark::DoNotOptimize(run_acdlite(page, out));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

// The core alone: the working copy, its conversion and the detectors, on a held page.
void acd_core(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    std::vector<std::uint8_t> held(page.rgb);
    for (auto _ : state)
        benchmark::DoNotOptimize(imgforge::enhance::acd::orv_ACD(resolution_dpi, page.width, page.height, 3,
                                                                 3 * std::int64_t(page.width), "LRTB", "pixel", 2,
                                                                 held.data()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

// The page's 100 dpi CIELAB working copy, rows of L, a and b, as the core makes it.
struct LabCopy {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rows;
    const std::uint8_t* row(int v) const { return rows.data() + std::size_t(std::min(v, height - 1)) * 3 * std::size_t(width); }
};
LabCopy lab_copy(const Page& page) {
    namespace acd = imgforge::enhance::acd;
    acd::Arena arena;
    const acd::Resampled copy = acd::acd_resample(arena, 100.0 / resolution_dpi, acd::ResampleMode::averaging,
                                                  page.rgb.data(), page.width, page.height, 3 * page.width, 3, true);
    LabCopy c{copy.width, copy.height, std::vector<std::uint8_t>(3 * std::size_t(copy.width) * std::size_t(copy.height))};
    const std::size_t w = std::size_t(c.width);
    for (int v = 0; v < c.height; ++v) {
        const std::uint8_t* row = copy.data + std::size_t(v) * 3 * w;
        std::uint8_t* out = c.rows.data() + std::size_t(v) * 3 * w;
        acd::acd_row_to_lab(row, row + w, row + 2 * w, c.width, 2, out, out + w, out + 2 * w);
    }
    return c;
}

// A fresh detector state fed every working line of the copy; 1 when the line analysis found
// something.
int analyse_all(imgforge::enhance::acd::Arena& arena, const LabCopy& c, imgforge::enhance::acd::ACDState*& s) {
    namespace acd = imgforge::enhance::acd;
    s = new (arena.calloc(1, sizeof(acd::ACDState))) acd::ACDState{};
    s->arena = &arena;
    acd::acd_init_state(*s, arena, c.width, c.height);
    s->band_counter = -1;
    s->band_row = -8;
    int found = 0;
    const std::size_t w = std::size_t(c.width);
    for (int v = 0; v <= c.height + 35; ++v) {
        s->line_index = v;
        found |= acd::acd_analyse_line(*s, c.row(v), c.row(v) + w, c.row(v) + 2 * w);
    }
    return found;
}

// The line analysis over the working copy made once, on a fresh state each run; the counter
// is the time per working line.
void acd_lines(benchmark::State& state, PageOf page_of) {
    namespace acd = imgforge::enhance::acd;
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    const LabCopy c = lab_copy(page);
    int found = 0;
    for (auto _ : state) {
        acd::Arena arena;
        acd::ACDState* s = nullptr;
        found |= analyse_all(arena, c, s);
    }
    if (found != 0) return state.SkipWithError("the line analysis found a group on a page without one");
    state.counters["per_line"] = benchmark::Counter(double(state.iterations()) * (c.height + 36),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["lines"] = c.height + 36;
}

// The template search over the quarter planes the line analysis wrote for the page, with
// its share of the whole core's time on the same page.
void acd_template(benchmark::State& state, PageOf page_of) {
    namespace acd = imgforge::enhance::acd;
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    const LabCopy c = lab_copy(page);
    acd::Arena arena;
    acd::ACDState* s = nullptr;
    int found = analyse_all(arena, c, s);
    if (found != 0) return state.SkipWithError("the line analysis found something on a page without a note");
    const int w = c.width, h = c.height;
    const int qw = 2 * (w / 8), qh = h / 4 + 1;
    std::vector<std::uint8_t> held(page.rgb);
    const auto core_start = std::chrono::steady_clock::now();
    for (int k = 0; k < 3; ++k)
        acd::orv_ACD(resolution_dpi, page.width, page.height, 3, 3 * std::int64_t(page.width), "LRTB", "pixel", 2,
                     held.data());
    const double core = std::chrono::duration<double>(std::chrono::steady_clock::now() - core_start).count() / 3;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        acd::Arena search;
        acd::ACDState t{};
        t.arena = &search;
        found |= acd::acd_template_search(t, qw, qh, s->quarter_L, s->quarter_a, s->quarter_b);
    }
    const double each =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    if (found != 0) return state.SkipWithError("the template search found a note on a page without one");
    state.counters["share_of_core"] = each / core;
}

void opencv_peer(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    cv::setNumThreads(1);
    std::vector<std::uint8_t> held(page.rgb.size()), sent(page.rgb.size());
    const cv::Size small(page.width / 3, page.height / 3);
    {
        cv::Mat reduced, lab;
        cv::resize(cv::Mat(page.height, page.width, CV_8UC3, const_cast<std::uint8_t*>(page.rgb.data())), reduced,
                   small, 0, 0, cv::INTER_AREA);
        cv::cvtColor(reduced, lab, cv::COLOR_RGB2Lab);
        if (lab.cols != small.width || lab.rows != small.height) return state.SkipWithError("no Lab copy");
    }
    for (auto _ : state) {
        std::memcpy(held.data(), page.rgb.data(), held.size());
        cv::Mat reduced, lab;
        cv::resize(cv::Mat(page.height, page.width, CV_8UC3, held.data()), reduced, small, 0, 0, cv::INTER_AREA);
        cv::cvtColor(reduced, lab, cv::COLOR_RGB2Lab);
        std::memcpy(sent.data(), held.data(), sent.size());
        benchmark::DoNotOptimize(lab.data);
        benchmark::DoNotOptimize(sent.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

void all_on(const char* label, PageOf page) {
    auto add = [&](const std::string& what, auto fn) {
        benchmark::RegisterBenchmark((what + "/" + label).c_str(), fn)->Unit(benchmark::kMillisecond);
    };
    add("acdlite", [page](benchmark::State& s) { acdlite(s, page); });
    add("acd_core", [page](benchmark::State& s) { acd_core(s, page); });
    add("acd_lines", [page](benchmark::State& s) { acd_lines(s, page); });
    add("acd_template_search", [page](benchmark::State& s) { acd_template(s, page); });
    add("cv_memcpy2_resize_area_lab", [page](benchmark::State& s) { opencv_peer(s, page); });
}

// The operation within three times its peer; its parts beside the same peer, for their
// shares.
BENCHROWS(benchrows::at_most("acdlite/1555_007", "cv_memcpy2_resize_area_lab/1555_007", 3),
          benchrows::at_most("acdlite/a4_colour", "cv_memcpy2_resize_area_lab/a4_colour", 3),
          benchrows::info("acd_core/1555_007", "cv_memcpy2_resize_area_lab/1555_007"),
          benchrows::info("acd_core/a4_colour", "cv_memcpy2_resize_area_lab/a4_colour"),
          benchrows::info("acd_lines/1555_007", ""), benchrows::info("acd_lines/a4_colour", ""),
          benchrows::info("acd_template_search/1555_007", ""), benchrows::info("acd_template_search/a4_colour", ""));

}  // namespace

int main(int argc, char** argv) {
    const benchsupport::EngineSession engine;
    imgforge::enhance::acd::testing::set_data(&acdsynthetic::data());
    all_on("1555_007", book);
    all_on("a4_colour", a4);
    return benchrows::main(argc, argv);
}
