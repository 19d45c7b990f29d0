// Connected components of a real plane and the two blob tests built on them. Exports
// QiConCompRealSubImage, QiConCompRealImage, QiConCompRealImageInfo,
// QiBlobDetectionTestSizeStep1 and QiBlobDetectionTestSizeStep2.
//
// The labelling is one pass in row order over a union table: a foreground pixel takes the
// root of its first labelled neighbour among W, N, NW, NE, and the roots of the others are
// linked to it. Roots are followed without shortening during the pass and compressed once
// at its end. The pass goes a run of foreground samples at a time, found with vector
// compares, and looks up only the neighbours that can bring a second root: a run's first
// pixel, and each later pixel whose N is background beside a set NE. The table that results
// is the one the pixel-by-pixel comparison gives.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ipshared/i_vector.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

struct QiFreeDeleter {
    void operator()(void* p) const noexcept { QiFree(p); }
};
template <class T>
using QiArray = std::unique_ptr<T[], QiFreeDeleter>;

// count elements through the toolkit's wrappers, which record 20 when they fail.
template <class T>
QiArray<T> alloc_array(std::size_t count, bool zeroed = false) {
    void* p = zeroed ? QiAllocClearElements(count, sizeof(T)) : QiAllocElements(count, sizeof(T));
    return QiArray<T>(static_cast<T*>(p));
}

// A count call's refusal: 10 recorded, -1 returned.
int invalid() {
    fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    return -1;
}

// The most labels one pass can use over w × h: a pixel takes a new label only when none of
// its four earlier neighbours is set, so no two such pixels touch and at most one lies in
// each 2 × 2 cell.
std::uint64_t label_bound(std::uint64_t w, std::uint64_t h) { return ((w + 1) / 2) * ((h + 1) / 2); }

// Table entries a labelling of w × h may need: every label, 0 and one spare.
std::uint64_t table_entries(std::uint64_t w, std::uint64_t h) { return label_bound(w, h) + 2; }

std::uint32_t root_of(const std::uint32_t* table, std::uint32_t l) {
    while (table[l] != l) l = table[l];
    return l;
}

struct Area {
    std::uint32_t x0, y0, w, h;
};

// The row scans of one vector unit, 64 pixels at a time as bit masks (bit i for pixel x + i;
// n, at most 64, pixels are looked at, the bits past them are 0). Labels are written a block
// of background at a time, then each run over it, with whole-vector stores that may reach up
// to 7 labels past the end (never past `room`): a run's end is cleared again at once, and
// what lies past a block is written later, so every label ends as set last.
struct PlainRows {
    // The samples above t.
    static std::uint64_t above(const float* s, std::size_t n, float t) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(s[i] > t) << i;
        return m;
    }
    // The labels that are not 0.
    static std::uint64_t set(const std::uint32_t* l, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(l[i] != 0) << i;
        return m;
    }
    // Whether any of the labels is not 0.
    static bool any(const std::uint32_t* l, std::size_t n) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= l[i];
        return v != 0;
    }
    // The labels that differ from the one before, which is 0 at a row's start (first).
    static std::uint64_t changes(const std::uint32_t* l, std::size_t n, bool first) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(l[i] != (i == 0 && first ? 0u : l[i - 1])) << i;
        return m;
    }
    static void fill(std::uint32_t* l, std::size_t from, std::size_t to, std::uint32_t v, std::size_t) {
        std::fill(l + from, l + to, v);
    }
};

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline std::uint64_t bits8(__m256 m, unsigned at) {
    return std::uint64_t(unsigned(_mm256_movemask_ps(m))) << at;
}

__attribute__((target("avx2"))) inline __m256i load8(const std::uint32_t* l) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l));
}

__attribute__((target("avx2"))) std::uint64_t above_avx2(const float* s, std::size_t n, float t) {
    if (n < 64) return PlainRows::above(s, n, t);
    const __m256 tt = _mm256_set1_ps(t);
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 64; k += 8) m |= bits8(_mm256_cmp_ps(_mm256_loadu_ps(s + k), tt, _CMP_GT_OQ), k);
    return m;
}

