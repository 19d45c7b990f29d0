/* The engine's platform layer: processor facts and byte-order names, critical sections,
 * mutexes, semaphores, events, condition variables, thread-local storage, threads, byte
 * swapping, dates and clocks.
 *
 * Every synchronisation object is an opaque holder that the layer allocates and frees.
 * Unless a function says otherwise, a null holder makes it succeed (1) without doing
 * anything. Results: 1 success, 2 timed out or busy, 0 failure. Failures set no message.
 * All functions may be called from any thread. */
#ifndef QENG_PLATFORM_H
#define QENG_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Processor and byte order ---- */

/* Stores the processor's identification word (signature) and the feature-flag word of
 * identification leaf 1; either out reference may be null. 0 is stored on processors
 * without that identification. Returns 0. */
IMGFORGE_API int QEngIdentifyArch(uint32_t *signature, uint32_t *features);

/* The number of processors of the system (at least 1). */
IMGFORGE_API int QEngIdentifyProcessorCount(void);

/* Byte-order codes. The engine's own order is little-endian. */
#define QENG_ENDIAN_LITTLE 0
#define QENG_ENDIAN_BIG 1
#define QENG_ENDIAN_UNKNOWN (-1)

/* "type 1" or "big" give 1, "type 2" or "little" give 0 (ASCII case ignored); any other
 * text, or null, gives -1. */
IMGFORGE_API int QEngStr2Endian(const char *text);

/* 0 gives "type 2", 1 gives "type 1", anything else "unknown"; constant texts. */
IMGFORGE_API const char *QEngEndian2Str(int code);

/* ---- Critical sections: recursive locks, the engine's fast lock ---- */

typedef struct QEngCriticalSectionRec *QEngCriticalSection;

/* Makes a section into *section. 1; 0 for a null out reference or no memory (*section is
 * then null). */
IMGFORGE_API int QEngInitCriticalSection(QEngCriticalSection *section);

/* Frees the section (null accepted); it must not be held. 1. */
IMGFORGE_API int QEngFreeCriticalSection(QEngCriticalSection section);

/* Enter (waiting as long as needed; the holder may enter again) or leave, once per enter,
 * by the holding thread. Null does nothing. 1. */
IMGFORGE_API int QEngEnterCriticalSection(QEngCriticalSection section);
IMGFORGE_API int QEngLeaveCriticalSection(QEngCriticalSection section);

/* ---- Mutexes, semaphores and events ----
 * One holder record serves all three; a holder passed to a function of another kind gives
 * 0. Timeouts are in milliseconds. */

typedef struct QEngSyncHolder *QEngMutex;
typedef struct QEngSyncHolder *QEngSemaphore;
typedef struct QEngSyncHolder *QEngEvent;

/* Makes a recursive mutex, not owned, into *mutex. 1; 0 for a null out reference or no
 * memory (*mutex is then null). */
IMGFORGE_API int QEngInitMutex(QEngMutex *mutex);

/* Waits without limit until the calling thread owns the mutex (again, when it already
 * does). 1 acquired; 0 for a holder of another kind. */
IMGFORGE_API int QEngLockMutex(QEngMutex mutex);

/* 1 acquired (also by the owning thread, again), 2 owned by another thread; 0 for a
 * holder of another kind. Never waits. */
IMGFORGE_API int QEngTryLockMutex(QEngMutex mutex);

/* Releases one acquisition. 1; 0 when the calling thread does not own the mutex. */
IMGFORGE_API int QEngUnlockMutex(QEngMutex mutex);

/* Close the object and free the holder. 1; 0 (and nothing is freed) for a holder of
 * another kind or for an object that threads are waiting on. Null gives 1. */
IMGFORGE_API int QEngFreeMutex(QEngMutex mutex);
IMGFORGE_API int QEngFreeSemaphore(QEngSemaphore semaphore);
IMGFORGE_API int QEngFreeEvent(QEngEvent event);

/* Makes a semaphore with the initial count (0 to 65535; its maximum is 65535) into
 * *semaphore. 1; 0 for a null out reference, a count out of range or no memory. */
