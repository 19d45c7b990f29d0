// Running whole graphs of the test operations through the public interface: every run mode,
// with and without thread breaks, gives the bytes a direct computation gives; failures
// reach the status and the error text; a starved graph trips the watchdog and goes on;
// the graph's ports; repeated threaded runs; buffer recycling; memory running out;
// QFExecute and QFAddQEngine. The operations themselves are checked first, called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "flow/buffers.h"
#include "flow/graph.h"
#include "flow/paths.h"
#include "qeng_argv.h"
#include "qeng_state.h"
#include "qflow.h"
#include "flowtest_util.h"
#include "testops.h"
#include "testsupport.h"

namespace {

using flowtest::all_modes;
using flowtest::Direct;
using flowtest::FlowGraphTest;
using flowtest::FlowOpsTest;
using flowtest::mode_name;
using flowtest::pattern_rows;
using flowtest::pattern_sum;
using flowtest::sink_result;
using flowtest::Sum;

QEngWord w(const void* p) { return flowtest::word(p); }

// Source -> pass -> sink called one after another, the operations' own chunks handed on.
Sum run_direct(int width, int lines, int chunk, int seed, int own) {
    Direct src("tsource", {w("width:i"), w(&width), 0, w("lines:i"), w(&lines), 0, w("chunk:i"),
                           w(&chunk), 0, w("seed:i"), w(&seed), 0, w("own:i"), w(&own), 0});
    EXPECT_EQ(src.init, 1) << src.message();
    if (src.init != 1) return {};
    QEngHeaderStruct* h0[2] = {src.st->outHeaders[0], nullptr};
    Direct pass("tpass", {w("input:h"), w(h0), 0, w("own:i"), w(&own), 0});
    EXPECT_EQ(pass.init, 1) << pass.message();
    if (pass.init != 1) return {};
    QEngHeaderStruct* h1[2] = {pass.st->outHeaders[0], nullptr};
    Direct sink("tsink", {w("input:h"), w(h1), 0, w("own:i"), w(&own), 0, w("name:s"),
                          w("direct"), 0});
    EXPECT_EQ(sink.init, 1) << sink.message();
    if (sink.init != 1) return {};
    EXPECT_TRUE(flowtest::run_direct_chain(src.st, {pass.st}, sink.st));
    auto r = sink_result("direct");
    EXPECT_TRUE(r.has_value());
    return r ? r->sum : Sum{};
}

class FlowOps : public FlowOpsTest {};

TEST_F(FlowOps, DirectChainGivesThePattern) {
    struct Case { int width, lines, chunk, seed; };
    const Case cases[] = {{64, 16, 4, 0}, {33, 7, 3, 5}, {1, 1, 1, 9}, {100, 10, 32, 1}};
    for (const auto& c : cases)
        for (int own : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.lines) + " chunk " +
                         std::to_string(c.chunk) + " own " + std::to_string(own));
            flowtest::sink_clear();
            EXPECT_EQ(run_direct(c.width, c.lines, c.chunk, c.seed, own),
                      pattern_sum(std::uint32_t(c.width), std::uint32_t(c.lines),
                                  std::uint32_t(c.seed)));
        }
}

TEST_F(FlowOps, BadArgumentsFailInit) {
    int zero = 0, big = 70000;
    for (int own : {0, 1}) {
        SCOPED_TRACE(own);
        Direct a("tsource", {w("width:i"), w(&zero), 0, w("own:i"), w(&own), 0});
        EXPECT_NE(a.init, 1);
        EXPECT_EQ(a.message().rfind("QE-02", 0), 0u) << a.message();
        Direct b("tsource", {w("lines:i"), w(&big), 0, w("own:i"), w(&own), 0});
        EXPECT_NE(b.init, 1);
        Direct c("tpass", {w("own:i"), w(&own), 0});
        EXPECT_NE(c.init, 1);
        EXPECT_EQ(c.message().rfind("QE-120", 0), 0u) << c.message();
        Direct d("tsink", {w("own:i"), w(&own), 0});
        EXPECT_NE(d.init, 1);
    }
    int width = 8;
    Direct src("tsource", {w("width:i"), w(&width), 0});
    ASSERT_EQ(src.init, 1);
    QEngHeaderStruct* h[2] = {src.st->outHeaders[0], nullptr};
    Direct f("tfail", {w("input:h"), w(h), 0, w("at:s"), w("init"), 0});
    EXPECT_NE(f.init, 1);
    EXPECT_EQ(f.message().rfind("QE-09: tfail", 0), 0u) << f.message();
    Direct g("tfail", {w("input:h"), w(h), 0, w("at:s"), w("sometime"), 0});
    EXPECT_NE(g.init, 1);
}

TEST_F(FlowOps, FailAtEndReturnsMinusOneThenEnds) {
    int width = 8, times = 2;
    Direct src("tsource", {w("width:i"), w(&width), 0});
    ASSERT_EQ(src.init, 1);
    QEngHeaderStruct* h[2] = {src.st->outHeaders[0], nullptr};
    for (int own : {0, 1}) {
        QEngState* st = nullptr;
        std::vector<QEngWord> argv = {w("input:h"), w(h), 0, w("at:s"), w("end"), 0,
                                      w("times:i"), w(&times), 0, w("own:i"), w(&own), 0,
                                      QENG_ARGV_END};
        ASSERT_EQ(QEngCallInitByName("tfail", argv.data(), &st), 1);
        EXPECT_EQ(QEngCallEnd(st), -1);
        EXPECT_EQ(std::string(QEngGetErrorMsg(st)).rfind("QE-09: tfail", 0), 0u);
        EXPECT_EQ(QEngCallEnd(st), -1);
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
}

// With data:v the source sends the caller's rows instead of the pattern.
TEST_F(FlowOps, SourceSendsTheCallersRows) {
    std::vector<unsigned char> rows(23 * 9);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i * 37 + 11);
    Sum want;
    want.add(rows.data(), rows.size(), 9);
    int width = 23, lines = 9, chunk = 4;
    for (int own : {0, 1}) {
        SCOPED_TRACE(own);
        flowtest::sink_clear();
        Direct src("tsource", {w("width:i"), w(&width), 0, w("lines:i"), w(&lines), 0,
                               w("chunk:i"), w(&chunk), 0, w("data:v"), w(rows.data()), 0,
                               w("own:i"), w(&own), 0});
        ASSERT_EQ(src.init, 1) << src.message();
        QEngHeaderStruct* h[2] = {src.st->outHeaders[0], nullptr};
        Direct sink("tsink", {w("input:h"), w(h), 0, w("own:i"), w(&own), 0});
        ASSERT_EQ(sink.init, 1) << sink.message();
        EXPECT_TRUE(flowtest::run_direct_chain(src.st, {}, sink.st));
        ASSERT_TRUE(sink_result("sink").has_value());
        EXPECT_EQ(sink_result("sink")->sum, want);
    }
}

