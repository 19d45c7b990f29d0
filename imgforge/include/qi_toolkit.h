/* The floating-point image toolkit's run-time frame: start and stop, the per-thread status
 * with its message chain, the message catalogue, verbosity and the allocation wrappers.
 *
 * Convention: a function that can fail returns 0 or a status code, which is also the slot of
 * its text in the toolkit's catalogue (QI_ERR_*); constructors return a pointer or null and
 * leave the code in the calling thread's status. Status is kept per thread: a thread's record
 * is made on its first status or message call, whether or not the toolkit is started, and
 * freed when the thread ends. When that record, its format buffer or its chain text cannot
 * be had, the report is dropped (reads then give 0 and the empty text).
 *
 * The message chain holds every non-zero message recorded since it was last cleared, newest
 * first, each joined to the older text by "\n-> ". */
#ifndef QI_TOOLKIT_H
#define QI_TOOLKIT_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: slots of the toolkit's catalogue. */
enum {
    QI_ERR_NONE = 0,
    QI_ERR_UNKNOWN_CODE = 1,
    QI_ERR_INVALID_ARGUMENT = 10,
    QI_ERR_INDEX_OUT_OF_BOUNDS = 11,
    QI_ERR_INTERNAL = 12,
    QI_ERR_FATAL = 13,
    QI_ERR_INVALID_VALUE = 14,
    QI_ERR_ALLOCATE = 20,
    QI_ERR_CREATE_OBJECT = 21,
    QI_ERR_OPEN_READ = 30,
    QI_ERR_OPEN_WRITE = 31,
    QI_ERR_OPEN_READ_WRITE = 32,
    QI_ERR_CLOSE = 33,
    QI_ERR_READ = 34,
    QI_ERR_WRITE = 35,
    QI_ERR_READ_LINE = 36,
    QI_ERR_WRITE_LINE = 37,
    QI_ERR_FILE_EXISTS = 38,
    QI_ERR_NO_FILE = 39,
    QI_ERR_END_OF_FILE = 40,
    QI_ERR_LOADING = 41,
    QI_ERR_LOADED = 42,
    QI_ERR_SAVING = 43,
    QI_ERR_SAVED = 44,
    QI_ERR_NOT_SAVED = 45,
    QI_ERR_FORMAT_NOT_SUPPORTED = 50,
    QI_ERR_NOT_VALID_IMAGE = 51,
    QI_ERR_UNKNOWN_FORMAT = 52
};

/* Report levels; QiErrorAddLevel caps anything above at 6. */
enum {
    QI_LEVEL_DEBUG = 1,
    QI_LEVEL_INFO = 2,
    QI_LEVEL_WARNING = 3,
    QI_LEVEL_ERROR = 4,
    QI_LEVEL_INTERNAL_ERROR = 5,
    QI_LEVEL_UNKNOWN = 6
};

/* A message catalogue: count printf formats; a null entry is an empty slot. */
typedef struct QiMessageCatalog {
    int count;
    const char **texts;
} QiMessageCatalog;

/* Receives every report at or above the verbosity threshold: the user value given to
 * QiErrorSetVerboseFunction and the decorated text (valid for the call only). */
typedef void (*QiVerboseFunction)(intptr_t user, const char *text);

/* ---- Life cycle ---- */

/* Starts the toolkit on the first call (error class, gamma-table cache slot, processor
 * extensions, the text load and save functions in slot 1 of the format tables, and the
 * optional plug-in qiio.so from imgforge's own folder, whose QiIOInit receives a and b);
 * later calls only count. Serialised on the toolkit lock. */
IMGFORGE_API void QiInit(int a, int b);

/* Undoes one QiInit; the last one clears slot 1 of the format tables, frees the calling
 * thread's status record, calls the plug-in's QiIORelease and unloads it. Does nothing
 * while the toolkit is not started. */
IMGFORGE_API void QiRelease(void);

/* Start and end the error class (QiInit and QiRelease call them); QiErrorClassInit makes the
 * calling thread's status record. Both return 0. */
IMGFORGE_API int QiErrorClassInit(void);
IMGFORGE_API int QiErrorClassRelease(void);

/* ---- Recording a status (each returns the code it was given) ---- */

/* Formats slot code of the toolkit catalogue with the arguments, records the code, makes the
 * text the current message and, for a code other than 0, pushes it onto the chain. A code
 * without a text records status 1 and pushes "Unknown error code %d" once instead. */
