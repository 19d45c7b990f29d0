// Partition of a graph's nodes among a run's workers. It starts from the sources: every
// node a source reaches along links joins its worker; in split modes (2 and above) each
// source and each thread-break link begins a worker of its own.
#include "flow/scheduler.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "flow/run.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

bool split_mode(const QFlowScheduler& s) { return s.mode >= 2; }

bool has_input(const QFlowNode* n) {
    return std::any_of(n->inputs.begin(), n->inputs.end(),
                       [](const auto& s) { return s && s->end; });
}

bool has_thread_break_input(const QFlowNode* n) {
    return std::any_of(n->inputs.begin(), n->inputs.end(),
                       [](const auto& s) { return s && s->end && s->end->thread_break; });
}

template <class Fn>
void for_each_end(const QFlowNode* n, Fn&& fn) {
    for (const auto& s : n->inputs)
        if (s && s->end) fn(s->end);
    for (const auto& s : n->outputs)
        if (s && s->end) fn(s->end);
}

void assign(QFlowScheduler& s, QFlowWorker& w, QFlowNode* n) {
    if (s.trace) {
        if (w.nodes.empty()) trace_line(s, "Trace" + std::to_string(s.active.size()), 0);
        trace_line(s, node_label(n), 0);
    }
    int state = 0;
    {
        Section step(n->step_lock);
        n->run = &s;
        n->worker = &w;
        n->ready.store(1, std::memory_order_relaxed);
        state = n->state;
        std::lock_guard<std::mutex> hold(w.mutex);
        w.nodes.push_back(n);
        ++w.ready_count;
        ++w.owned;
    }
    if (state == QFLOW_NODE_IDLE) {
        NodeLock node(n);
        n->output_activity = n->input_activity = n->asked_again = 0;
        QFlowNodeSetState(n, QFLOW_NODE_WAIT_INIT);
        QFlowNodeSetReady(n, 1);
    }
}

// The graph's nodes by address, so that the partition marks them in flat arrays: it runs
// after every change of the structure (a composite's run repartitions a few times an
// image as its nodes expand), and sets of its own cost it an allocation for every entry.
class NodeIndex {
public:
    explicit NodeIndex(const QFlow& g) {
        sorted_.reserve(g.nodes.size());
        for (const auto& p : g.nodes) sorted_.push_back(p.get());
        std::sort(sorted_.begin(), sorted_.end(), std::less<const QFlowNode*>());
    }
    std::size_t size() const { return sorted_.size(); }
    // n's place, or size() for a node the graph does not hold.
    std::size_t of(const QFlowNode* n) const {
        const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), n, std::less<const QFlowNode*>());
        return it != sorted_.end() && *it == n ? static_cast<std::size_t>(it - sorted_.begin()) : size();
    }

private:
    std::vector<const QFlowNode*> sorted_;
};

// Nodes marked by their place in the index, with two kinds of mark in one array (listed
// and assigned: one allocation a partition); a node the graph does not hold is kept aside.
class Marks {
public:
    enum Kind : char { listed = 1, assigned = 2 };
    explicit Marks(const NodeIndex& index) : index_(index), at_(index.size(), 0) {}
    bool has(const QFlowNode* n, int kinds) const {
        const std::size_t k = index_.of(n);
        if (k < at_.size()) return (at_[k] & kinds) != 0;
        for (const auto& [m, marks] : others_)
            if (m == n) return (marks & kinds) != 0;
        return false;
    }
    void set(const QFlowNode* n, Kind kind) {
        const std::size_t k = index_.of(n);
        if (k < at_.size()) {
            at_[k] = char(at_[k] | kind);
            return;
        }
        for (auto& [m, marks] : others_)
            if (m == n) {
                marks = char(marks | kind);
                return;
            }
        others_.emplace_back(n, kind);
    }

private:
    const NodeIndex& index_;
    std::vector<char> at_;
    std::vector<std::pair<const QFlowNode*, char>> others_;
};

