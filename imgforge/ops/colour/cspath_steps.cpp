// The conversion path's steps: linear maps, transfer tables, and the colour standards'
// transforms between XYZ and the grey, polar, chromaticity, CIELAB, CIELUV, YCC and CMYK
// forms. Exports the step functions of cspath_steps.h and their trace names.
//
// Every step runs in double precision over whole planes; the constants are those of the
// standards as the engine has always written them (ε = 0.008856, 903.3 for CIELAB and
// 903.2963 for CIELUV), so that stored results stay what they were.

#include "ops/colour/cspath_steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/colour/pwl.h"

namespace imgforge::cspath {

namespace {

constexpr double epsilon = 0.008856;
constexpr double deg_per_rad = 57.29577951308232;
constexpr double rad_per_deg = 0.017453292519943295;
constexpr double two_pi = 6.283185307179586;
// 16/116, the value of the CIELAB function at 0.
constexpr double sixteen_116 = 0.13793103448275862;
constexpr double kappa_luv = 903.2963;

// x^e with the sign of x carried through, so odd and fractional powers of negative
// values (out-of-gamut samples) stay finite and monotonic.
inline double signed_pow(double x, double e) {
    return x >= 0 ? std::pow(x, e) : -std::pow(-x, e);
}

// The source side divides by the scale and the destination side multiplies. A missing record or
// scale counts as 1, which lets gray_to_xyz run with a white and no encoding.
inline double encoding_factor(const QEngEncodeParams* e) {
    const double s = (e != nullptr && e->scale != nullptr) ? e->scale[0] : 1.0;
    return (e != nullptr && e->direction == enc_inverse) ? 1.0 / s : s;
}

inline double lab_f(double t) { return t > epsilon ? signed_pow(t, 1.0 / 3.0) : 7.787 * t + sixteen_116; }

// The CIELAB inverse of a pixel whose fy is known.
inline void lab_inverse(double fy, double yr, double a, double b, const QEngWhitePoint& w,
                        double& x, double& y, double& z) {
    // The cube root of the threshold, about 0.2069, is where the inverse changes from cube to
    // line. It is computed once, on the first call.
    static const double c0 = signed_pow(epsilon, 1.0 / 3.0);
    // 0.002 and 0.005 are 1/500 and 1/200, undoing the factors of a and b in xyz_to_lab;
    // 0.12841916 below is 1/7.787.
    const double fx = fy + 0.002 * a;
    const double fz = fy - 0.005 * b;
    const double xr = fx > c0 ? signed_pow(fx, 3) : (fx - sixteen_116) * 0.1284191601386927;
    const double zr = fz > c0 ? signed_pow(fz, 3) : (fz - sixteen_116) * 0.1284191601386927;
    x = w.X * xr;
    y = w.Y * yr;
    z = w.Z * zr;
}

// The limit 7.9996 is 903.3 · 0.008856, the lightness at which xyz_to_lab changes branch, and the
// small factor is 1/903.3. L 50 gives (66/116)³, about 0.184.
inline double lab_yr(double l) {
    return l > 7.9996 ? signed_pow((l + 16) * (1.0 / 116.0), 3) : l * 0.0011070519207350825;
}

inline double lab_fy(double yr) { return yr > epsilon ? signed_pow(yr, 1.0 / 3.0) : 7.787 * yr + sixteen_116; }

// A table of fewer than two points maps everything to 0, as the engine's lookup does.
// The path's curves have evenly spaced inputs, so the segment is first guessed from x; the
// lookup then walks the few points to the right one (any table still finds it), where
// walking from the last segment would cross the whole table between unlike samples.
inline double table_value(const QEngPiecewiseLinTable& t, double x, int32_t& hint) {
    if (t.n < 2) return 0.0;
    const double first = t.x[0], span = t.x[t.n - 1] - first;
    // For 4096 points over 0 … 1, x = 0.5 gives 0.5 · 4095 = 2047.5 and so segment 2047. Outside
    // the range, and for a NaN, the comparisons fail and the previous hint stands; a NaN must not
    // reach the integer cast.
    if (span > 0 && x > first && x < t.x[t.n - 1]) hint = static_cast<int32_t>((x - first) / span * (t.n - 1));
    return colour::pwl_eval(t, x, hint);
}

struct LuvWhite {
    double un, vn;
};
// The white's u′ and v′. For a white of (0.9504, 1, 1.0889) the divisor is 19.217, giving about
// 0.1978 and 0.4683. A white of zeros would divide by 0.
inline LuvWhite luv_white(const QEngWhitePoint& w) {
    const double d = w.X + 15 * w.Y + 3 * w.Z;
    return {4 * w.X / d, 9 * w.Y / d};
}

}  // namespace

// Planes lie one after another, n values each. in and out must be different arrays, because x[i]
// is written before a[i] is read again for y[i] and z[i]. A fourth plane is neither read nor
// written.
void mult3x3(const StepData& d, const double* in, double* out, std::size_t n, int) {
    double* const* m = d.matrix->data;
    const double m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
    const double m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
    const double m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
    const double* a = in;
    const double* b = in + n;
    const double* c = in + 2 * n;
    double* x = out;
    double* y = out + n;
    double* z = out + 2 * n;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = m00 * a[i] + m01 * b[i] + m02 * c[i];
        y[i] = m10 * a[i] + m11 * b[i] + m12 * c[i];
        z[i] = m20 * a[i] + m21 * b[i] + m22 * c[i];
    }
}

