// Platen background detection and mask filtering: the background is grown by colour
// similarity from a seed near the bottom-right corner, with running means that adapt as
// the fill spreads; whatever it does not reach is an item. Where the means stay as they
// are, whole row spans are reached at once, with the same result as pixel by pixel. A
// square opening then removes specks and thin bridges from the items.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ipshared/i_vector.h"
#include "toolkit/analysis/platen.h"

namespace imgforge::toolkit::analysis::platen {
namespace {

constexpr int attempts = 9;

// A pixel's state while the fill runs, held in its mask byte.
constexpr unsigned seen = 1, reached = 2, on_left = 4, on_right = 8, on_top = 16, on_bottom = 32;

int rounded(double v) { return int(v + 0.5); }

// For each plane and running mean, what every sample value does to the fill: the next
// mean, in the plane's byte of a means word (so the three planes' entries combine by an
// or), and `outside` when the sample lies beyond the tolerance. A row is made the first
// time its mean comes up (a fill meets few means) by the arithmetic the running mean is
// defined by, so each entry is exactly what that arithmetic gives.
class MeanSteps {
public:
    static constexpr std::uint32_t outside = 1u << 24;
    MeanSteps(const double* lo, const double* hi, const int* within, double adaptation) {
        for (int c = 0; c < 3; ++c) {
            lo_[c] = lo[c];
            hi_[c] = hi[c];
            within_[c] = within[c];
        }
        // (value - mean) / adaptation for every difference of two bytes: the subtraction of
        // two whole numbers is exact, so each entry is the quotient the update computes.
        for (int d = -255; d <= 255; ++d) quotient_[d + 255] = double(d) / adaptation;
    }
    const std::uint32_t* row(int c, unsigned mean) {
        std::uint32_t*& r = row_[c][mean];
        if (r == nullptr) {
            // A deque's elements stay where they are as it grows.
            r = rows_.emplace_back().data();
            const int m0 = int(mean);
            for (int v = 0; v < 256; ++v) {
                const double m = m0 + quotient_[v - m0 + 255];
                const unsigned next = m >= lo_[c] && m <= hi_[c] ? unsigned(std::clamp(rounded(m), 0, 255)) : mean;
                r[v] = next << (8 * c) | (std::abs(v - m0) <= within_[c] ? 0u : outside);
            }
        }
        return r;
    }

private:
    std::deque<std::array<std::uint32_t, 256>> rows_;
    std::uint32_t* row_[3][256] = {};
    double quotient_[511];
    double lo_[3], hi_[3];
    int within_[3];
};

// A reached pixel's neighbours are searched with its next means, and whatever that search
// visits is settled before any pixel pending from earlier comes up. Where that search keeps
// its means throughout (every pixel it reaches leaves them as they are), it reaches the
// unvisited pixels within the tolerance connected to the pixel, and visits their
// unvisited neighbours, whatever its order. Such a search is done here row span by row
// span; one that meets a pixel that would change the means is undone, and the fill goes
// on pixel by pixel. The fill chooses when to try.
class SteadyFlood {
public:
    SteadyFlood(std::uint8_t* mask, const std::uint8_t* p0, const std::uint8_t* p1, const std::uint8_t* p2,
                std::uint32_t width)
        : mask_(mask), p0_(p0), p1_(p1), p2_(p2), width_(width) {
        // About two spans a row for a page of 512 rows, so a search seldom regrows them.
        pending_.reserve(1024);
        marked_.reserve(1024);
        refused_.reserve(1024);
    }

    // Pixels the fill should reach one by one before the next attempt: 16 times the last
    // one's looks at a pixel, so failing ones cost a few per cent at most, and what its
    // tables took to make, which a search that follows may use again.
    std::size_t wait() const { return 16 * looked_ + made_; }

