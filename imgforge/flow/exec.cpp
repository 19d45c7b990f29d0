// Node execution of data-flow graphs: the steps a node takes while its graph runs (init,
// process, forwarding), the end of a node, and how buffers move along port ends.
//
// A node's state is written under both its node lock and its step lock, so that the
// port ends and buffer callbacks of other workers, which hold only the step lock while
// they mark a node ready, read it consistently. The wrapped buffer in flight of an output
// slot is read and written under the producing node's step lock as well, since its
// release callback runs on whichever thread drops the last reference. Inside an inline
// pass (run.h) the sweeping thread takes no node or end lock of its graph, and a step
// lock only where other threads' releases and state reads meet it.
//
// Buffer references: a buffer taken from an input queue belongs to the operation's input
// chunk until it is released or moves to an output chunk (memory passed through); a
// buffer pre-allocated for a shape-based operation belongs to its output chunk, or to the
// operation once the shape moved the record into its chunk queue. Whatever chunk of the
// operation names a buffer holds exactly one reference to it, which is what makes the
// releases at node end safe.
#include "flow/exec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/opkit.h"
#include "core/platform/clock.h"
#include "core/shapes/handover.h"
#include "flow/buffers.h"
#include "flow/paths.h"
#include "flow/run.h"
#include "flow/scheduler.h"
#include "qeng_argv.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

constexpr std::size_t stats_ports = QFLOW_STATS_PORTS;
// Chunk arrays are null-ended records of the operation; this only bounds a walk over a
// damaged one.
constexpr std::size_t max_chunks = 65536;
// An end point that keeps asking to be called again is given up after this many calls.
constexpr int max_end_calls = 1000;

constexpr int chunk_content_flags = QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE;
constexpr int passed_through_flags = QENG_CHUNK_LAST | QENG_CHUNK_MANAGED | QENG_CHUNK_GRAPH_REF;

bool finished(int state) { return state == QFLOW_NODE_COMPLETE || state == QFLOW_NODE_FAILED; }

// Trace lines and data events are asked for at every step, and most runs want neither:
// one look here spares those steps the calls.
bool traced(const QFlowScheduler* run) { return run && run->trace; }
bool data_events(const QFlowScheduler* run) { return run && run->events.data_callback; }

// A sweep's process steps follow one another on its thread with only the sweep's own
// stepping between them: the clock read that ends one step begins the next, and that
// stepping counts as the next step's own time. One read a step fewer; the time reported
// is still all measured.
thread_local bool chain_on = false;
thread_local bool chain_stamped = false;
thread_local std::int64_t chain_stamp = 0;

// The node this thread steps now, and whether its step marked it ready again: that mark
// is set in the step's last hold of the step lock instead of one of its own. A composite's
// step nests the steps of its own graph, so each step keeps the outer pair aside.
thread_local QFlowNode* stepping = nullptr;
thread_local bool stepping_ready = false;

// The graph of the inline pass this thread holds (InlinePass), or null.
thread_local const QFlow* pass_graph = nullptr;

// A step's stamps: only differences of this thread's own stamps make its statistics, so
// none needs to wait for the loads before it as an ordered read does.
std::int64_t step_stamp() { return perf_counter_unordered(); }

std::int64_t step_begin() {
    if (chain_on && chain_stamped) return chain_stamp;
    return step_stamp();
}

void step_ended(std::int64_t at) {
    chain_stamp = at;
    chain_stamped = chain_on;
}

std::uint64_t elapsed(std::int64_t from, std::int64_t to) {
    return to > from ? static_cast<std::uint64_t>(to - from) : 0;
}

QFBuf* owner_of(const QEngChunk* c) { return reinterpret_cast<QFBuf*>(c->bufferRef); }

std::size_t count_of(QEngChunk** chunks) {
    std::size_t n = 0;
    if (chunks)
        while (n < max_chunks && chunks[n]) ++n;
    return n;
}

