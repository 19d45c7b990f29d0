// Post-decode block smoothing (jpegSmoothSetup, jpegSmoothBlock). The wrapper runs a block
// through it right after the library's inverse transform: vertical and horizontal
// averaging that stops at edges (a step larger than the block's thresholds), then a
// forward transform whose coefficients are clamped to within half a quantisation step of
// the stored ones and transformed back, so the result is still an image the file allows.
#include "iolib/jpeg/jdsdct.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace convpipe::jpeg {
namespace {

// w[k] = sin^2(pi k / 16), as single-precision values.
constexpr float weights[8] = {0.0f, 0.03806f, 0.146446f, 0.308658f, 0.49999f, 0.691341f, 0.853553f, 0.961939f};
constexpr double threshold_factor = 0.002380952380952381;  // 1 / 420

// Rounds halves up, which is right only for values that are not negative; the callers pass
// multiples of square roots.
int rounded(double v) { return int(v + 0.5); }

using Block = int[64];

// Marks, along each line of the block (rows: step 1 within a line, lines 8 apart; columns
// the other way round), where no averaging may cross after a sample.
void edge_mask(bool along_rows, const int* p, unsigned char* mask, int t, bool trend) {
    // A mark at a sample bars averaging between it and the next one on its line. Both directions
    // share the code by swapping the two strides.
    const int step = along_rows ? 1 : 8, line_step = along_rows ? 8 : 1;
    // The lower limit for the trend test: t = 60 gives 20, and t = 120 gives 32 because of the
    // cap.
    const int soft = std::min(t / 3, 32);
    for (int line = 0; line < 8; ++line) {
        const int* s = p + line * line_step;
        unsigned char* m = mask + line * line_step;
        for (int k = 0; k < 7; ++k) {
            const int d = s[k * step] - s[(k + 1) * step];
            bool mark = std::abs(d) > t;
            // Finds edges spread over two steps, each too small on its own. With t = 30 and soft =
            // 10, the samples 100, 80, 60 differ by 20 each, but the first and third differ by 40
            // in the same direction, so the step is marked.
            if (!mark && trend && std::abs(d) > soft) {
                // h reaches one sample further back and l one further on. At the ends of the line
                // they fall back to d, which is known not to exceed t here.
                const int h = k == 0 ? d : s[(k - 1) * step] - s[(k + 1) * step];
                const int l = k == 6 ? d : s[k * step] - s[(k + 2) * step];
                mark = (((d > 0) == (h > 0)) && h != 0 && std::abs(h) > t) ||
                       (((d > 0) == (l > 0)) && l != 0 && std::abs(l) > t);
            }
            m[k * step] = mark;
        }
        // The last sample is always marked, which keeps filter from reading a neighbour past the
        // end of the line.
        m[7 * step] = 1;
    }
}

// Averages each sample with the neighbours the mask allows. Sums are taken from src only, so a
// sample already averaged does not affect the next; src and dst must therefore be different
// blocks. With centre weight 1, the samples 10, 13, 10 give (33 + 1) / 3 = 11 in the middle.
void filter(bool along_rows, const int* src, int* dst, const unsigned char* mask, int centre_weight) {
    const int step = along_rows ? 1 : 8, line_step = along_rows ? 8 : 1;
    for (int i = 0; i < 64; ++i) dst[i] = src[i];
    for (int line = 0; line < 8; ++line) {
        const int base = line * line_step;
        for (int k = 0; k < 8; ++k) {
            const int at = base + k * step;
            int sum = centre_weight * src[at], n = 0;
            // The step back is governed by the mark of the sample before, the same one that bars
            // its step forward, so an edge blocks averaging from both sides.
            if (k > 0 && !mask[at - step]) {
                sum += src[at - step];
                ++n;
            }
            if (!mask[at]) {
                sum += src[at + step];
                ++n;
            }
            // A sample shut in by marks on both sides keeps the value copied above.
            if (n) dst[at] = (sum + 1) / (centre_weight + n);
        }
    }
}

// The constants below are fractions times 2^13, for example 0.541196100 * 8192 = 4433 when
// rounded. Between the two passes pass1_bits extra fraction bits are kept, to lose less in
// rounding.
constexpr int const_bits = 13;
constexpr int pass1_bits = 2;
constexpr long fix_0_298631336 = 2446, fix_0_390180644 = 3196, fix_0_541196100 = 4433,
               fix_0_765366865 = 6270, fix_0_899976223 = 7373, fix_1_175875602 = 9633,
               fix_1_501321110 = 12299, fix_1_847759065 = 15137, fix_1_961570560 = 16069,
               fix_2_053119869 = 16819, fix_2_562915447 = 20995, fix_3_072711026 = 25172;

// Divides by 2^n, rounding to nearest with halves upwards: descale(6, 2) is 2 and descale(-6, 2)
// is -1. n must be at least 1.
long descale(long x, int n) { return (x + (1L << (n - 1))) >> n; }

}  // namespace

