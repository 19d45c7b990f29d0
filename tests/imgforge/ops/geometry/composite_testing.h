// What the tests of the tiling, resolution and area-of-interest composites share: the
// operation started as node "op" of a test graph, and the nodes it added under that node
// read back as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../flow/autoformat_util.h"
#include "optest.h"
#include "qflow.h"

namespace comptest {

struct Built {
    int init = 0;
    std::string message;
    std::vector<std::string> nodes;  // "<input>: <operation> <name>=<value> ...", in order
    std::string output;              // the node feeding the operation's output
    std::vector<std::vector<std::string>> sources;  // per node, "<node>.<port>" of each input
};

template <class Slot>
std::string source_of(const Slot& in, const QFlowNode* parent) {
    const QFlowPortEnd* up = in && in->end != nullptr ? in->end->upstream : nullptr;
    if (up == nullptr) return "?";
    return (up->node == parent ? std::string("input") : std::string(up->node->operation)) + "." +
           std::to_string(up->port);
}

inline Built build_nested(const char* op, std::vector<QEngHeaderStruct*> headers, const optest::Args& args) {
    Built b;
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* node = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g, "op", op, nullptr, 0, &node, 0), 0);
    headers.push_back(nullptr);
    optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
    const optest::Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.insert(argv.end(), {reinterpret_cast<QEngWord>("qflow:v"), reinterpret_cast<QEngWord>(g), 0,
                             reinterpret_cast<QEngWord>("qflow_engine:v"), reinterpret_cast<QEngWord>(node), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    b.init = QEngCallInitByName(op, argv.data(), &st);
    if (st != nullptr && QEngGetErrorMsg(st) != nullptr) b.message = QEngGetErrorMsg(st);
    if (st != nullptr) QEngCallEnd(st);
    for (const QFlowNode* c : node->children) {
        b.nodes.push_back(aftest::describe(c, node));
        std::vector<std::string> s;
        for (const auto& in : c->inputs) s.push_back(source_of(in, node));
        b.sources.push_back(s);
    }
    if (!node->outputs.empty() && node->outputs[0]) b.output = source_of(node->outputs[0], node);
    QFlow_Delete(g);
    return b;
}

}  // namespace comptest
