// Tone tables, the spline and the curve tools: the exact values the depth changer and the
// threshold searches rely on, the stored filter weights and the filter against the NumPy
// model (curves_model.py), the short-input refusals, and allocation failures.
#include "ipw_tone.h"

#include "../ipshared/counting_alloc.h"
#include "ipw_state.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Profile = std::vector<int32_t>;

// Releases through slot 0 with that slot's own user data. expect_clean_failures swaps slot 0 for a
// counting allocator, so releasing a result in another way would leave it in that allocator's live
// set.
void free0(IPWState* st, void* p) { st->allocFree[0](p, st->allocUserData[0]); }

// Builds a table of n entries over 256 levels, copies it and releases the original, so callers
// have nothing to free. The copy holds ints, so a failed comparison prints numbers, not
// characters.
std::vector<int> tone(IPWState* st, double gamma, double contrast, int32_t n, int32_t reverse) {
    uint8_t* t = nullptr;
    EXPECT_EQ(ipwBuildToneTable(st, gamma, contrast, n, 256, reverse, &t), 0);
    std::vector<int> v(t, t + n);
    free0(st, t);
    return v;
}

TEST(ToneTables, ExactValues) {
    testsupport::IpwState s;
    const auto g = tone(s.st, 1.1, 0, 256, 0);
    // The wanted values agree with 255 * (i / 255)^(1 / 1.1) cut to an integer, not rounded: entry
    // 64 comes to 72.57 and must be 72, entry 17 to 21.74 and must be 21.
    const int at[] = {1, 2, 17, 64, 128, 200, 254, 255}, want[] = {1, 3, 21, 72, 136, 204, 254, 255};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(g[at[k]], want[k]) << "gamma 1.1 entry " << at[k];
    const auto id = tone(s.st, 1.0, 0, 256, 0), rev = tone(s.st, 1.0, 0, 256, 1);
    const auto n16 = tone(s.st, 1.1, 0, 16, 0);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(id[i], i);
        EXPECT_EQ(rev[i], 255 - i);
    }
    // With 16 entries the step is 256 / 16 = 16, so the last entry is 240, not 255. The table is
    // this plain ramp although gamma is 1.1.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(n16[i], 16 * i);
    // A negative contrast flattens the middle: the inverse curve, rising end to end but for
    // the spline's overshoot of one unit at the top.
    const auto flat = tone(s.st, 1.0, -1.0, 256, 0), steep = tone(s.st, 1.0, 1.0, 256, 0);
    for (int i = 1; i < 256; ++i) EXPECT_GE(flat[i], flat[i - 1] - 1) << i;
    // The identity table rises by exactly 4 from entry 126 to entry 130, so less than 4 means a
    // flatter middle and more than 4 a steeper one.
    EXPECT_LT(flat[130] - flat[126], 4);
    EXPECT_GT(steep[130] - steep[126], 4);

    uint8_t* st = nullptr;
    ASSERT_EQ(ipwBuildStretchTable(s.st, 256, 10, 20, &st), 0);
    // The wanted values fit (i - 10) * 256 / 10 cut to an integer: 11 gives 25.6 and so 25, 15
    // gives 128, 19 gives 230.4 and so 230. Entries up to 10 stay 0, and those from 20 on are held
    // at 255.
    const int sat[] = {0, 10, 11, 15, 19, 20, 255}, swant[] = {0, 0, 25, 128, 230, 255, 255};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(st[sat[k]], swant[k]) << "stretch entry " << sat[k];
    free0(s.st, st);
    EXPECT_EQ(ipwBuildToneTable(s.st, 1.1, 0, 256, 256, 0, nullptr), IPW_NULL_POINTER);
}

