/*
 * Checks the life of an operation state, from allocation through processing to its end, and the
 * chunk arrays and chunk queue that go with it. A successful end frees the state, so the tests
 * read what they need from it first. The chunks and counters at file scope are shared between
 * tests and callbacks, so whoever uses them sets or restores them. Several checks rest on the
 * memory checkers noticing a leak, a double free or a write out of bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "core/shapes/handover.h"
#include "qeng_memory.h"
#include "qeng_state.h"

namespace {

QEngChunk chunk_a{}, chunk_b{};
// The null entry ends the array; the index checks below depend on it.
QEngChunk* two_chunks[] = {&chunk_a, &chunk_b, nullptr};

int ends_left = 0;
int end_calls = 0;
// Reports -1 and leaves the state alive until ends_left reaches zero, then frees it. Started at 3
// it gives -1, -1 and then the result of the free, so the state stays valid for each repeat.
int slow_end(QEngState* s) {
    ++end_calls;
    if (--ends_left > 0) return -1;
    return QEngFreeState(s);
}

int seen_words = 0;
// Counts the words before the closing 1. The list has to contain that 1, or the loop runs past its
// end.
int count_init(QEngArgv argv, QEngState** state) {
    seen_words = 0;
    while (argv[seen_words] != 1) ++seen_words;
    return QEngAllocState(state, sizeof(QEngState));
}

using imgforge::handover::free_queue;

}  // namespace

TEST(OperationState, AllocRefusesShortRecords) {
    QEngState* s = nullptr;
    // A record may be larger than QEngState, to hold an operation's own data behind it, but not
    // smaller. A refusal leaves the caller's pointer null.
    EXPECT_EQ(QEngAllocState(&s, sizeof(QEngState) - 1), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(QEngAllocState(nullptr, sizeof(QEngState)), 0);
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QEngAllocState(&s, sizeof(QEngState)), 0);
    imgforge::memory_testing::fail_allocation(0);
}

TEST(OperationState, DefaultProcessPassesInputThrough) {
    QEngState* s = nullptr;
    ASSERT_EQ(QEngAllocState(&s, sizeof(QEngState) + 16), 1);
    EXPECT_EQ(QEngCallProcess(s), 0);  // no input yet
    EXPECT_STREQ(s->errorMsg, "Default process requires input");
    s->inChunks = two_chunks;
    unsigned char row[4] = {1, 2, 3, 4};
    void* out = nullptr;
    int bytes = 0, lines = 0;
    // The row comes back as the same pointer, not as a copy, and the output chunks are the input
    // array itself. Both belong to the test: one is on the stack, the other static.
    EXPECT_EQ(QEngProcessSISO(s, row, 4, 1, &out, &bytes, &lines), 1);
    EXPECT_EQ(out, row);
    EXPECT_EQ(bytes, 4);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(s->outChunks, two_chunks);
    EXPECT_EQ(QEngCallEnd(s), 1);  // frees the message and the state (LeakSanitizer)
}

TEST(OperationState, MissingCallbacks) {
    QEngState* s = nullptr;
    ASSERT_EQ(QEngAllocState(&s, sizeof(QEngState)), 1);
    s->processPoint = nullptr;
    // A missing process callback gives -1, whereas a missing end callback below gives 0.
    EXPECT_EQ(QEngCallProcess(s), -1);
    EXPECT_STREQ(s->errorMsg, "No processPoint entry point defined");
    s->endPoint = nullptr;
    EXPECT_EQ(QEngCallEnd(s), 0);
    EXPECT_STREQ(s->errorMsg, "No endPoint entry point defined");
    // With no end callback nothing has been released, so the test does it by hand. The message
    // goes first, because its pointer is inside the state.
    qeng_internal_free(s->errorMsg);
    QEngFreeState(s);
    EXPECT_EQ(QEngCallProcess(nullptr), 0);
    EXPECT_EQ(QEngCallEnd(nullptr), 0);
}

TEST(OperationState, AbsoluteEndRepeatsWhileUnfinished) {
    struct Case { int ends; int result; };
    // With three ends needed the callback runs three times and the result stays -1, although the
    // last call succeeded: having been unfinished once is remembered.
    for (const Case& c : {Case{1, 1}, Case{3, -1}}) {
        QEngState* s = nullptr;
        ASSERT_EQ(QEngAllocState(&s, sizeof(QEngState)), 1);
        s->endPoint = slow_end;
        ends_left = c.ends;
        end_calls = 0;
        EXPECT_EQ(QEngAbsoluteCallEnd(s), c.result);
        EXPECT_EQ(end_calls, c.ends);
    }
}

TEST(OperationState, CallInitArgsCopiesTheWords) {
    int v = 3;
    QEngState* s = nullptr;
    // The words are a name, an address and 0, closed by 1, so three are counted; the place for the
    // state follows the 1. The casts matter because variadic arguments are not converted to
    // QEngWord by themselves.
    EXPECT_EQ(QEngCallInitArgs(count_init, (QEngWord) "value:i", (QEngWord)&v, (QEngWord)0,
                               (QEngWord)1, &s),
              1);
    EXPECT_EQ(seen_words, 3);
    QEngCallEnd(s);
    EXPECT_EQ(QEngCallInitArgs(count_init, (QEngWord)1, (QEngState**)nullptr), 0);
}

TEST(Chunks, ArrayAccessAndFlags) {
    unsigned char d[2];
    EXPECT_EQ(QEngSetChunk(two_chunks, 1, d, 2, 1), 1);
    EXPECT_EQ(QEngSetChunk(two_chunks, 2, d, 2, 1), 0);  // past the end
    EXPECT_EQ(QEngGetChunk(two_chunks, 5, nullptr, nullptr, nullptr), 0);
    // Setting replaces the flags, marking adds to them and clearing removes only the bits named,
    // so MANAGED alone is left.
    EXPECT_EQ(QEngSetChunkFlags(two_chunks, 1, QENG_CHUNK_LAST), 1);
    EXPECT_EQ(QEngMarkChunkFlags(two_chunks, 1, QENG_CHUNK_MANAGED), 1);
    EXPECT_EQ(QEngClearChunkFlags(two_chunks, 1, QENG_CHUNK_LAST), 1);
    int flags = 0;
    EXPECT_EQ(QEngGetChunkFlags(two_chunks, 1, &flags), 1);
    EXPECT_EQ(flags, QENG_CHUNK_MANAGED);
    // A reset zeroes the byte count but keeps the data pointer.
    EXPECT_EQ(QEngResetChunks(two_chunks), 1);
    EXPECT_EQ(chunk_b.bytes, 0);
    EXPECT_EQ(chunk_b.data, d);
    EXPECT_EQ(QEngChunkMarkFlags(nullptr, 1), 0);
    // chunk_b outlives this test while d does not, so the pointer to d must not stay behind.
    chunk_b = QEngChunk{};
}

TEST(Chunks, QueueGrowsByFourAndReusesFreeSlots) {
    QEngState* s = nullptr;
    ASSERT_EQ(QEngAllocState(&s, sizeof(QEngState)), 1);
    unsigned char d[8];
    QEngChunk c{};
    c.data = d;
    c.bytes = 8;
    int index = -1;
    // The first chunk makes four slots and the fifth makes four more, hence the length of 8.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(QEngEnqueueChunk(s, &c, &index), 1);
        EXPECT_EQ(index, i);
    }
    int len = 0;
    QEngGetStateQueueLength(s, &len);
    EXPECT_EQ(len, 8);
    // A slot counts as free while its data is null. An empty record therefore gets index 5 without
    // occupying it, and the next chunk gets 5 again.
    ASSERT_EQ(QEngEnqueueChunk(s, nullptr, &index), 1);  // an empty record stays free
    EXPECT_EQ(index, 5);
    ASSERT_EQ(QEngEnqueueChunk(s, &c, &index), 1);
    EXPECT_EQ(index, 5);
    s->chunkQueue[2]->data = nullptr;  // slot 2 given back
    // The search takes the lowest free slot: 2 comes before the unused 6.
    ASSERT_EQ(QEngEnqueueChunk(s, &c, &index), 1);
    EXPECT_EQ(index, 2);
    // The queue is reached through the state, so it has to go before the state is freed.
    free_queue(s);
    QEngCallEnd(s);
}

// Many growths, each failing first at its first and then at its second allocation (the
// array's where it doubles, then the records' block): a failed growth leaves the queue as
// it was, a whole number of growths long and null-ended, and every record keeps its chunk
// (the checker sees any entry written past the array, and any block freed twice or left).
TEST(Chunks, QueueKeepsItsRecordsAcrossManyGrowthsAndFailedOnes) {
    QEngState* s = nullptr;
    ASSERT_EQ(QEngAllocState(&s, sizeof(QEngState)), 1);
    unsigned char d[100];
    // Growths happen at 0, 4 and so on up to 88 records, 23 in all. One failure in each already
    // exceeds the limit of 90 / 4 = 22.
    int failed = 0;
    for (int filled = 0; filled < 90;) {
        QEngChunk c{};
        c.data = d + filled % 100;
        // Each record gets its own byte count and address, so a record that was lost, moved or
        // overwritten shows up in the check of all records below.
        c.bytes = filled + 1;
        int before = 0;
        QEngGetStateQueueLength(s, &before);
        // The closing 0 lets the allocation succeed, so each chunk gets in by the third try at the
        // latest.
        for (long fail : {1L, 2L, 0L}) {
            SCOPED_TRACE(testing::Message() << filled << " records, allocation " << fail << " failing");
            int index = -1;
            // Failures are armed only when the queue is full, as only then does an enqueue have to
            // grow it.
            imgforge::memory_testing::fail_allocation(filled == before ? fail : 0);
            const int r = QEngEnqueueChunk(s, &c, &index);
            imgforge::memory_testing::fail_allocation(0);
            int len = 0;
            QEngGetStateQueueLength(s, &len);
            // The length is the filled count rounded up past the new record: with 4 filled it
            // becomes (4 / 4 + 1) * 4 = 8, and with 5 it stays 8.
            ASSERT_EQ(len, r == 1 ? std::max(before, (filled / 4 + 1) * 4) : before);
            // The array may still be null when the very first growth has failed.
            if (s->chunkQueue != nullptr) {
                ASSERT_EQ(s->chunkQueue[len], nullptr);
                for (int k = 0; k < len; ++k) ASSERT_NE(s->chunkQueue[k], nullptr) << k;
            }
            if (r == 1) {
                EXPECT_EQ(index, filled);
                ++filled;
            } else {
                ++failed;
            }
            for (int k = 0; k < filled; ++k) {
                ASSERT_EQ(s->chunkQueue[k]->bytes, k + 1) << k;
                ASSERT_EQ(s->chunkQueue[k]->data, d + k % 100) << k;
            }
            if (r == 1) break;
        }
    }
    // Every growth failed at its first allocation; those that also grew the array, at the
    // second as well.
    EXPECT_GT(failed, 90 / 4);
    free_queue(s);
    QEngCallEnd(s);
}

TEST(Chunks, DupCopiesBytesAndKeepsRoomForCapacity) {
    unsigned char d[4] = {9, 8, 7, 6};
    QEngChunk src{};
    src.data = d;
    src.bytes = 4;
    // The capacity is larger than the four bytes behind d, so the copy may read only the byte
    // count while allocating the full 64.
    src.capacity = 64;
    src.flags = QENG_CHUNK_LAST;
    src.bufferRef = 77;
    QEngChunk* copy = nullptr;
    ASSERT_EQ(QEngDupChunk(&copy, &src), 1);
    EXPECT_NE(copy->data, d);
    EXPECT_EQ(std::memcmp(copy->data, d, 4), 0);
    EXPECT_EQ(copy->flags, QENG_CHUNK_LAST);
    EXPECT_EQ(copy->bufferRef, 77);
    EXPECT_EQ(copy->capacity, 64);
    std::memset(copy->data, 0, 64);  // the whole capacity is really there (ASan)
    // The bytes and the record are separate allocations, and the caller frees both.
    qeng_internal_free(copy->data);
    qeng_internal_free(copy);
    // A null source counts as success and sets the copy to null, while a source with zero bytes is
    // refused.
    EXPECT_EQ(QEngDupChunk(&copy, nullptr), 1);
    EXPECT_EQ(copy, nullptr);
    src.bytes = 0;
    EXPECT_EQ(QEngDupChunk(&copy, &src), 0);
}

TEST(OperationState, OutputCountFromHeaders) {
    QEngState* s = nullptr;
    ASSERT_EQ(QEngAllocState(&s, sizeof(QEngState)), 1);
    int dummy[2];
    // The count is taken up to the null entry; any distinct non-null addresses will do for the
    // headers.
    QEngHeaderStruct* headers[] = {reinterpret_cast<QEngHeaderStruct*>(&dummy[0]),
                                   reinterpret_cast<QEngHeaderStruct*>(&dummy[1]), nullptr};
    s->outHeaders = headers;
    int flags_words[2] = {QENG_OUTPUT_IN_PLACE, QENG_OUTPUT_HEADER_UNKNOWN};
    s->outFlags = flags_words;
    // Flags are looked up against the count kept in the state. It is still zero here, so index 1
    // is out of range until QEngGetStateOutputCount has counted the headers.
    EXPECT_EQ(QEngGetOutputFlags(s, 1), 0);  // not counted yet
    int n = 0;
    EXPECT_EQ(QEngGetStateOutputCount(s, &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(QEngGetOutputFlags(s, 1), QENG_OUTPUT_HEADER_UNKNOWN);
    EXPECT_EQ(QEngGetOutputFlags(s, 2), 0);
    QEngCallEnd(s);
}
