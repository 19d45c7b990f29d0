// frame and grid run by name through the call protocol in 32-line chunks, over a 600 dpi
// A4 RGB page (pixel interleaved) and the corpus's JPEG scans, each beside memcpy of the
// same bytes:
//   frame, a 50-pixel band inside the image's edge, written over the input   goal <= 1.5 x memcpy
//   grid, period 100 through the contrast map, into a buffer of its own     goal <= 4 x memcpy
// Every output is checked once before timing against the rule at sampled pixels. One run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine_session.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "render_pages.h"

namespace {

using renderbench::Header;
using renderbench::Page;
using renderbench::pages;

constexpr int chunk_lines = 32;

std::size_t line_of(const Page& p) { return std::size_t(p.width) * std::size_t(p.channels); }

enum class Op { frame, grid };

std::vector<QEngWord> args_of(Op op) {
    static const int thick = 50;
    static const double period = 100;
    if (op == Op::frame) return {QEngWord("thick:#i"), QEngWord(&thick), 0};
    return {QEngWord("period:f"), QEngWord(&period), 0};
}

// One pass: frame is offered the page's own lines to write over, grid the lines of out
// (the page's size); with keep, out receives every output chunk wherever the operation
// put it. False when a call fails.
bool run_once(Op op, QEngHeaderStruct* in, std::uint8_t* data, std::uint8_t* out, std::size_t line, bool keep = false) {
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    const auto more = args_of(op);
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op == Op::frame ? "frame" : "grid", argv.data(), &st) == 1;
    const int height = int(in->dims[1]);
    for (int y = 0; ok && y < height; y += chunk_lines) {
        const int n = std::min(chunk_lines, height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = data + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= height ? QENG_CHUNK_LAST : 0;
        QEngChunk* o = st->outChunks[0];
        *o = QEngChunk{};
        o->data = (op == Op::frame ? data : out) + std::size_t(y) * line;
        o->capacity = c->bytes;
        o->flags = 64;
        const int r = QEngCallProcess(st);
        ok = r == 1 || r == 2;
        const QEngChunk& made = *st->outChunks[0];
        ok = ok && made.lines == n;
        if (ok && keep && made.data != out + std::size_t(y) * line)
            std::memcpy(out + std::size_t(y) * line, made.data, std::size_t(made.bytes));
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok;
}

// The output once against the rule at sampled pixels.
bool checked(const Page& p, Op op) {
    Header h(p);
    std::vector<std::uint8_t> work = p.pixels, out(p.pixels.size());
    if (!run_once(op, h.get(), work.data(), out.data(), line_of(p), true)) return false;
    const std::vector<std::uint8_t>& got = out;
    for (int y = 0; y < p.height; y += 7)
        for (int x = 0; x < p.width; x += 11)
            for (int c = 0; c < p.channels; ++c) {
                const std::size_t k = std::size_t(y) * line_of(p) + std::size_t(x) * std::size_t(p.channels) + std::size_t(c);
                const int v = p.pixels[k];
                int want = v;
                if (op == Op::frame) {
                    if (x < 50 || y < 50 || x >= p.width - 50 || y >= p.height - 50) want = 255;
                } else if (y % 100 == 0 || x % 100 == 0) {
                    want = v < 128 ? 255 : 0;
                }
                if (got[k] != want) return false;
            }
    return true;
}

void operation(benchmark::State& state, std::size_t page, Op op) {
    benchsupport::EngineSession engine;
    if (page >= pages().size()) {
        state.SkipWithError("the corpus scan is absent");
        return;
    }
    const Page& p = pages()[page];
    if (!checked(p, op)) {
        state.SkipWithError("the output is wrong");
        return;
    }
    Header h(p);
    std::vector<std::uint8_t> work = p.pixels, out(p.pixels.size());
    for (auto _ : state) {
        if (!run_once(op, h.get(), work.data(), out.data(), line_of(p))) state.SkipWithError("the operation failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels.size()));
    state.SetLabel(p.name);
}

void copy(benchmark::State& state, std::size_t page) {
    if (page >= pages().size()) {
        state.SkipWithError("the corpus scan is absent");
        return;
    }
    const Page& p = pages()[page];
    std::vector<std::uint8_t> to(p.pixels.size());
    for (auto _ : state) {
        std::memcpy(to.data(), p.pixels.data(), p.pixels.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels.size()));
    state.SetLabel(p.name);
}

BENCHMARK_CAPTURE(copy, a4_600dpi, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(operation, frame_a4_600dpi, 0, Op::frame)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(operation, grid_a4_600dpi, 0, Op::grid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy, scan_1555, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(operation, frame_scan_1555, 1, Op::frame)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(operation, grid_scan_1555, 1, Op::grid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy, scan_lucasta, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(operation, frame_scan_lucasta, 2, Op::frame)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(operation, grid_scan_lucasta, 2, Op::grid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
