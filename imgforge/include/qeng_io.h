/* Engine byte streams: one record of five methods over files, descriptors, C files, memory,
 * text buffers, smart buffers and sets of streams.
 *
 * Every reader and writer of the engine moves bytes through a QEngIO, so the same code
 * reads from a file, a text in memory, a smart buffer (qeng_sb.h) or standard input. A
 * method may move fewer bytes than asked; QEngIOReadBytes and QEngIOWriteBytes loop.
 * Callers call the methods through the record. A stream is used by one thread at a time.
 *
 * Anyone may build a stream of their own: allocate a record (larger than QEngIO when the
 * back end needs more fields, with QEngIO first), fill all five methods and make close
 * free it. The constructors below fill every method of the records they make. */
#ifndef QENG_IO_H
#define QENG_IO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h> /* FILE, for QEngIO_FP */

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngIO QEngIO;

/* Seek origins. */
#define QENG_SEEK_SET 0
#define QENG_SEEK_CUR 1
#define QENG_SEEK_END 2

struct QEngIO {
    intptr_t reserved[2]; /* zero */
    /* Ends the stream and frees the record; whether the back end is closed depends on the
     * back end. 1, or 0 when closing an owned back end failed (the record is freed anyway). */
    int (*close)(QEngIO *io);
    /* Reads up to count bytes: the number read (more than 0), 0 at the end, negative on
     * error. */
    int (*read)(QEngIO *io, void *buffer, int count);
    /* Writes up to count bytes: the number written (more than 0), 0 or negative when
     * nothing could be written. */
    int (*write)(QEngIO *io, const void *bytes, int count);
    /* Pushes buffered bytes to the back end. 1, or 0 when that fails. */
    int (*flush)(QEngIO *io);
    /* Moves to offset from origin (QENG_SEEK_*): the new position from the start, or -1
     * when the stream cannot seek there. */
    intptr_t (*seek)(QEngIO *io, intptr_t offset, int origin);
    /* The back end: descriptor, C file, smart buffer, text memory or member list. Further
     * fields of the engine's back ends follow this record in memory and are private. */
    void *backEnd;
};

/* Calls io->read until count bytes are read or a call returns less than 1.
 *   io      in  the stream; null reads nothing
 *   buffer  out receives the bytes
 * Returns the number of bytes read (0 for a null stream, a null buffer or count < 1). */
IMGFORGE_API int QEngIOReadBytes(QEngIO *io, void *buffer, int count);

/* Calls io->write until count bytes are written or a call returns less than 1. Returns the
 * number of bytes written (0 for a null stream, null bytes or count < 1). */
IMGFORGE_API int QEngIOWriteBytes(QEngIO *io, const void *bytes, int count);

/* Reads one line into buffer, which holds size + 1 bytes. Reads a byte at a time: a
 * carriage return is dropped; a line feed ends the line and is not stored; the end of the
 * stream ends the line; stops after size stored bytes (the rest of the line stays
 * unread). The text is always terminated (for size < 1 an empty text is stored).
 * Returns the number of bytes stored; -1 on a read error (what was read stays, terminated),
 * for a null stream or a null buffer. */
IMGFORGE_API int QEngIOReadString(QEngIO *io, char *buffer, int size);

/* One call of io->write with the text's length (no terminator). Returns that call's
 * result; -1 for a null stream or text, 0 for an empty text. */
IMGFORGE_API int QEngIOWriteString(QEngIO *io, const char *text);

/* Reads one line keeping its line feed into buffer, which holds size + 2 bytes (the line,
 * its line feed, the terminator). Reads a byte at a time until size bytes other than the
 * line feed are stored, a line feed is stored, or a read does not return 1; carriage
 * returns are dropped. The text is always terminated. Returns 1 when a byte was stored,
 * else 0 (also for a null stream or buffer, or size < 0). */
IMGFORGE_API int QEngIOGets(QEngIO *io, char *buffer, int size);

