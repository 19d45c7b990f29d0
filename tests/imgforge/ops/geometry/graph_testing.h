// What the composite geometry tests share: an operation run as a node of a caller's graph
// (the graph tests' pattern source, the node, their hashing sink) in each run mode, judged
// against the same operation run alone over the same pattern.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../flow/flowtest_util.h"
#include "../../flow/testops.h"
#include "optest.h"
#include "qflow.h"

namespace graphtest {

// Runs a built graph to its end in the given mode, expects it complete, cleaned up without
// a message, and deletes it.
inline void run_and_delete(QFlow* g, std::uint32_t mode) {
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g, 20000), 0);
    ASSERT_EQ(QFlow_PipeRun(g, mode, nullptr, nullptr), 0) << flowtest::error_text(g);
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
    EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE)
        << flowtest::error_text(g);
    EXPECT_EQ(QFlow_PipeCleanup(g), 0);
    EXPECT_EQ(flowtest::error_text(g), "");
    QFlow_Delete(g);
}

// tsource (W x H, seed 5) -> op with params -> tsink, in every run mode: the sink sees the
// bytes and width the operation gives alone. The graph tests' operations must be registered.
inline void expect_same_in_a_graph(const char* op, const optest::Args& alone_args, const flowtest::ParamList& params,
                                   int W, int H) {
    using namespace optest;
    const Bytes pattern = flowtest::pattern_rows(W, 0, H, 5);
    QEngHeaderStruct* header = flowtest::detail::make_raster(W, H);
    ASSERT_NE(header, nullptr);
    const Outcome alone = run(Op(op, alone_args), Input{header, pattern}, 4);
    header->free(header);
    ASSERT_TRUE(alone.ok()) << alone.message;
    flowtest::Sum want;
    const std::size_t line = line_bytes(alone.header());
    for (std::size_t at = 0; at < alone.rows().size(); at += line) want.add(&alone.rows()[at], line, 1);
    for (std::uint32_t mode : flowtest::all_modes) {
        SCOPED_TRACE(flowtest::mode_name(mode));
        flowtest::sink_clear();
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFlowNode *src = nullptr, *mid = nullptr, *sink = nullptr;
        flowtest::NodeParams sp(
            flowtest::ParamList{{"width", std::to_string(W)}, {"lines", std::to_string(H)}, {"seed", "5"}});
        ASSERT_EQ(QFlow_DAGAddQEng(g, "src", "tsource", sp.get(), 0, &src, 0), 0);
        flowtest::NodeParams np(params);
        ASSERT_EQ(QFlow_DAGAddQEng(g, "node", op, np.get(), 0, &mid, 1, src, 0), 0);
        flowtest::NodeParams kp(flowtest::ParamList{{"name", "composite"}});
        ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "tsink", kp.get(), 0, &sink, 1, mid, 0), 0);
        ASSERT_NO_FATAL_FAILURE(run_and_delete(g, mode));
        const auto got = flowtest::sink_result("composite");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->sum, want);
        EXPECT_EQ(got->width, alone.header().dims[0]);
    }
}

}  // namespace graphtest
