// Bilevel subsampling along one axis, judged by NumPy (subsample_model.py): OR, AND and
// first of groups of 2 to 32 rows or pixels, on sources whose frames hold random bits.
// The horizontal reduction runs with the wide-kernel option on and off and on rows that
// are and are not aligned to 32 bytes, which must give the same images. Then the
// geometry, reuse (an oversized raster included), the late check of the combine code and
// the refusals.
#include "ipsubsample.h"
#include "ipw_state.h"
#include "pixr_ops.h"

#include "../ipshared/counting_alloc.h"
#include "../subsample_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using namespace subsample_test;

const char* const rule_names[] = {"", "or", "and", "first"};
const int32_t factors[] = {2, 4, 8, 16, 32};

Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t xres = 200 << 16, int32_t yres = 200 << 16) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, xres, yres, 32, &p), 0);
    return p;
}

void clear_frame(Pixr* p) {
    PixrBody& b = body(p);
    const std::vector<unsigned char> keep = pixels(b);
    std::memset(b.framedOrigin, 0, static_cast<std::size_t>(b.stride) * static_cast<std::size_t>(b.height + 64));
    for (int32_t y = 0, i = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) set(b, x, y, keep[static_cast<std::size_t>(i++)]);
}

TEST(PixrSubsampleBinaryVertical, EqualsNumpyForEveryRuleAndFactor) {
    State s;
    std::mt19937 rng(21);
    ModelBatch batch;
    for (int32_t w : {1, 31, 32, 33, 64, 65, 130, 1001})
        for (int32_t h : {1, 2, 33, 257})
            for (int32_t n : factors)
                for (int32_t rule = 1; rule <= 3; ++rule) {
                    const std::string name = std::string(rule_names[rule]) + std::to_string(n) + "_" +
                                             std::to_string(w) + "x" + std::to_string(h);
                    Pixr* src = make(s.st, w, h);
                    fill_random(src, rng);
                    Pixr* dst = nullptr;
                    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, n, rule, &dst), 0) << name;
                    EXPECT_EQ(body(dst).width, w) << name;
                    EXPECT_EQ(body(dst).height, h / n) << name;
                    batch.add(name, "vert", std::string(rule_names[rule]) + " " + std::to_string(n),
                              body(src), pixels(body(dst)));
                    // With a clear source frame the pixels past the width are 0 too.
                    if (w % 32 != 0 && h >= n) {
                        clear_frame(src);
                        ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, n, rule, &dst), 0) << name;
                        EXPECT_TRUE(tail_clear(body(dst), w, w)) << name;
                    }
                    pixrDestroy(s.st, &dst);
                    pixrDestroy(s.st, &src);
                }
    batch.judge();
}

TEST(PixrSubsampleBinaryVertical, LoneSetAndClearPixelsAndGeometry) {
    State s;
    // OR by 32 of a column with one set pixel is 1; AND with one clear pixel is 0.
    Pixr* src = make(s.st, 40, 64, 200 << 16, 200 << 16);
    set(body(src), 5, 37, 1);
    Pixr *ord = nullptr, *andd = nullptr;
    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, 32, IP_SUBSAMPLE_OR, &ord), 0);
    EXPECT_EQ(get(body(ord), 5, 1), 1u);
    EXPECT_EQ(get(body(ord), 5, 0), 0u);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 40; ++x) set(body(src), x, y, !(x == 9 && y == 63));
    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, 32, IP_SUBSAMPLE_AND, &andd), 0);
    EXPECT_EQ(get(body(andd), 9, 1), 0u);
    EXPECT_EQ(get(body(andd), 9, 0), 1u);
    EXPECT_EQ(get(body(andd), 8, 1), 1u);
    pixrDestroy(s.st, &ord);
    pixrDestroy(s.st, &andd);
    pixrDestroy(s.st, &src);

    // 200 x 200 dpi by 4 gives 200 x 50; lower than the factor gives height 0.
    Pixr* low = make(s.st, 20, 3);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, low, 4, IP_SUBSAMPLE_FIRST, &out), 0);
    EXPECT_EQ(body(out).height, 0);
    EXPECT_EQ(body(out).xResolution, 200 << 16);
    EXPECT_EQ(body(out).yResolution, 50 << 16);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &low);
}

