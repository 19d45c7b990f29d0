// The television-style colour controls operation tvcolor: hue (a rotation of the colour
// plane), chroma, brightness and contrast. Colour pixels go through one 3 x 3 matrix and an
// offset, grey samples through one tone table; sRGB, sBGR and sLum data are decoded before
// and encoded after through the sRGB transfer function (unless "nogamma"). A colormapped
// image has its colormap changed and its pixels kept. The controls come from arguments or
// from an information record, the second input. Exports the init point QEngTVColor.
//
// Colour pixels go through the matrix a block at a time in double precision, in a loop the
// compiler vectorises (for the AVX2 unit too, when the process runs on it). Pixels of three
// bytes on the AVX2 and AVX-512 units take the point kernels' matrix instead, which gives
// the same bytes with the tables folded in.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/colour/maps.h"
#include "ops/tone/pointrows.h"
#include "ops/tone/trc.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace imgforge::tone {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
constexpr double degrees = 0.017453292519943295;

// v truncated into 0 .. top; a NaN (from a record's controls) becomes 0.
inline std::int32_t limit(double v, double top) {
    if (!(v > 0)) return 0;
    if (v >= top) return std::int32_t(top);
    return std::int32_t(v);
}

// The sRGB transfer function with this operation's own constants, for samples of n values
// (256 or 65536). They are the same for every image: made once a process, as the powers
// took longer than the rest of an init (131072 of them for 16-bit samples).
struct SrgbTables {
    std::vector<std::int32_t> decode, encode;
    std::uint8_t decode8[256], encode8[256];  // with 8-bit samples, as bytes
    explicit SrgbTables(unsigned n) : decode(n), encode(n), decode8{}, encode8{} {
        const double top = double(n - 1);
        for (unsigned i = 0; i < n; ++i) {
            const double x = double(i) / top;
            encode[i] = limit(x > 0.00304 ? top * (1.055 * std::pow(x, 0.4166666666666667) - 0.055) + 0.5
                                          : top * x * 12.9232 + 0.5,
                              top);
            decode[i] = limit(x > 0.03928 ? top * std::pow((x + 0.055) * 0.9478672985781991, 2.4) + 0.5
                                          : top * x * 0.07738021542651975 + 0.5,
                              top);
        }
        if (n == 256) {
            std::copy(decode.begin(), decode.end(), decode8);
            std::copy(encode.begin(), encode.end(), encode8);
        }
    }
};

const SrgbTables& srgb_tables(unsigned n) {
    if (n == 256) {
        static const SrgbTables bytes(256);
        return bytes;
    }
    static const SrgbTables words(65536);
    return words;
}

struct TvColorOp {
    opkit::OpHead head;
    // Arguments.
    int has_hue;
    double hue;
    int has_chroma;
    double chroma;
    int has_brightness;
    double brightness;
    int has_contrast;
    double contrast;
    opkit::WindowArgs window_args;
    int nogamma;
    int has_method;
    opkit::Text method;
    int has_hue_name;
    opkit::Text hue_name;
    int has_chroma_name;
    opkit::Text chroma_name;
    int has_brightness_name;
    opkit::Text brightness_name;
    int has_contrast_name;
    opkit::Text contrast_name;
    int has_input;
    void* input;

    // Layout.
    opkit::Layout in;
    unsigned depth;                 // 8 or 16
    unsigned stride;                // samples of a pixel in one separation
    bool pixel;
    QEngWin win;
    std::uint32_t win_done, line;
    int space;  // the photometry the controls read the data in
    bool grey, pass;

    // Tables.
    unsigned size;   // entries: 256, or 65536 for 16-bit samples
    double mid;      // 127 or 32767
    std::vector<std::int32_t> grey_table;
    const SrgbTables* gamma;  // where the data are read through them, else null
    double matrix[9];  // the colour matrix, row by row, first output first
    double offset_value;
    bool srgb, sbgr, slum;
    bool avx2;          // the matrix runs on the AVX2 unit
    bool byte_permute;  // and the AVX-512 unit: the matrix on it, 8-bit tables on its byte permutes
    PixelMatrix pixels;                       // the matrix and tables for pixels of three bytes
    bool pixel_matrix;                        // and its kernel runs on them (its tables are made)

    // Colormap.
    colour_ops::ColormapPtr colormap;
    int entries, channels;
    bool header_pending;

    // The record.
    bool info_mode, ready;
    unsigned info_index;
    opkit::InfoBinding field[4];  // hue, chroma, brightness, bwcontrast
    QEngHeaderStruct* ins[3];
    QEngHeaderStruct* outs[2];
};

TvColorOp& op_of(QEBase* b) { return opkit::op_of<TvColorOp>(b); }

int begin_image(QEBase* b) {
    TvColorOp& op = op_of(b);
    op.line = 0;
    op.win_done = 0;
    if (op.info_mode) op.ready = false;
    return 1;
}

