// Graph scheduler and run control (QFlow_Pipe*, QFAddQEngine, QFExecute): distributes a
// graph's nodes among workers, steps ready nodes, watches for a graph that has gone idle,
// delivers state and data events, writes the trace file and collects the run's messages.
// The family's files: this one holds the workers, the scheduler thread, the status and
// waits and the C interface; scheduler_partition.cpp distributes the nodes,
// scheduler_events.cpp delivers the callbacks' events and scheduler_trace.cpp writes the
// trace file.
//
// A run is a QFlowScheduler hung at the graph while its run state is not 0. In mode 0 the
// caller's thread does every step inside the wait functions and QFlow_PipeProcess; in the
// other modes the starting thread makes the first partition and starts the worker threads,
// a scheduler thread makes the later ones (nodes added while the run goes), and an event
// thread calls the callbacks when the graph has any; the stopping thread ends the
// workers. Partitioning starts from the sources: every node a source reaches along links
// joins its worker; in split modes (2 and above) each source and each thread-break link
// begins a worker of its own.
//
// Locks, outermost first: the graph's run lock, the structure lock, a node's lock, a
// node's step lock, then a worker's mutex; the scheduler's mutex comes before a worker's.
// A node's run, worker and ready fields change under its step lock, and marking a node
// ready takes its worker's mutex inside that lock, so the partition takes a node's step
// lock before the worker's mutex too. A worker's node array changes only while its thread
// is paused (or, in mode 0, by the thread that also sweeps it), except that a worker's own
// thread appends a cheap node it takes over from a sleeping worker that it hands buffers
// to; the node's worker field says who steps it.
#include "flow/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <string>

#include "core/memory.h"
#include "flow/run.h"
#include "flow/timeline.h"
#include "qeng_argv.h"

namespace imgforge::flow {
namespace {

using Lock = std::unique_lock<std::mutex>;

// Nodes added while a threaded run goes only raise the graph's atomic flag; the scheduler
// thread looks at it this often.
constexpr auto repartition_poll = std::chrono::milliseconds(10);

// A threaded worker with no ready node looks again for this long before it sleeps: a
// hand-off that comes meanwhile costs neither its sleep nor the marker's wake-up call.
// Short, so that a worker with nothing to do soon gives its core up, and skipped for the
// next spin_backoff sleeps after a look that found nothing: where a stage waits longer
// than the spin for its neighbour, spinning would only burn a core the machine needs.
constexpr auto spin_before_sleep = std::chrono::microseconds(20);
constexpr int spin_backoff = 8;
// While the run's awake threads fit the cores the process may use, a worker looks for this
// long instead: a few buffers' worth of a costly stage (a producer stopped by a full
// 8-buffer link waits for 4), so that a stage waiting for its neighbour's next buffer or
// for room finds it while still awake. Each sleep avoided saves the sleeper's wake-up
// latency (tens of microseconds on a virtual machine, now and then milliseconds) and the
// waker's system call, both on the path of the slowest stage. With more threads than
// cores, the spin would only take a core from a thread that has work.
constexpr auto spin_while_cores_free = std::chrono::microseconds(500);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The performance counter's counts in a nanosecond, asked of the platform once, when first
// needed.
double counts_per_ns() {
    static const double rate = [] {
        std::int64_t frequency = 1000000000;
        QEngGetPerfFrequency(&frequency);
        return static_cast<double>(frequency) * 1e-9;
    }();
    return rate;
}

// The graph's cheap-call bound, in nanoseconds, as performance-counter counts: the unit in
// which the steps measure a node's calls. The rate is asked only when a bound is compared.
std::uint32_t cheap_call_counts(const QFlow& g) {
    const double counts = g.cheap_call_ns.load(std::memory_order_relaxed) * counts_per_ns();
    return counts < 4294967295.0 ? static_cast<std::uint32_t>(counts) : ~0u;
}

// The worker this thread steps (threaded modes), and the workers whose wake-up a hand-off
// put off until the current step ends, with the node handed to.
thread_local QFlowWorker* current_worker = nullptr;
struct PutOff {
    QFlowWorker* worker;
    QFlowNode* node;
};
thread_local std::vector<PutOff> put_off;
// Cheap nodes this thread's worker took over during the current step, not yet in its array.
thread_local std::vector<QFlowNode*> taken;
thread_local QFlowNode* handing_to = nullptr;

// A move of n to another worker, made under n's step lock, claims n's busy flag as a step
// does (steps claim it without the lock): true when n is not being stepped, and the caller
// then clears the flag once n's worker is set.
bool claim_for_move(QFlowNode* n) {
    int idle = 0;
    return n->busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel);
}

// ---- Watchdog ----

std::uint32_t watchdog_timeout(QFlow& g) { return g.watchdog_timeout_ms.load(std::memory_order_relaxed); }

// A time-out of 0 (a composite's graph, kicked after every sweep of every chunk) expires
// whenever the graph is idle, whatever the kick: no clock is read for it. Setting a time-out
// over 0 kicks the watchdog instead.
void kick_watchdog(QFlow& g) {
    if (watchdog_timeout(g) != 0) g.watchdog_kick.store(QEngGetClockTick(), std::memory_order_relaxed);
}

// The caller holds the graph's watch lock.
void signal_events_held(QFlow& g) {
    FLOW_MARK("signal");
    for (QEngEvent e : g.events) QEngSetEvent(e);
}

void check_watchdog(QFlow& g) {
    if (g.watchdog_timeout_ms.load(std::memory_order_relaxed) == 0) {
        // Marked before the events are counted, as an event is counted before its waiter
        // looks at the status: either the waiter sees the mark or the mark sees the event.
        g.watchdog_expired.store(1);
        if (g.event_count.load() == 0) return;
        Section hold(g.watch_lock);
        signal_events_held(g);
        return;
    }
    Section hold(g.watch_lock);
    // Unsigned: the clock wraps, and 0xFFFFFFFF can never be exceeded. A time-out of 0
    // ends the wait as soon as the graph is idle, not once the millisecond clock ticks:
    // an inline composite would otherwise spin up to a millisecond every call.
    if (g.watchdog_timeout_ms == 0 || QEngGetClockTick() - g.watchdog_kick > g.watchdog_timeout_ms) {
        g.watchdog_expired = 1;
        signal_events_held(g);
    }
}

// ---- Workers ----

// Wakes w when it sleeps (or is about to) for want of work. It counts as awake from here:
// until it has a core, a spinning worker must not take one.
void rouse(QFlowWorker& w) {
    if (w.sleeping.exchange(false)) {
        w.scheduler->awake.fetch_add(1, std::memory_order_relaxed);
        w.scheduler->roused.fetch_add(1, std::memory_order_relaxed);
        FLOW_MARK("rouse");
        w.wake.post();
        FLOW_MARK("roused");
    }
}

// The state handshake in two halves, so that a caller moving many workers asks them all
// first and then waits for them all: one wake-up round trip for the lot rather than one
// after another, each behind threads that are busy stepping.
// Asks a worker with a thread for state, after any change still in progress.
void request_state(QFlowWorker& w, int state) {
    Lock lk(w.mutex);
    w.condition.wait(lk, [&] { return w.current == w.requested; });
    w.requested = state;
    w.condition.notify_all();
    rouse(w);
}

// Waits until the worker has taken state over.
void await_state(QFlowWorker& w, int state) {
    Lock lk(w.mutex);
    w.condition.wait(lk, [&] { return w.current == state; });
}

void set_worker_state(QFlowWorker& w, int state) {
    request_state(w, state);
    await_state(w, state);
}

// Ends the worker's thread, if it has one, and waits for it.
void end_thread(QFlowWorker& w) {
    if (!w.thread.joinable()) return;
    set_worker_state(w, worker_exit);
    w.thread.join();
}

// Takes the worker's nodes out of the run; they keep their ready flags.
void detach(QFlowWorker& w) {
    for (QFlowNode* n : w.nodes) {
        Section step(n->step_lock);
        if (n->worker == &w) {
            n->worker = nullptr;
            n->run = nullptr;
        }
    }
    std::lock_guard<std::mutex> hold(w.mutex);
    w.nodes.clear();
    w.ready_count = 0;
    w.owned = 0;
    w.cursor = 0;
}

void worker_main(QFlowWorker* w);

// Moves every active worker to state 1. A threaded worker's thread is made here, already
// running, the first time: it then needs no handshake at all. 1 when a thread cannot be
// made (the workers started so far run).
int start_all(QFlowScheduler& s) {
    // Every new thread is awake from before the first starts, so that the workers started
    // first see the others coming and do not spin on cores the start still needs.
    std::vector<QFlowWorker*> fresh, asked;
    for (auto& w : s.active) {
        if (!w->threaded) continue;
        if (w->thread.joinable()) {
            asked.push_back(w.get());
            continue;
        }
        fresh.push_back(w.get());
        w->requested = w->current = worker_run;
        w->counted_awake = true;
        s.awake.fetch_add(1, std::memory_order_relaxed);
        s.roused.fetch_add(1, std::memory_order_relaxed);  // until its thread runs
    }
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        QFlowWorker* w = fresh[k];
        try {
            w->thread.start([w] { worker_main(w); });
        } catch (const std::system_error&) {
            // This one and those after it never ran.
            for (std::size_t j = k; j < fresh.size(); ++j) {
                fresh[j]->requested = fresh[j]->current = worker_exit;
                fresh[j]->counted_awake = false;
                s.awake.fetch_sub(1, std::memory_order_relaxed);
                s.roused.fetch_sub(1, std::memory_order_relaxed);
            }
            return 1;
        }
    }
    for (QFlowWorker* w : asked) request_state(*w, worker_run);
    for (QFlowWorker* w : asked) await_state(*w, worker_run);
    return 0;
}

