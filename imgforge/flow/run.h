// What node execution, the scheduler and the graph ports ask of one another while a graph
// runs. Node execution (exec.cpp) moves buffers along port ends and steps nodes; the
// scheduler (scheduler.cpp) owns workers, the watchdog, events and the trace file; the
// ports (ports.cpp) feed and drain the root.
//
// Lock order, outermost first: the graph's run lock, the structure lock, a node's lock,
// then a node's step lock or a port end's lock, then the buffer manager's lock. An init
// step, which may add nodes and links, takes the structure lock before the node's lock;
// other steps hold only the node's. The scheduler's mutex comes before a worker's mutex; a
// worker's mutex may be taken inside a node's step lock. The message lock and the watch
// lock are leaves. An inline pass (InlinePass) takes the structure lock inside the run
// lock and holds it over its steps.
#pragma once

#include <cstdint>

#include "flow/graph.h"

struct QFlowScheduler;  // one per run, held by the graph while its run state is not 0
struct QFlowWorker;     // a set of nodes stepped by one thread (or the caller's, mode 0)

namespace imgforge::flow {

// ---- Node execution ----

// One step of a node (init, process or forwarding by its state). 0; 1 when the step
// failed (the node is then in state 6). With `as`, nothing (0) unless the node is still
// stepped by that worker.
int QFlowNodeStep(QFlowNode* node, QFlowWorker* as = nullptr);

// Held over a run of steps on this thread (a sweep): between two process steps inside
// it, the clock read that ends one also begins the next. A sweep nested in a step (a
// composite's own graph) keeps the outer one's chaining when it ends.
class StepClockChain {
public:
    StepClockChain();
    ~StepClockChain();
    StepClockChain(const StepClockChain&) = delete;
    StepClockChain& operator=(const StepClockChain&) = delete;
    // The performance counter's count now: the stamp that ended the last process step
    // when nothing has run on this thread since but the sweep's own stepping, else a read.
    std::int64_t now() const;

private:
    bool outer_;
};

// Held by the sweep of an inline run over each pass of its steps (null graph: nothing
// held, for a threaded worker's sweep): the graph's structure lock, inside the run lock
// that the sweep holds already. Whatever touches a node's fields or a port end of the
// graph holds one of the two (graph calls the structure lock, port calls and run control
// the run lock), but for the buffer releases and state reads of other threads, which hold
// a node's step lock; so this thread takes neither node nor end locks of the graph during
// the pass (node_lock), nor a step lock to mark one of its nodes. Passes nest (a
// composite's own graph run inline inside a step).
class InlinePass {
public:
    explicit InlinePass(QFlow* graph);
    ~InlinePass();
    InlinePass(const InlinePass&) = delete;
    InlinePass& operator=(const InlinePass&) = delete;

private:
    QFlow* graph_;
    const QFlow* outer_;
};

// True while this thread holds an inline pass over graph.
bool passing_alone(const QFlow* graph);

// The lock of node n that this thread must take: none inside an inline pass over n's graph.
QEngCriticalSection node_lock(const QFlowNode* n);

// Ends the node (children first): state 0, the operation ended (end messages go to the
// graph's error text), its ends reset, the children its operation made deleted.
void QFlowNodeEnd(QFlowNode* node);

// Sets or clears the node's ready flag (ignored for setting in states 5 and 6), keeping
// its worker's ready count.
void QFlowNodeSetReady(QFlowNode* node, int flag);

// Stores a new state; a change queues a state event and signals the graph's events.
void QFlowNodeSetState(QFlowNode* node, int state);

// Delivers buffer (the caller's reference) to every peer of end, or keeps it in end's own
// queue when it has none. 0; 1 when a reference could not be made.
int QFlowPortEndDeliver(QFlowPortEnd* end, QFBuf* buffer);

// Takes the oldest queued buffer (the reference passes to the caller), and with `header`
// the end's header as it stood, read under the same lock. 0; 1 and nulls for an empty
// queue.
int QFlowPortEndTake(QFlowPortEnd* end, QFBuf** buffer, QEngHeaderStruct** header = nullptr);

// True when some peer holds fewer buffers than its threshold.
bool QFlowPortEndHasRoom(QFlowPortEnd* end);

// Passes header on to the peers (or keeps it on an end without peers); nothing once the
// end has started. 0.
int QFlowPortEndSetHeader(QFlowPortEnd* end, QEngHeaderStruct* header);

// Clears started, complete and header and releases every queued buffer.
void QFlowPortEndReset(QFlowPortEnd* end);

// ---- Scheduler services used by node execution ----

// The ready count of worker rose (delta 1) or fell (-1); a rise from 0 wakes the worker.
// Called inside the node's step lock.
void QFlowWorkerReadyChanged(QFlowWorker* worker, int delta);

// An inline run's mark (mark_held): raises worker's ready count for a ready flag about to
// be set, without waking the worker; true when the count rose from 0, when
// QFlowWorkerWake must follow once the flag is set (woken before, the worker would find
// no node ready and, its count up, look again and again instead of sleeping, keeping the
// marking thread from setting it).
bool QFlowWorkerCountReady(QFlowWorker* worker);
// Wakes worker when it sleeps for want of a ready node.
void QFlowWorkerWake(QFlowWorker* worker);

// A buffer reached an empty input of node: marks it ready. On a worker thread, waking
// the node's sleeping worker waits until the current step has ended, when a cheap node
// may be taken over by the worker that feeds it instead (scheduler.cpp).
void QFlowNodeHandOff(QFlowNode* node);

// True when worker has a thread of its own and this thread is not it: a buffer for one
// of its nodes crosses from one thread to another.
bool QFlowOtherThread(const QFlowWorker* worker);

// Queue (or, inline, deliver) a state or data event for a node of run (null: none, as
// the node's run was read with its state or by its step); nothing when the graph has no
// such callback. A data event reads the node's statistics of that port (direction 1
// input, 0 output; ports below 16).
void QFlowQueueStateEvent(QFlowScheduler* run, QFlowNode* node, int state);
void QFlowQueueDataEvent(QFlowScheduler* run, QFlowNode* node, int direction, unsigned port);

// Signals every event registered with QFlow_PipeAddEvent.
void QFlowSignalEvents(QFlow& graph);

// Trace lines of a node's run (read by its step; null outside a run): "%s-%s" (operation
// or "<none>", node name) with value, and "%s-%s:%u" with an output port's line total.
// Nothing without a trace file.
void QFlowTraceNode(QFlowScheduler* run, QFlowNode* node, unsigned value);
void QFlowTracePort(QFlowScheduler* run, QFlowNode* node, unsigned port, unsigned lines);

// Stops the run of a graph that is being emptied or deleted (QFlow_PipeCleanup's work
// under locks the caller already holds). 0; 1 when it could not be stopped.
int QFlowStopRun(QFlow& graph);

}  // namespace imgforge::flow
