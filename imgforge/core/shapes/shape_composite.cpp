// The composite shape (QEBase_COMPOSITE): an operation whose work a data-flow graph does,
// and the parameter texts that composite operations build their graphs' nodes with.
//
// The graph runs inline in the caller's thread with a watchdog of 0 ms, so each wait
// returns as soon as the graph has done all it can with the input it was given. Output
// chunks are handed out where they lie: each is taken off its port as it is looked at, but
// its buffer is held until the next call lets it go before it sends new input in, so no
// chunk is copied on its way out.
//
// Input chunks are lent to the graph rather than copied into it (flow/lending.h): the
// graph's work on them is done inside the call, and what it still holds when the call
// ends is copied then, before any output is looked at, so the caller's chunk is free for
// reuse at once as a copy would leave it.
//
// Once every input has sent its last chunk, a call in which the graph gives nothing while
// an output has not ended can never be followed by one that does: the graph is idle, its
// output ports are empty, and nothing more comes in. That is reported as a failure, not as
// a success that leaves the caller without the missing lines.
//
// A graph that is one node alone between the root's ports (root input i feeds its input i
// and nothing else, its output j feeds root output j, no other node, no children, no
// automatic formatting, nothing watching the run) need not run, where the composite
// operation asks for that (DirectTry): its operation is initialised with the arguments the
// graph would give it and called on the caller's chunks, and its outputs and headers are
// handed out as the composite's. Where the graph's run could make any difference to what
// comes out, the graph runs after all: an operation not built on a shape (the graph marks
// the last chunk of those), one that works in place, expands into children or leaves
// outputs open, and any init that fails, whose messages are the graph's own. The graph's
// run then initialises the operation again, which is why only a composite that knows its
// node to be a plain shape asks. A direct call gives the operation what a lent chunk gives it (the
// last-chunk mark alone) and calls it again on no input where the graph would step it
// again within the call; its failures reach the state through the graph's text, as the
// graph's own would.
//
// A composite operation that knows its plan to be such a node may ask for the direct run
// before it builds the graph (composite_direct): the operation is initialised as the node
// would be, without the graph's own arguments, and the graph is built only where that init
// fails or its state is unsuited (the operation builds it and runs it as before), or later,
// where a process call fails or an end asks to be called again: those messages name the
// graph's node, so the node takes the operation over then and adds them as it would.
#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/composite.h"
#include "core/shapes/shape_base.h"
#include "flow/exec.h"
#include "flow/graph.h"
#include "flow/lending.h"
#include "flow/params.h"
#include "flow/run.h"
#include "qeng_desc.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"
#include "qflow.h"

