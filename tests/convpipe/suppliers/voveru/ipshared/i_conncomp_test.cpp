// Connected components: the small shapes whose answers are known (rings, nested frames,
// corners, windows, minimums, a stopping callback), random speckle and text-like pages
// against scipy.ndimage.label in delivery order, painting the records back, and every
// allocation failing in turn.
#include "ipconncomp.h"

#include "counting_alloc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One-bit raster packed into 32-bit words, with the leftmost pixel in the top bit of its word.
// Rows are padded to whole words: a width of 33 gives 2 words and a stride of 8 bytes. The
// accessors check no bounds, so a column past the width lands in the padding or in the next row.
struct Page {
    int width = 0, height = 0, words = 0;
    std::vector<std::uint32_t> bits;
    Page(int w, int h) : width(w), height(h), words((w + 31) / 32) {
        bits.assign(static_cast<size_t>(words) * static_cast<size_t>(h), 0);
    }
    int32_t stride() const { return words * 4; }
    // Column 33 goes to word 1 of its row, bit 30, because 31 - 33 % 32 is 30. Bits are only ever
    // added here; a pixel cannot be cleared again through this type.
    void set(int x, int y) { bits[static_cast<size_t>(y * words + x / 32)] |= 1u << (31 - x % 32); }
    bool get(int x, int y) const {
        return (bits[static_cast<size_t>(y * words + x / 32)] >> (31 - x % 32)) & 1u;
    }
    // Rows of '#' and '.', top row first.
    static Page from(const std::vector<std::string>& rows) {
        // The width is taken from the first row alone, so the list must not be empty and no later
        // row may be shorter than the first.
        Page p(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (rows[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#') p.set(x, y);
        return p;
    }
};

// One delivered component, in a form that both finders can fill. The box finder hands over no
// runs, so its entries leave pairs and rows empty.
struct Found {
    int32_t x, y, w, h;
    int64_t area;
    int32_t runs;
    std::vector<CCRunPair> pairs;  // as ccBuildRecord stores them
    std::vector<int32_t> rows;     // the finder's row of each run
    // Pairs and rows stay out of the comparison. That lets a result from collect equal one from
    // collect_box, and lets the expected tables write {} for both lists.
    bool operator==(const Found& o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h && area == o.area && runs == o.runs;
    }
};

// Passed to the finders as the client pointer. A stop_at of 0 never stops a search, since the
// count compared with it is at least 1 by the time a callback returns.
struct Collector {
    std::vector<Found> found;
    std::vector<std::vector<unsigned char>> records;  // CCRecord bytes
    int stop_at = 0;                                  // stop with 77 at this delivery
};

// Callback for ccFindComponents. It copies the run list while the call lasts and also turns it
// into record bytes, so tests can compare, paint and measure components after the finder has
// returned.
int collect(IPWState* st, void* client, int32_t x, int32_t y, int32_t w, int32_t h,
            int64_t area, int32_t run_count, const CCRun* runs) {
    auto* c = static_cast<Collector*>(client);
    Found f{x, y, w, h, area, run_count, {}, {}};
    for (const CCRun* r = runs; r; r = r->next) {
        f.pairs.push_back({r->start, r->end});
        f.rows.push_back(r->row);
    }
    size_t size = 0;
    // The count is passed as -1 here, yet the size must still come out for run_count runs: 24
    // bytes of header and 4 per run, so 40 bytes for the 4 runs of a small ring.
    EXPECT_EQ(ccRecordSize(st, runs, -1, &size), IPS_OK);
    EXPECT_EQ(size, 24 + 4 * static_cast<size_t>(run_count));
    std::vector<unsigned char> rec(size, 0);
    EXPECT_EQ(ccBuildRecord(st, reinterpret_cast<CCRecord*>(rec.data()), runs, x, y, w, h),
              IPS_OK);
    c->records.push_back(std::move(rec));
    c->found.push_back(std::move(f));
    // The component is stored before the stop is decided, so a search stopped at delivery 2 leaves
    // exactly two entries. A non-zero return is what asks the finder to end.
    return static_cast<int>(c->found.size()) == c->stop_at ? 77 : 0;
}

// Callback for ccFindBoxes, the counterpart of collect without runs. The last two arguments, the
// seed position, are ignored here; collect_seed looks at those.
int collect_box(IPWState*, void* client, int32_t x, int32_t y, int32_t w, int32_t h,
                int64_t area, int32_t run_count, int32_t, int32_t) {
    auto* c = static_cast<Collector*>(client);
    c->found.push_back(Found{x, y, w, h, area, run_count, {}, {}});
    return static_cast<int>(c->found.size()) == c->stop_at ? 77 : 0;
}

class ConnComp : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use st without
    // checking it.
    void SetUp() override {
        ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  IPS_OK);
    }
    void TearDown() override { ipwDestroyState(&st); }

    // Runs both finders over the same rectangle, requires the same return code and the same
    // components in the same order from each, and returns the result that carries runs. A negative
    // w or h stands for the full page size, not for the rest of the page, so a caller that moves
    // x0 or y0 must also pass w and h.
    Collector find(const Page& p, int conn, int x0 = 0, int y0 = 0, int w = -1, int h = -1,
                   int min_w = 0, int min_h = 0, IPErrorCode expect = IPS_OK) {
        Collector c;
        EXPECT_EQ(ccFindComponents(st, p.bits.data(), p.stride(), x0, y0, w < 0 ? p.width : w,
                                   h < 0 ? p.height : h, min_w, min_h, conn, &c, collect,
                                   nullptr),
                  expect);
        Collector boxes;
        EXPECT_EQ(ccFindBoxes(st, p.bits.data(), p.stride(), x0, y0, w < 0 ? p.width : w,
                              h < 0 ? p.height : h, min_w, min_h, conn, &boxes, collect_box,
                              nullptr),
                  expect);
        // This holds for each test that goes through find, so a change to one finder's merging,
        // filtering or delivery order shows up here even where the test itself looks at something
        // else.
        EXPECT_EQ(boxes.found, c.found) << "the two finders deliver the same components";
        return c;
    }
    IPWState* st = nullptr;
};

// Two nested rings that do not touch: the outer one covers the 8 x 7 border, and the inner one is
// 4 x 3 with its corner at (2, 2). The blank ring between them keeps them apart under both
// connectivities.
const std::vector<std::string> frame_with_ring = {
    "########",  //
    "#......#",  //
    "#.####.#",  //
    "#.#..#.#",  //
    "#.####.#",  //
    "#......#",  //
    "########",
};

struct ShapeCase {
    const char* what;
    std::vector<std::string> rows;
    int conn;
    std::vector<Found> expect;  // box, area and run count, in delivery order
};

TEST_F(ConnComp, ShapesInDeliveryOrder) {
    // Components arrive in the order in which they end, not in which they begin. The frame starts
    // on row 0 but ends on row 6, so the inner ring, ending on row 4, comes first. Its numbers add
    // up by row: the frame has 8 + 5 * 2 + 8 = 26 pixels in 1 + 5 * 2 + 1 = 12 runs. In the arch
    // both parts end on row 2, and the dot's last column 2 comes before the arch's 4.
    const ShapeCase cases[] = {
        {"corner, 4-connected", {"#.", ".#"}, 0,
         {{0, 0, 1, 1, 1, 1, {}, {}}, {1, 1, 1, 1, 1, 1, {}, {}}}},
        {"corner, 8-connected", {"#.", ".#"}, 1, {{0, 0, 2, 2, 2, 2, {}, {}}}},
        {"ring", {"###", "#.#", "###"}, 0, {{0, 0, 3, 3, 8, 4, {}, {}}}},
        {"ring in a frame: inner first", frame_with_ring, 0,
         {{2, 2, 4, 3, 10, 4, {}, {}}, {0, 0, 8, 7, 26, 12, {}, {}}}},
        {"arch with a dot between its legs, ending on one row: dot first",
         {"#####", "#...#", "#.#.#"}, 0,
         {{2, 2, 1, 1, 1, 1, {}, {}}, {0, 0, 5, 3, 9, 5, {}, {}}}},
        {"finished on one row: by the column of the rightmost run",
         {"##.#", "...."}, 0, {{0, 0, 2, 1, 2, 1, {}, {}}, {3, 0, 1, 1, 1, 1, {}, {}}}},
        {"two arms joining below: merged", {"#.#", "#.#", "###"}, 0,
         {{0, 0, 3, 3, 7, 5, {}, {}}}},
        {"diagonal staircase, 8-connected", {"#...", ".#..", "..#.", "...#"}, 1,
         {{0, 0, 4, 4, 4, 4, {}, {}}}},
        {"empty page", {"....", "...."}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Collector got = find(Page::from(c.rows), c.conn);
        EXPECT_EQ(got.found, c.expect);
    }
}

// Keeps just the seed, the last two arguments of the box callback. The client is a plain vector of
// pairs here, not a Collector, so this callback must not be mixed with the other two.
int collect_seed(IPWState*, void* client, int32_t, int32_t, int32_t, int32_t, int64_t, int32_t,
                 int32_t seed_x, int32_t seed_y) {
    static_cast<std::vector<std::pair<int32_t, int32_t>>*>(client)->emplace_back(seed_x, seed_y);
    return 0;
}

// Where two records merge, the one of the left run of the pair kept: callers place boxes
// by the seed, so it must not depend on how the merging is carried out.
TEST_F(ConnComp, SeedsOfMergedComponents) {
    using Seeds = std::vector<std::pair<int32_t, int32_t>>;
    struct SeedCase {
        const char* what;
        std::vector<std::string> rows;
        int conn;
        Seeds expect;  // in delivery order
    };
    // The seed need not be the top left corner of the box. In the second case the right arm starts
    // at (2, 0) and the left one at (0, 1); the bottom row joins them and the left arm's seed
    // stays, though it is the younger. In the last case the teeth start at (6, 0), (4, 1), (2, 2)
    // and (0, 3), and repeated merging must end at (0, 3).
    const SeedCase cases[] = {
        {"two arms from one row", {"#.#", "###"}, 0, {{0, 0}}},
        {"a left arm seen later takes over the older right arm", {"..#", "#.#", "###"}, 0,
         {{0, 1}}},
        {"a left arm older than the right one", {"#..", "#.#", "###"}, 0, {{0, 0}}},
        {"a run reaching left under its seed", {".#", "##"}, 0, {{1, 0}}},
        {"a V, 8-connected", {"#...#", ".#.#.", "..#.."}, 1, {{0, 0}}},
        {"a comb: every tooth merged into the first", {"#.#.#.#", "#######"}, 0, {{0, 0}}},
        {"a comb seen from its right", {"......#", "....#.#", "..#.#.#", "#.#.#.#", "#######"}, 0,
         {{0, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Page p = Page::from(c.rows);
        Seeds got;
        // Called directly and not through find, because find compares boxes and drops the seeds.
        EXPECT_EQ(ccFindBoxes(st, p.bits.data(), p.stride(), 0, 0, p.width, p.height, 0, 0,
                              c.conn, &got, collect_seed, nullptr),
                  IPS_OK);
        EXPECT_EQ(got, c.expect);
    }
}

TEST_F(ConnComp, RingRunsInRecordOrder) {
    const Collector got = find(Page::from({"###", "#.#", "###"}), 0);
    // Fatal on purpose: the next line reads the first record, which would not exist if nothing had
    // been found.
    ASSERT_EQ(got.records.size(), 1u);
    const auto* rec = reinterpret_cast<const CCRecord*>(got.records[0].data());
    EXPECT_EQ(rec->link, 0u);
    ASSERT_EQ(rec->runCount, 4);
    // Bottom row first, then upward, and right to left within a row. The middle row therefore
    // gives column 2 before column 0. Ends are inclusive, so a run of one pixel has equal start
    // and end.
    const int16_t expect[4][2] = {{0, 2}, {2, 2}, {0, 0}, {0, 2}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(rec->runs[k].start, expect[k][0]) << k;
        EXPECT_EQ(rec->runs[k].end, expect[k][1]) << k;
    }
}

TEST_F(ConnComp, WindowMinimumsAndArguments) {
    // A window starting inside the frame reports the part inside, in raster coordinates.
    const Page frame = Page::from(frame_with_ring);
    // The window covers columns 1 to 7 and rows 1 to 6. Of the frame there remain column 7 on rows
    // 1 to 5 and columns 1 to 7 on row 6: 5 + 7 = 12 pixels in 6 runs. The inner ring lies wholly
    // inside and is reported unchanged.
    Collector got = find(frame, 0, 1, 1, 7, 6);
    ASSERT_EQ(got.found.size(), 2u);
    EXPECT_EQ(got.found[0], (Found{2, 2, 4, 3, 10, 4, {}, {}}));
    EXPECT_EQ(got.found[1], (Found{1, 1, 7, 6, 12, 6, {}, {}}))
        << "the frame's right and bottom edges, cut at the window";

    // Three components: 2 x 1 at the top left, a single pixel at column 4 and 1 x 2 below. The
    // widest is 2, so a minimum width of 3 leaves nothing, and just the last one is 2 rows high.
    const Page small = Page::from({"##..#", ".....", "#....", "#...."});
    got = find(small, 0, 0, 0, -1, -1, 3, 0);
    EXPECT_TRUE(got.found.empty()) << "minimum width 3 drops the 2 x 1 component";
    got = find(small, 0, 0, 0, -1, -1, 0, 2);
    ASSERT_EQ(got.found.size(), 1u) << "minimum height 2 keeps only the 1 x 2 one";
    EXPECT_EQ(got.found[0], (Found{0, 2, 1, 2, 2, 2, {}, {}}));

    // One collector serves both the refused calls and the empty rectangles, so the check at the
    // end proves that none of them delivered a component. A rectangle of zero width or height is
    // no error: it succeeds with nothing found, while a connectivity other than 0 or 1 is refused.
    Collector none;
    EXPECT_EQ(ccFindComponents(st, small.bits.data(), small.stride(), 0, 0, 5, 4, 0, 0, 2,
                               &none, collect, nullptr),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(ccFindBoxes(st, nullptr, 4, 0, 0, 5, 4, 0, 0, -1, &none, collect_box, nullptr),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(ccFindComponents(st, small.bits.data(), small.stride(), 0, 0, 0, 4, 0, 0, 1,
                               &none, collect, nullptr),
              IPS_OK);
    EXPECT_EQ(ccFindComponents(st, small.bits.data(), small.stride(), 0, 0, 5, 0, 0, 0, 1,
                               &none, collect, nullptr),
              IPS_OK);
    EXPECT_TRUE(none.found.empty());
}

// Columns are 16-bit in the runs: a rectangle reaching column 32752 would wrap them.
TEST_F(ConnComp, RefusesColumnsBeyondTheRuns) {
    Page wide(32800, 1);
    // The pixel in column 31 of the last usable word range, 32751, must be found when the
    // rectangle fits, which shows that the largest columns survive the 16-bit storage.
    wide.set(32751, 0);
    wide.set(100, 0);
    Collector c;
    EXPECT_EQ(ccFindComponents(st, wide.bits.data(), wide.stride(), 0, 0, 32800, 1, 0, 0, 0, &c,
                               collect, nullptr),
              IPS_TOO_WIDE);
    // The limit applies to the last column, not to the width. Starting at 40 with a width of
    // CC_RUN_END - 39, the rectangle ends at 40 + CC_RUN_END - 39 - 1 = CC_RUN_END, one column too
    // far, although the width alone would fit.
    EXPECT_EQ(ccFindBoxes(st, wide.bits.data(), wide.stride(), 40, 0, CC_RUN_END - 39, 1, 0, 0,
                          0, &c, collect_box, nullptr),
              IPS_TOO_WIDE);
    EXPECT_TRUE(c.found.empty());
    // The widest rectangle that fits: its last column is CC_RUN_END - 1.
    EXPECT_EQ(ccFindComponents(st, wide.bits.data(), wide.stride(), 0, 0, CC_RUN_END, 1, 0, 0,
                               0, &c, collect, nullptr),
              IPS_OK);
    ASSERT_EQ(c.found.size(), 2u);
    EXPECT_EQ(c.found[0].x, 100);
    EXPECT_EQ(c.found[1].x, 32751);
}

// A callback asking to stop, and every allocation failing in turn: the codes come back
// and the heap-manager set has nothing left allocated.
TEST_F(ConnComp, StopsAndFailuresLeakNothing) {
    // A fixed seed makes the page the same on each run, and about a third of its pixels set gives
    // many small components that start, merge and end throughout the search.
    std::mt19937 rng(7);
    Page p(300, 200);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (rng() % 3 == 0) p.set(x, y);
    iptest::Budget budget;
    iptest::CountingSet heap;
    heap.budget = &budget;
    ASSERT_EQ(ipSetAllocator(st, 2, iptest::CountingSet::do_malloc,
                             iptest::CountingSet::do_calloc, iptest::CountingSet::do_realloc,
                             iptest::CountingSet::do_free, &heap),
              IPS_OK);
    // The same checks run for both finders: first boxes alone, then components with their runs.
    for (int keep_runs = 0; keep_runs < 2; ++keep_runs) {
        SCOPED_TRACE(keep_runs ? "components" : "boxes");
        const auto run = [&](Collector& c, int* out) {
            return keep_runs ? ccFindComponents(st, p.bits.data(), p.stride(), 0, 0, p.width,
                                                p.height, 0, 0, 1, &c, collect, out)
                             : ccFindBoxes(st, p.bits.data(), p.stride(), 0, 0, p.width,
                                           p.height, 0, 0, 1, &c, collect_box, out);
        };
        Collector stop;
        stop.stop_at = 2;
        int out = 0;
        // The finder returns its own error code, and the callback's value 77 comes back separately
        // through the last argument. Exactly two deliveries show that the callback is not called
        // again after it asked to stop.
        EXPECT_EQ(run(stop, &out), IPS_CALLBACK_FAILED);
        EXPECT_EQ(out, 77);
        EXPECT_EQ(stop.found.size(), 2u);
        EXPECT_TRUE(heap.live.empty());

        // The counter adds up over calls, so it is cleared before the run that measures how many
        // allocations a complete search makes. That number then bounds the loop below.
        budget.requests = 0;
        budget.fail_at = 0;
        Collector all;
        ASSERT_EQ(run(all, nullptr), IPS_OK);
        const long requests = budget.requests;
        // With fewer than two requests the loop would hardly test anything; two or more mean that
        // at least one failure comes after an allocation that has to be released again.
        ASSERT_GE(requests, 2);
        EXPECT_LT(requests, 200) << "records come from pools, not one allocation each";
        // The search makes the same requests in the same order each time, so number n always falls
        // on the same step. Deliveries may already have been made when it fails, hence a fresh
        // collector for each round.
        for (long n = 1; n <= requests; ++n) {
            budget.requests = 0;
            budget.fail_at = n;
            Collector c;
            EXPECT_EQ(run(c, nullptr), IPS_NO_MEMORY) << "allocation " << n;
            EXPECT_TRUE(heap.live.empty()) << "allocation " << n;
        }
        // Failing is switched off again so that the next finder's stopping run starts with working
        // allocations.
        budget.fail_at = 0;
    }
}

// Writes one byte per pixel, 0 or 1, row by row without padding or header. The size is not in the
// file, so whoever reads it must be told the width and height separately.
void write_pixels(const std::filesystem::path& file, const Page& p) {
    std::vector<unsigned char> px(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            px[static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)] =
                p.get(x, y);
    testsupport::write_file(file, px);
}

// One line per component: x, y, width, height, area and run count. A 3 x 3 ring at the origin
// reads "0 0 3 3 8 4". The text is compared whole with the model's output, so the order of the
// components and each space count.
std::string describe(const std::vector<Found>& found) {
    std::ostringstream out;
    for (const auto& f : found)
        out << f.x << ' ' << f.y << ' ' << f.w << ' ' << f.h << ' ' << f.area << ' ' << f.runs
            << '\n';
    return out.str();
}

// Draws one number per pixel, row by row. The plain remainder is used because the standard fixes
// the output of mt19937 but not that of its distributions, so a seed gives the same page with any
// standard library.
Page speckle_page(int w, int h, unsigned seed, int percent) {
    std::mt19937 rng(seed);
    Page p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (static_cast<int>(rng() % 100) < percent) p.set(x, y);
    return p;
}

// Lines of letter-like glyphs: strokes, bowls and dots of random shape, some touching.
Page text_page(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    Page p(w, h);
    // Baselines lie at 30, 70, 110 and so on. Glyphs are 10 to 27 rows high and stand above the
    // baseline, so the top line begins no higher than row 3.
    for (int base = 30; base + 10 < h; base += 40) {
        // Glyphs are at most 19 columns wide, so stopping when x + 30 reaches the width keeps each
        // of them inside the page.
        for (int x = 10; x + 30 < w;) {
            const int gw = 6 + static_cast<int>(rng() % 14), gh = 10 + static_cast<int>(rng() % 18);
            const int kind = static_cast<int>(rng() % 4);
            for (int yy = base - gh; yy < base; ++yy)
                for (int xx = x; xx < x + gw; ++xx) {
                    const int dx = xx - x, dy = yy - (base - gh);
                    bool on = false;
                    if (kind == 0) on = dx < 3 || dy > gh - 3;                  // L
                    if (kind == 1) on = dx < 2 || dx >= gw - 2 || dy < 2 || dy >= gh - 2;  // O
                    if (kind == 2) on = std::abs(dx * gh - dy * gw) < gw * 2;   // slash
                    // The hatching runs along diagonals whose pixels meet only at corners. With
                    // 8-connectivity the strokes hold together and hang on the middle bar; with
                    // 4-connectivity they fall apart into single pixels away from the bar, so the
                    // two modes give clearly different results.
                    if (kind == 3) on = (dx + dy) % 5 == 0 || dy == gh / 2;     // hatched
                    if (on && yy >= 0) p.set(xx, yy);
                }
            // The gap after a glyph is 0 to 4 columns. With a gap of 0 neighbours stand side by
            // side and can merge into one component.
            x += gw + static_cast<int>(rng() % 5);
            if (rng() % 6 == 0) x += 15;
        }
    }
    return p;
}

TEST_F(ConnComp, PagesEqualScipyLabelAndPaintBack) {
    testsupport::TempDir dir;
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/conncomp_model.py")
            .string();
    struct PageCase {
        const char* what;
        Page page;
    };
    // The widths cover different word layouts: 31 fits in a single word, while 333 = 10 * 32 + 13
    // and 1237 = 38 * 32 + 21 leave a partly used last word in each row.
    const PageCase pages[] = {
        {"speckle 30% 2000 x 150", speckle_page(2000, 150, 1, 30)},
        {"speckle 55% 333 x 257", speckle_page(333, 257, 2, 55)},
        {"speckle 70% 31 x 400", speckle_page(31, 400, 3, 70)},
        {"text 2000 x 600", text_page(2000, 600, 4)},
        {"text 1237 x 333", text_page(1237, 333, 5)},
    };
    for (const auto& pc : pages) {
        for (int conn = 0; conn < 2; ++conn) {
            SCOPED_TRACE(std::string(pc.what) + (conn ? ", 8-connected" : ", 4-connected"));
            const Page& p = pc.page;
            const Collector got = find(p, conn);

            write_pixels(dir / "page.raw", p);
            std::string expect;
            // The model gets the file, the width, the height and the connectivity, and its printed
            // text lands in expect. The exit code is checked first, so a model that cannot run is
            // reported as such and not as a difference in components.
            ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " " +
                                           (dir / "page.raw").string() + " " +
                                           std::to_string(p.width) + " " +
                                           std::to_string(p.height) + " " + std::to_string(conn),
                                       &expect),
                      0);
            EXPECT_EQ(describe(got.found), expect);

            // The run order: bottom row first, rows upward, right to left in a row.
            for (const auto& f : got.found) {
                ASSERT_FALSE(f.rows.empty());
                // Connected pixels leave no row of the box empty, so the list must start on the
                // bottom row and each change of row must go up by exactly one.
                EXPECT_EQ(f.rows.front(), f.y + f.h - 1);
                for (size_t k = 1; k < f.rows.size(); ++k) {
                    const bool same_row = f.rows[k] == f.rows[k - 1];
                    // Two runs in one row need a blank column between them, or they would be a
                    // single run. In the middle row of a 3 x 3 ring, run 2-2 is followed by 0-0,
                    // and 0 < 2 - 1 holds.
                    EXPECT_TRUE(same_row ? f.pairs[k].end < f.pairs[k - 1].start - 1
                                         : f.rows[k] == f.rows[k - 1] - 1);
                }
            }

            // Painting every record reproduces the page; erasing them clears it again.
            Page painted(p.width, p.height);
            // With minimums of 0 nothing is filtered out, so the records together hold each set
            // pixel once. Offsets of 0 put them back where they were found, because the runs keep
            // raster columns.
            for (const auto& rec : got.records)
                ASSERT_EQ(ccPaintRuns(st, painted.bits.data(), painted.stride(), 0, 0,
                                      reinterpret_cast<const CCRecord*>(rec.data())),
                          IPS_OK);
            EXPECT_TRUE(painted.bits == p.bits);
            // Erasing the same records must empty the raster again, which shows that painting and
            // erasing cover the same pixels.
            for (const auto& rec : got.records)
                ASSERT_EQ(ccEraseRuns(st, painted.bits.data(), painted.stride(), 0, 0,
                                      reinterpret_cast<const CCRecord*>(rec.data())),
                          IPS_OK);
            EXPECT_TRUE(std::all_of(painted.bits.begin(), painted.bits.end(),
                                    [](std::uint32_t w) { return w == 0; }));
        }
    }
}

// Runs the model on a page file and returns its lines.
std::string model_components(const std::filesystem::path& raw, int w, int h, int conn) {
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/conncomp_model.py")
            .string();
    std::string out;
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + model + " " + raw.string() + " " +
                                   std::to_string(w) + " " + std::to_string(h) + " " +
                                   std::to_string(conn),
                               &out),
              0);
    return out;
}

// A window cutting through a text page: the finder's components, moved to the window's
// origin, are those of the cropped page.
TEST_F(ConnComp, WindowEqualsScipyOnTheCroppedPage) {
    testsupport::TempDir dir;
    const Page page = text_page(700, 300, 9);
    // Both side edges fall inside a word: 45 = 32 + 13 on the left, and 45 + 601 = 646 = 20 * 32 +
    // 6 on the right. Glyphs cut there must be treated as if the pixels outside did not exist.
    const int x0 = 45, y0 = 37, w = 601, h = 222;
    Page crop(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (page.get(x0 + x, y0 + y)) crop.set(x, y);
    write_pixels(dir / "crop.raw", crop);
    for (int conn = 0; conn < 2; ++conn) {
        SCOPED_TRACE(conn ? "8-connected" : "4-connected");
        Collector got = find(page, conn, x0, y0, w, h);
        // The finder reports raster coordinates while the cropped page starts at 0, so the
        // window's origin is subtracted before comparing. Sizes, areas and run counts need no
        // change.
        for (auto& f : got.found) {
            f.x -= x0;
            f.y -= y0;
        }
        EXPECT_EQ(describe(got.found), model_components(dir / "crop.raw", w, h, conn));
    }
}

// The sample scans, decoded by Pillow, against scipy.
TEST_F(ConnComp, SampleScansEqualScipyLabel) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    testsupport::TempDir dir;
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/conncomp_model.py")
            .string();
    for (const char* name : {"feyn.tif", "scots-frag.tif"}) {
        SCOPED_TRACE(name);
        // A scan missing from the corpus is passed over without a message, so the test can succeed
        // with one of them or neither being checked.
        if (!std::filesystem::exists(corpus / name)) continue;
        std::string dims;
        // In decode mode the script writes the pixels to the given file and prints the width and
        // height, which are read from its output below.
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " decode " +
                                       (corpus / name).string() + " " +
                                       (dir / "scan.raw").string(),
                                   &dims),
                  0);
        // Starting from 0 means that output which cannot be parsed fails the check on w instead of
        // going on with an undefined size.
        int w = 0, h = 0;
        std::istringstream(dims) >> w >> h;
        ASSERT_GT(w, 0);
        const auto px = testsupport::read_file(dir / "scan.raw");
        ASSERT_EQ(px.size(), static_cast<size_t>(w) * static_cast<size_t>(h));
        Page page(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)])
                    page.set(x, y);
        for (int conn = 0; conn < 2; ++conn) {
            SCOPED_TRACE(conn ? "8-connected" : "4-connected");
            Collector got;
            // Called directly, so on the scans just the finder with runs is compared with the
            // model, not the box finder.
            ASSERT_EQ(ccFindComponents(st, page.bits.data(), page.stride(), 0, 0, w, h, 0, 0,
                                       conn, &got, collect, nullptr),
                      IPS_OK);
            EXPECT_EQ(describe(got.found), model_components(dir / "scan.raw", w, h, conn));
        }
    }
}