void mult_diagonal3x3(const StepData& d, const double* in, double* out, std::size_t n, int) {
    // A 4 × 4 encoding matrix scales the black plane too; with a 3 × 3 one the fourth output plane
    // is not written.
    const int planes = d.matrix->rows >= 4 && d.matrix->columns >= 4 ? 4 : 3;
    for (int c = 0; c < planes; ++c) {
        const double k = d.matrix->data[c][c];
        const double* s = in + std::size_t(c) * n;
        double* t = out + std::size_t(c) * n;
        for (std::size_t i = 0; i < n; ++i) t[i] = k * s[i];
    }
}

// Writes the first plane alone. The others keep whatever out held before, so the steps after it
// may rely on plane one only.
void mult1x3(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const double x = encoding_factor(d.enc);
    for (std::size_t i = 0; i < n; ++i) out[i] = x * in[i];
}

void vect_add_sub(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const int parts = d.enc->channels;
    const double sign = d.enc->direction == enc_inverse ? 1.0 : -1.0;
    for (int c = 0; c < parts; ++c) {
        // Without offsets the planes are still copied, since the next step reads from out.
        const double o = d.enc->offset != nullptr ? sign * d.enc->offset[c] : 0.0;
        const double* s = in + std::size_t(c) * n;
        double* t = out + std::size_t(c) * n;
        for (std::size_t i = 0; i < n; ++i) t[i] = s[i] + o;
    }
}

void map_trc(const StepData& d, const double* in, double* out, std::size_t n, int) {
    // Scanned lines hold long runs of one value, so the last lookup is reused. The first
    // value is always looked up: a table that lifts 0 (an offset curve) must lift the
    // zeros at the start of a line as it lifts every other zero.
    int32_t hint = 0;
    // Treats the three planes as one run, so a value carried over a plane boundary is reused as
    // well. The return on an empty line protects the read of in[0].
    const std::size_t total = 3 * n;
    if (total == 0) return;
    double last_in = in[0];
    double last_out = table_value(*d.table, last_in, hint);
    for (std::size_t i = 0; i < total; ++i) {
        const double v = in[i];
        // A NaN differs from itself, so it is looked up afresh each time and not mistaken for a
        // repeat.
        if (v != last_in) {
            last_in = v;
            last_out = table_value(*d.table, v, hint);
        }
        out[i] = last_out;
    }
}

// Turns RGB into CMY and back, being its own inverse. It assumes samples scaled so that full is 1.
void sub_vect(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < 3 * n; ++i) out[i] = 1.0 - in[i];
}

