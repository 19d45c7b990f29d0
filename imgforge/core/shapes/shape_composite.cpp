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
#include <climits>
#include <new>
#include <string>

#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/composite.h"
#include "core/shapes/shape_base.h"
#include "flow/lending.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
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
};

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

int composite_process(QEngState* st) {
    CompositeBlock* c = composite_of(st);
    if (c == nullptr) return fail(st, msg::processing, 0, "Error running QFlow composite.");
    if (c->parent != nullptr)
        return fail(st, msg::processing, 0, "Process called on a parent node in QFlow");
    const flow::InlineCall call(c->graph);
    release_held(st, *c);
    CallLoans loans(c->graph, c->loans, c->inputCount);
    for (int i = 0; i < c->inputCount; ++i) {
        const QEngChunk* in = chunk_at(st->inChunks, i);
        if (in == nullptr) return fail(st, msg::processing, 0, "Error getting input chunk");
        // An empty chunk without marks says nothing the graph needs to hear.
        if (in->bytes == 0 && (in->flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE)) == 0) continue;
        if (flow::lend_chunk(c->graph, i, in, c->loans, static_cast<std::size_t>(i)) != 0)
            return fail(st, msg::processing, 0, "Error send input chunk into QFlow");
        if ((in->flags & QENG_CHUNK_LAST) && !c->inputEnded[i]) {
            c->inputEnded[i] = 1;
            --c->inputsOpen;
        }
    }
    const int waited = wait_step(st, *c);
    loans.end();
    if (waited == 0) return 0;
    bool gave = false;
    int open = -1;  // the first output that has not ended
    for (int i = 0; i < c->outputCount; ++i) {
        if (!c->ended[i] && open < 0) open = i;
        // The status and the chunk waiting are had in one port call.
        const bool known = (st->outFlags[i] & QENG_OUTPUT_HEADER_UNKNOWN) == 0;
        QEngChunk* out = known ? chunk_at(st->outChunks, i) : nullptr;
        std::uint32_t status = 0;
        const int looked = flow::take_output(c->graph, i, &status, out, &c->held[i]);
        if (looked == 1) return broken(st, *c, 0, "Error getting output status from QFlow");
        if (known) {
            if (out == nullptr) return fail(st, msg::processing, 0, "Error getting output chunk");
            if (status & QFLOW_PORT_EMPTY) {
                *out = QEngChunk{};
                continue;
            }
            if (looked == 2) return broken(st, *c, 0, "Error getting output chunk from QFlow");
            gave = true;
            if (out->flags & QENG_CHUNK_LAST) c->ended[i] = 1;
        } else if (status & QFLOW_PORT_HEADER_WAITING) {
            // The chunk record stays as it is: the data follows in the next call.
            const int r = receive_header(st, *c, i, 0);
            if (r != 1) return r;
            gave = true;
        }
    }
    if (c->inputsOpen == 0 && open >= 0 && !gave) {
        const std::string text = "QFlow composite stopped with all input sent before output " +
                                 std::to_string(open) + " ended";
        return broken(st, *c, 0, text.c_str());
    }
    return waited;
}

int composite_end(QEngState* st) {
    QEBase* b = base_of(st);
    CompositeBlock* c = composite_of(st);
    if (c != nullptr) release_held(st, *c);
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

int composite_setup(QEBase* b, QEngHeaderStruct** inputs, unsigned input_count, QFlow* graph,
                    QFlowNode* parent, const QEngWord* run_args = nullptr) {
    QEngState* st = &b->state;
    st->processPoint = composite_process;
    st->endPoint = composite_end;
    st->flags &= ~QENG_STATE_SHAPED;
    auto* c = make_block<CompositeBlock>(b);
    if (c == nullptr) return no_block(b);
    c->graph = graph;
    c->parent = parent;
    if (parent != nullptr) {
        st->flags |= QENG_STATE_COMPOSITE;
        return 1;
    }
    QEngArray chunks = nullptr;
    if (input_count > INT_MAX ||
        QEngAllocArray(&chunks, static_cast<int>(input_count), sizeof(QEngChunk)) != 1)
        return fail(st, msg::allocation, -1, "Error creating input chunk");
    st->inChunks = reinterpret_cast<QEngChunk**>(chunks);
    c->inputEnded = static_cast<int*>(qeng_internal_calloc(input_count + 1, sizeof(int)));
    if (c->inputEnded == nullptr) return fail(st, msg::allocation, -1, "Error allocating input flags");
    c->loans = static_cast<flow::Loan*>(qeng_internal_calloc(input_count + 1, sizeof(flow::Loan)));
    if (c->loans == nullptr) return fail(st, msg::allocation, -1, "Error allocating input flags");
    c->inputCount = static_cast<int>(input_count);
    c->inputsOpen = c->inputCount;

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
    if (QEngAllocArray(&chunks, count, sizeof(QEngChunk)) != 1)
        return fail(st, msg::allocation, -1, "Error creating output chunk");
    st->outChunks = reinterpret_cast<QEngChunk**>(chunks);
    c->held = static_cast<QFBuf**>(qeng_internal_calloc(slots - 1, sizeof(QFBuf*)));
    if (c->held == nullptr) return fail(st, msg::allocation, -1, "Error allocating output flags");
    c->ended = static_cast<int*>(qeng_internal_calloc(slots - 1, sizeof(int)));
    if (c->ended == nullptr) return fail(st, msg::allocation, -1, "Error allocating output flags");
    c->outputCount = count;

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
