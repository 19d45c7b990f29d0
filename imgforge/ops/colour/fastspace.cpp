// The fastspace operation: converts 8-bit images between a fixed set of colour spaces with
// integer tables, on the plain state record. Exports the init point QEngFastSpace.
//
// Each supported pair builds its tables at init (32-bit signed entries, rounded as the
// engine's integer kernels round: c·v plus 0.5, minus 0.5 for a negative c, truncated) and
// names one per-pixel routine. Every routine is instantiated twice, as the pair's pixel
// kernel (components side by side, a step between pixels) and as its separation kernel
// (one plane per component), so the two interleaves and the colormap path share one
// arithmetic. Light between steps is linear and quantised: XYZ travels in ten bits (1020
// is 1.0), YCbCr in 16.16 fixed point. rgbLinear and sRGB to each other sum their three
// rows at once in packed words and, where the process has the byte-permute unit, run 64
// pixels a step through byte copies of the same tables; both give the same bytes. Device
// grey and RGB, under the device curve, are re-encoded level by level into sLum and sRGB,
// whose pairs then run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/colour/colormap.h"
#include "core/colour/photometry.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"
#include "qeng_state.h"

namespace imgforge::colour_ops {
namespace {

// A consumer that hands its own buffer sets this on the output chunk (data and capacity).
constexpr int consumer_buffer = 0x40;
// The engine core's meaning; this operation only sets it.
constexpr int state_flag_core = 8;
// The largest index the grey routines form is 255 * 4 = 1020, and xyz_to_lab limits its three
// indexes to 1279, so lookups in the forward tables stay inside this size.
constexpr int lab_size = 1280;  // ten-bit XYZ up to 1.25
// Bounds both the f indexes into x10 and z10 and the X, Y and Z values that come out, because
// those values in turn index the tables in n, which have the same size.
constexpr int xyz_size = 2048;  // ten-bit XYZ out of the Lab inverse

using Table = std::vector<std::int32_t>;

// The rgbLinear and sRGB pairs each way as byte tables for the byte-permute kernels: a
// component is post[clamp(pre(own sample) + the row's three terms)], with term[3c+k][v]
// the matrix entry of row c at pre(v), less pre(v) on the diagonal. Only built when every
// term and every row's sum fits a signed byte, so the sums are exact in bytes.
struct NearIdentity {
    // Indexed by the sample as stored, with the decoding curve already folded in, so the kernels
    // look up all three terms of a row straight from the input bytes.
    std::int8_t term[9][256];
    // Without a decoding step pre is the identity, and without an encoding step post is. The two
    // flags let near_block skip those lookups.
    std::uint8_t pre[256], post[256];
    bool has_pre, has_post;
};

// One set of tables per operation, of which a pair fills only what its routine reads; the others
// stay empty. The routines index without bounds checks, so a routine may run only after the
// set_up_pair branch that names it has built its tables.
struct Tables {
    // read3 undoes the input reversal and write3 applies the output one, so the arithmetic between
    // them sees red, green, blue whichever order is stored.
    bool swap_in = false, swap_out = false;  // BGR and sBGR store the first and third reversed
    // Holds the neutral level and half a step in sixteenths: 128 * 16 + 8 = 2056 for cielab and 96
    // * 16 + 8 = 1544 for faxlab. The shift by 4 in xyz_to_lab then rounds and centres at once.
    std::int32_t b_offset = 2056;            // b rounding constant of the Lab forward tables
    std::int32_t lab_b_neutral = 128;        // b of a grey: 128 cielab, 96 faxlab
    // The meaning depends on the pair: three luminance weights, the black and colour levels of
    // CMYK, the a and b remaps between the Lab spaces, or one finished output per component.
    Table w[3];                              // luminance weights, or a per-level output
    // Entry 3 * row + column for a true matrix. The yesLinear and YCbCr sources use the slots in
    // their own arrangement, given at their routines.
    Table m[9];                              // a 3x3 matrix, row-major
    Table n[9];                              // a second matrix (after the Lab inverse)
    // enc is also the single table of level_to_level, so for sLum to grey it holds the decoding
    // curve.
    Table enc, dec;                          // the sRGB curve and its inverse
    Table fa, fb, fc, fd, fl;                // Lab forward: A[X], B[Y], C[Y], D[Z], L[Y]
    Table y10, fy, aa, bb, x10, z10;         // Lab inverse
    // Null until choose_faster_kernels builds it. near_regs dereferences it unchecked, so the
    // permute kernels may be chosen only once it is set.
    opkit::Owned<NearIdentity> near;      // byte tables of the permute kernels, when built
    // Indexed by the raw sample, with the decoding already applied. Three ten-bit fields take 30
    // of the word's 32 bits.
    std::vector<std::uint32_t> packed[3];    // rows packed a word a sample (packed_rows)
    // Has 1024 entries, one for every value a ten-bit field can hold, so the lookup needs no clamp
    // of its own.
    std::vector<std::uint8_t> fold;          // the clamp and the curve after, over a packed field
    std::vector<std::uint64_t> xyz[3];       // ten-bit X, Y, Z packed a word a sample (packed_xyz)
};

std::int32_t coef(double c, double v) { return static_cast<std::int32_t>(c > 0 ? c * v + 0.5 : c * v - 0.5); }
// Takes 64 bits so that a wide sum is compared before it is narrowed.
int clamp8(std::int64_t v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }
// top is itself an allowed result, so callers that want an index pass the table size less one.
int limit(std::int64_t v, int top) { return v < 0 ? 0 : v > top ? top : static_cast<int>(v); }

// Entry i holds coef(c, scale·i), or with divide set coef(c, i / scale).
Table matrix_table(double c, int size, double scale, bool divide = false) {
    Table t(static_cast<std::size_t>(size));
    // With scale 4 an 8-bit sample becomes a ten-bit value: for the Y row of rgb_to_xyz, level 255
    // gives 258, 698 and 64, which sum to 1020. With divide the index is the ten-bit value and the
    // entry is back on the 0..255 scale.
    for (int i = 0; i < size; ++i) t[static_cast<std::size_t>(i)] = coef(c, divide ? i / scale : scale * i);
    return t;
}
// out must point at nine consecutive tables. Row r starts at out + 3 * r, which is how the
// routines pick a row for sum3.
void matrix_tables(Table* out, const double (&rows)[9], int size, double scale, bool divide = false) {
    for (int k = 0; k < 9; ++k) out[k] = matrix_table(rows[k], size, scale, divide);
}

// Equal to the middle row of rgb_to_xyz, and they sum to 1. Rounded at level 255 they give 64 +
// 175 + 16 = 255, so linear white stays white in grey.
constexpr double rgb_weights[3] = {0.252939, 0.684458, 0.062603};
// Applied to the coded samples, without decoding them first; srgb_to_grey runs the curve on the
// weighted result.
constexpr double srgb_weights[3] = {0.21262, 0.715139, 0.07215};
// The rows for X and Z sum to 0.96391 and 0.824702, the same factors that the yesLinear to Lab
// branch puts on its Y component, so a neutral pixel reaches the same X and Z from either space up
// to rounding.
constexpr double rgb_to_xyz[9] = {0.468682, 0.356608, 0.13862, 0.252939, 0.684458,
                                  0.062603, 0.022318, 0.109283, 0.693101};
constexpr double srgb_to_xyz[9] = {0.41238, 0.35757, 0.18045, 0.21262, 0.71514, 0.07215, 0.01934, 0.11921, 0.95051};
// Read through the divided tables in n, so ten-bit X, Y and Z come out as linear samples on the
// 0..255 scale.
constexpr double xyz_to_rgb[9] = {2.943753, -1.460783, -0.456807, -1.094975, 2.025749,
                                  0.036023, 0.077858,  -0.272367, 1.451821};
constexpr double xyz_to_srgb[9] = {3.241, -1.5374, -0.4986, -0.9692, 1.876, 0.0416, 0.0556, -0.204, 1.057};
// The first row is zero because lab_to_yes takes the Y component from lab_grey and uses only rows
// 1 and 2.
constexpr double xyz_to_yes[9] = {0, 0, 0, 2.019366, -1.743267, -0.246417, 0.423265, 0.277426, -0.831106};
// The diagonal is close to 1 and the other terms are small. near_identity depends on this to fit
// its differences in signed bytes, and packed_rows to keep its sums within a ten-bit field.
constexpr double encode_matrix[9] = {1.05430251789, -0.085744494855, 0.030478188285,
                                     0.03755992359, 0.98133882474,   -0.01835753517,
                                     0.00482069442, 0.03045103767,   0.964255981275};
// Works on decoded samples and gives linear ones. Like encode_matrix it is close to the identity,
// so it qualifies for the same packed and byte tables.
constexpr double decode_matrix[9] = {0.94564889767831,  0.08350424788478,  -0.02830029946889,
                                     -0.03626093907938, 1.0152124333571,   0.02047378083523,
                                     -0.00358255615264, -0.03247770409791, 1.03656394009229};

Table encode_curve() {
    Table t(256);
    for (int i = 0; i < 256; ++i) {
        const double c = i / 255.0;
        // The threshold lies below 1 / 255, about 0.0039, so only level 0 takes the straight
        // segment. Level 1 already uses the power and gives 13.
        double v = c > 0.00304 ? (1.055 * std::pow(c, 1.0 / 2.4) - 0.055) * 255 + 0.5 : i * 12.9232 + 0.5;
        // Level 255 comes to 255.5 with the rounding half, and the bound holds the value within a
        // byte before the cast.
        v = std::min(255.0, std::max(0.0, v));
        t[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
    }
    return t;
}
Table decode_curve() {
    Table t(256);
    for (int i = 0; i < 256; ++i) {
        const double c = i / 255.0;
        // Levels 0 to 10 lie under the threshold and take the straight segment: 6 gives 0.96 and
        // so 0, while 7 gives 1.04 and so 1. Several dark coded levels therefore share one linear
        // level, and the curve cannot be undone exactly.
        double v = c > 0.039286528 ? std::pow((c + 0.055) * 0.9478672985781991, 2.4) * 255 + 0.5
                                   : i * 0.07738021542651975 + 0.5;
        v = std::min(255.0, std::max(0.0, v));
        t[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
    }
    return t;
}

// A cube root with a straight toe near black. The two pieces meet at 0.008856, where both give
// about 0.2069, which is the threshold lab_g tests on the way back.
double lab_f(double u) { return u > 0.008856 ? std::pow(u, 0.33333333) : 7.787 * u + 0.137931034; }
// Inverse of lab_f: 0.12842 is 1 / 7.787. Below 0.137931034 the result is negative, so callers
// have to limit it.
double lab_g(double u) { return u < 0.206892706 ? (u - 0.137931034) * 0.1284191601386927 : u * u * u; }

// Tabulates the terms of Lab over ten-bit light relative to the white point, so that a pixel needs
// only lookups, differences and a shift. Each component of wp is a divisor and must not be zero.
void lab_forward(Tables& t, const QEngWhitePoint& wp, bool fax) {
    // The factors 500 and 200 of the Lab formulas in sixteenths of a step: 500 * 16 = 8000 and 200
    // * 16 = 3200. faxlab stretches them by 1.5 and 1.275, the same ratios the direct cielab to
    // faxlab tables use.
    const double ka = fax ? 12000 : 8000, kc = fax ? 4080 : 3200;
    for (Table* x : {&t.fa, &t.fb, &t.fc, &t.fd, &t.fl}) x->resize(lab_size);
    for (int i = 0; i < lab_size; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double fx = lab_f(i / 1020.0 / wp.X), fy = lab_f(i / 1020.0 / wp.Y), fz = lab_f(i / 1020.0 / wp.Z);
        t.fa[k] = static_cast<std::int32_t>(ka * fx + 0.5);
        t.fb[k] = static_cast<std::int32_t>(ka * fy + 0.5);
        t.fc[k] = static_cast<std::int32_t>(kc * fy + 0.5);
        t.fd[k] = static_cast<std::int32_t>(kc * fz + 0.5);
        // L runs 0..255 instead of 0..100: 295.8 is 116 * 2.55 and 40.8 is 16 * 2.55. At the white
        // point fy is 1 and the entry is 255.
        t.fl[k] = static_cast<std::int32_t>(295.8 * fy - 40.8 + 0.5);
    }
    // Offset and neutral must change together with the factors above, since xyz_to_lab and the
    // grey routines centre b with them.
    t.b_offset = fax ? 1544 : 2056;
    t.lab_b_neutral = fax ? 96 : 128;
}

// Tabulates the way back from 8-bit Lab codes to ten-bit light. fax describes the source here,
// whereas in lab_forward it describes the destination.
void lab_inverse(Tables& t, const QEngWhitePoint& wp, bool fax) {
    for (Table* x : {&t.y10, &t.fy, &t.aa, &t.bb}) x->resize(256);
    for (int i = 0; i < 256; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // Undoes the L scaling, as 0.00338066 is 1 / 295.8. Level 255 gives 0.862069 + 0.137931 =
        // 1, hence Y of the white point times 1020.
        const double fy = i * 0.0033806626098715348 + 0.137931034;
        t.y10[k] = static_cast<std::int32_t>(wp.Y * 1020 * lab_g(fy) + 0.5);
        t.fy[k] = static_cast<std::int32_t>(1020 * fy + 0.5);
        // An a step moves f by 1 / 500, which is 2.04 on the 1020 scale, and a b step by 1 / 200,
        // which is 5.1. For faxlab both are divided by its stretch: 2.04 / 1.5 = 1.36 and 5.1 /
        // 1.275 = 4.
        t.aa[k] = static_cast<std::int32_t>((fax ? 1.36 : 2.04) * (i - 128) + 0.5);
        t.bb[k] = static_cast<std::int32_t>(fax ? 4.0 * (i - 96) + 0.5 : 5.1 * (i - 128) + 0.5);
    }
    t.x10.assign(xyz_size, 0);
    t.z10.assign(xyz_size, 0);
    // Entries below 127 keep the 0 of the assign. lab_g crosses zero near index 140.7, and limit
    // turns the negative values before that into 0.
    for (int i = 127; i < xyz_size; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // Limited to xyz_size - 1 because the result indexes n. An f index of 2047 stands for
        // about 2.007, whose cube times 1020 is far beyond the table.
        t.x10[k] = limit(static_cast<std::int64_t>(wp.X * 1020 * lab_g(i / 1020.0) + 0.5), xyz_size - 1);
        t.z10[k] = limit(static_cast<std::int64_t>(wp.Z * 1020 * lab_g(i / 1020.0) + 0.5), xyz_size - 1);
    }
}

// ---- Pixel routines: component k of the pixel at in[io[k]], written at out[oo[k]] ----

using Offsets = const std::size_t*;
using PixelFn = void (*)(const Tables&, const std::uint8_t*, Offsets, std::uint8_t*, Offsets);

struct Rgb {
    int r, g, b;
};
// Copies the three samples out before the caller writes anything, so the source pixel may share
// its bytes with the destination pixel.
Rgb read3(const Tables& t, const std::uint8_t* in, Offsets io) {
    const int a = in[io[0]], b = in[io[1]], c = in[io[2]];
    return t.swap_in ? Rgb{c, b, a} : Rgb{a, b, c};
}
// Takes values already limited to 0..255, since the casts would wrap others. The components arrive
// by value, so the swap affects only what is stored.
void write3(const Tables& t, std::uint8_t* out, Offsets oo, int a, int b, int c) {
    if (t.swap_out) std::swap(a, c);
    out[oo[0]] = static_cast<std::uint8_t>(a);
    out[oo[1]] = static_cast<std::uint8_t>(b);
    out[oo[2]] = static_cast<std::uint8_t>(c);
}
std::size_t at(int i) { return static_cast<std::size_t>(i); }
// Adds one entry from each of three consecutive tables. The indexes must be within those tables,
// so decoded or matrixed values are clamped before they reach it.
std::int32_t sum3(const Table* m, int a, int b, int c) { return m[0][at(a)] + m[1][at(b)] + m[2][at(c)]; }
int weigh(const Tables& t, int r, int g, int b) { return clamp8(sum3(t.w, r, g, b)); }

// Ten-bit X, Y, Z (each limited to 0..1279) into Lab through the forward tables.
void xyz_to_lab(const Tables& t, std::int64_t x, std::int64_t y, std::int64_t z, std::uint8_t* out, Offsets oo) {
    // The limits come first because matrix sums can pass the table: light brighter than index 1279
    // takes the last entry, and negative light the first.
    const auto xi = static_cast<std::size_t>(limit(x, lab_size - 1)), yi = static_cast<std::size_t>(limit(y, lab_size - 1)),
               zi = static_cast<std::size_t>(limit(z, lab_size - 1));
    out[oo[0]] = static_cast<std::uint8_t>(clamp8(t.fl[yi]));
    // fa and fb are sixteenths of a step and 2056 is 128 * 16 + 8, so equal terms give 2056 >> 4 =
    // 128, the neutral a. The clamp acts after the shift, on whole steps.
    out[oo[1]] = static_cast<std::uint8_t>(clamp8((t.fa[xi] - t.fb[yi] + 2056) >> 4));
    // b falls as Z rises, so the Z term is subtracted. b_offset brings in the neutral level of the
    // destination space.
    out[oo[2]] = static_cast<std::uint8_t>(clamp8((t.fc[yi] - t.fd[zi] + t.b_offset) >> 4));
}

struct Xyz {
    std::size_t x, y, z;
};
Xyz lab_to_xyz(const Tables& t, const std::uint8_t* in, Offsets io) {
    const int l = in[io[0]], a = in[io[1]], b = in[io[2]];
    // The f value of X is that of L plus the a term; the one of Z is that of L minus the b term.
    // Strong colours can push either outside the table, so both are limited before the lookup.
    const int fx = limit(std::int64_t{t.fy[at(l)]} + t.aa[at(a)], xyz_size - 1);
    const int fz = limit(std::int64_t{t.fy[at(l)]} - t.bb[at(b)], xyz_size - 1);
    // x10 and z10 hold limited values already, but y10 does not, so Y is limited here before row_n
    // uses it as an index.
    return {static_cast<std::size_t>(t.x10[at(fx)]), static_cast<std::size_t>(limit(t.y10[at(l)], xyz_size - 1)),
            static_cast<std::size_t>(t.z10[at(fz)])};
}
int lab_grey(const Tables& t, const std::uint8_t* in, Offsets io) {
    // y10 is ten-bit light, so two bits are dropped: 1020 >> 2 is 255. Values from 1024 up would
    // give 256 or more and are held at 255.
    const std::int32_t y = t.y10[in[io[0]]];
    return y < 0 ? 0 : y < 1024 ? (y >> 2) : 255;
}
// Row k of the second matrix over ten-bit XYZ.
std::int64_t row_n(const Tables& t, int k, const Xyz& v) {
    // The entries of n were built with the index divided by 4, so this sum of ten-bit light is
    // already on the 0..255 scale. It is signed and unclamped; callers add any centre and then
    // clamp.
    return std::int64_t{t.n[3 * k][v.x]} + t.n[3 * k + 1][v.y] + t.n[3 * k + 2][v.z];
}

// Grey sources.
void grey_to_rgb(const Tables& t, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets oo) {
    const int g = in[0];
    write3(t, out, oo, g, g, g);
}
void grey_to_yes(const Tables&, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets oo) {
    out[oo[0]] = in[0];
    out[oo[1]] = 128;
    out[oo[2]] = 128;
}
void grey_to_lab(const Tables& t, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets oo) {
    // Grey fixes only Y, so only L is looked up. The level times 4 is the ten-bit Y, at most 1020,
    // which lies inside the table.
    out[oo[0]] = static_cast<std::uint8_t>(clamp8(t.fl[std::size_t{in[0]} * 4]));
    out[oo[1]] = 128;
    out[oo[2]] = static_cast<std::uint8_t>(t.lab_b_neutral);
}
void slum_to_lab(const Tables& t, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets oo) {
    // The level is decoded to linear light before it is scaled to ten bits; from there on it is
    // the grey case.
    out[oo[0]] = static_cast<std::uint8_t>(clamp8(t.fl[static_cast<std::size_t>(t.dec[in[0]]) * 4]));
    out[oo[1]] = 128;
    out[oo[2]] = static_cast<std::uint8_t>(t.lab_b_neutral);
}
void grey_to_cmyk(const Tables& t, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets oo) {
    const std::uint8_t c = static_cast<std::uint8_t>(t.w[1][in[0]]);
    out[oo[0]] = c;
    out[oo[1]] = c;
    out[oo[2]] = c;
    out[oo[3]] = static_cast<std::uint8_t>(t.w[0][in[0]]);
}
// One output per level: w[k][level] is component k (grey to sRGB, sLum to rgbLinear).
void level_to_three(const Tables& t, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets oo) {
    // The three outputs are tabulated whole because the matrix rows do not sum to exactly 1, so a
    // grey level may land on slightly different components.
    const std::size_t s = in[0];
    write3(t, out, oo, t.w[0][s], t.w[1][s], t.w[2][s]);
}
// One table over the level: enc (grey to sLum) or dec (sLum to grey).
void level_to_level(const Tables& t, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets) {
    out[0] = static_cast<std::uint8_t>(t.enc[in[0]]);
}
void slum_to_srgb(const Tables& t, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets oo) {
    // Both spaces share one curve, so the coded level is repeated as it stands and needs no table.
    write3(t, out, oo, in[0], in[0], in[0]);
}

// rgbLinear and BGR sources.
void rgb_to_grey(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets) {
    const Rgb p = read3(t, in, io);
    out[0] = static_cast<std::uint8_t>(weigh(t, p.r, p.g, p.b));
}
void rgb_to_slum(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets) {
    const Rgb p = read3(t, in, io);
    // The weighted sum is clamped by weigh before it indexes the curve, which has 256 entries.
    out[0] = static_cast<std::uint8_t>(t.enc[static_cast<std::size_t>(weigh(t, p.r, p.g, p.b))]);
}
// For samples, which are not negative, the shift equals the truncation: 255 gives 257 >> 2 = 64
// and 5 gives 7 >> 2 = 1.
int quarter(int v) { return (v + 2) >> 2; }  // trunc(v / 4 + 0.5) of a sample
void rgb_to_yes(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    out[oo[0]] = static_cast<std::uint8_t>(weigh(t, p.r, p.g, p.b));
    // Full red with no green gives 128 + 2 * 64 = 256, one past a byte, so the clamp is needed
    // even though the formula looks bounded. The quarters are rounded before they are doubled,
    // which makes the terms even.
    out[oo[1]] = static_cast<std::uint8_t>(clamp8(128 + 2 * quarter(p.r) - 2 * quarter(p.g)));
    out[oo[2]] = static_cast<std::uint8_t>(clamp8(128 + quarter(p.r) + quarter(p.g) - 2 * quarter(p.b)));
}
// rgbLinear (m over the samples) or sRGB (m over the decoded samples) through XYZ to Lab.
void rgb_to_lab(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    // The tables were built with scale 4, so the three row sums are ten-bit X, Y and Z. xyz_to_lab
    // limits them.
    xyz_to_lab(t, sum3(t.m, p.r, p.g, p.b), sum3(t.m + 3, p.r, p.g, p.b), sum3(t.m + 6, p.r, p.g, p.b), out, oo);
}
void srgb_to_lab(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb e = read3(t, in, io);
    // Decoding happens on 8-bit levels, so the matrix tables are indexed by linear samples of
    // 0..255 exactly as in rgb_to_lab.
    const int r = t.dec[at(e.r)], g = t.dec[at(e.g)], b = t.dec[at(e.b)];
    xyz_to_lab(t, sum3(t.m, r, g, b), sum3(t.m + 3, r, g, b), sum3(t.m + 6, r, g, b), out, oo);
}
void rgb_to_cmyk(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    const int c = 255 - p.r, m = 255 - p.g, y = 255 - p.b;
    // Black is the undercolor share of the smallest of c, m and y. With undercolor 0.5 and red,
    // green, blue of 200, 150, 100 the complements are 55, 105, 155, k is 28, and the inks are 27,
    // 77 and 127.
    const int k = t.w[0][static_cast<std::size_t>(std::min({c, m, y}))];
    // An undercolor above 1 can make k larger than an ink, so the difference is clamped at 0.
    out[oo[0]] = static_cast<std::uint8_t>(clamp8(c - k));
    out[oo[1]] = static_cast<std::uint8_t>(clamp8(m - k));
    out[oo[2]] = static_cast<std::uint8_t>(clamp8(y - k));
    out[oo[3]] = static_cast<std::uint8_t>(k);
}
// The three components as they are, written in the destination's order.
void rgb_to_rgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    write3(t, out, oo, p.r, p.g, p.b);
}
void rgb_to_srgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    // Each row is clamped before the curve, because the matrix can give values below 0 or above
    // 255 and enc has only 256 entries.
    write3(t, out, oo, t.enc[static_cast<std::size_t>(clamp8(sum3(t.m, p.r, p.g, p.b)))],
           t.enc[static_cast<std::size_t>(clamp8(sum3(t.m + 3, p.r, p.g, p.b)))],
           t.enc[static_cast<std::size_t>(clamp8(sum3(t.m + 6, p.r, p.g, p.b)))]);
}
// Drops the 16 fraction bits and limits to a byte. The bound 0xFFFFFF is the last sum whose whole
// part is still 255.
int ycc_sum(std::int64_t s) { return s < 0 ? 0 : s > 0xFFFFFF ? 255 : static_cast<int>(s >> 16); }
void rgb_to_ycc(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    out[oo[0]] = static_cast<std::uint8_t>(ycc_sum(sum3(t.m, p.r, p.g, p.b)));
    // 0x800000 is 128 in 16.16 and centres the chroma. Full blue adds 127.5 to it, which gives
    // 255.5 and truncates to 255.
    out[oo[1]] = static_cast<std::uint8_t>(ycc_sum(std::int64_t{sum3(t.m + 3, p.r, p.g, p.b)} + 0x800000));
    out[oo[2]] = static_cast<std::uint8_t>(ycc_sum(std::int64_t{sum3(t.m + 6, p.r, p.g, p.b)} + 0x800000));
}

// yesLinear sources.
void yes_to_grey(const Tables&, const std::uint8_t* in, Offsets, std::uint8_t* out, Offsets) { out[0] = in[0]; }
void yes_to_rgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    // e and s are stored with 128 as their zero. The tables have that offset taken out, so at 128
    // every term is 0 and red, green and blue all equal y.
    const int y = in[io[0]], e = in[io[1]], s = in[io[2]];
    // m[0..2] over E: the R, G, B terms; m[3..5] over S likewise.
    write3(t, out, oo, clamp8(y + t.m[0][at(e)] + t.m[3][at(s)]),
           clamp8(y + t.m[1][at(e)] + t.m[4][at(s)]),
           clamp8(y + t.m[2][at(e)] + t.m[5][at(s)]));
}
void yes_to_lab(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    // Y needs no table since this space carries it directly, and 4 * y puts it on the ten-bit
    // scale. Slots m[3..5] stay empty for this pair and must not be read.
    const int y = in[io[0]], e = in[io[1]], s = in[io[2]];
    // X from m[0..2], Z from m[6..8], each over Y, E, S; Y is 4Y.
    xyz_to_lab(t, std::int64_t{t.m[0][at(y)]} + t.m[1][at(e)] + t.m[2][at(s)], 4 * y,
               std::int64_t{t.m[6][at(y)]} + t.m[7][at(e)] + t.m[8][at(s)], out, oo);
}

// cmykLinear sources.
Rgb cmyk_rgb(const std::uint8_t* in, Offsets io) {
    // Black counts against every ink, so heavy ink plus black can go below zero and is cut at 0.
    // The upper end cannot pass 255, so no full clamp is needed.
    const int k = in[io[3]];
    return {std::max(0, 255 - k - in[io[0]]), std::max(0, 255 - k - in[io[1]]), std::max(0, 255 - k - in[io[2]])};
}
void cmyk_to_rgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = cmyk_rgb(in, io);
    write3(t, out, oo, p.r, p.g, p.b);
}
void cmyk_to_grey(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets) {
    const Rgb p = cmyk_rgb(in, io);
    out[0] = static_cast<std::uint8_t>(weigh(t, p.r, p.g, p.b));
}

