/*
 * Checks the keyed engine locks and the list of clean-up functions. Several keys can map to one
 * section, which a thread may enter again while other threads wait. The list is walked from the
 * newest function to the oldest and stops at one that does not answer 1. Locking and registering
 * both need the sections, which the Started fixture creates and destroys around its tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/lock.h"

using namespace imgforge;

namespace {
struct Started : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(lock_sections_create()); }
    void TearDown() override {
        // Empties the list of what a failed test left, before the sections go.
        run_cleanup_functions();
        lock_sections_destroy();
    }
};
std::vector<int> order;
int record_and_finish(int v) {
    order.push_back(v);
    return 1;
}
int calls_left = 0;
int not_yet(int v) {
    order.push_back(v);
    // With calls_left at 2 the first call answers -1 and the second 0.
    return --calls_left > 0 ? -1 : 0;
}
}  // namespace

TEST(EngineLock, NothingBeforeStart) {
    EXPECT_FALSE(lock_sections_exist());
    EXPECT_EQ(QEngineLock(lock_keys::libraries), 0);
    EXPECT_EQ(QEngineUnlock(lock_keys::libraries), 0);
    EXPECT_EQ(QEngineRegisterCleanupFunc(record_and_finish, 1), 0);
}

TEST(EngineLock, KeysMapToTheirSections) {
    struct Case { QEngLockKey key; unsigned section; };
    const Case cases[] = {
        {lock_keys::object_refs, 0}, {lock_keys::header_managers, 1},
        {lock_keys::libraries, 3},   {lock_keys::locale, 3},
        {lock_keys::modules, 4},     {lock_keys::environment, 4},
        {lock_keys::descriptors, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(lock_section(c.key), c.section) << std::hex << c.key;
    // The first character takes the highest byte: 'H' is 0x48 and 'M' is 0x4D.
    EXPECT_EQ(QENG_LOCK_KEY('H', 'D', 'R', 'M'), 0x4844524Du);
}

TEST_F(Started, SharedSectionIsRecursiveAndExcludesOthers) {
    ASSERT_EQ(QEngineLock(lock_keys::modules), 1);
    ASSERT_EQ(QEngineLock(lock_keys::environment), 1);  // same section, same thread
    std::atomic<bool> entered{false};
    std::thread other([&] {
        QEngineLock(lock_keys::environment);
        entered = true;
        QEngineUnlock(lock_keys::environment);
    });
    // Gives the other thread time to try. If it starts late, the check below still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    // Two locks need two unlocks before the other thread can enter.
    QEngineUnlock(lock_keys::environment);
    QEngineUnlock(lock_keys::modules);
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST_F(Started, CleanupRunsNewestFirstAndKeepsUnfinished) {
    order.clear();
    ASSERT_EQ(QEngineRegisterCleanupFunc(record_and_finish, 1), 1);
    ASSERT_EQ(QEngineRegisterCleanupFunc(record_and_finish, 2), 1);
    calls_left = 2;
    ASSERT_EQ(QEngineRegisterCleanupFunc(not_yet, 3), 1);
    EXPECT_EQ(QEngineRegisterCleanupFunc(nullptr, 4), 0);
    // Entry 3 answers -1: it stays, and the older entries wait behind it.
    EXPECT_EQ(run_cleanup_list(), -1);
    EXPECT_EQ(order, (std::vector<int>{3}));
    // It answers 0: it leaves the list, and the walk still ends with its result.
    EXPECT_EQ(run_cleanup_list(), 0);
    EXPECT_EQ(order, (std::vector<int>{3, 3}));
    // Entry 3 has left the list, so 2 and 1 run now.
    EXPECT_TRUE(run_cleanup_functions());
    EXPECT_EQ(order, (std::vector<int>{3, 3, 2, 1}));
}
