// Unchecked colour routines: white-point records and single colours in CIE L*u*v* and
// L*a*b* (ipColorRecordSize, ipLuvRecordSize, ipLuvSetWhitePoint, ipRGBToLuv, ipLuvFree,
// ipLabSetWhitePoint, ipRGBToLab, ipLabFree, ipLabToRGB), the table-driven L*a*b* plane
// transforms (ipLabBuildForwardTables, ipLabBuildInverseTables), and the row work of the
// chroma mask and of the 4-bit palette expansion.
//
// The plane transforms carry CIE ratios in fixed point, 2048 for 1: the forward tables give
// each sample's share of X / Xn, Y / Yn and Z / Zn (the matrix rows over the default white
// 0.964, 1, 0.824, times 2048), so three reads and two additions index the table of the
// ratio function; the inverse tables hold the inverse matrix's terms of each fixed-point
// ratio and of each lightness code. The constants are the conversions' own and are kept
// as they stand (0.3333 as the forward exponent, 0.693101 in the Z row), since stored
// L*a*b* codes were made with them.
#include "i_color.h"

#include "i_utils.h"
#include "i_vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::state_alloc_zeroed;
using convpipe::ip::state_free;

// RGB to XYZ, rows X, Y and Z; the Z row of L*a*b* differs in its last digit.
constexpr double m_x[3] = {0.468682, 0.356608, 0.13862};
constexpr double m_y[3] = {0.252939, 0.684458, 0.062603};
constexpr double m_z_luv[3] = {0.022318, 0.109283, 0.693101};
constexpr double m_z_lab[3] = {0.022318, 0.109283, 0.693103};

constexpr double cube_root_exponent = 0.333333333;
constexpr double linear_limit = 0.008856;  // (6/29)^3: below it the ratio function is linear
constexpr double sixteen_116ths = 0.13793103448275862;

double product(const double (&row)[3], int32_t r, int32_t g, int32_t b) {
    return row[0] * r + row[1] * g + row[2] * b;
}

double lightness(double y) {
    return y > linear_limit ? 116.0 * std::pow(y, cube_root_exponent) - 16.0 : 903.3 * y;
}

double ratio_function(double t) {
    return t > linear_limit ? std::pow(t, cube_root_exponent) : 7.787 * t + sixteen_116ths;
}

// The inverse of the ratio function, clamped to a ratio.
double inverse_ratio(double f) {
    const double t = f < 0.206892706 ? (f - 0.137931034) * 0.1284191601386927 : f * f * f;
    return std::clamp(t, 0.0, 1.0);
}

int32_t trunc_plus(double v) { return static_cast<int32_t>(v + 0.4); }

uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// 255 times the inverse matrix, split into the terms the inverse sums (sign in the sums).
constexpr double inv_r_x = 750.65829, inv_r_z = 116.48655, inv_r_y = 372.500685;
constexpr double inv_g_z = 9.186375, inv_g_y = 516.566505, inv_g_x = 279.21939;
constexpr double inv_b_z = 370.214355, inv_b_x = 19.85379, inv_b_y = 69.45384;
constexpr double white_x = 0.964, white_z = 0.824;

// f of a lightness code: (code + 40.8) / 295.8.
double code_to_f(int32_t lc) { return (lc + 40.8) * 0.0033806626098715348; }

constexpr int32_t one_fixed = 2048;
constexpr int32_t ratio_entries = 2051;  // room past 2048 for the largest sums

struct ForwardTables {
    int32_t x[3][256], y[3][256], z[3][256];
    double ratio[ratio_entries];  // F
};

struct InverseTables {
    int32_t y_index[256], a_offset[256], b_offset[256];
    int32_t light_r[256], light_g[256], light_b[256];
    int32_t x_r[one_fixed + 1], x_g[one_fixed + 1], x_b[one_fixed + 1];
    int32_t z_r[one_fixed + 1], z_g[one_fixed + 1], z_b[one_fixed + 1];
};