// YCbCr sources: m[0] R over Cr, m[1] G over Cb, m[2] G over Cr, m[3] B over Cb.
void ycc_to_rgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    // The red and blue tables already hold whole steps. The two green terms are kept in 16.16 and
    // added before the shift, so their fractions combine and are cut once.
    const int y = in[io[0]], cb = in[io[1]], cr = in[io[2]];
    write3(t, out, oo, clamp8(y + t.m[0][at(cr)]),
           clamp8(y + ((t.m[1][at(cb)] + t.m[2][at(cr)]) >> 16)),
           clamp8(y + t.m[3][at(cb)]));
}

// Lab sources.
void lab_to_grey(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets) {
    out[0] = static_cast<std::uint8_t>(lab_grey(t, in, io));
}
void lab_to_slum(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets) {
    out[0] = static_cast<std::uint8_t>(t.enc[static_cast<std::size_t>(lab_grey(t, in, io))]);
}
void lab_to_yes(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Xyz v = lab_to_xyz(t, in, io);
    // The Y component comes straight from L through lab_grey. The other two are differences around
    // zero and get 128 added before the clamp.
    out[oo[0]] = static_cast<std::uint8_t>(lab_grey(t, in, io));
    out[oo[1]] = static_cast<std::uint8_t>(clamp8(row_n(t, 1, v) + 128));
    out[oo[2]] = static_cast<std::uint8_t>(clamp8(row_n(t, 2, v) + 128));
}
void lab_to_rgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Xyz v = lab_to_xyz(t, in, io);
    write3(t, out, oo, clamp8(row_n(t, 0, v)), clamp8(row_n(t, 1, v)), clamp8(row_n(t, 2, v)));
}
void lab_to_srgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Xyz v = lab_to_xyz(t, in, io);
    // As with rgb_to_srgb, the matrix result is clamped first and then indexes the curve.
    write3(t, out, oo, t.enc[static_cast<std::size_t>(clamp8(row_n(t, 0, v)))],
           t.enc[static_cast<std::size_t>(clamp8(row_n(t, 1, v)))],
           t.enc[static_cast<std::size_t>(clamp8(row_n(t, 2, v)))]);
}
// cielab to faxlab and back: L kept, a through w[0], b through w[1].
void lab_to_lab(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const std::uint8_t l = in[io[0]], a = in[io[1]], b = in[io[2]];
    out[oo[0]] = l;
    out[oo[1]] = static_cast<std::uint8_t>(t.w[0][a]);
    out[oo[2]] = static_cast<std::uint8_t>(t.w[1][b]);
}