// The sRGB tables, where the data are read through them; with 8-bit pixels the matrix
// kernel's `in` and `out`.
void build_gamma_tables(TvColorOp& op) {
    op.gamma = nullptr;
    if (op.nogamma || (op.space != QENG_COLOR_SRGB && op.space != QENG_COLOR_SBGR && op.space != QENG_COLOR_SLUM))
        return;
    const unsigned n = op.size;
    op.gamma = &srgb_tables(n);
    op.srgb = op.space == QENG_COLOR_SRGB;
    op.sbgr = op.space == QENG_COLOR_SBGR;
    op.slum = op.space == QENG_COLOR_SLUM;
    if (!op.grey && n == 256) {
        op.pixels.in = op.gamma->decode8;
        op.pixels.out = op.gamma->encode8;
        op.pixels.reverse = op.sbgr;
    }
}

void build_tables(TvColorOp& op) {
    const unsigned n = op.size;
    const double top = double(n - 1), c = op.mid, k = op.contrast, b = op.brightness;
    if (op.grey) {
        op.grey_table.resize(n);
        for (unsigned i = 0; i < n; ++i) op.grey_table[i] = limit(c + (double(i) - c) * k + b, top);
    } else {
        const double theta = op.hue * degrees;
        const double cs = op.chroma * std::cos(theta), sn = op.chroma * std::sin(theta);
        const double m[9] = {0.253 * k + 0.74725 * cs - 0.2955 * sn, 0.684 * k - 0.68475 * cs - 0.4205 * sn,
                             0.063 * k - 0.0625 * cs + 0.716 * sn,   0.253 * k - 0.25275 * cs + 0.2045 * sn,
                             0.684 * k + 0.31525 * cs + 0.0795 * sn, 0.063 * k - 0.0625 * cs - 0.284 * sn,
                             0.253 * k - 0.25275 * cs - 1.0455 * sn, 0.684 * k - 0.68475 * cs + 0.8295 * sn,
                             0.063 * k + 0.9375 * cs + 0.216 * sn};
        op.offset_value = c * (1 - k) + b;
        std::copy(std::begin(m), std::end(m), op.matrix);
        std::copy(std::begin(m), std::end(m), op.pixels.m);
        op.pixels.offset = op.offset_value;
        op.pixels.in = op.pixels.out = nullptr;
        op.pixels.reverse = false;
    }
    op.srgb = op.sbgr = op.slum = false;
    build_gamma_tables(op);
    // After the pixels' tables are in: the kernel's folded and paired tables derive from them.
    // Other images never reach the kernel: a colormap, planes, other pixels.
    if (!op.grey && n == 256 && op.pixel_matrix) prepare_matrix(op.pixels, point_path());
}

// ---- Conversion ----------------------------------------------------------------------------

inline unsigned grey_of(const TvColorOp& op, unsigned v) {
    if (op.slum) return unsigned(op.gamma->encode[unsigned(op.grey_table[unsigned(op.gamma->decode[v])])]);
    return unsigned(op.grey_table[v]);
}

// The pixels of a block: stored samples decoded to linear inputs in in[0..2], the
// matrix's outputs in out[0..2].
struct Block {
    static constexpr std::size_t size = 256;
    std::int32_t in[3][size];
    std::int32_t out[3][size];
};

// Output j of each of n pixels of linear inputs a, b, c: o + m[3j] a + m[3j + 1] b +
// m[3j + 2] c, summed in that order, limited to 0 .. top and truncated (a NaN from a
// record's controls gives 0). One rounding per product and per sum in a fixed order: run on
// any vector unit the loop gives the same results. The vector build must not fuse a product
// into its sum (the AVX2 target has no fused multiply-add).
[[gnu::always_inline]] inline void matrix_body(const double* __restrict m, double o, const std::int32_t* __restrict a,
                                               const std::int32_t* __restrict b, const std::int32_t* __restrict c,
                                               std::int32_t* __restrict out0, std::int32_t* __restrict out1,
                                               std::int32_t* __restrict out2, std::size_t n, double top) {
    std::int32_t* const outs[3] = {out0, out1, out2};
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i], z = c[i];
        for (unsigned j = 0; j < 3; ++j) {
            double v = o + m[3 * j] * x;
            v = v + m[3 * j + 1] * y;
            v = v + m[3 * j + 2] * z;
            v = v > 0 ? v : 0;
            v = v < top ? v : top;
            outs[j][i] = std::int32_t(v);
        }
    }
}

