// Operation states, chunk records and the init, process and end calls every caller uses.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/handover.h"
#include "qeng_desc.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

// The default process callback: the input chunks pass through as the output.
int pass_through(QEngState* state) {
    if (state->inChunks == nullptr)
        return QEngSetError(state, 0, "Default process requires input");
    state->outChunks = state->inChunks;
    return 1;
}

QEngChunk* chunk_at(QEngChunk** chunks, int index) {
    if (chunks == nullptr || index < 0) return nullptr;
    for (int i = 0; i < index; ++i)
        if (chunks[i] == nullptr) return nullptr;
    return chunks[index];
}

bool slot_is_free(const QEngChunk* c) {
    return c->data == nullptr && c->capacity == 0 && c->flags == 0;
}

// The queue grows by this many records, made in one allocation: a shape working ahead
// takes a record per output chunk, and an allocation and a free for each were about an
// eighth of the engine's instructions on a page cut in 32-line chunks.
constexpr int growth_records = 4;

// Entries allocated for the pointer array of a queue of length records and its null: the
// array doubles, so a queue grown four records at a time is reallocated rarely.
std::size_t queue_entries(int length) {
    std::size_t n = 8;
    while (n < static_cast<std::size_t>(length) + 1) n *= 2;
    return n;
}

}  // namespace
}  // namespace imgforge

namespace imgforge::handover {

int enqueue_from(QEngState* state, const QEngChunk* chunk, int* index, int from) {
    if (state == nullptr) return 0;
    QEngChunk** queue = state->chunkQueue;
    int slot = queue != nullptr ? std::clamp(from, 0, state->queueLength) : 0;
    while (queue != nullptr && queue[slot] != nullptr && !slot_is_free(queue[slot])) ++slot;
    if (queue == nullptr || queue[slot] == nullptr) {
        // No free slot: grow by four zeroed records, keeping the null at the end.
        const int old_len = state->queueLength;
        const int new_len = old_len + growth_records;
        auto** grown = queue;
        if (queue == nullptr || queue_entries(new_len) > queue_entries(old_len)) {
            grown = static_cast<QEngChunk**>(
                qeng_internal_realloc(queue, queue_entries(new_len) * sizeof(QEngChunk*)));
            if (grown == nullptr) return 0;
        }
        state->chunkQueue = grown;
        for (int i = old_len; i <= new_len; ++i) grown[i] = nullptr;
        // malloc, not calloc: small blocks freed by the run before come back from the
        // allocator's per-thread cache, which its calloc passes by. A failed growth leaves
        // the queue as it was, so its length stays a whole number of growths.
        void* block = qeng_internal_malloc(growth_records * sizeof(QEngChunk));
        if (block == nullptr) return 0;
        auto* records = static_cast<QEngChunk*>(block);
        for (int i = 0; i < growth_records; ++i) grown[old_len + i] = new (records + i) QEngChunk{};
        state->queueLength = new_len;
        queue = grown;
        slot = old_len;
    }
    if (chunk != nullptr)
        *queue[slot] = *chunk;
    else
        *queue[slot] = QEngChunk{};
    if (index) *index = slot;
    return 1;
}

void free_queue(QEngState* st) {
    if (st == nullptr || st->chunkQueue == nullptr) return;
    // Each growth's block is found through its first record.
    for (int i = 0; i < st->queueLength && st->chunkQueue[i] != nullptr; i += growth_records)
        qeng_internal_free(st->chunkQueue[i]);
    qeng_internal_free(st->chunkQueue);
    st->chunkQueue = nullptr;
    st->queueLength = 0;
}

}  // namespace imgforge::handover

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngAllocState(QEngState** state, size_t size) {
    if (state == nullptr) return 0;
    *state = nullptr;
    if (size < sizeof(QEngState)) return 0;
    auto* s = static_cast<QEngState*>(qeng_internal_calloc(1, size));
    if (s == nullptr) return 0;
    s->processPoint = pass_through;
    s->endPoint = QEngFreeState;
    *state = s;
    return 1;
}