TEST_F(ConnComp, PaintedRecordFindsTheSameRecord) {
    const Collector got = find(Page::from(frame_with_ring), 0);
    ASSERT_EQ(got.records.size(), 2u);
    // Record 1 is the outer frame, since the inner ring ends earlier and is delivered first.
    const auto* frame = reinterpret_cast<const CCRecord*>(got.records[1].data());
    Page p(50, 30);
    // At column 33 and row 20 the frame covers columns 33 to 40 and rows 20 to 26, which fits in
    // 50 x 30 and starts inside the second word of each row.
    ASSERT_EQ(ccPaintRuns(st, p.bits.data(), p.stride(), 33, 20, frame), IPS_OK);
    const Collector again = find(p, 0);
    ASSERT_EQ(again.records.size(), 1u);
    const auto* back = reinterpret_cast<const CCRecord*>(again.records[0].data());
    ASSERT_EQ(back->runCount, frame->runCount);
    EXPECT_EQ(back->x, 33);
    EXPECT_EQ(back->y, 20);
    for (int k = 0; k < frame->runCount; ++k) {
        // Runs hold raster columns, not columns relative to the box. Shifting the placement by 33
        // therefore shifts each start and end by 33 as well.
        EXPECT_EQ(back->runs[k].start, frame->runs[k].start + 33);
        EXPECT_EQ(back->runs[k].end, frame->runs[k].end + 33);
    }
    // A placement left of column 0 is refused before anything is written.
    Page untouched(50, 30);
    EXPECT_EQ(ccPaintRuns(st, untouched.bits.data(), untouched.stride(), -1, 0, frame),
              IPS_BAD_PARAMETER);
    EXPECT_TRUE(std::all_of(untouched.bits.begin(), untouched.bits.end(),
                            [](std::uint32_t w) { return w == 0; }));
}

