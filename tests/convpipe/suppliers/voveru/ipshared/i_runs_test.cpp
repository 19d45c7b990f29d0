// Run lists: the cases of the row layout, and random rows against a per-pixel model of
// both directions.
#include "iprunlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Row = std::vector<std::uint32_t>;

// Pixel 0 is the most significant bit of word 0, so pixel 35 is bit 28 of word 1. The index is not
// checked: it must be non-negative and inside the row.
bool pixel(const Row& r, int i) { return (r[i / 32] >> (31 - i % 32)) & 1u; }
void set_pixel(Row& r, int i, bool v) {
    const std::uint32_t bit = 1u << (31 - i % 32);
    r[i / 32] = v ? (r[i / 32] | bit) : (r[i / 32] & ~bit);
}

// The runs of [first, last] by looking at every pixel.
std::vector<IPRunPair> model_runs(const Row& r, int first, int last, int offset) {
    // The range includes both ends, and a last below first gives an empty list.
    std::vector<IPRunPair> out;
    for (int i = first; i <= last; ++i) {
        if (!pixel(r, i)) continue;
        // j is bounded by last, so a run that goes on past the range is cut there, and one that
        // began before first starts at first.
        int j = i;
        while (j + 1 <= last && pixel(r, j + 1)) ++j;
        out.push_back({i + offset, j + offset});
        // Pixel j + 1 is clear or past the range, so the loop's own increment can go straight to
        // it.
        i = j;
    }
    return out;
}

// Takes last before first, as ipRowToRuns does. On success the list is cut to the returned end
// pointer; on failure it comes back at full capacity, so a caller can still look at the runs
// stored before the error.
std::vector<IPRunPair> scan(const Row& r, int last, int first, int offset, IPErrorCode* rc,
                            int capacity = 256) {
    std::vector<IPRunPair> runs(static_cast<size_t>(capacity));
    IPRunPair* end = nullptr;
    *rc = ipRowToRuns(nullptr, r.data(), last, first, runs.data(), capacity, offset, &end);
    if (*rc != IPS_OK) return runs;
    runs.resize(static_cast<size_t>(end - runs.data()));
    return runs;
}

// Order counts: equal runs listed in a different sequence do not match.
bool same(const std::vector<IPRunPair>& a, const std::vector<IPRunPair>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || a[i].last != b[i].last) return false;
    return true;
}

TEST(IpRunsToRow, WordLayout) {
    Row r(1, 0);
    // Both ends of a pair are inclusive: {3, 5} is three pixels, bits 28, 27 and 26.
    const IPRunPair one[] = {{3, 5}};
    ASSERT_EQ(ipRunsToRow(nullptr, r.data(), 32, one, one + 1, 0), IPS_OK);
    EXPECT_EQ(r[0], (1u << 28) | (1u << 27) | (1u << 26));
    // With 0 as the last argument the touched word is replaced, so starting from all ones gives
    // the same word as starting from zero.
    Row ones(1, 0xFFFFFFFFu);
    ASSERT_EQ(ipRunsToRow(nullptr, ones.data(), 32, one, one + 1, 0), IPS_OK);
    EXPECT_EQ(ones[0], r[0]);
    ones[0] = 0xFFFFFFFFu;
    // With 1 the run is ORed in, and the pixels around it survive.
    ASSERT_EQ(ipRunsToRow(nullptr, ones.data(), 32, one, one + 1, 1), IPS_OK);
    EXPECT_EQ(ones[0], 0xFFFFFFFFu);

    Row three(3, 0x12345678u);
    // The first run fills word 0 and goes on through pixels 32 to 40, the top nine bits of word 1.
    // Pixel 70 is pixel 6 of word 2, bit 25.
    const IPRunPair two[] = {{0, 40}, {70, 70}};
    ASSERT_EQ(ipRunsToRow(nullptr, three.data(), 96, two, two + 2, 0), IPS_OK);
    EXPECT_EQ(three[0], 0xFFFFFFFFu);
    EXPECT_EQ(three[1], 0xFF800000u);
    EXPECT_EQ(three[2], 1u << 25);

    // Words without a run pixel stay as they were, in replace mode too.
    Row four(4, 0xA5A5A5A5u);
    // Pixels 100 and 101 are pixels 4 and 5 of word 3, bits 27 and 26.
    const IPRunPair far[] = {{100, 101}};
    ASSERT_EQ(ipRunsToRow(nullptr, four.data(), 128, far, far + 1, 0), IPS_OK);
    EXPECT_EQ(four[0], 0xA5A5A5A5u);
    EXPECT_EQ(four[2], 0xA5A5A5A5u);
    EXPECT_EQ(four[3], 0x0C000000u);
}

