// What the render family's composites over named operations (shadow, softedge, sheenprint)
// share: their record, node parameters whose texts reach their node whole, adding a node
// under the operation's place in the graph, and the last link with the composite shape.
//
// A text value goes through QEBase_ParamsAddCharArray, quoted and escaped: pasted between
// quotes by hand, a name holding a blank, a quote or a % would split into further
// arguments of the node.
#pragma once

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "core/opkit.h"
#include "io/front.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge::render::composite {

struct CompositeOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

// A node's parameters, in the order added; a failed addition leaves ok() false.
class NodeParams {
public:
    // A text, quoted and escaped.
    NodeParams& text(const char* name, const char* value) { return texts(name, 1, &value); }
    // Texts, each quoted and escaped, one entry per text.
    NodeParams& texts(const char* name, int count, const char* const* values) {
        ok_ = ok_ && QEBase_ParamsAddCharArray(&p_.p, name, count, values) == 1;
        return *this;
    }
    // A value that is a keyword or a number of ours, as it stands; a flag has "".
    NodeParams& word(const char* name, const char* value) {
        ok_ = ok_ && QFParams_AddFixed(&p_.p, name, value) == 0;
        return *this;
    }
    NodeParams& flag(const char* name) { return word(name, ""); }
    NodeParams& ints(const char* name, std::initializer_list<int> values) {
        ok_ = ok_ && QEBase_ParamsAddIntArray(&p_.p, name, int(values.size()), values.begin()) == 1;
        return *this;
    }
    // Numbers only: the format never takes a caller's text.
    NodeParams& format(const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        char value[256];
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(value, sizeof value, fmt, args);
        va_end(args);
        return n >= 0 && std::size_t(n) < sizeof value ? word(name, value) : fail();
    }
    bool ok() const { return ok_; }
    const QFParams* get() const { return &p_.p; }

private:
    NodeParams& fail() {
        ok_ = false;
        return *this;
    }
    io::Params p_;
    bool ok_ = true;
};

// Where a node's input comes from: an output port of a node, or (node null) an input port
// of the operation itself.
struct From {
    QFlowNode* node = nullptr;
    int port = 0;
};

// Adds op under the graph's parent, autoformat off, fed by inputs (at most two) in order.
// Null when the parameters failed or the node could not be added and linked.
inline QFlowNode* add(io::GraphUse& g, const char* op, const NodeParams& p, std::initializer_list<From> inputs) {
    if (!p.ok() || inputs.size() > 2) return nullptr;
    QFlowNode* n = nullptr;
    const From* in = inputs.begin();
    auto src = [&](std::size_t k) { return in[k].node != nullptr ? in[k].node : g.parent; };
    int r = 1;
    switch (inputs.size()) {
    case 0: r = QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, op, p.get(), 0, 0, &n, 0); break;
    case 1: r = QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, op, p.get(), 0, 0, &n, 1, src(0), in[0].port); break;
    default:
        r = QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, op, p.get(), 0, 0, &n, 2, src(0), in[0].port, src(1),
                               in[1].port);
        break;
    }
    return r == 0 ? n : nullptr;
}

// Links output 0 of last to the operation's output 0 (refused with link_text under
// msg::processing when it cannot be), then makes the state a composite over the graph.
inline int finish(QEBase* b, io::GraphUse& g, QFlowNode* last, QEngHeaderStruct** inputs, unsigned input_count,
                  const char* link_text) {
    if (QFlow_DAGAddLink(g.graph, last, 0, g.parent, 0, 1, 0) != 0)
        return opkit::refuse(&b->state, msg::processing, link_text);
    return QEBase_COMPOSITE(b, inputs, input_count, g.graph, g.parent);
}

// The destroy hook of shadow and softedge, installed over the kit's by their set-up. An own
// graph is cleaned up and deleted; a text a node left in it is recorded and the end gives
// -1, the engine's "read the message and end again" (a graph ending its nodes, the chain
// runner): the graph is closed by then, so the next call frees the record and the state.
// A text recorded by an end that frees the state would be freed with nobody to read it.
inline int destroy_reporting(QEBase* base) {
    if (io::close_graph(&base->state, opkit::op_of<CompositeOp>(base).graph) != 1) return -1;
    return opkit::destroy_record<CompositeOp>(base);
}

// The integer part of v, as a cast to int takes it; false when it has none within int.
inline bool to_int(double v, int& out) {
    if (!std::isfinite(v) || v <= double(INT_MIN) - 1.0 || v >= double(INT_MAX) + 1.0) return false;
    out = int(v);
    return true;
}

// The headers of an "input:h" list, counted.
inline unsigned count_inputs(int has_input, void* list) {
    unsigned n = 0;
    if (has_input && list != nullptr)
        for (auto* const* h = static_cast<QEngHeaderStruct* const*>(list); *h != nullptr; ++h) ++n;
    return n;
}

// For tests: the graph a shadow, softedge or sheenprint state made for itself, or null
// (another operation's state, or one building in a caller's graph).
inline QFlow* own_graph_of(QEngState* state) {
    if (state == nullptr || state->name == nullptr) return nullptr;
    const std::string_view name = state->name;
    if (name != "shadow" && name != "softedge" && name != "sheenprint") return nullptr;
    const io::GraphUse& g = opkit::op_of<CompositeOp>(reinterpret_cast<QEBase*>(state)).graph;
    return g.own ? g.graph : nullptr;
}

}  // namespace imgforge::render::composite