// Row runs into a sentinel-ended list: cut at the last column, records reused in place,
// more taken from the pool, and the pool's failure returned.
TEST_F(ConnComp, RowToRunList) {
    // The size of the heap header is known only at run time, so the heap lives in a byte buffer of
    // the length asked for here.
    size_t header = 0;
    ASSERT_EQ(ipHeapHeaderSize(st, &header), IPS_OK);
    std::vector<unsigned char> heap_bytes(header);
    auto* heap = reinterpret_cast<IPHeap*>(heap_bytes.data());
    ASSERT_EQ(ipHeapInit(st, heap), IPS_OK);
    IPPool* pool = nullptr;
    ASSERT_EQ(ipPoolCreate(st, &pool, sizeof(CCRun), 2, heap), IPS_OK);

    // The list is bounded by two records on the stack: head, which never holds a run, and end,
    // whose start of CC_RUN_END marks where the runs stop. Records from the pool get linked in
    // among them, so the list may be used only while both the pool and these two locals exist.
    CCRun end{nullptr, CC_RUN_END, CC_RUN_END, 0, nullptr};
    CCRun head{&end, -CC_RUN_END, -CC_RUN_END, 0, nullptr};
    // Lists the runs as "start-end " up to the sentinel. Records after the sentinel are spares and
    // are not shown. It also checks that no run in use has an owner left from before.
    const auto runs_of = [&]() {
        std::string out;
        for (const CCRun* r = head.next; r && r->start != CC_RUN_END; r = r->next) {
            out += std::to_string(r->start) + "-" + std::to_string(r->end) + " ";
            EXPECT_EQ(r->owner, nullptr);
        }
        return out;
    };
    Page row(100, 1);
    for (int x : {0, 1, 30, 31, 32, 33, 63, 64, 90, 91, 92, 93})
        row.set(x, 0);
    end.owner = &end;  // a stale owner is cleared
    // The last column comes before the first in the arguments, and both are inclusive. With 1 to
    // 91, the pixel in column 0 and those in 92 and 93 are cut away, while 30-33 and 63-64 show
    // runs crossing a word boundary.
    ASSERT_EQ(ccRowToRunList(st, row.bits.data(), 91, 1, &head, pool), IPS_OK);
    EXPECT_EQ(runs_of(), "1-1 30-33 63-64 90-91 ");
    EXPECT_EQ(head.next, &end) << "the list's own record is reused first";

    const CCRun* second = head.next->next;
    ASSERT_EQ(ccRowToRunList(st, row.bits.data(), 40, 20, &head, pool), IPS_OK);
    EXPECT_EQ(runs_of(), "30-33 ");
    // One run takes the first record, and the second becomes the sentinel. It is still the same
    // record as after the first call, so nothing behind it was unlinked.
    EXPECT_EQ(head.next->next, second) << "spare records stay in the list";
    ASSERT_EQ(ccRowToRunList(st, row.bits.data(), 10, 20, &head, pool), IPS_OK);
    EXPECT_EQ(runs_of(), "");

    // A run in column CC_RUN_END would look like the sentinel, so that value is refused as a last
    // column.
    EXPECT_EQ(ccRowToRunList(st, row.bits.data(), CC_RUN_END, 0, &head, pool), IPS_TOO_WIDE);
    EXPECT_EQ(ccRowToRunList(st, row.bits.data(), 50, 0, nullptr, pool), IPS_BAD_PARAMETER);
    EXPECT_EQ(ccRowToRunList(st, row.bits.data(), 50, 0, &head, nullptr), IPS_BAD_PARAMETER);

    // Every pixel set: 50 runs need more records than the list holds; the pool cannot grow.
    Page dots(100, 1);
    // Each even column from 0 to 98 is set, which gives 50 runs of one pixel each. The earlier
    // calls needed at most 4 runs and a sentinel.
    for (int x = 0; x < 100; x += 2) dots.set(x, 0);
    iptest::Budget budget;
    iptest::CountingSet heap_set;
    heap_set.budget = &budget;
    budget.fail_at = 1;
    ASSERT_EQ(ipSetAllocator(st, 2, iptest::CountingSet::do_malloc,
                             iptest::CountingSet::do_calloc, iptest::CountingSet::do_realloc,
                             iptest::CountingSet::do_free, &heap_set),
              IPS_OK);
    EXPECT_EQ(ccRowToRunList(st, dots.bits.data(), 99, 0, &head, pool), IPS_NO_MEMORY);
    EXPECT_EQ(runs_of(), "") << "a failed list reads as empty";
    ASSERT_EQ(ipSetAllocator(st, 2, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc,
                             ipDefaultFree, nullptr),
              IPS_OK);
    // The same call succeeds once memory is available, so a failed attempt leaves the list and the
    // pool usable.
    ASSERT_EQ(ccRowToRunList(st, dots.bits.data(), 99, 0, &head, pool), IPS_OK);
    const std::string all = runs_of();
    // runs_of writes one space after each run, so the number of spaces is the number of runs.
    EXPECT_EQ(std::count(all.begin(), all.end(), ' '), 50);
    // The pool was created on this heap, so it is destroyed before the heap gives up its memory.
    ipPoolDestroy(st, &pool);
    ipHeapFreeAll(st, heap);
}

