// Throughput of a graph of three operations (source -> pass -> sink) over the 300 dpi A4
// grey page, run inline and in split mode with a worker per operation, against calling the
// same three operations one after another. The graph's cost beyond the direct calls is
// its scheduling, queues and buffer hand-over. Both paths must give the page's checksum
// before anything is timed.
#include <benchmark/benchmark.h>

#include <string>

#include "../../../tests/imgforge/flow/testops.h"
#include "core/lock.h"
#include "pages.h"
#include "qflow.h"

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

const benchsupport::GreyPage& page() { return benchsupport::a4_grey_page_300dpi(); }

flowtest::Sum page_sum() {
    const auto& p = page();
    flowtest::Sum s;
    s.hash = flowtest::fnv1a(s.hash, p.pixels.data(), p.pixels.size());
    s.bytes = p.pixels.size();
    s.lines = std::uint64_t(p.height);
    return s;
}

// src -> pass -> sink over the page; thread breaks on both links when asked.
QFlow* build_graph(bool breaks) {
    const auto& p = page();
    QFlow* g = nullptr;
    if (QFlow_New(&g) != 0) return nullptr;
    QFParams sp{}, pp{}, kp{};
    QFParams_Init(&sp);
    QFParams_Init(&pp);
    QFParams_Init(&kp);
    QFParams_Add(&sp, "width", "%d", p.width);
    QFParams_Add(&sp, "lines", "%d", p.height);
    QFParams_Add(&sp, "chunk", "%d", chunk_lines);
    // Pointers are not read from parameter texts: the page comes as a run argument.
    QFParams_AddFixed(&sp, "data", "%page");
    QFParams_AddFixed(&kp, "name", "bench");
    QFlowNode *src = nullptr, *pass = nullptr, *sink = nullptr;
    const bool ok = QFlow_DAGAddQEng(g, "src", "tsource", &sp, 0, &src, 0) == 0 &&
                    QFlow_DAGAddQEng(g, "pass", "tpass", &pp, 0, &pass, 0) == 0 &&
                    QFlow_DAGAddQEng(g, "sink", "tsink", &kp, 0, &sink, 0) == 0 &&
                    QFlow_DAGAddLink(g, src, 0, pass, 0, 2, breaks ? 1 : 0) == 0 &&
                    QFlow_DAGAddLink(g, pass, 0, sink, 0, 2, breaks ? 1 : 0) == 0;
    QFParams_Cleanup(&sp);
    QFParams_Cleanup(&pp);
    QFParams_Cleanup(&kp);
    if (!ok) {
        QFlow_Delete(g);
        return nullptr;
    }
    return g;
}

bool run_graph(QFlow* g, std::uint32_t mode) {
    const QEngWord argv[] = {word("page:v"), word(page().pixels.data()), 0, QENG_ARGV_END};
    if (QFlow_PipeRun(g, mode, argv, nullptr) != 0) return false;
    std::uint32_t status = 0;
    const int r = QFlow_PipeWaitFor(g, QFLOW_WAIT_FOREVER, &status);
    QFlow_PipeCleanup(g);
    return r == 0 && (status & QFLOW_STATUS_COMPLETE) != 0;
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
    Direct sink("tsink", {word("input:h"), word(h1), 0, word("name:s"), word("bench"), 0});
    if (sink.init != 1) return false;
    return flowtest::run_direct_chain(src.st, {pass.st}, sink.st);
}

bool sink_saw_page() {
    const auto r = flowtest::sink_result("bench");
    return r.has_value() && r->sum == page_sum();
}

void graph(benchmark::State& state, std::uint32_t mode, bool breaks) {
    engine();
    QFlow* g = build_graph(breaks);
    if (g == nullptr) {
        state.SkipWithError("graph not built");
        return;
    }
    flowtest::sink_clear();
    if (!run_graph(g, mode) || !sink_saw_page()) {
        QFlow_Delete(g);
        state.SkipWithError("graph run did not give the page");
        return;
    }
    for (auto _ : state)
        if (!run_graph(g, mode)) state.SkipWithError("graph run failed");
    QFlow_Delete(g);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page().pixels.size()));
}

void direct(benchmark::State& state) {
    engine();
    flowtest::sink_clear();
    if (!run_direct() || !sink_saw_page()) {
        state.SkipWithError("direct calls did not give the page");
        return;
    }
    for (auto _ : state)
        if (!run_direct()) state.SkipWithError("direct run failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page().pixels.size()));
}

}  // namespace

BENCHMARK_CAPTURE(graph, inline, QFLOW_RUN_INLINE, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(graph, split_three_workers, QFLOW_RUN_SPLIT, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(direct)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
