// Delivery of a run's state and data events to the graph's callbacks: at once in the
// caller's thread for inline runs, otherwise on the event thread, which keeps only the
// latest pending event of a node, kind, direction and port.
#include "flow/scheduler.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "flow/run.h"

namespace imgforge::flow {
namespace {

using Lock = std::unique_lock<std::mutex>;

// A state event with no state callback is dropped here; it does not fall through to the data
// callback. Both callers in threaded mode call this without the queue's mutex, so a callback may
// itself queue events.
void deliver(QFlowEventQueue& q, const FlowEvent& ev) {
    if (ev.kind == 0) {
        if (q.state_callback) q.state_callback(q.state_user, ev.clock, ev.node, ev.state);
    } else if (q.data_callback) {
        q.data_callback(q.data_user, ev.clock, ev.node, ev.direction, static_cast<int>(ev.port),
                        ev.stats.bytes, ev.stats.expectedBytes, ev.stats.lines,
                        ev.stats.expectedLines, ev.stats.markedChunks);
    }
}

// Holds the mutex except while a callback runs. Events queued during a callback are picked up by
// the inner loop without another wait.
void event_main(QFlowEventQueue* q) {
    Lock lk(q->mutex);
    for (;;) {
        q->condition.wait(lk, [&] { return q->stop || !q->pending.empty(); });
        while (!q->pending.empty()) {
            // Copied, because pop_front destroys the element and the deque may change once the
            // mutex is released.
            const FlowEvent ev = q->pending.front();
            q->pending.pop_front();
            lk.unlock();
            deliver(*q, ev);
            lk.lock();
        }
        // Looked at only once the queue is empty, so events pending at the stop still go out
        // before the thread ends.
        if (q->stop) return;
    }
}

}  // namespace

bool event_queue_start(QFlowEventQueue& queue) {
    // Without a callback nothing is ever queued: no thread to start and stop.
    if (!queue.threaded || queue.thread.joinable() ||
        (!queue.state_callback && !queue.data_callback))
        return true;
    {
        std::lock_guard<std::mutex> hold(queue.mutex);
        // An earlier stop leaves the flag set; the new thread would then return as soon as it
        // found the queue empty.
        queue.stop = false;
    }
    try {
        queue.thread.start([q = &queue] { event_main(q); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void event_queue_push(QFlowEventQueue& queue, const FlowEvent& ev) {
    if (!queue.threaded) {
        deliver(queue, ev);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(queue.mutex);
        auto& p = queue.pending;
        // The newer event goes to the back and does not take the old one's place: with A state 1,
        // B state 1 pending, pushing A state 2 leaves B 1, A 2.
        p.erase(std::remove_if(p.begin(), p.end(),
                               [&](const FlowEvent& o) {
                                   return o.node == ev.node && o.kind == ev.kind &&
                                          (ev.kind == 0 ||
                                           (o.direction == ev.direction && o.port == ev.port));
                               }),
                p.end());
        p.push_back(ev);
    }
    queue.condition.notify_all();
}

void event_queue_stop(QFlowEventQueue& queue) {
    {
        std::lock_guard<std::mutex> hold(queue.mutex);
        queue.stop = true;
    }
    queue.condition.notify_all();
    if (queue.thread.joinable()) {
        // Returns after the last pending callback, so a callback on the event thread must not call
        // this: it would wait for itself.
        queue.thread.join();
        return;
    }
    // Never started: what is pending goes out in this thread.
    std::deque<FlowEvent> rest;
    {
        std::lock_guard<std::mutex> hold(queue.mutex);
        // Swapped out so that the callbacks run without the mutex.
        rest.swap(queue.pending);
    }
    for (const FlowEvent& ev : rest) deliver(queue, ev);
}

void QFlowQueueStateEvent(QFlowScheduler* s, QFlowNode* node, int state) {
    if (!node || !s || !s->events.state_callback) return;
    FlowEvent ev;
    ev.clock = QEngGetClockTick();
    ev.node = node;
    ev.kind = 0;
    ev.state = state;
    event_queue_push(s->events, ev);
}

void QFlowQueueDataEvent(QFlowScheduler* s, QFlowNode* node, int direction, unsigned port) {
    // The port indexes the node's stats arrays below, so it must be under QFLOW_STATS_PORTS.
    if (!node || port >= QFLOW_STATS_PORTS) return;
    if (!s || !s->events.data_callback) return;
    FlowEvent ev;
    ev.clock = QEngGetClockTick();
    ev.node = node;
    ev.kind = 1;
    // Made 0 or 1 because the queue compares directions for equality: 1 and 2 both mean input and
    // must replace each other.
    ev.direction = direction ? 1 : 0;
    ev.port = port;
    {
        // Held only while the stats are copied and released before the push, which in an inline
        // run calls the callback directly.
        Section hold(node_lock(node));
        ev.stats = direction ? node->stats.inputs[port] : node->stats.outputs[port];
    }
    event_queue_push(s->events, ev);
}

}  // namespace imgforge::flow
