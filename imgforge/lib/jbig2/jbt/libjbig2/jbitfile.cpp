// The bit file over byte sources and sinks. A reader loads the register four bytes at a
// time (fewer, into its low end, at a chunk's end); a writer stores it four bytes at a
// time (fewer, from its top, when the chunk has less room). The chunk operation runs
// only when a chunk is used up, so a bit file never asks for data it does not need.
#include "jbitfile.h"

#include "../jbt_internal.h"

using namespace imgforge::jbt;

namespace {

// Valid for n from 0 to 63, since a 64-bit shift by 64 is undefined; n = 0 gives an empty mask, n
// = 3 gives 7.
inline uint64_t low_mask(int n) { return (uint64_t{1} << n) - 1; }

// Success guarantees at least one byte at position. An empty chunk yields JBT_ERR_ASSERT
// unreported; the public functions report that code themselves and pass the chunk operation's
// other codes on.
JbtResult next_chunk(Jb2BitFile* bf) {
    const JbtResult r = bf->chunkOp(&bf->chunkStart, &bf->bytesLeft, bf->chunkData);
    if (r != JBT_OK) return r;
    if (!bf->chunkStart || bf->bytesLeft <= 0) return JBT_ERR_ASSERT;
    bf->position = bf->chunkStart;
    return JBT_OK;
}

// The register is overwritten, so callers must have used up its bits first. One load takes its
// bytes from a single chunk, which lets reader_flush step back without crossing into an earlier
// one.
JbtResult load(Jb2BitFile* bf) {
    while (bf->bytesLeft == 0) {
        const JbtResult r = next_chunk(bf);
        if (r != JBT_OK) return r;
    }
    // With 2 bytes left, k is 2: they land in the low 16 bits and bitCount becomes 16.
    const intptr_t k = bf->bytesLeft >= 4 ? 4 : bf->bytesLeft;
    uint32_t v = 0;
    for (intptr_t i = 0; i < k; ++i) v = v << 8 | bf->position[i];
    bf->bits = v;
    bf->bitCount = static_cast<int32_t>(8 * k);
    bf->position += k;
    bf->bytesLeft -= k;
    return JBT_OK;
}

// Called with a full register. When the chunk has room for only 2 bytes, the top two go out, the
// other two move to the top and bitCount becomes 16, so the caller may need another store.
JbtResult store(Jb2BitFile* bf) {
    while (bf->bytesLeft == 0) {
        const JbtResult r = next_chunk(bf);
        if (r != JBT_OK) return r;
    }
    const intptr_t k = bf->bytesLeft >= 4 ? 4 : bf->bytesLeft;
    for (intptr_t i = 0; i < k; ++i) bf->position[i] = static_cast<uint8_t>(bf->bits >> (24 - 8 * i));
    bf->bits = k == 4 ? 0 : bf->bits << (8 * k);
    bf->bitCount = static_cast<int32_t>(8 * k);
    bf->position += k;
    bf->bytesLeft -= k;
    bf->bytesWritten += k;
    return JBT_OK;
}

JbtResult writer_flush(Jb2BitFile* bf) {
    // Rounding the free count down completes the last byte with zeros: 5 pending bits leave 27
    // free, rounded to 24, so one byte is stored.
    bf->bitCount -= bf->bitCount % 8;
    // Going byte by byte lets the pending bytes span two chunks. The state is updated after each
    // byte, so a failure leaves the register holding just the unstored ones.
    for (int32_t n = (32 - bf->bitCount) / 8; n > 0; --n) {
        if (bf->bytesLeft == 0) {
            const JbtResult r = next_chunk(bf);
            if (r != JBT_OK) return r;
        }
        *bf->position++ = static_cast<uint8_t>(bf->bits >> 24);
        bf->bits <<= 8;
        --bf->bytesLeft;
        ++bf->bytesWritten;
        bf->bitCount += 8;
    }
    bf->bits = 0;
    bf->bitCount = 32;
    return JBT_OK;
}

void reader_flush(Jb2BitFile* bf) {
    bf->bitCount -= bf->bitCount % 8;
    // Whole bytes that were loaded but not read go back to the chunk: 19 unread bits round down to
    // 16, so position moves back 2 bytes.
    bf->position -= bf->bitCount / 8;
    bf->bytesLeft += bf->bitCount / 8;
    bf->bits = 0;
    bf->bitCount = 0;
}

}  // namespace

