// The graph model: naming, link shapes, port counts, edits refused while running, bad
// handles, and nothing left after a graph is emptied and freed.
#include <gtest/gtest.h>

#include <thread>

#include "core/lock.h"
#include "flow/graph.h"

namespace {

int test_init(QEngArgv, QEngState**) { return -1; }

class FlowGraph : public ::testing::Test {
protected:
    void SetUp() override {
        imgforge::lock_sections_create();
        desc_.name = "scale";
        desc_.initFunc = test_init;
        desc_.argSpecs = specs_;
        ASSERT_EQ(QEngRegisterFuncDesc(&desc_, &handle_), 1);
        ASSERT_EQ(QFlow_New(&g_), 0);
    }
    void TearDown() override {
        QFlow_Delete(g_);
        QEngUnregisterFuncDesc(handle_);
        imgforge::lock_sections_destroy();
    }
    QFlowNode* add(const char* name, QFlowNode* parent = nullptr) {
        QFlowNode* n = nullptr;
        EXPECT_EQ(QFlow_DAGAddQEngEx(g_, parent, name, "scale", nullptr, 0, 0, &n, 0), 0);
        return n;
    }
    int inputs(QFlowNode* n) { return static_cast<int>((n ? n : g_->root)->inputs.size()); }
    int outputs(QFlowNode* n) { return static_cast<int>((n ? n : g_->root)->outputs.size()); }

    const char* specs_[2] = {"n:i", nullptr};
    QEngFuncDesc desc_{};
    QEngFuncDescHandle handle_ = 0;
    QFlow* g_ = nullptr;
};

}  // namespace

TEST_F(FlowGraph, NamesAmongSiblings) {
    EXPECT_EQ(g_->root, nullptr);
    QFlowNode* a = add(nullptr);
    QFlowNode* b = add(nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, "scale1");  // the root took serial 0
    EXPECT_EQ(b->name, "scale2");
    ASSERT_NE(g_->root, nullptr);
    // A generated name skips one a user took.
    QFlowNode* u = add("scale4");
    ASSERT_TRUE(u);
    QFlowNode* c = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, nullptr, "scale", nullptr, 0, &c, 0), 0);
    EXPECT_EQ(c->name, "scale5");
    // Same name under the root is refused, under another parent accepted.
    QFlowNode* dup = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g_, "scale1", "scale", nullptr, 0, &dup, 0), 1);
    EXPECT_EQ(dup, nullptr);
    EXPECT_NE(add("scale1", a), nullptr);
    EXPECT_EQ(QFlow_DAGGetQEngInst(g_, "scale1"), a);
    EXPECT_EQ(QFlow_DAGGetQEngInstEx(g_, a, "scale1")->parent, a);
    EXPECT_EQ(QFlow_DAGGetQEngInst(g_, ""), nullptr);
    EXPECT_EQ(QFlow_DAGRename(g_, b, "scale1"), 1);
    EXPECT_EQ(QFlow_DAGRename(g_, b, "scale2"), 0);
    EXPECT_EQ(QFlow_DAGRename(g_, b, "other"), 0);
    EXPECT_EQ(QFlow_DAGGetQEngInst(g_, "other"), b);
    EXPECT_EQ(QFlow_DAGAddQEng(g_, "x", "", nullptr, 0, nullptr, 0), 1);
    // An operation without a descriptor is added with a message.
    EXPECT_EQ(QFlow_DAGAddQEng(g_, "y", "nosuchop", nullptr, 0, nullptr, 0), 0);
    EXPECT_NE(g_->error_text.find("QE-10: Unable to find and read QEngFuncDesc for 'nosuchop'."),
              std::string::npos);
}