void matrix_plain(const TvColorOp& op, Block& k, std::size_t n) {
    matrix_body(op.matrix, op.offset_value, k.in[0], k.in[1], k.in[2], k.out[0], k.out[1], k.out[2], n,
                double(op.size - 1));
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void matrix_avx2(const TvColorOp& op, Block& k, std::size_t n) {
    matrix_body(op.matrix, op.offset_value, k.in[0], k.in[1], k.in[2], k.out[0], k.out[1], k.out[2], n,
                double(op.size - 1));
}

// Eight doubles a vector. The AVX-512 target brings fused multiply-add, which GCC would put
// in place of a product and its sum: contraction is off for this function (for the whole
// file under clang, which has no such attribute).
#if defined(__clang__)
#define TV_AVX512_EXACT __attribute__((target("avx512f")))
#else
#define TV_AVX512_EXACT __attribute__((target("avx512f"), optimize("fp-contract=off")))
#endif
TV_AVX512_EXACT void matrix_avx512(const TvColorOp& op, Block& k, std::size_t n) {
    matrix_body(op.matrix, op.offset_value, k.in[0], k.in[1], k.in[2], k.out[0], k.out[1], k.out[2], n,
                double(op.size - 1));
}

#endif

void run_matrix(const TvColorOp& op, Block& k, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (op.byte_permute) return matrix_avx512(op, k, n);
    if (op.avx2) return matrix_avx2(op, k, n);
#endif
    matrix_plain(op, k, n);
}

// How stored samples become the matrix's inputs and its outputs stored samples.
// swapped: sBGR samples whose tables the caller has applied, so only the order changes.
enum class Gamma { none, srgb, sbgr, swapped };

// Stored samples s0, s1, s2 of pixel i of a block as linear inputs: decoded, and for sBGR
// in reverse order.
template <Gamma g>
inline void block_in(const TvColorOp& op, Block& k, std::size_t i, unsigned s0, unsigned s1, unsigned s2) {
    if (g == Gamma::srgb) {
        s0 = unsigned(op.gamma->decode[s0]);
        s1 = unsigned(op.gamma->decode[s1]);
        s2 = unsigned(op.gamma->decode[s2]);
    } else if (g == Gamma::sbgr) {
        const unsigned first = unsigned(op.gamma->decode[s2]), last = unsigned(op.gamma->decode[s0]);
        s1 = unsigned(op.gamma->decode[s1]);
        s0 = first;
        s2 = last;
    }
    k.in[0][i] = std::int32_t(s0);
    k.in[1][i] = std::int32_t(s1);
    k.in[2][i] = std::int32_t(s2);
}

// Output j of pixel i of a block as the stored sample of channel j: encoded, and for sBGR
// the first output into the third channel.
template <Gamma g>
inline unsigned block_out(const TvColorOp& op, const Block& k, std::size_t i, unsigned j) {
    if (g == Gamma::srgb) return unsigned(op.gamma->encode[unsigned(k.out[j][i])]);
    if (g == Gamma::sbgr) return unsigned(op.gamma->encode[unsigned(k.out[2 - j][i])]);
    return unsigned(k.out[j][i]);
}

Gamma gamma_of(const TvColorOp& op) { return op.srgb ? Gamma::srgb : op.sbgr ? Gamma::sbgr : Gamma::none; }

// One colour pixel: s[0], s[1], s[2] in stored order, replaced.
void colour_of(const TvColorOp& op, unsigned s[3]) {
    Block k;
    const Gamma g = gamma_of(op);
    if (g == Gamma::srgb) block_in<Gamma::srgb>(op, k, 0, s[0], s[1], s[2]);
    else if (g == Gamma::sbgr) block_in<Gamma::sbgr>(op, k, 0, s[0], s[1], s[2]);
    else block_in<Gamma::none>(op, k, 0, s[0], s[1], s[2]);
    run_matrix(op, k, 1);
    for (unsigned j = 0; j < 3; ++j)
        s[j] = g == Gamma::srgb ? block_out<Gamma::srgb>(op, k, 0, j)
               : g == Gamma::sbgr ? block_out<Gamma::sbgr>(op, k, 0, j)
                                  : block_out<Gamma::none>(op, k, 0, j);
}

template <class Sample>
inline unsigned get(const std::uint8_t* base, std::size_t k) {
    Sample v;
    std::memcpy(&v, base + sizeof(Sample) * k, sizeof(Sample));
    return v;
}

template <class Sample>
inline void put(std::uint8_t* base, std::size_t k, unsigned v) {
    const Sample s = static_cast<Sample>(v);
    std::memcpy(base + sizeof(Sample) * k, &s, sizeof(Sample));
}

// Eight 8-bit pixels at a time between lines and a block, for samples that need no table:
// pixels x .. x + n - 1 of lines whose channel c is line[c] (three-sample pixels: step 3,
// line[c] = line[0] + c; planes: step 1); reverse swaps the first and third channel
// (sBGR). Each returns the pixels it did; the scalar loop does the rest. The loads stay
// inside the window's bytes of the line, end_bytes past line[0].
using BlockIn = std::size_t (*)(const std::uint8_t* const line[3], std::size_t x, std::size_t n, std::size_t end_bytes,
                                bool reverse, Block& k);
using BlockOut = std::size_t (*)(std::uint8_t* const line[3], std::size_t x, std::size_t n, bool reverse,
                                 const Block& k);

#if defined(__x86_64__) || defined(__i386__)
template <std::size_t step>
__attribute__((target("avx2"))) std::size_t in_avx2(const std::uint8_t* const line[3], std::size_t x, std::size_t n,
                                                    std::size_t end_bytes, bool reverse, Block& k) {
    std::int32_t* const to[3] = {k.in[reverse ? 2 : 0], k.in[1], k.in[reverse ? 0 : 2]};
    std::size_t i = 0;
    if (step == 3) {
        // Each lane holds four pixels (the high lane loaded from the fifth); channel c of
        // pixel p of a lane is byte 3p + c, moved into the low byte of 32-bit lane p.
        __m256i pick[3];
        for (int c = 0; c < 3; ++c) {
            alignas(16) std::int8_t m[16];
            for (int b = 0; b < 16; ++b) m[b] = b % 4 == 0 ? std::int8_t(3 * (b / 4) + c) : std::int8_t(-128);
            pick[c] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
        }
        for (; i + 8 <= n && (x + i) * 3 + 28 <= end_bytes; i += 8) {
            const std::uint8_t* p = line[0] + (x + i) * 3;
            const __m256i v = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
            for (int c = 0; c < 3; ++c)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to[c] + i), _mm256_shuffle_epi8(v, pick[c]));
        }
    } else {
        for (; i + 8 <= n; i += 8)
            for (int c = 0; c < 3; ++c) {
                const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line[c] + x + i));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to[c] + i), _mm256_cvtepu8_epi32(b));
            }
    }
    return i;
}

