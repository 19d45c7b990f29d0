// The enclosed text-region mask: a walk over the large components cuts each into row
// bands of steady width and keeps those whose runs and gaps show line structure; the page
// content inside the kept bands is then boxed and grouped into lines, and a band is
// painted only when that content looks like stacked text lines.
#include "pixr_regionmask.h"

#include "morph7.h"
#include "pixr_holder.h"
#include "pixr_logic.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::page_dpi;
using convpipe::ip::RasterHolder;
using convpipe::ip::state_calloc;
using convpipe::ip::state_free;

// Module name reported with failures from MASK_FAIL and pixrComponentMask. The macro expects a
// variable st in scope.
constexpr const char* module = "imginfo";
#define MASK_FAIL(code) IPW_FAIL_IN(st, module, (code))
// Frame of the rasters used here. The runs of the component walk count columns and rows from the
// frame corner, so this is subtracted when a candidate is stored.
constexpr int32_t frame = 32;
// While a component is scanned its own record takes one slot, which leaves up to nine earlier
// components to compare with.
constexpr int ring_size = 10;

// One row of a component: its runs from right (first in the run list) to left.
struct RowRec {
    // The ends point into the run list and own nothing. Stripping a bar moves an end inwards and
    // lowers the counts, while the runs themselves stay untouched.
    const CCRun* left;
    const CCRun* right;
    int16_t runs;
    int16_t ink;
};

// Calls f(run) for the runs of a row, right to left.
template <class F>
void each_run(const RowRec& r, F&& f) {
    // The walk stops at the left end and not at a null link, because the list goes on into other
    // rows. Both ends must be set.
    for (const CCRun* p = r.right;; p = p->next) {
        f(p);
        if (p == r.left) break;
    }
}

// Ends are inclusive: columns 10 to 19 give 10. Gaps inside the row count too.
int32_t extent(const RowRec& r) { return r.right->end - r.left->start + 1; }

// Symmetric in a and b. Two zeros pass, but zero against a positive value fails.
bool within_factor(int64_t a, int64_t b, int64_t f) { return a <= f * b && b <= f * a; }

// ---- Bar stripping ----

// The rightmost cluster of a row: runs joined leftwards while their gaps stay below g.
struct Cluster {
    // right_cluster sets this to a run inside the cluster, left_cluster to the neighbour outside
    // it; drop_bar treats the two cases accordingly.
    const CCRun* last = nullptr;  // leftmost run of the cluster
    int32_t start = 0, end = 0, runs = 0, ink = 0;
    bool set_off = false;
};

Cluster right_cluster(const RowRec& r, int32_t g) {
    Cluster c;
    c.end = r.right->end;
    const CCRun* p = r.right;
    c.last = p, c.start = p->start, c.runs = 1, c.ink = p->end - p->start + 1;
    while (p != r.left) {
        const CCRun* q = p->next;
        // The list runs leftwards, so q is the left neighbour and this is the number of empty
        // columns between them. If no gap reaches g, the whole row is one cluster and set_off
        // stays false: there is no bar apart from the content.
        if (p->start - q->end - 1 >= g) {
            c.set_off = true;
            break;
        }
        p = q;
        c.last = p, c.start = p->start, ++c.runs, c.ink += p->end - p->start + 1;
    }
    return c;
}

// The leftmost cluster: the runs ending within s of the row's start, set off by g. Its
// `last` is the first run right of it (the new leftmost run once stripped).
Cluster left_cluster(const RowRec& r, int32_t g, int32_t s) {
    Cluster c;
    c.start = r.left->start;
    // Runs are linked only from right to left, so they are collected first and then read
    // backwards.
    std::vector<const CCRun*> runs;
    each_run(r, [&](const CCRun* p) { runs.push_back(p); });
    std::size_t i = runs.size();  // walk left to right
    while (i > 0 && runs[i - 1]->end - c.start <= s) {
        --i;
        c.end = runs[i]->end, ++c.runs, c.ink += runs[i]->end - runs[i]->start + 1;
    }
    // There must be a run beyond the cluster, at least g empty columns away; otherwise nothing
    // would remain of the row, or the cluster belongs to its content.
    if (c.runs > 0 && i > 0 && runs[i - 1]->start - c.end - 1 >= g) c.set_off = true, c.last = runs[i - 1];
    return c;
}

bool overlaps(const Cluster& a, const Cluster& b) { return a.end >= b.start && b.end >= a.start; }

// Takes a bar's runs and ink off a row; `last` of the cluster gives the row's new end.
void drop_bar(RowRec& row, const Cluster& c, bool right) {
    row.runs = static_cast<int16_t>(row.runs - c.runs);
    row.ink = static_cast<int16_t>(row.ink - c.ink);
    // On the right, last is the leftmost run of the bar, so the run after it is the new right end.
    if (right) row.right = c.last->next;
    else row.left = c.last;
}

