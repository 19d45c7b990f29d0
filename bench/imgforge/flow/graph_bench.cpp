// Graph runs over the 300 dpi A4 grey page in 32-line chunks: the same graph run inline
// (mode 0, the caller's thread) and threaded (split mode, a thread break on every link, so
// each node has a worker of its own), both in real time, beside calling the three-node
// chain's operations one after another. The graphs:
//   page3     source -> pass -> sink
//   chain4    source -> pass -> pass -> sink (the stages' work is uneven: the sink hashes,
//             the passes copy), where threading must at least not cost time
//   stages4   source -> 3 hashing passes -> sink: four stages of equal work side by side
//   fanout4   source -> 4 sinks on one output: four equal branches side by side
// Links hold 2 buffers; the "_queue8" runs give them 8, where a producer stopped by a full
// queue is woken only once it has drained to half. Every sink must report the page's
// checksum before anything is timed. Counters: chunks of the page, the CPU time of all
// threads per run, and per chunk the buffers that crossed from one worker thread to
// another (not those to a cheap stage that the feeding thread took over) and the times a
// worker thread slept and was woken for a ready node. On a shared machine, give
// the program a fixed set of cores and compare medians of repetitions:
//   taskset -c 4-7 bench_graph_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
// The counters "start_ms" and "cleanup_ms" are the parts of a run spent in QFlow_PipeRun
// and QFlow_PipeCleanup. "floor/hash1" and "floor/hash4" hash the page in 32-line chunks
// on one and on four plain threads at once, with no graph: on a shared machine the ratio
// of the two is the speed-up the cores on hand allow at that moment, the ceiling for the
// graphs' own.
// System calls per chunk (futex: sleeps, wake-ups and contended locks) are counted from
// outside; with --benchmark_min_time=0 each repetition runs a graph twice (the checked run
// and one timed), so divide by repetitions x 2 x chunks:
//   perf stat -e syscalls:sys_enter_futex bench_graph_bench
//       --benchmark_filter=graph/chain4_threaded/ --benchmark_min_time=0
//       --benchmark_repetitions=20
// Where a threaded run's time goes: a tree configured with
// -DCMAKE_CXX_FLAGS=-DIMGF_FLOW_TIMELINE adds "timeline/chain4", "timeline/chain4_queue8"
// and, to compare, "timeline/chain4_inline", which print one run event by event (steps,
// sleeps, wake-ups, start and clean-up) on standard error, in microseconds since the run
// began, one "t<n>" per thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "../../../tests/imgforge/flow/testops.h"
#include "core/lock.h"
#include "flow/graph.h"
#include "flow/timeline.h"
#include "flow_page.h"
#include "qflow.h"
#include "rows.h"

