// The scan-correction operations (spot, despeckle, spice, hpf, smartscan), one core, on the
// corpus scans (1555.007.jpg in colour, lucasta.047.jpg in grey) and the 300 dpi A4 pages:
// each streamed 32 lines a call, as a graph feeds it, beside its kernel run once over the
// whole page held in memory (the page in one call). No peer does these jobs, so the
// whole-page run is the measure: streaming should cost at most a quarter more. Before
// timing, both runs must give the same rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_run.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "rows.h"

namespace {

// A page as the engine's scanline rows: parts planes of width bytes a line.
struct Page {
    std::string name;
    int width = 0, height = 0, parts = 0;
    std::vector<std::uint8_t> rows;
};

Page from_jpeg(const char* name, bool grey) {
    const testsupport::JpegPage j = testsupport::read_corpus_jpeg(name, grey);
    Page p{name, j.width, j.height, j.channels, {}};
    p.rows.resize(j.pixels.size());
    const std::size_t w = std::size_t(j.width), c = std::size_t(j.channels);
    for (std::size_t i = 0; i < j.pixels.size() / std::max<std::size_t>(c, 1); ++i)
        for (std::size_t k = 0; k < c; ++k) p.rows[(i / w) * w * c + k * w + i % w] = j.pixels[i * c + k];
    return p;
}
const Page& colour_scan() {
    static const Page p = from_jpeg("1555.007.jpg", false);
    return p;
}
const Page& grey_scan() {
    static const Page p = from_jpeg("lucasta.047.jpg", true);
    return p;
}
const Page& a4_grey() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        return Page{"A4 grey", g.width, g.height, 1, g.pixels};
    }();
    return p;
}
const Page& a4_colour() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_colour_page_300dpi();
        return Page{"A4 colour", g.width, g.height, 3, g.planes};
    }();
    return p;
}
// The other image of hpf: the page with every line averaged with the one above.
const Page& softened(const Page& page) {
    static std::vector<std::pair<const Page*, Page>> made;
    for (auto& [from, p] : made)
        if (from == &page) return p;
    Page p = page;
    const std::size_t line = std::size_t(page.width) * std::size_t(page.parts);
    for (std::size_t y = 1; y < std::size_t(page.height); ++y)
        for (std::size_t x = 0; x < line; ++x)
            p.rows[y * line + x] = std::uint8_t((page.rows[y * line + x] + page.rows[(y - 1) * line + x] + 1) / 2);
    made.emplace_back(&page, std::move(p));
    return made.back().second;
}

// One run over the page (and, for two inputs, its softened copy), per lines a call (0: the
// whole page at once); the rows when keep is given.
bool run_engine(const char* name, const std::vector<QEngWord>& args, const Page& page, int photometry, bool two,
                int per_call, std::vector<std::uint8_t>* keep) {
    QEngGenericHeader h = benchsupport::scanline_header(page.width, page.height, page.parts, photometry);
    const std::size_t line = std::size_t(page.width) * std::size_t(page.parts);
    std::vector<benchsupport::EngineInput> inputs = {{benchsupport::header_of(h), page.rows.data(), line, page.height}};
    if (two) inputs.push_back({benchsupport::header_of(h), softened(page).rows.data(), line, page.height});
    const benchsupport::EngineRun run = benchsupport::run_engine(name, args, inputs, per_call, keep);
    return run.ok && run.ended;
}

struct Job {
    const char* name;
    std::vector<QEngWord> args;
    int photometry;
    bool two;
};

int one = 1, three = 3, area3 = 3, window64 = 64;
double gamma12 = 1.2;

const Job& job(int k) {
    static const Job jobs[] = {
        {"spot",
         {QEngWord("size:i"), QEngWord(&one), 0, QEngWord("area:i"), QEngWord(&area3), 0},
         QENG_COLOR_GRAY_LINEAR,
         false},
        {"despeckle", {QEngWord("size:i"), QEngWord(&three), 0}, QENG_COLOR_RGB_LINEAR, false},
        {"spice", {}, QENG_COLOR_RGB_LINEAR, false},
        {"hpf", {}, QENG_COLOR_CIELAB, true},
        {"smartscan",
         {QEngWord("windowsize:i"), QEngWord(&window64), 0, QEngWord("gammaillumadj:f"), QEngWord(&gamma12), 0},
         QENG_COLOR_GRAY_LINEAR,
         false},
    };
    return jobs[k];
}

using PageOf = const Page& (*)();

void run(benchmark::State& state, int which, PageOf page_of, int per_call) {
    const Page& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("no page");
    const Job& j = job(which);
    std::vector<std::uint8_t> streamed, whole;
    if (!run_engine(j.name, j.args, page, j.photometry, j.two, 32, &streamed) ||
        !run_engine(j.name, j.args, page, j.photometry, j.two, 0, &whole))
        return state.SkipWithError("the operation failed");
    if (streamed != whole || whole.size() != page.rows.size())
        return state.SkipWithError("streamed and whole-page runs differ");
    for (auto _ : state) run_engine(j.name, j.args, page, j.photometry, j.two, per_call, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rows.size()));
    state.counters["Mpixel"] = double(page.width) * page.height / 1e6;
}

#define SCANCORR_BENCH(op, k, page, grey_or_colour)                                                                    \
    BENCHMARK_CAPTURE(run, op##_streamed_##page, k, grey_or_colour, 32)->Iterations(1)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(run, op##_whole_page_##page, k, grey_or_colour, 0)->Iterations(1)->Unit(benchmark::kMillisecond); \
    BENCHROWS(benchrows::at_most("run/" #op "_streamed_" #page, "run/" #op "_whole_page_" #page, 1.25))

SCANCORR_BENCH(spot, 0, lucasta, grey_scan);
SCANCORR_BENCH(spot, 0, a4_grey, a4_grey);
SCANCORR_BENCH(despeckle, 1, scan1555, colour_scan);
SCANCORR_BENCH(despeckle, 1, a4_colour, a4_colour);
SCANCORR_BENCH(spice, 2, scan1555, colour_scan);
SCANCORR_BENCH(spice, 2, a4_colour, a4_colour);
SCANCORR_BENCH(hpf, 3, scan1555, colour_scan);
SCANCORR_BENCH(hpf, 3, a4_colour, a4_colour);
SCANCORR_BENCH(smartscan, 4, lucasta, grey_scan);
SCANCORR_BENCH(smartscan, 4, a4_grey, a4_grey);

}  // namespace

int main(int argc, char** argv) {
    const benchsupport::EngineSession engine;
    return benchrows::main(argc, argv);
}