namespace imgforge::shape {
namespace {

struct CompositeBlock {
    int inputCount;
    int outputCount;
    QFBuf** held;  // per output: the buffer of the chunk handed out, let go next call
    int* ended;   // per output: its last chunk was handed out
    int inputsOpen;  // inputs that have not sent their last chunk
    int* inputEnded;  // per input
    flow::Loan* loans;  // per input: this call's loan
    QFlow* graph;
    QFlowNode* parent;
    // A direct run: the operation of the graph's one node (its node owns it), and the
    // copies of the input headers it was given, null-ended. Null: the graph runs.
    QEngState* direct;
    QFlowNode* node;
    QEngHeaderStruct** directInputs;
    int directFailed;  // a process call failed: later calls fail as the graph's would
    // A direct run set up without a graph (graph and node null until later builds them):
    // the operation's descriptor copy, and what builds the graph its messages need.
    QEngFuncDesc* desc;
    GraphLater later;
};

// Tests turn direct runs off to compare them with the graph's.
std::atomic<bool> direct_runs{true};
// Asked for by the DirectTry alive on this thread; taken by the next composite set up.
thread_local bool direct_asked = false;

// Ends the loans of a call on every way out of it; end() ends them early.
class CallLoans {
public:
    CallLoans(QFlow* graph, flow::Loan* loans, int count)
        : graph_(graph), loans_(loans), count_(count > 0 ? static_cast<std::size_t>(count) : 0) {}
    ~CallLoans() { end(); }
    CallLoans(const CallLoans&) = delete;
    CallLoans& operator=(const CallLoans&) = delete;
    void end() {
        flow::end_loans(graph_, loans_, count_);
        count_ = 0;
    }

private:
    QFlow* graph_;
    flow::Loan* loans_;
    std::size_t count_;
};

CompositeBlock* composite_of(QEngState* st) { return block_of<CompositeBlock>(base_of(st)); }

QEngChunk* chunk_at(QEngChunk** chunks, int i) { return chunks != nullptr ? chunks[i] : nullptr; }

// The graph's collected messages become the state's message with code; false when the
// graph has none.
bool take_graph_error(QEngState* st, QFlow* graph, int code) {
    char* text = nullptr;
    if (QFlow_PipeGetErrorMsg(graph, &text) != 0 || text == nullptr) return false;
    QEngSetError(st, code, "%s", text);
    qeng_internal_free(text);
    return true;
}

// A failure that leaves the graph unusable: its root goes into error first, so no node
// goes on waiting for what this state will never send or take.
int broken(QEngState* st, const CompositeBlock& c, int code, const char* text) {
    QFlow_PortSetInputError(c.graph);
    return fail(st, msg::processing, code, "%s", text);
}

// Runs the graph until it fails, completes or waits for input. 1; -1 when it ran but left
// messages (they are the state's now); 0 when it failed.
int wait_step(QEngState* st, const CompositeBlock& c) {
    if (QFlow_PipeResetWD(c.graph) != 0)
        return fail(st, msg::processing, -1, "Error resetting QFlow watchdog");
    std::uint32_t status = 0;
    const int waited = QFlow_PipeWaitFor(c.graph, QFLOW_WAIT_FOREVER, &status);
    if (waited != 0 || (status & QFLOW_STATUS_FAILED) != 0) {
        if (!take_graph_error(st, c.graph, 0))
            fail(st, msg::processing, 0, "Error running QFlow composite.");
        return 0;
    }
    return take_graph_error(st, c.graph, -1) ? -1 : 1;
}

// The buffers of the chunks handed out in the previous call are let go; the records that
// showed them are cleared, since their data goes with the buffer.
void release_held(QEngState* st, CompositeBlock& c) {
    if (c.held == nullptr) return;
    for (int i = 0; i < c.outputCount; ++i) {
        if (c.held[i] == nullptr) continue;
        flow::release_output(c.graph, c.held[i]);
        c.held[i] = nullptr;
        if (QEngChunk* out = chunk_at(st->outChunks, i)) *out = QEngChunk{};
    }
}

// Receives output i's header when one is waiting. 1; or the failure result.
int receive_header(QEngState* st, const CompositeBlock& c, int i, int code) {
    QEngHeaderStruct* h = nullptr;
    if (QFlow_PortRecvHeader(c.graph, i, &h) != 0)
        return broken(st, c, code, "Error getting output header from QFlow");
    if (h != nullptr) {
        st->outHeaders[i] = h;  // the state's: freed at end
        st->outFlags[i] &= ~QENG_OUTPUT_HEADER_UNKNOWN;
    }
    return 1;
}

// Output i's chunk of this call, as the graph hands it out. 1; or the failure result.
int graph_output(QEngState* st, CompositeBlock& c, int i, bool& gave) {
    // The status and the chunk waiting are had in one port call.
    const bool known = (st->outFlags[i] & QENG_OUTPUT_HEADER_UNKNOWN) == 0;
    QEngChunk* out = known ? chunk_at(st->outChunks, i) : nullptr;
    std::uint32_t status = 0;
    const int looked = flow::take_output(c.graph, i, &status, out, &c.held[i]);
    if (looked == 1) return broken(st, c, 0, "Error getting output status from QFlow");
    if (known) {
        if (out == nullptr) return fail(st, msg::processing, 0, "Error getting output chunk");
        if (status & QFLOW_PORT_EMPTY) {
            *out = QEngChunk{};
            return 1;
        }
        if (looked == 2) return broken(st, c, 0, "Error getting output chunk from QFlow");
        gave = true;
        if (out->flags & QENG_CHUNK_LAST) c.ended[i] = 1;
    } else if (status & QFLOW_PORT_HEADER_WAITING) {
        // The chunk record stays as it is: the data follows in the next call.
        const int r = receive_header(st, c, i, 0);
        if (r != 1) return r;
        gave = true;
    }
    return 1;
}

// An empty chunk without marks says nothing the graph needs to hear.
bool says_nothing(const QEngChunk& in) {
    return in.bytes == 0 && (in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE)) == 0;
}

// Input i sent chunk in: its last one ends the input.
void count_sent(CompositeBlock& c, int i, const QEngChunk& in) {
    if ((in.flags & QENG_CHUNK_LAST) && !c.inputEnded[i]) {
        c.inputEnded[i] = 1;
        --c.inputsOpen;
    }
}

// One call through the graph. 1 or -1 as wait_step; or the failure result.
int graph_call(QEngState* st, CompositeBlock& c, bool& gave) {
    const flow::InlineCall call(c.graph);
    release_held(st, c);
    CallLoans loans(c.graph, c.loans, c.inputCount);
    for (int i = 0; i < c.inputCount; ++i) {
        const QEngChunk* in = chunk_at(st->inChunks, i);
        if (in == nullptr) return fail(st, msg::processing, 0, "Error getting input chunk");
        if (says_nothing(*in)) continue;
        if (flow::lend_chunk(c.graph, i, in, c.loans, static_cast<std::size_t>(i)) != 0)
            return fail(st, msg::processing, 0, "Error send input chunk into QFlow");
        count_sent(c, i, *in);
    }
    const int waited = wait_step(st, c);
    loans.end();
    if (waited == 0) return 0;
    for (int i = 0; i < c.outputCount; ++i)
        if (const int r = graph_output(st, c, i, gave); r != 1) return r;
    return waited;
}

// Whether the graph would pass the operation's output chunk o on: the shapes' chunks with
// lines or marks, and for a stream of chunks of a given size, one with a frame word too.
bool passed_on(const QEngChunk& o, const QEngHeaderStruct* h) {
    const bool sized = h != nullptr && (h->minimumChunk != 0 || h->preferredChunk != 0);
    return o.bytes > 0 || (o.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE)) != 0 || (sized && o.frameWord != 0);
}