// True while the run's awake threads fit its cores: the awake workers, and the caller
// unless it waits in a wait function.
bool cores_free(const QFlowScheduler& s) {
    const int waiting = s.graph->waiting.load(std::memory_order_relaxed);
    return s.awake.load(std::memory_order_relaxed) + 1 - waiting <= s.cores;
}

// A threaded worker's look for a ready node or a state request before it sleeps, with lk
// released meanwhile. True when one came.
bool spin_for_work(QFlowWorker& w, Lock& lk) {
    const int current = w.current;  // written only by this thread
    auto work = [&] { return w.ready_count.load() > 0 || w.requested.load() != current; };
    lk.unlock();
    const QFlowScheduler& s = *w.scheduler;
    const auto spin = cores_free(s) ? spin_while_cores_free : spin_before_sleep;
    const auto until = std::chrono::steady_clock::now() + spin;
    bool found = false;
    for (unsigned k = 1;; ++k) {
        if (work()) {
            found = true;
            break;
        }
        cpu_relax();
        if (k % 64 == 0 && (std::chrono::steady_clock::now() >= until ||
                            (spin != spin_before_sleep && !cores_free(s))))
            break;
        // A worker of the run woken or started and still waiting for a core may be queued on
        // this one (the others' cores busy with other programs): it goes first.
        if (k % 64 == 0 && s.roused.load(std::memory_order_relaxed) > 0) sched_yield();
    }
    lk.lock();
    return found;
}

