// The platform layer: results of every synchronisation object (1 success, 2 timed out or
// busy, 0 failure), waits on several events, condition variables, threads and their exit
// codes, thread-local storage, byte swapping, byte-order names, dates and the counter.
//
// Nothing here measures speed. The only waits that can run out are short bounded ones
// whose outcome does not depend on how fast the machine is.
#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/platform/clock.h"
#include "qeng_platform.h"

namespace {

// Runs fn(arg) on an engine thread and returns its exit code.
template <class Fn>
unsigned on_other_thread(Fn fn) {
    struct Box { Fn* fn; };
    Box box{&fn};
    QEngThread t = nullptr;
    EXPECT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned { return (*static_cast<Box*>(p)->fn)(); }, &box), 1);
    unsigned code = 12345;
    EXPECT_EQ(QEngJoinThread(t, &code), 1);
    return code;
}

TEST(EnginePlatform, ByteOrderNames) {
    struct Case { const char* text; int code; };
    const Case cases[] = {{"type 1", 1}, {"BIG", 1}, {"Big", 1}, {"TYPE 1", 1},
                          {"type 2", 0}, {"Type 2", 0}, {"little", 0}, {"LITTLE", 0},
                          {"network", -1}, {"type 3", -1}, {"", -1}, {" big", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QEngStr2Endian(c.text), c.code);
    }
    EXPECT_EQ(QEngStr2Endian(nullptr), -1);
    EXPECT_STREQ(QEngEndian2Str(0), "type 2");
    EXPECT_STREQ(QEngEndian2Str(1), "type 1");
    EXPECT_STREQ(QEngEndian2Str(7), "unknown");
    EXPECT_STREQ(QEngEndian2Str(-1), "unknown");
}

TEST(EnginePlatform, ProcessorFacts) {
    EXPECT_GE(QEngIdentifyProcessorCount(), 1);
    uint32_t sig = 0, features = 0;
    EXPECT_EQ(QEngIdentifyArch(&sig, &features), 0);
    EXPECT_EQ(QEngIdentifyArch(nullptr, nullptr), 0);
#if defined(__x86_64__)
    EXPECT_NE(sig, 0u);
    EXPECT_NE(features & (1u << 26), 0u);  // every x86-64 processor has SSE2
#endif
}

TEST(EnginePlatform, CriticalSectionIsRecursiveAndExclusive) {
    QEngCriticalSection cs = nullptr;
    ASSERT_EQ(QEngInitCriticalSection(&cs), 1);
    EXPECT_EQ(QEngInitCriticalSection(nullptr), 0);
    EXPECT_EQ(QEngEnterCriticalSection(cs), 1);
    EXPECT_EQ(QEngEnterCriticalSection(cs), 1);
    EXPECT_EQ(QEngLeaveCriticalSection(cs), 1);
    EXPECT_EQ(QEngLeaveCriticalSection(cs), 1);

    struct Shared { QEngCriticalSection cs; long counter; };
    Shared shared{cs, 0};
    std::vector<QEngThread> threads(4);
    for (auto& t : threads)
        ASSERT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned {
            auto* s = static_cast<Shared*>(p);
            for (int i = 0; i < 20000; ++i) {
                QEngEnterCriticalSection(s->cs);
                s->counter = s->counter + 1;  // a lost update shows a broken lock
                QEngLeaveCriticalSection(s->cs);
            }
            return 0;
        }, &shared), 1);
    for (auto& t : threads) EXPECT_EQ(QEngJoinThread(t, nullptr), 1);
    EXPECT_EQ(shared.counter, 80000);
    EXPECT_EQ(QEngFreeCriticalSection(cs), 1);
    EXPECT_EQ(QEngFreeCriticalSection(nullptr), 1);
    EXPECT_EQ(QEngEnterCriticalSection(nullptr), 1);

    imgforge::memory_testing::fail_allocation(1);
    QEngCriticalSection none = nullptr;
    EXPECT_EQ(QEngInitCriticalSection(&none), 0);
    EXPECT_EQ(none, nullptr);
}

