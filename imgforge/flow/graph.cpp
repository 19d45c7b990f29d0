// The graph model (QFlow_*): graphs of engine operation nodes, nested under a root whose
// ports are the graph's own, linked output port to input port.
//
// Handles are checked against the graphs alive and the nodes of the graph they come with,
// never by reading a tag word through a pointer that may be stale. An input port takes
// one source only: a second link into it would interleave two image streams into one.
// Structural changes hold the graph's structure lock; deletions are refused while a run
// is going (run state not 0), which run control sets.
#include "flow/graph.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "core/descriptors.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/span.h"
#include "flow/exec.h"
#include "flow/run.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

constexpr std::size_t max_name_bytes = 255;
constexpr int max_port = 65535;

// Graphs alive. Reading a deleted graph's magic would read freed memory, so a handle is
// first looked up here. Every port and run call looks its graph up: each thread keeps the
// last graphs it found, valid until the next removal from the set.
struct Registry {
    QEngCriticalSection lock = nullptr;
    std::unordered_set<const QFlow*> live;
    std::atomic<std::uint64_t> removals{0};  // raised under the lock, before the graph is freed
    Registry() { QEngInitCriticalSection(&lock); }
};

Registry& registry() {
    static Registry r;
    return r;
}

struct KnownLive {
    const QFlow* graphs[2] = {};
    std::uint64_t at = 0;  // the removal count they were found at
};
thread_local KnownLive known_live;

// Room for one more item before a change that must not fail halfway. Grown geometrically:
// reserving exactly one more would reallocate and copy on every add.
template <class Vector>
void room_for_one(Vector& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(4, 2 * v.size()));
}

bool node_of(const QFlow& g, const QFlowNode* n) {
    if (!n) return false;
    for (const auto& p : g.nodes)
        if (p.get() == n) return n->tag == QFLOW_NODE_TAG;
    return false;
}

bool sibling_named(const QFlowNode* parent, const std::string& name, const QFlowNode* except) {
    if (!parent) return false;
    for (const QFlowNode* c : parent->children)
        if (c != except && c->name == name) return true;
    return false;
}

void load_descriptor(QFlow& g, QFlowNode& n) {
    // Nothing writes through a node's descriptor, so one of the engine's own, constant for
    // the process's life, is read in place rather than copied for every node of every graph.
    if (const QEngFuncDesc* lasting = find_lasting_descriptor(n.operation.c_str())) {
        n.desc = const_cast<QEngFuncDesc*>(lasting);
        n.desc_borrowed = true;
        return;
    }
    QEngFuncDesc* d = QEngAllocFuncDesc();
    if (!d) {
        graph_add_error(g, msg::inner_operation,
                        "Unable to find and read QEngFuncDesc for '%s'.", n.operation.c_str());
        return;
    }
    if (QEngFindAndReadFuncDesc(n.operation.c_str(), d) != 1) {
        QEngFreeFuncDesc(d);
        graph_add_error(g, msg::inner_operation,
                        "Unable to find and read QEngFuncDesc for '%s'.", n.operation.c_str());
        return;
    }
    if (!d->initFunc && (!d->initSymbol || QEngRetrieveInit(d->initSymbol, &d->initFunc) != 1)) {
        QEngFreeFuncDesc(d);
        graph_add_error(g, msg::inner_operation, "Error loading QEngine init point.");
        return;
    }
    n.desc = d;
}

// A new node, not yet in any list. Null when its locks or parameters cannot be made.
std::unique_ptr<QFlowNode> make_node(QFlow& g, QFlowNode* parent, std::string name,
                                     const char* operation, const QFParams* params,
                                     std::uint32_t options) {
    auto n = std::make_unique<QFlowNode>();
    n->graph = &g;
    n->parent = parent;
    n->serial = g.node_counter++;
    n->scope = &g.run_args;
    QFParams_Init(&n->params);
    if (QEngInitCriticalSection(&n->lock) != 1 || QEngInitCriticalSection(&n->step_lock) != 1) return nullptr;
    n->name = std::move(name);
    if (operation) n->operation = operation;
    if (params) {
        QFParams_Copy(&n->params, params);
        if (QFParams_GetCount(&n->params) != QFParams_GetCount(params)) return nullptr;
    }
    n->options = options;
    if (operation) load_descriptor(g, *n);
    n->tag = QFLOW_NODE_TAG;
    return n;
}

