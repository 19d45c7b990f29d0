// The diagnostics beside their peers, one core, on the same pages (the A4 300 dpi grey and
// planar colour pages and the corpus JPEGs): crc beside zlib's crc32 of the same bytes,
// avginfo beside OpenCV's minMaxLoc and mean of each plane, jpgestimator (quality 75)
// beside TurboJPEG coding the page at that quality (tjCompress2, 4:2:0 for colour). Ours
// are fed the whole page in 32-line chunks, their output looked at, not kept. Each of our
// results is checked once before timing: the checksum against a byte-at-a-time loop, the
// averages against OpenCV's; the estimate and TurboJPEG's actual ratio are reported side
// by side.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "analysis_bench.h"
#include "rows.h"
#include "toolkit/analysis/crc.h"
#include "toolkit/analysis/jpgestimator.h"

namespace {

using analysisbench::Page;
namespace je = imgforge::toolkit::analysis::jpgestimator;

constexpr int quality = 75;

const std::vector<Page>& all_pages() {
    static const std::vector<Page> pages = [] {
        std::vector<Page> out = analysisbench::pages(false);
        for (Page& p : analysisbench::pages(true)) out.push_back(std::move(p));
        return out;
    }();
    return pages;
}

const Page& page_of(const benchmark::State& state) { return all_pages()[std::size_t(state.range(0))]; }

void finish(benchmark::State& state, const Page& p) {
    state.SetLabel(p.name);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.lines.size()));
}

[[noreturn]] void wrong(const Page& p, const char* what) {
    std::fprintf(stderr, "%s: %s\n", p.name.c_str(), what);
    std::abort();
}

// ---- crc ----

std::vector<QEngWord> crc_args(std::int32_t* value) {
    return {reinterpret_cast<QEngWord>("result:v"), reinterpret_cast<QEngWord>(value), 0};
}

void check_crc(const Page& p) {
    // The checksum byte by byte, the sum's four bytes after it.
    unsigned c = 0;
    std::uint32_t s = 0;
    const auto step = [&c](unsigned b) {
        c = ((c << 8) & 0xFFFFu) ^ imgforge::toolkit::analysis::crc::byte_table_entry((c >> 8) ^ b);
    };
    for (std::uint8_t b : p.lines) {
        step(b);
        s = (s + b) & 0x0FFFFFFFu;
    }
    for (int k = 0; k < 4; ++k) step((s >> (8 * k)) & 0xFFu);
    std::int32_t value = -1;
    if (!analysisbench::run("crc", crc_args(&value), p, [](const QEngChunk&) {}))
        wrong(p, "crc failed or did not finish the page");
    if (value != std::int32_t(c)) wrong(p, "crc differs from the byte-at-a-time checksum");
}

void BM_crc(benchmark::State& state) {
    static benchsupport::EngineSession engine;
    const Page& p = page_of(state);
    check_crc(p);
    std::int32_t value = -1;
    analysisbench::time_runs(state, "crc", crc_args(&value), p);
    benchmark::DoNotOptimize(value);
    finish(state, p);
}

void BM_zlib_crc32(benchmark::State& state) {
    const Page& p = page_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, p.lines.data(), uInt(p.lines.size())));
    finish(state, p);
}

// ---- avginfo ----

void check_avginfo(const Page& p) {
    std::vector<std::uint8_t> ours;
    if (!analysisbench::run_collect("avginfo", {}, p, ours)) wrong(p, "avginfo failed or did not finish the page");
    if (ours.size() != std::size_t(p.parts) * 28) wrong(p, "avginfo gave no entry per part");
    for (int c = 0; c < p.parts; ++c) {
        const cv::Mat m = analysisbench::plane(p, c).clone();
        double lo = 0, hi = 0;
        cv::minMaxLoc(m, &lo, &hi);
        const double mean = cv::mean(m)[0];
        std::int32_t v[5];
        std::memcpy(v, ours.data() + std::size_t(c) * 28, sizeof v);
        if (v[2] != int(lo) || v[3] != int(hi) || std::abs(v[4] - int(mean)) > 1) wrong(p, "avginfo differs from OpenCV");
    }
}

void BM_avginfo(benchmark::State& state) {
    static benchsupport::EngineSession engine;
    const Page& p = page_of(state);
    check_avginfo(p);
    analysisbench::time_runs(state, "avginfo", {}, p);
    finish(state, p);
}

void BM_opencv_minMaxLoc_mean(benchmark::State& state) {
    const Page& p = page_of(state);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < p.parts; ++c) planes.push_back(analysisbench::plane(p, c));
    for (auto _ : state)
        for (const cv::Mat& m : planes) {
            double lo = 0, hi = 0;
            cv::minMaxLoc(m, &lo, &hi);
            benchmark::DoNotOptimize(lo + hi + cv::mean(m)[0]);
        }
    finish(state, p);
}

// ---- jpgestimator ----

std::vector<QEngWord> estimator_args(int* q, bool colour) {
    std::vector<QEngWord> a = {reinterpret_cast<QEngWord>("visual:i"), reinterpret_cast<QEngWord>(q), 0};
    if (colour) a.insert(a.end(), {reinterpret_cast<QEngWord>("subsampling:"), 0});
    return a;
}

