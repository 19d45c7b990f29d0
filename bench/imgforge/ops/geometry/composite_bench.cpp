// The tiling and composite operations, in one run:
//   replicate and repliscale tiling, each beside memcpy of the output's bytes in the
//   chunks the tiling gives (goal: at most 1.5 x) and, for scale, copied whole; replicate
//   is driven as a pipeline drives it, repliscale as a node between two memory readers
//   and a devnull. Each tiling row also makes that chunked copy in its own iterations and
//   reports the median ratio of the pair (x_memcpy), since the copy's time drifts by a
//   fifth with the machine's load between rows; the row's time is the tiling's alone.
//   aic (the generated 8-bit A4 page, analysed at 512) and rescon (the generated bilevel
//   A4 page, 300 to 75 dpi) as one node of a graph, beside their own nodes put into one
//   hand-made graph with the same reader and devnull: the difference prices the
//   composites' set-up (goal: at most 5 % of the nodes' time), which the "setup" runs
//   report as a share, timing both by turns. rescon also beside an outside
//   converter, Leptonica's 4 x reduction to grey then dither to binary.
// Throughput counters: bytes are the output's (tiling) or the source page's (composites).
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine_once.h"
#include "rows.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qflow.h"

namespace {

using benchsupport::engine_ready;

struct Grey {
    unsigned w, h;
    std::vector<std::uint8_t> rows;
};

const Grey& tile_source() {
    static const Grey g = [] {
        Grey t{1000, 700, std::vector<std::uint8_t>(1000 * 700)};
        std::mt19937 r(7);
        for (auto& v : t.rows) v = static_cast<std::uint8_t>(r());
        return t;
    }();
    return g;
}

// replicate driven in strips of 32 lines (as a memory reader gives them) until its last
// chunk; the output's bytes.
std::size_t run_replicate(const Grey& g, int x, int y, int shift, bool flips) {
    if (!engine_ready()) std::abort();
    QEngGenericHeader hd{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&hd);
    QEngInitGenericHeader(hs);
    hd.type = QENG_HDR_TYPE_INTERNAL;
    hd.imageParts = 1;
    hd.bitsPerSample[0] = 8;
    hd.dimCount = 2;
    hd.dims[0] = g.w;
    hd.dims[1] = g.h;
    hd.interleave = QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    int by[2] = {x, y};
    std::vector<QEngWord> args = {QEngWord("input:h"), QEngWord(inputs), 0, QEngWord("by:ii"), QEngWord(&by[0]),
                                  QEngWord(&by[1]), 0, QEngWord("shift:i"), QEngWord(&shift), 0};
    if (flips) args.insert(args.end(), {QEngWord("xflip:"), 0, QEngWord("yflip:"), 0});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("replicate", args.data(), &st) != 1) std::abort();
    std::size_t bytes = 0;
    unsigned char* data = const_cast<unsigned char*>(g.rows.data());
    for (unsigned at = 0, call = 0; call < 100000; ++call) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        if (at < g.h) {
            const unsigned n = std::min(32u, g.h - at);
            in->data = data + std::size_t(at) * g.w;
            in->bytes = int(n * g.w);
            in->lines = int(n);
            at += n;
            in->flags = at == g.h ? QENG_CHUNK_LAST : 0;
        }
        if (QEngCallProcess(st) != 1) std::abort();
        const QEngChunk* o = st->outChunks[0];
        bytes += std::size_t(o->bytes);
        benchmark::DoNotOptimize(o->data);
        if (o->flags & QENG_CHUNK_LAST) break;
    }
    QEngCallEnd(st);
    return bytes;
}

// The output's bytes as a tiling gives them: chunk after chunk into one buffer of a chunk's
// size, read from a source of the input's size, so both sides write the same bytes through
// the same memory. The baseline of the tiling's goal.
struct ChunkedCopy {
    std::size_t bytes, chunk;
    std::vector<std::uint8_t> from, to;
    ChunkedCopy(std::size_t bytes_, std::size_t chunk_, std::size_t source)
        : bytes(bytes_), chunk(chunk_), from(source, 1), to(chunk_) {}
    void pass() {
        for (std::size_t done = 0, at = 0; done < bytes; done += chunk) {
            const std::size_t n = std::min(chunk, bytes - done);
            std::memcpy(to.data(), from.data() + at, n);
            at = (at + n) % (from.size() - chunk + 1);
            benchmark::ClobberMemory();
        }
    }
};

