// Byte sources and sinks of the JBIG2 reader and writer, the arithmetic coder started on
// them, and the memory sink: a sink over 16384-byte chunks that never moves a byte once
// written, so a length reserved ahead of its data can be patched in place afterwards.
#pragma once

#include <cstdint>

#include "../libencode/mq.h"
#include "jbt_adt.h"
#include "jbt_state.h"

struct Jb2DataSource;
struct Jb2DataSink;

// Makes new bytes available (data, end, position); called only when position = end.
typedef JbtResult (*Jb2SourceRefillFn)(Jb2DataSource* src);
// Makes room (buffer, capacity, position); called only when position = capacity.
typedef JbtResult (*Jb2SinkFlushFn)(Jb2DataSink* sink);
// Told before a skip where the skipped (reserved) bytes start.
typedef JbtResult (*Jb2SinkPrepareSkipFn)(Jb2DataSink* sink);
// The further operation: for the memory sink, writes count bytes into the reserved place.
typedef JbtResult (*Jb2SinkPatchFn)(Jb2DataSink* sink, intptr_t count, const void* bytes);

typedef struct Jb2DataSource {
    const uint8_t* data;
    intptr_t end;       // valid bytes at data
    intptr_t position;  // next byte
    Jb2SourceRefillFn refill;  // null for memory streams
    JbtState* state;
} Jb2DataSource;

typedef struct Jb2DataSink {
    uint8_t* buffer;
    intptr_t capacity;  // one past the last usable byte
    intptr_t position;  // next byte
    intptr_t total;     // bytes written (or skipped) since the last reset
    Jb2SinkFlushFn flush;
    Jb2SinkPrepareSkipFn prepareSkip;
    Jb2SinkPatchFn patch;
    JbtState* state;
} Jb2DataSink;

// A filled chunk of a memory sink.
typedef struct Jb2MemChunk {
    uint8_t* data;   // state malloc
    intptr_t count;  // bytes written in it
} Jb2MemChunk;

#define JB2_MEM_CHUNK_BYTES 16384

// ---- Sources: each reports through the source's state and returns a JbtResult ----

// The next byte into *byte: 118 when the source is dry and has no refill, 2003 when the
// refill brings nothing, else the refill's code.
JbtResult jb2_srcReadByte(Jb2DataSource* src, uint8_t* byte);
// The fast case of jb2_srcReadByte, inline.
inline JbtResult jb2_srcGetByte(Jb2DataSource* src, uint8_t* byte) {
    if (src->position < src->end) {
        *byte = src->data[src->position++];
        return JBT_OK;
    }
    return jb2_srcReadByte(src, byte);
}
// Copies up to n bytes, refilling as needed; *copied = bytes copied (short when the data
// end or a refill fails: 118 without refill, the refill's code, or 2003 for a refill
// that brings nothing). Callers report a short count as 2003.
JbtResult jb2_srcRead(Jb2DataSource* src, void* out, intptr_t n, intptr_t* copied);
// Starts dec on the bytes from the position on; later chunks come from the refill. A
// source without refill (or a refill that fails) ends the data for the decoder, which
// then goes on with one bits as T.88 asks; that is not reported.
void jb2_srcStartMQ(Jb2DataSource* src, JbtMQDecoder* dec);
// Puts the position where the arithmetic decoder stopped; 118 when it has no position.
JbtResult jb2_srcResumeAfterMQ(Jb2DataSource* src, const JbtMQDecoder* dec);
// A source over n bytes of memory, with no refill.
Jb2DataSource jb2_memSource(const uint8_t* data, intptr_t n, JbtState* state);

// ---- Sinks ----

// Stores byte when the buffer is full: flush (none: 118), still full: 2003.
JbtResult jb2_sinkPutFull(Jb2DataSink* sink, uint8_t byte);
inline JbtResult jb2_sinkPutByte(Jb2DataSink* sink, uint8_t byte) {
    if (sink->position < sink->capacity) {
        sink->buffer[sink->position++] = byte;
        ++sink->total;
        return JBT_OK;
    }
    return jb2_sinkPutFull(sink, byte);
}
// Writes n bytes, flushing as needed; *written = bytes written.
JbtResult jb2_sinkWrite(Jb2DataSink* sink, const void* bytes, intptr_t n, intptr_t* written);
// Reserves n bytes: tells prepareSkip (when set), then advances without writing,
// flushing each time the capacity is crossed. The skipped bytes count in the total.
JbtResult jb2_sinkSkip(Jb2DataSink* sink, intptr_t n);
// Calls the further operation (none: 118).
JbtResult jb2_sinkPatch(Jb2DataSink* sink, intptr_t n, const void* bytes);
inline void jb2_sinkResetTotal(Jb2DataSink* sink) { sink->total = 0; }
inline intptr_t jb2_sinkTotal(const Jb2DataSink* sink) { return sink->total; }
inline void jb2_sinkAddTotal(Jb2DataSink* sink, intptr_t n) { sink->total += n; }
// Starts enc writing into the sink.
void jb2_sinkStartMQ(Jb2DataSink* sink, JbtMQEncoder* enc);
// Ends the arithmetic-coded data (0xFF 0xAC); 2001 (reported) when it cannot be written.
JbtResult jb2_sinkFinishMQ(Jb2DataSink* sink, JbtMQEncoder* enc);

// ---- Memory sink ----

// A memory sink over a fresh chunk; 1 (reported) when memory runs out, nothing kept.
JbtResult jb2_newMemSink(JbtState* state, Jb2DataSink** out);
// Frees the sink and gives its chunks in order (a list of Jb2MemChunk, owned by the
// caller: see jb2_freeChunkList). 10003 when sink is not a memory sink (nothing freed);
// 1 (reported) when the last chunk's record cannot be had: its data is freed, the sink
// too, and the list of the earlier chunks is still given.
JbtResult jb2_closeMemSink(Jb2DataSink* sink, JbtAdtList** chunks);
// Frees every chunk's data, its record and the list; null is accepted.
void jb2_freeChunkList(JbtAdtList* chunks, JbtState* state);
