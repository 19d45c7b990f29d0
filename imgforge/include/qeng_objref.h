/* Object references: reference counts of shared engine objects.
 *
 * The caller describes an object by a QEngObj record that lives as long as the object is
 * acquired. Its first acquire runs the acquire function, its last release the release
 * function; from its first successful acquire until its count is back at 0 the record is
 * in an engine-wide table (guarded by the engine lock 'OREF', grown 4 slots at a time),
 * and the engine's final shutdown writes a debug message for every record still there
 * ("A non-zero reference count on %s was detected at system cleanup.\n", the name or
 * "NULL"), frees the table and then fails once with -1 (the next QEngineEnd completes).
 * Acquire and release functions run inside the lock: they must not wait for another
 * thread that uses this service. */
#ifndef QENG_OBJREF_H
#define QENG_OBJREF_H

#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngObj {
    const char *name;          /* for messages; may be null */
    int (*acquire)(int arg);   /* optional; called on the first acquire; 1 accepts */
    int (*release)(int arg);   /* optional; called on the last release; 1 accepts */
    int32_t refCount;          /* starts at 0 */
} QEngObj;

/* Adds a reference to obj; the first one calls acquire(arg) and enters obj in the table.
 * Returns 1 acquired; 0 for a null obj or when the table cannot grow; -1 when the acquire
 * function refused (a result other than 1). On 0 and -1 the count is as it was, so the
 * next acquire is a first one again. */
IMGFORGE_API int QEngObjAcquire(QEngObj *obj, int arg);

/* Drops a reference; the one that brings the count to 0 calls release(arg) and takes obj
 * out of the table. Returns 1 released; -1 when the release function refused (the count
 * is 0 and obj left the table all the same); 0 for a null obj, or when the count fell
 * below 0 (debug message "Reference count for %s has dropped below zero.\n" with the name
 * or "NULL"; the count stays negative). */
IMGFORGE_API int QEngObjRelease(QEngObj *obj, int arg);

#ifdef __cplusplus
}
#endif

#endif