// After a step of one of w's nodes on w's thread: the cheap nodes it took over while
// handing them buffers (QFlowWorkerReadyChanged) join its array, and the hand-offs it made
// to sleeping workers are settled. A cheap node handed to (the graph's cheap_call_ns) moves
// to w when it is not being stepped, rather than costing a wake-up (about 10 us on each
// side here, and often a preempted neighbour on the consumer's core): a chain of cheap
// stages then runs on one thread, and only costly stages keep threads of their own. The
// node's old worker keeps it in its array but steps only its own. The others' workers are
// woken when they have a ready node.
void settle_hand_offs(QFlowWorker& w) {
    for (QFlowNode* n : taken)
        if (std::find(w.nodes.begin(), w.nodes.end(), n) == w.nodes.end()) w.nodes.push_back(n);
    taken.clear();
    std::vector<PutOff> list;
    list.swap(put_off);
    const std::uint32_t cheap = list.empty() ? 0 : cheap_call_counts(*w.scheduler->graph);
    for (const PutOff& p : list) {
        QFlowNode* n = p.node;
        if (!p.worker->sleeping.load() || n->call_counts.load(std::memory_order_relaxed) >= cheap)
            continue;
        bool moved = false, ready = false;
        {
            Section step(n->step_lock);
            if (n->worker == p.worker && n->run == w.scheduler && claim_for_move(n)) {
                n->worker = &w;
                moved = true;
                ready = n->ready.load(std::memory_order_relaxed) != 0;
                n->busy.store(0, std::memory_order_release);
            }
        }
        if (!moved) continue;
        // The array may grow here: only this thread reads it while the worker runs. A node
        // that comes back is there already.
        if (std::find(w.nodes.begin(), w.nodes.end(), n) == w.nodes.end()) w.nodes.push_back(n);
        p.worker->owned.fetch_sub(1);
        w.owned.fetch_add(1);
        if (ready) {
            QFlowWorkerReadyChanged(p.worker, -1);
            w.ready_count.fetch_add(1);
        }
    }
    for (const PutOff& p : list)
        if (p.worker->ready_count.load() > 0) rouse(*p.worker);
    list.clear();
    if (put_off.empty()) put_off.swap(list);  // keeps the storage
}

// The performance counter's counts in ms milliseconds.
std::int64_t perf_counts(std::uint32_t ms) {
    return static_cast<std::int64_t>(std::min(ms * (counts_per_ns() * 1e6), 9.0e18));
}

// How far a sweep goes: one step, one pass over the nodes, or, for a wait of an inline
// run, pass after pass while nodes are ready and nothing the wait looks at (the nodes'
// states, the run's state, the node list) has changed, at most about cap_ms: the wait
// would only find the same answer after each pass and come back.
enum class Sweep { single, pass, while_ready };

// Whether a wait's sweep goes round again after a full pass. The time is the stamp that
// ended the pass's last process step where there is one; deadline is set at the first
// look (0 before), so a wait ends at most a pass past its time.
bool round_again(QFlowWorker& w, std::uint64_t changes, std::uint32_t cap_ms, const StepClockChain& chain,
                 std::int64_t& deadline) {
    const QFlow& g = *w.scheduler->graph;
    if (w.ready_count.load() <= 0 || g.repartition.load() || g.state_changes.load() != changes ||
        w.scheduler->state != 2 || g.run_state != 1)
        return false;
    if (cap_ms == QFLOW_WAIT_FOREVER) return true;
    const std::int64_t now = chain.now();
    if (deadline == 0) deadline = now + perf_counts(cap_ms);
    return now < deadline;
}

// One sweep over w's nodes, entered with lk (w's mutex) held, or not held for an inline
// sweep, and left with it held or not (a worker takes it again). With no ready node it
// waits for one, at most the watchdog time-out (and at most cap_ms), and checks the
// watchdog when the full time-out passed. The cursor is the sweeping thread's own: a
// partition resets it only while no sweep runs, after the worker's state handshake.
int sweep(QFlowWorker& w, Lock& lk, Sweep how, std::uint32_t cap_ms) {
    QFlow& g = *w.scheduler->graph;
    const bool single = how == Sweep::single;
    if (w.ready_count.load() <= 0 || w.nodes.empty()) {
        // A worker whose nodes all moved to others has nothing to spin for.
        if (w.threaded && w.owned.load() > 0) {
            if (w.spin_skips > 0) {
                --w.spin_skips;
            } else if (spin_for_work(w, lk)) {
                return 0;
            } else {
                w.spin_skips = spin_backoff;
            }
        }
        const std::uint32_t timeout = watchdog_timeout(g);
        const std::uint32_t wait_ms = std::min(timeout, cap_ms);
        // w.current is written only by the thread that sweeps w.
        auto work = [&] { return w.ready_count.load() > 0 || w.requested.load() != w.current; };
        if (lk.owns_lock()) lk.unlock();
        if (wait_ms == 0) {
            // No sleep (a composite's graph every call): nobody is told of one, and a mark
            // meanwhile raises the count that the next sweep reads.
            if (!work() && timeout == 0) check_watchdog(g);
            return 0;
        }
        // Said before the last look, so that a marker either sees it or is seen. Whoever
        // clears the flag counts the worker awake again.
        w.scheduler->awake.fetch_sub(1, std::memory_order_relaxed);
        w.sleeping.store(true);
        bool woke = work();
        const bool slept = !woke;
        if (slept) {
            FLOW_MARK("sleep");
            w.wake.wait(wait_ms);
            FLOW_MARK("woke");
            woke = work();
        }
        // A post still owed for this sleep is taken by the next one, which then only looks
        // again.
        if (w.sleeping.exchange(false))
            w.scheduler->awake.fetch_add(1, std::memory_order_relaxed);
        else
            w.scheduler->roused.fetch_sub(1, std::memory_order_relaxed);  // it runs now
        if (slept && woke && w.ready_count.load() > 0 && w.threaded)
            g.wakeups.fetch_add(1, std::memory_order_relaxed);
        if (!woke && wait_ms == timeout) check_watchdog(g);
        return 0;
    }
    const std::size_t count = w.nodes.size();
    std::size_t i = w.cursor < count ? w.cursor : 0;
    if (lk.owns_lock()) lk.unlock();
    int result = 0;
    const StepClockChain chain;
    const bool rounds = how == Sweep::while_ready && !w.threaded;
    const std::uint64_t changes = rounds ? g.state_changes.load() : 0;
    std::int64_t deadline = 0;
    do {
        // An inline pass holds the structure lock for its steps, not for a sleep or the
        // wait's look at the status between passes.
        const InlinePass pass(w.threaded ? nullptr : &g);
        do {
            QFlowNode* n = w.nodes[i];
            if (++i == count) i = 0;  // a division here cost the pass over idle nodes a tenth
            // Most nodes of a sweep are not ready (each waits for its neighbour's next
            // buffer): passing them over here spares the step its locks. A single step
            // takes its position whatever it finds.
            if (!single && !n->ready.load(std::memory_order_relaxed)) {
                if (w.ready_count.load() <= 0) {
                    i = 0;
                    break;
                }
                continue;
            }
            FLOW_MARK("step", n->name.c_str());
            result = QFlowNodeStep(n, w.threaded ? &w : nullptr);
            FLOW_MARK("stepped", n->name.c_str());
            if (!put_off.empty() || !taken.empty()) settle_hand_offs(w);
            if (single || result != 0) break;
            // With none of its nodes ready the rest of the sweep would only look at each:
            // the next sweep starts from the first, as this one would have ended.
            if (w.ready_count.load() <= 0) {
                i = 0;
                break;
            }
        } while (i != 0);
    } while (rounds && result == 0 && i == 0 && round_again(w, changes, cap_ms, chain, deadline));
    kick_watchdog(g);
    w.cursor = i;
    return result;
}