// Spreads one grey plane over X, Y and Z in the proportions of a white, so the result is neutral
// under that white. Kind 13 scales the code, kind 14 scales and complements it as black ink, and
// kind 15 takes an already linear value.
void gray_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int kind) {
    const double x = encoding_factor(d.enc);
    double* X = out;
    double* Y = out + n;
    double* Z = out + 2 * n;
    for (std::size_t i = 0; i < n; ++i) {
        double y;
        double wx = 0.9642, wz = 0.8249;
        if (kind == 14) {
            y = 1.0 - x * in[i];
        } else if (kind == 15) {
            y = in[i];
            wx = 0.9504;
            wz = 1.0889;
            // Divides by the white's Y so that grey 1 gives Y 1 whatever the white's own level;
            // the test keeps a zero Y from being divided by and leaves the fixed proportions in
            // force.
            if (d.white != nullptr && d.white->Y > 0) {
                wx = d.white->X / d.white->Y;
                wz = d.white->Z / d.white->Y;
            }
        } else {
            y = x * in[i];
        }
        X[i] = wx * y;
        Y[i] = y;
        Z[i] = wz * y;
    }
}

// Reads the Y plane and writes one plane. Kind 14 returns black ink, so Y 0.8 becomes 0.2.
void xyz_to_gray(const StepData&, const double* in, double* out, std::size_t n, int kind) {
    const double* Y = in + n;
    if (kind == 14) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 1.0 - Y[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = Y[i];
    }
}

void yes_to_yhs(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double e = in[n + i], s = in[2 * n + i];
        double h = std::atan2(s, e);
        // atan2 returns −π … π; negative angles move up one turn. e 0 and s −1 give −π/2, which
        // becomes 270 degrees.
        if (h < 0) h += two_pi;
        out[i] = in[i];
        // Hue goes to the second plane and the radius to the third, the reverse of cart_to_polar.
        // The two pairs of steps are therefore not interchangeable.
        out[n + i] = h * deg_per_rad;
        out[2 * n + i] = std::sqrt(e * e + s * s);
    }
}

void yhs_to_yes(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double t = in[n + i] * rad_per_deg, s = in[2 * n + i];
        out[i] = in[i];
        out[n + i] = s * std::cos(t);
        out[2 * n + i] = s * std::sin(t);
    }
}

// Plane order is lightness, chroma, hue in degrees from 0 to 360, as polar_to_cart expects it.
void cart_to_polar(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double a = in[n + i], b = in[2 * n + i];
        double h = std::atan2(b, a) * deg_per_rad;
        if (h < 0) h += 360.0;
        out[i] = in[i];
        out[n + i] = std::sqrt(a * a + b * b);
        out[2 * n + i] = h;
    }
}

void polar_to_cart(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double c = in[n + i], t = in[2 * n + i] * rad_per_deg;
        out[i] = in[i];
        out[n + i] = c * std::cos(t);
        out[2 * n + i] = c * std::sin(t);
    }
}

void rgb_to_hsv(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double r = in[i], g = in[n + i], b = in[2 * n + i];
        const double v = std::max(r, std::max(g, b));
        const double m = std::min(r, std::min(g, b));
        double h = 0, s = 0;
        // Black has no saturation and a grey has no hue. Both stay 0 here, which avoids dividing
        // by v or by a zero span.
        if (v != 0) {
            s = (v - m) / v;
            if (s != 0) {
                const double span = v - m;
                // The largest channel picks the sector, red winning ties. R 0.2, G 0.8, B 0.5 give
                // v 0.8, s 0.75 and h = 2 + 0.3/0.6 = 2.5, so 150 degrees.
                if (r == v) h = (g - b) / span;
                else if (g == v) h = 2 + (b - r) / span;
                else h = 4 + (r - g) / span;
                h *= 60;
                // Bounded: h starts within (-60, 360), so each loop runs at most once.
                while (h < 0) h += 360;
                while (h > 360) h -= 360;
            }
        }
        out[i] = h;
        out[n + i] = s;
        out[2 * n + i] = v;
    }
}

