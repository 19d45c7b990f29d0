// frame and grid run by name through the call protocol in 32-line chunks, over a 600 dpi
// A4 RGB page (pixel interleaved) and the corpus's JPEG scans, each beside memcpy of the
// same bytes:
//   frame, a 50-pixel band inside the image's edge, written over the input   goal <= 1.5 x memcpy
//   grid, period 100 through the contrast map, into a buffer of its own     goal <= 4 x memcpy
// Every output is checked once before timing against the rule at sampled pixels. And the
// chain runner's TIFF -> ovalframe (its defaults) -> TIFF over each page beside
// ImageMagick's `convert in.tif -vignette 0x40 out.tif` (goal <= 0.5 x its time), a process
// each. ovalframe takes linear RGB, so the chain relabels the TIFF's RGB as linear and back
// (header edits only) where autoformat would convert it: both then blend the stored
// values. The two draw different cameos, so ours is checked alone. One run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rows.h"
#include "engine_session.h"
#include "page_copy.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "render_pages.h"
#include "testsupport.h"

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
// put it. The records are managed, as a pipeline lends its buffers: only a managed output
// record lends its buffer, and only a managed input's buffer can take the output in place.
// The records the operation releases are cleared after each call, as a pipeline's are.
// False when a call fails.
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
        c->flags = (y + n >= height ? QENG_CHUNK_LAST : 0) | QENG_CHUNK_MANAGED;
        c->capacity = c->bytes;
        QEngChunk* o = st->outChunks[0];
        *o = QEngChunk{};
        o->data = (op == Op::frame ? data : out) + std::size_t(y) * line;
        o->capacity = c->bytes;
        o->flags = QENG_CHUNK_MANAGED;
        const int r = QEngCallProcess(st);
        for (int i = 0; st->chunkQueue != nullptr && i < st->queueLength && st->chunkQueue[i] != nullptr; ++i)
            if (st->chunkQueue[i]->flags & QENG_CHUNK_RELEASED) *st->chunkQueue[i] = QEngChunk{};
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

void copy(benchmark::State& state, std::size_t page) { benchsupport::copy_page(state, pages(), page); }

// ---- the ovalframe TIFF chain beside ImageMagick's vignette

struct Chain {
    std::string ours, theirs, folder;
};

// The page as in.tif (ImageMagick converts the raw samples), and both commands; empty
// commands when it cannot be written.
const Chain& chain(std::size_t page) {
    static std::vector<Chain> made(pages().size());
    Chain& k = made[page];
    if (!k.folder.empty()) return k;
    const Page& p = pages()[page];
    k.folder = "/tmp/imgf_decor_bench/" + p.name;
    const bool grey = p.channels == 1;
    const std::string in = k.folder + "/in.tif", size = std::to_string(p.width) + "x" + std::to_string(p.height);
    if (std::system(("mkdir -p " + k.folder).c_str()) != 0) return k;
    testsupport::write_file(k.folder + "/in.raw", p.pixels);
    if (std::system(("/usr/bin/convert -size " + size + " -depth 8 " + (grey ? "gray:" : "rgb:") + k.folder +
                     "/in.raw " + in).c_str()) != 0)
        return k;
    const std::string linear = grey ? "grayLinear" : "rgbLinear", stored = grey ? "gray" : "rgb";
    k.ours = std::string(QERUN_PATH) + " readimage -rawcolor -filename " + in + " : modheader -modify Photometry:name:" +
             linear + " : ovalframe : modheader -modify Photometry:name:" + stored +
             " : writetif -rawcolor -filename " + k.folder + "/ours.tif 2>/dev/null";
    k.theirs = "/usr/bin/convert " + in + " -vignette 0x40 " + k.folder + "/theirs.tif 2>/dev/null";
    return k;
}

// Ours against the rule: the page's size, its centre untouched, its corner the background.
bool ours_checked(const Chain& c) {
    if (std::system(c.ours.c_str()) != 0) return false;
    return testsupport::run(testsupport::python() + " -c \"import sys, tifffile; a = tifffile.imread('" + c.folder +
                            "/in.tif'); b = tifffile.imread('" + c.folder +
                            "/ours.tif'); h, w = a.shape[0] // 2, a.shape[1] // 2; sys.exit(0 if a.shape == "
                            "b.shape and (a[h, w] == b[h, w]).all() and (b[0, 0] == 164).all() else 1)\"") == 0;
}

void tiff_chain(benchmark::State& state, std::size_t page, bool ours) {
    if (page >= pages().size()) {
        state.SkipWithError("the corpus scan is absent");
        return;
    }
    const Chain& c = chain(page);
    if (c.ours.empty()) {
        state.SkipWithError("the page cannot be written");
        return;
    }
    // Under a small resource policy ImageMagick's pixel cache cannot hold a large page.
    if (ours ? !ours_checked(c) : std::system(c.theirs.c_str()) != 0) {
        state.SkipWithError(ours ? "ovalframe's TIFF is wrong, or the chain failed" : "convert failed");
        return;
    }
    for (auto _ : state)
        if (std::system((ours ? c.ours : c.theirs).c_str()) != 0) state.SkipWithError("the chain failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pages()[page].pixels.size()));
    state.SetLabel(pages()[page].name);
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
BENCHMARK_CAPTURE(tiff_chain, qerun_ovalframe_a4_600dpi, 0, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(tiff_chain, imagemagick_vignette_a4_600dpi, 0, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(tiff_chain, qerun_ovalframe_scan_1555, 1, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(tiff_chain, imagemagick_vignette_scan_1555, 1, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(tiff_chain, qerun_ovalframe_scan_lucasta, 2, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(tiff_chain, imagemagick_vignette_scan_lucasta, 2, false)->Unit(benchmark::kMillisecond)->Iterations(3);

const bool page_rows = benchsupport::rows_beside_copy({{"frame", 1.5}, {"grid", 4}},
                                                       {"a4_600dpi", "scan_1555", "scan_lucasta"});
BENCHROWS(benchrows::at_most("tiff_chain/qerun_ovalframe_a4_600dpi", "tiff_chain/imagemagick_vignette_a4_600dpi", 0.5),
          benchrows::at_most("tiff_chain/qerun_ovalframe_scan_1555", "tiff_chain/imagemagick_vignette_scan_1555", 0.5),
          benchrows::at_most("tiff_chain/qerun_ovalframe_scan_lucasta", "tiff_chain/imagemagick_vignette_scan_lucasta",
                             0.5));

}  // namespace

BENCHROWS_MAIN();
