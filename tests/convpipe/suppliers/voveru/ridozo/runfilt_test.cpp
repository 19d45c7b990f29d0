// Run filters: every run colour, outside colour, limit pair and mode along rows and columns
// against the NumPy run model, into new, in-place and reused destinations with and without
// a kept work record; destinations for the do-nothing modes; refusals; allocation failures.
#include "pixr_pageops.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::art;
using rastertest::pixels;
using State = testsupport::IpwState;

using Filter = IPErrorCode (*)(IPWState*, RunFilterWork*, Pixr*, int32_t, int32_t, int32_t,
                               int32_t, int32_t, Pixr**);

// The file helper writes byte vectors, so the list text is converted first.
std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gives one byte of 0 or 1 per pixel, slightly more often set than clear. Such noise consists
// mostly of short runs in both colours, which is where the limits used below make a difference.
std::vector<unsigned char> random_page(std::mt19937& rng, std::size_t n) {
    std::vector<unsigned char> v(n);
    std::bernoulli_distribution on(0.55);
    for (auto& p : v) p = on(rng);
    return v;
}

// The model is run once at the end for the whole batch. Until then the result in a new raster
// serves as reference for the other two forms, so an error shared by all three shows only in the
// final loop.
TEST(RunFilters, EqualModelInEveryForm) {
    State s;
    testsupport::TempDir dir;
    std::string list;
    std::vector<rastertest::ModelResult> results;
    std::mt19937 rng(12);
    struct Limits { int32_t lo, hi; };
    // The pair {2, 2} accepts a single length. No column run inside the pages can reach 40, as
    // they are 37 and 33 rows high, so {3, 40} has an effective upper limit only along rows.
    const Limits limits[] = {{1, 2}, {1, 3}, {3, 40}, {2, 2}};
    int n = 0;
    // Both widths and both heights end inside a 32-bit word: 45 = 32 + 13, 70 = 64 + 6, 37 = 32 +
    // 5 and 33 = 32 + 1. The heights matter as much as the widths because columns are filtered
    // too.
    for (const auto& size : {std::pair<int32_t, int32_t>{45, 37}, {70, 33}}) {
        const int32_t w = size.first, h = size.second;
        const auto page = random_page(rng, static_cast<std::size_t>(w) * h);
        const std::string page_name = "page" + std::to_string(w);
        testsupport::write_file(dir / page_name, page);
        Pixr* src = rastertest::make_raster(s.st, w, h, 1, page);
        RunFilterWork* work = nullptr;
        // One record serves every call with work for this page, across both axes and all settings,
        // so anything a call leaves behind in it would disturb a later result.
        ASSERT_EQ(pixrRunFilterWorkCreate(s.st, src, 2, &work), 0);
        for (const char axis : {'h', 'v'}) {
            const Filter filter = axis == 'h' ? pixrRunFilterHorizontal : pixrRunFilterVertical;
            for (int32_t colour : {0, 1})
                for (int32_t outside : {0, 1})
                    for (const Limits& l : limits)
                        for (int32_t mode : {0, 1}) {
                            // The counter runs over both pages, giving 2 * 2 * 2 * 2 * 4 * 2 = 128
                            // cases named r0 to r127, each with its own expected file.
                            const std::string name = "r" + std::to_string(n++);
                            // One line per case, with the fields separated by blanks: page, width,
                            // height, axis, run colour, outside colour, both limits, mode and the
                            // file the model writes.
                            list += (dir / page_name).string() + " " + std::to_string(w) + " " +
                                    std::to_string(h) + " " + axis + " " + std::to_string(colour) +
                                    " " + std::to_string(outside) + " " + std::to_string(l.lo) + " " +
                                    std::to_string(l.hi) + " " + std::to_string(mode) + " " +
                                    (dir / (name + ".exp")).string() + "\n";
                            Pixr* fresh = nullptr;
                            ASSERT_EQ(filter(s.st, nullptr, src, colour, outside, l.lo, l.hi, mode, &fresh), 0);
                            const auto want = pixels(fresh->u.body);
                            results.push_back({name, want});
                            EXPECT_EQ(rastertest::dirty_frame_pixels(fresh->u.body), 0) << name;
                            // A reused destination of noise: rows keep what they had beside the
                            // kept runs; columns are replaced.
                            const auto noise = random_page(rng, page.size());
                            Pixr* reused = rastertest::make_raster(s.st, w, h, 1, noise);
                            ASSERT_EQ(filter(s.st, work, src, colour, outside, l.lo, l.hi, mode, &reused), 0);
                            auto expect = want;
                            // Along rows the kept runs are only painted into the destination. Runs
                            // of colour 1 set bits, so old set pixels remain (OR); runs of colour
                            // 0 clear bits, so old clear pixels remain (AND). With colour 0, a
                            // wanted 1 over a noise 0 stays 0.
                            if (axis == 'h')
                                for (std::size_t i = 0; i < expect.size(); ++i)
                                    expect[i] = colour ? (want[i] | noise[i]) : (want[i] & noise[i]);
                            EXPECT_EQ(pixels(reused->u.body), expect) << name << " reused";
                            Pixr* in_place = rastertest::make_raster(s.st, w, h, 1, page);
                            // Passing the source as destination selects the in-place form. It gets
                            // its own raster so that src stays intact for the following cases, and
                            // only in_place is destroyed, since same points to it.
                            Pixr* same = in_place;
                            ASSERT_EQ(filter(s.st, work, in_place, colour, outside, l.lo, l.hi, mode, &same), 0);
                            EXPECT_EQ(pixels(in_place->u.body), want) << name << " in place";
                            for (Pixr** p : {&fresh, &reused, &in_place}) pixrDestroy(s.st, p);
                        }
        }
        EXPECT_EQ(pixrRunFilterWorkFree(s.st, &work), 0);
        // Freeing also clears the caller's pointer, so a record cannot be used again by mistake.
        EXPECT_EQ(work, nullptr);
        pixrDestroy(s.st, &src);
    }
    testsupport::write_file(dir / "list", bytes(list));
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/runfilter_model.py";
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " batch " + (dir / "list").string()), 0);
    for (const auto& r : results) EXPECT_EQ(r.got, testsupport::read_file(dir / (r.name + ".exp"))) << r.name;
}

