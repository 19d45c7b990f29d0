// The JBIG2 library's containers: list invariants and their refusals, hash chains after
// removal, sparse-matrix windows, the bit file's value code, the seekable buffer, the
// cache table, and the priority queue against std::priority_queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "jbt_adt.h"
#include "jbt_test_support.h"

namespace {

using jbttest::StateFixture;

// Drives the containers through their result-code interface and checks internal fields as well as
// answers, so a changed growth or window rule fails here too. Elements are mostly small integers
// cast to pointers, which lets a test compare contents without owning memory. Each test takes its
// allocator state from its own StateFixture and frees its containers before the fixture goes.
// Output variables are often preset to a wrong value, so that a later null check proves the call
// wrote them. The value 10003 is the code expected for refused arguments and for links that do not
// agree.
void* tag(intptr_t v) { return reinterpret_cast<void*>(v); }

// Head-to-tail data and the links checked both ways.
std::vector<intptr_t> walk(const JbtAdtList* l) {
    std::vector<intptr_t> out;
    const JbtAdtListNode* prev = nullptr;
    for (const JbtAdtListNode* n = l->head; n; prev = n, n = n->next) {
        EXPECT_EQ(n->prev, prev);
        EXPECT_EQ(n->list, l);
        out.push_back(reinterpret_cast<intptr_t>(n->data));
    }
    // prev trails n by one node, so after the loop it is the last node, or null for an empty list;
    // tail must match in both cases.
    EXPECT_EQ(l->tail, prev);
    EXPECT_EQ(static_cast<size_t>(l->count), out.size());
    return out;
}

TEST(JbtAdtList, InsertRemoveAppend) {
    StateFixture fx;
    JbtAdtList* l = nullptr;
    ASSERT_EQ(JbtAdt_liNew(&l, fx.st), 0);
    JbtAdtListNode *n1, *n2, *n3;
    ASSERT_EQ(JbtAdt_liAdd(l, tag(1), &n1), 0);
    ASSERT_EQ(JbtAdt_liAdd(l, tag(3), &n3), 0);
    ASSERT_EQ(JbtAdt_liAddAfter(l, n1, tag(2), &n2), 0);
    // A null position means insert at the head, which is why 0 leads the expected order.
    ASSERT_EQ(JbtAdt_liAddAfter(l, nullptr, tag(0), nullptr), 0);
    ASSERT_EQ(JbtAdt_liAddAfter(l, n3, tag(1), nullptr), 0);  // new tail
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{0, 1, 2, 3, 1}));

    JbtAdtListNode* found = nullptr;
    ASSERT_EQ(JbtAdt_liIsIn(l, tag(1), &found), 0);
    EXPECT_EQ(found, l->tail);  // the later of the two
    // A miss is not an error: the call succeeds and sets the result to null.
    ASSERT_EQ(JbtAdt_liIsIn(l, tag(9), &found), 0);
    EXPECT_EQ(found, nullptr);

    JbtAdtListNode* next = n1;
    ASSERT_EQ(JbtAdt_liRemAndNext(l->tail, &next), 0);
    EXPECT_EQ(next, nullptr);
    // The tail 1 and the head 0 are now gone, leaving 1, 2, 3 from the five nodes.
    ASSERT_EQ(JbtAdt_liRem(l->head), 0);
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{1, 2, 3}));

    // Appending: the second list's nodes move over and its header goes.
    JbtAdtList* m = nullptr;
    ASSERT_EQ(JbtAdt_liNew(&m, fx.st), 0);
    ASSERT_EQ(JbtAdt_liAdd(m, tag(4), nullptr), 0);
    ASSERT_EQ(JbtAdt_liAdd(m, tag(5), nullptr), 0);
    // Appending a list to itself would tie its tail to its own head, so it must be refused with
    // the links untouched.
    EXPECT_EQ(JbtAdt_liApp(l, l), 10003);
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{1, 2, 3}));
    ASSERT_EQ(JbtAdt_liApp(l, m), 0);
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{1, 2, 3, 4, 5}));

    // Into an empty list.
    JbtAdtList* e = nullptr;
    ASSERT_EQ(JbtAdt_liNew(&e, fx.st), 0);
    // l is used up here just as m was above, so only e is left to free at the end.
    ASSERT_EQ(JbtAdt_liApp(e, l), 0);
    EXPECT_EQ(walk(e), (std::vector<intptr_t>{1, 2, 3, 4, 5}));
    // Clearing drops the nodes but keeps the header, and the same list takes a new node below.
    ASSERT_EQ(JbtAdt_liClear(e), 0);
    EXPECT_EQ(walk(e), std::vector<intptr_t>{});

    // The only node: head and tail empty afterwards.
    ASSERT_EQ(JbtAdt_liAdd(e, tag(7), &n1), 0);
    ASSERT_EQ(JbtAdt_liRemAndNext(n1, &next), 0);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(e->head, nullptr);
    EXPECT_EQ(e->tail, nullptr);
    EXPECT_EQ(e->count, 0);
    EXPECT_EQ(JbtAdt_liFree(e), 0);
}

