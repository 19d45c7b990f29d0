/*
 * Checks the engine's fixed locale record and the replaceable user one. The user record is a copy
 * of what the caller passes, survives failed replacements, and is dropped by the clean-up list or
 * by user_locale_reset, after which the next request reads the system's settings afresh.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "core/text/locale.h"
#include "core/lock.h"
#include "core/memory.h"

using namespace imgforge;

namespace {
struct UserLocale : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(lock_sections_create()); }
    void TearDown() override {
        // Drops the user record too, so the next test does not inherit it.
        run_cleanup_functions();
        lock_sections_destroy();
    }
};
}  // namespace

TEST(EngineLocale, FixedRecord) {
    const QEngLocale* l = QEngGetQEngineLocale();
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->decimalPoint, ".");
    EXPECT_STREQ(l->thousandsSep, ",");
    EXPECT_STREQ(l->grouping, "");
    EXPECT_EQ(QEngGetQEngineLocale(), l);
}

TEST(EngineLocale, SystemGroupingText) {
    // In the C library's form a closing 0 repeats the last group size and CHAR_MAX ends grouping.
    // The text form spells the repeat out as ";0" and leaves it off otherwise.
    const char repeat3[] = {3, 0};
    const char three_then_two[] = {3, 2, 0};
    const char once[] = {3, CHAR_MAX};
    EXPECT_EQ(grouping_text(repeat3), "3;0");
    EXPECT_EQ(grouping_text(three_then_two), "3;2;0");
    EXPECT_EQ(grouping_text(once), "3");
    EXPECT_EQ(grouping_text(""), "");
    EXPECT_EQ(grouping_text(nullptr), "");
}

TEST_F(UserLocale, SetReplacesTheSystemsUntilShutdown) {
    char comma[] = ",", dot[] = ".", grouping[] = "3;0";
    const QEngLocale mine{comma, dot, grouping};
    QEngSetUserLocale(&mine);
    const QEngLocale* got = QEngGetUserLocale();
    EXPECT_STREQ(got->decimalPoint, ",");
    EXPECT_STREQ(got->thousandsSep, ".");
    EXPECT_STREQ(got->grouping, "3;0");
    EXPECT_NE(got->decimalPoint, comma);  // copies, not the caller's texts

    QEngSetUserLocale(got);  // the record held now may be passed back in
    EXPECT_STREQ(QEngGetUserLocale()->decimalPoint, ",");
    // Null is ignored: the record set before is still there.
    QEngSetUserLocale(nullptr);
    EXPECT_STREQ(QEngGetUserLocale()->grouping, "3;0");

    // The final shutdown's clean-up list drops it; the next call reads the system again.
    run_cleanup_functions();
    setenv("LC_ALL", "C", 1);
    got = QEngGetUserLocale();
    unsetenv("LC_ALL");
    EXPECT_STREQ(got->decimalPoint, ".");
    EXPECT_STREQ(got->grouping, "");
}

TEST_F(UserLocale, OutOfMemoryKeepsTheOldRecord) {
    char a[] = ";", b[] = "", c[] = "";
    const QEngLocale first{a, b, c};
    QEngSetUserLocale(&first);
    char x[] = "x";
    const QEngLocale second{x, x, x};
    // Each round fails a different allocation, so a copy broken off at any of these points must
    // leave the old record whole.
    for (long n = 1; n <= 3; ++n) {
        memory_testing::fail_allocation(n);
        QEngSetUserLocale(&second);
        memory_testing::fail_allocation(0);
        EXPECT_STREQ(QEngGetUserLocale()->decimalPoint, ";") << "allocation " << n;
    }
}

TEST(EngineLocale, WorksBeforeTheEngineStarts) {
    char p[] = "_";
    const QEngLocale l{p, p, p};
    QEngSetUserLocale(&l);
    EXPECT_STREQ(QEngGetUserLocale()->decimalPoint, "_");
    // No fixture runs the clean-up list here, so the record is dropped by hand.
    user_locale_reset();
}
