// The bilevel core when memory runs out: every allocation of a call fails in turn; each
// failure gives IPS_NO_MEMORY, keeps the caller's out value and leaves nothing behind.
#include "pixr_blank.h"
#include "pixr_logic.h"
#include "pixr_morph.h"

#include "../ipshared/counting_alloc.h"
#include "ipw_state.h"
#include "raster_pixels.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

Pixr* speckled(IPWState* st, int32_t w, int32_t h, int per_speck = 50) {
    Pixr* p = nullptr;
    if (pixrCreateSimple(st, w, h, 1, 300 << 16, 300 << 16, 32, &p)) return nullptr;
    std::mt19937 rng(6);
    for (int i = 0; i < w * h / per_speck; ++i)
        rastertest::put(p->u.body, static_cast<int32_t>(rng() % static_cast<unsigned>(w)),
                        static_cast<int32_t>(rng() % static_cast<unsigned>(h)), 1);
    for (int32_t y = 100; y < 104; ++y)
        for (int32_t x = 120; x < 125; ++x) rastertest::put(p->u.body, x, y, 1);
    return p;
}

using Morph = IPErrorCode (*)(IPWState*, Pixr*, Strel*, Pixr**);

// Runs the call once to count its requests, then again with each request in turn failing.
// A failure must give IPS_NO_MEMORY with the caller's out value kept; some failures of the
// raster core's frame clearing end in success (it does not pass them on), so the walk
// goes on past a success. Nothing may be left behind either way. Returns the number of
// failing runs.
template <class Call>
long walk(Call call, int per_speck = 50) {
    long total = -1, failures = 0;
    for (long fail = 0; fail <= total || total < 0; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0, set1, set2;
        set0.budget = set1.budget = set2.budget = &budget;
        testsupport::IpwState s;
        Pixr* src = speckled(s.st, 400, 300, per_speck);
        if (!src) {
            ADD_FAILURE() << "no source";
            return failures;
        }
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
        ipSetAllocator(s.st, 2, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set2);
        budget.fail_at = fail;  // 0: the counting run
        bool kept = false;
        const IPErrorCode rc = call(s.st, src, &kept);
        if (fail == 0) {
            EXPECT_EQ(rc, 0);
            total = budget.requests;
        } else if (rc != 0) {
            ++failures;
            EXPECT_EQ(rc, IPS_NO_MEMORY) << fail;
            EXPECT_TRUE(kept) << fail;
        }
        EXPECT_TRUE(set0.live.empty()) << fail;
        EXPECT_TRUE(set1.live.empty()) << fail;
        EXPECT_TRUE(set2.live.empty()) << fail;
        for (int i = 0; i < 3; ++i)
            ipSetAllocator(s.st, i, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        pixrDestroy(s.st, &src);
    }
    return failures;
}

TEST(BilevelAllocation, MorphologyFailsCleanly) {
    for (Morph op : {pixrDilate, pixrErode, pixrOpen, pixrClose})
        for (bool compiled : {true, false}) {
            SCOPED_TRACE(compiled ? "kernel records" : "raster operations");
            const long failures = walk([&](IPWState* st, Pixr* src, bool* kept) {
                Strel* e = nullptr;
                if (strelCreateBrick(st, 3, 2, &e)) {
                    *kept = true;
                    return IPErrorCode{IPS_NO_MEMORY};
                }
                e->generationFlag = compiled ? 1 : 0;
                Pixr* dst = nullptr;
                const IPErrorCode rc = op(st, src, e, &dst);
                *kept = dst == nullptr;
                pixrDestroy(st, &dst);
                strelDestroy(st, &e);
                return rc;
            });
            EXPECT_GT(failures, 3);
        }
}

TEST(BilevelAllocation, CountsAndBlankTestFailCleanly) {
    walk([](IPWState* st, Pixr* src, bool* kept) {
        int64_t count = -5;
        const IPErrorCode rc = pixrCountOnPixels(st, src, &count);
        *kept = count == -5;
        return rc;
    });
    walk([](IPWState* st, Pixr* src, bool* kept) {
        int64_t count = -5;
        const Rect r{nullptr, nullptr, 3, 3, 100, 100, {0, 0, 0, 0}};
        const IPErrorCode rc = pixrCountOnPixelsInRect(st, src, &r, &count);
        *kept = count == -5;
        return rc;
    });
    const long blank_failures = walk([](IPWState* st, Pixr* src, bool* kept) {
        int16_t blank = 5;
        const IPErrorCode rc = pixrIsBlankPage(st, src, &blank);
        *kept = blank == 0;  // the answer says "not blank" on every failure
        return rc;
    }, 2000);  // sparse enough to pass the density cut
    EXPECT_GT(blank_failures, 20);  // the crop, three openings and the walk were reached
    walk([](IPWState* st, Pixr* src, bool* kept) {
        Strel* e = nullptr;
        if (strelCreateBrick(st, 3, 3, &e)) {
            *kept = true;
            return IPErrorCode{IPS_NO_MEMORY};
        }
        int32_t length = 0;
        const IPErrorCode rc = strelBuildErodeKernel(st, e, &length);
        *kept = e->kernels[STREL_ERODE_CODE] == nullptr;
        strelDestroy(st, &e);
        (void)src;
        return rc;
    });
}

}  // namespace