JbtResult jb2BitFileNew(uint8_t* chunkStart, intptr_t chunkLength, Jb2BitFileChunkFn op,
                        void* opData, uint8_t writer, JbtState* state, Jb2BitFile** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out || !op) return report(state, JBT_ERR_NULL_POINTER);
    // Without a usable first chunk the operation is asked at once, so a new bit file starts with
    // at least one byte to read or fill.
    if (!chunkStart || chunkLength <= 0) {
        const JbtResult r = op(&chunkStart, &chunkLength, opData);
        if (r != JBT_OK) return r;
        if (!chunkStart || chunkLength <= 0) return report(state, JBT_ERR_BAD_FILE_LENGTH);
    }
    auto* bf = static_cast<Jb2BitFile*>(state->malloc(sizeof(Jb2BitFile)));
    if (!bf) return report(state, JBT_ERR_NO_MEMORY);
    *bf = Jb2BitFile{chunkStart, chunkStart, chunkLength, 0, writer ? 32 : 0, 0, op, opData,
                     state, static_cast<uint8_t>(writer ? 1 : 0)};
    *out = bf;
    return JBT_OK;
}

JbtResult jb2BitFileOpenReader(Jb2DataSource* src, Jb2BitFile** out) {
    if (!src) return JBT_ERR_NULL_POINTER;
    // The reader never writes through the chunk pointer.
    auto* start = const_cast<uint8_t*>(src->data ? src->data + src->position : nullptr);
    return jb2BitFileNew(start, src->end - src->position, jb2BitFileSourceChunk, src, 0,
                         src->state, out);
}

JbtResult jb2BitFileOpenWriter(Jb2DataSink* sink, Jb2BitFile** out) {
    if (!sink) return JBT_ERR_NULL_POINTER;
    return jb2BitFileNew(sink->buffer ? sink->buffer + sink->position : nullptr,
                         sink->capacity - sink->position, jb2BitFileSinkChunk, sink, 1,
                         sink->state, out);
}

JbtResult jb2BitFileReadBits(Jb2BitFile* bf, int n, uint32_t* value) {
    if (n < 1 || n > 32) return report(bf->state, JBT_ERR_BAD_PARAMETER);
    uint64_t v = 0;
    // Takes what the register holds as the high part, then reloads. With 3 bits held and n = 10, v
    // gets those 3, n becomes 7, and the top 7 of the new load follow. Short chunks can make this
    // loop run several times.
    while (bf->bitCount < n) {
        v = v << bf->bitCount | (bf->bits & low_mask(bf->bitCount));
        n -= bf->bitCount;
        bf->bitCount = 0;
        const JbtResult r = load(bf);
        if (r != JBT_OK) return r == JBT_ERR_ASSERT ? report(bf->state, r) : r;
    }
    v = v << n | ((bf->bits >> (bf->bitCount - n)) & low_mask(n));
    bf->bitCount -= n;
    *value = static_cast<uint32_t>(v);
    return JBT_OK;
}

JbtResult jb2BitFileWriteBits(Jb2BitFile* bf, uint32_t value, int n) {
    if (n < 1 || n > 32) return report(bf->state, JBT_ERR_BAD_PARAMETER);
    // The 64-bit copy keeps the shifts below defined even when n is 32.
    uint64_t v = value & low_mask(n);
    while (bf->bitCount < n) {
        if (bf->bitCount > 0) {
            // The value's high bits fill the register first: with 3 free bits and n = 10, v >> 7
            // goes in, and the low 7 bits wait for the store.
            bf->bits |= static_cast<uint32_t>(v >> (n - bf->bitCount));
            n -= bf->bitCount;
            v &= low_mask(n);
            bf->bitCount = 0;
        }
        const JbtResult r = store(bf);
        if (r != JBT_OK) return r == JBT_ERR_ASSERT ? report(bf->state, r) : r;
    }
    // ORing relies on the free low bits of the register being zero, which store and writer_flush
    // keep true by shifting zeros in.
    bf->bits |= static_cast<uint32_t>(v << (bf->bitCount - n));
    bf->bitCount -= n;
    return JBT_OK;
}

int32_t jb2BitFilePeekByte(const Jb2BitFile* bf) {
    if (bf->bitCount >= 8) return static_cast<int32_t>((bf->bits >> (bf->bitCount - 8)) & 0xFF);
    if (bf->bytesLeft == 0) return -1;
    // With 3 bits held, need is 5: the held bits move up by 5 and the next byte's top 5 bits fill
    // the gap. Neither position nor bitCount changes.
    const int need = 8 - bf->bitCount;
    const uint32_t held = bf->bits & static_cast<uint32_t>(low_mask(bf->bitCount));
    return static_cast<int32_t>((held << need | uint32_t{bf->position[0]} >> (8 - need)) & 0xFF);
}

void jb2BitFileAlign(Jb2BitFile* bf) { bf->bitCount -= bf->bitCount % 8; }