    // Searches the neighbours of the reached pixel at with means; true when done, false
    // (and everything as it was) when the means would change on the way.
    bool run(MeanSteps& steps, std::uint32_t at, std::uint32_t means) {
        looked_ = 64;  // about what setting out costs
        made_ = 0;
        make_classes(steps, means);
        pending_.clear();
        marked_.clear();
        refused_.clear();
        const unsigned here = mask_[at];
        if (((here & on_left) == 0 && !take_run(at - 1, at - 1)) || ((here & on_right) == 0 && !take_run(at + 1, at + 1)) ||
            ((here & on_top) == 0 && !take_run(at - width_, at - width_)) ||
            ((here & on_bottom) == 0 && !take_run(at + width_, at + width_)))
            return undo();
        while (!pending_.empty()) {
            const Span r = pending_.back();
            pending_.pop_back();
            // The run is reached already; it grows along its row, then the rows beside it
            // are searched along its whole length.
            std::uint32_t a = r.from, b = r.to;
            bool changes = false;
            while ((mask_[a] & on_left) == 0 && (mask_[a - 1] & seen) == 0) {
                const unsigned c = look(a - 1);
                if (c == 0) {
                    mask_[--a] |= seen | reached;
                    continue;
                }
                if ((c & refused) != 0) refuse(a - 1);
                else changes = true;
                break;
            }
            if (a < r.from) marked_.push_back(Span{a, r.from - 1});
            if (changes) return undo();
            while ((mask_[b] & on_right) == 0 && (mask_[b + 1] & seen) == 0) {
                const unsigned c = look(b + 1);
                if (c == 0) {
                    mask_[++b] |= seen | reached;
                    continue;
                }
                if ((c & refused) != 0) refuse(b + 1);
                else changes = true;
                break;
            }
            if (b > r.to) marked_.push_back(Span{r.to + 1, b});
            if (changes) return undo();
            if ((mask_[a] & on_top) == 0 && !take_run(a - width_, b - width_)) return undo();
            if ((mask_[a] & on_bottom) == 0 && !take_run(a + width_, b + width_)) return undo();
        }
        return true;
    }

private:
    static constexpr unsigned refused = 1, changing = 2;
    struct Span {
        std::uint32_t from, to;
    };

    // Per plane and sample for the plane's mean in the search's means: refused when
    // beyond the tolerance, changing when the plane's next mean differs. Byte tables, a
    // quarter of the rows' size, take fewer steps to look up than the rows and a
    // comparison; a plane's is made again only when its mean is another.
    void make_classes(MeanSteps& steps, std::uint32_t means) {
        for (int c = 0; c < 3; ++c) {
            const unsigned m = means >> (8 * c) & 0xffu;
            if (m == class_mean_[c]) continue;
            const std::uint32_t* r = steps.row(c, m);
            for (int v = 0; v < 256; ++v)
                class_[c][v] = std::uint8_t(((r[v] & MeanSteps::outside) != 0 ? refused : 0) |
                                            ((r[v] >> (8 * c) & 0xffu) != m ? changing : 0));
            class_mean_[c] = m;
            made_ += 256;  // about what a fill's pixel step costs a table entry
            // The samples a pixel may have to be reached as one range, where they are one.
            int first = 0, last = 255;
            while (first < 256 && class_[c][first] != 0) ++first;
            while (last >= first && class_[c][last] != 0) --last;
            bool range = first <= last;
            for (int v = first; range && v <= last; ++v) range = class_[c][v] == 0;
            range_[c] = range;
            range_from_[c] = std::uint8_t(range ? first : 0);
            range_span_[c] = std::uint8_t(range ? last - first : 0);
        }
    }
    unsigned look(std::uint32_t i) {
        ++looked_;
        return class_[0][p0_[i]] | class_[1][p1_[i]] | class_[2][p2_[i]];
    }
    void refuse(std::uint32_t i) {
        mask_[i] |= seen;
        refused_.push_back(i);
    }
    // The unvisited pixels from..to of one row: refused ones visited, runs of the others
    // reached and left pending; false when one would change the means.
    bool take_run(std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t j = from; j <= to;) {
            j = next_unseen(j, to + 1);
            if (j > to) break;
            const unsigned c = look(j);
            if (c != 0) {
                if ((c & refused) == 0) return false;
                refuse(j++);
                continue;
            }
            // A pixel that ends the run is looked at again as the loop goes on.
            const std::uint32_t start = j;
            mask_[j++] |= seen | reached;
            j = reach_along(j, to);
            while (j <= to && (mask_[j] & seen) == 0 && look(j) == 0) mask_[j++] |= seen | reached;
            marked_.push_back(Span{start, j - 1});
            pending_.push_back(Span{start, j - 1});
        }
        return true;
    }
    // The first pixel from j before end not visited yet, or end. The row a span came from
    // is searched again along its whole length and is mostly visited, so visited stretches
    // are passed 16 bytes at a time.
    std::uint32_t next_unseen(std::uint32_t j, std::uint32_t end) const {
#if defined(__SSE2__)
        const __m128i bit = _mm_set1_epi8(char(seen));
        for (; end - j >= 16; j += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask_ + j));
            const unsigned open = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, bit), _mm_setzero_si128())));
            if (open != 0) return j + unsigned(__builtin_ctz(open));
        }