// ---------------- Graphs of the test operations ----------------

using Params = flowtest::ParamList;

std::string text_of(QFlow* g) { return flowtest::error_text(g); }

class FlowRun : public FlowGraphTest {
protected:
    QFlowNode* node(const char* name, const char* op, const Params& params) {
        return flowtest::add_node(g_, name, op, params);
    }
    void link(QFlowNode* src, int sport, QFlowNode* dst, int dport, bool brk,
              std::uint32_t threshold = 1) {
        EXPECT_EQ(QFlow_DAGAddLink(g_, src, sport, dst, dport, threshold, brk ? 1 : 0), 0);
    }
    static Params source_params(int width, int lines, int chunk, int seed, int own) {
        return {{"width", std::to_string(width)}, {"lines", std::to_string(lines)},
                {"chunk", std::to_string(chunk)}, {"seed", std::to_string(seed)},
                {"own", std::to_string(own)}};
    }

    // src -> split; split output 0 -> pass (own chunks) -> sink "a" (own chunks), output 1
    // -> sink "b"; `brk` puts a thread break on each link but pass -> sink "a".
    void split_graph(const Params& source, bool brk) {
        QFlowNode* src = node("src", "tsource", source);
        QFlowNode* split = node("split", "tsplit", {});
        QFlowNode* pass = node("pass", "tpass", {{"own", "1"}});
        QFlowNode* a = node("sinka", "tsink", {{"name", "a"}, {"own", "1"}});
        QFlowNode* b = node("sinkb", "tsink", {{"name", "b"}});
        link(src, 0, split, 0, brk);
        link(split, 0, pass, 0, brk);
        link(pass, 0, a, 0, false);
        link(split, 1, b, 0, brk);
    }
    // Both sinks of split_graph saw `want`. Call under ASSERT_NO_FATAL_FAILURE.
    static void expect_split_sinks(const Sum& want) {
        for (const char* name : {"a", "b"}) {
            ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum(name, want));
        }
    }

    // Starts a run and waits until it completes, fails or the watchdog expires (a bounded
    // watchdog keeps a stalled run from waiting for ever). The status, or ~0u when the run
    // could not start.
    std::uint32_t run_to_end(std::uint32_t mode, std::uint32_t watchdog_ms = 10000) {
        EXPECT_EQ(QFlow_PipeSetWDTimeout(g_, watchdog_ms), 0);
        if (QFlow_PipeRun(g_, mode, nullptr, nullptr) != 0) return ~0u;
        std::uint32_t status = 0;
        const int r = QFlow_PipeWaitFor(g_, 60000, &status);
        // Inline, a failing step makes the wait itself return 1.
        if (mode != QFLOW_RUN_INLINE || r != 1) {
            EXPECT_EQ(r, 0) << "wait result";
        }
        EXPECT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
        return status;
    }

    // Each node's state and chunk counts, for the message of a run that did not end.
    std::string describe_nodes() {
        std::string out;
        for (const char* name : {"src", "pass", "split", "p1", "p2", "bad", "sink", "sinka", "sinkb", "drain"}) {
            QFlowNode* n = QFlow_DAGGetQEngInst(g_, name);
            if (n == nullptr) continue;
            QFlowNodeInfo info{};
            QFlowPerfStats stats{};
            if (QFlow_DAGGetQEngInfo(g_, n, &info) != 0 ||
                QFlow_DAGGetQEngPerfStats(g_, n, &stats) != 0)
                continue;
            out += std::string(" ") + name + ": state " + std::to_string(info.state) + ", in " +
                   std::to_string(stats.inputs[0].chunks) + ", out " +
                   std::to_string(stats.outputs[0].chunks) + "/" +
                   std::to_string(stats.outputs[1].chunks) + ";";
        }
        return out;
    }
};

// What a graph shape built into a test expects: each sink's name and sum.
struct Expect {
    std::vector<std::string> sinks;
    Sum sum;
};

// The graph shapes the mode table runs. own picks the operations' variant per node
// (bit i for the i-th operation after the source).
enum class Shape { source_sink, chain, fan_out, mixed, drain };

