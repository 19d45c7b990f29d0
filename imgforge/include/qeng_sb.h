/* Smart buffers: first-in first-out byte queues that hold data in memory up to a limit
 * and spill the rest into temporary files, and a byte stream over them.
 *
 * The memory limit is QENG_MEMORY_MAX and the size of one spill file QENG_TEMPFILE_MAX,
 * both read through the engine's environment (qeng_env.h), whose defaults are 15360 and
 * 10240 bytes; spill files are made in the folder QEngMktemp picks (QENG_TEMP). Spill files
 * exist only while they hold unread bytes: consuming or freeing deletes them. A smart
 * buffer is used by one thread at a time. */
#ifndef QENG_SB_H
#define QENG_SB_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One block of the queue: a memory part, a file part, or both; the memory part is read
 * before the file part. */
typedef struct QEngSBBlock QEngSBBlock;
struct QEngSBBlock {
    unsigned char *readPos;  /* first unread byte of the memory part */
    unsigned char *dataEnd;  /* end of the data in the memory part */
    unsigned char *memory;   /* the memory part's allocation, or null */
    intptr_t memorySize;     /* its size in bytes */
    char *fileName;          /* UTF-8 name of the spill file, or null */
    uint16_t *fileNameW;     /* the name in UTF-16; not needed on this platform: null */
    intptr_t fileConsumed;   /* bytes of the file already consumed */
    intptr_t fileBytes;      /* bytes in the file */
    QEngSBBlock *next;
};

typedef struct QEngSB {
    int memoryOnly;          /* non-zero: never spills to files */
    intptr_t memoryMax;      /* bytes held in memory before spilling */
    intptr_t tempFileMax;    /* bytes per spill file */
    intptr_t blockSize;      /* size of a new memory block */
    intptr_t bytesHeld;      /* unread bytes in all */
    intptr_t bytesInMemory;  /* unread bytes in memory blocks */
    QEngSBBlock *first;
    QEngSBBlock *last;
} QEngSB;

/* Makes an empty buffer.
 *   memoryOnly  non-zero: the buffer never spills
 *   blockSize   size of new memory blocks (negative counts as 0); when spilling is allowed
 *               it is lowered to the memory limit if larger
 * The limits come from QENG_MEMORY_MAX and QENG_TEMPFILE_MAX, read as unsigned decimal
 * numbers; a value that is not a number (or no value at all) gives 20000000 and 1000000.
 * Returns the buffer (free it with QEngSBFree), or null when memory runs out. */
IMGFORGE_API QEngSB *QEngSBInit(int memoryOnly, intptr_t blockSize);

/* Appends count bytes. Returns the number taken: less than count only when memory, a
 * spill file or a temporary file name could not be had (the bytes taken are kept in
 * order); 0 for a null buffer, null bytes or count < 1. */
IMGFORGE_API intptr_t QEngSBAppend(QEngSB *sb, const void *bytes, intptr_t count);

/* Copies up to count unread bytes, starting offset bytes after the first unread one, to
 * out, consuming nothing. Returns the number copied: fewer at the end of the data, when
 * the offset lies beyond it (0), or when a spill file cannot be opened or read. */
IMGFORGE_API intptr_t QEngSBPeek(QEngSB *sb, intptr_t offset, void *out, intptr_t count);

/* Consumes up to count bytes from the front, freeing emptied memory parts and deleting
 * emptied spill files. Returns the number consumed. */
IMGFORGE_API intptr_t QEngSBAdvance(QEngSB *sb, intptr_t count);

/* QEngSBPeek at offset 0, then QEngSBAdvance by what was copied. Returns that number. */
IMGFORGE_API intptr_t QEngSBRead(QEngSB *sb, void *out, intptr_t count);

/* Unread bytes held in all (0 for a null buffer). */
IMGFORGE_API intptr_t QEngSBBytesAvailable(QEngSB *sb);

/* Unread bytes held in memory (0 for a null buffer). */
IMGFORGE_API intptr_t QEngSBBytesInMemory(QEngSB *sb);

/* Consumes everything, deleting the spill files, and frees the buffer. Null is accepted. */
IMGFORGE_API void QEngSBFree(QEngSB *sb);

/* A byte stream over the buffer: read is QEngSBRead, write is QEngSBAppend, flush does
 * nothing, seek gives -1; close frees the stream record and leaves the buffer, which
 * stays the caller's and must outlive the stream. Returns the stream, or null for a null
 * buffer or when memory runs out. */
IMGFORGE_API QEngIO *QEngIO_SB(QEngSB *sb);

#ifdef __cplusplus
}
#endif

#endif
