// Run control: what fails a start (and that a failed start leaves no thread behind), how
// the partition spreads nodes over workers, the status bits, the watchdog, pause and
// continue, event coalescing, the trace file and QFExecute.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <chrono>
#include <functional>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flow/run.h"
#include "flow/scheduler.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_memory.h"
#include "qeng_shape.h"
#include "qflow.h"
#include "flowtest_util.h"
#include "testops.h"
#include "testsupport.h"

namespace {

QEngWord w(const void* p) { return flowtest::word(p); }
QFlowNode* const no_node = nullptr;

// Threads of the process, leaving out those parked for later runs.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - static_cast<int>(imgforge::flow::RunThread::parked());
}

int state_of(QFlowNode* n) { return flowtest::node_state(n); }

QFlowWorker* worker_of(QFlowNode* n) {
    QEngEnterCriticalSection(n->step_lock);
    QFlowWorker* wk = n->worker;
    QEngLeaveCriticalSection(n->step_lock);
    return wk;
}

std::string take_error(QFlow* g) {
    int result = -1;
    std::string s = flowtest::error_text(g, &result);
    EXPECT_EQ(result, 0);
    return s;
}

class Scheduler : public flowtest::FlowGraphTest {
protected:
    // source -> sink (through a pass when asked), the sink named after the test.
    QFlowNode* source(const char* name, int lines = 16, int chunk = 4) {
        lines_ = lines;
        chunk_ = chunk;
        return QFAddQEngine(g_, name, "tsource", 0, w("lines:i"), w(&lines_), 0, w("chunk:i"),
                            w(&chunk_), 0, QENG_ARGV_END, no_node);
    }
    QFlowNode* pass(const char* name, QFlowNode* from) {
        return QFAddQEngine(g_, name, "tpass", 0, QENG_ARGV_END, from, 0, no_node);
    }
    QFlowNode* sink(const char* name, QFlowNode* from) {
        return QFAddQEngine(g_, name, "tsink", 0, w("name:s"), w(name), 0, QENG_ARGV_END, from,
                            0, no_node);
    }
    // Two passes feeding each other: nothing leads into the cycle. `back_break` puts a
    // thread break on the link b -> a; the nodes go to `a` and `b` when given.
    void add_cycle(int back_break = 0, QFlowNode** a_out = nullptr, QFlowNode** b_out = nullptr) {
        QFlowNode* a = nullptr;
        QFlowNode* b = nullptr;
        if (a_out != nullptr) *a_out = nullptr;
        if (b_out != nullptr) *b_out = nullptr;
        ASSERT_EQ(QFlow_DAGAddQEng(g_, "a", "tpass", nullptr, 0, &a, 0), 0);
        ASSERT_EQ(QFlow_DAGAddQEng(g_, "b", "tpass", nullptr, 0, &b, 0), 0);
        ASSERT_EQ(QFlow_DAGAddLink(g_, a, 0, b, 0, 1, 0), 0);
        ASSERT_EQ(QFlow_DAGAddLink(g_, b, 0, a, 0, 1, back_break), 0);
        if (a_out != nullptr) *a_out = a;
        if (b_out != nullptr) *b_out = b;
    }

    int lines_ = 16, chunk_ = 4;
};

using flowtest::all_modes;

}  // namespace

TEST_F(Scheduler, EmptyGraphFailsToStart) {
    for (std::uint32_t mode : all_modes) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 1);
        EXPECT_EQ(g_->run_state, 0);
        EXPECT_EQ(g_->scheduler, nullptr);
    }
    uint32_t status = 7;
    EXPECT_EQ(QFlow_PipeGetStatus(g_, &status), 1);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

TEST_F(Scheduler, SecondRunNeedsCleanup) {
    ASSERT_NE(sink("second", source("src")), nullptr);
    for (std::uint32_t mode : {0u, 2u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
        EXPECT_EQ(g_->run_state, 1);
        EXPECT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 1);
        EXPECT_EQ(g_->run_state, 1);
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        EXPECT_EQ(g_->run_state, 0);
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);  // nothing left to do
    }
}

TEST_F(Scheduler, RunControlRefusesWrongRunStates) {
    EXPECT_EQ(QFlow_PipeProcess(g_, 0), 1);
    EXPECT_EQ(QFlow_PipePause(g_), 1);
    EXPECT_EQ(QFlow_PipeContinue(g_), 1);
    EXPECT_EQ(QFlow_PipeWaitFor(g_, 0, nullptr), 1);
    ASSERT_NE(sink("states", source("src")), nullptr);
    ASSERT_EQ(QFlow_PipeRun(g_, 1, nullptr, nullptr), 0);
    EXPECT_EQ(QFlow_PipeContinue(g_), 1);  // not paused
    EXPECT_EQ(QFlow_PipeProcess(g_, 0), 0);  // threaded: nothing to do
    ASSERT_EQ(QFlow_PipePause(g_), 0);
    EXPECT_EQ(g_->run_state, 2);
    EXPECT_EQ(QFlow_PipeWaitFor(g_, 0, nullptr), 1);  // waits need a running graph
    EXPECT_EQ(QFlow_PipeProcess(g_, 0), 1);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);  // clean-up also from paused
    EXPECT_EQ(g_->run_state, 0);
    QFlow* stale = reinterpret_cast<QFlow*>(&lines_);
    EXPECT_EQ(QFlow_PipeRun(stale, 0, nullptr, nullptr), 1);
    EXPECT_EQ(QFlow_PipeRun(nullptr, 0, nullptr, nullptr), 1);
}

TEST_F(Scheduler, UnreachableCycleFailsToStart) {
    ASSERT_NE(sink("reached", source("src")), nullptr);
    add_cycle();
    for (std::uint32_t mode : all_modes) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 1);
        EXPECT_EQ(g_->run_state, 0);
        EXPECT_EQ(g_->scheduler, nullptr);
        for (const auto& n : g_->nodes) {
            EXPECT_EQ(state_of(n.get()), QFLOW_NODE_IDLE) << n->name;
            EXPECT_EQ(worker_of(n.get()), nullptr) << n->name;
        }
        EXPECT_NE(take_error(g_).find("no source"), std::string::npos);
    }
}