struct ShapeCase {
    const char* what;
    Shape shape;
    int own;       // 0 all shape-based, 1 all own-chunk, else per node as in Shape::mixed
    int width, lines, chunk;
    std::uint32_t threshold;
};
const ShapeCase shape_cases[] = {
    {"source->sink, shapes", Shape::source_sink, 0, 61, 23, 5, 1},
    {"source->sink, own chunks", Shape::source_sink, 1, 61, 23, 5, 1},
    {"source->pass->sink, shapes", Shape::chain, 0, 33, 17, 4, 1},
    {"source->pass->sink, own chunks", Shape::chain, 1, 33, 17, 4, 1},
    {"source->pass->sink, deeper queues", Shape::chain, 0, 40, 31, 2, 3},
    {"source->split->(pass->sink, sink)", Shape::fan_out, 0, 37, 19, 3, 1},
    {"source->split->(own pass->sink, sink)", Shape::fan_out, 1, 37, 19, 3, 2},
    {"own source->shape pass->own pass->shape sink", Shape::mixed, 0, 29, 13, 6, 1},
    {"source->pass->sink, queues never full", Shape::chain, 0, 40, 31, 2, 0xFFFFFFFFu},
    {"one pixel, chunk taller than the image", Shape::chain, 0, 1, 1, 8, 1},
    {"own chunks, lines a multiple of the chunk", Shape::chain, 1, 16, 24, 8, 1},
    {"source->pass->devnull, shapes", Shape::drain, 0, 45, 21, 4, 1},
    {"source->pass->devnull, own chunks, deeper queues", Shape::drain, 1, 45, 21, 2, 3},
};

class FlowModes : public FlowRun {
protected:
    void SetUp() override {
        FlowRun::SetUp();
        static const QEngFuncDesc* const sinks[] = {&imgforge::flow_paths::devnull_descriptor, nullptr};
        ASSERT_EQ(QEngRegisterFuncDescList(sinks, &sinks_), 1);
    }
    void TearDown() override {
        QEngUnregisterFuncDescList(sinks_);
        FlowRun::TearDown();
    }
    QEngFuncDescHandle sinks_ = 0;

    Expect build(const ShapeCase& c, bool brk) {
        const int own_src = c.shape == Shape::mixed ? 1 : c.own;
        const int seed = 3;
        QFlowNode* src = node("src", "tsource", source_params(c.width, c.lines, c.chunk, seed,
                                                             own_src));
        const std::string own = std::to_string(c.own);
        Expect e;
        e.sum = pattern_sum(std::uint32_t(c.width), std::uint32_t(c.lines), seed);
        switch (c.shape) {
            case Shape::source_sink: {
                QFlowNode* sink = node("sink", "tsink", {{"name", "a"}, {"own", own}});
                link(src, 0, sink, 0, brk, c.threshold);
                e.sinks = {"a"};
                break;
            }
            case Shape::chain: {
                QFlowNode* pass = node("pass", "tpass", {{"own", own}});
                QFlowNode* sink = node("sink", "tsink", {{"name", "a"}, {"own", own}});
                link(src, 0, pass, 0, brk, c.threshold);
                link(pass, 0, sink, 0, brk, c.threshold);
                e.sinks = {"a"};
                break;
            }
            case Shape::fan_out: {
                QFlowNode* split = node("split", "tsplit", {});
                QFlowNode* pass = node("pass", "tpass", {{"own", own}});
                QFlowNode* a = node("sinka", "tsink", {{"name", "a"}, {"own", own}});
                QFlowNode* b = node("sinkb", "tsink", {{"name", "b"}});
                link(src, 0, split, 0, brk, c.threshold);
                link(split, 0, pass, 0, brk, c.threshold);
                link(pass, 0, a, 0, false, c.threshold);
                link(split, 1, b, 0, brk, c.threshold);
                e.sinks = {"a", "b"};
                break;
            }
            case Shape::drain: {
                // The devnull's counts show every line: its chunks are let go where they
                // are delivered, all but the last, which its own step takes.
                QFlowNode* pass = node("pass", "tpass", {{"own", own}});
                QFlowNode* drain = node("drain", "devnull", {});
                link(src, 0, pass, 0, brk, c.threshold);
                link(pass, 0, drain, 0, brk, c.threshold);
                break;
            }
            case Shape::mixed: {
                QFlowNode* p1 = node("p1", "tpass", {{"own", "0"}});
                QFlowNode* p2 = node("p2", "tpass", {{"own", "1"}});
                QFlowNode* sink = node("sink", "tsink", {{"name", "a"}, {"own", "0"}});
                link(src, 0, p1, 0, brk, c.threshold);
                link(p1, 0, p2, 0, false, c.threshold);
                link(p2, 0, sink, 0, brk, c.threshold);
                e.sinks = {"a"};
                break;
            }
        }
        return e;
    }
};

TEST_F(FlowModes, EveryModeGivesThePatternBytes) {
    for (const auto& c : shape_cases)
        for (bool brk : {false, true})
            for (std::uint32_t mode : all_modes) {
                SCOPED_TRACE(std::string(c.what) + (brk ? ", thread breaks, " : ", ") +
                             mode_name(mode));
                flowtest::sink_clear();
                ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
                const Expect e = build(c, brk);
                const std::uint32_t status = run_to_end(mode);
                EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED |
                                    QFLOW_STATUS_WATCHDOG),
                          QFLOW_STATUS_COMPLETE)
                    << "status " << status << ", " << text_of(g_) << describe_nodes();
                for (const auto& name : e.sinks) {
                    const auto r = sink_result(name);
                    ASSERT_TRUE(r.has_value()) << "sink " << name << " never ran";
                    EXPECT_EQ(r->sum, e.sum) << "sink " << name;
                    EXPECT_TRUE(r->ended) << "sink " << name;
                    EXPECT_EQ(r->width, std::uint32_t(c.width));
                    EXPECT_EQ(r->header_lines, std::uint32_t(c.lines));
                }
                // Every port counted the whole stream and expected it from its header.
                const std::uint32_t bytes = std::uint32_t(c.width * c.lines);
                for (const char* name : {"src", "pass", "split", "p1", "p2", "sink", "sinka", "sinkb", "drain"}) {
                    QFlowNode* n = QFlow_DAGGetQEngInst(g_, name);
                    if (n == nullptr) continue;
                    SCOPED_TRACE(name);
                    QFlowPerfStats st{};
                    ASSERT_EQ(QFlow_DAGGetQEngPerfStats(g_, n, &st), 0);
                    // Its calls and the stepping around them were both timed.
                    EXPECT_GT(st.processTime, 0u);
                    EXPECT_GT(st.stepTime, 0u);
                    for (std::uint32_t i = 0; i < st.numInputs; ++i) {
                        EXPECT_EQ(st.inputs[i].lines, std::uint32_t(c.lines));
                        EXPECT_EQ(st.inputs[i].bytes, bytes);
                        EXPECT_EQ(st.inputs[i].expectedLines, std::uint32_t(c.lines));
                        EXPECT_EQ(st.inputs[i].expectedBytes, bytes);
                    }
                    for (std::uint32_t i = 0; i < st.numOutputs; ++i) {
                        EXPECT_EQ(st.outputs[i].lines, std::uint32_t(c.lines));
                        EXPECT_EQ(st.outputs[i].bytes, bytes);
                        EXPECT_EQ(st.outputs[i].expectedLines, std::uint32_t(c.lines));
                    }
                    EXPECT_EQ(st.numInputs, std::string(name) == "src" ? 0u : 1u);
                }
                EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
                EXPECT_EQ(text_of(g_), "");
            }
}