// The cases drawn: limits [1, 2] in place keep the short runs; an edge run is unbounded when
// the outside has its colour; gaps of up to three are filled, those at the ends only when
// the outside is set.
TEST(RunFilters, DrawnRows) {
    // Each row is filtered in place and compared with the drawn result, where # is a set pixel and
    // a dot a clear one.
    State s;
    struct RowCase { const char* what; int32_t colour, outside, lo, hi, mode; const char* in; const char* out; };
    // Mode 0 keeps the runs whose length is within the limits, mode 1 keeps the others. The first
    // row has runs of 2, 3, 1, 4 and 2, and with limits 1 to 2 those of 3 and 4 vanish. In the
    // third row the gap of four stays, and so do the end gaps, which continue into a clear
    // outside.
    const RowCase cases[] = {
        {"short runs kept", 1, 0, 1, 2, 0, "##..###.#...####.##", "##......#........##"},
        {"edge run unbounded", 1, 1, 1, 2, 0, "##..#.###..##", "....#........"},
        {"gaps up to three filled", 0, 0, 1, 3, 1, "..#...#....#.#..", "..#####....###.."},
        {"end gaps filled too", 0, 1, 1, 3, 1, "..#...#....#.#..", "#######....#####"},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        Pixr* src = art(s.st, {c.in});
        Pixr* same = src;
        ASSERT_EQ(pixrRunFilterHorizontal(s.st, nullptr, src, c.colour, c.outside, c.lo, c.hi, c.mode, &same), 0);
        Pixr* want = art(s.st, {c.out});
        EXPECT_EQ(pixels(src->u.body), pixels(want->u.body));
        pixrDestroy(s.st, &want);
        pixrDestroy(s.st, &src);
    }
}

// Modes other than 0 and 1 change nothing: in place the page stays, a new destination holds
// what the wrapper made (clear, or set inside a clear frame for gaps along rows).
TEST(RunFilters, OtherModesChangeNothing) {
    State s;
    Pixr* src = art(s.st, {"#.##..#", "..#.###"});
    const auto page = pixels(src->u.body);
    const std::vector<unsigned char> clear(page.size(), 0), set(page.size(), 1);
    // The field made points to the page expected in a new destination, which depends on the filter
    // and the run colour and not on the source.
    struct ModeCase { Filter filter; int32_t colour; const std::vector<unsigned char>* made; };
    // Only gaps along rows start from a set page, since kept gaps are then cleared into it.
    // Columns start clear for either colour.
    const ModeCase cases[] = {{pixrRunFilterHorizontal, 1, &clear}, {pixrRunFilterHorizontal, 0, &set},
                              {pixrRunFilterVertical, 1, &clear}, {pixrRunFilterVertical, 0, &clear}};
    for (const ModeCase& c : cases) {
        // The in-place call comes first and must leave src alone, as the same raster is the source
        // for the remaining cases.
        Pixr* same = src;
        EXPECT_EQ(c.filter(s.st, nullptr, src, c.colour, 0, 1, 3, 2, &same), 0);
        EXPECT_EQ(pixels(src->u.body), page);
        Pixr* made = nullptr;
        EXPECT_EQ(c.filter(s.st, nullptr, src, c.colour, 0, 1, 3, 7, &made), 0);
        EXPECT_EQ(pixels(made->u.body), *c.made);
        EXPECT_EQ(rastertest::dirty_frame_pixels(made->u.body), 0);
        pixrDestroy(s.st, &made);
    }
    pixrDestroy(s.st, &src);
}

