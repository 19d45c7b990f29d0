/* The conversion log and the kept errors.
 *
 * The log exists while a log file name is set: every line opens the file for appending and
 * closes it again, so the file can be read while the pipeline runs. Lines begin with the
 * local time stamp "[MM/DD/YYYY - hh:mm:ss] " and, when a call's name is given, the name
 * right-aligned in 22 characters and "(): ". The 40 newest errors are kept, with an ID of
 * 256 plus their code, whether or not a log is open. Log name, counters, kept list and text
 * ring are process-wide and take no lock: the pipeline's callers serialise their calls. */
#ifndef CONVPIPE_CPLOG_H
#define CONVPIPE_CPLOG_H

#include <stddef.h>
#include <stdint.h>

#include "cp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How many errors are kept, and how many texts cpGetErrorMsg hands out in turn. */
#define CP_KEPT_ERRORS 40
#define CP_ERROR_TEXTS 20
#define CP_ERROR_TEXT_BYTES 1024

/* Opens a log: name with "-<pid>-<n>" inserted before its first "." (appended when it has
 * none), n counting the logs opened by the process from 0. Any open log is closed first.
 * Writes the stamped empty line, a line of dashes and "Log file started: Version
 * CPGI_v1.4.4.12". Returns 0; 257 (kept) for a null or empty name, or when the file cannot
 * be opened for appending (no log is then open); 263 (kept) when memory runs out; 6 when a
 * later line cannot be written. */
CONVPIPE_API CpResult cpSetLogfile(const char *name);

/* Closes the open log after a line with the bytes in use and the peak of cpmem; with
 * freeErrors non-zero also forgets every kept error. 0 and nothing done with no log open;
 * 6 when the line cannot be written (the log is closed all the same). */
CONVPIPE_API CpResult cpCloseLogfile(int32_t freeErrors);

/* Writes a log line of count characters of text (a newline added unless it ends in one;
 * an empty text gives a bare newline), under name when it is not null. 0, also when no log
 * is open; 1 when the log cannot be opened for appending. */
CONVPIPE_API int32_t cpPrintStatus(const char *name, const char *text, int32_t count);
/* cpPrintStatus with the text's length. */
CONVPIPE_API int32_t cpPrintStatusString(const char *name, const char *text);
/* Writes "MARK<n>", n counting the marks of the process from 0. 0, or 1 as cpPrintStatus. */
CONVPIPE_API int32_t cpPrintMark(void);
/* Writes count 16-bit characters as bytes (a character above 255 as the byte 128), without
 * a stamp, then a newline unless the last one was. 0, or 1 as cpPrintStatus. */
CONVPIPE_API int32_t cpPrintXML(const uint16_t *text, int32_t count);

/* Keeps an error: writes "ERROR <code> in <call>: <message>" and its ID, file and line to
 * the log, replaces *result (the code) with the ID 256 + code, and keeps copies of the
 * texts as the newest of the 40 kept errors. When the log line cannot be made nothing is
 * done; when the copies cannot be made the line is written and *result set, but nothing is
 * kept. A null result does nothing. */
CONVPIPE_API void cpKeepError(CpResult *result, const char *call, const char *message,
                              const char *file, int32_t line);

/* Points *text at the text of the newest kept error with that ID, "ERROR <id> in <call>:
 * <message> (<file> line <n>)" (the message replaced by "TRUNCATED MESSAGE" when the
 * pieces pass 1024 characters), or a not-found text. The text lives in one of 20 buffers
 * used in turn: valid until 20 more calls. Returns 0; 257 (kept) for a null text. */
CONVPIPE_API CpResult cpGetErrorMsg(CpResult id, const char **text);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_CPLOG_H */
