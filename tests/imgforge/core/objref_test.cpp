/*
 * Checks the counting of shared objects: the first acquire runs the object's acquire function, the
 * last release runs its release function, and a table holds the object in between. The callbacks
 * record their calls in file-level variables, whose counters SetUp clears before the engine
 * starts. Every ObjRef test must release what it acquired, because TearDown expects a shutdown
 * with nothing left over. What shutdown says about a leftover object is checked by running this
 * program again as a child with debug output on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/objref.h"
#include "qeng_engine.h"
#include "qeng_objref.h"
#include "testsupport.h"

namespace {

using imgforge::objref_in_table;
using imgforge::objref_slot_count;

std::atomic<int> acquired{0}, released{0};
int last_arg = 0;
int refuse_acquire = 0;

// A refused call is counted too, which is why one refusal and one success later add up to 2.
int count_acquire(int arg) {
    ++acquired;
    last_arg = arg;
    return refuse_acquire ? 0 : 1;
}
int count_release(int arg) {
    ++released;
    last_arg = arg;
    return 1;
}
// 7 is neither 0 nor 1, and the release still reports -1, so a nonzero result is not enough to
// count as success.
int refuse_release(int) { return 7; }

class ObjRef : public ::testing::Test {
protected:
    void SetUp() override {
        acquired = released = 0;
        refuse_acquire = 0;
        QEngineDisableRegistryLoad(1);
        ASSERT_EQ(QEngineInit(), 1);
    }
    // QEngineEnd answers -1 when an object is still held, as the child test below shows, so this
    // also catches a test that forgets a release.
    void TearDown() override { EXPECT_EQ(QEngineEnd(), 1); }
};

TEST_F(ObjRef, FirstAcquireAndLastReleaseRunTheFunctions) {
    QEngObj obj{"shared", count_acquire, count_release, 0};
    EXPECT_EQ(QEngObjAcquire(&obj, 11), 1);
    EXPECT_EQ(QEngObjAcquire(&obj, 12), 1);
    EXPECT_EQ(obj.refCount, 2);
    EXPECT_TRUE(objref_in_table(&obj));
    EXPECT_EQ(QEngObjRelease(&obj, 13), 1);
    EXPECT_TRUE(objref_in_table(&obj));
    EXPECT_EQ(QEngObjRelease(&obj, 14), 1);
    EXPECT_EQ(acquired, 1);
    EXPECT_EQ(released, 1);
    // The arguments differ so that 14 can only have come from the last release.
    EXPECT_EQ(last_arg, 14);
    EXPECT_FALSE(objref_in_table(&obj));
    EXPECT_EQ(obj.refCount, 0);

    QEngObj plain{nullptr, nullptr, refuse_release, 0};
    EXPECT_EQ(QEngObjAcquire(&plain, 0), 1);
    EXPECT_EQ(QEngObjRelease(&plain, 0), -1);  // refused, but out of the table all the same
    EXPECT_FALSE(objref_in_table(&plain));
    EXPECT_EQ(QEngObjAcquire(nullptr, 0), 0);
    EXPECT_EQ(QEngObjRelease(nullptr, 0), 0);
}

TEST_F(ObjRef, FiveObjectsTakeEightSlots) {
    QEngObj objs[5] = {};
    for (QEngObj& o : objs) ASSERT_EQ(QEngObjAcquire(&o, 0), 1);
    // Four objects fit in 4 slots, as a later test asserts; the fifth makes the table grow to 8.
    EXPECT_EQ(objref_slot_count(), 8);
    for (QEngObj& o : objs) ASSERT_EQ(QEngObjRelease(&o, 0), 1);
    for (const QEngObj& o : objs) EXPECT_FALSE(objref_in_table(&o));
    // Freed slots are used again before the table grows.
    for (QEngObj& o : objs) ASSERT_EQ(QEngObjAcquire(&o, 0), 1);
    EXPECT_EQ(objref_slot_count(), 8);
    for (QEngObj& o : objs) ASSERT_EQ(QEngObjRelease(&o, 0), 1);
}

TEST_F(ObjRef, FailedFirstAcquirePutsTheCountBack) {
    QEngObj obj{"fragile", count_acquire, count_release, 0};
    refuse_acquire = 1;
    // A refusal by the acquire function gives -1, while a table that cannot grow gives 0 further
    // down.
    EXPECT_EQ(QEngObjAcquire(&obj, 0), -1);
    EXPECT_EQ(obj.refCount, 0);
    EXPECT_FALSE(objref_in_table(&obj));
    refuse_acquire = 0;
    EXPECT_EQ(QEngObjAcquire(&obj, 0), 1);  // a first acquire again
    EXPECT_EQ(acquired, 2);
    EXPECT_EQ(QEngObjRelease(&obj, 0), 1);

    // The table cannot grow: nothing runs and the count stays 0.
    QEngObj objs[4] = {};
    // These four fill the table, since obj gave up its slot at its release above. Acquiring obj
    // again therefore needs a larger table, and that is the allocation made to fail.
    for (QEngObj& o : objs) ASSERT_EQ(QEngObjAcquire(&o, 0), 1);
    ASSERT_EQ(objref_slot_count(), 4);
    acquired = 0;
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QEngObjAcquire(&obj, 0), 0);
    imgforge::memory_testing::fail_allocation(0);
    EXPECT_EQ(obj.refCount, 0);
    // The acquire function has not run, so the slot is secured before the function is called; a
    // failure here leaves nothing to undo.
    EXPECT_EQ(acquired, 0);
    EXPECT_EQ(QEngObjAcquire(&obj, 0), 1);
    EXPECT_EQ(acquired, 1);
    EXPECT_EQ(QEngObjRelease(&obj, 0), 1);
    for (QEngObj& o : objs) ASSERT_EQ(QEngObjRelease(&o, 0), 1);
}

TEST_F(ObjRef, ExactCountsFromEightThreads) {
    QEngObj obj{"threads", count_acquire, count_release, 0};
    constexpr int per_thread = 2000;
    // Runs op 2000 times on each of eight threads and returns how many calls did not give 1.
    // Joining before the return keeps the phases apart: the count reaches 16000 before any release
    // starts, so it cannot touch 0 midway and run the functions again.
    auto each = [&](int (*op)(QEngObj*, int)) {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i)
                    if (op(&obj, 0) != 1) ++failures;
            });
        for (auto& t : threads) t.join();
        return failures.load();
    };
    EXPECT_EQ(each(QEngObjAcquire), 0);
    EXPECT_EQ(obj.refCount, 8 * per_thread);
    EXPECT_EQ(acquired, 1);
    EXPECT_EQ(each(QEngObjRelease), 0);
    EXPECT_EQ(obj.refCount, 0);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(objref_in_table(&obj));
}

// Debug output is switched once per process, so the messages are checked in a child run
// with QE_DEBUG set.
bool in_child() { return std::getenv("IMGF_OBJREF_CHILD") != nullptr; }

TEST(ObjRefChild, ReportsAtShutdown) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child of ObjRefMessages";
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    QEngObj unnamed{nullptr, nullptr, nullptr, 0};
    // A release without an acquire still lowers the count, to -1, and returns 0; the missing name
    // is printed as NULL.
    EXPECT_EQ(QEngObjRelease(&unnamed, 0), 0);
    EXPECT_EQ(unnamed.refCount, -1);
    QEngObj kept{"scanner-session", nullptr, nullptr, 0};
    // Left held on purpose: the first shutdown reports it and returns -1, but empties the table
    // all the same, so the second returns 1.
    ASSERT_EQ(QEngObjAcquire(&kept, 0), 1);
    std::printf("first end %d\n", QEngineEnd());
    EXPECT_EQ(objref_slot_count(), 0);
    std::printf("second end %d\n", QEngineEnd());
}

TEST(ObjRefMessages, ReleaseBelowZeroAndLeftAtShutdown) {
    const std::string cmd = "QE_DEBUG=1 IMGF_OBJREF_CHILD=1 " +
                            testsupport::self_command("ObjRefChild.ReportsAtShutdown") + " 2>&1";
    std::string out;
    // The child's own expectations count as well, since a failed one makes its exit status
    // nonzero.
    ASSERT_EQ(testsupport::run(cmd, &out), 0) << out;
    EXPECT_NE(out.find("Reference count for NULL has dropped below zero.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("A non-zero reference count on scanner-session was detected at system "
                       "cleanup.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("first end -1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("second end 1\n"), std::string::npos) << out;
}

}  // namespace
