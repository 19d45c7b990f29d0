// The artifact-reduction filter run after the inverse transform of each decoded block: edge
// maps and smoothing along rows and columns, then a forward transform whose coefficients
// are held within half a quantisation step of the decoded ones, and the inverse again.
#include "codecs/jpeg_artifact.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace imgforge::jpegext {
namespace {

// The 8x8 integer transform's fixed-point constants (13 fraction bits).
constexpr int const_bits = 13, pass1_bits = 2;
// Each value is the number in its name times 8192, rounded: 0.541196100 * 8192 is 4433.48, so
// 4433. A product with one of them carries 13 extra fraction bits that a later descale removes.
constexpr std::int64_t fix_0_298631336 = 2446, fix_0_390180644 = 3196, fix_0_541196100 = 4433,
                       fix_0_765366865 = 6270, fix_0_899976223 = 7373, fix_1_175875602 = 9633,
                       fix_1_501321110 = 12299, fix_1_847759065 = 15137, fix_1_961570560 = 16069,
                       fix_2_053119869 = 16819, fix_2_562915447 = 20995, fix_3_072711026 = 25172;

// Divides by 2^n with rounding to nearest, halves upward: descale(5, 1) is 3 and descale(-5, 1) is
// -2. n must be at least 1, or the inner shift count would be negative.
constexpr std::int64_t descale(std::int64_t x, int n) { return (x + (std::int64_t{1} << (n - 1))) >> n; }

// One 8-point pass of the forward transform over in[0], in[step], ... in[7 * step].
template <typename Out>
void forward_pass(const std::int64_t* in, int step, Out out, bool first) {
    const std::int64_t d0 = in[0], d1 = in[step], d2 = in[2 * step], d3 = in[3 * step];
    const std::int64_t d4 = in[4 * step], d5 = in[5 * step], d6 = in[6 * step], d7 = in[7 * step];
    const std::int64_t tmp0 = d0 + d7, tmp7 = d0 - d7, tmp1 = d1 + d6, tmp6 = d1 - d6;
    const std::int64_t tmp2 = d2 + d5, tmp5 = d2 - d5, tmp3 = d3 + d4, tmp4 = d3 - d4;
    const std::int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    // The first pass keeps pass1_bits extra bits of precision, so its results are 4 times too
    // large; the second pass shifts them out again together with the 13 bits of the constants.
    const int odd_shift = first ? const_bits - pass1_bits : const_bits + pass1_bits;
    if (first) {
        // Outputs 0 and 4 need no constant, so they are scaled up directly to match the others.
        // Multiplying instead of shifting left keeps negative sums well defined.
        out(0, (tmp10 + tmp11) * (1 << pass1_bits));
        out(4, (tmp10 - tmp11) * (1 << pass1_bits));
    } else {
        out(0, descale(tmp10 + tmp11, pass1_bits));
        out(4, descale(tmp10 - tmp11, pass1_bits));
    }
    const std::int64_t z = (tmp12 + tmp13) * fix_0_541196100;
    out(2, descale(z + tmp13 * fix_0_765366865, odd_shift));
    out(6, descale(z - tmp12 * fix_1_847759065, odd_shift));

    std::int64_t z1 = tmp4 + tmp7, z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
    const std::int64_t z5 = (z3 + z4) * fix_1_175875602;
    const std::int64_t t4 = tmp4 * fix_0_298631336, t5 = tmp5 * fix_2_053119869;
    const std::int64_t t6 = tmp6 * fix_3_072711026, t7 = tmp7 * fix_1_501321110;
    z1 *= -fix_0_899976223;
    z2 *= -fix_2_562915447;
    z3 = z3 * -fix_1_961570560 + z5;
    z4 = z4 * -fix_0_390180644 + z5;
    out(7, descale(t4 + z1 + z3, odd_shift));
    out(5, descale(t5 + z2 + z4, odd_shift));
    out(3, descale(t6 + z2 + z3, odd_shift));
    out(1, descale(t7 + z1 + z4, odd_shift));
}

// One 8-point pass of the inverse transform; results before the pass's final descale.
void inverse_pass(const std::int64_t* in, int step, std::int64_t r[8]) {
    std::int64_t z2 = in[2 * step], z3 = in[6 * step];
    std::int64_t z1 = (z2 + z3) * fix_0_541196100;
    const std::int64_t e2 = z1 - z3 * fix_1_847759065, e3 = z1 + z2 * fix_0_765366865;
    // These two terms have no constant factor, so they are raised by 13 bits to the scale of the
    // products they are added to.
    const std::int64_t e0 = (in[0] + in[4 * step]) * (std::int64_t{1} << const_bits);
    const std::int64_t e1 = (in[0] - in[4 * step]) * (std::int64_t{1} << const_bits);
    const std::int64_t tmp10 = e0 + e3, tmp13 = e0 - e3, tmp11 = e1 + e2, tmp12 = e1 - e2;

    std::int64_t o0 = in[7 * step], o1 = in[5 * step], o2 = in[3 * step], o3 = in[step];
    z1 = o0 + o3;
    z2 = o1 + o2;
    z3 = o0 + o2;
    std::int64_t z4 = o1 + o3;
    const std::int64_t z5 = (z3 + z4) * fix_1_175875602;
    o0 *= fix_0_298631336;
    o1 *= fix_2_053119869;
    o2 *= fix_3_072711026;
    o3 *= fix_1_501321110;
    z1 *= -fix_0_899976223;
    z2 *= -fix_2_562915447;
    z3 = z3 * -fix_1_961570560 + z5;
    z4 = z4 * -fix_0_390180644 + z5;
    o0 += z1 + z3;
    o1 += z2 + z4;
    o2 += z2 + z3;
    o3 += z1 + z4;
    // Outputs k and 7 - k are the sum and the difference of the same even and odd terms. The
    // caller descales, because the two passes need different shifts.
    r[0] = tmp10 + o3;
    r[7] = tmp10 - o3;
    r[1] = tmp11 + o2;
    r[6] = tmp11 - o2;
    r[2] = tmp12 + o1;
    r[5] = tmp12 - o1;
    r[3] = tmp13 + o0;
    r[4] = tmp13 - o0;
}

using Block = int[64];
using Flags = bool[64];

// Sample i of line `line` along a direction: vertical lines are columns (neighbours 8 apart).
constexpr int at(bool vertical, int line, int i) { return vertical ? i * 8 + line : line * 8 + i; }

void edge_map_simple(const Block p, bool vertical, int threshold, Flags e) {
    std::fill(e, e + 64, false);
    for (int line = 0; line < 8; ++line) {
        for (int i = 0; i < 7; ++i)
            e[at(vertical, line, i)] = std::abs(p[at(vertical, line, i)] - p[at(vertical, line, i + 1)]) > threshold;
        // The flag at i speaks of the step from sample i to i + 1. The last sample has no
        // successor, so it is always marked; smooth relies on this to stay inside the line.
        e[at(vertical, line, 7)] = true;
    }
}

void edge_map_detailed(const Block p, bool vertical, int threshold, Flags e) {
    std::fill(e, e + 64, false);
    // Steps between weak and threshold count as an edge when they belong to a longer slope. With
    // threshold 30, weak is 10: samples 0, 20, 40 step by only 20, but span 40 over two steps in
    // the same direction, so the first step is marked.
    const int weak = std::min(threshold / 3, 32);
    for (int line = 0; line < 8; ++line) {
        auto s = [&](int i) { return p[at(vertical, line, i)]; };
        for (int i = 0; i < 7; ++i) {
            const int delta = s(i) - s(i + 1);
            const int g = std::abs(delta);
            bool edge = g > threshold;
            if (!edge && g > weak) {
                // At the ends of the line there is no outer sample, so delta stands in. It is
                // already known not to exceed the threshold, so that side cannot mark an edge by
                // itself.
                const int h = i == 0 ? delta : s(i - 1) - s(i + 1);
                const int l = i == 6 ? delta : s(i) - s(i + 2);
                edge = (delta * h > 0 && std::abs(h) > threshold) || (delta * l > 0 && std::abs(l) > threshold);
            }
            e[at(vertical, line, i)] = edge;
        }
        e[at(vertical, line, 7)] = true;
    }
}

// Averages each sample with those neighbours not cut off by an edge flag. Sums read p while
// results go to out, so the two must be different blocks. Weight 2, sample 10, neighbours 16 and
// 12: (20 + 28 + 1) / 4 = 12.
void smooth(const Block p, bool vertical, const Flags e, int weight, Block out) {
    std::copy(p, p + 64, out);
    for (int line = 0; line < 8; ++line)
        for (int k = 0; k < 8; ++k) {
            const int here = at(vertical, line, k);
            int sum = weight * p[here], count = weight;
            if (k >= 1 && !e[at(vertical, line, k - 1)]) {
                sum += p[at(vertical, line, k - 1)];
                ++count;
            }
            // Reading sample k + 1 needs no bounds test, because both edge maps mark position 7.
            if (!e[here]) {
                sum += p[at(vertical, line, k + 1)];
                ++count;
            }
            if (count > weight) out[here] = (sum + 1) / count;
        }
}

// Picks the edge threshold by the block's contrast d: 60 % of it for low contrast, a quarter plus
// an offset in the middle range, and f plus an offset above. With d = 20 and t[0] = 30 the result
// is 12.
int threshold(int d, int f, const int t[4]) {
    if (d < t[0]) return 6 * d / 10;
    if (d < t[1]) return d / 4 + t[2];
    return f + t[3];
}

}  // namespace