void worker_main(QFlowWorker* w) {
    struct Current {
        explicit Current(QFlowWorker* w) { current_worker = w; }
        ~Current() { current_worker = nullptr; }
    } current(w);
    Lock lk(w->mutex);
    // Named after its first node with an operation, so that a profile of a run tells the
    // workers apart.
    for (QFlowNode* n : w->nodes) {
        if (n->operation.empty()) continue;
        const std::string name = "qf:" + n->name;
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        FLOW_MARK("worker", n->name.c_str());
        break;
    }
    // Counted among the run's awake threads while running and not asleep.
    bool counted = w->counted_awake;
    if (counted) w->scheduler->roused.fetch_sub(1, std::memory_order_relaxed);  // it runs
    w->counted_awake = false;
    auto count_awake = [&](bool awake) {
        if (awake == counted) return;
        counted = awake;
        w->scheduler->awake.fetch_add(awake ? 1 : -1, std::memory_order_relaxed);
    };
    for (;;) {
        if (w->requested != w->current) {
            w->current = w->requested;
            w->condition.notify_all();
        }
        count_awake(w->current == worker_run);
        if (w->current == worker_exit) {
            FLOW_MARK("worker exit");
            return;
        }
        if (w->current == worker_run) {
            (void)sweep(*w, lk, Sweep::pass, QFLOW_WAIT_FOREVER);  // failures show in the status
            if (!lk.owns_lock()) lk.lock();
        } else {
            w->condition.wait(lk, [&] { return w->requested != w->current; });
        }
    }
}

}  // namespace

// Ends a worker's thread and frees it; its nodes then leave the run (the thread may have
// been stepping them up to its end).
void destroy_worker(std::unique_ptr<QFlowWorker> w) {
    if (!w) return;
    end_thread(*w);
    detach(*w);
}

void pause_all(QFlowScheduler& s) {
    std::vector<QFlowWorker*> asked;
    for (auto& w : s.active) {
        if (!w->thread.joinable()) continue;
        bool running = false;
        {
            std::lock_guard<std::mutex> hold(w->mutex);
            running = w->requested == worker_run || w->current == worker_run;
        }
        if (!running) continue;
        request_state(*w, worker_pause);
        asked.push_back(w.get());
    }
    for (QFlowWorker* w : asked) await_state(*w, worker_pause);
    for (auto& w : s.active) detach(*w);
    std::move(s.active.begin(), s.active.end(), std::back_inserter(s.spare));
    s.active.clear();
}

void stop_all(QFlowScheduler& s) {
    // Every thread is asked to end, running or paused, before the first is joined: one
    // wake-up round trip for the lot.
    std::move(s.active.begin(), s.active.end(), std::back_inserter(s.spare));
    s.active.clear();
    for (auto& w : s.spare)
        if (w->thread.joinable()) request_state(*w, worker_exit);
    // Every thread has ended before any worker's nodes leave the run: a node moved to
    // another worker stays in its old worker's array, and a worker still sweeping reads
    // the worker of each node it passes, which leaving the run clears.
    for (auto& w : s.spare) end_thread(*w);
    for (auto& w : s.spare) destroy_worker(std::move(w));
    FLOW_MARK("workers ended");
    s.spare.clear();
}

// A spare worker, or a new one (threaded modes: its thread waits in state 2). Null when
// none can be made.
std::unique_ptr<QFlowWorker> take_worker(QFlowScheduler& s) {
    if (!s.spare.empty()) {
        auto w = std::move(s.spare.back());
        s.spare.pop_back();
        return w;
    }
    auto w = std::make_unique<QFlowWorker>();
    w->scheduler = &s;
    // Threaded: paused until start_all makes its thread.
    w->threaded = s.mode != 0;
    if (w->threaded) w->requested = w->current = worker_pause;
    return w;
}

