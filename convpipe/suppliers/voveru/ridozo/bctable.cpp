// Byte lookup tables: the tone table (a spline contrast curve, then gamma) and the linear
// stretch between two levels.
#include "ipw_tone.h"

#include "ipshared/i_utils.h"

#include <cmath>

using convpipe::ip::AllocSet;
using convpipe::ip::state_calloc;

namespace {

constexpr const char* module = "bctable";

// The caller's table, or n four-byte slots allocated into *table.
uint8_t* table_of(IPWState* st, int32_t n, uint8_t** table) {
    if (!*table) *table = static_cast<uint8_t*>(state_calloc(st, AllocSet::general, static_cast<std::size_t>(n), 4));
    return *table;
}

double clamp(double v, double hi) { return v < 0.0 ? 0.0 : v > hi ? hi : v; }

}  // namespace

extern "C" {

IPErrorCode ipwBuildToneTable(IPWState* st, double gamma, double contrast, int32_t n,
                              int32_t range, int32_t reverse, uint8_t** table) {
    if (!table) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (n < 2 || !(gamma > 0.0)) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    uint8_t* out = table_of(st, n, table);
    if (!out) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);

    // Five knots (index 0 unused): the corners, the centre and one step either side of it,
    // lifted by g; g depends on contrast squared, so its sign does not change them.
    const int32_t c = n / 2;
    const double g = (10.0 * contrast * contrast + 2.0) * 0.5;
    const double X[6] = {0, 0, double(c - 1), double(c), double(c + 1), double(n - 1)};
    const double Y[6] = {0, 0, c - g, double(c), c + g, double(n - 1)};
    double* S = nullptr;
    if (const IPErrorCode rc = ipwSplineSlopes(st, X, Y, 1, 5, &S)) return IPW_FAIL_IN(st, module, rc);
    convpipe::ip::state_ptr<double> slopes(S, {st, AllocSet::general});

    const auto count = static_cast<std::size_t>(n);
    auto curve = convpipe::ip::state_alloc_zeroed<double>(st, AllocSet::general, count);
    if (!curve) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    double* T = curve.get();
    const double top = n - 1;
    for (int32_t i = 0; i < n; ++i) {
        double v = 0.0;
        if (const IPErrorCode rc = ipwSplineEval(st, X, Y, S, 1, 5, i, &v))
            return IPW_FAIL_IN(st, module, rc);
        if (contrast < 0.0) {
            if (i < c && v > c) v = c;
            if (i > c && v < c) v = c;
        }
        T[i] = clamp(v, top);
    }
    if (contrast < 0.0) {
        // A negative contrast takes the curve's inverse: it flattens the middle.
        auto inverse = convpipe::ip::state_alloc_zeroed<double>(st, AllocSet::general, count);
        if (!inverse) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
        double* U = inverse.get();
        for (std::size_t i = 0; i < count; ++i) U[i] = -1.0;
        for (std::size_t i = 0; i < count; ++i) U[static_cast<std::size_t>(std::trunc(T[i]))] = double(i);
        for (std::size_t i = 0; i < count; ++i)
            if (U[i] < 0.0) U[i] = i == 0 ? 0.0 : U[i - 1];
        curve.swap(inverse);
        T = curve.get();
    }
    for (int32_t i = 0; i < n; ++i) {
        const double k = std::trunc(std::pow(i / top, 1.0 / gamma) * top);
        const double v = clamp(T[static_cast<std::size_t>(clamp(k, top))], top);
        const auto o = static_cast<int32_t>(std::trunc(range * v / n + 0.5));
        out[reverse ? n - 1 - i : i] = static_cast<uint8_t>(o);
    }
    return IPS_OK;
}

IPErrorCode ipwBuildStretchTable(IPWState* st, int32_t n, int32_t lo, int32_t hi, uint8_t** table) {
    if (!table) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (n < 1) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    uint8_t* out = table_of(st, n, table);
    if (!out) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t v = i <= lo ? 0 : i >= hi ? n - 1 : int64_t{n} * (i - lo) / (int64_t{hi} - lo);
        out[i] = static_cast<uint8_t>(v & 0xFF);
    }
    return IPS_OK;
}

}  // extern "C"