void hsv_to_rgb(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double s = in[n + i], v = in[2 * n + i];
        // Hue is counted in sectors of 60 degrees.
        double h = in[i] * 0.016666666666666666;
        // Brings an angle outside the circle back into it: −30 degrees is −0.5, and −0.5 + 6 gives
        // 5.5.
        h -= 6.0 * std::floor(h / 6.0);
        if (!(h >= 0 && h < 6)) h = 0;  // 6 from rounding, or a NaN hue
        const int sector = int(h);
        const double f = h - sector;
        // Undoes the example in rgb_to_hsv: 150 degrees is sector 2 with f 0.5, and s 0.75 with v
        // 0.8 gives p 0.2 and t 0.5, so RGB is (0.2, 0.8, 0.5) again.
        const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
        double r, g, b;
        switch (sector) {
            case 0: r = v; g = t; b = p; break;
            case 1: r = q; g = v; b = p; break;
            case 2: r = p; g = v; b = t; break;
            case 3: r = p; g = q; b = v; break;
            case 4: r = t; g = p; b = v; break;
            default: r = v; g = p; b = q; break;
        }
        out[i] = r;
        out[n + i] = g;
        out[2 * n + i] = b;
    }
}

void xyy_to_xyz(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = in[i], y = in[n + i], Y = in[2 * n + i];
        double X = 0, Z = 0;
        // With y 0 the ratio Y / y does not exist, so X and Z become 0 while Y is passed on as it
        // came.
        if (y != 0) {
            X = (Y / y) * x;
            Z = (Y / y) * (1 - x - y);
        }
        out[i] = X;
        out[n + i] = Y;
        out[2 * n + i] = Z;
    }
}

void xyz_to_xyy(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        const double X = in[i], Y = in[n + i], Z = in[2 * n + i];
        // A pixel whose parts add up to 0, black above all, gets the chromaticity (0, 0), which
        // xyy_to_xyz turns back into X and Z of 0.
        const double s = X + Y + Z;
        out[i] = s != 0 ? X / s : 0;
        out[n + i] = s != 0 ? Y / s : 0;
        out[2 * n + i] = Y;
    }
}

// Y comes from L alone; a and b then shift fy to find X and Z. The white must be set, as it is
// read without a test.
void lab_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const QEngWhitePoint& w = *d.white;
    for (std::size_t i = 0; i < n; ++i) {
        const double yr = lab_yr(in[i]);
        lab_inverse(lab_fy(yr), yr, in[n + i], in[2 * n + i], w, out[i], out[n + i], out[2 * n + i]);
    }
}

void l_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const QEngWhitePoint& w = *d.white;
    // Lifts the code scale that xyz_to_l applies, so sigma0 must not be 0.
    const double r = 1.0 / d.sigma0;
    for (std::size_t i = 0; i < n; ++i) {
        const double yr = lab_yr(in[i] * r);
        // With a and b at 0 the result is the white's own neutral at that lightness.
        lab_inverse(lab_fy(yr), yr, 0, 0, w, out[i], out[n + i], out[2 * n + i]);
    }
}

// At the white itself all three ratios are 1, so fy is 1 and the result is L 116 − 16 = 100 with a
// and b 0. Negative samples are carried through by sign and not clipped.
void xyz_to_lab(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const QEngWhitePoint& w = *d.white;
    for (std::size_t i = 0; i < n; ++i) {
        const double xr = in[i] / w.X, yr = in[n + i] / w.Y, zr = in[2 * n + i] / w.Z;
        const double fy = lab_f(yr);
        out[i] = yr > epsilon ? 116 * fy - 16 : 903.3 * yr;
        out[n + i] = 500 * (lab_f(xr) - fy);
        out[2 * n + i] = 200 * (fy - lab_f(zr));
    }
}

void xyz_to_l(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const double yn = d.white->Y, s = d.sigma0;
    for (std::size_t i = 0; i < n; ++i) {
        const double yr = in[n + i] / yn;
        // The code scale is applied inside both branches, since no scale step follows this one in
        // the chain.
        out[i] = yr > epsilon ? s * (116 * signed_pow(yr, 1.0 / 3.0) - 16) : s * 903.3 * yr;
    }
}

