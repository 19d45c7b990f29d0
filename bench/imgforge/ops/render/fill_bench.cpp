// fill and tfill run by name through the call protocol in 32-line chunks, over a 600 dpi
// A4 RGB page (pixel interleaved) and the corpus's JPEG scans (colour and grey), each beside memcpy
// of the same bytes:
//   fill, outside a centred rectangle, written over the input   goal <= 1.2 x memcpy's time
//   tfill, weight 128 inside it                                  goal <= 2 x memcpy's time
// and the chain runner's TIFF -> fill -> TIFF over the page beside ImageMagick's
// `convert in.tif -fill ... -draw 'rectangle ...' out.tif` (goal <= 0.5 x its time), a
// process each. Every output is checked once before timing: ours against the rule, the two
// TIFF files against each other (read with tifffile). One run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <tiffio.h>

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
const std::string folder = "/tmp/imgf_fill_bench";

// The centred rectangle: half the width and half the height.
struct Rect {
    int w[4];
    explicit Rect(const Page& p) : w{p.width / 4, p.height / 4, p.width / 2, p.height / 2} {}
};

// One pass over data (changed where the operation writes in place); false when a call fails.
bool run_once(const char* op, const std::vector<QEngWord>& args, QEngHeaderStruct* in, std::uint8_t* data,
              std::size_t line, const std::function<void(const QEngChunk&, std::size_t at)>& sink) {
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, argv.data(), &st) == 1;
    const int height = int(in->dims[1]);
    for (int y = 0; ok && y < height; y += chunk_lines) {
        const int n = std::min(chunk_lines, height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = data + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        // Managed records, as a pipeline lends its buffers: the output is offered the input's
        // own lines, which only a managed input lets the operation write over.
        c->flags = (y + n >= height ? QENG_CHUNK_LAST : 0) | QENG_CHUNK_MANAGED;
        c->capacity = c->bytes;
        QEngChunk* o = st->outChunks[0];
        *o = QEngChunk{};
        o->data = c->data;
        o->capacity = c->bytes;
        o->flags = QENG_CHUNK_MANAGED;
        const int r = QEngCallProcess(st);
        // Released records are cleared, as a pipeline's are.
        for (int i = 0; st->chunkQueue != nullptr && i < st->queueLength && st->chunkQueue[i] != nullptr; ++i)
            if (st->chunkQueue[i]->flags & QENG_CHUNK_RELEASED) *st->chunkQueue[i] = QEngChunk{};
        ok = r == 1 || r == 2;
        if (ok && st->outChunks[0]->data != nullptr) sink(*st->outChunks[0], std::size_t(y) * line);
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok;
}

std::vector<QEngWord> fill_args(Rect& r) {
    static const int red[3] = {255, 0, 0};
    return {QEngWord("colors:#i"), QEngWord(&red[0]), QEngWord(&red[1]), QEngWord(&red[2]), 0,
            QEngWord("window:wi"),  QEngWord(r.w),     0,
            QEngWord("outside:"),   0};
}
std::vector<QEngWord> tfill_args(Rect& r) {
    static const int yellow[3] = {255, 255, 0};
    static const int weight = 128;
    return {QEngWord("colors:#i"),      QEngWord(&yellow[0]), QEngWord(&yellow[1]), QEngWord(&yellow[2]), 0,
            QEngWord("transparency:i"), QEngWord(&weight),    0,
            QEngWord("window:wi"),      QEngWord(r.w),        0};
}

// Our result once against the rule, on a copy of the page.
bool checked(const Page& p, bool tfill) {
    Header h(p);
    Rect r(p);
    std::vector<std::uint8_t> work = p.pixels, got(p.pixels.size());
    const std::size_t line = std::size_t(p.width) * std::size_t(p.channels);
    if (!run_once(tfill ? "tfill" : "fill", tfill ? tfill_args(r) : fill_args(r), h.get(), work.data(), line,
                  [&](const QEngChunk& c, std::size_t at) { std::memcpy(got.data() + at, c.data, std::size_t(c.bytes)); }))
        return false;
    const int colour[3] = {255, tfill ? 255 : 0, 0};
    for (int y = 0; y < p.height; y += 97)
        for (int x = 0; x < p.width; x += 13) {
            const bool in = x >= r.w[0] && x < r.w[0] + r.w[2] && y >= r.w[1] && y < r.w[1] + r.w[3];
            for (int c = 0; c < p.channels; ++c) {
                const std::size_t k =
                    (std::size_t(y) * std::size_t(p.width) + std::size_t(x)) * std::size_t(p.channels) + std::size_t(c);
                const int v = p.pixels[k];
                const int want = tfill ? (in ? int(v + 128 / 255.0 * (colour[c] - v) + 0.5) : v) : (in ? v : colour[c]);
                if (got[k] != want) return false;
            }
        }
    return true;
}

void operation(benchmark::State& state, std::size_t page, bool tfill) {
    benchsupport::EngineSession engine;
    if (page >= pages().size()) {
        state.SkipWithError("the corpus scan is absent");
        return;
    }
    const Page& p = pages()[page];
    if (!checked(p, tfill)) {
        state.SkipWithError("the output is wrong");
        return;
    }
    Header h(p);
    Rect r(p);
    std::vector<std::uint8_t> work = p.pixels;
    const auto args = tfill ? tfill_args(r) : fill_args(r);
    for (auto _ : state)
        if (!run_once(tfill ? "tfill" : "fill", args, h.get(), work.data(), std::size_t(p.width) * std::size_t(p.channels),
                      [](const QEngChunk& c, std::size_t) { benchmark::DoNotOptimize(c.data); }))
            state.SkipWithError("the operation failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels.size()));
    state.SetLabel(p.name);
}

void copy(benchmark::State& state, std::size_t page) { benchsupport::copy_page(state, pages(), page); }

// ---- the TIFF chain beside ImageMagick

bool write_tiff(const std::string& path, const Page& p) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 32);
    bool ok = true;
    for (int y = 0; ok && y < p.height; ++y)
        ok = TIFFWriteScanline(t, const_cast<std::uint8_t*>(p.pixels.data() + std::size_t(y) * std::size_t(p.width) * 3),
                               std::uint32_t(y), 0) == 1;
    TIFFClose(t);
    return ok;
}

