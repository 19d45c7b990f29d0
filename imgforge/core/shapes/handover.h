// Chunk ownership between an operation and its caller, in one place for both sides: the
// shapes (core/shapes/shape_base.cpp) on the operation's side and node execution
// (flow/exec.cpp) on the caller's.
//
// A caller's chunk record is valid only during the process call. A managed record (flag
// QENG_CHUNK_MANAGED) names a buffer the caller lends: the operation may keep it by moving
// the record into its state's chunk queue, and marks it QENG_CHUNK_RELEASED there when it
// is done, so that the caller, between calls, collects the record and drops its buffer.
// An output record flagged QENG_CHUNK_NO_BUFFER is the caller's word that no buffer can be
// lent for now (the one given before is still in flight).
#pragma once

#include <cstdint>

#include "qeng_types.h"

namespace imgforge::handover {

inline bool is_managed(const QEngChunk& c) { return (c.flags & QENG_CHUNK_MANAGED) != 0; }

// ---- the operation's side

// A free record of the state's chunk queue, cleared, or holding a copy of *copy; null
// when the queue cannot grow. first_free, when given, lies at or below the lowest free slot
// and is moved past the slot taken: a run of records taken in one go is then found without
// walking the records taken before it each time.
QEngChunk* queue_record(QEngState* st, const QEngChunk* copy, int* first_free = nullptr);

// QEngEnqueueChunk with the search for a free slot begun at from, which lies at or below
// the lowest free slot (core/state.cpp, beside the chunk queue's calls).
int enqueue_from(QEngState* st, const QEngChunk* chunk, int* index, int from);

// Frees the state's chunk queue: its records and their array, not the buffers the records
// name. The records of one growth are one allocation, so this is the only way they go.
void free_queue(QEngState* st);

// Moves the caller's managed record into the state's chunk queue (the source is cleared):
// the operation keeps the buffer past the call. The kept record, or null.
QEngChunk* keep_record(QEngState* st, QEngChunk& rec);

// The operation is done with a kept record: the caller collects it between calls.
inline void mark_released(QEngChunk& rec) { rec.flags |= QENG_CHUNK_RELEASED; }

// Gives back a caller's managed record the operation never kept: it goes to the chunk
// queue already released. False when the queue cannot grow (the record stays the caller's).
bool give_back(QEngState* st, QEngChunk& rec);

// The caller has no buffer to lend on this output now: nothing is to be claimed on it.
inline bool offers_no_buffer(const QEngChunk& c) {
    return is_managed(c) && (c.flags & QENG_CHUNK_NO_BUFFER) && c.capacity <= 0;
}

// A managed record that lends its buffer (one the operation may write into).
inline bool lends_buffer(const QEngChunk& c) {
    return is_managed(c) && !(c.flags & QENG_CHUNK_NO_BUFFER);
}

// ---- the caller's side

// Offers an output record without a buffer while the last one is still in flight.
inline void offer_no_buffer(QEngChunk& c) {
    c = QEngChunk{};
    c.flags = QENG_CHUNK_MANAGED | QENG_CHUNK_NO_BUFFER;
}

// Clears the hand-over flags from an output record once the call has returned.
inline void clear_offer(QEngChunk& c) { c.flags &= ~(QENG_CHUNK_RELEASED | QENG_CHUNK_NO_BUFFER); }

// After a process call, an input record that still names the caller's buffer: a managed
// one the operation has not released stays, to be offered again at the next call; any
// other is cleared and its reference returned for the caller to drop. 0 when it stays.
std::intptr_t settle_input(QEngChunk& c);

// Every record of the state's chunk queue that the operation has released and that names a
// caller's buffer is cleared, and drop(reference) is called for it.
template <class Drop>
void collect_released(QEngState* st, Drop&& drop) {
    if (st->chunkQueue == nullptr) return;
    for (int i = 0; i < st->queueLength && st->chunkQueue[i] != nullptr; ++i) {
        QEngChunk* q = st->chunkQueue[i];
        const std::intptr_t ref = q->bufferRef;
        if (ref != 0 && (q->flags & QENG_CHUNK_RELEASED)) {
            *q = QEngChunk{};
            drop(ref);
        }
    }
}

// Before the operation ends: every record of the chunk queue that names a caller's buffer,
// released or not, is cleared and dropped.
template <class Drop>
void collect_all(QEngState* st, Drop&& drop) {
    if (st->chunkQueue == nullptr) return;
    for (int i = 0; i < st->queueLength && st->chunkQueue[i] != nullptr; ++i) {
        QEngChunk* q = st->chunkQueue[i];
        if (const std::intptr_t ref = q->bufferRef) {
            *q = QEngChunk{};
            drop(ref);
        }
    }
}

// True while a record of the state's chunk queue names the reference.
bool queue_holds(QEngState* st, std::intptr_t ref);

}  // namespace imgforge::handover
