// Reference-counted buffers: recycling by size and alignment, references, wrapping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flow/buffers.h"

namespace {

struct Mgr {
    QFBufMgr* m = nullptr;
    Mgr() { EXPECT_EQ(QFBufMgr_New(&m), 0); }
    ~Mgr() { QFBufMgr_Delete(m); }
    QFBuf* alloc(int size, std::uint32_t align = 16) {
        QFBuf* b = nullptr;
        EXPECT_EQ(QFBufMgr_Alloc(m, size, align, &b), 0);
        return b;
    }
    // Leaves free buffers of the given sizes.
    void free_sizes(std::initializer_list<int> sizes) {
        std::vector<QFBuf*> bs;
        for (int s : sizes) bs.push_back(alloc(s));
        for (QFBuf* b : bs) QFBuf_Done(b);
    }
};

}  // namespace

TEST(FlowBuffers, ReuseWithinTenPercent) {
    {
        Mgr m;
        m.free_sizes({2000, 900, 1050});
        QFBuf* b = m.alloc(1000);
        EXPECT_EQ(b->chunk.capacity, 1050);
        EXPECT_EQ(m.m->free_buffers.count, 2);
        QFBuf_Done(b);
    }
    {
        Mgr m;
        m.free_sizes({900, 2000});
        QFBuf* b = m.alloc(1000);
        EXPECT_EQ(b->chunk.capacity, 1000);
        EXPECT_EQ(m.m->free_buffers.count, 2);  // the large one stays free
        QFBuf_Done(b);
        // The free list stays ordered by capacity.
        int last = -1;
        for (QFListCell* c = m.m->free_buffers.head; c; c = c->next) {
            const int cap = static_cast<QFBuf*>(c->item)->chunk.capacity;
            EXPECT_LE(last, cap);
            last = cap;
        }
    }
}

TEST(FlowBuffers, AlignmentAndSteadyState) {
    Mgr m;
    QFBuf* b16 = m.alloc(256, 16);
    void* mem16 = b16->chunk.data;
    QFBuf_Done(b16);
    QFBuf* b32 = m.alloc(256, 32);
    EXPECT_NE(b32->chunk.data, mem16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b32->chunk.data) % 32, 0u);
    QFBuf_Done(b32);
    // A stream of equal chunks with two in flight reuses the two buffers.
    for (int i = 0; i < 50; ++i) {
        QFBuf* a = m.alloc(256, 16);
        QFBuf* b = m.alloc(256, 16);
        EXPECT_EQ(a->chunk.flags, QENG_CHUNK_MANAGED);
        EXPECT_EQ(a->chunk.bufferRef, reinterpret_cast<intptr_t>(a));
        QFBuf_Done(a);
        QFBuf_Done(b);
    }
    EXPECT_EQ(m.m->free_buffers.count, 2);
    QFBuf* z = m.alloc(0);
    EXPECT_EQ(z->chunk.capacity, 0);
    QFBuf_Done(z);
}

TEST(FlowBuffers, ReferencesAndCallback) {
    Mgr m;
    int calls = 0;
    QFBuf* b = m.alloc(64);
    QFBuf_SetCallback(b, [](void* u, QFBuf*) { ++*static_cast<int*>(u); }, &calls);
    QFBuf* r = nullptr;
    ASSERT_EQ(QFBuf_NewRef(b, &r), 0);
    EXPECT_EQ(r, b);
    EXPECT_TRUE(b->chunk.flags & QENG_CHUNK_GRAPH_REF);
    QFBuf_Done(b);
    EXPECT_EQ(QFBuf_GetRefCount(b), 1);
    EXPECT_EQ(calls, 0);
    QFBuf_Done(r);
    EXPECT_EQ(calls, 1);
    QFBuf_Done(r);  // one release too many changes nothing
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m.m->free_buffers.count, 1);
}

// Buffers released in any order leave the used list one by one, each for the free list,
// and a released record is never taken again for the buffer its owner word names.
TEST(FlowBuffers, ReleaseInAnyOrder) {
    Mgr m;
    auto holds = [](const QFList& list, const QFBuf* b) { return QFList_Find(&list, b) != nullptr; };
    std::vector<QFBuf*> bs;
    for (int i = 0; i < 6; ++i) bs.push_back(m.alloc(100 + 50 * i));
    int left = 6;
    for (int k : {2, 0, 5, 3, 1, 4}) {
        QFBuf* b = bs[static_cast<std::size_t>(k)];
        QFBuf_Validate(b);  // no overrun: nothing counted
        QFBuf_Done(b);
        EXPECT_EQ(m.m->used_buffers.count, --left);
        EXPECT_FALSE(holds(m.m->used_buffers, b)) << k;
        EXPECT_TRUE(holds(m.m->free_buffers, b)) << k;
        for (QFBuf* o : bs) {
            if (QFBuf_GetRefCount(o) == 1) {
                EXPECT_TRUE(holds(m.m->used_buffers, o));
            }
        }
    }
    EXPECT_EQ(m.m->overruns, 0u);
    QEngChunk stale = bs[3]->chunk;
    QFBuf* w = nullptr;
    ASSERT_EQ(QFBufMgr_Wrap(m.m, &stale, 16, &w), 0);
    EXPECT_NE(w, bs[3]);
    EXPECT_TRUE(holds(m.m->free_buffers, bs[3]));
    QFBuf_Done(w);
    EXPECT_EQ(m.m->used_buffers.count, 0);
}