TEST_F(Scheduler, ThreadBreakInCycleMakesItReachable) {
    QFlowNode* a = nullptr;
    QFlowNode* b = nullptr;
    ASSERT_NO_FATAL_FAILURE(add_cycle(1, &a, &b));
    for (std::uint32_t mode : all_modes) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
        EXPECT_NE(worker_of(a), nullptr);
        EXPECT_EQ(worker_of(a), worker_of(b));
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
    }
}

TEST_F(Scheduler, FailedThreadedStartLeavesNoThread) {
    ASSERT_NE(sink("reached", source("src")), nullptr);
    add_cycle();
    const int before = thread_count();
    ASSERT_GT(before, 0);
    for (std::uint32_t mode : {1u, 2u, QFLOW_RUN_SPLIT}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 1);
        EXPECT_EQ(thread_count(), before);
    }
    char* text = reinterpret_cast<char*>(&lines_);
    EXPECT_EQ(QFExecute(g_, &text), 1);
    EXPECT_EQ(thread_count(), before);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("no source"), std::string::npos) << text;
    qeng_internal_free(text);
}

TEST_F(Scheduler, TraceFileThatCannotOpenFailsTheStart) {
    ASSERT_NE(sink("trace", source("src")), nullptr);
    testsupport::TempDir dir;
    const std::string missing = (dir.path() / "no" / "such" / "run").string();
    const int before = thread_count();
    EXPECT_EQ(QFlow_PipeRun(g_, 2, nullptr, missing.c_str()), 1);
    EXPECT_EQ(g_->run_state, 0);
    EXPECT_EQ(thread_count(), before);
}

TEST_F(Scheduler, SplitModesPartitionBySourceAndThreadBreak) {
    // src1 -> p1 -(thread break)-> s1; src2 -> s2
    QFlowNode* src1 = source("src1");
    QFlowNode* p1 = pass("p1", src1);
    QFlowNode* s1 = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "s1", "tsink", nullptr, 0, &s1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, p1, 0, s1, 0, 1, 1), 0);
    QFlowNode* src2 = source("src2");
    QFlowNode* s2 = sink("s2", src2);
    ASSERT_TRUE(src1 && p1 && src2 && s2);
    struct Case { std::uint32_t mode; std::size_t workers; };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 3}, Case{QFLOW_RUN_SPLIT, 3}}) {
        SCOPED_TRACE(c.mode);
        QFlow_PipeSetWDTimeout(g_, QFLOW_WAIT_FOREVER);
        ASSERT_EQ(QFlow_PipeRun(g_, c.mode, nullptr, nullptr), 0);
        ASSERT_NE(g_->scheduler, nullptr);
        {
            std::lock_guard<std::mutex> hold(g_->scheduler->mutex);
            EXPECT_EQ(g_->scheduler->active.size(), c.workers);
        }
        std::set<QFlowWorker*> used;
        for (const auto& n : g_->nodes) {
            EXPECT_NE(worker_of(n.get()), nullptr) << n->name;
            used.insert(worker_of(n.get()));
        }
        EXPECT_EQ(used.size(), c.workers);
        EXPECT_EQ(worker_of(src1), worker_of(p1));
        EXPECT_EQ(worker_of(src2), worker_of(s2));
        if (c.workers > 1) {
            EXPECT_NE(worker_of(p1), worker_of(s1));  // the far side of the break
            EXPECT_NE(worker_of(src1), worker_of(src2));
        }
        uint32_t complete = 0, failed = 0;
        EXPECT_EQ(QFlow_PipeWaitForComplete(g_, QFLOW_WAIT_FOREVER, &complete, &failed), 0);
        EXPECT_TRUE(complete);
        EXPECT_FALSE(failed);
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        auto r1 = flowtest::sink_result("s1");
        auto r2 = flowtest::sink_result("sink");  // s1 takes the default name
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("s2", flowtest::pattern_sum(64, 16, 0)));
        ASSERT_TRUE(r1 || r2);
        EXPECT_EQ((r1 ? r1 : r2)->sum, flowtest::pattern_sum(64, 16, 0));
        flowtest::sink_clear();
    }
}

// Deep queues, which wake a producer only once they have drained to half, carry a chain
// and a fan-out to the end in every mode, each link a thread break.
TEST_F(Scheduler, DeepQueuesRunToTheEndInEveryMode) {
    for (std::uint32_t threshold : {3u, 8u}) {
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        QFlowNode* src = flowtest::add_node(g_, "src", "tsource", {{"lines", "100"}, {"chunk", "1"}});
        QFlowNode* p = flowtest::add_node(g_, "p", "tpass", {});
        QFlowNode* a = flowtest::add_node(g_, "a", "tsink", {{"name", "deep_a"}});
        QFlowNode* b = flowtest::add_node(g_, "b", "tsink", {{"name", "deep_b"}});
        ASSERT_TRUE(src && p && a && b);
        ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, p, 0, threshold, 1), 0);
        ASSERT_EQ(QFlow_DAGAddLink(g_, p, 0, a, 0, threshold, 1), 0);
        ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, b, 0, threshold, 1), 0);
        for (std::uint32_t mode : flowtest::all_modes) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", " + flowtest::mode_name(mode));
            flowtest::sink_clear();
            ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
            uint32_t complete = 0, failed = 0;
            EXPECT_EQ(QFlow_PipeWaitForComplete(g_, 30000, &complete, &failed), 0);
            EXPECT_TRUE(complete);
            EXPECT_FALSE(failed);
            EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
            for (const char* name : {"deep_a", "deep_b"})
                ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum(name, flowtest::pattern_sum(64, 100, 0)));
        }
    }
}

