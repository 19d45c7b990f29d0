// The observer manager's send beside a plain loop, in one run: 10^6 notifications sent to
// 100 observers registered for one subject (exclusive sends, and shared ones), against a
// loop making the same 10^8 virtual delivery calls (ObserverRef::ProcessNotification, the
// call a send makes for each observer) itself. The two run alternately, 5 times each, and
// the medians are compared. Goal: a send <= 2 x the plain loop. A loop calling the observers
// themselves, past their references, is shown beside for scale. Every loop is checked to
// reach every observer every time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "observermanager.h"
#include "rows.h"

namespace {

constexpr int observers = 100;
constexpr long sends = 1000000;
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

// 100 observers registered for one subject, their references and their own addresses.
struct Observers {
    Observers() : manager(u"Bench observers"), subject(1) {
        for (int i = 0; i < observers; ++i) {
            all.push_back(std::make_unique<Summer>());
            refs.push_back(all.back()->GetObserverRef(0));
            manager.RegisterObserver(refs.back(), subject);
            direct.push_back(all.back().get());
        }
    }
    bool all_reached(long calls) const {
        return std::all_of(all.begin(), all.end(), [&](const auto& s) { return s->calls == calls; });
    }
    std::vector<std::unique_ptr<Summer>> all;
    std::vector<SharedPtr<ObserverRef>> refs;
    ObserverManager manager;
    const Subject subject;
    std::vector<IObserver*> direct;
};

enum class Way { send, plain_loop, observers_only };

void deliver(benchmark::State& state, Way way, bool shared) {
    Observers o;
    long expected = 0;
    for (auto _ : state) {
        switch (way) {
        case Way::send:
            for (long i = 0; i < sends; ++i) o.manager.SendNotification(Note(i), o.subject, shared);
            break;
        case Way::plain_loop:
            for (long i = 0; i < sends; ++i) {
                const Note n(i);
                for (SharedPtr<ObserverRef>& ref : o.refs) ref->ProcessNotification(n, 0);
            }
            break;
        case Way::observers_only:
            for (long i = 0; i < sends; ++i) {
                const Note n(i);
                for (IObserver* each : o.direct) each->ProcessNotification(n, 0);
            }
            break;
        }
        expected += sends;
    }
    if (!o.all_reached(expected)) state.SkipWithError("an observer missed a notification");
    benchmark::DoNotOptimize(o.all.front()->sum);
}

BENCHMARK_CAPTURE(deliver, send_exclusive, Way::send, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(deliver, plain_loop_exclusive, Way::plain_loop, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(deliver, observers_only_exclusive, Way::observers_only, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(deliver, send_shared, Way::send, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(deliver, plain_loop_shared, Way::plain_loop, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(deliver, observers_only_shared, Way::observers_only, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHROWS(benchrows::at_most("deliver/send_exclusive", "deliver/plain_loop_exclusive", goal),
          benchrows::info("deliver/send_exclusive", "deliver/observers_only_exclusive"),
          benchrows::at_most("deliver/send_shared", "deliver/plain_loop_shared", goal),
          benchrows::info("deliver/send_shared", "deliver/observers_only_shared"));

}  // namespace

BENCHROWS_MAIN();