// Strips the bars along the right (or left) row ends that run for more than dpi / 4 rows.
void strip_bars(std::vector<RowRec>& rows, int32_t dpi, int32_t g, int32_t s, bool right) {
    // Looks for streaks of consecutive rows whose end clusters line up, and strips a streak only
    // when it is long enough. cl keeps the cluster of each row, for the overlap test and for the
    // removal.
    const int32_t h = static_cast<int32_t>(rows.size());
    std::vector<Cluster> cl(rows.size());
    int32_t i = 0;
    while (i < h) {
        int32_t j = i;
        while (j < h) {
            // With a single run a row cannot hold both a bar and content.
            if (rows[j].runs < 2) break;
            const Cluster c = right ? right_cluster(rows[j], g) : left_cluster(rows[j], g, s);
            // The streak ends where the cluster is not set off, is wider than s, or does not
            // overlap the one in the row above.
            if (!c.set_off || c.end - c.start > s || (j > i && !overlaps(c, cl[j - 1]))) break;
            cl[j++] = c;
        }
        // At 300 dpi a streak needs more than 75 rows; shorter ones are left in place.
        if (j - i > dpi / 4) {
            int32_t c_min = cl[i].start;
            for (int32_t r = i; r < j; ++r) c_min = std::min(c_min, cl[r].start), drop_bar(rows[r], cl[r], right);
            // Below the run a right bar may thin out into the rows' own runs.
            for (; right && j < h && rows[j].runs >= 2; ++j) {
                Cluster c;
                const CCRun* p = rows[j].right;
                c.start = p->start, c.end = p->end;
                // The gap rule is dropped here: runs are taken as long as they reach the leftmost
                // column of the bar above.
                for (; p != rows[j].left && p->end >= c_min; p = p->next)
                    c.last = p, c.start = p->start, ++c.runs, c.ink += p->end - p->start + 1;
                // The extension stops when no run reaches the bar's columns, when the row would be
                // used up, or when the taken runs spill more than 3 columns to the left or exceed
                // s.
                if (!c.last || c.last == rows[j].left || c.start < c_min - 3 || c.end - c.start > s) break;
                drop_bar(rows[j], c, true);
            }
        }
        // The row that ended a streak may begin the next one; the minimum step of 1 gets past a
        // row without a bar.
        i = std::max(j, i + 1);
    }
}

// ---- Band test ----

struct Band {
    int32_t first = 0, k = 0;  // rows of the component
    // t and u are the outermost ink columns over the band's rows, both inclusive, and v is the
    // largest single row extent. Since rows may be staggered, u - t + 1 can exceed v.
    int32_t t = 0, u = 0, v = 0;
    int64_t ink = 0, runs = 0, extents = 0;
};

// Rounds to nearest for non-negative input, 7 / 2 giving 4. A zero divisor yields 0, so means over
// empty groups need no special case.
int32_t round_div(int64_t a, int64_t b) { return b ? static_cast<int32_t>((a + b / 2) / b) : 0; }

// The stripe test over the ink lengths of the rows between the first and last of at least
// mean extent.
bool stripes_pass(const std::vector<RowRec>& rows, const Band& b, int32_t dpi, int32_t f) {
    // Stacked text lines make the ink per row swing between rich and poor rows. The test splits
    // the rows at their mean ink and asks whether both groups lie well apart from it.
    const int32_t k = b.k, width = b.u - b.t + 1;
    const int32_t mean_ext = round_div(b.extents, k);
    int32_t lo = -1, hi = -1;
    for (int32_t r = 0; r < k; ++r)
        if (extent(rows[b.first + r]) >= mean_ext) hi = r, lo = lo < 0 ? r : lo;
    const int32_t n = lo < 0 ? 0 : hi - lo + 1;
    if (n <= 1 || (width < k && n <= f)) return false;
    int64_t sum = 0;
    int32_t smin = INT32_MAX, tmax = 0;
    for (int32_t r = lo; r <= hi; ++r) {
        const int32_t ink = rows[b.first + r].ink;
        sum += ink, smin = std::min(smin, ink), tmax = std::max(tmax, ink);
    }
    // Ten rows alternating between 100 and 20 give q = 60, group means 100 and 20, and a mean
    // deviation d of 40. r_dev is 40, halved to 20 because both sides are balanced, so at 300 dpi
    // the band passes.
    const int32_t q = round_div(sum, n);
    int64_t dev = 0, sum_lo = 0, sum_hi = 0, n_lo = 0;
    for (int32_t r = lo; r <= hi; ++r) {
        const int32_t ink = rows[b.first + r].ink;
        dev += std::abs(ink - q);
        if (ink < q) sum_lo += ink, ++n_lo;
        else sum_hi += ink;
    }
    const int32_t d = round_div(dev, n), q_lo = round_div(sum_lo, n_lo), q_hi = round_div(sum_hi, n - n_lo);
    int32_t r_dev = std::min(q_hi - q, q - q_lo);
    // A side is weak when its group mean covers less than a third of the way from the mean to the
    // extreme, as when a few odd rows alone make the spread.
    const bool weak_hi = q_hi - q < (tmax - q) / 3, weak_lo = q - q_lo < (q - smin) / 3;
    const bool not_tall = 4 * int64_t{width} >= k || width >= dpi, not_wide = 8 * int64_t{k} >= width || k >= dpi;
    if (not_tall && not_wide) {
        if (within_factor(q_hi - q, q - q_lo, 2)) r_dev /= 2;
        return !(tmax - smin < f || weak_hi || weak_lo || d < r_dev);
    }
    // Very tall or very wide bands are judged more mildly: both sides must be weak to fail, and
    // the deviation need only reach a third of r_dev.
    return !(tmax - smin < f || (weak_hi && weak_lo) || d < r_dev / 3);
}