TEST(JbtAdtList, BrokenLinksAndStrangers) {
    StateFixture fx;
    JbtAdtList *a = nullptr, *b = nullptr;
    ASSERT_EQ(JbtAdt_liNew(&a, fx.st), 0);
    ASSERT_EQ(JbtAdt_liNew(&b, fx.st), 0);
    JbtAdtListNode *na, *nb;
    ASSERT_EQ(JbtAdt_liAdd(a, tag(1), &na), 0);
    ASSERT_EQ(JbtAdt_liAdd(b, tag(2), &nb), 0);
    // The cases that damage a link store the result, mend the link and only then return, so later
    // cases and the closing walks start from sound lists.
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"insert after a stranger", [&] { return JbtAdt_liAddAfter(a, nb, tag(3), nullptr); }},
        {"null node", [&] { return JbtAdt_liRem(nullptr); }},
        {"null list", [&] { return JbtAdt_liIsIn(nullptr, tag(1), &na); }},
        {"remove-and-next of null", [&] { return JbtAdt_liRemAndNext(nullptr, &na); }},
        {"same list twice", [&] { return JbtAdt_liApp(a, a); }},
        {"tail with a successor",
         [&] {
             // Adding relies on the tail being the last node; a successor there would be cut off
             // by the new one.
             a->tail->next = nb;
             int r = JbtAdt_liAdd(a, tag(4), nullptr);
             a->tail->next = nullptr;
             return r;
         }},
        {"head without tail",
         [&] {
             a->tail = nullptr;
             int r = JbtAdt_liAdd(a, tag(4), nullptr);
             a->tail = na;
             return r;
         }},
        {"stranger in the list",
         [&] {
             // nb still sits in b but names a as its owner. The clear has to notice this before it
             // drops the node, as the walk of b below expects 2 to be there.
             nb->list = a;
             int r = JbtAdt_liClear(b);
             nb->list = b;
             return r;
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), 10003) << c.what;
    // A refused call must change nothing, so both lists still hold just their first element.
    EXPECT_EQ(walk(a), std::vector<intptr_t>{1});
    EXPECT_EQ(walk(b), std::vector<intptr_t>{2});
    EXPECT_EQ(JbtAdt_liFree(a), 0);
    EXPECT_EQ(JbtAdt_liFree(b), 0);
}

// Every key lands in bucket 3 of 7.
uint32_t one_bucket(void*, void*) { return 3; }
// Compares the pointers themselves, because the keys are the stored elements.
int same_value(void*, void* key, void* element) { return key == element; }