void luv_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const QEngWhitePoint& w = *d.white;
    const LuvWhite uv = luv_white(w);
    for (std::size_t i = 0; i < n; ++i) {
        const double l = in[i];
        double X = 0, Y = 0, Z = 0;
        // u and v are divided by 13 · L, so L 0 and below is treated as black before that
        // division.
        if (l > 0) {
            const double up = in[n + i] / (13 * l) + uv.un;
            const double vp = in[2 * n + i] / (13 * l) + uv.vn;
            // The lightness limit is 903.2963 · 0.008856, just under 8, matching the branch in
            // xyz_to_luv.
            Y = l > kappa_luv * epsilon ? w.Y * signed_pow((l + 16) / 116, 3) : w.Y * l / kappa_luv;
            X = 9 * Y * up / (4 * vp);
            // This is X and Z solved from u′ = 4X/(X + 15Y + 3Z) and v′ = 9Y/(X + 15Y + 3Z) with Y
            // known.
            Z = Y * (3 / vp - 5) - X / 3;
        }
        out[i] = X;
        out[n + i] = Y;
        out[2 * n + i] = Z;
    }
}

void xyz_to_luv(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const QEngWhitePoint& w = *d.white;
    const LuvWhite uv = luv_white(w);
    for (std::size_t i = 0; i < n; ++i) {
        // Negative parts are raised to 0 here, unlike in xyz_to_lab, which keeps the divisor below
        // from cancelling out to 0 or turning negative.
        const double X = std::max(in[i], 0.0), Y = std::max(in[n + i], 0.0), Z = std::max(in[2 * n + i], 0.0);
        double l = 0, u = 0, v = 0;
        // Zero luminance gives L 0, and u and v are multiples of L, so the pixel is written as
        // zeros.
        if (Y != 0 && X + Y + Z != 0) {
            const double k = 1 / (X + 15 * Y + 3 * Z);
            const double up = 4 * X * k, vp = 9 * Y * k, yr = Y / w.Y;
            l = yr > epsilon ? 116 * signed_pow(yr, 1.0 / 3.0) - 16 : kappa_luv * yr;
            u = 13 * l * (up - uv.un);
            v = 13 * l * (vp - uv.vn);
        }
        out[i] = l;
        out[n + i] = u;
        out[2 * n + i] = v;
    }
}

// A per-sample transfer curve over three planes of linear RGB; the matrices around it in the chain
// do the rest. The power branch is mirrored for negative samples, which std::pow could not take
// with this exponent.
void xyz_to_ycc(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < 3 * n; ++i) {
        const double v = in[i];
        out[i] = v > 0.018 ? 1.099 * std::pow(v, 0.45) - 0.099
               : v < -0.018 ? 0.099 - 1.099 * std::pow(-v, 0.45)
               : 4.5 * v;
    }
}

// Undoes xyz_to_ycc. The limit 0.081 is 4.5 · 0.018, and the constants are 1/1.099, 1/0.45 and
// 1/4.5.
void ycc_to_xyz(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < 3 * n; ++i) {
        const double v = in[i];
        out[i] = v > 0.081 ? std::pow((v + 0.099) * 0.9099181073703367, 2.2222222222222223)
               : v < -0.081 ? -std::pow((-v + 0.099) * 0.9099181073703367, 2.2222222222222223)
               : v * 0.2222222222222222;
    }
}

void cmy_to_cmyk(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const double s = d.sigma0, u = d.undercolor;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = in[i], m = in[n + i], y = in[2 * n + i];
        // Black is the share u of the ink that C, M and Y have in common. C 0.2, M 0.5, Y 0.9 with
        // u 1 give k 0.2 and (0, 0.3, 0.7, 0.2) before the scale s.
        const double k = u * std::min(c, std::min(m, y));
        out[i] = s * (c - k);
        out[n + i] = s * (m - k);
        out[2 * n + i] = s * (y - k);
        out[3 * n + i] = s * k;
    }
}

void device_cmy_to_cmyk(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const double s = d.sigma0, u = d.undercolor;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = in[i], m = in[n + i], y = in[2 * n + i];
        const double k = u * std::min(c, std::min(m, y));
        // The remaining inks are stretched to fill what black leaves: the same colour gives g =
        // 1/0.8 = 1.25 and (0, 0.375, 0.875, 0.2). At full black there is nothing left to stretch
        // and the divisor would be 0, so the three inks are set to 0.
        if (k < 1) {
            const double g = s / (1 - k);
            out[i] = g * (c - k);
            out[n + i] = g * (m - k);
            out[2 * n + i] = g * (y - k);
        } else {
            out[i] = out[n + i] = out[2 * n + i] = 0;
        }
        out[3 * n + i] = s * k;
    }
}

