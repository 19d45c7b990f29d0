// Reference-counted data buffers (QFBuf) and their per-graph manager (QFBufMgr).
//
// A buffer carries one chunk along the links of a graph; every consumer holds a reference
// and the last release hands the memory back to the manager's free list, ordered by
// capacity, so that a steady stream of equal chunks stops allocating once the number of
// buffers in flight stops growing. Records and their list cells move between the lists
// instead of being freed and made again, so that holds for wrapped buffers and for the
// cells too. Reference counts and the lists change only under the manager's lock; the release callback runs outside it, because the graph's callback takes
// a node's step lock, which is outside the manager's in the lock order.
#include "flow/buffers.h"

#include <cstring>
#include <initializer_list>

#include "core/memory.h"

namespace {

class MgrLock {
public:
    explicit MgrLock(QFBufMgr* m) : m_(m) { QEngEnterCriticalSection(m_->lock); }
    ~MgrLock() { QEngLeaveCriticalSection(m_->lock); }
    MgrLock(const MgrLock&) = delete;
    MgrLock& operator=(const MgrLock&) = delete;

private:
    QFBufMgr* m_;
};

bool valid_alignment(std::uint32_t alignment) {
    return (alignment & (alignment - 1)) == 0;
}

// A released buffer is reused only when it is at most 10 % larger than asked, so one
// large free buffer is not spent on a small request.
bool close_enough(int capacity, int size) {
    return std::int64_t{capacity} * 10 <= std::int64_t{size} * 11;
}

void free_record(QFBuf* b) {
    if (!b) return;
    qeng_internal_aligned_free(b->block);
    qeng_internal_free(b);
}

// The used list's cell of b, or null. Searched from the tail: a buffer is released or
// named again mostly soon after it was handed out, behind the few held long.
QFListCell* used_cell(const QFBufMgr* m, const QFBuf* b) {
    for (QFListCell* c = m->used_buffers.tail; c; c = c->prev)
        if (c->item == b) return c;
    return nullptr;
}

bool is_used(const QFBufMgr* m, const QFBuf* b) { return used_cell(m, b) != nullptr; }

// Moves cell c of from into to, before `before` (a cell of to; null: at the tail).
void move_cell(QFList& from, QFListCell* c, QFList& to, QFListCell* before) {
    (c->prev ? c->prev->next : from.head) = c->next;
    (c->next ? c->next->prev : from.tail) = c->prev;
    --from.count;
    c->next = before;
    c->prev = before ? before->prev : to.tail;
    (c->prev ? c->prev->next : to.head) = c;
    (before ? before->prev : to.tail) = c;
    ++to.count;
}

// A record for a new buffer, moved to the used list, its fields as a new one's: a spare
// one when there is one, else a new one. Null when memory runs out.
QFBuf* take_record(QFBufMgr* m) {
    if (QFListCell* c = m->spare_records.head) {
        auto* b = static_cast<QFBuf*>(c->item);
        // Only wrapped records are spare, released with their chunk, block and callback
        // cleared; the rest is set here instead of clearing the whole record again.
        b->manager = nullptr;
        b->alignment = 0;
        b->foreign = 0;
        b->refCount = 0;
        move_cell(m->spare_records, c, m->used_buffers, nullptr);
        return b;
    }
    auto fresh = imgforge::engine_calloc<QFBuf>();
    if (!fresh || QFList_AddTail(&m->used_buffers, fresh.get()) != 0) return nullptr;
    return fresh.release();  // the used list owns it
}

void count_overrun(QFBufMgr* m, const QFBuf* b) {
    if (b->chunk.bytes > b->chunk.capacity) ++m->overruns;
}

// Under the manager's lock.
int alloc_locked(QFBufMgr* m, int size, std::uint32_t alignment, QFBuf** out) {
    QFBuf* b = nullptr;
    for (QFListCell* c = m->free_buffers.head; c; c = c->next) {
        auto* f = static_cast<QFBuf*>(c->item);
        if (f->alignment < alignment || f->chunk.capacity < size) continue;
        if (close_enough(f->chunk.capacity, size)) {
            b = f;
            move_cell(m->free_buffers, c, m->used_buffers, nullptr);
        }
        break;
    }
    if (!b) {
        void* block = nullptr;
        if (size > 0) {
            block = qeng_internal_aligned_malloc(static_cast<std::size_t>(size),
                                                 alignment ? alignment : 16);
            if (!block) return 1;
        }
        b = take_record(m);
        if (!b) {
            qeng_internal_aligned_free(block);
            return 1;
        }
        b->manager = m;
        b->alignment = alignment;
        b->block = block;
        b->chunk = QEngChunk{};
        b->chunk.data = static_cast<unsigned char*>(block);
        b->chunk.capacity = size;
    }
    b->refCount = 1;
    b->chunk.flags = QENG_CHUNK_MANAGED;
    b->chunk.frameWord = 0;
    b->chunk.lines = 0;
    b->chunk.bytes = 0;
    b->chunk.bufferRef = reinterpret_cast<intptr_t>(b);
    *out = b;
    return 0;
}

// The last reference is gone: the record goes back to its list. Under the manager's lock.
void release_locked(QFBufMgr* m, QFBuf* buf) {
    count_overrun(m, buf);
    QFListCell* cell = used_cell(m, buf);
    if (!cell) return;  // not ours to release
    buf->callback = nullptr;
    buf->callbackData = nullptr;
    if (buf->foreign) {
        buf->chunk = QEngChunk{};  // the memory was the wrapper's
        buf->block = nullptr;      // never set on a wrapped record; take_record relies on it
        move_cell(m->used_buffers, cell, m->spare_records, nullptr);
        return;
    }
    QFListCell* before = m->free_buffers.head;
    while (before && static_cast<QFBuf*>(before->item)->chunk.capacity < buf->chunk.capacity)
        before = before->next;
    move_cell(m->used_buffers, cell, m->free_buffers, before);
}

}  // namespace

