// The wavelet filter banks: symmetric QMF banks (1-5, near-perfect reconstruction),
// orthogonal banks (6-11) whose ends are reconstructed exactly by least-squares boundary
// filters made when the bank is built, biorthogonal banks (12-14) with odd symmetric pairs,
// and the Haar bank (15).
//
// Sums are formed in long double (80 bits on x86-64) and stored as floats; this file is
// built without contraction into fused multiply-adds, so every build rounds alike. The
// coefficient table is read only; a bank owns only its boundary filters. Extension buffers
// are zeroed and only filled from inside the vector, so a vector shorter than the bank
// allows (reported through the engine's error output, as ever) reads zeros, not memory
// outside.
#include "ops/filters/waveletbanks.h"

#include <algorithm>
#include <cmath>

#include "qeng_messages.h"

namespace imgforge::filters {
namespace {

using Wide = long double;

// The QMF tables are symmetric and hold the lowpass alone: the highpass is the same taps with
// alternating signs, which qmf_analysis gets by subtracting instead of adding. Their lengths are
// multiples of 4, as the L / 4 in qmf_synthesis needs.
const float bank1[] = {0.0133248856f, -0.100288972f, 0.0985521525f, 0.695518732f,
                       0.695518732f,  0.0985521525f, -0.100288972f, 0.0133248856f};
const float bank2[] = {-0.00538234599f, 0.0266406089f, -0.00382915116f, -0.1196585f,
                       0.124990381f,    0.684345782f,  0.684345782f,    0.124990381f,
                       -0.1196585f,     -0.00382915116f, 0.0266406089f, -0.00538234599f};
const float bank3[] = {0.00410109805f, -0.0141114146f, -0.00271825516f, 0.0508979186f, -0.0228090435f, -0.134859294f,
                       0.151127428f,   0.675478339f,   0.675478339f,    0.151127428f,  -0.134859294f,  -0.0228090435f,
                       0.0508979186f,  -0.00271825516f, -0.0141114146f, 0.00410109805f};
const float bank4[] = {0.00329466281f,  -0.00733113522f, -0.00321528153f, 0.0191520117f, -0.000920061953f,
                       -0.0389712416f,  0.0142100016f,   0.0719702169f,   -0.0489990525f, -0.141275033f,
                       0.176306143f,    0.662885547f,    0.662885547f,    0.176306143f,  -0.141275033f,
                       -0.0489990525f,  0.0719702169f,   0.0142100016f,   -0.0389712416f, -0.000920061953f,
                       0.0191520117f,   -0.00321528153f, -0.00733113522f, 0.00329466281f};
const float bank5[] = {0.000977377873f, -0.00198541419f, -0.00179378793f, 0.00598851219f, 0.00200019823f,
                       -0.0133771002f,  -0.000184407545f, 0.0254315473f,  -0.00592244603f, -0.0441814438f,
                       0.020604454f,    0.0748847052f,   -0.0556518175f,  -0.141152695f,  0.181822166f,
                       0.659646928f,    0.659646928f,    0.181822166f,    -0.141152695f,  -0.0556518175f,
                       0.0748847052f,   0.020604454f,    -0.0441814438f,  -0.00592244603f, 0.0254315473f,
                       -0.000184407545f, -0.0133771002f, 0.00200019823f,  0.00598851219f, -0.00179378793f,
                       -0.00198541419f, 0.000977377873f};
const float bank6[] = {0.353553385f, 0.853553414f, 0.353553385f, -0.146446615f};
const float bank7[] = {0.0259714182f, -0.0528827868f, -0.168351382f, 0.34279567f,
                       0.827581942f,  0.406436175f,   0.0219047684f, 0.0107577136f};
const float bank8[] = {-0.0727326199f, 0.337897658f, 0.852572024f, 0.384864837f, -0.0727329627f, -0.0156557281f};
const float bank9[] = {-0.0990297645f, -0.0333574787f, 0.504015088f, 0.791288495f,
                       0.313375533f,   -0.0919401273f, -0.015157098f, 0.0449975207f};
const float bank10[] = {0.0273330677f, 0.0295194909f, -0.0391342491f, 0.199397534f,   0.723407686f,
                        0.633978963f,  0.0166021064f, -0.175328091f,  -0.0211018343f, 0.0195388831f};
const float bank11[] = {-0.0255159456f, 0.00319432397f, 0.058146432f,  -0.0286078863f, -0.0419415087f, 0.370519251f,
                        0.764402628f,   0.4883219f,     -0.0588468723f, -0.166629866f, 0.00568915065f, 0.045444373f};
const float bank12[] = {-0.176776692f, 0.353553385f, 1.06066012f, 0.353553385f, -0.176776692f};
// The two leading zeros pad the highpass to the lowpass's length and put its centre at index 3,
// one past the lowpass centre at 2. One window then serves both, with low value r centred on
// sample 2r and high value r on sample 2r + 1.
const float bank12g[] = {0.0f, 0.0f, -0.353553385f, 0.707106769f, -0.353553385f};
const float bank13[] = {0.0378284566f, -0.023849465f, -0.110624403f, 0.377402842f, 0.852698684f,
                        0.377402842f,  -0.110624403f, -0.023849465f, 0.0378284566f};
const float bank13g[] = {0.0f,          0.0f,          0.0645388812f, -0.0406894162f, -0.418092281f,
                         0.788485587f,  -0.418092281f, -0.0406894162f, 0.0645388812f};
const float bank14[] = {-0.00906592607f, 0.00402235519f, 0.0505914763f,  -0.0358183384f, -0.0736995786f,
                        0.410098106f,    0.820952296f,   0.410098106f,   -0.0736995786f, -0.0358183384f,
                        0.0505914763f,   0.00402235519f, -0.00906592607f};
const float bank14g[] = {0.0f,           0.0f,          -0.013254351f, 0.00588066876f, 0.101623707f,
                         -0.0646380484f, -0.418793082f, 0.778362215f,  -0.418793082f,  -0.0646380484f,
                         0.101623707f,   0.00588066876f, -0.013254351f};
// A single factor, about 1 / sqrt(2), although the table gives this bank L = 2; code for the Haar
// kind may read h[0] but not h[1].
const float haar_factor[] = {0.70710677f};

// One row of the bank table. L is the number of taps, and g is set just for the biorthogonal
// banks, whose highpass cannot be derived from h.
struct TableEntry {
    BankKind kind;
    int L;
    const float* h;
    const float* g;
};

// Bank number n sits at index n - 1. The numbers are stored in the headers of written pyramids, so
// reordering the rows would rebuild those with the wrong filters.
const TableEntry table[] = {
    {BankKind::qmf, 8, bank1, nullptr},           {BankKind::qmf, 12, bank2, nullptr},
    {BankKind::qmf, 16, bank3, nullptr},          {BankKind::qmf, 24, bank4, nullptr},
    {BankKind::qmf, 32, bank5, nullptr},          {BankKind::orthogonal, 4, bank6, nullptr},
    {BankKind::orthogonal, 8, bank7, nullptr},    {BankKind::orthogonal, 6, bank8, nullptr},
    {BankKind::orthogonal, 8, bank9, nullptr},    {BankKind::orthogonal, 10, bank10, nullptr},
    {BankKind::orthogonal, 12, bank11, nullptr},  {BankKind::biorthogonal, 5, bank12, bank12g},
    {BankKind::biorthogonal, 9, bank13, bank13g}, {BankKind::biorthogonal, 13, bank14, bank14g},
    {BankKind::haar, 2, haar_factor, nullptr},
};

// Reports and returns; the callers then carry on with the vector they were given.
void too_big() { QEngError("Filter too big to fold vector.\n"); }

// x extended by e on each side, mirrored with the edge sample repeated; entries whose
// source lies outside a short vector stay zero.
void mirror_repeat(const float* x, int N, int e, std::vector<float>& ext) {
    ext.assign(std::size_t(N + 2 * e), 0.0f);
    std::copy(x, x + N, ext.begin() + e);
    // With x = a b c d and e = 2 the result is b a a b c d d c. The second condition stops the
    // mirror at the far end of a vector shorter than e.
    for (int t = 0; t < e && t < N; ++t) {
        ext[std::size_t(e - 1 - t)] = x[t];
        ext[std::size_t(e + N + t)] = x[N - 1 - t];
    }
}

// The highpass of an orthogonal bank: g[j] = (-1)^(j+1) h[L - 1 - j].
float orthogonal_g(const WaveletFilterBank& b, int j) { return (j % 2 == 0 ? -1.0f : 1.0f) * b.h[b.L - 1 - j]; }

// Splits x into its low half followed by its high half, in place. N must be even, which the
// multiple-of-size check in the operation's init provides at every level.
void qmf_analysis(const WaveletFilterBank& b, float* x, int N) {
    const int L = b.L, e = L / 2 - 1, half = N / 2;
    if (e > N) too_big();
    std::vector<float> ext;
    // The extension is a copy, so x can be overwritten while later windows still need the old
    // samples. The last window starts at N - 2 and ends at N + L - 3, exactly the last extended
    // entry.
    mirror_repeat(x, N, e, ext);
    for (int r = 0; r < half; ++r) {
        Wide A = 0, B = 0;
        for (int k = 0; k < L / 2; ++k) {
            // Even and odd taps are summed apart. Their sum is the lowpass result and their
            // difference the result of the sign-alternated highpass, so both bands cost one set of
            // products.
            A += Wide(b.h[2 * k]) * ext[std::size_t(2 * r + 2 * k)];
            B += Wide(b.h[2 * k + 1]) * ext[std::size_t(2 * r + 2 * k + 1)];
        }
        x[r] = float(A + B);
        x[half + r] = float(A - B);
    }
}

// Inverse of qmf_analysis up to the small error these banks have by design: the bands are extended
// by q = L / 4 values at each end, then upsampled by 2 and filtered with the same taps.
void qmf_synthesis(const WaveletFilterBank& b, float* x, int N) {
    const int L = b.L, e = L / 2 - 1, q = L / 4, half = N / 2;
    if (e > N) too_big();
    const float* low = x;
    const float* high = x + half;
    // The pairs (low - high, low + high) mirrored at each end, (low + high, low - high)
    // between; a position outside a short vector pairs zeros.
    std::vector<Wide> a, bb;
    // Mirroring a signal flips the sign of its high values, because a symmetric filter of even
    // length becomes antisymmetric when its signs alternate. The low values keep theirs, so sum
    // and difference trade places in the mirrored part.
    auto add = [&](int p, bool mirrored) {
        const Wide l = p >= 0 && p < half ? Wide(low[p]) : 0, hi = p >= 0 && p < half ? Wide(high[p]) : 0;
        a.push_back(mirrored ? l - hi : l + hi);
        bb.push_back(mirrored ? l + hi : l - hi);
    };
    // With L = 8, q is 2 and the order of positions is 1, 0, then 0 to half - 1, then half - 1,
    // half - 2.
    for (int p = q - 1; p >= 0; --p) add(p, true);
    for (int p = 0; p < half; ++p) add(p, false);
    for (int p = half - 1; p >= half - q; --p) add(p, true);
    std::vector<Wide> y(std::size_t(N + 2 * e + 4 * q), 0);
    for (std::size_t t = 0; t < a.size(); ++t)
        for (int k = 0; k < L / 2; ++k) {
            y[2 * t + 2 * std::size_t(k)] += a[t] * b.h[2 * k];
            y[2 * t + 2 * std::size_t(k) + 1] += bb[t] * b.h[2 * k + 1];
        }
    // The q mirrored pairs shift the output by 2q = L / 2 and the filter by e = L / 2 - 1,
    // together L - 1. low and high point into x, so nothing may be stored there before y is
    // complete.
    for (int i = 0; i < N; ++i) x[i] = float(y[std::size_t(L - 1 + i)]);
}

// Both filters slide over the same mirrored extension in steps of 2. That mirroring is what
// boundary_filters assumes when it solves for the ends, so the two must change together.
void orthogonal_analysis(const WaveletFilterBank& b, float* x, int N) {
    const int L = b.L, n = L / 2 - 1, half = N / 2;
    if (n > N) too_big();
    std::vector<float> ext;
    mirror_repeat(x, N, n, ext);
    for (int r = 0; r < half; ++r) {
        Wide lo = 0, hi = 0;
        for (int j = 0; j < L; ++j) {
            lo += Wide(b.h[j]) * ext[std::size_t(2 * r + j)];
            hi += Wide(orthogonal_g(b, j)) * ext[std::size_t(2 * r + j)];
        }
        x[r] = float(lo);
        x[half + r] = float(hi);
    }
}

// Applies the transposed filters, which undoes an orthogonal bank wherever all overlapping windows
// are present. The first and last M values of y lack some windows and mix true samples with
// mirrored ones, so the ends are solved for separately.
void orthogonal_synthesis(const WaveletFilterBank& b, float* x, int N) {
    const int L = b.L, n = L / 2 - 1, M = L - 2, half = N / 2;
    // All of both bands is summed into y before x is written, since x holds the bands themselves.
    std::vector<Wide> y(std::size_t(N + M), 0);
    for (int r = 0; r < half; ++r)
        for (int j = 0; j < L; ++j)
            y[std::size_t(2 * r + j)] += Wide(b.h[j]) * x[r] + Wide(orthogonal_g(b, j)) * x[half + r];
    // The ends through the boundary filters, the rest as it stands shifted by M.
    for (int i = 0; i < n && i < N; ++i) {
        Wide l = 0, rr = 0;
        for (int k = 0; k < M; ++k) {
            // Row i of the left filter recovers sample i from the first M values of y; the right
            // filter does the same for sample N - n + i from the last M.
            l += Wide(b.left[std::size_t(i * M + k)]) * y[std::size_t(k)];
            rr += Wide(b.right[std::size_t(i * M + k)]) * y[std::size_t(N + k)];
        }
        x[i] = float(l);
        // Keeps the index inside the vector when it is shorter than the n samples at one end.
        if (N - n + i >= 0) x[N - n + i] = float(rr);
    }
    // Fills what the ends leave. For L = 8 and N = 16, n is 3 and M is 6: samples 0 to 2 and 13 to
    // 15 come from the boundary filters, and samples 3 to 12 are y[6] to y[15].
    for (int t = 0; t < N - M; ++t) x[n + t] = float(y[std::size_t(M + t)]);
}

void biorthogonal_analysis(const WaveletFilterBank& b, float* x, int N) {
    const int L = b.L, i = (L - 1) / 2, half = N / 2;
    if (i > N) too_big();
    // Mirrored without repeating the edge sample.
    std::vector<float> ext(std::size_t(N + 2 * i), 0.0f);
    std::copy(x, x + N, ext.begin() + i);
    // With x = a b c d and i = 2 the extension is c b a b c d c 0. Odd symmetric filters are
    // centred on a sample, so the mirror turns on the edge sample without doubling it.
    for (int t = 0; t < i && 1 + t < N; ++t) ext[std::size_t(i - 1 - t)] = x[1 + t];
    // One value fewer than on the left is enough: the last window ends at N + 2i - 2, so the final
    // zero is not read.
    for (int t = 0; t < i - 1 && N - 2 - t >= 0; ++t) ext[std::size_t(i + N + t)] = x[N - 2 - t];
    for (int r = 0; r < half; ++r) {
        Wide lo = 0, hi = 0;
        for (int j = 0; j < L; ++j) {
            lo += Wide(b.h[j]) * ext[std::size_t(2 * r + j)];
            hi += Wide(b.g[j]) * ext[std::size_t(2 * r + j)];
        }
        x[r] = float(lo);
        x[half + r] = float(hi);
    }
}

// Extends both bands as the analysis of a mirrored signal would have continued them, then
// upsamples and filters each with the modulated form of the other band's analysis filter, so that
// the aliasing of the two cancels.
void biorthogonal_synthesis(const WaveletFilterBank& b, float* x, int N) {
    const int L = b.L, i = (L - 1) / 2, a = (i + 1) / 2, bh = i / 2, half = N / 2;
    const int span = half + a + bh;
    std::vector<float> lowx(std::size_t(span), 0.0f), highx(std::size_t(span), 0.0f);
    // Positions outside the band give zero, which covers vectors too short for the mirroring
    // below.
    auto band = [&](const float* v, int p) { return p >= 0 && p < half ? v[p] : 0.0f; };
    const float* low = x;
    const float* high = x + half;
    for (int p = 0; p < half; ++p) {
        lowx[std::size_t(a + p)] = low[p];
        highx[std::size_t(bh + p)] = high[p];
    }
    // Low values sit on even samples and high values on odd ones. Turning about sample 0 maps low
    // position p to -p, so the edge is not repeated, and high p to -p - 1, so it is. At sample N -
    // 1 the roles swap, which is why the four loops differ.
    for (int t = 0; t < a; ++t) lowx[std::size_t(a - 1 - t)] = band(low, 1 + t);
    for (int t = 0; t < bh; ++t) lowx[std::size_t(a + half + t)] = band(low, half - 1 - t);
    for (int t = 0; t < bh; ++t) highx[std::size_t(bh - 1 - t)] = band(high, t);
    for (int t = 0; t < a; ++t) highx[std::size_t(bh + half + t)] = band(high, half - 2 - t);
    // The modulated filters, worked out here so the shared table stays as it is.
    float hm[16], gm[16];
    for (int j = 0; j < L; ++j) {
        // The sign patterns are opposite, hm flipping the odd taps and gm the even ones. Matching
        // them would add the aliasing of the two bands instead of cancelling it.
        hm[j] = j % 2 == 0 ? b.h[j] : -b.h[j];
        gm[j] = j % 2 == 0 ? -b.g[j] : b.g[j];
    }
    std::vector<Wide> y(std::size_t(N + 2 * L - 1), 0);
    for (int t = 0; t < span; ++t)
        for (int j = 0; j < L; ++j)
            y[std::size_t(2 * t + j)] += Wide(highx[std::size_t(t)]) * hm[L - 1 - j] +
                                         Wide(lowx[std::size_t(t)]) * gm[L - 1 - j];
    // Low value 0 stands at t = a, and the centre tap of its reversed filter is at i - 1, so
    // sample 0 lands at 2a + i - 1. For the lengths in the table that equals L - 2.
    for (int k = 0; k < N; ++k) x[k] = float(y[std::size_t(L - 2 + k)]);
}

void haar_analysis(const WaveletFilterBank& b, float* x, int N) {
    const int half = N / 2;
    const Wide s = b.h[0];
    // A copy is needed because the high value of pair r goes to half + r, which for early r holds
    // samples not yet read.
    std::vector<float> v(x, x + N);
    for (int r = 0; r < half; ++r) {
        x[r] = float((Wide(v[std::size_t(2 * r)]) + v[std::size_t(2 * r + 1)]) * s);
        x[half + r] = float((Wide(v[std::size_t(2 * r)]) - v[std::size_t(2 * r + 1)]) * s);
    }
}

void haar_synthesis(const WaveletFilterBank& b, float* x, int N) {
    const int half = N / 2;
    // The factor is the same as in analysis, since using it twice gives 1/2. The pair 3, 1 becomes
    // about 2.828 and 1.414, and here the sum and difference give 3 and 1 again.
    const Wide s = b.h[0];
    std::vector<float> v(x, x + N);
    for (int r = 0; r < half; ++r) {
        x[2 * r] = float((Wide(v[std::size_t(r)]) + v[std::size_t(half + r)]) * s);
        x[2 * r + 1] = float((Wide(v[std::size_t(r)]) - v[std::size_t(half + r)]) * s);
    }
}

// Products summed with every partial sum stored as a float.
using Matrix = std::vector<std::vector<float>>;

// Zero-filled, which boundary_filters counts on for the places outside its shifted filters.
Matrix matrix(int rows, int cols) { return Matrix(std::size_t(rows), std::vector<float>(std::size_t(cols), 0.0f)); }

// a^T a over the columns c0 .. c0 + M - 1 of p.
Matrix gram(const Matrix& p, int c0, int M) {
    Matrix g = matrix(M, M);
    for (int r = 0; r < M; ++r)
        for (int c = 0; c < M; ++c) {
            float s = 0.0f;
            // Sums over the M rows of p, so entry (r, c) tells how strongly input column c0 + c
            // reaches output c0 + r after analysis and transposed synthesis.
            for (int k = 0; k < M; ++k) s += p[std::size_t(k)][std::size_t(c0 + r)] * p[std::size_t(k)][std::size_t(c0 + c)];
            g[std::size_t(r)][std::size_t(c)] = s;
        }
    return g;
}

// LU decomposition by Crout's method with partial pivoting and implicit row scaling, in
// place; the row order in index.
void lu_decompose(Matrix& a, std::vector<int>& index) {
    const int n = int(a.size());
    std::vector<float> scale(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        float big = 0.0f;
        for (int j = 0; j < n; ++j) big = std::max(big, std::fabs(a[std::size_t(i)][std::size_t(j)]));
        // A row of zeros is reported and given scale 1, so the division below stays defined and
        // the routine still finishes.
        if (big == 0.0f) {
            QEngError("Singular matrix in routine LUDCMP\n");
            big = 1.0f;
        }
        scale[std::size_t(i)] = 1.0f / big;
    }
    index.assign(std::size_t(n), 0);
    for (int j = 0; j < n; ++j) {
        // Entries above the diagonal come first in each column, as the entries on and below it use
        // them.
        for (int i = 0; i < j; ++i) {
            float s = a[std::size_t(i)][std::size_t(j)];
            for (int k = 0; k < i; ++k) s -= a[std::size_t(i)][std::size_t(k)] * a[std::size_t(k)][std::size_t(j)];
            a[std::size_t(i)][std::size_t(j)] = s;
        }
        float big = 0.0f;
        int pivot = j;
        for (int i = j; i < n; ++i) {
            float s = a[std::size_t(i)][std::size_t(j)];
            for (int k = 0; k < j; ++k) s -= a[std::size_t(i)][std::size_t(k)] * a[std::size_t(k)][std::size_t(j)];
            a[std::size_t(i)][std::size_t(j)] = s;
            // Candidates are compared relative to the largest entry their row started with, so a
            // row is not picked as pivot merely for holding large numbers.
            const float d = scale[std::size_t(i)] * std::fabs(s);
            if (d >= big) {  // among equals the later row
                big = d;
                pivot = i;
            }
        }
        if (pivot != j) {
            std::swap(a[std::size_t(pivot)], a[std::size_t(j)]);
            // Copied one way alone: row j is finished as a pivot candidate, so its own scale is
            // not needed again.
            scale[std::size_t(pivot)] = scale[std::size_t(j)];
        }
        // index[j] records the swap made at step j and not a finished permutation; lu_solve has to
        // replay the swaps in the same order.
        index[std::size_t(j)] = pivot;
        // A zero pivot becomes a tiny value so that the division here, and the one in lu_solve, do
        // not divide by zero.
        if (a[std::size_t(j)][std::size_t(j)] == 0.0f) a[std::size_t(j)][std::size_t(j)] = 1e-20f;
        const float d = 1.0f / a[std::size_t(j)][std::size_t(j)];
        for (int i = j + 1; i < n; ++i) a[std::size_t(i)][std::size_t(j)] *= d;
    }
}

// Solves for one right-hand side using the output of lu_decompose, and replaces v by the solution.
// The lower factor has an implied diagonal of ones, so the first pass has no division.
void lu_solve(const Matrix& a, const std::vector<int>& index, std::vector<float>& v) {
    const int n = int(a.size());
    int first = -1;
    for (int i = 0; i < n; ++i) {
        // Replays the swap of step i on the right-hand side while substituting forward.
        const int ip = index[std::size_t(i)];
        float s = v[std::size_t(ip)];
        v[std::size_t(ip)] = v[std::size_t(i)];
        // first marks the first nonzero entry met. Products before it would be zero, which saves
        // work for the unit vectors least_squares passes in.
        if (first >= 0)
            for (int j = first; j < i; ++j) s -= a[std::size_t(i)][std::size_t(j)] * v[std::size_t(j)];
        else if (s != 0.0f)
            first = i;
        v[std::size_t(i)] = s;
    }
    // Back substitution through the upper factor, from the last unknown up, since each needs those
    // after it.
    for (int i = n - 1; i >= 0; --i) {
        float s = v[std::size_t(i)];
        for (int j = i + 1; j < n; ++j) s -= a[std::size_t(i)][std::size_t(j)] * v[std::size_t(j)];
        v[std::size_t(i)] = s / a[std::size_t(i)][std::size_t(i)];
    }
}

// (V^T V)^-1 V^T, n x M, row-major.
std::vector<float> least_squares(const Matrix& V, int n, int M) {
    // The n x n normal matrix. V has more rows than columns, M = 2n where boundary_filters calls
    // this, so there is no plain inverse to take.
    Matrix vtv = matrix(n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            float s = 0.0f;
            for (int k = 0; k < M; ++k) s += V[std::size_t(k)][std::size_t(r)] * V[std::size_t(k)][std::size_t(c)];
            vtv[std::size_t(r)][std::size_t(c)] = s;
        }
    std::vector<int> index;
    lu_decompose(vtv, index);
    Matrix inverse = matrix(n, n);
    std::vector<float> unit(static_cast<std::size_t>(n));
    // Solving for each unit vector gives the inverse one column at a time; the decomposition is
    // done once and reused.
    for (int c = 0; c < n; ++c) {
        std::fill(unit.begin(), unit.end(), 0.0f);
        unit[std::size_t(c)] = 1.0f;
        lu_solve(vtv, index, unit);
        for (int r = 0; r < n; ++r) inverse[std::size_t(r)][std::size_t(c)] = unit[std::size_t(r)];
    }
    std::vector<float> out(std::size_t(n) * std::size_t(M));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < M; ++c) {
            float s = 0.0f;
            for (int k = 0; k < n; ++k) s += inverse[std::size_t(r)][std::size_t(k)] * V[std::size_t(c)][std::size_t(k)];
            out[std::size_t(r) * std::size_t(M) + std::size_t(c)] = s;
        }
    return out;
}

// Finds the filters that recover the n samples at each end. The first M values of the transposed
// synthesis depend on the first M extended samples alone, and these are the n end samples and
// their mirror images: M equations for n unknowns, solved by least squares. With L = 4, sample 0
// is found from two values.
void boundary_filters(WaveletFilterBank& b) {
    const int L = b.L, n = L / 2 - 1, M = L - 2;
    // Holds n pairs of lowpass and highpass rows, each pair two columns further on. The last one
    // ends at column 2M - 1, so columns 0 to M - 1 describe the left end and M to 2M - 1 the
    // right.
    Matrix p = matrix(M, 2 * M);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < L; ++j) {
            p[std::size_t(2 * i)][std::size_t(2 * i + j)] = b.h[j];
            p[std::size_t(2 * i + 1)][std::size_t(2 * i + j)] = orthogonal_g(b, j);
        }
    Matrix g = gram(p, 0, M);
    Matrix v = matrix(M, n);
    // Extended positions n + j and n - 1 - j both carry sample j, because mirror_repeat doubles
    // the edge, so their two columns are added into one.
    for (int r = 0; r < M; ++r)
        for (int j = 0; j < n; ++j)
            v[std::size_t(r)][std::size_t(j)] = g[std::size_t(r)][std::size_t(n + j)] + g[std::size_t(r)][std::size_t(n - 1 - j)];
    b.left = least_squares(v, n, M);
    g = gram(p, M, M);
    // On the right the true samples come first and the mirror after them: position i and position
    // M - 1 - i both carry sample N - n + i.
    for (int r = 0; r < M; ++r)
        for (int i = 0; i < n; ++i)
            v[std::size_t(r)][std::size_t(i)] = g[std::size_t(r)][std::size_t(i)] + g[std::size_t(r)][std::size_t(M - 1 - i)];
    b.right = least_squares(v, n, M);
}

}  // namespace