// A coded graph message is joined and cut at 1023 bytes as its inline form was, the
// prefix counted.
TEST_F(FlowGraph, CodedErrorsMatchTheInlineText) {
    using imgforge::flow::graph_add_error;
    const std::string longer(1500, 'y');
    graph_add_error(*g_, "QE-09: %s", longer.c_str());
    const std::string inline_text = g_->error_text;
    g_->error_text.clear();
    graph_add_error(*g_, imgforge::msg::processing, "%s", longer.c_str());
    EXPECT_EQ(g_->error_text, inline_text);
    EXPECT_EQ(g_->error_text.size(), 1023u);
    g_->error_text.clear();
    graph_add_error(*g_, imgforge::msg::inner_operation, "first %d", 1);
    graph_add_error(*g_, "QE-09: second");
    EXPECT_EQ(g_->error_text, "QE-10: first 1, QE-09: second");
}

TEST_F(FlowGraph, LinkShapesAndPortCounts) {
    QFlowNode* a = add("a");
    QFlowNode* b = add("b");
    QFlowNode* inner = add("inner", a);
    QFlowNode* other = add("other", b);
    // Graph input 0 -> a -> b -> graph output 0.
    EXPECT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, a, 0, 1, 0), 0);
    EXPECT_EQ(QFlow_DAGAddLink(g_, a, 0, b, 0, 1, 0), 0);
    EXPECT_EQ(QFlow_DAGAddLink(g_, b, 0, nullptr, 0, 1, 0), 0);
    // A second source into a linked input is refused and changes nothing.
    EXPECT_EQ(QFlow_DAGAddLink(g_, nullptr, 1, b, 0, 1, 0), 1);
    EXPECT_EQ(inputs(nullptr), 1);
    // Fan-out from one output is allowed.
    EXPECT_EQ(QFlow_DAGAddLink(g_, a, 0, nullptr, 1, 1, 0), 0);
    EXPECT_EQ(a->outputs[0]->end->peers.size(), 2u);
    // Parent's inner side to child and child to parent's output; not across parents.
    EXPECT_EQ(QFlow_DAGAddLink(g_, a, 0, inner, 0, 1, 0), 0);
    EXPECT_EQ(QFlow_DAGAddLink(g_, inner, 0, a, 0, 1, 0), 0);
    EXPECT_EQ(QFlow_DAGAddLink(g_, inner, 0, other, 0, 1, 0), 1);
    EXPECT_EQ(QFlow_DAGAddLink(g_, a, 0, other, 0, 1, 0), 1);
    // The root's input 3 to its output 3 is a pass-through of the graph.
    EXPECT_EQ(QFlow_DAGAddLink(g_, nullptr, 3, nullptr, 3, 1, 0), 0);
    EXPECT_EQ(inputs(nullptr), 4);
    EXPECT_EQ(outputs(nullptr), 4);
    EXPECT_EQ(QFlow_DAGAddLink(g_, a, -1, b, 1, 1, 0), 1);
    // Deleting the only link of graph input 3 shrinks the input count.
    EXPECT_EQ(QFlow_DAGDeleteLink(g_, nullptr, 3, 1), 0);
    EXPECT_EQ(inputs(nullptr), 1);
    EXPECT_EQ(outputs(nullptr), 2);
    EXPECT_EQ(QFlow_DAGDeleteLink(g_, nullptr, 3, 1), 1);
    // Port names.
    EXPECT_EQ(QFlow_DAGSetOutputName(g_, nullptr, 0, "main"), 0);
    EXPECT_EQ(QFlow_DAGSetOutputName(g_, nullptr, 1, "main"), 1);
    EXPECT_EQ(QFlow_DAGSetOutputName(g_, nullptr, 1, "copy"), 0);
    EXPECT_EQ(QFlow_DAGSetOutputName(g_, nullptr, 9, "none"), 1);
    int port = -1;
    EXPECT_EQ(QFlow_DAGFindOutput(g_, nullptr, &port, "copy"), 0);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(QFlow_DAGFindInput(g_, nullptr, &port, "copy"), 1);
    // Deleting a node takes its links and the ends left unconnected.
    EXPECT_EQ(QFlow_DAGDeleteQEng(g_, b), 0);
    EXPECT_EQ(outputs(nullptr), 2);  // output 0 lost its source but output 1 still has a
    EXPECT_EQ(g_->root->outputs[0], nullptr);
    EXPECT_EQ(QFlow_DAGGetQEngInst(g_, "b"), nullptr);
}