IMGFORGE_API int QEngInitSemaphore(QEngSemaphore *semaphore, int initialCount);

/* Waits without limit and takes one count. 1; 0 for a holder of another kind. */
IMGFORGE_API int QEngWaitSemaphore(QEngSemaphore semaphore);

/* Takes one count if there is one: 1 taken, 2 none; 0 for a holder of another kind. */
IMGFORGE_API int QEngTryWaitSemaphore(QEngSemaphore semaphore);

/* Waits at most milliseconds (negative: no limit) for a count: 1 taken, 2 timed out. */
IMGFORGE_API int QEngTimedWaitSemaphore(QEngSemaphore semaphore, int milliseconds);

/* Adds 1 to the count. 1; 0 when the count is at its maximum 65535. */
IMGFORGE_API int QEngPostSemaphore(QEngSemaphore semaphore);

/* Makes an event into *event: manualReset non-zero keeps it signalled until reset, else
 * each wait that it ends resets it; initiallySignalled gives the first state. Results as
 * QEngInitMutex. */
IMGFORGE_API int QEngInitEvent(QEngEvent *event, int manualReset, int initiallySignalled);

/* Signal or reset the event. QEngPulseEvent releases the threads waiting at the time (a
 * manual-reset event all of them, an auto-reset event one) and leaves the event reset.
 * 1; 0 for a holder of another kind. */
IMGFORGE_API int QEngSetEvent(QEngEvent event);
IMGFORGE_API int QEngResetEvent(QEngEvent event);
IMGFORGE_API int QEngPulseEvent(QEngEvent event);

/* Waits at most milliseconds (-1 or any negative value: no limit) for the event: 1
 * signalled, 2 timed out, 0 for a holder of another kind. */
IMGFORGE_API int QEngWaitSingleEvent(QEngEvent event, int milliseconds);

/* Waits for one of count events (waitAll 0) or for all of them together (waitAll
 * non-zero), at most milliseconds (negative: no limit).
 *   events  in   count holders; null: returns 1 at once
 *   index   out  optional; first set to 0, then on 1 to the index of the signalled event
 *                (the lowest when several are; 0 when waiting for all)
 * Waiting for all takes every auto-reset event together, or none of them. Returns 1, 2
 * timed out, 0 for a count outside 1 to 64, a null holder in the array or one of another
 * kind. */
IMGFORGE_API int QEngWaitMultipleEvent(QEngEvent *events, int count, int waitAll,
                                       int milliseconds, int *index);

/* ---- Condition variables, used with a mutex holder ---- */

typedef struct QEngConditionalRec *QEngConditional;

/* Makes a condition variable into *conditional. 1; 0 for a null out reference or when a
 * part cannot be made (what was made is released, *conditional is null). */
IMGFORGE_API int QEngInitConditional(QEngConditional *conditional);

/* Frees the variable and its parts. 1 when its parts were closed, else 0 (threads still
 * waiting: nothing is freed). Null gives 1. */
IMGFORGE_API int QEngFreeConditional(QEngConditional conditional);

/* The caller owns mutex once; it is released and the wait begun in one atomic step, and
 * owned again on return. Returns 1 when woken (a wake-up may come without a signal: check
 * the predicate); 0 at once when the calling thread does not own mutex. A null variable
 * or mutex gives 1 at once. */
IMGFORGE_API int QEngWaitConditional(QEngConditional conditional, QEngMutex mutex);

/* As QEngWaitConditional with at most milliseconds (negative: no limit) of waiting for a
 * wake-up: 1 woken, 2 timed out, 0 failure; the mutex is owned again in every case. */
IMGFORGE_API int QEngTimedWaitConditional(QEngConditional conditional, QEngMutex mutex,
                                          int milliseconds);

/* Wakes one waiter, if there is any. 1. */
IMGFORGE_API int QEngSignalConditional(QEngConditional conditional);

/* Wakes every current waiter and waits until they have all woken. 1; 0 when they have not
 * all woken within 1000 ms (reported through QEngError; late ones wake by themselves). */