// Top-level parameters may refer to the run's arguments.
TEST_F(FlowRun, ParametersTakeTheRunArguments) {
    QFlowNode* src = node("src", "tsource",
                          {{"width", "%w"}, {"lines", "%h"}, {"chunk", "4"}, {"seed", "%s"}});
    QFlowNode* sink = node("sink", "tsink", {{"name", "a"}});
    link(src, 0, sink, 0, false);
    // Pointers reach a node only as run arguments.
    QFlowNode* src2 = node("src2", "tsource",
                           {{"width", "%w"}, {"lines", "%h"}, {"data", "%rows"}, {"own", "1"}});
    QFlowNode* sink2 = node("sink2", "tsink", {{"name", "b"}});
    link(src2, 0, sink2, 0, false);
    int width = 45, lines = 11, seed = 77;
    std::vector<unsigned char> rows(45 * 11, 0x5a);
    const QEngWord argv[] = {w("w:i"), w(&width), 0, w("h:i"), w(&lines), 0, w("s:i"), w(&seed),
                             0, w("rows:v"), w(rows.data()), 0, QENG_ARGV_END};
    ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_INLINE, argv, nullptr), 0);
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g_, 60000, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status << " " << text_of(g_);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("a", pattern_sum(45, 11, 77)));
    Sum want;
    want.hash = flowtest::fnv1a(want.hash, rows.data(), rows.size());
    want.bytes = rows.size();
    want.lines = 11;
    ASSERT_TRUE(sink_result("b").has_value());
    EXPECT_EQ(sink_result("b")->sum, want);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

// ---------------- Failures ----------------

struct FailCase {
    const char* what;
    Params params;
    const char* during_run;   // expected in the error text while the run stands, or null
    const char* at_cleanup;   // expected after the clean-up, or null
    bool fails;               // status bit 1
};

TEST_F(FlowRun, FailingNodeSetsStatusAndMessage) {
    const FailCase cases[] = {
        {"init", {{"at", "init"}}, "bad Init Failure: QE-09: tfail: failing at init as asked",
         nullptr, true},
        {"process after 2 chunks", {{"at", "process"}, {"after", "2"}},
         "bad Processing failure: QE-09: tfail: failing at chunk 3 as asked", nullptr, true},
        {"process at once", {{"at", "process"}, {"after", "0"}},
         "bad Processing failure: QE-09: tfail: failing at chunk 1 as asked", nullptr, true},
        {"end twice unfinished", {{"at", "end"}, {"times", "2"}}, nullptr,
         "bad End Failure: QE-09: tfail: end not finished (1 more), "
         "bad End Failure: QE-09: tfail: end not finished (0 more)",
         false},
    };
    for (const auto& c : cases)
        for (int own : {0, 1})
            for (std::uint32_t mode : all_modes) {
                SCOPED_TRACE(std::string(c.what) + ", own " + std::to_string(own) + ", " +
                             mode_name(mode));
                ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
                QFlowNode* src = node("src", "tsource", source_params(20, 30, 2, 0, own));
                Params p = c.params;
                p.emplace_back("own", std::to_string(own));
                QFlowNode* bad = node("bad", "tfail", p);
                QFlowNode* sink = node("sink", "tsink", {{"name", "a"}, {"own", std::to_string(own)}});
                link(src, 0, bad, 0, mode >= 2);
                link(bad, 0, sink, 0, mode >= 2);
                const std::uint32_t status = run_to_end(mode);
                if (c.fails) {
                    EXPECT_TRUE(status & QFLOW_STATUS_FAILED) << status;
                    EXPECT_FALSE(status & QFLOW_STATUS_COMPLETE) << status;
                } else {
                    EXPECT_EQ(status & (QFLOW_STATUS_FAILED | QFLOW_STATUS_COMPLETE),
                              QFLOW_STATUS_COMPLETE);
                }
                std::uint32_t value = 0;
                EXPECT_EQ(QFlow_PipeErrorDetected(g_, &value), 0);
                EXPECT_EQ(value != 0, c.fails);
                const std::string during = text_of(g_);
                if (c.during_run != nullptr)
                    EXPECT_EQ(during, c.during_run);
                else
                    EXPECT_EQ(during, "");
                EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
                const std::string after = text_of(g_);
                if (c.at_cleanup != nullptr)
                    EXPECT_EQ(after, c.at_cleanup);
                else
                    EXPECT_EQ(after, "");
            }
}