JbtResult jb2BitFileFlush(Jb2BitFile* bf) {
    if (!bf->writer) {
        reader_flush(bf);
        return JBT_OK;
    }
    const JbtResult r = writer_flush(bf);
    return r == JBT_ERR_ASSERT ? report(bf->state, r) : r;
}

JbtResult jb2BitFilePosition(Jb2BitFile* bf, uint8_t** position) {
    if (bf->writer) {
        const JbtResult r = jb2BitFileFlush(bf);
        if (r != JBT_OK) return r;
        *position = bf->position;
        return JBT_OK;
    }
    // The register stays loaded, so reading can go on from here; its whole unread bytes are only
    // subtracted from the returned pointer.
    jb2BitFileAlign(bf);
    *position = bf->position - bf->bitCount / 8;
    return JBT_OK;
}

JbtResult jb2BitFileSync(Jb2BitFile* bf) {
    const JbtResult r = jb2BitFileFlush(bf);
    if (r != JBT_OK) return r;
    if (bf->writer) {
        auto* sink = static_cast<Jb2DataSink*>(bf->chunkData);
        // The offset is taken from the sink's current buffer, because the chunk in use was set
        // from that buffer by the last flush or reset.
        sink->position = bf->position - sink->buffer;
        sink->total += bf->bytesWritten;
        // Cleared so that the next sync or the close does not add the same bytes to the total
        // again.
        bf->bytesWritten = 0;
    } else {
        auto* src = static_cast<Jb2DataSource*>(bf->chunkData);
        src->position = bf->position - src->data;
    }
    return JBT_OK;
}

// Discards whatever the register holds, so pending writer bits are lost unless a sync came first.
// An exhausted source or sink is accepted: bytesLeft is then 0 and the next load or store asks for
// a chunk.
void jb2BitFileReset(Jb2BitFile* bf) {
    if (bf->writer) {
        auto* sink = static_cast<Jb2DataSink*>(bf->chunkData);
        bf->chunkStart = sink->buffer + sink->position;
        bf->bytesLeft = sink->capacity - sink->position;
        bf->bitCount = 32;
        bf->bytesWritten = 0;
    } else {
        auto* src = static_cast<Jb2DataSource*>(bf->chunkData);
        bf->chunkStart = const_cast<uint8_t*>(src->data + src->position);
        bf->bytesLeft = src->end - src->position;
        bf->bitCount = 0;
    }
    bf->position = bf->chunkStart;
    bf->bits = 0;
}

JbtResult jb2BitFileCloseReader(Jb2BitFile* bf) {
    if (!bf) return JBT_ERR_NULL_POINTER;
    auto* src = static_cast<Jb2DataSource*>(bf->chunkData);
    // A partly read byte counts as consumed.
    src->position = bf->position - bf->bitCount / 8 - src->data;
    bf->state->free(bf);
    return JBT_OK;
}

JbtResult jb2BitFileCloseWriter(Jb2BitFile* bf) {
    if (!bf) return JBT_ERR_NULL_POINTER;
    JbtState* st = bf->state;
    JbtResult r = writer_flush(bf);
    if (r != JBT_OK) {
        // The sink's position and total are left as they were, and the state pointer was saved
        // because bf is gone before the report.
        st->free(bf);
        return report(st, r);
    }
    auto* sink = static_cast<Jb2DataSink*>(bf->chunkData);
    sink->position = bf->position - sink->buffer;
    sink->total += bf->bytesWritten;
    st->free(bf);
    return JBT_OK;
}

JbtResult jb2BitFileSourceChunk(uint8_t** chunkStart, intptr_t* bytesLeft, void* source) {
    auto* src = static_cast<Jb2DataSource*>(source);
    // The whole chunk is marked consumed before refill runs, since the bit file's own progress has
    // not been written to the source until now.
    src->position = src->end;
    if (!src->refill) return report(src->state, JBT_ERR_NULL_POINTER);
    const JbtResult r = src->refill(src);
    if (r != JBT_OK) return r;
    *chunkStart = const_cast<uint8_t*>(src->data + src->position);
    *bytesLeft = src->end - src->position;
    return JBT_OK;
}

JbtResult jb2BitFileSinkChunk(uint8_t** chunkStart, intptr_t* bytesLeft, void* sinkData) {
    auto* sink = static_cast<Jb2DataSink*>(sinkData);
    // Tells flush that the buffer is full up to its capacity; the bit file has stored into every
    // byte of it by the time a chunk is used up.
    sink->position = sink->capacity;
    if (!sink->flush) return report(sink->state, JBT_ERR_NULL_POINTER);
    const JbtResult r = sink->flush(sink);
    if (r != JBT_OK) return r;
    *chunkStart = sink->buffer + sink->position;
    *bytesLeft = sink->capacity - sink->position;
    return JBT_OK;
}