template <std::size_t step>
__attribute__((target("avx2"))) std::size_t out_avx2(std::uint8_t* const line[3], std::size_t x, std::size_t n,
                                                     bool reverse, const Block& k) {
    const std::int32_t* const from[3] = {k.out[reverse ? 2 : 0], k.out[1], k.out[reverse ? 0 : 2]};
    // The low byte of each 32-bit lane, packed to the front of its 128-bit lane.
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                               -128, -128, 0, 4, 8, 12, -128, -128, -128, -128, -128, -128, -128,
                                               -128, -128, -128, -128, -128);
    // Three bytes of each 32-bit lane, packed to the front of its 128-bit lane.
    const __m256i three_bytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128, 0, 1,
                                                 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i v[3];
        for (int c = 0; c < 3; ++c) v[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from[c] + i));
        if (step == 3) {
            // Outputs are 0 .. 255: the three of a pixel side by side in one 32-bit lane,
            // written as exactly the pixels' 24 bytes.
            const __m256i t = _mm256_shuffle_epi8(
                _mm256_or_si256(_mm256_or_si256(v[0], _mm256_slli_epi32(v[1], 8)), _mm256_slli_epi32(v[2], 16)),
                three_bytes);
            const __m128i lo = _mm256_castsi256_si128(t), hi = _mm256_extracti128_si256(t, 1);
            std::uint8_t* q = line[0] + (x + i) * 3;
            const std::int32_t lo_tail = _mm_extract_epi32(lo, 2), hi_tail = _mm_extract_epi32(hi, 2);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q), lo);
            std::memcpy(q + 8, &lo_tail, 4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 12), hi);
            std::memcpy(q + 20, &hi_tail, 4);
        } else {
            for (int c = 0; c < 3; ++c) {
                const __m256i b = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v[c], low_bytes),
                                                              _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(line[c] + x + i), _mm256_castsi256_si128(b));
            }
        }
    }
    return i;
}
#endif

// Colour pixels x0 .. x1 - 1 of a line, a block at a time; channel c of pixel x is sample
// x * step + first[c] from base[c]. The step is a constant where it can be (1 for scanline
// planes, 3 for pixels of three samples), so the loops run without a multiply.
template <class Sample, Gamma g, std::size_t fixed_step>
[[gnu::always_inline]] inline void colour_body(const TvColorOp& op, std::uint8_t* const base[3],
                                               const std::size_t first[3], std::size_t step, std::size_t x0,
                                               std::size_t x1, void (*matrix)(const TvColorOp&, Block&, std::size_t),
                                               BlockIn vector_in, BlockOut vector_out) {
    if (fixed_step != 0) step = fixed_step;
    // Tables and lines in locals: a byte store may alias anything the record holds, and would
    // make every pixel reload them.
    const std::int32_t* const decode = op.gamma != nullptr ? op.gamma->decode.data() : nullptr;
    const std::int32_t* const encode = op.gamma != nullptr ? op.gamma->encode.data() : nullptr;
    std::uint8_t* const line[3] = {base[0] + sizeof(Sample) * first[0], base[1] + sizeof(Sample) * first[1],
                                   base[2] + sizeof(Sample) * first[2]};
    Block k;
    for (std::size_t x = x0; x < x1; x += Block::size) {
        const std::size_t n = std::min(Block::size, x1 - x);
        const bool reverse = g == Gamma::swapped;
        const std::size_t vector_done = vector_in != nullptr ? vector_in(line, x, n, x1 * step, reverse, k) : 0;
        for (std::size_t i = vector_done; i < n; ++i) {
            const std::size_t at = (x + i) * step;
            unsigned s0 = get<Sample>(line[0], at), s1 = get<Sample>(line[1], at), s2 = get<Sample>(line[2], at);
            if (g == Gamma::srgb) {
                s0 = unsigned(decode[s0]);
                s1 = unsigned(decode[s1]);
                s2 = unsigned(decode[s2]);
            } else if (g == Gamma::sbgr) {  // decoded, in reverse order
                const unsigned first_in = unsigned(decode[s2]), last_in = unsigned(decode[s0]);
                s1 = unsigned(decode[s1]);
                s0 = first_in;
                s2 = last_in;
            } else if (g == Gamma::swapped) {
                std::swap(s0, s2);
            }
            k.in[0][i] = std::int32_t(s0);
            k.in[1][i] = std::int32_t(s1);
            k.in[2][i] = std::int32_t(s2);
        }
        matrix(op, k, n);
        const std::size_t vector_made = vector_out != nullptr ? vector_out(line, x, n, reverse, k) : 0;
        for (std::size_t i = vector_made; i < n; ++i) {
            const std::size_t at = (x + i) * step;
            // sBGR: the first output into the third channel.
            unsigned v[3] = {unsigned(k.out[0][i]), unsigned(k.out[1][i]), unsigned(k.out[2][i])};
            if (g == Gamma::sbgr || g == Gamma::swapped) std::swap(v[0], v[2]);
            for (unsigned c = 0; c < 3; ++c) put<Sample>(line[c], at, g == Gamma::srgb || g == Gamma::sbgr ? unsigned(encode[v[c]]) : v[c]);
        }
    }
}