TEST(Spline, EvaluationAndShortKnotSets) {
    testsupport::IpwState s;
    const double X[] = {0, 1, 3, 4, 7, 9}, Y[] = {0, 2, 1, 5, 4, 8};
    double* S = nullptr;
    // 0 and 5 are the first and last knot index, both included, so this takes all six knots. S is
    // indexed like X and Y.
    ASSERT_EQ(ipwSplineSlopes(s.st, X, Y, 0, 5, &S), 0);
    // Starting at -1 makes the 0.0 checked below proof that the evaluation stored a value even
    // though it reported IPW_OUT_OF_BOUNDS.
    double y = -1;
    EXPECT_EQ(ipwSplineEval(s.st, X, Y, S, 0, 5, X[0], &y), IPW_OUT_OF_BOUNDS);
    EXPECT_EQ(y, 0.0);
    for (int k = 1; k <= 5; ++k) {  // through every knot, from the interval on either side
        ASSERT_EQ(ipwSplineEval(s.st, X, Y, S, 1, 5, X[k], &y), 0);
        EXPECT_NEAR(y, Y[k], 1e-12) << k;
    }
    double a[4];
    // Coefficients of the interval from X[2] = 3 to X[3] = 4, constant term first, as powers of
    // the distance from X[2].
    ipwSplineCoefficients(s.st, X, Y, S, 2, &a[0], &a[1], &a[2], &a[3]);
    const double t = X[3] - X[2];
    // The derivative of that cubic at its right end, where t = 1, is a[1] + 2 a[2] + 3 a[3]. It
    // must equal S[3], the slope stored for the knot shared with the next interval.
    EXPECT_NEAR(a[1] + 2 * a[2] * t + 3 * a[3] * t * t, S[3], 1e-12);  // slopes meet
    free0(s.st, S);
    // Fewer than four knots would read outside X and Y.
    double* none = nullptr;
    // Indices 0 to 2 are only three knots. The refusal must leave the output null, so there is
    // nothing to free.
    EXPECT_EQ(ipwSplineSlopes(s.st, X, Y, 0, 2, &none), IPS_BAD_PARAMETER);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ipwSplineSlopes(s.st, X, Y, 0, 5, nullptr), IPW_NULL_POINTER);
}

TEST(CurveTools, WalkersAndBins) {
    testsupport::IpwState s;
    // Only empty bins between two filled ones get a value; zeros at either end stay 0. The two-bin
    // gap between 4 and 10 becomes 4 and 7, not the 6 and 8 of a straight line.
    struct Fill { Profile in, out; } fills[] = {{{0, 4, 0, 10, 0}, {0, 4, 4, 10, 0}}, {{4, 0, 0, 10}, {4, 4, 7, 10}}};
    for (auto& f : fills) {
        // The fill works in place, so the input itself is compared afterwards.
        ipwFillEmptyBins(s.st, f.in.data(), static_cast<int32_t>(f.in.size()));
        EXPECT_EQ(f.in, f.out);
    }
    const Profile am = {5, 9, 9, 2};
    int32_t i = -5;
    // Bins 1 and 2 tie at 9, and the lower index wins.
    ipwArgMax(s.st, am.data(), 0, 3, &i);
    EXPECT_EQ(i, 1);
    // A range whose start lies past its end gives the start index back: 3, although bins 1 and 2
    // are higher.
    ipwArgMax(s.st, am.data(), 3, 1, &i);
    EXPECT_EQ(i, 3);
    const Profile turn = {9, 5, 1, 0, 2, 7, 3};
    // The lowest bin is index 3, but the turn is reported at index 4, the first bin that rises
    // again (0 to 2).
    ipwFindTurn(s.st, turn.data(), 7, 0, 6, 1, 1, &i);
    EXPECT_EQ(i, 4);
    // A range of one bin has no turn, and the -1 must replace the 4 left in i by the call before.
    ipwFindTurn(s.st, turn.data(), 7, 3, 3, 1, 1, &i);
    EXPECT_EQ(i, -1);
    const Profile flank = {10, 8, 6, 4, 2, 1};
    // The end is the first bin below 0.3 * 10 = 3: index 3 still holds 4, index 4 holds 2.
    EXPECT_EQ(ipwFindFlankEnd(s.st, flank.data(), 0, 5, 1, 0.3, 10, 2.0, &i), 0);
    EXPECT_EQ(i, 4);
    EXPECT_EQ(ipwFindFlankEnd(s.st, flank.data(), 5, 0, -1, 0.3, 10, 2.0, &i), IPS_BAD_PARAMETER);

    // The higher peak comes first, wherever it lies: in the second profile 9 at index 4 precedes 6
    // at index 1. A single bin has no valley to part two peaks.
    struct Pair { Profile h; IPErrorCode rc; int32_t first, second; } pairs[] = {
        {{0, 5, 9, 5, 1, 0, 2, 7, 3, 0}, 0, 2, 7}, {{1, 6, 2, 0, 9}, 0, 4, 1}, {{3}, CURVE_NO_VALLEY, -1, -1}};
    for (const auto& p : pairs) {
        // Both start at -1, so the refused profile passes only if neither index receives a
        // position.
        int32_t a = -1, b = -1;
        EXPECT_EQ(ipwFindPeakPair(s.st, p.h.data(), static_cast<int32_t>(p.h.size()), 1, &a, &b), p.rc);
        EXPECT_EQ(a, p.first);
        EXPECT_EQ(b, p.second);
    }
}

