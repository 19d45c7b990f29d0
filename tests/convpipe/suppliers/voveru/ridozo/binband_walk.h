// The allocation-failure walk of the band calls: a page's calls run on a fresh state whose
// Nth allocation (of any set) fails, for every N up to the requests of a run without
// failures (a callee that gets by without a block may let a page succeed on the way).
// Each failure must give IPS_NO_MEMORY, and once the end call has run no block may be
// left.
#pragma once

#include "alloc_walk.h"

#include <vector>

namespace rastertest {

// make_bands(state) returns the page's bands, made before the budget starts;
// run(state, bands, out) makes every call of the page (begin, bands, end) and returns the
// first failure, leaving the output in *out.
template <class Make, class RunPage>
void expect_clean_band_failures(Make make_bands, RunPage run) {
    long total = 1;
    for (long fail = 0; fail <= total; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0, set1;
        set0.budget = set1.budget = &budget;
        testsupport::IpwState s;
        std::vector<Pixr*> bands = make_bands(s.st);
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
        budget.fail_at = fail;
        Pixr* out = nullptr;
        const IPErrorCode rc = run(s.st, bands, &out);
        if (fail == 0) {
            ASSERT_EQ(rc, 0);
            total = budget.requests;
        } else if (rc) {
            EXPECT_EQ(rc, IPS_NO_MEMORY) << fail;
        }
        pixrDestroy(s.st, &out);
        EXPECT_TRUE(set0.live.empty()) << fail;
        EXPECT_TRUE(set1.live.empty()) << fail;
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        ipSetAllocator(s.st, 1, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        for (Pixr*& b : bands) pixrDestroy(s.st, &b);
    }
}

}  // namespace rastertest