// Per node of the index: whether a walk met it, by the walk's number (no clearing between
// walks).
struct Visits {
    explicit Visits(std::size_t n) : walk_of(n, 0) {}
    std::vector<std::uint32_t> walk_of;
    std::uint32_t walk = 0;
};

// What feeds input end e, the whole way up: every node met and every graph input nobody
// feeds inside the graph, sorted, each once. A composite parent's or wrapper's port passes
// what feeds it on, so the walk goes through it to the node behind it.
void collect_upstream(const QFlowPortEnd* e, const NodeIndex& index, Visits& visits,
                      std::vector<const QFlowPortEnd*>& todo, std::vector<const void*>& seen) {
    seen.clear();
    todo.assign(1, e);
    const std::uint32_t walk = ++visits.walk;
    while (!todo.empty()) {
        const QFlowPortEnd* u = todo.back()->upstream;
        todo.pop_back();
        while (u != nullptr && u->upstream != nullptr) u = u->upstream;
        if (u == nullptr) continue;
        if (u->input_side || u->node == nullptr) {
            seen.push_back(u);
            continue;
        }
        const std::size_t k = index.of(u->node);
        if (k < index.size()) {
            if (visits.walk_of[k] == walk) continue;
            visits.walk_of[k] = walk;
        } else if (std::find(seen.begin(), seen.end(), u->node) != seen.end()) {
            continue;
        }
        seen.push_back(u->node);
        for (const auto& s : u->node->inputs)
            if (s && s->end) todo.push_back(s->end);
    }
    std::sort(seen.begin(), seen.end(), std::less<const void*>());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
}

bool share_any(const std::vector<const void*>& a, const std::vector<const void*>& b) {
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i == *j) return true;
        if (std::less<const void*>()(*i, *j)) ++i;
        else ++j;
    }
    return false;
}

// Whether the node may yet take its inputs line for line, the only way its marks are
// read: not once it forwards, has ended, or has an operation that takes them otherwise
// (most nodes with several inputs are wrappers and formatters that forward).
bool may_take_in_lockstep(const QFlowNode* n) {
    NodeLock hold(n);  // the init step writes the operation's state under it
    if (n->state == QFLOW_NODE_FORWARDING || n->state == QFLOW_NODE_COMPLETE || n->state == QFLOW_NODE_FAILED)
        return false;
    return n->op_state == nullptr || (n->op_state->flags & QENG_STATE_LOCKSTEP) != 0;
}

// Marks the inputs of every node that may be held back when they run ahead of the node's
// other inputs: those whose upstream shares nothing with any other input's, so that their
// producers' waiting cannot hold up what the lagging inputs wait for.
void mark_leads(QFlow& g, const NodeIndex& index) {
    std::vector<std::vector<const void*>> above;
    std::vector<const QFlowPortEnd*> todo;
    std::optional<Visits> visits;  // made for the first node of several inputs
    for (const auto& p : g.nodes) {
        QFlowNode* n = p.get();
        for (const auto& s : n->inputs)
            if (s) s->may_lead = false;
        const std::size_t k = n->inputs.size();
        if (k < 2 || !may_take_in_lockstep(n)) continue;
        if (!visits) visits.emplace(index.size());
        if (above.size() < k) above.resize(k);
        for (std::size_t i = 0; i < k; ++i) {
            above[i].clear();
            if (n->inputs[i] && n->inputs[i]->end) collect_upstream(n->inputs[i]->end, index, *visits, todo, above[i]);
        }
        for (std::size_t i = 0; i < k; ++i) {
            if (above[i].empty()) continue;
            bool alone = true;
            for (std::size_t j = 0; j < k && alone; ++j)
                if (j != i && share_any(above[i], above[j])) alone = false;
            n->inputs[i]->may_lead = alone;
        }
    }
}

