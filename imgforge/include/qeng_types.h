/* The records every engine operation shares: the operation state, the image chunk, the
 * argument vector and the init point. */
#ifndef QENG_TYPES_H
#define QENG_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One machine word of an argument vector: a pointer, or the end word 1. */
typedef intptr_t QEngWord;

/* An argument vector: entries of a name word (the specifier text), value words and a null,
 * ended by the word 1. Owned by whoever built it. */
typedef QEngWord *QEngArgv;

/* Chunk flag bits. */
#define QENG_CHUNK_LAST 0x1          /* last chunk of the stream */
#define QENG_CHUNK_MANAGED 0x2       /* the consumer may keep the record with its buffer */
#define QENG_CHUNK_RELEASED 0x4      /* a kept managed chunk the consumer no longer needs */
#define QENG_CHUNK_NO_BUFFER 0x8     /* a managed output record without a buffer yet */
#define QENG_CHUNK_GRAPH_REF 0x10    /* a reference taken by the data-flow graph */
#define QENG_CHUNK_END_IMAGE 0x20    /* completes an image; more images may follow */

/* A piece of an image stream. A record is free for reuse when data, capacity and flags
 * are all 0. */
typedef struct QEngChunk {
    int reserved0;
    int noRead;        /* 1: the header readers return at once without reading */
    int reserved2;
    int reserved3;
    int flags;         /* QENG_CHUNK_* bits */
    int frameWord;     /* third word of the chunk frame of the framed header formats */
    int lines;         /* line count */
    int bytes;         /* byte count */
    int capacity;      /* bytes allocated for data, kept by the buffer's owner */
    intptr_t bufferRef; /* copied with the chunk; the data-flow graph keeps its buffer here */
    unsigned char *data;
} QEngChunk;

struct QEngState;
struct QEngHeaderStruct;

typedef int (*QEngStateCallback)(struct QEngState *state);

/* State flag bits. */
#define QENG_STATE_SHARES_INPUT 0x1  /* outputs may share input buffers */
#define QENG_STATE_SHAPED 0x2        /* built on an operation shape */
#define QENG_STATE_OUTPUTS_OPEN 0x4  /* the number of outputs is still unknown */
#define QENG_STATE_COMPOSITE 0x10    /* a composite parent node */
#define QENG_STATE_LOCKSTEP 0x20     /* takes every input line for line: line y of each makes line y */

/* Output flag bits. */
#define QENG_OUTPUT_IN_PLACE 0x1
#define QENG_OUTPUT_HEADER_UNKNOWN 0x2

/* The record every running operation lives in. An operation's own record begins with
 * these fourteen fields and adds its own behind them. */
typedef struct QEngState {
    int error;                 /* 1 after an error was recorded */
    char *errorMsg;            /* ", "-joined messages; owned, freed by the end call */
    const char *name;          /* the operation's name, or null */
    int flags;                 /* QENG_STATE_* bits */
    QEngStateCallback processPoint;
    QEngStateCallback endPoint;
    struct QEngHeaderStruct **outHeaders; /* null-ended, one per output */
    int *outFlags;             /* one QENG_OUTPUT_* word per output */
    int numOutputs;            /* 0 until counted */
    int reserved;
    QEngChunk **inChunks;      /* null-ended; chunk i is the current data of input i */
    QEngChunk **outChunks;     /* null-ended; chunk i is the current data of output i */
    QEngChunk **chunkQueue;    /* null-ended; chunks the operation keeps, slots reused */
    int queueLength;           /* slots in the queue */
} QEngState;

/* An operation's init point: builds a state from an argument vector. Returns 1 when the
 * state is ready; otherwise the state, when made, holds the message. */
typedef int (*QEngInitPoint)(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
