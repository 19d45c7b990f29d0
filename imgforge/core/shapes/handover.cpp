// Chunk ownership between an operation and its caller (core/shapes/handover.h).
#include "core/shapes/handover.h"

#include "qeng_state.h"

namespace imgforge::handover {

QEngChunk* queue_record(QEngState* st, const QEngChunk* copy, int* first_free) {
    int index = 0;
    if (enqueue_from(st, copy, &index, first_free != nullptr ? *first_free : 0) != 1) return nullptr;
    if (first_free != nullptr) *first_free = index + 1;
    return st->chunkQueue[index];
}

QEngChunk* keep_record(QEngState* st, QEngChunk& rec) {
    QEngChunk* kept = queue_record(st, &rec);
    if (kept != nullptr) rec = QEngChunk{};
    return kept;
}

bool give_back(QEngState* st, QEngChunk& rec) {
    QEngChunk* kept = keep_record(st, rec);
    if (kept == nullptr) return false;
    mark_released(*kept);
    return true;
}

std::intptr_t settle_input(QEngChunk& c) {
    const std::intptr_t ref = c.bufferRef;
    if (ref == 0) return 0;
    if (is_managed(c) && !(c.flags & QENG_CHUNK_RELEASED)) return 0;
    c = QEngChunk{};
    return ref;
}

bool queue_holds(QEngState* st, std::intptr_t ref) {
    if (st->chunkQueue == nullptr || ref == 0) return false;
    for (int i = 0; i < st->queueLength && st->chunkQueue[i] != nullptr; ++i)
        if (st->chunkQueue[i]->bufferRef == ref) return true;
    return false;
}

}  // namespace imgforge::handover