IMGFORGE_API int QEngBroadcastConditional(QEngConditional conditional);

/* ---- Thread-local storage ---- */

/* Allocates an index whose value is null in every thread. 1; 0 for a null out reference
 * or when no index is left. */
IMGFORGE_API int QEngTLSAlloc(uint32_t *index);

/* Frees an index. 1; 0 for an index that is not allocated. */
IMGFORGE_API int QEngTLSFree(uint32_t index);

/* Sets the calling thread's value of an index. 1; 0 for an index that is not allocated
 * or no memory. */
IMGFORGE_API int QEngTLSSetValue(uint32_t index, void *value);

/* The calling thread's value of an index; null when unset or not allocated. */
IMGFORGE_API void *QEngTLSGetValue(uint32_t index);

/* ---- Threads ---- */

typedef struct QEngThreadRec *QEngThread;
typedef unsigned (*QEngThreadFunc)(void *argument);

/* Starts a thread with the default stack size running start(argument); its result is the
 * thread's exit code. The thread reference goes to *thread; join it with QEngJoinThread,
 * which also frees it. 1; 0 when the thread was not started (null thread or start, no
 * memory, no thread; *thread is then null). */
IMGFORGE_API int QEngCreateThread(QEngThread *thread, QEngThreadFunc start, void *argument);

/* Ends the calling thread with exitCode (objects on its stack are unwound). On a thread
 * that QEngCreateThread did not start, it returns and does nothing. */
IMGFORGE_API void QEngExitThread(unsigned exitCode);

/* Waits until the thread has ended, stores its exit code in *exitCode (optional) and frees
 * the reference. 1; 0 for a null thread, the calling thread itself, a reference from
 * QEngGetCurrentThread, or an exit code that cannot be read (a thread cancelled). */
IMGFORGE_API int QEngJoinThread(QEngThread thread, unsigned *exitCode);

/* The calling thread's system identifier. */
IMGFORGE_API uint32_t QEngGetCurrentThreadId(void);

/* A reference to the calling thread, valid in that thread only; never joined or freed. */
IMGFORGE_API QEngThread QEngGetCurrentThread(void);

/* ---- Byte swapping, in place; null does nothing ---- */

IMGFORGE_API void QEngSwabShort(uint16_t *value);
IMGFORGE_API void QEngSwabDouble(double *value);
IMGFORGE_API void QEngSwabShortArray(uint16_t *array, size_t count);
IMGFORGE_API void QEngSwabLongArray(uint32_t *array, size_t count);
IMGFORGE_API void QEngSwabDoubleArray(double *array, size_t count);

/* ---- Dates and clocks ---- */

/* A broken-down time. */
typedef struct QEngDate {
    int32_t seconds;   /* 0-60 */
    int32_t minutes;   /* 0-59 */
    int32_t hours;     /* 0-23 */
    int32_t day;       /* day of month, 1-31 */
    int32_t month;     /* 1-12 */
    int32_t year;      /* full, such as 2005 */
    int32_t weekDay;   /* 0 = Sunday */
    int32_t yearDay;   /* 0-365 */
} QEngDate;

/* Fills date with the current time, in local time or, when universal is non-zero, in
 * universal time. Returns date; null for a null date. */
IMGFORGE_API QEngDate *QEngGetCurrentDate(QEngDate *date, int universal);

/* Milliseconds, as seconds since 1 January 1970 * 1000 + the millisecond part, in 32 bits
 * (it wraps): take differences for intervals. */
IMGFORGE_API uint32_t QEngGetClockTick(void);

/* Ticks per second of the high-resolution counter into *frequency. Non-zero when the
 * counter exists; without it 1000 is stored and 0 returned. 0 for null. */
IMGFORGE_API int QEngGetPerfFrequency(int64_t *frequency);

/* The high-resolution counter into *counter; non-zero when it was read. Without it, the
 * milliseconds since 1 January 1970 are stored and 0 returned. 0 for null. */
IMGFORGE_API int QEngGetPerfCounter(int64_t *counter);

#ifdef __cplusplus
}
#endif

#endif
