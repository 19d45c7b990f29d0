// Interleave of a 300 dpi A4 colour page (8-bit RGB) from pixel to scanline interleave:
// the line kernel alone, the operation run by name through the call protocol in 32-line
// chunks, and a plain memory copy of the same bytes (the physical limit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "by_name_run.h"
#include "codecs/interleave.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

constexpr unsigned parts = 3;

struct ColourPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // pixel interleaved
    std::size_t line_bytes() const { return std::size_t(width) * parts; }
};

// The grey page spread over three channels with different offsets.
const ColourPage& a4_colour_page() {
    static const ColourPage page = [] {
        const auto& grey = benchsupport::a4_grey_page_300dpi();
        ColourPage p;
        p.width = grey.width;
        p.height = grey.height;
        p.rgb.resize(grey.pixels.size() * parts);
        for (std::size_t i = 0; i < grey.pixels.size(); ++i)
            for (unsigned c = 0; c < parts; ++c)
                p.rgb[i * parts + c] = std::uint8_t(grey.pixels[i] + c * 61u + (i % 5));
        return p;
    }();
    return page;
}

// Part c of pixel x of the first line lies at c * width + x of the scanline output.
bool first_line_right(const ColourPage& page, const std::uint8_t* out) {
    for (std::size_t x = 0; x < std::size_t(page.width); ++x)
        for (unsigned c = 0; c < parts; ++c)
            if (out[c * std::size_t(page.width) + x] != page.rgb[x * parts + c]) return false;
    return true;
}

void kernel(benchmark::State& state) {
    const ColourPage& page = a4_colour_page();
    const std::size_t w = std::size_t(page.width);
    const std::size_t offsets[parts] = {0, w, 2 * w};
    std::vector<std::uint8_t> out(page.rgb.size());
    imgforge::interleave_to_scanline(page.rgb.data(), offsets, parts, w, 8, out.data(), page.line_bytes());
    if (!first_line_right(page, out.data())) {
        state.SkipWithError("wrong layout");
        return;
    }
    for (auto _ : state) {
        for (int y = 0; y < page.height; ++y)
            imgforge::interleave_to_scanline(page.rgb.data() + std::size_t(y) * page.line_bytes(), offsets,
                                             parts, w, 8, out.data() + std::size_t(y) * page.line_bytes(),
                                             page.line_bytes());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

void by_name(benchmark::State& state) {
    const ColourPage& page = a4_colour_page();
    benchsupport::EngineSession engine;
    QEngGenericHeader h = benchsupport::pixel_header(page.width, page.height, int(parts), 8);
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       reinterpret_cast<QEngWord>("scanline:"), 0, QENG_ARGV_END};
    benchsupport::time_by_name(
        state, "interleave", argv, page.rgb.data(), page.line_bytes(), page.height,
        [&](const std::uint8_t* out) { return out != nullptr && first_line_right(page, out); }, "wrong layout");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

void memory_copy(benchmark::State& state) {
    const ColourPage& page = a4_colour_page();
    std::vector<std::uint8_t> out(page.rgb.size());
    for (auto _ : state) {
        std::memcpy(out.data(), page.rgb.data(), page.rgb.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}

BENCHMARK(kernel)->Unit(benchmark::kMillisecond);
BENCHMARK(by_name)->Unit(benchmark::kMillisecond);
BENCHMARK(memory_copy)->Unit(benchmark::kMillisecond);

// No goal but the copy's own speed, the physical limit: both print beside it.
BENCHROWS(benchrows::info("kernel", "memory_copy"), benchrows::info("by_name", "memory_copy"));

}  // namespace

BENCHROWS_MAIN();
