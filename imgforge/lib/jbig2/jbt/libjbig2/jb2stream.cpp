// Byte sources and sinks, the arithmetic coder bound to them, and the memory sink.
//
// The memory sink writes into 16384-byte chunks; a full chunk goes to its list as it is
// and writing goes on in a fresh one, so nothing already written moves. A reservation
// (skip) records where it starts: the write offset and the list's last node at that
// moment, the chunk being written not yet being in the list. Patching later walks from
// the chunk after that node, which may by then be in the list or still be the current one.
#include "jb2stream.h"

#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"

using namespace imgforge::jbt;

namespace {

// Holds one reservation mark only: a second skip overwrites it, so a reserved place has to be
// patched before the next skip.
struct MemSink {
    Jb2DataSink sink;  // first, so the sink's address is the record's
    JbtAdtList* chunks;
    intptr_t mark_offset;
    JbtAdtListNode* mark_node;
};

// Valid only for sinks made by jb2_newMemSink, since the cast relies on the sink being the first
// member of a MemSink.
MemSink* mem_of(Jb2DataSink* sink) { return reinterpret_cast<MemSink*>(sink); }

// Takes over data only on success. When the record or its list entry cannot be had, the record is
// freed by its holder and data still belongs to the caller.
JbtResult append_chunk(JbtState* st, JbtAdtList* list, uint8_t* data, intptr_t count) {
    auto rec = state_malloc<Jb2MemChunk>(st, sizeof(Jb2MemChunk));
    if (!rec) return JBT_ERR_NO_MEMORY;
    rec->data = data;
    rec->count = count;
    if (JbtAdt_liAdd(list, rec.get(), nullptr) != JBT_OK) return JBT_ERR_NO_MEMORY;
    rec.release();  // the list holds it
    return JBT_OK;
}

JbtResult mem_flush(Jb2DataSink* sink) {
    MemSink* m = mem_of(sink);
    JbtState* st = sink->state;
    // The fresh chunk is obtained before the full one goes to the list, so a failure at either
    // step leaves buffer, capacity and position as they were.
    auto fresh = state_malloc<uint8_t>(st, JB2_MEM_CHUNK_BYTES);
    if (!fresh) return report(st, JBT_ERR_NO_MEMORY);
    if (append_chunk(st, m->chunks, sink->buffer, sink->position) != JBT_OK)
        return report(st, JBT_ERR_NO_MEMORY);
    sink->buffer = fresh.release();
    sink->capacity = JB2_MEM_CHUNK_BYTES;
    sink->position = 0;
    return JBT_OK;
}

JbtResult mem_mark(Jb2DataSink* sink) {
    MemSink* m = mem_of(sink);
    m->mark_offset = sink->position;
    // When this is null, mem_patch starts at the list's head, which covers a mark set before the
    // first flush.
    m->mark_node = m->chunks->tail;
    return JBT_OK;
}

// Example: 4 bytes reserved at position 16382 take the last 2 bytes of that chunk and the first 2
// of the next. With the first chunk in the list (count 16384), take is 2, offset drops to 0 and
// the other 2 bytes go to the following chunk. Position and total stay untouched, so writing goes
// on where it was.
JbtResult mem_patch(Jb2DataSink* sink, intptr_t n, const void* bytes) {
    MemSink* m = mem_of(sink);
    if (n < 0 || (n > 0 && !bytes)) return JBT_ERR_ASSERT;
    const auto* src = static_cast<const uint8_t*>(bytes);
    intptr_t offset = m->mark_offset;
    for (JbtAdtListNode* node = m->mark_node ? m->mark_node->next : m->chunks->head;
         node && n > 0; node = node->next) {
        auto* chunk = static_cast<Jb2MemChunk*>(node->data);
        if (offset < chunk->count) {
            const intptr_t take = std::min(n, chunk->count - offset);
            std::memcpy(chunk->data + offset, src, static_cast<std::size_t>(take));
            src += take;
            n -= take;
            offset = 0;
        } else {
            // A mark set on an exactly full chunk has offset 16384, equal to its count;
            // subtracting gives 0, the start of the next chunk, where the skipped bytes really
            // begin.
            offset -= chunk->count;
        }
    }
    if (n == 0) return JBT_OK;
    // What the listed chunks did not take has to fit in the chunk being written. Bytes that fell
    // into listed chunks are already copied when this refuses.
    if (offset + n > sink->capacity) return JBT_ERR_ASSERT;
    std::memcpy(sink->buffer + offset, src, static_cast<std::size_t>(n));
    return JBT_OK;
}

uint8_t source_mq_refill(const uint8_t** chunk, intptr_t* length, void* data) {
    auto* src = static_cast<Jb2DataSource*>(data);
    // The decoder has taken everything; running past the data is normal for it (it goes
    // on with one bits), so a missing refill is not reported here.
    src->position = src->end;
    if (!src->refill || src->refill(src) != JBT_OK || src->position >= src->end) return 0;
    *chunk = src->data + src->position;
    *length = src->end - src->position;
    return 1;
}

// The encoder learns only whether the byte was stored; the sink's own result code stops here,
// which is why jb2_sinkFinishMQ can report only a write error.
uint8_t sink_mq_byte(uint8_t byte, void* data) {
    auto* sink = static_cast<Jb2DataSink*>(data);
    return jb2_sinkPutByte(sink, byte) == JBT_OK;
}

JbtResult refill_source(Jb2DataSource* src) {
    if (!src->refill) return report(src->state, JBT_ERR_NULL_POINTER);
    const JbtResult r = src->refill(src);
    if (r != JBT_OK) return r;
    // A refill that succeeds without bringing bytes has to be an error, or jb2_srcRead would copy
    // 0 bytes for ever.
    if (src->position >= src->end) return report(src->state, JBT_ERR_BAD_FILE_LENGTH);
    return JBT_OK;
}

JbtResult flush_sink(Jb2DataSink* sink) {
    if (!sink->flush) return report(sink->state, JBT_ERR_NULL_POINTER);
    const JbtResult r = sink->flush(sink);
    if (r != JBT_OK) return r;
    // The same guard for sinks: without room after a flush, jb2_sinkWrite would loop without
    // progress and jb2_sinkPutFull would store past the buffer.
    if (sink->position >= sink->capacity) return report(sink->state, JBT_ERR_BAD_FILE_LENGTH);
    return JBT_OK;
}

}  // namespace