// sRGB and sBGR sources.
void srgb_to_rgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb e = read3(t, in, io);
    // The decode precedes the matrix because the matrix is defined on linear light. The result is
    // linear too, so no curve follows.
    const int r = t.dec[at(e.r)], g = t.dec[at(e.g)], b = t.dec[at(e.b)];
    write3(t, out, oo, clamp8(sum3(t.m, r, g, b)), clamp8(sum3(t.m + 3, r, g, b)), clamp8(sum3(t.m + 6, r, g, b)));
}
void srgb_to_grey(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets) {
    const Rgb e = read3(t, in, io);
    // Weighs the coded samples and decodes the single result, so one lookup in the curve serves
    // the whole pixel.
    out[0] = static_cast<std::uint8_t>(t.dec[static_cast<std::size_t>(weigh(t, e.r, e.g, e.b))]);
}
void srgb_to_slum(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets) {
    const Rgb e = read3(t, in, io);
    // The destination uses the same curve as the source, so the weighted coded value is stored
    // without a further lookup.
    out[0] = static_cast<std::uint8_t>(weigh(t, e.r, e.g, e.b));
}

// ---- Kernels ----

using PixelKernel = void (*)(const Tables&, std::uint8_t* out, const std::uint8_t* in, std::size_t in_step,
                             std::size_t out_step, std::size_t pixels);
using SeparationKernel = void (*)(const Tables&, std::uint8_t* out, const std::uint8_t* in, const std::size_t* in_bytes,
                                  const std::size_t* out_bytes, std::size_t pixels);

// Component offsets for pixel interleave, four of them because CMYK pixels have four components.
constexpr std::size_t side_by_side[4] = {0, 1, 2, 3};

template <PixelFn F>
void pixel_kernel(const Tables& t, std::uint8_t* out, const std::uint8_t* in, std::size_t in_step,
                  std::size_t out_step, std::size_t pixels) {
    // The steps count all parts of a pixel, so mask and extra samples are stepped over and left
    // for convert_process to carry across.
    for (std::size_t i = 0; i < pixels; ++i) F(t, in + i * in_step, side_by_side, out + i * out_step, side_by_side);
}

template <PixelFn F>
void separation_kernel(const Tables& t, std::uint8_t* out, const std::uint8_t* in, const std::size_t* in_bytes,
                       const std::size_t* out_bytes, std::size_t pixels) {
    // Turns the byte size of each plane into the offset of the next, so with planes of 100 bytes
    // the offsets are 0, 100, 200 and 300. A routine with fewer components ignores the offsets it
    // does not need.
    std::size_t io[4] = {}, oo[4] = {};
    for (int k = 1; k < 4; ++k) {
        io[k] = io[k - 1] + in_bytes[k - 1];
        oo[k] = oo[k - 1] + out_bytes[k - 1];
    }
    for (std::size_t i = 0; i < pixels; ++i) F(t, in + i, io, out + i, oo);
}

// Both pointers must come from the same routine, because the colormap path uses the separation
// kernel whatever the interleave of the image is.
struct Kernels {
    PixelKernel pixel = nullptr;
    SeparationKernel separation = nullptr;
};
template <PixelFn F>
Kernels kernels_of() {
    return {pixel_kernel<F>, separation_kernel<F>};
}

// ---- The pair table ----

enum class Pair { ready, no_source, no_destination };

// Treats both storage orders as one space. swap_in and swap_out carry the difference, so BGR needs
// no tables or routines of its own.
bool is_rgb(QEngColor c) { return c == QENG_COLOR_RGB_LINEAR || c == QENG_COLOR_BGR; }
bool is_srgb(QEngColor c) { return c == QENG_COLOR_SRGB || c == QENG_COLOR_SBGR; }
bool is_lab(QEngColor c) { return c == QENG_COLOR_CIELAB || c == QENG_COLOR_FAXLAB; }

// One table per channel with scale 1, so weigh adds three entries and gets a level on the sample
// scale.
void weights(Tables& t, const double (&w)[3]) {
    for (int k = 0; k < 3; ++k) t.w[k] = matrix_table(w[k], 256, 1);
}