QFlowNode* get_root(QFlow& g) {
    if (g.root) return g.root;
    auto r = make_node(g, nullptr, "root", nullptr, nullptr, 0);
    if (!r) return nullptr;
    g.nodes.push_back(std::move(r));
    g.state_changes.fetch_add(1);
    g.root = g.nodes.back().get();
    return g.root;
}

// Null means the root (made on demand); a node of another graph, or stale, is refused.
QFlowNode* resolve(QFlow& g, QFlowNode* n) {
    if (!n) return get_root(g);
    return node_of(g, n) ? n : nullptr;
}

template <class Slot>
void trim(std::vector<std::unique_ptr<Slot>>& slots) {
    while (!slots.empty() && !slots.back()) slots.pop_back();
}

// The end in node's slot, made (with its slot) when missing. Null when the slot may not
// change in the node's state or nothing can be made.
QFlowPortEnd* need_end(QFlow& g, QFlowNode* n, int port, bool input) {
    NodeLock hold(n);
    const auto p = static_cast<std::size_t>(port);
    auto existing = [&]() -> QFlowPortEnd* {
        if (input) return p < n->inputs.size() && n->inputs[p] ? n->inputs[p]->end : nullptr;
        return p < n->outputs.size() && n->outputs[p] ? n->outputs[p]->end : nullptr;
    }();
    if (existing) return existing;
    if (input ? n->state > QFLOW_NODE_WAIT_INIT
              : (n->state == QFLOW_NODE_COMPLETE || n->state == QFLOW_NODE_FAILED))
        return nullptr;
    auto end = std::make_unique<QFlowPortEnd>();
    if (QEngInitCriticalSection(&end->lock) != 1) return nullptr;
    end->node = n;
    end->port = static_cast<std::uint32_t>(port);
    end->input_side = input;
    end->caller_side = n == g.root;
    room_for_one(g.ends);
    if (input) {
        if (n->inputs.size() <= p) n->inputs.resize(p + 1);
        if (!n->inputs[p]) {
            n->inputs[p] = std::make_unique<InputSlot>();
            n->inputs[p]->node = n;
        }
        n->inputs[p]->end = end.get();
        end->event = n->inputs[p]->event;
    } else {
        if (n->outputs.size() <= p) n->outputs.resize(p + 1);
        if (!n->outputs[p]) {
            n->outputs[p] = std::make_unique<OutputSlot>();
            n->outputs[p]->node = n;
        }
        n->outputs[p]->end = end.get();
        end->event = n->outputs[p]->event;
    }
    g.ends.push_back(std::move(end));
    return g.ends.back().get();
}

// Removes an end connected to nothing from its slot and the graph.
void drop_if_unconnected(QFlow& g, QFlowPortEnd* e) {
    if (!e || e->upstream || !e->peers.empty()) return;
    QFlowNode* n = e->node;
    {
        NodeLock hold(n);
        const auto p = static_cast<std::size_t>(e->port);
        if (e->input_side) {
            if (p < n->inputs.size() && n->inputs[p] && n->inputs[p]->end == e) {
                n->inputs[p].reset();
                trim(n->inputs);
            }
        } else if (p < n->outputs.size() && n->outputs[p] && n->outputs[p]->end == e) {
            output_slot_let_go(n, n->outputs[p].get());
            n->outputs[p].reset();
            trim(n->outputs);
        }
    }
    // Deletions go mostly last made first: look from the back.
    const auto it = std::find_if(g.ends.rbegin(), g.ends.rend(), [&](const auto& x) { return x.get() == e; });
    if (it != g.ends.rend()) g.ends.erase(std::next(it).base());
}

void peers_changed(QFlowPortEnd& e) {
    e.sole_peer.store(e.peers.size() == 1 ? e.peers.front() : nullptr, std::memory_order_release);
}

void detach_upstream(QFlow& g, QFlowPortEnd* e) {
    QFlowPortEnd* up = e->upstream;
    if (!up) return;
    up->peers.erase(std::remove(up->peers.begin(), up->peers.end(), e), up->peers.end());
    peers_changed(*up);
    e->upstream = nullptr;
    drop_if_unconnected(g, up);
}

void detach_peers(QFlow& g, QFlowPortEnd* e) {
    std::vector<QFlowPortEnd*> peers;
    peers.swap(e->peers);
    peers_changed(*e);
    for (QFlowPortEnd* p : peers) {
        p->upstream = nullptr;
        drop_if_unconnected(g, p);
    }
}