JbtResult jb2_srcReadByte(Jb2DataSource* src, uint8_t* byte) {
    if (src->position >= src->end) {
        const JbtResult r = refill_source(src);
        if (r != JBT_OK) return r;
    }
    *byte = src->data[src->position++];
    return JBT_OK;
}

JbtResult jb2_srcRead(Jb2DataSource* src, void* out, intptr_t n, intptr_t* copied) {
    auto* dst = static_cast<uint8_t*>(out);
    intptr_t done = 0;
    JbtResult r = JBT_OK;
    while (done < n) {
        // Refilling waits until a byte is really needed, so a read ending exactly at end does not
        // ask for more. Example: n = 10 with 4 bytes left copies 4, refills, then copies 6.
        if (src->position >= src->end && (r = refill_source(src)) != JBT_OK) break;
        const intptr_t take = std::min(n - done, src->end - src->position);
        std::memcpy(dst + done, src->data + src->position, static_cast<std::size_t>(take));
        src->position += take;
        done += take;
    }
    if (copied) *copied = done;
    return r;
}

// The source's position does not follow the decoder while it runs; jb2_srcResumeAfterMQ has to set
// it before anything else reads from the source.
void jb2_srcStartMQ(Jb2DataSource* src, JbtMQDecoder* dec) {
    const intptr_t avail = src->end - src->position;
    JbtMQ_initDec(dec, avail > 0 ? src->data + src->position : nullptr, avail > 0 ? avail : 0,
                  source_mq_refill, src, src->state);
}

JbtResult jb2_srcResumeAfterMQ(Jb2DataSource* src, const JbtMQDecoder* dec) {
    if (!dec->pos) return report(src->state, JBT_ERR_NULL_POINTER);
    // The difference is meaningful only while the decoder's pointer lies in the source's current
    // data, that is, with no other refill in between.
    src->position = dec->pos - src->data;
    return JBT_OK;
}

Jb2DataSource jb2_memSource(const uint8_t* data, intptr_t n, JbtState* state) {
    return Jb2DataSource{data, n, 0, nullptr, state};
}