#endif
        while (j < end && (mask_[j] & seen) != 0) ++j;
        return j;
    }
    // Reaches the unvisited pixels from j on, up to to, 16 at a time while each plane's
    // samples to be reached form one range; the pixel-wise loop goes on from the first
    // pixel it does not reach, and looks at that one itself. A look is counted for each
    // pixel reached, as that loop counts them.
    std::uint32_t reach_along(std::uint32_t j, std::uint32_t to) {
#if defined(__SSE2__)
        if (!range_[0] || !range_[1] || !range_[2]) return j;
        const __m128i bit = _mm_set1_epi8(char(seen)), marks = _mm_set1_epi8(char(seen | reached));
        const __m128i from0 = _mm_set1_epi8(char(range_from_[0])), span0 = _mm_set1_epi8(char(range_span_[0]));
        const __m128i from1 = _mm_set1_epi8(char(range_from_[1])), span1 = _mm_set1_epi8(char(range_span_[1]));
        const __m128i from2 = _mm_set1_epi8(char(range_from_[2])), span2 = _mm_set1_epi8(char(range_span_[2]));
        const auto in_range = [](const std::uint8_t* p, __m128i from, __m128i span) {
            const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), from);
            return _mm_cmpeq_epi8(_mm_max_epu8(d, span), span);
        };
        while (j <= to && to - j >= 15) {
            auto* const at = reinterpret_cast<__m128i*>(mask_ + j);
            const __m128i m = _mm_loadu_si128(at);
            __m128i ok = _mm_cmpeq_epi8(_mm_and_si128(m, bit), _mm_setzero_si128());
            ok = _mm_and_si128(ok, in_range(p0_ + j, from0, span0));
            ok = _mm_and_si128(ok, in_range(p1_ + j, from1, span1));
            ok = _mm_and_si128(ok, in_range(p2_ + j, from2, span2));
            const unsigned lanes = unsigned(_mm_movemask_epi8(ok));
            if (lanes == 0xffffu) {
                _mm_storeu_si128(at, _mm_or_si128(m, marks));
                looked_ += 16;
                j += 16;
                continue;
            }
            const unsigned k = unsigned(__builtin_ctz(~lanes));
            const __m128i before = _mm_cmpgt_epi8(_mm_set1_epi8(char(k)), lane_numbers());
            _mm_storeu_si128(at, _mm_or_si128(m, _mm_and_si128(marks, before)));
            looked_ += k;
            return j + k;
        }
#endif
        return j;
    }
