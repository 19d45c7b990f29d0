// What the tests of the morphology graphs (bindespeckle, thin) share: the graph an
// operation builds into a test's own graph, read back node by node, and 1-bit pages.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "flow/graph.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_state.h"
#include "qflow.h"

namespace morphgraphs {

struct Built {
    int init = 0;
    std::string message;
    // "<operation>[*] <name>=<value> ... <- <sources>": * for autoformat; a source is "in"
    // (the operation's own input) or the number of an earlier node.
    std::vector<std::string> nodes;
    std::string output;  // what feeds the output: "in" or a node's number
    std::map<std::string, int> counts;  // nodes by operation
};

inline std::string source_name(const QFlowNode* up, const QFlowNode* parent, const std::vector<QFlowNode*>& order) {
    if (up == parent) return "in";
    for (std::size_t k = 0; k < order.size(); ++k)
        if (order[k] == up) return std::to_string(k);
    return "?";
}

// Starts operation op as node "op" of a test graph over header h and reads back what it
// added under that node.
inline Built build_nested(const char* op, QEngGenericHeader& h, const optest::Args& args) {
    Built b;
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* node = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g, "op", op, nullptr, 0, &node, 0), 0);
    QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
    optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0};
    const optest::Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.insert(argv.end(), {reinterpret_cast<QEngWord>("qflow:v"), reinterpret_cast<QEngWord>(g), 0,
                             reinterpret_cast<QEngWord>("qflow_engine:v"), reinterpret_cast<QEngWord>(node), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    b.init = QEngCallInitByName(op, argv.data(), &st);
    if (st != nullptr && QEngGetErrorMsg(st) != nullptr) b.message = QEngGetErrorMsg(st);
    const std::vector<QFlowNode*> order(node->children.begin(), node->children.end());
    for (const QFlowNode* c : order) {
        std::string t = c->operation + ((c->options & QFLOW_OPT_AUTOFORMAT) ? "*" : "");
        for (int i = 0; i < QFParams_GetCount(&c->params); ++i) {
            const QFParamPair* p = QFParams_Get(&c->params, i);
            t += std::string(" ") + p->name + "=" + (p->value ? p->value : "");
        }
        t += " <-";
        for (const auto& in : c->inputs)
            if (in != nullptr && in->end != nullptr && in->end->upstream != nullptr)
                t += " " + source_name(in->end->upstream->node, node, order);
        b.nodes.push_back(t);
        ++b.counts[c->operation];
    }
    const QFlowPortEnd* e = !node->outputs.empty() && node->outputs[0] ? node->outputs[0]->end : nullptr;
    if (e != nullptr && e->upstream != nullptr) b.output = source_name(e->upstream->node, node, order);
    if (st != nullptr) QEngCallEnd(st);
    QFlow_Delete(g);
    return b;
}

// The photometry code of a model case's name.
inline int photometry_code(const std::string& name) {
    if (name == "klinear") return QENG_COLOR_K_LINEAR;
    if (name == "sLum") return QENG_COLOR_SLUM;
    return QENG_COLOR_GRAY_LINEAR;
}

// A 1-bit raster, with a 1-bit mask part when asked.
inline QEngGenericHeader page(unsigned width, unsigned lines, int photometry, unsigned mask = 0) {
    QEngGenericHeader h = optest::raster(1, 1, width, lines);
    h.photometry = photometry;
    h.maskParts = mask;
    if (mask > 0) h.bitsPerSample[1] = 1;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

}  // namespace morphgraphs