TEST_F(Scheduler, StatusBitsFromNodeStates) {
    QFlowNode* a = source("a");
    QFlowNode* b = sink("b", a);
    ASSERT_TRUE(a && b);
    QFlowNode* root = g_->root;
    struct Case { const char* what; int root, a, b; std::uint32_t expect; };
    const Case cases[] = {
        {"idle", 0, 0, 0, 0},
        {"all taken into the run", 1, 1, 1, QFLOW_STATUS_RUNNING},
        {"running and forwarding", 4, 3, 2, QFLOW_STATUS_RUNNING},
        {"one complete", 4, 5, 3, 0},
        {"all complete", 5, 5, 5, QFLOW_STATUS_COMPLETE},
        {"one failed", 4, 6, 3, QFLOW_STATUS_FAILED},
        {"failed and the rest complete", 5, 5, 6, QFLOW_STATUS_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        imgforge::flow::QFlowNodeSetState(root, c.root);
        imgforge::flow::QFlowNodeSetState(a, c.a);
        imgforge::flow::QFlowNodeSetState(b, c.b);
        uint32_t status = 99, v = 99;
        ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
        EXPECT_EQ(status, c.expect);
        ASSERT_EQ(QFlow_PipeAllComplete(g_, &v), 0);
        EXPECT_EQ(v, c.expect & QFLOW_STATUS_COMPLETE);
        ASSERT_EQ(QFlow_PipeAllRunning(g_, &v), 0);
        EXPECT_EQ(v, c.expect & QFLOW_STATUS_RUNNING);
        ASSERT_EQ(QFlow_PipeErrorDetected(g_, &v), 0);
        EXPECT_EQ(v, c.expect & QFLOW_STATUS_FAILED);
    }
    // A root port whose stream has not ended keeps the graph from being complete.
    for (const auto& n : g_->nodes) imgforge::flow::QFlowNodeSetState(n.get(), QFLOW_NODE_IDLE);
    QFlowNode* out = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "c", "tpass", nullptr, 0, &out, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, a, 0, out, 0, 1, 0), 0);  // a fans out to b and c
    ASSERT_EQ(QFlow_DAGAddLink(g_, out, 0, nullptr, 0, 1, 0), 0);
    for (const auto& n : g_->nodes) imgforge::flow::QFlowNodeSetState(n.get(), QFLOW_NODE_COMPLETE);
    uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
    EXPECT_EQ(status, 0u);
    root->outputs[0]->end->complete = 1;
    ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
    EXPECT_EQ(status, QFLOW_STATUS_COMPLETE);
    // A node added or deleted after a read counts at the next one.
    QFlowNode* late = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "d", "tpass", nullptr, 0, &late, 0), 0);
    ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
    EXPECT_EQ(status, 0u) << "an idle node keeps the graph from being complete";
    ASSERT_EQ(QFlow_DAGDeleteQEng(g_, late), 0);
    ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
    EXPECT_EQ(status, QFLOW_STATUS_COMPLETE);
    g_->watchdog_expired = 1;
    ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
    EXPECT_EQ(status, QFLOW_STATUS_COMPLETE | QFLOW_STATUS_WATCHDOG);
    ASSERT_EQ(QFlow_PipeResetWD(g_), 0);
    ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
    EXPECT_EQ(status, QFLOW_STATUS_COMPLETE);
    for (const auto& n : g_->nodes) imgforge::flow::QFlowNodeSetState(n.get(), QFLOW_NODE_IDLE);
    EXPECT_EQ(QFlow_PipeGetStatus(g_, nullptr), 1);
}

TEST_F(Scheduler, InlineWatchdogZeroReturnsWhenStarvedAndGoesOn) {
    // The sink waits on the graph's input 0, which is fed only later.
    QFlowNode* s = sink("fed", g_->root ? g_->root : QFlow_DAGGetRootInst(g_));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 0), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, nullptr, nullptr), 0);
    uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
    EXPECT_EQ(status & QFLOW_STATUS_WATCHDOG, QFLOW_STATUS_WATCHDOG);
    EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), 0u);
    // With the flag kept, the next wait returns at once.
    ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
    EXPECT_EQ(status & QFLOW_STATUS_WATCHDOG, QFLOW_STATUS_WATCHDOG);

    // Feed the whole image, then the graph runs on to the end.
    int own = 1;
    flowtest::Direct src("tsource", {w("lines:i"), w(&lines_), 0, w("own:i"), w(&own), 0});
    ASSERT_EQ(src.init, 1) << src.message();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, src.st->outHeaders[0]), 0);
    for (int k = 0; k < 100; ++k) {
        *src.st->outChunks[0] = QEngChunk{};
        ASSERT_GE(QEngCallProcess(src.st), 1);
        const QEngChunk c = *src.st->outChunks[0];
        ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
        if (c.flags & QENG_CHUNK_LAST) break;
    }
    ASSERT_EQ(QFlow_PipeResetWD(g_), 0);
    for (int k = 0; k < 1000 && !(status & QFLOW_STATUS_COMPLETE); ++k) {
        ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
        if (status & QFLOW_STATUS_WATCHDOG) QFlow_PipeResetWD(g_);
    }
    EXPECT_EQ(status & QFLOW_STATUS_COMPLETE, QFLOW_STATUS_COMPLETE);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("fed", flowtest::pattern_sum(64, 16, 0)));
}

TEST_F(Scheduler, InlineWaitTimesOutAndFailsWithTheStep) {
    ASSERT_NE(sink("t", g_->root ? g_->root : QFlow_DAGGetRootInst(g_)), nullptr);
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, QFLOW_WAIT_FOREVER), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, nullptr, nullptr), 0);
    uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g_, 0, &status), 2);  // no time to sweep
    EXPECT_EQ(QFlow_PipeWaitFor(g_, 20, &status), 2);
    EXPECT_EQ(status & QFLOW_STATUS_WATCHDOG, 0u);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);

    // A failing step makes an inline wait fail.
    ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
    QFlowNode* f = QFAddQEngine(g_, "f", "tfail", 0, w("at:s"), w("init"), 0, QENG_ARGV_END,
                                source("src"), 0, no_node);
    ASSERT_NE(sink("after", f), nullptr);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, nullptr, nullptr), 0);
    EXPECT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 1);
    uint32_t failed = 0;
    ASSERT_EQ(QFlow_PipeErrorDetected(g_, &failed), 0);
    EXPECT_TRUE(failed);
    EXPECT_NE(take_error(g_).find("f Init Failure"), std::string::npos);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