#if defined(__SSE2__)
    static __m128i lane_numbers() { return _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
#endif
    // Every pixel the attempt visited was unvisited before it.
    bool undo() {
        constexpr std::uint8_t keep = std::uint8_t(~(seen | reached));
        for (const Span& s : marked_)
            for (std::uint32_t i = s.from; i <= s.to; ++i) mask_[i] &= keep;
        for (const std::uint32_t i : refused_) mask_[i] &= keep;
        return false;
    }

    std::uint8_t* mask_;
    const std::uint8_t *p0_, *p1_, *p2_;
    std::uint32_t width_;
    std::uint8_t class_[3][256] = {};
    unsigned class_mean_[3] = {256, 256, 256};  // none yet
    bool range_[3] = {};  // whether the samples of class 0 are range_from_ .. + range_span_
    std::uint8_t range_from_[3] = {}, range_span_[3] = {};
    std::vector<Span> pending_, marked_;
    std::vector<std::uint32_t> refused_;
    std::size_t looked_ = 0, made_ = 0;
};

// The mask's values from the fill's states. A function of its own: in the fill, whose
// lambdas hold the mask's address by reference, a byte store could change that address,
// and the loop would run a byte at a time.
void final_values(std::uint8_t* mask, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) mask[i] = (mask[i] & reached) != 0 ? 0 : 255;
}

}  // namespace

SeedStats seed_stats(const Context& ctx) {
    SeedStats s;
    const int cx = ctx.width - 4, cy = ctx.height - 4;
    for (int c = 0; c < 3; ++c) {
        double sum = 0, squares = 0;
        for (int y = cy - 1; y <= cy + 1; ++y)
            for (int x = cx - 1; x <= cx + 1; ++x) {
                const double v = ctx.plane(c)[std::size_t(y) * std::size_t(ctx.width) + std::size_t(x)];
                sum += v;
                squares += v * v;
            }
        const double m = sum / 9.0;
        s.mean[c] = m;
        s.deviation[c] = std::sqrt(std::max(0.0, squares / 9.0 - m * m));
    }
    return s;
}