template <class Sample, Gamma g, std::size_t fixed_step>
void colour_plain(const TvColorOp& op, std::uint8_t* const base[3], const std::size_t first[3], std::size_t step,
                  std::size_t x0, std::size_t x1) {
    colour_body<Sample, g, fixed_step>(op, base, first, step, x0, x1, matrix_plain, nullptr, nullptr);
}

#if defined(__x86_64__) || defined(__i386__)
template <class Sample, Gamma g, std::size_t fixed_step>
__attribute__((target("avx2"))) void colour_avx2(const TvColorOp& op, std::uint8_t* const base[3],
                                                 const std::size_t first[3], std::size_t step, std::size_t x0,
                                                 std::size_t x1) {
    // Bytes that need no table move between lines and blocks in whole vectors.
    constexpr bool vectors =
        sizeof(Sample) == 1 && (fixed_step == 1 || fixed_step == 3) && (g == Gamma::none || g == Gamma::swapped);
    colour_body<Sample, g, fixed_step>(op, base, first, step, x0, x1, op.byte_permute ? matrix_avx512 : matrix_avx2,
                                       vectors ? in_avx2<fixed_step> : nullptr, vectors ? out_avx2<fixed_step> : nullptr);
}
#endif

// Bytes 0 .. n - 1 of p through a table in place, on the byte permutes.
void map_in_place(std::uint8_t* p, std::size_t n, const std::uint8_t (*table)[256]) {
    map_bytes(p, p, n, table, 1, PointPath::avx512);
}

template <class Sample, Gamma g>
void colour_run(const TvColorOp& op, std::uint8_t* const base[3], const std::size_t first[3], std::size_t step,
                std::size_t x0, std::size_t x1) {
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (sizeof(Sample) == 1 && (g == Gamma::srgb || g == Gamma::sbgr)) {
        // 8-bit sRGB planes with the byte permutes: the window's samples decoded in place
        // first and encoded in place after (one table for every channel), so the pixel loops
        // carry no table. The samples of each plane are one run of bytes.
        if (op.byte_permute && step == 1) {
            constexpr Gamma order = g == Gamma::sbgr ? Gamma::swapped : Gamma::none;
            for (int c = 0; c < 3; ++c) map_in_place(base[c] + x0, x1 - x0, &op.gamma->decode8);
            colour_avx2<Sample, order, 1>(op, base, first, step, x0, x1);
            for (int c = 0; c < 3; ++c) map_in_place(base[c] + x0, x1 - x0, &op.gamma->encode8);
            return;
        }
    }
    if (op.avx2) {
        if (step == 1) return colour_avx2<Sample, g, 1>(op, base, first, step, x0, x1);
        if (step == 3) return colour_avx2<Sample, g, 3>(op, base, first, step, x0, x1);
        return colour_avx2<Sample, g, 0>(op, base, first, step, x0, x1);
    }
#endif
    if (step == 1) return colour_plain<Sample, g, 1>(op, base, first, step, x0, x1);
    if (step == 3) return colour_plain<Sample, g, 3>(op, base, first, step, x0, x1);
    colour_plain<Sample, g, 0>(op, base, first, step, x0, x1);
}

// The window's pixels of one line: planes 0, 1, 2 of a scanline line, samples 0, 1, 2 of
// each pixel of a pixel-interleaved one (a sample's place counted in samples from base).
template <class Sample>
void convert_line(const TvColorOp& op, std::uint8_t* line) {
    const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
    std::uint8_t* base[3];
    std::size_t step = 1, first[3] = {0, 0, 0};
    if (op.pixel) {
        step = op.stride;
        for (int c = 0; c < 3; ++c) {
            base[c] = line;
            first[c] = std::size_t(c);
        }
    } else {
        for (unsigned c = 0; c < 3; ++c) base[c] = line + op.in.offsets[op.grey ? 0 : c];
    }
    if (op.grey) {
        for (std::size_t x = x0; x < x1; ++x) put<Sample>(base[0], x * step, grey_of(op, get<Sample>(base[0], x * step)));
        return;
    }
    const Gamma g = gamma_of(op);
    if (g == Gamma::srgb) colour_run<Sample, Gamma::srgb>(op, base, first, step, x0, x1);
    else if (g == Gamma::sbgr) colour_run<Sample, Gamma::sbgr>(op, base, first, step, x0, x1);
    else colour_run<Sample, Gamma::none>(op, base, first, step, x0, x1);
}

