// The graph's own ports (QFlow_Port*): the caller feeds the root's input ports and drains
// its output ports while the graph runs.
//
// Every call holds the graph's run lock and then the root's lock, so calls from the
// caller's thread are serialised with one another and with the root's forwarding step on
// a worker. A root input end has no upstream: what the caller sends is copied into a graph
// buffer (or lent to an inline graph, flow/lending.h) and delivered straight to the end's
// peers. A root output end has no peers: its queue is where the caller finds the chunks,
// and nothing but a receive takes them off.
//
// A header is refused unless it has a copy method whose copy succeeds: the port keeps the
// caller's header as an owned copy and hands out only copies, so a header that cannot be
// copied cannot be passed on, and reporting success without it would leave the consumers
// waiting for a header that never comes.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qeng_memory.h"
#include "core/messages.h"
#include "flow/buffers.h"
#include "flow/graph.h"
#include "flow/lending.h"
#include "flow/run.h"
#include "flow/scheduler.h"

namespace imgforge::flow {
namespace {

constexpr int flags_handed_out = QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE;

// Runs body(graph, root) under the run lock and the root's lock; 1 for a graph that is
// not alive or has no root.
template <class Body>
int with_root(QFlow* graph, Body&& body) noexcept {
    if (graph == held_run.graph && held_run.root) {
        // This thread holds the run (InlineCall), which found the root.
        return guard_or(1, [&]() -> int {
            NodeLock node(held_run.root);
            return body(*graph, *held_run.root);
        });
    }
    if (!graph_alive(graph)) return 1;
    return guard_or(1, [&]() -> int {
        Section run(graph->run_lock);
        QFlowNode* root = nullptr;
        {
            Section structure(graph->structure_lock);
            root = graph->root;
        }
        if (!root) return 1;
        NodeLock node(root);
        return body(*graph, *root);
    });
}

InputSlot* input_slot(QFlowNode& root, int port) {
    if (port < 0 || static_cast<std::size_t>(port) >= root.inputs.size()) return nullptr;
    return root.inputs[static_cast<std::size_t>(port)].get();
}

OutputSlot* output_slot(QFlowNode& root, int port) {
    if (port < 0 || static_cast<std::size_t>(port) >= root.outputs.size()) return nullptr;
    return root.outputs[static_cast<std::size_t>(port)].get();
}

bool failed(const QFlowNode& root) { return root.state == QFLOW_NODE_FAILED; }

// Every chunk sent or received puts the root back to forwarding, where it nearly always is
// already. Its lock is held here, so its state is steady: only a change takes the step lock.
void keep_forwarding(QFlowNode& root) {
    if (root.state != QFLOW_NODE_FORWARDING) QFlowNodeSetState(&root, QFLOW_NODE_FORWARDING);
}

// The oldest buffer waiting at end; the caller holds the end's lock.
QFBuf* front(const QFlowPortEnd& end) {
    return end.queue.head ? static_cast<QFBuf*>(end.queue.head->item) : nullptr;
}

// A new copy by the header's own method, or null when it has none or the copy fails.
QEngHeaderStruct* copy_header(const QEngHeaderStruct* h) {
    return h && h->copy ? h->copy(h) : nullptr;
}

void free_header(QEngHeaderStruct* h) {
    if (h && h->free) h->free(h);
}

bool all_headers_sent(const QFlowNode& root) {
    for (const auto& slot : root.inputs)
        if (!slot || !slot->sent_header) return false;
    return true;
}

// An alignment the aligned allocators take: the header's or buffer's when it is a power of
// two, else the default. A line alignment such as 12 says how lines are padded, not where
// a buffer starts; refusing it would refuse every chunk of the stream.
std::uint32_t usable_alignment(std::uint32_t a) { return (a & (a - 1)) == 0 ? a : 0; }

bool overlaps(const QEngChunk& c, const Loan& l) {
    return l.buffer && c.data < l.lent + l.lent_bytes && l.lent < c.data + c.bytes;
}

// The copy's buffer would start on the alignment (16 bytes by default); nodes may count on
// that. A managed chunk is the caller's buffer lent to the consumer, which may keep it: it
// is copied, so that what the nodes are given and keep stays as it was.
bool may_lend(const QEngChunk& c, std::uint32_t alignment, const Loan* earlier, std::size_t count) {
    if (c.bytes <= 0 || !c.data || (c.flags & QENG_CHUNK_MANAGED)) return false;
    const std::uintptr_t a = alignment ? alignment : 16;
    if (reinterpret_cast<std::uintptr_t>(c.data) % a != 0) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (overlaps(c, earlier[i])) return false;
    return true;
}

// Node input records taken but not yet worked on show the lent memory too.
void show_copy(QFlow& g, const Loan& loan) {
    const unsigned char* end = loan.lent + loan.lent_bytes;
    for (const auto& n : g.nodes) {
        QEngState* st = n ? n->op_state : nullptr;
        if (!st || !st->inChunks) continue;
        for (std::size_t i = 0; i < n->inputs.size() && st->inChunks[i]; ++i) {
            QEngChunk& c = *st->inChunks[i];
            if (c.bufferRef != 0 && c.data && c.data >= loan.lent && c.data <= end)
                c.data = loan.own + (c.data - loan.lent);
        }
    }
}

// QFlow_PortSend, lending the chunk where loan is given and lending is safe (then *loan
// records it; else it is cleared).
int send(QFlow* graph, int port, const QEngChunk* chunk, Loan* loan, const Loan* earlier = nullptr,
         std::size_t earlier_count = 0) {
    if (loan) *loan = Loan{};
    if (!chunk) return 1;
    return with_root(graph, [&](QFlow& g, QFlowNode& root) {
        InputSlot* slot = input_slot(root, port);
        if (failed(root) || !slot || !slot->end || !slot->sent_header) return 1;
        // Dup carries the last-chunk and managed flags only: a mark the caller set is not
        // the graph's to pass on.
        QFBuf* buf = nullptr;
        const std::uint32_t alignment = usable_alignment(slot->sent_header->alignment);
        if (loan && may_lend(*chunk, alignment, earlier, earlier_count)) {
            if (lend_buffer(g.buffers, *chunk, alignment, *loan) != 0) return 1;
            buf = loan->buffer;
        } else if (QFBufMgr_Dup(g.buffers, chunk, alignment, &buf) != 0) {
            return 1;
        }
        // The delivery takes the reference, failed or not: a release here as well would
        // take away the reference of a peer that got the buffer.
        const int result = QFlowPortEndDeliver(slot->end, buf) != 0 ? 1 : 0;
        keep_forwarding(root);
        // The forwarding step of the root notices completion only when it is stepped.
        if (chunk->flags & QENG_CHUNK_LAST) QFlowNodeSetReady(&root, 1);
        return result;
    });
}

// The status bits of a root output end; the caller holds the end's lock.
std::uint32_t output_bits(const QFlowPortEnd& end) {
    std::uint32_t bits = 0;
    if (end.header) bits |= QFLOW_PORT_HEADER_WAITING;
    if (end.queue.count == 0) bits |= QFLOW_PORT_EMPTY;
    return bits;
}

// The chunk waiting at a root output end, borrowed: the buffer stays queued, and no
// reference to it is handed out. False when none waits; the caller holds the end's lock.
bool peek_front(const QFlowPortEnd& end, QEngChunk& chunk) {
    const QFBuf* head = front(end);
    if (!head) return false;
    chunk = QEngChunk{};
    chunk.data = head->chunk.data;
    chunk.lines = head->chunk.lines;
    chunk.bytes = head->chunk.bytes;
    chunk.capacity = head->chunk.capacity;
    chunk.frameWord = head->chunk.frameWord;
    chunk.flags = head->chunk.flags & flags_handed_out;
    return true;
}

// Takes head, the front of a root output end, off the end; the caller holds the end's
// lock. False (nothing taken) when the front is not head any more.
bool take_front(QFlowPortEnd& end, const QFBuf* head, QFBuf*& buf) {
    if (QFlowPortEndTake(&end, &buf) == 0 && buf == head) return true;
    QFBuf_Done(buf);
    buf = nullptr;
    return false;
}

// After a take off a root output end: the root back to forwarding, and marked for its
// completion by a last chunk. The caller holds the root's lock.
void output_taken(QFlowNode& root, const QFBuf& buf) {
    const bool last = (buf.chunk.flags & QENG_CHUNK_LAST) != 0;
    keep_forwarding(root);
    if (last) QFlowNodeSetReady(&root, 1);
}

int set_error(QFlow* graph) {
    return with_root(graph, [](QFlow& g, QFlowNode& root) {
        if (g.run_state != 1) return 1;
        QFlowNodeSetState(&root, QFLOW_NODE_FAILED);
        return 0;
    });
}

}  // namespace

thread_local HeldRun held_run;

InlineCall::InlineCall(QFlow* graph) : outer_graph_(held_run.graph), outer_root_(held_run.root) {
    if (!graph_alive(graph)) return;
    QEngEnterCriticalSection(graph->run_lock);
    // The mode is set when the run is made, under this lock.
    if (graph->run_state != 1 || !graph->scheduler || graph->scheduler->mode != 0) {
        QEngLeaveCriticalSection(graph->run_lock);
        return;
    }
    lock_ = graph->run_lock;
    Section structure(graph->structure_lock);
    held_run = HeldRun{graph, graph->root};
}

InlineCall::~InlineCall() {
    if (!lock_) return;
    held_run = HeldRun{outer_graph_, outer_root_};
    QEngLeaveCriticalSection(lock_);
}

int lend_chunk(QFlow* graph, int port, const QEngChunk* chunk, Loan* loans, std::size_t earlier) {
    return send(graph, port, chunk, &loans[earlier], loans, earlier);
}

int take_output(QFlow* graph, int port, std::uint32_t* status, QEngChunk* chunk, QFBuf** held) {
    if (!status || !held) return 1;
    *held = nullptr;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        OutputSlot* slot = output_slot(root, port);
        if (!slot || !slot->end) return 1;
        QFBuf* buf = nullptr;
        {
            Section e(slot->end->lock);
            *status = output_bits(*slot->end);
            if (!chunk || (*status & QFLOW_PORT_EMPTY)) return 0;
            if (failed(root) || !peek_front(*slot->end, *chunk) || !take_front(*slot->end, front(*slot->end), buf))
                return 2;
        }
        *held = buf;
        output_taken(root, *buf);
        return 0;
    });
}