// A work record kept for another raster size is refused before any row is written; one made
// for rows serves columns too (the kernels make what it lacks).
TEST(RunFilters, WorkRecords) {
    State s;
    Pixr* small = art(s.st, {"#.#", ".#."});
    Pixr* tall = art(s.st, {"#", "#", ".", "#", "#", "#", "#", ".", "#"});
    RunFilterWork* work = nullptr;
    ASSERT_EQ(pixrRunFilterWorkCreate(s.st, small, 1, &work), 0);
    EXPECT_EQ(work->rotationBuffer, nullptr);
    // The integer division makes this 8 * 1 + 24 = 32 bytes for the 3x2 raster.
    EXPECT_EQ(work->runBufferBytes, 8 * (3 / 2) + 24);
    // Every pixel is set, so a single row cleared before the refusal would show in the comparison.
    Pixr* dest = art(s.st, {"#", "#", "#", "#", "#", "#", "#", "#", "#"});
    for (const Filter f : {pixrRunFilterHorizontal, pixrRunFilterVertical}) {
        EXPECT_EQ(f(s.st, work, tall, 1, 0, 1, 2, 0, &dest), IPW_BAD_DIMENSIONS);
        EXPECT_EQ(pixels(dest->u.body), std::vector<unsigned char>(9, 1));
        Pixr* none = nullptr;
        EXPECT_EQ(f(s.st, work, tall, 1, 0, 1, 2, 0, &none), IPW_BAD_DIMENSIONS);
        // With a null destination the refusal must not hand out a raster either.
        EXPECT_EQ(none, nullptr);
    }
    RunFilterWork* rows_only = nullptr;
    ASSERT_EQ(pixrRunFilterWorkCreate(s.st, tall, 1, &rows_only), 0);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrRunFilterVertical(s.st, rows_only, tall, 1, 0, 1, 2, 0, &out), 0);
    // The column has runs of 2, 4 and 1. Limits 1 to 2 in mode 0 drop the run of four and keep the
    // first two pixels and the last one.
    EXPECT_EQ(pixels(out->u.body), (std::vector<unsigned char>{1, 1, 0, 0, 0, 0, 0, 0, 1}));
    RunFilterWork* other = nullptr;
    EXPECT_EQ(pixrRunFilterWorkCreate(s.st, tall, 3, &other), IPS_BAD_PARAMETER);
    // The output pointer must be null on entry. The record already held in work is left alone and
    // is freed normally at the end.
    EXPECT_EQ(pixrRunFilterWorkCreate(s.st, tall, 0, &work), IPW_EXPECTED_NULL);
    // The refused creation left other null, and freeing a null record is an error, not a silent
    // success.
    EXPECT_EQ(pixrRunFilterWorkFree(s.st, &other), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrRunFilterHorizontal(s.st, nullptr, tall, 2, 0, 1, 2, 0, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrRunFilterHorizontal(s.st, nullptr, tall, 1, 0, 1, 2, 0, nullptr), IPW_NULL_POINTER);
    Pixr* wide = art(s.st, {std::string(40, '.')});
    EXPECT_EQ(pixrRunFilterHorizontal(s.st, nullptr, small, 1, 0, 1, 2, 0, &wide), IPW_BAD_DIMENSIONS);
    pixrDestroy(s.st, &wide);
    for (RunFilterWork** w : {&work, &rows_only}) EXPECT_EQ(pixrRunFilterWorkFree(s.st, w), 0);
    for (Pixr** p : {&small, &tall, &dest, &out}) pixrDestroy(s.st, p);
}

TEST(RunFilters, AllocationFailuresLeakNothing) {
    const auto make = [](IPWState* st) { return art(st, {"#.##..#.###....#", "..#.###.#..##..."}); };
    // No record is passed here, so the memory the filters need for themselves is also among the
    // allocations that fail.
    for (const Filter f : {pixrRunFilterHorizontal, pixrRunFilterVertical})
        for (const int32_t colour : {0, 1})
            rastertest::expect_clean_allocation_failures(100, make, [&](IPWState* st, Pixr* src, Pixr** out) {
                return f(st, nullptr, src, colour, 0, 1, 2, 0, out);
            });
    // The second round covers a record owned by the caller, which has to be released whether or
    // not the filter succeeds.
    rastertest::expect_clean_allocation_failures(100, make, [](IPWState* st, Pixr* src, Pixr** out) {
        RunFilterWork* work = nullptr;
        IPErrorCode rc = pixrRunFilterWorkCreate(st, src, 2, &work);
        if (!rc) rc = pixrRunFilterVertical(st, work, src, 1, 0, 1, 2, 1, out);
        // The record is null when its creation failed, and freeing null would be refused, hence
        // the check. The code returned is that of the first failure, not that of the release.
        if (work) pixrRunFilterWorkFree(st, &work);
        return rc;
    });
}

}  // namespace