__attribute__((target("avx2"))) std::uint64_t set_avx2(const std::uint32_t* l, std::size_t n) {
    if (n < 64) return PlainRows::set(l, n);
    const __m256i z = _mm256_setzero_si256();
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 64; k += 8) m |= bits8(_mm256_castsi256_ps(_mm256_cmpeq_epi32(load8(l + k), z)), k);
    return ~m;
}

__attribute__((target("avx2"))) bool any_avx2(const std::uint32_t* l, std::size_t n) {
    if (n < 64) return PlainRows::any(l, n);
    __m256i v = load8(l);
    for (unsigned k = 8; k < 64; k += 8) v = _mm256_or_si256(v, load8(l + k));
    return _mm256_testz_si256(v, v) == 0;
}

__attribute__((target("avx2"))) std::uint64_t changes_avx2(const std::uint32_t* l, std::size_t n, bool first) {
    if (n < 64 || first) return PlainRows::changes(l, n, first);
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 64; k += 8)
        m |= bits8(_mm256_castsi256_ps(_mm256_cmpeq_epi32(load8(l + k), load8(l + k - 1))), k);
    return ~m;
}

__attribute__((target("avx2"))) void fill_avx2(std::uint32_t* l, std::size_t from, std::size_t to, std::uint32_t v,
                                               std::size_t room) {
    const __m256i vv = _mm256_set1_epi32(int(v));
    for (; from < to && from + 8 <= room; from += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + from), vv);
    for (; from < to; ++from) l[from] = v;
}

struct Avx2Rows {
    static std::uint64_t above(const float* s, std::size_t n, float t) { return above_avx2(s, n, t); }
    static std::uint64_t set(const std::uint32_t* l, std::size_t n) { return set_avx2(l, n); }
    static bool any(const std::uint32_t* l, std::size_t n) { return any_avx2(l, n); }
    static std::uint64_t changes(const std::uint32_t* l, std::size_t n, bool first) {
        return changes_avx2(l, n, first);
    }
    static void fill(std::uint32_t* l, std::size_t from, std::size_t to, std::uint32_t v, std::size_t room) {
        fill_avx2(l, from, to, v, room);
    }
};
#endif

inline unsigned lowest(std::uint64_t m) { return unsigned(__builtin_ctzll(m)); }

