// Connected components of a real plane and the two blob tests built on them. Exports
// QiConCompRealSubImage, QiConCompRealImage, QiConCompRealImageInfo,
// QiBlobDetectionTestSizeStep1 and QiBlobDetectionTestSizeStep2.
//
// The labelling is one pass in row order over a union table: a foreground pixel takes the
// root of its first labelled neighbour among W, N, NW, NE, and the roots of the others are
// linked to it. Roots are followed without shortening during the pass and compressed once
// at its end. Which neighbours need a lookup is known from their layout: W and N (or W and
// NW, or N and either corner) touch each other, so they were joined when the later of them
// was labelled; only NE beside a background N, or the two corners of a background W and N,
// can bring a second root. The table that results is the one the full comparison gives.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether any of 16 samples lies above the threshold, so that the long background runs of
// a page are passed over 16 samples at a time (four compares with SSE2, which every x86-64
// processor has).
inline bool any_above(const float* s, float t) {
#if defined(__SSE2__)
    const __m128 tt = _mm_set1_ps(t);
    const __m128 a = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(s), tt), _mm_cmpgt_ps(_mm_loadu_ps(s + 4), tt));
    const __m128 b = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(s + 8), tt), _mm_cmpgt_ps(_mm_loadu_ps(s + 12), tt));
    return _mm_movemask_ps(_mm_or_ps(a, b)) != 0;
#else
    bool any = false;
    for (int k = 0; k < 16; ++k) any |= s[k] > t;
    return any;
#endif
}

// Sets 16 labels to background.
inline void clear16(std::uint32_t* l) {
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128();
    for (int k = 0; k < 16; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(l + k), z);
#else
    std::fill_n(l, 16, 0u);
#endif
}

// Whether 16 labels are all background.
inline bool all_zero(const std::uint32_t* l) {
    std::uint64_t w[8];
    std::memcpy(w, l, sizeof w);
    return (w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0;
}

std::uint32_t label_area(const QiRealImage& plane, float threshold, std::uint32_t* labels,
                         std::uint32_t* table, const Area& a) {
    std::uint32_t count = 0;
    table[0] = 0;
    const std::size_t w = a.w;
    for (std::uint32_t r = 0; r < a.h; ++r) {
        const float* src = plane.rows[a.y0 + r] + a.x0;
        std::uint32_t* cur = labels + std::size_t(r) * w;
        const std::uint32_t* prev = r > 0 ? cur - w : nullptr;
        std::uint32_t west = 0;
        for (std::size_t x = 0; x < w; ++x) {
            if (x + 16 <= w && !any_above(src + x, threshold)) {
                clear16(cur + x);
                west = 0;
                x += 15;
                continue;
            }
            if (!(src[x] > threshold)) {
                cur[x] = west = 0;
                continue;
            }
            const std::uint32_t n = prev != nullptr ? prev[x] : 0;
            std::uint32_t chosen;
            if (west != 0) {
                // W's label was chosen at the pixel before, so it is still a root; NW and N
                // touch W and were joined to it then.
                chosen = west;
                if (n == 0 && prev != nullptr && x + 1 < w && prev[x + 1] != 0) {
                    const std::uint32_t ne = root_of(table, prev[x + 1]);
                    if (ne != chosen) table[ne] = chosen;
                }
            } else if (n != 0) {
                chosen = root_of(table, n);  // both corners touch N
            } else {
                const std::uint32_t nw = prev != nullptr && x > 0 ? prev[x - 1] : 0;
                const std::uint32_t ne = prev != nullptr && x + 1 < w ? prev[x + 1] : 0;
                if (nw != 0) {
                    chosen = root_of(table, nw);
                    if (ne != 0) {
                        const std::uint32_t other = root_of(table, ne);
                        if (other != chosen) table[other] = chosen;
                    }
                } else if (ne != 0) {
                    chosen = root_of(table, ne);
                } else {
                    chosen = ++count;
                    table[chosen] = chosen;
                }
            }
            cur[x] = west = chosen;
        }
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

// The records, a run of equal labels at a time: a run widens its root's box once.
int fill_info(std::uint32_t w, std::uint32_t h, const std::uint32_t* labels, const std::uint32_t* table,
              QiConCompInfo* info) {
    int components = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t* row = labels + std::size_t(y) * w;
        const std::int32_t yy = std::int32_t(y);
        for (std::uint32_t x = 0; x < w;) {
            if (x + 16 <= w && all_zero(row + x)) {
                x += 16;
                continue;
            }
            const std::uint32_t l = row[x];
            std::uint32_t end = x + 1;
            while (end < w && row[end] == l) ++end;
            const std::uint32_t r = table[l];
            if (r != 0) {
                QiConCompInfo& c = info[r];
                const std::int32_t first = std::int32_t(x), last = std::int32_t(end - 1);
                if (c.count == 0) {
                    c = QiConCompInfo{first, last, yy, yy, 0};
                    ++components;
                }
                c.count += std::int32_t(end - x);
                c.minX = std::min(c.minX, first);
                c.maxX = std::max(c.maxX, last);
                c.minY = std::min(c.minY, yy);
                c.maxY = std::max(c.maxY, yy);
            }
            x = end;
        }
    }
    return components;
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