TEST(FlowBuffers, WrapAndDup) {
    Mgr m;
    unsigned char mine[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    QEngChunk c{};
    c.data = mine;
    c.bytes = 10;
    c.lines = 2;
    c.flags = QENG_CHUNK_LAST;
    QFBuf* w = nullptr;
    ASSERT_EQ(QFBufMgr_Wrap(m.m, &c, 4, &w), 0);
    EXPECT_EQ(w->chunk.capacity, 10);
    EXPECT_TRUE(w->chunk.flags & QENG_CHUNK_GRAPH_REF);
    // Wrapping the buffer's own chunk gives it back without a new reference.
    QFBuf* again = nullptr;
    ASSERT_EQ(QFBufMgr_Wrap(m.m, &w->chunk, 4, &again), 0);
    EXPECT_EQ(again, w);
    EXPECT_EQ(QFBuf_GetRefCount(w), 1);
    // A forged owner word is not taken for a buffer.
    QEngChunk forged = c;
    forged.bufferRef = 0x1000;
    QFBuf* f = nullptr;
    ASSERT_EQ(QFBufMgr_Wrap(m.m, &forged, 4, &f), 0);
    EXPECT_NE(f, w);
    QFBuf_Done(f);
    QFBuf* d = nullptr;
    ASSERT_EQ(QFBuf_Dup(w, &d), 0);
    EXPECT_EQ(d->chunk.bytes, 10);
    EXPECT_EQ(d->chunk.lines, 2);
    EXPECT_EQ(d->chunk.flags, QENG_CHUNK_LAST);
    EXPECT_EQ(std::memcmp(d->chunk.data, mine, 10), 0);
    QFBuf_Done(w);
    EXPECT_EQ(mine[9], 10);  // the wrapped memory is untouched (ASan: not freed)
    d->chunk.bytes = 11;
    QFBuf_Validate(d);
    EXPECT_EQ(m.m->overruns, 1u);
    d->chunk.bytes = 10;
    QFBuf_Done(d);
    QFBuf* bad = nullptr;
    EXPECT_EQ(QFBufMgr_Alloc(m.m, 8, 3, &bad), 1);
    EXPECT_EQ(QFBufMgr_Alloc(nullptr, 8, 4, &bad), 1);
    EXPECT_EQ(bad, nullptr);
    // Buffers still in use go with the manager.
    m.alloc(32);
}

// A wrapped buffer's record, released with a callback and marks of its own on its chunk,
// serves the next buffer as a new record would: an allocated one owns its memory (released,
// it is handed out again with that memory; the leak checker judges) and a wrapped one carries
// no callback and no memory of its own.
TEST(FlowBuffers, RecordsOfWrappedBuffersServeAgainAsNew) {
    Mgr m;
    unsigned char mine[8] = {};
    QEngChunk c{};
    c.data = mine;
    c.bytes = 8;
    c.noRead = 1;
    c.reserved2 = 7;
    int calls = 0;
    auto count = [](void* user, QFBuf*) { ++*static_cast<int*>(user); };
    for (bool allocate : {true, false}) {
        SCOPED_TRACE(allocate ? "allocated" : "wrapped");
        QFBuf* w = nullptr;
        ASSERT_EQ(QFBufMgr_Wrap(m.m, &c, 8, &w), 0);
        QFBuf_SetCallback(w, count, &calls);
        QFBuf_Done(w);
        QFBuf* b = nullptr;
        if (allocate) {
            ASSERT_EQ(QFBufMgr_Alloc(m.m, 64, 32, &b), 0);
            EXPECT_EQ(b, w);  // the spare record
            EXPECT_EQ(b->foreign, 0);
            ASSERT_NE(b->block, nullptr);
            EXPECT_EQ(b->chunk.data, b->block);
            EXPECT_EQ(b->chunk.capacity, 64);
        } else {
            QEngChunk plain{};
            plain.data = mine;
            plain.bytes = 4;
            ASSERT_EQ(QFBufMgr_Wrap(m.m, &plain, 0, &b), 0);
            EXPECT_EQ(b, w);
            EXPECT_EQ(b->foreign, 1);
            EXPECT_EQ(b->block, nullptr);
            EXPECT_EQ(b->chunk.capacity, 4);
        }
        EXPECT_EQ(b->manager, m.m);
        EXPECT_EQ(b->chunk.noRead, 0);
        EXPECT_EQ(b->chunk.reserved2, 0);
        EXPECT_EQ(b->callback, nullptr);
        EXPECT_EQ(QFBuf_GetRefCount(b), 1);
        QFBuf_Done(b);
        if (allocate) {
            QFBuf* again = m.alloc(64, 32);
            EXPECT_EQ(again, b);
            EXPECT_EQ(again->chunk.data, again->block);
            QFBuf_Done(again);
        }
    }
    EXPECT_EQ(calls, 2);
}