void release_output(QFlow* graph, QFBuf* held) {
    if (held && graph_alive(graph)) QFBuf_Done(held);
}

void end_loans(QFlow* graph, Loan* loans, std::size_t count) {
    if (!loans || std::none_of(loans, loans + count, [](const Loan& l) { return l.buffer != nullptr; })) return;
    // A graph that is gone took its buffers with it.
    if (graph_alive(graph)) {
        // Nothing here allocates or throws; the guard only keeps the noexcept promise.
        guard_or(0, [&] {
            Section run(graph->run_lock);
            for (std::size_t i = 0; i < count; ++i) {
                if (!loans[i].buffer || !end_loan(graph->buffers, loans[i])) continue;
                // Only a loan the graph still holds has node records to mend.
                Section structure(graph->structure_lock);
                show_copy(*graph, loans[i]);
            }
            return 0;
        });
    }
    std::fill(loans, loans + count, Loan{});
}

}  // namespace imgforge::flow

using namespace imgforge::flow;

extern "C" {

int QFlow_PortGetInputCount(QFlow* graph, int* count) {
    if (!count) return 1;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        *count = static_cast<int>(root.inputs.size());
        return 0;
    });
}

int QFlow_PortGetOutputCount(QFlow* graph, int* count) {
    if (!count) return 1;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        *count = static_cast<int>(root.outputs.size());
        return 0;
    });
}

