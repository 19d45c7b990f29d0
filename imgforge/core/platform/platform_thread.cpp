// Threads and thread-local storage of the platform layer, over POSIX threads. Exports
// QEngCreateThread, QEngExitThread, QEngJoinThread, QEngGetCurrentThread(Id) and the
// QEngTLS* family.
//
// A start function's unsigned result travels as the pthread result word, as does the code
// given to QEngExitThread (pthread_exit, whose unwinding destroys the objects on the
// thread's stack), so both ways of ending are joined the same way.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include "core/memory.h"
#include "qeng_platform.h"

struct QEngThreadRec {
    pthread_t id;
    int joinable;  // 0 for the reference QEngGetCurrentThread hands out
};

namespace imgforge {
namespace {

struct ThreadStart {
    QEngThreadFunc start;
    void* argument;
};

// Exit code of a thread whose start function let a C++ exception escape.
constexpr unsigned escaped_exception_code = 0xFFFFFFFFu;

thread_local bool started_here = false;
thread_local QEngThreadRec current_ref{pthread_self(), 0};

void* exit_word(unsigned code) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(code));
}

void* thread_main(void* p) {
    const ThreadStart s = *static_cast<ThreadStart*>(p);
    qeng_internal_free(p);
    started_here = true;
    unsigned code;
    try {
        code = s.start(s.argument);
    } catch (const std::exception&) {
        // Never let it end the host process. Only standard exceptions are caught here:
        // the unwinding of pthread_exit must pass on to the thread's end.
        code = escaped_exception_code;
    }
    return exit_word(code);
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngCreateThread(QEngThread* thread, QEngThreadFunc start, void* argument) {
    if (thread == nullptr) return 0;
    *thread = nullptr;
    if (start == nullptr) return 0;
    auto ref = engine_calloc<QEngThreadRec>();
    auto s = engine_calloc<ThreadStart>();
    if (!ref || !s) return 0;
    s->start = start;
    s->argument = argument;
    if (pthread_create(&ref->id, nullptr, thread_main, s.get()) != 0) return 0;
    s.release();  // the new thread frees it
    ref->joinable = 1;
    *thread = ref.release();
    return 1;
}

IMGFORGE_API void QEngExitThread(unsigned exitCode) {
    if (started_here) pthread_exit(exit_word(exitCode));
}

IMGFORGE_API int QEngJoinThread(QEngThread thread, unsigned* exitCode) {
    if (thread == nullptr || thread->joinable == 0 || pthread_equal(thread->id, pthread_self()))
        return 0;
    void* result = nullptr;
    const int rc = pthread_join(thread->id, &result);
    if (rc != 0) return 0;
    qeng_internal_free(thread);
    if (result == PTHREAD_CANCELED) return 0;
    if (exitCode != nullptr) *exitCode = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(result));
    return 1;
}

IMGFORGE_API uint32_t QEngGetCurrentThreadId(void) { return static_cast<uint32_t>(gettid()); }

IMGFORGE_API QEngThread QEngGetCurrentThread(void) { return &current_ref; }

IMGFORGE_API int QEngTLSAlloc(uint32_t* index) {
    if (index == nullptr) return 0;
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) return 0;
    *index = static_cast<uint32_t>(key);
    return 1;
}

IMGFORGE_API int QEngTLSFree(uint32_t index) {
    return pthread_key_delete(static_cast<pthread_key_t>(index)) == 0 ? 1 : 0;
}

IMGFORGE_API int QEngTLSSetValue(uint32_t index, void* value) {
    return pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0 ? 1 : 0;
}

IMGFORGE_API void* QEngTLSGetValue(uint32_t index) {
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

}  // extern "C"
