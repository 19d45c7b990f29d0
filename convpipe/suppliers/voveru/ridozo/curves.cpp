// Tools over integer profiles (grey-level histograms in practice): the Savitzky-Golay
// filter, empty-bin filling, arg-max, the turn and flank walkers, the split into modes and
// the pair of main peaks.
#include "ipw_tone.h"

#include "ipshared/i_utils.h"

#include <cmath>
#include <cstdlib>

using convpipe::ip::AllocSet;
using convpipe::ip::state_alloc_zeroed;
using convpipe::ip::state_calloc;
using convpipe::ip::state_ptr;

namespace {

constexpr const char* module = "curves";

constexpr int32_t half_windows[3] = {2, 6, 16};
constexpr int max_side = 33;

// The filter's weights, made once at compile time: matrix (index, order) row r holds the
// weights of coefficient `order` of the least-squares quadratic c0 + c1 (k - p) + c2 (k - p)^2
// through n samples k = 0..n-1: row 0 the centred window (n = 2m + 1, p = m), rows 1..m
// the left edge (n = r + m, p = r - 1), rows m+1..2m the right edge (n = r, p = m).
struct Weights {
    float w[3][3][max_side * max_side] = {};
};

constexpr void fit_row(Weights& t, int index, int r, int n, int p) {
    const int side = 2 * half_windows[index] + 1;
    double s[5] = {};
    for (int k = 0; k < n; ++k) {
        double x = 1.0;
        for (int j = 0; j < 5; ++j, x *= (k - p)) s[j] += x;
    }
    // The inverse of the normal matrix [s0 s1 s2; s1 s2 s3; s2 s3 s4] by cofactors.
    const double a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    const double c00 = c * e - d * d, c01 = -(b * e - c * d), c02 = b * d - c * c;
    const double c11 = a * e - c * c, c12 = -(a * d - b * c), c22 = a * c - b * b;
    const double det = a * c00 + b * c01 + c * c02;
    const double inv[3][3] = {{c00 / det, c01 / det, c02 / det},
                              {c01 / det, c11 / det, c12 / det},
                              {c02 / det, c12 / det, c22 / det}};
    for (int order = 0; order < 3; ++order)
        for (int k = 0; k < n; ++k) {
            const double x = k - p;
            const double v = inv[order][0] + x * (inv[order][1] + x * inv[order][2]);
            t.w[index][order][r * side + k] = static_cast<float>(v);
        }
}

constexpr Weights make_weights() {
    Weights t{};
    for (int index = 0; index < 3; ++index) {
        const int m = half_windows[index];
        fit_row(t, index, 0, 2 * m + 1, m);
        for (int r = 1; r <= m; ++r) fit_row(t, index, r, r + m, r - 1);
        for (int r = m + 1; r <= 2 * m; ++r) fit_row(t, index, r, r, m);
    }
    // The narrow smoothing window's centre row is kept as the sample itself, as the tables
    // this filter has always used hold it.
    const float centre[5] = {0.0f, -0.000001f, 1.000002f, -0.000001f, 0.0f};
    for (int k = 0; k < 5; ++k) t.w[0][0][k] = centre[k];
    return t;
}

constexpr Weights weights = make_weights();

// One non-negative walk sample: the profile value, or the truncating mean of n samples
// from ws on, indexes clamped to the profile.
int64_t window_value(const int32_t* profile, int32_t count, int32_t i, int32_t ws, int32_t n) {
    if (n <= 1) return profile[i];
    int64_t sum = 0;
    for (int32_t k = 0; k < n; ++k) {
        int32_t j = ws + k;
        j = j < 0 ? 0 : j >= count ? count - 1 : j;
        sum += profile[j];
    }
    return sum / n;
}

}  // namespace