// Runs a chain of tests on one band: run length against gaps, column coverage, row shape, gap
// statistics, and last the stripe test. The first failure ends it. top_row counts from the frame
// corner, like the component records.
bool band_passes(const RegionScan& scan, const std::vector<RowRec>& rows, const Band& b, int32_t top_row) {
    const int32_t dpi = scan.dpi, f = dpi / 14, k = b.k, t = b.t, u = b.u, width = u - t + 1, v = b.v;
    // First and last band row with ink in each column, -1 where there is none. Columns are
    // relative to t, and t and u enclose the stripped rows, so the index stays in range.
    std::vector<int32_t> first(static_cast<std::size_t>(width), -1), last(static_cast<std::size_t>(width), -1);
    int32_t longest = 0, widest_gap = 0;
    for (int32_t r = 0; r < k; ++r) {
        const CCRun* prev = nullptr;
        each_run(rows[b.first + r], [&](const CCRun* p) {
            longest = std::max(longest, p->end - p->start + 1);
            if (prev) widest_gap = std::max(widest_gap, prev->start - p->end - 1);
            prev = p;
            for (int32_t c = p->start; c <= p->end; ++c) {
                int32_t& fc = first[static_cast<std::size_t>(c - t)];
                if (fc < 0) fc = r;
                last[static_cast<std::size_t>(c - t)] = r;
            }
        });
    }
    // The band needs one run at least as long as its widest gap and at least half as long as its
    // widest row.
    if (longest < widest_gap || 2 * longest < v) return false;
    // Tall columns and the stretches between them.
    int32_t p = 0, q = 0, stretch = 0;
    // p counts stretches of short columns that have tall columns on both sides; q is the longest
    // stretch of tall columns. For tall, tall, short, short, tall, tall, p is 1 and q is 2.
    bool in_short = false, seen_tall = false;
    int32_t pending_short = 0;
    for (int32_t c = 0; c < width; ++c) {
        // A column is tall when its first and last ink lie more than half the band apart; blank
        // rows in between do not matter.
        const bool tall = first[c] >= 0 && last[c] - first[c] + 1 > k / 2;
        if (tall) {
            // A short stretch is counted only once a tall column follows it, so the margins at
            // either side are left out.
            if (in_short && seen_tall) p += pending_short;
            in_short = false, pending_short = 0, seen_tall = true;
            q = std::max(q, ++stretch);
        } else {
            stretch = 0;
            if (!in_short) in_short = true, pending_short = 1;
        }
    }
    // At most one enclosed short stretch is tolerated, and the tall stretch must cover about a
    // third of the width.
    if (!((k >= 4 * f || width >= 6 * int64_t{k} || 3 * longest >= 2 * v) && p <= 1 && 3 * q >= u - t)) return false;
    int32_t am = -1, ao = -1;
    for (int32_t r = 0; r < k; ++r) {
        const RowRec& row = rows[b.first + r];
        // am and ao become the first and last rows made of one run longer than half the band
        // width; both stay -1 if there is none.
        if (row.runs == 1 && 2 * (row.right->end - row.right->start + 1) > u - t) ao = r, am = am < 0 ? r : am;
    }
    const bool tall = k > 2 * (u - t) + 2;
    // A band much taller than wide must either be at least dpi wide or have such solid rows spread
    // over half its height.
    if (tall && !(width >= dpi || ao - am >= k / 2)) return false;
    if (!(ao >= am || k <= dpi || width <= dpi || 5 * longest >= 3 * v || width >= 2 * k || k >= 2 * (u - t) + 2))
        return false;
    // Gap histogram of the gaps enclosed above and below.
    std::vector<int64_t> bins(static_cast<std::size_t>(width) + 2, 0);
    int32_t most_runs = 0;
    for (int32_t r = 0; r < k; ++r) {
        const RowRec& row = rows[b.first + r];
        // Only rows with ink over more than half their extent count here, so sparse rows with many
        // specks do not raise the figure.
        if (2 * row.ink > extent(row)) most_runs = std::max<int32_t>(most_runs, row.runs);
        const CCRun* prev = nullptr;
        each_run(row, [&](const CCRun* run) {
            if (prev) {
                const int32_t n = prev->start - run->end - 1;
                // The gap's middle column decides whether it is enclosed: that column must have
                // ink both above and below this row.
                const int32_t mid = std::max(0, (run->end + 1 + prev->start - 1) / 2 - t);
                if (first[mid] >= 0 && first[mid] < r && last[mid] > r) {
                    // Each gap also counts for the lengths next to it, which smooths the
                    // histogram: a gap of 5 raises bins 4, 5 and 6. The test keeps adjoining runs,
                    // with n = 0, from indexing -1.
                    if (n > 0) ++bins[n - 1];
                    ++bins[n], ++bins[n + 1];
                }
            }
            prev = run;
        });
    }
    if (!(most_runs > (tall ? 1 : 5))) return false;
    int32_t m_last = 0, n_full = 0;
    for (int32_t n = 0; n < static_cast<int32_t>(bins.size()); ++n) {
        // m_last ends as the longest length counted and n_full as the most frequent one; on a tie
        // the shorter length stays.
        if (bins[n]) m_last = n;
        if (bins[n] > bins[n_full]) n_full = n;
    }
    int64_t cut;
    // cut parts small gaps from large ones, starting from the most frequent length. At 300 dpi f
    // is 21, so n_full = 6 gives 48, raised by 6 to 54 below because 6 is under f / 2.
    if (n_full < f) {
        cut = 8 * int64_t{n_full};
    } else {
        bool valley = false;
        // In bands narrower than twice their height, a clear dip below the most frequent length
        // suggests two groups of gaps, and the cut then falls just above twice n_full instead of
        // at six times.
        if (width < 2 * k)
            for (int32_t j = 2; j <= n_full - 2 && !valley; ++j)
                valley = bins[j] < bins[j - 2] && bins[j] < bins[j - 1] && bins[j] < bins[j + 1] && bins[j] < bins[j + 2] &&
                         bins[j - 1] < bins[j - 2] && bins[j + 1] < bins[j + 2];
        cut = valley ? 2 * int64_t{n_full} + 1 : 6 * int64_t{n_full};
    }
    if (n_full < f / 2) cut += n_full;
    // Capping at the longest length makes that length count as large.
    cut = std::min<int64_t>(cut, m_last);
    int64_t small = 0, large = 0;
    // Each length is weighted by itself, so the sums compare gap columns and not the number of
    // gaps.
    for (int32_t n = 1; n <= m_last; ++n) (n < cut ? small : large) += n * bins[n];
    // Components nested in a large band count their row extents as gaps: take them out.
    if (dpi < width && cut < width && dpi < k && (4 * dpi < width || 4 * dpi < k)) {
        const int32_t bottom = top_row + k - 1;
        for (int s = 0; s < ring_size; ++s) {
            const RecentComponent* rc = scan.ring[s];
            // The slot at ringPosition holds the component being scanned, which must not be
            // subtracted from itself.
            if (s == scan.ringPosition || !rc) continue;
            if (!(rc->x > t && rc->x + rc->width - 1 < u && rc->y > top_row && rc->y + rc->height - 1 < bottom)) continue;
            bool contains = true;
            // The nested component counts only if the rows of the band, leaving out the last,
            // reach past it on both sides.
            for (int32_t r = 0; r + 1 < k && contains; ++r) {
                const RowRec& row = rows[b.first + r];
                contains = row.left->start < rc->x && row.right->end > rc->x + rc->width - 1;
            }
            if (contains) large -= rc->rowExtentSum;
        }
    }
    // Small gaps must outweigh large ones by two to one, unless the band is at least about 16
    // times as wide as high.
    if (!(u - t >= 16 * int64_t{k - 1} || small / 2 >= large)) return false;
    return stripes_pass(rows, b, dpi, f);
}