Box fill_background(Context& ctx, const SeedStats& seed) {
    const int W = ctx.width, H = ctx.height;
    const std::size_t stride = std::size_t(W);
    const Settings& set = ctx.settings;
    double tol[3], lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        tol[c] = std::max(2.66 * seed.deviation[c] * set.tolerance_factor, double(set.min_tolerance));
        lo[c] = set.lower_clamp * seed.mean[c];
        hi[c] = set.upper_clamp * seed.mean[c];
    }
    // A whole difference d lies below tol exactly when d <= ceil(tol) - 1 (tol is positive).
    int within[3];
    for (int c = 0; c < 3; ++c) within[c] = int(std::min(std::ceil(tol[c]) - 1.0, 1000.0));
    MeanSteps steps(lo, hi, within, set.adaptation);
    // While the fill runs, each pixel's mask byte holds its state: visited, reached, and
    // which image edges it lies on, so that a step to a neighbour needs no row and column.
    // The mask takes its values at the end.
    const std::size_t count = stride * std::size_t(H);
    ctx.mask.assign(count, 0);
    std::uint8_t* const mask = ctx.mask.data();
    for (int x = 0; x < W; ++x) {
        mask[std::size_t(x)] |= on_top;
        mask[std::size_t(H - 1) * stride + std::size_t(x)] |= on_bottom;
    }
    for (int y = 0; y < H; ++y) {
        mask[std::size_t(y) * stride] |= on_left;
        mask[std::size_t(y) * stride + stride - 1] |= on_right;
    }
    const std::uint8_t *const p0 = ctx.plane(0), *const p1 = ctx.plane(1), *const p2 = ctx.plane(2);
    // The pending pixels' indices, and their means apart in runs: the pixels pushed one
    // after another mostly carry the same means, so a run holds them all. Most entries are
    // left behind by pixels visited since (a pixel is pushed by each neighbour that reaches
    // it first); a full stack is rid of those before it grows. Popping one would only have
    // been skipped, so the order of the others, and with it the fill, stays as it was, while
    // the stack stays near the fill's front instead of a pixel's worth of entries each.
    std::vector<std::uint32_t> stack(std::min<std::size_t>(count + 1, 4096));
    std::uint32_t *top = stack.data(), *limit = top + stack.size();
    struct Run {
        std::size_t from;
        std::uint32_t means;
    };
    std::vector<Run> runs;  // those below the top one, the first a mark with no entries
    constexpr std::uint32_t no_means = 0xffffffffu;  // means take 24 bits
    std::size_t run_from = 0;
    std::uint32_t run_means = no_means;
    const auto compact = [&]() {
        std::uint32_t* const base = stack.data();
        const std::size_t used = std::size_t(top - base), n = runs.size();
        std::vector<Run> kept{runs.front()};
        kept.reserve(n + 1);
        std::size_t w = 0;
        // Run k of 1..n, the top one last: its entries still pending move down in order.
        for (std::size_t k = 1; k <= n; ++k) {
            const std::size_t from = k < n ? runs[k].from : run_from;
            const std::size_t to = k + 1 < n ? runs[k + 1].from : k + 1 == n ? run_from : used;
            const std::size_t start = w;
            for (std::size_t i = from; i < to; ++i)
                if ((mask[base[i]] & seen) == 0) base[w++] = base[i];
            if (w > start) kept.push_back(Run{start, k < n ? runs[k].means : run_means});
        }
        top = base + w;
        if (kept.size() == 1) {
            runs.clear();
            run_from = 0;
            run_means = no_means;
            return;
        }
        run_from = kept.back().from;
        run_means = kept.back().means;
        kept.pop_back();
        runs.swap(kept);
    };
    const auto push = [&](std::uint32_t to, std::uint32_t means) {
        if (top == limit) {
            compact();
            const std::size_t n = std::size_t(top - stack.data());
            if (2 * n > stack.size()) stack.resize(2 * stack.size());
            top = stack.data() + n;
            limit = stack.data() + stack.size();
        }
        if (means != run_means) {
            runs.push_back(Run{run_from, run_means});
            run_from = std::size_t(top - stack.data());
            run_means = means;
        }
        *top++ = to;
    };
    const auto byte = [](double m) { return unsigned(std::clamp(rounded(m), 0, 255)); };
    // The running means a pixel is reached with, one word: a byte a plane from the low one
    // up, each rounded to 0-255 (a mean moves towards a sample, so it never leaves the byte).
    std::uint32_t at = std::uint32_t(std::size_t(H - 4) * stride + std::size_t(W - 4));
    std::uint32_t means = byte(seed.mean[0]) | byte(seed.mean[1]) << 8 | byte(seed.mean[2]) << 16;
    // The rows of the means last met; a pixel mostly takes its means from its neighbour.
    std::uint32_t held = no_means;
    const std::uint32_t *r0 = nullptr, *r1 = nullptr, *r2 = nullptr;
    SteadyFlood steady(mask, p0, p1, p2, std::uint32_t(W));
    // Attempts start from the seed and where the means change; after one, the next waits
    // as long as the attempt says, then starts from the next pixel.
    std::ptrdiff_t wait = 1;
    for (;;) {
        const unsigned here = mask[at];
        if ((here & seen) == 0) {
            if (means != held) {
                r0 = steps.row(0, means & 0xffu);
                r1 = steps.row(1, means >> 8 & 0xffu);
                r2 = steps.row(2, means >> 16);
                held = means;
            }
            const std::uint32_t next_means = r0[p0[at]] | r1[p1[at]] | r2[p2[at]];
            if ((next_means & MeanSteps::outside) != 0) {
                mask[at] = std::uint8_t(here | seen);
            } else {
                mask[at] = std::uint8_t(here | seen | reached);
                const std::uint32_t after = next_means & 0xffffffu;
                bool settled = false;  // the neighbours' search done by spans
                if (--wait <= 0 && (wait == 0 || after != means)) {
                    settled = steady.run(steps, at, after);
                    wait = std::ptrdiff_t(steady.wait());
                }
                // Left, right, upper, lower are pushed in turn; the last one pushed would be
                // popped at once, so it is taken without going through the stack.
                std::uint32_t next = 0;
                bool have = false;
                const auto offer = [&](std::uint32_t to) {
                    if ((mask[to] & seen) != 0) return;
                    if (have) push(next, next_means);
                    next = to;
                    have = true;
                };
                if (!settled) {
                    if ((here & on_left) == 0) offer(at - 1);
                    if ((here & on_right) == 0) offer(at + 1);
                    if ((here & on_top) == 0) offer(at - std::uint32_t(W));
                    if ((here & on_bottom) == 0) offer(at + std::uint32_t(W));
                }
                if (have) {
                    at = next;
                    means = next_means;
                    continue;
                }
            }
        }
        if (top == stack.data()) break;
        at = *--top;
        means = run_means;
        if (std::size_t(top - stack.data()) == run_from) {
            run_from = runs.back().from;
            run_means = runs.back().means;
            runs.pop_back();
        }
    }
    final_values(mask, count);
    // The box: the first and last rows reached, then their columns, a row's scan stopping
    // at the farthest column found so far.
    const auto reached_in = [&](int y) { return std::memchr(mask + std::size_t(y) * stride, 0, stride) != nullptr; };
    int top_row = 0, bottom_row = H - 1;
    while (top_row < H && !reached_in(top_row)) ++top_row;
    if (top_row == H) return Box{W, H, 0, 0};
    while (!reached_in(bottom_row)) --bottom_row;
    int left = W, right = -1;
    for (int y = top_row; y <= bottom_row; ++y) {
        const std::uint8_t* row = mask + std::size_t(y) * stride;
        for (int x = 0; x < left; ++x)
            if (row[x] == 0) {
                left = x;
                break;
            }
        for (int x = W - 1; x > right; --x)
            if (row[x] == 0) {
                right = x;
                break;
            }
    }
    return Box{left, top_row, right - left + 1, bottom_row - top_row + 1};
}

