// Bit-depth conversion: the sample kernels and the "convert" operation (QEngConvert) on the
// one-input one-output line shape.
//
// Every integer-to-integer pair runs through a table of its 2^a output values, made once at
// set-up from the rounding rule, so the fast 16-to-8 and 8-to-16 loops and the general
// packed loop give the same values. Float and complex samples are computed in double and
// clamped to the target range (a NaN gives 0), so a stray 1.2 cannot wrap into a small
// value; packing keeps the low bits of a value too wide for the target so that it cannot
// spill into the next sample.
#include "codecs/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "codecs/channel.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_convert.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IMGF_X86_VECTORS 1
#endif

namespace imgforge::convert {
namespace {

constexpr int max_separations = QENG_HDR_MAX_PARTS;

bool is_int(int d) { return d >= 1 && d <= 16; }
bool is_real(int d) { return d == 32 || d == 64; }

std::uint32_t max_value(int depth) { return (std::uint32_t{1} << depth) - 1; }

// Sample i of a packed integer line: depths up to 8 in bytes, 9 to 16 in host words. The
// second storage unit is read only when the sample reaches into it, so nothing past the
// line is touched.
std::uint32_t get_int(const std::uint8_t* line, std::size_t i, int depth) {
    const std::size_t bit = i * unsigned(depth);
    if (depth == 8) return line[i];
    if (depth == 16) {
        std::uint16_t w;
        std::memcpy(&w, line + 2 * i, 2);
        return w;
    }
    const std::uint32_t mask = max_value(depth);
    if (depth < 8) {
        const std::size_t byte = bit >> 3;
        const unsigned shift = unsigned(bit & 7);
        std::uint32_t window = std::uint32_t{line[byte]} << 8;
        if (shift + unsigned(depth) > 8) window |= line[byte + 1];
        return (window >> (16 - shift - unsigned(depth))) & mask;
    }
    const std::size_t word = bit >> 4;
    const unsigned shift = unsigned(bit & 15);
    std::uint16_t w0, w1 = 0;
    std::memcpy(&w0, line + 2 * word, 2);
    if (shift + unsigned(depth) > 16) std::memcpy(&w1, line + 2 * (word + 1), 2);
    const std::uint32_t window = (std::uint32_t{w0} << 16) | w1;
    return (window >> (32 - shift - unsigned(depth))) & mask;
}

// Writes sample i into a line that was zeroed beforehand; v already fits the depth.
void put_int(std::uint8_t* line, std::size_t i, int depth, std::uint32_t v) {
    const std::size_t bit = i * unsigned(depth);
    if (depth == 8) {
        line[i] = std::uint8_t(v);
        return;
    }
    if (depth == 16) {
        const std::uint16_t w = std::uint16_t(v);
        std::memcpy(line + 2 * i, &w, 2);
        return;
    }
    if (depth < 8) {
        const std::size_t byte = bit >> 3;
        const unsigned shift = unsigned(bit & 7);
        const std::uint32_t window = v << (16 - shift - unsigned(depth));
        line[byte] = std::uint8_t(line[byte] | (window >> 8));
        if (shift + unsigned(depth) > 8) line[byte + 1] = std::uint8_t(line[byte + 1] | window);
        return;
    }
    const std::size_t word = bit >> 4;
    const unsigned shift = unsigned(bit & 15);
    const std::uint32_t window = v << (32 - shift - unsigned(depth));
    std::uint16_t w;
    std::memcpy(&w, line + 2 * word, 2);
    w = std::uint16_t(w | (window >> 16));
    std::memcpy(line + 2 * word, &w, 2);
    if (shift + unsigned(depth) > 16) {
        std::memcpy(&w, line + 2 * (word + 1), 2);
        w = std::uint16_t(w | window);
        std::memcpy(line + 2 * (word + 1), &w, 2);
    }
}

float get_float(const std::uint8_t* line, std::size_t i) {
    float f;
    std::memcpy(&f, line + 4 * i, 4);
    return f;
}
void put_float(std::uint8_t* line, std::size_t i, float f) { std::memcpy(line + 4 * i, &f, 4); }

// A real value scaled to [0, bm]: rounded half up for 8, 10 and 12 bits, truncated
// otherwise; anything below the range (or NaN) gives 0, anything above gives bm.
std::uint32_t real_to_int(double v, int depth) {
    const double bm = max_value(depth);
    const double x = v * bm;
    if (!(x > 0.0)) return 0;
    if (x >= bm) return std::uint32_t(bm);
    const double r = (depth == 8 || depth == 10 || depth == 12) ? std::floor(x + 0.5) : std::trunc(x);
    return std::min(std::uint32_t(r), max_value(depth));
}

std::size_t line_bytes(int depth, std::size_t count) {
    const int b = QEngCalcBytesPerSep(depth, int(count));
    return b > 0 ? std::size_t(b) : 0;
}

#ifdef IMGF_X86_VECTORS
// 16 to 8 bits, 32 samples a step; returns the samples done. Scaling computes the table's
// rule (v * 255 + 32767) / 65535 as (((v * 65281) >> 16) + 128) >> 8, which agrees for all
// 65536 values and never leaves 16 bits; packing keeps the low byte.
__attribute__((target("avx2"))) std::size_t narrow_16_to_8_avx2(const std::uint8_t* in,
                                                                 std::uint8_t* out,
                                                                 std::size_t count, bool scale) {
    const __m256i mul = _mm256_set1_epi16(static_cast<short>(65281));
    const __m256i half = _mm256_set1_epi16(128);
    const __m256i low = _mm256_set1_epi16(0xFF);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 32));
        if (scale) {
            a = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(a, mul), half), 8);
            b = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(b, mul), half), 8);
        } else {
            a = _mm256_and_si256(a, low);
            b = _mm256_and_si256(b, low);
        }
        // The pack works per 128-bit lane; the permute puts the four quarters in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    return i;
}