void fill(ForwardTables& t) {
    // 2048 times the matrix rows, X over 0.964 and Z over 0.824, for sample values / 255.
    constexpr double kx[3] = {995.7061576763487, 757.6070373443983, 294.49560165975106};
    constexpr double ky[3] = {518.019072, 1401.769984, 128.210944};
    constexpr double kz[3] = {55.46998058252428, 271.61600000000004, 1722.6637669902916};
    for (int v = 0; v < 256; ++v) {
        const double m = v * 0.00392156862745098;
        for (int c = 0; c < 3; ++c) {
            t.x[c][v] = static_cast<int32_t>(m * kx[c]);
            t.y[c][v] = static_cast<int32_t>(m * ky[c]);
            t.z[c][v] = static_cast<int32_t>(m * kz[c]);
        }
    }
    for (int32_t i = 0; i < ratio_entries; ++i)
        t.ratio[i] = i < 18 ? 7.787 * i / one_fixed + 0.137931034 : std::pow(i / 2048.0, 0.3333);
}

void fill(InverseTables& t) {
    for (int32_t c = 0; c < 256; ++c) {
        t.y_index[c] = static_cast<int32_t>((c + 40.8) * 6.923597025016903);
        t.a_offset[c] = static_cast<int32_t>((c - 128) * 4.096);
        t.b_offset[c] = static_cast<int32_t>((c - 128) * 10.24);
        const double y = inverse_ratio(code_to_f(c));
        t.light_r[c] = trunc_plus(y * inv_r_y);
        t.light_g[c] = trunc_plus(y * inv_g_y);
        t.light_b[c] = trunc_plus(y * inv_b_y);
    }
    for (int32_t i = 0; i <= one_fixed; ++i) {
        const double r = inverse_ratio(i / 2048.0);
        t.x_r[i] = trunc_plus(white_x * r * inv_r_x);
        t.x_g[i] = trunc_plus(white_x * r * inv_g_x);
        t.x_b[i] = trunc_plus(white_x * r * inv_b_x);
        t.z_r[i] = trunc_plus(white_z * r * inv_r_z);
        t.z_g[i] = trunc_plus(white_z * r * inv_g_z);
        t.z_b[i] = trunc_plus(white_z * r * inv_b_z);
    }
}

// Runs convert(c0, c1, c2, out) on every image pixel: the whole words of a row byte by byte
// (a pixel sits at the same byte in every plane, so their order does not matter), then the
// last pixels by position.
template <class Convert>
void each_pixel(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, int32_t ss, uint8_t* d0,
                uint8_t* d1, uint8_t* d2, int32_t ds, int32_t width, int32_t height,
                Convert&& convert) {
    const int32_t whole = width & ~3;
    for (int32_t y = 0; y < height; ++y) {
        const std::ptrdiff_t so = std::ptrdiff_t{y} * ss, dof = std::ptrdiff_t{y} * ds;
        const auto at = [&](int32_t i) {
            uint8_t out[3];
            convert(s0[so + i], s1[so + i], s2[so + i], out);
            d0[dof + i] = out[0];
            d1[dof + i] = out[1];
            d2[dof + i] = out[2];
        };
        for (int32_t i = 0; i < whole; ++i) at(i);
        for (int32_t x = whole; x < width; ++x) at(x ^ 3);
    }
}

