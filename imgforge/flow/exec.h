// What node execution needs of the graph model beyond run.h.
#pragma once

#include "flow/graph.h"

namespace imgforge::flow {

// Deletes node and its children as QFlow_DAGDeleteQEng does, whatever the run state (node
// end removes the children an operation made while the run is being cleaned up). The
// caller holds the graph's structure lock.
void graph_delete_node(QFlow& graph, QFlowNode* node);

}  // namespace imgforge::flow
