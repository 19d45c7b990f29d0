// The records of a graph run: the scheduler, its workers and the event queue, and what the
// scheduler's family files (scheduler.cpp, scheduler_partition.cpp, scheduler_events.cpp,
// scheduler_trace.cpp) ask of one another. They live in the graph family only; the graph
// holds its run record while its run state is not 0.
#pragma once

#include <atomic>
#include <condition_variable>
#include <semaphore.h>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flow/graph.h"
#include "qeng_io.h"

namespace imgforge::flow {

// One state (kind 0) or data (kind 1) event, with what the callback is given.
struct FlowEvent {
    std::uint32_t clock = 0;
    QFlowNode* node = nullptr;
    int kind = 0;
    int state = 0;
    int direction = 0;  // 1 input, 0 output
    unsigned port = 0;
    QFlowPortStats stats{};
};

// A count of wake-ups a sleeping worker waits on. A semaphore rather than a condition
// variable: posting and waiting take no mutex, so a wake-up costs one system call on
// each side and none when the count is already up.
//
// A POSIX semaphore and not the platform layer's QEngSemaphore, which cannot serve here:
// those keep their count under one process-wide lock and condition variable, so every
// post takes that lock and wakes every thread waiting on any of the engine's sync
// objects (each node hand-off between workers would wake them all), and their handle is
// allocated, so making a run's workers could fail where this cannot.
class WakeSignal {
public:
    WakeSignal() { sem_init(&sem_, 0, 0); }
    ~WakeSignal() { sem_destroy(&sem_); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    void post() { sem_post(&sem_); }
    // Waits for a post, at most ms milliseconds (QFLOW_WAIT_FOREVER: without limit).
    void wait(std::uint32_t ms);

private:
    sem_t sem_;
};

// A thread of a run (scheduler, worker, event thread), taken from a process-wide set of
// parked threads and given back when joined. Making and ending a thread costs this machine
// about 0.2 ms (its stack mapped, unmapped, the address space's TLBs flushed on every core
// it ran on); a run of a four-node graph makes six, for every run.
class RunThread {
public:
    RunThread() = default;
    ~RunThread() { join(); }
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;
    // Runs job on a parked thread or a new one. Throws std::system_error when none can be
    // made; the thread must not be running.
    void start(std::function<void()> job);
    bool joinable() const { return slot_ != nullptr; }
    // Waits until the job has returned; the thread goes back to the set. Nothing when not
    // started.
    void join();
    // Threads parked now, waiting for a job.
    static std::size_t parked();