// Times tile (manual time) and after it, in the same iteration, copy's pass; x_memcpy is
// the median ratio of the two.
template <class Tile>
void beside_copy(benchmark::State& s, ChunkedCopy& copy, Tile tile) {
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    for (auto _ : s) {
        const auto start = clock::now();
        tile();
        const auto made = clock::now();
        copy.pass();
        const double tiled = std::chrono::duration<double>(made - start).count();
        s.SetIterationTime(tiled);
        ratios.push_back(tiled / std::chrono::duration<double>(clock::now() - made).count());
    }
    std::nth_element(ratios.begin(), ratios.begin() + std::ptrdiff_t(ratios.size() / 2), ratios.end());
    s.counters["x_memcpy"] = ratios[ratios.size() / 2];
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(copy.bytes));
}

// Later bands (and crop's output) go out in chunks of 32 lines, the preferred chunk of an
// input whose header names none.
constexpr std::size_t chunk_lines = 32;

void bench_replicate(benchmark::State& s, int x, int y, int shift, bool flips) {
    const Grey& g = tile_source();
    const std::size_t want = std::size_t(g.w) * g.h * std::size_t(x) * std::size_t(y);
    if (run_replicate(g, x, y, shift, flips) != want) std::abort();
    ChunkedCopy copy(want, chunk_lines * std::size_t(x) * g.w, std::size_t(g.w) * g.h);
    beside_copy(s, copy, [&] { benchmark::DoNotOptimize(run_replicate(g, x, y, shift, flips)); });
}

// The output's bytes copied whole, one buffer of its size into another: both lie far
// outside the caches, unlike the chunk a tiling hands out, so this flatters the tiling.
void bench_memcpy(benchmark::State& s, std::size_t bytes) {
    std::vector<std::uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : s) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(bytes));
}

// The chunked copy alone.
void bench_memcpy_chunks(benchmark::State& s, std::size_t bytes, std::size_t chunk, std::size_t source) {
    ChunkedCopy copy(bytes, chunk, source);
    for (auto _ : s) copy.pass();
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(bytes));
}

// ---------------- graphs ----------------

using ParamList = std::vector<std::pair<const char*, std::string>>;

struct Graph {
    QFlow* g = nullptr;
    Graph() {
        if (!engine_ready() || QFlow_New(&g) != 0) std::abort();
    }
    ~Graph() { QFlow_Delete(g); }
    // A node fed by output 0 of a and of b, where given.
    QFlowNode* add(const char* op, const ParamList& params, QFlowNode* a = nullptr, QFlowNode* b = nullptr) {
        QFParams p;
        QFParams_Init(&p);
        for (const auto& [name, value] : params)
            if (QFParams_AddFixed(&p, name, value.c_str()) != 0) std::abort();
        QFlowNode* n = nullptr;
        const int r = b != nullptr   ? QFlow_DAGAddQEngEx(g, nullptr, nullptr, op, &p, 0, 0, &n, 2, a, 0, b, 0)
                      : a != nullptr ? QFlow_DAGAddQEngEx(g, nullptr, nullptr, op, &p, 0, 0, &n, 1, a, 0)
                                     : QFlow_DAGAddQEngEx(g, nullptr, nullptr, op, &p, 0, 0, &n, 0);
        QFParams_Cleanup(&p);
        if (r != 0) std::abort();
        return n;
    }
    // Runs inline with the memory handles in scope.
    void run(const void* mem, const void* ref = nullptr) {
        static const int unused = 0;
        const QEngWord argv[] = {QEngWord("mem:v"), QEngWord(mem), 0, QEngWord("ref:v"),
                                 QEngWord(ref != nullptr ? ref : &unused), 0, QENG_ARGV_END};
        if (QFlow_PipeRun(g, QFLOW_RUN_INLINE, argv, nullptr) != 0) std::abort();
        std::uint32_t status = 0;
        QFlow_PipeWaitFor(g, 600000, &status);
        char* text = nullptr;
        QFlow_PipeGetErrorMsg(g, &text);
        if (text != nullptr && *text != '\0') {
            std::fprintf(stderr, "graph failed: %s\n", text);
            std::abort();
        }
        qeng_internal_free(text);
        if (!(status & QFLOW_STATUS_COMPLETE)) std::abort();
        QFlow_PipeCleanup(g);
    }
};

ParamList reader(const char* handle, unsigned w, unsigned h, unsigned bits, int photometry) {
    const unsigned line = (w * bits + 7) / 8;
    return {{"memhandle", handle},
            {"pixels", std::to_string(w)},
            {"scanlines", std::to_string(h)},
            {"interleave", "0"},
            {"photometry", std::to_string(photometry)},
            {"bits", std::to_string(bits)},
            {"bytes", std::to_string(line)},
            {"parts", "1 0 0"}};
}