bool inside_window(const TvColorOp& op) {
    return !op.pass && op.line >= std::uint32_t(op.win.y) && op.win_done < std::uint32_t(op.win.height);
}

// Lines of pixels of three bytes: their window's pixels in one pass through the point
// kernels' matrix, tables and all, from in to out (out may be in), the bytes around them
// copied where out is not in. m lines, line j at in + j stride and out + j stride.
void matrix_lines(const TvColorOp& op, unsigned char* in, unsigned char* out, std::size_t stride, std::size_t m) {
    const std::size_t at = 3 * std::size_t(op.win.x), end = at + 3 * std::size_t(op.win.width);
    if (in != out && (at > 0 || end < op.in.total_bytes))
        for (std::size_t j = 0; j < m; ++j) {
            std::memcpy(out + j * stride, in + j * stride, at);
            std::memcpy(out + j * stride + end, in + j * stride + end, op.in.total_bytes - end);
        }
    matrix_rows(in + at, out + at, std::size_t(op.win.width), stride, m, op.pixels);
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    TvColorOp& op = op_of(b);
    const bool inside = inside_window(op);
    ++op.line;
    if (inside && op.pixel_matrix && !op.grey) {
        ++op.win_done;
        matrix_lines(op, in, out, op.in.total_bytes, 1);
        return 1;
    }
    if (in != out) std::memcpy(out, in, op.in.total_bytes);
    if (!inside) return 1;
    ++op.win_done;
    if (op.depth == 16)
        convert_line<std::uint16_t>(op, out);
    else
        convert_line<std::uint8_t>(op, out);
    return 1;
}

// How many of the n lines from in and out go through the matrix in one call (2 or more; 0
// where the first goes alone): the window's next lines of pixels of three bytes, spaced
// alike in in and out and at least a line apart, in place or the two runs apart.
unsigned matrix_run(const TvColorOp& op, unsigned char* const* in, unsigned char* const* out, unsigned n) {
    if (!op.pixel_matrix || op.grey || !inside_window(op) || n < 2) return 0;
    const std::size_t left = std::size_t(op.win.height - op.win_done);
    const std::ptrdiff_t stride = in[1] - in[0];
    if (left < 2 || stride < std::ptrdiff_t(op.in.total_bytes) || out[1] - out[0] != stride) return 0;
    unsigned m = 2;
    while (m < n && m < left && in[m] - in[m - 1] == stride && out[m] - out[m - 1] == stride) ++m;
    const std::uintptr_t span = std::uintptr_t(stride) * (m - 1) + op.in.total_bytes;
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(in[0]), to = reinterpret_cast<std::uintptr_t>(out[0]);
    if (from != to && from < to + span && to < from + span) return 0;
    return m;
}

// The lines of a call as work() takes them one by one, runs of the window's lines of
// pixels of three bytes in one call of the matrix: its set-up and the pipeline of its
// steps then run on over the lines.
int lines_work(QEBase* b, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
               unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    TvColorOp& op = op_of(b);
    const unsigned n = std::min(in_count, out_count);
    for (unsigned j = 0; j < n;) {
        const unsigned m = matrix_run(op, in_lines + j, out_lines + j, n - j);
        if (m == 0) {
            if (work(b, in_lines[j], out_lines[j]) != 1) return 0;
            ++j;
            continue;
        }
        matrix_lines(op, in_lines[j], out_lines[j], std::size_t(in_lines[j + 1] - in_lines[j]), m);
        op.line += m;
        op.win_done += m;
        j += m;
    }
    *in_consumed = n;
    *in_held = in_count - n;
    *out_produced = n;
    return 1;
}

// Converts every colormap entry (its values' low 8 bits) and saves the map into out.
int transform_colormap(TvColorOp& op, QEngHeaderStruct* out) {
    QEngState* st = &op.head.base.state;
    const std::int32_t* values = nullptr;
    QEngGetColormapData(op.colormap.get(), nullptr, nullptr, nullptr, nullptr, &values, nullptr);
    std::vector<std::int32_t> entry(std::size_t(op.channels));
    for (int i = 0; i < op.entries; ++i) {
        std::copy(values + std::size_t(i) * std::size_t(op.channels),
                  values + std::size_t(i + 1) * std::size_t(op.channels), entry.begin());
        if (op.grey) {
            entry[0] = std::int32_t(grey_of(op, unsigned(entry[0]) & 0xff));
        } else {
            unsigned s[3] = {unsigned(entry[0]) & 0xff, unsigned(entry[1]) & 0xff, unsigned(entry[2]) & 0xff};
            colour_of(op, s);
            for (int c = 0; c < 3; ++c) entry[std::size_t(c)] = std::int32_t(s[c]);
        }
        if (QEngSetColormapValue(op.colormap.get(), i, entry.data()) != 1)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
    }
    if (QEngSaveColormap(out, op.colormap.get()) != 1) return opkit::refuse(st, msg::input_format, "Error saving colormap.");
    return 1;
}