// 8 to 16 bits, 32 samples a step: scaling is v * 257 (the byte in both halves), packing
// the byte over a zero high half.
__attribute__((target("avx2"))) std::size_t widen_8_to_16_avx2(const std::uint8_t* in,
                                                                std::uint8_t* out,
                                                                std::size_t count, bool scale) {
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i v = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), 0xD8);
        const __m256i high = scale ? v : zero;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_unpacklo_epi8(v, high));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32),
                            _mm256_unpackhi_epi8(v, high));
    }
    return i;
}

// 8 bits to 1, 128 samples a step, then 64 and 32: the table's bit (the top bit when
// scaling, the low one when packing) moved to each byte's top, the bytes of every group
// of eight reversed so that the mask's bits come out first sample highest.
__attribute__((target("avx2"))) std::size_t pack_8_to_1_avx2(const std::uint8_t* in, std::uint8_t* out,
                                                             std::size_t count, bool scale) {
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                             2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    auto bits_of = [&](std::size_t at) __attribute__((target("avx2"))) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
        if (!scale) v = _mm256_slli_epi16(v, 7);
        return std::uint32_t(_mm256_movemask_epi8(_mm256_shuffle_epi8(v, reverse)));
    };
    std::size_t i = 0;
    // The host is little-endian here: the low half's bytes are the first 32 samples. Two
    // such words a step halve the loop's own count and address work.
    for (; i + 128 <= count; i += 128) {
        const std::uint64_t first = std::uint64_t{bits_of(i)} | std::uint64_t{bits_of(i + 32)} << 32;
        const std::uint64_t second = std::uint64_t{bits_of(i + 64)} | std::uint64_t{bits_of(i + 96)} << 32;
        std::memcpy(out + i / 8, &first, 8);
        std::memcpy(out + i / 8 + 8, &second, 8);
    }
    if (i + 64 <= count) {
        const std::uint64_t bits = std::uint64_t{bits_of(i)} | std::uint64_t{bits_of(i + 32)} << 32;
        std::memcpy(out + i / 8, &bits, 8);
        i += 64;
    }
    if (i + 32 <= count) {
        const std::uint32_t bits = bits_of(i);
        std::memcpy(out + i / 8, &bits, 4);
        i += 32;
    }
    // Whole bytes of the rest, eight samples a step.
    auto eight = [&](std::size_t at) __attribute__((target("avx2"))) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at));
        if (!scale) v = _mm_slli_epi16(v, 7);
        return unsigned(_mm_movemask_epi8(_mm_shuffle_epi8(v, _mm256_castsi256_si128(reverse))));
    };
    for (; i + 8 <= count; i += 8) out[i / 8] = std::uint8_t(eight(i));
    // The last part byte from the line's last eight samples (their low bits are its
    // samples), the pad bits zero: one step where the loop below would take one a sample.
    if (i < count && count >= 8) {
        out[i / 8] = std::uint8_t(eight(count - 8) << (8 - (count - i)));
        i = count;
    }
    return i;
}