// Reduces src by the horizontal wrapper in a state with the wide-kernel option as given
// (rasters then aligned to 32 bytes, or to 4); the pixels, after checking that every pixel
// past the width in the last word is 0.
std::vector<unsigned char> horizontal(Pixr* src, int32_t n, int32_t rule, int wide, const std::string& name) {
    State s;
    ipSetWideKernels(s.st, wide);
    Pixr* copy = nullptr;
    EXPECT_EQ(pixrCopyAddFrame(s.st, src, &copy), 0);
    // The copy's frame is clear: put random bits back so a pixel read from it shows.
    std::mt19937 rng(static_cast<unsigned>(n * 7 + rule));
    const std::vector<unsigned char> keep = pixels(body(copy));
    fill_random(copy, rng);
    PixrBody& cb = body(copy);
    for (int32_t y = 0, i = 0; y < cb.height; ++y)
        for (int32_t x = 0; x < cb.width; ++x) set(cb, x, y, keep[static_cast<std::size_t>(i++)]);
    Pixr* dst = nullptr;
    EXPECT_EQ(pixrSubsampleBinaryHorizontal(s.st, copy, n, rule, &dst), 0) << name;
    std::vector<unsigned char> got;
    if (dst) {
        const int32_t w = body(dst).width;
        EXPECT_TRUE(tail_clear(body(dst), w, w)) << name << " wide " << wide;
        got = pixels(body(dst));
    }
    pixrDestroy(s.st, &dst);
    pixrDestroy(s.st, &copy);
    return got;
}

TEST(PixrSubsampleBinaryHorizontal, EqualsNumpyOnBothKernelFamilies) {
    State s;
    std::mt19937 rng(22);
    ModelBatch batch;
    struct Shape { int32_t w, h; };
    std::vector<Shape> shapes;  // destination widths
    for (int32_t w = 1; w <= 130; ++w) shapes.push_back({w, 2});
    shapes.push_back({1001, 2});
    for (int32_t h : {1, 33, 257}) {
        shapes.push_back({33, h});
        shapes.push_back({130, h});
    }
    for (const Shape& sh : shapes)
        for (int32_t n : factors)
            for (int32_t rule = 1; rule <= 3; ++rule) {
                const int32_t sw = n * sh.w + static_cast<int32_t>(rng() % static_cast<unsigned>(n));
                const std::string name = std::string("h") + rule_names[rule] + std::to_string(n) + "_" +
                                         std::to_string(sw) + "x" + std::to_string(sh.h);
                Pixr* src = make(s.st, sw, sh.h);
                fill_random(src, rng);
                const std::vector<unsigned char> wide = horizontal(src, n, rule, 1, name);
                EXPECT_EQ(horizontal(src, n, rule, 0, name), wide) << name;
                batch.add(name, "horiz", std::string(rule_names[rule]) + " " + std::to_string(n),
                          body(src), wide);
                pixrDestroy(s.st, &src);
            }
    batch.judge();
}