// Builds the tables of one direction, converts every pixel through them and frees them.
template <class Tables, class Convert>
IPErrorCode through_tables(IPWState* st, const uint8_t* s0, const uint8_t* s1, const uint8_t* s2,
                           int32_t ss, int32_t ds, int32_t width, int32_t height, uint8_t* d0,
                           uint8_t* d1, uint8_t* d2, Convert convert) {
    if (!s0 || !s1 || !s2 || !d0 || !d1 || !d2) return IP_FAIL(st, IPS_BAD_PARAMETER);
    auto tables = state_alloc_zeroed<Tables>(st, AllocSet::general);
    if (!tables) return IP_FAIL(st, IPS_NO_MEMORY);
    const Tables& t = *tables;
    fill(*tables);
    each_pixel(s0, s1, s2, ss, d0, d1, d2, ds, width, height,
               [&](uint8_t c0, uint8_t c1, uint8_t c2, uint8_t* out) { convert(t, c0, c1, c2, out); });
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipColorRecordSize(IPWState* state, size_t* size) {
    if (!size) return IP_FAIL(state, IPW_NULL_POINTER);
    *size = std::max(sizeof(LuvWhite), sizeof(LabWhite));
    return IPS_OK;
}

IPErrorCode ipLuvRecordSize(IPWState* state, size_t* size) { return ipColorRecordSize(state, size); }

IPErrorCode ipLuvSetWhitePoint(IPWState* state, double x, double y, double z, LuvWhite* record) {
    if (!record) return IP_FAIL(state, IPW_NULL_POINTER);
    if (x == 0 && y == 0 && z == 0) {
        x = 0.964;
        y = 1.0;
        z = 0.8246;
    }
    const double d = x + 15 * y + 3 * z;
    record->whiteY = y;
    record->whiteU = 4 * x / d;
    record->whiteV = 9 * y / d;
    return IPS_OK;
}

IPErrorCode ipRGBToLuv(IPWState* state, int32_t r, int32_t g, int32_t b, const LuvWhite* record,
                       double* l, double* u, double* v) {
    if (!record || !l || !u || !v) return IP_FAIL(state, IPW_NULL_POINTER);
    const double x = product(m_x, r, g, b) / 255, y = product(m_y, r, g, b) / 255,
                 z = product(m_z_luv, r, g, b) / 255;
    const double light = lightness(y / record->whiteY);
    const double d = x + 15 * y + 3 * z;
    const double u1 = d == 0 ? 0.0 : 4 * x / d, v1 = d == 0 ? 0.0 : 9 * y / d;
    *l = light;
    *u = 13 * light * (u1 - record->whiteU);
    *v = 13 * light * (v1 - record->whiteV);
    return IPS_OK;
}

IPErrorCode ipLuvFree(IPWState* state, LuvWhite* record) {
    if (record && state) state_free(state, AllocSet::general, record);
    return IPS_OK;
}

IPErrorCode ipLabSetWhitePoint(IPWState* state, double x, double y, double z, LabWhite* record) {
    if (!record) return IP_FAIL(state, IPW_NULL_POINTER);
    const int zeros = (x == 0) + (y == 0) + (z == 0);
    if (zeros == 3) {
        x = 96.42;
        y = 100.0;
        z = 82.49;
    } else if (zeros != 0) {
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    }
    record->whiteZ = z;
    record->whiteX = x;
    record->whiteY = y;
    return IPS_OK;
}

IPErrorCode ipRGBToLab(IPWState* state, int32_t r, int32_t g, int32_t b, const LabWhite* record,
                       double* l, double* a, double* bStar) {
    if (!record || !l || !a || !bStar) return IP_FAIL(state, IPW_NULL_POINTER);
    const double x = product(m_x, r, g, b) / record->whiteX;
    const double y = product(m_y, r, g, b) / record->whiteY;
    const double z = product(m_z_lab, r, g, b) / record->whiteZ;
    const double fy = ratio_function(y);
    *l = lightness(y);
    *a = 500 * (ratio_function(x) - fy);
    *bStar = 200 * (fy - ratio_function(z));
    return IPS_OK;
}

IPErrorCode ipLabFree(IPWState* state, LabWhite* record) {
    if (record && state) state_free(state, AllocSet::general, record);
    return IPS_OK;
}

IPErrorCode ipLabToRGB(IPWState* state, uint8_t lc, uint8_t ac, uint8_t bc, uint8_t* r, uint8_t* g,
                       uint8_t* b) {
    if (!r || !g || !b) return IP_FAIL(state, IPW_NULL_POINTER);
    const double fy = code_to_f(lc);
    const double fx = fy + (ac - 128) * 0.002, fz = fy - (bc - 128) * 0.005;
    const double x = white_x * inverse_ratio(fx), y = inverse_ratio(fy),
                 z = white_z * inverse_ratio(fz);
    *r = clamp_byte(trunc_plus(inv_r_x * x) - trunc_plus(inv_r_z * z) - trunc_plus(inv_r_y * y));
    *g = clamp_byte(trunc_plus(inv_g_z * z) + trunc_plus(inv_g_y * y) - trunc_plus(inv_g_x * x));
    *b = clamp_byte(trunc_plus(inv_b_z * z) + trunc_plus(inv_b_x * x) - trunc_plus(inv_b_y * y));
    return IPS_OK;
}

IPErrorCode ipLabBuildForwardTables(IPWState* state, const uint8_t* src0, const uint8_t* src1,
                                    const uint8_t* src2, int32_t srcStride, int32_t dstStride,
                                    int32_t width, int32_t height, uint8_t* dst0, uint8_t* dst1,
                                    uint8_t* dst2) {
    return through_tables<ForwardTables>(
        state, src0, src1, src2, srcStride, dstStride, width, height, dst0, dst1, dst2,
        [](const ForwardTables& t, uint8_t r, uint8_t g, uint8_t b, uint8_t* out) {
            // Each sum of a white sample's three entries is at most 2048, so every index is
            // in F.
            const double fx = t.ratio[t.x[0][r] + t.x[1][g] + t.x[2][b]];
            const double fy = t.ratio[t.y[0][r] + t.y[1][g] + t.y[2][b]];
            const double fz = t.ratio[t.z[0][r] + t.z[1][g] + t.z[2][b]];
            out[0] = clamp_byte(static_cast<int32_t>(295.8 * fy - 40.3));
            out[1] = clamp_byte(static_cast<int32_t>(500 * (fx - fy) + 128.5));
            out[2] = clamp_byte(static_cast<int32_t>(200 * (fy - fz) + 128.5));
        });
}

IPErrorCode ipLabBuildInverseTables(IPWState* state, const uint8_t* src0, const uint8_t* src1,
                                    const uint8_t* src2, int32_t srcStride, int32_t dstStride,
                                    int32_t width, int32_t height, uint8_t* dst0, uint8_t* dst1,
                                    uint8_t* dst2) {
    return through_tables<InverseTables>(
        state, src0, src1, src2, srcStride, dstStride, width, height, dst0, dst1, dst2,
        [](const InverseTables& t, uint8_t lc, uint8_t ac, uint8_t bc, uint8_t* out) {
            const int32_t iy = t.y_index[lc];
            const int32_t ix = std::clamp(iy + t.a_offset[ac], 0, one_fixed);
            const int32_t iz = std::clamp(iy - t.b_offset[bc], 0, one_fixed);
            out[0] = clamp_byte(t.x_r[ix] - t.z_r[iz] - t.light_r[lc]);
            out[1] = clamp_byte(t.light_g[lc] + t.z_g[iz] - t.x_g[ix]);
            out[2] = clamp_byte(t.x_b[ix] + t.z_b[iz] - t.light_b[lc]);
        });
}

}  // extern "C"

