// Reference-counted data buffers (QFBuf) and their per-graph manager (QFBufMgr).
//
// A buffer carries one chunk along the links of a graph; every consumer holds a reference
// and the last release hands the memory back to the manager's free list, ordered by
// capacity, so that a steady stream of equal chunks stops allocating once the number of
// buffers in flight stops growing. Reference counts and both lists change only under the
// manager's lock; the release callback runs outside it, because the graph's callback takes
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

bool is_used(const QFBufMgr* m, const QFBuf* b) { return QFList_Find(&m->used_buffers, b); }

void count_overrun(QFBufMgr* m, const QFBuf* b) {
    if (b->chunk.bytes > b->chunk.capacity) ++m->overruns;
}

// Under the manager's lock.
int alloc_locked(QFBufMgr* m, int size, std::uint32_t alignment, QFBuf** out) {
    QFBuf* reuse = nullptr;
    for (QFListCell* c = m->free_buffers.head; c; c = c->next) {
        auto* b = static_cast<QFBuf*>(c->item);
        if (b->alignment < alignment || b->chunk.capacity < size) continue;
        if (close_enough(b->chunk.capacity, size)) {
            reuse = b;
            QFList_RemoveAt(&m->free_buffers, c);
        }
        break;
    }
    imgforge::engine_ptr<QFBuf> fresh;
    if (!reuse) {
        fresh = imgforge::engine_calloc<QFBuf>();
        if (!fresh) return 1;
        fresh->manager = m;
        fresh->alignment = alignment;
        if (size > 0) {
            fresh->block = qeng_internal_aligned_malloc(static_cast<std::size_t>(size),
                                                        alignment ? alignment : 16);
            if (!fresh->block) return 1;
            fresh->chunk.data = static_cast<unsigned char*>(fresh->block);
            fresh->chunk.capacity = size;
        }
    }
    QFBuf* b = reuse ? reuse : fresh.get();
    if (QFList_AddTail(&m->used_buffers, b) != 0) {
        if (reuse) {
            // Back where it was: the free list keeps capacity order.
            QFList_AddHead(&m->free_buffers, reuse);
        } else {
            qeng_internal_aligned_free(fresh->block);
        }
        return 1;
    }
    fresh.release();  // the used list owns it from here on
    b->refCount = 1;
    b->chunk.flags = QENG_CHUNK_MANAGED;
    b->chunk.frameWord = 0;
    b->chunk.lines = 0;
    b->chunk.bytes = 0;
    b->chunk.bufferRef = reinterpret_cast<intptr_t>(b);
    *out = b;
    return 0;
}

}  // namespace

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
    for (QFList* list : {&mgr->free_buffers, &mgr->used_buffers}) {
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
    if (buf) *buf = nullptr;
    if (!mgr || !chunk || !buf) return 1;
    const QEngChunk copy = *chunk;  // chunk may be the buffer's own
    MgrLock hold(mgr);
    // The owner word comes with the chunk; only a live buffer of this manager is taken
    // for one, so a stale or forged word cannot make us write through it.
    auto* named = reinterpret_cast<QFBuf*>(copy.bufferRef);
    QFBuf* b = named && is_used(mgr, named) ? named : nullptr;
    if (!b) {
        auto fresh = imgforge::engine_calloc<QFBuf>();
        if (!fresh) return 1;
        fresh->manager = mgr;
        fresh->foreign = 1;
        fresh->refCount = 1;
        fresh->alignment = alignment;
        if (QFList_AddHead(&mgr->used_buffers, fresh.get()) != 0) return 1;
        b = fresh.release();  // the used list owns it
    }
    b->chunk = copy;
    b->chunk.bufferRef = reinterpret_cast<intptr_t>(b);
    if (b->chunk.capacity < b->chunk.bytes) b->chunk.capacity = b->chunk.bytes;
    b->chunk.flags |= QENG_CHUNK_GRAPH_REF;
    *buf = b;
    return 0;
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
    }
    if (callback) callback(user, buf);
    MgrLock hold(m);
    count_overrun(m, buf);
    if (QFList_RemoveObj(&m->used_buffers, buf) != 0) return;  // not ours to release
    buf->callback = nullptr;
    buf->callbackData = nullptr;
    if (buf->foreign) {
        qeng_internal_free(buf);
        return;
    }
    for (QFListCell* c = m->free_buffers.head; c; c = c->next)
        if (static_cast<QFBuf*>(c->item)->chunk.capacity >= buf->chunk.capacity) {
            if (QFList_InsertBefore(&m->free_buffers, c, buf) != 0) free_record(buf);
            return;
        }
    // Without a cell the memory cannot be kept for reuse; give it back instead.
    if (QFList_AddTail(&m->free_buffers, buf) != 0) free_record(buf);
}

}  // extern "C"