std::size_t output_count(QEngState* st) {
    int n = 0;
    QEngGetStateOutputCount(st, &n);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The output chunks of an operation as they stand, counted once: a process step looks at
// them many times, and only the operation's call can change the array.
class OutputChunks {
public:
    explicit OutputChunks(QEngState* st) : chunks_(st->outChunks), count_(count_of(st->outChunks)) {}
    QEngChunk* operator[](std::size_t u) const { return u < count_ ? chunks_[u] : nullptr; }

private:
    QEngChunk** chunks_;
    std::size_t count_;
};

QEngHeaderStruct* output_header(QEngState* st, std::size_t u) {
    if (!st->outHeaders) return nullptr;
    for (std::size_t i = 0; i <= u; ++i)
        if (!st->outHeaders[i]) return nullptr;
    return st->outHeaders[u];
}

bool output_described(QEngState* st, std::size_t u) {
    return (QEngGetOutputFlags(st, static_cast<int>(u)) & QENG_OUTPUT_HEADER_UNKNOWN) == 0;
}

std::uint32_t saturate(std::uint64_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

std::uint32_t positive(int v) { return v > 0 ? static_cast<std::uint32_t>(v) : 0; }

// Expected lines and bytes of a stream, for the statistics only.
void expect_sizes(const QEngHeaderStruct* h, QFlowPortStats& s) {
    s.expectedLines = 0;
    s.expectedBytes = 0;
    if (!h) return;
    std::uint64_t lines = 0;
    std::uint64_t line_bytes = 0;
    if (h->type == QENG_HDR_TYPE_INTERNAL || h->type == QENG_HDR_TYPE_IMAGE_EXT) {
        if (h->type == QENG_HDR_TYPE_INTERNAL)
            lines = opkit::dimension(*h, 1);
        else
            lines = std::uint64_t{opkit::dimension(*h, 1)} * opkit::dimension(*h, 2);
        line_bytes = opkit::line_bytes_of(*h);
    } else if (h->type == QENG_HDR_TYPE_INFO) {
        lines = std::uint64_t{h->dims[1]} * h->dims[2];
        line_bytes = h->bytesPerLine[0];
    } else {
        return;
    }
    s.expectedLines = saturate(lines);
    // Both factors are below 2^38, so the product fits in 64 bits.
    s.expectedBytes = saturate(lines * line_bytes);
}

void count_chunk(QFlowPortStats& s, const QEngChunk& c, const QEngHeaderStruct* h) {
    const std::uint32_t lines = positive(c.lines);
    s.chunks += 1;
    s.bytes += positive(c.bytes);
    s.lines += lines;
    s.pixels += (h ? h->dims[0] : 0) * lines;
    if (c.flags & QENG_CHUNK_END_IMAGE) s.markedChunks += 1;
}

const char* message_of(QEngState* st) {
    return st && st->errorMsg && *st->errorMsg ? st->errorMsg : nullptr;
}

// Whether a take from a queue of `before` buffers wakes the producer: once the queue has
// drained to half its threshold, so that a producer stopped by a full queue refills it in
// one go instead of being woken for every buffer. Up to 2 that is the first take from a
// full queue.
bool wakes_producer(std::uint32_t before, std::uint32_t threshold) {
    return threshold <= 2 ? before == threshold : before - 1 == threshold / 2;
}

// Whether a buffer or room for one at end marks end's node. Not at an end of the root,
// where the root's step would only look (the caller's sends and takes of a last chunk mark
// the root for its completion), except in a run that traces, whose lines show every step.
// The run's record is fixed while any step or port call can deliver or take.
bool wakes_node(const QFlowPortEnd& end) {
    if (!end.caller_side) return true;
    const QFlowScheduler* s = end.node->graph ? end.node->graph->scheduler : nullptr;
    return !s || s->trace;
}

// Wakes whoever waits on an end, given its event and node as read under its lock: the
// event when it has one (root ports), else the node.
void wake_waiter(const QFlowPortEnd& end, QEngEvent event, QFlowNode* node) {
    if (event)
        QEngSetEvent(event);
    else if (node && wakes_node(end))
        QFlowNodeSetReady(node, 1);
}

// True inside an inline pass over end's graph: that run's one thread steps every node of
// the graph, holding the run and structure locks throughout, and whatever else touches an
// end's queue, header and flags (the root's port calls, the run's start and end, linking)
// holds one of those too, so the end stays as this thread leaves it.
bool inline_step(const QFlowPortEnd& end) { return passing_alone(end.node->graph); }

// The end's lock, or none (a hold of which costs nothing) inside an inline pass over its
// graph, where no other thread can meet this one at the end.
QEngCriticalSection end_lock(const QFlowPortEnd& end) { return inline_step(end) ? nullptr : end.lock; }

// Whether a forwarding step would find at the end what this thread leaves there: in a
// step of an inline run that does not trace.
bool steps_alone(const QFlowPortEnd& end) { return inline_step(end) && stepping && !traced(stepping->run); }

// A forwarding end (a composite's or a wrapper's port) that has passed its header on only
// moves buffers, one a step of its node. In an inline run its node need not take those
// steps: a buffer that finds the end's queue empty and room at its one peer goes straight
// on (now); one that finds the peer full waits in the queue (later), and the take that
// makes room at the peer moves the oldest waiting buffer on (queued, see wake). Runs that
// trace keep the steps, whose lines show them.
enum class Passing { none, now, later, queued };

Passing passing(const QFlowPortEnd& end) {
    // While the end's node steps, a buffer it took may still be on its way to the peer.
    if (end.caller_side || !end.started.load(std::memory_order_acquire) || end.node == stepping ||
        !steps_alone(end) || end.node->state != QFLOW_NODE_FORWARDING)
        return Passing::none;
    const QFlowPortEnd* next = end.sole_peer.load(std::memory_order_acquire);
    if (!next) return Passing::none;
    if (next->queued.load(std::memory_order_acquire) >= next->threshold) return Passing::later;
    return end.queued.load(std::memory_order_acquire) == 0 ? Passing::now : Passing::queued;
}

// Delivers b from a forwarding end as its node's step would; a last buffer marks the node,
// whose step notes the end complete. 0; 1 when a queue cell could not be made (the node
// then fails as that step would).
int forward_from(QFlowPortEnd* end, QFBuf* b) {
    QFlowNode* n = end->node;
    const bool last = (b->chunk.flags & QENG_CHUNK_LAST) != 0;
    if (QFlowPortEndDeliver(end, b) != 0) {
        graph_add_error(*n->graph, msg::allocation, "Out of memory forwarding port %u of %s.", end->port,
                        n->name.c_str());
        QFlowNodeSetState(n, QFLOW_NODE_FAILED);
        return 1;
    }
    if (last) QFlowNodeSetReady(n, 1);
    return 0;
}

QFBuf* take_head(QFlowPortEnd& end, QFlowPortEnd*& upstream);

// The end's node is fixed when the end is made and its event is atomic, so no lock. Room
// made below a forwarding end that buffers pass (passing) leaves its node nothing to do
// when nothing waits at the end, and else moves the waiting buffers on at once while the
// peer has room, as the node's steps would.
void wake(QFlowPortEnd* end) {
    if (!end) return;
    Passing p = passing(*end);
    if (p == Passing::now) return;
    if (p != Passing::queued) {
        wake_waiter(*end, end->event.load(std::memory_order_acquire), end->node);
        return;
    }
    for (; p == Passing::queued; p = passing(*end)) {
        QFlowPortEnd* upstream = nullptr;
        QFBuf* b = nullptr;
        {
            Section hold(end_lock(*end));
            b = take_head(*end, upstream);
        }
        // Delivered before its producer is woken, which may send the next one through.
        if (!b || forward_from(end, b) != 0) return;
        wake(upstream);
    }
}

// The peers of an end, copied under its lock so that no two ends are ever locked at once;
// inline up to a few, as nearly every end has one.
class PeerList {
public:
    PeerList() = default;
    explicit PeerList(QFlowPortEnd* end) {
        Section hold(end_lock(*end));
        fill(*end);
    }
    // The caller holds the end's lock.
    void fill(const QFlowPortEnd& end) {
        count_ = end.peers.size();
        if (count_ <= inline_count)
            std::copy(end.peers.begin(), end.peers.end(), inline_);
        else
            more_ = end.peers;
    }
    QFlowPortEnd* const* begin() const { return count_ <= inline_count ? inline_ : more_.data(); }
    QFlowPortEnd* const* end() const { return begin() + count_; }

private:
    static constexpr std::size_t inline_count = 4;
    std::size_t count_ = 0;
    QFlowPortEnd* inline_[inline_count] = {};
    std::vector<QFlowPortEnd*> more_;
};

// True when some of the peers holds fewer buffers than its threshold. The threshold is set
// when the peer is linked, before it can be a peer of a running end.
bool room_among(const PeerList& peers) {
    for (QFlowPortEnd* peer : peers)
        if (peer->queued.load(std::memory_order_acquire) < peer->threshold) return true;
    return false;
}

// Stores the queue's length into the end's lock-free copy; the caller holds the end's lock.
void count_queue(QFlowPortEnd& end) {
    end.queued.store(static_cast<std::uint32_t>(end.queue.count), std::memory_order_release);
}

// A per-call array that lives on the stack for the few ports nearly every node has; a
// step may nest (a composite runs its own graph inside its process call), so it cannot
// be a buffer of the thread.
template <class T>
class SmallArray {
public:
    // The inline storage is raw, so that neither the call record nor T's own member
    // initialisers clear what assign fills anyway (block clears on every step).
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    SmallArray() {}
    void assign(std::size_t n, const T& value) {
        size_ = n;
        if (n > inline_count) {
            more_.assign(n, value);
        } else {
            more_.clear();
            for (std::size_t i = 0; i < n; ++i) new (inline_ + i * sizeof(T)) T(value);
        }
    }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return begin()[i]; }
    T* begin() {
        return size_ > inline_count ? more_.data() : std::launder(reinterpret_cast<T*>(inline_));
    }
    T* end() { return begin() + size_; }

private:
    static constexpr std::size_t inline_count = 4;
    std::size_t size_ = 0;
    alignas(T) unsigned char inline_[inline_count * sizeof(T)];  // read only below size_
    std::vector<T> more_;
};

bool end_complete(QFlowPortEnd* end) { return end && end->complete != 0; }

QEngHeaderStruct* end_header(QFlowPortEnd* end) {
    if (!end) return nullptr;
    Section hold(end_lock(*end));
    return end->header;
}

// Sets or clears the ready flag of node, keeping its worker's ready count; the caller
// holds the node's step lock, or an inline pass over its graph.
void mark_held(QFlowNode* node, bool flag) {
    if (flag && finished(node->state)) return;
    QFlowWorker* const w = node->worker;
    // Only this thread takes the flag inside its inline pass: a flag set is one it will
    // see, and it has its own writes.
    if (flag && passing_alone(node->graph) && node->ready.load(std::memory_order_relaxed) != 0) return;
    if (flag && w && !w->threaded) {
        // An inline run's steps and marks inside its pass take and set the flag without
        // this lock: the count rises before the flag, so that it never falls below the
        // flags set and the steps that took one and are still to lower it (a step's fall
        // that found it at 0 would be lost, the rise after it then counted for good).
        // The exchange still hands this thread's writes to the step that takes the flag.
        // A count that rose from 0 had no flag set beside it.
        const bool first = QFlowWorkerCountReady(w);
        if (node->ready.exchange(1, std::memory_order_acq_rel) != 0)
            QFlowWorkerReadyChanged(w, -1);
        else if (first)
            QFlowWorkerWake(w);
        return;
    }
    const int fresh = flag ? 1 : 0;
    // An exchange: the end of a step marks its node again without the lock.
    if (node->ready.exchange(fresh, std::memory_order_acq_rel) == fresh) return;
    if (w) QFlowWorkerReadyChanged(w, fresh ? 1 : -1);
}

// The last consumer of a wrapped output buffer dropped it: the output may be served again.
// The node is marked in the same hold of its step lock, unless this thread steps it.
//
// Inside an inline pass over the node's graph no lock: only this thread puts a buffer in
// flight or lets the slot go there, and the release of another thread can only be that of
// a buffer put in flight before, whose callback was under way when it was replaced (the
// record outlives its callback, so it is not the one in flight now): it clears only its
// own, and its mark counts as this one does (mark_held).
void wrapped_released(void* user, QFBuf* buffer) {
    auto* slot = static_cast<OutputSlot*>(user);
    QFlowNode* n = slot->node;
    {
        Section hold(passing_alone(n->graph) ? nullptr : n->step_lock);
        QFBuf* own = buffer;
        slot->in_flight.compare_exchange_strong(own, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed);
        if (n != stepping) return mark_held(n, true);
    }
    QFlowNodeSetReady(n, 1);
}

// Loads the descriptor again for a node whose creation could not; the same messages.
bool reload_descriptor(QFlowNode* n) {
    QEngFuncDesc* d = QEngAllocFuncDesc();
    if (!d || QEngFindAndReadFuncDesc(n->operation.c_str(), d) != 1) {
        QEngFreeFuncDesc(d);
        graph_add_error(*n->graph, msg::inner_operation, "Unable to find and read QEngFuncDesc for '%s'.",
                        n->operation.c_str());
        return false;
    }
    if (!d->initFunc && (!d->initSymbol || QEngRetrieveInit(d->initSymbol, &d->initFunc) != 1)) {
        QEngFreeFuncDesc(d);
        graph_add_error(*n->graph, msg::inner_operation, "Error loading QEngine init point.");
        return false;
    }
    n->desc = d;
    return true;
}

// Output binding: each described output whose slot has no header yet takes the
// operation's header and passes it on.
int bind_outputs(QFlowNode* n) {
    QEngState* st = n->op_state;
    const std::size_t count = output_count(st);
    n->stats.numOutputs = static_cast<std::uint32_t>(std::min(count, stats_ports));
    if (count < n->outputs.size()) {
        graph_add_error(*n->graph, msg::processing, "%s has fewer outputs than linked output ports.",
                        n->name.c_str());
        return 1;
    }
    for (std::size_t u = 0; u < n->outputs.size(); ++u) {
        OutputSlot* slot = n->outputs[u].get();
        if (!slot || slot->header || !output_described(st, u)) continue;
        QEngHeaderStruct* h = output_header(st, u);
        if (!h) continue;
        slot->header = h;
        if (slot->end) QFlowPortEndSetHeader(slot->end, h);
        if (u < stats_ports) expect_sizes(h, n->stats.outputs[u]);
    }
    return 0;
}

int build_format_wrapper(QFlowNode* n) {
    QFlow* g = n->graph;
    QFParams params;
    QFParams_Init(&params);
    struct ParamsHolder {
        QFParams* p;
        ~ParamsHolder() { QFParams_Cleanup(p); }
    } holder{&params};
    std::string names;
    for (int i = 0; i < QFParams_GetCount(&n->params); ++i) {
        const QFParamPair* pair = QFParams_Get(&n->params, i);
        if (!pair || !pair->name) continue;
        if (!names.empty()) names += ' ';
        names += pair->name;
    }
    if (QFParams_AddFixed(&params, "qengine", n->operation.c_str()) != 0 ||
        QFParams_AddFixed(&params, "args", names.c_str()) != 0)
        return 1;
    QFlowNode* format = nullptr;
    if (QFlow_DAGAddQEngEx(g, n, nullptr, "autoformat", &params, 0, 0, &format, 0) != 0) return 1;
    {
        // Linking reads these under the structure lock, from any thread.
        Section structure(g->structure_lock);
        n->format_wrapper = format;
    }
    for (std::size_t j = 0; j < n->inputs.size(); ++j) {
        const int port = static_cast<int>(j);
        if (QFlow_DAGAddLink(g, n, port, format, port, 1, 0) != 0) return 1;
    }
    // The wrapped operation reads its parameters where the node itself would have.
    n->scope = n->parent ? n->parent->scope : &g->run_args;
    QFlowNode* wrapped = nullptr;
    if (QFlow_DAGAddQEngEx(g, n, nullptr, n->operation.c_str(), &n->params, 0, 0, &wrapped, 0) != 0)
        return 1;
    for (std::size_t k = 0; k < n->inputs.size(); ++k) {
        const int port = static_cast<int>(k);
        if (QFlow_DAGAddLink(g, format, port, wrapped, port, 1, 0) != 0) return 1;
    }
    // Under the structure lock throughout, so that an output linked meanwhile is linked
    // from the wrapped operation exactly once: here, or by the linking that follows.
    Section structure(g->structure_lock);
    for (std::size_t l = 0; l < n->outputs.size(); ++l) {
        if (!n->outputs[l]) continue;
        const int port = static_cast<int>(l);
        if (QFlow_DAGAddLink(g, wrapped, port, n, port, 1, 0) != 0) return 1;
    }
    n->wrapped = wrapped;
    return 0;
}

int init(QFlowNode* n) {
    const std::int64_t start = perf_now();
    std::vector<QEngHeaderStruct*> headers;
    headers.reserve(n->inputs.size() + 1);
    for (std::size_t i = 0; i < n->inputs.size(); ++i) {
        InputSlot* slot = n->inputs[i].get();
        QEngHeaderStruct* h = slot ? end_header(slot->end) : nullptr;
        if (!h) return 0;  // woken again when the header arrives
        if (i < stats_ports) expect_sizes(h, n->stats.inputs[i]);
        headers.push_back(h);
    }
    headers.push_back(nullptr);
    n->stats.numInputs = static_cast<std::uint32_t>(std::min(n->inputs.size(), stats_ports));

    if (n->operation.empty()) {
        QFlowNodeSetState(n, QFLOW_NODE_FORWARDING);
        QFlowNodeSetReady(n, 1);
        return 0;
    }
    if ((n->options & QFLOW_OPT_AUTOFORMAT) && !n->inputs.empty()) {
        if (build_format_wrapper(n) != 0) {
            graph_add_error(*n->graph, msg::processing, "Could not build the automatic formatting of %s.",
                            n->name.c_str());
            return 1;
        }
        QFlowNodeSetState(n, QFLOW_NODE_FORWARDING);
        QFlowNodeSetReady(n, 1);
        return 0;
    }
    if (!n->desc && !reload_descriptor(n)) return 1;

    std::optional<ArgvBuild> built = node_init_args(n, headers.data());
    if (!built) {
        graph_add_error(*n->graph, msg::arguments, "Error while processing the parameters.");
        return 1;
    }
    std::vector<QEngWord>& argv = built->argv;

    QEngState* st = nullptr;
    const int r = QEngCallInit(n->desc->initFunc, argv.data(), &st);
    n->op_state = st;
    int result = 0;
    if (!n->children.empty()) {
        // The children resolve their references in what the node itself was given.
        std::optional<QFlowArgStore> store;
        if (QEngRemoveArgs(argv.data(), "input:h", "qflow:v", "qflow_engine:v", QENG_ARGV_END) == 1)
            store = QFlowArgStoreFromArgv(argv.data());
        if (store) {
            n->child_scope = std::make_unique<QFlowArgStore>(std::move(*store));
            n->scope = n->child_scope.get();
        } else {
            graph_add_error(*n->graph, msg::arguments, "Error while processing the parameters.");
            result = 1;
        }
    }
    if (r != 1 && r != 2) {
        if (const char* m = message_of(st))
            graph_add_error(*n->graph, "%s Init Failure: %s", n->name.c_str(), m);
        else
            graph_add_error(*n->graph, msg::processing, "Could not init %s.", n->name.c_str());
        if (st) QEngAbsoluteCallEnd(st);
        n->op_state = nullptr;
        return 1;
    }
    if (result == 0) {
        QFlowNodeSetReady(n, 1);
        if (st->flags & QENG_STATE_OUTPUTS_OPEN) {
            QFlowNodeSetState(n, QFLOW_NODE_INIT);
        } else if (st->flags & QENG_STATE_COMPOSITE) {
            QFlowNodeSetState(n, QFLOW_NODE_FORWARDING);
        } else {
            result = bind_outputs(n);
            if (result == 0) QFlowNodeSetState(n, QFLOW_NODE_RUNNING);
        }
    }
    n->stats.initTime = elapsed(start, perf_now());
    return result;
}

// What one output of the process step was given before the call.
struct OutputPlan {
    QFBuf* allocated = nullptr;  // pre-allocated for a shape-based operation
    QEngChunk given{};           // its chunk as the operation was given it
    bool described = false;
    bool skipped = false;
    bool preallocate = false;
    int size = 0;  // 0: a buffer without memory, flagged as none provided
    std::uint32_t alignment = 0;
};

// Releases the pre-allocated buffers that no chunk of the operation holds any more, but
// keeps one that nothing else refers to as its output's spare, for the next step.
void release_unused(QFlowNode* n, QEngState* st, const OutputChunks& out, SmallArray<OutputPlan>& plans) {
    for (std::size_t u = 0; u < plans.size(); ++u) {
        OutputPlan& plan = plans[u];
        QFBuf* b = plan.allocated;
        if (!b) continue;
        plan.allocated = nullptr;
        QEngChunk* c = out[u];
        if (c && owner_of(c) == b)
            *c = QEngChunk{};
        else if (handover::queue_holds(st, reinterpret_cast<std::intptr_t>(b)))
            continue;
        OutputSlot* slot = u < n->outputs.size() ? n->outputs[u].get() : nullptr;
        // Only this node had the buffer, so its count holds still without the manager's lock.
        if (slot && !slot->spare && b->refCount == 1) {
            slot->spare = b;
            slot->spare_chunk = plan.given;
            slot->spare_size = plan.size;
            slot->spare_alignment = plan.alignment;
            continue;
        }
        QFBuf_Done(b);
    }
}

// True when data lies inside the memory chunk c describes.
bool within(const unsigned char* data, const QEngChunk& c) {
    if (!data || !c.data) return false;
    const auto extent = static_cast<std::size_t>(std::max({c.capacity, c.bytes, 1}));
    return data >= c.data && static_cast<std::size_t>(data - c.data) < extent;
}

// Stores an operation's chunk into the buffer that carries its memory. The manager hands a
// released buffer out again by its chunk's data and capacity, so for memory of its own
// these never claim more than the buffer has (bytes beyond are an overrun, counted). False
// when the chunk's memory is not the buffer's.
bool store_chunk(QFBuf* b, const QEngChunk& c) {
    const QEngChunk own = b->chunk;
    if (b->block && !within(c.data, own)) return false;
    b->chunk = c;
    b->chunk.bufferRef = reinterpret_cast<intptr_t>(b);
    if (b->block) {
        const std::ptrdiff_t offset = c.data - own.data;
        const auto left = static_cast<int>(std::max<std::ptrdiff_t>(0, own.capacity - offset));
        b->chunk.capacity = std::min(std::max(c.capacity, 0), left);
    } else if (b->chunk.capacity < b->chunk.bytes) {
        b->chunk.capacity = b->chunk.bytes;
    }
    return true;
}

bool same_view(const QEngChunk& a, const QEngChunk& b) {
    return a.data == b.data && a.bytes == b.bytes && a.lines == b.lines &&
           a.frameWord == b.frameWord && (a.flags & ~QENG_CHUNK_GRAPH_REF) == (b.flags & ~QENG_CHUNK_GRAPH_REF);
}

void release_viewed(void* viewed, QFBuf*) { QFBuf_Done(static_cast<QFBuf*>(viewed)); }

// The buffer an operation's chunk travels in. The chunk goes into b's own record, unless
// another reader still holds b and the chunk shows its memory differently (a pass-through
// of part of a fanned-out chunk): then a record of its own wraps the view and holds b
// alive until it is released, so the other reader keeps what it was given. Null when the
// chunk lies outside b or no record can be made (the chunk then still holds b); *oom tells
// the two apart.
QFBuf* carrier_of(QFBuf* b, const QEngChunk& c, const QFBuf* own_output, bool* oom) {
    *oom = false;
    if (b == own_output || QFBuf_GetRefCount(b) <= 1 || same_view(b->chunk, c))
        return store_chunk(b, c) ? b : nullptr;
    if (b->block && !within(c.data, b->chunk)) return nullptr;
    QEngChunk shown = c;
    shown.bufferRef = 0;
    if (b->block) {
        const std::ptrdiff_t offset = c.data - b->chunk.data;
        const auto left = static_cast<int>(std::max<std::ptrdiff_t>(0, b->chunk.capacity - offset));
        shown.capacity = std::min(std::max(c.capacity, 0), left);
    }
    QFBuf* view = nullptr;
    // The reference the chunk carried moves to the view.
    if (wrap_buffer(b->manager, &shown, b->alignment, release_viewed, b, &view) != 0 || !view) {
        *oom = true;
        return nullptr;
    }
    return view;
}

// Reports a chunk that no carrier could be found for. Always 1.
int carrier_failure(QFlowNode* n, std::size_t u, bool oom) {
    if (oom)
        graph_add_error(*n->graph, msg::allocation, "Out of memory delivering output %u of %s.",
                        static_cast<unsigned>(u), n->name.c_str());
    else
        graph_add_error(*n->graph, msg::processing, "%s produced output %u outside the buffers given.",
                        n->name.c_str(), static_cast<unsigned>(u));
    return 1;
}

// A delivery fails only when a queue cell or a reference cannot be made.
int deliver_reported(QFlowNode* n, QFlowPortEnd* end, QFBuf* b, std::size_t u) {
    if (QFlowPortEndDeliver(end, b) == 0) return 0;
    graph_add_error(*n->graph, msg::allocation, "Out of memory delivering output %u of %s.",
                    static_cast<unsigned>(u), n->name.c_str());
    return 1;
}

// Delivers one produced chunk of a linked output. 0; 1 on failure.
int deliver_output(QFlowNode* n, QFlowScheduler* run, std::size_t u, QEngChunk* c, OutputPlan& plan,
                   bool shaped, bool& delivered) {
    OutputSlot* slot = n->outputs[u].get();
    QEngHeaderStruct* h = slot->header;
    const bool wants_chunks = h && (h->minimumChunk != 0 || h->preferredChunk != 0);
    if (shaped && wants_chunks) {
        const bool content = c->bytes > 0 || c->frameWord != 0 || (c->flags & chunk_content_flags);
        if (!content) return 0;
        QFBuf* owner = owner_of(c);
        // Data in memory that no buffer of this graph carries cannot travel.
        if (!owner) return carrier_failure(n, u, false);
        bool oom = false;
        QFBuf* b = carrier_of(owner, *c, plan.allocated, &oom);
        if (!b) return carrier_failure(n, u, oom);
        *c = QEngChunk{};
        if (b == plan.allocated) plan.allocated = nullptr;
        if (u < stats_ports) {
            count_chunk(n->stats.outputs[u], b->chunk, h);
            if (data_events(run)) QFlowQueueDataEvent(run, n, 0, static_cast<unsigned>(u));
        }
        QFBuf_Validate(b);
        delivered = true;
        return deliver_reported(n, slot->end, b, u);
    }
    if (c->bytes <= 0 && !(c->flags & chunk_content_flags)) return 0;
    QFBuf* b = owner_of(c);
    const bool passed = b != nullptr;
    if (passed) {
        bool oom = false;
        b = carrier_of(b, *c, plan.allocated, &oom);
        if (!b) return carrier_failure(n, u, oom);
    } else if (wrap_buffer(n->graph->buffers, c, h ? h->alignment : 0, wrapped_released, slot, &b) != 0 || !b) {
        graph_add_error(*n->graph, msg::allocation, "Out of memory delivering output %u of %s.",
                        static_cast<unsigned>(u), n->name.c_str());
        return 1;
    }
    *c = QEngChunk{};
    if (b == plan.allocated) plan.allocated = nullptr;
    if (!passed && passing_alone(n->graph) && !slot->in_flight.load(std::memory_order_acquire)) {
        // Inside an inline pass, with none in flight, no lock: no other thread sets the slot
        // (wrapped_released), and a release still under way on one is that of a buffer
        // whose record outlives its callback, so it is not b and leaves b in place.
        slot->in_flight.store(b);
    } else if (!passed) {
        Section hold(n->step_lock);
        // A buffer still in flight here is alive (its callback waits for this lock): it
        // must not reach the slot once the slot follows the new one.
        if (QFBuf* was = slot->in_flight.load(std::memory_order_relaxed)) QFBuf_SetCallback(was, nullptr, nullptr);
        slot->in_flight.store(b);
    }
    if (u < stats_ports) {
        QFlowPortStats& s = n->stats.outputs[u];
        count_chunk(s, b->chunk, h);
        // An operation that makes its own chunks may not mark its last one; a raster stream
        // ends where its header says. A stream of unknown length is never cut short.
        if (!shaped && h && h->type == QENG_HDR_TYPE_INTERNAL && s.expectedLines > 0 &&
            s.lines >= s.expectedLines)
            b->chunk.flags |= QENG_CHUNK_LAST;
        if (data_events(run)) QFlowQueueDataEvent(run, n, 0, static_cast<unsigned>(u));
    }
    QFBuf_Validate(b);
    delivered = true;
    return deliver_reported(n, slot->end, b, u);
}

// One process step of a node, in the order its parts run: inputs taken, outputs planned
// and given buffers, the operation called, then its inputs settled, its outputs delivered
// and the records it released collected, and last the node's next state.
struct ProcessCall {
    // A constructor, not aggregate braces: those clear the whole record first.
    ProcessCall(QFlowNode* node, QEngState* state_of, QFlowScheduler* run_of, int entry, std::size_t outputs)
        : n(node), st(state_of), run(run_of), state(entry), shaped((state_of->flags & QENG_STATE_SHAPED) != 0),
          outs(outputs), out(state_of) {}
    QFlowNode* n;
    QEngState* st;
    QFlowScheduler* run;  // the node's run, or null outside one
    int state;
    bool shaped;
    std::size_t outs;
    OutputChunks out;  // counted again after the operation's call
    std::size_t in_chunks = 0;
    SmallArray<char> had;  // per input chunk: it carried a buffer into the call
    SmallArray<OutputPlan> plans;
    bool opened = false;  // the operation counted its outputs in this call
};

int process_failure(ProcessCall& pc) {
    release_unused(pc.n, pc.st, pc.out, pc.plans);
    return 1;
}

void drop_reference(std::intptr_t ref) { QFBuf_Done(reinterpret_cast<QFBuf*>(ref)); }

// A node that takes its inputs line for line can use no line of input i beyond where its
// slowest open input stands: i is left on its port (its queue fills and holds its producer
// back, where the node would otherwise copy every line that comes) once it is a whole image
// or two of its chunks ahead. Only inputs whose upstream is their own are held (may_lead),
// so the lagging inputs never wait for what the held one holds up.
bool running_ahead(const QFlowNode* n, std::size_t i) {
    const InputSlot* s = n->inputs[i].get();
    if (!s->may_lead || s->ended || s->chunk_lines == 0) return false;
    const std::uint64_t margin = 2 * std::uint64_t{s->chunk_lines};
    for (std::size_t j = 0; j < n->inputs.size(); ++j) {
        const InputSlot* o = n->inputs[j].get();
        if (j == i || !o || !o->end || o->ended) continue;
        if (o->images_taken < s->images_taken ||
            (o->images_taken == s->images_taken && o->lines_taken + margin <= s->lines_taken))
            return true;
    }
    return false;
}

void count_taken(InputSlot& s, const QEngChunk& c) {
    const auto lines = static_cast<std::uint32_t>(std::max(0, c.lines));
    s.lines_taken += lines;
    s.chunk_lines = std::max(s.chunk_lines, lines);
    if (c.flags & QENG_CHUNK_END_IMAGE) {
        ++s.images_taken;
        s.lines_taken = 0;
    }
    if (c.flags & QENG_CHUNK_LAST) s.ended = true;
}

// Inputs: a chunk still carrying a buffer is offered again, else the next one queued.
// True when some input carries data into the call.
bool take_inputs(ProcessCall& pc) {
    QFlowNode* n = pc.n;
    QEngState* st = pc.st;
    pc.in_chunks = count_of(st->inChunks);
    pc.had.assign(pc.in_chunks, 0);
    bool any_data = false;
    const bool lockstep = (st->flags & QENG_STATE_LOCKSTEP) != 0 && n->inputs.size() > 1;
    if (pc.state == QFLOW_NODE_INIT)
        for (auto& s : n->inputs)
            if (s) s->images_taken = s->lines_taken = s->chunk_lines = 0, s->ended = false;
    for (std::size_t i = 0; i < n->inputs.size() && i < pc.in_chunks; ++i) {
        QEngChunk* c = st->inChunks[i];
        if (owner_of(c)) {
            pc.had[i] = 1;
            any_data = true;
            continue;
        }
        InputSlot* slot = n->inputs[i].get();
        QFBuf* b = nullptr;
        QEngHeaderStruct* h = nullptr;
        if (!slot || !slot->end || (lockstep && running_ahead(n, i))) continue;
        if (QFlowPortEndTake(slot->end, &b, &h) != 0 || !b) continue;
        *c = b->chunk;
        c->bufferRef = reinterpret_cast<intptr_t>(b);
        if (lockstep) count_taken(*slot, *c);
        pc.had[i] = 1;
        any_data = true;
        if (i < stats_ports) {
            count_chunk(n->stats.inputs[i], *c, h);
            if (data_events(pc.run)) QFlowQueueDataEvent(pc.run, n, 1, static_cast<unsigned>(i));
        }
    }
    return any_data;
}

// Outputs: whether anything can be served, and what each output is to be given. False
// when no output has room (the node is woken when a consumer makes some).
bool plan_outputs(ProcessCall& pc) {
    QFlowNode* n = pc.n;
    pc.plans.assign(pc.outs, OutputPlan{});
    bool any_room = false;
    bool all_skipped = true;
    for (std::size_t u = 0; u < pc.outs; ++u) {
        OutputPlan& plan = pc.plans[u];
        QEngChunk* c = pc.out[u];
        plan.described = c && output_described(pc.st, u);
        if (!plan.described) {
            if (c) *c = QEngChunk{};
            plan.skipped = true;
            continue;
        }
        OutputSlot* slot = u < n->outputs.size() ? n->outputs[u].get() : nullptr;
        const bool linked = slot && slot->end;
        QEngHeaderStruct* h = linked ? slot->header : nullptr;
        const bool wants_chunks = h && (h->minimumChunk != 0 || h->preferredChunk != 0);
        // Acquire: once the release has cleared it, the consumers' reads of the chunk come
        // before the operation writes into its memory again.
        const bool flight = linked && slot->in_flight.load(std::memory_order_acquire) != nullptr;
        const bool room = linked && !flight && QFlowPortEndHasRoom(slot->end);
        const bool complete = linked && end_complete(slot->end);
        if (room) any_room = true;
        plan.preallocate = pc.shaped && (!linked || wants_chunks);
        if (plan.preallocate && linked && !complete && room && h) {
            plan.size = static_cast<int>(std::min<std::uint32_t>(
                std::max(h->minimumChunk, h->preferredChunk),
                static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
            plan.alignment = h->alignment;
        }
        plan.skipped = plan.preallocate && complete;
        if (!plan.skipped) all_skipped = false;
        // A shape emits from a buffer it reuses at its next call; while that memory is in
        // flight, the shape is told that this output has no buffer now.
        if (pc.shaped && !plan.preallocate && flight) handover::offer_no_buffer(*c);
    }
    return pc.outs == 0 || any_room || all_skipped;
}

// A buffer for output u of the size and alignment plan asks for: the output's spare when
// it was allocated for the same, else a new one from the graph's manager. Null when memory
// runs out.
QFBuf* output_buffer(QFlowNode* n, std::size_t u, OutputPlan& plan) {
    OutputSlot* slot = u < n->outputs.size() ? n->outputs[u].get() : nullptr;
    if (slot && slot->spare) {
        QFBuf* b = std::exchange(slot->spare, nullptr);
        if (slot->spare_size == plan.size && slot->spare_alignment == plan.alignment) {
            b->chunk = plan.given = slot->spare_chunk;
            return b;
        }
        QFBuf_Done(b);
    }
    QFBuf* b = nullptr;
    if (QFBufMgr_Alloc(n->graph->buffers, plan.size, plan.alignment, &b) != 0 || !b) return nullptr;
    if (plan.size == 0) b->chunk.flags |= QENG_CHUNK_NO_BUFFER;
    plan.given = b->chunk;
    return b;
}

// Buffers for a shape-based operation (only once the call is certain, so a producer
// waiting for room allocates nothing). 0; 1 on failure.
int allocate_outputs(ProcessCall& pc) {
    QFlowNode* n = pc.n;
    for (std::size_t u = 0; u < pc.outs; ++u) {
        OutputPlan& plan = pc.plans[u];
        if (!plan.described || !plan.preallocate) continue;
        QFBuf* b = output_buffer(n, u, plan);
        if (!b) {
            graph_add_error(*n->graph, msg::allocation, "Out of memory allocating output %u of %s.",
                            static_cast<unsigned>(u), n->name.c_str());
            return process_failure(pc);
        }
        plan.allocated = b;
        QEngChunk* c = pc.out[u];
        *c = b->chunk;
        c->bufferRef = reinterpret_cast<intptr_t>(b);
    }
    return 0;
}

// The operation's process call. 0; 1 when it failed (reported).
int call_operation(ProcessCall& pc, std::uint64_t& call_time) {
    QFlowNode* n = pc.n;
    const std::int64_t call_start = step_stamp();
    const int r = QEngCallProcess(pc.st);
    call_time = elapsed(call_start, step_stamp());
    pc.out = OutputChunks(pc.st);
    if (process_call_failed(n, pc.st, r)) return process_failure(pc);
    n->stats.processTime += call_time;
    n->output_activity = 0;
    n->asked_again = r == 2;
    return 0;
}

// True when an output chunk of the call carries buffer b.
bool shows_buffer(ProcessCall& pc, const QFBuf* b) {
    for (std::size_t u = 0; u < pc.outs; ++u)
        if (const QEngChunk* o = pc.out[u]; o && owner_of(o) == b) return true;
    return false;
}

// Inputs after the call: what the operation no longer holds is released. Memory that an
// operation without a shape passed through moves to the outputs showing it.
void settle_inputs(ProcessCall& pc) {
    QFlowNode* n = pc.n;
    QEngState* st = pc.st;
    if (!pc.shaped) {
        // An operation's own output chunk never carries a buffer but one passed through.
        for (std::size_t u = 0; u < pc.outs; ++u)
            if (QEngChunk* c = pc.out[u]) c->bufferRef = 0;
    }
    for (std::size_t i = 0; i < pc.in_chunks; ++i) {
        QEngChunk* c = st->inChunks[i];
        QFBuf* b = owner_of(c);
        // An input whose record the shape moved into its queue was consumed as well.
        if (!b) {
            if (pc.had[i]) n->input_activity = 1;
            continue;
        }
        bool held = false;
        if (pc.shaped && shows_buffer(pc, b)) {
            // A shape working in place emits its input's record as the output: the
            // reference goes with the output. Left here, the record would be offered again
            // as new lines (worked on twice) and its buffer released twice, while a
            // consumer still reads it.
            *c = QEngChunk{};
        } else if (pc.shaped) {
            const std::intptr_t done = handover::settle_input(*c);
            held = done == 0;
            if (!held) drop_reference(done);
        } else {
            // Memory passed through moves with its buffer; each further output showing the
            // same memory takes a reference of its own, made only when it is found. Memory
            // inside the input's (a part of its lines) counts too: released, it would be
            // handed out again while the consumers still read it.
            QFBuf* ref = b;
            for (std::size_t u = 0; u < pc.outs; ++u) {
                QEngChunk* o = pc.out[u];
                if (!o || owner_of(o) || !within(o->data, *c)) continue;
                if (!ref && QFBuf_NewRef(b, &ref) != 0) break;
                o->bufferRef = reinterpret_cast<intptr_t>(ref);
                // The operation's own marks stay (a window's last lines may end the stream
                // before the input's last chunk); the buffer's flags come with it.
                o->flags = (o->flags & chunk_content_flags) | (c->flags & passed_through_flags);
                if (o->capacity < o->bytes) o->capacity = std::max(o->bytes, c->capacity);
                ref = nullptr;
            }
            *c = QEngChunk{};
            if (ref) QFBuf_Done(ref);
        }
        if (pc.had[i] && !held) n->input_activity = 1;
    }
}

// Outputs after the call: each produced chunk goes to its port end; what a chunk still
// carries was not delivered and is released. 0; 1 when a delivery failed.
int deliver_outputs(ProcessCall& pc) {
    QFlowNode* n = pc.n;
    int result = 0;
    for (std::size_t u = 0; u < pc.outs; ++u) {
        OutputPlan& plan = pc.plans[u];
        QEngChunk* c = pc.out[u];
        if (!plan.described || !c) continue;
        OutputSlot* slot = u < n->outputs.size() ? n->outputs[u].get() : nullptr;
        if (slot && slot->end) {
            handover::clear_offer(*c);
            if (result == 0 && slot->header && !end_complete(slot->end)) {
                bool delivered = false;
                if (deliver_output(n, pc.run, u, c, plan, pc.shaped, delivered) != 0) result = 1;
                if (delivered) n->output_activity = 1;
            }
            if (u < stats_ports && traced(pc.run))
                QFlowTracePort(pc.run, n, static_cast<unsigned>(u), n->stats.outputs[u].lines);
        } else if (c->bytes > 0 && result == 0) {
            graph_add_error(*n->graph, msg::processing, "%s produced data on unlinked output %u.",
                            n->name.c_str(), static_cast<unsigned>(u));
            result = 1;
        }
        if (QFBuf* b = owner_of(c)) {
            if (b == plan.allocated) plan.allocated = nullptr;
            QFBuf_Done(b);
        }
        *c = QEngChunk{};
    }
    release_unused(pc.n, pc.st, pc.out, pc.plans);
    return result;
}

// True when the node's next step, nothing having changed, would find no input waiting and
// no output to serve, each output full at a root output end: only the caller drains those,
// once its wait is over, and its take marks the node then, as a buffer that arrives does.
// The step would call nothing. Elsewhere a consumer may make room before the sweep comes
// back to the node, and its mark costs less on a node marked already. An operation that
// asked to be called again keeps its mark, and so does a run that traces, whose lines show
// every step.
bool next_step_idle(ProcessCall& pc) {
    QFlowNode* n = pc.n;
    if (n->asked_again || pc.outs == 0 || pc.outs > n->outputs.size() || traced(pc.run)) return false;
    for (std::size_t u = 0; u < pc.outs; ++u) {
        // As the plan of that step would find it: linked, open and without room.
        const OutputSlot* slot = n->outputs[u].get();
        if (!slot || !slot->end || !slot->header || !pc.out[u] || end_complete(slot->end) ||
            slot->in_flight.load(std::memory_order_acquire) != nullptr)
            return false;
        const QFlowPortEnd* peer = slot->end->sole_peer.load(std::memory_order_acquire);
        if (!peer || !peer->caller_side || peer->queued.load(std::memory_order_acquire) < peer->threshold)
            return false;
    }
    for (const auto& s : n->inputs)
        if (s && s->end && s->end->queued.load(std::memory_order_acquire) != 0) return false;
    for (std::size_t u = 0; u < pc.outs; ++u)
        if (!output_described(pc.st, u)) return false;
    return output_count(pc.st) == pc.outs;
}

// An operation without a shape that counted its outputs in this call (a chain runner fed
// by the graph, whose stage waited for its headers) may have given them chunks already:
// its outputs are bound and planned now, so those chunks are delivered. 0; 1 when they
// cannot be bound.
int plan_opened_outputs(ProcessCall& pc) {
    if (pc.state != QFLOW_NODE_INIT || pc.outs != 0 || pc.shaped) return 0;
    if (pc.st->flags & (QENG_STATE_OUTPUTS_OPEN | QENG_STATE_COMPOSITE)) return 0;
    if (bind_outputs(pc.n) != 0) return 1;
    pc.opened = true;
    pc.outs = output_count(pc.st);
    pc.plans.assign(pc.outs, OutputPlan{});
    for (std::size_t u = 0; u < pc.outs; ++u) pc.plans[u].described = pc.out[u] && output_described(pc.st, u);
    return 0;
}

// The node's next state once the call went well. 0; 1 when its outputs cannot be bound.
int advance_node(ProcessCall& pc) {
    QFlowNode* n = pc.n;
    if (pc.state == QFLOW_NODE_RUNNING) {
        if (bind_outputs(n) != 0) return 1;
        // The first end still open decides: the others need no look.
        auto open = [](const auto& slot) { return !slot || !end_complete(slot->end); };
        const bool complete = std::none_of(n->inputs.begin(), n->inputs.end(), open) &&
                              std::none_of(n->outputs.begin(), n->outputs.end(), open);
        if (complete)
            QFlowNodeSetState(n, QFLOW_NODE_COMPLETE);
        else if ((n->input_activity || n->output_activity || n->asked_again) && !next_step_idle(pc))
            QFlowNodeSetReady(n, 1);
    } else if (pc.st->flags & QENG_STATE_OUTPUTS_OPEN) {
        if (n->input_activity || n->asked_again) QFlowNodeSetReady(n, 1);
    } else {
        if (bind_outputs(n) != 0) return 1;
        QFlowNodeSetState(n, QFLOW_NODE_RUNNING);
        // Its last input may have come in this very call: whether it is complete is
        // told now, as for a running node, since no input will wake it again.
        if (pc.opened) {
            pc.state = QFLOW_NODE_RUNNING;
            return advance_node(pc);
        }
        QFlowNodeSetReady(n, 1);
    }
    return 0;
}

// Smoothed over about four calls, and told only after four, so that neither the first
// call nor one slow call decides.
void time_call(QFlowNode* n, std::uint64_t call_time) {
    constexpr int calls_told = 4;
    const std::uint32_t now = saturate(call_time);
    n->smoothed_counts = n->timed_calls == 0 ? now : saturate((std::uint64_t{n->smoothed_counts} * 3 + now) / 4);
    if (n->timed_calls < calls_told && ++n->timed_calls < calls_told) return;
    n->call_counts.store(n->smoothed_counts, std::memory_order_relaxed);
}

int process(QFlowNode* n, QFlowScheduler* run, int state) {
    const std::int64_t start = step_begin();
    chain_stamped = false;  // a failed step breaks the chain
    QEngState* st = n->op_state;
    if (!st) {
        graph_add_error(*n->graph, msg::processing, "Processing error for %s.", n->name.c_str());
        return 1;
    }
    n->input_activity = 0;
    ProcessCall pc(n, st, run, state, state == QFLOW_NODE_INIT ? 0 : output_count(st));
    const bool any_data = take_inputs(pc);
    // A step that calls nothing is part of the stepping before the next one.
    if (!n->inputs.empty() && pc.outs == 0 && !any_data) {
        step_ended(start);
        return 0;
    }
    if (!plan_outputs(pc)) {
        step_ended(start);
        return 0;
    }
    if (allocate_outputs(pc) != 0) return 1;
    std::uint64_t call_time = 0;
    if (call_operation(pc, call_time) != 0) return 1;
    if (plan_opened_outputs(pc) != 0) return 1;
    settle_inputs(pc);
    const int delivery = deliver_outputs(pc);
    if (pc.shaped) handover::collect_released(st, drop_reference);
    // Only calls that worked on data tell what the node costs: input taken in, or, for a
    // node without inputs, output delivered.
    if (n->inputs.empty() ? n->output_activity != 0 : any_data) time_call(n, call_time);
    if (delivery != 0 || advance_node(pc) != 0) return 1;
    const std::int64_t end = step_stamp();
    const std::uint64_t total = elapsed(start, end);
    n->stats.stepTime += total > call_time ? total - call_time : 0;
    step_ended(end);
    return 0;
}

// A running devnull's step would only count a chunk and let it go: that is done here, on
// delivery, and spares the sink a step and its producer a wait for room. The last chunk
// still goes through the queue, so the sink's own step ends it; so does every chunk of a
// run that traces or reports data, whose lines and events show each step. Under the sink's
// lock, which its steps and the statistics' readers hold (none needed inside an inline
// pass over its graph, which keeps both out); its operation's name is fixed when the node
// is made.
bool discarded(QFlowPortEnd* peer, QFBuf* ref) {
    if (!peer->input_side || peer->caller_side || (ref->chunk.flags & QENG_CHUNK_LAST)) return false;
    QFlowNode* n = peer->node;
    if (std::string_view(n->operation) != "devnull") return false;
    {
        Section hold(node_lock(n));
        if (n->state != QFLOW_NODE_RUNNING || !flow_paths::is_devnull(n->op_state) || traced(n->run) ||
            data_events(n->run))
            return false;
        // The header stays as the sink's init found it: the producer has started.
        if (peer->port < stats_ports) count_chunk(n->stats.inputs[peer->port], ref->chunk, peer->header);
    }
    QFBuf_Done(ref);
    return true;
}

// Queues ref on peer, taking its reference, and wakes the peer's consumer when the queue
// was empty. False when no queue cell could be made (ref is released then).
bool deliver_to_peer(QFlowPortEnd* peer, QFBuf* ref) {
    if (discarded(peer, ref)) return true;
    const Passing pass = passing(*peer);
    if (pass == Passing::now) {
        // Delivered to the forwarding end: a failure past it is its node's, as in its step.
        forward_from(peer, ref);
        return true;
    }
    bool was_empty = false;
    bool kept = false;
    QEngEvent event = nullptr;
    QFlowNode* node = nullptr;
    {
        // Whom to wake is read here too: a second round trip through this lock for
        // every buffer would be one more chance to meet the consumer in it.
        Section hold(end_lock(*peer));
        was_empty = peer->queue.count == 0;
        kept = QFList_AddTail(&peer->queue, ref) == 0;
        count_queue(*peer);
        event = peer->event.load(std::memory_order_relaxed);
        node = peer->node;
    }
    if (kept && peer->thread_break && node && node->graph) {
        // Counted where the consumer is stepped by another worker than this thread's.
        QFlowWorker* consumer = nullptr;
        {
            Section step(node->step_lock);
            consumer = node->worker;
        }
        if (QFlowOtherThread(consumer))
            node->graph->handoffs.fetch_add(1, std::memory_order_relaxed);
    }
    if (!kept) {
        QFBuf_Done(ref);
        return false;
    }
    if (was_empty && pass != Passing::later) {
        if (event)
            QEngSetEvent(event);
        else if (node && wakes_node(*peer))
            QFlowNodeHandOff(node);
    }
    return true;
}

// The oldest buffer of an end's queue, taken off it, or null when it is empty; the caller
// holds the end's lock and wakes upstream, set when the take makes room for the producer.
QFBuf* take_head(QFlowPortEnd& end, QFlowPortEnd*& upstream) {
    const auto before = static_cast<std::uint32_t>(end.queue.count);
    void* item = nullptr;
    if (before == 0 || QFList_RemoveHead(&end.queue, &item) != 0 || !item) return nullptr;
    count_queue(end);
    auto* b = static_cast<QFBuf*>(item);
    end.started.store(1, std::memory_order_release);
    if (b->chunk.flags & QENG_CHUNK_LAST) end.complete = 1;
    if (wakes_producer(before, end.threshold)) upstream = end.upstream;
    return b;
}

// Passes an end's header on to its peers until the end has started, and tells whether
// buffers wait in its queue, with its peers when they do: one hold of the end's lock serves
// every look. A buffer that reaches the empty queue after the look marks the node ready
// again.
bool pass_header(QFlowPortEnd* e, PeerList& peers) {
    // A started end has no header left to pass, and an empty queue nothing to forward.
    if (e->started.load(std::memory_order_acquire) && e->queued.load(std::memory_order_acquire) == 0)
        return false;
    QEngHeaderStruct* h = nullptr;
    bool queued = false;
    {
        Section hold(end_lock(*e));
        queued = e->queue.count > 0;
        if (queued) peers.fill(*e);
        if (!e->started.load(std::memory_order_relaxed)) h = e->header;
    }
    if (h) QFlowPortEndSetHeader(e, h);
    return queued;
}

// Forwarding (state 4): every end moves at most one buffer per step.
int forward(QFlowNode* n) {
    n->input_activity = 0;
    n->output_activity = 0;
    bool complete = true;
    int result = 0;
    auto one = [&](QFlowPortEnd* e, int& activity) {
        if (!e) {
            complete = false;
            return;
        }
        // The queue first: looking for room reads every peer.
        QFBuf* b = nullptr;
        if (!e->started.load(std::memory_order_acquire)) {
            PeerList peers;
            if (pass_header(e, peers) && room_among(peers)) QFlowPortEndTake(e, &b);
        } else if (e->queued.load(std::memory_order_acquire) != 0) {
            // A started end has no header to pass: one hold of its lock takes the buffer,
            // after a look for room at its one peer, or among its several in that hold.
            const bool sole = e->sole_peer.load(std::memory_order_acquire) != nullptr;
            if (!sole || QFlowPortEndHasRoom(e)) {
                QFlowPortEnd* upstream = nullptr;
                {
                    Section hold(end_lock(*e));
                    PeerList peers;
                    if (!sole) peers.fill(*e);
                    if (sole || room_among(peers)) b = take_head(*e, upstream);
                }
                wake(upstream);
            }
        }
        if (b) {
            if (QFlowPortEndDeliver(e, b) != 0) {
                graph_add_error(*n->graph, msg::allocation, "Out of memory forwarding port %u of %s.", e->port,
                                n->name.c_str());
                result = 1;
            }
            activity = 1;
        }
        if (!end_complete(e)) complete = false;
    };
    for (auto& s : n->inputs) one(s ? s->end : nullptr, n->input_activity);
    for (auto& s : n->outputs) one(s ? s->end : nullptr, n->output_activity);
    if (result != 0) return 1;
    if (complete)
        QFlowNodeSetState(n, QFLOW_NODE_COMPLETE);
    else if (n->input_activity || n->output_activity)
        QFlowNodeSetReady(n, 1);
    return 0;
}

// Releases what the chunks of an operation still carry before it is ended.
void release_chunks(QEngState* st) {
    auto release = [](QEngChunk* c) {
        if (QFBuf* b = owner_of(c)) {
            *c = QEngChunk{};
            QFBuf_Done(b);
        }
    };
    for (std::size_t i = 0, k = count_of(st->inChunks); i < k; ++i) release(st->inChunks[i]);
    const std::size_t outs = std::min(output_count(st), count_of(st->outChunks));
    for (std::size_t u = 0; u < outs; ++u)
        if (output_described(st, u)) release(st->outChunks[u]);
    handover::collect_all(st, drop_reference);
}

void end_operation(QFlowNode* n) {
    QEngState* st = n->op_state;
    if (!st) return;
    if (!(st->flags & QENG_STATE_COMPOSITE)) release_chunks(st);
    n->op_state = nullptr;
    for (int calls = 1;; ++calls) {
        if (QEngCallEnd(st) != -1) return;
        add_end_failure(n, st);
        if (calls >= max_end_calls) return;  // the state is lost rather than the thread
    }
}

}  // namespace

std::optional<ArgvBuild> init_args(const QFParams* params, const QFlowArgStore* scope, const QEngFuncDesc* desc,
                                   bool inputs, QEngHeaderStruct** headers) {
    ArgvBuild built;
    if (QFParams_GetCount(params) > 0) {
        auto converted = QFlowParamsToArgv(params, scope, desc);
        if (!converted) return std::nullopt;
        built = std::move(*converted);
        built.argv.pop_back();  // the end word; appended again below
    }
    std::vector<QEngWord>& argv = built.argv;
    if (inputs) argv.insert(argv.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0});
    argv.push_back(QENG_ARGV_END);
    return built;
}

std::optional<ArgvBuild> node_init_args(QFlowNode* n, QEngHeaderStruct** headers) {
    const QFlowArgStore* parent_scope = n->parent ? n->parent->scope : &n->graph->run_args;
    std::optional<ArgvBuild> built = init_args(&n->params, parent_scope, n->desc, !n->inputs.empty(), headers);
    if (!built) return std::nullopt;
    std::vector<QEngWord>& argv = built->argv;
    argv.pop_back();
    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    argv.insert(argv.end(), {word("qflow:v"), word(n->graph), 0, word("qflow_engine:v"), word(n), 0,
                             word("qflow_bufmgr:v"), word(n->graph->buffers), 0, QENG_ARGV_END});
    return built;
}

void add_end_failure(QFlowNode* n, QEngState* st) {
    if (const char* m = message_of(st))
        graph_add_error(*n->graph, "%s End Failure: %s", n->name.c_str(), m);
    else
        graph_add_error(*n->graph, msg::processing, "End error for %s.", n->name.c_str());
}

bool process_call_failed(QFlowNode* n, QEngState* st, int r) {
    if (r != 0 && r >= -1 && r <= 2) return false;
    if (const char* m = r == 0 ? message_of(st) : nullptr)
        graph_add_error(*n->graph, "%s Processing failure: %s", n->name.c_str(), m);
    else
        graph_add_error(*n->graph, msg::processing, "Processing error for %s.", n->name.c_str());
    return true;
}

StepClockChain::StepClockChain() : outer_(chain_on) {
    chain_on = true;
    chain_stamped = false;
}

StepClockChain::~StepClockChain() {
    chain_on = outer_;
    chain_stamped = false;
}

std::int64_t StepClockChain::now() const { return chain_stamped ? chain_stamp : perf_now(); }

InlinePass::InlinePass(QFlow* graph) : graph_(graph), outer_(pass_graph) {
    if (!graph_) return;
    QEngEnterCriticalSection(graph_->structure_lock);
    pass_graph = graph_;
}

InlinePass::~InlinePass() {
    if (!graph_) return;
    pass_graph = outer_;
    QEngLeaveCriticalSection(graph_->structure_lock);
}

bool passing_alone(const QFlow* graph) { return graph && graph == pass_graph; }

QEngCriticalSection node_lock(const QFlowNode* n) { return passing_alone(n->graph) ? nullptr : n->lock; }

void output_slot_let_go(QFlowNode* node, OutputSlot* slot) {
    if (!node || !slot) return;
    if (QFBuf* spare = std::exchange(slot->spare, nullptr)) QFBuf_Done(spare);
    Section hold(node->step_lock);
    if (QFBuf* was = slot->in_flight.load(std::memory_order_relaxed)) QFBuf_SetCallback(was, nullptr, nullptr);
    slot->in_flight.store(nullptr);
}

void QFlowNodeSetReady(QFlowNode* node, int flag) {
    if (!node) return;
    if (node == stepping) {
        // Inside the step, whose thread holds the node's lock (or an inline pass over its
        // graph): its state is steady here.
        if (flag) {
            if (!finished(node->state)) stepping_ready = true;
            return;
        }
        stepping_ready = false;
    }
    if (flag) {
        // Most marks find the node marked already (every buffer delivered or taken marks
        // its neighbour): that look needs no lock. The fence pairs with the one after a
        // step clears the flag, so either that step sees what this mark announces, or
        // this look sees the flag cleared and marks it under the lock. Inside an inline pass
        // over the node's graph only this thread clears flags: a flag it finds set stays so.
        if (!passing_alone(node->graph)) std::atomic_thread_fence(std::memory_order_seq_cst);
        if (node->ready.load(std::memory_order_relaxed) != 0) return;
    }
    // Inside an inline pass over the node's graph this thread alone changes its state and
    // worker, and the marks of other threads (buffer releases), which hold the lock, count
    // as this one does (mark_held): no lock.
    Section hold(passing_alone(node->graph) ? nullptr : node->step_lock);
    mark_held(node, flag != 0);
}

void QFlowNodeSetState(QFlowNode* node, int state) {
    if (!node) return;
    QFlowScheduler* run = nullptr;
    {
        // The step lock stays inside a pass: the marks and status reads of other threads
        // read the state under it alone.
        Section node_hold(node_lock(node));
        Section hold(node->step_lock);
        if (node->state == state) return;
        node->state = state;
        run = node->run;
    }
    if (node->graph) node->graph->state_changes.fetch_add(1);
    QFlowQueueStateEvent(run, node, state);
    if (node->graph) QFlowSignalEvents(*node->graph);
}

int QFlowPortEndDeliver(QFlowPortEnd* end, QFBuf* buffer) {
    if (!end || !buffer) return 1;
    if (QFlowPortEnd* sole = end->sole_peer.load(std::memory_order_acquire)) {
        // One peer (nearly every end): the end's lock would only guard the look at it.
        end->started.store(1, std::memory_order_release);
        if (buffer->chunk.flags & QENG_CHUNK_LAST) end->complete = 1;
        return deliver_to_peer(sole, buffer) ? 0 : 1;
    }
    QEngEnterCriticalSection(end->lock);
    end->started.store(1, std::memory_order_release);
    if (buffer->chunk.flags & QENG_CHUNK_LAST) end->complete = 1;
    if (end->peers.empty()) {
        const bool kept = QFList_AddTail(&end->queue, buffer) == 0;
        count_queue(*end);
        QEngLeaveCriticalSection(end->lock);
        if (kept) return 0;
        QFBuf_Done(buffer);
        return 1;
    }
    int result = 0;
    // From the last peer to the first: every peer but the first gets a reference of its
    // own, the first the caller's, so the buffer cannot be released before all are served.
    for (std::size_t i = end->peers.size(); i-- > 0;) {
        if (i >= end->peers.size()) continue;  // the peers changed while unlocked
        QFlowPortEnd* peer = end->peers[i];
        QFBuf* ref = buffer;
        if (i != 0 && QFBuf_NewRef(buffer, &ref) != 0) {
            result = 1;
            continue;
        }
        QEngLeaveCriticalSection(end->lock);
        if (!deliver_to_peer(peer, ref)) result = 1;
        if (i == 0) return result;  // no peer left to read under the end's lock
        QEngEnterCriticalSection(end->lock);
    }
    QEngLeaveCriticalSection(end->lock);
    return result;
}

int QFlowPortEndTake(QFlowPortEnd* end, QFBuf** buffer, QEngHeaderStruct** header) {
    if (buffer) *buffer = nullptr;
    if (header) *header = nullptr;
    // An empty queue needs no lock: a buffer that reaches it after this look marks the
    // consumer ready again.
    if (!end || !buffer || end->queued.load(std::memory_order_acquire) == 0) return 1;
    QFlowPortEnd* upstream = nullptr;
    {
        Section hold(end_lock(*end));
        *buffer = take_head(*end, upstream);
        if (!*buffer) return 1;
        if (header) *header = end->header;
    }
    wake(upstream);
    return 0;
}

bool QFlowPortEndHasRoom(QFlowPortEnd* end) {
    if (!end) return false;
    if (const QFlowPortEnd* sole = end->sole_peer.load(std::memory_order_acquire))
        return sole->queued.load(std::memory_order_acquire) < sole->threshold;
    return room_among(PeerList(end));
}

int QFlowPortEndSetHeader(QFlowPortEnd* end, QEngHeaderStruct* header) {
    if (!end) return 0;
    std::vector<QFlowPortEnd*> peers;
    {
        Section hold(end_lock(*end));
        if (end->started.load(std::memory_order_relaxed)) return 0;
        if (end->peers.empty()) {
            end->header = header;
            return 0;
        }
        peers = end->peers;
    }
    for (QFlowPortEnd* peer : peers) {
        bool had_none = false;
        {
            Section hold(end_lock(*peer));
            had_none = peer->header == nullptr;
            peer->header = header;
        }
        if (had_none) wake(peer);
    }
    return 0;
}

void QFlowPortEndReset(QFlowPortEnd* end) {
    if (!end) return;
    std::vector<QFBuf*> queued;
    {
        Section hold(end->lock);
        end->started.store(0, std::memory_order_release);
        end->complete = 0;
        end->header = nullptr;
        void* item = nullptr;
        while (QFList_RemoveHead(&end->queue, &item) == 0) {
            count_queue(*end);
            queued.push_back(static_cast<QFBuf*>(item));
        }
    }
    // Released outside the end's lock: a release callback takes a node's step lock.
    for (QFBuf* b : queued) QFBuf_Done(b);
}

int QFlowNodeStep(QFlowNode* node, QFlowWorker* as) {
    if (!node) return 1;
    // The step claims the node by its busy flag, without the step lock: a move to another
    // worker claims the flag as well, so the node's worker cannot change while a step
    // holds it, and its run and state change only under the node's lock, which the step
    // takes next (and needs for its work anyway). A node not ready, or being stepped or
    // moved, is passed over as before; its ready flag brings it back. Inside an inline pass
    // over the node's graph this thread alone steps its nodes and none moves: a store claims
    // it, and the flag then only keeps a step of the node nested in its own from running.
    const bool alone = passing_alone(node->graph);
    if (node->busy.load(std::memory_order_acquire) || !node->ready.load(std::memory_order_relaxed)) return 0;
    int idle = 0;
    if (alone)
        node->busy.store(1, std::memory_order_relaxed);
    else if (!node->busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return 0;
    // An init may add nodes and links (automatic formatting, operations that expand into
    // children), which takes the structure lock; structural calls take it before a node's
    // lock, so an init step takes it first as well, letting go of the node's lock to take
    // both in order. Other steps leave it free.
    //
    // Inside an inline pass over the node's graph neither is taken: the pass holds the
    // structure lock, and all else that reads or writes the node's fields holds that or
    // the run lock (graph calls, port calls, run control), but for other threads' marks
    // and state reads, which hold the step lock.
    std::optional<Section> structure;
    std::optional<Section> hold;
    if (!alone) {
        hold.emplace(node->lock);
        if (node->state == QFLOW_NODE_WAIT_INIT && node->graph) {
            hold.reset();
            structure.emplace(node->graph->structure_lock);
            hold.emplace(node->lock);
        }
    }
    // Every step begins by clearing the ready flag, so that whatever arrives from here on
    // marks it again. The worker whose ready count still holds that flag: the count falls
    // at the end of the step, unless the step marks the node again, when fall and rise
    // cancel (most steps do). Until then the count is one high, which only keeps this
    // worker, busy stepping anyway, from sleeping.
    //
    // Cleared under the step lock, in whose hold a mark raises the flag and then the count
    // of the worker it picks (a hand-off may move the node to its own thread's worker).
    // Taken between the two, the fall at the end of this step would come before the rise:
    // lost on a count of 0, which then stays one high for good, or, once the node has
    // moved, leaving this worker's count one low beside another ready node of its, which
    // no later mark raises again (each finds the flag set). Inside an inline pass the
    // flag is taken without the lock: that run's marks raise the count before the flag
    // (mark_held), so a take between the two leaves the count above this step's fall,
    // and no node of its moves.
    QFlowWorker* const counted = node->worker;
    const auto take_ready = [node, alone] {
        Section step(alone ? nullptr : node->step_lock);
        return node->ready.exchange(0, std::memory_order_acq_rel) != 0;
    };
    if ((as && counted != as) || !take_ready()) {
        hold.reset();
        structure.reset();
        node->busy.store(0, std::memory_order_release);
        return 0;
    }
    // Pairs with the fence of a mark that looks at the flag without the lock. An inline
    // run's nodes are marked from other threads only by buffer releases, which exchange the
    // flag under the step lock (mark_held) without that look: inside its pass only this
    // thread looks, and the take's exchange reads the releases' in order.
    if (!alone) std::atomic_thread_fence(std::memory_order_seq_cst);
    QFlowScheduler* const run = node->run;
    if (traced(run)) QFlowTraceNode(run, node, 1);
    int result = 0;
    QFlowNode* const outer = stepping;
    const bool outer_ready = stepping_ready;
    {
        stepping = node;
        stepping_ready = false;
        // Written under both locks: the node lock alone reads it.
        const int state = node->state;
        // The state moves to waiting for init only in the partition, while no worker
        // steps; should it have moved meanwhile, the node stays ready for the next sweep.
        const bool retry = state == QFLOW_NODE_WAIT_INIT && !structure && !alone;
        // Only process steps are chained: init is timed on its own, forwarding not at all.
        if (state != QFLOW_NODE_INIT && state != QFLOW_NODE_RUNNING) chain_stamped = false;
        try {
            if (retry) QFlowNodeSetReady(node, 1);
            else switch (state) {
            case QFLOW_NODE_WAIT_INIT: result = init(node); break;
            case QFLOW_NODE_INIT:
            case QFLOW_NODE_RUNNING: result = process(node, run, state); break;
            case QFLOW_NODE_FORWARDING: result = forward(node); break;
            case QFLOW_NODE_IDLE:
            case QFLOW_NODE_COMPLETE:
            case QFLOW_NODE_FAILED: break;
            default: result = 1; break;
            }
        } catch (...) {
            // Only memory can run out here; the node fails instead of the worker.
            graph_add_error(*node->graph, msg::allocation, "Out of memory while stepping %s.",
                            node->name.c_str());
            result = 1;
        }
        if (result != 0) QFlowNodeSetState(node, QFLOW_NODE_FAILED);
        stepping = outer;
        hold.reset();
        structure.reset();
    }
    const bool ready_again = stepping_ready;
    stepping_ready = outer_ready;
    if (traced(run)) QFlowTraceNode(run, node, 0);
    // No lock: while the node is busy nobody moves it to another worker, and a mark from
    // another thread exchanges the flag as this does, so the rise is counted once. The
    // release hands the step's writes to the next stepper and to a move.
    const bool rise = ready_again && node->ready.exchange(1, std::memory_order_acq_rel) == 0;
    QFlowWorker* const now = node->worker;
    if (!rise || now != counted) {
        QFlowWorkerReadyChanged(counted, -1);
        if (rise) QFlowWorkerReadyChanged(now, 1);
    }
    node->busy.store(0, std::memory_order_release);
    return result;
}

void QFlowNodeEnd(QFlowNode* node) {
    if (!node) return;
    NodeLock hold(node);
    for (QFlowNode* c : node->children) QFlowNodeEnd(c);
    QFlowNodeSetState(node, QFLOW_NODE_IDLE);
    QFlowNodeSetReady(node, 0);  // keeps the worker's ready count right
    {
        Section step(node->step_lock);
        node->run = nullptr;
        node->worker = nullptr;
    }
    node->stats = QFlowPerfStats{};
    node->timed_calls = 0;
    node->call_counts.store(~0u, std::memory_order_relaxed);
    end_operation(node);
    for (auto& s : node->inputs) {
        if (!s) continue;
        QFlowPortEndReset(s->end);
        if (s->sent_header) {
            if (s->sent_header->free) s->sent_header->free(s->sent_header);
            s->sent_header = nullptr;
        }
    }
    for (auto& s : node->outputs) {
        if (!s) continue;
        output_slot_let_go(node, s.get());
        QFlowPortEndReset(s->end);
        s->header = nullptr;
    }
    if (!node->operation.empty() && node->graph) {
        while (!node->children.empty()) graph_delete_node(*node->graph, node->children.back());
        node->format_wrapper = nullptr;
        node->wrapped = nullptr;
    }
    if (node->child_scope) {
        node->child_scope.reset();
        if (node->graph) node->scope = &node->graph->run_args;
    }
}

}  // namespace imgforge::flow