// Rows first, then columns. Samples are centred around zero by subtracting 128, and the
// coefficients come out 8 times the dequantised scale, which artifact_filter shifts away.
void forward_islow(const int samples[64], int coef[64]) {
    std::int64_t work[64];
    for (int r = 0; r < 8; ++r) {
        std::int64_t row[8];
        for (int c = 0; c < 8; ++c) row[c] = samples[r * 8 + c] - 128;
        forward_pass(row, 1, [&](int k, std::int64_t v) { work[r * 8 + k] = v; }, true);
    }
    for (int c = 0; c < 8; ++c)
        forward_pass(work + c, 8, [&](int k, std::int64_t v) { coef[k * 8 + c] = static_cast<int>(v); }, false);
}

void inverse_islow(const int coef[64], int samples[64]) {
    std::int64_t in[64], work[64];
    for (int k = 0; k < 64; ++k) in[k] = coef[k];
    for (int c = 0; c < 8; ++c) {
        std::int64_t r[8];
        inverse_pass(in + c, 8, r);
        for (int k = 0; k < 8; ++k) work[k * 8 + c] = descale(r[k], const_bits - pass1_bits);
    }
    for (int row = 0; row < 8; ++row) {
        std::int64_t r[8];
        inverse_pass(work + row * 8, 1, r);
        // The extra 3 bits remove the factor 8 of the two-dimensional transform. A lone first
        // coefficient of 80 becomes 320 after the column pass, then 320 / 32 = 10, and 138 once
        // 128 is added back.
        for (int k = 0; k < 8; ++k)
            samples[row * 8 + k] =
                static_cast<int>(std::clamp<std::int64_t>(descale(r[k], const_bits + pass1_bits + 3) + 128, 0, 255));
    }
}