extern "C" {

const float* ipwCurveFilterWeights(int32_t halfWindow, int32_t order, int32_t* m) {
    if (halfWindow < 0 || halfWindow > 2 || order < 0 || order > 2) return nullptr;
    if (m) *m = half_windows[halfWindow];
    return weights.w[halfWindow][order];
}

IPErrorCode ipwCurveFilter(IPWState* st, const int32_t* profile, int32_t count, int32_t order,
                           int32_t halfWindow, int32_t** result) {
    if (halfWindow < 0 || halfWindow > 2 || order < 0 || order > 2)
        return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    if (!profile || !result) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    const int32_t m = half_windows[halfWindow], side = 2 * m + 1;
    // Every window, the centred one included, must lie inside the profile.
    if (count < side) return IPW_FAIL_IN(st, module, CURVE_SERIES_TOO_SHORT);
    int32_t* out = *result;
    if (!out) {
        out = static_cast<int32_t*>(state_calloc(st, AllocSet::general, static_cast<std::size_t>(count), 4));
        if (!out) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
        *result = out;
    }
    auto samples = state_alloc_zeroed<float>(st, AllocSet::general, static_cast<std::size_t>(count));
    if (!samples) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    float* f = samples.get();
    for (int32_t i = 0; i < count; ++i) f[i] = static_cast<float>(profile[i]);
    const float* matrix = weights.w[halfWindow][order];
    for (int32_t i = 0; i < count; ++i) {
        int32_t row = 0, first = 0, last = 0;
        if (i < m) {
            row = i + 1, first = 0, last = i + m;
        } else if (count - i > m) {
            row = 0, first = i - m, last = i + m;
        } else {
            row = count + m - i, first = i - m, last = count - 1;
        }
        const float* w = matrix + row * side;
        double sum = 0.0;
        for (int32_t k = first; k <= last; ++k) sum += double(f[k]) * double(w[k - first]);
        out[i] = static_cast<int32_t>(std::trunc(sum));
    }
    return IPS_OK;
}

IPErrorCode ipwFillEmptyBins(IPWState*, int32_t* profile, int32_t count) {
    bool seen = false;
    int64_t last = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (profile[i] != 0) {
            seen = true;
            last = profile[i];
            continue;
        }
        if (!seen) continue;
        int32_t j = i + 1;
        while (j < count && profile[j] == 0) ++j;
        if (j == count) continue;  // trailing zeros stay
        const int64_t g = j - i, next = profile[j];
        for (int64_t k = 0; k < g; ++k) profile[i + k] = static_cast<int32_t>(((g - k) * last + k * next) / g);
    }
    return IPS_OK;
}

IPErrorCode ipwArgMax(IPWState*, const int32_t* profile, int32_t from, int32_t to, int32_t* index) {
    int32_t best = from;
    for (int32_t i = from + 1; i <= to; ++i)
        if (profile[i] > profile[best]) best = i;
    *index = best;
    return IPS_OK;
}

IPErrorCode ipwFindTurn(IPWState*, const int32_t* profile, int32_t count, int32_t start,
                        int32_t stop, int32_t step, int32_t window, int32_t* index) {
    if (start == stop) {
        *index = -1;
        return IPS_OK;
    }
    const bool rising = profile[start] <= profile[start + step];
    int32_t i = start, ws = start - window / 2;
    bool have_previous = false;
    int64_t previous = 0;
    for (;;) {
        const int64_t v = window_value(profile, count, i, ws, window);
        if (have_previous && v != previous && (rising ? v < previous : v > previous)) {
            *index = i;
            return IPS_OK;
        }
        previous = v, have_previous = true;
        i += step, ws += step;
        if (i == stop) {
            *index = stop;
            return IPS_OK;
        }
    }
}

IPErrorCode ipwFindFlankEnd(IPWState* st, const int32_t* profile, int32_t start, int32_t stop,
                            int32_t step, double floorRatio, int32_t maxDistance,
                            double riseRatio, int32_t* index) {
    if (start == stop) {
        *index = -1;
        return IPS_OK;
    }
    const int32_t s = profile[start];
    const double floor = std::trunc(s * floorRatio);
    if (profile[start + step] > s) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    int32_t best = start, valley = start, previous = s;
    bool falling = true;
    for (int32_t i = start + step; i != stop; i += step) {
        const int32_t v = profile[i];
        if (v == previous) continue;
        if (v <= profile[best]) best = i;
        if (v < previous) {
            if (falling) {
                if (v < floor) return *index = i, IPS_OK;
            } else if (std::abs(int64_t{i} - valley) > maxDistance) {
                return *index = best, IPS_OK;  // the next peak lies too far from the valley
            } else {
                falling = true;
            }
        } else if (falling) {  // a valley has just passed
            if (v < floor) return *index = i, IPS_OK;
            if (v > previous * riseRatio) return *index = i - step, IPS_OK;
            valley = i;
            falling = false;
        }
        previous = v;
    }
    *index = best;
    return IPS_OK;
}