// The end in a slot of n, or null.
QFlowPortEnd* slot_end(const QFlowNode* n, bool input, std::size_t port) {
    if (input) return port < n->inputs.size() && n->inputs[port] ? n->inputs[port]->end : nullptr;
    return port < n->outputs.size() && n->outputs[port] ? n->outputs[port]->end : nullptr;
}

bool end_alive(const QFlow& g, const QFlowPortEnd* e) {
    return std::any_of(g.ends.begin(), g.ends.end(), [&](const auto& x) { return x.get() == e; });
}

void delete_node(QFlow& g, QFlowNode* n) {
    while (!n->children.empty()) delete_node(g, n->children.back());
    // An end leaves the graph only together with its slot, so a slot that still holds an
    // end holds a live one; dropping ends trims the slots, hence the bound read each time.
    for (bool input : {true, false}) {
        for (std::size_t port = 0; port < (input ? n->inputs.size() : n->outputs.size()); ++port) {
            QFlowPortEnd* e = slot_end(n, input, port);
            if (!e) continue;
            detach_upstream(g, e);
            if (slot_end(n, input, port) != e) continue;
            detach_peers(g, e);
            drop_if_unconnected(g, e);
        }
    }
    if (n->parent) {
        auto& c = n->parent->children;
        c.erase(std::remove(c.begin(), c.end(), n), c.end());
    }
    if (g.root == n) g.root = nullptr;
    // Nodes go mostly last made first: look from the back.
    const auto it = std::find_if(g.nodes.rbegin(), g.nodes.rend(), [&](const auto& x) { return x.get() == n; });
    if (it != g.nodes.rend()) g.nodes.erase(std::next(it).base());
    g.state_changes.fetch_add(1);
}

int add_link(QFlow& g, QFlowNode* s_in, int s_port, QFlowNode* d_in, int d_port,
             std::uint32_t threshold, int thread_break) {
    if (s_port < 0 || d_port < 0 || s_port > max_port || d_port > max_port) return 1;
    QFlowNode* s = resolve(g, s_in);
    QFlowNode* d = resolve(g, d_in);
    if (!s || !d) return 1;
    const bool same = s == d;
    const bool s_parent = d->parent == s;
    const bool d_parent = s->parent == d;
    if (!same && !s_parent && !d_parent && s->parent != d->parent) return 1;
    const bool src_input = same || s_parent;
    const bool dst_input = !(d_parent || same);
    // Checked before any end is made, so a refused link leaves nothing behind.
    auto present = [](QFlowNode* n, int port, bool input) -> QFlowPortEnd* {
        NodeLock hold(n);
        const auto p = static_cast<std::size_t>(port);
        if (input) return p < n->inputs.size() && n->inputs[p] ? n->inputs[p]->end : nullptr;
        return p < n->outputs.size() && n->outputs[p] ? n->outputs[p]->end : nullptr;
    };
    if (QFlowPortEnd* e = present(d, d_port, dst_input); e && e->upstream) return 1;
    // An output slot new on a node with automatic formatting is fed by its wrapped
    // operation, as the slots that existed when the wrapper was built are.
    const bool fresh_output = !src_input && s->wrapped && (s->options & QFLOW_OPT_AUTOFORMAT) &&
                              !present(s, s_port, false);
    QFlowPortEnd* src = need_end(g, s, s_port, src_input);
    if (!src) return 1;
    QFlowPortEnd* dst = need_end(g, d, d_port, dst_input);
    if (!dst || dst == src) return 1;
    room_for_one(src->peers);
    {
        Section hold(dst->lock);
        dst->threshold = threshold;
        dst->thread_break = thread_break;
        dst->upstream = src;
        src->peers.push_back(dst);
        peers_changed(*src);
    }
    g.repartition = 1;
    if (fresh_output && add_link(g, s->wrapped, s_port, s, s_port, 1, 0) != 0) return 1;
    return 0;
}

// Runs a structural body under the structure lock; a bad graph fails without effect.
template <class Body>
auto with_graph(QFlow* g, decltype(std::declval<Body>()()) bad, Body&& body) noexcept
    -> decltype(body()) {
    if (!graph_alive(g)) return bad;
    return guard_or(bad, [&] {
        Section hold(g->structure_lock);
        return body();
    });
}

