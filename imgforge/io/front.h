// What the composite front operations share (the smart reader, the reader front ends and
// colour identification): the graph they build in, and their arguments bound generically
// by specifier and written back as node parameters.
//
// Graph use: the graph given by "qflow:v" when not null, else one of the operation's own,
// which close_graph cleans up and deletes. Nodes go under the parent node ("qflow_engine:v",
// none: the root), so inside an enclosing graph they become children of the operation's
// own node and that graph runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_types.h"
#include "qflow.h"

namespace imgforge::io {

struct GraphUse {
    QFlow* graph = nullptr;       // in use
    QFlowNode* parent = nullptr;  // the operation's node in an enclosing graph, or null
    bool own = false;             // made here: cleaned up and deleted by close_graph

    GraphUse() = default;
    GraphUse(const GraphUse&) = delete;
    GraphUse& operator=(const GraphUse&) = delete;
    // An own graph that close_graph did not close is cleaned up and deleted unread.
    ~GraphUse();
};

// Binds "qflow:v" and "qflow_engine:v" and makes an own graph when none is given: 1, or
// -1 with "QE-09: Error creating QFlow.".
int open_graph(QEngState* st, QEngArgv argv, GraphUse& g);

// Whether argv gives a graph ("qflow:v" not null) for open_graph to bind.
bool graph_given(QEngArgv argv);

// Whether the engine knows an operation of that name.
bool operation_known(const char* name);

// Adds a node running op under the parent, fed by output 0 of source (the parent's own
// input 0 when source is the parent), or with no input; options are QFLOW_OPT_* bits. Null
// when it cannot be added.
QFlowNode* add_node(GraphUse& g, const char* op, const QFParams* params);
QFlowNode* add_node(GraphUse& g, const char* op, const QFParams* params, QFlowNode* source,
                    std::uint32_t options = 0);

// Links output 0 of last (the parent's input 0 when last is the parent) to the parent's
// output 0: 1, or -1 with "QE-09: Error adding output link".
int link_output(QEngState* st, GraphUse& g, QFlowNode* last);

// link_output, then turns the state into a composite over the graph: its result. run_args
// (own graphs only) become the scope in which the top-level nodes resolve their parameter
// references.
int finish_composite(QEBase* b, GraphUse& g, QFlowNode* last, QEngHeaderStruct** inputs,
                     unsigned input_count, const QEngWord* run_args = nullptr);

// Cleans up and deletes an own graph. The graph's error text, when it left one, becomes
// the state's message and the result is 0 (as a finish hook, the end then gives -1 so that
// the text is read); else 1.
int close_graph(QEngState* st, GraphUse& g);

// One argument bound by its specifier: a flag, "s", "i", "ii", "#s", "wi", "wf", "vi", "f",
// "ff", "#i" or "h" (a header list, bound but never a node parameter).
struct ArgValue {
    std::string spec;  // as the descriptor lists it
    bool present = false;
    std::string text;
    std::vector<std::string> texts;
    int ints[2] = {0, 0};
    QEngWin win{};
    QEngFWin fwin{};
    void* pointer = nullptr;
    double reals[2] = {0, 0};
    std::vector<int> int_list;

    std::string_view name() const { return std::string_view(spec).substr(0, spec.find(':')); }
};

// The arguments of specs (a descriptor's null-ended list, or part of it) as argv gives
// them; null when argv is malformed or a specifier's codes are none of the forms above.
std::optional<std::vector<ArgValue>> bind_args(QEngArgv argv, const char* const* specs);
// The first count specifiers of specs.
std::optional<std::vector<ArgValue>> bind_args(QEngArgv argv, const char* const* specs, std::size_t count);

// The bound argument named name (compared without case), or null.
const ArgValue* find_arg(const std::vector<ArgValue>& args, std::string_view name);

// Appends a present argument as a node parameter under its name: a flag with an empty
// value, a number with "%d", texts through QEBase_ParamsAddCharArray, a pair through
// QEBase_ParamsAddIntArray, windows with "%d %d %d %d" or "%f %f %f %f". Absent ones and
// "vi" pointers add nothing. False when memory runs out.
[[nodiscard]] bool add_param(QFParams& params, const ArgValue& a);

// Appends a present argument to an argument vector as its entry (specifier, values, null);
// the words point into a, which must outlive the vector.
void append_entry(std::vector<QEngWord>& argv, const ArgValue& a);

// A node parameter list freed with the front.
struct Params {
    QFParams p{};
    Params() noexcept { QFParams_Init(&p); }
    ~Params() { QFParams_Cleanup(&p); }
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
};

}  // namespace imgforge::io
