// The structuring-element manager: building on demand, reference counts, the standard
// set and its failure path, and that the state frees every cached element.
#include "../ipshared/counting_alloc.h"
#include "strel_manager.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using iptest::Budget;
using iptest::CountingSet;

// Fixture with a built-in leak check: CountingSet is wired into the second allocator group, the
// first stays null, and teardown demands that no block is left. set0 keeps the address of the
// budget beside it, so a State must not be copied or moved.
struct State {
    Budget budget;
    CountingSet set0;
    IPWState* st = nullptr;
    State() {
        set0.budget = &budget;
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr,
                                 CountingSet::do_malloc, CountingSet::do_calloc,
                                 CountingSet::do_realloc, CountingSet::do_free, &set0, nullptr,
                                 nullptr, 0, nullptr, nullptr, nullptr, &st),
                  IPS_OK);
    }
    ~State() {
        budget.fail_at = 0;
        EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
        EXPECT_TRUE(set0.live.empty()) << set0.live.size() << " blocks left";
    }
    // Slots are indexed by the catalogue number itself, so element 46 sits in slots[46]. There is
    // no range check, and the state must have its manager attached.
    StrelSlot& slot(int n) { return st->strelManager->slots[n]; }
};

TEST(StrelManager, TheStateHoldsAnEmptyManager) {
    State s;
    ASSERT_NE(s.st->strelManager, nullptr);
    EXPECT_EQ(s.st->strelManager->setBuilt, 0);
    for (int n = 0; n < STREL_MANAGER_SLOTS; ++n) {
        EXPECT_EQ(s.slot(n).element, nullptr);
        EXPECT_EQ(s.slot(n).refCount, 0);
    }
    EXPECT_EQ(strelMgrInstall(s.st), IPS_BAD_PARAMETER);  // a second one would orphan it
}

TEST(StrelManager, BuildsOnceAndCountsReferences) {
    State s;
    Strel* el = nullptr;
    EXPECT_EQ(strelMgrLookup(s.st, 46, &el), STREL_NOT_BUILT);
    EXPECT_EQ(el, nullptr);
    ASSERT_EQ(strelGetPredefined(s.st, 46), IPS_OK);
    // Taken with element 46 already built, so the count includes its five blocks and the final
    // release must bring it down by exactly that much.
    const auto blocks = s.set0.live.size();
    ASSERT_EQ(strelGetPredefined(s.st, 46), IPS_OK);
    EXPECT_EQ(s.set0.live.size(), blocks);  // the second request builds nothing
    EXPECT_EQ(s.slot(46).refCount, 2);
    Strel *a = nullptr, *b = nullptr;
    ASSERT_EQ(strelMgrLookup(s.st, 46, &a), IPS_OK);
    ASSERT_EQ(strelMgrLookup(s.st, 46, &b), IPS_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->predefinedNumber, 46);
    EXPECT_EQ(strelMgrLookup(s.st, 46, &a), IPS_BAD_PARAMETER);  // out not empty

    // Null and the state's own manager both work as the manager argument. The two releases undo
    // the two requests, 2 to 1 to 0; the lookups above took no reference, or the element would
    // survive the second release.
    ASSERT_EQ(strelMgrRelease(s.st, nullptr, 46), IPS_OK);
    EXPECT_EQ(s.slot(46).element, a);
    ASSERT_EQ(strelMgrRelease(s.st, s.st->strelManager, 46), IPS_OK);
    EXPECT_EQ(s.slot(46).element, nullptr);
    EXPECT_EQ(s.set0.live.size(), blocks - 5);  // record, row table, three rows
    EXPECT_EQ(strelMgrRelease(s.st, nullptr, 46), IPS_INTERNAL);
    ASSERT_EQ(strelGetPredefined(s.st, 46), IPS_OK);  // built anew
    EXPECT_EQ(s.slot(46).refCount, 1);
}