// Stores a passing band at the head of the scan's list, which then owns it. Nothing is linked
// until both allocations have succeeded.
int add_candidate(IPWState* st, RegionScan* scan, const std::vector<RowRec>& rows, const Band& b, int32_t top_row) {
    auto* c = static_cast<RegionCandidate*>(state_calloc(st, AllocSet::general, 1, sizeof(RegionCandidate)));
    if (!c) return IPS_NO_MEMORY;
    // One block serves both arrays: the right columns start b.k entries in, so only leftColumns is
    // ever freed.
    c->leftColumns = static_cast<int32_t*>(state_calloc(st, AllocSet::general, 2 * static_cast<std::size_t>(b.k), 4));
    if (!c->leftColumns) {
        state_free(st, AllocSet::general, c);
        return IPS_NO_MEMORY;
    }
    c->rightColumns = c->leftColumns + b.k;
    // From here on positions count from the image corner, as paint_rows and the box tests need
    // them.
    c->x = b.t - frame;
    c->firstRow = top_row - frame;
    c->width = b.u - b.t + 1;
    c->rows = b.k;
    for (int32_t r = 0; r < b.k; ++r) {
        // The ends are those left after stripping, so removed bars lie outside the painted shape.
        c->leftColumns[r] = rows[b.first + r].left->start - frame;
        c->rightColumns[r] = rows[b.first + r].right->end - frame;
    }
    c->inkSum = b.ink;
    c->rowExtentSum = b.extents;
    c->runCount = b.runs;
    c->members = 1;
    c->next = scan->head;
    if (scan->head) scan->head->prev = c;
    scan->head = c;
    return IPS_OK;
}

// Whether the ink jumps between the three rows above row i and the three from it.
bool ink_jumps(const std::vector<RowRec>& rows, int32_t i) {
    const int32_t h = static_cast<int32_t>(rows.size());
    // Three full rows are needed on both sides, so rows near the component's top and bottom never
    // count as jumps.
    if (!(3 < i && i < h - 3)) return false;
    int64_t ink_a = 0, runs_a = 0, ink_b = 0, runs_b = 0;
    for (int32_t r = i - 3; r < i; ++r) ink_a += rows[r].ink, runs_a += rows[r].runs;
    for (int32_t r = i; r < i + 3; ++r) ink_b += rows[r].ink, runs_b += rows[r].runs;
    const int64_t above = ink_a / 3, below = ink_b / 3;
    const int64_t mean_a = round_div(ink_a, runs_a), mean_b = round_div(ink_b, runs_b);
    // Ink per row and mean run length must both leap. Rows of 30 ink in runs of 3 above rows with
    // one run of 600 qualify: 600 exceeds 16 * 30, and also 64 * 3.
    return (below > 16 * above && mean_a > 0 && mean_b > 64 * mean_a) ||
           (above > 16 * below && mean_b > 0 && mean_a > 64 * mean_b);
}

// Sorts the runs of one component into rows, strips bars, then cuts the rows into bands and files
// those that pass. Narrow, very tall components are left out at once.
int scan_rows(IPWState* st, RegionScan* scan, int32_t x, int32_t y, int32_t w, int32_t h, int64_t area,
              const CCRun* runs) {
    const int32_t dpi = scan->dpi;
    if (w < dpi && h > 4 * int64_t{w}) return IPS_OK;
    // At 300 dpi a bar must stand 240 columns clear and span at most 37, and a band needs 21 rows.
    const int32_t g = 4 * dpi / 5, s = dpi / 8, f = dpi / 14;
    std::vector<RowRec> rows(static_cast<std::size_t>(h), RowRec{nullptr, nullptr, 0, 0});
    for (const CCRun* p = runs; p; p = p->next) {
        if (p->start >= CC_RUN_END) break;
        const int32_t r = p->row - y;
        if (r < 0 || r >= h) continue;
        RowRec& row = rows[r];
        // Runs of a row arrive right to left, so the first one seen fixes the right end and each
        // later one moves the left end.
        if (!row.right) row.right = p;
        row.left = p;
        ++row.runs;
        row.ink = static_cast<int16_t>(row.ink + p->end - p->start + 1);
    }
    // A row without runs would leave null ends, which the row helpers dereference.
    for (const RowRec& r : rows)
        if (!r.right) return IPS_OK;  // not a run list of one component: nothing to analyse
    auto* recent = static_cast<RecentComponent*>(state_calloc(st, AllocSet::general, 1, sizeof(RecentComponent)));
    if (!recent) return IPS_NO_MEMORY;
    *recent = RecentComponent{x, y, w, h, area, 0};
    // The extents are summed before stripping, so the record describes the component as found.
    for (const RowRec& r : rows) recent->rowExtentSum += extent(r);
    // The ring owns the record from here, so pixrFreeRegionScan releases it even if a later
    // allocation throws.
    scan->ring[scan->ringPosition] = recent;
    if (w < 8 * int64_t{h} || h > dpi) {
        // The left pass sees rows already shortened on the right. Low, wide components skip both
        // passes.
        strip_bars(rows, dpi, g, s, true);
        strip_bars(rows, dpi, g, s, false);
    }
    int rc = IPS_OK;
    Band b;
    // Bands with fewer than f rows are dropped untested, and an earlier failure is kept.
    auto close = [&] {
        if (rc || b.k < std::max(f, 1)) return;
        if (band_passes(*scan, rows, b, y + b.first)) rc = add_candidate(st, scan, rows, b, y + b.first);
    };
    auto open = [&](int32_t i) {
        const RowRec& r = rows[i];
        b = Band{i, 1, r.left->start, r.right->end, extent(r), r.ink, r.runs, extent(r)};
    };
    open(0);
    for (int32_t i = 1; i < h && !rc; ++i) {
        const RowRec& r = rows[i];
        // A row continues the band when its extent is within a factor of 3 of the row above. The
        // ink test is consulted only once the band is wider than two inches at the given dpi.
        const bool steady = within_factor(extent(r) - 1, extent(rows[i - 1]) - 1, 3) &&
                            (b.v <= 2 * dpi || !ink_jumps(rows, i));
        if (!steady) {
            close();
            // The row that breaks the band starts the next one, so no row is lost between bands.
            open(i);
            continue;
        }
        ++b.k;
        b.t = std::min<int32_t>(b.t, r.left->start), b.u = std::max<int32_t>(b.u, r.right->end);
        b.v = std::max(b.v, extent(r));
        b.ink += r.ink, b.runs += r.runs, b.extents += extent(r);
    }
    // No unsteady row follows the last band, so it has to be closed here.
    if (!rc) close();
    // Moves on and frees the oldest record, so that the next component finds an empty slot.
    scan->ringPosition = (scan->ringPosition + 1) % ring_size;
    state_free(st, AllocSet::general, scan->ring[scan->ringPosition]);
    scan->ring[scan->ringPosition] = nullptr;
    return rc;
}

