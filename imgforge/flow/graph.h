// The records of the graph model, for the graph family (the scheduler, ports and node
// execution read and change them under the locks named here) and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "flow/params.h"
#include "qeng_platform.h"
#include "qflow.h"

struct QFlowPortEnd;
struct QFlowScheduler;
struct QFlowWorker;

namespace imgforge::flow {

struct InputSlot {
    QFlowNode* node = nullptr;
    QFlowPortEnd* end = nullptr;
    QEngHeaderStruct* sent_header = nullptr;  // root ports: the caller's header, owned
    QEngEvent event = nullptr;                // root ports
    std::string name;                         // empty: none
    // For a node that takes its inputs line for line: where this input stands in the run
    // (images ended, lines of the current image), the most lines one chunk brought, and
    // whether the stream ended. may_lead: no node upstream of this input is upstream of
    // another input of the node, so holding it back cannot starve the others (set at each
    // partition of a run).
    std::uint64_t images_taken = 0, lines_taken = 0;
    std::uint32_t chunk_lines = 0;
    bool ended = false;
    bool may_lead = false;

    InputSlot() = default;
    // A slot cleared or deleted before any node end still owns its sent header.
    ~InputSlot() {
        if (sent_header && sent_header->free) sent_header->free(sent_header);
    }
    InputSlot(const InputSlot&) = delete;
    InputSlot& operator=(const InputSlot&) = delete;
};

struct OutputSlot {
    QFlowNode* node = nullptr;
    QFlowPortEnd* end = nullptr;
    QEngHeaderStruct* header = nullptr;  // borrowed
    QEngEvent event = nullptr;
    // Written under the node's step lock, or inside an inline pass over the node's graph
    // where exec.cpp says (a release then clears only its own buffer, by compare-exchange);
    // the process step's look for room reads it without (acquiring), since the release
    // that clears it marks the node ready afterwards.
    std::atomic<QFBuf*> in_flight{nullptr};
    // The buffer allocated for the last process step that the operation left unused (a
    // reader that wraps its caller's memory), as it was handed out for a request of
    // spare_size bytes at spare_alignment: the next step of that request takes it instead
    // of a release and an allocation. Under the node's lock; let go at the node's end.
    QFBuf* spare = nullptr;
    QEngChunk spare_chunk{};
    int spare_size = 0;
    std::uint32_t spare_alignment = 0;
    std::string name;
};

}  // namespace imgforge::flow

// One linked port: the output side of a link delivers to its peers.
struct QFlowPortEnd {
    QEngCriticalSection lock = nullptr;
    QFList queue{};              // QFBuf*, oldest first
    // The queue's length, stored under lock with every change to it; read without the lock
    // by the looks for an empty queue or for room. A look that reads a length about to
    // change is answered again: the buffer that fills an empty queue marks its node ready,
    // and the take that makes room wakes the producer, as with the look under the lock.
    std::atomic<std::uint32_t> queued{0};
    std::uint32_t threshold = 1; // full at this queue length (unsigned)
    int thread_break = 0;
    QFlowNode* node = nullptr;
    std::uint32_t port = 0;
    bool input_side = false;     // stands in an input slot of node
    // An end of the root: the caller feeds it (an input, delivered straight to its peers)
    // or drains it (an output, which has no peers), so the root's forwarding step can do
    // nothing with a buffer reaching it or room made for it. Fixed when made.
    bool caller_side = false;
    // Written under lock; read without it by the forwarding look that needs no header
    // passed once the end has started.
    std::atomic<int> started{0};
    // Written under lock; read without it by the many looks that want this flag alone
    // (it goes from 0 to 1 once in a run and back only when the end is reset).
    std::atomic<int> complete{0};
    QEngHeaderStruct* header = nullptr;
    QFlowPortEnd* upstream = nullptr;
    std::vector<QFlowPortEnd*> peers;
    // The one peer while there is exactly one (nearly every end), else null: stored with
    // every change of peers, read without a lock by the looks for room and the deliveries.
    std::atomic<QFlowPortEnd*> sole_peer{nullptr};
    // Written under lock; read without it by the wake of a producer.
    std::atomic<QEngEvent> event{nullptr};

    QFlowPortEnd() = default;
    ~QFlowPortEnd();  // releases the queued buffers
    QFlowPortEnd(const QFlowPortEnd&) = delete;
    QFlowPortEnd& operator=(const QFlowPortEnd&) = delete;
};

struct QFlowNode {
    std::uint32_t tag = 0;       // QFLOW_NODE_TAG, written last at creation
    QEngCriticalSection lock = nullptr;  // recursive: slots and state
    std::string name;
    std::string operation;       // empty for the root
    QFParams params{};
    std::unique_ptr<QFlowArgStore> child_scope;
    QFlowArgStore* scope = nullptr;
    intptr_t client = 0;
    std::uint32_t options = 0;
    std::uint32_t serial = 0;
    QEngFuncDesc* desc = nullptr;
    int state = QFLOW_NODE_IDLE;
    int output_activity = 0, input_activity = 0, asked_again = 0;
    QEngState* op_state = nullptr;
    std::vector<std::unique_ptr<imgforge::flow::InputSlot>> inputs;   // by port; trimmed
    std::vector<std::unique_ptr<imgforge::flow::OutputSlot>> outputs;
    QFlowPerfStats stats{};
    QFlowNode* format_wrapper = nullptr;
    QFlowNode* wrapped = nullptr;
    QFlowNode* parent = nullptr;
    std::vector<QFlowNode*> children;
    QFlow* graph = nullptr;
    QEngCriticalSection step_lock = nullptr;
    // Written under step_lock, but for the end of a step, which raises it by an exchange
    // while the node is busy (marks under the lock exchange too).
    // A sweep reads it without the lock only to pass over a node that is not ready; a
    // mark reads it so to find the node marked already.
    std::atomic<int> ready{0};
    // Claimed by a compare-exchange, without a lock, for a step, and under step_lock for a
    // move of the node to another worker; cleared when either ends.
    std::atomic<int> busy{0};
    // In a run: the worker that steps the node. Written under step_lock, while busy is
    // claimed or no worker steps (the partition).
    QFlowWorker* worker = nullptr;
    // Smoothed length of the operation's process calls in performance-counter counts (~0u:
    // none yet), written by the stepping thread and read without a lock by the scheduler.
    std::atomic<std::uint32_t> call_counts{~0u};
    std::uint32_t smoothed_counts = 0;  // the stepping thread's own, told through call_counts
    int timed_calls = 0;
    QFlowScheduler* run = nullptr;  // in a run: its scheduler
    bool desc_borrowed = false;     // desc is a registered descriptor read in place, not a copy