// The labelling a run of foreground samples at a time. Within a run every pixel's W is
// labelled, so the whole run takes the label its first pixel chooses; its first pixel looks
// at N, NW and NE, and each later pixel x only at NE when N is background, that is where a
// run of the row above starts at x + 1. A block's run starts, those joins and its run ends
// come from its masks, and are taken in pixel order, so the roots are looked up and linked
// as the pixel-by-pixel pass does: labels and table are the same.
template <class K>
std::uint32_t label_runs(const QiRealImage& plane, float threshold, std::uint32_t* labels, std::uint32_t* table,
                         const Area& a) {
    std::uint32_t count = 0;
    table[0] = 0;
    const std::size_t w = a.w, total = w * a.h;
    for (std::uint32_t r = 0; r < a.h; ++r) {
        const float* src = plane.rows[a.y0 + r] + a.x0;
        std::uint32_t* cur = labels + std::size_t(r) * w;
        const std::uint32_t* prev = r > 0 ? cur - w : nullptr;
        const std::size_t room = total - std::size_t(r) * w;
        std::size_t start = 0;     // the open run's first pixel
        std::uint32_t chosen = 0;  // the open run's label, 0 when none is open
        std::uint64_t left = 0;    // the pixel before the block is foreground
        const auto join = [&](std::uint32_t l) {
            const std::uint32_t other = root_of(table, l);
            if (other != chosen) table[other] = chosen;
        };
        for (std::size_t x = 0; x < w; x += 64) {
            const std::size_t n = std::min<std::size_t>(64, w - x);
            const std::uint64_t m = K::above(src + x, n, threshold);
            K::fill(cur, x, x + n, 0, room);  // runs are written over it
            if (m == 0 && chosen == 0) continue;
            const std::uint64_t before = m << 1 | left;
            const std::uint64_t starts = m & ~before;
            const std::uint64_t ends = ~m & before & (n < 64 ? (std::uint64_t{1} << n) - 1 : ~std::uint64_t{0});
            left = m >> 63;
            // Later pixels of a run (x with x - 1 in it) whose N is background beside a set NE.
            std::uint64_t joins = 0;
            if (prev != nullptr && (m & before) != 0) {
                const std::uint64_t pm = K::set(prev + x, n);
                const std::uint64_t pleft = x > 0 && prev[x - 1] != 0;
                const std::uint64_t pnext = x + 64 < w && prev[x + 64] != 0 && (pm >> 63) == 0;
                const std::uint64_t pstarts = pm & ~(pm << 1 | pleft);
                joins = (pstarts >> 1 | pnext << 63) & m & before;
            }
            for (std::uint64_t events = starts | ends | joins; events != 0; events &= events - 1) {
                const unsigned b = lowest(events);
                const std::size_t at = x + b;
                const std::uint64_t bit = std::uint64_t{1} << b;
                if ((starts & bit) != 0) {
                    start = at;
                    if (prev != nullptr) {
                        const std::uint32_t nn = prev[at], nw = at > 0 ? prev[at - 1] : 0;
                        const std::uint32_t ne = at + 1 < w ? prev[at + 1] : 0;
                        if (nn != 0) {
                            chosen = root_of(table, nn);  // both corners touch N
                        } else if (nw != 0) {
                            chosen = root_of(table, nw);
                            if (ne != 0) join(ne);
                        } else if (ne != 0) {
                            chosen = root_of(table, ne);
                        }
                    }
                    if (chosen == 0) {
                        chosen = ++count;
                        table[chosen] = chosen;
                    }
                } else if ((ends & bit) != 0) {
                    K::fill(cur, start, at, chosen, room);
                    K::fill(cur, at, std::min(at + 8, room), 0, room);  // where its stores reached
                    chosen = 0;
                } else {
                    join(prev[at + 1]);
                }
            }
        }
        if (chosen != 0) K::fill(cur, start, w, chosen, room);
    }
    // Every entry to its root, once: what lies on a walked path is set on the way back.
    for (std::uint32_t l = 1; l <= count; ++l) {
        const std::uint32_t root = root_of(table, l);
        for (std::uint32_t k = l; table[k] != root;) {
            const std::uint32_t next = table[k];
            table[k] = root;
            k = next;
        }
    }
    return count;
}

// The records, a run of equal labels at a time, the runs beginning where a block's labels
// change (a block of 0 labels with no run open passed over whole): a run widens its root's
// box once.
template <class K>
int info_runs(std::uint32_t w, std::uint32_t h, const std::uint32_t* labels, const std::uint32_t* table,
              QiConCompInfo* info) {
    int components = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t* row = labels + std::size_t(y) * w;
        const std::int32_t yy = std::int32_t(y);
        std::uint32_t open = 0;  // the label of the run being passed, 0 for none
        std::size_t start = 0;
        const auto close = [&](std::size_t end) {
            const std::uint32_t r = table[open];
            if (r == 0) return;
            QiConCompInfo& c = info[r];
            const std::int32_t first = std::int32_t(start), last = std::int32_t(end - 1);
            if (c.count == 0) {
                c = QiConCompInfo{first, last, yy, yy, 0};
                ++components;
            }
            c.count += std::int32_t(end - start);
            c.minX = std::min(c.minX, first);
            c.maxX = std::max(c.maxX, last);
            c.minY = std::min(c.minY, yy);
            c.maxY = std::max(c.maxY, yy);
        };
        for (std::size_t x = 0; x < w; x += 64) {
            const std::size_t n = std::min<std::size_t>(64, w - x);
            if (open == 0 && !K::any(row + x, n)) continue;
            for (std::uint64_t events = K::changes(row + x, n, x == 0); events != 0; events &= events - 1) {
                const std::size_t at = x + lowest(events);
                if (open != 0) close(at);
                open = row[at];
                start = at;
            }
        }
        if (open != 0) close(w);
    }
    return components;
}

