// The observer manager's send beside a plain loop, in one run: 10^6 notifications sent to
// 100 observers registered for one subject (exclusive sends, and shared ones), against a
// loop making the same 10^8 virtual delivery calls (ObserverRef::ProcessNotification, the
// call a send makes for each observer) itself. The two run alternately, 5 times each, and
// the medians are compared. Goal: a send <= 2 x the plain loop. A loop calling the observers
// themselves, past their references, is shown beside for scale. Every loop is checked to
// reach every observer every time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "observermanager.h"
#include "timing.h"

namespace {

using benchtiming::median;
using benchtiming::seconds;

constexpr int observers = 100;
constexpr long sends = 1000000;
constexpr int rounds = 5;
constexpr double goal = 2.0;

class Subject : public IObserverSubject {
public:
    explicit Subject(int key) : IObserverSubject(IOSET_EVENT, false), key_(key) {}
    bool IsEqual(const IObserverSubject& o) const override { return static_cast<const Subject&>(o).key_ == key_; }
    bool MatchesWildcard(const IObserverSubject&) const override { return false; }
    bool LessThan(const IObserverSubject& o) const override { return key_ < static_cast<const Subject&>(o).key_; }
    std::unique_ptr<IObserverSubject> Clone() const override { return std::make_unique<Subject>(*this); }
    void Dump(bool, uint64_t) const override {}

private:
    int key_;
};

class Note : public Notification {
public:
    explicit Note(long value) : subject_(1), value_(value) {}
    bool IsEqual(const INotification&) const override { return false; }
    bool LessThan(const INotification&) const override { return false; }
    std::unique_ptr<INotification> Clone() const override { return std::make_unique<Note>(*this); }
    const IObserverSubject& GetObserverSubject() const override { return subject_; }
    void SetObserverSubject(const IObserverSubject&) override {}
    bool IsRevokedBy(const Notification&) const override { return false; }
    long value() const { return value_; }

private:
    Subject subject_;
    long value_;
};

class Summer : public IObserver {
public:
    void ProcessNotification(const INotification& n, unsigned int) override {
        sum += static_cast<const Note&>(n).value();
        ++calls;
    }
    long sum = 0;
    long calls = 0;
};

bool all_reached(const std::vector<std::unique_ptr<Summer>>& all, long calls) {
    return std::all_of(all.begin(), all.end(), [&](const auto& s) { return s->calls == calls; });
}

void compare(benchmark::State& state, bool shared) {
    std::vector<std::unique_ptr<Summer>> all;
    std::vector<SharedPtr<ObserverRef>> refs;
    ObserverManager manager(u"Bench observers");
    const Subject subject(1);
    for (int i = 0; i < observers; ++i) {
        all.push_back(std::make_unique<Summer>());
        refs.push_back(all.back()->GetObserverRef(0));
        manager.RegisterObserver(refs.back(), subject);
    }
    std::vector<IObserver*> direct;
    for (auto& s : all) direct.push_back(s.get());
    for (auto _ : state) {
        std::vector<double> ours, peer, bare;
        bool ok = true;
        long expected = 0;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(seconds([&] {
                for (long i = 0; i < sends; ++i) manager.SendNotification(Note(i), subject, shared);
            }));
            expected += sends;
            ok = ok && all_reached(all, expected);
            peer.push_back(seconds([&] {
                for (long i = 0; i < sends; ++i) {
                    const Note n(i);
                    for (SharedPtr<ObserverRef>& ref : refs) ref->ProcessNotification(n, 0);
                }
            }));
            expected += sends;
            ok = ok && all_reached(all, expected);
            bare.push_back(seconds([&] {
                for (long i = 0; i < sends; ++i) {
                    const Note n(i);
                    for (IObserver* o : direct) o->ProcessNotification(n, 0);
                }
            }));
            expected += sends;
            ok = ok && all_reached(all, expected);
        }
        if (!ok) return state.SkipWithError("an observer missed a notification");
        const double o = median(ours), p = median(peer), b = median(bare);
        state.counters["send_ms"] = o * 1000.0;
        state.counters["plain_ms"] = p * 1000.0;
        state.counters["observers_only_ms"] = b * 1000.0;
        state.counters["ratio"] = o / p;
        state.counters["goal"] = goal;
        std::printf("observers (%s lock): send %.1f ms, plain loop %.1f ms (medians of %d alternated runs): "
                    "ratio %.2f, goal <= %.1f: %s; the observers called directly %.1f ms (ratio %.2f)\n",
                    shared ? "shared" : "exclusive", o * 1000.0, p * 1000.0, rounds, o / p, goal,
                    o / p <= goal ? "met" : "NOT met", b * 1000.0, o / b);
    }
    benchmark::DoNotOptimize(all.front()->sum);
}

void sends_exclusive(benchmark::State& state) { compare(state, false); }
void sends_shared(benchmark::State& state) { compare(state, true); }
BENCHMARK(sends_exclusive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(sends_shared)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
