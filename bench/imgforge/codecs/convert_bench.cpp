// Depth conversion of a 300 dpi A4 colour page from 16 to 8 bits, pixel interleaved: the
// line kernel alone, the operation run by name through the call protocol in 32-line
// chunks, and a plain memory copy of the same 16-bit bytes (the physical limit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "by_name_run.h"
#include "codecs/convert.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

constexpr int parts = 3;

struct ColourPage {
    int width = 0, height = 0;
    std::vector<std::uint16_t> samples;  // pixel interleaved, host order
    std::size_t line_samples() const { return std::size_t(width) * parts; }
    std::size_t bytes() const { return samples.size() * 2; }
};

// The grey page spread over three 16-bit channels with different offsets, so no two
// channels are alike and every table entry range is reached.
const ColourPage& a4_colour_page_16bit() {
    static const ColourPage page = [] {
        const auto& grey = benchsupport::a4_grey_page_300dpi();
        ColourPage p;
        p.width = grey.width;
        p.height = grey.height;
        p.samples.resize(std::size_t(p.width) * std::size_t(p.height) * parts);
        for (std::size_t i = 0; i < grey.pixels.size(); ++i)
            for (int c = 0; c < parts; ++c)
                p.samples[i * parts + std::size_t(c)] =
                    std::uint16_t(grey.pixels[i] * 257u + unsigned(c) * 97u * (i % 7));
        return p;
    }();
    return page;
}

// The 16-to-8 rule, checked on the first line before any timing.
bool first_line_right(const ColourPage& page, const std::uint8_t* out) {
    for (std::size_t i = 0; i < page.line_samples(); ++i)
        if (out[i] != (page.samples[i] * 255u + 32767u) / 65535u) return false;
    return true;
}

void kernel(benchmark::State& state) {
    const ColourPage& page = a4_colour_page_16bit();
    imgforge::convert::Converter conv;
    if (!conv.setup(imgforge::convert::Mode::scaling, 16, 8)) {
        state.SkipWithError("no 16-8 routine");
        return;
    }
    std::vector<std::uint8_t> out(page.samples.size());
    const auto* in = reinterpret_cast<const std::uint8_t*>(page.samples.data());
    conv.run(in, out.data(), page.line_samples());
    if (!first_line_right(page, out.data())) {
        state.SkipWithError("wrong values");
        return;
    }
    for (auto _ : state) {
        for (int y = 0; y < page.height; ++y)
            conv.run(in + std::size_t(y) * page.line_samples() * 2, out.data() + std::size_t(y) * page.line_samples(),
                     page.line_samples());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void by_name(benchmark::State& state) {
    const ColourPage& page = a4_colour_page_16bit();
    benchsupport::EngineSession engine;
    QEngGenericHeader h = benchsupport::pixel_header(page.width, page.height, int(parts), 16);
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    int to = 8;
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       reinterpret_cast<QEngWord>("to:#i"), reinterpret_cast<QEngWord>(&to), 0, QENG_ARGV_END};
    const std::size_t in_line = page.line_samples() * 2;
    benchsupport::time_by_name(
        state, "convert", argv, reinterpret_cast<const std::uint8_t*>(page.samples.data()), in_line, page.height,
        [&](const std::uint8_t* out) { return first_line_right(page, out); }, "wrong values");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void memory_copy(benchmark::State& state) {
    const ColourPage& page = a4_colour_page_16bit();
    std::vector<std::uint8_t> out(page.bytes());
    for (auto _ : state) {
        std::memcpy(out.data(), page.samples.data(), page.bytes());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

BENCHMARK(kernel)->Unit(benchmark::kMillisecond);
BENCHMARK(by_name)->Unit(benchmark::kMillisecond);
BENCHMARK(memory_copy)->Unit(benchmark::kMillisecond);

// No goal but the copy's own speed, the physical limit: both print beside it.
BENCHROWS(benchrows::info("kernel", "memory_copy"), benchrows::info("by_name", "memory_copy"));

}  // namespace

BENCHROWS_MAIN();