// Builds the tables of the pair and names its kernels.
Pair set_up_pair(QEngColor src, QEngColor dst, double undercolor, const QEngWhitePoint& wp, Tables& t, Kernels& k) {
    // The flags are set before the switch because every branch relies on them through read3 and
    // write3.
    t.swap_in = src == QENG_COLOR_BGR || src == QENG_COLOR_SBGR;
    t.swap_out = dst == QENG_COLOR_BGR || dst == QENG_COLOR_SBGR;
    const bool fax = dst == QENG_COLOR_FAXLAB;
    // In the comma expressions below the tables are built first, the kernels assigned next, and
    // the last operand is the value returned. An unknown source and an unknown destination return
    // different values, since init reports them with different messages.
    switch (src) {
    case QENG_COLOR_GRAY_LINEAR:
        if (is_rgb(dst)) return k = kernels_of<grey_to_rgb>(), Pair::ready;
        if (dst == QENG_COLOR_YES_LINEAR) return k = kernels_of<grey_to_yes>(), Pair::ready;
        if (is_lab(dst)) return lab_forward(t, wp, fax), k = kernels_of<grey_to_lab>(), Pair::ready;
        if (dst == QENG_COLOR_CMYK_LINEAR) {
            t.w[0].resize(256);
            t.w[1].resize(256);
            for (int g = 0; g < 256; ++g) {
                // With undercolor 0.5 and grey 100 the ink total is 155, black becomes 78 and each
                // colour 77. Both results are clamped, so an undercolor outside 0..1 still gives
                // levels that fit a byte.
                const int kk = clamp8(static_cast<std::int64_t>(undercolor * (255 - g) + 0.5));
                t.w[0][static_cast<std::size_t>(g)] = kk;
                t.w[1][static_cast<std::size_t>(g)] = clamp8(255 - g - kk);
            }
            return k = kernels_of<grey_to_cmyk>(), Pair::ready;
        }
        if (is_srgb(dst)) {
            // The matrix tables serve here only to compute the three output tables; the routine
            // itself reads just w.
            matrix_tables(t.m, encode_matrix, 256, 1);
            t.enc = encode_curve();
            for (int c = 0; c < 3; ++c) {
                t.w[c].resize(256);
                for (int g = 0; g < 256; ++g)
                    t.w[c][static_cast<std::size_t>(g)] = t.enc[static_cast<std::size_t>(clamp8(sum3(t.m + 3 * c, g, g, g)))];
            }
            return k = kernels_of<level_to_three>(), Pair::ready;
        }
        // level_to_level reads enc, so whichever curve a pair needs has to be stored there.
        if (dst == QENG_COLOR_SLUM) return t.enc = encode_curve(), k = kernels_of<level_to_level>(), Pair::ready;
        return Pair::no_destination;
    case QENG_COLOR_RGB_LINEAR:
    case QENG_COLOR_BGR:
        if (dst == QENG_COLOR_GRAY_LINEAR) return weights(t, rgb_weights), k = kernels_of<rgb_to_grey>(), Pair::ready;
        if (dst == QENG_COLOR_SLUM)
            return weights(t, rgb_weights), t.enc = encode_curve(), k = kernels_of<rgb_to_slum>(), Pair::ready;
        if (dst == QENG_COLOR_YES_LINEAR) return weights(t, rgb_weights), k = kernels_of<rgb_to_yes>(), Pair::ready;
        if (is_lab(dst))
            return matrix_tables(t.m, rgb_to_xyz, 256, 4), lab_forward(t, wp, fax), k = kernels_of<rgb_to_lab>(),
                   Pair::ready;
        if (dst == QENG_COLOR_CMYK_LINEAR) {
            t.w[0].resize(256);
            // Indexed by the smallest of the three inks, so the product with undercolor is
            // computed once per level and never per pixel.
            for (int v = 0; v < 256; ++v)
                t.w[0][static_cast<std::size_t>(v)] = clamp8(static_cast<std::int64_t>(undercolor * v + 0.5));
            return k = kernels_of<rgb_to_cmyk>(), Pair::ready;
        }
        // RGB to BGR and back needs no tables: read3 and write3 with the two flags reorder the
        // components.
        if (is_rgb(dst)) return k = kernels_of<rgb_to_rgb>(), Pair::ready;
        if (is_srgb(dst))
            return matrix_tables(t.m, encode_matrix, 256, 1), t.enc = encode_curve(), k = kernels_of<rgb_to_srgb>(),
                   Pair::ready;
        if (dst == QENG_COLOR_YCBCR) {
            // 16.16 entries, the negative coefficients' negated.
            const double rows[9] = {0.299, 0.587, 0.114, -0.16874, -0.33126, 0.5, 0.5, -0.41869, -0.08131};
            for (int c = 0; c < 9; ++c) {
                t.m[c].resize(256);
                for (int v = 0; v < 256; ++v) {
                    // The magnitude is rounded and the sign put on after. For level 255 the luma
                    // entries are 4996792, 9809756 and 1905132, which add up to 16711680, exactly
                    // 255 in 16.16, so white keeps its level.
                    const auto e = static_cast<std::int32_t>(std::fabs(rows[c]) * v * 65536 + 0.5);
                    t.m[c][static_cast<std::size_t>(v)] = rows[c] < 0 ? -e : e;
                }
            }
            return k = kernels_of<rgb_to_ycc>(), Pair::ready;
        }
        return Pair::no_destination;
    case QENG_COLOR_YES_LINEAR:
        if (dst == QENG_COLOR_GRAY_LINEAR) return k = kernels_of<yes_to_grey>(), Pair::ready;
        if (is_rgb(dst)) {
            const double e_terms[3] = {1.431519, -0.568481, 0.431519}, s_terms[3] = {0.125206, 0.125206, -1.874794};
            // Slots 0..2 take the terms of the second component and 3..5 those of the third, as
            // yes_to_rgb expects. They are tabulated around 128, and the rounding follows the sign
            // of the product, unlike coef.
            for (int c = 0; c < 3; ++c) {
                t.m[c].resize(256);
                t.m[3 + c].resize(256);
                for (int v = 0; v < 256; ++v) {
                    const double pe = e_terms[c] * (v - 128), ps = s_terms[c] * (v - 128);
                    t.m[c][static_cast<std::size_t>(v)] = static_cast<std::int32_t>(pe >= 0 ? pe + 0.5 : pe - 0.5);
                    t.m[3 + c][static_cast<std::size_t>(v)] = static_cast<std::int32_t>(ps >= 0 ? ps + 0.5 : ps - 0.5);
                }
            }
            return k = kernels_of<yes_to_rgb>(), Pair::ready;
        }
        if (is_lab(dst)) {
            // X: 0.96391·4Y + 0.528019·4E' − 0.156554·4S'; Z: 0.824702·4Y + 0.268909·4E' − 1.282945·4S'.
            const double c[9] = {0.96391, 0.528019, -0.156554, 0, 0, 0, 0.824702, 0.268909, -1.282945};
            // Only the X and Z rows are built. Y is read from the pixel itself, so the middle row
            // stays empty.
            for (int r : {0, 6}) {
                t.m[r] = matrix_table(c[r], 256, 4);
                for (int j = 1; j < 3; ++j) {
                    t.m[r + j].resize(256);
                    // Columns 1 and 2 are the signed components, so 128 is taken off before
                    // scaling to ten bits, and the neutral level contributes 0.
                    for (int v = 0; v < 256; ++v) t.m[r + j][static_cast<std::size_t>(v)] = coef(c[r + j], 4.0 * (v - 128));
                }
            }
            return lab_forward(t, wp, fax), k = kernels_of<yes_to_lab>(), Pair::ready;
        }
        return Pair::no_destination;
    case QENG_COLOR_CMYK_LINEAR:
        if (is_rgb(dst)) return k = kernels_of<cmyk_to_rgb>(), Pair::ready;
        if (dst == QENG_COLOR_GRAY_LINEAR) return weights(t, rgb_weights), k = kernels_of<cmyk_to_grey>(), Pair::ready;
        return Pair::no_destination;
    case QENG_COLOR_YCBCR:
        if (is_rgb(dst)) {
            for (Table* x : {&t.m[0], &t.m[1], &t.m[2], &t.m[3]}) x->resize(256);
            for (int v = 0; v < 256; ++v) {
                const auto i = static_cast<std::size_t>(v);
                const int c = v - 128;
                // Red and blue have a single chroma term each, so it is shifted to whole steps
                // here. The green terms two lines on stay in 16.16 until ycc_to_rgb has added
                // them.
                t.m[0][i] = static_cast<std::int32_t>(1.402 * c * 65536 + 0.5) >> 16;
                t.m[1][i] = -static_cast<std::int32_t>(0.34414 * c * 65536 + 0.5);
                t.m[2][i] = -static_cast<std::int32_t>(0.71414 * c * 65536 + 0.5);
                t.m[3][i] = static_cast<std::int32_t>(1.772 * c * 65536 + 0.5) >> 16;
            }
            return k = kernels_of<ycc_to_rgb>(), Pair::ready;
        }
        return Pair::no_destination;
    case QENG_COLOR_CIELAB:
    case QENG_COLOR_FAXLAB: {
        const bool from_fax = src == QENG_COLOR_FAXLAB;
        if (src == QENG_COLOR_CIELAB && dst == QENG_COLOR_FAXLAB) {
            t.w[0].resize(256);
            t.w[1].resize(256);
            for (int v = 0; v < 256; ++v) {
                // The remap works on distances from the neutral. For a, 1.5 * (v - 128) + 128
                // leaves 128 fixed; for b the neutral moves from 128 to 96. Results past a byte
                // are clamped, so strong colours lose their distance.
                t.w[0][static_cast<std::size_t>(v)] = clamp8(static_cast<std::int64_t>(1.5 * (v - 128) + 128.5));
                t.w[1][static_cast<std::size_t>(v)] = clamp8(static_cast<std::int64_t>(1.275 * (v - 128) + 96.5));
            }
            return k = kernels_of<lab_to_lab>(), Pair::ready;
        }
        if (src == QENG_COLOR_FAXLAB && dst == QENG_COLOR_CIELAB) {
            t.w[0].resize(256);
            t.w[1].resize(256);
            for (int v = 0; v < 256; ++v) {
                // The factors are the reciprocals of the other direction, 2 / 3 for a and 1 /
                // 1.275 = 0.784313 for b, so the neutrals 128 and 96 return to 128.
                t.w[0][static_cast<std::size_t>(v)] = clamp8(static_cast<std::int64_t>((v - 128) * 2.0 / 3.0 + 128.5));
                t.w[1][static_cast<std::size_t>(v)] =
                    clamp8(static_cast<std::int64_t>((v - 96) * 0.7843137254901962 + 128.5));
            }
            return k = kernels_of<lab_to_lab>(), Pair::ready;
        }
        // Wraps the inverse tables so that they are built only for the destinations that need
        // them. The white point is the one handed in for the destination.
        const auto inverse = [&] { lab_inverse(t, wp, from_fax); };
        if (dst == QENG_COLOR_GRAY_LINEAR) return inverse(), k = kernels_of<lab_to_grey>(), Pair::ready;
        if (dst == QENG_COLOR_SLUM) return inverse(), t.enc = encode_curve(), k = kernels_of<lab_to_slum>(), Pair::ready;
        if (dst == QENG_COLOR_YES_LINEAR)
            return inverse(), matrix_tables(t.n, xyz_to_yes, xyz_size, 4, true), k = kernels_of<lab_to_yes>(),
                   Pair::ready;
        if (is_rgb(dst))
            return inverse(), matrix_tables(t.n, xyz_to_rgb, xyz_size, 4, true), k = kernels_of<lab_to_rgb>(),
                   Pair::ready;
        if (is_srgb(dst))
            return inverse(), matrix_tables(t.n, xyz_to_srgb, xyz_size, 4, true), t.enc = encode_curve(),
                   k = kernels_of<lab_to_srgb>(), Pair::ready;
        return Pair::no_destination;
    }
    case QENG_COLOR_SRGB:
    case QENG_COLOR_SBGR:
        if (is_rgb(dst))
            return matrix_tables(t.m, decode_matrix, 256, 1), t.dec = decode_curve(), k = kernels_of<srgb_to_rgb>(),
                   Pair::ready;
        if (dst == QENG_COLOR_GRAY_LINEAR)
            return weights(t, srgb_weights), t.dec = decode_curve(), k = kernels_of<srgb_to_grey>(), Pair::ready;
        if (dst == QENG_COLOR_SLUM) return weights(t, srgb_weights), k = kernels_of<srgb_to_slum>(), Pair::ready;
        if (is_lab(dst))
            return matrix_tables(t.m, srgb_to_xyz, 256, 4), t.dec = decode_curve(), lab_forward(t, wp, fax),
                   k = kernels_of<srgb_to_lab>(), Pair::ready;
        if (is_srgb(dst)) return k = kernels_of<rgb_to_rgb>(), Pair::ready;
        return Pair::no_destination;
    case QENG_COLOR_SLUM:
        // The decoding curve goes into enc, because the shared one-table routine reads that
        // member.
        if (dst == QENG_COLOR_GRAY_LINEAR) return t.enc = decode_curve(), k = kernels_of<level_to_level>(), Pair::ready;
        if (is_rgb(dst)) {
            matrix_tables(t.m, decode_matrix, 256, 1);
            t.dec = decode_curve();
            for (int c = 0; c < 3; ++c) {
                t.w[c].resize(256);
                for (int s = 0; s < 256; ++s) {
                    const int d = t.dec[static_cast<std::size_t>(s)];
                    // d is already linear, and the same level feeds all three columns, which turns
                    // the matrix into one output per level and row.
                    t.w[c][static_cast<std::size_t>(s)] = clamp8(sum3(t.m + 3 * c, d, d, d));
                }
            }
            return k = kernels_of<level_to_three>(), Pair::ready;
        }
        if (is_srgb(dst)) return k = kernels_of<slum_to_srgb>(), Pair::ready;
        // Both tables are needed: slum_to_lab decodes through dec and then reads L from the
        // forward table.
        if (is_lab(dst)) return t.dec = decode_curve(), lab_forward(t, wp, fax), k = kernels_of<slum_to_lab>(), Pair::ready;
        return Pair::no_destination;
    default:
        return Pair::no_source;
    }
}