namespace imgforge::flow {

int wrap_buffer(QFBufMgr* mgr, const QEngChunk* chunk, std::uint32_t alignment, QFBufCallback callback,
                void* user, QFBuf** buf) {
    if (buf) *buf = nullptr;
    if (!mgr || !chunk || !buf) return 1;
    const QEngChunk copy = *chunk;  // chunk may be the buffer's own
    MgrLock hold(mgr);
    // The owner word comes with the chunk; only a live buffer of this manager is taken
    // for one, so a stale or forged word cannot make us write through it.
    auto* named = reinterpret_cast<QFBuf*>(copy.bufferRef);
    QFBuf* b = named && is_used(mgr, named) ? named : nullptr;
    if (!b) {
        b = take_record(mgr);
        if (!b) return 1;
        b->manager = mgr;
        b->foreign = 1;
        b->refCount = 1;
        b->alignment = alignment;
    }
    b->chunk = copy;
    b->chunk.bufferRef = reinterpret_cast<intptr_t>(b);
    if (b->chunk.capacity < b->chunk.bytes) b->chunk.capacity = b->chunk.bytes;
    b->chunk.flags |= QENG_CHUNK_GRAPH_REF;
    if (callback) {
        b->callback = callback;
        b->callbackData = user;
    }
    *buf = b;
    return 0;
}

int lend_buffer(QFBufMgr* mgr, const QEngChunk& chunk, std::uint32_t alignment, Loan& loan) {
    loan = Loan{};
    if (!mgr || chunk.bytes <= 0 || !chunk.data) return 1;
    MgrLock hold(mgr);
    QFBuf* b = nullptr;
    if (alloc_locked(mgr, chunk.bytes, alignment, &b) != 0) return 1;
    loan.buffer = b;
    loan.lent = chunk.data;
    loan.lent_bytes = chunk.bytes;
    loan.own = b->chunk.data;
    loan.own_capacity = b->chunk.capacity;
    b->refCount = 2;
    b->chunk.data = chunk.data;
    b->chunk.capacity = chunk.bytes;
    b->chunk.flags = chunk.flags & QENG_CHUNK_LAST;
    b->chunk.frameWord = chunk.frameWord;
    b->chunk.lines = chunk.lines;
    b->chunk.bytes = chunk.bytes;
    return 0;
}

bool end_loan(QFBufMgr* mgr, Loan& loan) {
    QFBuf* b = loan.buffer;
    if (!mgr || !b) return false;
    MgrLock hold(mgr);
    if (b->refCount <= 1) {
        b->chunk.data = loan.own;
        b->chunk.capacity = loan.own_capacity;
        b->refCount = 0;
        release_locked(mgr, b);
        return false;
    }
    std::memcpy(loan.own, loan.lent, static_cast<std::size_t>(loan.lent_bytes));
    // Besides the buffer itself, views of parts of it (a pass-through of a fanned-out chunk)
    // show lent memory; no other buffer does, since loans of one call never overlap.
    const unsigned char* end = loan.lent + loan.lent_bytes;
    for (QFListCell* c = mgr->used_buffers.head; c; c = c->next) {
        auto* u = static_cast<QFBuf*>(c->item);
        unsigned char* d = u->chunk.data;
        if (d && d >= loan.lent && d <= end) u->chunk.data = loan.own + (d - loan.lent);
    }
    --b->refCount;
    return true;
}

}  // namespace imgforge::flow