namespace {

using flowtest::Direct;
using flowtest::word;

constexpr int chunk_lines = 32;

// The engine pieces the operations need, made once for the whole program.
struct Engine {
    Engine() {
        imgforge::lock_sections_create();
        registration = std::make_unique<flowtest::Registration>();
    }
    std::unique_ptr<flowtest::Registration> registration;
};
Engine& engine() {
    static Engine e;
    return e;
}

const benchsupport::GreyPage& page() { return benchsupport::flow_page(); }
flowtest::Sum page_sum() { return benchsupport::flow_page_sum(); }

// CPU time of every thread of the process, in milliseconds.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double page_chunks() { return double((page().height + chunk_lines - 1) / chunk_lines); }

enum class Shape { page3, chain4, stages4, fanout4 };

struct Built {
    QFlow* graph = nullptr;
    std::vector<std::string> sinks;
};

// One node of a graph under construction; its parameters are freed here.
QFlowNode* add(QFlow* g, const std::string& name, const char* op,
               const std::vector<std::pair<const char*, std::string>>& params) {
    QFParams p{};
    QFParams_Init(&p);
    for (const auto& [k, v] : params) QFParams_AddFixed(&p, k, v.c_str());
    QFlowNode* n = nullptr;
    const bool ok = QFlow_DAGAddQEng(g, name.c_str(), op, &p, 0, &n, 0) == 0;
    QFParams_Cleanup(&p);
    return ok ? n : nullptr;
}

Built build_graph(Shape shape, bool breaks, std::uint32_t queue) {
    const auto& p = page();
    Built b;
    if (QFlow_New(&b.graph) != 0) return Built{};
    QFlow* g = b.graph;
    bool ok = true;
    auto link = [&](QFlowNode* from, QFlowNode* to) {
        ok = ok && from != nullptr && to != nullptr && QFlow_DAGAddLink(g, from, 0, to, 0, queue, breaks ? 1 : 0) == 0;
    };
    // Pointers are not read from parameter texts: the page comes as a run argument.
    QFlowNode* src = add(g, "src", "tsource",
                         {{"width", std::to_string(p.width)},
                          {"lines", std::to_string(p.height)},
                          {"chunk", std::to_string(chunk_lines)},
                          {"data", "%page"}});
    auto sink = [&](QFlowNode* from, int k) {
        const std::string name = "bench" + std::to_string(k);
        b.sinks.push_back(name);
        link(from, add(g, "sink" + std::to_string(k), "tsink", {{"name", name}}));
    };
    auto passes = [&](int count, bool hash) {
        QFlowNode* at = src;
        for (int k = 0; k < count; ++k) {
            QFlowNode* n = add(g, "pass" + std::to_string(k), "tpass", {{"hash", hash ? "1" : "0"}});
            link(at, n);
            at = n;
        }
        return at;
    };
    switch (shape) {
    case Shape::page3: sink(passes(1, false), 0); break;
    case Shape::chain4: sink(passes(2, false), 0); break;
    case Shape::stages4: sink(passes(3, true), 0); break;
    case Shape::fanout4:
        for (int k = 0; k < 4; ++k) sink(src, k);
        break;
    }
    if (!ok || src == nullptr) {
        QFlow_Delete(g);
        return Built{};
    }
    return b;
}

// Monotonic clock in milliseconds.
double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Milliseconds spent starting and cleaning up runs, summed over runs.
struct Phases {
    double start = 0, cleanup = 0;
};

bool run_graph(QFlow* g, std::uint32_t mode, Phases* phases = nullptr) {
    const QEngWord argv[] = {word("page:v"), word(page().pixels.data()), 0, QENG_ARGV_END};
    const double t0 = now_ms();
    if (QFlow_PipeRun(g, mode, argv, nullptr) != 0) return false;
    const double t1 = now_ms();
    std::uint32_t status = 0;
    const int r = QFlow_PipeWaitFor(g, QFLOW_WAIT_FOREVER, &status);
    const double t2 = now_ms();
    QFlow_PipeCleanup(g);
    if (phases) {
        phases->start += t1 - t0;
        phases->cleanup += now_ms() - t2;
    }
    return r == 0 && (status & QFLOW_STATUS_COMPLETE) != 0;
}

bool sinks_saw_page(const std::vector<std::string>& sinks) {
    for (const std::string& name : sinks) {
        const auto r = flowtest::sink_result(name);
        if (!r.has_value() || !(r->sum == page_sum())) return false;
    }
    return true;
}

void graph(benchmark::State& state, Shape shape, std::uint32_t mode, std::uint32_t queue) {
    engine();
    const bool threaded = mode != QFLOW_RUN_INLINE;
    Built b = build_graph(shape, threaded, queue);
    if (b.graph == nullptr) {
        state.SkipWithError("graph not built");
        return;
    }
    flowtest::sink_clear();
    if (!run_graph(b.graph, mode) || !sinks_saw_page(b.sinks)) {
        QFlow_Delete(b.graph);
        state.SkipWithError("graph run did not give the page");
        return;
    }
    const std::uint64_t handoffs0 = b.graph->handoffs.load(), wakeups0 = b.graph->wakeups.load();
    const double cpu0 = process_cpu_ms();
    Phases phases;
    for (auto _ : state)
        if (!run_graph(b.graph, mode, &phases)) state.SkipWithError("graph run failed");
    const double runs = double(state.iterations()) * page_chunks();
    state.counters["chunks"] = page_chunks();
    state.counters["start_ms"] = phases.start / double(state.iterations());
    state.counters["cleanup_ms"] = phases.cleanup / double(state.iterations());
    state.counters["cpu_ms/run"] = (process_cpu_ms() - cpu0) / double(state.iterations());
    state.counters["handoffs/chunk"] = double(b.graph->handoffs.load() - handoffs0) / runs;
    state.counters["wakeups/chunk"] = double(b.graph->wakeups.load() - wakeups0) / runs;
    QFlow_Delete(b.graph);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page().pixels.size()));
}

bool run_direct() {
    const auto& p = page();
    int width = p.width, lines = p.height, chunk = chunk_lines;
    Direct src("tsource", {word("width:i"), word(&width), 0, word("lines:i"), word(&lines), 0,
                           word("chunk:i"), word(&chunk), 0, word("data:v"),
                           word(p.pixels.data()), 0});
    if (src.init != 1) return false;
    QEngHeaderStruct* h0[2] = {src.st->outHeaders[0], nullptr};
    Direct pass("tpass", {word("input:h"), word(h0), 0});
    if (pass.init != 1) return false;
    QEngHeaderStruct* h1[2] = {pass.st->outHeaders[0], nullptr};
    Direct sink("tsink", {word("input:h"), word(h1), 0, word("name:s"), word("bench0"), 0});
    if (sink.init != 1) return false;
    return flowtest::run_direct_chain(src.st, {pass.st}, sink.st);
}