// An inline wait steps pass after pass while nodes stay ready and no state changes; its
// time-out still ends it, and the waits after it finish the stream.
TEST_F(Scheduler, InlineWaitEndsAtItsTimeWhileNodesStayReady) {
    ASSERT_NE(sink("long", source("src", 20000, 1)), nullptr);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, nullptr, nullptr), 0);
    uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g_, 1, &status), 2);
    EXPECT_EQ(status & QFLOW_STATUS_COMPLETE, 0u);
    ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
    EXPECT_EQ(status & QFLOW_STATUS_COMPLETE, QFLOW_STATUS_COMPLETE);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("long", flowtest::pattern_sum(64, 20000, 0)));
}

TEST_F(Scheduler, ThreadedWatchdog) {
    // A sink on an input never fed: the graph starves.
    ASSERT_NE(sink("starved", QFlow_DAGGetRootInst(g_)), nullptr);
    for (std::uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, QFLOW_WAIT_FOREVER), 0);
        ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
        uint32_t status = 0;
        EXPECT_EQ(QFlow_PipeWaitFor(g_, 150, &status), 2);  // never expires
        EXPECT_EQ(status & QFLOW_STATUS_WATCHDOG, 0u);
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 5), 0);
        // The workers pick the new time-out up at their next wait; a reset wakes nobody,
        // so take the run down and up again.
        ASSERT_EQ(QFlow_PipePause(g_), 0);
        ASSERT_EQ(QFlow_PipeContinue(g_), 0);
        EXPECT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
        EXPECT_EQ(status & QFLOW_STATUS_WATCHDOG, QFLOW_STATUS_WATCHDOG);
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
    }
}

TEST_F(Scheduler, PauseAndContinueResume) {
    QFlowNode* src = source("src", 4000, 1);
    ASSERT_NE(sink("resumed", pass("p", src)), nullptr);
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, QFLOW_WAIT_FOREVER), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, 1, nullptr, nullptr), 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(QFlow_PipePause(g_), 0);
        EXPECT_EQ(g_->run_state, 2);
        // Paused: nothing moves.
        QFlowPerfStats before{}, after{};
        ASSERT_EQ(QFlow_DAGGetQEngPerfStats(g_, src, &before), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(QFlow_DAGGetQEngPerfStats(g_, src, &after), 0);
        EXPECT_EQ(before.outputs[0].lines, after.outputs[0].lines);
        ASSERT_EQ(QFlow_PipeContinue(g_), 0);
        EXPECT_EQ(g_->run_state, 1);
    }
    uint32_t complete = 0, failed = 0;
    ASSERT_EQ(QFlow_PipeWaitForComplete(g_, QFLOW_WAIT_FOREVER, &complete, &failed), 0);
    EXPECT_TRUE(complete);
    EXPECT_FALSE(failed);
    ASSERT_EQ(QFlow_PipeCleanup(g_), 0);
    // Every line once, in order.
    ASSERT_NO_FATAL_FAILURE(
        flowtest::expect_sink_sum("resumed", flowtest::pattern_sum(64, 4000, 0)));
}

namespace {
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<QFlowNode*, int>> states;
};
void record_state(void* user, uint32_t, QFlowNode* node, int state) {
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> hold(s->mutex);
    s->states.emplace_back(node, state);
}
}  // namespace

TEST(SchedulerEvents, PendingStateChangesOfANodeCoalesce) {
    Seen seen;
    QFlowEventQueue q;
    q.state_callback = record_state;
    q.state_user = &seen;
    q.threaded = true;
    QFlowNode* a = reinterpret_cast<QFlowNode*>(&seen);
    QFlowNode* b = reinterpret_cast<QFlowNode*>(&q);
    auto state_event = [](QFlowNode* n, int st) {
        imgforge::flow::FlowEvent ev;
        ev.node = n;
        ev.state = st;
        return ev;
    };
    // Queued before the event thread runs: only the newer state of a survives, after b.
    imgforge::flow::event_queue_push(q, state_event(a, 1));
    imgforge::flow::event_queue_push(q, state_event(b, 1));
    imgforge::flow::event_queue_push(q, state_event(a, 3));
    ASSERT_TRUE(imgforge::flow::event_queue_start(q));
    imgforge::flow::event_queue_stop(q);  // delivers what is pending first
    const std::vector<std::pair<QFlowNode*, int>> expect = {{b, 1}, {a, 3}};
    EXPECT_EQ(seen.states, expect);
}

TEST(SchedulerEvents, DataEventsCoalescePerPortAndDirection) {
    struct Data {
        std::vector<std::pair<int, int>> ports;  // (direction, port)
        std::vector<uint32_t> lines;
    } seen;
    QFlowEventQueue q;
    q.data_user = &seen;
    q.data_callback = [](void* user, uint32_t, QFlowNode*, int direction, int port, uint32_t,
                         uint32_t, uint32_t lines, uint32_t, uint32_t) {
        auto* d = static_cast<Data*>(user);
        d->ports.emplace_back(direction, port);
        d->lines.push_back(lines);
    };
    q.threaded = true;
    QFlowNode* a = reinterpret_cast<QFlowNode*>(&seen);
    auto data_event = [&](int direction, unsigned port, uint32_t lines) {
        imgforge::flow::FlowEvent ev;
        ev.node = a;
        ev.kind = 1;
        ev.direction = direction;
        ev.port = port;
        ev.stats.lines = lines;
        return ev;
    };
    imgforge::flow::event_queue_push(q, data_event(1, 0, 4));
    imgforge::flow::event_queue_push(q, data_event(0, 0, 4));
    imgforge::flow::event_queue_push(q, data_event(1, 0, 8));
    imgforge::flow::event_queue_push(q, data_event(0, 1, 2));
    imgforge::flow::event_queue_stop(q);  // never started: delivered here
    const std::vector<std::pair<int, int>> ports = {{0, 0}, {1, 0}, {0, 1}};
    EXPECT_EQ(seen.ports, ports);
    const std::vector<uint32_t> lines = {4, 8, 2};
    EXPECT_EQ(seen.lines, lines);
}