double double_at(const unsigned char* record, const opkit::InfoBinding& f) {
    double v;
    std::memcpy(&v, record + f.offset, sizeof v);
    return v;
}

int configure(TvColorOp& op, const unsigned char* record) {
    double* control[4] = {&op.hue, &op.chroma, &op.brightness, &op.contrast};
    for (int k = 0; k < 4; ++k)
        if (op.field[k].found) *control[k] = double_at(record, op.field[k]);
    // A record that leaves every control neutral asks for nothing: the image passes.
    op.pass = op.field[1].found && op.hue == 0 && op.chroma == 1.0 && op.brightness == 0 && op.contrast == 1.0;
    if (!op.pass) build_tables(op);
    if (op.header_pending) {
        if (!op.pass)
            if (const int r = transform_colormap(op, op.head.out_header); r != 1) return 0;
        op.pass = true;
        op.header_pending = false;
        QEBase* b = &op.head.base;
        if (b->setOutputHeader(b, 0, op.head.out_header) != 1) return 0;
    }
    return 1;
}

// ---- Set-up --------------------------------------------------------------------------------

const char* const tvcolor_args[] = {"hue:f",
                                    "chroma:f",
                                    "brightness:f",
                                    "bwcontrast:f",
                                    "window:wi",
                                    "fwindow:wf",
                                    "nogamma:",
                                    "method:s",
                                    "fieldname_hue:s",
                                    "fieldname_chroma:s",
                                    "fieldname_brightness:s",
                                    "fieldname_bwcontrast:s",
                                    "input:h",
                                    nullptr};
const char* const tvcolor_formats[] = {
    "image(*) mask(*) omega(*) photometry(Buildmap.rgbLinear,Buildmap.grayLinear,buildmap.srgb,buildmap.sgray,"
    "buildmap.sbgr) pad(*)",
    "image(8,16) mask(*) omega(*) uniform(image) interleave(scanline) photometry(rgbLinear,grayLinear,srgb,sbgr,sgray) "
    "pad(*)",
    "image(8,16) mask(8,16) omega(8,16) interleave(pixel) photometry(rgbLinear,grayLinear,srgb,sbgr,sgray) pad(*)",
    nullptr};
const char* const tvcolor_categories[] = {"corrector", "colorizers", nullptr};

const char* name_or(const opkit::Text& t, int given, const char* fallback) { return given && t ? t.get() : fallback; }

int bind_record(TvColorOp& op, QEngHeaderStruct& info) {
    QEngState* st = &op.head.base.state;
    const char* names[4] = {name_or(op.hue_name, op.has_hue_name, "hue"),
                            name_or(op.chroma_name, op.has_chroma_name, "chroma"),
                            name_or(op.brightness_name, op.has_brightness_name, "brightness"),
                            name_or(op.contrast_name, op.has_contrast_name, "bwcontrast")};
    if (const int r = opkit::bind_info_fields(st, "", info, names, 4, op.field); r != 1) return r;
    const char* const refusals[4] = {"Error parsing hue field, should be a single double.",
                                     "Error parsing chroma field, should be a single double.",
                                     "Error parsing brightness field, should be a single double.",
                                     "Error parsing bwcontrast field, should be a single double."};
    // In the order the messages are checked: hue, brightness, chroma, contrast.
    for (int k : {0, 2, 1, 3}) {
        const opkit::InfoBinding& f = op.field[k];
        if (f.found && (f.type != 'f' || f.count != 1 || f.size != sizeof(double)))
            return opkit::refuse(st, msg::input_format, refusals[k]);
    }
    return 1;
}

bool accepted_space(int space) {
    return space == QENG_COLOR_RGB_LINEAR || space == QENG_COLOR_GRAY_LINEAR || space == QENG_COLOR_SRGB ||
           space == QENG_COLOR_SBGR || space == QENG_COLOR_SLUM;
}