TEST_F(FlowGraph, PairsLinkInputs) {
    QFlowNode* a = add("a");
    QFlowNode* n = nullptr;
    int foreign = 0;
    EXPECT_EQ(QFlow_DAGAddQEng(g_, "n", "scale", nullptr, 0, &n, 2, a, 0,
                               reinterpret_cast<QFlowNode*>(&foreign), 0), 1);
    ASSERT_NE(n, nullptr);  // the node stays
    EXPECT_EQ(inputs(n), 1);
    EXPECT_EQ(n->inputs[0]->end->upstream, a->outputs[0]->end);
}

TEST_F(FlowGraph, EditsRefusedWhileRunning) {
    QFlowNode* a = add("a");
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, a, 0, 1, 0), 0);
    g_->run_state = 1;  // as run control leaves it during a run
    EXPECT_EQ(QFlow_DAGDeleteQEng(g_, a), 1);
    EXPECT_EQ(QFlow_DAGDeleteLink(g_, a, 0, 1), 1);
    EXPECT_EQ(QFlow_DAGEmpty(g_), 1);
    EXPECT_EQ(QFlow_DAGGetQEngInst(g_, "a"), a);
    EXPECT_NE(add("b"), nullptr);  // additions are not refused
    g_->run_state = 0;
    EXPECT_EQ(QFlow_DAGEmpty(g_), 0);
    EXPECT_EQ(g_->root, nullptr);
    EXPECT_TRUE(g_->nodes.empty());
    EXPECT_TRUE(g_->ends.empty());
    EXPECT_NE(QFlow_DAGGetRootInst(g_), nullptr);
}

TEST_F(FlowGraph, BadHandlesFailWithoutEffect) {
    QFlowNode* a = add("a");
    QFlow* other = nullptr;
    ASSERT_EQ(QFlow_New(&other), 0);
    QFlowNode* b = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(other, "b", "scale", nullptr, 0, &b, 0), 0);
    // A node of another graph.
    EXPECT_EQ(QFlow_DAGAddLink(g_, a, 0, b, 0, 1, 0), 1);
    EXPECT_EQ(QFlow_DAGDeleteQEng(g_, b), 1);
    EXPECT_EQ(QFlow_DAGRename(g_, b, "x"), 1);
    EXPECT_EQ(QFlow_DAGAddQEngEx(g_, b, "c", "scale", nullptr, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(b->name, "b");
    // A deleted node and a deleted graph.
    ASSERT_EQ(QFlow_DAGDeleteQEng(g_, a), 0);
    intptr_t v = 0;
    EXPECT_EQ(QFlow_DAGGetClientData(g_, a, &v), 1);
    QFlow_Delete(other);
    EXPECT_EQ(QFlow_DAGGetRootInst(other), nullptr);
    EXPECT_EQ(QFlow_DAGEmpty(other), 1);
    QFlow_Delete(other);  // stale: ignored
    int junk[64] = {};
    EXPECT_EQ(QFlow_DAGEmpty(reinterpret_cast<QFlow*>(junk)), 1);
    EXPECT_EQ(QFlow_DAGEmpty(nullptr), 1);
}

// A thread remembers the graphs it found alive; a deletion on another thread must still
// make its next call refuse the handle instead of reading the freed graph.
TEST_F(FlowGraph, HandleDeletedOnAnotherThreadIsRefused) {
    QFlow* other = nullptr;
    ASSERT_EQ(QFlow_New(&other), 0);
    ASSERT_NE(QFlow_DAGGetRootInst(other), nullptr);
    ASSERT_NE(QFlow_DAGGetRootInst(g_), nullptr);
    std::thread([other] { QFlow_Delete(other); }).join();
    EXPECT_EQ(QFlow_DAGGetRootInst(other), nullptr);
    EXPECT_EQ(QFlow_DAGEmpty(other), 1);
    EXPECT_NE(QFlow_DAGGetRootInst(g_), nullptr) << "a live graph stays accepted";
}

TEST_F(FlowGraph, ParamsInfoAndDescription) {
    QFParams p;
    QFParams_Init(&p);
    QFParams_AddFixed(&p, "n", "%count");
    QFlowNode* a = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "a", "scale", &p, 42, &a, 0), 0);
    QFParams_Cleanup(&p);  // the node keeps its own copy
    QFlowNodeInfo info{};
    ASSERT_EQ(QFlow_DAGGetQEngInfo(g_, a, &info), 0);
    EXPECT_STREQ(info.name, "a");
    EXPECT_STREQ(info.operation, "scale");
    EXPECT_STREQ(QFParams_Get(info.params, 0)->value, "%count");
    intptr_t v = 0;
    ASSERT_EQ(QFlow_DAGGetClientData(g_, a, &v), 0);
    EXPECT_EQ(v, 42);
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, a, 0, 1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, a, 0, nullptr, 0, 1, 0), 0);
    QEngFuncDesc* d = QEngAllocFuncDesc();
    ASSERT_EQ(QFlow_DAGGetFuncDesc(g_, d), 0);
    ASSERT_NE(d->argSpecs, nullptr);
    EXPECT_STREQ(d->argSpecs[0], "count:i");
    EXPECT_EQ(d->argSpecs[1], nullptr);
    EXPECT_EQ(d->numInputs, 1);
    EXPECT_EQ(d->numOutputs, 1);
    QEngFreeFuncDesc(d);
    ASSERT_EQ(QFlow_DAGSetParams(g_, a, nullptr), 0);
    EXPECT_EQ(QFParams_GetCount(&a->params), 0);
}

