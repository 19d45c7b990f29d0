// The allocation-failure walk of the raster tests: a routine that makes one destination
// raster from a source runs on a fresh state whose Nth allocation (of any set) fails, for
// N = 1, 2, ... until it succeeds. Each failure must give IPS_NO_MEMORY, leave the slot
// empty and leave no block behind.
#pragma once

#include "ipw_state.h"
#include "pixr.h"

#include "../ipshared/counting_alloc.h"

#include <gtest/gtest.h>

namespace rastertest {

// make_source(state) returns a source made before the budget starts; convert(state,
// source, slot) is the routine under test.
template <class MakeSource, class Convert>
void expect_clean_allocation_failures(long max_requests, MakeSource make_source, Convert convert) {
    bool reached_success = false;
    for (long fail = 1; fail <= max_requests && !reached_success; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0, set1;
        set0.budget = set1.budget = &budget;
        testsupport::IpwState s;
        Pixr* src = make_source(s.st);
        ASSERT_NE(src, nullptr);
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
        budget.fail_at = fail;
        Pixr* dst = nullptr;
        const IPErrorCode rc = convert(s.st, src, &dst);
        if (rc == 0) {
            reached_success = true;
            pixrDestroy(s.st, &dst);
        } else {
            EXPECT_EQ(rc, IPS_NO_MEMORY) << fail;
            EXPECT_EQ(dst, nullptr) << fail;
        }
        EXPECT_TRUE(set0.live.empty()) << fail;
        EXPECT_TRUE(set1.live.empty()) << fail;
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        ipSetAllocator(s.st, 1, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        pixrDestroy(s.st, &src);
    }
    EXPECT_TRUE(reached_success);
}

}  // namespace rastertest