int QFlow_PortSendHeader(QFlow* graph, int port, QEngHeaderStruct* header) {
    if (!header) return 1;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        InputSlot* slot = input_slot(root, port);
        if (failed(root) || !slot || !slot->end || slot->sent_header) return 1;
        QEngHeaderStruct* copy = copy_header(header);
        if (!copy) return 1;
        slot->sent_header = copy;  // the slot owns it; node end frees it
        if (QFlowPortEndSetHeader(slot->end, copy) != 0) {
            slot->sent_header = nullptr;
            free_header(copy);
            return 1;
        }
        if (all_headers_sent(root))
            QFlowNodeSetState(&root, QFLOW_NODE_FORWARDING);
        else if (root.state == QFLOW_NODE_IDLE)
            QFlowNodeSetState(&root, QFLOW_NODE_WAIT_INIT);
        return 0;
    });
}

int QFlow_PortSend(QFlow* graph, int port, const QEngChunk* chunk) {
    return send(graph, port, chunk, nullptr);
}

int QFlow_PortGetInputStatus(QFlow* graph, int port, uint32_t* status) {
    if (!status) return 1;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        InputSlot* slot = input_slot(root, port);
        if (!slot || !slot->end) return 1;
        std::uint32_t bits = 0;
        if (slot->sent_header) bits |= QFLOW_PORT_HEADER_SENT;
        if (QFlowPortEndHasRoom(slot->end)) bits |= QFLOW_PORT_ROOM;
        *status = bits;
        return 0;
    });
}