TEST(PixrSubsampleBinaryHorizontal, GroupEdgesGeometryAndUnitsWritten) {
    State s;
    for (int wide : {1, 0}) {
        SCOPED_TRACE(wide);
        ipSetWideKernels(s.st, wide);
        // OR by 16 of a group whose only set pixel is its last; AND with one clear pixel.
        Pixr* src = make(s.st, 1024, 2, 300 << 16, 300 << 16);
        set(body(src), 16 * 40 + 15, 0, 1);
        for (int32_t x = 0; x < 1024; ++x) set(body(src), x, 1, x != 16 * 41 + 3);
        Pixr *ord = nullptr, *andd = nullptr;
        ASSERT_EQ(pixrSubsampleBinaryHorizontal(s.st, src, 16, IP_SUBSAMPLE_OR, &ord), 0);
        ASSERT_EQ(pixrSubsampleBinaryHorizontal(s.st, src, 16, IP_SUBSAMPLE_AND, &andd), 0);
        EXPECT_EQ(get(body(ord), 40, 0), 1u);
        EXPECT_EQ(get(body(ord), 39, 0), 0u);
        EXPECT_EQ(get(body(andd), 41, 1), 0u);
        EXPECT_EQ(get(body(andd), 40, 1), 1u);
        EXPECT_EQ(body(ord).xResolution, (300 << 16) / 16);
        EXPECT_EQ(body(ord).yResolution, 300 << 16);
        pixrDestroy(s.st, &ord);
        pixrDestroy(s.st, &andd);
        pixrDestroy(s.st, &src);
    }
    // The first pixel by 16 of 100 columns: columns 0, 16, ... 80.
    Pixr* src = make(s.st, 100, 1);
    for (int32_t x = 0; x < 100; x += 16) set(body(src), x, 0, 1);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrSubsampleBinaryHorizontal(s.st, src, 16, IP_SUBSAMPLE_FIRST, &out), 0);
    EXPECT_EQ(pixels(body(out)), std::vector<unsigned char>(6, 1));
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);

    // Width 16 by 2 writes one 16-pixel unit, the upper half of the row's first word, on
    // the portable path; width 0 writes nothing.
    std::vector<uint32_t> from(4, 0xFFFFFFFFu), to(4, 0x12345678u);
    for (auto fn : {ipSubsampleHorizOr, ipSubsampleHorizAnd, ipSubsampleHorizPick}) {
        to.assign(4, 0x12345678u);
        ASSERT_EQ(fn(s.st, to.data() + 1, 16, 1, 16, from.data(), 16, 2), 0);
        EXPECT_EQ(to[1], 0xFFFF5678u);
        EXPECT_EQ(to[2], 0x12345678u);
        ASSERT_EQ(fn(s.st, to.data() + 1, 0, 1, 16, from.data(), 16, 2), 0);
        EXPECT_EQ(to[1], 0xFFFF5678u);
    }
}

// The row drivers with the option on: rows aligned to 32 bytes take the 64-bit kernels,
// rows four bytes off take the portable code; both give the same pixels, and neither
// writes past its last unit (a 64-bit or a 32-bit word) in any row.
TEST(PixrSubsampleBinaryHorizontal, AlignedAndUnalignedRowsGiveTheSamePixels) {
    State s;
    std::mt19937 rng(24);
    constexpr int32_t rows = 3, ss = 32 * 160, ds = 128;
    std::vector<uint32_t> src(static_cast<std::size_t>(rows * ss / 4 + 16));
    for (uint32_t& v : src) v = rng();
    std::vector<uint32_t> a(rows * ds / 4 + 64), b(a.size());
    auto aligned = [](std::vector<uint32_t>& v) {
        const auto p = reinterpret_cast<uintptr_t>(v.data());
        return reinterpret_cast<uint32_t*>((p + 31) & ~uintptr_t{31});
    };
    uint32_t* sa = aligned(src);
    for (auto fn : {ipSubsampleHorizOr, ipSubsampleHorizAnd})
        for (int32_t n : factors)
            for (int32_t w : {1, 33, 64, 65, 200, 500}) {
                if (int64_t{n} * w > ss * 8) continue;
                constexpr uint32_t untouched = 0xA5A5A5A5u;
                a.assign(a.size(), untouched);
                b.assign(b.size(), untouched);
                uint32_t* da = aligned(a);
                uint32_t* db = aligned(b) + 1;
                ASSERT_EQ(fn(s.st, da, w, rows, ds, sa, ss, n), 0);
                ASSERT_EQ(fn(s.st, db, w, rows, ds, sa, ss, n), 0);
                const int32_t wide_words = (w + 63) / 64 * 2, words = (w + 31) / 32;
                for (int32_t y = 0; y < rows; ++y) {
                    // The image pixels: the portable units by 2 are half words.
                    for (int32_t i = 0; i < words; ++i) {
                        const uint32_t keep = i < w / 32 ? ~0u : ~(~0u >> (w % 32));
                        ASSERT_EQ(da[y * ds / 4 + i] & keep, db[y * ds / 4 + i] & keep) << n << " " << w << " " << y;
                    }
                    for (int32_t i = wide_words; i < ds / 4; ++i)
                        ASSERT_EQ(da[y * ds / 4 + i], untouched) << n << " " << w << " " << y << " word " << i;
                    for (int32_t i = words; i < ds / 4; ++i)
                        ASSERT_EQ(db[y * ds / 4 + i], untouched) << n << " " << w << " " << y << " word " << i;
                }
            }
}

