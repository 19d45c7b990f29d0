// fourt, the in-place multi-dimensional mixed-radix fast Fourier transform in single
// precision, forward or inverse, over complex or real data, undivided.
//
// Each dimension's lines are transformed one batch at a time: a batch of neighbouring lines
// is gathered into line buffers (a row of the batch is one cache line of the array, so a
// strided dimension costs no more to read than a contiguous one), transformed by
// self-sorting (Stockham) passes, one per factor, that need no digit reversal, and
// scattered back. Factors of 2 go in pairs as radix-4 passes; 3 and 5 have their own butterflies;
// every other prime is a plain DFT of its factor over the work buffer, which is why the
// work buffer bounds the largest prime. The non-square part of a length (the product of its
// unpaired primes) is bounded the same way, so the lengths refused stay those the work
// buffer has always refused. Twiddles are advanced in double by the usual recurrence; the
// data stay floats.
#include "ops/filters/fourt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace imgforge::filters {
namespace {

// Lines transformed together along a strided dimension: 8 complex floats fill a cache line.
constexpr int batch_lines = 8;

// cos and sin of 2 pi / 5 and 4 pi / 5, for the radix-5 butterfly.
constexpr float c1_5 = 0.309016994374947424f, c2_5 = -0.809016994374947424f;
constexpr float s1_5 = 0.951056516295153572f, s2_5 = 0.587785252292473129f;

struct Factors {
    std::vector<int> primes;  // ascending
    long center = 1;          // product of the primes left unpaired
    int largest = 1;
};

Factors factor(int m) {
    Factors f;
    int q = m;
    while (q % 2 == 0 && q > 1) {
        f.primes.push_back(2);
        q /= 2;
    }
    for (int d = 3; d < q; d += 2)
        while (q % d == 0 && d < q) {
            f.primes.push_back(d);
            q /= d;
        }
    if (q > 1) f.primes.push_back(q);
    for (std::size_t i = 0; i < f.primes.size();) {
        if (i + 1 < f.primes.size() && f.primes[i] == f.primes[i + 1]) {
            i += 2;
        } else {
            f.center *= f.primes[i];
            ++i;
        }
    }
    if (!f.primes.empty()) f.largest = f.primes.back();
    return f;
}

std::string listed(const int* v, std::size_t count) {
    std::string s;
    for (std::size_t k = 0; k < count; ++k) s += " " + std::to_string(v[k]);
    return s;
}

int refuse(std::string* message, const std::string& text) {
    std::fputs(text.c_str(), stderr);
    if (message != nullptr) *message = text;
    return 0;
}

// exp(sign 2 pi i k / count) for k < count, by the recurrence w += w (a + i b).
void twiddles(std::vector<double>& tw, int count, int sign) {
    tw.resize(2 * std::size_t(count));
    const double theta = sign * 2.0 * M_PI / count;
    const double s = std::sin(theta / 2.0);
    const double a = -2.0 * s * s, b = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    for (int k = 0; k < count; ++k) {
        tw[2 * std::size_t(k)] = wr;
        tw[2 * std::size_t(k) + 1] = wi;
        const double t = wr;
        wr += wr * a - wi * b;
        wi += wi * a + t * b;
    }
}

// One self-sorting pass of radix r over a line of N values: x holds nn-point sequences at
// stride s (s nn = N); y takes, for each, r sequences of nn / r points at stride s r.
// pw holds the pass's twiddles as floats, w^(p u) for u = 1 .. r - 1 per p (radices up
// to 5).
void pass(const float* x, float* y, int N, int nn, int s, int r, int sign, const std::vector<double>& tw,
          const float* pw, float* work) {
    const int m = nn / r;
    const int step = N / nn;  // twiddle index of exp(sign 2 pi i / nn)
    float w[2 * 5];
    for (int p = 0; p < m; ++p) {
        if (r <= 5) std::copy(pw + 2 * std::size_t(p) * std::size_t(r - 1), pw + 2 * std::size_t(p + 1) * std::size_t(r - 1), w + 2);
        for (int q = 0; q < s; ++q) {
            const float* in = x + 2 * std::size_t(q + s * p);
            float* out = y + 2 * std::size_t(q + s * r * p);
            const std::size_t in_stride = 2 * std::size_t(s) * std::size_t(m);
            const std::size_t out_stride = 2 * std::size_t(s);
            if (r == 2) {
                const float ar = in[0], ai = in[1], br = in[in_stride], bi = in[in_stride + 1];
                out[0] = ar + br;
                out[1] = ai + bi;
                const float dr = ar - br, di = ai - bi;
                out[out_stride] = dr * w[2] - di * w[3];
                out[out_stride + 1] = dr * w[3] + di * w[2];
            } else if (r == 4) {
                const float c0r = in[0], c0i = in[1];
                const float c1r = in[in_stride], c1i = in[in_stride + 1];
                const float c2r = in[2 * in_stride], c2i = in[2 * in_stride + 1];
                const float c3r = in[3 * in_stride], c3i = in[3 * in_stride + 1];
                const float s02r = c0r + c2r, s02i = c0i + c2i, d02r = c0r - c2r, d02i = c0i - c2i;
                const float s13r = c1r + c3r, s13i = c1i + c3i;
                // (c1 - c3) turned by the transform's quarter turn, sign i.
                const float jr = -float(sign) * (c1i - c3i), ji = float(sign) * (c1r - c3r);
                out[0] = s02r + s13r;
                out[1] = s02i + s13i;
                const float x1r = d02r + jr, x1i = d02i + ji;
                const float x2r = s02r - s13r, x2i = s02i - s13i;
                const float x3r = d02r - jr, x3i = d02i - ji;
                out[out_stride] = x1r * w[2] - x1i * w[3];
                out[out_stride + 1] = x1r * w[3] + x1i * w[2];
                out[2 * out_stride] = x2r * w[4] - x2i * w[5];
                out[2 * out_stride + 1] = x2r * w[5] + x2i * w[4];
                out[3 * out_stride] = x3r * w[6] - x3i * w[7];
                out[3 * out_stride + 1] = x3r * w[7] + x3i * w[6];
            } else if (r == 3) {
                constexpr float half_root3 = 0.866025403784438647f;
                const float c0r = in[0], c0i = in[1];
                const float c1r = in[in_stride], c1i = in[in_stride + 1];
                const float c2r = in[2 * in_stride], c2i = in[2 * in_stride + 1];
                const float tr = c1r + c2r, ti = c1i + c2i;
                const float mr = c0r - 0.5f * tr, mi = c0i - 0.5f * ti;
                const float kr = -float(sign) * half_root3 * (c1i - c2i), ki = float(sign) * half_root3 * (c1r - c2r);
                out[0] = c0r + tr;
                out[1] = c0i + ti;
                const float x1r = mr + kr, x1i = mi + ki, x2r = mr - kr, x2i = mi - ki;
                out[out_stride] = x1r * w[2] - x1i * w[3];
                out[out_stride + 1] = x1r * w[3] + x1i * w[2];
                out[2 * out_stride] = x2r * w[4] - x2i * w[5];
                out[2 * out_stride + 1] = x2r * w[5] + x2i * w[4];
            } else if (r == 5) {
                const float c0r = in[0], c0i = in[1];
                const float t1r = in[in_stride] + in[4 * in_stride], t1i = in[in_stride + 1] + in[4 * in_stride + 1];
                const float t2r = in[2 * in_stride] + in[3 * in_stride];
                const float t2i = in[2 * in_stride + 1] + in[3 * in_stride + 1];
                const float t3r = in[in_stride] - in[4 * in_stride], t3i = in[in_stride + 1] - in[4 * in_stride + 1];
                const float t4r = in[2 * in_stride] - in[3 * in_stride];
                const float t4i = in[2 * in_stride + 1] - in[3 * in_stride + 1];
                const float a1r = c0r + c1_5 * t1r + c2_5 * t2r, a1i = c0i + c1_5 * t1i + c2_5 * t2i;
                const float a2r = c0r + c2_5 * t1r + c1_5 * t2r, a2i = c0i + c2_5 * t1i + c1_5 * t2i;
                // i sign (s1 t3 + s2 t4) and i sign (s2 t3 - s1 t4)
                const float fs = float(sign);
                const float b1r = -fs * (s1_5 * t3i + s2_5 * t4i), b1i = fs * (s1_5 * t3r + s2_5 * t4r);
                const float b2r = -fs * (s2_5 * t3i - s1_5 * t4i), b2i = fs * (s2_5 * t3r - s1_5 * t4r);
                out[0] = c0r + t1r + t2r;
                out[1] = c0i + t1i + t2i;
                const float xs[8] = {a1r + b1r, a1i + b1i, a2r + b2r, a2i + b2i,
                                     a2r - b2r, a2i - b2i, a1r - b1r, a1i - b1i};
                for (int u = 1; u < 5; ++u) {
                    const float xr = xs[2 * (u - 1)], xi = xs[2 * (u - 1) + 1];
                    out[u * out_stride] = xr * w[2 * u] - xi * w[2 * u + 1];
                    out[u * out_stride + 1] = xr * w[2 * u + 1] + xi * w[2 * u];
                }
            } else {
                // An odd prime: the plain DFT of its r inputs, gathered in the work buffer.
                for (int t = 0; t < r; ++t) {
                    work[2 * t] = in[t * in_stride];
                    work[2 * t + 1] = in[t * in_stride + 1];
                }
                const int root = N / r;  // twiddle index of exp(sign 2 pi i / r)
                for (int u = 0; u < r; ++u) {
                    float sr = 0.0f, si = 0.0f;
                    int k = 0;
                    for (int t = 0; t < r; ++t) {
                        const float er = float(tw[2 * std::size_t(k * root)]);
                        const float ei = float(tw[2 * std::size_t(k * root) + 1]);
                        sr += work[2 * t] * er - work[2 * t + 1] * ei;
                        si += work[2 * t] * ei + work[2 * t + 1] * er;
                        k += u;
                        if (k >= r) k -= r;
                    }
                    const std::size_t ti = 2 * std::size_t(p * u * step);
                    const float wr = float(tw[ti]), wi = float(tw[ti + 1]);
                    out[u * out_stride] = sr * wr - si * wi;
                    out[u * out_stride + 1] = sr * wi + si * wr;
                }
            }
        }
    }
}

// The float twiddles of each pass of radix up to 5, one after another.
std::vector<float> pass_twiddles(int N, const std::vector<int>& radices, const std::vector<double>& tw) {
    std::vector<float> pw;
    int nn = N;
    for (const int r : radices) {
        const int m = nn / r, step = N / nn;
        if (r <= 5)
            for (int p = 0; p < m; ++p)
                for (int u = 1; u < r; ++u) {
                    pw.push_back(float(tw[2 * std::size_t(p * u * step)]));
                    pw.push_back(float(tw[2 * std::size_t(p * u * step) + 1]));
                }
        nn = m;
    }
    return pw;
}

// Transforms the N-point line in a (y is as long); returns the buffer that holds the result.
float* transform_line(float* a, float* y, int N, const std::vector<int>& radices, int sign,
                      const std::vector<double>& tw, const std::vector<float>& pw, float* work) {
    int nn = N, s = 1;
    std::size_t at = 0;
    for (const int r : radices) {
        pass(a, y, N, nn, s, r, sign, tw, pw.data() + at, work);
        if (r <= 5) at += 2 * std::size_t(nn / r) * std::size_t(r - 1);
        std::swap(a, y);
        nn /= r;
        s *= r;
    }
    return a;
}

std::vector<int> radices_of(const Factors& f) {
    std::vector<int> radices;
    const auto twos = std::count(f.primes.begin(), f.primes.end(), 2);
    for (long k = 0; k < twos / 2; ++k) radices.push_back(4);
    if (twos % 2 != 0) radices.push_back(2);
    for (const int p : f.primes)
        if (p != 2) radices.push_back(p);
    return radices;
}

// Transforms the lines of length m at stride `stride` (complex values) of `outer` blocks
// of m x stride values.
void transform_dimension(float* data, int m, std::size_t stride, std::size_t outer, const Factors& f, int sign,
                         float* work) {
    const std::vector<int> radices = radices_of(f);
    std::vector<double> tw;
    twiddles(tw, m, sign);
    const std::vector<float> pw = pass_twiddles(m, radices, tw);
    const std::size_t line = 2 * std::size_t(m);
    std::vector<float> a(line * batch_lines), y(line * batch_lines);
    const float* result[batch_lines];
    for (std::size_t o = 0; o < outer; ++o) {
        float* block = data + 2 * o * stride * std::size_t(m);
        for (std::size_t i0 = 0; i0 < stride; i0 += batch_lines) {
            const std::size_t lines = std::min<std::size_t>(batch_lines, stride - i0);
            for (int j = 0; j < m; ++j) {
                const float* from = block + 2 * (std::size_t(j) * stride + i0);
                for (std::size_t b = 0; b < lines; ++b) {
                    a[b * line + 2 * std::size_t(j)] = from[2 * b];
                    a[b * line + 2 * std::size_t(j) + 1] = from[2 * b + 1];
                }
            }
            // Each line's result lies in its own buffer or its partner, as the pass count falls.
            for (std::size_t b = 0; b < lines; ++b)
                result[b] = transform_line(a.data() + b * line, y.data() + b * line, m, radices, sign, tw, pw, work);
            for (int j = 0; j < m; ++j) {
                float* to = block + 2 * (std::size_t(j) * stride + i0);
                for (std::size_t b = 0; b < lines; ++b) {
                    to[2 * b] = result[b][2 * std::size_t(j)];
                    to[2 * b + 1] = result[b][2 * std::size_t(j) + 1];
                }
            }
        }
    }
}

// Turns each row's half-length complex transform (h values, from x[2j] + i x[2j + 1]) into
// the h + 1 non-negative frequencies of the real row, the rows spread from 2h to 2h + 2
// floats, last row first so that no row is overwritten before it is read.
void separate_real(float* data, int h, std::size_t rows, int sign) {
    std::vector<double> tw;
    twiddles(tw, 2 * h, sign);
    std::vector<float> row(2 * std::size_t(h) + 2);
    for (std::size_t r = rows; r-- > 0;) {
        const float* z = data + r * 2 * std::size_t(h);
        row[0] = z[0] + z[1];
        row[1] = 0.0f;
        row[2 * std::size_t(h)] = z[0] - z[1];
        row[2 * std::size_t(h) + 1] = 0.0f;
        for (int k = 1; k < h; ++k) {
            const float ar = z[2 * k], ai = z[2 * k + 1];
            const float br = z[2 * (h - k)], bi = -z[2 * (h - k) + 1];  // conj(Z[h - k])
            // even part (a + b) / 2, odd part (a - b) / 2i
            const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
            const float or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
            const float wr = float(tw[2 * std::size_t(k)]), wi = float(tw[2 * std::size_t(k) + 1]);
            row[2 * std::size_t(k)] = er + or_ * wr - oi * wi;
            row[2 * std::size_t(k) + 1] = ei + or_ * wi + oi * wr;
        }
        std::copy(row.begin(), row.end(), data + r * (2 * std::size_t(h) + 2));
    }
}

}  // namespace

