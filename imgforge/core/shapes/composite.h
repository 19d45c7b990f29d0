// The composite shape over an own graph whose run carries arguments: the graph's top-level
// nodes resolve their parameter references ("%name") in run_args, which is how values that
// no parameter text can carry (pointers) reach them. And the direct run of a graph that is
// one node alone, which a composite operation may ask for, with the graph built or before.
#pragma once

#include "qeng_shape.h"
#include "qeng_types.h"
#include "qflow.h"

namespace imgforge::shape {

// QEBase_COMPOSITE with no parent and the graph run with run_args (an argument vector
// ended by QENG_ARGV_END, copied by the run; null: none).
int composite_with_args(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count, QFlow* graph,
                        const QEngWord* run_args);

// Builds, for a direct run set up without a graph, the graph the composite operation
// would have run: its messages name that graph's node. 1 with *graph, the operation's own
// graph of that one node alone between the root's ports; else the failure result.
using GraphLater = int (*)(QEBase* base, QFlow** graph);

// Sets base up as a composite that calls operation directly, initialised as the one node
// of such a graph would be (params converted by its descriptor, the scope of a run without
// arguments, "input:h" with copies of inputs), without building the graph: later builds it
// where a failure's or an end's messages need it. 1; 0 when the operation cannot run so
// (base is as it was: the caller builds its graph and sets up the composite over it); or
// the failure result. For an operation built on a shape, as DirectTry.
int composite_direct(QEBase* base, const char* operation, const QFParams* params, QEngHeaderStruct** inputs,
                     unsigned input_count, int output_count, GraphLater later);

// Asks, while it lives, that the next composite set up on this thread over an own graph
// that is one node alone call that node's operation directly instead of running the graph
// (ask false: nothing asked). For a composite operation that knows its node to be an
// operation built on a shape: any other is initialised a second time when the graph runs
// after all.
class DirectTry {
public:
    explicit DirectTry(bool ask);
    ~DirectTry();
    DirectTry(const DirectTry&) = delete;
    DirectTry& operator=(const DirectTry&) = delete;
};

// Whether the direct runs asked for are made (the default); tests turn them off to compare
// them with the graph's runs. The setting before.
bool set_direct_runs(bool on);

// The setting of set_direct_runs while it lives.
class DirectRuns {
public:
    explicit DirectRuns(bool on) : was_(set_direct_runs(on)) {}
    ~DirectRuns() { set_direct_runs(was_); }
    DirectRuns(const DirectRuns&) = delete;
    DirectRuns& operator=(const DirectRuns&) = delete;

private:
    bool was_;
};

}  // namespace imgforge::shape