// Each two-direction driver against the NumPy composition of its two rules.
TEST(PixrSubsampleBinary, TwoDirectionDriversEqualThePassesComposed) {
    using Driver = IPErrorCode (*)(IPWState*, void*, int32_t, int32_t, int32_t, const void*, int32_t, int32_t);
    struct TwoWay { const char* v; const char* h; Driver fn; };
    const TwoWay drivers[] = {
        {"first", "or", ipSubsample2DPickOrFramed}, {"first", "and", ipSubsample2DPickAndFramed},
        {"and", "first", ipSubsample2DAndPickFramed}, {"or", "first", ipSubsample2DOrPickFramed},
        {"or", "and", ipSubsample2DOrAndFramed}, {"and", "or", ipSubsample2DAndOrFramed},
    };
    State s;
    std::mt19937 rng(23);
    ModelBatch batch;
    for (const TwoWay& d : drivers)
        for (int32_t n : factors)
            for (auto [w, h] : {std::pair{37, 33}, {1001, 70}, {130, 257}}) {
                const std::string name = std::string(d.v) + "_" + d.h + std::to_string(n) + "_" +
                                         std::to_string(w) + "x" + std::to_string(h);
                Pixr* src = make(s.st, w, h);
                fill_random(src, rng);
                Pixr* dst = make(s.st, w / n, h / n);
                const PixrBody& b = body(dst);
                ASSERT_EQ(d.fn(s.st, b.framedOrigin, b.width + 64, b.height + 64, b.stride,
                               body(src).framedOrigin, body(src).stride, n),
                          0) << name;
                batch.add(name, "both", std::string(d.v) + " " + d.h + " " + std::to_string(n),
                          body(src), pixels(b));
                pixrDestroy(s.st, &dst);
                pixrDestroy(s.st, &src);
            }
    batch.judge();
    // Without a state there is no allocator.
    std::vector<uint32_t> buf(64 * 64);
    EXPECT_EQ(ipSubsample2DOrAndFramed(nullptr, buf.data(), 64, 64, 16, buf.data(), 16, 2), IPS_NO_MEMORY);
    EXPECT_EQ(ipSubsample2DPickOrFramed(nullptr, buf.data(), 64, 64, 16, buf.data(), 16, 2), IPS_NO_MEMORY);
}