// The operation's outputs after a direct call become the composite's, as the root's ports
// hand them out: once an output has ended, nothing more of it.
void direct_outputs(QEngState* st, CompositeBlock& c, bool& gave) {
    QEngState* op = c.direct;
    for (int i = 0; i < c.outputCount; ++i) {
        QEngChunk* out = chunk_at(st->outChunks, i);
        const QEngChunk* o = chunk_at(op->outChunks, i);
        *out = QEngChunk{};
        if (c.ended[i] || o == nullptr || !passed_on(*o, op->outHeaders[i])) continue;
        out->data = o->data;
        out->lines = o->lines;
        out->bytes = o->bytes;
        out->capacity = o->capacity;
        out->frameWord = o->frameWord;
        out->flags = o->flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
        gave = true;
        if (out->flags & QENG_CHUNK_LAST) c.ended[i] = 1;
    }
}

QFlowNode* single_node(const QFlow& g, unsigned input_count);

// The graph of a direct run set up without one, built for the messages that name its node,
// which takes the operation over. False when it cannot be built.
bool attach_graph(QEngState* st, CompositeBlock& c) {
    QFlow* g = nullptr;
    if (c.later(base_of(st), &g) != 1 || !flow::graph_alive(g)) return false;
    const flow::Section structure(g->structure_lock);
    QFlowNode* n = single_node(*g, static_cast<unsigned>(c.inputCount));
    if (n == nullptr) return false;
    {
        flow::NodeLock hold(n);
        n->op_state = c.direct;  // the node's: its end ends it
    }
    c.graph = g;
    c.node = n;
    return true;
}

