// Linked and array queues: node reuse, walks with removal, ring growth and removal.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_queue.h"

namespace {

// Returns the elements oldest first by stepping from the tail to the head. Each element is read as
// an int, so the queue must have been created with sizeof(int). The guard ends the walk after 1000
// steps: links that form a circle then give a wrong list and a failed comparison instead of a
// hang.
std::vector<int> walk(QEngLQueue* q) {
    std::vector<int> out;
    void* ref = nullptr;
    QEngLQueueSafeTail(q, &ref);
    for (int guard = 0; ref != nullptr && guard < 1000; ++guard) {
        out.push_back(*static_cast<int*>(ref));
        QEngLQueueSafeNext(&ref);
    }
    return out;
}

TEST(LinkedQueue, NodesAreMadeInGroupsAndReused) {
    QEngLQueue* q = QEngLQueueCreate(sizeof(int), 4);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(QEngLQueuePush(q, &i), 1);
    // Nodes come four at a time: the first push makes four and the fifth, finding none free, makes
    // four more, hence 8 for 5 elements.
    EXPECT_EQ(q->nodesAllocated, 8);
    for (int i = 0; i < 5; ++i) {
        int v = -1;
        ASSERT_EQ(QEngLQueuePop(q, &v), 1);
        EXPECT_EQ(v, i);
    }
    int v = 0;
    EXPECT_EQ(QEngLQueuePop(q, &v), 0);
    // The five pops gave their nodes back, so a second round of five fits in the eight already
    // made and the total must not move.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(QEngLQueuePush(q, &i), 1);
    EXPECT_EQ(q->nodesAllocated, 8);
    EXPECT_EQ(QEngLQueueFree(q), 1);  // still holding elements: the leak checker judges

    // A group's nodes share a block; each element still starts as an allocation would.
    QEngLQueue* odd = QEngLQueueCreate(5, 3);
    const char five[5] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 7; ++i) ASSERT_EQ(QEngLQueuePush(odd, five), 1);
    void* ref = nullptr;
    for (QEngLQueueSafeTail(odd, &ref); ref != nullptr; QEngLQueueSafeNext(&ref))
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ref) % alignof(std::max_align_t), 0u);
    // Seven elements in groups of three take three groups, so 9 nodes.
    EXPECT_EQ(odd->nodesAllocated, 9);
    QEngLQueueFree(odd);
}

TEST(LinkedQueue, WalkRemovingEverySecondKeepsOrder) {
    QEngLQueue* q = QEngLQueueCreate(sizeof(int), 4);
    for (int i = 0; i < 7; ++i) QEngLQueuePush(q, &i);
    void* ref = nullptr;
    QEngLQueueSafeTail(q, &ref);
    // Remove itself moves ref on to the next element, so the loop calls SafeNext only for an
    // element it keeps; doing both would skip one. With drop starting true, 0, 2, 4 and 6 go and
    // 1, 3 and 5 stay.
    for (bool drop = true; ref != nullptr; drop = !drop) {
        if (drop)
            ASSERT_EQ(QEngLQueueRemove(&ref), 1);
        else
            QEngLQueueSafeNext(&ref);
    }
    EXPECT_EQ(walk(q), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(q->count, 3);
    // Backwards from the newest as well.
    QEngLQueueSafeHead(q, &ref);
    QEngLQueueSafePrev(&ref);
    // The newest element is 5, and one step back towards the older ones gives 3.
    EXPECT_EQ(*static_cast<int*>(ref), 3);
    QEngLQueueFree(q);
}

TEST(LinkedQueue, RemovingTheOnlyElementEmptiesIt) {
    QEngLQueue* q = QEngLQueueCreate(sizeof(int), 1);
    int x = 42, got = 0;
    QEngLQueuePush(q, &x);
    void* ref = nullptr;
    QEngLQueueSafeTail(q, &ref);
    ASSERT_EQ(QEngLQueueCopyRemove(&ref, &got), 1);
    EXPECT_EQ(got, 42);
    EXPECT_EQ(ref, nullptr);
    // With its last element gone the queue must clear both ends; a head or tail left behind would
    // point at a node that is free for reuse.
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->tail, nullptr);
    QEngLQueueSafeHead(q, &ref);
    EXPECT_EQ(ref, nullptr);
    // ref is null here, as a walk over an empty queue gives it, and removing through it is refused
    // rather than followed.
    EXPECT_EQ(QEngLQueueCopyRemove(&ref, &got), 0);
    QEngLQueueFree(q);
}