IMGFORGE_API int QEngFreeState(QEngState* state) {
    if (state == nullptr) return 0;
    if (state->name != nullptr) QEngDebug("Free State: %s\n", state->name);
    qeng_internal_free(state);
    return 1;
}

IMGFORGE_API int QEngCallInit(QEngInitPoint init, QEngArgv argv, QEngState** state) {
    if (init == nullptr || argv == nullptr || state == nullptr) return 0;
    return init(argv, state);
}

IMGFORGE_API int QEngCallInitByName(const char* name, QEngArgv argv, QEngState** state) {
    if (name == nullptr || argv == nullptr || state == nullptr) return 0;
    QEngInitPoint init = nullptr;
    if (QEngLoadInitPointByName(name, &init) != 1) return 0;
    return init(argv, state);
}

IMGFORGE_API int QEngCallInitArgs(QEngInitPoint init, ...) {
    if (init == nullptr) return 0;
    std::vector<QEngWord> words;
    va_list args;
    va_start(args, init);
    for (;;) {
        const QEngWord w = va_arg(args, QEngWord);
        words.push_back(w);
        if (w == 1) break;
    }
    auto** state = va_arg(args, QEngState**);
    va_end(args);
    if (state == nullptr) return 0;
    // The vector handed to the operation is engine memory, as callers of init points expect.
    engine_ptr<QEngWord> argv(
        static_cast<QEngWord*>(qeng_internal_malloc(words.size() * sizeof(QEngWord))));
    if (!argv) return 0;
    std::memcpy(argv.get(), words.data(), words.size() * sizeof(QEngWord));
    return init(argv.get(), state);
}

IMGFORGE_API int QEngCallProcess(QEngState* state) {
    if (state == nullptr) return 0;
    if (state->processPoint == nullptr)
        return QEngSetError(state, -1, "No processPoint entry point defined");
    return state->processPoint(state);
}

IMGFORGE_API int QEngProcessSI(QEngState* state, void* data, int bytes, int lines) {
    if (state == nullptr || QEngSetChunk(state->inChunks, 0, data, bytes, lines) == 0) return 0;
    return QEngCallProcess(state);
}

IMGFORGE_API int QEngProcessSO(QEngState* state, void** data, int* bytes, int* lines) {
    const int r = QEngCallProcess(state);
    if (r != 1 && r != 2) return r;
    if (QEngGetChunk(state->outChunks, 0, data, bytes, lines) == 0) return 0;
    return r;
}

IMGFORGE_API int QEngProcessSISO(QEngState* state, void* in_data, int in_bytes, int in_lines,
                                 void** out_data, int* out_bytes, int* out_lines) {
    if (state == nullptr || QEngSetChunk(state->inChunks, 0, in_data, in_bytes, in_lines) == 0)
        return 0;
    return QEngProcessSO(state, out_data, out_bytes, out_lines);
}

IMGFORGE_API int QEngCallEnd(QEngState* state) {
    if (state == nullptr) return 0;
    qeng_internal_free(state->errorMsg);
    state->errorMsg = nullptr;
    if (state->endPoint == nullptr)
        return QEngSetError(state, 0, "No endPoint entry point defined");
    return state->endPoint(state);
}

IMGFORGE_API int QEngAbsoluteCallEnd(QEngState* state) {
    if (state == nullptr) return 0;
    int r = QEngCallEnd(state);
    if (r == 1) return 1;
    if (r != -1) return 0;
    // The end step is not finished yet; its state still lives, so ask again.
    while ((r = QEngCallEnd(state)) == -1) {
    }
    return r == 1 ? -1 : 0;
}

IMGFORGE_API int QEngSetChunk(QEngChunk** chunks, int index, void* data, int bytes, int lines) {
    QEngChunk* c = chunk_at(chunks, index);
    if (c == nullptr) return 0;
    c->data = static_cast<unsigned char*>(data);
    c->bytes = bytes;
    c->lines = lines;
    return 1;
}