// One direct call. 1; or the failure result.
int direct_call(QEngState* st, CompositeBlock& c, bool& gave) {
    QEngState* op = c.direct;
    bool fed = false;  // a chunk reached the operation, as one sent into the graph would
    for (int i = 0; i < c.inputCount; ++i) {
        const QEngChunk* in = chunk_at(st->inChunks, i);
        QEngChunk* into = chunk_at(op->inChunks, i);
        if (in == nullptr || into == nullptr) return fail(st, msg::processing, 0, "Error getting input chunk");
        QEngChunk& to = *into;
        to = QEngChunk{};
        if (says_nothing(*in)) continue;
        // The chunks the graph's port would refuse to copy.
        if (in->bytes < 0 || (in->bytes > 0 && in->data == nullptr))
            return fail(st, msg::processing, 0, "Error send input chunk into QFlow");
        to.data = in->data;
        to.bytes = in->bytes;
        to.capacity = in->bytes;
        to.lines = in->lines;
        to.frameWord = in->frameWord;
        to.flags = in->flags & QENG_CHUNK_LAST;
        fed = true;
        count_sent(c, i, *in);
    }
    if (c.directFailed) return fail(st, msg::processing, 0, "Error running QFlow composite.");
    for (int i = 0; i < c.outputCount; ++i)
        if (chunk_at(st->outChunks, i) == nullptr) return fail(st, msg::processing, 0, "Error getting output chunk");
    // Bounds the calls of an operation that keeps asking for more without making anything.
    constexpr int max_calls = 64;
    for (int calls = 1;; ++calls) {
        const int r = QEngCallProcess(op);
        // The caller's chunks are valid during this call only; the operation copied what
        // it holds, as it does with a lent chunk.
        for (int i = 0; i < c.inputCount; ++i) *chunk_at(op->inChunks, i) = QEngChunk{};
        if (c.node == nullptr && r != 1 && r != 2 && !attach_graph(st, c)) {
            c.directFailed = 1;
            return fail(st, msg::processing, 0, "Error running QFlow composite.");
        }
        if (c.node != nullptr && flow::process_call_failed(c.node, op, r)) {
            c.directFailed = 1;
            if (!take_graph_error(st, c.graph, 0)) fail(st, msg::processing, 0, "Error running QFlow composite.");
            return 0;
        }
        direct_outputs(st, c, gave);
        // A node without outputs is not stepped on no input.
        if (gave || c.outputCount == 0 || !(fed || r == 2) || calls == max_calls) return 1;
        fed = false;
    }
}

int composite_process(QEngState* st) {
    CompositeBlock* c = composite_of(st);
    if (c == nullptr) return fail(st, msg::processing, 0, "Error running QFlow composite.");
    if (c->parent != nullptr)
        return fail(st, msg::processing, 0, "Process called on a parent node in QFlow");
    int open = -1;  // the first output that has not ended
    for (int i = 0; i < c->outputCount && open < 0; ++i)
        if (!c->ended[i]) open = i;
    bool gave = false;
    const int r = c->direct != nullptr ? direct_call(st, *c, gave) : graph_call(st, *c, gave);
    if (r == 0) return 0;
    if (c->inputsOpen == 0 && open >= 0 && !gave) {
        const std::string text = "QFlow composite stopped with all input sent before output " +
                                 std::to_string(open) + " ended";
        return broken(st, *c, 0, text.c_str());
    }
    return r;
}

// Frees a null-ended list of headers and the list (null: none).
void free_headers(QEngHeaderStruct** list) {
    for (QEngHeaderStruct** h = list; h != nullptr && *h != nullptr; ++h)
        if ((*h)->free != nullptr) (*h)->free(*h);
    qeng_internal_free(list);
}

// The end of a direct run: the headers handed out were the operation's, and it ends as its
// node's end would end it (end messages go to the graph's text). A graph deleted before
// took the node and its operation with it.
void end_direct(QEngState* st, CompositeBlock& c) {
    if (c.direct == nullptr) return;
    if (st->outHeaders != nullptr)
        for (int i = 0; i < c.outputCount; ++i) st->outHeaders[i] = nullptr;
    // Without a graph, an end that asks to be called again is the first that needs one:
    // its message goes in as the node's end adds it, and the node's end makes the calls
    // after it.
    if (c.node == nullptr && QEngCallEnd(c.direct) == -1) {
        if (attach_graph(st, c)) {
            flow::add_end_failure(c.node, c.direct);
        } else {
            QEngAbsoluteCallEnd(c.direct);
        }
    }
    if (c.node != nullptr && flow::graph_alive(c.graph)) {
        const flow::Section structure(c.graph->structure_lock);
        flow::QFlowNodeEnd(c.node);
    }
    c.direct = nullptr;
    free_headers(c.directInputs);
    c.directInputs = nullptr;
    QEngFreeFuncDesc(c.desc);
    c.desc = nullptr;
}