namespace {

// ---- The scheduler ----

void scheduler_main(QFlowScheduler* s) {
    Lock lk(s->mutex);
    FLOW_MARK("scheduler");
    for (;;) {
        if (s->state == 0) {
            FLOW_MARK("scheduler stop");
            stop_all(*s);
            FLOW_MARK("scheduler stopped");
            s->acknowledged = 0;
            s->condition.notify_all();
            return;
        }
        if (s->state != s->acknowledged) {
            s->acknowledged = s->state;
            s->condition.notify_all();
            continue;
        }
        if (s->graph->repartition) {
            // Awake itself while it starts the workers.
            s->awake.fetch_add(1, std::memory_order_relaxed);
            int result = 1;
            try {
                pause_all(*s);
                result = guarded_partition(*s);
                FLOW_MARK("partitioned");
                if (result == 0) result = start_all(*s);
                FLOW_MARK("started all");
            } catch (const std::bad_alloc&) {
                result = 1;  // the workers' lists could not grow; the run stalls, as reported
            }
            s->awake.fetch_sub(1, std::memory_order_relaxed);
            if (result != 0) {
                // No worker steps the graph any more; let its waiters see it as stalled
                // rather than wait for ever.
                {
                    Section hold(s->graph->watch_lock);
                    s->graph->watchdog_expired = 1;
                }
                QFlowSignalEvents(*s->graph);
            }
            continue;
        }
        s->condition.wait_for(lk, repartition_poll);
    }
}

// Commands the scheduler to state 2 (the caller holds its mutex). In threaded modes the
// result is that of the first partition, so a graph that cannot be distributed fails its
// start.
int command_start(QFlowScheduler& s, Lock& /*held*/) {
    if (s.state == 2) return 0;
    trace_line(s, "Scheduler", 1);
    s.start_time = perf_now();
    QFlow& g = *s.graph;
    {
        Section structure(g.structure_lock);
        if (g.nodes.empty()) return 1;
    }
    s.state = s.acknowledged = 2;
    g.repartition = 1;
    if (s.mode == 0) return guarded_partition(s);
    // Threaded: the first partition is made here, holding the mutex as the scheduler thread
    // would, and the workers start from here: the run then waits for no thread to wake
    // (each wake-up costs tens of microseconds here). The scheduler thread, started last,
    // only takes the later partitions and the stop.
    int result = 1;
    try {
        pause_all(s);
        result = guarded_partition(s);
        if (result == 0) result = start_all(s);
    } catch (const std::bad_alloc&) {
        result = 1;
    }
    FLOW_MARK("started all");
    if (result != 0) return 1;  // the caller stops what started
    try {
        s.thread.start([sp = &s] { scheduler_main(sp); });
    } catch (const std::system_error&) {
        return 1;
    }
    return 0;
}

// Commands the scheduler to state 0 and waits until its thread and workers have ended.
// The workers are stopped here while the scheduler thread wakes: holding the mutex, this
// thread has it waiting (it works only under the mutex), and it then finds nothing left
// to stop.
void command_stop(QFlowScheduler& s, Lock& lk) {
    if (s.state == 0 && !s.thread.joinable()) return;
    const bool was_running = s.state == 2;
    s.state = 0;
    if (s.thread.joinable()) {
        s.condition.notify_all();
        stop_all(s);
        s.condition.wait(lk, [&] { return s.acknowledged == 0; });
        FLOW_MARK("acknowledged");
        lk.unlock();
        s.thread.join();
        FLOW_MARK("joined");
        lk.lock();
    } else {
        stop_all(s);
        s.acknowledged = 0;
    }
    if (was_running) {
        s.scheduler_time += perf_now() - s.start_time;
        trace_line(s, "Scheduler", 0);
    }
}

// Mode 0: one sweep of the first worker in the caller's thread, distributing the nodes
// first when the graph changed. The caller holds the graph's run lock, which in this mode
// (no thread of the run's own) every change of the run's state and worker lists holds as
// well: the scheduler's and the worker's mutexes are taken only to distribute the nodes.
int inline_sweep(QFlowScheduler& s, Sweep how, std::uint32_t cap_ms) {
    if (s.state != 2) return 1;
    if (s.graph->repartition) {
        Lock lk(s.mutex);
        pause_all(s);
        if (guarded_partition(s) != 0) return 1;
    }
    if (s.active.empty()) return 1;
    QFlowWorker* w = s.active.front().get();
    Lock wl(w->mutex, std::defer_lock);
    return sweep(*w, wl, how, cap_ms);
}

// Ends the run of g: scheduler and threads stopped, every node ended, the run released.
void release_run(QFlow& g) {
    QFlowScheduler* s = g.scheduler;
    if (!s) {
        g.run_state = 0;
        return;
    }
    FLOW_MARK("release");
    {
        Lock lk(s->mutex);
        command_stop(*s, lk);
    }
    FLOW_MARK("stopped");
    {
        Section structure(g.structure_lock);
        if (g.root) QFlowNodeEnd(g.root);
    }
    FLOW_MARK("ended");
    QFlowArgStoreFree(g.run_args);
    event_queue_stop(s->events);
    FLOW_MARK("events stopped");
    close_trace(*s);
    g.scheduler = nullptr;
    std::unique_ptr<QFlowScheduler> owned(s);  // freed here, after its threads ended
    g.run_state = 0;
}

// ---- Status ----

// The QFLOW_STATUS_* bits; 1 for a graph without nodes. States are read under the step
// lock (written under both locks): a node's own lock is held for a whole step.
int read_status(QFlow& g, std::uint32_t& status) {
    constexpr std::uint64_t sum_failed = 1, sum_complete = 2, sum_running = 4;
    status = 0;
    auto report = [&](std::uint64_t sums) {
        if (g.watchdog_expired.load()) status |= QFLOW_STATUS_WATCHDOG;
        if (sums & sum_failed) status |= QFLOW_STATUS_FAILED;
        if (sums & sum_complete) status |= QFLOW_STATUS_COMPLETE;
        if (sums & sum_running) status |= QFLOW_STATUS_RUNNING;
        return 0;
    };
    // Sums made at the count that stands now hold still: the node list has not changed
    // since (it was not empty then), and a state that changes raises the count after it
    // is written, as the look under the lock would see it too. A complete graph also
    // looks at the root's ends, which linking changes under the lock.
    const std::uint64_t cached = g.summed.load(std::memory_order_acquire);
    if ((cached & sum_complete) == 0 && cached >> 3 == g.state_changes.load()) return report(cached);
    std::uint64_t sums = 0;
    {
        Section structure(g.structure_lock);
        if (g.nodes.empty()) return 1;
        // Counted before the states are read: a change meanwhile makes the next read sum
        // them again.
        const std::uint64_t changes = g.state_changes.load();
        sums = g.summed.load(std::memory_order_relaxed);
        if (sums >> 3 != changes) {
            bool failed = false, complete = true, running = true;
            for (const auto& p : g.nodes) {
                int state = 0;
                {
                    Section step(p->step_lock);
                    state = p->state;
                }
                if (state == QFLOW_NODE_FAILED) failed = true;
                if (state != QFLOW_NODE_COMPLETE) complete = false;
                if (state < QFLOW_NODE_WAIT_INIT || state > QFLOW_NODE_FORWARDING) running = false;
            }
            sums = changes << 3 | (failed ? sum_failed : 0) | (complete ? sum_complete : 0) |
                   (running ? sum_running : 0);
            g.summed.store(sums, std::memory_order_release);
        }
        if ((sums & sum_complete) && g.root) {
            auto end_complete = [](QFlowPortEnd* e) { return e && e->complete != 0; };
            bool ends = true;
            for (const auto& s : g.root->inputs)
                if (!s || !end_complete(s->end)) ends = false;
            for (const auto& s : g.root->outputs)
                if (!s || !end_complete(s->end)) ends = false;
            if (!ends) sums &= ~sum_complete;
        }
    }
    return report(sums);
}

// One wait of the wait functions for at most remaining ms: 0 to look again, 1 failure,
// 2 time-out, 3 when a threaded run needs an event to wait on and ev is null.
int wait_once(QFlow& g, QEngEvent ev, std::uint32_t remaining) {
    std::uint32_t mode = 0;
    {
        Section run(g.run_lock);
        QFlowScheduler* s = g.scheduler;
        if (!s || g.run_state != 1) return 1;
        // The state changes under the run lock as well as the scheduler's mutex, and the
        // mode only when the run is made.
        if (s->state == 0) return 1;
        mode = s->mode;
        if (mode == 0) {
            if (remaining == 0) return 2;
            return inline_sweep(*s, Sweep::while_ready, remaining);
        }
    }
    if (!ev) return 3;
    g.waiting.fetch_add(1, std::memory_order_relaxed);
    const int w = QEngWaitSingleEvent(ev, remaining == QFLOW_WAIT_FOREVER
                                              ? -1
                                              : static_cast<int>(std::min<std::uint32_t>(
                                                    remaining, 0x7FFFFFFF)));
    g.waiting.fetch_sub(1, std::memory_order_relaxed);
    FLOW_MARK("caller woke");
    if (w == 1) return 0;
    return w == 2 ? 2 : 1;
}

// The wait functions' loop: done() reads what is awaited and writes the outputs.
// An inline run steps the graph inside wait_once and never sleeps on the event, so the
// event is made only once a threaded run needs one.
template <class Done>
int wait_until(QFlow* graph, std::uint32_t timeout, Done&& done) {
    if (!graph_alive(graph)) return 1;
    QFlow& g = *graph;
    {
        Section run(g.run_lock);
        if (g.run_state != 1) return 1;
    }
    QEngEvent ev = nullptr;
    auto make_event = [&] {
        if (QEngInitEvent(&ev, 1, 0) != 1) {
            ev = nullptr;
            return false;
        }
        if (QFlow_PipeAddEvent(graph, ev) == 0) return true;
        QEngFreeEvent(ev);
        ev = nullptr;
        return false;
    };
    const std::uint32_t started = timeout != QFLOW_WAIT_FOREVER ? QEngGetClockTick() : 0;
    int result = 0;
    for (;;) {
        if (ev) QEngResetEvent(ev);
        if (done()) break;
        FLOW_MARK("caller waits");
        std::uint32_t remaining = QFLOW_WAIT_FOREVER;
        if (timeout != QFLOW_WAIT_FOREVER) {
            const std::uint32_t spent = QEngGetClockTick() - started;
            remaining = spent >= timeout ? 0 : timeout - spent;
        }
        result = wait_once(g, ev, remaining);
        if (result == 3) {
            // Made before the next look at what is awaited, so no signal falls between.
            result = make_event() ? 0 : 1;
            if (result == 0) continue;
        }
        if (result != 0) break;
    }
    if (ev) {
        QFlow_PipeRemoveEvent(graph, ev);
        QEngFreeEvent(ev);
    }
    return result;
}

template <class Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return 1;
    }
}