template <class Slot>
int set_port_name(std::vector<std::unique_ptr<Slot>>& slots, int port, const char* name) {
    if (port < 0 || static_cast<std::size_t>(port) >= slots.size() || !slots[port]) return 1;
    const std::string fresh = name ? name : "";
    if (slots[port]->name == fresh) return 0;
    if (!fresh.empty())
        for (const auto& s : slots)
            if (s && s->name == fresh) return 1;
    slots[port]->name = fresh;
    return 0;
}

template <class Slot>
int find_port(const std::vector<std::unique_ptr<Slot>>& slots, int* port, const char* name) {
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i] && slots[i]->name == name) {
            *port = static_cast<int>(i);
            return 0;
        }
    return 1;
}

int add_node(QFlow* graph, QFlowNode* parent_in, const char* name, const char* operation,
             const QFParams* params, std::uint32_t options, intptr_t client, QFlowNode** out,
             int n_inputs, va_list pairs) {
    if (out) *out = nullptr;
    if (!operation || !*operation || n_inputs < 0) return 1;
    // Read the pairs before taking any lock; the usual few in place.
    constexpr int few_inputs = 4;
    std::pair<QFlowNode*, int> few[few_inputs];
    std::vector<std::pair<QFlowNode*, int>> many;
    if (n_inputs > few_inputs) many.resize(static_cast<std::size_t>(n_inputs));
    const span<std::pair<QFlowNode*, int>> sources(n_inputs > few_inputs ? many.data() : few,
                                                   static_cast<std::size_t>(n_inputs));
    for (auto& source : sources) {
        source.first = va_arg(pairs, QFlowNode*);
        source.second = va_arg(pairs, int);
    }
    return with_graph(graph, 1, [&]() -> int {
        QFlow& g = *graph;
        QFlowNode* parent = resolve(g, parent_in);
        if (!parent) return 1;
        std::string node_name;
        if (name) {
            node_name.assign(name, strnlen(name, max_name_bytes));
            if (node_name.empty() || sibling_named(parent, node_name, nullptr)) return 1;
        } else {
            // Bounded: each try past the first skips a name a child holds.
            std::uint32_t k = g.node_counter;
            for (std::size_t tries = 0; tries <= parent->children.size(); ++tries, ++k) {
                // Within the bytes a given name keeps, so that a saved graph, which cuts
                // names there, loads again with every name its own.
                const std::string number = std::to_string(k);
                node_name.assign(operation, strnlen(operation, max_name_bytes - number.size()));
                node_name += number;
                if (!sibling_named(parent, node_name, nullptr)) break;
            }
        }
        auto node = make_node(g, parent, node_name, operation, params, options);
        if (!node) return 1;
        node->client = client;
        room_for_one(g.nodes);
        room_for_one(parent->children);
        QFlowNode* n = node.get();
        g.nodes.push_back(std::move(node));
        g.state_changes.fetch_add(1);
        parent->children.push_back(n);
        g.repartition = 1;
        if (out) *out = n;
        int result = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            QFlowNode* src = sources[i].first;
            if (src && !node_of(g, src)) {
                result = 1;
                continue;
            }
            if (add_link(g, src, sources[i].second, n, static_cast<int>(i), 1, 0) != 0) result = 1;
        }
        return result;
    });
}

}  // namespace

void graph_delete_node(QFlow& graph, QFlowNode* node) { delete_node(graph, node); }

namespace {

// Each appended message is cut to one less than this many characters.
constexpr std::size_t graph_message_bytes = 1024;

void append_error(QFlow& g, const char* text) {
    Section hold(g.message_lock);
    if (!g.error_text.empty()) g.error_text += ", ";
    g.error_text.append(text, std::min(std::strlen(text), graph_message_bytes - 1));
    g.error_waiting.store(true, std::memory_order_release);
}

}  // namespace