// 1 bit to 8, 128 samples (16 bytes) a step, then 64, 32 and 8: each byte spread over
// eight lanes, its bit tested there, and the table's two values chosen by the test (the
// test's own 0 and 255 when those are the values, as they are for scaling).
template <bool Plain>
__attribute__((target("avx2"))) std::size_t unpack_1_to_8_with(const std::uint8_t* in, std::uint8_t* out,
                                                               std::size_t count, std::uint8_t zero,
                                                               std::uint8_t one) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2,
                                            2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i spread_high = _mm256_add_epi8(spread, _mm256_set1_epi8(4));
    const __m256i bit = _mm256_set1_epi64x(0x0102040810204080LL);
    const __m256i v0 = _mm256_set1_epi8(char(zero)), flip = _mm256_set1_epi8(char(zero ^ one));
    auto pick = [&](__m256i b) __attribute__((target("avx2"))) {
        const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(b, bit), bit);
        return Plain ? set : _mm256_xor_si256(v0, _mm256_and_si256(set, flip));
    };
    // 64 samples from one 8-byte word.
    auto sixty_four = [&](const std::uint8_t* from, std::uint8_t* to) __attribute__((target("avx2"))) {
        std::uint64_t w;
        std::memcpy(&w, from, 8);
        const __m256i b = _mm256_set1_epi64x(std::int64_t(w));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), pick(_mm256_shuffle_epi8(b, spread)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), pick(_mm256_shuffle_epi8(b, spread_high)));
    };
    std::size_t i = 0;
    // Two words a step, walked by pointer: the loop's own count and address work was a
    // third of its instructions at one word.
    if (count >= 128) {
        const std::uint8_t* from = in;
        std::uint8_t* to = out;
        const std::uint8_t* const end = in + count / 128 * 16;
        for (; from != end; from += 16, to += 128) {
            sixty_four(from, to);
            sixty_four(from + 8, to + 64);
        }
        i = count / 128 * 128;
    }
    if (i + 64 <= count) {
        sixty_four(in + i / 8, out + i);
        i += 64;
    }
    if (i + 32 <= count) {
        std::uint32_t w;
        std::memcpy(&w, in + i / 8, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            pick(_mm256_shuffle_epi8(_mm256_set1_epi32(int(w)), spread)));
        i += 32;
    }
    for (; i + 8 <= count; i += 8) {
        const __m256i v = pick(_mm256_set1_epi8(char(in[i / 8])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(v));
    }
    // The rest of a part byte: the line's last eight samples again, over the values already
    // written, so that no byte past the line is stored; a sample's byte is read only where
    // the samples reach into it.
    if (i < count && count >= 8) {
        const std::size_t from = count - 8;
        const unsigned s = unsigned(from % 8);
        unsigned window = unsigned(in[from / 8]) << 8;
        if (s != 0) window |= in[from / 8 + 1];
        const __m256i v = pick(_mm256_set1_epi8(char(std::uint8_t(window >> (8 - s)))));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + from), _mm256_castsi256_si128(v));
        i = count;
    }
    return i;
}

std::size_t unpack_1_to_8_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t count, std::uint8_t zero,
                               std::uint8_t one) {
    return zero == 0 && one == 255 ? unpack_1_to_8_with<true>(in, out, count, zero, one)
                                   : unpack_1_to_8_with<false>(in, out, count, zero, one);
}

void unpack_1_to_8_scaled(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    unpack_1_to_8_with<true>(in, out, count, 0, 255);
}

void pack_8_to_1_scaled(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    pack_8_to_1_avx2(in, out, count, true);
}
#endif

}  // namespace