#if defined(__x86_64__)
// One instance per unit, with its scans inlined into the loops.
__attribute__((target("avx2"), flatten)) std::uint32_t label_avx2(const QiRealImage& plane, float threshold,
                                                                  std::uint32_t* labels, std::uint32_t* table,
                                                                  const Area& a) {
    return label_runs<Avx2Rows>(plane, threshold, labels, table, a);
}

__attribute__((target("avx2"), flatten)) int info_avx2(std::uint32_t w, std::uint32_t h, const std::uint32_t* labels,
                                                       const std::uint32_t* table, QiConCompInfo* info) {
    return info_runs<Avx2Rows>(w, h, labels, table, info);
}
#endif

bool vector_rows() {
#if defined(__x86_64__)
    static const bool avx2 = convpipe::ip::kernel_unit() != convpipe::ip::KernelUnit::scalar;
    return avx2;
#else
    return false;
#endif
}

std::uint32_t label_area(const QiRealImage& plane, float threshold, std::uint32_t* labels, std::uint32_t* table,
                         const Area& a) {
#if defined(__x86_64__)
    if (vector_rows()) return label_avx2(plane, threshold, labels, table, a);
#endif
    return label_runs<PlainRows>(plane, threshold, labels, table, a);
}

int fill_info(std::uint32_t w, std::uint32_t h, const std::uint32_t* labels, const std::uint32_t* table,
              QiConCompInfo* info) {
#if defined(__x86_64__)
    if (vector_rows()) return info_avx2(w, h, labels, table, info);
#endif
    return info_runs<PlainRows>(w, h, labels, table, info);
}

// A plane whose labels fit the 32-bit labels and an int count.
bool labellable(const QiRealImage& p) {
    return p.rows != nullptr && label_bound(p.width, p.height) < std::uint64_t(INT_MAX) &&
           std::uint64_t(p.width) * p.height <= SIZE_MAX / sizeof(std::uint32_t);
}

// The arrays a blob test labels a whole plane with, made before any sample changes.
struct Work {
    QiArray<std::uint32_t> labels, table;
    QiArray<QiConCompInfo> info;
    bool made(const QiRealImage& p) {
        const std::size_t entries = std::size_t(table_entries(p.width, p.height));
        labels = alloc_array<std::uint32_t>(std::size_t(p.width) * p.height);
        table = alloc_array<std::uint32_t>(entries);
        info = alloc_array<QiConCompInfo>(entries, true);
        return labels && table && info;
    }
    std::uint32_t label(const QiRealImage& p, float threshold) {
        return label_area(p, threshold, labels.get(), table.get(), Area{0, 0, p.width, p.height});
    }
};

bool within_twice(std::int64_t a, std::int64_t b) { return a <= 2 * b && b <= 2 * a; }

}  // namespace

extern "C" {

IMGFORGE_API int QiConCompRealSubImage(const QiRealImage* plane, float threshold, uint32_t* labels,
                                       uint32_t* table, int x0, int x1, int y0, int y1) {
    if (plane == nullptr || labels == nullptr || table == nullptr || x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0 ||
        std::uint32_t(x1) >= plane->width || std::uint32_t(y1) >= plane->height || !labellable(*plane))
        return invalid();
    const Area a{std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0) + 1, std::uint32_t(y1 - y0) + 1};
    return int(label_area(*plane, threshold, labels, table, a));
}

IMGFORGE_API int QiConCompRealImage(const QiRealImage* plane, float threshold, uint32_t* labels,
                                    uint32_t* table) {
    if (plane == nullptr || labels == nullptr || table == nullptr) return invalid();
    if (plane->width == 0 || plane->height == 0) {
        table[0] = 0;
        return 0;
    }
    return QiConCompRealSubImage(plane, threshold, labels, table, 0, int(plane->width - 1), 0,
                                 int(plane->height - 1));
}

