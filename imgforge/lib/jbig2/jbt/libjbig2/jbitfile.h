// The bit file: bit fields, most significant bit first, read from a byte source or
// written to a byte sink, the bytes moving four at a time between the source's or sink's
// buffer and a 32-bit register. A bit file borrows its source or sink: after
// jb2BitFileSync the caller may use the source or sink directly, and must call
// jb2BitFileReset before the bit file is used again.
#pragma once

#include <cstdint>

#include "jb2stream.h"

// Supplies the next chunk: its start and length.
typedef JbtResult (*Jb2BitFileChunkFn)(uint8_t** chunkStart, intptr_t* bytesLeft, void* data);

typedef struct Jb2BitFile {
    uint8_t* chunkStart;
    uint8_t* position;
    intptr_t bytesLeft;
    intptr_t bytesWritten;  // writer: bytes stored since the last reset
    int32_t bitCount;       // reader: unread bits in the register; writer: free bits
    uint32_t bits;          // reader: unread bits are the low bitCount bits;
                            // writer: pending bits at the top
    Jb2BitFileChunkFn chunkOp;
    void* chunkData;  // the Jb2DataSource or Jb2DataSink
    JbtState* state;
    uint8_t writer;
} Jb2BitFile;

// Every function returns a JbtResult unless stated; failures are reported.

// A reader over the source's unread bytes / a writer over the sink's free room; 2003
// when no byte can be had, 1 when memory runs out, the chunk operation's code.
JbtResult jb2BitFileOpenReader(Jb2DataSource* src, Jb2BitFile** out);
JbtResult jb2BitFileOpenWriter(Jb2DataSink* sink, Jb2BitFile** out);
JbtResult jb2BitFileNew(uint8_t* chunkStart, intptr_t chunkLength, Jb2BitFileChunkFn op,
                        void* opData, uint8_t writer, JbtState* state, Jb2BitFile** out);

// The next n bits (1-32), first bit most significant. A failure leaves the bits already
// taken consumed: 118 when the source has no refill, 10003 for an empty chunk.
JbtResult jb2BitFileReadBits(Jb2BitFile* bf, int n, uint32_t* value);
// Appends the n (1-32) low bits of value, which must be below 2^n.
JbtResult jb2BitFileWriteBits(Jb2BitFile* bf, uint32_t value, int n);
// The next 8 bits without consuming them, or -1 when fewer than 8 bits are held and the
// chunk has no byte left (no new chunk is asked for).
int32_t jb2BitFilePeekByte(const Jb2BitFile* bf);
// To the next byte boundary: a reader drops the rest of the byte; a writer completes
// the byte with zero bits.
void jb2BitFileAlign(Jb2BitFile* bf);
// Writer: aligns and stores every pending byte. Reader: aligns and moves back to the
// first byte not consumed.
JbtResult jb2BitFileFlush(Jb2BitFile* bf);
// The first byte not consumed (reader, after aligning) / not yet written (writer, after
// flushing).
JbtResult jb2BitFilePosition(Jb2BitFile* bf, uint8_t** position);
// Flushes and hands the position to the source or sink (a writer also adds its bytes
// written to the sink's total).
JbtResult jb2BitFileSync(Jb2BitFile* bf);
// Restarts at the source's or sink's current position.
void jb2BitFileReset(Jb2BitFile* bf);
// Stores the position into the source / flushes, stores the position and adds the bytes
// written into the sink; frees the bit file (also when the writer's flush fails, whose
// code is returned).
JbtResult jb2BitFileCloseReader(Jb2BitFile* bf);
JbtResult jb2BitFileCloseWriter(Jb2BitFile* bf);

// The chunk operations over a source (refill; none: 118) and a sink (the whole buffer
// counts as written, then flush; none: 118).
JbtResult jb2BitFileSourceChunk(uint8_t** chunkStart, intptr_t* bytesLeft, void* source);
JbtResult jb2BitFileSinkChunk(uint8_t** chunkStart, intptr_t* bytesLeft, void* sink);