int find_background(Context& ctx) {
    // The seed's block needs 5 x 5; the pending entries hold an index in 32 bits.
    if (ctx.planes != 3 || ctx.width < 5 || ctx.height < 5 || ctx.width > 65535 ||
        std::uint64_t(ctx.width) * std::uint64_t(ctx.height) > 0xffffffffu)
        return -1;
    try {
        const SeedStats seed = seed_stats(ctx);
        for (int k = 0; k < attempts; ++k) {
            if (k > 0) ++ctx.settings.min_tolerance;
            const Box b = fill_background(ctx, seed);
            if (b.width > 0.9 * ctx.width || b.height > 0.9 * ctx.height) return 0;
        }
    } catch (const std::bad_alloc&) {
        // The pending stack could not grow: the stage fails rather than the process.
    }
    return -1;
}

// Box filters by repeated doubling: after a pass with step s a window of w samples covers
// w + s, each sample combined with the one s away whose window it continues. Clipped at
// the ends, where a window simply holds fewer samples.
namespace {

// The horizontal passes read each step's inputs from a copy of the row, so the loop
// runs forward over bytes that no store of its own can change.
template <class Pick>
void window_rows_back(std::uint8_t* a, std::uint8_t* copy, int n, int size, Pick pick) {
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        std::copy(a, a + n, copy);
        for (int i = s; i < n; ++i) a[i] = pick(copy[i], copy[i - s]);
        w += s;
    }
}

template <class Pick>
void window_rows_forward(std::uint8_t* a, std::uint8_t* copy, int n, int size, Pick pick) {
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        std::copy(a, a + n, copy);
        for (int i = 0; i + s < n; ++i) a[i] = pick(copy[i], copy[i + s]);
        w += s;
    }
}

// The vertical pass over whole rows, so that each step runs along contiguous bytes.
template <class Pick>
void vertical_back(std::vector<std::uint8_t>& m, int width, int height, int size, Pick pick) {
    const std::size_t W = std::size_t(width);
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        for (int y = height - 1; y >= s; --y) {
            std::uint8_t* row = m.data() + std::size_t(y) * W;
            const std::uint8_t* up = m.data() + std::size_t(y - s) * W;
            for (std::size_t x = 0; x < W; ++x) row[x] = pick(row[x], up[x]);
        }
        w += s;
    }
}