// ---- Candidates ----

void free_boxes(IPWState* st, TextBox* b) {
    while (b) {
        TextBox* n = b->next;
        state_free(st, AllocSet::general, b);
        b = n;
    }
}

// Frees the boxes and columns along with the record. It does not mend the list, so a candidate
// still in use by one must go through unlink first.
void free_candidate(IPWState* st, RegionCandidate* c) {
    free_boxes(st, c->memberList);
    state_free(st, AllocSet::general, c->leftColumns);
    state_free(st, AllocSet::general, c);
}

// A missing predecessor marks the first candidate, in which case the head moves instead.
void unlink(RegionScan* scan, RegionCandidate* c) {
    if (c->prev) c->prev->next = c->next;
    else scan->head = c->next;
    if (c->next) c->next->prev = c->prev;
    c->next = c->prev = nullptr;
}

// The shape test of a candidate: solid enough, with line-like runs, and for narrow or low
// ones straight edges.
bool shape_passes(const RegionCandidate& c, int32_t dpi) {
    const int64_t m = std::max(dpi / 14, 3), t = c.width, v = c.rows;
    // Ink must fill at least half of the row extents yet leave a gap area of more than 4 * m, and
    // there must be more runs than rows. At 300 dpi the candidate is at least 42 wide and 21 high,
    // with one side of 168 or more.
    if (!(2 * c.inkSum >= c.rowExtentSum && c.inkSum < c.rowExtentSum - 4 * m && t >= std::max(dpi / 7, 1) && v >= m &&
          (t >= 8 * m || v >= 8 * m) && c.runCount > v && (t >= dpi || v <= 6 * t)))
        return false;
    auto edges_straight = [&] {
        // The mean row ends may stray from the bounding box by at most m, so slanted or ragged
        // outlines fail.
        int64_t l = 0, r = 0;
        for (int32_t i = 0; i < c.rows; ++i) l += c.leftColumns[i], r += c.rightColumns[i];
        return std::abs(l / v - c.x) <= m && std::abs(r / v - (c.x + t)) <= m;
    };
    if (t < v) {
        int32_t lo = -1, hi = -1;
        for (int32_t i = 0; i < c.rows; ++i)
            if (2 * (c.rightColumns[i] - c.leftColumns[i] + 1) >= t) hi = i, lo = lo < 0 ? i : lo;
        if (lo < 0 || 2 * (hi - lo) < v) return false;
        int32_t narrow = INT32_MAX, wide = 0;
        for (int32_t i = lo; i <= hi; ++i) {
            const int32_t wr = c.rightColumns[i] - c.leftColumns[i] + 1;
            narrow = std::min(narrow, wr), wide = std::max(wide, wr);
        }
        if (2 * narrow < wide) return false;
        if (2 * t < v && t < dpi && !edges_straight()) return false;
    } else if (v < dpi / 2 && 3 * v >= t && !edges_straight()) {
        return false;
    }
    return true;
}

// Exclusive end, which is why column overlap uses a strict comparison while rows, with an
// inclusive bottom, do not.
int64_t right_of(const TextBox* b) { return int64_t{b->x} + b->width; }
bool rows_overlap(const TextBox* a, const TextBox* b) { return a->top <= b->bottom && b->top <= a->bottom; }
bool cols_overlap(const TextBox* a, const TextBox* b) { return a->x < right_of(b) && b->x < right_of(a); }
bool box_inside(const TextBox* in, const TextBox* out) {
    return in->x >= out->x && right_of(in) <= right_of(out) && in->top >= out->top && in->bottom <= out->bottom;
}
bool inside_candidate(const TextBox* b, const RegionCandidate* c) {
    return b->x >= c->x && right_of(b) <= int64_t{c->x} + c->width && b->top >= c->firstRow &&
           b->bottom < int64_t{c->firstRow} + c->rows;
}
bool candidate_inside_box(const RegionCandidate* c, const TextBox* b) {
    return c->x >= b->x && int64_t{c->x} + c->width <= right_of(b) && c->firstRow >= b->top &&
           int64_t{c->firstRow} + c->rows - 1 <= b->bottom;
}