TEST_F(FlowRun, ExecuteRunsToTheEnd) {
    QFlowNode* src = node("src", "tsource", source_params(50, 40, 7, 2, 0));
    QFlowNode* pass = node("pass", "tpass", {});
    QFlowNode* sink = node("sink", "tsink", {{"name", "a"}});
    link(src, 0, pass, 0, false);
    link(pass, 0, sink, 0, true);
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(QFExecute(g_, &text), 0);
    EXPECT_EQ(text, nullptr);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("a", pattern_sum(50, 40, 2)));
    // The run was cleaned up: it can be executed again.
    flowtest::sink_clear();
    EXPECT_EQ(QFExecute(g_, nullptr), 0);
    ASSERT_TRUE(sink_result("a").has_value());
    EXPECT_EQ(sink_result("a")->sum, pattern_sum(50, 40, 2));

    ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
    src = node("src", "tsource", source_params(50, 40, 7, 2, 0));
    QFlowNode* bad = node("bad", "tfail", {{"at", "process"}, {"after", "1"}});
    sink = node("sink", "tsink", {{"name", "a"}});
    link(src, 0, bad, 0, false);
    link(bad, 0, sink, 0, false);
    EXPECT_EQ(QFExecute(g_, &text), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "bad Processing failure: QE-09: tfail: failing at chunk 2 as asked");
    qeng_internal_free(text);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

// QFAddQEngine builds a node from an argument vector and links it in one call.
TEST_F(FlowRun, AddQEngineLinksItsInputs) {
    int width = 24, lines = 9, chunk = 2, seed = 4;
    QFlowNode* src =
        QFAddQEngine(g_, "src", "tsource", 0, w("width:i"), w(&width), 0, w("lines:i"),
                     w(&lines), 0, w("chunk:i"), w(&chunk), 0, w("seed:i"), w(&seed), 0,
                     QENG_ARGV_END, static_cast<QFlowNode*>(nullptr));
    ASSERT_NE(src, nullptr);
    QFlowNode* sink = QFAddQEngine(g_, "sink", "tsink", 0, w("name:s"), w("a"), 0, QENG_ARGV_END,
                                   src, 0, static_cast<QFlowNode*>(nullptr));
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(QFExecute(g_, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("a", pattern_sum(24, 9, 4)));
}

// A run paused and continued at once goes on where it stood, and a graph that failed runs
// again once the failing node is told not to fail: node end leaves nothing behind.
TEST_F(FlowRun, PauseContinueAndRunAgainAfterFailure) {
    QFlowNode* src = node("src", "tsource", source_params(31, 200, 3, 8, 0));
    QFlowNode* mid = node("bad", "tfail", {{"at", "process"}, {"after", "5"}});
    QFlowNode* sink = node("sink", "tsink", {{"name", "a"}});
    link(src, 0, mid, 0, true);
    link(mid, 0, sink, 0, true);
    const Sum want = pattern_sum(31, 200, 8);
    for (std::uint32_t mode : {QFLOW_RUN_ONE_WORKER, QFLOW_RUN_SPLIT}) {
        SCOPED_TRACE(mode_name(mode));
        QFParams failing{};
        QFParams_Init(&failing);
        QFParams_AddFixed(&failing, "at", "process");
        QFParams_AddFixed(&failing, "after", "5");
        ASSERT_EQ(QFlow_DAGSetParams(g_, mid, &failing), 0);
        QFParams_Cleanup(&failing);
        std::uint32_t status = run_to_end(mode);
        EXPECT_TRUE(status & QFLOW_STATUS_FAILED) << status;
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        EXPECT_NE(text_of(g_).find("Processing failure"), std::string::npos);

        ASSERT_EQ(QFlow_DAGSetParams(g_, mid, nullptr), 0);
        flowtest::sink_clear();
        ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(QFlow_PipePause(g_), 0);
            ASSERT_EQ(QFlow_PipeContinue(g_), 0);
        }
        EXPECT_EQ(QFlow_PipeWaitFor(g_, 60000, &status), 0);
        EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE)
            << status << describe_nodes();
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("a", want));
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        EXPECT_EQ(text_of(g_), "");
    }
}

// A run stopped in mid-stream, by clean-up or by deleting the graph, ends every thread and
// operation and leaves nothing behind; after a clean-up the graph runs again.
TEST_F(FlowRun, StoppingInMidStream) {
    auto build = [this] { split_graph(source_params(64, 3000, 2, 0, 0), true); };
    for (std::uint32_t mode : {QFLOW_RUN_ONE_WORKER, 2u, QFLOW_RUN_SPLIT}) {
        SCOPED_TRACE(mode_name(mode));
        for (int round = 0; round < 5; ++round) {
            QFlow_Delete(g_);
            g_ = nullptr;
            ASSERT_EQ(QFlow_New(&g_), 0);
            build();
            ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
            if (round % 2 == 0) {
                EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
                EXPECT_EQ(text_of(g_), "");
                flowtest::sink_clear();
                const std::uint32_t status = run_to_end(mode);
                EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED),
                          QFLOW_STATUS_COMPLETE) << status;
                EXPECT_EQ(sink_result("b").value_or(flowtest::SinkRecord{}).sum,
                          pattern_sum(64, 3000, 0));
                EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
            }
            // Odd rounds: deleted while running.
        }
    }
}

// What the event callbacks saw: per node the states in order, and the last line count of
// each port. Called on the event thread in the threaded modes.
struct EventLog {
    std::mutex mutex;
    std::map<QFlowNode*, std::vector<int>> states;
    std::map<std::tuple<QFlowNode*, int, int>, std::uint32_t> lines;
    static void on_state(void* user, std::uint32_t, QFlowNode* node, int state) {
        auto* log = static_cast<EventLog*>(user);
        std::lock_guard<std::mutex> hold(log->mutex);
        log->states[node].push_back(state);
    }
    static void on_data(void* user, std::uint32_t, QFlowNode* node, int direction, int port,
                        std::uint32_t, std::uint32_t, std::uint32_t lines, std::uint32_t,
                        std::uint32_t) {
        auto* log = static_cast<EventLog*>(user);
        std::lock_guard<std::mutex> hold(log->mutex);
        log->lines[{node, direction, port}] = lines;
    }
};