template <class Pick>
void vertical_forward(std::vector<std::uint8_t>& m, int width, int height, int size, Pick pick) {
    const std::size_t W = std::size_t(width);
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        for (int y = 0; y + s < height; ++y) {
            std::uint8_t* row = m.data() + std::size_t(y) * W;
            const std::uint8_t* down = m.data() + std::size_t(y + s) * W;
            for (std::size_t x = 0; x < W; ++x) row[x] = pick(row[x], down[x]);
        }
        w += s;
    }
}

struct Lesser {
    std::uint8_t operator()(std::uint8_t a, std::uint8_t b) const { return a < b ? a : b; }
};
struct Greater {
    std::uint8_t operator()(std::uint8_t a, std::uint8_t b) const { return a > b ? a : b; }
};
constexpr Lesser lesser;
constexpr Greater greater;

// Windows of up to 8 samples (the opening's 4) in one sweep over the rows, with the same
// clipped windows as the doubling: each row's horizontal window is taken in one pass into
// a ring of the last S rows, and the row's result is the ring's rows picked together in
// one more, so the mask is read and written once rather than once a doubling step and a
// copy. Back: windows end at the sample (rows swept downwards); else they start there
// (rows swept upwards).
template <int S, bool Back, class Pick>
void box_sweep(std::vector<std::uint8_t>& m, int width, int height, Pick pick) {
    const std::size_t W = std::size_t(width);
    std::vector<std::uint8_t> ring(static_cast<std::size_t>(S) * W);
    const std::size_t edge = std::min<std::size_t>(W, S - 1);  // clipped samples at the start or end
    for (int step = 0; step < height; ++step) {
        const int y = Back ? step : height - 1 - step;
        std::uint8_t* const row = m.data() + std::size_t(y) * W;
        std::uint8_t* const h = ring.data() + std::size_t(y % S) * W;
        if (Back) {
            for (std::size_t i = 0; i < edge; ++i) {
                std::uint8_t v = row[0];
                for (std::size_t t = 1; t <= i; ++t) v = pick(v, row[t]);
                h[i] = v;
            }
            for (std::size_t i = edge; i < W; ++i) {
                std::uint8_t v = row[i];
                for (int t = 1; t < S; ++t) v = pick(v, row[i - std::size_t(t)]);
                h[i] = v;
            }
        } else {
            for (std::size_t i = 0; i + edge < W; ++i) {
                std::uint8_t v = row[i];
                for (int t = 1; t < S; ++t) v = pick(v, row[i + std::size_t(t)]);
                h[i] = v;
            }
            for (std::size_t i = W - edge; i < W; ++i) {
                std::uint8_t v = row[i];
                for (std::size_t t = i + 1; t < W; ++t) v = pick(v, row[t]);
                h[i] = v;
            }
        }
        // The window's rows in the ring: all S of them away from the image's first (back)
        // or last rows.
        const int n = Back ? std::min(S, y + 1) : std::min(S, height - y);
        if (n == S) {
            const std::uint8_t* r[S];
            for (int t = 0; t < S; ++t) r[t] = ring.data() + std::size_t((Back ? y - t : y + t) % S) * W;
            for (std::size_t x = 0; x < W; ++x) {
                std::uint8_t v = r[0][x];
                for (int t = 1; t < S; ++t) v = pick(v, r[t][x]);
                row[x] = v;
            }
        } else {
            std::copy(h, h + W, row);
            for (int t = 1; t < n; ++t) {
                const std::uint8_t* o = ring.data() + std::size_t((Back ? y - t : y + t) % S) * W;
                for (std::size_t x = 0; x < W; ++x) row[x] = pick(row[x], o[x]);
            }
        }
    }
}

// The window of size samples by one sweep where it is small; false where it is not.
template <bool Back, class Pick>
bool small_box(std::vector<std::uint8_t>& m, int width, int height, int size, Pick pick) {
    switch (size) {
        case 2: box_sweep<2, Back>(m, width, height, pick); return true;
        case 3: box_sweep<3, Back>(m, width, height, pick); return true;
        case 4: box_sweep<4, Back>(m, width, height, pick); return true;
        case 5: box_sweep<5, Back>(m, width, height, pick); return true;
        case 6: box_sweep<6, Back>(m, width, height, pick); return true;
        case 7: box_sweep<7, Back>(m, width, height, pick); return true;
        case 8: box_sweep<8, Back>(m, width, height, pick); return true;
        default: return false;
    }
}

