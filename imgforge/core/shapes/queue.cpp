// Linked and array queues of fixed-size elements (qeng_queue.h).
//
// A linked-queue element reference is the address just past its node header, so the node,
// and through it the owner, is found from the reference alone; the tag tells a real node
// from a stray address. A growth's nodes are one allocation, a block: the queue's record,
// which QEngLQueueCreate makes, keeps the blocks behind the interface's fields, and the
// free gives back blocks. Node by node, a shape's queue of output claims made in one go
// took a few dozen allocations a page.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/checked.h"
#include "core/memory.h"
#include "qeng_queue.h"

namespace imgforge {
namespace {

unsigned char* element_of(QEngLQueueNode* node) {
    return reinterpret_cast<unsigned char*>(node) + sizeof(QEngLQueueNode);
}

QEngLQueueNode* node_of(void* ref) {
    if (ref == nullptr) return nullptr;
    auto* node = reinterpret_cast<QEngLQueueNode*>(static_cast<unsigned char*>(ref) -
                                                    sizeof(QEngLQueueNode));
    if (node->tag != QENG_LQUEUE_TAG || node->owner == nullptr) return nullptr;
    return node;
}

struct LinkedRecord {
    QEngLQueue queue;  // first, so that the interface's record is this one's address
    void* blocks;      // the newest block; each begins with the address of the one before
};

LinkedRecord& record_of(QEngLQueue* q) { return *reinterpret_cast<LinkedRecord*>(q); }

// Each node of a block starts on the alignment a node of its own would have had.
constexpr std::size_t node_alignment = alignof(std::max_align_t);

// Makes growth zeroed, tagged nodes in one block and puts them on the free list.
bool grow_nodes(QEngLQueue* q) {
    if (q->growth <= 0 || q->elementSize <= 0) return false;
    const std::size_t node_bytes = sizeof(QEngLQueueNode) + static_cast<std::size_t>(q->elementSize);
    const std::size_t stride = (node_bytes + node_alignment - 1) / node_alignment * node_alignment;
    const auto bytes = checked_size(stride, static_cast<std::uint64_t>(q->growth), node_alignment);
    if (!bytes || *bytes > SIZE_MAX) return false;
    auto* block = static_cast<unsigned char*>(qeng_internal_calloc(1, static_cast<std::size_t>(*bytes)));
    if (block == nullptr) return false;
    LinkedRecord& r = record_of(q);
    std::memcpy(block, &r.blocks, sizeof r.blocks);
    r.blocks = block;
    for (int i = 0; i < q->growth; ++i) {
        auto* node = reinterpret_cast<QEngLQueueNode*>(block + node_alignment + static_cast<std::size_t>(i) * stride);
        node->tag = QENG_LQUEUE_TAG;
        node->owner = q;
        node->newer = q->freeList;
        q->freeList = node;
        ++q->nodesAllocated;
    }
    return true;
}

void to_free_list(QEngLQueue* q, QEngLQueueNode* node) {
    node->older = nullptr;
    node->newer = q->freeList;
    q->freeList = node;
    --q->count;
}

void unlink_node(QEngLQueueNode* node) {
    QEngLQueue* q = node->owner;
    if (node->older != nullptr) node->older->newer = node->newer;
    if (node->newer != nullptr) node->newer->older = node->older;
    if (q->head == node) q->head = node->older;
    if (q->tail == node) q->tail = node->newer;
    to_free_list(q, node);
}

// Unlinks the checked node of *ref, which moves on to the next newer element (null past
// the newest).
int remove_at(void** ref, QEngLQueueNode* node) {
    *ref = node->newer != nullptr ? element_of(node->newer) : nullptr;
    unlink_node(node);
    return 1;
}

std::size_t block_index(const QEngQueue* q, int logical) {
    return static_cast<std::size_t>((q->head + logical) % q->capacity);
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API QEngLQueue* QEngLQueueCreate(int element_size, int growth) {
    auto* r = static_cast<LinkedRecord*>(qeng_internal_calloc(1, sizeof(LinkedRecord)));
    if (r == nullptr) return nullptr;
    QEngLQueue* q = &r->queue;
    q->elementSize = element_size;
    q->growth = growth;
    return q;
}

IMGFORGE_API int QEngLQueuePush(QEngLQueue* queue, const void* element) {
    if (queue == nullptr || element == nullptr) return 0;
    if (queue->freeList == nullptr && !grow_nodes(queue)) return 0;
    if (queue->freeList == nullptr) return 0;
    QEngLQueueNode* node = queue->freeList;
    queue->freeList = node->newer;
    node->older = queue->head;
    node->newer = nullptr;
    if (queue->head != nullptr) queue->head->newer = node;
    queue->head = node;
    if (queue->tail == nullptr) queue->tail = node;
    std::memcpy(element_of(node), element, static_cast<std::size_t>(queue->elementSize));
    ++queue->count;
    return 1;
}

IMGFORGE_API int QEngLQueuePop(QEngLQueue* queue, void* element) {
    if (queue == nullptr || element == nullptr || queue->tail == nullptr) return 0;
    QEngLQueueNode* node = queue->tail;
    std::memcpy(element, element_of(node), static_cast<std::size_t>(queue->elementSize));
    queue->tail = node->newer;
    if (queue->tail != nullptr) queue->tail->older = nullptr;
    if (queue->head == node) queue->head = nullptr;
    to_free_list(queue, node);
    return 1;
}

IMGFORGE_API int QEngLQueueSafeHead(QEngLQueue* queue, void** ref) {
    if (queue == nullptr || ref == nullptr) return 0;
    *ref = queue->head != nullptr ? element_of(queue->head) : nullptr;
    return 1;
}

IMGFORGE_API int QEngLQueueSafeTail(QEngLQueue* queue, void** ref) {
    if (queue == nullptr || ref == nullptr) return 0;
    *ref = queue->tail != nullptr ? element_of(queue->tail) : nullptr;
    return 1;
}

IMGFORGE_API int QEngLQueueSafeNext(void** ref) {
    if (ref == nullptr) return 0;
    QEngLQueueNode* node = node_of(*ref);
    if (node == nullptr) return 0;
    *ref = node->newer != nullptr ? element_of(node->newer) : nullptr;
    return 1;
}

IMGFORGE_API int QEngLQueueSafePrev(void** ref) {
    if (ref == nullptr) return 0;
    QEngLQueueNode* node = node_of(*ref);
    if (node == nullptr) return 0;
    *ref = node->older != nullptr ? element_of(node->older) : nullptr;
    return 1;
}

IMGFORGE_API int QEngLQueueRemove(void** ref) {
    if (ref == nullptr) return 0;
    QEngLQueueNode* node = node_of(*ref);
    if (node == nullptr) return 0;
    return remove_at(ref, node);
}

IMGFORGE_API int QEngLQueueCopyRemove(void** ref, void* destination) {
    if (ref == nullptr || destination == nullptr) return 0;
    QEngLQueueNode* node = node_of(*ref);
    if (node == nullptr) return 0;
    std::memcpy(destination, *ref, static_cast<std::size_t>(node->owner->elementSize));
    return remove_at(ref, node);
}

IMGFORGE_API int QEngLQueueFree(QEngLQueue* queue) {
    if (queue == nullptr) return 0;
    for (QEngLQueueNode* lists : {queue->tail, queue->freeList})
        for (QEngLQueueNode* n = lists; n != nullptr; n = n->newer)
            n->tag = 0;  // a stale reference into a freed queue is no longer a node
    for (void* block = record_of(queue).blocks; block != nullptr;) {
        void* before = nullptr;
        std::memcpy(&before, block, sizeof before);
        qeng_internal_free(block);
        block = before;
    }
    qeng_internal_free(queue);
    return 1;
}

IMGFORGE_API QEngQueue* QEngQueueCreate(int element_size, int growth) {
    auto* q = static_cast<QEngQueue*>(qeng_internal_calloc(1, sizeof(QEngQueue)));
    if (q == nullptr) return nullptr;
    q->elementSize = element_size;
    q->growth = growth;
    return q;
}

IMGFORGE_API int QEngQueuePush(QEngQueue* queue, const void* element) {
    if (queue == nullptr || element == nullptr) return 0;
    if (queue->elementSize <= 0) return 0;
    if (queue->count == queue->capacity) {
        if (queue->growth <= 0) return 0;
        const auto grown = checked_cast<int>(std::int64_t{queue->capacity} + queue->growth);
        if (!grown) return 0;
        QEngArray array = queue->array;
        if (array == nullptr) {
            if (QEngAllocArray(&array, *grown, queue->elementSize) != 1) return 0;
        } else if (QEngReallocArray(&array, *grown, queue->elementSize) != 1) {
            // The resize lost the whole array: nothing is left to keep.
            queue->array = nullptr;
            queue->count = queue->capacity = queue->head = queue->tail = 0;
            return 0;
        }
        // Oldest first: the full ring's blocks are rotated so head lands on 0.
        if (queue->capacity > 0)
            std::rotate(array, array + queue->head, array + queue->capacity);
        queue->array = array;
        queue->head = 0;
        queue->tail = queue->count;
        queue->capacity = *grown;
    }
    std::memcpy(queue->array[queue->tail], element, static_cast<std::size_t>(queue->elementSize));
    ++queue->count;
    queue->tail = (queue->tail + 1) % queue->capacity;
    return 1;
}

IMGFORGE_API int QEngQueuePop(QEngQueue* queue, void* element) {
    if (queue == nullptr || element == nullptr || queue->count <= 0) return 0;
    std::memcpy(element, queue->array[queue->head], static_cast<std::size_t>(queue->elementSize));
    queue->head = (queue->head + 1) % queue->capacity;
    --queue->count;
    return 1;
}

IMGFORGE_API int QEngQueuePeek(QEngQueue* queue, int index, void** ref) {
    if (queue == nullptr || ref == nullptr || queue->count <= 0 || index < 0 ||
        index >= queue->count)
        return 0;
    *ref = queue->array[block_index(queue, index)];
    return 1;
}

IMGFORGE_API int QEngQueueSafePeek(QEngQueue* queue, int index, void** ref) {
    if (queue == nullptr || ref == nullptr) return 0;
    *ref = (index >= 0 && index < queue->count) ? queue->array[block_index(queue, index)]
                                                : nullptr;
    return 1;
}

IMGFORGE_API int QEngQueueRemove(QEngQueue* queue, int index) {
    if (queue == nullptr || queue->count <= 0) return 0;
    --queue->count;
    if (index < 0) index = queue->count;
    // The removed block bubbles past the last element, so the ring keeps every block.
    for (int p = index; p < queue->count; ++p)
        std::swap(queue->array[block_index(queue, p)], queue->array[block_index(queue, p + 1)]);
    queue->tail = (queue->tail + queue->capacity - 1) % queue->capacity;
    return 1;
}

IMGFORGE_API int QEngQueueFree(QEngQueue* queue) {
    if (queue == nullptr) return 0;
    if (queue->array != nullptr) QEngFreeArray(queue->array);
    qeng_internal_free(queue);
    return 1;
}

}  // extern "C"