void direct(benchmark::State& state) {
    engine();
    flowtest::sink_clear();
    if (!run_direct() || !sinks_saw_page({"bench0"})) {
        state.SkipWithError("direct calls did not give the page");
        return;
    }
    for (auto _ : state)
        if (!run_direct()) state.SkipWithError("direct run failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page().pixels.size()));
}

// The sinks' work without a graph: the page hashed chunk by chunk on `threads` threads at
// once, each its own copy of the sum.
void hash_floor(benchmark::State& state, int threads) {
    const auto& p = page();
    const std::size_t chunk = std::size_t(p.width) * chunk_lines;
    auto hash_page = [&] {
        flowtest::Sum s;
        for (std::size_t at = 0; at < p.pixels.size(); at += chunk)
            s.add(p.pixels.data() + at, std::min(chunk, p.pixels.size() - at), chunk_lines);
        benchmark::DoNotOptimize(s.hash);
    };
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int k = 1; k < threads; ++k) pool.emplace_back(hash_page);
        hash_page();
        for (auto& t : pool) t.join();
    }
}

#ifdef IMGF_FLOW_TIMELINE
// A build with the run timeline: after a few runs to warm up, one threaded run of each
// graph is printed event by event on standard error.
void timeline(benchmark::State& state, Shape shape, std::uint32_t mode, std::uint32_t queue) {
    engine();
    Built b = build_graph(shape, mode != QFLOW_RUN_INLINE, queue);
    if (b.graph == nullptr) {
        state.SkipWithError("graph not built");
        return;
    }
    for (auto _ : state) {
        for (int k = 0; k < 5; ++k) run_graph(b.graph, mode);
        imgforge::flow::timeline::clear();
        FLOW_MARK("bench run");
        run_graph(b.graph, mode);
        FLOW_MARK("bench ran");
        imgforge::flow::timeline::dump(stderr);
    }
    QFlow_Delete(b.graph);
}
BENCHMARK_CAPTURE(timeline, chain4, Shape::chain4, QFLOW_RUN_SPLIT, 2)->Iterations(1);
BENCHMARK_CAPTURE(timeline, chain4_queue8, Shape::chain4, QFLOW_RUN_SPLIT, 8)->Iterations(1);
BENCHMARK_CAPTURE(timeline, chain4_inline, Shape::chain4, QFLOW_RUN_INLINE, 2)->Iterations(1);
// Printouts, not timings.
BENCHROWS(benchrows::info("timeline/chain4", "timeline/chain4_inline"),
          benchrows::info("timeline/chain4_queue8", "timeline/chain4_inline"));
#endif

}  // namespace

#define GRAPH_RUN(shape, name, mode, queue)                                 \
    BENCHMARK_CAPTURE(graph, name, Shape::shape, mode, queue)               \
        ->Unit(benchmark::kMillisecond)                                     \
        ->UseRealTime()
#define GRAPH_PAIR(shape, suffix, queue)                                    \
    GRAPH_RUN(shape, shape##_inline##suffix, QFLOW_RUN_INLINE, queue);      \
    GRAPH_RUN(shape, shape##_threaded##suffix, QFLOW_RUN_SPLIT, queue)

GRAPH_PAIR(page3, , 2);
GRAPH_PAIR(chain4, , 2);
GRAPH_PAIR(stages4, , 2);
GRAPH_PAIR(fanout4, , 2);
GRAPH_PAIR(chain4, _queue8, 8);
GRAPH_PAIR(stages4, _queue8, 8);
GRAPH_PAIR(fanout4, _queue8, 8);
BENCHMARK(direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_floor, hash1, 1)->Name("floor/hash1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_floor, hash4, 4)->Name("floor/hash4")->Unit(benchmark::kMillisecond)->UseRealTime();

// chain4 threaded must at least not cost time against inline; the other graphs have no
// goal, and the floor's ratio is the speed-up the cores on hand allow.
BENCHROWS(benchrows::at_most("graph/chain4_threaded", "graph/chain4_inline", 1.0),
          benchrows::at_most("graph/chain4_threaded_queue8", "graph/chain4_inline_queue8", 1.0),
          benchrows::info("graph/page3_threaded", "graph/page3_inline"),
          benchrows::info("graph/stages4_threaded", "graph/stages4_inline"),
          benchrows::info("graph/fanout4_threaded", "graph/fanout4_inline"),
          benchrows::info("graph/stages4_threaded_queue8", "graph/stages4_inline_queue8"),
          benchrows::info("graph/fanout4_threaded_queue8", "graph/fanout4_inline_queue8"),
          benchrows::info("graph/page3_inline", "direct"), benchrows::info("floor/hash4", "floor/hash1"));

BENCHROWS_MAIN();