int QFlow_PortSetInputEvent(QFlow* graph, int port, QEngEvent event) {
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        InputSlot* slot = input_slot(root, port);
        if (!slot) return 1;
        slot->event = event;  // an end made later takes it from the slot
        if (slot->end) {
            Section e(slot->end->lock);
            slot->end->event = event;
        }
        return 0;
    });
}

int QFlow_PortRecvHeader(QFlow* graph, int port, QEngHeaderStruct** header) {
    if (!header) return 1;
    *header = nullptr;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        OutputSlot* slot = output_slot(root, port);
        if (failed(root) || !slot) return 1;
        if (!slot->header && slot->end) {
            Section e(slot->end->lock);
            slot->header = slot->end->header;
        }
        if (!slot->header) return 1;
        QEngHeaderStruct* copy = copy_header(slot->header);
        if (!copy) return 1;
        *header = copy;  // the caller's, freed by its free method
        return 0;
    });
}

int QFlow_PortRecv(QFlow* graph, int port, QEngChunk* chunk) {
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        OutputSlot* slot = output_slot(root, port);
        if (failed(root) || !slot || !slot->end) return 1;
        QFBuf* buf = nullptr;
        unsigned char* data = nullptr;
        {
            // The copy is made before the buffer is taken, so a failed allocation leaves
            // the chunk waiting at the port. The end's lock is recursive and nothing else
            // takes from a root output end, so the buffer taken is the one copied.
            Section e(slot->end->lock);
            QFBuf* head = front(*slot->end);
            if (!head) return 1;
            const int bytes = head->chunk.bytes;
            if (chunk && bytes > 0) {
                data = static_cast<unsigned char*>(qeng_internal_aligned_malloc(
                    static_cast<std::size_t>(bytes), usable_alignment(head->alignment)));
                if (!data) return 1;
                std::memcpy(data, head->chunk.data, static_cast<std::size_t>(bytes));
            }
            if (!take_front(*slot->end, head, buf)) {
                qeng_internal_aligned_free(data);
                return 1;
            }
        }
        if (chunk) {
            *chunk = QEngChunk{};
            chunk->data = data;
            chunk->capacity = buf->chunk.bytes;
            chunk->bytes = buf->chunk.bytes;
            chunk->lines = buf->chunk.lines;
            chunk->frameWord = buf->chunk.frameWord;
            chunk->flags = buf->chunk.flags & flags_handed_out;
        }
        output_taken(root, *buf);
        QFBuf_Done(buf);
        return 0;
    });
}

int QFlow_PortPeek(QFlow* graph, int port, QEngChunk* chunk) {
    if (!chunk) return 1;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        OutputSlot* slot = output_slot(root, port);
        if (failed(root) || !slot || !slot->end) return 1;
        Section e(slot->end->lock);
        return peek_front(*slot->end, *chunk) ? 0 : 1;
    });
}

int QFlow_PortGetOutputStatus(QFlow* graph, int port, uint32_t* status) {
    if (!status) return 1;
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        OutputSlot* slot = output_slot(root, port);
        if (!slot || !slot->end) return 1;
        Section e(slot->end->lock);
        *status = output_bits(*slot->end);
        return 0;
    });
}

int QFlow_PortSetOutputEvent(QFlow* graph, int port, QEngEvent event) {
    return with_root(graph, [&](QFlow&, QFlowNode& root) {
        OutputSlot* slot = output_slot(root, port);
        if (!slot) return 1;
        slot->event = event;
        if (slot->end) {
            Section e(slot->end->lock);
            slot->end->event = event;
        }
        return 0;
    });
}

int QFlow_PortSetInputError(QFlow* graph) { return set_error(graph); }

int QFlow_PortSetOutputError(QFlow* graph) { return set_error(graph); }

}  // extern "C"
