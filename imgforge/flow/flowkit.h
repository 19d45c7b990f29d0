// What the flow operations that run other operations share: an owned descriptor copy, and
// the record and clean-up of an operation that is a composite over a graph of its own (or
// nodes of an enclosing one).
#pragma once

#include <memory>

#include "core/opkit.h"
#include "io/front.h"
#include "qeng_desc.h"

namespace imgforge::flow {

struct FreeDesc {
    void operator()(QEngFuncDesc* d) const noexcept { QEngFreeFuncDesc(d); }
};
using DescPtr = std::unique_ptr<QEngFuncDesc, FreeDesc>;

struct GraphOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

// The finish hook of a GraphOp: an own graph is ended and deleted; a message it left
// becomes the operation's and the end returns -1 once, so the caller reads it and ends
// again.
inline int close_graph_op(QEBase* b) {
    return io::close_graph(&b->state, opkit::op_of<GraphOp>(b).graph) == 1 ? 1 : -1;
}

}  // namespace imgforge::flow