// The sweeps compiled for AVX2 as well, where this process's row kernels use it: flattened,
// so the loops inlined into them run 32 bytes a step. Minima and maxima are exact, so both
// give the same bytes.
#if defined(__SSE2__)
bool wide_rows() {
    static const bool wide =
        convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable();
    return wide;
}
__attribute__((target("avx2"), flatten)) bool small_erode_avx2(std::vector<std::uint8_t>& m, int width, int height,
                                                                 int size) {
    return small_box<true>(m, width, height, size, lesser);
}
__attribute__((target("avx2"), flatten)) bool small_dilate_avx2(std::vector<std::uint8_t>& m, int width, int height,
                                                                  int size) {
    return small_box<false>(m, width, height, size, greater);
}
#else
bool wide_rows() { return false; }
bool small_erode_avx2(std::vector<std::uint8_t>&, int, int, int) { return false; }
bool small_dilate_avx2(std::vector<std::uint8_t>&, int, int, int) { return false; }
#endif

// The windows of size samples by one sweep on the widest unit in use; false where they
// are not small.
bool small_erode(std::vector<std::uint8_t>& m, int width, int height, int size) {
    return wide_rows() ? small_erode_avx2(m, width, height, size) : small_box<true>(m, width, height, size, lesser);
}
bool small_dilate(std::vector<std::uint8_t>& m, int width, int height, int size) {
    return wide_rows() ? small_dilate_avx2(m, width, height, size) : small_box<false>(m, width, height, size, greater);
}

}  // namespace

void erode(std::vector<std::uint8_t>& m, int width, int height, int k) {
    if (k <= 0 || width <= 0 || height <= 0) return;
    if (small_erode(m, width, height, k + 1)) return;
    std::vector<std::uint8_t> row_copy(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y)
        window_rows_back(m.data() + std::size_t(y) * std::size_t(width), row_copy.data(), width, k + 1, lesser);
    vertical_back(m, width, height, k + 1, lesser);
}

void dilate(std::vector<std::uint8_t>& m, int width, int height, int k) {
    if (k <= 0 || width <= 0 || height <= 0) return;
    if (!small_dilate(m, width, height, k + 1)) {
        std::vector<std::uint8_t> row_copy(static_cast<std::size_t>(width));
        for (int y = 0; y < height; ++y)
            window_rows_forward(m.data() + std::size_t(y) * std::size_t(width), row_copy.data(), width, k + 1, greater);
        vertical_forward(m, width, height, k + 1, greater);
    }
    // The row ring's last result row is the maximum over the last k + 1 rows, and every
    // row after it takes that same row.
    const int from = std::max(0, height - 1 - k);
    const std::size_t W = std::size_t(width);
    for (int y = from + 1; y < height; ++y)
        std::copy(m.begin() + std::ptrdiff_t(std::size_t(from) * W), m.begin() + std::ptrdiff_t(std::size_t(from + 1) * W),
                  m.begin() + std::ptrdiff_t(std::size_t(y) * W));
}

int filter_mask(Context& ctx) {
    const Settings& s = ctx.settings;
    const int W = ctx.width, H = ctx.height;
    if (s.opening > 0) {
        erode(ctx.mask, W, H, s.opening);
        dilate(ctx.mask, W, H, s.opening);
    }
    if (s.closing > 0) {
        dilate(ctx.mask, W, H, s.closing);
        erode(ctx.mask, W, H, s.closing);
    }
    if (s.dilation > 0) dilate(ctx.mask, W, H, s.dilation);
    if (s.erosion > 0) erode(ctx.mask, W, H, s.erosion);
    return 0;
}

}  // namespace imgforge::toolkit::analysis::platen
