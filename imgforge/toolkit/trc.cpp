// Tone curves: plain and colour curves, their composition, the monotone curve fit with its
// gamma pull, application to real and colour images, the curve window of the tiled
// appliers, and the "GrayLinear" and "RGBLinear" text forms. Exports the QiTRC*,
// QiColorTRC* and QiTRCMatrix* families.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "qi_curves.h"
#include "toolkit/curve_files.h"
#include "toolkit/gamma_cache.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// The fit keeps column numbers in 16 bits, so a curve it handles can have no index above 65535.
// QiTRCSetSize and QiTRCCompute enforce the bound; QiTRCInit does not.
constexpr uint32_t max_entries = 65536;

// Tables come from QiAllocElements, so they must go back through QiFree. The fit also hands one of
// them to a curve, whose own clean-up uses QiFree.
struct Free {
    void operator()(void* p) const noexcept { QiFree(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The result is empty when the allocation fails, which the caller must test. The entries are to be
// treated as unset.
template <class T>
Owned<T> allocate(std::size_t count) {
    return Owned<T>(static_cast<T*>(QiAllocElements(count, sizeof(T))));
}

int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

// The sample-to-index rule of every application: truncation toward zero, negative samples
// and NaN to entry 0, indexes past the end to the last entry.
inline uint32_t curve_index(float v, uint32_t size) {
    // The comparison is written negated because NaN fails it and so lands on entry 0. It has to
    // come before the cast, since converting NaN or a negative out-of-range float to unsigned is
    // undefined.
    if (!(v >= 1.0f)) return 0;
    // Large samples and infinity are caught before the cast. The size must be at least 1, or size
    // - 1 would wrap; has_values checks this for the apply calls.
    if (v >= float(size)) return size - 1;
    return std::min(uint32_t(v), size - 1);
}

// The entry passes through uint32_t, so a negative one becomes a large positive sample: -1 gives
// 4294967296.0 after rounding to float.
inline float curve_sample(const QiTRC& trc, float v) {
    return float(uint32_t(trc.values[curve_index(v, trc.size)]));
}

// Works in place, as each result depends on its own pixel alone. Rows are reached through the row
// table, so no fixed distance between them is assumed.
void map_plane(const QiTRC& trc, QiRealImage& plane) {
    for (uint32_t y = 0; y < plane.height; ++y) {
        float* row = plane.rows[y];
        for (uint32_t x = 0; x < plane.width; ++x) row[x] = curve_sample(trc, row[x]);
    }
}

// Callback that receives the curve as user. Pixels are groups of four floats, so channel 1 of
// pixel 2 is at index 9; the fourth float of a group is not written.
int apply_one_curve(void* user, int count, int, const float* in, int, float* out) {
    const auto& trc = *static_cast<const QiTRC*>(user);
    for (int k = 0; k < count; ++k)
        for (int c = 0; c < 3; ++c) out[4 * k + c] = curve_sample(trc, in[4 * k + c]);
    return 0;
}

// As apply_one_curve, but with a curve per channel. The depth is tested before trcs[c] is read, so
// a two-channel set gives 0 in the third channel and does not read past its array.
int apply_channel_curves(void* user, int count, int, const float* in, int, float* out) {
    const auto& ctrc = *static_cast<const QiColorTRC*>(user);
    for (int k = 0; k < count; ++k)
        for (uint32_t c = 0; c < 3; ++c)
            out[4 * k + c] = c < ctrc.depth ? curve_sample(*ctrc.trcs[c], in[4 * k + c]) : 0.0f;
    return 0;
}

bool has_values(const QiTRC* trc) { return trc != nullptr && trc->values != nullptr && trc->size > 0; }

// ---- The fit ----

// Truncation of a level held as an unsigned 16-bit integer; NaN and negatives to 0.
inline uint32_t level16(float v) {
    // NaN takes this exit too, because it fails every ordered comparison. Example: 300.9 gives 300
    // and 70000 gives 65535.
    if (!(v >= 1.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return uint32_t(v);
}

// Entries 1 to n - 1 of m rows (at most four) of running sums: per row, acc += step, the
// entry set by set(entry, acc), step += growth. The rows are interleaved so that
// their chains of additions overlap; each row's order is its own.
template <class Set>
void running_rows(uint32_t m, uint32_t n, double* acc, double* step, const double* growth, float* const* row,
                  Set set) {
    // Both branches give the same cells, since no row reads another's sums. acc and step are used
    // up here, so the caller must set them again for the next group; column 0 is the caller's to
    // fill.
    if (m == 4) {
        for (uint32_t j = 1; j < n; ++j)
            for (uint32_t k = 0; k < 4; ++k) {
                acc[k] += step[k];
                set(row[k][j], acc[k]);
                // The step grows after it has been used. Growing it first would add the difference
                // of the following column and bend the parabola wrongly.
                step[k] += growth[k];
            }
        return;
    }
    for (uint32_t k = 0; k < m; ++k)
        for (uint32_t j = 1; j < n; ++j) {
            acc[k] += step[k];
            set(row[k][j], acc[k]);
            step[k] += growth[k];
        }
}

// Finds the non-decreasing integer curve with the lowest total cost by dynamic programming over an
// n by n table, row for input level and column for output level. Time and memory grow with n
// squared: 4096 entries need 64 MiB for cost and 32 MiB for back. The curve's old values stay in
// place until the last step, so an early return leaves them as they were.
int fit(QiTRC& trc, QiRealImageLineIterator& source, QiRealImageLineIterator& target) {
    const uint32_t n = trc.size;
    // Widened before the multiplication: 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits.
    const std::size_t nn = std::size_t(n) * n;
    auto sums = allocate<float>(n);
    auto counts = allocate<float>(n);
    auto cost = allocate<float>(nn);
    // For a cell, the column chosen in the row before. Sixteen bits are enough because n is at
    // most 65536.
    auto back = allocate<uint16_t>(nn);
    // Two rows of n path costs, the previous and the current one; older rows are not needed, as
    // back remembers the path.
    auto rows = allocate<float>(2 * std::size_t(n));
    auto fitted = allocate<int32_t>(n);
    if (!sums || !counts || !cost || !back || !rows || !fitted) return QiErrorGetLastError();

    // 1. Per input level, the target levels' sum and the pixel count.
    std::fill_n(sums.get(), n, 0.0f);
    std::fill_n(counts.get(), n, 0.0f);
    // This is n / 256. Above 256 entries the samples are stretched over the curve: with n = 1024
    // the scale is 4 and sample 10 falls on level 40. Otherwise they are used as levels directly.
    const float scale = float(n) * 0.00390625f;
    QiRealImageLineIteratorReset(&source);
    QiRealImageLineIteratorReset(&target);
    while (QiRealImageLineIteratorHasNext(&source) && QiRealImageLineIteratorHasNext(&target)) {
        const float* a = QiRealImageLineIteratorNext(&source);
        const float* b = QiRealImageLineIteratorNext(&target);
        // The width is taken from the source line and used for the target line as well, which
        // relies on the size check in QiTRCCompute.
        const std::ptrdiff_t w = QiRealImageLineIteratorLineEnd(&source) - a;
        for (std::ptrdiff_t x = 0; x < w; ++x) {
            const uint32_t level = scale > 1.0f ? level16(a[x] * scale) : level16(a[x]);
            const uint32_t want = scale > 1.0f ? level16(b[x] * scale) : level16(b[x]);
            // Input levels past the end are counted in the last entry. The target level is not
            // clipped to n - 1: a mean beyond the last column simply makes that column the
            // cheapest.
            const uint32_t i = std::min(level, n - 1);
            sums.get()[i] += float(want);
            counts.get()[i] += 1.0f;
        }
    }

    // 2. C[i][j] = n_i (j - m_i)^2, one addition per cell; rows four at a time, whose
    // running sums are independent.
    float* C = cost.get();
    {
        // The sums run in double and are narrowed to float per cell, so the rounding of the stored
        // cells does not build up along the row.
        double acc[4], step[4], growth[4];
        float* row[4];
        for (uint32_t i0 = 0; i0 < n; i0 += 4) {
            const uint32_t m = std::min<uint32_t>(4, n - i0);
            for (uint32_t k = 0; k < m; ++k) {
                const uint32_t i = i0 + k;
                const double ni = counts.get()[i];
                // A level without pixels gets weight 0 and so a row of zeros; the gamma pull added
                // later then decides its value.
                const double mi = ni != 0.0 ? double(sums.get()[i] / counts.get()[i]) : 0.0;
                acc[k] = ni * (mi * mi);
                // First difference of the parabola; growth is its constant second difference. With
                // ni = 2 and mi = 3 the start is 18, the step -10 and the growth 4, giving 18, 8,
                // 2, 0, 2, which is 2 * (j - 3)^2.
                step[k] = ni * (1.0 - 2.0 * mi);
                growth[k] = 2.0 * ni;
                row[k] = C + std::size_t(i) * n;
                // Column 0 is stored here because running_rows begins at column 1.
                row[k][0] = float(acc[k]);
            }
            running_rows(m, n, acc, step, growth, row, [](float& c, double a) { c = float(a); });
        }
    }

    {
        // 3. The gamma curve of the lowest data cost (the earlier on a tie) pulls every row.
        GammaReader gamma(n);
        // The owned tables are released on this return, and the curve keeps its old values.
        if (gamma.integer == nullptr) return QiErrorGetLastError();
        int best = 0;
        double best_cost = 0.0;
        for (int k = 0; k < gamma_curve_count; ++k) {
            const uint16_t* G = gamma.integer + std::size_t(k) * n;
            double sum = 0.0;
            // Costs must be summed before the pull is added to C below, so that the choice rests
            // on the image data alone. The minimum keeps a table value inside the row.
            for (uint32_t i = 0; i < n; ++i) sum += double(C[std::size_t(i) * n + std::min<uint32_t>(G[i], n - 1)]);
            // The first curve is taken without a comparison, so the initial 0.0 in best_cost never
            // competes.
            if (k == 0 || sum < best_cost) {
                best = k;
                best_cost = sum;
            }
        }
        const float* g = gamma.real + std::size_t(best) * n;
        double acc[4], step[4];
        // The pull is 0.1 * (j - g)^2, whose second difference is 0.2. A single pixel weighs 1,
        // ten times as much, so the pull matters most where data is thin. For an empty level with
        // g = 5.3, column 5 costs 0.009 and column 6 costs 0.049.
        const double growth[4] = {0.2, 0.2, 0.2, 0.2};
        float* row[4];
        for (uint32_t i0 = 0; i0 < n; i0 += 4) {
            const uint32_t m = std::min<uint32_t>(4, n - i0);
            for (uint32_t k = 0; k < m; ++k) {
                const double gi = g[i0 + k];
                acc[k] = 0.1 * gi * gi;
                step[k] = 0.1 * (1.0 - 2.0 * gi);
                row[k] = C + std::size_t(i0 + k) * n;
                row[k][0] = float(double(row[k][0]) + acc[k]);
            }
            running_rows(m, n, acc, step, growth, row, [](float& c, double a) { c = float(double(c) + a); });
        }
    }

    // 4. D[i][j] = min over j' <= j of D[i-1][j'] + C[i][j], a running minimum over j and
    // the smallest j' that reaches it.
    // Rows run two at a time, the second a column behind the first: entry j of a row needs
    // only entries 0 to j of the row before, so the two running minimums overlap, and the
    // second row's entries replace the row before the first's where it has been read.
    float* prev = rows.get();
    float* cur = prev + n;
    // Row 0 has no row before it, so its path costs are its own cell costs. Its row in back is
    // neither written nor read.
    std::copy_n(C, n, prev);
    uint16_t* B = back.get();
    uint32_t r = 1;
    // Row 0 is done, so n - 1 rows remain: for n = 256 that is 127 pairs and one row for the loop
    // after this.
    for (; r + 1 < n; r += 2) {
        const float* ca = C + std::size_t(r) * n;
        const float* cb = ca + n;
        uint16_t* ba = B + std::size_t(r) * n;
        uint16_t* bb = ba + n;
        float low_a = prev[0];
        uint32_t at_a = 0;
        cur[0] = low_a + ca[0];
        ba[0] = 0;
        float low_b = cur[0];
        uint32_t at_b = 0;
        for (uint32_t j = 1; j < n; ++j) {
            // The strict comparison keeps the smallest column among equal costs; a <= here would
            // change which curve is returned on ties.
            if (prev[j] < low_a) {
                low_a = prev[j];
                at_a = j;
            }
            cur[j] = low_a + ca[j];
            ba[j] = uint16_t(at_a);
            // Column j - 1 of the first row was finished in the pass before, so the second row can
            // use it now.
            if (cur[j - 1] < low_b) {
                low_b = cur[j - 1];
                at_b = j - 1;
            }
            // Overwriting is possible because prev[j - 1] has already been taken into low_a.
            // Moving this write to column j would need cur[j] first and undo the overlap.
            prev[j - 1] = low_b + cb[j - 1];
            bb[j - 1] = uint16_t(at_b);
        }
        // The second row trails by one column, so its last one is completed after the loop. prev
        // then holds the second row's costs, which is why a pair needs no swap.
        if (cur[n - 1] < low_b) {
            low_b = cur[n - 1];
            at_b = n - 1;
        }
        prev[n - 1] = low_b + cb[n - 1];
        bb[n - 1] = uint16_t(at_b);
    }
    for (; r < n; ++r) {
        const float* c = C + std::size_t(r) * n;
        uint16_t* bp = B + std::size_t(r) * n;
        float low = prev[0];
        uint32_t at = 0;
        for (uint32_t j = 0; j < n; ++j) {
            if (prev[j] < low) {
                low = prev[j];
                at = j;
            }
            cur[j] = low + c[j];
            bp[j] = uint16_t(at);
        }
        // Leaves the newest row in prev, where the back-tracking looks for it whether or not this
        // loop ran.
        std::swap(prev, cur);
    }

    // 5. Back from the smallest j of the lowest last row.
    uint32_t j = uint32_t(std::min_element(prev, prev + n) - prev);
    int32_t* out = fitted.get();
    out[n - 1] = int32_t(j);
    for (uint32_t i = n - 1; i > 0; --i) {
        // A stored column is at most the column it was reached from, so the curve cannot decrease.
        // If row i at column 52 holds 40, entry i - 1 becomes 40 and the walk goes on from there.
        j = B[std::size_t(i) * n + j];
        out[i - 1] = int32_t(j);
    }
    // The old table is freed once the new one is complete, and release() passes ownership to the
    // curve. The size does not change.
    QiFree(trc.values);
    trc.values = fitted.release();
    return 0;
}

// ---- Text forms ----

constexpr const char* gray_keyword = "GrayLinear";
// The loaders compare a fixed number of leading characters, 10 for the gray keyword and 9 for this
// one. A changed keyword needs its count changed too; text after the keyword is accepted.
constexpr const char* rgb_keyword = "RGBLinear";
constexpr const char* bits_message = "Invalid value, must be bits <bit per pixel>";

// Reads the bits line; the entry count in *count.
int read_bits(LineReader& lines, uint32_t* count) {
    if (!lines.next()) return lines.unreadable();
    uint32_t bits;
    // The range is tested before the shift, which turns 10 bits into 1024 entries.
    if (!parse_bits_line(lines.text(), 1, &bits) || bits > max_curve_bits)
        return lines.invalid(bits_message);
    *count = uint32_t(1) << bits;
    return 0;
}

// Expects the keyword line, the bits line and then one value per line. Values go straight into the
// curve, so after a bad line the earlier ones are already replaced.
int load_gray(QiTRC& trc, const char* file_name) {
    CurveFile f(std::fopen(file_name, "r"));
    if (!f) return fail(QI_LEVEL_ERROR, QI_ERR_OPEN_READ, file_name);
    LineReader lines(f.get(), file_name);
    if (!lines.next()) return lines.unreadable();
    if (lines.text().compare(0, 10, gray_keyword) != 0)
        return lines.invalid("Invalid value, must be GrayLinear");
    uint32_t count = 0;
    if (int r = read_bits(lines, &count); r != 0) return r;
    // A table of the right size is reused, so a pointer from QiTRCGetArray stays valid in that
    // case and not otherwise.
    if (trc.values == nullptr || trc.size != count) {
        QiTRCFree(&trc);
        if (int r = QiTRCInit(&trc, count); r != 0) return r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!lines.next()) return lines.unreadable();
        if (!parse_value_line(lines.text(), 1, &trc.values[i]))
            return lines.invalid("Invalid value, <GRAY>");
    }
    return 0;
}

int save_gray(const QiTRC& trc, const char* file_name, int overwrite) {
    int bits;
    // Checked before the file is opened, so a curve whose size has no bit count is refused without
    // touching an existing file.
    if (!has_values(&trc) || !curve_bits(trc.size, &bits)) return invalid();
    CurveFile f = open_for_save(file_name, overwrite, "w");
    if (!f) return QiErrorGetLastError();
    bool ok = std::fprintf(f.get(), "%s\nbits %d\n", gray_keyword, bits) > 0;
    // Writing stops at the first failure, and finish_save receives the outcome to form the return
    // value.
    for (uint32_t i = 0; ok && i < trc.size; ++i)
        ok = std::fprintf(f.get(), "%ld\n", long(trc.values[i])) > 0;
    return finish_save(f, file_name, ok);
}

int load_rgb(QiColorTRC& ctrc, const char* file_name) {
    CurveFile f(std::fopen(file_name, "r"));
    if (!f) return fail(QI_LEVEL_ERROR, QI_ERR_OPEN_READ, file_name);
    LineReader lines(f.get(), file_name);
    if (!lines.next()) return lines.unreadable();
    if (lines.text().compare(0, 9, rgb_keyword) != 0)
        return lines.invalid("Invalid value, must be RGBLinear");
    uint32_t count = 0;
    if (int r = read_bits(lines, &count); r != 0) return r;
    bool fresh = false;
    for (uint32_t c = 0; c < 3; ++c) fresh |= ctrc.trcs[c]->values == nullptr;
    if (fresh || QiColorTRCGetSize(&ctrc) != count) {
        // Saved first because QiColorTRCFree resets the depth to 0. Channels beyond the third are
        // created again but get no values from the file.
        const uint32_t depth = ctrc.depth;
        QiColorTRCFree(&ctrc);
        if (int r = QiColorTRCInit(&ctrc, count, depth); r != 0) return r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!lines.next()) return lines.unreadable();
        // The line is parsed into a local array, so a refused line changes none of the three
        // channels.
        int32_t v[3];
        if (!parse_value_line(lines.text(), 3, v))
            return lines.invalid("Invalid value, <RED> <GREEN> <BLUE>");
        for (uint32_t c = 0; c < 3; ++c) ctrc.trcs[c]->values[i] = v[c];
    }
    return 0;
}

// Precondition of load_rgb and save_rgb, which use the first three curves without testing the
// pointers. More than three channels are accepted.
bool three_channels(const QiColorTRC* ctrc) {
    if (ctrc == nullptr || ctrc->depth < 3 || ctrc->trcs == nullptr) return false;
    for (uint32_t c = 0; c < 3; ++c)
        if (ctrc->trcs[c] == nullptr) return false;
    return true;
}

int save_rgb(const QiColorTRC& ctrc, const char* file_name, int overwrite) {
    const uint32_t n = QiColorTRCGetSize(&ctrc);
    int bits;
    if (!curve_bits(n, &bits)) return invalid();
    // One index runs over the three tables when writing, so they must share the size of channel 0.
    for (uint32_t c = 0; c < 3; ++c)
        if (ctrc.trcs[c]->size != n || ctrc.trcs[c]->values == nullptr) return invalid();
    CurveFile f = open_for_save(file_name, overwrite, "w");
    if (!f) return QiErrorGetLastError();
    bool ok = std::fprintf(f.get(), "%s\nbits %d\n", rgb_keyword, bits) > 0;
    for (uint32_t i = 0; ok && i < n; ++i)
        ok = std::fprintf(f.get(), "%ld %ld %ld\n", long(ctrc.trcs[0]->values[i]),
                          long(ctrc.trcs[1]->values[i]), long(ctrc.trcs[2]->values[i])) > 0;
    return finish_save(f, file_name, ok);
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

// Overwrites values without freeing it, so a curve in use must go through QiTRCFree first, as
// load_gray does. The entries are not set. Size 0 is accepted, and a null table is then no error.
IMGFORGE_API int QiTRCInit(QiTRC* trc, uint32_t size) {
    if (trc == nullptr) return invalid();
    trc->size = size;
    trc->values = static_cast<int32_t*>(QiAllocElements(size, sizeof(int32_t)));
    if (trc->values == nullptr && size > 0) {
        trc->size = 0;
        return QiErrorGetLastError();
    }
    return 0;
}

IMGFORGE_API QiTRC* QiTRCNew(uint32_t size) {
    return new_record<QiTRC>("TRC", [&](QiTRC* t) { return QiTRCInit(t, size); });
}

// Both input arrays must hold size entries. If composing fails, the lambda frees the table it
// allocated before it returns the error.
IMGFORGE_API QiTRC* QiTRCNewCompose(const int32_t* a, const int32_t* b, uint32_t size) {
    return new_record<QiTRC>("TRC", [&](QiTRC* t) {
        if (int r = QiTRCInit(t, size); r != 0) return r;
        if (int r = QiTRCSetCompose(t, a, b); r != 0) {
            QiTRCFree(t);
            return r;
        }
        return 0;
    });
}

// Frees the table but not the record. Clearing the pointer keeps a second call from freeing the
// same table again.
IMGFORGE_API int QiTRCFree(QiTRC* trc) {
    if (trc == nullptr) return 0;
    QiFree(trc->values);
    trc->values = nullptr;
    trc->size = 0;
    return 0;
}

IMGFORGE_API int QiTRCDelete(QiTRC* trc) {
    QiTRCFree(trc);
    QiFree(trc);
    return 0;
}

IMGFORGE_API uint32_t QiTRCGetSize(const QiTRC* trc) { return trc->size; }
// Returns the curve's own table, not a copy. Resizing, composing, fitting or freeing the curve
// makes the pointer stale.
IMGFORGE_API int32_t* QiTRCGetArray(const QiTRC* trc) { return trc->values; }

IMGFORGE_API int QiTRCSetSize(QiTRC* trc, uint32_t size) {
    if (trc == nullptr) return invalid();
    if (size < 1 || size > max_entries)
        return fail(QI_LEVEL_ERROR, QI_ERR_INDEX_OUT_OF_BOUNDS, int(std::min<uint32_t>(size, INT32_MAX)), 1,
                    int(max_entries));
    // A call with the current size keeps the values; a real change leaves the new entries unset,
    // since nothing is copied over.
    if (size == trc->size && trc->values != nullptr) return 0;
    // Allocated before the old table is freed, so a failure leaves the curve unchanged.
    auto* values = static_cast<int32_t*>(QiAllocElements(size, sizeof(int32_t)));
    if (values == nullptr) return QiErrorGetLastError();
    QiFree(trc->values);
    trc->values = values;
    trc->size = size;
    return 0;
}

// Copies the values, so the caller keeps its array. The count must match exactly; this call does
// not resize.
IMGFORGE_API int QiTRCSetArray(QiTRC* trc, const int32_t* values, uint32_t count) {
    if (trc == nullptr || values == nullptr || trc->values == nullptr || count != trc->size)
        return invalid();
    std::memcpy(trc->values, values, std::size_t(count) * sizeof(int32_t));
    return 0;
}

IMGFORGE_API int QiTRCSetIdentity(QiTRC* trc) {
    if (trc == nullptr || (trc->values == nullptr && trc->size > 0)) return invalid();
    for (uint32_t i = 0; i < trc->size; ++i) trc->values[i] = int32_t(i);
    return 0;
}

IMGFORGE_API int QiTRCSetCompose(QiTRC* trc, const int32_t* a, const int32_t* b) {
    if (trc == nullptr || a == nullptr || b == nullptr) return invalid();
    const uint32_t n = trc->size;
    // a's values index b, which has the curve's count.
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] < 0 || uint32_t(a[i]) >= n) return invalid();
    // A separate table is filled because a or b may be the curve's own values, which are freed
    // only after the loop. Example: a = {2, 0, 1} and b = {5, 6, 7} give {7, 5, 6}.
    auto* values = static_cast<int32_t*>(QiAllocElements(n, sizeof(int32_t)));
    if (values == nullptr && n > 0) return QiErrorGetLastError();
    for (uint32_t i = 0; i < n; ++i) values[i] = b[a[i]];
    QiFree(trc->values);
    trc->values = values;
    return 0;
}

// Neither the pointer nor the index is checked; the caller must keep index below the size.
IMGFORGE_API int32_t QiTRCGetValue(const QiTRC* trc, uint32_t index) { return trc->values[index]; }

IMGFORGE_API int QiTRCCompute(QiTRC* trc, QiRealImageLineIterator* source,
                              QiRealImageLineIterator* target) {
    // These are the conditions fit builds on: at least one entry for n - 1, column numbers that
    // fit 16 bits, and lines of equal width in both images.
    if (trc == nullptr || trc->size == 0 || trc->size > max_entries || source == nullptr ||
        target == nullptr || QiRealImageLineIteratorGetWidth(source) != QiRealImageLineIteratorGetWidth(target) ||
        QiRealImageLineIteratorGetHeight(source) != QiRealImageLineIteratorGetHeight(target))
        return invalid();
    return fit(*trc, *source, *target);
}

IMGFORGE_API int QiTRCApplyToRealImage(const QiTRC* trc, QiRealImage* plane) {
    if (!has_values(trc) || plane == nullptr) return invalid();
    map_plane(*trc, *plane);
    return 0;
}

IMGFORGE_API int QiTRCApplyToColorImage(const QiTRC* trc, QiColorImage* image) {
    if (!has_values(trc) || image == nullptr || image->planes == nullptr) return invalid();
    // A single plane is mapped directly, because the callback works on pixels with three channels.
    if (image->depth == 1) return QiTRCApplyToRealImage(trc, &image->planes[0]);
    // The image is both source and output slot. The const_cast is needed for the untyped argument;
    // the callback reads the curve as const again.
    return QiApplyFunctionTo1ColorImage(apply_one_curve, const_cast<QiTRC*>(trc), image, &image);
}

IMGFORGE_API int QiTRCLoad(QiTRC* trc, const char* file_name) {
    if (trc == nullptr || file_name == nullptr) return invalid();
    return load_gray(*trc, file_name);
}

IMGFORGE_API int QiTRCSave(const QiTRC* trc, const char* file_name, int overwrite) {
    if (trc == nullptr || file_name == nullptr) return invalid();
    return save_gray(*trc, file_name, overwrite);
}

IMGFORGE_API int QiColorTRCInit(QiColorTRC* ctrc, uint32_t size, uint32_t depth) {
    if (ctrc == nullptr) return invalid();
    ctrc->depth = 0;
    // Cleared slots matter for the clean-up below: if channel 1 of 3 fails, QiColorTRCFree deletes
    // channel 0 and meets null in the other two.
    ctrc->trcs = static_cast<QiTRC**>(QiAllocClearElements(depth, sizeof(QiTRC*)));
    if (ctrc->trcs == nullptr && depth > 0) return QiErrorGetLastError();
    // Set once the array exists, so the depth never promises slots that were not allocated.
    ctrc->depth = depth;
    for (uint32_t c = 0; c < depth; ++c) {
        ctrc->trcs[c] = QiTRCNew(size);
        if (ctrc->trcs[c] == nullptr) {
            QiColorTRCFree(ctrc);
            return QI_ERR_CREATE_OBJECT;
        }
    }
    return 0;
}

IMGFORGE_API QiColorTRC* QiColorTRCNew(uint32_t size, uint32_t depth) {
    return new_record<QiColorTRC>("ColorTRC",
                                  [&](QiColorTRC* c) { return QiColorTRCInit(c, size, depth); });
}

IMGFORGE_API int QiColorTRCFree(QiColorTRC* ctrc) {
    if (ctrc == nullptr) return 0;
    for (uint32_t c = 0; c < ctrc->depth && ctrc->trcs != nullptr; ++c) QiTRCDelete(ctrc->trcs[c]);
    QiFree(ctrc->trcs);
    ctrc->trcs = nullptr;
    ctrc->depth = 0;
    return 0;
}

IMGFORGE_API int QiColorTRCDelete(QiColorTRC* ctrc) {
    QiColorTRCFree(ctrc);
    QiFree(ctrc);
    return 0;
}

IMGFORGE_API uint32_t QiColorTRCGetDepth(const QiColorTRC* ctrc) { return ctrc->depth; }

// Channel 0 stands for the whole set; the sizes of the others are not compared. A missing set or
// depth 0 gives 0.
IMGFORGE_API uint32_t QiColorTRCGetSize(const QiColorTRC* ctrc) {
    return ctrc != nullptr && ctrc->depth > 0 && ctrc->trcs[0] != nullptr ? ctrc->trcs[0]->size : 0;
}

IMGFORGE_API int32_t* QiColorTRCGetArray(const QiColorTRC* ctrc, uint32_t channel) {
    return ctrc != nullptr && channel < ctrc->depth ? ctrc->trcs[channel]->values : nullptr;
}

IMGFORGE_API int QiColorTRCSetArray(QiColorTRC* ctrc, uint32_t channel, const int32_t* values,
                                    uint32_t count) {
    if (ctrc == nullptr || channel >= ctrc->depth) return invalid();
    return QiTRCSetArray(ctrc->trcs[channel], values, count);
}

// Stops at the first channel that fails, with the channels before it already set to identity.
IMGFORGE_API int QiColorTRCSetIdentity(QiColorTRC* ctrc) {
    if (ctrc == nullptr) return invalid();
    for (uint32_t c = 0; c < ctrc->depth; ++c)
        if (int r = QiTRCSetIdentity(ctrc->trcs[c]); r != 0) return r;
    return 0;
}

IMGFORGE_API int32_t QiColorTRCGetValue(const QiColorTRC* ctrc, uint32_t channel, uint32_t index) {
    if (ctrc == nullptr || channel >= ctrc->depth) {
        // The error is recorded although 0 is returned, and 0 can also be a real entry. The index
        // is not checked here.
        invalid();
        return 0;
    }
    return QiTRCGetValue(ctrc->trcs[channel], index);
}

IMGFORGE_API int QiColorTRCApply(const QiColorTRC* ctrc, const QiColorImage* source,
                                 QiColorImage** slot) {
    if (ctrc == nullptr || ctrc->trcs == nullptr) return invalid();
    // The callback reads at most three curves, so later channels may be without values.
    for (uint32_t c = 0; c < ctrc->depth && c < 3; ++c)
        if (!has_values(ctrc->trcs[c])) return invalid();
    const int r = QiApplyFunctionTo1ColorImage(apply_channel_curves, const_cast<QiColorTRC*>(ctrc),
                                               source, slot);
    if (r != 0) return r;
    // The depth is judged after the image has been processed: with two curves the output is
    // produced, its third channel 0, and the call still returns the invalid-argument error.
    return ctrc->depth < 3 ? invalid() : 0;
}

IMGFORGE_API int QiColorTRCLoad(QiColorTRC* ctrc, const char* file_name) {
    if (!three_channels(ctrc) || file_name == nullptr) return invalid();
    return load_rgb(*ctrc, file_name);
}

IMGFORGE_API int QiColorTRCSave(const QiColorTRC* ctrc, const char* file_name, int overwrite) {
    if (!three_channels(ctrc) || file_name == nullptr) return invalid();
    return save_rgb(*ctrc, file_name, overwrite);
}

// The left side stays null until the first QiTRCMatrixMoveRight, so users of the window must
// expect that at the left edge. The window borrows the arrays and does not free them.
IMGFORGE_API void QiTRCMatrixInit(QiTRCMatrix* window, int32_t* top, int32_t* bottom) {
    window->topLeft = nullptr;
    window->bottomLeft = nullptr;
    window->topRight = top;
    window->bottomRight = bottom;
}

IMGFORGE_API void QiTRCMatrixMoveRight(QiTRCMatrix* window, int32_t* top, int32_t* bottom) {
    // The right side is saved to the left before it is overwritten. After Init with A and a move
    // with B, left is A and right is B; the reverse order would put B on both sides.
    window->topLeft = window->topRight;
    window->bottomLeft = window->bottomRight;
    window->topRight = top;
    window->bottomRight = bottom;
}

}  // extern "C"