namespace convpipe::ip {

namespace {

#if defined(__x86_64__)
// The 64 pixels from x of a row (x a multiple of 64), as two mask words. The table's 4096
// bits are 512 bytes in memory order (byte k / 8, bit k mod 8 of cell k), looked up 128 at a
// time with a 7-bit index: (R >> 4 & 3, G >> 4, B >> 7); the top two bits of R pick one of
// the four lookups and B >> 4 & 7 the bit. The bytes are first permuted so that lane i
// holds pixel 31 - i of each half, whose bit then lands where the mask word wants it.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void chroma_block_vbmi(
    const __m512i (&table)[8], const uint8_t* r, const uint8_t* g, const uint8_t* b,
    uint32_t* out) {
    alignas(64) static constexpr uint8_t order[64] = {
        28, 29, 30, 31, 24, 25, 26, 27, 20, 21, 22, 23, 16, 17, 18, 19,
        12, 13, 14, 15, 8,  9,  10, 11, 4,  5,  6,  7,  0,  1,  2,  3,
        60, 61, 62, 63, 56, 57, 58, 59, 52, 53, 54, 55, 48, 49, 50, 51,
        44, 45, 46, 47, 40, 41, 42, 43, 36, 37, 38, 39, 32, 33, 34, 35};
    alignas(64) static constexpr uint8_t bits[64] = {
        1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128,
        1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128,
        1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128,
        1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const __m512i perm = _mm512_load_si512(order);
    // The zero-masking form: the plain one starts from an undefined register, which
    // compilers take for a read of an uninitialised value.
    constexpr __mmask64 all = ~__mmask64{0};
    const __m512i vr = _mm512_maskz_permutexvar_epi8(all, perm, _mm512_loadu_si512(r));
    const __m512i vg = _mm512_maskz_permutexvar_epi8(all, perm, _mm512_loadu_si512(g));
    const __m512i vb = _mm512_maskz_permutexvar_epi8(all, perm, _mm512_loadu_si512(b));
    // Word shifts, masked so that no bit crosses into another byte.
    const __m512i index = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(vr, _mm512_set1_epi8(0x30)), 1),
                        _mm512_and_si512(_mm512_srli_epi16(vg, 3), _mm512_set1_epi8(0x1E))),
        _mm512_and_si512(_mm512_srli_epi16(vb, 7), _mm512_set1_epi8(0x01)));
    const __m512i q0 = _mm512_permutex2var_epi8(table[0], index, table[1]);
    const __m512i q1 = _mm512_permutex2var_epi8(table[2], index, table[3]);
    const __m512i q2 = _mm512_permutex2var_epi8(table[4], index, table[5]);
    const __m512i q3 = _mm512_permutex2var_epi8(table[6], index, table[7]);
    const __mmask64 r4 = _mm512_test_epi8_mask(vr, _mm512_set1_epi8(0x40));
    const __mmask64 r8 = _mm512_test_epi8_mask(vr, _mm512_set1_epi8(static_cast<char>(0x80)));
    const __m512i cells = _mm512_mask_blend_epi8(
        r8, _mm512_mask_blend_epi8(r4, q0, q1), _mm512_mask_blend_epi8(r4, q2, q3));
    const __m512i bit = _mm512_shuffle_epi8(
        _mm512_load_si512(bits), _mm512_and_si512(_mm512_srli_epi16(vb, 4), _mm512_set1_epi8(7)));
    const __mmask64 set = _mm512_test_epi8_mask(cells, bit);
    out[0] = static_cast<uint32_t>(set);
    out[1] = static_cast<uint32_t>(set >> 32);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int32_t chroma_blocks_vbmi(
    const ChromaTable& table, const uint8_t* r, const uint8_t* g, const uint8_t* b,
    uint32_t* out, int32_t width) {
    __m512i t[8];
    for (int i = 0; i < 8; ++i) t[i] = _mm512_loadu_si512(reinterpret_cast<const uint8_t*>(table.words) + 64 * i);
    int32_t x = 0;
    for (; x + 64 <= width; x += 64) chroma_block_vbmi(t, r + x, g + x, b + x, out + x / 32);
    return x;
}

