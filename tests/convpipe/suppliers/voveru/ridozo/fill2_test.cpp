// Component boxes: scipy.ndimage.label and find_objects (8 and 4) with pixel and run
// counts and seeds, in the walk's order; minimum sizes, corner contact, empty rasters, a
// held list refused; the component walk's framed coordinates; every allocation failing.
#include "pixr_components.h"
#include "pixr_seedfill.h"

#include "ipw_state.h"
#include "raster_pixels.h"
#include "../ipshared/counting_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::art;
using rastertest::make_raster;
using Bytes = std::vector<unsigned char>;

// The seed is a run start of the component: filled from it inside the raster, it gives
// the node's box and pixel count.
void expect_seed_grows_into(IPWState* st, Pixr* r, int conn, const Rect& q) {
    // Of the node's reserved fields, 0 is the pixel count, 1 the run count, and 2 and 3 the seed's
    // column and row, counted from the raster's own corner and not from its frame.
    const int32_t sx = q.reserved[2], sy = q.reserved[3];
    // An ASSERT here leaves only this helper; the calling test goes on with its next component.
    ASSERT_EQ(rastertest::get(r->u.body, sx, sy), 1u);
    // The pixel to the left must be clear for this to be the start of a run. In column 0 there is
    // no such pixel, and the short circuit avoids reading column -1.
    EXPECT_TRUE(sx == 0 || rastertest::get(r->u.body, sx - 1, sy) == 0u);
    Bytes one(size_t(r->u.body.width) * r->u.body.height, 0);
    one[size_t(sy) * r->u.body.width + sx] = 1;
    Pixr* seed = make_raster(st, r->u.body.width, r->u.body.height, 1, one);
    Pixr* grown = nullptr;
    // The raster is its own mask, so the fill cannot leave the component. conn must be the one the
    // list was made with: an 8 fill would run across corner contacts that a 4 list keeps apart.
    // The limit of 1048576 passes lets it finish.
    ASSERT_EQ((conn == 8 ? pixrSeedFill : pixrSeedFill4)(st, seed, r, 1 << 20, &grown), 0);
    // These starting values are replaced by the first set pixel. With nothing filled, n stays 0
    // and the count check fails.
    int32_t x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1, n = 0;
    for (int32_t y = 0; y < r->u.body.height; ++y)
        for (int32_t x = 0; x < r->u.body.width; ++x)
            if (rastertest::get(grown->u.body, x, y)) {
                ++n;
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    EXPECT_EQ(n, q.reserved[0]);
    EXPECT_EQ(x0, q.x);
    EXPECT_EQ(y0, q.y);
    // x0 and x1 are both inside the box, hence the 1: columns 2 to 4 are 3 wide.
    EXPECT_EQ(x1 - x0 + 1, q.width);
    EXPECT_EQ(y1 - y0 + 1, q.height);
    pixrDestroy(st, &seed);
    pixrDestroy(st, &grown);
}

// A null list counts as 0, so this also works on the result of an empty raster.
int count(const Rect* r) {
    int n = 0;
    for (; r; r = r->next) ++n;
    return n;
}

TEST(PixrComponentBoxes, CasesOfThePart) {
    testsupport::IpwState s;
    Pixr* corner = art(s.st, {"##...", "##...", "..###", "..###"});
    Rect* list = nullptr;
    // With minimum sizes of 0 no component is left out.
    ASSERT_EQ(pixrComponentBoxes(s.st, corner, 0, 0, &list), 0);
    EXPECT_EQ(count(list), 1);
    EXPECT_EQ(list->x, 0);
    EXPECT_EQ(list->y, 0);
    // The blocks hold 2 x 2 and 3 x 2 pixels and touch at (1, 1) and (2, 2), so as one component
    // they count 4 + 6 = 10.
    EXPECT_EQ(list->reserved[0], 10);
    // A list the caller holds is not overwritten.
    Rect* held = list;
    EXPECT_EQ(pixrComponentBoxes(s.st, corner, 0, 0, &list), IPW_EXPECTED_NULL);
    EXPECT_EQ(list, held);
    // The next call succeeds only if list is null again after this, because a held list is
    // refused.
    rectListDestroy(s.st, &list);
    ASSERT_EQ(pixrComponentBoxes4(s.st, corner, 0, 0, &list), 0);
    EXPECT_EQ(count(list), 2);
    rectListDestroy(s.st, &list);
    // Minimum sizes: the 3-wide block is listed at 3, not at 4.
    ASSERT_EQ(pixrComponentBoxes4(s.st, corner, 3, 2, &list), 0);
    EXPECT_EQ(count(list), 1);
    rectListDestroy(s.st, &list);
    // When every component is too small the call still returns 0 and leaves list null.
    ASSERT_EQ(pixrComponentBoxes4(s.st, corner, 4, 2, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(pixrComponentBoxes(s.st, corner, 0, 0, nullptr), IPW_NULL_POINTER);

    Pixr* empty = make_raster(s.st, 50, 3, 1, Bytes(150, 0));
    for (auto fn : {pixrComponentBoxes, pixrComponentBoxes4}) {
        ASSERT_EQ(fn(s.st, empty, 0, 0, &list), 0);
        EXPECT_EQ(list, nullptr);
    }
    // A ring counts its own pixels, not its box.
    Pixr* ring = art(s.st, {"####", "#..#", "####"});
    ASSERT_EQ(pixrComponentBoxes(s.st, ring, 1, 1, &list), 0);
    // The rows hold 4, 2 and 4 pixels, 10 in all, where the box has 12. Their runs number 1, 2 and
    // 1, which gives the 4 on the next line.
    EXPECT_EQ(list->reserved[0], 10);
    EXPECT_EQ(list->reserved[1], 4);
    rectListDestroy(s.st, &list);
    // The walk reports framed coordinates.
    struct Seen { int32_t x = -1, y = -1; } seen;
    // The callback is a lambda without captures so that it converts to a plain function pointer;
    // what it sees gets out through the data pointer, here &seen.
    ASSERT_EQ(pixrForEachComponent(s.st, ring, 0, 0, 1, &seen,
                                   [](IPWState*, void* d, int32_t x, int32_t y, int32_t, int32_t,
                                      int64_t, int32_t, const CCRun*) {
                                       static_cast<Seen*>(d)->x = x;
                                       static_cast<Seen*>(d)->y = y;
                                       return 0;
                                   },
                                   nullptr),
              0);
    // The ring starts at column 0 and row 0 of the raster, so 32 is the width of the frame alone.
    // Users of the walk must subtract it, while the box list already gives coordinates without it.
    EXPECT_EQ(seen.x, 32);
    EXPECT_EQ(seen.y, 32);
    int stopped = 0;
    // A callback's non-zero return comes back in two parts: the call itself returns
    // IPS_CALLBACK_FAILED, and the callback's own 7 is stored through the last argument.
    EXPECT_EQ(pixrForEachComponent(s.st, ring, 0, 0, 1, nullptr,
                                   [](IPWState*, void*, int32_t, int32_t, int32_t, int32_t, int64_t,
                                      int32_t, const CCRun*) { return 7; },
                                   &stopped),
              IPS_CALLBACK_FAILED);
    EXPECT_EQ(stopped, 7);
    EXPECT_EQ(pixrForEachComponent(s.st, ring, 0, 0, 2, nullptr, nullptr, nullptr), IPS_BAD_PARAMETER);
    for (Pixr* p : {corner, empty, ring}) pixrDestroy(s.st, &p);
}

TEST(PixrComponentBoxes, EveryAllocationFailing) {
    // Each round fails a later allocation, until a round succeeds because the call needs fewer
    // than that; the break at the end then leaves the loop. 200 is only a bound.
    for (long fail = 1; fail < 200; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0, set2;
        // Both sets draw on one budget, so fail counts allocations across the two allocator slots
        // together.
        set0.budget = set2.budget = &budget;
        testsupport::IpwState s;
        // The raster is made before the counting allocators go in, so it is not counted as a live
        // block. It has 7 components: four single pixels in the top row and three below, the last
        // of which runs on into the bottom row.
        Pixr* r = art(s.st, {"#.#.#.#", ".......", "##.##.#", "......#"});
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        ipSetAllocator(s.st, 2, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set2);
        budget.fail_at = fail;
        Rect* list = nullptr;
        const IPErrorCode rc = pixrComponentBoxes(s.st, r, 0, 0, &list);
        const bool done = rc == 0;
        if (done) {
            EXPECT_EQ(count(list), 7);
            rectListDestroy(s.st, &list);
        } else {
            // Two codes are accepted, since a failure inside a component callback reaches the
            // caller as IPS_CALLBACK_FAILED.
            EXPECT_TRUE(rc == IPS_NO_MEMORY || rc == IPS_CALLBACK_FAILED) << rc;
            EXPECT_EQ(list, nullptr);
        }
        // Nothing may be live after either outcome: on success the list has just been destroyed,
        // and on failure the call must have released what it had built.
        EXPECT_TRUE(set0.live.empty()) << fail;
        EXPECT_TRUE(set2.live.empty()) << fail;
        // The default allocators go back before the raster is destroyed, because its memory came
        // from them and not from the counting sets.
        for (int k : {0, 2})
            ipSetAllocator(s.st, k, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        pixrDestroy(s.st, &r);
        if (done) break;
    }
}

TEST(PixrComponentBoxes, EqualsScipyLabelAndFindObjects) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(31);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    struct Size { int32_t w, h; };
    int n = 0;
    for (Size sz : {Size{1, 1}, Size{33, 9}, Size{64, 50}, Size{150, 77}})
        for (int density : {20, 45}) {
            Bytes v(size_t(sz.w) * sz.h);
            for (auto& b : v) b = int(rng() % 100) < density;
            Pixr* r = make_raster(s.st, sz.w, sz.h, 1, v);
            for (int conn : {8, 4}) {
                Rect* list = nullptr;
                ASSERT_EQ((conn == 8 ? pixrComponentBoxes : pixrComponentBoxes4)(s.st, r, 0, 0, &list), 0);
                std::vector<int32_t> recs;
                const Rect* prev = nullptr;
                int k = 0;
                // The comma expression stores q in prev before moving on, so each node is checked
                // against the one before it; the head must have a null prev.
                for (const Rect* q = list; q; prev = q, q = q->next, ++k) {
                    EXPECT_EQ(q->prev, prev);
                    recs.insert(recs.end(), {q->x, q->y, q->width, q->height, q->reserved[0],
                                             q->reserved[1]});
                    // Each check runs a fill over a whole raster, so only every eighth component
                    // gets one; the first always does.
                    if (k % 8 == 0) expect_seed_grows_into(s.st, r, conn, *q);
                }
                rectListDestroy(s.st, &list);
                const std::string name = "c" + std::to_string(n++);
                testsupport::write_file(dir / (name + ".src"), v);
                manifest << name << " boxes " << sz.w << ' ' << sz.h << ' ' << conn << '\n';
                // A component is six 32-bit values, 24 bytes, in the machine's byte order, and the
                // model's answer is compared with these bytes.
                Bytes got(recs.size() * 4);
                // An empty vector may have a null data pointer, which memcpy must not be given
                // even for 0 bytes.
                if (!recs.empty()) std::memcpy(got.data(), recs.data(), got.size());
                results.push_back({name, got});
            }
            pixrDestroy(s.st, &r);
        }
    manifest.close();
    rastertest::expect_model_agrees("seedfill_model.py", dir, results);
}

}  // namespace
