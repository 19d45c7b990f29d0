// What node execution needs of the graph model beyond run.h.
#pragma once

#include "flow/graph.h"

namespace imgforge::flow {

// Deletes node and its children as QFlow_DAGDeleteQEng does, whatever the run state (node
// end removes the children an operation made while the run is being cleaned up). The
// caller holds the graph's structure lock.
void graph_delete_node(QFlow& graph, QFlowNode* node);

// Detaches the wrapped buffer in flight of slot (of node) from the slot, so that its
// release no longer reaches the slot, and releases the slot's spare buffer; for a slot
// about to be freed or a node's end. The caller holds the node's lock.
void output_slot_let_go(QFlowNode* node, OutputSlot* slot);

}  // namespace imgforge::flow