// Holders that yield inside the section make the others wait past their spin and sleep;
// a recursive holder keeps the section until its last leave, and a thread that does not
// hold it cannot leave it for the holder.
TEST(EnginePlatform, CriticalSectionSleepersAndStrayLeaves) {
    QEngCriticalSection cs = nullptr;
    ASSERT_EQ(QEngInitCriticalSection(&cs), 1);
    struct Shared { QEngCriticalSection cs; long counter; std::atomic<int> inside; std::atomic<bool> overlap; };
    Shared shared{cs, 0, {0}, {false}};
    std::vector<QEngThread> threads(6);
    for (auto& t : threads)
        ASSERT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned {
            auto* s = static_cast<Shared*>(p);
            for (int i = 0; i < 300; ++i) {
                QEngEnterCriticalSection(s->cs);
                QEngEnterCriticalSection(s->cs);
                if (s->inside.fetch_add(1) != 0) s->overlap = true;
                const long seen = s->counter;
                QEngLeaveCriticalSection(s->cs);  // still held once
                sched_yield();
                s->counter = seen + 1;
                s->inside.fetch_sub(1);
                QEngLeaveCriticalSection(s->cs);
            }
            return 0;
        }, &shared), 1);
    for (auto& t : threads) EXPECT_EQ(QEngJoinThread(t, nullptr), 1);
    EXPECT_EQ(shared.counter, 1800);
    EXPECT_FALSE(shared.overlap.load());

    struct Stray { QEngCriticalSection cs; std::atomic<bool> entered; };
    Stray stray{cs, {false}};
    ASSERT_EQ(QEngEnterCriticalSection(cs), 1);
    EXPECT_EQ(on_other_thread([cs] { return unsigned(QEngLeaveCriticalSection(cs)); }), 1u);
    QEngThread waiter = nullptr;
    ASSERT_EQ(QEngCreateThread(&waiter, [](void* p) -> unsigned {
        auto* s = static_cast<Stray*>(p);
        QEngEnterCriticalSection(s->cs);
        s->entered = true;
        QEngLeaveCriticalSection(s->cs);
        return 0;
    }, &stray), 1);
    for (int i = 0; i < 50; ++i) sched_yield();
    EXPECT_FALSE(stray.entered.load());  // the stray leave released nothing
    EXPECT_EQ(QEngLeaveCriticalSection(cs), 1);
    EXPECT_EQ(QEngJoinThread(waiter, nullptr), 1);
    EXPECT_TRUE(stray.entered.load());
    EXPECT_EQ(QEngFreeCriticalSection(cs), 1);
}

TEST(EnginePlatform, MutexResults) {
    QEngMutex m = nullptr;
    ASSERT_EQ(QEngInitMutex(&m), 1);
    EXPECT_EQ(QEngInitMutex(nullptr), 0);
    EXPECT_EQ(QEngLockMutex(m), 1);
    EXPECT_EQ(QEngTryLockMutex(m), 1);  // recursive for its owner
    EXPECT_EQ(on_other_thread([m] { return unsigned(QEngTryLockMutex(m)); }), 2u);
    EXPECT_EQ(on_other_thread([m] { return unsigned(QEngUnlockMutex(m)); }), 0u);  // not the owner
    EXPECT_EQ(QEngUnlockMutex(m), 1);
    EXPECT_EQ(on_other_thread([m] { return unsigned(QEngTryLockMutex(m)); }), 2u);  // still held once
    EXPECT_EQ(QEngUnlockMutex(m), 1);
    EXPECT_EQ(QEngUnlockMutex(m), 0);
    EXPECT_EQ(on_other_thread([m] {
                  const int r = QEngTryLockMutex(m);
                  QEngUnlockMutex(m);
                  return unsigned(r);
              }), 1u);

    QEngSemaphore s = nullptr;
    ASSERT_EQ(QEngInitSemaphore(&s, 1), 1);
    EXPECT_EQ(QEngLockMutex(s), 0);    // a holder of another kind
    EXPECT_EQ(QEngFreeMutex(s), 0);
    EXPECT_EQ(QEngFreeSemaphore(s), 1);
    EXPECT_EQ(QEngFreeMutex(m), 1);
    EXPECT_EQ(QEngFreeMutex(nullptr), 1);
    EXPECT_EQ(QEngLockMutex(nullptr), 1);
    EXPECT_EQ(QEngTryLockMutex(nullptr), 1);
}

