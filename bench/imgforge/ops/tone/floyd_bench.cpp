// The error diffusion floyd, one core: 2 levels on a grey scan and the A4 grey page beside
// Leptonica's pixDitherToBinary; on the A4 grey page the edge kernel (1.5, phantom levels),
// the symmetric variant and 16 bits; the encoded colour index of the A4 RGB page. Each
// two-level output is checked once before timing: its tile means keep the page's.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rows.h"
#include "tone_pages.h"

namespace {

using namespace tonebench;

std::size_t pixels(const Page& p) { return std::size_t(p.width) * std::size_t(p.height); }

// Whether every 16 x 16 tile of a two-level output keeps the page's mean within 8.
bool keeps_tone(const Page& page, const std::vector<std::uint8_t>& out) {
    if (out.size() != pixels(page)) return false;
    for (int ty = 0; ty + 16 <= page.height; ty += 16)
        for (int tx = 0; tx + 16 <= page.width; tx += 16) {
            long a = 0, b = 0;
            for (int y = ty; y < ty + 16; ++y)
                for (int x = tx; x < tx + 16; ++x) {
                    const std::size_t i = std::size_t(y) * std::size_t(page.width) + std::size_t(x);
                    a += page.pixels[i];
                    b += out[i];
                }
            if (std::labs(a - b) > 8 * 256) return false;
        }
    return true;
}

double edge15 = 1.5;

void floyd_run(benchmark::State& state, const Page& (*page_of)(), const std::vector<QEngWord>& args, bool check) {
    const Page& page = page_of();
    if (page.pixels.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    std::vector<std::uint8_t> got;
    if (!run_op("floyd", args, page, 0, &got)) return state.SkipWithError("floyd failed");
    if (check && !keeps_tone(page, got)) return state.SkipWithError("the output loses the page's tone");
    for (auto _ : state) run_op("floyd", args, page, 0, nullptr, &state);
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(state.iterations()) * double(pixels(page)) / 1e6, benchmark::Counter::kIsRate);
}

void two_levels(benchmark::State& state, const Page& (*page_of)()) { floyd_run(state, page_of, {}, true); }
void edge_phantom(benchmark::State& state) {
    floyd_run(state, a4_grey, {QEngWord("edge:f"), QEngWord(&edge15), 0}, false);
}
void symmetric(benchmark::State& state) {
    floyd_run(state, a4_grey, {QEngWord("edge:f"), QEngWord(&edge15), 0, QEngWord("symmetric:"), 0}, false);
}
void sixteen_bits(benchmark::State& state) { floyd_run(state, a4_grey16, {}, false); }
void encoded_rgb(benchmark::State& state) { floyd_run(state, a4_rgb, {QEngWord("encode:"), 0}, false); }

void leptonica_dither(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    PIX* pix = pixCreate(page.width, page.height, 8);
    l_uint32* data = pixGetData(pix);
    const l_int32 wpl = pixGetWpl(pix);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            SET_DATA_BYTE(data + y * wpl, x, page.pixels[std::size_t(y) * std::size_t(page.width) + std::size_t(x)]);
    for (auto _ : state) {
        PIX* bits = pixDitherToBinary(pix);
        benchmark::DoNotOptimize(bits);
        pixDestroy(&bits);
    }
    pixDestroy(&pix);
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(state.iterations()) * double(pixels(page)) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(two_levels, lucasta_047, page_lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leptonica_dither, lucasta_047, page_lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(two_levels, a4_grey, a4_grey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leptonica_dither, a4_grey, a4_grey)->Unit(benchmark::kMillisecond);
BENCHMARK(edge_phantom)->Unit(benchmark::kMillisecond);
BENCHMARK(symmetric)->Unit(benchmark::kMillisecond);
BENCHMARK(sixteen_bits)->Unit(benchmark::kMillisecond);
BENCHMARK(encoded_rgb)->Unit(benchmark::kMillisecond);

// No goal is set for these: the two-level runs beside Leptonica, the A4 grey page's other
// forms beside its two-level run.
BENCHROWS(benchrows::info("two_levels/lucasta_047", "leptonica_dither/lucasta_047"),
          benchrows::info("two_levels/a4_grey", "leptonica_dither/a4_grey"),
          benchrows::info("edge_phantom", "two_levels/a4_grey"), benchrows::info("symmetric", "two_levels/a4_grey"),
          benchrows::info("sixteen_bits", "two_levels/a4_grey"), benchrows::info("encoded_rgb", ""));
BENCHROWS_MAIN();