// ---- Byte-permute kernels of the rgbLinear and sRGB pairs ----

// The byte tables of a pair whose rows are near the identity, or null when a term or a
// row's sum would not fit a signed byte.
std::unique_ptr<NearIdentity> near_identity(const Tables& t, bool decode, bool encode) {
    auto n = std::make_unique<NearIdentity>();
    n->has_pre = decode;
    n->has_post = encode;
    for (int v = 0; v < 256; ++v) {
        // pre and post are filled even when they are identities, since near_regs loads them
        // regardless of the flags.
        n->pre[v] = static_cast<std::uint8_t>(decode ? t.dec[at(v)] : v);
        n->post[v] = static_cast<std::uint8_t>(encode ? t.enc[at(v)] : v);
    }
    for (int c = 0; c < 3; ++c) {
        int low = 0, high = 0;
        for (int k = 0; k < 3; ++k) {
            int lo = 0, hi = 0;
            for (int v = 0; v < 256; ++v) {
                const int d = n->pre[v];
                // The sample itself is taken off the diagonal because the whole product would not
                // fit a byte. For the first encoding row at level 255 the entry is 269, and 269 -
                // 255 = 14 is stored.
                const int e = t.m[3 * c + k][at(d)] - (k == c ? d : 0);
                if (e < -128 || e > 127) return nullptr;
                n->term[3 * c + k][v] = static_cast<std::int8_t>(e);
                // Starting from 0 and adding the extremes per column bounds the sum for every
                // combination of samples, without trying them all.
                lo = std::min(lo, e);
                hi = std::max(hi, e);
            }
            low += lo;
            high += hi;
        }
        // Byte sums wrap, but a final sum within a signed byte comes out exact.
        if (low < -127 || high > 127) return nullptr;
    }
    return n;
}

#if defined(__x86_64__)
// Lets the compiler emit these instructions in the marked functions whatever the build's baseline
// is. They may therefore run only after byte_permute_usable has said yes.
#define IMGF_PERMUTE __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// A 256-entry byte table in four registers.
struct Quad {
    __m512i q[4];
};
// Reads exactly 256 bytes and needs no alignment.
IMGF_PERMUTE Quad load_quad(const void* table) {
    const auto* p = static_cast<const std::uint8_t*>(table);
    return {{_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), _mm512_loadu_si512(p + 128),
             _mm512_loadu_si512(p + 192)}};
}
// 64 lookups; high holds bit 7 of each index.
IMGF_PERMUTE inline __m512i look(const Quad& t, __m512i v, __mmask64 high) {
    // Each two-register permute uses the low seven bits of the index and so covers 128 entries.
    // Bit 7 then chooses between the lower and upper half of the table.
    return _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t.q[0], v, t.q[1]),
                                  _mm512_permutex2var_epi8(t.q[2], v, t.q[3]));
}

// A register copy of the byte tables and flags, so the loop over blocks does not go back to the
// heap for them.
struct NearRegs {
    Quad term[9], pre, post;
    bool has_pre, has_post, swap_in, swap_out;
};
// Called once per kernel call, that is once per line. t.near must have been built.
IMGF_PERMUTE NearRegs near_regs(const Tables& t) {
    NearRegs r;
    for (int k = 0; k < 9; ++k) r.term[k] = load_quad(t.near->term[k]);
    r.pre = load_quad(t.near->pre);
    r.post = load_quad(t.near->post);
    r.has_pre = t.near->has_pre;
    r.has_post = t.near->has_post;
    r.swap_in = t.swap_in;
    r.swap_out = t.swap_out;
    return r;
}

// 64 pixels of three planes, in stored order, into the destination's three planes.
IMGF_PERMUTE inline void near_block(const NearRegs& r, __m512i v[3]) {
    // Puts the planes into red, green, blue order, because the terms are indexed by column; the
    // matching swap for the destination follows after the rows.
    if (r.swap_in) std::swap(v[0], v[2]);
    const __m512i zero = _mm512_setzero_si512();
    __mmask64 high[3];
    // The top bits are needed for every lookup on the same plane, so they are taken once here.
    for (int k = 0; k < 3; ++k) high[k] = _mm512_movepi8_mask(v[k]);
    __m512i o[3];
    for (int c = 0; c < 3; ++c) {
        // Intermediate byte sums may wrap. The range test in near_identity guarantees that the sum
        // of all three terms is exact.
        __m512i s = look(r.term[3 * c], v[0], high[0]);
        s = _mm512_add_epi8(s, look(r.term[3 * c + 1], v[1], high[1]));
        s = _mm512_add_epi8(s, look(r.term[3 * c + 2], v[2], high[2]));
        const __m512i own = r.has_pre ? look(r.pre, v[c], high[c]) : v[c];
        // Splits the signed sum into a rise and a fall, one of which is always zero, so unsigned
        // saturating steps can clamp: 250 with +14 stops at 255, and 5 with -22 stops at 0.
        const __m512i up = _mm512_max_epi8(s, zero), down = _mm512_max_epi8(_mm512_sub_epi8(zero, s), zero);
        __m512i x = _mm512_subs_epu8(_mm512_adds_epu8(own, up), down);  // clamped to 0..255
        // x is a new index, so its top bits have to be taken again.
        if (r.has_post) x = look(r.post, x, _mm512_movepi8_mask(x));
        o[c] = x;
    }
    if (r.swap_out) std::swap(o[0], o[2]);
    // Results go back into v only now, since every row reads all three input planes.
    for (int c = 0; c < 3; ++c) v[c] = o[c];
}

// Index vectors between 64 three-byte pixels (three registers) and three planes.
struct Shuffles {
    // The pair indexes choose among 128 bytes of two registers, the last indexes among 64 of the
    // third, and the masks say which bytes come from that third register.
    alignas(64) std::uint8_t split_pair[3][64], split_last[3][64], join_pair[3][64], join_last[3][64];
    std::uint64_t split_mask[3], join_mask[3];
};
// Built on the first call and shared from then on; the language makes the initialisation of a
// local static happen once even with several threads.
const Shuffles& shuffles() {
    static const Shuffles s = [] {
        Shuffles x{};
        for (int c = 0; c < 3; ++c) {
            x.split_mask[c] = x.join_mask[c] = 0;
            for (int j = 0; j < 64; ++j) {
                // Plane c, pixel j: byte 3j + c of the 192.
                const int b = 3 * j + c;
                // Pixel 50 of plane 1 is byte 151. That lies past the first two registers, so its
                // mask bit is set and it is taken from byte 23 of the third.
                x.split_pair[c][j] = static_cast<std::uint8_t>(b & 127);
                x.split_last[c][j] = static_cast<std::uint8_t>((b - 128) & 63);
                if (b >= 128) x.split_mask[c] |= std::uint64_t{1} << j;
                // Byte j of register c: pixel b / 3, plane b % 3.
                const int o = 64 * c + j, p = o / 3, k = o % 3;
                // Going back, byte 70 is pixel 23, plane 1, so it comes from index 23 + 64 of the
                // first two planes. Bytes of plane 2 are marked in the mask and read from the
                // third register.
                x.join_pair[c][j] = static_cast<std::uint8_t>(p + (k == 1 ? 64 : 0));
                x.join_last[c][j] = static_cast<std::uint8_t>(p);
                if (k == 2) x.join_mask[c] |= std::uint64_t{1} << j;
            }
        }
        return x;
    }();
    return s;
}

IMGF_PERMUTE void near_pixels(const Tables& t, std::uint8_t* out, const std::uint8_t* in, std::size_t pixels) {
    const NearRegs r = near_regs(t);
    const Shuffles& s = shuffles();
    __m512i split_pair[3], split_last[3], join_pair[3], join_last[3];
    for (int c = 0; c < 3; ++c) {
        split_pair[c] = _mm512_loadu_si512(s.split_pair[c]);
        split_last[c] = _mm512_loadu_si512(s.split_last[c]);
        join_pair[c] = _mm512_loadu_si512(s.join_pair[c]);
        join_last[c] = _mm512_loadu_si512(s.join_last[c]);
    }
    // Handles whole blocks only and leaves any remainder untouched; near_pixel_kernel passes a
    // multiple of 64 and finishes the line itself.
    for (std::size_t i = 0; i + 64 <= pixels; i += 64, in += 192, out += 192) {
        // All 192 bytes are loaded before any are stored, so in and out may be the same line.
        const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64), c = _mm512_loadu_si512(in + 128);
        __m512i v[3];
        for (int k = 0; k < 3; ++k)
            v[k] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, split_pair[k], b), s.split_mask[k],
                                                split_last[k], c);
        near_block(r, v);
        for (int k = 0; k < 3; ++k)
            _mm512_storeu_si512(out + 64 * k,
                                _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(v[0], join_pair[k], v[1]),
                                                             s.join_mask[k], join_last[k], v[2]));
    }
}

// Planes need no shuffling, so this is the same block step between plain loads and stores. Offsets
// are those of the first three planes; further planes are not read or written.
IMGF_PERMUTE void near_planes(const Tables& t, std::uint8_t* out, const std::uint8_t* in, const std::size_t* io,
                              const std::size_t* oo, std::size_t pixels) {
    const NearRegs r = near_regs(t);
    for (std::size_t i = 0; i + 64 <= pixels; i += 64) {
        __m512i v[3];
        // All three planes are loaded before the stores, which allows a conversion in place as the
        // colormap path does it.
        for (int k = 0; k < 3; ++k) v[k] = _mm512_loadu_si512(in + io[k] + i);
        near_block(r, v);
        for (int k = 0; k < 3; ++k) _mm512_storeu_si512(out + oo[k] + i, v[k]);
    }
}
#undef IMGF_PERMUTE
#endif