int composite_end(QEngState* st) {
    QEBase* b = base_of(st);
    CompositeBlock* c = composite_of(st);
    if (c != nullptr) {
        release_held(st, *c);
        end_direct(st, *c);
    }
    int result = 1;
    if (b->destroyHook != nullptr) {
        result = b->destroyHook(b);
        if (result != 0 && result != 1) return result;
        b->destroyHook = nullptr;  // done; the common end below must not call it again
    }
    // An output whose header never came leaves a null inside the list, so the headers are
    // freed by count, not up to the first null.
    if (st->outHeaders != nullptr && c != nullptr) {
        for (int i = 0; i < c->outputCount; ++i) {
            QEngHeaderStruct* h = st->outHeaders[i];
            if (h != nullptr && h->free != nullptr) h->free(h);
            st->outHeaders[i] = nullptr;
        }
    }
    void* held = c != nullptr ? c->held : nullptr;
    void* ended = c != nullptr ? c->ended : nullptr;
    void* input_ended = c != nullptr ? c->inputEnded : nullptr;
    void* loans = c != nullptr ? c->loans : nullptr;
    end_shape(b, Streams{}, Streams{}, false, {held, ended, input_ended, loans});
    return result;
}

// The graph's one node when the graph is that node alone between the root's ports, else
// null. The caller holds the structure lock; the graph is not running.
QFlowNode* single_node(const QFlow& g, unsigned input_count) {
    if (g.run_state != 0 || g.scheduler != nullptr || g.root == nullptr || g.nodes.size() != 2) return nullptr;
    // Nothing may watch the run, and a message waiting would fail its first wait.
    if (g.state_callback != nullptr || g.data_callback != nullptr || g.event_count.load() != 0 ||
        g.error_waiting.load())
        return nullptr;
    const QFlowNode& root = *g.root;
    if (root.children.size() != 1) return nullptr;
    QFlowNode* n = root.children[0];
    if (n->parent != &root || n->operation.empty() || n->desc == nullptr || !n->children.empty() ||
        (n->options & QFLOW_OPT_AUTOFORMAT) != 0 || root.inputs.size() != input_count ||
        n->inputs.size() != input_count || root.outputs.size() != n->outputs.size())
        return nullptr;
    auto feeds = [](const auto& from, const auto& to) {
        return from && to && from->end && to->end && from->end->peers.size() == 1 && from->end->peers[0] == to->end;
    };
    for (std::size_t i = 0; i < root.inputs.size(); ++i)
        if (!feeds(root.inputs[i], n->inputs[i])) return nullptr;
    for (std::size_t j = 0; j < n->outputs.size(); ++j)
        if (!feeds(n->outputs[j], root.outputs[j])) return nullptr;
    return n;
}

// Whether the state an init made can be run directly, as the graph would run it, with
// input_count inputs and output_count outputs.
bool runs_directly(QEngState* op, int input_count, int output_count) {
    // A shape's outputs share its input's memory only in place, which its output flags say.
    constexpr int unsuited = QENG_STATE_COMPOSITE | QENG_STATE_OUTPUTS_OPEN;
    if ((op->flags & QENG_STATE_SHAPED) == 0 || (op->flags & unsuited) != 0) return false;
    int outputs = 0;
    if (QEngGetStateOutputCount(op, &outputs) != 1 || outputs != output_count) return false;
    for (int i = 0; i < input_count; ++i)
        if (chunk_at(op->inChunks, i) == nullptr) return false;
    for (int j = 0; j < output_count; ++j) {
        // Described, with a header (the list ends at the first null), and not in place.
        if (QEngGetOutputFlags(op, j) != 0 || op->outHeaders == nullptr || op->outHeaders[j] == nullptr ||
            chunk_at(op->outChunks, j) == nullptr)
            return false;
    }
    return true;
}

// The operation initialised with argv where it can run directly with input_count inputs
// and output_count outputs; else null, the state ended without messages, as a failed
// init's is.
QEngState* init_direct(QEngInitPoint init, QEngArgv argv, unsigned input_count, int output_count) {
    QEngState* op = nullptr;
    const int r = QEngCallInit(init, argv, &op);
    if ((r == 1 || r == 2) && runs_directly(op, static_cast<int>(input_count), output_count)) return op;
    if (op != nullptr) QEngAbsoluteCallEnd(op);
    return nullptr;
}

