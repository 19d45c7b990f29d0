// Node execution of data-flow graphs: the steps a node takes while its graph runs (init,
// process, forwarding), the end of a node, and how buffers move along port ends.
//
// A node's state is written under both its node lock and its step lock, so that the
// port ends and buffer callbacks of other workers, which hold only the step lock while
// they mark a node ready, see it consistently. The wrapped buffer in flight of an output
// slot is likewise read and written under the producing node's step lock, since its
// release callback runs on whichever thread drops the last reference.
#include <cstdint>
#include <vector>

#include "flow/run.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

class Section {
public:
    explicit Section(QEngCriticalSection s) : s_(s) { QEngEnterCriticalSection(s_); }
    ~Section() { QEngLeaveCriticalSection(s_); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    QEngCriticalSection s_;
};

class NodeLock {
public:
    explicit NodeLock(QFlowNode* n) : m_(n->lock) { QEngLockMutex(m_); }
    ~NodeLock() { QEngUnlockMutex(m_); }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    QEngMutex m_;
};

bool finished(int state) { return state == QFLOW_NODE_COMPLETE || state == QFLOW_NODE_FAILED; }

int node_state(QFlowNode* n) {
    Section hold(n->step_lock);
    return n->state;
}

// Wakes whoever waits on end: its event when it has one (root ports), else its node.
void wake(QFlowPortEnd* end) {
    if (!end) return;
    if (end->event) QEngSetEvent(end->event);
    else if (end->node) QFlowNodeSetReady(end->node, 1);
}

std::uint32_t queue_length(QFlowPortEnd* end) {
    Section hold(end->lock);
    return static_cast<std::uint32_t>(end->queue.count);
}

// Forwarding (state 4): every end moves at most one buffer per step.
int forward(QFlowNode* n) {
    QFlowNodeSetReady(n, 0);
    n->input_activity = 0;
    n->output_activity = 0;
    bool complete = true;
    auto one = [&](QFlowPortEnd* e, int& activity) {
        if (!e) {
            complete = false;
            return;
        }
        QEngHeaderStruct* header = nullptr;
        {
            Section hold(e->lock);
            header = e->header;
        }
        if (header) QFlowPortEndSetHeader(e, header);
        if (QFlowPortEndHasRoom(e) && queue_length(e) > 0) {
            QFBuf* b = nullptr;
            if (QFlowPortEndTake(e, &b) == 0 && b) {
                if (QFlowPortEndDeliver(e, b) != 0) complete = false;
                activity = 1;
            }
        }
        Section hold(e->lock);
        if (!e->complete) complete = false;
    };
    for (auto& s : n->inputs) one(s ? s->end : nullptr, n->input_activity);
    for (auto& s : n->outputs) one(s ? s->end : nullptr, n->output_activity);
    if (complete) QFlowNodeSetState(n, QFLOW_NODE_COMPLETE);
    else if (n->input_activity || n->output_activity) QFlowNodeSetReady(n, 1);
    return 0;
}

int init(QFlowNode* n) {
    QFlowNodeSetReady(n, 0);
    for (auto& s : n->inputs) {
        if (!s || !s->end) return 0;
        Section hold(s->end->lock);
        if (!s->end->header) return 0;
    }
    if (n->operation.empty()) {
        QFlowNodeSetState(n, QFLOW_NODE_FORWARDING);
        QFlowNodeSetReady(n, 1);
        return 0;
    }
    return 0;
}

int process(QFlowNode*) { return 0; }

}  // namespace

void QFlowNodeSetReady(QFlowNode* node, int flag) {
    if (!node) return;
    Section hold(node->step_lock);
    if (flag && finished(node->state)) return;
    const int fresh = flag ? 1 : 0;
    if (node->ready == fresh) return;
    node->ready = fresh;
    if (node->worker) QFlowWorkerReadyChanged(node->worker, fresh ? 1 : -1);
}

void QFlowNodeSetState(QFlowNode* node, int state) {
    if (!node) return;
    {
        NodeLock node_hold(node);
        Section hold(node->step_lock);
        if (node->state == state) return;
        node->state = state;
    }
    if (node->run) QFlowQueueStateEvent(node, state);
    if (node->graph) QFlowSignalEvents(*node->graph);
}