TEST(EnginePlatform, SemaphoreResults) {
    QEngSemaphore s = nullptr;
    EXPECT_EQ(QEngInitSemaphore(&s, -1), 0);
    EXPECT_EQ(QEngInitSemaphore(&s, 65536), 0);
    ASSERT_EQ(QEngInitSemaphore(&s, 0), 1);
    EXPECT_EQ(QEngTimedWaitSemaphore(s, 0), 2);
    EXPECT_EQ(QEngTimedWaitSemaphore(s, 20), 2);
    EXPECT_EQ(QEngTryWaitSemaphore(s), 2);
    EXPECT_EQ(QEngPostSemaphore(s), 1);
    EXPECT_EQ(QEngPostSemaphore(s), 1);
    EXPECT_EQ(QEngTryWaitSemaphore(s), 1);
    EXPECT_EQ(QEngWaitSemaphore(s), 1);
    EXPECT_EQ(QEngTryWaitSemaphore(s), 2);
    // A waiter on another thread is released by a post from this one.
    QEngThread t = nullptr;
    ASSERT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned {
        return unsigned(QEngWaitSemaphore(static_cast<QEngSemaphore>(p)));
    }, s), 1);
    EXPECT_EQ(QEngPostSemaphore(s), 1);
    unsigned code = 0;
    EXPECT_EQ(QEngJoinThread(t, &code), 1);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(QEngFreeSemaphore(s), 1);

    ASSERT_EQ(QEngInitSemaphore(&s, 65535), 1);
    EXPECT_EQ(QEngPostSemaphore(s), 0);  // at the maximum
    EXPECT_EQ(QEngFreeSemaphore(s), 1);
    EXPECT_EQ(QEngTimedWaitSemaphore(nullptr, 0), 1);
    EXPECT_EQ(QEngPostSemaphore(nullptr), 1);
}

TEST(EnginePlatform, EventResets) {
    QEngEvent manual = nullptr, automatic = nullptr;
    ASSERT_EQ(QEngInitEvent(&manual, 1, 0), 1);
    ASSERT_EQ(QEngInitEvent(&automatic, 0, 1), 1);
    EXPECT_EQ(QEngWaitSingleEvent(manual, 0), 2);
    EXPECT_EQ(QEngSetEvent(manual), 1);
    EXPECT_EQ(QEngWaitSingleEvent(manual, 0), 1);
    EXPECT_EQ(QEngWaitSingleEvent(manual, -1), 1);  // stays signalled
    EXPECT_EQ(QEngResetEvent(manual), 1);
    EXPECT_EQ(QEngWaitSingleEvent(manual, 10), 2);

    EXPECT_EQ(QEngWaitSingleEvent(automatic, 0), 1);  // initially signalled
    EXPECT_EQ(QEngWaitSingleEvent(automatic, 0), 2);  // the wait reset it
    // A pulse with nobody waiting releases nobody and leaves the event reset.
    EXPECT_EQ(QEngSetEvent(manual), 1);
    EXPECT_EQ(QEngPulseEvent(manual), 1);
    EXPECT_EQ(QEngPulseEvent(automatic), 1);
    EXPECT_EQ(QEngWaitSingleEvent(manual, 0), 2);
    EXPECT_EQ(QEngWaitSingleEvent(automatic, 0), 2);

    // A waiter on another thread wakes when the event is set.
    QEngThread t = nullptr;
    ASSERT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned {
        return unsigned(QEngWaitSingleEvent(static_cast<QEngEvent>(p), -1));
    }, automatic), 1);
    EXPECT_EQ(QEngSetEvent(automatic), 1);
    unsigned code = 0;
    EXPECT_EQ(QEngJoinThread(t, &code), 1);
    EXPECT_EQ(code, 1u);

    EXPECT_EQ(QEngFreeEvent(manual), 1);
    EXPECT_EQ(QEngFreeEvent(automatic), 1);
    EXPECT_EQ(QEngWaitSingleEvent(nullptr, 0), 1);
    EXPECT_EQ(QEngSetEvent(nullptr), 1);
}