// Copies of the input headers, null-ended, as the root's ports would keep them; null when
// one is missing or cannot be copied (the graph's port refuses it then).
QEngHeaderStruct** copy_inputs(QEngHeaderStruct** inputs, unsigned input_count) {
    auto* copies = static_cast<QEngHeaderStruct**>(qeng_internal_calloc(input_count + 1, sizeof(QEngHeaderStruct*)));
    if (copies == nullptr) return nullptr;
    for (unsigned i = 0; i < input_count; ++i) {
        const QEngHeaderStruct* h = inputs != nullptr ? inputs[i] : nullptr;
        copies[i] = h != nullptr && h->copy != nullptr ? h->copy(h) : nullptr;
        if (copies[i] == nullptr) {
            free_headers(copies);
            return nullptr;
        }
    }
    return copies;
}

// Starts a direct run where the graph allows one: true when the operation runs directly
// (its outputs are counted in output_count), false when the graph is to run as it would
// have without the try.
bool start_direct(CompositeBlock& c, QEngHeaderStruct** inputs, unsigned input_count, const QEngWord* run_args,
                  int& output_count) {
    if (!direct_runs.load(std::memory_order_relaxed)) return false;
    QFlow& g = *c.graph;
    flow::Section structure(g.structure_lock);
    QFlowNode* n = single_node(g, input_count);
    if (n == nullptr) return false;
    // The node's parameters resolve in the run's arguments, as they would in the run.
    std::optional<QFlowArgStore> scope = flow::QFlowArgStoreFromArgv(run_args);
    if (!scope) return false;
    QEngHeaderStruct** headers = copy_inputs(inputs, input_count);
    if (headers == nullptr) return false;
    g.run_args = std::move(*scope);
    const int outputs = static_cast<int>(n->outputs.size());
    QEngState* op = nullptr;
    try {
        std::optional<flow::ArgvBuild> built = flow::node_init_args(n, headers);
        if (built) op = init_direct(n->desc->initFunc, built->argv.data(), input_count, outputs);
    } catch (const std::bad_alloc&) {
        // the graph's run meets the shortage its own way
    }
    // Children it made would run in the graph.
    if (op != nullptr && !n->children.empty()) {
        QEngAbsoluteCallEnd(op);
        op = nullptr;
    }
    if (op == nullptr) {
        // The graph runs as if nothing had been tried.
        while (!n->children.empty()) flow::graph_delete_node(g, n->children.back());
        free_headers(headers);
        return false;
    }
    output_count = outputs;
    {
        flow::NodeLock hold(n);
        n->op_state = op;  // the node's: its end ends it
    }
    c.direct = op;
    c.node = n;
    c.directInputs = headers;
    return true;
}

// The output records of the composite, for count outputs. 1; or the failure result.
int make_outputs(QEngState* st, CompositeBlock& c, int count) {
    st->numOutputs = count;
    if (count == 0) return 1;
    const auto slots = static_cast<std::size_t>(count) + 1;
    st->outFlags = static_cast<int*>(qeng_internal_calloc(slots, sizeof(int)));
    if (st->outFlags == nullptr)
        return fail(st, msg::allocation, -1, "Error allocating output flags");
    st->outHeaders =
        static_cast<QEngHeaderStruct**>(qeng_internal_calloc(slots, sizeof(QEngHeaderStruct*)));
    if (st->outHeaders == nullptr)
        return fail(st, msg::allocation, -1, "Error allocating output headers");
    QEngArray chunks = nullptr;
    if (QEngAllocArray(&chunks, count, sizeof(QEngChunk)) != 1)
        return fail(st, msg::allocation, -1, "Error creating output chunk");
    st->outChunks = reinterpret_cast<QEngChunk**>(chunks);
    c.held = static_cast<QFBuf**>(qeng_internal_calloc(slots - 1, sizeof(QFBuf*)));
    if (c.held == nullptr) return fail(st, msg::allocation, -1, "Error allocating output flags");
    c.ended = static_cast<int*>(qeng_internal_calloc(slots - 1, sizeof(int)));
    if (c.ended == nullptr) return fail(st, msg::allocation, -1, "Error allocating output flags");
    c.outputCount = count;
    return 1;
}

// The composite's methods and block; null when the block cannot be made.
CompositeBlock* new_composite(QEBase* b, QFlow* graph, QFlowNode* parent) {
    QEngState* st = &b->state;
    st->processPoint = composite_process;
    st->endPoint = composite_end;
    st->flags &= ~QENG_STATE_SHAPED;
    auto* c = make_block<CompositeBlock>(b);
    if (c == nullptr) return nullptr;
    c->graph = graph;
    c->parent = parent;
    return c;
}