// The 32 pixels from x of a row as one mask word: each pixel's table word gathered, eight
// at a time, and shifted so that its cell's bit is the sign bit. The sign masks put memory
// byte m at bit m; the planes hold pixel 0 at byte 3, so the word's nibbles are reversed.
__attribute__((target("avx2"))) int32_t chroma_blocks_avx2(const ChromaTable& table, const uint8_t* r,
                                                           const uint8_t* g, const uint8_t* b, uint32_t* out,
                                                           int32_t width) {
    const auto* words = reinterpret_cast<const int*>(table.words);
    const __m256i high = _mm256_set1_epi8(static_cast<char>(0xF0)), low = _mm256_set1_epi8(0x0F);
    const __m256i thirty_one = _mm256_set1_epi8(31);
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i vr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + x));
        const __m256i vg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        // Per byte the cell's top eight bits (red's and green's high nibbles) and its low four.
        const __m256i rg = _mm256_or_si256(_mm256_and_si256(vr, high), _mm256_and_si256(_mm256_srli_epi16(vg, 4), low));
        const __m256i bn = _mm256_and_si256(_mm256_srli_epi16(vb, 4), low);
        // The cell's table word (cell >> 5) and 31 less its bit (cell & 31).
        const __m256i word = _mm256_and_si256(_mm256_srli_epi16(rg, 1), _mm256_set1_epi8(0x7F));
        const __m256i bit = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(rg, _mm256_set1_epi8(1)), 4), bn);
        const __m256i shift = _mm256_sub_epi8(thirty_one, bit);
        uint32_t mm = 0;
        for (int q = 0; q < 4; ++q) {
            const int part = q * 8;
            const auto eight = [&](__m256i v) __attribute__((target("avx2"))) {
                const __m128i half = q < 2 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
                return _mm256_cvtepu8_epi32(q % 2 == 0 ? half : _mm_srli_si128(half, 8));
            };
            const __m256i w = _mm256_i32gather_epi32(words, eight(word), 4);
            const __m256i at_sign = _mm256_sllv_epi32(w, eight(shift));
            mm |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(at_sign))) << part;
        }
        mm = __builtin_bswap32(mm);
        out[x / 32] = (mm & 0x0F0F0F0Fu) << 4 | (mm >> 4 & 0x0F0F0F0Fu);
    }
    return x;
}

