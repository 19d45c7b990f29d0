/* Engine messages: the error record of an operation state, and the console and log file.
 *
 * A recorded message begins with a code, "QE-", digits, a colon and a blank ("QE-02: Error
 * parsing arguments."). Console output obeys three switches read once from the process
 * environment at the first message: QE_LOGFILE (also append every written message to that
 * file), QE_SILENT (write nothing to the standard streams) and QE_DEBUG (write debug
 * messages). */
#ifndef QENG_MESSAGES_H
#define QENG_MESSAGES_H

#include <stdio.h>

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records a formatted message on the state's error record and returns code, always.
 *   state  may be null: nothing is recorded
 *   format null clears the error flag and keeps the message; else the text (cut to 2047
 *          bytes) is appended to the message after ", " and the flag is set. When memory
 *          runs out the message is kept as it was, the flag set. */
IMGFORGE_API int QEngSetError(QEngState *state, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The state's message, owned by the state; null for a null state or no message. */
IMGFORGE_API char *QEngGetErrorMsg(QEngState *state);

/* The code number of the state's message ("QE-120: ..." gives 120); 0 when there is none. */
IMGFORGE_API int QEngGetErrorCode(QEngState *state);

/* The number after the first "QE-" of text; 0 when there is none or text is null. */
IMGFORGE_API int QEngParseErrorCode(const char *text);

/* Writes a tab, the state's message and a newline as an error message. Returns -1. */
IMGFORGE_API int QEngReportError(QEngState *state);

/* Writes an error message to standard error and the log file. Returns -1. */
IMGFORGE_API int QEngError(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Writes a debug message, only when QE_DEBUG is set. */
IMGFORGE_API void QEngDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Writes the message as an error message and returns -1. The engine is a library and
 * never ends its host process: the caller decides what a fatal error does. */
IMGFORGE_API int QEngAbort(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Writes to stream (unless QE_SILENT) and to the log file. Returns 0. */
IMGFORGE_API int QEngFPrintf(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Writes to standard output (unless QE_SILENT) and to the log file. Returns 0. */
IMGFORGE_API int QEngPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* 1 when QE_DEBUG is set, else 0. */
IMGFORGE_API int QEngIsDebug(void);

#ifdef __cplusplus
}
#endif

#endif