    QFlowNode() = default;
    ~QFlowNode();  // ends the operation and frees what the node owns
    QFlowNode(const QFlowNode&) = delete;
    QFlowNode& operator=(const QFlowNode&) = delete;
};

struct QFlow {
    std::uint32_t magic = 0;
    // Recursive: run state. A critical section, not a QEngMutex: every port and run call
    // takes it, and a QEngMutex goes through the platform's process-wide lock twice a hold.
    QEngCriticalSection run_lock = nullptr;
    int run_state = 0;                 // 0 idle, 1 running, 2 paused (set by run control)
    QFlowArgStore run_args;
    QFBufMgr* buffers = nullptr;
    QEngCriticalSection structure_lock = nullptr;
    std::vector<std::unique_ptr<QFlowNode>> nodes;  // creation order, root included
    std::vector<std::unique_ptr<QFlowPortEnd>> ends;
    QFlowNode* root = nullptr;
    // Raised after every change of a node's state and of the node list, so that the
    // status, read before and after every sweep, sums the states only when one changed.
    // The sums are made under structure_lock and stored in one word with the count they
    // were made at (count << 3, then failed, complete, running), so that a status read
    // that finds the count unchanged takes no lock.
    std::atomic<std::uint64_t> state_changes{1};
    std::atomic<std::uint64_t> summed{0};
    std::uint32_t node_counter = 0;
    QEngCriticalSection message_lock = nullptr;
    std::string error_text;
    // Set under message_lock with every message added, cleared there when the text is
    // taken: a composite asks for the text after every wait, nearly always finding none,
    // and that look needs no lock.
    std::atomic<bool> error_waiting{false};
    QEngCriticalSection watch_lock = nullptr;
    std::vector<QEngEvent> events;
    // The length of events, written under watch_lock: an expiry that finds none (a
    // composite's inline graph, which expires at the end of every call) takes no lock.
    std::atomic<std::size_t> event_count{0};
    // Atomic: every worker kicks the watchdog after each sweep and reads its time-out,
    // which must not contend for watch_lock. The expired flag is written under the lock
    // and read without it by the status, which every wait reads after each sweep.
    std::atomic<std::uint32_t> watchdog_timeout_ms{60000};
    std::atomic<int> watchdog_expired{0};
    std::atomic<std::uint32_t> watchdog_kick{0};
    QFlowStateCallback state_callback = nullptr;
    void* state_user = nullptr;
    QFlowDataCallback data_callback = nullptr;
    void* data_user = nullptr;
    std::atomic<int> repartition{0};   // the structure changed since the last partition
    // Counts over every run, for benchmarks: buffers delivered across thread-break links
    // to a node that another worker thread steps, and worker threads woken for a ready node.
    std::atomic<std::uint64_t> handoffs{0};
    std::atomic<std::uint64_t> wakeups{0};
    // Threaded runs: a node whose process calls take less than this many nanoseconds moves
    // to the worker that hands it a buffer while its own worker sleeps (0: never).
    std::atomic<std::uint32_t> cheap_call_ns{25000};
    // Threads asleep in a wait function of a threaded run: they leave their core to the
    // workers' spinning.
    std::atomic<int> waiting{0};
    QFlowScheduler* scheduler = nullptr;  // the run's record while run_state is not 0

    QFlow() = default;
    ~QFlow();
    QFlow(const QFlow&) = delete;
    QFlow& operator=(const QFlow&) = delete;
};

namespace imgforge::flow {

// Appends a message (at most 1023 characters) to the graph's error text, after ", ".
void graph_add_error(QFlow& g, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the text under the prefix of m.
void graph_add_error(QFlow& g, msg m, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The inline run this thread holds for a call of the composite shape (InlineCall,
// flow/lending.h): its graph, and the graph's root as it stood when the hold began. A
// held graph is alive, and its port calls need neither the structure lock nor a look up of
// the root. Null graph: none held.
struct HeldRun {
    const QFlow* graph = nullptr;
    QFlowNode* root = nullptr;
};
extern thread_local HeldRun held_run;

// True while graph is a live graph.
bool graph_alive(const QFlow* graph);

// Scoped holders of the graph family's locks.
class Section {
public:
    // A null section is no lock (an inline pass's steps hold none): no call for it.
    explicit Section(QEngCriticalSection s) : s_(s) {
        if (s_) QEngEnterCriticalSection(s_);
    }
    ~Section() {
        if (s_) QEngLeaveCriticalSection(s_);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    QEngCriticalSection s_;
};

// A node's own (recursive) lock.
class NodeLock : public Section {
public:
    explicit NodeLock(const QFlowNode* n) : Section(n->lock) {}
};

}  // namespace imgforge::flow