void artifact_tables(const JQUANT_TBL& table, ArtifactTables& out) {
    static constexpr double w[8] = {0, 0.03806, 0.146446, 0.308658, 0.49999, 0.691341, 0.853553, 0.961939};
    for (int k = 0; k < 64; ++k) out.q[k] = table.quantval[k];
    double a = 0, b = 0;
    // Squares of the quantisation steps are summed by column for a and by row for b, weighted by
    // k. Weight 0 leaves out column 0 and row 0 respectively.
    for (int k = 0; k < 8; ++k) {
        double col = 0, row = 0;
        for (int i = 0; i < 8; ++i) {
            col += double(out.q[i * 8 + k]) * out.q[i * 8 + k];
            row += double(out.q[k * 8 + i]) * out.q[k * 8 + i];
        }
        a += w[k] * col;
        b += w[k] * row;
    }
    auto fill = [](double s, int t[4]) {
        // The sums are squares, so the root returns to the scale of the steps. A sum of 176400 has
        // root 420, so x is 1 and the four entries are 20, 50, 7 and 12.
        const double x = std::sqrt(s) / 420;
        t[0] = static_cast<int>(std::floor(20 * x + 0.5));
        t[1] = static_cast<int>(std::floor(50 * x + 0.5));
        t[2] = static_cast<int>(std::floor(7 * x + 0.5));
        t[3] = static_cast<int>(std::floor(12 * x + 0.5));
    };
    fill(a, out.a);
    fill(b, out.b);
}