TEST(EnginePlatform, WaitOnSeveralEvents) {
    QEngEvent e[3] = {};
    for (auto& ev : e) ASSERT_EQ(QEngInitEvent(&ev, 0, 0), 1);
    int index = -1;
    EXPECT_EQ(QEngWaitMultipleEvent(e, 3, 0, 0, &index), 2);
    EXPECT_EQ(index, 0);

    QEngSetEvent(e[1]);
    EXPECT_EQ(QEngWaitMultipleEvent(e, 3, 0, 100, &index), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(QEngWaitSingleEvent(e[1], 0), 2);  // the auto-reset event was taken

    QEngSetEvent(e[2]);
    QEngSetEvent(e[0]);
    EXPECT_EQ(QEngWaitMultipleEvent(e, 3, 0, 0, &index), 1);
    EXPECT_EQ(index, 0);  // the lowest of those signalled
    EXPECT_EQ(QEngWaitMultipleEvent(e, 3, 0, 0, &index), 1);
    EXPECT_EQ(index, 2);

    // Waiting for all takes none while one is missing, then all together.
    QEngSetEvent(e[0]);
    QEngSetEvent(e[2]);
    EXPECT_EQ(QEngWaitMultipleEvent(e, 3, 1, 10, &index), 2);
    EXPECT_EQ(QEngWaitSingleEvent(e[0], 0), 1);  // still signalled: not taken by the failed wait
    QEngSetEvent(e[0]);
    QEngThread t = nullptr;
    ASSERT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned {
        return unsigned(QEngWaitMultipleEvent(static_cast<QEngEvent*>(p), 3, 1, -1, nullptr));
    }, e), 1);
    QEngSetEvent(e[1]);
    unsigned code = 0;
    EXPECT_EQ(QEngJoinThread(t, &code), 1);
    EXPECT_EQ(code, 1u);
    for (auto& ev : e) EXPECT_EQ(QEngWaitSingleEvent(ev, 0), 2);

    EXPECT_EQ(QEngWaitMultipleEvent(nullptr, 3, 0, 0, &index), 1);
    EXPECT_EQ(QEngWaitMultipleEvent(e, 0, 0, 0, &index), 0);
    EXPECT_EQ(QEngWaitMultipleEvent(e, 65, 0, 0, &index), 0);
    QEngEvent with_null[2] = {e[0], nullptr};
    EXPECT_EQ(QEngWaitMultipleEvent(with_null, 2, 0, 0, &index), 0);
    for (auto& ev : e) EXPECT_EQ(QEngFreeEvent(ev), 1);
}

struct Queue {
    QEngMutex mutex;
    QEngConditional cv;
    int items;
    int woken;
};

TEST(EnginePlatform, ConditionalTimedWaitKeepsTheMutex) {
    Queue q{};
    ASSERT_EQ(QEngInitMutex(&q.mutex), 1);
    ASSERT_EQ(QEngInitConditional(&q.cv), 1);
    EXPECT_EQ(QEngInitConditional(nullptr), 0);
    QEngLockMutex(q.mutex);
    EXPECT_EQ(QEngTimedWaitConditional(q.cv, q.mutex, 20), 2);
    EXPECT_EQ(on_other_thread([&q] { return unsigned(QEngTryLockMutex(q.mutex)); }), 2u);
    QEngUnlockMutex(q.mutex);
    EXPECT_EQ(QEngWaitConditional(q.cv, q.mutex), 0);  // the caller does not own the mutex
    EXPECT_EQ(QEngWaitConditional(nullptr, q.mutex), 1);
    EXPECT_EQ(QEngSignalConditional(q.cv), 1);  // nobody waits: nothing is kept for later
    QEngLockMutex(q.mutex);
    EXPECT_EQ(QEngTimedWaitConditional(q.cv, q.mutex, 0), 2);
    QEngUnlockMutex(q.mutex);
    EXPECT_EQ(QEngFreeConditional(q.cv), 1);
    EXPECT_EQ(QEngFreeConditional(nullptr), 1);
    EXPECT_EQ(QEngFreeMutex(q.mutex), 1);

    for (long n = 1; n <= 4; ++n) {  // every allocation of the variable failing in turn
        imgforge::memory_testing::fail_allocation(n);
        QEngConditional cv = nullptr;
        EXPECT_EQ(QEngInitConditional(&cv), 0);
        EXPECT_EQ(cv, nullptr);
    }
    imgforge::memory_testing::fail_allocation(0);
}