TEST(JbtAdtHash, ChainsStayGapFree) {
    StateFixture fx;
    JbtAdtHashTable* t = nullptr;
    // Null callbacks and a bucket count of 0 select the defaults, here 100 buckets.
    ASSERT_EQ(JbtAdt_htNew(&t, nullptr, nullptr, nullptr, nullptr, 0, fx.st), 0);
    EXPECT_EQ(t->buckets, 100);
    void* existing = tag(99);
    ASSERT_EQ(JbtAdt_htAddToTable(t, tag(8), &existing), 0);
    EXPECT_EQ(existing, nullptr);
    // Adding an element that is already present stores nothing new and hands back the one in the
    // table.
    ASSERT_EQ(JbtAdt_htAddToTable(t, tag(8), &existing), 0);
    EXPECT_EQ(existing, tag(8));
    EXPECT_EQ(JbtAdt_htAddToTable(t, nullptr, &existing), 10003);
    JbtAdt_htFree(t);

    int released = 0;
    ASSERT_EQ(JbtAdt_htNew(&t, &released, same_value, one_bucket,
                           [](void* d) { ++*static_cast<int*>(d); }, 7, fx.st),
              0);
    // Fifteen elements in one chain: past the first window of 11 cells.
    for (intptr_t k = 1; k <= 15; ++k) ASSERT_EQ(JbtAdt_htAddToTable(t, tag(k), nullptr), 0);
    void* removed = nullptr;
    // First, middle and last in order of insertion, so removal is tried at both ends of the chain
    // and inside it.
    for (intptr_t k : {1, 7, 15}) {
        ASSERT_EQ(JbtAdt_htRemoveFromTable(t, tag(k), &removed), 0);
        EXPECT_EQ(removed, tag(k));
    }
    // Removing an absent element succeeds and reports null.
    ASSERT_EQ(JbtAdt_htRemoveFromTable(t, tag(1), &removed), 0);
    EXPECT_EQ(removed, nullptr);
    std::vector<intptr_t> rest;
    // The iteration must be reset before the first call. A null element marks its end, which works
    // because the table refuses to store null.
    ASSERT_EQ(JbtAdt_htResetGetNextElement(t), 0);
    for (;;) {
        void* e = nullptr;
        ASSERT_EQ(JbtAdt_htGetNextElement(t, &e), 0);
        if (!e) break;
        rest.push_back(reinterpret_cast<intptr_t>(e));
    }
    // The twelve survivors keep their insertion order, so closing a gap must not reorder the
    // chain.
    EXPECT_EQ(rest, (std::vector<intptr_t>{2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}));
    for (intptr_t k : rest) {
        void* f = nullptr;
        // A hole left by a removal could end a search early, so the elements behind the removed
        // ones are looked up too.
        ASSERT_EQ(JbtAdt_htIsInTable(t, tag(k), &f), 0);
        EXPECT_EQ(f, tag(k));
    }
    JbtAdt_htFree(t);
    // The callback runs once for the table, with the user pointer, and not once per element:
    // twelve were still stored.
    EXPECT_EQ(released, 1);
}

