// Critical sections, mutexes, semaphores, events and condition variables of the platform
// layer. Exports the QEng*CriticalSection, *Mutex, *Semaphore, *Event and *Conditional
// families.
//
// Critical sections are the engine's fast lock: recursive, one atomic word taken by
// compare-and-swap, and a futex to sleep on only when another thread holds it. Mutexes,
// semaphores and events are kept as plain state under one process-wide lock with one
// condition variable (the "kernel" below). That makes the two compound steps of the
// condition variable exact: releasing the mutex and starting to wait on the wake
// semaphore, and setting the all-woken event and starting to wait for the mutex, are each
// one step under the kernel lock, so no wake-up can fall between them. It also makes a
// wait for all of several events take them together. Every change of state wakes all
// kernel waiters, which re-check their own condition; those objects are not the fast
// path.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/memory.h"
#include "qeng_messages.h"
#include "qeng_platform.h"

namespace imgforge {
// The kind tag of a holder; a freed holder has none, so a stale use fails its check.
enum class SyncKind : std::uint32_t { none = 0, mutex = 0x4D555458, semaphore = 0x53454D41, event = 0x45564E54 };
}  // namespace imgforge

struct QEngCriticalSectionRec {
    std::atomic<std::uint32_t> word;    // 0 free, 1 held, 2 held with threads asleep on it
    std::atomic<std::uintptr_t> owner;  // 0 when free; only the holder stores its own id
    unsigned long depth;                // entries of the holder, read and written by it alone
};

// One record for all three kinds; guarded by the kernel lock.
struct QEngSyncHolder {
    imgforge::SyncKind kind;
    int waiters;            // threads inside a wait on this object
    // mutex
    bool owned;
    pthread_t owner;
    unsigned long recursion;
    // semaphore
    long count;
    // event
    bool manual_reset;
    bool signalled;
    bool pulse_pending;     // auto-reset: one waiter present at the pulse may still take it
    std::uint64_t pulse_generation;  // manual-reset: waiters present at a pulse see it change
};

struct QEngConditionalRec {
    int waiters;
    int broadcast;
    QEngCriticalSection lock;
    QEngSemaphore wake;
    QEngEvent all_woken;
};