// A record read from the table holds its lists in one block: describing the graph over
// it replaces the argument list without freeing inside that block (the address checker
// judges), and the rest of what was read stays.
TEST_F(FlowGraph, DescribesOverARecordReadFromTheTable) {
    QFlowNode* a = add("a");
    QFParams p;
    QFParams_Init(&p);
    QFParams_AddFixed(&p, "n", "%count");
    ASSERT_EQ(QFlow_DAGSetParams(g_, a, &p), 0);
    QFParams_Cleanup(&p);
    QEngFuncDesc* d = QEngAllocFuncDesc();
    ASSERT_EQ(QEngFindAndReadFuncDesc("scale", d), 1);
    ASSERT_EQ(QFlow_DAGGetFuncDesc(g_, d), 0);
    ASSERT_NE(d->argSpecs, nullptr);
    EXPECT_STREQ(d->argSpecs[0], "count:i");
    EXPECT_EQ(d->argSpecs[1], nullptr);
    EXPECT_STREQ(d->name, "scale");
    QEngFreeFuncDesc(d);
}

TEST_F(FlowGraph, QueuedBuffersGoWithTheGraph) {
    // Buffers still queued at an end when the graph is freed are released (LeakSanitizer).
    QFlowNode* a = add("a");
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, a, 0, 1, 0), 0);
    QFBuf* b = nullptr;
    ASSERT_EQ(QFBufMgr_Alloc(g_->buffers, 100, 16, &b), 0);
    ASSERT_EQ(QFList_AddTail(&a->inputs[0]->end->queue, b), 0);
}

// A graph whose two sides differ describes each from its own side: two inputs, one output.
TEST_F(FlowGraph, DescriptorCountsEachSideOnItsOwn) {
    QFlowNode* a = add("a");
    QFlowNode* b = add("b");
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, a, 0, 1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 1, b, 0, 1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, a, 0, nullptr, 0, 1, 0), 0);
    ASSERT_EQ(inputs(nullptr), 2);
    ASSERT_EQ(outputs(nullptr), 1);
    QEngFuncDesc* d = QEngAllocFuncDesc();
    ASSERT_EQ(QFlow_DAGGetFuncDesc(g_, d), 0);
    EXPECT_EQ(d->numInputs, 2);
    EXPECT_EQ(d->numOutputs, 1);
    QEngFreeFuncDesc(d);
}