// The input records of a composite without a parent. 1; or the failure result.
int make_inputs(QEngState* st, CompositeBlock& c, unsigned input_count) {
    QEngArray chunks = nullptr;
    if (input_count > INT_MAX ||
        QEngAllocArray(&chunks, static_cast<int>(input_count), sizeof(QEngChunk)) != 1)
        return fail(st, msg::allocation, -1, "Error creating input chunk");
    st->inChunks = reinterpret_cast<QEngChunk**>(chunks);
    c.inputEnded = static_cast<int*>(qeng_internal_calloc(input_count + 1, sizeof(int)));
    if (c.inputEnded == nullptr) return fail(st, msg::allocation, -1, "Error allocating input flags");
    c.loans = static_cast<flow::Loan*>(qeng_internal_calloc(input_count + 1, sizeof(flow::Loan)));
    if (c.loans == nullptr) return fail(st, msg::allocation, -1, "Error allocating input flags");
    c.inputCount = static_cast<int>(input_count);
    c.inputsOpen = c.inputCount;
    return 1;
}

// The output records of a direct run, its headers the operation's. 1; or the failure result.
int direct_records(QEngState* st, CompositeBlock& c, int count) {
    if (const int r = make_outputs(st, c, count); r != 1) return r;
    for (int i = 0; i < count; ++i) st->outHeaders[i] = c.direct->outHeaders[i];
    return 1;
}

int composite_setup(QEBase* b, QEngHeaderStruct** inputs, unsigned input_count, QFlow* graph,
                    QFlowNode* parent, const QEngWord* run_args = nullptr) {
    QEngState* st = &b->state;
    // Taken first, so that no composite set up later on this thread (the node's init may
    // set one up) takes it too.
    const bool direct = std::exchange(direct_asked, false);
    CompositeBlock* c = new_composite(b, graph, parent);
    if (c == nullptr) return no_block(b);
    if (parent != nullptr) {
        st->flags |= QENG_STATE_COMPOSITE;
        return 1;
    }
    if (const int r = make_inputs(st, *c, input_count); r != 1) return r;

    if (int count = 0; direct && flow::graph_alive(graph) && start_direct(*c, inputs, input_count, run_args, count))
        return direct_records(st, *c, count);

    if (QFlow_PipeSetWDTimeout(graph, 0) != 0)
        return fail(st, msg::processing, -1, "Error setting QFlow watchdog timeout");
    if (QFlow_PipeRun(graph, QFLOW_RUN_INLINE, run_args, nullptr) != 0)
        return fail(st, msg::processing, -1, "Error starting QFlow");
    for (int i = 0; i < c->inputCount; ++i) {
        QEngHeaderStruct* h = inputs != nullptr ? inputs[i] : nullptr;
        if (QFlow_PortSendHeader(graph, i, h) != 0)
            return broken(st, *c, -1, "Error sending input header into QFlow");
    }
    if (wait_step(st, *c) != 1) return -1;

    int count = 0;
    if (QFlow_PortGetOutputCount(graph, &count) != 0)
        return fail(st, msg::processing, -1, "Error getting output port count from QFlow");
    if (const int r = make_outputs(st, *c, count); r != 1 || count == 0) return r;
    for (int i = 0; i < count; ++i) {
        std::uint32_t status = 0;
        if (QFlow_PortGetOutputStatus(graph, i, &status) != 0)
            return broken(st, *c, -1, "Error getting output status from QFlow");
        st->outFlags[i] |= QENG_OUTPUT_HEADER_UNKNOWN;
        if (status & QFLOW_PORT_HEADER_WAITING) {
            const int r = receive_header(st, *c, i, -1);
            if (r != 1) return r;
        }
    }
    return 1;
}

struct DescriptorFree {
    void operator()(QEngFuncDesc* d) const { QEngFreeFuncDesc(d); }
};

// A copy of operation's descriptor with its init point, as a node loads it; null when
// there is none.
std::unique_ptr<QEngFuncDesc, DescriptorFree> descriptor_of(const char* operation) {
    std::unique_ptr<QEngFuncDesc, DescriptorFree> d(QEngAllocFuncDesc());
    if (d == nullptr || QEngFindAndReadFuncDesc(operation, d.get()) != 1) return nullptr;
    if (d->initFunc == nullptr && (d->initSymbol == nullptr || QEngRetrieveInit(d->initSymbol, &d->initFunc) != 1))
        return nullptr;
    return d;
}