unsigned consumer(void* p) {
    auto* q = static_cast<Queue*>(p);
    QEngLockMutex(q->mutex);
    while (q->items == 0) QEngWaitConditional(q->cv, q->mutex);
    --q->items;
    ++q->woken;
    QEngUnlockMutex(q->mutex);
    return 0;
}

TEST(EnginePlatform, ConditionalSignalAndBroadcast) {
    Queue q{};
    ASSERT_EQ(QEngInitMutex(&q.mutex), 1);
    ASSERT_EQ(QEngInitConditional(&q.cv), 1);

    // Signals, one item at a time: no wake-up may be lost between unlock and wait.
    constexpr int rounds = 200;
    QEngThread t = nullptr;
    ASSERT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned {
        for (int i = 0; i < rounds; ++i) consumer(p);
        return 0;
    }, &q), 1);
    for (int i = 0; i < rounds; ++i) {
        QEngLockMutex(q.mutex);
        ++q.items;
        QEngUnlockMutex(q.mutex);
        EXPECT_EQ(QEngSignalConditional(q.cv), 1);
    }
    EXPECT_EQ(QEngJoinThread(t, nullptr), 1);
    EXPECT_EQ(q.woken, rounds);

    // Broadcast releases every waiter.
    q.woken = 0;
    std::vector<QEngThread> threads(5);
    for (auto& th : threads) ASSERT_EQ(QEngCreateThread(&th, consumer, &q), 1);
    QEngLockMutex(q.mutex);
    q.items = 5;
    QEngUnlockMutex(q.mutex);
    // A consumer either waits already (and is counted) or finds an item: every counted
    // waiter wakes, so the broadcast sees them all woken.
    EXPECT_EQ(QEngBroadcastConditional(q.cv), 1);
    for (auto& th : threads) EXPECT_EQ(QEngJoinThread(th, nullptr), 1);
    EXPECT_EQ(q.woken, 5);
    EXPECT_EQ(QEngBroadcastConditional(q.cv), 1);  // no waiters
    EXPECT_EQ(QEngFreeConditional(q.cv), 1);
    EXPECT_EQ(QEngFreeMutex(q.mutex), 1);
}

TEST(EnginePlatform, ThreadsAndExitCodes) {
    QEngThread t = nullptr;
    ASSERT_EQ(QEngCreateThread(&t, [](void*) -> unsigned { return 42; }, nullptr), 1);
    unsigned code = 0;
    EXPECT_EQ(QEngJoinThread(t, &code), 1);  // whether it has ended already or not
    EXPECT_EQ(code, 42u);

    ASSERT_EQ(QEngCreateThread(&t, [](void* p) -> unsigned {
        *static_cast<uint32_t*>(p) = QEngGetCurrentThreadId();
        QEngExitThread(0xFFFFFFF0u);
        return 1;
    }, &code), 1);
    unsigned exit_code = 0;
    EXPECT_EQ(QEngJoinThread(t, &exit_code), 1);
    EXPECT_EQ(exit_code, 0xFFFFFFF0u);
    EXPECT_NE(code, QEngGetCurrentThreadId());

    QEngExitThread(5);  // not an engine thread: returns
    EXPECT_EQ(QEngJoinThread(QEngGetCurrentThread(), &code), 0);
    EXPECT_EQ(QEngJoinThread(nullptr, &code), 0);
    EXPECT_EQ(QEngCreateThread(&t, nullptr, nullptr), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(QEngCreateThread(nullptr, [](void*) -> unsigned { return 0; }, nullptr), 0);
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QEngCreateThread(&t, [](void*) -> unsigned { return 0; }, nullptr), 0);
    EXPECT_EQ(t, nullptr);
}