bool has_converter(Mode mode, int a, int b) {
    if (a <= 0 || b <= 0) return false;
    if (a == b) return a <= 64;
    if (is_int(a) && is_int(b)) return true;
    if (mode == Mode::packing) return false;
    return (is_int(a) && is_real(b)) || (is_real(a) && is_int(b)) || (is_real(a) && is_real(b));
}

bool Converter::setup(Mode mode, int in_depth, int out_depth) {
    if (!has_converter(mode, in_depth, out_depth)) return false;
    mode_ = mode;
    in_depth_ = in_depth;
    out_depth_ = out_depth;
    table_.clear();
    if (in_depth != out_depth && is_int(in_depth) && is_int(out_depth)) {
        const std::uint32_t a = max_value(in_depth);
        const std::uint64_t bm = max_value(out_depth);
        table_.resize(std::size_t{a} + 1);
        for (std::uint32_t v = 0; v <= a; ++v)
            table_[v] = mode == Mode::packing
                            ? std::uint16_t(v & bm)
                            : std::uint16_t((std::uint64_t{v} * bm + a / 2) / a);
    }
    return true;
}

void Converter::run(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                    [[maybe_unused]] convpipe::ip::VectorUnit unit) const {
    const int a = in_depth_;
    const int b = out_depth_;
    if (a == b) {
        std::memcpy(out, in, line_bytes(a, count));
        return;
    }
    if (!table_.empty()) {
        const std::uint16_t* t = table_.data();
        [[maybe_unused]] const bool scale = mode_ == Mode::scaling;
        if (a == 16 && b == 8) {
            std::size_t i = 0;
#ifdef IMGF_X86_VECTORS
            if (unit == convpipe::ip::VectorUnit::avx2) i = narrow_16_to_8_avx2(in, out, count, scale);
#endif
            for (; i < count; ++i) {
                std::uint16_t w;
                std::memcpy(&w, in + 2 * i, 2);
                out[i] = std::uint8_t(t[w]);
            }
            return;
        }
        if (a == 8 && (b == 16 || b == 8)) {
            std::size_t i = 0;
#ifdef IMGF_X86_VECTORS
            if (unit == convpipe::ip::VectorUnit::avx2 && b == 16)
                i = widen_8_to_16_avx2(in, out, count, scale);
#endif
            for (; i < count; ++i) {
                const std::uint16_t w = t[in[i]];
                std::memcpy(out + 2 * i, &w, 2);
            }
            return;
        }
        if (a == 8 && b == 1) {
            std::size_t i = 0;
#ifdef IMGF_X86_VECTORS
            if (unit == convpipe::ip::VectorUnit::avx2) i = pack_8_to_1_avx2(in, out, count, scale);
#endif
            for (; i < count; i += 8) {
                unsigned byte = 0;
                const std::size_t n = std::min<std::size_t>(8, count - i);
                for (std::size_t j = 0; j < n; ++j) byte |= unsigned(t[in[i + j]]) << (7 - j);
                out[i / 8] = std::uint8_t(byte);
            }
            return;
        }
        if (a == 1 && b == 8) {
            std::size_t i = 0;
#ifdef IMGF_X86_VECTORS
            if (unit == convpipe::ip::VectorUnit::avx2)
                i = unpack_1_to_8_avx2(in, out, count, std::uint8_t(t[0]), std::uint8_t(t[1]));
#endif
            for (; i < count; ++i) out[i] = std::uint8_t(t[(in[i / 8] >> (7 - i % 8)) & 1]);
            return;
        }
        std::memset(out, 0, line_bytes(b, count));
        for (std::size_t i = 0; i < count; ++i) put_int(out, i, b, t[get_int(in, i, a)]);
        return;
    }
    if (is_int(a)) {  // to float or complex
        const double am = max_value(a);
        for (std::size_t i = 0; i < count; ++i) {
            const float f = float(double(get_int(in, i, a)) / am);
            if (b == 32) {
                put_float(out, i, f);
            } else {
                put_float(out, 2 * i, f);
                put_float(out, 2 * i + 1, 0.0f);
            }
        }
        return;
    }
    if (is_int(b)) {  // from float or complex
        std::memset(out, 0, line_bytes(b, count));
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t v;
            if (a == 32) {
                v = real_to_int(get_float(in, i), b);
            } else {
                const double re = get_float(in, 2 * i), im = get_float(in, 2 * i + 1);
                // Complex samples always truncate, whatever the depth.
                const double x = std::sqrt(re * re + im * im) * double(max_value(b));
                v = !(x > 0.0) ? 0 : x >= double(max_value(b)) ? max_value(b) : std::uint32_t(x);
            }
            put_int(out, i, b, v);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (a == 32) {  // to complex
            put_float(out, 2 * i, get_float(in, i));
            put_float(out, 2 * i + 1, 0.0f);
        } else {  // complex to its magnitude
            const double re = get_float(in, 2 * i), im = get_float(in, 2 * i + 1);
            put_float(out, i, float(std::sqrt(re * re + im * im)));
        }
    }
}