extern "C" {

int QFBufMgr_New(QFBufMgr** mgr) {
    if (!mgr) return 1;
    *mgr = nullptr;
    auto m = imgforge::engine_calloc<QFBufMgr>();
    if (!m || QEngInitCriticalSection(&m->lock) != 1) return 1;
    *mgr = m.release();
    return 0;
}

void QFBufMgr_Delete(QFBufMgr* mgr) {
    if (!mgr) return;
    for (QFList* list : {&mgr->free_buffers, &mgr->used_buffers, &mgr->spare_records}) {
        for (QFListCell* c = list->head; c; c = c->next) free_record(static_cast<QFBuf*>(c->item));
        QFList_RemoveAll(list);
    }
    QEngFreeCriticalSection(mgr->lock);
    qeng_internal_free(mgr);
}

int QFBufMgr_Alloc(QFBufMgr* mgr, int size, std::uint32_t alignment, QFBuf** buf) {
    if (buf) *buf = nullptr;
    if (!mgr || !buf || size < 0 || !valid_alignment(alignment)) return 1;
    MgrLock hold(mgr);
    return alloc_locked(mgr, size, alignment, buf);
}

int QFBufMgr_Wrap(QFBufMgr* mgr, const QEngChunk* chunk, std::uint32_t alignment, QFBuf** buf) {
    return imgforge::flow::wrap_buffer(mgr, chunk, alignment, nullptr, nullptr, buf);
}

int QFBufMgr_Dup(QFBufMgr* mgr, const QEngChunk* chunk, std::uint32_t alignment, QFBuf** buf) {
    if (buf) *buf = nullptr;
    if (!mgr || !chunk || !buf || chunk->bytes < 0 || (chunk->bytes > 0 && !chunk->data))
        return 1;
    const QEngChunk src = *chunk;
    QFBuf* b = nullptr;
    if (QFBufMgr_Alloc(mgr, src.bytes, alignment, &b) != 0) return 1;
    b->chunk.flags = src.flags & (QENG_CHUNK_LAST | QENG_CHUNK_MANAGED);
    b->chunk.frameWord = src.frameWord;
    b->chunk.lines = src.lines;
    b->chunk.bytes = src.bytes;
    if (src.bytes > 0) std::memcpy(b->chunk.data, src.data, static_cast<std::size_t>(src.bytes));
    *buf = b;
    return 0;
}

int QFBuf_NewRef(QFBuf* buf, QFBuf** out) {
    if (out) *out = nullptr;
    if (!buf || !out || !buf->manager) return 1;
    MgrLock hold(buf->manager);
    buf->chunk.flags |= QENG_CHUNK_GRAPH_REF;
    ++buf->refCount;
    *out = buf;
    return 0;
}

int QFBuf_GetRefCount(const QFBuf* buf) { return buf ? buf->refCount : 0; }

int QFBuf_Dup(QFBuf* buf, QFBuf** out) {
    if (out) *out = nullptr;
    if (!buf) return 1;
    return QFBufMgr_Dup(buf->manager, &buf->chunk, buf->alignment, out);
}

void QFBuf_SetCallback(QFBuf* buf, QFBufCallback callback, void* user) {
    if (!buf || !buf->manager) return;
    MgrLock hold(buf->manager);
    buf->callback = callback;
    buf->callbackData = callback ? user : nullptr;
}

void QFBuf_Validate(QFBuf* buf) {
    if (!buf || !buf->manager) return;
    // The chunk is its holder's to read; only the count needs the lock.
    if (buf->chunk.bytes <= buf->chunk.capacity) return;
    MgrLock hold(buf->manager);
    count_overrun(buf->manager, buf);
}

void QFBuf_Done(QFBuf* buf) {
    if (!buf || !buf->manager) return;
    QFBufMgr* m = buf->manager;
    QFBufCallback callback = nullptr;
    void* user = nullptr;
    {
        MgrLock hold(m);
        // A release past the last reference would free the buffer twice.
        if (buf->refCount <= 0) return;
        if (--buf->refCount != 0) return;
        callback = buf->callback;
        user = buf->callbackData;
        // Nothing runs between the last reference and the release: one hold serves both.
        if (!callback) return release_locked(m, buf);
    }
    callback(user, buf);
    MgrLock hold(m);
    release_locked(m, buf);
}

}  // extern "C"