JbtResult jb2_sinkPutFull(Jb2DataSink* sink, uint8_t byte) {
    if (sink->position >= sink->capacity) {
        const JbtResult r = flush_sink(sink);
        if (r != JBT_OK) return r;
    }
    sink->buffer[sink->position++] = byte;
    ++sink->total;
    return JBT_OK;
}

JbtResult jb2_sinkWrite(Jb2DataSink* sink, const void* bytes, intptr_t n, intptr_t* written) {
    const auto* src = static_cast<const uint8_t*>(bytes);
    intptr_t done = 0;
    JbtResult r = JBT_OK;
    while (done < n) {
        if (sink->position >= sink->capacity && (r = flush_sink(sink)) != JBT_OK) break;
        const intptr_t take = std::min(n - done, sink->capacity - sink->position);
        std::memcpy(sink->buffer + sink->position, src + done, static_cast<std::size_t>(take));
        sink->position += take;
        sink->total += take;
        done += take;
    }
    if (written) *written = done;
    return r;
}

JbtResult jb2_sinkSkip(Jb2DataSink* sink, intptr_t n) {
    // The mark is taken before any flush, and even for n = 0. The reserved bytes hold whatever the
    // buffer held until they are patched.
    if (sink->prepareSkip) {
        const JbtResult r = sink->prepareSkip(sink);
        if (r != JBT_OK) return r;
    }
    while (n > 0) {
        if (sink->position >= sink->capacity) {
            const JbtResult r = flush_sink(sink);
            if (r != JBT_OK) return r;
        }
        const intptr_t take = std::min(n, sink->capacity - sink->position);
        sink->position += take;
        sink->total += take;
        n -= take;
    }
    return JBT_OK;
}

JbtResult jb2_sinkPatch(Jb2DataSink* sink, intptr_t n, const void* bytes) {
    if (!sink->patch) return report(sink->state, JBT_ERR_NULL_POINTER);
    return sink->patch(sink, n, bytes);
}

void jb2_sinkStartMQ(Jb2DataSink* sink, JbtMQEncoder* enc) {
    JbtMQ_initEnc(enc, sink_mq_byte, sink, sink->state);
}

JbtResult jb2_sinkFinishMQ(Jb2DataSink* sink, JbtMQEncoder* enc) {
    if (!JbtMQ_flush(enc)) return report(sink->state, JBT_ERR_WRITE);
    return JBT_OK;
}

JbtResult jb2_newMemSink(JbtState* state, Jb2DataSink** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    auto m = state_calloc<MemSink>(state, 1, sizeof(MemSink));
    auto chunk = state_malloc<uint8_t>(state, JB2_MEM_CHUNK_BYTES);
    JbtAdtList* list = nullptr;
    // The list is tried only once both allocations have succeeded, so on failure there is never a
    // list to free and the two holders release the rest.
    if (!m || !chunk || JbtAdt_liNew(&list, state) != JBT_OK)
        return report(state, JBT_ERR_NO_MEMORY);
    m->chunks = list;
    m->sink = Jb2DataSink{chunk.release(), JB2_MEM_CHUNK_BYTES, 0, 0, mem_flush, mem_mark,
                          mem_patch, state};
    *out = &m.release()->sink;
    return JBT_OK;
}

JbtResult jb2_closeMemSink(Jb2DataSink* sink, JbtAdtList** chunks) {
    if (!sink || !chunks) return JBT_ERR_NULL_POINTER;
    // The flush function identifies a memory sink; it is checked before the cast to MemSink.
    if (sink->flush != mem_flush) return JBT_ERR_ASSERT;
    MemSink* m = mem_of(sink);
    JbtState* st = sink->state;
    // The current chunk is appended even when nothing was written to it, so a successful close
    // gives at least one record, possibly with count 0.
    JbtResult r = append_chunk(st, m->chunks, sink->buffer, sink->position);
    if (r != JBT_OK) {
        st->free(sink->buffer);
        r = report(st, r);
    }
    *chunks = m->chunks;
    st->free(m);
    return r;
}

void jb2_freeChunkList(JbtAdtList* chunks, JbtState* state) {
    if (!chunks) return;
    // The nodes stay alive until the list itself is freed, so stepping to the next one after
    // freeing a record is valid.
    for (JbtAdtListNode* n = chunks->head; n; n = n->next) {
        auto* c = static_cast<Jb2MemChunk*>(n->data);
        if (c) state->free(c->data);
        state->free(c);
    }
    JbtAdt_liFree(chunks);
}