// Whether the walk puts composite parent n after its children, listing the nodes its
// inputs feed first: a sweep then steps the children, forwards what they made and steps
// the consumers outside, so a buffer crosses the parent in the sweep it was made in. Walked
// first, the parent forwards a buffer one sweep late, and the nodes on either side take an
// idle step for each buffer. A parent waits while a child it reached is still to be
// assigned, which ends, since that child comes before it in the list. Not the root, whose
// ends the caller serves, and not in a run that traces, whose lines keep their order.
bool steps_after_children(const QFlowScheduler& s, const QFlowNode* n, const Marks& marks) {
    if (s.trace || n->children.empty() || n == s.graph->root) return false;
    for (const QFlowNode* c : n->children)
        if (marks.has(c, Marks::listed) && !marks.has(c, Marks::assigned)) return true;
    for (const auto& slot : n->inputs) {
        if (!slot || !slot->end) continue;
        for (const QFlowPortEnd* peer : slot->end->peers)
            if (peer->node && peer->node->parent == n && !marks.has(peer->node, Marks::assigned | Marks::listed) &&
                !(split_mode(s) && peer->thread_break))
                return true;
    }
    return false;
}

// Distributes every node of the graph among workers (all of them detached beforehand).
// 1 when a worker cannot be made or some node is reached by no source and no thread break.
int partition(QFlowScheduler& s) {
    QFlow& g = *s.graph;
    g.repartition = 0;
    const bool split = split_mode(s);
    Section structure(g.structure_lock);
    const NodeIndex index(g);
    mark_leads(g, index);
    std::unique_ptr<QFlowWorker> w = take_worker(s);
    if (!w) return 1;
    std::size_t left = g.nodes.size();
    Marks marks(index);
    std::vector<QFlowNode*> list;  // worked off from the front; grows at the back
    list.reserve(left);
    bool seed = true;
    while (left > 0) {
        list.clear();
        for (const auto& p : g.nodes) {
            QFlowNode* n = p.get();
            if (marks.has(n, Marks::assigned | Marks::listed)) continue;
            if (seed ? (n == g.root || !has_input(n)) : has_thread_break_input(n)) {
                list.push_back(n);
                marks.set(n, Marks::listed);
                const bool bare_root = n == g.root && n->inputs.empty() && n->outputs.empty();
                if (!seed || (split && !bare_root)) break;
            }
        }
        if (list.empty()) {
            if (seed) {
                seed = false;
                continue;
            }
            // Nodes remain that nothing leads to: they could never be stepped.
            destroy_worker(std::move(w));
            stop_all(s);
            graph_add_error(g, "%s: %zu node(s) of the graph are reached by no source "
                               "and no thread break.", msg_prefix(msg::inner_pipeline), left);
            return 1;
        }
        auto reach = [&](const QFlowPortEnd* e) {
            for (const QFlowPortEnd* peer : e->peers) {
                if (split && peer->thread_break) continue;
                QFlowNode* m = peer->node;
                if (!m || marks.has(m, Marks::assigned | Marks::listed)) continue;
                list.push_back(m);
                marks.set(m, Marks::listed);
            }
        };
        for (std::size_t k = 0; k < list.size() && left > 0; ++k) {
            QFlowNode* n = list[k];
            if (marks.has(n, Marks::assigned)) continue;
            if (steps_after_children(s, n, marks)) {
                for (const auto& slot : n->inputs)
                    if (slot && slot->end) reach(slot->end);
                list.push_back(n);
                continue;
            }
            assign(s, *w, n);
            marks.set(n, Marks::assigned);
            --left;
            for_each_end(n, reach);
        }
        if (left > 0 && split && !w->nodes.empty()) {
            s.active.push_back(std::move(w));
            w = take_worker(s);
            if (!w) {
                pause_all(s);
                return 1;
            }
        }
    }
    if (!w->nodes.empty()) s.active.push_back(std::move(w));
    else destroy_worker(std::move(w));
    return 0;
}

}  // namespace

int guarded_partition(QFlowScheduler& s) {
    try {
        return partition(s);
    } catch (...) {
        stop_all(s);
        return 1;
    }
}

}  // namespace imgforge::flow