TEST_F(Scheduler, InlineStateEventsArriveAtOnce) {
    QFlowNode* src = source("src");
    ASSERT_NE(sink("ev", src), nullptr);
    Seen seen;
    ASSERT_EQ(QFlow_DAGSetStateEventCallback(g_, record_state, &seen), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, nullptr, nullptr), 0);
    // Taken into the run: every node went to state 1, reported in this thread already.
    std::set<QFlowNode*> waiting;
    for (const auto& [n, st] : seen.states)
        if (st == QFLOW_NODE_WAIT_INIT) waiting.insert(n);
    EXPECT_EQ(waiting.size(), g_->nodes.size());
    uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE);
    ASSERT_FALSE(seen.states.empty());
    EXPECT_EQ(seen.states.back().second, QFLOW_NODE_COMPLETE);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

TEST_F(Scheduler, ThreadedStateEventsEndWithComplete) {
    QFlowNode* src = source("src");
    QFlowNode* s = sink("tev", src);
    ASSERT_TRUE(src && s);
    Seen seen;
    ASSERT_EQ(QFlow_DAGSetStateEventCallback(g_, record_state, &seen), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, 2, nullptr, nullptr), 0);
    uint32_t complete = 0;
    ASSERT_EQ(QFlow_PipeWaitForComplete(g_, QFLOW_WAIT_FOREVER, &complete, nullptr), 0);
    ASSERT_EQ(QFlow_PipeCleanup(g_), 0);  // delivers what is pending
    std::lock_guard<std::mutex> hold(seen.mutex);
    int last_src = -1, last_sink = -1;
    for (const auto& [n, st] : seen.states) {
        if (n == src) last_src = st;
        if (n == s) last_sink = st;
    }
    EXPECT_EQ(last_src, QFLOW_NODE_COMPLETE);
    EXPECT_EQ(last_sink, QFLOW_NODE_COMPLETE);
}

TEST_F(Scheduler, TraceFileLines) {
    ASSERT_NE(sink("traced", source("src", 8, 4)), nullptr);
    testsupport::TempDir dir;
    const std::string name = (dir.path() / "run").string();
    ASSERT_EQ(QFlow_PipeRun(g_, 2, nullptr, name.c_str()), 0);
    ASSERT_EQ(QFlow_PipeWaitForComplete(g_, QFLOW_WAIT_FOREVER, nullptr, nullptr), 0);
    ASSERT_EQ(QFlow_PipeCleanup(g_), 0);
    std::ifstream in(name + ".aat");
    ASSERT_TRUE(in.good());
    std::string head;
    ASSERT_TRUE(std::getline(in, head));
    std::int64_t frequency = 0;
    QEngGetPerfFrequency(&frequency);
    EXPECT_EQ(head, std::to_string(frequency / 1000));
    const std::regex shape(R"(([^,]+),(\d+),(\d+))");
    std::vector<std::string> texts;
    std::vector<unsigned> values;
    std::string line;
    std::uint64_t last_us = 0;
    bool in_order = true;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        texts.push_back(m[1]);
        values.push_back(static_cast<unsigned>(std::stoul(m[3])));
        const std::uint64_t us = std::stoull(m[2]);
        if (us + 1000 < last_us) in_order = false;  // lines from several threads interleave
        last_us = std::max(last_us, us);
    }
    EXPECT_TRUE(in_order);
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts.front(), "Scheduler");
    EXPECT_EQ(values.front(), 1u);
    EXPECT_EQ(texts.back(), "Scheduler");
    EXPECT_EQ(values.back(), 0u);
    auto count = [&](const std::string& t, unsigned v) {
        int n = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) n += texts[i] == t && values[i] == v;
        return n;
    };
    // Split mode: the root with no ports stays with the first source.
    EXPECT_EQ(count("Trace0", 0), 1);
    EXPECT_EQ(count("Trace1", 0), 0);
    EXPECT_GE(count("<none>-root", 0), 2);  // assigned, then the end of a step
    EXPECT_GE(count("tsource-src", 1), 1);
    EXPECT_EQ(count("tsource-src", 1), count("tsource-src", 0) - 1);  // one more: assignment
    EXPECT_GE(count("tsink-traced", 1), 1);
    EXPECT_GE(count("tsource-src:0", 4), 1);  // the line total after each process step
    EXPECT_GE(count("tsource-src:0", 8), 1);
}

TEST_F(Scheduler, RunArgumentsResolveReferences) {
    QFParams params{};
    QFParams_Init(&params);
    ASSERT_EQ(QFParams_AddFixed(&params, "lines", "%n"), 0);
    QFlowNode* src = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "src", "tsource", &params, 0, &src, 0), 0);
    QFParams_Cleanup(&params);
    ASSERT_NE(sink("args", src), nullptr);
    int n = 5;
    const QEngWord argv[] = {w("n:i"), w(&n), 0, QENG_ARGV_END};
    ASSERT_EQ(QFExecute(g_, nullptr), 0);  // without arguments "%n" drops: 16 lines
    EXPECT_EQ(flowtest::sink_result("args")->sum.lines, 16u);
    ASSERT_EQ(QFlow_PipeCleanup(g_), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, argv, nullptr), 0);
    uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
    EXPECT_EQ(flowtest::sink_result("args")->sum.lines, 5u);
    EXPECT_TRUE(g_->run_args.entries.empty());
}