// Only unlinks; the caller must then free the box or push it onto another list.
void take(TextBox** list, TextBox* b) {
    if (b->prev) b->prev->next = b->next;
    else *list = b->next;
    if (b->next) b->next->prev = b->prev;
    b->next = b->prev = nullptr;
}

void push(TextBox** list, TextBox* b) {
    b->prev = nullptr;
    b->next = *list;
    if (*list) (*list)->prev = b;
    *list = b;
}

// Whether two boxes belong to one text line: they share rows, and the centre of at least one falls
// within the other. A box o inside m skips the height and gap tests.
bool joins(const TextBox* m, const TextBox* o, int32_t dpi) {
    if (!rows_overlap(m, o)) return false;
    if (!box_inside(o, m)) {
        // Heights are compared only when one box is at least dpi high, so a small mark beside a
        // normal letter can still join.
        if ((m->height >= dpi || o->height >= dpi) && !within_factor(m->height, o->height, 3)) return false;
        const int64_t gap = std::max<int64_t>({0, o->x - right_of(m), m->x - right_of(o)});
        // The room allowed grows with the letters: heights 20 and 30 permit a gap of 60 columns.
        if (gap > 2 * int64_t{std::max(m->height, o->height)}) return false;
    }
    return (o->centreRow >= m->top && o->centreRow <= m->bottom) || (m->centreRow >= o->top && m->centreRow <= o->bottom);
}

// Lets each box absorb others until none joins. The search restarts at the head after each merge,
// because the grown box may now reach boxes that were refused before. Only the absorbed box is
// freed, so the outer walk stays valid.
void merge_lines(IPWState* st, RegionCandidate* c, int32_t dpi) {
    for (TextBox* m = c->memberList; m; m = m->next)
        for (;;) {
            TextBox* o = c->memberList;
            while (o && (o == m || !joins(m, o, dpi))) o = o->next;
            if (!o) break;
            m->pixels += o->pixels, m->runs += o->runs;
            // A box lying wholly inside adds its pixels and runs but not its members or centre, so
            // it does not disturb the line statistics.
            if (!box_inside(o, m)) {
                m->top = std::min(m->top, o->top), m->bottom = std::max(m->bottom, o->bottom);
                m->centreSum += o->centreSum, m->heightSum += o->heightSum, m->members += o->members;
                m->height = m->bottom - m->top + 1, m->y = m->top;
                m->centreRow = (m->top + m->bottom) / 2;
                // The right end must be taken before x moves, since right_of is computed from x
                // and width.
                const int64_t r = std::max(right_of(m), right_of(o));
                m->x = std::min(m->x, o->x), m->width = static_cast<int32_t>(r - m->x);
            }
            take(&c->memberList, o);
            state_free(st, AllocSet::general, o);
            --c->members;
        }
}

bool line_like(const RegionCandidate& c, const TextBox* b, int32_t m, int32_t page_w) {
    const int64_t w = b->width, h = b->height;
    // A merged box at least twice as wide as high that covers three fifths of the candidate's row
    // extents is accepted without further tests.
    if (b->members > 1 && w >= 2 * h && 5 * w * h >= 3 * c.rowExtentSum) return true;
    // Otherwise it must lie within the candidate's rows, have more than two members and be over
    // three times as wide as high. The row condition also keeps the column lookups below in range.
    if (!(h >= 2 * m && b->top >= c.firstRow && b->bottom < int64_t{c.firstRow} + c.rows &&
          (w * h < 10 * int64_t{b->pixels} || 8 * h < w) && b->members > 2 && 3 * h < w))
        return false;
    for (const TextBox* o = c.memberList; o; o = o->next)
        if (o != b && cols_overlap(o, b) && o->top <= b->centreRow && o->bottom >= b->centreRow) return false;
    if (w < 8 * h && b->members > 1) {
        // heightSum holds squared centres by now, so this is their variance. Centres 100, 102 and
        // 104 have mean 102 and, in integer division, 31220 / 3 - 10404 = 2, so with h = 20 the
        // value 18 stays far below 400.
        const int64_t n = b->members, mean = b->centreSum / n, var = b->heightSum / n - mean * mean;
        if (9 * var > h * h || 3 * std::abs(mean - b->centreRow) > h) return false;
    }
    const bool at_edge = c.x <= 0 || int64_t{c.x} + c.width >= page_w;
    // The box may stick out past the candidate's own row ends in at most a fifth of its rows.
    // Candidates touching the left or right page edge are spared this.
    if (!at_edge) {
        int64_t out = 0;
        for (int32_t r = b->top; r <= b->bottom; ++r) {
            const int32_t i = r - c.firstRow;
            if (b->x < c.leftColumns[i] || right_of(b) - 1 > c.rightColumns[i]) ++out;
        }
        if (5 * out > h) return false;
    }
    return true;
}

