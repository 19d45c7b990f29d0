// The mark buffer's counting and recording passes.
#include "counting_alloc.h"

#include <gtest/gtest.h>

namespace {

using iptest::Budget;
using iptest::CountingSet;

// Supplies a zeroed state with just the calloc and free callbacks of allocator set 0, which the
// mark buffer draws on. A caller first counts marks with recording off, allocates buffers for that
// count, then turns recording on and adds the same marks again, now writing entries. The tests
// follow this order, then break it with a longer counting pass and with failing allocations.
struct MarkState {
    CountingSet set0;
    IPWState st{};
    MarkState() {
        st.allocCalloc[0] = CountingSet::do_calloc;
        st.allocFree[0] = CountingSet::do_free;
        st.allocUserData[0] = &set0;
    }
};

TEST(MarkBuffer, CountThenRecord) {
    MarkState m;
    IPWState* st = &m.st;
    ASSERT_EQ(ipMarkSetRecording(st, 0), IPS_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipMarkAdd(st), IPS_OK);
    unsigned count = 0;
    ASSERT_EQ(ipMarkGetCount(st, &count), IPS_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ipMarkSetRecording(st, 1), IPW_NULL_POINTER);  // no buffers yet
    // ipMarkAlloc answers 0 for success and 1 for failure.
    ASSERT_EQ(ipMarkAlloc(st, count), 0);
    EXPECT_EQ(ipMarkAlloc(st, count), 1);  // would lose the first buffers
    ASSERT_EQ(ipMarkSetRecording(st, 1), IPS_OK);
    ASSERT_EQ(ipMarkFill(st), IPS_OK);
    // Filling sets the entries to all ones, so the zero checked after the next three adds must
    // have been written by ipMarkAdd.
    EXPECT_EQ(st->markBuffer[2], ~intptr_t{0});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipMarkAdd(st), IPS_OK);
    EXPECT_EQ(st->markBuffer[2], 0);
    // Turning recording on restarted at the first entry, so three adds fit the three entries and
    // the fourth is refused.
    EXPECT_EQ(ipMarkAdd(st), IPS_INTERNAL);
    double v = 1.0;
    ASSERT_EQ(ipMarkGetValue(st, &v), IPS_OK);
    EXPECT_EQ(v, 0.0);
    ASSERT_EQ(ipMarkFree(st), IPS_OK);
    EXPECT_EQ(st->markCount, 0u);
    EXPECT_TRUE(m.set0.live.empty());
    EXPECT_EQ(ipMarkFill(st), IPW_NULL_POINTER);
}

TEST(MarkBuffer, ANewCountingPassNeverWritesPastTheBuffer) {
    MarkState m;
    IPWState* st = &m.st;
    ASSERT_EQ(ipMarkAlloc(st, 2), 0);
    ASSERT_EQ(ipMarkSetRecording(st, 0), IPS_OK);
    // The count goes to 10 while the buffers hold 2, so filling and recording have to be bounded
    // by the allocated size and not by the count.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ipMarkAdd(st), IPS_OK);
    ASSERT_EQ(ipMarkFill(st), IPS_OK);  // ASan watches the two words
    ASSERT_EQ(ipMarkSetRecording(st, 1), IPS_OK);
    EXPECT_EQ(ipMarkAdd(st), IPS_OK);
    EXPECT_EQ(ipMarkAdd(st), IPS_OK);
    EXPECT_EQ(ipMarkAdd(st), IPS_INTERNAL);
    ipMarkFree(st);
}

TEST(MarkBuffer, FailedAllocationKeepsNothing) {
    // ipMarkAlloc makes two requests; when the second fails, the first buffer must be released as
    // well.
    for (long n : {1, 2}) {
        SCOPED_TRACE(n);
        MarkState m;
        Budget budget;
        budget.fail_at = n;
        m.set0.budget = &budget;
        // A stale count, to show that a failed allocation resets it to zero.
        m.st.markCount = 5;
        EXPECT_EQ(ipMarkAlloc(&m.st, 4), 1);
        EXPECT_EQ(m.st.markCount, 0u);
        EXPECT_EQ(m.st.markBuffer, nullptr);
        EXPECT_TRUE(m.set0.live.empty());
    }
    EXPECT_EQ(ipMarkAlloc(nullptr, 1), 1);
    EXPECT_EQ(ipMarkAdd(nullptr), IPW_NULL_IPWSTATE);
}

}  // namespace