TEST(LinkedQueue, CopyRemoveInTheMiddleMovesOnAndReusesTheNode) {
    QEngLQueue* q = QEngLQueueCreate(sizeof(int), 4);
    for (int i = 0; i < 4; ++i) QEngLQueuePush(q, &i);
    void* ref = nullptr;
    QEngLQueueSafeTail(q, &ref);
    QEngLQueueSafeNext(&ref);
    int got = -1;
    ASSERT_EQ(QEngLQueueCopyRemove(&ref, &got), 1);
    EXPECT_EQ(got, 1);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(*static_cast<int*>(ref), 2);
    EXPECT_EQ(walk(q), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(q->count, 3);
    const int five = 5;
    // Elements 0 to 3 used up the one group of four, so without the node given back by the removal
    // this push would have to make a second group.
    ASSERT_EQ(QEngLQueuePush(q, &five), 1);
    EXPECT_EQ(q->nodesAllocated, 4);  // the removed node served
    EXPECT_EQ(walk(q), (std::vector<int>{0, 2, 3, 5}));
    // Taking the newest leaves no next.
    QEngLQueueSafeHead(q, &ref);
    ASSERT_EQ(QEngLQueueCopyRemove(&ref, &got), 1);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(walk(q), (std::vector<int>{0, 2, 3}));
    QEngLQueueFree(q);
}

TEST(LinkedQueue, RefusesBadArgumentsAndSurvivesOutOfMemory) {
    EXPECT_EQ(QEngLQueuePush(nullptr, nullptr), 0);
    EXPECT_EQ(QEngLQueueFree(nullptr), 0);
    int x = 1;
    QEngLQueue* zero = QEngLQueueCreate(sizeof(int), 0);
    // No node can come from groups of zero, so the push must report failure.
    EXPECT_EQ(QEngLQueuePush(zero, &x), 0);
    QEngLQueueFree(zero);
    // A stray address is not taken for a node.
    int stray[16] = {};
    // Points into the middle of the array, so memory on both sides of the address belongs to the
    // test should the check look around it for a node's links.
    void* ref = &stray[8];
    EXPECT_EQ(QEngLQueueRemove(&ref), 0);

    QEngLQueue* q = QEngLQueueCreate(sizeof(int), 4);
    // Set after the queue exists, so the push is what runs out of memory and not the creation.
    imgforge::memory_testing::fail_allocation(1);  // the group's one block
    EXPECT_EQ(QEngLQueuePush(q, &x), 0);
    imgforge::memory_testing::fail_allocation(0);
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->nodesAllocated, 0);  // the queue as it was
    EXPECT_EQ(QEngLQueuePush(q, &x), 1);
    EXPECT_EQ(q->nodesAllocated, 4);
    EXPECT_EQ(walk(q), std::vector<int>{1});
    QEngLQueueFree(q);
}

// Pops until the queue reports empty, oldest first, and so leaves it ready to be filled again.
// Elements must be one byte.
std::string drain(QEngQueue* q) {
    std::string out;
    char c = 0;
    while (QEngQueuePop(q, &c) == 1) out += c;
    return out;
}

TEST(ArrayQueue, RingWrapsAndGrowsOldestFirst) {
    QEngQueue* q = QEngQueueCreate(1, 2);
    ASSERT_NE(q, nullptr);
    char a = 'A', b = 'B', c = 'C', d = 'D', got = 0;
    QEngQueuePush(q, &a);
    QEngQueuePush(q, &b);
    // Taking A frees position 0 while B stays at position 1; without this the next push would find
    // the ring full and grow it instead of wrapping.
    QEngQueuePop(q, &got);
    EXPECT_EQ(got, 'A');
    QEngQueuePush(q, &c);  // wraps: C sits in block 0
    EXPECT_EQ(*static_cast<char*>(q->array[0]), 'C');
    QEngQueuePush(q, &d);  // full: grows to 4, re-ordered B C D
    EXPECT_EQ(q->capacity, 4);
    void* ref = nullptr;
    for (int i = 0; i < 3; ++i) {
        // The index counts from the oldest element and not from the start of the array.
        ASSERT_EQ(QEngQueuePeek(q, i, &ref), 1);
        EXPECT_EQ(*static_cast<char*>(ref), "BCD"[i]);
    }
    // Index 3 is one past the three elements: Peek fails, while SafePeek succeeds and reports the
    // missing element as a null ref.
    EXPECT_EQ(QEngQueuePeek(q, 3, &ref), 0);
    EXPECT_EQ(QEngQueueSafePeek(q, 3, &ref), 1);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(drain(q), "BCD");
    EXPECT_EQ(QEngQueuePop(q, &got), 0);
    QEngQueueFree(q);
}

TEST(ArrayQueue, RemoveByIndex) {
    struct Case { const char* what; int index; const char* left; };
    const Case cases[] = {
        {"oldest", 0, "CD"},
        {"middle", 1, "BD"},
        {"newest", 2, "BC"},
        {"past the end removes the newest", 9, "BC"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        QEngQueue* q = QEngQueueCreate(1, 2);
        char x = 'X';
        QEngQueuePush(q, &x);
        QEngQueuePop(q, &x);  // head off position 0, so removal crosses the ring's end
        for (char c : std::string("BCD")) QEngQueuePush(q, &c);
        // An index past the end still succeeds, unlike a peek there: 9 with three elements held
        // takes D, the newest.
        ASSERT_EQ(QEngQueueRemove(q, t.index), 1);
        EXPECT_EQ(drain(q), t.left);
        // The ring still holds every block: refill it to capacity and read back.
        for (char c : std::string("1234")) ASSERT_EQ(QEngQueuePush(q, &c), 1);
        // The third push had grown the ring from 2 to 4, so four elements fill it exactly. A block
        // lost or entered twice by the removal would show up as a wrong character here.
        EXPECT_EQ(drain(q), "1234");
        QEngQueueFree(q);
    }
    QEngQueue* empty = QEngQueueCreate(1, 2);
    // An empty queue has no newest element to fall back on, so even index 0 is refused.
    EXPECT_EQ(QEngQueueRemove(empty, 0), 0);
    EXPECT_EQ(QEngQueueRemove(nullptr, 0), 0);
    QEngQueueFree(empty);
}

}  // namespace