IMGFORGE_API int QiConCompRealImageInfo(int width, int height, const uint32_t* labels, const uint32_t* table,
                                        QiConCompInfo* info) {
    if (labels == nullptr || table == nullptr || info == nullptr || width < 0 || height < 0)
        return invalid();
    return fill_info(std::uint32_t(width), std::uint32_t(height), labels, table, info);
}

IMGFORGE_API int QiBlobDetectionTestSizeStep1(QiRealImage* plane, float threshold, double size_fraction) {
    if (plane == nullptr || std::isnan(size_fraction)) return invalid();
    const std::uint32_t W = plane->width, H = plane->height;
    if (W == 0 || H == 0) return 0;
    if (!labellable(*plane)) return invalid();
    const double L = std::max(W, H), s = std::min(W, H);
    // Truncated as the bounds are defined; kept within what a box side can be.
    const std::int64_t lower = std::int64_t(std::clamp(L * size_fraction, -1.0, L + 1.0));
    const std::int64_t upper = std::int64_t(s * 0.1);
    const std::int64_t min_pixels = std::int64_t(std::sqrt(double(lower) * double(lower) * 0.25));

    Work work;
    if (!work.made(*plane)) return -1;
    const std::uint32_t count = work.label(*plane, threshold);
    std::uint32_t* table = work.table.get();
    QiConCompInfo* info = work.info.get();
    fill_info(W, H, work.labels.get(), table, info);

    // Each component once, through its root: a root is passed over after its first label
    // by giving its record's count the sign of the verdict.
    int kept = 0;
    for (std::uint32_t l = 1; l <= count; ++l) {
        QiConCompInfo& c = info[table[l]];
        if (c.count <= 0) continue;
        const std::int64_t bw = std::int64_t(c.maxX) - c.minX + 1, bh = std::int64_t(c.maxY) - c.minY + 1;
        const bool pass = lower < bw && bw <= upper && lower < bh && bh <= upper && c.count > min_pixels &&
                          double(c.count) / double(bw * bh) >= 0.25 && within_twice(bw, bh);
        if (pass) ++kept;
        c.count = pass ? -c.count : 0;
    }
    for (std::uint32_t l = 1; l <= count; ++l)
        if (info[table[l]].count == 0) table[l] = 0;
    const std::uint32_t* labels = work.labels.get();
    for (std::uint32_t y = 0; y < H; ++y) {
        float* row = plane->rows[y];
        const std::uint32_t* lr = labels + std::size_t(y) * W;
        for (std::uint32_t x = 0; x < W; ++x)
            if (table[lr[x]] == 0) row[x] = 0.0f;
    }
    return kept;
}