/* A stream over an open descriptor. Reads and writes are the descriptor's (negative on
 * error); seeks work when the descriptor is a regular file, else give -1; flush does
 * nothing; close frees the record and leaves the descriptor open.
 * Returns a new stream (free it with its close), or null when memory runs out or fd < 0. */
IMGFORGE_API QEngIO *QEngIO_FD(int fd);

/* A stream over an open C file (not taken over). Reads and writes are of 1-byte items;
 * when nothing moves and the file's error indicator is set the result is -1, else 0.
 * Flush is the file's; seeks work when the file's descriptor is a regular file (the result
 * is the new position), else give -1; close frees the record and leaves the file open.
 * Returns a new stream, or null when memory runs out or file is null. */
IMGFORGE_API QEngIO *QEngIO_FP(FILE *file);

/* A stream over count member streams, read and written in list order from the current
 * member (at first the first). The list is copied; the members stay the caller's and stay
 * open when the multiplexer is closed.
 *   read  asks the current member; a member at its end (0) makes the next one current;
 *         when none is left -1. A member's error (negative) ends the call with that result.
 *   write writes to the current member; a member that takes nothing (0) makes the next
 *         one current; returns what the member wrote, 0 when no member is left, or the
 *         member's negative result.
 *   flush flushes every member; seek gives -1.
 * Returns a new stream, or null when memory runs out, members is null with count > 0, or
 * count < 0. */
IMGFORGE_API QEngIO *QEngIO_Multiplex(QEngIO **members, int count);

/* Makes member index (0 first; index == count means none is left) current.
 * Returns 1; 0 when io is not a multiplexer, or index is negative or larger than the
 * member count. */
IMGFORGE_API int QEngIOMultiplexSet(QEngIO *io, int index);

/* A stream over the caller's memory of size bytes, with a read and a write position (both
 * at the start at first). The memory stays the caller's and must outlive the stream.
 *   read  copies from the read position up to the end of the memory; 0 at the end.
 *   write copies at the write position up to the end of the memory; when fewer bytes were
 *         written than there was room for, a zero byte is stored after them (the memory
 *         stays a terminated text); returns the count written, 0 when full.
 *   seek  from the start, the read position, or the size: the position P must satisfy
 *         0 <= P < size, else -1; both positions move to P; returns P.
 *   flush does nothing; close frees the record.
 * Returns a new stream, or null when memory runs out, buffer is null, or size < 0. */
IMGFORGE_API QEngIO *QEngIO_Str(char *buffer, intptr_t size);

/* Moves both positions of a text stream to the start. Returns io (null when io is not a
 * text stream). */
IMGFORGE_API QEngIO *QEngIOStrReset(QEngIO *io);

/* A stream over a platform file handle (on this system an open descriptor), not owned.
 * Reads give the bytes read, 0 at the end and on failure (an error looks like the end);
 * writes give the bytes written, 0 on failure. Seeks on a disk file move as asked and
 * give the new position or -1; on other handles the origin is ignored and the offset
 * counted from the start. Flush does nothing; close frees the record.
 * Returns a new stream, or null when memory runs out or handle < 0. */
IMGFORGE_API QEngIO *QEngIO_HANDLE(intptr_t handle);

/* Opens the file named (UTF-8) with the mode letters, searched anywhere in mode:
 *   "r"                  read (read and write with "+"); the file must exist
 *   "w" without "r"      write (read and write with "+"); creates or truncates
 *   "a" without r or w   write (read and write with "+"); opens or creates, and every
 *                        write goes to the end of the file
 * The file is not inherited by child processes. The stream owns it: close closes it.
 * Otherwise it behaves as QEngIO_HANDLE. Returns the new stream, or null for a null name,
 * a name beginning with "http://" (any case), a name that is not valid UTF-8, a mode with
 * none of the letters, a failed open (debug message "CreateFileW failed with code %d\n"
 * with the system's error number), or no memory (the file is closed again). After a null
 * errno is ENOMEM exactly when memory ran out (EINVAL for a refused name or mode, else the
 * open's own). */
IMGFORGE_API QEngIO *QEngIO_FileName(const char *name, const char *mode);

#ifdef __cplusplus
}
#endif

#endif
