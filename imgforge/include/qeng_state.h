/* Operation states, chunks and the call protocol.
 *
 * An operation runs as one state through three calls: init (its init point builds the
 * state from an argument vector), process (once per input chunk, and again while it has
 * more output), and end (frees the state). Input chunk records and their data stay the
 * caller's and are valid during one process call; an output chunk stays valid until the
 * next process or end call. */
#ifndef QENG_STATE_H
#define QENG_STATE_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a zeroed state record of size bytes (an operation's record that begins with the
 * QEngState fields): error cleared, process callback the pass-through, end callback
 * QEngFreeState. 1; 0 when state is null, size is below sizeof(QEngState) or memory runs
 * out (*state is then null). Free it through QEngCallEnd. */
IMGFORGE_API int QEngAllocState(QEngState **state, size_t size);

/* Writes "Free State: <name>" as a debug message when the state has a name, then frees the
 * record (not the message: QEngCallEnd frees that first). 1; 0 for null. */
IMGFORGE_API int QEngFreeState(QEngState *state);

/* Calls the init point. Its result; 0 when any argument is null. */
IMGFORGE_API int QEngCallInit(QEngInitPoint init, QEngArgv argv, QEngState **state);

/* Binds the operation name to its init point (QEngLoadInitPointByName, qeng_desc.h) and
 * calls it with argv. The init point's result; 0 when the name is unknown, its init point
 * cannot be bound, or an argument is null (*state is then left as it was). */
IMGFORGE_API int QEngCallInitByName(const char *name, QEngArgv argv, QEngState **state);

/* Calls the init point with an argument vector made of the words that follow init, up to
 * and including the end word 1, then the address for the state as the last argument:
 * QEngCallInitArgs(init, word..., (QEngWord)1, &state). Its result; 0 when init or the state
 * address is null or memory runs out. */
IMGFORGE_API int QEngCallInitArgs(QEngInitPoint init, ...);

/* The process callback's result (1 or 2: output produced; 0 nothing produced or failed with
 * a message; -1 error). Without a callback, records "No processPoint entry point defined"
 * and returns -1; 0 for a null state. */
IMGFORGE_API int QEngCallProcess(QEngState *state);

/* Stores data, bytes, lines into input chunk 0 and calls process. 0 when there is no input
 * chunk 0. */
IMGFORGE_API int QEngProcessSI(QEngState *state, void *data, int bytes, int lines);

/* Calls process; on 1 or 2 reads output chunk 0 into the three addresses (result 0 when
 * there is no output chunk 0). Other results are returned as they are. */
IMGFORGE_API int QEngProcessSO(QEngState *state, void **data, int *bytes, int *lines);

/* QEngProcessSI and QEngProcessSO together. */
IMGFORGE_API int QEngProcessSISO(QEngState *state, void *in_data, int in_bytes, int in_lines,
                                 void **out_data, int *out_bytes, int *out_lines);

/* Frees the message, then returns the end callback's result (which frees the state; -1
 * means not finished, call again). Without a callback records "No endPoint entry point
 * defined" and returns 0; 0 for null. */
IMGFORGE_API int QEngCallEnd(QEngState *state);

/* Calls the end step, again while it returns -1. 1 when the first call returned 1; -1 when
 * it returned 1 after one or more -1 results; 0 otherwise or for null. */
IMGFORGE_API int QEngAbsoluteCallEnd(QEngState *state);

/* Chunk array access: chunks is a null-ended array of chunk pointers. Each returns 1, or
 * 0 when the array is null or has no chunk at index. */
IMGFORGE_API int QEngSetChunk(QEngChunk **chunks, int index, void *data, int bytes, int lines);
IMGFORGE_API int QEngGetChunk(QEngChunk **chunks, int index, void **data, int *bytes, int *lines);
IMGFORGE_API int QEngResetChunks(QEngChunk **chunks);
IMGFORGE_API int QEngSetChunkFlags(QEngChunk **chunks, int index, int flags);
IMGFORGE_API int QEngGetChunkFlags(QEngChunk **chunks, int index, int *flags);
IMGFORGE_API int QEngMarkChunkFlags(QEngChunk **chunks, int index, int bits);
IMGFORGE_API int QEngClearChunkFlags(QEngChunk **chunks, int index, int bits);

/* The same on one chunk; 0 for null. */
IMGFORGE_API int QEngChunkMarkFlags(QEngChunk *chunk, int bits);
IMGFORGE_API int QEngChunkClearFlags(QEngChunk *chunk, int bits);

/* Copies chunk (null for an empty one) into the first free slot of the state's queue,
 * growing the queue by 4 slots when none is free. 1 with the slot index in *index (may be
 * null); 0 for a null state or no memory. */
IMGFORGE_API int QEngEnqueueChunk(QEngState *state, const QEngChunk *chunk, int *index);

/* A new chunk with the source's flags, counts, capacity, buffer reference and a copy of its
 * data bytes, owned by the caller (free data and record with qeng_internal_free). A null
 * source stores null and gives 1; 0 when copy is null, memory runs out or the source has no
 * bytes. */
IMGFORGE_API int QEngDupChunk(QEngChunk **copy, const QEngChunk *source);

/* Stores the state flags; 1; 0 for null arguments. */
IMGFORGE_API int QEngGetStateFlags(QEngState *state, int *flags);

/* Stores the output count, counting the output header structures first when it is 0 (and
 * keeping the count); 1; 0 for null arguments. */
IMGFORGE_API int QEngGetStateOutputCount(QEngState *state, int *count);

/* Stores the queue capacity; 1; 0 for null arguments. */
IMGFORGE_API int QEngGetStateQueueLength(QEngState *state, int *length);

/* The output's flag word; 0 when index is not below the output count or there are no
 * flags. */
IMGFORGE_API int QEngGetOutputFlags(QEngState *state, int index);

#ifdef __cplusplus
}
#endif

#endif