IMGFORGE_API int QiBlobDetectionTestSizeStep2(const QiRealImage* mask, QiRealImage* image) {
    if (mask == nullptr || image == nullptr || mask->width != image->width || mask->height != image->height)
        return invalid();
    const std::uint32_t W = mask->width, H = mask->height;
    if (W == 0 || H == 0) return 0;
    if (!labellable(*mask) || image->rows == nullptr) return invalid();
    const double m = std::min(W, H);
    const std::size_t pixels = std::size_t(W) * H, entries = std::size_t(table_entries(W, H));

    Work masks;
    if (!masks.made(*mask)) return -1;
    // The image's labels, table and records serve every search area (none is larger).
    Work areas;
    if (!areas.made(*image)) return -1;
    QiArray<double> sums = alloc_array<double>(entries, true);
    QiArray<std::uint32_t> votes = alloc_array<std::uint32_t>(entries, true);
    QiArray<unsigned char> keep = alloc_array<unsigned char>(pixels, true);
    QiArray<unsigned char> seen = alloc_array<unsigned char>(entries, true);
    if (!sums || !votes || !keep || !seen) return -1;

    const std::uint32_t count = masks.label(*mask, 0.1f);
    const std::uint32_t* mtable = masks.table.get();
    const std::uint32_t* mlabels = masks.labels.get();
    const QiConCompInfo* minfo = masks.info.get();
    fill_info(W, H, mlabels, mtable, masks.info.get());
    for (std::uint32_t y = 0; y < H; ++y) {
        const std::uint32_t* lr = mlabels + std::size_t(y) * W;
        for (std::uint32_t x = 0; x < W; ++x)
            if (const std::uint32_t r = mtable[lr[x]]; r != 0) sums[r] += mask->rows[y][x];
    }

    int kept = 0;
    for (std::uint32_t l = 1; l <= count; ++l) {
        const std::uint32_t r = mtable[l];
        if (seen[r]) continue;
        seen[r] = 1;
        const QiConCompInfo& c = minfo[r];
        const std::int64_t bw = std::int64_t(c.maxX) - c.minX + 1, bh = std::int64_t(c.maxY) - c.minY + 1;
        const Area a = [&] {
            const std::int64_t x0 = std::max<std::int64_t>(0, c.minX - 2 * bw);
            const std::int64_t x1 = std::min<std::int64_t>(W - 1, c.maxX + 2 * bw);
            const std::int64_t y0 = std::max<std::int64_t>(0, c.minY - 2 * bh);
            const std::int64_t y1 = std::min<std::int64_t>(H - 1, c.maxY + 2 * bh);
            return Area{std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0 + 1), std::uint32_t(y1 - y0 + 1)};
        }();
        const float threshold = float(sums[r] * 0.25 / double(c.count));
        std::uint32_t* itable = areas.table.get();
        std::uint32_t* ilabels = areas.labels.get();
        const std::uint32_t icount = label_area(*image, threshold, ilabels, itable, a);
        QiConCompInfo* iinfo = areas.info.get();
        std::fill(iinfo, iinfo + icount + 1, QiConCompInfo{});
        std::fill(votes.get(), votes.get() + icount + 1, 0u);
        fill_info(a.w, a.h, ilabels, itable, iinfo);
        for (std::uint32_t y = 0; y < a.h; ++y) {
            const std::uint32_t* il = ilabels + std::size_t(y) * a.w;
            const std::uint32_t* ml = mlabels + std::size_t(a.y0 + y) * W + a.x0;
            for (std::uint32_t x = 0; x < a.w; ++x)
                if (const std::uint32_t ir = itable[il[x]]; ir != 0 && mtable[ml[x]] == r) ++votes[ir];
        }
        // The most votes wins; among equals the first root met in label order.
        std::uint32_t winner = 0, best = 0;
        for (std::uint32_t k = 1; k <= icount; ++k)
            if (votes[itable[k]] > best) {
                best = votes[itable[k]];
                winner = itable[k];
            }
        if (winner == 0) continue;
        const QiConCompInfo& b = iinfo[winner];
        const double ww = double(b.maxX) - b.minX + 1, wh = double(b.maxY) - b.minY + 1;
        const bool pass = 0.005 * m < ww && ww < 0.1 * m && 0.005 * m < wh && wh < 0.1 * m &&
                          within_twice(std::int64_t(ww), std::int64_t(wh)) && double(b.count) / (ww * wh) > 0.25 &&
                          double(c.count) / double(b.count) > 0.25;
        if (!pass) continue;
        ++kept;
        for (std::uint32_t y = 0; y < a.h; ++y) {
            const std::uint32_t* il = ilabels + std::size_t(y) * a.w;
            unsigned char* k = keep.get() + std::size_t(a.y0 + y) * W + a.x0;
            for (std::uint32_t x = 0; x < a.w; ++x)
                if (itable[il[x]] == winner) k[x] = 1;
        }
    }
    for (std::uint32_t y = 0; y < H; ++y) {
        float* row = image->rows[y];
        const unsigned char* k = keep.get() + std::size_t(y) * W;
        for (std::uint32_t x = 0; x < W; ++x)
            if (!k[x]) row[x] = 0.0f;
    }
    return kept;
}

}  // extern "C"

}  // namespace imgforge::toolkit
