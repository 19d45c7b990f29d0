// The connected-component threshold: a level in a long flat stretch of the curve of run
// counts per level (pixrCCHistogram), with the count itself weighed in.
#include "pixr_autothresh.h"

#include "ipplanes.h"
#include "ipw_tone.h"
#include "pixr_runstats.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using convpipe::ip::AllocSet;
using convpipe::ip::state_alloc_zeroed;
using convpipe::ip::state_ptr;

namespace {

constexpr const char* module = "ccthresh";

struct HistoHolder {
    IPWState* st;
    Histo* h = nullptr;
    ~HistoHolder() { histoDestroy(st, &h); }
};

// The trimmed range the choice was made in.
struct Range {
    std::int32_t first = 0, top = 0;
};

// The core over the histogram: every step but the refinement, which needs the caller's
// histogram and the chosen level.
IPErrorCode choose(IPWState* st, const Histo* in, int32_t weight, int32_t mode,
                   int32_t* threshold, Range* range) {
    const std::int32_t* H0 = in->valueBins;
    std::int32_t F = in->minimum, G = in->maximum;
    while (H0[F] == 0 && F < in->maximum) ++F;
    const std::int32_t v = H0[G];
    while (G > F && H0[G - 1] == v) --G;
    range->top = G;
    if (G == 0) {
        *threshold = 0;
        return IPS_OK;
    }
    if (int64_t{G} - F + 1 > 32767) return IPS_BAD_PARAMETER;
    // Working copy over F..G, smoothed over a window that grows with the span against the
    // top level (12 for the whole of 0..255).
    HistoHolder h{st};
    if (const IPErrorCode rc = histoCreate(st, F, G, 0, &h.h)) return rc;
    std::copy(H0 + F, H0 + G + 1, h.h->valueBins + F);
    const std::int64_t window = std::max<std::int64_t>(12 * (int64_t{G} - F + 1) / G, 1);
    if (const IPErrorCode rc = histoSmooth(st, h.h, static_cast<int32_t>(window), &h.h)) return rc;
    const std::int32_t* H = h.h->valueBins;
    std::int64_t sum = 0;
    for (std::int32_t l = F; l <= G; ++l) sum += H[l];
    const std::int64_t cut = 3 * (sum / (int64_t{G} - F + 1)) / 10;
    while (F <= G && H[F] < cut) ++F;
    while (G >= F && H[G] < cut) --G;
    const std::int32_t n = G - F + 1;
    // Flatness D (large where H is flat) and its span areas S; the kernel writes a
    // sentinel before each array and after the profile.
    auto D = state_alloc_zeroed<std::int32_t>(st, AllocSet::general, static_cast<std::size_t>(n) + 2);
    auto S = state_alloc_zeroed<std::int32_t>(st, AllocSet::general, static_cast<std::size_t>(n) + 1);
    if (!D || !S) return IPS_NO_MEMORY;
    std::int32_t* d = D.get() + 1;
    std::int32_t* s = S.get() + 1;
    std::int64_t m = 0;
    for (std::int32_t i = 1; i < n; ++i) {
        const std::int64_t step = std::llabs(int64_t{H[F + i]} - H[F + i - 1]);
        d[i] = static_cast<std::int32_t>(step);
        m = std::max(m, step);
    }
    for (std::int32_t i = 0; i < n; ++i) d[i] = static_cast<std::int32_t>(m - d[i]);
    if (const IPErrorCode rc = ipProfileSpanAreas(st, d, n, 1, s)) return rc;
    if (mode == 1) {
        std::int32_t smax = 0, p = -1;
        for (std::int32_t i = 0; i < n; ++i)
            if (s[i] > smax) smax = s[i], p = F + i;
        if (p < 0) p = 128;
        const std::int64_t lim = int64_t{smax} * 997 / 1000;
        const auto S_at = [&](std::int32_t l) { return s[l - F]; };
        std::int32_t left = F - 1;
        for (std::int32_t l = std::min(p - 1, G); l >= F; --l)
            if (S_at(l) <= lim) {
                left = l + 1;
                break;
            }
        std::int32_t right = G + 1;
        for (std::int32_t l = std::max(p + 1, F); l <= G; ++l)
            if (S_at(l) <= lim) {
                right = l;
                break;
            }
        if (right <= F) --right;
        *threshold = (left + right) / 2;
        return IPS_OK;
    }
    double sum_h = 0, sum_s = 0;
    for (std::int32_t i = 0; i < n; ++i) sum_h += H[F + i], sum_s += s[i];
    auto score = state_alloc_zeroed<double>(st, AllocSet::general, static_cast<std::size_t>(n));
    if (!score) return IPS_NO_MEMORY;
    double best = -1.0;
    std::int32_t t = F;
    for (std::int32_t i = 0; i < n; ++i) {
        score.get()[i] = double(weight) * s[i] * sum_h + double(H[F + i]) * sum_s;
        if (score.get()[i] > best) best = score.get()[i], t = F + i;
    }
    *threshold = t;
    range->first = F;
    range->top = G;
    return IPS_OK;
}

// Moves t toward the next valley of the caller's histogram R (untrimmed), below limit.
IPErrorCode refine(IPWState* st, const Histo* in, const Range& range, int32_t limit,
                   int32_t* threshold) {
    const std::int32_t t = *threshold, F = range.first, G = range.top;
    // R over levels 0..G-1; levels outside the histogram's range count 0.
    const auto R = [in](std::int32_t l) {
        return l >= in->minimum && l <= in->maximum ? in->valueBins[l] : 0;
    };
    std::int32_t pk = 0, best = 0;
    for (std::int32_t l = t; l < G; ++l)
        if (R(l) > best) best = R(l), pk = l;
    std::int32_t u = -1;
    if (pk - t < std::max((G - F) / 16, 1)) {
        auto profile = state_alloc_zeroed<std::int32_t>(st, AllocSet::general,
                                                        static_cast<std::size_t>(std::max(G, 1)));
        if (!profile) return IPS_NO_MEMORY;
        for (std::int32_t l = 0; l < G; ++l) profile.get()[l] = R(l);
        int32_t* a1_raw = nullptr;
        int32_t* a2_raw = nullptr;
        const IPErrorCode rc1 = ipwCurveFilter(st, profile.get(), G, 1, 1, &a1_raw);
        state_ptr<std::int32_t> a1(a1_raw, convpipe::ip::StateFree{st, AllocSet::general});
        if (rc1) return rc1;
        const IPErrorCode rc2 = ipwCurveFilter(st, profile.get(), G, 2, 1, &a2_raw);
        state_ptr<std::int32_t> a2(a2_raw, convpipe::ip::StateFree{st, AllocSet::general});
        if (rc2) return rc2;
        u = 0;
        for (std::int32_t k = t; k < G; ++k)
            if (a1.get()[k] > 0 && a2.get()[k] > 0) {
                u = k == t ? k : k - 1;
                break;
            }
        if (u >= limit) {
            // From level 1 at least: level 0 has no slope before it to compare with.
            u = -1;
            for (std::int32_t k = std::max(t, 1); k < G; ++k)
                if (a2.get()[k] > a2.get()[k - 1]) {
                    u = k == t ? k : k - 1;
                    break;
                }
        }
    } else {
        std::int32_t low = INT32_MAX;
        for (std::int32_t l = t; l < pk; ++l)
            if (R(l) < low) low = R(l), u = l;
    }
    if (u >= limit) u = (limit + t) / 2;
    if (u != -1) *threshold = u;
    return IPS_OK;
}

}  // namespace