// Whole blocks of 64 pixels through the permute unit, the rest through F. Pixel interleave
// takes it only for three parts a pixel each side.
template <PixelFn F>
void near_pixel_kernel(const Tables& t, std::uint8_t* out, const std::uint8_t* in, std::size_t in_step,
                       std::size_t out_step, std::size_t pixels) {
    std::size_t done = 0;
#if defined(__x86_64__)
    // The shuffles assume exactly three bytes a pixel. With mask or extra samples in the pixel
    // done stays 0 and F converts the whole line.
    if (in_step == 3 && out_step == 3) {
        done = pixels / 64 * 64;
        near_pixels(t, out, in, done);
    }
#endif
    // Continues behind the last whole block: for 200 pixels, 192 are done and F converts the
    // remaining 8.
    pixel_kernel<F>(t, out + done * out_step, in + done * in_step, in_step, out_step, pixels - done);
}
template <PixelFn F>
void near_separation_kernel(const Tables& t, std::uint8_t* out, const std::uint8_t* in, const std::size_t* in_bytes,
                            const std::size_t* out_bytes, std::size_t pixels) {
    std::size_t io[4] = {}, oo[4] = {};
    for (int k = 1; k < 4; ++k) {
        io[k] = io[k - 1] + in_bytes[k - 1];
        oo[k] = oo[k - 1] + out_bytes[k - 1];
    }
    std::size_t done = 0;
#if defined(__x86_64__)
    // Planes are contiguous whatever the number of extra parts, so there is no condition on the
    // steps here. A line under 64 pixels leaves done at 0.
    done = pixels / 64 * 64;
    near_planes(t, out, in, io, oo, done);
#endif
    for (std::size_t i = done; i < pixels; ++i) F(t, in + i, io, out + i, oo);
}

// rgbLinear and sRGB each way with one word a sample: packed[k][v] holds the three rows'
// entries over sample k (after the decoding curve) in ten-bit fields, so that one sum of
// three words gives all three rows, each raised by fold_bias; fold[i] is the curve after
// (or none) at the row clamp8(i - fold_bias). Sums wrap as unsigned words, exact since
// every field's true sum lies in 0..1023. False, building nothing, when a row's sums
// could leave their field.
constexpr int fold_bias = 64;
bool packed_rows(Tables& t, bool decode, bool encode) {
    for (int c = 0; c < 3; ++c) {
        std::int64_t low = 0, high = 0;
        for (int k = 0; k < 3; ++k) {
            std::int64_t lo = 0, hi = 0;
            for (int v = 0; v < 256; ++v) {
                // Reads the matrix through the decoding curve, so only levels that can really
                // occur count towards the range.
                const std::int64_t e = t.m[3 * c + k][at(decode ? t.dec[at(v)] : v)];
                lo = std::min(lo, e);
                hi = std::max(hi, e);
            }
            low += lo;
            high += hi;
        }
        // Checked for all rows before anything is built, so a refusal leaves t.packed and t.fold
        // empty and the routine chosen earlier stays valid.
        if (low < -fold_bias || high > 1023 - fold_bias) return false;
    }
    for (int k = 0; k < 3; ++k) {
        t.packed[k].resize(256);
        for (int v = 0; v < 256; ++v) {
            std::uint32_t w = 0;
            for (int c = 0; c < 3; ++c) {
                // The bias goes into the entries of the first sample only. Added for all three it
                // would count three times in the sum.
                const std::int64_t e = t.m[3 * c + k][at(decode ? t.dec[at(v)] : v)] + (k == 0 ? fold_bias : 0);
                // A negative entry borrows from the fields above it. Once the three words are
                // added the borrows cancel, because each field's total including the bias is in
                // 0..1023.
                w += static_cast<std::uint32_t>(e) << (10 * c);
            }
            t.packed[k][at(v)] = w;
        }
    }
    t.fold.resize(1024);
    for (int i = 0; i < 1024; ++i) {
        // Takes the bias off again and clamps, so the clamp and the optional curve cost one
        // lookup: index 64 is row value 0, and 319 and above are 255.
        const int x = clamp8(i - fold_bias);
        t.fold[at(i)] = static_cast<std::uint8_t>(encode ? t.enc[at(x)] : x);
    }
    return true;
}
void packed_rgb(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    // One addition chain yields the three rows, in place of nine matrix lookups.
    const std::uint32_t w = t.packed[0][at(p.r)] + t.packed[1][at(p.g)] + t.packed[2][at(p.b)];
    // The top field needs no mask, since the total is below 2 to the 30th.
    write3(t, out, oo, t.fold[w & 1023], t.fold[(w >> 10) & 1023], t.fold[w >> 20]);
}

// rgbLinear and sRGB into the Lab spaces with one word a sample: xyz[k][v] holds the X, Y
// and Z entries over sample k (after the decoding curve) in 21-bit fields, so that one sum
// gives the three. False, building nothing, when an entry is negative or a sum could
// leave its field.
constexpr int xyz_field = 21;
bool packed_xyz(Tables& t, bool decode) {
    constexpr std::int64_t room = (std::int64_t{1} << xyz_field) - 1;
    for (int c = 0; c < 3; ++c) {
        std::int64_t high = 0;
        for (int k = 0; k < 3; ++k) {
            std::int64_t hi = 0;
            for (int v = 0; v < 256; ++v) {
                const std::int64_t e = t.m[3 * c + k][at(decode ? t.dec[at(v)] : v)];
                // A negative entry would borrow from the next field, and a negative sum would be
                // read back as a large value.
                if (e < 0) return false;
                hi = std::max(hi, e);
            }
            high += hi;
        }
        // room is 2097151, and the largest entries of the row together must not exceed it, so no
        // carry reaches the neighbouring field.
        if (high > room) return false;
    }
    for (int k = 0; k < 3; ++k) {
        t.xyz[k].resize(256);
        for (int v = 0; v < 256; ++v) {
            std::uint64_t w = 0;
            for (int c = 0; c < 3; ++c)
                w += static_cast<std::uint64_t>(t.m[3 * c + k][at(decode ? t.dec[at(v)] : v)]) << (xyz_field * c);
            t.xyz[k][at(v)] = w;
        }
    }
    return true;
}
void packed_lab(const Tables& t, const std::uint8_t* in, Offsets io, std::uint8_t* out, Offsets oo) {
    const Rgb p = read3(t, in, io);
    const std::uint64_t w = t.xyz[0][at(p.r)] + t.xyz[1][at(p.g)] + t.xyz[2][at(p.b)];
    constexpr std::uint64_t field = (std::uint64_t{1} << xyz_field) - 1;
    // The fields are handed on unclamped, since xyz_to_lab limits them to its tables.
    xyz_to_lab(t, static_cast<std::int64_t>(w & field), static_cast<std::int64_t>((w >> xyz_field) & field),
               static_cast<std::int64_t>(w >> (2 * xyz_field)), out, oo);
}

// rgbLinear and sRGB into Lab take the packed XYZ. rgbLinear and sRGB each way take the
// packed rows, and the permute kernels when this process uses them and the tables fit, on
// the packed rows for their last pixels.
void choose_faster_kernels(QEngColor src, QEngColor dst, Tables& t, Kernels& k) {
    // Runs after set_up_pair, because packing reads its finished matrix and curves. If packing
    // declines, k keeps the plain routine, which gives the same result.
    if ((is_rgb(src) || is_srgb(src)) && is_lab(dst)) {
        if (packed_xyz(t, is_srgb(src))) k = kernels_of<packed_lab>();
        return;
    }
    // Pairs that only reorder components, such as RGB to BGR, set neither flag and keep their
    // simple copy.
    const bool encode = is_rgb(src) && is_srgb(dst), decode = is_srgb(src) && is_rgb(dst);
    if (!encode && !decode) return;
    const bool packed = packed_rows(t, decode, encode);
    if (packed) k = kernels_of<packed_rgb>();
    // Asked before building, so that the byte tables are not made for a processor that cannot use
    // them.
    if (!convpipe::ip::byte_permute_usable()) return;
    t.near = near_identity(t, decode, encode);
    if (!t.near) return;
    // The routine named as the template argument handles the pixels after the last whole block, so
    // it must read tables that exist: packed ones if they were built, else those of the plain
    // routine.
    if (packed)
        k = Kernels{near_pixel_kernel<packed_rgb>, near_separation_kernel<packed_rgb>};
    else if (encode)
        k = Kernels{near_pixel_kernel<rgb_to_srgb>, near_separation_kernel<rgb_to_srgb>};
    else
        k = Kernels{near_pixel_kernel<srgb_to_rgb>, near_separation_kernel<srgb_to_rgb>};
}

// ---- Device sources ----

// The sRGB kin of a source the colour model gives the device curve (gamma 1.8, offset
// 0.05) with sRGB's white and primaries: its samples are re-encoded under sRGB's curve,
// and the kin's pair does the rest. 0 for every other source.
QEngColor srgb_kin(QEngColor c) {
    // Callers take 0 to mean that the source has no kin, and then use the source itself.
    if (c == QENG_COLOR_DEVICE_GRAY || c == QENG_COLOR_GEN_GRAY) return QENG_COLOR_SLUM;
    if (c == QENG_COLOR_DEVICE_RGB) return QENG_COLOR_SRGB;
    return 0;
}

// Level v of the device space as the nearest level of its kin's curve.
std::vector<std::uint8_t> re_encoding(QEngColor device, QEngColor kin) {
    QEngNonLinParams from{}, to{};
    QEngAssignNonLin(&from, device);
    QEngAssignNonLin(&to, kin);
    std::vector<std::uint8_t> t(256);
    for (int v = 0; v < 256; ++v) {
        // Goes through linear light: the device curve turns the level into light and the kin's
        // curve turns that into a code, which is rounded and clamped to a byte.
        double linear = 0, coded = 0;
        __QEngL2Y(&linear, v / 255.0, &from);
        __QEngY2L(&coded, linear, &to);
        t[at(v)] = static_cast<std::uint8_t>(clamp8(static_cast<std::int64_t>(coded * 255 + 0.5)));
    }
    return t;
}

// ---- The operation ----

struct WhitePointFree {
    // White points are released through the library's own free function, so the owner needs this
    // deleter in place of delete.
    void operator()(QEngWhitePoint* w) const noexcept { qeng_internal_free(w); }
};
using WhitePointPtr = opkit::Owned<QEngWhitePoint, WhitePointFree>;

// Filled by init and then read by the process callback for each chunk. Between chunks only the
// line count, the re-encoding line and the kit's chunk record change.
struct FastSpaceOp {
    // Must stay the first member: op_of turns the address of the state record back into the
    // operation.
    opkit::ChunkOp c;
    std::uint32_t width, height;
    std::uint32_t lines_done;
    unsigned in_image, extras;  // image parts; mask and extra parts together
    unsigned in_seps, out_image, out_seps;
    // One entry per separation. Pixel interleave has a single one, which holds the whole line.
    std::size_t in_bytes[QENG_HDR_MAX_PARTS], out_bytes[QENG_HDR_MAX_PARTS];
    std::size_t in_total, out_total;
    std::size_t in_step, out_step;  // parts per pixel of pixel interleave
    bool pixel, in_place;
    WhitePointPtr src_wp, dst_wp;
    ColormapPtr colormap;
    opkit::Owned<Tables> tables;
    // Points at template instances that read tables, so the two belong together and are set in the
    // same step of init.
    Kernels kernels;
    // Empty for sources that need no re-encoding, which is how kernel_line and convert_colormap
    // recognise them.
    std::vector<std::uint8_t> re_encode;  // a device source's levels under its kin's curve
    std::vector<std::uint8_t> line;       // one input line re-encoded
};

