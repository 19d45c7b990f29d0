// What node execution needs of the graph model beyond run.h.
#pragma once

#include <optional>

#include "flow/graph.h"

namespace imgforge::flow {

// The argument vector node n's operation is initialised with: its parameters converted by
// its descriptor, references resolved in the scope of its parent (the graph's run arguments
// at the top), then "input:h" with headers (a null-ended list, for a node with inputs), the
// graph ("qflow:v"), the node ("qflow_engine:v") and the graph's buffer manager
// ("qflow_bufmgr:v"). Null when a parameter does not convert. The node has its descriptor.
std::optional<ArgvBuild> node_init_args(QFlowNode* n, QEngHeaderStruct** headers);

// The part of it that needs no node: params converted by desc in scope, then "input:h"
// with headers where inputs is set.
std::optional<ArgvBuild> init_args(const QFParams* params, const QFlowArgStore* scope, const QEngFuncDesc* desc,
                                   bool inputs, QEngHeaderStruct** headers);

// Whether r, the result of a process call of n's operation st, is a failure; if so, its
// message (the operation's, or a general one) is added to the graph's text.
bool process_call_failed(QFlowNode* n, QEngState* st, int r);

// Adds the message of an end call of n's operation st that asked to be called again (the
// operation's, or a general one) to the graph's text.
void add_end_failure(QFlowNode* n, QEngState* st);

// Deletes node and its children as QFlow_DAGDeleteQEng does, whatever the run state (node
// end removes the children an operation made while the run is being cleaned up). The
// caller holds the graph's structure lock.
void graph_delete_node(QFlow& graph, QFlowNode* node);

// Detaches the wrapped buffer in flight of slot (of node) from the slot, so that its
// release no longer reaches the slot, and releases the slot's spare buffer; for a slot
// about to be freed or a node's end. The caller holds the node's lock.
void output_slot_let_go(QFlowNode* node, OutputSlot* slot);

}  // namespace imgforge::flow
