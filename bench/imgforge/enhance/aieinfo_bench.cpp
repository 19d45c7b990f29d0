// The enhancement analysis beside its peer, one core, on 1555.007.jpg and the 300 dpi A4
// colour page: aieinfo (all analyses, fed 32 lines a call) beside what the same measures
// cost in OpenCV: cvtColor(RGB2GRAY), calcHist of the four planes (red, green, blue,
// grey) and morphologyEx(MORPH_GRADIENT, 3 x 3) for the strongest step. The goals: aieinfo
// within 50 ms on 1555.007.jpg and 80 ms on the A4 page, and within three times the peer's
// time. Before timing, aieinfo must give one entry of at least 64 + 12 x 256 bytes (the
// local contrast fields follow when that step ran) and the peer's grey plane must be that
// page's. Beside them the floor: what the analysis cannot do
// without on this machine (aieinfo_floor below).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_state.h"
#include "qi_filter.h"
#include "qi_image.h"
#include "qi_toolkit.h"
#include "rgb_feed.h"
#include "rgb_pages.h"
#include "rows.h"

namespace {

using Page = benchsupport::RgbPage;
using PageOf = benchsupport::RgbPageOf;
constexpr PageOf book = benchsupport::book_page;
constexpr PageOf a4 = benchsupport::a4_rgb_page;

// One analysis; the entry's bytes, and the entry itself when asked.
std::size_t run_aieinfo(const Page& page, std::vector<std::uint8_t>* entry = nullptr) {
    benchsupport::RgbHeader header(page);
    QEngHeaderStruct* inputs[2] = {header.get(), nullptr};
    static const char* const none = "/nonexistent/aie.dat";
    QEngWord argv[] = {QEngWord("config:#s"), QEngWord(none), 0, QEngWord("input:h"), QEngWord(inputs), 0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("aieinfo", argv, &st) == 1;
    std::size_t got = 0;
    bool ended = false;
    for (int y = 0, calls = 0; ok && !ended && calls < 1 << 20; ++calls) {
        benchsupport::feed_lines(st, page, y);
        const int r = QEngCallProcess(st);
        ok = r == 1 || r == 2;
        const QEngChunk* o = st->outChunks[0];
        if (ok && o != nullptr && o->data != nullptr) {
            got += std::size_t(o->bytes);
            if (entry != nullptr) entry->assign(o->data, o->data + o->bytes);
        }
        ended = o != nullptr && (o->flags & QENG_CHUNK_LAST) != 0;
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok ? got : 0;
}

void aieinfo(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    if (run_aieinfo(page) < 64 + 12 * 256) return state.SkipWithError("aieinfo gave no entry");
    for (auto _ : state) benchmark::DoNotOptimize(run_aieinfo(page));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

void opencv_peer(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    cv::setNumThreads(1);
    const cv::Mat rgb(page.height, page.width, CV_8UC3, const_cast<std::uint8_t*>(page.rgb.data()));
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    for (auto _ : state) {
        cv::Mat grey, gradient, hist;
        cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
        const int size[] = {256};
        const float range[] = {0, 256};
        const float* ranges[] = {range};
        for (int c = 0; c < 3; ++c) {
            const int channel[] = {c};
            cv::calcHist(&rgb, 1, channel, cv::Mat(), hist, 1, size, ranges);
        }
        const int zero[] = {0};
        cv::calcHist(&grey, 1, zero, cv::Mat(), hist, 1, size, ranges);
        cv::morphologyEx(grey, gradient, cv::MORPH_GRADIENT, kernel);
        double top = 0;
        cv::minMaxLoc(gradient, nullptr, &top);
        benchmark::DoNotOptimize(top);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

// The least the analysis of a page needs on this machine: the page held whole (as the local
// contrast step holds it until the exposure curve is known) and read once for the grey
// histogram its analyses take (OpenCV's grey and histogram), its grey as a float plane, and
// the recursive Gaussians the local contrast step must run over that plane, each in place,
// with the recursion in double as the toolkit's blur defines it: the decision's background
// (sigma 4), and when the decision enhances (the entry's strips are set), the bilateral
// background's two blurs at each of its six levels (sigma 0.02 x the shorter side).
// Everything else the analyses do comes on top.
void aieinfo_floor(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.rgb.empty()) return state.SkipWithError("no page");
    std::vector<std::uint8_t> entry;
    if (run_aieinfo(page, &entry) < 64 + 12 * 256 + 8) return state.SkipWithError("aieinfo gave no entry");
    std::int32_t strips = 0;
    std::memcpy(&strips, entry.data() + 64 + 12 * 256, 4);
    const int bilateral_blurs = strips != 0 ? 12 : 0;
    QiInit(0, 0);
    QiRealImage* plane = QiRealImageNew(std::uint32_t(page.width), std::uint32_t(page.height));
    QiKernelGaussian* decision = QiKernelGaussianNewTune(4.0f, 0.0f, 1);
    QiKernelGaussian* bilateral =
        QiKernelGaussianNewTune(0.02f * float(std::min(page.width, page.height)), 0.0f, 1);
    std::vector<std::uint8_t> held(page.rgb.size());
    cv::setNumThreads(1);
    // The plane's rows lie one stride apart from its first.
    const std::size_t stride = plane->height > 1 ? std::size_t(plane->rows[1] - plane->rows[0]) : 0;
    cv::Mat as_floats(page.height, page.width, CV_32F, plane->rows[0], stride * sizeof(float));
    for (auto _ : state) {
        std::memcpy(held.data(), page.rgb.data(), held.size());
        const cv::Mat rgb(page.height, page.width, CV_8UC3, held.data());
        cv::Mat grey, hist;
        cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
        const int size[] = {256}, zero[] = {0};
        const float range[] = {0, 256};
        const float* ranges[] = {range};
        cv::calcHist(&grey, 1, zero, cv::Mat(), hist, 1, size, ranges);
        grey.convertTo(as_floats, CV_32F);
        QiKernelGaussianConvolution(decision, plane, &plane);
        for (int k = 0; k < bilateral_blurs; ++k) QiKernelGaussianConvolution(bilateral, plane, &plane);
        benchmark::DoNotOptimize(plane->rows[0][0]);
    }
    state.counters["blurs"] = 1 + bilateral_blurs;
    QiKernelGaussianDelete(bilateral);
    QiKernelGaussianDelete(decision);
    QiRealImageDelete(plane);
    QiRelease();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

void all_on(const char* label, PageOf page) {
    auto add = [&](const std::string& what, auto fn) {
        benchmark::RegisterBenchmark((what + "/" + label).c_str(), fn)->Unit(benchmark::kMillisecond);
    };
    add("aieinfo", [page](benchmark::State& s) { aieinfo(s, page); });
    add("cv_gray_hist4_gradient", [page](benchmark::State& s) { opencv_peer(s, page); });
    add("aieinfo_floor", [page](benchmark::State& s) { aieinfo_floor(s, page); });
}

BENCHROWS(benchrows::ms_at_most("aieinfo/1555_007", "cv_gray_hist4_gradient/1555_007", 50),
          benchrows::ms_at_most("aieinfo/a4_colour", "cv_gray_hist4_gradient/a4_colour", 80),
          benchrows::at_most("aieinfo/1555_007", "cv_gray_hist4_gradient/1555_007", 3),
          benchrows::at_most("aieinfo/a4_colour", "cv_gray_hist4_gradient/a4_colour", 3),
          benchrows::info("aieinfo/1555_007", "aieinfo_floor/1555_007"),
          benchrows::info("aieinfo/a4_colour", "aieinfo_floor/a4_colour"));

}  // namespace

int main(int argc, char** argv) {
    const benchsupport::EngineSession engine;
    all_on("1555_007", book);
    all_on("a4_colour", a4);
    return benchrows::main(argc, argv);
}