int QFlowPortEndDeliver(QFlowPortEnd* end, QFBuf* buffer) {
    if (!end || !buffer) return 1;
    QEngEnterCriticalSection(end->lock);
    end->started = 1;
    if (buffer->chunk.flags & QENG_CHUNK_LAST) end->complete = 1;
    if (end->peers.empty()) {
        const int r = QFList_AddTail(&end->queue, buffer) == 0 ? 0 : 1;
        QEngLeaveCriticalSection(end->lock);
        if (r != 0) QFBuf_Done(buffer);
        return r;
    }
    int result = 0;
    // From the last peer to the first, so that the first takes the caller's reference
    // and no peer sees the buffer before every reference exists.
    for (std::size_t i = end->peers.size(); i-- > 0;) {
        if (i >= end->peers.size()) continue;  // the peers changed while unlocked
        QFlowPortEnd* peer = end->peers[i];
        QFBuf* ref = buffer;
        if (i != 0 && QFBuf_NewRef(buffer, &ref) != 0) {
            result = 1;
            continue;
        }
        QEngLeaveCriticalSection(end->lock);
        bool was_empty = false;
        bool kept = false;
        {
            Section hold(peer->lock);
            was_empty = peer->queue.count == 0;
            kept = QFList_AddTail(&peer->queue, ref) == 0;
        }
        if (!kept) {
            QFBuf_Done(ref);
            result = 1;
        } else if (was_empty) {
            wake(peer);
        }
        QEngEnterCriticalSection(end->lock);
    }
    QEngLeaveCriticalSection(end->lock);
    return result;
}

int QFlowPortEndTake(QFlowPortEnd* end, QFBuf** buffer) {
    if (buffer) *buffer = nullptr;
    if (!end || !buffer) return 1;
    QFlowPortEnd* upstream = nullptr;
    {
        Section hold(end->lock);
        const auto before = static_cast<std::uint32_t>(end->queue.count);
        void* item = nullptr;
        if (before == 0 || QFList_RemoveHead(&end->queue, &item) != 0 || !item) return 1;
        *buffer = static_cast<QFBuf*>(item);
        end->started = 1;
        if ((*buffer)->chunk.flags & QENG_CHUNK_LAST) end->complete = 1;
        if (before == end->threshold) upstream = end->upstream;
    }
    wake(upstream);
    return 0;
}

bool QFlowPortEndHasRoom(QFlowPortEnd* end) {
    if (!end) return false;
    Section hold(end->lock);
    for (QFlowPortEnd* peer : end->peers) {
        Section peer_hold(peer->lock);
        if (static_cast<std::uint32_t>(peer->queue.count) < peer->threshold) return true;
    }
    return false;
}

int QFlowPortEndSetHeader(QFlowPortEnd* end, QEngHeaderStruct* header) {
    if (!end) return 0;
    Section hold(end->lock);
    if (end->started) return 0;
    if (end->peers.empty()) {
        end->header = header;
        return 0;
    }
    for (QFlowPortEnd* peer : end->peers) {
        bool had_none = false;
        {
            Section peer_hold(peer->lock);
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
        end->started = 0;
        end->complete = 0;
        end->header = nullptr;
        void* item = nullptr;
        while (QFList_RemoveHead(&end->queue, &item) == 0) queued.push_back(static_cast<QFBuf*>(item));
    }
    // Released outside the end's lock: a release callback takes a node's step lock.
    for (QFBuf* b : queued) QFBuf_Done(b);
}

int QFlowNodeStep(QFlowNode* node) {
    if (!node) return 1;
    {
        Section hold(node->step_lock);
        if (node->busy || !node->ready) return 0;
        node->busy = 1;
    }
    QFlowTraceNode(node, 1);
    int result = 0;
    {
        NodeLock hold(node);
        const int state = node_state(node);
        switch (state) {
        case QFLOW_NODE_WAIT_INIT: result = init(node); break;
        case QFLOW_NODE_INIT:
        case QFLOW_NODE_RUNNING: result = process(node); break;
        case QFLOW_NODE_FORWARDING: result = forward(node); break;
        case QFLOW_NODE_IDLE:
        case QFLOW_NODE_COMPLETE:
        case QFLOW_NODE_FAILED: QFlowNodeSetReady(node, 0); break;
        default: result = 1; break;
        }
        if (result != 0) QFlowNodeSetState(node, QFLOW_NODE_FAILED);
    }
    QFlowTraceNode(node, 0);
    Section hold(node->step_lock);
    node->busy = 0;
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
    if (node->op_state) {
        QEngAbsoluteCallEnd(node->op_state);
        node->op_state = nullptr;
    }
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
        QFlowPortEndReset(s->end);
        s->header = nullptr;
    }
}

}  // namespace imgforge::flow
