// The cost of automatic formatting that finds nothing to do: source -> pass -> sink over
// the 300 dpi A4 grey page, once plain and once with automatic formatting on the pass
// node, whose requirement the page already meets. The formatting then adds a forwarding
// wrapper and a straight link, and nothing that touches pixels. Both graphs must give the
// page's checksum before anything is timed.
#include <benchmark/benchmark.h>

#include <memory>

#include "../../../tests/imgforge/flow/testops.h"
#include "core/descriptors.h"
#include "core/lock.h"
#include "flow_page.h"
#include "qflow.h"
#include "rows.h"

namespace {

using flowtest::word;

constexpr int chunk_lines = 32;

struct Engine {
    Engine() {
        imgforge::lock_sections_create();
        registration = std::make_unique<flowtest::Registration>();
        QEngRegisterFuncDescList(imgforge::builtin_operations(), &builtin);
    }
    std::unique_ptr<flowtest::Registration> registration;
    QEngFuncDescHandle builtin = 0;
};
Engine& engine() {
    static Engine e;
    return e;
}

const benchsupport::GreyPage& page() { return benchsupport::flow_page(); }
flowtest::Sum page_sum() { return benchsupport::flow_page_sum(); }

QFlow* build_graph(std::uint32_t pass_options) {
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
    QFParams_AddFixed(&sp, "data", "%page");
    QFParams_AddFixed(&kp, "name", "bench");
    QFlowNode *src = nullptr, *pass = nullptr, *sink = nullptr;
    const bool ok = QFlow_DAGAddQEng(g, "src", "tsource", &sp, 0, &src, 0) == 0 &&
                    QFlow_DAGAddQEngEx(g, nullptr, "pass", "tpass", &pp, pass_options, 0, &pass, 1, src, 0) == 0 &&
                    QFlow_DAGAddQEng(g, "sink", "tsink", &kp, 0, &sink, 1, pass, 0) == 0;
    QFParams_Cleanup(&sp);
    QFParams_Cleanup(&pp);
    QFParams_Cleanup(&kp);
    if (!ok) {
        QFlow_Delete(g);
        return nullptr;
    }
    return g;
}

bool run_graph(QFlow* g) {
    const QEngWord argv[] = {word("page:v"), word(page().pixels.data()), 0, QENG_ARGV_END};
    if (QFlow_PipeRun(g, QFLOW_RUN_INLINE, argv, nullptr) != 0) return false;
    std::uint32_t status = 0;
    const int r = QFlow_PipeWaitFor(g, QFLOW_WAIT_FOREVER, &status);
    QFlow_PipeCleanup(g);
    return r == 0 && (status & QFLOW_STATUS_COMPLETE) != 0 && (status & QFLOW_STATUS_FAILED) == 0;
}

void graph(benchmark::State& state, std::uint32_t pass_options) {
    engine();
    QFlow* g = build_graph(pass_options);
    if (g == nullptr) {
        state.SkipWithError("graph not built");
        return;
    }
    flowtest::sink_clear();
    const auto seen = run_graph(g) ? flowtest::sink_result("bench") : std::nullopt;
    if (!seen || !(seen->sum == page_sum())) {
        QFlow_Delete(g);
        state.SkipWithError("graph run did not give the page");
        return;
    }
    for (auto _ : state)
        if (!run_graph(g)) state.SkipWithError("graph run failed");
    QFlow_Delete(g);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page().pixels.size()));
}

}  // namespace

BENCHMARK_CAPTURE(graph, plain, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(graph, autoformat_needing_none, std::uint32_t{QFLOW_OPT_AUTOFORMAT})->Unit(benchmark::kMillisecond);

// No goal is set: the graph with automatic formatting prints beside the plain one.
BENCHROWS(benchrows::info("graph/autoformat_needing_none", "graph/plain"));

BENCHROWS_MAIN();
