/* The engine's keyed lock and its list of clean-up functions.
 *
 * A four-letter key (first letter in the most significant byte: 'HDRM' is 0x4844524D)
 * selects one of eight recursive sections by (key + key / 65536) mod 8, so keys may share
 * a section and one thread may hold several keys of one section. The sections exist only
 * while the engine is started. */
#ifndef QENG_LOCK_H
#define QENG_LOCK_H

#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QEngLockKey;

#define QENG_LOCK_KEY(a, b, c, d) \
    ((QEngLockKey)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d)))

/* Enters the key's section, waiting as long as needed. 1; 0 when the engine is not
 * started. */
IMGFORGE_API int QEngineLock(QEngLockKey key);

/* Leaves the key's section. 1; 0 when the engine is not started. */
IMGFORGE_API int QEngineUnlock(QEngLockKey key);

/* Queues func to run with value at the engine's final shutdown, newest first; an entry
 * whose function returns 1 or 0 is then removed, one returning anything else stays for
 * the next attempt. 1 when queued; 0 when the engine is not started, func is null or
 * memory runs out. */
IMGFORGE_API int QEngineRegisterCleanupFunc(int (*func)(int), int value);

#ifdef __cplusplus
}
#endif

#endif
