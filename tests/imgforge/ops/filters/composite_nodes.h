// What the tests of the family's composites (smartfilter, unsharpmask) share: the nodes an
// operation adds under a node of the test's own graph ("qflow:v", "qflow_engine:v"), read
// back as text rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/graph.h"
#include "optest.h"
#include "qflow.h"

namespace compositenodes {

struct Nodes {
    int init = 0;
    std::string message;
    // "op name=value ..." per node, in the order added.
    std::vector<std::string> rows;
    // Per node, where each input comes from: "in" (the caller's node) or "#k" (node k).
    std::vector<std::vector<std::string>> sources;
    // Where the caller's node's output 0 comes from, as above.
    std::string output;
};

inline Nodes nodes_of(const char* op, const optest::Args& args, QEngHeaderStruct* in, unsigned inputs = 1) {
    Nodes n;
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* outer = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g, "outer", op, nullptr, 0, &outer, 0), 0);
    std::vector<QEngHeaderStruct*> headers(inputs, in);
    headers.push_back(nullptr);
    optest::Words argv = args.words();
    for (QEngWord w : {QEngWord(reinterpret_cast<QEngWord>("qflow:v")), QEngWord(reinterpret_cast<QEngWord>(g)),
                       QEngWord(0), QEngWord(reinterpret_cast<QEngWord>("qflow_engine:v")),
                       QEngWord(reinterpret_cast<QEngWord>(outer)), QEngWord(0),
                       QEngWord(reinterpret_cast<QEngWord>("input:h")),
                       QEngWord(reinterpret_cast<QEngWord>(headers.data())), QEngWord(0), QEngWord(QENG_ARGV_END)})
        argv.push_back(w);
    QEngState* st = nullptr;
    n.init = QEngCallInitByName(op, argv.data(), &st);
    if (st != nullptr && QEngGetErrorMsg(st) != nullptr) n.message = QEngGetErrorMsg(st);
    auto name_of = [&](const QFlowNode* src) -> std::string {
        if (src == outer) return "in";
        for (std::size_t k = 0; k < outer->children.size(); ++k)
            if (outer->children[k] == src) return "#" + std::to_string(k);
        return "?";
    };
    for (QFlowNode* c : outer->children) {
        std::string row = c->operation;
        for (int k = 0; k < QFParams_GetCount(&c->params); ++k) {
            const QFParamPair* p = QFParams_Get(&c->params, k);
            row += std::string(" ") + p->name + "=" + p->value;
        }
        n.rows.push_back(row);
        std::vector<std::string> from;
        for (const auto& slot : c->inputs)
            from.push_back(slot && slot->end && slot->end->upstream ? name_of(slot->end->upstream->node) : "-");
        n.sources.push_back(from);
    }
    if (!outer->outputs.empty() && outer->outputs[0] && outer->outputs[0]->end && outer->outputs[0]->end->upstream)
        n.output = name_of(outer->outputs[0]->end->upstream->node);
    if (st != nullptr) QEngCallEnd(st);
    QFlow_Delete(g);
    return n;
}

}  // namespace compositenodes
