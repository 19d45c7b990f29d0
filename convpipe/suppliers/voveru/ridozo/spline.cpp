// The cubic Hermite spline of the tone tables: knot slopes, one interval's coefficients and
// evaluation.
#include "ipw_tone.h"

#include "ipshared/i_utils.h"

using convpipe::ip::AllocSet;
using convpipe::ip::state_calloc;

namespace {

constexpr const char* module = "spline";

}  // namespace

extern "C" {

IPErrorCode ipwSplineSlopes(IPWState* st, const double* X, const double* Y, int32_t start,
                            int32_t end, double** slopes) {
    if (!slopes || !X || !Y) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    // Every knot needs the neighbours i +- 3 at the ends and one further knot: four at least.
    if (start < 0 || end - start < 3) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    double* S = *slopes;
    if (!S) {
        S = static_cast<double*>(state_calloc(st, AllocSet::general, static_cast<std::size_t>(end) + 1,
                                              sizeof(double)));
        if (!S) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    }
    for (int32_t i = start; i <= end; ++i) {
        const int32_t l = i == start ? i + 3 : i - 1;
        const int32_t r = i == end ? i - 3 : i + 1;
        const double dL = X[l] - X[i], dR = X[r] - X[i];
        const double A = (Y[l] - Y[i]) * dR, B = (Y[r] - Y[i]) * dL;
        const double K = 1.0 / ((X[l] - X[r]) * dR * dL);
        // The parabola through i, l and r: its slope at X[i] and its quadratic coefficient.
        const double s0 = K * (B * dL - A * dR);
        const double c = K * (A - B);
        double N = 0.0, W = 0.0;
        // The cubic term's least-squares fit to the further knots i - 2 and i + 2, each
        // weighted by one over its squared distance to its nearer inner neighbour.
        auto further = [&](int32_t j, bool left) {
            const double d = X[j] - X[i], e = X[j] - X[l], f = X[j] - X[r];
            const double P = d * e * f;
            const double w = left ? P / (e * e) : P / (f * f);
            N += w * ((Y[j] - Y[i]) - d * (s0 + c * d));
            W += w * P;
        };
        if (i > start + 1) further(i - 2, true);
        if (i < end - 1) further(i + 2, false);
        S[i] = s0 + (N / W) * dR * dL;
    }
    *slopes = S;
    return IPS_OK;
}

IPErrorCode ipwSplineCoefficients(IPWState*, const double* X, const double* Y, const double* S,
                                  int32_t k, double* a0, double* a1, double* a2, double* a3) {
    const double dx = X[k + 1] - X[k], dy = Y[k + 1] - Y[k];
    *a0 = Y[k];
    *a1 = S[k];
    *a2 = (3.0 * dy - dx * (2.0 * S[k] + S[k + 1])) / (dx * dx);
    *a3 = (dx * (S[k] + S[k + 1]) - 2.0 * dy) / (dx * dx * dx);
    return IPS_OK;
}

IPErrorCode ipwSplineEval(IPWState* st, const double* X, const double* Y, const double* S,
                          int32_t start, int32_t end, double x, double* y) {
    int32_t k = end + 1;
    for (int32_t i = start; i <= end; ++i)
        if (x <= X[i]) {
            k = i - 1;
            break;
        }
    if (k < 0) {
        *y = 0.0;
        return IPW_FAIL_IN(st, module, IPW_OUT_OF_BOUNDS);
    }
    if (k < start) k = start;
    if (k > end) k = end - 1;
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    ipwSplineCoefficients(st, X, Y, S, k, &a0, &a1, &a2, &a3);
    const double t = x - X[k];
    *y = a0 + t * (a1 + t * (a2 + t * a3));
    return IPS_OK;
}

}  // extern "C"