bool artifact_smooth(int block[64], const ArtifactTables& t, int iterations) {
    const auto [lo, hi] = std::minmax_element(block, block + 64);
    // A flat block has nothing to smooth; false tells the caller that it is unchanged.
    if (*lo >= *hi) return false;

    const int d = *hi - *lo;
    const int th0 = 3 * t.q[0] / 8;
    const int n = (4 * d + 5) / 10;
    int th = th0, tv = th0;
    // If the contrast does not exceed th0, both thresholds stay at th0. No difference in the block
    // can then exceed them, so the detailed maps mark only the forced last positions.
    if (th0 < d) {
        const int f = 3 * d / 20;
        th = threshold(d, f, t.b);
        tv = threshold(d, f, t.a);
    }

    Flags m1, m2, m3;
    Block v, h;
    // The maps depend on each other. Smoothing along columns gives v, from which the row edges m2
    // are found; smoothing the original along rows with m2 gives h, from which the column edges m3
    // are found. block itself stays unchanged until the loop.
    edge_map_simple(block, true, n, m1);
    smooth(block, true, m1, 1, v);
    edge_map_detailed(v, false, th, m2);
    smooth(block, false, m2, 1, h);
    edge_map_detailed(h, true, tv, m3);
    // Each round goes from block to h along rows and back along columns, so smooth never reads and
    // writes the same block. The maps are not recomputed, so edges found at the start hold for all
    // rounds.
    for (int i = 0; i < iterations; ++i) {
        smooth(block, false, m2, 2, h);
        smooth(h, true, m3, 2, block);
    }
    return true;
}

void artifact_filter(JSAMPARRAY rows, JDIMENSION col, const JCOEF* coef, const ArtifactTables& t,
                     int iterations) {
    Block block;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) block[r * 8 + c] = rows[r][col + JDIMENSION(c)];
    // For a flat block the sample rows keep their decoded values and both transforms are skipped.
    if (!artifact_smooth(block, t, iterations)) return;

    // Back inside each coefficient's quantisation cell (dequantised units).
    Block f;
    forward_islow(block, f);
    for (int k = 0; k < 64; ++k) {
        // Coefficient 3 with step 10 decodes to 30 and may move between 25 and 35, so a smoothed
        // value of 41 is held at 35. With step 1 half is 0, which pins the coefficient to its
        // decoded value.
        const int c = coef[k] * t.q[k], half = t.q[k] >> 1;
        f[k] = std::clamp(f[k] >> 3, c - half, c + half);
    }
    // The inverse clamps its results to 0..255, so the conversion to JSAMPLE below loses nothing.
    inverse_islow(f, block);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) rows[r][col + JDIMENSION(c)] = static_cast<JSAMPLE>(block[r * 8 + c]);
}

}  // namespace imgforge::jpegext