void graph_add_error(QFlow& g, const char* format, ...) {
    char text[graph_message_bytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    append_error(g, text);
}

void graph_add_error(QFlow& g, msg m, const char* format, ...) {
    char text[graph_message_bytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The prefix counts toward the cut, as it did when it was part of the format.
    append_error(g, (std::string(msg_prefix(m)) + ": " + text).c_str());
}

bool graph_alive(const QFlow* graph) {
    if (!graph) return false;
    if (graph == held_run.graph) return true;  // its run lock is held: it cannot go
    Registry& r = registry();
    KnownLive& k = known_live;
    const std::uint64_t removals = r.removals.load(std::memory_order_acquire);
    if (k.at != removals) k = KnownLive{{}, removals};
    if (graph == k.graphs[0] || graph == k.graphs[1]) return graph->magic == QFLOW_MAGIC;
    {
        Section hold(r.lock);
        if (r.live.count(graph) == 0 || graph->magic != QFLOW_MAGIC) return false;
    }
    // Found before the count read above was raised: alive until the next removal.
    k.graphs[1] = k.graphs[0];
    k.graphs[0] = graph;
    return true;
}

}  // namespace imgforge::flow

using namespace imgforge::flow;
using imgforge::engine_ptr;
using imgforge::engine_strdup;

QFlowPortEnd::~QFlowPortEnd() {
    void* item = nullptr;
    while (QFList_RemoveHead(&queue, &item) == 0) QFBuf_Done(static_cast<QFBuf*>(item));
    QFList_RemoveAll(&queue);
    QEngFreeCriticalSection(lock);
}

QFlowNode::~QFlowNode() {
    QFlowNodeEnd(this);
    QFParams_Cleanup(&params);
    if (!desc_borrowed) QEngFreeFuncDesc(desc);
    QEngFreeCriticalSection(lock);
    QEngFreeCriticalSection(step_lock);
    tag = 0;
}

QFlow::~QFlow() {
    nodes.clear();  // ending a node resets its ends, so the ends go after the nodes
    ends.clear();   // their queued buffers go back before the manager goes
    QFBufMgr_Delete(buffers);
    QEngFreeCriticalSection(run_lock);
    QEngFreeCriticalSection(structure_lock);
    QEngFreeCriticalSection(message_lock);
    QEngFreeCriticalSection(watch_lock);
    magic = 0;
}

extern "C" {

int QFlow_Init(void) { return QEngineInit() == 1 ? 0 : 1; }

int QFlow_Cleanup(void) { return QEngineAbsoluteEnd() == 1 ? 0 : 1; }

int QFlow_New(QFlow** graph) {
    if (!graph) return 1;
    *graph = nullptr;
    return imgforge::guard_or(1, [&] {
        auto g = std::make_unique<QFlow>();
        if (QEngInitCriticalSection(&g->run_lock) != 1 || QFBufMgr_New(&g->buffers) != 0 ||
            QEngInitCriticalSection(&g->structure_lock) != 1 ||
            QEngInitCriticalSection(&g->message_lock) != 1 ||
            QEngInitCriticalSection(&g->watch_lock) != 1)
            return 1;
        g->magic = QFLOW_MAGIC;
        Registry& r = registry();
        Section hold(r.lock);
        r.live.insert(g.get());
        *graph = g.release();  // the caller owns it; QFlow_Delete frees it
        return 0;
    });
}

void QFlow_Delete(QFlow* graph) {
    if (!graph_alive(graph)) return;
    // A run still going is ended first, while the handle is live: its threads step the
    // graph's nodes and its record belongs to the graph.
    {
        Section run(graph->run_lock);
        QFlowStopRun(*graph);
    }
    {
        Registry& r = registry();
        Section hold(r.lock);
        r.live.erase(graph);
        r.removals.fetch_add(1, std::memory_order_release);
    }
    std::unique_ptr<QFlow> g(graph);
    // No run survives its graph: run control has nothing left to stop once no worker
    // holds the graph's nodes.
    g->run_state = 0;
    {
        Section hold(g->structure_lock);
        if (g->root) delete_node(*g, g->root);
        g->nodes.clear();
        g->state_changes.fetch_add(1);
        g->ends.clear();
    }
}

int QFlow_DAGAddQEngEx(QFlow* graph, QFlowNode* parent, const char* name, const char* opName,
                       const QFParams* params, uint32_t options, intptr_t client,
                       QFlowNode** node, int nInputs, ...) {
    va_list pairs;
    va_start(pairs, nInputs);
    const int r = add_node(graph, parent, name, opName, params, options, client, node, nInputs, pairs);
    va_end(pairs);
    return r;
}

int QFlow_DAGAddQEng(QFlow* graph, const char* name, const char* opName, const QFParams* params,
                     intptr_t client, QFlowNode** node, int nInputs, ...) {
    va_list pairs;
    va_start(pairs, nInputs);
    const int r = add_node(graph, nullptr, name, opName, params, 0, client, node, nInputs, pairs);
    va_end(pairs);
    return r;
}

int QFlow_DAGAddLink(QFlow* graph, QFlowNode* src, int srcPort, QFlowNode* dst, int dstPort,
                     uint32_t threshold, int threadBreak) {
    return with_graph(graph, 1, [&] {
        return add_link(*graph, src, srcPort, dst, dstPort, threshold, threadBreak);
    });
}

int QFlow_DAGDeleteLink(QFlow* graph, QFlowNode* node, int port, int isInput) {
    return with_graph(graph, 1, [&]() -> int {
        QFlow& g = *graph;
        if (g.run_state != 0 || port < 0) return 1;
        QFlowNode* n = node ? (node_of(g, node) ? node : nullptr) : g.root;
        if (!n) return 1;
        const auto p = static_cast<std::size_t>(port);
        QFlowPortEnd* e = nullptr;
        if (isInput) e = p < n->inputs.size() && n->inputs[p] ? n->inputs[p]->end : nullptr;
        else e = p < n->outputs.size() && n->outputs[p] ? n->outputs[p]->end : nullptr;
        if (!e) return 1;
        // The side that faces the port's link: a root input or a parent's inner side has
        // peers and no upstream, a root output an upstream and no peers.
        if (isInput ? e->upstream != nullptr : e->peers.empty()) detach_upstream(g, e);
        else detach_peers(g, e);
        if (end_alive(g, e)) drop_if_unconnected(g, e);
        return 0;
    });
}

int QFlow_DAGDeleteQEng(QFlow* graph, QFlowNode* node) {
    return with_graph(graph, 1, [&]() -> int {
        QFlow& g = *graph;
        if (g.run_state != 0 || !node_of(g, node)) return 1;
        delete_node(g, node);
        return 0;
    });
}

int QFlow_DAGEmpty(QFlow* graph) {
    return with_graph(graph, 1, [&]() -> int {
        QFlow& g = *graph;
        if (g.run_state != 0) return 1;
        if (g.root) delete_node(g, g.root);
        return g.nodes.empty() && g.ends.empty() ? 0 : 1;
    });
}

QFlowNode* QFlow_DAGGetRootInst(QFlow* graph) {
    return with_graph(graph, static_cast<QFlowNode*>(nullptr), [&] { return get_root(*graph); });
}

QFlowNode* QFlow_DAGGetQEngInstEx(QFlow* graph, QFlowNode* parent, const char* name) {
    return with_graph(graph, static_cast<QFlowNode*>(nullptr), [&]() -> QFlowNode* {
        if (!name || !*name) return nullptr;
        QFlowNode* p = parent ? (node_of(*graph, parent) ? parent : nullptr) : graph->root;
        if (!p) return nullptr;
        for (QFlowNode* c : p->children)
            if (c->name == name) return c;
        return nullptr;
    });
}

QFlowNode* QFlow_DAGGetQEngInst(QFlow* graph, const char* name) {
    return QFlow_DAGGetQEngInstEx(graph, nullptr, name);
}

int QFlow_DAGRename(QFlow* graph, QFlowNode* node, const char* name) {
    return with_graph(graph, 1, [&]() -> int {
        if (!node_of(*graph, node) || !name || !*name) return 1;
        const std::string fresh(name, strnlen(name, max_name_bytes));
        NodeLock hold(node);
        if (node->name == fresh) return 0;
        if (sibling_named(node->parent, fresh, node)) return 1;
        node->name = fresh;
        return 0;
    });
}

int QFlow_DAGSetParams(QFlow* graph, QFlowNode* node, const QFParams* params) {
    return with_graph(graph, 1, [&]() -> int {
        if (!node_of(*graph, node)) return 1;
        QFParams fresh;
        QFParams_Init(&fresh);
        if (params) {
            QFParams_Copy(&fresh, params);
            if (QFParams_GetCount(&fresh) != QFParams_GetCount(params)) {
                QFParams_Cleanup(&fresh);
                return 1;
            }
        }
        NodeLock hold(node);
        QFParams_Cleanup(&node->params);
        node->params = fresh;  // the node owns the copy's pairs now
        return 0;
    });
}

int QFlow_DAGSetClientData(QFlow* graph, QFlowNode* node, intptr_t value) {
    return with_graph(graph, 1, [&]() -> int {
        if (!node_of(*graph, node)) return 1;
        NodeLock hold(node);
        node->client = value;
        return 0;
    });
}

int QFlow_DAGGetClientData(QFlow* graph, QFlowNode* node, intptr_t* value) {
    return with_graph(graph, 1, [&]() -> int {
        if (!node_of(*graph, node) || !value) return 1;
        NodeLock hold(node);
        *value = node->client;
        return 0;
    });
}

int QFlow_DAGGetQEngInfo(QFlow* graph, QFlowNode* node, QFlowNodeInfo* info) {
    return with_graph(graph, 1, [&]() -> int {
        if (!node_of(*graph, node) || !info) return 1;
        NodeLock hold(node);
        *info = QFlowNodeInfo{};
        info->name = node->name.c_str();
        info->operation = node->operation.empty() ? nullptr : node->operation.c_str();
        info->params = &node->params;
        info->state = node->state;
        if (node->op_state) info->opState = *node->op_state;
        return 0;
    });
}

int QFlow_DAGGetQEngPerfStats(QFlow* graph, QFlowNode* node, QFlowPerfStats* stats) {
    return with_graph(graph, 1, [&]() -> int {
        if (!node_of(*graph, node) || !stats) return 1;
        NodeLock hold(node);
        *stats = node->stats;
        return 0;
    });
}

int QFlow_DAGSetStateEventCallback(QFlow* graph, QFlowStateCallback callback, void* user) {
    return with_graph(graph, 1, [&] {
        graph->state_callback = callback;
        graph->state_user = user;
        return 0;
    });
}

int QFlow_DAGSetDataEventCallback(QFlow* graph, QFlowDataCallback callback, void* user) {
    return with_graph(graph, 1, [&] {
        graph->data_callback = callback;
        graph->data_user = user;
        return 0;
    });
}

int QFlow_DAGSetInputName(QFlow* graph, QFlowNode* node, int port, const char* name) {
    return with_graph(graph, 1, [&]() -> int {
        QFlowNode* n = resolve(*graph, node);
        if (!n) return 1;
        NodeLock hold(n);
        return set_port_name(n->inputs, port, name);
    });
}

int QFlow_DAGSetOutputName(QFlow* graph, QFlowNode* node, int port, const char* name) {
    return with_graph(graph, 1, [&]() -> int {
        QFlowNode* n = resolve(*graph, node);
        if (!n) return 1;
        NodeLock hold(n);
        return set_port_name(n->outputs, port, name);
    });
}

int QFlow_DAGFindInput(QFlow* graph, QFlowNode* node, int* port, const char* name) {
    return with_graph(graph, 1, [&]() -> int {
        if (!port || !name || !*name) return 1;
        QFlowNode* n = resolve(*graph, node);
        if (!n) return 1;
        NodeLock hold(n);
        return find_port(n->inputs, port, name);
    });
}

int QFlow_DAGFindOutput(QFlow* graph, QFlowNode* node, int* port, const char* name) {
    return with_graph(graph, 1, [&]() -> int {
        if (!port || !name || !*name) return 1;
        QFlowNode* n = resolve(*graph, node);
        if (!n) return 1;
        NodeLock hold(n);
        return find_port(n->outputs, port, name);
    });
}

int QFlow_DAGGetFuncDesc(QFlow* graph, QEngFuncDesc* desc) {
    if (!desc) return 1;
    return with_graph(graph, 1, [&]() -> int {
        std::vector<ArgRef> refs;
        for (const auto& n : graph->nodes)
            if (n->desc && !QFlowCollectArgRefs(&n->params, n->desc, refs)) return 1;
        const std::vector<std::string> specs = QFlowSignatureFromRefs(refs);
        engine_ptr<char*> list(static_cast<char**>(qeng_internal_calloc(specs.size() + 1, sizeof(char*))));
        if (!list) return 1;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            list.get()[i] = engine_strdup(specs[i].c_str());
            if (!list.get()[i]) {
                for (std::size_t k = 0; k < i; ++k) qeng_internal_free(list.get()[k]);
                return 1;
            }
        }
        imgforge::clear_arg_specs(desc);
        desc->argSpecs = list.release();  // the descriptor owns it
        desc->numInputs = graph->root ? static_cast<int>(graph->root->inputs.size()) : 0;
        desc->numOutputs = graph->root ? static_cast<int>(graph->root->outputs.size()) : 0;
        return 0;
    });
}

}  // extern "C"