// Every node reports reaching completion, and the last data events of a run (delivered by
// the clean-up at the latest) carry the whole stream's line counts.
TEST_F(FlowRun, EventsReportTheWholeRun) {
    QFlowNode* src = node("src", "tsource", source_params(12, 40, 3, 0, 0));
    QFlowNode* pass = node("pass", "tpass", {{"own", "1"}});
    QFlowNode* sink = node("sink", "tsink", {{"name", "a"}});
    link(src, 0, pass, 0, true);
    link(pass, 0, sink, 0, true);
    for (std::uint32_t mode : all_modes) {
        SCOPED_TRACE(mode_name(mode));
        EventLog log;
        ASSERT_EQ(QFlow_DAGSetStateEventCallback(g_, EventLog::on_state, &log), 0);
        ASSERT_EQ(QFlow_DAGSetDataEventCallback(g_, EventLog::on_data, &log), 0);
        const std::uint32_t status = run_to_end(mode);
        EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;
        // The event thread delivers after the fact. Coalescing may drop the states in
        // between, but the run stands, so completion is the latest and must arrive.
        auto completed = [&] {
            std::lock_guard<std::mutex> hold(log.mutex);
            for (QFlowNode* n : {src, pass, sink})
                if (log.states[n].empty() || log.states[n].back() != QFLOW_NODE_COMPLETE)
                    return false;
            return true;
        };
        for (int spin = 0; spin < 10000 && !completed(); ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(completed());
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        std::lock_guard<std::mutex> hold(log.mutex);
        EXPECT_EQ((log.lines[{src, 0, 0}]), 40u);
        EXPECT_EQ((log.lines[{pass, 1, 0}]), 40u);
        EXPECT_EQ((log.lines[{pass, 0, 0}]), 40u);
        EXPECT_EQ((log.lines[{sink, 1, 0}]), 40u);
    }
    ASSERT_EQ(QFlow_DAGSetStateEventCallback(g_, nullptr, nullptr), 0);
    ASSERT_EQ(QFlow_DAGSetDataEventCallback(g_, nullptr, nullptr), 0);
}

// The trace file shows how the nodes were spread: one worker inline and in mode 1, one per
// source and thread break in the split modes; each output port's last line total is the
// image's height.
TEST_F(FlowRun, ThreadBreaksStartWorkers) {
    QFlowNode* src = node("src", "tsource", source_params(10, 9, 2, 0, 0));
    QFlowNode* pass = node("pass", "tpass", {});
    QFlowNode* sink = node("sink", "tsink", {{"name", "a"}});
    link(src, 0, pass, 0, true);
    link(pass, 0, sink, 0, true);
    const struct {
        std::uint32_t mode;
        int workers;
    } cases[] = {{QFLOW_RUN_INLINE, 1}, {QFLOW_RUN_ONE_WORKER, 1}, {2u, 3}, {QFLOW_RUN_SPLIT, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(mode_name(c.mode));
        testsupport::TempDir dir;
        const std::string name = (dir / "run").string();
        ASSERT_EQ(QFlow_PipeRun(g_, c.mode, nullptr, name.c_str()), 0);
        std::uint32_t status = 0;
        EXPECT_EQ(QFlow_PipeWaitFor(g_, 60000, &status), 0);
        EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        const auto bytes = testsupport::read_file(dir / "run.aat");
        const std::string trace(bytes.begin(), bytes.end());
        int workers = 0;
        std::string last_src, last_pass;
        for (std::size_t at = 0; at < trace.size();) {
            const std::size_t end = std::min(trace.find('\n', at), trace.size());
            const std::string line = trace.substr(at, end - at);
            at = end + 1;
            if (line.rfind("Trace", 0) == 0) ++workers;
            if (line.rfind("tsource-src:0,", 0) == 0) last_src = line;
            if (line.rfind("tpass-pass:0,", 0) == 0) last_pass = line;
        }
        EXPECT_EQ(workers, c.workers) << trace;
        auto value = [](const std::string& line) { return line.substr(line.rfind(',') + 1); };
        EXPECT_EQ(value(last_src), "9") << last_src;
        EXPECT_EQ(value(last_pass), "9") << last_pass;
    }
}

// ---------------- Feeding through the graph's own ports ----------------


using Header = flowtest::RasterHeader;

int send_rows(QFlow* g, std::vector<unsigned char>& rows, int lines, bool last) {
    QEngChunk c = flowtest::chunk_of(rows, std::uint32_t(lines), last ? QENG_CHUNK_LAST : 0);
    return QFlow_PortSend(g, 0, &c);
}

// Inline with watchdog 0, a wait returns as soon as the graph needs more input (bit 8);
// after more input and a reset, the run goes on to its end.
TEST_F(FlowRun, StarvedInputTripsTheWatchdogAndGoesOn) {
    for (int own : {0, 1}) {
        SCOPED_TRACE("own " + std::to_string(own));
        flowtest::sink_clear();
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        QFlowNode* pass = node("pass", "tpass", {{"own", std::to_string(own)}});
        QFlowNode* sink = node("sink", "tsink", {{"name", "a"}, {"own", std::to_string(own)}});
        link(nullptr, 0, pass, 0, false);
        link(pass, 0, sink, 0, false);
        const int width = 30, lines = 12, step = 4;
        Header h(width, lines);
        ASSERT_NE(h.h, nullptr);
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 0), 0);
        ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_INLINE, nullptr, nullptr), 0);
        int count = -1;
        EXPECT_EQ(QFlow_PortGetInputCount(g_, &count), 0);
        EXPECT_EQ(count, 1);
        ASSERT_EQ(QFlow_PortSendHeader(g_, 0, h.h), 0);
        for (int y = 0; y < lines; y += step) {
            SCOPED_TRACE("after row " + std::to_string(y));
            auto rows = pattern_rows(width, std::uint32_t(y), std::uint32_t(y + step), 0);
            const bool last = y + step >= lines;
            ASSERT_EQ(send_rows(g_, rows, step, last), 0);
            EXPECT_EQ(QFlow_PipeResetWD(g_), 0);
            std::uint32_t status = 0;
            EXPECT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
            const auto r = sink_result("a");
            ASSERT_TRUE(r.has_value());
            if (last) {
                EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED),
                          QFLOW_STATUS_COMPLETE) << status;
                EXPECT_EQ(r->sum, pattern_sum(width, lines, 0));
            } else {
                EXPECT_EQ(status & (QFLOW_STATUS_WATCHDOG | QFLOW_STATUS_COMPLETE |
                                    QFLOW_STATUS_FAILED),
                          QFLOW_STATUS_WATCHDOG) << status;
                // Everything sent so far has gone through.
                EXPECT_EQ(r->sum.lines, std::uint64_t(y + step));
            }
        }
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        EXPECT_EQ(text_of(g_), "");
    }
}

