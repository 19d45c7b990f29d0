// The parked threads that runs borrow for their scheduler, worker and event threads. A
// thread that has run its job waits for the next one; at most max_parked wait at a time,
// and one returned beyond that ends. The set lives until the process ends (never freed,
// so that no thread outlives what it waits on during exit).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "flow/scheduler.h"

namespace imgforge::flow {

struct RunThread::Slot {
    std::mutex mutex;
    std::condition_variable condition;
    std::function<void()> job;
    bool has_job = false;
    bool done = false;
    bool quit = false;
};

namespace {

constexpr std::size_t max_parked = 64;

struct Parked {
    std::mutex mutex;
    std::vector<RunThread::Slot*> slots;
};

Parked& parked_set() {
    static Parked* p = new Parked;  // never freed: parked threads may wait on it at exit
    return *p;
}

void slot_main(RunThread::Slot* slot) {
    std::unique_lock<std::mutex> lk(slot->mutex);
    for (;;) {
        slot->condition.wait(lk, [&] { return slot->has_job || slot->quit; });
        if (!slot->has_job) break;
        std::function<void()> job = std::move(slot->job);
        slot->job = nullptr;
        lk.unlock();
        job();
        job = nullptr;  // what it holds goes before the joiner hears of the end
        lk.lock();
        slot->has_job = false;
        slot->done = true;
        slot->condition.notify_all();
    }
    lk.unlock();
    delete slot;
}

}  // namespace

std::size_t RunThread::parked() {
    std::lock_guard<std::mutex> hold(parked_set().mutex);
    return parked_set().slots.size();
}

void RunThread::start(std::function<void()> job) {
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> hold(parked_set().mutex);
        if (!parked_set().slots.empty()) {
            slot = parked_set().slots.back();
            parked_set().slots.pop_back();
        }
    }
    if (!slot) {
        std::unique_ptr<Slot> fresh;
        try {
            fresh = std::make_unique<Slot>();
        } catch (const std::bad_alloc&) {
            throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
        }
        std::thread t(slot_main, fresh.get());  // throws when no thread can be made
        t.detach();
        slot = fresh.release();  // the thread frees it when it quits
    }
    {
        std::lock_guard<std::mutex> hold(slot->mutex);
        slot->job = std::move(job);
        slot->has_job = true;
        slot->done = false;
    }
    slot->condition.notify_all();
    slot_ = slot;
}

void RunThread::join() {
    Slot* slot = slot_;
    if (!slot) return;
    slot_ = nullptr;
    bool keep = false;
    {
        std::unique_lock<std::mutex> lk(slot->mutex);
        slot->condition.wait(lk, [&] { return slot->done; });
        slot->done = false;
        std::lock_guard<std::mutex> hold(parked_set().mutex);
        keep = parked_set().slots.size() < max_parked;
        if (keep) {
            try {
                parked_set().slots.push_back(slot);
            } catch (const std::bad_alloc&) {
                keep = false;
            }
        }
        if (!keep) {
            // Told under the lock: once it is released the thread may free the slot.
            slot->quit = true;
            slot->condition.notify_all();
        }
    }
}

}  // namespace imgforge::flow