TEST(CurveTools, FilterWeightsAndResultsAgreeWithNumPy) {
    testsupport::IpwState s;
    testsupport::TempDir dir;
    std::string manifest;
    for (int index = 0; index < 3; ++index) {
        int32_t m = 0;
        for (int order = 0; order < 3; ++order) {
            // Each call also sets the half-window m, which the size below needs. The table is
            // square, 2m + 1 by 2m + 1 floats of 4 bytes: m = 2 gives 25 floats, 100 bytes.
            const float* w = ipwCurveFilterWeights(index, order, &m);
            ASSERT_NE(w, nullptr);
            const size_t n = static_cast<size_t>(2 * m + 1) * static_cast<size_t>(2 * m + 1) * 4;
            std::vector<unsigned char> b(n);
            std::memcpy(b.data(), w, n);
            testsupport::write_file(dir / ("w" + std::to_string(index) + "_" + std::to_string(order) + ".f32"), b);
        }
        // One line serves the three orders of an index and carries the m left by order 2, so the
        // orders of one index have to share their half-window.
        manifest += "weights " + std::to_string(index) + " " + std::to_string(m) + "\n";
    }
    EXPECT_EQ(ipwCurveFilterWeights(3, 0, nullptr), nullptr);
    // The engine's sequence is fixed by the C++ standard while the library's distributions are
    // not, so a fixed seed with a plain remainder gives the same profiles on every platform.
    std::mt19937 rng(73);
    struct Case { std::string name; std::vector<int32_t> got; };
    std::vector<Case> cases;
    // Index, order and length make 27 cases. The shortest length is exactly one window (5, 13 or
    // 33 entries for index 0, 1 and 2), so the window fits in just one position there.
    for (int index = 0; index < 3; ++index)
        for (int order = 0; order < 3; ++order)
            for (int32_t count : {2 * (index == 0 ? 2 : index == 1 ? 6 : 16) + 1, 40, 256}) {
                Profile p(static_cast<size_t>(count));
                for (auto& v : p) v = static_cast<int32_t>(rng() % 50000);
                // One entry about twenty times the largest random value, which is 49999, makes the
                // weighted sums around it large.
                if (count == 256) p[100] = 1000000;  // a sharp peak
                int32_t* r = nullptr;
                ASSERT_EQ(ipwCurveFilter(s.st, p.data(), count, order, index, &r), 0);
                // The number of finished cases names the files, f0 to f26, so the case may be
                // appended only after its name has been taken.
                const std::string name = "f" + std::to_string(cases.size());
                std::vector<unsigned char> bytes(p.size() * 4);
                std::memcpy(bytes.data(), p.data(), bytes.size());
                testsupport::write_file(dir / (name + ".prof"), bytes);
                manifest += "filter " + name + " " + std::to_string(count) + " " + std::to_string(order) + " " +
                            std::to_string(index) + "\n";
                // The result is copied before it is released, because the comparison waits until
                // the script has run.
                cases.push_back({name, std::vector<int32_t>(r, r + count)});
                free0(s.st, r);
            }
    // The manifest goes out last, when the weight and profile files it lists are on disk; one run
    // of the script then handles them together.
    testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/ridozo/curves_model.py";
    std::string log;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + dir.path().string(), &log), 0) << log;
    // The script answers with one byte for each order, 1 where the stored weights agree with its
    // own.
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(testsupport::read_file(dir / ("w" + std::to_string(index) + ".exp")),
                  (std::vector<unsigned char>{1, 1, 1}))
            << "half-window index " << index << ": weights of orders 0-2 within 2e-6 of least squares";
    for (const auto& c : cases) {
        const auto want = testsupport::read_file(dir / (c.name + ".exp"));
        ASSERT_EQ(want.size(), c.got.size() * 4) << c.name;
        std::vector<int32_t> w(c.got.size());
        std::memcpy(w.data(), want.data(), want.size());
        // Filtered values must match exactly; only the weights have a tolerance.
        EXPECT_EQ(c.got, w) << c.name;
    }
}

