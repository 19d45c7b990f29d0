// Recursive critical sections, events, threads, waits and the debugger output.
//
// Events stand on one process-wide lock and condition variable (handles.h): a waiter on
// several objects sleeps on the one variable and looks at each of its objects in order
// when woken, which gives WaitForMultipleObjects' rule that the lowest set index wins.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "briskplat.h"
#include "handles.h"
#include "wide.h"

namespace briskplat {

namespace {

// The table, lock and condition variable are never destroyed: a detached thread may still
// be leaving them while the process exits.
std::unordered_set<Object*>& live() {
    static auto* objects = new std::unordered_set<Object*>;
    return *objects;
}

struct Thread : Object {
    DWORD (*start)(void*) = nullptr;
    void* argument = nullptr;
};

void* run_thread(void* p) {
    auto* t = static_cast<Thread*>(p);
    t->start(t->argument);
    bool last = false;
    {
        // Set and drop the thread's own reference in one step, so that nothing of the
        // layer is touched after a waiter has seen the thread end.
        std::lock_guard<std::mutex> hold(object_lock());
        t->signalled = true;
        object_changed().notify_all();
        if (--t->references == 0) {
            live().erase(t);
            last = true;
        }
    }
    if (last) delete t;
    return nullptr;
}

}  // namespace

std::mutex& object_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::condition_variable& object_changed() {
    static auto* changed = new std::condition_variable;
    return *changed;
}

HANDLE register_object(Object* object) {
    std::lock_guard<std::mutex> hold(object_lock());
    live().insert(object);
    return object;
}

Object* acquire(HANDLE handle) {
    std::lock_guard<std::mutex> hold(object_lock());
    auto* o = static_cast<Object*>(handle);
    if (handle == nullptr || live().count(o) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++o->references;
    return o;
}

void release(Object* object) {
    {
        std::lock_guard<std::mutex> hold(object_lock());
        if (--object->references > 0) return;
        live().erase(object);
    }
    delete object;
}

void signal(Object* object) {
    std::lock_guard<std::mutex> hold(object_lock());
    if (!object->signalled) object_changed().notify_all();
    object->signalled = true;
}

}  // namespace briskplat

using namespace briskplat;

extern "C" {

void InitializeCriticalSection(CRITICAL_SECTION* cs) { cs->impl = new std::recursive_mutex; }

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }

HANDLE CreateEventW(const SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, const WCHAR* name) {
    if (name != nullptr) {  // named events are shared between processes, which this layer has not
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* e = new (std::nothrow) Object;
    if (e == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    e->manual_reset = manual_reset != 0;
    e->signalled = initial_state != 0;
    return register_object(e);
}

static BOOL set_state(HANDLE h, bool state) {
    Object* o = acquire(h);
    if (o == nullptr) return 0;
    {
        std::lock_guard<std::mutex> hold(object_lock());
        // Setting a set event changes nothing: no waiter needs waking.
        if (state && !o->signalled) object_changed().notify_all();
        o->signalled = state;
    }
    release(o);
    return 1;
}

BOOL SetEvent(HANDLE event) { return set_state(event, true); }
BOOL ResetEvent(HANDLE event) { return set_state(event, false); }

BOOL CloseHandle(HANDLE handle) {
    Object* o = acquire(handle);
    if (o == nullptr) return 0;
    {
        std::lock_guard<std::mutex> hold(object_lock());
        // The handle goes now even when others still hold references (a running thread,
        // a waiter): a second close must fail.
        live().erase(o);
        --o->references;
    }
    o->closed();
    release(o);
    return 1;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (wait_all) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::vector<Object*> objects;
    for (DWORD i = 0; i < count; ++i) {
        Object* o = acquire(handles[i]);
        if (o == nullptr || !o->waitable) {
            if (o != nullptr) release(o);
            for (Object* held : objects) release(held);
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(o);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    DWORD result = WAIT_TIMEOUT;
    {
        std::unique_lock<std::mutex> hold(object_lock());
        for (;;) {
            DWORD i = 0;
            while (i < count && !objects[i]->signalled) ++i;
            if (i < count) {
                if (!objects[i]->manual_reset) objects[i]->signalled = false;
                result = WAIT_OBJECT_0 + i;
                break;
            }
            if (milliseconds == INFINITE) object_changed().wait(hold);
            else if (object_changed().wait_until(hold, deadline) == std::cv_status::timeout) {
                // One last look: a setting may have come with the time-out.
                DWORD j = 0;
                while (j < count && !objects[j]->signalled) ++j;
                if (j < count) continue;
                break;
            }
        }
    }
    for (Object* o : objects) release(o);
    return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (Object* o = acquire(handle)) {
        if (auto* owned = dynamic_cast<Ownable*>(o)) {
            const DWORD result = owned->wait_to_own(milliseconds);
            release(o);
            return result;
        }
        release(o);
    }
    return WaitForMultipleObjects(1, &handle, 0, milliseconds);
}

HANDLE CreateThread(const SECURITY_ATTRIBUTES*, size_t stack_bytes, DWORD (*start)(void*), void* argument,
                    DWORD flags, DWORD* thread_id) {
    if (start == nullptr || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* t = new (std::nothrow) Thread;
    if (t == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->start = start;
    t->argument = argument;
    t->references = 2;  // the handle's and the thread's own
    HANDLE handle = register_object(t);
    // Windows rounds a small stack up to its granularity; POSIX refuses one below its minimum.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t stack = stack_bytes < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : stack_bytes;
    stack = (stack + page - 1) / page * page;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes != 0) pthread_attr_setstacksize(&attr, stack);
    pthread_t id;
    const int started = pthread_create(&id, &attr, run_thread, t);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        t->references = 1;
        release(t);
        SetLastError(started == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    static std::atomic<DWORD> next_id{1};
    if (thread_id != nullptr) *thread_id = next_id.fetch_add(1);
    return handle;
}

// The debugger output is a file that the environment names; without one it is dropped.
void OutputDebugStringA(const char* text) {
    static std::mutex lock;
    const char* file = std::getenv("BRISKPLAT_DEBUG_OUTPUT");
    if (file == nullptr || *file == 0 || text == nullptr) return;
    std::lock_guard<std::mutex> hold(lock);
    if (FILE* f = std::fopen(file, "ab")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

void OutputDebugStringW(const WCHAR* text) {
    if (text != nullptr) OutputDebugStringA(utf8(text).c_str());
}

}  // extern "C"