// A number outside the table gives bank 3, the default of the operation. h and g point into the
// static tables, so they stay valid in copies of the bank.
WaveletFilterBank make_bank(int number) {
    if (number < 1 || number > 15) number = 3;
    const TableEntry& e = table[number - 1];
    WaveletFilterBank b;
    b.number = number;
    b.kind = e.kind;
    b.L = e.L;
    b.h = e.h;
    b.g = e.g;
    switch (e.kind) {
        case BankKind::qmf:
            b.analysis = qmf_analysis;
            b.synthesis = qmf_synthesis;
            break;
        case BankKind::orthogonal:
            b.analysis = orthogonal_analysis;
            b.synthesis = orthogonal_synthesis;
            // Has to come after L and h are set, as it reads both; the other kinds need no
            // boundary filters and leave left and right as they were constructed.
            boundary_filters(b);
            break;
        case BankKind::biorthogonal:
            b.analysis = biorthogonal_analysis;
            b.synthesis = biorthogonal_synthesis;
            break;
        case BankKind::haar:
            b.analysis = haar_analysis;
            b.synthesis = haar_synthesis;
            break;
    }
    return b;
}

// Shortest vector both directions of a bank can handle without running out of samples to mirror.
// It falls back to bank 3 for the same numbers as make_bank, so the check and the bank agree.
int bank_minimum(int number) {
    if (number < 1 || number > 15) number = 3;
    const TableEntry& e = table[number - 1];
    switch (e.kind) {
        // Synthesis mirrors L / 4 values of a half-length band, so the vector needs L / 2 samples:
        // 8 for bank 3.
        case BankKind::qmf: return e.L / 2;
        // The two ends of n = L / 2 - 1 samples must not overlap, which takes L - 2.
        case BankKind::orthogonal: return e.L - 2;
        // Synthesis mirrors a values past the edge one, so half the length must be at least a + 1.
        // For 5, 9 and 13 taps a is 1, 2 and 3, giving 4, 6 and 8.
        case BankKind::biorthogonal: return e.L == 5 ? 4 : e.L == 9 ? 6 : 8;
        case BankKind::haar: break;
    }
    return 2;
}