namespace {

// A whole line's samples in one vector kernel call: the same bytes as the converter's run.
using LineKernel = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

// The operation's record: the shape's fields, then ours, owned by the record.
struct ConvertOp {
    opkit::OpHead head;
    opkit::Layout in, out;  // the lines of the input and of the output
    Converter converters[max_separations];
    Mode modes[max_separations];
    LineKernel line_kernel;  // one separation whose kernel does a whole line, else null
    int line_count;
};

// The vector kernel that converts a whole line of count samples by itself, skipping the
// converter's choice at every line; null where the converter's run is needed.
LineKernel line_kernel([[maybe_unused]] Mode mode, [[maybe_unused]] int a, [[maybe_unused]] int b,
                       [[maybe_unused]] std::size_t count) {
#ifdef IMGF_X86_VECTORS
    // Both kernels finish a line of eight samples or more themselves.
    if (mode != Mode::scaling || count < 8 || convpipe::ip::vector_unit() != convpipe::ip::VectorUnit::avx2)
        return nullptr;
    if (a == 1 && b == 8) return unpack_1_to_8_scaled;
    if (a == 8 && b == 1) return pack_8_to_1_scaled;
#endif
    return nullptr;
}

ConvertOp& op_of(QEBase* b) { return opkit::op_of<ConvertOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).line_count = 0;
    return 1;
}

int convert_line(QEBase* b, unsigned char* in, unsigned char* out) {
    ConvertOp& op = op_of(b);
    const std::size_t samples = std::size_t{op.in.parts_per_separation} * op.in.pixels;
    if (op.line_kernel != nullptr) {
        op.line_kernel(in, out, samples);
        ++op.line_count;
        return 1;
    }
    for (unsigned s = 0; s < op.in.separations; ++s)
        op.converters[s].run(in + op.in.offsets[s], out + op.out.offsets[s], samples);
    ++op.line_count;
    return 1;
}

int copy_line(QEBase* b, unsigned char* in, unsigned char* out) {
    ConvertOp& op = op_of(b);
    if (in != out) std::memcpy(out, in, op.in.total_bytes);
    ++op.line_count;
    return 1;
}

const char* const arg_specs[] = {"to:#i", "domask:", "doomega:", "debug:", "input:h", nullptr};
const char* const formats[] = {"interleave(scanline,pixel)", nullptr};
const char* const categories[] = {"formatter", "quantizers", nullptr};
const char* const tests[] = {
    "convert -infile %data/tests/wedge.int -to 16 : convert -to 4 : convert -to 5 : convert -to 8 : "
    "crc -expect 24384",
    nullptr};

// Interleave is not refused: a layout other than pixel is converted as scanline. The line
// bytes are checked below against the engine's storage of each depth.
const opkit::InputRules refusals =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM) |
                       opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                   "QEngConvert: Only supports images and pixelstreams.")
        .compression_text("QEngConvert: Input image must be uncompressed.")
        .parts_text("QEngConvert: %llu parts; 1 to %d are supported.");