// The line the kernel reads: the input's own, or for a device source a copy with its image
// samples re-encoded (mask and extra samples as they are).
const unsigned char* kernel_line(FastSpaceOp& op, const unsigned char* src) {
    // For ordinary sources the kernel reads the input chunk directly and no copy is made.
    if (op.re_encode.empty()) return src;
    // The whole line is copied, so offsets and steps are the same as in the input and the input
    // chunk itself stays unchanged.
    std::memcpy(op.line.data(), src, op.in_total);
    const std::uint8_t* t = op.re_encode.data();
    if (op.pixel) {
        for (std::size_t x = 0; x < op.width; ++x)
            for (unsigned c = 0; c < op.in_image; ++c) {
                // Only the leading image samples of a pixel go through the table; mask and extra
                // samples behind them are skipped by the step.
                std::uint8_t& v = op.line[x * op.in_step + c];
                v = t[v];
            }
    } else {
        std::size_t at_sep = 0;
        for (unsigned s = 0; s < op.in_image; ++s) {
            for (std::size_t x = 0; x < op.width; ++x) op.line[at_sep + x] = t[op.line[at_sep + x]];
            // Advances by the plane's full byte count, which may exceed the width by alignment
            // padding.
            at_sep += op.in_bytes[s];
        }
    }
    return op.line.data();
}

// Relies on the state record lying at the very start of the operation object.
FastSpaceOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<FastSpaceOp*>(st)); }

// The input chunk when it holds its lines, else null.
const QEngChunk* input_chunk(FastSpaceOp& op, std::size_t line_total) {
    const QEngChunk& in = op.c.in_chunk;
    // The signs are tested first so that the casts to unsigned keep their values, and the product
    // is formed in 64 bits so that it cannot wrap. A chunk of no lines may have a null pointer.
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * line_total > std::uint64_t(in.bytes))
        return nullptr;
    return &in;
}

// Publishes the result of one chunk and returns 1 for success. data and capacity arrive by value
// because the output record, from which the caller may have taken them, is cleared here.
int finish(FastSpaceOp& op, const QEngChunk& in, unsigned char* data, std::size_t bytes, int capacity) {
    QEngChunk& out = op.c.out_chunk;
    op.lines_done += static_cast<std::uint32_t>(in.lines);
    out = QEngChunk{};
    out.data = data;
    out.bytes = static_cast<int>(bytes);
    out.lines = in.lines;
    out.capacity = capacity;
    // The stream ends either when all lines of the image have gone through or when the producer
    // marks its chunk as last, whichever comes first.
    if (op.lines_done >= op.height || (in.flags & QENG_CHUNK_LAST) != 0) out.flags = QENG_CHUNK_LAST;
    return 1;
}

int pass_process(QEngState* st) {
    FastSpaceOp& op = op_of(st);
    const QEngChunk* in = input_chunk(op, op.in_total);
    if (in == nullptr) return fail(st, msg::chunks, 0, "Error getting input chunk");
    const QEngChunk& out = op.c.out_chunk;
    const auto bytes = static_cast<std::size_t>(in->bytes);
    // Copies only into a consumer buffer that is distinct and large enough. In every other case
    // the input's own pointer is handed on below, with capacity 0.
    if ((out.flags & consumer_buffer) != 0 && out.data != nullptr && out.data != in->data &&
        out.capacity >= in->bytes) {
        // The length test avoids calling memcpy for an empty chunk, whose input pointer may be
        // null.
        if (bytes != 0) std::memcpy(out.data, in->data, bytes);
        return finish(op, *in, out.data, bytes, out.capacity);
    }
    return finish(op, *in, in->data, bytes, 0);
}

int convert_process(QEngState* st) {
    FastSpaceOp& op = op_of(st);
    const QEngChunk* in = input_chunk(op, op.in_total);
    if (in == nullptr) return fail(st, msg::chunks, 0, "Error getting input chunk.");
    const QEngChunk& out = op.c.out_chunk;
    const std::uint64_t need = std::uint64_t(in->lines) * op.out_total;
    // The byte count of a chunk is an int, so a larger result cannot be described. The test also
    // precedes the narrowing to size_t.
    if (need > 0x7fffffffu) return fail(st, msg::chunks, 0, "Error setting output chunk");
    const auto bytes = static_cast<std::size_t>(need);
    unsigned char* dst = nullptr;
    int capacity = 0;
    bool in_place = false;
    const bool supplied = (out.flags & consumer_buffer) != 0 && out.data != nullptr && out.capacity >= 0 &&
                          std::uint64_t(out.capacity) >= need;
    // A supplied buffer that is the input itself is taken only when init found the two layouts
    // identical; otherwise the operation's own buffer is used.
    if (supplied && (out.data != in->data || op.in_place)) {
        dst = out.data;
        capacity = out.capacity;
        in_place = out.data == in->data;
    } else {
        // At least one byte is asked for, so a chunk without lines still gets a buffer.
        if (!opkit::reserve(op.c, std::max<std::size_t>(bytes, 1)))
            return fail(st, msg::allocation, 0, "Error allocating output buffer (%zu bytes)", bytes);
        dst = op.c.buffer;
    }
    const Tables& t = *op.tables;
    // dst moves with the lines, so the start is kept for finish.
    unsigned char* const start = dst;
    const unsigned char* src = in->data;
    for (int l = 0; l < in->lines; ++l, src += op.in_total, dst += op.out_total) {
        // With a device source this is the re-encoded copy. The extra samples below are still
        // taken from src, which holds the same values.
        const unsigned char* const line = kernel_line(op, src);
        if (op.pixel) {
            op.kernels.pixel(t, dst, line, op.in_step, op.out_step, op.width);
            // In place the mask, extra samples and padding are already where they belong, and the
            // kernel has not touched them.
            if (in_place) continue;
            // Extra samples move because the number of image components may differ: from grey to
            // RGB they go from offset 1 to offset 3 of each pixel.
            for (std::size_t x = 0; op.extras != 0 && x < op.width; ++x)
                std::memcpy(dst + x * op.out_step + op.out_image, src + x * op.in_step + op.in_image, op.extras);
            const std::size_t used = op.width * op.out_step;
            // Clears the padding after the last pixel, so that no stale buffer bytes reach the
            // output.
            std::memset(dst + used, 0, op.out_total - used);
            continue;
        }
        op.kernels.separation(t, dst, line, op.in_bytes, op.out_bytes, op.width);
        if (in_place) continue;
        std::size_t in_at = 0, out_at = 0;
        // Skips the input's image planes; from here on in_at and out_at point at the mask and
        // extra planes on each side.
        for (unsigned s = 0; s < op.in_image; ++s) in_at += op.in_bytes[s];
        for (unsigned s = 0; s < op.out_image; ++s) {
            std::memset(dst + out_at + op.width, 0, op.out_bytes[s] - op.width);  // the line's alignment pad
            out_at += op.out_bytes[s];
        }
        for (unsigned e = 0; e < op.extras; ++e) {
            const std::size_t ib = op.in_bytes[op.in_image + e], ob = op.out_bytes[op.out_image + e];
            // The two sides may pad a plane differently, so the shorter length is copied and the
            // remainder cleared.
            const std::size_t keep = std::min(ib, ob);
            std::memcpy(dst + out_at, src + in_at, keep);
            std::memset(dst + out_at + keep, 0, ob - keep);
            in_at += ib;
            out_at += ob;
        }
    }
    return finish(op, *in, start, bytes, capacity);
}

// Converts the colormap's entries in place through the pair's separation kernel, one plane
// of n bytes a component. planes covers both spaces, so a map narrower than its space reads
// zero planes rather than past its buffer.
int convert_colormap(FastSpaceOp& op, QEngState* st, QEngColor src, QEngColor dst, QEngHeaderStruct& out) {
    // This runs once, at init. The image data are indexes into the map and need no change
    // afterwards.
    QEngColormap& cm = *op.colormap;
    const int n = cm.entries, p = cm.channels;
    const int dst_parts = QEngGetImageParts(dst);
    const int planes = std::max({p, QEngGetImageParts(src), dst_parts});
    const auto count = static_cast<std::size_t>(n);
    std::vector<std::uint8_t> buffer(count * static_cast<std::size_t>(planes), 0);
    // Entries are stored component after component, while the kernel wants planes, so the map is
    // transposed here and transposed back after the conversion.
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < p; ++c)
            buffer[static_cast<std::size_t>(c) * count + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(cm.values[static_cast<std::size_t>(i) * static_cast<std::size_t>(p) +
                                                    static_cast<std::size_t>(c)] &
                                          0xff);
    // Only the p planes the map filled are re-encoded; the zero planes added for missing channels
    // stay zero.
    if (!op.re_encode.empty())
        for (std::size_t i = 0; i < count * static_cast<std::size_t>(p); ++i) buffer[i] = op.re_encode[buffer[i]];
    std::size_t plane_bytes[QENG_HDR_MAX_PARTS];
    std::fill(std::begin(plane_bytes), std::end(plane_bytes), count);
    // Every plane has count bytes on both sides, so source and destination planes lie at the same
    // offsets in the one buffer.
    op.kernels.separation(*op.tables, buffer.data(), buffer.data(), plane_bytes, plane_bytes, count);
    std::vector<std::int32_t> values(count * static_cast<std::size_t>(dst_parts));
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < dst_parts; ++c)
            values[static_cast<std::size_t>(i) * static_cast<std::size_t>(dst_parts) + static_cast<std::size_t>(c)] =
                buffer[static_cast<std::size_t>(c) * count + static_cast<std::size_t>(i)];
    // Copied first, so that the argument does not point into the colormap the call is about to
    // change.
    const std::string map = cm.map != nullptr ? cm.map : "";
    const int set = QEngSetColormapData(&cm, n, dst_parts, cm.map != nullptr ? map.c_str() : nullptr,
                                        QEngClr2Str(dst), values.data(), 1);
    // A negative result is treated as lack of memory and thrown; other failures are reported as an
    // input that cannot be used.
    if (set < 0) throw std::bad_alloc();
    if (set != 1 || QEngSaveColormap(&out, &cm) != 1)
        return opkit::refuse(st, msg::input_format, "Error saving colormap.");
    return 1;
}

// The order must match the targets that init hands to parse_args: the output space, the undercolor
// value, then the headers.
const char* const fastspace_args[] = {"outspace:s", "undercolor:f", "input:h", nullptr};
// One line per alternative: automatic formatting reads each line as one requirement.
const char* const fastspace_formats[] = {
    "image(*) mask(*) omega(*) photometry(buildmap.*) pad(*)",
    "image(8) mask(*) omega(*) uniform(image) interleave(scanline) photometry(*) pad(*)",
    "image(8) mask(8) omega(8) interleave(pixel) photometry(*) pad(*)", nullptr};
const char* const fastspace_tests[] = {
    "fastspace -infile %data/tests/wedge.int -outspace gray : crc -expect 6976",
    "fastspace -infile %data/tests/wedge.int -outspace Sgray : crc -expect 54785",
    "fastspace -infile %data/tests/wedge.int -outspace qrgb : crc -expect 24897",
    "fastspace -infile %data/tests/wedge.int -outspace bgr : crc -expect 45953",
    "fastspace -infile %data/tests/wedge.int -outspace yes : crc -expect 64832",
    "fastspace -infile %data/tests/wedge.int -outspace cielab : crc -expect 3520",
    "fastspace -infile %data/tests/wedge.int -outspace cmyk : crc -expect 22849",
    "fastspace -infile %data/tests/wedge.int -outspace ycbcr : crc -expect 38144",
    "fastspace -infile %data/tests/wedge.int -outspace faxlab : crc -expect 25024",
    "fastspace -infile %data/tests/wedge.int -outspace srgb : crc -expect 35777",
    "fastspace -infile %data/tests/wedge.int -outspace sbgr : crc -expect 17344",
    nullptr};
// The list ends at -1.
const int fastspace_depths[] = {8, -1};
const char* const fastspace_categories[] = {"formatter", nullptr};