TEST_F(Scheduler, ExecuteCompletesOrReportsTheFailure) {
    ASSERT_NE(sink("exec", pass("p", source("src"))), nullptr);
    char* text = nullptr;
    EXPECT_EQ(QFExecute(g_, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(g_->run_state, 0);
    EXPECT_EQ(flowtest::sink_result("exec")->sum, flowtest::pattern_sum(64, 16, 0));

    ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
    QFlowNode* f = QFAddQEngine(g_, "f", "tfail", 0, w("at:s"), w("process"), 0, QENG_ARGV_END,
                                source("src"), 0, no_node);
    ASSERT_NE(sink("exec2", f), nullptr);
    EXPECT_EQ(QFExecute(g_, &text), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("f Processing failure"), std::string::npos) << text;
    qeng_internal_free(text);
    EXPECT_EQ(g_->run_state, 0);
}

TEST_F(Scheduler, AddQEngineBuildsParametersAndLinks) {
    QFlowNode* src = source("src");
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(QFParams_GetCount(&src->params), 2);
    EXPECT_STREQ(QFParams_Get(&src->params, 0)->name, "lines");
    EXPECT_STREQ(QFParams_Get(&src->params, 0)->value, "16");
    QFlowNode* p = pass("p", src);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->inputs.size(), 1u);
    EXPECT_EQ(p->inputs[0]->end->upstream, src->outputs[0]->end);
    EXPECT_EQ(p->inputs[0]->end->threshold, 1u);
    EXPECT_EQ(p->inputs[0]->end->thread_break, 0);
    // A name in use, a bad specifier, and a source that cannot link give null.
    EXPECT_EQ(QFAddQEngine(g_, "src", "tsource", 0, QENG_ARGV_END, no_node), nullptr);
    EXPECT_EQ(QFAddQEngine(g_, "x", "tsource", 0, w("nocolon"), 0, QENG_ARGV_END, no_node),
              nullptr);
    EXPECT_EQ(QFlow_DAGGetQEngInst(g_, "x"), nullptr);
    EXPECT_EQ(QFAddQEngine(g_, "y", "tpass", 0, QENG_ARGV_END, src, -1, no_node), nullptr);
    EXPECT_NE(QFlow_DAGGetQEngInst(g_, "y"), nullptr);  // the node stays
    EXPECT_EQ(QFAddQEngine(nullptr, "z", "tpass", 0, QENG_ARGV_END, no_node), nullptr);
}

TEST_F(Scheduler, ErrorTextIsHandedOverOnce) {
    char* text = reinterpret_cast<char*>(&lines_);
    ASSERT_EQ(QFlow_PipeGetErrorMsg(g_, &text), 0);
    EXPECT_EQ(text, nullptr);
    imgforge::flow::graph_add_error(*g_, "QE-09: first");
    imgforge::flow::graph_add_error(*g_, "QE-09: second");
    EXPECT_EQ(take_error(g_), "QE-09: first, QE-09: second");
    EXPECT_EQ(take_error(g_), "");
    EXPECT_EQ(QFlow_PipeGetErrorMsg(g_, nullptr), 1);
}

TEST_F(Scheduler, RegisteredEventsAreSignalled) {
    QEngEvent ev = nullptr;
    ASSERT_EQ(QEngInitEvent(&ev, 1, 0), 1);
    ASSERT_EQ(QFlow_PipeAddEvent(g_, ev), 0);
    ASSERT_NE(sink("sig", source("src")), nullptr);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, nullptr, nullptr), 0);  // nodes change state
    EXPECT_EQ(QEngWaitSingleEvent(ev, 0), 1);
    ASSERT_EQ(QFlow_PipeRemoveEvent(g_, ev), 0);
    EXPECT_EQ(QFlow_PipeRemoveEvent(g_, ev), 1);
    QEngResetEvent(ev);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
    EXPECT_EQ(QEngWaitSingleEvent(ev, 0), 2);
    EXPECT_EQ(QFlow_PipeAddEvent(g_, nullptr), 1);
    QEngFreeEvent(ev);
}

TEST_F(Scheduler, DeletingARunningGraphEndsItsRun) {
    const int before = thread_count();
    for (std::uint32_t mode : all_modes) {
        SCOPED_TRACE(mode);
        QFlowNode* s = sink("deleted", QFlow_DAGGetRootInst(g_));  // starves: runs on
        ASSERT_NE(s, nullptr);
        ASSERT_NE(sink("done", source("src")), nullptr);
        ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
        QFlow_Delete(g_);  // the run record and every thread go with the graph
        EXPECT_EQ(thread_count(), before);
        g_ = nullptr;
        ASSERT_EQ(QFlow_New(&g_), 0);
    }
}

TEST_F(Scheduler, WaitForInitSeesStateOne) {
    QFlowNode* src = source("src");
    QFlowNode* s = sink("init", QFlow_DAGGetRootInst(g_));  // waits for the graph's input
    ASSERT_TRUE(src && s);
    EXPECT_EQ(QFlow_PipeWaitForInit(g_, s, 0), 1);  // not running
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 0), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, 0, nullptr, nullptr), 0);
    EXPECT_EQ(QFlow_PipeWaitForInit(g_, s, 0), 0);  // taken into the run
    EXPECT_EQ(QFlow_PipeWaitForInit(g_, reinterpret_cast<QFlowNode*>(&lines_), 0), 1);
    uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);  // starves
    EXPECT_EQ(state_of(s), QFLOW_NODE_WAIT_INIT);  // still no header
    EXPECT_NE(state_of(src), QFLOW_NODE_WAIT_INIT);
    EXPECT_EQ(QFlow_PipeWaitForInit(g_, src, 0), 2);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

TEST_F(Scheduler, NodesAddedWhileRunningAreDistributed) {
    // A starving sink keeps the run going while a second chain is added.
    ASSERT_NE(sink("starved", QFlow_DAGGetRootInst(g_)), nullptr);
    for (std::uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        ASSERT_NE(sink("starved", QFlow_DAGGetRootInst(g_)), nullptr);
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, mode == 0 ? 0 : QFLOW_WAIT_FOREVER), 0);
        ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
        QFlowNode* late = nullptr;
        {
            // The chain is added whole, as a composite's init adds its nodes: a source
            // distributed before its link runs, finds its output unlinked and fails.
            imgforge::flow::Section whole(g_->structure_lock);
            late = sink("late", source("src"));
        }
        ASSERT_NE(late, nullptr);
        for (int k = 0; k < 10000 && state_of(late) != QFLOW_NODE_COMPLETE; ++k) {
            if (mode == 0) {
                uint32_t status = 0;
                ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0);
                QFlow_PipeResetWD(g_);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_EQ(state_of(late), QFLOW_NODE_COMPLETE);
        EXPECT_NE(worker_of(late), nullptr);
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        ASSERT_NO_FATAL_FAILURE(
            flowtest::expect_sink_sum("late", flowtest::pattern_sum(64, 16, 0)));
        flowtest::sink_clear();
    }
}