TEST(EnginePlatform, ThreadLocalValues) {
    uint32_t index = 0;
    ASSERT_EQ(QEngTLSAlloc(&index), 1);
    EXPECT_EQ(QEngTLSAlloc(nullptr), 0);
    EXPECT_EQ(QEngTLSGetValue(index), nullptr);
    int mine = 0;
    EXPECT_EQ(QEngTLSSetValue(index, &mine), 1);
    EXPECT_EQ(on_other_thread([index] {
                  int theirs = 0;
                  const bool unset = QEngTLSGetValue(index) == nullptr;
                  QEngTLSSetValue(index, &theirs);
                  return unsigned(unset && QEngTLSGetValue(index) == &theirs);
              }), 1u);
    EXPECT_EQ(QEngTLSGetValue(index), &mine);
    EXPECT_EQ(QEngTLSFree(index), 1);
    EXPECT_EQ(QEngTLSFree(index), 0);
}

TEST(EnginePlatform, ByteSwapping) {
    uint16_t s = 0x1234;
    QEngSwabShort(&s);
    EXPECT_EQ(s, 0x3412);
    uint16_t shorts[3] = {0x0102, 0xA0B0, 0x00FF};
    QEngSwabShortArray(shorts, 3);
    EXPECT_EQ(shorts[0], 0x0201);
    EXPECT_EQ(shorts[1], 0xB0A0);
    EXPECT_EQ(shorts[2], 0xFF00);
    uint32_t longs[2] = {0x01020304, 0xA1B2C3D4};
    QEngSwabLongArray(longs, 2);
    EXPECT_EQ(longs[0], 0x04030201u);
    EXPECT_EQ(longs[1], 0xD4C3B2A1u);
    double d[2] = {1.0, -2.5};
    const unsigned char one_be[8] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    QEngSwabDoubleArray(d, 2);
    EXPECT_EQ(std::memcmp(&d[0], one_be, 8), 0);  // 1.0 as a big-endian double
    QEngSwabDouble(&d[1]);
    QEngSwabDouble(&d[1]);
    QEngSwabDoubleArray(d + 1, 1);
    EXPECT_EQ(d[1], -2.5);
    QEngSwabShortArray(nullptr, 5);
}

TEST(EnginePlatform, DatesAndCounters) {
    QEngDate date{};
    const time_t before = time(nullptr);
    ASSERT_EQ(QEngGetCurrentDate(&date, 1), &date);
    const time_t after = time(nullptr);
    struct tm expected {};
    gmtime_r(&after, &expected);
    if (before == after) {
        EXPECT_EQ(date.seconds, expected.tm_sec);
        EXPECT_EQ(date.minutes, expected.tm_min);
    }
    EXPECT_EQ(date.month, expected.tm_mon + 1);  // 1-based, unlike struct tm
    EXPECT_EQ(date.year, expected.tm_year + 1900);
    EXPECT_EQ(date.yearDay, expected.tm_yday);  // 0 on 1 January
    EXPECT_EQ(date.weekDay, expected.tm_wday);
    EXPECT_EQ(QEngGetCurrentDate(nullptr, 0), nullptr);

    int64_t frequency = 0, c1 = 0, c2 = 0;
    EXPECT_NE(QEngGetPerfFrequency(&frequency), 0);
    EXPECT_GT(frequency, 0);
    EXPECT_NE(QEngGetPerfCounter(&c1), 0);
    EXPECT_NE(QEngGetPerfCounter(&c2), 0);
    EXPECT_GE(c2, c1);
    EXPECT_EQ(QEngGetPerfCounter(nullptr), 0);
    EXPECT_EQ(QEngGetPerfFrequency(nullptr), 0);
    // The tick is the wall clock in milliseconds, cut to 32 bits.
    const uint32_t tick = QEngGetClockTick();
    const uint32_t from_time = static_cast<uint32_t>(uint64_t(time(nullptr)) * 1000u);
    EXPECT_LT(uint32_t(from_time - tick + 2000u), 4000u);
}