struct Chain {
    std::string ours, theirs;
};

const Chain& chain() {
    static const Chain c = [] {
        Chain k;
        const Page& p = pages()[0];
        if (std::system(("mkdir -p " + folder).c_str()) != 0 || !write_tiff(folder + "/in.tif", p)) return k;
        const Rect r(p);
        const std::string win = std::to_string(r.w[0]) + " " + std::to_string(r.w[1]) + " " + std::to_string(r.w[2]) +
                                " " + std::to_string(r.w[3]);
        const std::string rect = std::to_string(r.w[0]) + "," + std::to_string(r.w[1]) + " " +
                                 std::to_string(r.w[0] + r.w[2] - 1) + "," + std::to_string(r.w[1] + r.w[3] - 1);
        k.ours = std::string(QERUN_PATH) + " readimage -rawcolor -filename " + folder + "/in.tif : fill -colors 255 0 0 -window " + win +
                 " : writetif -rawcolor -filename " + folder + "/ours.tif 2>/dev/null";
        // Without an alpha channel, ImageMagick writes what we write.
        k.theirs = "/usr/bin/convert " + folder + "/in.tif +antialias -fill '#FF0000' -draw 'rectangle " + rect +
                   "' -alpha off " + folder + "/theirs.tif";
        return k;
    }();
    return c;
}

void tiff_chain(benchmark::State& state, bool ours) {
    const Chain& c = chain();
    if (c.ours.empty()) {
        state.SkipWithError("the page cannot be written");
        return;
    }
    static const bool valid = [&] {
        if (std::system(c.ours.c_str()) != 0 || std::system(c.theirs.c_str()) != 0) return false;
        // ImageMagick's compare runs out of its pixel cache on a page this size: tifffile judges.
        return testsupport::run(testsupport::python() + " -c \"import sys, tifffile; a = tifffile.imread('" + folder +
                                "/ours.tif'); b = tifffile.imread('" + folder +
                                "/theirs.tif'); sys.exit(0 if a.shape == b.shape and (a == b).all() else 1)\"") == 0;
    }();
    if (!valid) {
        state.SkipWithError("the two TIFF files differ, or a chain failed");
        return;
    }
    for (auto _ : state)
        if (std::system((ours ? c.ours : c.theirs).c_str()) != 0) state.SkipWithError("the chain failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pages()[0].pixels.size()));
}

// The rows alternate each page operation with its copy over their rounds, which a small
// page's few tenths of a millisecond need on a shared machine.
void page_runs(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); }

BENCHMARK_CAPTURE(copy, a4_600dpi, 0)->Apply(page_runs);
BENCHMARK_CAPTURE(operation, fill_outside_a4_600dpi, 0, false)->Apply(page_runs);
BENCHMARK_CAPTURE(operation, tfill_a4_600dpi, 0, true)->Apply(page_runs);
BENCHMARK_CAPTURE(copy, scan_1555, 1)->Apply(page_runs);
BENCHMARK_CAPTURE(operation, fill_outside_scan_1555, 1, false)->Apply(page_runs);
BENCHMARK_CAPTURE(operation, tfill_scan_1555, 1, true)->Apply(page_runs);
BENCHMARK_CAPTURE(copy, scan_lucasta, 2)->Apply(page_runs);
BENCHMARK_CAPTURE(operation, fill_outside_scan_lucasta, 2, false)->Apply(page_runs);
BENCHMARK_CAPTURE(operation, tfill_scan_lucasta, 2, true)->Apply(page_runs);
BENCHMARK_CAPTURE(tiff_chain, qerun_fill, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(tiff_chain, imagemagick_draw, false)->Unit(benchmark::kMillisecond)->Iterations(3);

const bool page_rows = benchsupport::rows_beside_copy({{"fill_outside", 1.2}, {"tfill", 2}},
                                                       {"a4_600dpi", "scan_1555", "scan_lucasta"});
BENCHROWS(benchrows::at_most("tiff_chain/qerun_fill", "tiff_chain/imagemagick_draw", 0.5));

}  // namespace

BENCHROWS_MAIN();