IPErrorCode ipwSplitHistogramModes(IPWState* st, const int32_t* h, int32_t count,
                                   int32_t* segmentCount, int32_t** starts, int32_t** ends) {
    if (!h || !segmentCount || !starts || !ends) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    *starts = nullptr;
    *ends = nullptr;
    if (count < 1) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    const auto n = static_cast<std::size_t>(count);
    auto curvature = state_alloc_zeroed<int32_t>(st, AllocSet::general, n);
    auto peaks = state_alloc_zeroed<int32_t>(st, AllocSet::general, n);
    auto bounds = state_alloc_zeroed<int32_t>(st, AllocSet::general, n);
    if (!curvature || !peaks || !bounds) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    int32_t* C = curvature.get();
    if (const IPErrorCode rc = ipwCurveFilter(st, h, count, 2, count <= 32 ? 0 : 2, &C))
        return IPW_FAIL_IN(st, module, rc);

    // A run of positive curvature is a valley region; its boundary is where it is cut.
    int32_t* B = bounds.get();
    int32_t nb = 0, state = 0, q = 0, p = 0;
    int64_t v = -1;
    for (int32_t j = 0; j < count; ++j) {
        const int32_t cj = C[j];
        if (state != 1) {
            if (cj > 0) state = 1, q = j, v = cj, p = j;
            else if (cj < 0) state = -1;
            continue;
        }
        if (cj >= 0) {
            if (cj > v) v = cj, p = j;
            continue;
        }
        state = -1;
        int32_t boundary = p;
        if (count > 32) {
            int64_t total = 0, running = 0;
            for (int32_t k = q; k <= p; ++k) total += C[k];
            boundary = p + 1;
            for (int32_t k = q; k <= p; ++k)
                if ((running += C[k]) > total / 5) {
                    boundary = k;
                    break;
                }
        }
        B[nb++] = boundary;
        v = -1;
    }
    if (state == 1) B[nb++] = p;
    curvature.reset();

    // Segment peaks: each boundary's segment up to the next boundary (the last leaves out
    // the last bin).
    int32_t* P = peaks.get();
    for (int32_t j = 0; j < nb; ++j) {
        const int32_t e = j < nb - 1 ? B[j + 1] : count - 1;
        int32_t top = 0;
        for (int32_t k = B[j]; k < e; ++k) top = h[k] > top ? h[k] : top;
        P[j] = top;
    }
    // A shallow valley high above its neighbour boundary, between two comparable peaks
    // that both exceed it, is dropped.
    state_ptr<int32_t> kept(nullptr, {st, AllocSet::general});
    int32_t m = 0;
    if (nb > 0) {
        kept = state_alloc_zeroed<int32_t>(st, AllocSet::general, static_cast<std::size_t>(nb));
        if (!kept) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
        for (int32_t k = 0; k < nb; ++k) {
            bool drop = false;
            if (k > 0 && k < nb - 1 && double(B[k] - B[k - 1]) / count <= 0.3) {
                const double hk = h[B[k]], hp = h[B[k - 1]], hn = h[B[k + 1]];
                const double pk = P[k], pp = P[k - 1];
                drop = (hk / hp > 1.5 && pk / hk > 1.0 && pk / pp > 0.8) ||
                       (hk / hn > 1.5 && pp / hk > 1.0 && pp / pk > 0.8);
            }
            if (!drop) kept.get()[m++] = B[k];
        }
    }
    peaks.reset();
    bounds.reset();
    const int32_t* K = kept.get();
    // No boundary at all leaves one segment over the whole histogram.
    const int32_t first = m > 0 && K[0] == 0 ? 1 : 0;
    const int32_t last = m - 1 - (m > 0 && K[m - 1] == count - 1 ? 1 : 0);
    const int32_t segments = last - first + 2;
    auto s = state_alloc_zeroed<int32_t>(st, AllocSet::general, static_cast<std::size_t>(segments));
    auto e = state_alloc_zeroed<int32_t>(st, AllocSet::general, static_cast<std::size_t>(segments));
    if (!s || !e) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    for (int32_t i = first; i <= last + 1; ++i) {
        s.get()[i - first] = i == first ? 0 : K[i - 1];
        e.get()[i - first] = i == last + 1 ? count - 1 : K[i] - 1;
    }
    *segmentCount = segments;
    *starts = s.release();
    *ends = e.release();
    return IPS_OK;
}

IPErrorCode ipwFindPeakPair(IPWState* st, const int32_t* h, int32_t count, int32_t window,
                            int32_t* first, int32_t* second) {
    if (!h || !first || !second) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (count < 1) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    int32_t d = 0, L = -1, R = -1, bL = 0, bR = 0;
    ipwArgMax(st, h, 0, count - 1, &d);
    ipwFindTurn(st, h, count, d, 0, -1, window, &L);
    ipwFindTurn(st, h, count, d, count - 1, 1, window, &R);
    if (L >= 0) ipwArgMax(st, h, 0, L, &bL);
    if (R >= 0) ipwArgMax(st, h, R, count - 1, &bR);
    if (L < 0 && R < 0) return IPW_FAIL_IN(st, module, CURVE_NO_VALLEY);
    *first = d;
    *second = L < 0 ? bR : R < 0 ? bL : h[bL] > h[bR] ? bL : bR;
    return IPS_OK;
}

}  // extern "C"