int64_t monotonic_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whatever the counter counts, counts over an interval divided by the stated rate give the
// interval's length; the rate stays the same once told (the trace file's head gives it).
TEST(EnginePlatform, CounterRateAgreesWithMonotonicClock) {
    int64_t frequency = 0, again = 0;
    ASSERT_NE(QEngGetPerfFrequency(&frequency), 0);
    // Each counter read between two clock reads: a preemption widens the bounds instead of
    // skewing the comparison.
    struct Bracketed { int64_t before_ns, counts, after_ns; };
    auto read = [] {
        Bracketed b{monotonic_ns(), 0, 0};
        EXPECT_NE(QEngGetPerfCounter(&b.counts), 0);
        b.after_ns = monotonic_ns();
        return b;
    };
    const Bracketed from = read();
    const struct timespec nap {0, 30000000};
    nanosleep(&nap, nullptr);
    const Bracketed to = read();
    const double counted_ns = double(to.counts - from.counts) * 1e9 / double(frequency);
    EXPECT_GE(counted_ns, 0.97 * double(to.before_ns - from.after_ns));
    EXPECT_LE(counted_ns, 1.03 * double(to.after_ns - from.before_ns));
    ASSERT_NE(QEngGetPerfFrequency(&again), 0);
    EXPECT_EQ(again, frequency);
}

// The engine's unordered read is the exported counter's clock: each read lies between the
// exported reads around it (give or take 10 microseconds, the unordered one may run a little
// ahead of the wait), counts a nap as they do, and never goes back on one thread.
TEST(EnginePlatform, UnorderedCounterIsTheSameClock) {
    int64_t frequency = 0;
    ASSERT_NE(QEngGetPerfFrequency(&frequency), 0);
    const int64_t slack = std::max<int64_t>(1, frequency / 100000);
    struct Bracketed { int64_t before, counts, after; };
    auto read = [] {
        Bracketed b{};
        QEngGetPerfCounter(&b.before);
        b.counts = imgforge::perf_counter_unordered();
        QEngGetPerfCounter(&b.after);
        return b;
    };
    const Bracketed from = read();
    const struct timespec nap {0, 30000000};
    nanosleep(&nap, nullptr);
    const Bracketed to = read();
    for (const Bracketed& b : {from, to}) {
        EXPECT_GE(b.counts, b.before - slack);
        EXPECT_LE(b.counts, b.after + slack);
    }
    EXPECT_GE(to.counts - from.counts, to.before - from.after - 2 * slack);
    EXPECT_LE(to.counts - from.counts, to.after - from.before + 2 * slack);
    int backwards = 0;
    int64_t last = imgforge::perf_counter_unordered();
    for (int i = 0; i < 100000; ++i) {
        const int64_t c = imgforge::perf_counter_unordered();
        if (c < last) ++backwards;
        last = c;
    }
    EXPECT_EQ(backwards, 0);
}

// Two threads take turns through an atomic: each count read after seeing the other's is
// not smaller.
struct CounterRelay {
    std::atomic<int> turn{0};
    std::atomic<int64_t> last{0};
    std::atomic<int> backwards{0};
};

void take_turns(CounterRelay& r, int me) {
    for (int round = 0; round < 2000; ++round) {
        while (r.turn.load(std::memory_order_acquire) != me) sched_yield();
        int64_t c = 0;
        QEngGetPerfCounter(&c);
        if (c < r.last.load(std::memory_order_relaxed)) r.backwards.fetch_add(1);
        r.last.store(c, std::memory_order_relaxed);
        r.turn.store(1 - me, std::memory_order_release);
    }
}

TEST(EnginePlatform, CounterKeepsOrderAcrossThreads) {
    CounterRelay relay;
    QEngThread other = nullptr;
    ASSERT_EQ(QEngCreateThread(&other, [](void* p) -> unsigned {
        take_turns(*static_cast<CounterRelay*>(p), 1);
        return 0;
    }, &relay), 1);
    take_turns(relay, 0);
    EXPECT_EQ(QEngJoinThread(other, nullptr), 1);
    EXPECT_EQ(relay.backwards.load(), 0);
}

}  // namespace