namespace imgforge {
namespace {

constexpr long max_semaphore_count = 65535;
constexpr int max_wait_objects = 64;
constexpr int broadcast_wait_ms = 1000;

struct Kernel {
    std::mutex lock;
    std::condition_variable changed;
};

Kernel& kernel() {
    static Kernel k;
    return k;
}

using KernelLock = std::unique_lock<std::mutex>;

bool is_kind(const QEngSyncHolder* h, SyncKind kind) { return h->kind == kind; }

// Waits on the kernel until ready() holds; milliseconds < 0 waits without limit. True when
// ready() holds on return.
template <class Ready>
bool kernel_wait(KernelLock& held, int milliseconds, Ready ready) {
    if (milliseconds < 0) {
        kernel().changed.wait(held, ready);
        return true;
    }
    return kernel().changed.wait_for(held, std::chrono::milliseconds(milliseconds), ready);
}

void notify() { kernel().changed.notify_all(); }

// ---- mutex state, kernel lock held ----

bool mutex_available(const QEngSyncHolder* m) {
    return !m->owned || pthread_equal(m->owner, pthread_self());
}

void mutex_take(QEngSyncHolder* m) {
    if (m->owned) {
        ++m->recursion;
    } else {
        m->owned = true;
        m->owner = pthread_self();
        m->recursion = 1;
    }
}

bool mutex_release(QEngSyncHolder* m) {
    if (!m->owned || !pthread_equal(m->owner, pthread_self())) return false;
    if (--m->recursion == 0) {
        m->owned = false;
        // Only a thread waiting for this mutex cares; waking every kernel waiter on each
        // release made a graph's node locks wake its waiting caller at every step.
        if (m->waiters > 0) notify();
    }
    return true;
}

int mutex_lock(KernelLock& held, QEngSyncHolder* m) {
    ++m->waiters;
    kernel_wait(held, -1, [m] { return mutex_available(m); });
    --m->waiters;
    mutex_take(m);
    return 1;
}

// ---- semaphore state, kernel lock held ----

int semaphore_wait(KernelLock& held, QEngSyncHolder* s, int milliseconds) {
    ++s->waiters;
    const bool got = kernel_wait(held, milliseconds, [s] { return s->count > 0; });
    --s->waiters;
    if (!got) return 2;
    --s->count;
    return 1;
}

// ---- event state, kernel lock held ----

bool event_ready(const QEngSyncHolder* e, std::uint64_t generation_at_start) {
    if (e->signalled) return true;
    return e->manual_reset ? e->pulse_generation != generation_at_start : e->pulse_pending;
}

void event_take(QEngSyncHolder* e) {
    if (e->manual_reset) return;
    if (e->signalled)
        e->signalled = false;
    else
        e->pulse_pending = false;
}

void event_leave_wait(QEngSyncHolder* e) {
    // A pulse releases only the threads that wait at that moment.
    if (--e->waiters == 0) e->pulse_pending = false;
}

void event_set(QEngSyncHolder* e) {
    e->signalled = true;
    notify();
}

int init_holder(QEngSyncHolder** out, SyncKind kind) {
    if (out == nullptr) return 0;
    *out = nullptr;
    auto h = engine_calloc<QEngSyncHolder>();
    if (!h) return 0;
    h->kind = kind;
    *out = h.release();
    return 1;
}

int free_holder(QEngSyncHolder* h, SyncKind kind) {
    if (h == nullptr) return 1;
    {
        KernelLock held(kernel().lock);
        if (!is_kind(h, kind) || h->waiters != 0) return 0;
        h->kind = SyncKind::none;  // a stale use of the freed holder fails its kind check
    }
    qeng_internal_free(h);
    return 1;
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

// ---- critical sections ----

IMGFORGE_API int QEngInitCriticalSection(QEngCriticalSection* section) {
    if (section == nullptr) return 0;
    *section = nullptr;
    auto cs = engine_calloc<QEngCriticalSectionRec>();
    if (!cs) return 0;
    ::new (static_cast<void*>(cs.get())) QEngCriticalSectionRec{};
    *section = cs.release();
    return 1;
}

IMGFORGE_API int QEngFreeCriticalSection(QEngCriticalSection section) {
    if (section == nullptr) return 1;
    qeng_internal_free(section);
    return 1;
}

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// The holder's id: the thread pointer, which no two live threads share, read from its
// register where the compiler can (every hold and release asks for it twice, and
// pthread_self is a call into the C library).
#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define IMGF_THREAD_POINTER 1
#endif
#endif
std::uintptr_t section_self() {
#ifdef IMGF_THREAD_POINTER
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
}

// The word is taken: the section is self's, entered once.
int held_by(QEngCriticalSectionRec* cs, std::uintptr_t self) {
    cs->owner.store(self, std::memory_order_relaxed);
    cs->depth = 1;
    return 1;
}

// Another thread holds the section: spin briefly (holds are short), then sleep until the
// word is 0. Marking it 2 before each sleep tells the holder to wake one sleeper. Kept out
// of line and reached by a jump, so the uncontended entry calls nothing and keeps no frame.
[[gnu::noinline]] int take_contended(QEngCriticalSectionRec* cs, std::uintptr_t self) {
    for (int spin = 0; spin < 100; ++spin) {
        std::uint32_t free = 0;
        if (cs->word.load(std::memory_order_relaxed) == 0 &&
            cs->word.compare_exchange_weak(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return held_by(cs, self);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    while (cs->word.exchange(2, std::memory_order_acquire) != 0) futex(cs->word, FUTEX_WAIT_PRIVATE, 2);
    return held_by(cs, self);
}

}  // namespace

IMGFORGE_API int QEngEnterCriticalSection(QEngCriticalSection section) {
    if (section == nullptr) return 1;
    const std::uintptr_t self = section_self();
    // Only this thread ever stores its own id, so it reads it back only while it holds.
    if (section->owner.load(std::memory_order_relaxed) == self) {
        ++section->depth;
        return 1;
    }
    std::uint32_t free = 0;
    if (!section->word.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return take_contended(section, self);
    return held_by(section, self);
}

IMGFORGE_API int QEngLeaveCriticalSection(QEngCriticalSection section) {
    // A thread that does not hold the section leaves it untouched.
    if (section == nullptr || section->owner.load(std::memory_order_relaxed) != section_self()) return 1;
    if (--section->depth != 0) return 1;
    section->owner.store(0, std::memory_order_relaxed);
    if (section->word.exchange(0, std::memory_order_release) == 2) futex(section->word, FUTEX_WAKE_PRIVATE, 1);
    return 1;
}

// ---- mutexes ----

IMGFORGE_API int QEngInitMutex(QEngMutex* mutex) { return init_holder(mutex, SyncKind::mutex); }

IMGFORGE_API int QEngLockMutex(QEngMutex mutex) {
    if (mutex == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(mutex, SyncKind::mutex)) return 0;
    return mutex_lock(held, mutex);
}

IMGFORGE_API int QEngTryLockMutex(QEngMutex mutex) {
    if (mutex == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(mutex, SyncKind::mutex)) return 0;
    if (!mutex_available(mutex)) return 2;
    mutex_take(mutex);
    return 1;
}

IMGFORGE_API int QEngUnlockMutex(QEngMutex mutex) {
    if (mutex == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(mutex, SyncKind::mutex)) return 0;
    return mutex_release(mutex) ? 1 : 0;
}

IMGFORGE_API int QEngFreeMutex(QEngMutex mutex) { return free_holder(mutex, SyncKind::mutex); }

// ---- semaphores ----

IMGFORGE_API int QEngInitSemaphore(QEngSemaphore* semaphore, int initialCount) {
    if (semaphore != nullptr) *semaphore = nullptr;
    if (initialCount < 0 || initialCount > max_semaphore_count) return 0;
    if (init_holder(semaphore, SyncKind::semaphore) == 0) return 0;
    (*semaphore)->count = initialCount;
    return 1;
}

IMGFORGE_API int QEngWaitSemaphore(QEngSemaphore semaphore) {
    return QEngTimedWaitSemaphore(semaphore, -1);
}

IMGFORGE_API int QEngTryWaitSemaphore(QEngSemaphore semaphore) {
    return QEngTimedWaitSemaphore(semaphore, 0);
}

IMGFORGE_API int QEngTimedWaitSemaphore(QEngSemaphore semaphore, int milliseconds) {
    if (semaphore == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(semaphore, SyncKind::semaphore)) return 0;
    return semaphore_wait(held, semaphore, milliseconds);
}

IMGFORGE_API int QEngPostSemaphore(QEngSemaphore semaphore) {
    if (semaphore == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(semaphore, SyncKind::semaphore) || semaphore->count >= max_semaphore_count)
        return 0;
    ++semaphore->count;
    notify();
    return 1;
}

IMGFORGE_API int QEngFreeSemaphore(QEngSemaphore semaphore) {
    return free_holder(semaphore, SyncKind::semaphore);
}

// ---- events ----

IMGFORGE_API int QEngInitEvent(QEngEvent* event, int manualReset, int initiallySignalled) {
    if (init_holder(event, SyncKind::event) == 0) return 0;
    (*event)->manual_reset = manualReset != 0;
    (*event)->signalled = initiallySignalled != 0;
    return 1;
}

IMGFORGE_API int QEngSetEvent(QEngEvent event) {
    if (event == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(event, SyncKind::event)) return 0;
    event_set(event);
    return 1;
}

IMGFORGE_API int QEngResetEvent(QEngEvent event) {
    if (event == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(event, SyncKind::event)) return 0;
    event->signalled = false;
    return 1;
}

IMGFORGE_API int QEngPulseEvent(QEngEvent event) {
    if (event == nullptr) return 1;
    KernelLock held(kernel().lock);
    if (!is_kind(event, SyncKind::event)) return 0;
    event->signalled = false;
    if (event->waiters > 0) {
        if (event->manual_reset)
            ++event->pulse_generation;
        else
            event->pulse_pending = true;
        notify();
    }
    return 1;
}

IMGFORGE_API int QEngWaitSingleEvent(QEngEvent event, int milliseconds) {
    if (event == nullptr) return 1;
    int index = 0;
    return QEngWaitMultipleEvent(&event, 1, 0, milliseconds, &index);
}

IMGFORGE_API int QEngWaitMultipleEvent(QEngEvent* events, int count, int waitAll,
                                       int milliseconds, int* index) {
    if (index != nullptr) *index = 0;
    if (events == nullptr) return 1;
    if (count < 1 || count > max_wait_objects) return 0;
    KernelLock held(kernel().lock);
    std::uint64_t generation[max_wait_objects];
    for (int i = 0; i < count; ++i) {
        if (events[i] == nullptr || !is_kind(events[i], SyncKind::event)) return 0;
        generation[i] = events[i]->pulse_generation;
    }
    for (int i = 0; i < count; ++i) ++events[i]->waiters;
    int first_ready = -1;
    auto ready = [&] {
        first_ready = -1;
        for (int i = 0; i < count; ++i) {
            const bool r = event_ready(events[i], generation[i]);
            if (r && first_ready < 0) first_ready = i;
            if (!r && waitAll) return false;
        }
        return first_ready >= 0;
    };
    const bool got = kernel_wait(held, milliseconds, ready);
    if (got) {
        if (waitAll) {
            for (int i = 0; i < count; ++i) event_take(events[i]);
        } else {
            event_take(events[first_ready]);
            if (index != nullptr) *index = first_ready;
        }
    }
    for (int i = 0; i < count; ++i) event_leave_wait(events[i]);
    return got ? 1 : 2;
}

IMGFORGE_API int QEngFreeEvent(QEngEvent event) { return free_holder(event, SyncKind::event); }

// ---- condition variables ----

IMGFORGE_API int QEngInitConditional(QEngConditional* conditional) {
    if (conditional == nullptr) return 0;
    *conditional = nullptr;
    auto cv = engine_calloc<QEngConditionalRec>();
    if (!cv) return 0;
    if (QEngInitCriticalSection(&cv->lock) == 1 && QEngInitSemaphore(&cv->wake, 0) == 1 &&
        QEngInitEvent(&cv->all_woken, 0, 0) == 1) {
        *conditional = cv.release();
        return 1;
    }
    QEngFreeEvent(cv->all_woken);
    QEngFreeSemaphore(cv->wake);
    QEngFreeCriticalSection(cv->lock);
    return 0;
}

IMGFORGE_API int QEngFreeConditional(QEngConditional conditional) {
    if (conditional == nullptr) return 1;
    QEngEnterCriticalSection(conditional->lock);
    const int waiters = conditional->waiters;
    QEngLeaveCriticalSection(conditional->lock);
    if (waiters != 0) return 0;  // freeing under waiting threads would pull the objects away
    const int closed = QEngFreeSemaphore(conditional->wake) & QEngFreeEvent(conditional->all_woken);
    QEngFreeCriticalSection(conditional->lock);
    qeng_internal_free(conditional);
    return closed;
}

IMGFORGE_API int QEngTimedWaitConditional(QEngConditional conditional, QEngMutex mutex,
                                          int milliseconds) {
    if (conditional == nullptr || mutex == nullptr) return 1;
    {
        KernelLock held(kernel().lock);
        if (!is_kind(mutex, SyncKind::mutex) || !mutex->owned ||
            !pthread_equal(mutex->owner, pthread_self()))
            return 0;  // only the owner can release it, so it stays ours until the wait
    }
    QEngEnterCriticalSection(conditional->lock);
    ++conditional->waiters;
    QEngLeaveCriticalSection(conditional->lock);

    int woken;
    {
        // Releasing the mutex and waiting for the wake semaphore is one kernel step.
        KernelLock held(kernel().lock);
        mutex_release(mutex);
        woken = semaphore_wait(held, conditional->wake, milliseconds);
    }

    QEngEnterCriticalSection(conditional->lock);
    --conditional->waiters;
    const bool last_of_broadcast = conditional->broadcast != 0 && conditional->waiters == 0;
    QEngLeaveCriticalSection(conditional->lock);

    KernelLock held(kernel().lock);
    if (last_of_broadcast) event_set(conditional->all_woken);  // and wait for the mutex, at once
    mutex_lock(held, mutex);
    return woken;
}

IMGFORGE_API int QEngWaitConditional(QEngConditional conditional, QEngMutex mutex) {
    const int r = QEngTimedWaitConditional(conditional, mutex, -1);
    return r == 2 ? 1 : r;
}

IMGFORGE_API int QEngSignalConditional(QEngConditional conditional) {
    if (conditional == nullptr) return 1;
    QEngEnterCriticalSection(conditional->lock);
    const bool have_waiters = conditional->waiters > 0;
    QEngLeaveCriticalSection(conditional->lock);
    if (have_waiters) QEngPostSemaphore(conditional->wake);
    return 1;
}

IMGFORGE_API int QEngBroadcastConditional(QEngConditional conditional) {
    if (conditional == nullptr) return 1;
    QEngEnterCriticalSection(conditional->lock);
    if (conditional->waiters == 0) {
        QEngLeaveCriticalSection(conditional->lock);
        return 1;
    }
    conditional->broadcast = 1;
    QEngResetEvent(conditional->all_woken);  // a late set after an earlier time-out is stale
    for (int i = 0; i < conditional->waiters; ++i) QEngPostSemaphore(conditional->wake);
    QEngLeaveCriticalSection(conditional->lock);

    const int r = QEngWaitSingleEvent(conditional->all_woken, broadcast_wait_ms);
    QEngEnterCriticalSection(conditional->lock);
    conditional->broadcast = 0;
    QEngLeaveCriticalSection(conditional->lock);
    if (r != 1) {
        QEngError("QEngBroadcastConditional: timed out waiting for cv waiters to wake up.\n");
        return 0;
    }
    return 1;
}

}  // extern "C"