int direct_setup(QEBase* b, const char* operation, const QFParams* params, QEngHeaderStruct** inputs,
                 unsigned input_count, int output_count, GraphLater later) {
    if (!direct_runs.load(std::memory_order_relaxed) || operation == nullptr || params == nullptr ||
        later == nullptr || input_count > INT_MAX)
        return 0;
    QEngState* op = nullptr;
    std::unique_ptr<QEngFuncDesc, DescriptorFree> desc;
    QEngHeaderStruct** headers = nullptr;
    try {
        desc = descriptor_of(operation);
        if (desc != nullptr) headers = copy_inputs(inputs, input_count);
        // The scope of an own graph run without arguments.
        const QFlowArgStore none;
        std::optional<flow::ArgvBuild> built;
        if (headers != nullptr) built = flow::init_args(params, &none, desc.get(), input_count > 0, headers);
        if (built) op = init_direct(desc->initFunc, built->argv.data(), input_count, output_count);
    } catch (const std::bad_alloc&) {
        // the graph's run meets the shortage its own way
    }
    if (op == nullptr) {
        free_headers(headers);
        return 0;
    }
    CompositeBlock* c = new_composite(b, nullptr, nullptr);
    if (c == nullptr) {
        QEngAbsoluteCallEnd(op);
        free_headers(headers);
        return no_block(b);
    }
    c->direct = op;
    c->directInputs = headers;
    c->desc = desc.release();
    c->later = later;
    if (const int r = make_inputs(&b->state, *c, input_count); r != 1) return r;
    return direct_records(&b->state, *c, output_count);
}

// Appends text to value so that the node's parameter reader gives text back as one
// string: between double quotes, with the reader's escapes for a quote and the escape
// character itself. Unescaped, a quote inside a file name would end the string there and
// make the rest further values.
void append_quoted(std::string& value, const char* text) {
    value += '"';
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '%') value += '%';
        value += *p;
    }
    value += '"';
}

}  // namespace
}  // namespace imgforge::shape

using namespace imgforge;
namespace imgforge::shape {

bool set_direct_runs(bool on) { return direct_runs.exchange(on); }

DirectTry::DirectTry(bool ask) { direct_asked = ask; }

DirectTry::~DirectTry() { direct_asked = false; }

int composite_direct(QEBase* base, const char* operation, const QFParams* params, QEngHeaderStruct** inputs,
                     unsigned input_count, int output_count, GraphLater later) {
    if (base == nullptr) return -1;
    return engine_guard(&base->state, [&] {
        return direct_setup(base, operation, params, inputs, input_count, output_count, later);
    });
}

int composite_with_args(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count, QFlow* graph,
                        const QEngWord* run_args) {
    if (base == nullptr) return -1;
    return engine_guard(&base->state,
                        [&] { return composite_setup(base, inputs, input_count, graph, nullptr, run_args); });
}

}  // namespace imgforge::shape

using namespace imgforge::shape;

extern "C" {

IMGFORGE_API int QEBase_COMPOSITE(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count,
                                  QFlow* graph, QFlowNode* parent) {
    if (base == nullptr) return -1;
    return engine_guard(&base->state,
                        [&] { return composite_setup(base, inputs, input_count, graph, parent); });
}

IMGFORGE_API int QEBase_ParamsAddCharArray(QFParams* params, const char* name, int count,
                                           const char* const* strings) {
    if (params == nullptr || name == nullptr || count < 0 || (count > 0 && strings == nullptr))
        return 0;
    try {
        std::string value;
        for (int i = 0; i < count; ++i) {
            if (strings[i] == nullptr) return 0;
            if (i > 0) value += ' ';
            append_quoted(value, strings[i]);
        }
        // Added as it is: a format would cut long lists of names.
        return QFParams_AddFixed(params, name, value.c_str()) == 0 ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

IMGFORGE_API int QEBase_ParamsAddIntArray(QFParams* params, const char* name, int count,
                                          const int* values) {
    if (params == nullptr || name == nullptr || count < 0 || (count > 0 && values == nullptr))
        return 0;
    try {
        std::string value;
        for (int i = 0; i < count; ++i) {
            if (i > 0) value += ' ';
            value += std::to_string(values[i]);
        }
        return QFParams_AddFixed(params, name, value.c_str()) == 0 ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // extern "C"