TEST(IpRunsToRow, RunsOutsideTheRow) {
    // Two words hold 64 pixels but the calls pass a width of 40, so pixel 40 has storage and must
    // still be refused: the limit is the width, not the memory.
    Row r(2, 0);
    struct Bad { const char* what; IPRunPair run; };
    const Bad bad[] = {{"last equals width", {0, 40}}, {"negative first", {-1, 3}},
                       {"negative last", {2, -5}}, {"first past last", {9, 4}}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(ipRunsToRow(nullptr, r.data(), 40, &b.run, &b.run + 1, 0), IPS_DECODE_ERROR);
    }
    EXPECT_EQ(ipRunsToRow(nullptr, r.data(), 40, &bad[0].run, &bad[0].run, 0), IPS_OK);  // empty
    // Pairs after the bad one (painted first) stay written.
    const IPRunPair mixed[] = {{50, 60}, {2, 3}};
    // The list is painted from its end towards its start: {2, 3} sets bits 29 and 28, then {50,
    // 60} fails against width 40.
    EXPECT_EQ(ipRunsToRow(nullptr, r.data(), 40, mixed, mixed + 2, 0), IPS_DECODE_ERROR);
    EXPECT_EQ(r[0], 0x30000000u);
}

TEST(IpRowToRuns, Cases) {
    Row r(3, 0);
    for (int i = 3; i <= 5; ++i) set_pixel(r, i, true);
    // This run crosses the word boundary at 64 and ends on the row's last pixel, so no clear pixel
    // closes it.
    for (int i = 40; i <= 95; ++i) set_pixel(r, i, true);
    struct Case { const char* what; int first, last, offset; std::vector<IPRunPair> want; };
    const Case cases[] = {
        {"whole row", 0, 95, 0, {{3, 5}, {40, 95}}},
        {"cut at 50", 0, 50, 0, {{3, 5}, {40, 50}}},
        {"from 4", 4, 95, 0, {{4, 5}, {40, 95}}},
        {"offset 100", 0, 95, 100, {{103, 105}, {140, 195}}},
        {"inside a run", 41, 41, 0, {{41, 41}}},
        {"nothing set", 6, 39, 0, {}},
        {"last below first", 10, 9, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IPErrorCode rc;
        // The table holds first before last, while scan takes last first.
        const auto got = scan(r, c.last, c.first, c.offset, &rc);
        ASSERT_EQ(rc, IPS_OK);
        EXPECT_TRUE(same(got, c.want));
    }
    IPErrorCode rc;
    // Room for one run where the row has two: the call reports overflow, and the first run is
    // still in the buffer.
    const auto partial = scan(r, 95, 0, 0, &rc, 1);
    EXPECT_EQ(rc, IPS_BUFFER_OVERFLOW);
    EXPECT_EQ(partial[0].first, 3);
    EXPECT_EQ(partial[0].last, 5);
}

TEST(IpRowToRuns, BadArguments) {
    // The row is blank, so the refusals below come from the arguments alone and not from a run
    // that was found.
    Row r(1, 0);
    IPRunPair runs[2];
    IPRunPair* end = nullptr;
    EXPECT_EQ(ipRowToRuns(nullptr, nullptr, 31, 0, runs, 2, 0, &end), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRowToRuns(nullptr, r.data(), 31, 0, nullptr, 2, 0, &end), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRowToRuns(nullptr, r.data(), 31, 0, runs, 0, 0, &end), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRowToRuns(nullptr, r.data(), 31, -1, runs, 2, 0, &end), IPS_BAD_PARAMETER);
    // The range's last pixel plus the offset, 31 + INT32_MAX, does not fit in 32 bits.
    EXPECT_EQ(ipRowToRuns(nullptr, r.data(), 31, 0, runs, 2, INT32_MAX, &end), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRowToRuns(nullptr, r.data(), 31, 0, runs, 2, 0, nullptr), IPS_BAD_PARAMETER);
}

// Random rows of every width from 1 to 130 with runs of every length, against the model.
TEST(RunLists, RandomRowsMatchThePixelModel) {
    // The fixed seed repeats the same rows on each run, so the width and trial in a failure
    // message are enough to find the case again.
    std::mt19937 rng(20240611);
    for (int width = 1; width <= 130; ++width) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE("width " + std::to_string(width) + " trial " + std::to_string(trial));
            const size_t words = static_cast<size_t>((width + 31) / 32);
            Row r(words, 0);
            // Runs of mixed lengths: flip the colour with a varying probability.
            const int p = 1 + static_cast<int>(rng() % 40);
            bool on = rng() & 1;
            for (int i = 0; i < width; ++i) {
                // p is 1 to 40 percent, which gives runs averaging from about 100 pixels down to
                // 2.5.
                if (static_cast<int>(rng() % 100) < p) on = !on;
                set_pixel(r, i, on);
            }
            const int first = static_cast<int>(rng() % static_cast<unsigned>(width));
            // The modulus is at least 1 and last stays below width: with width 130 and first 120,
            // last falls in 120 to 129.
            const int last = first + static_cast<int>(rng() % static_cast<unsigned>(width - first));
            // From -25 to 24, so shifted coordinates can be negative.
            const int offset = static_cast<int>(rng() % 50) - 25;
            IPErrorCode rc;
            const auto got = scan(r, last, first, offset, &rc);
            ASSERT_EQ(rc, IPS_OK);
            const auto want = model_runs(r, first, last, offset);
            ASSERT_TRUE(same(got, want));

            // Back to a row: replace mode gives exactly the pixels of the scanned range in
            // touched words and keeps untouched words; OR mode adds them to the old row.
            const auto whole = model_runs(r, 0, width - 1, 0);
            // Painting takes the model's runs of the whole row with no offset, not the clipped and
            // shifted list in got. A blank row gives an empty list, and then no word may change.
            Row painted(words, 0xDEADBEEFu);
            ASSERT_EQ(ipRunsToRow(nullptr, painted.data(), width, whole.data(),
                                  whole.data() + whole.size(), 0),
                      IPS_OK);
            for (size_t w = 0; w < words; ++w) {
                // A run touches the words from first / 32 to last / 32, so {30, 70} touches words
                // 0, 1 and 2.
                bool touched = false;
                for (const auto& run : whole)
                    touched |= run.first / 32 <= static_cast<int>(w) && static_cast<int>(w) <= run.last / 32;
                // Leaves pixels past the width out of the comparison: at width 40 the last word's
                // mask is 0xFF000000. A width that is a multiple of 32 needs its own case, because
                // the shift would then be 0 and the mask would compare nothing.
                const std::uint32_t pad_mask =
                    (w + 1 == words && width % 32) ? ~(0xFFFFFFFFu >> (width % 32)) : 0xFFFFFFFFu;
                if (touched)
                    ASSERT_EQ(painted[w] & pad_mask, r[w] & pad_mask) << "word " << w;
                else
                    ASSERT_EQ(painted[w], 0xDEADBEEFu) << "word " << w;
            }
            // The old row has pixels 8 to 11 and 24 to 27 set in each word.
            Row ored(words, 0x00F000F0u);
            ASSERT_EQ(ipRunsToRow(nullptr, ored.data(), width, whole.data(),
                                  whole.data() + whole.size(), 1),
                      IPS_OK);
            for (size_t w = 0; w < words; ++w) {
                const std::uint32_t pad_mask =
                    (w + 1 == words && width % 32) ? ~(0xFFFFFFFFu >> (width % 32)) : 0xFFFFFFFFu;
                // Touched and untouched words need no separate cases here: r is 0 in a word
                // without runs, so the expected value is the old word.
                ASSERT_EQ(ored[w] & pad_mask, (r[w] | 0x00F000F0u) & pad_mask) << "word " << w;
            }
        }
    }
}

}  // namespace