TEST_F(ConnComp, FillRunsInterpolated8) {
    // One record of one run: columns 0..3, filled in an 8-bit raster in word order.
    std::vector<unsigned char> rec_bytes(28, 0);
    auto* rec = reinterpret_cast<CCRecord*>(rec_bytes.data());
    rec->runCount = 1;
    rec->width = 4;
    rec->height = 1;
    rec->runs[0] = CCRunPair{0, 3};
    std::uint8_t grey[8] = {};
    // Grey bytes are stored in reversed order within each 32-bit word, so column x lies at index x
    // ^ 3: column 0 in byte 3 and column 3 in byte 0. The fill reads the values at the two ends of
    // the run and ramps between them.
    grey[0 ^ 3] = 0;
    grey[3 ^ 3] = 10;
    ASSERT_EQ(ccFillRunsInterpolated8(st, grey, 8, 0, 0, rec), IPS_OK);
    // The step is 10 * 256 / 3 = 853 in 1/256 units. The columns get 0, 853, 1706 and 2559, which
    // shifted down by 8 bits are 0, 3, 6 and 9. The last column is written too, so its 10 becomes
    // 9.
    const int expect[4] = {0, 3, 6, 9};  // the truncated step leaves the end one below
    for (int x = 0; x < 4; ++x) EXPECT_EQ(grey[x ^ 3], expect[x]) << x;

    // A falling ramp from 10 to 0 over columns 4..7.
    grey[4 ^ 3] = 10;
    grey[7 ^ 3] = 0;
    rec->runs[0] = CCRunPair{4, 7};
    ASSERT_EQ(ccFillRunsInterpolated8(st, grey, 8, 0, 0, rec), IPS_OK);
    const int fall[4] = {10, 6, 3, 0};  // step -853: 2560-853 = 1707 -> 6, 854 -> 3, 1 -> 0
    for (int x = 0; x < 4; ++x) EXPECT_EQ(grey[(4 + x) ^ 3], fall[x]) << x;
}