TEST(StrelManager, NumbersAndMissingManager) {
    State s;
    struct Case { const char* what; int n; IPErrorCode get, lookup, release; };
    // The refusals differ by function: a lookup accepts 75 as a slot and finds nothing built
    // there, yet a release calls it a bad index. 0 and 76 are bad indexes for both, and the
    // request refuses all three alike.
    const Case cases[] = {
        {"0", 0, IPS_BAD_PARAMETER, STREL_BAD_INDEX, STREL_BAD_INDEX},
        {"75", 75, IPS_BAD_PARAMETER, STREL_NOT_BUILT, STREL_BAD_INDEX},
        {"76", 76, IPS_BAD_PARAMETER, STREL_BAD_INDEX, STREL_BAD_INDEX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(strelGetPredefined(s.st, c.n), c.get);
        Strel* el = nullptr;
        EXPECT_EQ(strelMgrLookup(s.st, c.n, &el), c.lookup);
        EXPECT_EQ(strelMgrRelease(s.st, nullptr, c.n), c.release);
    }
    EXPECT_EQ(strelGetPredefined(nullptr, 1), IPW_NULL_IPWSTATE);

    // The manager is detached by hand and put back at the end; otherwise the destructor would find
    // its blocks still live. The checks between are EXPECT because a failed ASSERT would return
    // before the manager is back.
    StrelManager* mgr = s.st->strelManager;
    s.st->strelManager = nullptr;
    Strel* el = nullptr;
    EXPECT_EQ(strelGetPredefined(s.st, 1), STREL_NO_MANAGER);
    EXPECT_EQ(strelMgrLookup(s.st, 1, &el), STREL_NO_MANAGER);
    EXPECT_EQ(strelMgrRelease(s.st, nullptr, 1), STREL_NO_MANAGER);
    EXPECT_EQ(strelInitPredefinedSet(s.st), STREL_NO_MANAGER);
    EXPECT_EQ(strelMgrReleaseAll(s.st, nullptr), STREL_NO_MANAGER);
    s.st->strelManager = mgr;
}

TEST(StrelManager, StandardSetTakesOneReferenceEachOnce) {
    State s;
    // A reference taken before the set: slot 3 then stands at 2 while the others from 1 to 45
    // stand at 1. The second set call must add nothing, as setBuilt is already 1.
    ASSERT_EQ(strelGetPredefined(s.st, 3), IPS_OK);
    ASSERT_EQ(strelInitPredefinedSet(s.st), IPS_OK);
    ASSERT_EQ(strelInitPredefinedSet(s.st), IPS_OK);
    EXPECT_EQ(s.st->strelManager->setBuilt, 1);
    for (int n = 1; n <= 45; ++n) EXPECT_EQ(s.slot(n).refCount, n == 3 ? 2 : 1) << n;
    EXPECT_EQ(s.slot(46).element, nullptr);
    ASSERT_EQ(strelReleasePredefinedSet(s.st), IPS_OK);
    EXPECT_EQ(s.st->strelManager->setBuilt, 0);
    EXPECT_EQ(s.slot(3).refCount, 1);  // the caller's own reference stays
    EXPECT_EQ(s.slot(4).element, nullptr);
    // Without the set there is nothing of its own to release.
    ASSERT_EQ(strelReleasePredefinedSet(s.st), IPS_OK);
    EXPECT_EQ(s.slot(3).refCount, 1);
}

TEST(StrelManager, FailedStandardSetGivesBackItsReferences) {
    State s;
    ASSERT_EQ(strelGetPredefined(s.st, 2), IPS_OK);
    const auto blocks = s.set0.live.size();
    for (long n : {1L, 7L, 40L, 200L}) {
        SCOPED_TRACE(n);
        // fail_at is an absolute request number, so adding n to the requests made so far hits the
        // n-th allocation from here. A late failure leaves part of the set built, which has to be
        // undone while element 2 keeps the caller's reference.
        s.budget.fail_at = s.budget.requests + n;
        EXPECT_EQ(strelInitPredefinedSet(s.st), IPS_NO_MEMORY);
        s.budget.fail_at = 0;
        EXPECT_EQ(s.st->strelManager->setBuilt, 0);
        EXPECT_EQ(s.slot(2).refCount, 1);
        for (int k = 1; k <= 45; ++k)
            if (k != 2) {
                EXPECT_EQ(s.slot(k).element, nullptr) << k;
            }
        EXPECT_EQ(s.set0.live.size(), blocks);
    }
}

TEST(StrelManager, DestroyingTheStateFreesEveryElement) {
    for (int rounds : {1, 3}) {
        State s;  // its destructor checks that set 0 is empty afterwards
        // No release follows: destruction has to free elements whose counts are still above zero.
        // The standard set adds a reference to 1 to 45, so slot 74 keeps just the count from the
        // rounds.
        for (int r = 0; r < rounds; ++r)
            for (int n = 1; n <= 74; ++n) ASSERT_EQ(strelGetPredefined(s.st, n), IPS_OK);
        ASSERT_EQ(strelInitPredefinedSet(s.st), IPS_OK);
        EXPECT_EQ(s.slot(74).refCount, rounds);
    }
}

TEST(StrelManager, StateCreationFailsCleanlyWhenTheManagerCannotBeMade) {
    // Walk an allocation failure across creation: each gives 1 and leaves nothing.
    for (long n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        Budget budget;
        CountingSet set0;
        set0.budget = &budget;
        budget.fail_at = n;
        IPWState* st = nullptr;
        const IPErrorCode rc = ipwCreateState(
            nullptr, nullptr, nullptr, nullptr, nullptr, CountingSet::do_malloc,
            CountingSet::do_calloc, CountingSet::do_realloc, CountingSet::do_free, &set0, nullptr,
            nullptr, 0, nullptr, nullptr, nullptr, &st);
        // Once n lies beyond the last allocation of the creation, it succeeds. That pass is
        // accepted too, and the state is destroyed so that the check for live blocks holds for
        // both outcomes.
        if (rc == IPS_OK) {
            EXPECT_NE(st->strelManager, nullptr);
            ipwDestroyState(&st);
        } else {
            EXPECT_EQ(rc, IPS_NO_MEMORY);
            EXPECT_EQ(st, nullptr);
        }
        EXPECT_TRUE(set0.live.empty());
    }
}

}  // namespace