int init(TvColorOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto& w = op.window_args;
    if (opkit::parse_args(argv, tvcolor_args,
                          {{&op.has_hue, &op.hue},
                           {&op.has_chroma, &op.chroma},
                           {&op.has_brightness, &op.brightness},
                           {&op.has_contrast, &op.contrast},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.nogamma},
                           {&op.has_method, &op.method},
                           {&op.has_hue_name, &op.hue_name},
                           {&op.has_chroma_name, &op.chroma_name},
                           {&op.has_brightness_name, &op.brightness_name},
                           {&op.has_contrast_name, &op.contrast_name},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!op.has_hue) op.hue = 0;
    if (!op.has_chroma) op.chroma = 1.0;
    if (!op.has_brightness) op.brightness = 0;
    if (!op.has_contrast) op.contrast = 1.0;
    op.avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    op.byte_permute = op.avx2 && point_path() == PointPath::avx512;

    QEngHeaderStruct* in = nullptr;
    if (const int r = take_info_inputs(st, op, in); r != 1) return r;
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    const char* depth_text = "Image must have a bit depth of 8 or 16 bits, or be mapped";
    const char* uniform_text = "Image must uniform bit depths.";
    // What is checked before the colour map and the window; the lines are judged after them.
    const opkit::InputRules first =
        opkit::InputRules()
            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), "Expected two-dimensional image")
            .dimensions_text("Expected two-dimensional image")
            .compression_text("Needs uncompressed image")
            .own_text(depth_text,
                      [](const QEngHeaderStruct& h) {
                          return h.photometry == QENG_COLOR_BUILD_MAP || h.bitsPerSample[0] == 8 ||
                                 h.bitsPerSample[0] == 16;
                      })
            .own_text(uniform_text, [](const QEngHeaderStruct& h) {
                if (h.photometry == QENG_COLOR_BUILD_MAP || h.interleave != QENG_INTERLEAVE_SCANLINE) return true;
                for (unsigned p = 1; p < h.imageParts && p < max_parts; ++p)
                    if (h.bitsPerSample[p] != h.bitsPerSample[0]) return false;
                return true;
            });
    if (const int r = opkit::accept(st, tvcolor_formats, *in, first, op.in); r != 1) return r;
    const bool mapped = in->photometry == QENG_COLOR_BUILD_MAP;
    op.depth = in->bitsPerSample[0];

    op.space = in->photometry;
    if (mapped) {
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(in, &loaded);
        op.colormap.reset(loaded);
        if (got < 0) throw std::bad_alloc();
        if (got != 1 || QEngGetColormapData(op.colormap.get(), &op.entries, &op.channels, nullptr, nullptr, nullptr,
                                            nullptr) != 1 || op.channels < 1 || op.entries < 0)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
        op.space = QEngGetColormapPhotometry(in);
    }
    if (!accepted_space(op.space))
        return opkit::refuse(st, msg::input_format, "Only RGBLinear, GrayLinear, sRGB, sBGR, sGray are supported.");
    op.grey = op.space == QENG_COLOR_GRAY_LINEAR || op.space == QENG_COLOR_SLUM;
    op.size = mapped || op.depth == 8 ? 256 : 65536;
    op.mid = op.size == 256 ? 127 : 32767;

    const int width = int(in->dims[0]), height = int(in->dims[1]);
    if (const int r = opkit::resolve_window(st, "", w, width, height, true, *in, op.win); r != 1) return r;

    {
        const opkit::InputRules refusals =
            first.interleave_text("QEngTVColor: Image must be scanline or pixel interleaved")
                .parts_text("QEngTVColor: Image has %llu parts; at most %d are taken.")
                .image_depth_text(depth_text)
                .uniform_text(uniform_text)
                .line_bytes_text("QEngTVColor: Line bytes of the input do not hold its pixels");
        if (const int r = opkit::accept(st, tvcolor_formats, *in, refusals, op.in); r != 1) return r;
        op.pixel = op.in.pixel_interleave();
        op.stride = op.pixel ? op.in.parts : 1;
        op.pixel_matrix = !mapped && op.avx2 && op.depth == 8 && op.pixel && op.stride == 3;
    }
    // The matrix reads three channels: a colour image with fewer has nothing to rotate.
    const unsigned colour_channels = mapped ? unsigned(op.channels) : std::min(in->imageParts, op.in.parts);
    if (!op.grey && colour_channels < 3)
        return opkit::refuse(st, msg::input_format, "QEngTVColor: A colour image needs three channels.");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.in.total_bytes);

    if (op.info_mode) {
        if (const int r = bind_record(op, *headers[op.info_index]); r != 1) return r;
        op.header_pending = mapped;
        op.ins[0] = headers[0];
        op.ins[1] = headers[1];
        op.outs[0] = mapped ? nullptr : out;
        b->workCallback.mvimvo = info_work<TvColorOp, configure, work>;
        return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
    }
    build_tables(op);
    if (mapped) {
        if (const int r = transform_colormap(op, out); r != 1) return r;
        op.pass = true;
        return QEBase_NOPWH(b, headers, &op.head.out_header, 1);
    }
    b->workCallback.svisvo = lines_work;
    return QEBase_SVISVO(b, in, out, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngTVColor(QEngArgv argv, QEngState** state) {
    return opkit::run_op<TvColorOp>(state, "tvcolor", {begin_image}, [&](TvColorOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc tvcolor_descriptor =
    opkit::Describe("tvcolor", "QEngTVColor", QEngTVColor)
        .args(tvcolor_args)
        .inputs(-1)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(tvcolor_formats)
        .about("TV type controls for modifying a color image", "file://${QE_RELEASE}/doc/xml/qeng/tvcolor.xml")
        .categories(tvcolor_categories);

}  // namespace imgforge::tone