void cmyk_to_cmy(const StepData& d, const double* in, double* out, std::size_t n, int) {
    const double r = 1.0 / d.sigma0, u = d.undercolor;
    for (std::size_t i = 0; i < n; ++i) {
        // Black arrives in code units like the other inks, so the sum is divided by the scale once
        // at the end. The result is not held to 1: C 0.8 with K 0.5 gives 1.3 at u 1.
        const double uk = u * in[3 * n + i];
        out[i] = r * (uk + in[i]);
        out[n + i] = r * (uk + in[n + i]);
        out[2 * n + i] = r * (uk + in[2 * n + i]);
    }
}

void device_cmyk_to_cmy(const StepData&, const double* in, double* out, std::size_t n, int) {
    for (std::size_t i = 0; i < n; ++i) {
        // w is the light black lets through, and each ink dims that further. The inks (0, 0.375,
        // 0.875) with K 0.2 give 0.2, 0.5 and 0.9, the colour device_cmy_to_cmyk started from at
        // undercolor 1.
        const double w = 1 - in[3 * n + i];
        out[i] = 1 - w * (1 - in[i]);
        out[n + i] = 1 - w * (1 - in[n + i]);
        out[2 * n + i] = 1 - w * (1 - in[2 * n + i]);
    }
}

namespace {

struct NamedStep {
    const char* name;
    StepFn fn;
};

// The trace's names. The XYZ-to-xyY step never had one; its entry is listed for lookups
// by the tests and tools only.
constexpr NamedStep named_steps[] = {
    {"__pathMult3x3", mult3x3},
    {"__pathMultDiagonal3x3", mult_diagonal3x3},
    {"__pathMult1x3", mult1x3},
    {"__pathVectAddSub", vect_add_sub},
    {"__pathMapTRC", map_trc},
    {"__pathSubVect", sub_vect},
    {"__pathGRAY2XYZ", gray_to_xyz},
    {"__pathXYZ2GRAY", xyz_to_gray},
    {"__pathYES2YHS", yes_to_yhs},
    {"__pathYHS2YES", yhs_to_yes},
    {"__pathRGB2HSV", rgb_to_hsv},
    {"__pathHSV2RGB", hsv_to_rgb},
    {"__pathCart2Polar", cart_to_polar},
    {"__pathPolar2Cart", polar_to_cart},
    {"__pathxyY2XYZ", xyy_to_xyz},
    {"__pathLAB2XYZ", lab_to_xyz},
    {"__pathL2XYZ", l_to_xyz},
    {"__pathXYZ2LAB", xyz_to_lab},
    {"__pathXYZ2L", xyz_to_l},
    {"__pathLuv2XYZ", luv_to_xyz},
    {"__pathXYZ2Luv", xyz_to_luv},
    {"__pathYCC2XYZ", ycc_to_xyz},
    {"__pathXYZ2YCC", xyz_to_ycc},
    {"__pathCMY2CMYK", cmy_to_cmyk},
    {"__pathDeviceCMY2CMYK", device_cmy_to_cmyk},
    {"__pathCMYK2CMY", cmyk_to_cmy},
    {"__pathDeviceCMYK2CMY", device_cmyk_to_cmy},
};

}  // namespace

// Compares function addresses. A null result means the step has no trace name, so callers must be
// ready for it.
const char* step_name(StepFn fn) {
    for (const NamedStep& s : named_steps) {
        if (s.fn == fn) return s.name;
    }
    return nullptr;
}

StepFn step_by_name(const char* name) {
    if (name == nullptr) return nullptr;
    // Handled apart because this step is absent from the table; adding it there would change what
    // the trace prints for it.
    if (std::strcmp(name, "XYZ2xyY") == 0) return xyz_to_xyy;
    for (const NamedStep& s : named_steps) {
        if (std::strcmp(s.name, name) == 0) return s.fn;
    }
    return nullptr;
}

}  // namespace imgforge::cspath