// Checks the input, settles the two spaces and white points, builds tables and kernels, then
// describes the output and chooses the process callback. Returns 1 on success; any other value
// comes from a reported failure and is passed on unchanged.
int init(FastSpaceOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngFastSpace";
    st->flags |= state_flag_core;
    using opkit::refuse;
    int has_outspace = 0, has_undercolor = 0, has_input = 0;
    opkit::Text outspace;
    double undercolor = 1.0;
    void* input = nullptr;
    if (opkit::parse_args(argv, fastspace_args,
                          {{&has_outspace, &outspace}, {&has_undercolor, &undercolor}, {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    // Sets the default again after parsing, so the value does not depend on what parsing left
    // behind when the argument is absent.
    if (!has_undercolor) undercolor = 1.0;
    const int headers = has_input ? count_headers(input) : 0;
    if (headers == 0) return refuse(st, msg::headers, "Requires input headers.");
    if (headers != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", headers);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];

    const opkit::InputRules rules = opkit::InputRules()
                                        .dimensions_text("Expected two-dimensional image")
                                        .compression_text("Needs uncompressed image");
    opkit::Layout layout;
    if (const int r = opkit::accept(st, fastspace_formats, *in, rules, layout); r != 1) return r;
    const bool mapped = in->photometry == QENG_COLOR_BUILD_MAP;
    // Added in 64 bits so that large part counts cannot wrap past the limit test. That limit also
    // protects in_bytes and the depth arrays, which have QENG_HDR_MAX_PARTS entries.
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (in->imageParts == 0 || parts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "Image must have 1 to %d parts.", QENG_HDR_MAX_PARTS);
    op.pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    if (!op.pixel && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "Needs scanline or pixel interleave");
    if (!mapped && in->bitsPerSample[0] != 8)
        return refuse(st, msg::input_format, "Image must have a bit depth of 8 bits.");
    // The first part was found to be 8 bits, so equality along the chain makes all image parts 8
    // bits. Mapped images are exempt, because only their colormap is converted.
    for (unsigned s = 1; !mapped && !op.pixel && s < in->imageParts; ++s)
        if (in->bitsPerSample[s] != in->bitsPerSample[s - 1])
            return refuse(st, msg::input_format, "Image must uniform bit depths.");
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.in_image = in->imageParts;
    op.extras = in->maskParts + in->extraParts;
    // With pixel interleave all parts share one line, so there is a single byte count; otherwise
    // each part, mask and extras included, has its own.
    op.in_seps = op.pixel ? 1 : static_cast<unsigned>(parts);
    for (unsigned s = 0; s < op.in_seps; ++s) op.in_bytes[s] = in->bytesPerLine[s];
    op.in_total = static_cast<std::size_t>(opkit::bytes_before(*in, op.in_seps));

    QEngColor src = in->photometry;
    if (mapped) {
        QEngColormap* cm = nullptr;
        const int loaded = colour::load_colormap(in, &cm);
        // Ownership is taken before the result is examined, so a colormap returned along with a
        // failure is released too.
        op.colormap.reset(cm);
        if (loaded < 0) throw std::bad_alloc();
        const char* model = nullptr;
        if (loaded != 1 || QEngGetColormapData(cm, nullptr, nullptr, nullptr, &model, nullptr, nullptr) != 1 ||
            cm->entries < 1 || cm->channels < 1)
            return refuse(st, msg::input_format, "Error retrieving colormap.");
        // The space to convert from is that of the map's values. A map that names no model counts
        // as rgbLinear.
        src = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    }
    // A white point carried by the image has precedence; without one the source space supplies its
    // own.
    if (colour::photo_get(in, "whitePoint") != nullptr) {
        QEngWhitePoint* wp = nullptr;
        if (QEngLoadWhitePoint(in, &wp) != 1 || wp == nullptr)
            return refuse(st, msg::input_format, "Error retrieving whitepoint.");
        op.src_wp.reset(wp);
    } else {
        op.src_wp.reset(QEngAssignWhitePoint(src, nullptr));
        if (!op.src_wp) throw std::bad_alloc();
    }
    const QEngColor dst = has_outspace ? QEngStr2Clr(outspace.get()) : src;
    // Derived from the destination with the source's white as the second input. This is the white
    // the Lab tables are scaled to and the one saved in the output header.
    op.dst_wp.reset(QEngAssignWhitePoint(dst, op.src_wp.get()));
    if (!op.dst_wp) throw std::bad_alloc();

    // With no output space given, dst equals src and the operation becomes a pass-through without
    // tables.
    bool pass = src == dst;
    if (!pass) {
        op.tables = std::make_unique<Tables>();
        // A device source runs its kin's pair on re-encoded samples; into the kin itself
        // the re-encoding is the whole conversion.
        const QEngColor kin = srgb_kin(src);
        if (kin != 0) op.re_encode = re_encoding(src, kin);
        Pair p;
        if (kin != 0 && kin == dst) {
            p = Pair::ready;
            if (dst == QENG_COLOR_SLUM) {
                op.tables->enc.resize(256);
                // Re-encoding has already produced sLum levels, so the one-table routine gets an
                // identity table and merely copies them.
                for (int v = 0; v < 256; ++v) op.tables->enc[at(v)] = v;
                op.kernels = kernels_of<level_to_level>();
            } else {
                op.kernels = kernels_of<rgb_to_rgb>();
            }
        } else {
            // The kin stands in for the source here, while the messages below still name the space
            // the image really has.
            p = set_up_pair(kin != 0 ? kin : src, dst, undercolor, *op.dst_wp, *op.tables, op.kernels);
        }
        if (p == Pair::no_source)
            return fail(st, msg::processing, -1, "From %s to %s is an unsupported fast color transform.",
                        QEngClr2Str(src), QEngClr2Str(dst));
        if (p == Pair::no_destination)
            return fail(st, msg::processing, -1, "Could not initialize color transform for %s to %s.",
                        QEngClr2Str(src), QEngClr2Str(dst));
        // Has to follow set_up_pair, whose tables it packs. With kin equal to the destination it
        // changes nothing.
        choose_faster_kernels(kin != 0 ? kin : src, dst, *op.tables, op.kernels);
        // A mapped image never runs its lines through a kernel, so it needs no line buffer.
        if (kin != 0 && !mapped) op.line.resize(std::max<std::size_t>(op.in_total, 1));
        // A real image must carry the parts its space names, each line holding its samples.
        const unsigned need = static_cast<unsigned>(QEngGetImageParts(src));
        if (!mapped && in->imageParts != need)
            return fail(st, msg::input_format, -1, "A %s image needs %u image parts, not %u.", QEngClr2Str(src), need,
                        in->imageParts);
        // The kernels read width samples a plane, or width times parts for pixel interleave,
        // without checking, so a shorter line is turned away here.
        for (unsigned s = 0; !mapped && s < (op.pixel ? 1 : op.in_image); ++s)
            if (op.in_bytes[s] < std::uint64_t{op.width} * (op.pixel ? parts : 1))
                return refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
        // Pixel kernels step in bytes, so every part must be 8 bits wide. A 0 is accepted for the
        // parts after the first.
        if (op.pixel)
            for (unsigned k = 1; k < parts; ++k)
                if (in->bitsPerSample[k] != 0 && in->bitsPerSample[k] != 8)
                    return refuse(st, msg::input_format, "Image must have a bit depth of 8 bits.");
    }

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "Error allocating headers");
    // Stored before any further step can fail, so the header is released on the error paths as
    // well.
    op.c.headers[0] = out;  // the kit's end callback frees it
    if (mapped && !pass) {
        if (const int r = convert_colormap(op, st, src, dst, *out); r != 1) return r;
        // The index data pass through unchanged once the map is converted, so the output
        // photometry stays that of a mapped image.
        pass = true;
    } else if (!mapped) {
        out->photometry = dst;
    }
    if (pass) {
        st->processPoint = pass_process;
        // Tells the framework that output may alias input, as pass_process can hand on the input's
        // pointer.
        st->flags |= QENG_STATE_SHARES_INPUT;
        op.in_place = true;
        return 1;
    }
    if (QEngSaveWhitePoint(out, op.dst_wp.get()) != 1 || QEngSaveEncodeParams(out, nullptr) != 1)
        throw std::bad_alloc();
    st->processPoint = convert_process;

    op.out_image = static_cast<unsigned>(QEngGetImageParts(dst));
    const unsigned out_parts = op.out_image + op.extras;
    // The output can need more parts than the input did, for instance grey with many extra parts
    // going to CMYK, so the limit is tested again before the arrays are filled.
    if (out_parts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "Image must have 1 to %d parts.", QENG_HDR_MAX_PARTS);
    int depths[QENG_HDR_MAX_PARTS] = {}, bytes[QENG_HDR_MAX_PARTS] = {};
    op.in_step = parts;
    op.out_step = out_parts;
    int result = 0;
    if (op.pixel) {
        depths[0] = 8;
        op.out_seps = 1;
        // Computed in 64 bits and compared with the int range first, because the alignment helper
        // takes an int.
        const std::uint64_t samples = std::uint64_t{op.width} * out_parts;
        result = samples > 0x7fffffff ? -1
                                      : QEngCalcAlignedBytesArray(bytes, static_cast<int>(in->alignment), 1, depths,
                                                                  static_cast<int>(samples));
    } else {
        op.out_seps = out_parts;
        // Converted parts are 8 bits; mask and extra planes keep the depth of the input part they
        // are copied from, with 64 as the ceiling.
        for (unsigned k = 0; k < out_parts; ++k)
            depths[k] = k < op.out_image ? 8 : static_cast<int>(std::min(in->bitsPerSample[op.in_image + k - op.out_image], 64u));
        result = op.width > 0x7fffffff ? -1
                                       : QEngCalcAlignedBytesArray(bytes, static_cast<int>(in->alignment),
                                                                   static_cast<int>(out_parts), depths,
                                                                   static_cast<int>(op.width));
    }
    if (result < 0) return refuse(st, msg::input_format, "Line of the output is too long");
    op.out_total = 0;
    for (unsigned s = 0; s < QENG_HDR_MAX_PARTS; ++s) {
        // Slots past the output's separations are set to 0 here and in the header, so no counts of
        // the input remain in the copied header.
        op.out_bytes[s] = s < op.out_seps ? static_cast<std::size_t>(bytes[s]) : 0;
        op.out_total += op.out_bytes[s];
        out->bytesPerLine[s] = static_cast<std::uint32_t>(op.out_bytes[s]);
        out->bitsPerSample[s] = s < out_parts ? static_cast<std::uint32_t>(op.pixel ? 8 : depths[s]) : 0;
    }
    out->imageParts = op.out_image;
    // In place only where every line and plane starts where the input's does, so no write
    // reaches a sample not yet read.
    bool same_lines = op.out_image == op.in_image && op.out_seps == op.in_seps;
    // A conversion between spaces of equal part count, such as RGB to sRGB, usually qualifies; one
    // differing plane size shifts all later planes and rules it out.
    for (unsigned s = 0; same_lines && s < op.out_seps; ++s) same_lines = op.out_bytes[s] == op.in_bytes[s];
    if (same_lines) {
        op.in_place = true;
        st->flags |= QENG_STATE_SHARES_INPUT;
    }
    // Comes last because it needs the final line sizes of both sides.
    opkit::size_chunks(*out, *in, op.in_total, op.out_total);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngFastSpace(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<FastSpaceOp>(state, nullptr, [&](FastSpaceOp& op) { return init(op, argv); });
}

// extern gives the constant external linkage, which a const object at namespace scope would not
// have by default.
extern const QEngFuncDesc fastspace_descriptor =
    opkit::Describe("fastspace", "QEngFastSpace", QEngFastSpace)
        .args(fastspace_args)
        .bit_depths(fastspace_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .tests(fastspace_tests)
        .formats(fastspace_formats)
        .about("fast space to space conversion less precise, limited supported spaces", nullptr)
        .categories(fastspace_categories);

}  // namespace imgforge::colour_ops