// Through a graph input and output in every mode: the bytes that come out are those sent.
TEST_F(FlowRun, PortsCarryTheStreamInEveryMode) {
    const int width = 27, lines = 21, step = 5;
    Header h(width, lines);
    ASSERT_NE(h.h, nullptr);
    for (int own : {0, 1})
        for (std::uint32_t mode : all_modes) {
            SCOPED_TRACE("own " + std::to_string(own) + ", " + mode_name(mode));
            ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
            QFlowNode* pass = node("pass", "tpass", {{"own", std::to_string(own)}});
            link(nullptr, 0, pass, 0, false);
            link(pass, 0, nullptr, 0, false);
            ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 0), 0);
            ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
            ASSERT_EQ(QFlow_PortSendHeader(g_, 0, h.h), 0);
            EXPECT_EQ(QFlow_PortSendHeader(g_, 0, h.h), 1);
            std::vector<unsigned char> got;
            int got_lines = 0;
            bool ended = false, have_header = false;
            int sent = 0;
            for (int spin = 0; spin < 200000 && !ended; ++spin) {
                std::uint32_t in_status = 0;
                EXPECT_EQ(QFlow_PortGetInputStatus(g_, 0, &in_status), 0);
                if (sent < lines && (in_status & QFLOW_PORT_ROOM)) {
                    const int n = std::min(step, lines - sent);
                    auto rows = pattern_rows(width, std::uint32_t(sent), std::uint32_t(sent + n), 0);
                    ASSERT_EQ(send_rows(g_, rows, n, sent + n >= lines), 0);
                    sent += n;
                }
                if (mode == QFLOW_RUN_INLINE) {
                    EXPECT_NE(QFlow_PipeProcess(g_, 0), 1) << text_of(g_);
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                std::uint32_t out_status = 0;
                ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &out_status), 0);
                if (!have_header && (out_status & QFLOW_PORT_HEADER_WAITING)) {
                    QEngHeaderStruct* got_h = nullptr;
                    ASSERT_EQ(QFlow_PortRecvHeader(g_, 0, &got_h), 0);
                    ASSERT_NE(got_h, nullptr);
                    EXPECT_EQ(got_h->dims[0], std::uint32_t(width));
                    EXPECT_EQ(got_h->dims[1], std::uint32_t(lines));
                    got_h->free(got_h);
                    have_header = true;
                }
                while (!(out_status & QFLOW_PORT_EMPTY)) {
                    QEngChunk peek{}, c{};
                    ASSERT_EQ(QFlow_PortPeek(g_, 0, &peek), 0);
                    ASSERT_EQ(QFlow_PortRecv(g_, 0, &c), 0);
                    EXPECT_EQ(c.bytes, peek.bytes);
                    if (c.bytes > 0) got.insert(got.end(), c.data, c.data + c.bytes);
                    got_lines += c.lines;
                    qeng_internal_aligned_free(c.data);
                    if (c.flags & QENG_CHUNK_LAST) ended = true;
                    ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &out_status), 0);
                }
            }
            EXPECT_TRUE(ended);
            EXPECT_TRUE(have_header);
            EXPECT_EQ(got_lines, lines);
            EXPECT_TRUE(got == pattern_rows(width, 0, std::uint32_t(lines), 0));
            std::uint32_t status = 0;
            if (mode == QFLOW_RUN_INLINE) QFlow_PipeProcess(g_, 0);
            EXPECT_EQ(QFlow_PipeWaitForComplete(g_, 60000, &status, nullptr), 0);
            EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;
            EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
            EXPECT_EQ(text_of(g_), "");
        }
}

// ---------------- Repeated threaded runs (the ThreadSanitizer build runs these) ----------------

TEST_F(FlowRun, RepeatedThreadedRuns) {
    split_graph(source_params(19, 11, 2, 6, 0), true);
    const Sum want = pattern_sum(19, 11, 6);
    for (std::uint32_t mode : {QFLOW_RUN_ONE_WORKER, 2u, QFLOW_RUN_SPLIT})
        for (int run = 0; run < 30; ++run) {
            SCOPED_TRACE(mode_name(mode) + ", run " + std::to_string(run));
            flowtest::sink_clear();
            const std::uint32_t status = run_to_end(mode);
            ASSERT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED | QFLOW_STATUS_WATCHDOG),
                      QFLOW_STATUS_COMPLETE) << status << " " << text_of(g_);
            ASSERT_NO_FATAL_FAILURE(expect_split_sinks(want));
            ASSERT_EQ(QFlow_PipeCleanup(g_), 0);
        }
}