// The pair table: entry p, for the red-green bytes of two pixels p & 255 and p >> 8 (a red
// high nibble and a green one), holds the 16 cells of each along blue, the first pixel's in
// the low half.
__attribute__((target("avx2"))) void chroma_pairs_avx2(const ChromaTable& table, uint32_t* pairs) {
    const auto* rows = reinterpret_cast<const __m128i*>(table.words);
    for (int j = 0; j < 256; ++j) {
        const __m256i high = _mm256_set1_epi32(static_cast<int>(table.words[j / 2] >> (j % 2 * 16) << 16));
        for (int i = 0; i < 256; i += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 256 * j + i),
                                _mm256_or_si256(high, _mm256_cvtepu16_epi32(_mm_loadu_si128(rows + i / 8))));
    }
}

// The 32 pixels from x of a row as one mask word, from the pair table: the red-green bytes
// of each two neighbours index one entry (plain loads: gathers are slow on some processors),
// and each pixel's bit is shifted to the sign of its own copy of the entry. The sign masks
// put memory byte m at bit m; the planes hold pixel 0 at byte 3, so the word's nibbles are
// reversed.
__attribute__((target("avx2"))) int32_t chroma_pair_blocks_avx2(const uint32_t* pairs, const uint8_t* r,
                                                                const uint8_t* g, const uint8_t* b, uint32_t* out,
                                                                int32_t width) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    // Per byte the shift that puts the pixel's blue cell at bit 31: the first of a pair's
    // cells are bits 0-15 of the entry, the second's 16-31.
    const __m256i tops = _mm256_set1_epi16(0x0F1F), byte = _mm256_set1_epi32(0xFF);
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        const __m256i shift = _mm256_sub_epi8(tops, _mm256_and_si256(_mm256_srli_epi16(vb, 4), low));
        // Pairs 0-7 (pixels 0-15) and 8-15, each pair's first pixel at the low halves. The
        // pairs' indices in general registers, which have room beside the vector work.
        __m256i half[2];
        for (int h = 0; h < 2; ++h) {
            uint64_t w[2];
            for (int q = 0; q < 2; ++q) {
                uint64_t wr, wg;
                std::memcpy(&wr, r + x + 16 * h + 8 * q, 8);
                std::memcpy(&wg, g + x + 16 * h + 8 * q, 8);
                w[q] = (wr & 0xF0F0F0F0F0F0F0F0u) | (wg >> 4 & 0x0F0F0F0F0F0F0F0Fu);
            }
            const auto at = [&](int k) { return static_cast<int>(pairs[w[k / 4] >> (16 * (k % 4)) & 0xFFFF]); };
            const __m256i e = _mm256_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
            const __m256i by = _mm256_cvtepu16_epi32(h == 0 ? _mm256_castsi256_si128(shift)
                                                            : _mm256_extracti128_si256(shift, 1));
            const __m256i first = _mm256_sllv_epi32(e, _mm256_and_si256(by, byte));
            const __m256i second = _mm256_sllv_epi32(e, _mm256_srli_epi32(by, 8));
            // Each pixel's bit at the sign of its own 16-bit half, in memory order.
            half[h] = _mm256_blend_epi16(_mm256_srli_epi32(first, 16), second, 0xAA);
        }
        // The halves' signs as bytes, in order once the lanes are put back.
        const __m256i signs = _mm256_permute4x64_epi64(_mm256_packs_epi16(half[0], half[1]), 0xD8);
        uint32_t mm = static_cast<uint32_t>(_mm256_movemask_epi8(signs));
        mm = __builtin_bswap32(mm);
        out[x / 32] = (mm & 0x0F0F0F0Fu) << 4 | (mm >> 4 & 0x0F0F0F0Fu);
    }
    return x;
}
#endif

}  // namespace