// repliscale tiling 1000 x 700 up to 3000 x 2000 as a graph node, or its nodes by hand.
void run_repliscale(bool composite) {
    const Grey& g = tile_source();
    static const std::vector<std::uint8_t> ref(std::size_t(3000) * 2000, 0);
    Graph graph;
    QFlowNode* a = graph.add("qfreadmem", reader("%mem", g.w, g.h, 8, 1));
    QFlowNode* b = graph.add("qfreadmem", reader("%ref", 3000, 2000, 8, 1));
    QFlowNode* r = nullptr;
    if (composite) {
        r = graph.add("repliscale", {}, a, b);
    } else {
        r = graph.add("crop", {{"window", "0 0 3000 2000"}}, graph.add("replicate", {{"by", "3 3"}}, a));
        graph.add("devnull", {}, b);
    }
    graph.add("devnull", {}, r);
    graph.run(g.rows.data(), ref.data());
}

void bench_repliscale(benchmark::State& s, bool composite) {
    run_repliscale(composite);
    const Grey& g = tile_source();
    ChunkedCopy copy(std::size_t(3000) * 2000, chunk_lines * 3000, std::size_t(g.w) * g.h);
    beside_copy(s, copy, [&] { run_repliscale(composite); });
}

const benchsupport::GreyPage& grey_page() { return benchsupport::a4_grey_page_300dpi(); }

// The bilevel page with 1 = black, as the engine takes it.
const std::vector<std::uint8_t>& text_rows() {
    static const std::vector<std::uint8_t> rows = [] {
        const auto& p = benchsupport::a4_text_page_300dpi();
        std::vector<std::uint8_t> r;
        const std::size_t line = (std::size_t(p.width) + 7) / 8;
        for (int y = 0; y < p.height; ++y) {
            const auto* at = p.bits.data() + std::size_t(y) * p.bytes_per_row;
            r.insert(r.end(), at, at + line);
        }
        return r;
    }();
    return rows;
}

void run_aic(bool composite) {
    const auto& p = grey_page();
    const unsigned w = unsigned(p.width), h = unsigned(p.height);
    const unsigned S = w > 3000 || h > 3000 ? 512 : 256;
    Graph graph;
    QFlowNode* src = graph.add("qfreadmem", reader("%mem", w, h, 8, 1));
    QFlowNode* last = nullptr;
    if (composite) {
        last = graph.add("aic", {}, src);
    } else {
        const std::string size = std::to_string(S) + " " + std::to_string(S);
        QFlowNode* scale = graph.add("scale", {{"awindow", size}}, src);
        QFlowNode* grey = graph.add("cspace", {{"outspace", "gray"}}, scale);
        QFlowNode* info = graph.add("aicinfo", {}, grey);
        last = graph.add("crop", {}, src, info);
    }
    graph.add("devnull", {}, last);
    graph.run(p.pixels.data());
}

void bench_aic(benchmark::State& s, bool composite) {
    run_aic(composite);
    for (auto _ : s) run_aic(composite);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(grey_page().pixels.size()));
}

void run_rescon(bool composite) {
    const auto& p = benchsupport::a4_text_page_300dpi();
    const unsigned w = unsigned(p.width), h = unsigned(p.height);
    Graph graph;
    QFlowNode* src = graph.add("qfreadmem", reader("%mem", w, h, 1, 1));
    QFlowNode* last = nullptr;
    if (composite) {
        last = graph.add("rescon", {{"resolution", "300 75"}}, src);
    } else {
        const std::string size = std::to_string(75 * w / 300) + " " + std::to_string(75 * h / 300);
        QFlowNode* wide = graph.add("convert", {{"to", "8"}}, src);
        QFlowNode* red = graph.add("reduce", {{"by", "4 4"}}, wide);
        QFlowNode* sc = graph.add("scale", {{"awindow", size}}, red);
        QFlowNode* fl = graph.add("floyd", {{"levels", "2 "}}, sc);
        last = graph.add("convert", {{"to", "1"}}, fl);
    }
    graph.add("devnull", {}, last);
    graph.run(text_rows().data());
}

void bench_rescon(benchmark::State& s, bool composite) {
    run_rescon(composite);
    for (auto _ : s) run_rescon(composite);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(text_rows().size()));
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The composite and its nodes by hand run by turns, each timed on this thread's clock, so
// a busy machine slows both alike: the counters are each one's milliseconds a run and the
// composite's set-up as a share of the nodes' time (goal: at most 5 %).
void bench_setup_share(benchmark::State& s, void (*run)(bool)) {
    run(true);
    run(false);
    double composite = 0, nodes = 0;
    for (auto _ : s) {
        double t = thread_seconds();
        run(true);
        composite += thread_seconds() - t;
        t = thread_seconds();
        run(false);
        nodes += thread_seconds() - t;
    }
    const double n = double(s.iterations());
    s.counters["composite_ms"] = composite / n * 1e3;
    s.counters["nodes_ms"] = nodes / n * 1e3;
    s.counters["setup_pct"] = nodes > 0 ? (composite - nodes) / nodes * 100 : 0;
}