int masked_status(QFlow* graph, uint32_t* value, uint32_t mask) {
    if (value) *value = 0;
    if (!value) return 1;
    uint32_t status = 0;
    if (QFlow_PipeGetStatus(graph, &status) != 0) return 1;
    *value = status & mask;
    return 0;
}

bool node_in(QFlow& g, const QFlowNode* n) {
    if (!n) return false;
    Section structure(g.structure_lock);
    return std::any_of(g.nodes.begin(), g.nodes.end(),
                       [&](const auto& p) { return p.get() == n && n->tag == QFLOW_NODE_TAG; });
}

}  // namespace

void WakeSignal::wait(std::uint32_t ms) {
    if (ms == QFLOW_WAIT_FOREVER) {
        while (sem_wait(&sem_) != 0 && errno == EINTR) {
        }
        return;
    }
    // The monotonic clock, so that setting the wall clock neither wakes nor strands it.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(&sem_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
}

// ---- Services to node execution ----

void QFlowWorkerReadyChanged(QFlowWorker* worker, int delta) {
    if (!worker) return;
    if (delta < 0) {
        // Never below 0: a detached worker's count was cleared while its nodes kept their
        // flags.
        int count = worker->ready_count.load();
        while (count > 0 && !worker->ready_count.compare_exchange_weak(count, count - 1)) {
        }
        return;
    }
    // A cheap node handed a buffer by another worker's thread, and not being stepped, moves
    // to that worker at once (its step lock is held here): were its own worker spinning,
    // it would take the buffer first, and the chain of cheap stages would keep a thread
    // each, every one of them a chance for a preemption to stall the costly stage.
    QFlowNode* const n = handing_to;
    if (n && current_worker && worker != current_worker && n->worker == worker &&
        worker->scheduler == current_worker->scheduler &&
        n->call_counts.load(std::memory_order_relaxed) < cheap_call_counts(*current_worker->scheduler->graph) &&
        claim_for_move(n)) {
        bool listed = true;
        try {
            taken.push_back(n);
        } catch (const std::bad_alloc&) {
            listed = false;
        }
        if (listed) n->worker = current_worker;
        n->busy.store(0, std::memory_order_release);
        if (listed) {
            worker->owned.fetch_sub(1);
            current_worker->owned.fetch_add(1);
            current_worker->ready_count.fetch_add(1);
            return;
        }
    }
    // Only the rise from 0 can find the worker asleep; one still looking sees the count
    // itself.
    if (worker->ready_count.fetch_add(1) != 0) return;
    if (handing_to && current_worker && worker != current_worker &&
        worker->scheduler == current_worker->scheduler) {
        try {
            put_off.push_back({worker, handing_to});
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    rouse(*worker);
}

bool QFlowWorkerCountReady(QFlowWorker* worker) { return worker && worker->ready_count.fetch_add(1) == 0; }

void QFlowWorkerWake(QFlowWorker* worker) {
    if (worker) rouse(*worker);
}

void QFlowNodeHandOff(QFlowNode* node) {
    QFlowNode* const was = handing_to;
    handing_to = node;
    QFlowNodeSetReady(node, 1);
    handing_to = was;
}

bool QFlowOtherThread(const QFlowWorker* worker) {
    return worker && worker->threaded && worker != current_worker;
}

void QFlowSignalEvents(QFlow& graph) {
    // Nearly every run has no event to signal: that look takes no lock. Whatever is
    // signalled for is counted or marked before it (a change of state, an expiry), as an
    // event is counted before its waiter looks at the status: either the waiter sees the
    // change or this look sees the event.
    if (graph.event_count.load() == 0) return;
    Section hold(graph.watch_lock);
    signal_events_held(graph);
}

int QFlowStopRun(QFlow& graph) {
    try {
        release_run(graph);
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace imgforge::flow

using namespace imgforge::flow;

extern "C" {

int QFlow_PipeRun(QFlow* graph, uint32_t mode, const QEngWord* argv, const char* traceName) {
    if (!graph_alive(graph)) return 1;
    QFlow& g = *graph;
    FLOW_MARK("run");
    Section run(g.run_lock);
    if (g.run_state != 0 || g.scheduler) return 1;
    const int outcome = guarded([&]() -> int {
        auto owned = std::make_unique<QFlowScheduler>();  // closes the trace when dropped
        QFlowScheduler& s = *owned;
        s.graph = &g;
        s.mode = mode;
        // Only threaded workers weigh their spinning against the cores; an inline run (one
        // for every image a composite operation works on) spares the system call.
        cpu_set_t set;
        CPU_ZERO(&set);
        if (mode != 0 && sched_getaffinity(0, sizeof set, &set) == 0) s.cores = std::max(1, CPU_COUNT(&set));
        if (traceName && !open_trace(s, traceName)) return 1;
        auto args = QFlowArgStoreFromArgv(argv);
        if (!args) return 1;
        g.run_args = std::move(*args);
        s.events.state_callback = g.state_callback;
        s.events.state_user = g.state_user;
        s.events.data_callback = g.data_callback;
        s.events.data_user = g.data_user;
        s.events.threaded = mode != 0;
        {
            // A watchdog left expired by an earlier run would end this one's first wait.
            Section hold(g.watch_lock);
            g.watchdog_expired = 0;
            g.watchdog_kick = QEngGetClockTick();
        }
        g.scheduler = owned.release();  // the graph holds the run until release_run
        int result = event_queue_start(s.events) ? 0 : 1;
        if (result == 0) {
            Lock lk(s.mutex);
            result = command_start(s, lk);
        }
        if (result != 0) {
            // Every thread the start made is stopped and joined before the failure returns.
            release_run(g);
            return 1;
        }
        g.run_state = 1;
        FLOW_MARK("running");
        return 0;
    });
    // Whatever failed, no part of the run is left behind.
    if (outcome != 0 && g.scheduler) guarded([&] {
            release_run(g);
            return 0;
        });
    if (outcome != 0 && !g.scheduler) QFlowArgStoreFree(g.run_args);
    return outcome;
}

int QFlow_PipeProcess(QFlow* graph, int singleStep) {
    if (!graph_alive(graph)) return 1;
    QFlow& g = *graph;
    Section run(g.run_lock);
    if (g.run_state != 1 || !g.scheduler) return 1;
    if (g.scheduler->mode != 0) return 0;
    return guarded([&] {
        return inline_sweep(*g.scheduler, singleStep != 0 ? Sweep::single : Sweep::pass, QFLOW_WAIT_FOREVER);
    });
}

int QFlow_PipePause(QFlow* graph) {
    if (!graph_alive(graph)) return 1;
    QFlow& g = *graph;
    Section run(g.run_lock);
    if (g.run_state != 1 || !g.scheduler) return 1;
    return guarded([&] {
        Lock lk(g.scheduler->mutex);
        command_stop(*g.scheduler, lk);
        g.run_state = 2;
        return 0;
    });
}

int QFlow_PipeContinue(QFlow* graph) {
    if (!graph_alive(graph)) return 1;
    QFlow& g = *graph;
    Section run(g.run_lock);
    if (g.run_state != 2 || !g.scheduler) return 1;
    return guarded([&] {
        Lock lk(g.scheduler->mutex);
        if (command_start(*g.scheduler, lk) != 0) {
            command_stop(*g.scheduler, lk);  // still paused, no thread left running
            return 1;
        }
        g.run_state = 1;
        return 0;
    });
}

int QFlow_PipeCleanup(QFlow* graph) {
    if (!graph_alive(graph)) return 1;
    QFlow& g = *graph;
    Section run(g.run_lock);
    if (g.run_state == 0 && !g.scheduler) return 0;
    return guarded([&] {
        release_run(g);
        return 0;
    });
}

int QFlow_PipeGetStatus(QFlow* graph, uint32_t* status) {
    if (status) *status = 0;
    if (!graph_alive(graph) || !status) return 1;
    return guarded([&] { return read_status(*graph, *status); });
}

int QFlow_PipeAllComplete(QFlow* graph, uint32_t* value) {
    return masked_status(graph, value, QFLOW_STATUS_COMPLETE);
}

int QFlow_PipeAllRunning(QFlow* graph, uint32_t* value) {
    return masked_status(graph, value, QFLOW_STATUS_RUNNING);
}

int QFlow_PipeErrorDetected(QFlow* graph, uint32_t* value) {
    return masked_status(graph, value, QFLOW_STATUS_FAILED);
}

int QFlow_PipeAddEvent(QFlow* graph, QEngEvent event) {
    if (!graph_alive(graph) || !event) return 1;
    return guarded([&] {
        Section hold(graph->watch_lock);
        auto& e = graph->events;
        if (std::find(e.begin(), e.end(), event) == e.end()) e.push_back(event);
        graph->event_count.store(e.size());
        return 0;
    });
}

int QFlow_PipeRemoveEvent(QFlow* graph, QEngEvent event) {
    if (!graph_alive(graph) || !event) return 1;
    Section hold(graph->watch_lock);
    auto& e = graph->events;
    auto it = std::find(e.begin(), e.end(), event);
    if (it == e.end()) return 1;
    e.erase(it);
    graph->event_count.store(e.size());
    return 0;
}

int QFlow_PipeSetWDTimeout(QFlow* graph, uint32_t milliseconds) {
    if (!graph_alive(graph)) return 1;
    Section hold(graph->watch_lock);
    // Sweeps do not kick a watchdog whose time-out is 0: the kick they would have made.
    if (graph->watchdog_timeout_ms == 0 && milliseconds != 0) graph->watchdog_kick = QEngGetClockTick();
    graph->watchdog_timeout_ms = milliseconds;
    return 0;
}

int QFlow_PipeResetWD(QFlow* graph) {
    if (!graph_alive(graph)) return 1;
    // A time-out of 0 keeps no kick: the flag alone is reset, and an expiry meanwhile
    // falls before or after it as it would around the lock.
    if (graph->watchdog_timeout_ms.load(std::memory_order_relaxed) == 0) {
        graph->watchdog_expired.store(0, std::memory_order_release);
        return 0;
    }
    Section hold(graph->watch_lock);
    graph->watchdog_expired = 0;
    if (graph->watchdog_timeout_ms != 0) graph->watchdog_kick = QEngGetClockTick();
    return 0;
}

int QFlow_PipeGetErrorMsg(QFlow* graph, char** text) {
    if (text) *text = nullptr;
    if (!graph_alive(graph) || !text) return 1;
    // A message added after this look is had at the next call, as one added after the
    // hold below would be.
    if (!graph->error_waiting.load(std::memory_order_acquire)) return 0;
    Section hold(graph->message_lock);
    if (graph->error_text.empty()) return 0;
    char* copy = imgforge::engine_strdup(graph->error_text.c_str());
    if (!copy) return 1;  // the text stays for a later call
    graph->error_text.clear();
    graph->error_waiting.store(false, std::memory_order_relaxed);
    *text = copy;  // the caller frees it
    return 0;
}

int QFlow_PipeWaitForInit(QFlow* graph, QFlowNode* node, uint32_t timeout) {
    if (!graph_alive(graph) || !node_in(*graph, node)) return 1;
    return guarded([&] {
        return wait_until(graph, timeout, [&] {
            Section step(node->step_lock);
            return node->state == QFLOW_NODE_WAIT_INIT;
        });
    });
}

int QFlow_PipeWaitForComplete(QFlow* graph, uint32_t timeout, uint32_t* complete,
                              uint32_t* failed) {
    if (complete) *complete = 0;
    if (failed) *failed = 0;
    return guarded([&] {
        return wait_until(graph, timeout, [&] {
            uint32_t status = 0;
            read_status(*graph, status);
            if (complete) *complete = status & QFLOW_STATUS_COMPLETE;
            if (failed) *failed = status & QFLOW_STATUS_FAILED;
            return (status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED)) != 0;
        });
    });
}

int QFlow_PipeWaitFor(QFlow* graph, uint32_t timeout, uint32_t* status) {
    if (status) *status = 0;
    return guarded([&] {
        return wait_until(graph, timeout, [&] {
            uint32_t st = 0;
            read_status(*graph, st);
            if (status) *status = st;
            return (st & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED |
                          QFLOW_STATUS_WATCHDOG)) != 0;
        });
    });
}

QFlowNode* QFAddQEngine(QFlow* graph, const char* name, const char* opName, uint32_t options,
                        ...) {
    if (!graph_alive(graph)) return nullptr;
    std::vector<QEngWord> words;
    std::vector<std::pair<QFlowNode*, int>> sources;
    va_list args;
    va_start(args, options);
    bool read = true;
    try {
        for (;;) {
            const QEngWord w = va_arg(args, QEngWord);
            words.push_back(w);
            if (w == QENG_ARGV_END) break;
        }
        for (;;) {
            QFlowNode* src = va_arg(args, QFlowNode*);
            if (!src) break;
            const int port = va_arg(args, int);
            sources.emplace_back(src, port);
        }
    } catch (...) {
        read = false;
    }
    va_end(args);
    if (!read) return nullptr;
    QFParams params{};
    QFParams_Init(&params);
    QFlowNode* node = nullptr;
    if (QFParams_AppendArgsVa(&params, words.data()) == 0)
        QFlow_DAGAddQEngEx(graph, nullptr, name, opName, &params, options, 0, &node, 0);
    QFParams_Cleanup(&params);
    if (!node) return nullptr;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (QFlow_DAGAddLink(graph, sources[i].first, sources[i].second, node,
                             static_cast<int>(i), 1, 0) != 0)
            return nullptr;  // the node stays in the graph
    return node;
}

int QFExecute(QFlow* graph, char** text) {
    if (text) *text = nullptr;
    if (!graph_alive(graph)) return 1;
    uint32_t status = 0;
    if (QFlow_PipeRun(graph, QFLOW_RUN_SPLIT, nullptr, nullptr) != 0 ||
        QFlow_PipeWaitFor(graph, QFLOW_WAIT_FOREVER, &status) != 0) {
        if (text) QFlow_PipeGetErrorMsg(graph, text);
        return 1;
    }
    QFlow_PipeCleanup(graph);
    if (text) QFlow_PipeGetErrorMsg(graph, text);
    return (status & QFLOW_STATUS_COMPLETE) ? 0 : 1;
}

}  // extern "C"
