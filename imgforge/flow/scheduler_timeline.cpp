// The run timeline of a debug build (flow/timeline.h): per-thread arrays of events, so
// that marking costs no lock, registered once per thread in a list that the dump reads.
#ifdef IMGF_FLOW_TIMELINE
#include "flow/timeline.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <time.h>
#include <vector>

namespace imgforge::flow::timeline {
namespace {

// Marks are taken on each thread's own track, and a dump merges the tracks into one list ordered
// by time. An event keeps the two string pointers and not the text, so what is passed to mark must
// stay valid until the last dump.
struct Event {
    std::int64_t ns;
    const char* what;
    const char* name;
};

constexpr std::size_t capacity = 1 << 16;

// Written by its own thread alone. Entries below count are complete, which lets a dump read them
// while the thread goes on marking.
struct Track {
    Event events[capacity];
    std::atomic<std::size_t> count{0};
    int index = 0;
};

std::mutex tracks_lock;
std::vector<Track*>& tracks() {
    static auto* t = new std::vector<Track*>;  // never freed: threads may mark at exit
    return *t;
}

// The lock is taken only at a thread's first mark. The track is not freed when the thread ends, so
// a later dump still has its events.
Track* own() {
    thread_local Track* t = nullptr;
    if (!t) {
        t = new Track;
        std::lock_guard<std::mutex> hold(tracks_lock);
        t->index = static_cast<int>(tracks().size());
        tracks().push_back(t);
    }
    return t;
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void mark(const char* what, const char* name) {
    Track* t = own();
    const std::size_t k = t->count.load(std::memory_order_relaxed);
    // A full track drops further events and keeps the earliest ones.
    if (k >= capacity) return;
    t->events[k] = Event{now_ns(), what, name};
    // Stored after the event is written; the release pairs with the acquire load in dump.
    t->count.store(k + 1, std::memory_order_release);
}

void clear() {
    std::lock_guard<std::mutex> hold(tracks_lock);
    for (Track* t : tracks()) t->count.store(0);
}

void dump(std::FILE* out) {
    struct Line {
        Event e;
        const Track* t;
    };
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> hold(tracks_lock);
        for (const Track* t : tracks()) {
            const std::size_t n = t->count.load(std::memory_order_acquire);
            for (std::size_t k = 0; k < n; ++k) lines.push_back({t->events[k], t});
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.e.ns < b.e.ns; });
    // Times count from the earliest event: one 1500 ns later prints as 1.5.
    const std::int64_t first = lines.empty() ? 0 : lines.front().e.ns;
    for (const Line& l : lines)
        std::fprintf(out, "%9.1f t%-2d %s %s\n", double(l.e.ns - first) / 1e3, l.t->index,
                     l.e.what, l.e.name ? l.e.name : "");
}

}  // namespace imgforge::flow::timeline
#endif