int fourt(float* data, const int* n, int dimensions, int sign, int Iform, float* work, int Nwork,
          std::string* message) {
    if (dimensions <= 0) return 1;
    for (int d = 0; d < dimensions; ++d)
        if (n[d] < 1) return 1;  // no points
    const bool real = Iform == 0;
    if (real && n[0] % 2 != 0)
        return refuse(message, "fourt: Iform=" + std::to_string(Iform) + ", but n[0] is not even. Dimensions=" +
                                   listed(n, std::size_t(dimensions)) + ".\n");
    std::size_t total = 1;  // complex values of the array as it is laid out now
    for (int d = 0; d < dimensions; ++d) total *= std::size_t(d == 0 && real ? n[0] / 2 : n[d]);
    std::size_t stride = 1;
    for (int d = 0; d < dimensions; ++d) {
        const int m = d == 0 && real ? n[0] / 2 : n[d];
        if (m > 1) {
            const Factors f = factor(m);
            if (f.largest > Nwork || f.center > Nwork)
                return refuse(message, "fourt: Nwork=" + std::to_string(Nwork) + " is too small for n[" +
                                           std::to_string(d + 1) + "]=" + std::to_string(m) +
                                           ", whose center=" + std::to_string(f.center) +
                                           " and whose prime factors are" + listed(f.primes.data(), f.primes.size()) +
                                           ".\n");
            transform_dimension(data, m, stride, total / (stride * std::size_t(m)), f, sign, work);
        }
        if (d == 0 && real) {
            const std::size_t rows = total / std::size_t(m);
            separate_real(data, m, rows, sign);
            total = rows * std::size_t(m + 1);
            stride = std::size_t(m + 1);
        } else {
            stride *= std::size_t(m);
        }
    }
    return 1;
}

}  // namespace imgforge::filters
