// What the graph tests share above the test operations: the run modes, the graph's error
// text, node parameters, adding a node, and a fixture owning one graph.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "flow/graph.h"
#include "qeng_lock.h"
#include "qeng_memory.h"
#include "qflow.h"
#include "testops.h"

namespace flowtest {

inline constexpr std::uint32_t all_modes[] = {QFLOW_RUN_INLINE, QFLOW_RUN_ONE_WORKER, 2u,
                                              QFLOW_RUN_SPLIT};

inline std::string mode_name(std::uint32_t mode) {
    return mode == QFLOW_RUN_SPLIT ? "split" : "mode " + std::to_string(mode);
}

// The graph's error text ("" when there is none or it cannot be read); the call's result
// goes to `result` when given, for the tests that check it.
inline std::string error_text(QFlow* g, int* result = nullptr) {
    char* t = nullptr;
    const int r = QFlow_PipeGetErrorMsg(g, &t);
    if (result != nullptr) *result = r;
    std::string s = r == 0 && t != nullptr ? t : "";
    qeng_internal_free(t);
    return s;
}

// A node's state, read under its step lock as a worker would.
inline int node_state(QFlowNode* n) {
    QEngEnterCriticalSection(n->step_lock);
    const int s = n->state;
    QEngLeaveCriticalSection(n->step_lock);
    return s;
}

using ParamList = std::vector<std::pair<const char*, std::string>>;

// Fixed node parameters, cleaned up with the object.
class NodeParams {
public:
    explicit NodeParams(const ParamList& params) {
        QFParams_Init(&p_);
        for (const auto& [k, v] : params) EXPECT_EQ(QFParams_AddFixed(&p_, k, v.c_str()), 0) << k;
    }
    ~NodeParams() { QFParams_Cleanup(&p_); }
    NodeParams(const NodeParams&) = delete;
    NodeParams& operator=(const NodeParams&) = delete;
    QFParams* get() { return &p_; }

private:
    QFParams p_{};
};

// A top-level node; with `from_port` >= 0 fed by output `from_port` of `from` (null: the
// graph's own input of that number).
inline QFlowNode* add_node(QFlow* g, const char* name, const char* op, const ParamList& params,
                           QFlowNode* from = nullptr, int from_port = -1) {
    NodeParams p(params);
    QFlowNode* n = nullptr;
    if (from_port < 0)
        EXPECT_EQ(QFlow_DAGAddQEng(g, name, op, p.get(), 0, &n, 0), 0) << name;
    else
        EXPECT_EQ(QFlow_DAGAddQEng(g, name, op, p.get(), 0, &n, 1, from, from_port), 0) << name;
    return n;
}

// FlowOpsTest with a new, empty graph in g_, deleted after the test.
class FlowGraphTest : public FlowOpsTest {
protected:
    void SetUp() override {
        FlowOpsTest::SetUp();
        ASSERT_EQ(QFlow_New(&g_), 0);
    }
    void TearDown() override {
        delete_graph();
        FlowOpsTest::TearDown();
    }
    void delete_graph() {
        QFlow_Delete(g_);
        g_ = nullptr;
    }

    QFlow* g_ = nullptr;
};

}  // namespace flowtest