IMGFORGE_API int QiMsg(int code, ...);
IMGFORGE_API int QiMessageSetStatus(int code, ...);

/* The same with the caller's catalogue (null: the toolkit's). */
IMGFORGE_API int QiCatMsg(const QiMessageCatalog *catalog, int code, ...);
IMGFORGE_API int QiMessageCatalogSetStatus(const QiMessageCatalog *catalog, int code, ...);

/* Decorates the current message with the tag of level (QiErrorAddLevel), emits it when the
 * level reaches the threshold and makes it the current message. While the status code is
 * not 0, the chain's newest message is replaced by the decorated text for a level above 2
 * and removed for a level of 2 or below. source and line are accepted and appear in no
 * text. Returns ret, so that one expression records, reports and returns:
 *     return QiMessageSetLevel(QI_LEVEL_ERROR, QiMsg(QI_ERR_INVALID_ARGUMENT), __FILE__, __LINE__); */
IMGFORGE_API int QiMessageSetLevel(int level, int ret, const char *source, int line);

/* ---- Reading and clearing ---- */

/* The calling thread's status code (0 on a fresh thread). */
IMGFORGE_API int QiErrorGetLastError(void);

/* The calling thread's chain, or the empty text. Borrowed: valid until the thread's next
 * status call. */
IMGFORGE_API const char *QiErrorGetLastErrorMessage(void);

/* Status code 0, current message empty, chain freed. 0. */
IMGFORGE_API int QiStatusClear(void);
/* The same, keeping the status code. 0. */
IMGFORGE_API int QiStatusClearMessage(void);

/* ---- Formatting without recording ---- */

/* Slot code formatted into the thread's format buffer (borrowed until the thread's next
 * formatting call). A code without a text records status 1 with "Unknown error code %d" and
 * returns the chain, which then begins with that message. */
IMGFORGE_API const char *QiErrorFormatMessage(int code, ...);
IMGFORGE_API const char *QiMessageCatalogFormatMessage(const QiMessageCatalog *catalog,
                                                       int code, ...);

/* text decorated with the tag of level (level 0: undecorated), passed to the verbose
 * function when the level reaches the threshold, and returned (borrowed as above). */
IMGFORGE_API const char *QiErrorAddLevel(int level, const char *text, const char *source,
                                         int line);

/* ---- Verbosity (process-wide) ---- */

/* The threshold: reports at or above it reach the verbose function. Initially 5. */
IMGFORGE_API int QiErrorGetVerboseLevel(void);

/* Sets the threshold by name, without regard to case: "debug" 1, "info" 2, "warning" 3,
 * "error" 4, "internalerror" 5. 0; 0 for null (nothing changes); 10 for any other name
 * (recorded and reported at level 5, threshold unchanged). */
IMGFORGE_API int QiErrorSetVerboseLevel(const char *name);

/* Installs fn (null: the default, which writes the text and a newline to standard error)
 * with the user value it receives. 0. */
IMGFORGE_API int QiErrorSetVerboseFunction(QiVerboseFunction fn, intptr_t value);

/* ---- Allocation (the engine's heap) ----
 * On failure each writes "[ERROR] Memory allocation failed: can't allocated N bytes of
 * memory" to standard error, records code 20 with the byte count and returns null. A count
 * times size that overflows fails the same way. Blocks are freed with QiFree (null
 * allowed). */
IMGFORGE_API void *QiMalloc(size_t bytes);
IMGFORGE_API void *QiCalloc(size_t bytes);
IMGFORGE_API void *QiRealloc(void *block, size_t bytes);
IMGFORGE_API void *QiAllocElements(size_t count, size_t size);
IMGFORGE_API void *QiAllocClearElements(size_t count, size_t size);
IMGFORGE_API void *QiReallocElements(void *block, size_t count, size_t size);
/* Resizes to new_count elements and zero-fills those from old_count on when it grew. */
IMGFORGE_API void *QiReallocClearElements(void *block, size_t old_count, size_t new_count,
                                          size_t size);
IMGFORGE_API void QiFree(void *block);

/* ---- Processor extensions ----
 * Only the plain paths exist (written so that the compiler vectorises them): QiSSEInit
 * leaves availability off, QiSSEIsAvailable and QiSSESetDenormalAsZeroFlag return 0. */
IMGFORGE_API int QiSSEInit(void);
IMGFORGE_API int QiSSEIsAvailable(void);
IMGFORGE_API int QiSSESetDenormalAsZeroFlag(int on);

#ifdef __cplusplus
}
#endif

#endif