// The page pixel interleaved, as TurboJPEG takes it.
std::vector<std::uint8_t> interleaved(const Page& p) {
    std::vector<std::uint8_t> out(p.lines.size());
    for (int y = 0; y < p.height; ++y)
        for (int c = 0; c < p.parts; ++c)
            for (int x = 0; x < p.width; ++x)
                out[(std::size_t(y) * p.width + x) * p.parts + c] = p.lines[(std::size_t(y) * p.parts + c) * p.width + x];
    return out;
}

unsigned long tj_size(tjhandle t, const Page& p, const std::vector<std::uint8_t>& pixels) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool colour = p.parts == 3;
    if (tjCompress2(t, pixels.data(), p.width, 0, p.height, colour ? TJPF_RGB : TJPF_GRAY, &out, &size,
                    colour ? TJSAMP_420 : TJSAMP_GRAY, quality, TJFLAG_ACCURATEDCT) != 0)
        size = 0;
    tjFree(out);
    return size;
}

// The estimate as the operation makes it (its measure and ratio); colour pages as RGB
// when rgb is set (the page runner gives them no photometry).
double estimated_ratio(const Page& p, bool rgb = false) {
    je::Coding coding;
    coding.image_parts = unsigned(p.parts);
    coding.subsampled = p.parts == 3;
    coding.rgb = coding.luma_chroma = rgb && p.parts == 3;
    je::Meter meter;
    meter.setup(coding, unsigned(p.parts), std::size_t(p.width));
    const std::size_t row = std::size_t(je::block_rows(coding)) * p.parts * p.width;
    std::vector<std::uint8_t> scratch(row);
    for (std::size_t at = 0; at + row <= p.lines.size(); at += row) meter.measure(p.lines.data() + at, scratch.data());
    const int a[4] = {meter.activity(0), meter.activity(1), meter.activity(2), meter.activity(3)};
    return je::JPGEstimateRatio(coding, a, quality);
}

void BM_jpgestimator(benchmark::State& state) {
    static benchsupport::EngineSession engine;
    const Page& p = page_of(state);
    int q = quality;
    const std::vector<QEngWord> args = estimator_args(&q, p.parts == 3);
    analysisbench::time_runs(state, "jpgestimator", args, p);
    finish(state, p);
    state.counters["est_ratio"] = estimated_ratio(p);
}

// The colour pages measured as RGB (converted to Y, B - Y and R - Y first): the
// operation's measure and ratio on the page, as its process call runs them.
void BM_jpgestimator_rgb(benchmark::State& state) {
    const Page& p = page_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(estimated_ratio(p, true));
    finish(state, p);
    state.counters["est_ratio"] = estimated_ratio(p, true);
}

void BM_turbojpeg_tjCompress2(benchmark::State& state) {
    const Page& p = page_of(state);
    const std::vector<std::uint8_t> pixels = interleaved(p);
    tjhandle t = tjInitCompress();
    const unsigned long size = tj_size(t, p, pixels);
    if (size == 0) wrong(p, "TurboJPEG could not code the page");
    for (auto _ : state) benchmark::DoNotOptimize(tj_size(t, p, pixels));
    tjDestroy(t);
    finish(state, p);
    state.counters["tj_ratio"] = double(p.lines.size()) / double(size);
}

void pages_args(benchmark::internal::Benchmark* b) {
    for (std::size_t k = 0; k < all_pages().size(); ++k) b->Arg(std::int64_t(k));
}

void colour_pages(benchmark::internal::Benchmark* b) {
    for (std::size_t k = 0; k < all_pages().size(); ++k)
        if (all_pages()[k].parts == 3) b->Arg(std::int64_t(k));
}

BENCHMARK(BM_crc)->Apply(pages_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_crc32)->Apply(pages_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avginfo)->Apply(pages_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_minMaxLoc_mean)->Apply(pages_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpgestimator)->Apply(pages_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpgestimator_rgb)->Apply(colour_pages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_turbojpeg_tjCompress2)->Apply(pages_args)->Unit(benchmark::kMillisecond);

// No goal is set for these: each row shows ours beside its peer.
const bool rows = [] {
    for (std::size_t k = 0; k < all_pages().size(); ++k) {
        const std::string at = "/" + std::to_string(k);
        benchrows::add({benchrows::info("BM_crc" + at, "BM_zlib_crc32" + at),
                        benchrows::info("BM_avginfo" + at, "BM_opencv_minMaxLoc_mean" + at),
                        benchrows::info("BM_jpgestimator" + at, "BM_turbojpeg_tjCompress2" + at)});
        if (all_pages()[k].parts == 3)
            benchrows::add({benchrows::info("BM_jpgestimator_rgb" + at, "BM_turbojpeg_tjCompress2" + at)});
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    // The estimates are reported as counters, not printed at every run.
    setenv("QE_SILENT", "1", 1);
    cv::setNumThreads(1);
    return benchrows::main(argc, argv);
}
