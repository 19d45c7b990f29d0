// The JPEG toolkit's visual-model quantisation-table designer: steps sized to the
// contrast sensitivity of the eye at the viewing distance a quality implies, so that the
// most sensitive frequency gets the level of that quality.
//
// Exports JP_HVSqtable.
#include <algorithm>
#include <cmath>

#include "codecs/jpegtk.h"

namespace {

// The distances hold at quality 100 (near_d) and quality 0 (far_d). The levels b, c, d and a
// belong to quality 100, the high knee, the low knee and quality 0, with straight lines between
// them.
struct Model {
    double near_d, far_d, low_knee, high_knee, b, c, d, a, offset, gain, density, size;
};

constexpr Model luminance{0.125, 2.2, 10, 90, 0.7, 6, 24, 50, 0, 1, 300, 8};
constexpr Model chrominance{0.25, 3.4, 10, 90, 0.4, 7.5, 30, 65, 0, 1, 300, 8};

// A zero field in the caller's parameters keeps the default, so zero itself cannot be asked for.
double pick(float v, double dflt) { return v != 0.0f ? double(v) : dflt; }

}  // namespace

extern "C" void JP_HVSqtable(int* result, int quality, float aspect, int chroma, const JP_HVSparams* params) {
    if (!result) return;
    if (quality < 1) quality = 0;
    if (quality > 100) quality = 100;
    const double n = 100 - quality;
    Model m = chroma ? chrominance : luminance;
    if (params) {
        m.near_d = pick(params->near_distance, m.near_d);
        m.far_d = pick(params->far_distance, m.far_d);
        m.low_knee = pick(params->low_knee, m.low_knee);
        m.high_knee = pick(params->high_knee, m.high_knee);
        m.b = pick(params->level_q100, m.b);
        m.c = pick(params->level_high_knee, m.c);
        m.d = pick(params->level_low_knee, m.d);
        m.a = pick(params->level_q0, m.a);
        m.offset = pick(params->offset, m.offset);
        m.gain = pick(params->gain, m.gain);
        m.density = pick(params->density, m.density);
        m.size = pick(params->size, m.size);
    }
    const int low_knee = int(std::lround(m.low_knee)), high_knee = int(std::lround(m.high_knee));
    // Written as a negated test so that a NaN aspect becomes 1 too.
    if (!(aspect > 0.0f)) aspect = 1.0f;

    const double dist = m.near_d + (m.far_d - m.near_d) * n * 0.01;
    const double p = m.size * m.density * 0.004363323 / std::atan(0.5 / dist);
    // The aspect is split between the axes so that ka * la stays p * p / 1024: an aspect of 4
    // doubles ka and halves la.
    const double ka = p * std::sqrt(double(aspect)) / 32, la = p / (32 * std::sqrt(double(aspect)));
    const double k2 = ka * ka, l2 = la * la;

    float t[31][31];
    for (int j = 0; j < 31; ++j)
        for (int k = 0; k < 31; ++k) {
            double rho = std::sqrt(j * j * l2 + k * k * k2);
            // The chroma curve falls from rho 0 on, but the luminance curve peaks at rho 3.6, so
            // the DC step need not come out smallest.
            float c = chroma ? float(std::exp(-0.2213 * rho))
                             : float(0.46 * (0.25 * rho + 0.1) * std::exp(-0.25 * rho));
            t[j][k] = c * c;
        }
    // Magnitude of the DTFT at k/64 cycles per sample of the orthonormal 8-point DCT-II
    // basis functions.
    float sp[8][31];
    const double pi = 3.14159265358979323846;
    for (int u = 0; u < 8; ++u)
        for (int k = 0; k < 31; ++k) {
            double cu = u == 0 ? 1.0 / std::sqrt(8.0) : 0.5, re = 0, im = 0;
            for (int x = 0; x < 8; ++x) {
                double b = cu * std::cos((2 * x + 1) * u * pi / 16);
                double w = 2 * pi * k / 64.0 * x;
                re += b * std::cos(w);
                im -= b * std::sin(w);
            }
            sp[u][k] = float(std::sqrt(re * re + im * im));
        }
    double r[8][8];
    int min_v = 0, min_u = 0;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double w = 0;
            for (int j = 0; j < 31; ++j) {
                double sv = double(sp[v][j]) * double(sp[v][j]);
                for (int k = 0; k < 31; ++k) w += sv * double(sp[u][k]) * double(sp[u][k]) * double(t[j][k]);
            }
            // w is the spectral energy of the basis function weighted by squared sensitivity; the
            // more visible the function, the smaller its step.
            r[v][u] = 1.0 / std::sqrt(w);
            if (r[v][u] < r[min_v][min_u]) min_v = v, min_u = u;
        }
    double level;
    // With the default luminance model, quality 50 gives n = 50, between 10 and 90, so level = 6 +
    // 18 * 40 / 80 = 15. A high knee of 100 makes this test false, which avoids dividing by zero.
    if (n < 100 - high_knee)
        level = m.b + (m.c - m.b) * n / (100 - high_knee);
    else if (n < 100 - low_knee)
        level = m.c + (m.d - m.c) * (n - (100 - high_knee)) / (high_knee - low_knee);
    else
        level = low_knee > 0 ? m.d + (m.a - m.d) * (n - (100 - low_knee)) / low_knee : m.d;
    double q[8][8];
    const double rmin = r[min_v][min_u];
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            q[v][u] = r[v][u] * level / rmin;
            if (m.offset != 0 || m.gain != 1) q[v][u] = m.gain * (m.offset + q[v][u]);
            q[v][u] = std::clamp(q[v][u], 1.0, 255.0);
        }
    double mean[15] = {}, count[15] = {};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) mean[u + v] += q[v][u], count[u + v] += 1;
    for (int i = 0; i < 15; ++i) mean[i] /= count[i];
    // Smooths each step halfway towards the mean of its anti-diagonal. The first and last
    // diagonals hold one step each, which stays as it is.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) q[v][u] = (q[v][u] + mean[u + v]) / 2;
    // When some AC step was the smallest, the DC step is replaced by the mean of its two
    // neighbours.
    if (min_v != 0 || min_u != 0) q[0][0] = (q[0][1] + q[1][0]) / 2;
    // Averages of values in 1-255 stay in that range, so no second clamp is needed after the
    // smoothing.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) result[8 * v + u] = int(std::floor(q[v][u] + 0.5));
}