TEST(JbtAdtSparse, WindowsGrowBothWays) {
    StateFixture fx;
    JbtAdtSparseMatrix* m = nullptr;
    ASSERT_EQ(JbtAdt_smNew(&m, 1, 0, fx.st), 0);
    void* v = tag(1);
    // Even a read allocates the row's window. It reaches 10 columns to either side of x, cut at 0,
    // so x = 5 gives columns 0 to 15, which is 16 cells.
    ASSERT_EQ(JbtAdt_smGet(m, 5, 0, &v), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(m->firstColumn[0], 0);
    EXPECT_EQ(m->windowLength[0], 16u);
    // Touching row 0 allocates row arrays up to 100; having a row entry does not mean the row has
    // a window.
    EXPECT_EQ(m->highestAllocatedRow, 100);
    // Growth to the right stops at the new column with no margin: columns 0 to 40 are 41 cells.
    ASSERT_EQ(JbtAdt_smSet(m, 40, 0, tag(40)), 0);
    EXPECT_EQ(m->windowLength[0], 41u);

    ASSERT_EQ(JbtAdt_smSet(m, 100, 2, tag(100)), 0);
    EXPECT_EQ(m->firstColumn[2], 90);
    ASSERT_EQ(JbtAdt_smSet(m, 50, 2, tag(50)), 0);  // left of the window: moved right
    EXPECT_EQ(m->firstColumn[2], 50);
    // The first window covered 90 to 110. Growing left starts exactly at 50 and keeps the right
    // edge, so 110 - 50 + 1 = 61.
    EXPECT_EQ(m->windowLength[2], 61u);
    ASSERT_EQ(JbtAdt_smGet(m, 100, 2, &v), 0);
    EXPECT_EQ(v, tag(100));

    // The right margin is cut at 32767, so the window runs from 32757 to 32767, 11 cells.
    ASSERT_EQ(JbtAdt_smSet(m, 32767, 3, tag(1)), 0);
    EXPECT_EQ(m->firstColumn[3], 32757);
    EXPECT_EQ(m->windowLength[3], 11u);
    // Past 32767 on a fresh row the window still ends at x.
    ASSERT_EQ(JbtAdt_smSet(m, 40000, 4, tag(2)), 0);
    EXPECT_EQ(m->firstColumn[4], 39990);
    EXPECT_EQ(m->windowLength[4], 11u);
    ASSERT_EQ(JbtAdt_smGet(m, 40000, 4, &v), 0);
    EXPECT_EQ(v, tag(2));

    ASSERT_EQ(JbtAdt_smSet(m, 0, 300, tag(3)), 0);  // past the first row arrays
    EXPECT_EQ(m->highestAllocatedRow, 300);
    EXPECT_TRUE(JbtAdt_smIsAllocated(m, 0, 300));
    // The window made for x = 0 covers columns 0 to 10, so 11 is the first one outside. Row 299
    // below has an entry but no window.
    EXPECT_FALSE(JbtAdt_smIsAllocated(m, 11, 300));
    EXPECT_FALSE(JbtAdt_smIsAllocated(m, 0, 299));
    // Finds the next row after y that has a window: row 1 was never touched, so 0 leads to 2. With
    // none left, the answer is one past the highest row, 301.
    EXPECT_EQ(JbtAdt_smGetNextY(m, 0), 2);
    EXPECT_EQ(JbtAdt_smGetNextY(m, 4), 300);
    EXPECT_EQ(JbtAdt_smGetNextY(m, 300), 301);
    JbtAdt_smFree(m);
}

TEST(JbtAdtBitFile, ValueCodeLengths) {
    StateFixture fx;
    // Values on both sides of each step in length: 127 and 128, 1151 and 1152, 32767 and 32768,
    // plus both extremes.
    const struct {
        uint32_t value;
        int bits;
    } cases[] = {{0, 8},     {127, 8},   {128, 12},  {1151, 12},       {1152, 17},
                 {32767, 17}, {32768, 39}, {1u << 31, 39}, {0xFFFFFFFFu, 39}};
    for (const auto& c : cases) {
        unsigned char buf[8] = {};
        JbtAdtBitFile* f = nullptr;
        ASSERT_EQ(JbtAdt_bfNew(&f, buf, sizeof buf, fx.st), 0);
        ASSERT_EQ(JbtAdt_bfWriteValue(c.value, f), 0);
        // Bytes already stored count as 8 bits each and the bits still held back are added, so the
        // exact length is seen before the flush pads it.
        EXPECT_EQ(static_cast<int>((sizeof buf - f->remaining) * 8) + f->pendingBits, c.bits)
            << c.value;
        ASSERT_EQ(JbtAdt_bfFlush(f), 0);
        size_t used = 0;
        ASSERT_EQ(JbtAdt_bfFree(f, &used), 0);
        // The flush rounds up to whole bytes: 17 bits take (17 + 7) / 8 = 3 bytes, 39 bits take 5.
        EXPECT_EQ(used, static_cast<size_t>((c.bits + 7) / 8));
        // Reopened with only the bytes used, so a reader that wants more than the writer produced
        // fails.
        ASSERT_EQ(JbtAdt_bfNew(&f, buf, used, fx.st), 0);
        uint32_t back = 0;
        ASSERT_EQ(JbtAdt_bfReadValue(&back, f), 0);
        EXPECT_EQ(back, c.value);
        JbtAdt_bfFree(f, nullptr);
    }
    // Nine bits into one byte fail before writing; reading past the end fails.
    unsigned char one = 0xAA;
    JbtAdtBitFile* f = nullptr;
    ASSERT_EQ(JbtAdt_bfNew(&f, &one, 1, fx.st), 0);
    EXPECT_EQ(JbtAdt_bfWriteCode(0x1FF, 9, f), 2001);
    EXPECT_EQ(one, 0xAA);
    EXPECT_EQ(f->remaining, 1u);
    uint32_t v = 0;
    // The refused write moved nothing, so the same file still reads its one byte from the start.
    ASSERT_EQ(JbtAdt_bfReadCode(&v, 8, f), 0);
    EXPECT_EQ(v, 0xAAu);
    EXPECT_EQ(JbtAdt_bfReadCode(&v, 1, f), 2000);
    EXPECT_EQ(JbtAdt_bfReadCode(nullptr, 1, f), 10003);
    JbtAdt_bfFree(f, nullptr);
    // The null target was refused after the failed read, so the read error still being last shows
    // that the refusal added no report of its own.
    EXPECT_EQ(fx.reports.lines.back(), "2000:Error during read");
}

TEST(JbtAdtSeekBuf, ReadsWritesAndGrowth) {
    StateFixture fx;
    unsigned char fixed[10];
    JbtAdtSeekBuf* b = nullptr;
    ASSERT_EQ(JbtAdt_sbNew(&b, fixed, sizeof fixed, 0, fx.st), 0);
    const unsigned char ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(JbtAdt_sbWrite(ten, 1, 10, b), 10u);
    EXPECT_EQ(JbtAdt_sbWrite(ten, 1, 1, b), 0u);  // full, fixed
    // The buffer holds 10 bytes, so 10 is the last valid position. Positions past it, negative
    // ones and an unknown origin are refused.
    EXPECT_EQ(JbtAdt_sbSeek(b, 11, 0), -1);
    EXPECT_EQ(JbtAdt_sbSeek(b, -1, 0), -1);
    EXPECT_EQ(JbtAdt_sbSeek(b, 0, 3), -1);
    EXPECT_EQ(JbtAdt_sbSeek(b, 0, 0), 0);
    unsigned char out[12] = {};
    EXPECT_EQ(JbtAdt_sbRead(out, 1, 10, b), 10u);
    EXPECT_EQ(JbtAdt_sbRead(out, 1, 1, b), 0u);
    EXPECT_EQ(std::memcmp(out, ten, 10), 0);
    // Origin 2 counts from the end: 10 - 7 = 3.
    EXPECT_EQ(JbtAdt_sbSeek(b, -7, 2), 0);
    EXPECT_EQ(JbtAdt_sbRead(out, 4, 2, b), 1u);  // a second item would cross the end
    // The whole item covers bytes 3 to 6, yet the position is 10 and not 7: the three bytes of the
    // unfinished second item are consumed as well.
    EXPECT_EQ(JbtAdt_sbTell(b), 10);
    JbtAdt_sbFree(b);

    auto* mem = static_cast<unsigned char*>(fx.st->malloc(4));
    ASSERT_EQ(JbtAdt_sbNew(&b, mem, 4, 1, fx.st), 0);
    EXPECT_EQ(JbtAdt_sbSeek(b, 5, 0), 0);  // growable: past the capacity
    // Three items of 2 bytes from position 5 end at 11, so the 4-byte buffer must grow to exactly
    // that.
    EXPECT_EQ(JbtAdt_sbWrite(ten, 2, 3, b), 3u);
    void* base = nullptr;
    size_t cap = 0, len = 0;
    JbtAdt_sbGetBuffer(b, &base, &cap, &len);
    EXPECT_EQ(cap, 11u);
    EXPECT_EQ(len, 11u);
    EXPECT_EQ(std::memcmp(static_cast<unsigned char*>(base) + 5, ten, 6), 0);
    // Growth may have replaced mem, so the pointer to free is the one the buffer reports. Freeing
    // the buffer object does not free this memory, so the test does.
    fx.st->free(base);
    JbtAdt_sbFree(b);
    EXPECT_EQ(JbtAdt_sbNew(&b, nullptr, 4, 0, fx.st), 2);
    EXPECT_EQ(JbtAdt_sbNew(nullptr, mem, 4, 0, fx.st), 118);
}

TEST(JbtAdtBits, ArrayAndCache) {
    StateFixture fx;
    JbtAdtBitArray* a = nullptr;
    EXPECT_EQ(JbtAdt_baNew(&a, 0, fx.st), 2);
    ASSERT_EQ(JbtAdt_baNew(&a, 20, fx.st), 0);
    JbtAdt_baSet(a, 9);
    JbtAdt_baSet(a, 19);
    // Bits count from the low end of each byte: bit 9 is bit 1 of byte 1, hence 0x02. Bit 19 falls
    // in byte 2 and does not show here.
    EXPECT_EQ(a->bits[1], 0x02);
    EXPECT_TRUE(JbtAdt_baIsSet(a, 19));
    JbtAdt_baClear(a, 19);
    EXPECT_FALSE(JbtAdt_baIsSet(a, 19));
    JbtAdt_baFree(a);

    struct Counts {
        int made = 0, destroyed = 0;
    } counts;
    JbtAdtCacheTable* c = nullptr;
    ASSERT_EQ(JbtAdt_ctNew(
                  &c, nullptr, nullptr, nullptr,
                  [](void* u, void* key) -> void* {
                      ++static_cast<Counts*>(u)->made;
                      return tag(reinterpret_cast<intptr_t>(key) * 10);
                  },
                  [](void* u, void*) { ++static_cast<Counts*>(u)->destroyed; }, &counts, 1, fx.st),
              0);
    void *stored = tag(1), *value = nullptr;
    // On a miss the table makes the value from the key, 4 giving 40, and sets stored to null to
    // tell the caller the key is new.
    ASSERT_EQ(JbtAdt_ctGetElement(c, tag(4), &stored, &value), 0);
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(value, tag(40));
    ASSERT_EQ(JbtAdt_ctGetElement(c, tag(5), &stored, &value), 0);
    // Both entries are now one tick old, which the limit of 1 still allows.
    ASSERT_EQ(JbtAdt_ctTock(c), 0);
    ASSERT_EQ(JbtAdt_ctGetElement(c, tag(4), &stored, &value), 0);  // found: age back to 0
    EXPECT_EQ(stored, tag(4));
    EXPECT_EQ(counts.made, 2);
    ASSERT_EQ(JbtAdt_ctTock(c), 0);  // 5 is now older than 1 tick
    EXPECT_EQ(counts.destroyed, 1);
    ASSERT_EQ(JbtAdt_ctGetElement(c, tag(5), &stored, &value), 0);
    // Key 5 was dropped by the second tick, so asking for it again makes a third value.
    EXPECT_EQ(counts.made, 3);
    JbtAdt_ctFree(c);
    // Freeing the table destroys the two entries still in it, 4 and the new 5, on top of the one
    // that aged out.
    EXPECT_EQ(counts.destroyed, 3);
}

// True means a must come out after b, which puts the smallest key at the root.
uint8_t greater(void* a, void* b) { return a > b; }

TEST(JbtAdtPQueue, AgainstStdPriorityQueue) {
    StateFixture fx;
    JbtAdtPQueue* q = nullptr;
    ASSERT_EQ(JbtAdt_pqNew(greater, fx.st, &q), 0);
    // q is used afterwards, so the refused call must leave the pointer as it was.
    EXPECT_EQ(JbtAdt_pqNew(nullptr, fx.st, &q), 10003);
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    std::priority_queue<intptr_t, std::vector<intptr_t>, std::greater<intptr_t>> ref;
    std::vector<JbtAdtPQHandle*> handles;
    std::multiset<intptr_t> live;
    for (int i = 0; i < 10000; ++i) {
        // Adding 1 keeps the key from being a null pointer. Ten thousand draws from 5000 values
        // are bound to hold duplicates.
        intptr_t k = static_cast<intptr_t>(rng() % 5000) + 1;
        JbtAdtPQHandle* h = nullptr;
        ASSERT_EQ(JbtAdt_pqAdd(q, tag(k), &h), 0);
        handles.push_back(h);
        ref.push(k);
    }
    // Smallest first, as the reference gives them, for half of them.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(reinterpret_cast<intptr_t>(q->root->key), ref.top()) << i;
        // Equal keys can sit in several nodes, so the root's own handle is removed from the
        // vector, not just one with the same key.
        JbtAdtPQHandle* top = q->root->handle;
        handles.erase(std::find(handles.begin(), handles.end(), top));
        ASSERT_EQ(JbtAdt_pqRem(top), 0);
        ref.pop();
    }
    // Removing from the middle keeps the order of the rest.
    std::multiset<intptr_t> rest;
    for (JbtAdtPQHandle* h : handles) rest.insert(reinterpret_cast<intptr_t>(h->node->key));
    for (int i = 0; i < 1000; ++i) {
        size_t at = rng() % handles.size();
        JbtAdtPQHandle* h = handles[at];
        // Erasing through the iterator drops a single copy; erasing by value would drop the
        // duplicates too. The key is read while the node still exists.
        rest.erase(rest.find(reinterpret_cast<intptr_t>(h->node->key)));
        handles.erase(handles.begin() + static_cast<long>(at));
        ASSERT_EQ(JbtAdt_pqRem(h), 0);
    }
    // 10000 added, less 5000 from the root and 1000 from random places.
    EXPECT_EQ(q->count, 4000);
    // A multiset iterates in ascending order, the order in which the queue must give up its roots.
    for (intptr_t expected : rest) {
        ASSERT_EQ(reinterpret_cast<intptr_t>(q->root->key), expected);
        ASSERT_EQ(JbtAdt_pqRem(q->root->handle), 0);
    }
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->root, nullptr);
    JbtAdtPQHandle* h = nullptr;
    ASSERT_EQ(JbtAdt_pqAdd(q, tag(3), &h), 0);
    h->node->handle = nullptr;  // a handle its node does not point back to
    EXPECT_EQ(JbtAdt_pqRem(h), 10003);
    // The link is mended so that the queue is consistent again when it is freed.
    h->node->handle = h;
    JbtAdt_pqFree(q);
}

}  // namespace