// ---------------- Buffer recycling ----------------

// Engine allocations over a whole run (start to clean-up).
long allocations_for_run(QFlow* g, std::uint32_t mode) {
    const long before = imgforge::memory_testing::allocation_count();
    EXPECT_EQ(QFlow_PipeRun(g, mode, nullptr, nullptr), 0);
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;
    EXPECT_EQ(QFlow_PipeCleanup(g), 0);
    return imgforge::memory_testing::allocation_count() - before;
}

// A chain of shape-based operations run on an image of `lines` lines, twice (the first
// run makes the buffers, the second reuses them): the engine allocations of the second
// run, and the buffers the manager holds afterwards (all of them back in its free list).
struct RecycleCount {
    long allocations = 0;
    int buffers = 0;
};

class FlowRecycle : public FlowRun {
protected:
    RecycleCount measure(std::uint32_t mode, int lines, int own = 0) {
        delete_graph();
        EXPECT_EQ(QFlow_New(&g_), 0);
        const std::string o = std::to_string(own);
        QFlowNode* src = node("src", "tsource", source_params(64, lines, 4, 0, own));
        QFlowNode* pass = node("pass", "tpass", {{"own", o}});
        QFlowNode* sink = node("sink", "tsink", {{"name", "a"}, {"own", o}});
        link(src, 0, pass, 0, false);
        link(pass, 0, sink, 0, false);
        allocations_for_run(g_, mode);
        RecycleCount c;
        c.allocations = allocations_for_run(g_, mode);
        const auto r = sink_result("a");
        EXPECT_EQ(r.value_or(flowtest::SinkRecord{}).sum, pattern_sum(64, std::uint32_t(lines), 0));
        EXPECT_EQ(g_->buffers->used_buffers.count, 0);
        c.buffers = g_->buffers->free_buffers.count;
        return c;
    }
};

// Once the buffers in flight are made, a longer image needs no more of them.
TEST_F(FlowRecycle, LongRunReusesTheSameBuffers) {
    for (std::uint32_t mode : {QFLOW_RUN_INLINE, QFLOW_RUN_ONE_WORKER, QFLOW_RUN_SPLIT}) {
        SCOPED_TRACE(mode_name(mode));
        const RecycleCount small = measure(mode, 16), large = measure(mode, 4000);
        EXPECT_EQ(large.buffers, small.buffers) << "buffers made for 16 lines vs 4000 lines";
    }
}

// Inline, where the order of steps is fixed, a long run allocates nothing per chunk at
// all: 16 lines and 4000 lines (1000 chunks) cost the same engine allocations, whether
// the buffers are the graph's (shapes) or wrapped around the operations' own chunks.
TEST_F(FlowRecycle, LongInlineRunAllocatesNothingPerChunk) {
    for (int own : {0, 1}) {
        SCOPED_TRACE("own " + std::to_string(own));
        const RecycleCount small = measure(QFLOW_RUN_INLINE, 16, own);
        const RecycleCount large = measure(QFLOW_RUN_INLINE, 4000, own);
        EXPECT_EQ(large.allocations, small.allocations)
            << "engine allocations for 16 lines vs 4000 lines";
    }
}

// ---------------- Out of memory ----------------

// Memory running out at any allocation of a run (start, steps, clean-up) ends it cleanly:
// the run fails to start, or fails, or completes with the right bytes; nothing leaks
// (the leak checker judges) and the graph runs again afterwards.
TEST_F(FlowRun, OutOfMemoryAnywhereInARunFailsCleanly) {
    split_graph(source_params(20, 12, 3, 1, 0), false);
    const Sum want = pattern_sum(20, 12, 1);
    for (std::uint32_t mode : {QFLOW_RUN_INLINE, QFLOW_RUN_SPLIT}) {
        SCOPED_TRACE(mode_name(mode));
        // Threads make the order of allocations vary a little: walk somewhat past the end.
        const long whole = allocations_for_run(g_, mode);
        ASSERT_GT(whole, 0);
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 1000), 0);
        int outcomes[3] = {};  // not started, failed, complete
        for (long n = 1; n <= whole + 20; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            flowtest::sink_clear();
            imgforge::memory_testing::fail_allocation(n);
            if (QFlow_PipeRun(g_, mode, nullptr, nullptr) == 0) {
                std::uint32_t status = 0;
                int waited = QFlow_PipeWaitFor(g_, 20000, &status);
                EXPECT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
                // A wait that failed for want of memory itself leaves the run standing: the
                // next wait (the failure was a single one) takes it on.
                if (waited == 1 && !(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED))) {
                    waited = QFlow_PipeWaitFor(g_, 20000, &status);
                    EXPECT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
                }
                EXPECT_NE(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), 0u)
                    << "neither complete nor failed: status " << status << ", wait " << waited
                    << describe_nodes();
                ++outcomes[(status & QFLOW_STATUS_COMPLETE) ? 2 : 1];
                if (status & QFLOW_STATUS_COMPLETE) {
                    ASSERT_NO_FATAL_FAILURE(expect_split_sinks(want));
                }
                EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
            } else {
                ++outcomes[0];
            }
            imgforge::memory_testing::fail_allocation(0);
            text_of(g_);
            ASSERT_EQ(QFlow_PipeCleanup(g_), 0);
        }
        // The walk reached the steps: some runs failed, and the last ones, past every
        // allocation, completed.
        EXPECT_GT(outcomes[1], 0);
        EXPECT_GT(outcomes[2], 0);
    }
    flowtest::sink_clear();
    EXPECT_EQ(run_to_end(QFLOW_RUN_INLINE) & QFLOW_STATUS_COMPLETE, QFLOW_STATUS_COMPLETE);
    EXPECT_EQ(sink_result("a")->sum, want);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

}  // namespace