extern "C" IPErrorCode histoCCThreshold(IPWState* st, const Histo* histogram, int32_t weight,
                                        int32_t refined, int32_t limit, int32_t mode,
                                        int32_t* threshold);

namespace {

// The raster forms: the component histogram, the core, and a 4-bit answer on its own
// scale (the histogram files a 4-bit pixel under its value times 16).
IPErrorCode raster_threshold(IPWState* st, Pixr* raster, int32_t weight, int32_t refined,
                             int32_t limit, int32_t mode, int32_t* threshold) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_CHANNELS_1,
                                            PIXR_FRAME_32))
        return rc;
    if (!threshold) return IPW_NULL_POINTER;
    HistoHolder h{st};
    if (const IPErrorCode rc = pixrCCHistogram(st, raster, 0, 0, &h.h)) return rc;
    std::int32_t t = 0;
    if (const IPErrorCode rc = histoCCThreshold(st, h.h, weight, refined, limit, mode, &t)) return rc;
    *threshold = raster->u.body.depth == 4 ? (t + 8) / 16 : t;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode histoCCThreshold(IPWState* st, const Histo* histogram, int32_t weight,
                             int32_t refined, int32_t limit, int32_t mode, int32_t* threshold) {
    if (!histogram || !threshold) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    std::int32_t t = 0;
    Range range;
    if (const IPErrorCode rc = choose(st, histogram, weight, mode, &t, &range))
        return IPW_FAIL_IN(st, module, rc);
    if (refined && mode != 1 && range.top != 0)
        if (const IPErrorCode rc = refine(st, histogram, range, limit, &t))
            return IPW_FAIL_IN(st, module, rc);
    *threshold = t;
    return IPS_OK;
}

IPErrorCode pixrCCThresholdRefined(IPWState* st, Pixr* raster, int32_t weight, int32_t limit,
                                   int32_t* threshold) {
    if (const IPErrorCode rc = raster_threshold(st, raster, weight, 1, limit, 0, threshold))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrCCThreshold(IPWState* st, Pixr* raster, int32_t weight, int32_t mode,
                            int32_t* threshold) {
    if (const IPErrorCode rc = raster_threshold(st, raster, weight, 0, 0, mode, threshold))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // extern "C"