// Transforms the top-left height x width corner and leaves the rest of the rows alone. Afterwards
// the low band is its top-left quarter, which the next level takes as its region.
void analyse_level(const WaveletFilterBank& bank, float* const* rows, int height, int width) {
    for (int r = 0; r < height; ++r) bank.analysis(bank, rows[r], width);
    // The bank routines work on contiguous values, so each column is gathered here, transformed
    // and put back; one buffer serves them all.
    std::vector<float> column(static_cast<std::size_t>(height));
    for (int c = 0; c < width; ++c) {
        for (int r = 0; r < height; ++r) column[std::size_t(r)] = rows[r][c];
        bank.analysis(bank, column.data(), height);
        for (int r = 0; r < height; ++r) rows[r][c] = column[std::size_t(r)];
    }
}

// Undoes analyse_level in reverse order, columns before rows, and has to be given the same height
// and width as the level it reverses.
void synthesise_level(const WaveletFilterBank& bank, float* const* rows, int height, int width) {
    std::vector<float> column(static_cast<std::size_t>(height));
    for (int c = 0; c < width; ++c) {
        for (int r = 0; r < height; ++r) column[std::size_t(r)] = rows[r][c];
        bank.synthesis(bank, column.data(), height);
        for (int r = 0; r < height; ++r) rows[r][c] = column[std::size_t(r)];
    }
    for (int r = 0; r < height; ++r) bank.synthesis(bank, rows[r], width);
}

}  // namespace imgforge::filters
