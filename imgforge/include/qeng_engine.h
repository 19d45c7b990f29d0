/* The engine's life cycle: nested starts and stops, and the registry file read by the
 * first start.
 *
 * The first QEngineInit creates the engine lock's sections, reads the debug switches
 * QEENV_DEBUG, QESHARED_DEBUG and QEFINDFILE_DEBUG (on when the variable has a value) and,
 * unless registry loading was switched off, loads the registry file "qeregistry.dot" found
 * along QE_DATA_PATH (qeng_env.h; "qeregistry.${QE_OS}.dot" is taken first in each
 * folder). Without a registry file the engine registers itself ("imgforge") as its only
 * library. The registry file is engine text (qeng_textdata.h):
 *   [libraries]  optional: <library>   registered; one that cannot be opened is skipped
 *                required: <library>   registered; a failure fails the start
 *   [dotfiles]   optional: <file>      descriptor file read and registered (at most 64)
 *                required: <file>      the same; a file that cannot be read fails the start
 *   [variables]  <name>: <value>       engine variable set with QEngSetenv
 * Section names and the keys "optional" and "required" are compared without regard to
 * case; other keys and sections are ignored. A key is at most 511 bytes and a value at
 * most 2047: a longer entry fails the start.
 *
 * The final QEngineEnd unregisters those libraries and descriptors, runs the clean-up
 * functions (qeng_lock.h) and frees the lock sections. Starts and stops are serialised
 * by the engine, but belong to the host's controlling thread. */
#ifndef QENG_ENGINE_H
#define QENG_ENGINE_H

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the engine, or counts one more start of a running engine.
 * Returns 1 when the engine runs (also for a nested start); 0 when the first start failed
 * to load the registry (the engine is then started with count 1: end it with QEngineEnd,
 * which unregisters whatever was registered before the failure). */
IMGFORGE_API int QEngineInit(void);

/* Ends one start. Returns 0 when the engine is not started (nothing changes); 1 for a
 * nested end or a completed shutdown; otherwise the result of the shutdown step that
 * failed (-1 a library did not unregister or a clean-up function asks to be called again;
 * 0 a clean-up function failed): the engine then stays started with count 1 and a later
 * QEngineEnd retries the remaining work. */
IMGFORGE_API int QEngineEnd(void);

/* Ends the engine whatever the number of earlier starts: ends the nested starts, then
 * runs the final shutdown, again while it answers -1, at most 100 times (then an error
 * message says so). Returns 1 when the engine is stopped; 0 when it was not started or a
 * shutdown step failed with 0; -1 when the attempts ran out. In the last two cases the
 * engine stays started with count 1. */
IMGFORGE_API int QEngineAbsoluteEnd(void);

/* flag != 0: the next first start reads no registry file and registers nothing (not even
 * the engine library); 0 turns registry loading on again. Returns the switch as 0 or 1. */
IMGFORGE_API int QEngineDisableRegistryLoad(int flag);

#ifdef __cplusplus
}
#endif

#endif