// The content test: 0 to keep, 2 to reject, 1 when memory runs out.
int content_test(IPWState* st, RegionCandidate& c, int32_t dpi, int32_t m, int32_t page_w) {
    // Expects the boxes already merged into lines by merge_lines, with members counting what is
    // left.
    const int32_t o = c.members, t = c.rows, v = c.width;
    if (o < 1 || !c.memberList) return 2;
    // Compact candidates under 3 dpi each way are checked for pictures: neighbours in the list
    // should be stacked and not tangled. With 5 boxes, 2 pairs overlapping both ways reject it, as
    // do fewer than 2 stacked boxes.
    if (v < 2 * t && t < 2 * v && o > 2 && v < 3 * dpi && t < 3 * dpi) {
        int32_t both = 0, stacked = 0;
        for (const TextBox* b = c.memberList; b; b = b->next) {
            if (b->next && rows_overlap(b, b->next) && cols_overlap(b, b->next)) ++both;
            auto near = [&](const TextBox* n) {
                return n && cols_overlap(b, n) && within_factor(b->height, n->height, 2) &&
                       std::max<int64_t>(n->top - b->bottom - 1, b->top - n->bottom - 1) <
                           int64_t{b->height} + n->height;
            };
            if (near(b->prev) || near(b->next)) ++stacked;
        }
        if (both >= (2 * o - 2) / 3 || stacked < o / 2) return 2;
    }
    if (!(t < 2 * v || v > dpi)) return 2;
    // One mark per row: 0 for empty, 1 for covered by a box, 2 for covered by a line-like box. The
    // guard below frees the array on each of the returns that follow.
    auto* marks = static_cast<int32_t*>(state_calloc(st, AllocSet::general, static_cast<std::size_t>(t), 4));
    if (!marks) return IPS_NO_MEMORY;
    struct Free {
        IPWState* st;
        int32_t* p;
        ~Free() { state_free(st, AllocSet::general, p); }
    } free_marks{st, marks};
    auto mark = [&](const TextBox* b, int32_t value) {
        const int32_t from = std::max(0, b->top - c.firstRow);
        const int32_t to = std::min(t - 1, b->top + b->height - c.firstRow);  // rows below k are not the candidate's
        for (int32_t i = from; i <= to; ++i) marks[i] = std::max(marks[i], value);
    };
    int64_t line_area = 0, total_area = 0;
    for (const TextBox* b = c.memberList; b; b = b->next) {
        mark(b, 1);
        // A box higher than dpi is accepted only when at least 6 boxes were merged into it.
        if (b->height > dpi && b->members < 6) return 2;
    }
    bool any = false;
    for (const TextBox* b = c.memberList; b; b = b->next) {
        total_area += int64_t{b->width} * b->height;
        if (!line_like(c, b, m, page_w)) continue;
        any = true;
        mark(b, 2);
        line_area += int64_t{b->width} * b->height;
    }
    // Line-like boxes must make up at least half of the total box area.
    if (!any || 2 * line_area < total_area) return 2;
    for (int32_t i = 0; i < t;) {
        if (marks[i] != 0) {
            ++i;
            continue;
        }
        int32_t j = i;
        while (j < t && marks[j] == 0) ++j;
        // Empty rows between equal marks take that mark, so line spacing counts with the lines: 2
        // 0 0 2 becomes 2 2 2 2, while 1 0 0 2 stays. Gaps at the top or bottom are not filled.
        if (i > 0 && j < t && marks[i - 1] == marks[j])
            for (int32_t r = i; r < j; ++r) marks[r] = marks[j];
        i = j;
    }
    int32_t marked = 0, lines = 0;
    for (int32_t i = 0; i < t; ++i) marked += marks[i] != 0, lines += marks[i] == 2;
    // Line rows must exceed half of the marked rows: of 100 marked, 50 reject and 51 keep.
    return marked / 2 >= lines ? 2 : 0;
}

// Sets each row between its own ends, so the painted shape follows the band's outline and not its
// bounding box.
IPErrorCode paint_rows(IPWState* st, const RegionCandidate& c, Pixr* dst) {
    for (int32_t i = 0; i < c.rows; ++i)
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, c.leftColumns[i], c.firstRow + i,
                                                c.rightColumns[i] - c.leftColumns[i] + 1, 1, dst))
            return rc;
    return IPS_OK;
}

// Owns the walk's records for the whole call.
struct ScanHolder {
    IPWState* st;
    RegionScan scan{};
    TextBox* boxes = nullptr;
    // Runs on every way out of component_mask. boxes holds only those not handed to a candidate;
    // the others are freed with their candidate.
    ~ScanHolder() {
        pixrFreeRegionScan(st, &scan);
        free_boxes(st, boxes);
    }
};