// The library's jfdctint arrangement: rows, then columns.
void forward_dct(const int samples[64], int out[64]) {
    // Pass 0 transforms rows into ws at 4 times scale, pass 1 the columns into out. A flat block
    // of 138 is 10 after the level shift, 320 in the first column of ws and 640 at DC, which is 8
    // times the true 80.
    long ws[64];
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 8; ++i) {
            long d[8];
            for (int k = 0; k < 8; ++k)
                d[k] = pass == 0 ? long(samples[i * 8 + k]) - 128 : ws[k * 8 + i];
            const long tmp0 = d[0] + d[7], tmp7 = d[0] - d[7], tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
            const long tmp2 = d[2] + d[5], tmp5 = d[2] - d[5], tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];
            const long tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
            long o[8];
            // The products carry 13 fraction bits. Pass 0 removes 11 and so leaves the two extra
            // ones; pass 1 removes all 15.
            const int shift = pass == 0 ? const_bits - pass1_bits : const_bits + pass1_bits;
            // Values may be negative here, so scaling up is a multiplication rather than a left
            // shift.
            o[0] = pass == 0 ? (tmp10 + tmp11) * (1L << pass1_bits) : descale(tmp10 + tmp11, pass1_bits);
            o[4] = pass == 0 ? (tmp10 - tmp11) * (1L << pass1_bits) : descale(tmp10 - tmp11, pass1_bits);
            long z1 = (tmp12 + tmp13) * fix_0_541196100;
            o[2] = descale(z1 + tmp13 * fix_0_765366865, shift);
            o[6] = descale(z1 - tmp12 * fix_1_847759065, shift);
            z1 = tmp4 + tmp7;
            long z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
            // z5 is shared by z3 and z4 below, which saves a multiplication in the odd part.
            const long z5 = (z3 + z4) * fix_1_175875602;
            const long t4 = tmp4 * fix_0_298631336, t5 = tmp5 * fix_2_053119869;
            const long t6 = tmp6 * fix_3_072711026, t7 = tmp7 * fix_1_501321110;
            z1 *= -fix_0_899976223;
            z2 *= -fix_2_562915447;
            z3 = z3 * -fix_1_961570560 + z5;
            z4 = z4 * -fix_0_390180644 + z5;
            o[7] = descale(t4 + z1 + z3, shift);
            o[5] = descale(t5 + z2 + z4, shift);
            o[3] = descale(t6 + z2 + z3, shift);
            o[1] = descale(t7 + z1 + z4, shift);
            for (int k = 0; k < 8; ++k) {
                if (pass == 0)
                    ws[i * 8 + k] = o[k];
                else
                    out[k * 8 + i] = int(o[k]);
            }
        }
    }
}

// The library's jidctint arrangement: columns, then rows into the range-limit table.
void inverse_dct(const int coef[64], const JSAMPLE* range_limit, int out[64]) {
    // The coefficients come already multiplied by their steps. A DC of 80 alone gives 320 down its
    // column in ws, then 10 in every sample, and the table turns that into 138.
    long ws[64];
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 8; ++i) {
            long in[8];
            for (int k = 0; k < 8; ++k) in[k] = pass == 0 ? coef[k * 8 + i] : ws[i * 8 + k];
            long z2 = in[2], z3 = in[6];
            long z1 = (z2 + z3) * fix_0_541196100;
            long tmp2 = z1 - z3 * fix_1_847759065;
            long tmp3 = z1 + z2 * fix_0_765366865;
            long tmp0 = (in[0] + in[4]) * (1L << const_bits);
            long tmp1 = (in[0] - in[4]) * (1L << const_bits);
            const long tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
            // From here the four temporaries are reused for the odd coefficients; the even part is
            // already held in tmp10 to tmp13.
            tmp0 = in[7];
            tmp1 = in[5];
            tmp2 = in[3];
            tmp3 = in[1];
            z1 = tmp0 + tmp3;
            z2 = tmp1 + tmp2;
            z3 = tmp0 + tmp2;
            long z4 = tmp1 + tmp3;
            const long z5 = (z3 + z4) * fix_1_175875602;
            tmp0 *= fix_0_298631336;
            tmp1 *= fix_2_053119869;
            tmp2 *= fix_3_072711026;
            tmp3 *= fix_1_501321110;
            z1 *= -fix_0_899976223;
            z2 *= -fix_2_562915447;
            z3 = z3 * -fix_1_961570560 + z5;
            z4 = z4 * -fix_0_390180644 + z5;
            tmp0 += z1 + z3;
            tmp1 += z2 + z4;
            tmp2 += z2 + z3;
            tmp3 += z1 + z4;
            const long o[8] = {tmp10 + tmp3, tmp11 + tmp2, tmp12 + tmp1, tmp13 + tmp0,
                               tmp13 - tmp0, tmp12 - tmp1, tmp11 - tmp2, tmp10 - tmp3};
            // The last shift removes 3 more bits for the factor 8 of the two-dimensional
            // transform. The mask folds negative results into the upper part of the table: -5
            // becomes index 1019, which yields 123. The table both adds 128 and limits to 0 to
            // 255.
            for (int k = 0; k < 8; ++k) {
                if (pass == 0)
                    ws[k * 8 + i] = descale(o[k], const_bits - pass1_bits);
                else
                    out[i * 8 + k] = range_limit[descale(o[k], const_bits + pass1_bits + 3) & 1023];
            }
        }
    }
}