IMGFORGE_API int QEngGetChunk(QEngChunk** chunks, int index, void** data, int* bytes, int* lines) {
    QEngChunk* c = chunk_at(chunks, index);
    if (c == nullptr) return 0;
    if (data) *data = c->data;
    if (bytes) *bytes = c->bytes;
    if (lines) *lines = c->lines;
    return 1;
}

IMGFORGE_API int QEngResetChunks(QEngChunk** chunks) {
    if (chunks == nullptr) return 1;
    for (int i = 0; chunks[i] != nullptr; ++i) {
        chunks[i]->bytes = 0;
        chunks[i]->lines = 0;
    }
    return 1;
}

IMGFORGE_API int QEngSetChunkFlags(QEngChunk** chunks, int index, int flags) {
    QEngChunk* c = chunk_at(chunks, index);
    if (c == nullptr) return 0;
    c->flags = flags;
    return 1;
}

IMGFORGE_API int QEngGetChunkFlags(QEngChunk** chunks, int index, int* flags) {
    QEngChunk* c = chunk_at(chunks, index);
    if (c == nullptr || flags == nullptr) return 0;
    *flags = c->flags;
    return 1;
}

IMGFORGE_API int QEngMarkChunkFlags(QEngChunk** chunks, int index, int bits) {
    return QEngChunkMarkFlags(chunk_at(chunks, index), bits);
}

IMGFORGE_API int QEngClearChunkFlags(QEngChunk** chunks, int index, int bits) {
    return QEngChunkClearFlags(chunk_at(chunks, index), bits);
}

IMGFORGE_API int QEngChunkMarkFlags(QEngChunk* chunk, int bits) {
    if (chunk == nullptr) return 0;
    chunk->flags |= bits;
    return 1;
}

IMGFORGE_API int QEngChunkClearFlags(QEngChunk* chunk, int bits) {
    if (chunk == nullptr) return 0;
    chunk->flags &= ~bits;
    return 1;
}

IMGFORGE_API int QEngEnqueueChunk(QEngState* state, const QEngChunk* chunk, int* index) {
    return imgforge::handover::enqueue_from(state, chunk, index, 0);
}

IMGFORGE_API int QEngDupChunk(QEngChunk** copy, const QEngChunk* source) {
    if (copy == nullptr) return 0;
    if (source == nullptr) {
        *copy = nullptr;
        return 1;
    }
    if (source->bytes <= 0 || source->data == nullptr) return 0;
    auto c = engine_calloc<QEngChunk>();
    if (!c) return 0;
    *c = *source;
    // The copy owns a buffer as large as the capacity it reports, so a consumer that fills
    // up to the capacity stays inside it.
    const int room = source->capacity > source->bytes ? source->capacity : source->bytes;
    engine_ptr<unsigned char> data(
        static_cast<unsigned char*>(qeng_internal_malloc(static_cast<std::size_t>(room))));
    if (!data) return 0;
    std::memcpy(data.get(), source->data, static_cast<std::size_t>(source->bytes));
    c->capacity = room;
    c->data = data.release();
    *copy = c.release();
    return 1;
}

IMGFORGE_API int QEngGetStateFlags(QEngState* state, int* flags) {
    if (state == nullptr || flags == nullptr) return 0;
    *flags = state->flags;
    return 1;
}

IMGFORGE_API int QEngGetStateOutputCount(QEngState* state, int* count) {
    if (state == nullptr || count == nullptr) return 0;
    if (state->numOutputs == 0 && state->outHeaders != nullptr) {
        int n = 0;
        while (state->outHeaders[n] != nullptr) ++n;
        state->numOutputs = n;
    }
    *count = state->numOutputs;
    return 1;
}

IMGFORGE_API int QEngGetStateQueueLength(QEngState* state, int* length) {
    if (state == nullptr || length == nullptr) return 0;
    *length = state->queueLength;
    return 1;
}

IMGFORGE_API int QEngGetOutputFlags(QEngState* state, int index) {
    if (state == nullptr || state->outFlags == nullptr || index < 0 || index >= state->numOutputs)
        return 0;
    return state->outFlags[index];
}

}  // extern "C"