// The same 300 to 75 conversion by Leptonica: area average to grey, diffused to 1 bit.
void bench_rescon_leptonica(benchmark::State& s) {
    const auto& p = benchsupport::a4_text_page_300dpi();
    PIX* in = pixCreate(p.width, p.height, 1);
    const std::size_t line = (std::size_t(p.width) + 7) / 8;
    for (int y = 0; y < p.height; ++y) {
        const auto* at = p.bits.data() + std::size_t(y) * p.bytes_per_row;
        l_uint32* row = pixGetData(in) + std::size_t(y) * std::size_t(pixGetWpl(in));
        for (std::size_t k = 0; k < line; ++k) SET_DATA_BYTE(row, int(k), at[k]);
    }
    for (auto _ : s) {
        PIX* grey = pixScaleToGray4(in);
        PIX* out = pixDitherToBinary(grey);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
        pixDestroy(&grey);
    }
    pixDestroy(&in);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(line) * p.height);
}

const bool registered = [] {
    const Grey& g = tile_source();
    const std::size_t by44 = std::size_t(g.w) * g.h * 16, by33 = std::size_t(3000) * 2000, source = std::size_t(g.w) * g.h;
    const std::size_t chunk44 = chunk_lines * 4 * g.w, chunk33 = chunk_lines * 3000;
    benchmark::RegisterBenchmark("replicate/1000x700/by4x4/ours", bench_replicate, 4, 4, 0, false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("replicate/1000x700/by4x4/shift333/xflip/yflip/ours", bench_replicate, 4, 4, 333,
                                 true)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("replicate/1000x700/by4x4/memcpy_chunks", bench_memcpy_chunks, by44, chunk44, source)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("replicate/1000x700/by4x4/memcpy_whole", bench_memcpy, by44)
        ->Unit(benchmark::kMillisecond);
    // One copy, as repliscale makes for a reference no larger than the image.
    benchmark::RegisterBenchmark("replicate/1000x700/by1x1/ours", bench_replicate, 1, 1, 0, false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    // The tiling inside repliscale, run alone.
    benchmark::RegisterBenchmark("replicate/1000x700/by3x3/ours", bench_replicate, 3, 3, 0, false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("repliscale/1000x700/to3000x2000/composite", bench_repliscale, true)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("repliscale/1000x700/to3000x2000/nodes", bench_repliscale, false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("repliscale/1000x700/to3000x2000/memcpy_chunks", bench_memcpy_chunks, by33, chunk33,
                                 source)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("repliscale/1000x700/to3000x2000/memcpy_whole", bench_memcpy, by33)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("repliscale/1000x700/to3000x2000/setup", bench_setup_share, run_repliscale)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aic/a4grey/composite", bench_aic, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aic/a4grey/nodes", bench_aic, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aic/a4grey/setup", bench_setup_share, run_aic)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rescon/a4text/300to75/composite", bench_rescon, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rescon/a4text/300to75/nodes", bench_rescon, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rescon/a4text/300to75/setup", bench_setup_share, run_rescon)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rescon/a4text/300to75/leptonica", bench_rescon_leptonica)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

// The tilings against the chunked copy of their output; the composites against their own
// nodes in one graph (5 % for the set-up); the rest, which states no goal, for information.
BENCHROWS(benchrows::at_most("replicate/1000x700/by4x4/ours", "replicate/1000x700/by4x4/memcpy_chunks", 1.5),
          benchrows::at_most("replicate/1000x700/by4x4/shift333/xflip/yflip/ours",
                             "replicate/1000x700/by4x4/memcpy_chunks", 1.5),
          benchrows::info("replicate/1000x700/by4x4/ours", "replicate/1000x700/by4x4/memcpy_whole"),
          benchrows::info("replicate/1000x700/by1x1/ours", ""), benchrows::info("replicate/1000x700/by3x3/ours", ""),
          benchrows::at_most("repliscale/1000x700/to3000x2000/composite", "repliscale/1000x700/to3000x2000/memcpy_chunks",
                             1.5),
          benchrows::info("repliscale/1000x700/to3000x2000/composite", "repliscale/1000x700/to3000x2000/memcpy_whole"),
          benchrows::at_most("repliscale/1000x700/to3000x2000/composite", "repliscale/1000x700/to3000x2000/nodes", 1.05),
          benchrows::info("repliscale/1000x700/to3000x2000/setup", ""),
          benchrows::at_most("aic/a4grey/composite", "aic/a4grey/nodes", 1.05), benchrows::info("aic/a4grey/setup", ""),
          benchrows::at_most("rescon/a4text/300to75/composite", "rescon/a4text/300to75/nodes", 1.05),
          benchrows::info("rescon/a4text/300to75/setup", ""),
          benchrows::info("rescon/a4text/300to75/composite", "rescon/a4text/300to75/leptonica"));

}  // namespace

BENCHROWS_MAIN();