TEST(CurveTools, FilterRefusals) {
    testsupport::IpwState s;
    const Profile flat(40, 1000);
    int32_t* r = nullptr;
    // Order 2 of a constant series is 0 at all 40 positions, including those near the ends where a
    // centred window does not fit.
    ASSERT_EQ(ipwCurveFilter(s.st, flat.data(), 40, 2, 1, &r), 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(r[i], 0) << i;
    free0(s.st, r);
    // r still holds the released pointer; without this reset the final null check would fail even
    // if no refusal wrote to it.
    r = nullptr;
    // Shorter than a whole window (2m + 1) would read past the profile.
    EXPECT_EQ(ipwCurveFilter(s.st, flat.data(), 12, 0, 1, &r), CURVE_SERIES_TOO_SHORT);
    // Index 1 has a window of 13 entries and index 0 one of 5, so the lengths 12 and 4 are each
    // one short.
    EXPECT_EQ(ipwCurveFilter(s.st, flat.data(), 4, 0, 0, &r), CURVE_SERIES_TOO_SHORT);
    // Orders and indices both run from 0 to 2; the profile is long enough here, so only the order,
    // then the index, can be the cause.
    EXPECT_EQ(ipwCurveFilter(s.st, flat.data(), 40, 3, 0, &r), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipwCurveFilter(s.st, flat.data(), 40, 0, -1, &r), IPS_BAD_PARAMETER);
    EXPECT_EQ(r, nullptr);
}

// Segments must cover 0..count-1 in order without gaps.
void expect_cover(const int32_t* a, const int32_t* b, int32_t n, int32_t count) {
    // The fatal check stops this helper before b[n - 1] is read with n = 0. It ends only the
    // helper, not the calling test.
    ASSERT_GE(n, 1);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(b[n - 1], count - 1);
    for (int32_t k = 0; k < n; ++k) {
        // Both ends are included, so a segment of one bin has a[k] == b[k]. For 256 bins, 0-120
        // and 121-255 pass, while 0-120 and 122-255 fail the check below.
        EXPECT_LE(a[k], b[k]) << k;
        if (k > 0) {
            EXPECT_EQ(a[k], b[k - 1] + 1) << k;
        }
    }
}

TEST(CurveTools, SplitHistogramModes) {
    testsupport::IpwState s;
    // Two bell curves peak at bins 60 and 190, with heights 20000 and 15000. Only the cover is
    // checked here, not where the cut falls.
    Profile bimodal(256);
    for (int i = 0; i < 256; ++i)
        bimodal[static_cast<size_t>(i)] = static_cast<int32_t>(
            20000 * std::exp(-(i - 60) * (i - 60) / 300.0) + 15000 * std::exp(-(i - 190) * (i - 190) / 300.0));
    int32_t n = 0, *a = nullptr, *b = nullptr;
    ASSERT_EQ(ipwSplitHistogramModes(s.st, bimodal.data(), 256, &n, &a, &b), 0);
    expect_cover(a, b, n, 256);
    // The starts and the ends are separate allocations, and the caller releases both.
    free0(s.st, a);
    free0(s.st, b);
    // Two flat modes with an empty gap: cut inside the gap.
    Profile blocks(256, 0);
    for (int i = 30; i < 90; ++i) blocks[static_cast<size_t>(i)] = 1000;
    for (int i = 170; i < 230; ++i) blocks[static_cast<size_t>(i)] = 900;
    ASSERT_EQ(ipwSplitHistogramModes(s.st, blocks.data(), 256, &n, &a, &b), 0);
    expect_cover(a, b, n, 256);
    bool cut_in_gap = false;
    // a[k] is the first bin of a later segment, so k starts at 1. The blocks fill 30-89 and
    // 170-229, and a start from 91 to 169 lies in the empty stretch.
    for (int32_t k = 1; k < n; ++k) cut_in_gap |= a[k] > 90 && a[k] < 170;
    EXPECT_TRUE(cut_in_gap);
    free0(s.st, a);
    free0(s.st, b);
    // No positive curvature anywhere (a ramp, a cap): one segment over the whole range.
    Profile ramp(20), cap(64);
    for (int i = 0; i < 20; ++i) ramp[static_cast<size_t>(i)] = 100 * i;
    // Neighbouring steps of the cap differ by -2 throughout, and those of the ramp by 0, so
    // neither has a valley to cut at.
    for (int i = 0; i < 64; ++i) cap[static_cast<size_t>(i)] = 5000 - (i - 32) * (i - 32);
    for (auto* p : {&ramp, &cap}) {
        const auto count = static_cast<int32_t>(p->size());
        ASSERT_EQ(ipwSplitHistogramModes(s.st, p->data(), count, &n, &a, &b), 0);
        EXPECT_EQ(n, 1);
        expect_cover(a, b, n, count);
        free0(s.st, a);
        free0(s.st, b);
    }
    // a and b still hold the pointers released in the last round, so the null checks below pass
    // only if the refused call clears both itself.
    EXPECT_EQ(ipwSplitHistogramModes(s.st, ramp.data(), 4, &n, &a, &b), CURVE_SERIES_TOO_SHORT);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

// Runs call on fresh states whose Nth allocation fails, until it succeeds: each failure
// gives IPS_NO_MEMORY and leaves nothing allocated.
void expect_clean_failures(const std::function<IPErrorCode(IPWState*, std::vector<void*>&)>& call) {
    bool done = false;
    // The first success at attempt N + 1 means that the call makes N allocations, so a call that
    // needs more than 48 never sets done and fails the last check.
    for (long fail = 1; fail < 50 && !done; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set;
        set.budget = &budget;
        testsupport::IpwState s;
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set);
        // Armed after the allocator is in place and right before the call, so the count falls on
        // the call's own allocations.
        budget.fail_at = fail;
        std::vector<void*> outputs;
        const IPErrorCode rc = call(s.st, outputs);
        // Results go back before the live set is checked, on failure too, because a failing call
        // may already have handed over a finished table.
        for (void* p : outputs) free0(s.st, p);
        if (rc == 0) {
            done = true;
        } else {
            EXPECT_EQ(rc, IPS_NO_MEMORY) << fail;
        }
        EXPECT_TRUE(set.live.empty()) << fail;
        // The defaults return before s goes out of scope, so what is released later no longer
        // passes through set.
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
    }
    EXPECT_TRUE(done);
}

TEST(CurveTools, AllocationFailures) {
    Profile h(256);
    // A sawtooth from 0 to 100 with a step of 400 after bin 128: bin 128 holds 90 and bin 129
    // holds 426.
    for (int i = 0; i < 256; ++i) h[static_cast<size_t>(i)] = (i * 37) % 101 + (i > 128 ? 400 : 0);
    expect_clean_failures([](IPWState* st, std::vector<void*>& out) {
        uint8_t* t = nullptr;
        const IPErrorCode rc = ipwBuildToneTable(st, 1.1, -0.5, 256, 256, 0, &t);
        out.push_back(t);  // the table stays the caller's whatever follows
        return rc;
    });
    expect_clean_failures([&](IPWState* st, std::vector<void*>& out) {
        int32_t* r = nullptr;
        const IPErrorCode rc = ipwCurveFilter(st, h.data(), 256, 1, 2, &r);
        out.push_back(r);
        return rc;
    });
    expect_clean_failures([&](IPWState* st, std::vector<void*>& out) {
        int32_t n = 0, *a = nullptr, *b = nullptr;
        const IPErrorCode rc = ipwSplitHistogramModes(st, h.data(), 256, &n, &a, &b);
        // A failed split hands out neither array, even when the first had already been allocated.
        if (rc) {
            EXPECT_TRUE(a == nullptr && b == nullptr);
        }
        out.push_back(a);
        out.push_back(b);
        return rc;
    });
}

}  // namespace