// Output depths: "to" values positionally, then the last value for further image parts,
// and for mask and omega parts only with their flags. Packing (values kept) for colour-map
// indices and omega parts. False (refused) when no routine covers a pair.
int plan_depths(ConvertOp& op, const QEngHeaderStruct& in, const opkit::List<int>& to, bool domask,
                bool doomega, unsigned* out_depths) {
    const unsigned image_parts = in.imageParts, mask_end = in.imageParts + in.maskParts;
    for (unsigned k = 0; k < op.in.separations; ++k) {
        const int kind = k < image_parts ? 0 : k < mask_end ? 1 : 2;
        const int in_depth = int(op.in.depths[k]);
        const bool follows = kind == 0 || (kind == 1 && domask) || (kind == 2 && doomega);
        const int out_depth = int(k) < to.count() ? to[int(k)] : follows ? to.back() : in_depth;
        const Mode mode = (kind == 0 && in.photometry == QENG_COLOR_BUILD_MAP) || kind == 2 ? Mode::packing
                                                                                             : Mode::scaling;
        if (!op.converters[k].setup(mode, in_depth, out_depth))
            return fail(&op.head.base.state, msg::processing, -1,
                        mode == Mode::packing ? "QEngConvert: Error finding converter for %d-%d bit packing conversion."
                                              : "QEngConvert: Error finding converter for %d-%d bit conversion.",
                        in_depth, out_depth);
        out_depths[k] = unsigned(out_depth);
        op.modes[k] = mode;
    }
    return 1;
}

int set_up(ConvertOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int to_given = 0, domask = 0, doomega = 0, debug = 0, has_input = 0;
    opkit::List<int> to;
    void* input = nullptr;
    if (opkit::parse_args(argv, arg_specs,
                          {{&to_given, &to}, {&domask}, {&doomega}, {&debug}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (!to_given) return opkit::refuse(st, msg::arguments, "QEngConvert: The '-to' option must be specified.");
    if (to.empty()) return opkit::refuse(st, msg::arguments, "QEngConvert: The '-to' option needs at least one depth.");
    if (const int r = opkit::accept(st, formats, *in, refusals, op.in); r != 1) return r;
    if (!opkit::takes_dimensions({false, true, 0x7fffffffu, 1}, *in))
        return opkit::refuse(st, msg::input_format, "QEngConvert: The input has no valid line width.");
    if (op.in.total_bytes > 0x7fffffff) return opkit::refuse(st, msg::input_format, "QEngConvert: Input lines too long.");
    // The kernels read every sample the width claims; a line shorter than that is refused
    // rather than read past. Depths without a layout are refused with the converter choice.
    const std::uint64_t samples = std::uint64_t{op.in.pixels} * op.in.parts_per_separation;
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const int have = int(op.in.line_bytes[s]), depth = int(op.in.depths[s]);
        const int need = samples > 0x7fffffff ? 0x7fffffff : QEngCalcBytesPerSep(depth, int(samples));
        if (have < need)
            return fail(st, msg::input_format, -1,
                        "QEngConvert: Separation %d has %d bytes per line, %d needed for %d-bit samples.", int(s),
                        have, need, depth);
    }
    unsigned out_depths[max_separations] = {};
    if (const int r = plan_depths(op, *in, to, domask, doomega, out_depths); r != 1) return r;
    const bool identity = std::equal(out_depths, out_depths + op.in.separations, op.in.depths);

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    op.out = op.in;
    if (!identity && !opkit::lay_out(*out, out_depths, op.in.pixels, in->alignment, op.out))
        return opkit::refuse(st, msg::input_format, "QEngConvert: Output lines too long.");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    op.line_kernel = identity || op.in.separations != 1
                         ? nullptr
                         : line_kernel(op.modes[0], int(op.in.depths[0]), int(out_depths[0]), std::size_t(samples));
    op.head.base.workCallback.siso = identity ? copy_line : convert_line;
    return QEBase_SISO(&op.head.base, in, out, identity ? 1 : 0);
}

}  // namespace
}  // namespace imgforge::convert

using namespace imgforge;

extern "C" IMGFORGE_API int QEngConvert(QEngArgv argv, QEngState** state) {
    return opkit::run_op<convert::ConvertOp>(state, "convert", {convert::begin_image},
                                             [&](convert::ConvertOp& op) { return convert::set_up(op, argv); });
}

namespace imgforge::convert {
extern const QEngFuncDesc descriptor =
    opkit::Describe("convert", "QEngConvert", QEngConvert)
        .args(arg_specs)
        .tests(tests)
        .formats(formats)
        .about("converts to different bit depths",
               "file://${QE_RELEASE}/doc/xml/qeng/convert.xml")
        .categories(categories);

}  // namespace imgforge::convert