void chroma_mask_rows(const ChromaTable& table, const uint8_t* r, const uint8_t* g,
                      const uint8_t* b, int32_t plane_stride, uint32_t* mask,
                      int32_t mask_stride, int32_t width, int32_t height, KernelUnit unit,
                      uint32_t* pairs) {
#if defined(__x86_64__)
    if (unit == KernelUnit::avx2 && pairs != nullptr) chroma_pairs_avx2(table, pairs);
#else
    (void)pairs;
#endif
    // One byte a cell: a load in place of a load, a shift and a mask per pixel.
    uint8_t cell[4096];
    for (unsigned k = 0; k < 4096; ++k) cell[k] = (table.words[k / 32] >> (k % 32)) & 1u;
    const int32_t words = (width + 31) / 32;
    for (int32_t y = 0; y < height; ++y) {
        const std::ptrdiff_t so = std::ptrdiff_t{y} * plane_stride;
        uint32_t* out = mask + std::ptrdiff_t{y} * (mask_stride / 4);
        int32_t done = 0;
#if defined(__x86_64__)
        if (unit == KernelUnit::avx512) done = chroma_blocks_vbmi(table, r + so, g + so, b + so, out, width);
        else if (unit == KernelUnit::avx2 && pairs != nullptr)
            done = chroma_pair_blocks_avx2(pairs, r + so, g + so, b + so, out, width);
        else if (unit == KernelUnit::avx2) done = chroma_blocks_avx2(table, r + so, g + so, b + so, out, width);
#else
        (void)unit;
#endif
        for (int32_t w = done / 32; w < words; ++w) {
            const int32_t start = 32 * w, count = std::min(32, width - start);
            uint32_t acc = 0;
            int32_t j = 0;
            // Four pixels from one word of each plane, pixel 0 in its top byte.
            for (; j + 4 <= count; j += 4) {
                uint32_t wr, wg, wb;
                std::memcpy(&wr, r + so + start + j, 4);
                std::memcpy(&wg, g + so + start + j, 4);
                std::memcpy(&wb, b + so + start + j, 4);
                // Per byte the high nibbles of red and green, then blue's alone.
                const uint32_t rg = (wr & 0xF0F0F0F0u) | ((wg >> 4) & 0x0F0F0F0Fu);
                const uint32_t bn = (wb >> 4) & 0x0F0F0F0Fu;
                for (int s = 24; s >= 0; s -= 8)
                    acc = acc << 1 | cell[((rg >> s) & 0xFFu) << 4 | ((bn >> s) & 0xFu)];
            }
            for (; j < count; ++j) {
                const std::ptrdiff_t at = so + ((start + j) ^ 3);
                acc = acc << 1 | cell[chroma_cell(r[at], g[at], b[at])];
            }
            out[w] = count == 32 ? acc : acc << (32 - count);
        }
    }
}

void palette4_to_planes(const uint8_t* src, int32_t src_stride, int32_t x, int32_t y,
                        int32_t width, int32_t rows, const uint8_t* entries, uint8_t* p0,
                        uint8_t* p1, uint8_t* p2, int32_t plane_stride) {
    if (width <= 0 || rows <= 0) return;
    // Per index byte the colours of its high nibble, then of its low one.
    uint8_t pair[256][6];
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 3; ++c) {
            pair[v][c] = entries[4 * (v >> 4) + c];
            pair[v][3 + c] = entries[4 * (v & 15) + c];
        }
    uint8_t* const planes[3] = {p0, p1, p2};
    for (int32_t j = 0; j < rows; ++j) {
        const uint8_t* row = src + std::ptrdiff_t{y + j} * src_stride;
        const std::ptrdiff_t out_row = std::ptrdiff_t{j} * plane_stride;
        const auto put = [&](int32_t i, const uint8_t* rgb) {
            for (int c = 0; c < 3; ++c) planes[c][out_row + (i ^ 3)] = rgb[c];
        };
        int32_t i = 0, px = x;
        if (px & 1) {  // the area starts at a low nibble
            put(i++, entries + 4 * (row[(px / 2) ^ 3] & 15));
            ++px;
        }
        for (; i + 1 < width; i += 2, px += 2) {
            const uint8_t* e = pair[row[(px / 2) ^ 3]];
            put(i, e);
            put(i + 1, e + 3);
        }
        if (i < width) put(i, entries + 4 * (row[(px / 2) ^ 3] >> 4));
    }
}

}  // namespace convpipe::ip