void jpegSmoothSetup(const JQUANT_TBL& table, J_DCT_METHOD method, SmoothComponent& out) {
    for (int k = 0; k < 64; ++k) out.q[k] = table.quantval[k];
    // The fast integer transform multiplies by steps scaled by its AAN factors (16384 at
    // DC, 2^12 below 1.0); the others by the steps themselves.
    out.q_dc = method == JDCT_IFAST ? (out.q[0] * 16384 + 2048) >> 12 : out.q[0];
    // eh sums the squared steps weighted by horizontal frequency, ev by vertical frequency. The
    // weight at index 0 is zero, so steps without variation in that direction do not count.
    double eh = 0, ev = 0;
    for (int u = 0; u < 8; ++u) {
        double col = 0;
        for (int v = 0; v < 8; ++v) col += double(out.q[v * 8 + u]) * out.q[v * 8 + u];
        eh += double(weights[u]) * col;
    }
    for (int v = 0; v < 8; ++v) {
        double row = 0;
        for (int u = 0; u < 8; ++u) row += double(out.q[v * 8 + u]) * out.q[v * 8 + u];
        ev += double(weights[v]) * row;
    }
    const double a = std::sqrt(eh) * threshold_factor, b = std::sqrt(ev) * threshold_factor;
    // For a table whose steps are all 16, a is about 0.2016, which gives h20 = 4, h50 = 10, h7 = 1
    // and h12 = 2. The 20 and 50 multiples are limits on a block's range, the 7 and 12 multiples
    // are offsets in jpegSmoothBlock.
    out.h20 = rounded(20 * a);
    out.h50 = rounded(50 * a);
    out.h7 = rounded(7 * a);
    out.h12 = rounded(12 * a);
    out.v20 = rounded(20 * b);
    out.v50 = rounded(50 * b);
    out.v7 = rounded(7 * b);
    out.v12 = rounded(12 * b);
    out.ready = true;
}

void jpegSmoothBlock(const JCOEF* coef, const SmoothComponent& c, const JSAMPLE* range_limit, JSAMPARRAY out,
                     JDIMENSION col) {
    Block s, s1, s2;
    int lo = 255, hi = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            s[y * 8 + x] = out[y][col + JDIMENSION(x)];
            lo = std::min(lo, s[y * 8 + x]);
            hi = std::max(hi, s[y * 8 + x]);
        }
    if (hi <= lo) return;  // a flat block stays as it is
    const int range = hi - lo;
    // 40 percent of the range, rounded: a range of 50 gives 20.
    const int t1 = (4 * range + 5) / 10;
    const int t0 = 3 * c.q_dc / 8;
    int th, tv;
    // When three eighths of the DC step reach the block's whole range, no difference can exceed
    // the threshold, so the two later masks mark only line ends.
    if (t0 >= range) {
        th = tv = t0;
    } else {
        // The threshold grows with the range in three pieces that meet, apart from rounding: at
        // 20a, 0.6 * 20a equals 7a + 5a, and at 50a, 7a + 12.5a equals 12a + 7.5a. With v50 = 10
        // and v12 = 2, a range of 40 gives th = 2 + 6 = 8.
        th = tv = 6 * range / 10;
        if (range >= c.v20) th = range < c.v50 ? c.v7 + range / 4 : c.v12 + 3 * range / 20;
        if (range >= c.h20) tv = range < c.h50 ? c.h7 + range / 4 : c.h12 + 3 * range / 20;
    }
    unsigned char m1[64], m2[64];
    // Each mask is measured on samples already averaged in the other direction, so that noise
    // there is less often taken for an edge. m1 is then measured again with tv for the rounds
    // below.
    edge_mask(false, s, m1, t1, false);
    filter(false, s, s1, m1, 1);
    edge_mask(true, s1, m2, th, true);
    filter(true, s, s2, m2, 1);
    edge_mask(false, s2, m1, tv, true);
    // The masks stay fixed through the three rounds. Each round goes from s to s2 and back, since
    // filter cannot work in place, and so the result ends in s.
    for (int i = 0; i < 3; ++i) {
        filter(true, s, s2, m2, 2);
        filter(false, s2, s, m1, 2);
    }
    int f[64];
    forward_dct(s, f);
    // The shift takes out the transform's factor 8. With a stored coefficient of 3 and a step of
    // 16 the result must lie in 40 to 56, so 62 becomes 56. A step of 1 has half = 0 and pins the
    // coefficient to its stored value.
    for (int k = 0; k < 64; ++k) {
        const int stored = coef[k] * c.q[k], half = c.q[k] / 2;
        f[k] = std::clamp(f[k] >> 3, stored - half, stored + half);
    }
    int back[64];
    inverse_dct(f, range_limit, back);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) out[y][col + JDIMENSION(x)] = JSAMPLE(back[y * 8 + x]);
}

}  // namespace convpipe::jpeg