// Collects bands with the component walk, drops badly shaped ones, boxes the clear areas inside
// the rest, and paints the bands whose boxes form lines. A supplied mask must be bilevel and of
// the page's size; rows are only added to it.
IPErrorCode component_mask(IPWState* st, Pixr* raster, Pixr** mask) {
    if (!mask) return MASK_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_CHANNELS_1 | PIXR_CHANNELS_3, PIXR_FRAME_32))
        return MASK_FAIL(rc);
    Pixr* page = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &page)) return MASK_FAIL(rc);
    const PixrBody& pb = page->u.body;
    int64_t dpi = page_dpi(pb);
    if (dpi < 10) dpi = std::max(pb.xResolution, pb.yResolution);
    // The upper limit keeps d << 16 within 32 bits.
    const int32_t d = static_cast<int32_t>(std::clamp<int64_t>(dpi, 0, 0x7fff));
    if (*mask) {
        if (const IPErrorCode rc = convpipe::ip::check_bilevel(st, *mask)) return MASK_FAIL(rc);
        if ((*mask)->u.body.width != pb.width || (*mask)->u.body.height != pb.height)
            return MASK_FAIL(IPS_BAD_PARAMETER);
    } else if (const IPErrorCode rc = pixrCreateSimple(st, pb.width, pb.height, 1, d << 16, d << 16, frame, mask)) {
        return MASK_FAIL(rc);
    }
    Pixr* out = *mask;
    ScanHolder h{st};
    h.scan.dpi = d;
    int cb = 0;
    // Hands each component to pixrScanRegionRows, with h.scan as its client data; the candidates
    // gather there.
    if (const IPErrorCode rc = ccFindComponents(st, reinterpret_cast<const uint32_t*>(pb.framedOrigin), pb.stride,
                                                frame, frame, pb.width, pb.height, std::max(d / 7, 1),
                                                std::max(d / 14, 3), 0, &h.scan, pixrScanRegionRows, &cb))
        return MASK_FAIL(rc);
    if (!h.scan.head) return IPS_OK;
    RasterHolder scratch{st}, inverse{st};
    if (const IPErrorCode rc = pixrCreateSimple(st, pb.width, pb.height, 1, d << 16, d << 16, frame, &scratch.r))
        return MASK_FAIL(rc);
    // Draws the shapes of the remaining candidates into scratch. next is read first because a
    // failing candidate is freed.
    for (RegionCandidate* c = h.scan.head; c;) {
        RegionCandidate* next = c->next;
        if (shape_passes(*c, d)) {
            if (const IPErrorCode rc = paint_rows(st, *c, scratch.r)) return MASK_FAIL(rc);
        } else {
            unlink(&h.scan, c);
            free_candidate(st, c);
        }
        c = next;
    }
    if (!h.scan.head) return IPS_OK;
    // Keeps the page's ink inside the bands only. After the inversion the set pixels are the clear
    // spots within the bands, such as light letters on a dark ground, plus everything outside,
    // which the containment test below sorts out.
    if (const IPErrorCode rc = pixrLogicOp(st, page, LOGIC_AND, scratch.r)) return MASK_FAIL(rc);
    if (const IPErrorCode rc = pixrInvert(st, scratch.r, &inverse.r)) return MASK_FAIL(rc);
    const PixrBody& ib = inverse.r->u.body;
    if (const IPErrorCode rc = ccFindBoxes(st, reinterpret_cast<const uint32_t*>(ib.framedOrigin), ib.stride, frame,
                                           frame, ib.width, ib.height, std::max(d / 100, 1), std::max(d / 50, 3), 0,
                                           &h.boxes, pixrCollectBox, nullptr))
        return MASK_FAIL(rc);
    const int32_t m = std::max(d / 50, 3);
    for (TextBox* b = h.boxes; b;) {
        TextBox* next = b->next;
        // Each box starts with the square of its centre here, so that merge_lines can add the
        // squares up for the variance in line_like.
        b->heightSum = b->centreSum * b->centreSum;  // 64-bit: the squares of low rows pass 2^31
        // Drops solid flat bars: 100 x 10 with 900 pixels goes because 4000 is less than 4500,
        // while 700 pixels would keep it.
        if (b->width >= 2 * int64_t{b->height} && 4 * int64_t{b->width} * b->height < 5 * int64_t{b->pixels}) {
            take(&h.boxes, b);
            state_free(st, AllocSet::general, b);
        }
        b = next;
    }
    for (RegionCandidate* c = h.scan.head; c; c = c->next) {
        // The count set when the candidate was stored is replaced by the number of boxes it
        // receives.
        c->members = 0;
        for (TextBox* b = h.boxes; b;) {
            TextBox* next = b->next;
            if (inside_candidate(b, c)) {
                // A box moves to the first candidate that encloses it, so it is never in two
                // lists.
                take(&h.boxes, b);
                bool keep = b->height < d;
                if (!keep) {
                    keep = true;
                    // A box at least d high is discarded when it encloses another candidate, since
                    // it is then a surrounding area and not a letter.
                    for (const RegionCandidate* o = h.scan.head; o && keep; o = o->next)
                        keep = o == c || !candidate_inside_box(o, b);
                }
                if (keep) {
                    push(&c->memberList, b);
                    ++c->members;
                } else {
                    state_free(st, AllocSet::general, b);
                }
            }
            b = next;
        }
    }
    free_boxes(st, h.boxes);
    // Cleared so that the holder's destructor does not free the same boxes again.
    h.boxes = nullptr;
    for (RegionCandidate* c = h.scan.head; c;) {
        RegionCandidate* next = c->next;
        merge_lines(st, c, d);
        const int verdict = content_test(st, *c, d, m, pb.width);
        // Must come before the general test, which would take running out of memory for a
        // rejection.
        if (verdict == IPS_NO_MEMORY) return MASK_FAIL(IPS_NO_MEMORY);
        if (verdict) {
            unlink(&h.scan, c);
            free_candidate(st, c);
        }
        c = next;
    }
    // The whole band is painted, not just the lines found in it.
    for (const RegionCandidate* c = h.scan.head; c; c = c->next)
        if (c->members >= 1)
            if (const IPErrorCode rc = paint_rows(st, *c, out)) return MASK_FAIL(rc);
    return IPS_OK;
}

#undef MASK_FAIL

}  // namespace

extern "C" {

IPErrorCode pixrComponentMask(IPWState* state, Pixr* raster, Pixr** mask) {
    // The vectors used below can throw, and no exception may leave a function with C linkage.
    try {
        return component_mask(state, raster, mask);
    } catch (const std::bad_alloc&) {
        return IPW_FAIL_IN(state, module, IPS_NO_MEMORY);
    }
}

// Callback for ccFindComponents; clientData must be the RegionScan being filled. It turns a failed
// vector allocation into a return code, so nothing is thrown through the component walk.
int pixrScanRegionRows(IPWState* state, void* clientData, int32_t x, int32_t y, int32_t width, int32_t height,
                       int64_t area, int32_t, const CCRun* runs) {
    if (!clientData || !runs || width < 1 || height < 1) return IPS_NO_MEMORY;
    try {
        return scan_rows(state, static_cast<RegionScan*>(clientData), x, y, width, height, area, runs);
    } catch (const std::bad_alloc&) {
        return IPS_NO_MEMORY;
    }
}

// Empties the scan but leaves the record itself to its owner. Head and ring slots end up null, so
// a second call finds nothing to free.
void pixrFreeRegionScan(IPWState* state, RegionScan* scan) {
    if (!scan) return;
    while (RegionCandidate* c = scan->head) {
        scan->head = c->next;
        free_candidate(state, c);
    }
    for (RecentComponent*& r : scan->ring) state_free(state, AllocSet::general, r), r = nullptr;
}

}  // extern "C"
