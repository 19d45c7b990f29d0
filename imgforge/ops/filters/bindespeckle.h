// What the morphology graphs (bindespeckle, thin) share: the turn of a "klinear" input to
// grey and back around the chain, and a node adder that records the first failure in the
// graphs' own words. Their input is tested as bindilate and binerode test theirs
// (ops/tone/binmorph.h).
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/messages.h"
#include "io/front.h"
#include "ops/tone/binmorph.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge::filters::morphgraph {

// One node parameter: a text in double quotes, or a number.
inline bool quoted(io::Params& p, const char* name, const std::string& text) {
    const char* t = text.c_str();
    return QEBase_ParamsAddCharArray(&p.p, name, 1, &t) == 1;
}
inline bool number(io::Params& p, const char* name, int value) { return QFParams_Add(&p.p, name, "%d", value) == 0; }

// Adds the graph's nodes under the operation's node, each without a name and with node
// option 0 or autoformat; after the first failure, whose message it records, it adds
// nothing more and every call gives null.
class Builder {
public:
    Builder(QEngState* st, io::GraphUse& g) : st_(st), g_(g) {}

    // A node fed by its inputs in the call (port i from output 0 of input i; the
    // operation's node stands for its own input 0).
    QFlowNode* add(const char* op, const io::Params& p, bool autoformat, std::initializer_list<QFlowNode*> inputs) {
        if (failed_) return nullptr;
        QFlowNode* n = nullptr;
        const std::uint32_t options = autoformat ? QFLOW_OPT_AUTOFORMAT : 0;
        int r = 1;
        QFlowNode* const* in = inputs.begin();
        if (inputs.size() == 1) {
            r = QFlow_DAGAddQEngEx(g_.graph, g_.parent, nullptr, op, &p.p, options, 0, &n, 1, in[0], 0);
        } else if (inputs.size() == 2) {
            r = QFlow_DAGAddQEngEx(g_.graph, g_.parent, nullptr, op, &p.p, options, 0, &n, 2, in[0], 0, in[1], 0);
        }
        if (r != 0 || n == nullptr) return refuse(msg::inner_operation, "Error adding ", op);
        return n;
    }
    QFlowNode* add(const char* op, bool autoformat, std::initializer_list<QFlowNode*> inputs) {
        const io::Params none;
        return add(op, none, autoformat, inputs);
    }
    // The first node of a chain: added without inputs, then linked from source.
    QFlowNode* add_linked(const char* op, const io::Params& p, bool autoformat, QFlowNode* source) {
        if (failed_) return nullptr;
        QFlowNode* n = nullptr;
        if (QFlow_DAGAddQEngEx(g_.graph, g_.parent, nullptr, op, &p.p, autoformat ? QFLOW_OPT_AUTOFORMAT : 0, 0, &n, 0) !=
                0 ||
            n == nullptr)
            return refuse(msg::inner_operation, "Error adding ", op);
        if (QFlow_DAGAddLink(g_.graph, source, 0, n, 0, 1, 0) != 0)
            return refuse(msg::processing, "Error adding input link to ", op);
        return n;
    }
    // A parameter that could not be made.
    QFlowNode* refuse(msg m, const char* text, const char* op = "") {
        if (!failed_) fail(st_, m, -1, "%s%s", text, op);
        failed_ = true;
        return nullptr;
    }
    bool failed() const { return failed_; }

private:
    QEngState* st_;
    io::GraphUse& g_;
    bool failed_ = false;
};

// A "klinear" input is turned grey (white = 1) for the chain: the chain's source.
inline QFlowNode* grey_source(Builder& add, QFlowNode* s, bool klinear) {
    if (!klinear) return s;
    io::Params p;
    if (!quoted(p, "outspace", "gray")) return add.refuse(msg::inner_operation, "Error adding ", "cspace");
    return add.add_linked("cspace", p, true, s);
}

// The chain's result back in the input's photometry, 1 bit deep.
inline QFlowNode* klinear_result(Builder& add, QFlowNode* last, bool klinear) {
    if (!klinear || add.failed()) return last;
    io::Params p, c;
    if (!quoted(p, "outspace", "klinear") || !number(c, "to", 1))
        return add.refuse(msg::inner_operation, "Error adding ", "cspace");
    QFlowNode* k = add.add("cspace", p, true, {last});
    return add.add("convert", c, false, {k});
}

}  // namespace imgforge::filters::morphgraph