TEST(PixrSubsampleBinary, AllocationFailuresLeaveNothingBehind) {
    std::mt19937 rng(6);
    struct Run { const char* what; int32_t n, rule; bool vertical; };
    const Run runs[] = {{"horizontal or by 2", 2, 1, false}, {"horizontal or by 16", 16, 1, false},
                        {"horizontal first by 4", 4, 3, false}, {"vertical and by 4", 4, 2, true}};
    for (const Run& r : runs) {
        bool reached_success = false;
        for (long fail = 1; fail <= 20 && !reached_success; ++fail) {
            iptest::Budget budget;
            iptest::CountingSet set0, set1;
            set0.budget = set1.budget = &budget;
            State s;
            Pixr* src = make(s.st, 700, 40);
            fill_random(src, rng);
            using C = iptest::CountingSet;
            ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
            ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
            budget.fail_at = fail;
            Pixr* dst = nullptr;
            const IPErrorCode rc = (r.vertical ? pixrSubsampleBinaryVertical : pixrSubsampleBinaryHorizontal)(
                s.st, src, r.n, r.rule, &dst);
            if (rc == 0) {
                reached_success = true;
                pixrDestroy(s.st, &dst);
            } else {
                EXPECT_EQ(rc, IPS_NO_MEMORY) << r.what << " " << fail;
                EXPECT_EQ(dst, nullptr) << r.what << " " << fail;
            }
            EXPECT_TRUE(set0.live.empty()) << r.what << " " << fail;
            EXPECT_TRUE(set1.live.empty()) << r.what << " " << fail;
            ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
            ipSetAllocator(s.st, 1, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
            pixrDestroy(s.st, &src);
        }
        EXPECT_TRUE(reached_success) << r.what;
    }
}

using AxisFn = IPErrorCode (*)(IPWState*, Pixr*, int32_t, int32_t, Pixr**);
struct AxisCase {
    const char* name;
    AxisFn fn;
    bool vertical;
};
const AxisCase axes[] = {{"vertical", pixrSubsampleBinaryVertical, true},
                         {"horizontal", pixrSubsampleBinaryHorizontal, false}};

TEST(PixrSubsampleBinary, CombineCodeIsCheckedAfterTheDestinationExists) {
    State s;
    for (const AxisCase& a : axes) {
        SCOPED_TRACE(a.name);
        Pixr* src = make(s.st, 64, 64);
        Pixr* out = nullptr;
        EXPECT_EQ(a.fn(s.st, src, 4, 4, &out), IPS_BAD_PARAMETER);
        EXPECT_EQ(out, nullptr);  // created, then destroyed
        Pixr* kept = make(s.st, a.vertical ? 64 : 16, a.vertical ? 16 : 64,
                          a.vertical ? 200 << 16 : 50 << 16, a.vertical ? 50 << 16 : 200 << 16);
        Pixr* const was = kept;
        EXPECT_EQ(a.fn(s.st, src, 4, 0, &kept), IPS_BAD_PARAMETER);
        EXPECT_EQ(kept, was);  // reused, so left in place
        EXPECT_EQ(a.fn(s.st, src, 3, 1, &out), IPS_BAD_PARAMETER);
        EXPECT_EQ(a.fn(s.st, nullptr, 2, 1, &out), PIXR_NULL);
        EXPECT_EQ(a.fn(s.st, src, 2, 1, nullptr), IPW_NULL_POINTER);
        Pixr* grey = nullptr;
        ASSERT_EQ(pixrCreate(s.st, 8, 8, 8, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &grey), 0);
        EXPECT_EQ(a.fn(s.st, grey, 2, 1, &out), PIXR_BAD_DEPTH);
        Pixr* wrong = make(s.st, 3, 3);
        EXPECT_EQ(a.fn(s.st, src, 2, 1, &wrong), IPW_BAD_DIMENSIONS);
        for (Pixr** p : {&src, &kept, &grey, &wrong}) pixrDestroy(s.st, p);
    }
}

TEST(PixrSubsampleBinary, OversizedReusedDestinationGetsOnlyTheComputedArea) {
    State s;
    std::mt19937 rng(30);
    for (const AxisCase& a : axes)
        for (int32_t rule = 1; rule <= 3; ++rule) {
            SCOPED_TRACE(std::string(a.name) + " " + rule_names[rule]);
            Pixr* src = make(s.st, 128, 64);
            fill_random(src, rng);
            clear_frame(src);
            Pixr* fresh = nullptr;
            ASSERT_EQ(a.fn(s.st, src, 8, rule, &fresh), 0);
            const PixrBody& f = body(fresh);
            Pixr* big = make(s.st, f.width + 32, f.height + 32, f.xResolution, f.yResolution);
            fill_random(big, rng);
            ASSERT_EQ(a.fn(s.st, src, 8, rule, &big), 0);
            const PixrBody& b = body(big);
            for (int32_t y = 0; y < b.height; ++y)
                for (int32_t x = 0; x < b.width; ++x)
                    ASSERT_EQ(get(b, x, y), x < f.width && y < f.height ? get(f, x, y) : 0u) << x << "," << y;
            pixrDestroy(s.st, &big);
            pixrDestroy(s.st, &fresh);
            pixrDestroy(s.st, &src);
        }
}

}  // namespace