TEST_F(Scheduler, StartOutOfMemoryFailsCleanly) {
    ASSERT_NE(sink("oom", source("src")), nullptr);
    testsupport::TempDir dir;
    const std::string trace = (dir.path() / "oom").string();
    int n = 3;
    const QEngWord argv[] = {w("n:i"), w(&n), 0, w("t:s"), w("text"), 0, QENG_ARGV_END};
    const int threads = thread_count();
    for (std::uint32_t mode : {0u, 2u}) {
        bool started = false;
        for (long nth = 1; nth < 200 && !started; ++nth) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", allocation " + std::to_string(nth));
            imgforge::memory_testing::fail_allocation(nth);
            const int r = QFlow_PipeRun(g_, mode, argv, trace.c_str());
            imgforge::memory_testing::fail_allocation(0);
            if (r == 0) {
                started = true;
                EXPECT_EQ(g_->run_args.entries.size(), 2u);
                EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
            } else {
                EXPECT_EQ(g_->run_state, 0);
                EXPECT_EQ(g_->scheduler, nullptr);
                EXPECT_TRUE(g_->run_args.entries.empty());
                EXPECT_EQ(thread_count(), threads);
            }
        }
        EXPECT_TRUE(started);
    }
    // A text that cannot be copied stays for the next call.
    take_error(g_);  // a threaded start may have met the failing allocation in a step
    imgforge::flow::graph_add_error(*g_, "QE-09: kept");
    char* text = nullptr;
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QFlow_PipeGetErrorMsg(g_, &text), 1);
    imgforge::memory_testing::fail_allocation(0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(take_error(g_), "QE-09: kept");
}

namespace {

// "tgrow": adds a tpass child between its own ports under its node of the graph that runs
// it, as a parent composite; grow_hook runs first, inside the init step.
std::function<void()> grow_hook;

int grow_init(QEngArgv argv, QEngState** state) {
    flowtest::ParentOp op;
    if (const int begun = flowtest::parent_op_begin(argv, state, "tgrow", op); begun != 1) return begun;
    QFlow* g = op.graph;
    QFlowNode* node = op.node;
    if (grow_hook) grow_hook();
    QFlowNode* inner = nullptr;
    if (QFlow_DAGAddQEngEx(g, node, "inner", "tpass", nullptr, 0, 0, &inner, 0) != 0 ||
        QFlow_DAGAddLink(g, node, 0, inner, 0, 1, 0) != 0 ||
        QFlow_DAGAddLink(g, inner, 0, node, 0, 1, 0) != 0)
        return QEngSetError(*state, -1, "QE-10: tgrow: could not add its node");
    return QEBase_COMPOSITE(op.base, op.inputs, 1, g, node);
}

// Ends the process when dismiss() does not come within the time: a deadlocked test would
// otherwise hang the whole run.
class DeadlockGuard {
public:
    explicit DeadlockGuard(const char* what, std::chrono::seconds limit = std::chrono::seconds(30))
        : thread_([this, what, limit] {
              std::unique_lock<std::mutex> lk(mutex_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "deadlock: %s\n", what);
                  std::abort();
              }
          }) {}
    ~DeadlockGuard() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// An operation whose init adds nodes to the graph running it, while another thread makes a
// structural call on that node (a statistics read takes the structure lock, then the
// node's lock). With the node's lock held across the init and the structure lock taken
// inside it, the two threads would wait for each other for ever.
TEST_F(Scheduler, InitAddingNodesBesideAStructuralCallOnTheNode) {
    static const QEngFuncDesc desc = flowtest::detail::describe("tgrow", grow_init, nullptr, 1, 1);
    static const QEngFuncDesc* const list[] = {&desc, nullptr};
    QEngFuncDescHandle handle = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(list, &handle), 1);
    QFlowNode* grow = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "grow", "tgrow", nullptr, 0, &grow, 1, source("src", 24, 4), 0), 0);
    ASSERT_NE(sink("grown", grow), nullptr);
    for (std::uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        flowtest::sink_clear();
        std::atomic<int> phase{0};
        std::thread reader;
        grow_hook = [&] {
            reader = std::thread([&] {
                phase = 1;
                QFlowPerfStats stats{};
                EXPECT_EQ(QFlow_DAGGetQEngPerfStats(g_, grow, &stats), 0);
                phase = 2;
            });
            while (phase.load() == 0) std::this_thread::yield();
            // Time for the reader to be inside its call, waiting for a lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
        {
            DeadlockGuard guard("an init adding nodes beside a structural call");
            ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
            std::uint32_t status = 0;
            EXPECT_EQ(QFlow_PipeWaitFor(g_, 20000, &status), 0);
            EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;
            if (reader.joinable()) reader.join();
            EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        }
        grow_hook = nullptr;
        EXPECT_EQ(phase.load(), 2);
        EXPECT_EQ(QFlow_DAGGetQEngInstEx(g_, grow, "inner"), nullptr);  // ended with the run
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("grown", flowtest::pattern_sum(64, 24, 0)));
    }
    QEngUnregisterFuncDescList(handle);
}