// An extent record has one run for each row, from the row's leftmost to its rightmost pixel, with
// gaps covered.
TEST_F(ConnComp, RowExtents) {
    struct ExtentCase {
        const char* what;
        std::vector<std::string> rows;
        int conn;
        std::vector<CCRunPair> expect;
    };
    // Rows stay in record order, bottom first: the diagonal pair gives column 0 from its lower row
    // and then column 1. In the comb the three teeth of the top row become the single extent 0-4,
    // so 4 runs shrink to 2.
    const ExtentCase cases[] = {
        {"ring", {"###", "#.#", "###"}, 0, {{0, 2}, {0, 2}, {0, 2}}},
        {"two diagonal pixels stay two rows", {".#", "#."}, 1, {{0, 0}, {1, 1}}},
        {"comb", {"#.#.#", "#####"}, 0, {{0, 4}, {0, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Collector got = find(Page::from(c.rows), c.conn);
        ASSERT_EQ(got.records.size(), 1u);
        const auto* rec = reinterpret_cast<const CCRecord*>(got.records[0].data());
        size_t size = 0;
        ASSERT_EQ(ccRowExtentSize(st, rec, &size), IPS_OK);
        EXPECT_EQ(size, 24 + 4 * c.expect.size());
        // Filled with 0xAB so that a header field the call fails to write, such as link, does not
        // pass by already being zero.
        std::vector<unsigned char> out(size, 0xAB);
        auto* ext = reinterpret_cast<CCRecord*>(out.data());
        ASSERT_EQ(ccRowExtentRuns(st, ext, rec), IPS_OK);
        EXPECT_EQ(ext->link, 0u);
        EXPECT_EQ(ext->width, rec->width);
        EXPECT_EQ(ext->height, rec->height);
        ASSERT_EQ(ext->runCount, static_cast<int32_t>(c.expect.size()));
        for (size_t k = 0; k < c.expect.size(); ++k) {
            EXPECT_EQ(ext->runs[k].start, c.expect[k].start) << k;
            EXPECT_EQ(ext->runs[k].end, c.expect[k].end) << k;
        }
    }
}

TEST_F(ConnComp, FindPrevAndNextOnPixel) {
    Page row(100, 1);
    for (int x : {5, 31, 32, 70}) row.set(x, 0);
    // The search goes left from x down to limit, both inclusive. From 69 down to 33 it sees
    // neither 32 nor 70, and with x = 30 left of limit = 40 the range is empty, which is reported
    // as no pixel. Pixels 31 and 32 sit on either side of a word boundary.
    const struct {
        int limit, x;
        IPErrorCode prev_rc;
        int prev;
    } cases[] = {{0, 40, IPS_OK, 32}, {33, 69, IPS_NO_ON_PIXELS, 0}, {6, 31, IPS_OK, 31},
                 {5, 5, IPS_OK, 5}, {40, 30, IPS_NO_ON_PIXELS, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + ", " + std::to_string(c.x));
        int32_t col = -1;
        EXPECT_EQ(ipFindPrevOnPixel(st, row.bits.data(), c.limit, c.x, &col), c.prev_rc);
        if (c.prev_rc == IPS_OK) {
            EXPECT_EQ(col, c.prev);
        }
    }
    // The mirror image, going right from x to high, both inclusive. The call takes high before x,
    // the reverse of the order in this table.
    const struct {
        int x, high;
        IPErrorCode rc;
        int col;
    } next_cases[] = {{6, 99, IPS_OK, 31}, {33, 99, IPS_OK, 70}, {33, 69, IPS_NO_ON_PIXELS, 0},
                      {0, 4, IPS_NO_ON_PIXELS, 0}, {32, 32, IPS_OK, 32}, {71, 99, IPS_NO_ON_PIXELS, 0}};
    for (const auto& c : next_cases) {
        SCOPED_TRACE(std::to_string(c.x) + ".." + std::to_string(c.high));
        int32_t col = -1;
        EXPECT_EQ(ipFindNextOnPixel(st, row.bits.data(), c.high, c.x, &col), c.rc);
        if (c.rc == IPS_OK) {
            EXPECT_EQ(col, c.col);
        }
    }
}

}  // namespace
