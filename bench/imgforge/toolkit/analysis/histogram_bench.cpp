// The histogram operation beside cv::calcHist, one core, on the same pages: the A4 300 dpi
// grey page and the planar A4 colour page, and the corpus JPEGs. Ours counts every part
// of the page in one run (raw counts, the info form), fed in 32-line chunks; OpenCV counts
// each plane in turn. Each of our results is checked against OpenCV's once before timing.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>

#include "analysis_bench.h"
#include "rows.h"

namespace {

using analysisbench::Page;

const std::vector<Page>& all_pages() {
    static const std::vector<Page> pages = [] {
        std::vector<Page> out = analysisbench::pages(false);
        for (Page& p : analysisbench::pages(true)) out.push_back(std::move(p));
        return out;
    }();
    return pages;
}

std::vector<QEngWord> raw_args() { return {reinterpret_cast<QEngWord>("raw:"), 0}; }

cv::Mat calc(const cv::Mat& plane) {
    cv::Mat hist;
    const int size = 256;
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    const int channel = 0;
    cv::calcHist(&plane, 1, &channel, cv::Mat(), hist, 1, &size, ranges);
    return hist;
}

void check(const Page& p) {
    std::vector<std::uint8_t> ours;
    if (!analysisbench::run_collect("histogram", raw_args(), p, ours) || ours.size() != std::size_t(p.parts) * 1064) {
        std::fprintf(stderr, "%s: histogram failed, did not finish the page or gave %zu bytes\n", p.name.c_str(),
                     ours.size());
        std::abort();
    }
    for (int c = 0; c < p.parts; ++c) {
        const cv::Mat h = calc(analysisbench::plane(p, c).clone());
        for (int v = 0; v < 256; ++v) {
            std::int32_t n;
            std::memcpy(&n, ours.data() + std::size_t(c) * 1064 + 40 + 4 * std::size_t(v), 4);
            if (n != int(h.at<float>(v))) {
                std::fprintf(stderr, "%s: part %d bin %d: %d against %d\n", p.name.c_str(), c, v, n, int(h.at<float>(v)));
                std::abort();
            }
        }
    }
}

void BM_histogram(benchmark::State& state) {
    static benchsupport::EngineSession engine;
    const Page& p = all_pages()[std::size_t(state.range(0))];
    check(p);
    analysisbench::time_runs(state, "histogram", raw_args(), p);
    state.SetLabel(p.name);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.lines.size()));
}

void BM_opencv_calcHist(benchmark::State& state) {
    const Page& p = all_pages()[std::size_t(state.range(0))];
    std::vector<cv::Mat> planes;
    for (int c = 0; c < p.parts; ++c) planes.push_back(analysisbench::plane(p, c));
    for (auto _ : state)
        for (const cv::Mat& m : planes) benchmark::DoNotOptimize(calc(m));
    state.SetLabel(p.name);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.lines.size()));
}

void pages_args(benchmark::internal::Benchmark* b) {
    for (std::size_t k = 0; k < all_pages().size(); ++k) b->Arg(std::int64_t(k));
}

BENCHMARK(BM_histogram)->Apply(pages_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_calcHist)->Apply(pages_args)->Unit(benchmark::kMillisecond);

// No goal is set for these: each row shows ours beside its peer.
const bool rows = [] {
    for (std::size_t k = 0; k < all_pages().size(); ++k)
        benchrows::add({benchrows::info("BM_histogram/" + std::to_string(k), "BM_opencv_calcHist/" + std::to_string(k))});
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    return benchrows::main(argc, argv);
}