// Every buffer a hand-off between threads in both directions: one-line chunks along a
// chain of six thread-broken links holding one buffer each, so that each worker sleeps and
// is woken around every chunk, by its producer and by its consumer. A wake-up lost between
// a worker's last look and its sleep would stall the run until the watchdog expires.
TEST_F(Scheduler, SleepingWorkersAreWokenForEveryHandOff) {
    QFlowNode* at = source("src", 32, 1);
    ASSERT_NE(at, nullptr);
    for (int k = 0; k < 5; ++k) {
        QFlowNode* n = nullptr;
        const std::string name = "pass" + std::to_string(k);
        ASSERT_EQ(QFlow_DAGAddQEng(g_, name.c_str(), "tpass", nullptr, 0, &n, 0), 0);
        ASSERT_EQ(QFlow_DAGAddLink(g_, at, 0, n, 0, 1, 1), 0);
        at = n;
    }
    QFlowNode* end = nullptr;
    flowtest::NodeParams p(flowtest::ParamList{{"name", "handoffs"}});
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "sink", "tsink", p.get(), 0, &end, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, at, 0, end, 0, 1, 1), 0);
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 5000), 0);
    g_->cheap_call_ns = 0;  // every node stays on its own worker
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        flowtest::sink_clear();
        const std::uint64_t handoffs = g_->handoffs.load();
        ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_SPLIT, nullptr, nullptr), 0);
        std::uint32_t status = 0;
        EXPECT_EQ(QFlow_PipeWaitFor(g_, 30000, &status), 0);
        EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_WATCHDOG), QFLOW_STATUS_COMPLETE)
            << status;
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        EXPECT_EQ(g_->handoffs.load() - handoffs, 6u * 32u);
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("handoffs", flowtest::pattern_sum(64, 32, 0)));
    }
}

// A mark raises a node's ready flag and then its worker's ready count, in one hold of the
// node's step lock. A step on another thread that took the flag inside that hold (the
// marking thread preempted there) lowered the count before the mark raised it: the fall
// was lost on a count of 0, which then stayed one high for good (the worker never slept,
// kicking the watchdog), and a node moved meanwhile left its old worker one low, asleep
// beside a ready node. Here the test holds the lock as a mark does; the step, of a sink
// whose init waits for its header and does not mark it again, must wait for the hold to
// end, and flag and count must agree after it.
TEST_F(Scheduler, StepTakesAMarkOnlyOnceItsCountIsRaised) {
    QFlowNode* src = source("src");
    QFlowNode* end = sink("counted", src);
    ASSERT_NE(end, nullptr);
    imgforge::flow::QFlowNodeSetState(end, QFLOW_NODE_WAIT_INIT);
    QFlowWorker worker;
    QEngEnterCriticalSection(end->step_lock);
    end->worker = &worker;
    end->ready.exchange(1);
    std::atomic<bool> stepped{false};
    std::thread stepper([&] {
        EXPECT_EQ(imgforge::flow::QFlowNodeStep(end), 0);
        stepped = true;
    });
    // Long enough for a step that does not wait to end.
    for (int k = 0; k < 200 && !stepped; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(stepped) << "the step took the flag inside the mark's hold";
    imgforge::flow::QFlowWorkerReadyChanged(&worker, 1);
    QEngLeaveCriticalSection(end->step_lock);
    stepper.join();
    EXPECT_EQ(end->ready.load(), 0);
    EXPECT_EQ(worker.ready_count.load(), 0);
    QEngEnterCriticalSection(end->step_lock);
    end->worker = nullptr;
    QEngLeaveCriticalSection(end->step_lock);
}

// Cheap stages move to the worker that feeds them while their own sleeps (every node
// counts as cheap here). The moved nodes must still see their input in order, across
// pauses that detach workers holding nodes of other workers, and a failure inside the
// moved chain must still fail the run with its message.
TEST_F(Scheduler, CheapStagesRunOnTheThreadThatFeedsThem) {
    struct Case {
        const char* name;
        bool fails;
    };
    for (const Case& c : {Case{"moved", false}, Case{"moved_fail", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        QFlowNode* at = source("src", 600, 1);
        ASSERT_NE(at, nullptr);
        for (int k = 0; k < 3; ++k) {
            QFlowNode* n = nullptr;
            const std::string name = "pass" + std::to_string(k);
            if (k == 1 && c.fails) {
                flowtest::NodeParams fp(flowtest::ParamList{{"at", "process"}, {"after", "300"}});
                ASSERT_EQ(QFlow_DAGAddQEng(g_, name.c_str(), "tfail", fp.get(), 0, &n, 0), 0);
            } else {
                ASSERT_EQ(QFlow_DAGAddQEng(g_, name.c_str(), "tpass", nullptr, 0, &n, 0), 0);
            }
            ASSERT_EQ(QFlow_DAGAddLink(g_, at, 0, n, 0, 2, 1), 0);
            at = n;
        }
        QFlowNode* end = nullptr;
        flowtest::NodeParams p(flowtest::ParamList{{"name", c.name}});
        ASSERT_EQ(QFlow_DAGAddQEng(g_, "sink", "tsink", p.get(), 0, &end, 0), 0);
        ASSERT_EQ(QFlow_DAGAddLink(g_, at, 0, end, 0, 2, 1), 0);
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 5000), 0);
        g_->cheap_call_ns = 1000000000;
        std::uint64_t crossed = 0;
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(run);
            flowtest::sink_clear();
            const std::uint64_t handoffs = g_->handoffs.load();
            ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_SPLIT, nullptr, nullptr), 0);
            if (run % 2 == 1) {
                for (int round = 0; round < 3; ++round) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ASSERT_EQ(QFlow_PipePause(g_), 0);
                    ASSERT_EQ(QFlow_PipeContinue(g_), 0);
                }
            }
            std::uint32_t status = 0;
            EXPECT_EQ(QFlow_PipeWaitFor(g_, 30000, &status), 0);
            const std::uint32_t want = c.fails ? QFLOW_STATUS_FAILED : QFLOW_STATUS_COMPLETE;
            EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED | QFLOW_STATUS_WATCHDOG),
                      want)
                << status;
            EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
            crossed += g_->handoffs.load() - handoffs;
            if (c.fails) {
                EXPECT_NE(take_error(g_).find("pass1 Processing failure"), std::string::npos);
            } else {
                ASSERT_NO_FATAL_FAILURE(
                    flowtest::expect_sink_sum(c.name, flowtest::pattern_sum(64, 600, 0)));
            }
        }
        // Moved nodes take buffers on the producer's thread: fewer than all 4 x 600 cross.
        if (!c.fails) {
            EXPECT_LT(crossed, 5u * 4u * 600u);
        }
    }
}