    struct Slot;

private:
    Slot* slot_ = nullptr;
};

}  // namespace imgforge::flow

// Delivers events to the graph's callbacks: at once in the caller's thread (inline runs),
// otherwise on its own thread, keeping only the latest pending event of a node, kind,
// direction and port.
struct QFlowEventQueue {
    QFlowStateCallback state_callback = nullptr;
    void* state_user = nullptr;
    QFlowDataCallback data_callback = nullptr;
    void* data_user = nullptr;
    bool threaded = false;
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<imgforge::flow::FlowEvent> pending;
    imgforge::flow::RunThread thread;
    bool stop = false;
};

// Worker states, requested and current.
enum : int { worker_exit = 0, worker_run = 1, worker_pause = 2 };

// Marking a node ready costs no lock: the ready count is atomic, and the marker posts the
// worker's wake signal only when the count rises from 0 while the worker has said it is
// about to sleep. Both sides use sequentially consistent order (the worker says it sleeps,
// then looks at the count; the marker raises the count, then looks at the flag), so either
// the marker sees the flag or the worker sees the count, and no wake-up is lost. The
// mutex and condition serve the state handshake.
struct QFlowWorker {
    QFlowScheduler* scheduler = nullptr;
    bool threaded = false;  // threaded modes; its thread is made when it first starts
    imgforge::flow::RunThread thread;
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<int> requested{worker_exit};  // written under the mutex, read while spinning
    int current = worker_exit;
    std::size_t cursor = 0;
    // Changed while the worker is paused or has no thread, and grown by its own thread
    // when it takes a cheap node over; it steps only those whose worker it is.
    std::vector<QFlowNode*> nodes;
    std::atomic<int> ready_count{0};
    std::atomic<int> owned{0};          // nodes of `nodes` whose worker it is
    std::atomic<bool> sleeping{false};  // cleared by whoever posts `wake` for this sleep
    int spin_skips = 0;                 // sleeps left before the worker spins again
    bool counted_awake = false;         // a new thread: already among the run's awake
    imgforge::flow::WakeSignal wake;
};

struct QFlowScheduler {
    QFlow* graph = nullptr;
    std::mutex mutex;  // state, acknowledged, the worker lists
    int state = 0;     // 0 stopped, 2 running
    std::uint32_t mode = 0;
    std::condition_variable condition;
    int acknowledged = 0;
    imgforge::flow::RunThread thread;
    // Threaded modes: worker threads running and not asleep, and the cores the process may
    // run on (from its affinity when the run started), which decide how long an idle
    // worker spins before it sleeps.
    std::atomic<int> awake{0};
    int cores = 1;
    std::atomic<int> roused{0};  // workers woken or started that have not run since
    std::vector<std::unique_ptr<QFlowWorker>> active;  // creation order
    std::vector<std::unique_ptr<QFlowWorker>> spare;
    std::int64_t start_time = 0;
    std::int64_t scheduler_time = 0;
    std::mutex trace_lock;  // a trace line is written whole
    QEngIO* trace = nullptr;
    std::int64_t trace_start = 0;
    double trace_divisor = 1.0;  // counts per microsecond
    QFlowEventQueue events;

    QFlowScheduler() = default;
    ~QFlowScheduler() {
        if (trace) trace->close(trace);
    }
    QFlowScheduler(const QFlowScheduler&) = delete;
    QFlowScheduler& operator=(const QFlowScheduler&) = delete;
};

namespace imgforge::flow {

// The event thread's work, for callers that run the queue themselves.
// Starts the thread of a threaded queue. False when it cannot be made.
[[nodiscard]] bool event_queue_start(QFlowEventQueue& queue);
// Queues ev (replacing any pending one of the same node and kind, and for data events of
// the same direction and port), or delivers it at once in an inline queue.
void event_queue_push(QFlowEventQueue& queue, const FlowEvent& ev);
// Delivers what is pending and ends the thread.
void event_queue_stop(QFlowEventQueue& queue);

// The performance counter's count now.
inline std::int64_t perf_now() {
    std::int64_t c = 0;
    QEngGetPerfCounter(&c);
    return c;
}

// ---- Workers (scheduler.cpp) ----

// A spare worker, or a new one (threaded modes: its thread waits in state 2). Null when
// none can be made.
std::unique_ptr<QFlowWorker> take_worker(QFlowScheduler& s);
// Ends a worker's thread, then takes its nodes out of the run and frees it.
void destroy_worker(std::unique_ptr<QFlowWorker> w);
// Pauses and detaches every active worker and makes it spare.
void pause_all(QFlowScheduler& s);
// Ends every worker's thread, active or spare, and frees them all.
void stop_all(QFlowScheduler& s);

// ---- Partition (scheduler_partition.cpp) ----

// Distributes every node of the graph among workers (all of them detached beforehand).
// 1 when a worker cannot be made or some node is reached by no source and no thread
// break; every worker is then stopped.
int guarded_partition(QFlowScheduler& s);

// ---- Trace file (scheduler_trace.cpp) ----

// Opens "<name>.aat" and writes its head line. False when it cannot be made.
[[nodiscard]] bool open_trace(QFlowScheduler& s, const char* name);
// Closes the run's trace file, if any; the run's threads have ended.
void close_trace(QFlowScheduler& s);
// Writes one line: text, the microseconds since the file opened, value. Nothing without
// a trace file.
void trace_line(QFlowScheduler& s, const std::string& text, unsigned value);
// "<operation>-<name>" of a node, "<none>" standing for a missing operation.
std::string node_label(const QFlowNode* n);

}  // namespace imgforge::flow
