// Raster JPEG decoding (djpeg...): the stepwise layer that puts the library's rows into
// the raster's layouts, and whole-image calls over it; see rasterjpeg.h.
#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "iolib/jpeg/iw_common.h"
#include "iolib/jpeg/iw_djpeg.h"
#include "iolib/jpeg/jpeg_messages.h"
#include "ipshared/i_vector.h"
#include "rasterjpeg.h"
#include "tifffx.h"
// After jpeglib.h (through rasterjpeg.h): the colour converter's record, whose method
// layout 3 replaces while it reads.
#include <jpegint.h>

namespace {

constexpr const char* source_name = "convpipe/iolib/jpeg/iw_djpeg";
constexpr uint32_t max_side = convpipe::jpeg::max_raster_side;

IPErrorCode report(IPWState* st, long line, IPErrorCode code) {
    return convpipe::jpeg::report(st, source_name, line, code);
}
#define DJPEG_FAIL(st, code) report((st), __LINE__, (code))

int channels_of(int32_t layout) { return convpipe::jpeg::channels_of_layout(layout); }

// Each caller row gets a whole-word copy of the plain row: the bytes of the last word
// past the width are left as they were.
void to_raster_order(const RasterJpegDecoder& d, const uint8_t* src, uint8_t* dst) {
    const uint32_t words = d.width / 4;
    d.swapper(d.state, src, dst, intptr_t(words));
    for (uint32_t x = words * 4; x < d.width; ++x) dst[x ^ 3] = src[x];
}

void split_planes(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) {
        const uint8_t* src = d->rows[0][i];
        for (uint32_t x = 0; x < d->width; ++x)
            for (int c = 0; c < 3; ++c) caller[c][i][x] = src[3 * x + uint32_t(c)];
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define DJPEG_SPLIT_AVX2 1

// Shuffle masks for 16 pixels (48 bytes in three registers) into 16 bytes of one plane in
// the raster's byte order: plane byte j holds pixel j ^ 3; 0x80 clears where the byte lies
// in another register.
struct SplitMasks {
    alignas(32) uint8_t m[3][3][32];  // [plane][source register][lane byte]
};
constexpr SplitMasks make_split_masks() {
    SplitMasks s{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < 32; ++j) {
                const int at = 3 * ((j & 15) ^ 3) + c;
                s.m[c][r][j] = at / 16 == r ? uint8_t(at % 16) : uint8_t(0x80);
            }
    return s;
}
constexpr SplitMasks split_masks = make_split_masks();

__attribute__((target("avx2"))) inline __m256i split_mask(int plane, int reg) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(split_masks.m[plane][reg]));
}

// Source register k of a block: bytes 16k.. of the first 16 pixels in the low lane, of the
// next 16 in the high lane.
__attribute__((target("avx2"))) inline __m256i split_source(const uint8_t* block, int k) {
    const auto* lo = reinterpret_cast<const __m128i*>(block + 16 * k);
    const auto* hi = reinterpret_cast<const __m128i*>(block + 48 + 16 * k);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(lo)), _mm_loadu_si128(hi), 1);
}

__attribute__((target("avx2"))) inline __m256i split_plane(__m256i a, __m256i b, __m256i c, __m256i ma, __m256i mb,
                                                           __m256i mc) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, ma), _mm256_shuffle_epi8(b, mb)),
                           _mm256_shuffle_epi8(c, mc));
}

// Whole blocks of 32 pixels; returns the pixels done.
__attribute__((target("avx2"))) uint32_t split_raster_avx2(const uint8_t* in, uint8_t* p0, uint8_t* p1, uint8_t* p2,
                                                           uint32_t pixels) {
    const __m256i m00 = split_mask(0, 0), m01 = split_mask(0, 1), m02 = split_mask(0, 2);
    const __m256i m10 = split_mask(1, 0), m11 = split_mask(1, 1), m12 = split_mask(1, 2);
    const __m256i m20 = split_mask(2, 0), m21 = split_mask(2, 1), m22 = split_mask(2, 2);
    uint32_t x = 0;
    for (; x + 32 <= pixels; x += 32) {
        const uint8_t* block = in + 3 * std::size_t(x);
        const __m256i a = split_source(block, 0), b = split_source(block, 1), c = split_source(block, 2);
        const __m256i r = split_plane(a, b, c, m00, m01, m02);
        const __m256i g = split_plane(a, b, c, m10, m11, m12);
        const __m256i bl = split_plane(a, b, c, m20, m21, m22);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p0 + x), r);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p1 + x), g);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p2 + x), bl);
    }
    return x;
}

// Byte-permute indices for 64 pixels (192 bytes in three registers) into 64 bytes of one
// plane: the first permute picks from the first two registers, the second, under the mask,
// from the third.
struct PermuteSplit {
    alignas(64) uint8_t pair[3][64];
    alignas(64) uint8_t third[3][64];
    uint64_t from_third[3];
};
constexpr PermuteSplit make_permute_split() {
    PermuteSplit s{};
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 64; ++j) {
            const int at = 3 * (j ^ 3) + c;
            s.pair[c][j] = uint8_t(at < 128 ? at : 0);
            s.third[c][j] = uint8_t(at >= 128 ? at - 128 : 0);
            if (at >= 128) s.from_third[c] |= uint64_t{1} << j;
        }
    return s;
}
constexpr PermuteSplit permute_split = make_permute_split();

// Whole blocks of 64 pixels, one 64-byte store per plane each; returns the pixels done.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t split_raster_permute(const uint8_t* in, uint8_t* p0,
                                                                                     uint8_t* p1, uint8_t* p2,
                                                                                     uint32_t pixels) {
    __m512i pair[3], third[3];
    for (int c = 0; c < 3; ++c) {
        pair[c] = _mm512_load_si512(permute_split.pair[c]);
        third[c] = _mm512_load_si512(permute_split.third[c]);
    }
    uint8_t* const planes[3] = {p0, p1, p2};
    uint32_t x = 0;
    for (; x + 64 <= pixels; x += 64) {
        const uint8_t* block = in + 3 * std::size_t(x);
        const __m512i a = _mm512_loadu_si512(block), b = _mm512_loadu_si512(block + 64),
                      c = _mm512_loadu_si512(block + 128);
        for (int k = 0; k < 3; ++k) {
            const __m512i ab = _mm512_permutex2var_epi8(a, pair[k], b);
            _mm512_storeu_si512(planes[k] + x,
                                _mm512_mask_permutexvar_epi8(ab, __mmask64(permute_split.from_third[k]), third[k], c));
        }
    }
    return x;
}
#else
#define DJPEG_SPLIT_AVX2 0
#endif

// libjpeg's YCbCr to RGB in 16-bit fixed point, x being Cb or Cr - 128:
//   R = Y + ((91881 xr + 2^15) >> 16),  B = Y + ((116130 xb + 2^15) >> 16),
//   G = Y + ((-22554 xb - 46802 xr + 2^15) >> 16),  each clamped to 0..255.
constexpr int ycc_r = 91881, ycc_b = 116130, ycc_gb = -22554, ycc_gr = -46802;

inline uint8_t clamp_sample(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

#if DJPEG_SPLIT_AVX2
// (a x + 2^15) >> 16 for a 16-bit factor a, exactly: the product's high half plus the
// carry of the rounding from its low half.
__attribute__((target("avx2"))) inline __m256i scaled_rounded(__m256i x, __m256i a) {
    return _mm256_add_epi16(_mm256_mulhi_epi16(x, a), _mm256_srli_epi16(_mm256_mullo_epi16(x, a), 15));
}

// (a b + c d + 2^15) >> 16 for the 16-bit pairs (b, d) and factors (a, c), in 32 bits.
__attribute__((target("avx2"))) inline __m256i pair_sum_rounded(__m256i pairs, __m256i factors, __m256i half) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, factors), half), 16);
}

// The low (h 0) or high 8 bytes of each lane, widened to 16 bits.
__attribute__((target("avx2"))) inline __m256i widen(__m256i v, int h) {
    return h ? _mm256_unpackhi_epi8(v, _mm256_setzero_si256()) : _mm256_unpacklo_epi8(v, _mm256_setzero_si256());
}

// Whole blocks of 32 pixels; returns the pixels done. The factors outside the 16-bit
// range are split: 91881 = 65536 + 26345, 116130 = 2 x 65536 - 14942, and G's sum is taken
// in 32 bits by pairs with -46802 = -65536 + 18734.
__attribute__((target("avx2"))) uint32_t ycc_planes_avx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                                         uint8_t* p0, uint8_t* p1, uint8_t* p2, uint32_t pixels) {
    const __m256i centre = _mm256_set1_epi16(128);
    const __m256i kr = _mm256_set1_epi16(ycc_r - 65536), kb = _mm256_set1_epi16(int16_t(ycc_b - 131072));
    const __m256i kg = _mm256_set1_epi32(int32_t(uint32_t(ycc_gr + 65536) << 16 | uint16_t(ycc_gb)));
    const __m256i half = _mm256_set1_epi32(1 << 15);
    const __m256i raster = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                            4, 11, 10, 9, 8, 15, 14, 13, 12);
    uint32_t x = 0;
    for (; x + 32 <= pixels; x += 32) {
        const __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
        const __m256i bb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + x));
        const __m256i rr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + x));
        __m256i out[3][2];
        for (int h = 0; h < 2; ++h) {
            // Unpacking within lanes and packing back restores the pixel order.
            const __m256i y16 = widen(yy, h);
            const __m256i b16 = _mm256_sub_epi16(widen(bb, h), centre), r16 = _mm256_sub_epi16(widen(rr, h), centre);
            out[0][h] = _mm256_add_epi16(_mm256_add_epi16(y16, r16), scaled_rounded(r16, kr));
            out[2][h] = _mm256_add_epi16(_mm256_add_epi16(y16, _mm256_add_epi16(b16, b16)), scaled_rounded(b16, kb));
            const __m256i g = _mm256_packs_epi32(pair_sum_rounded(_mm256_unpacklo_epi16(b16, r16), kg, half),
                                                 pair_sum_rounded(_mm256_unpackhi_epi16(b16, r16), kg, half));
            out[1][h] = _mm256_add_epi16(_mm256_sub_epi16(y16, r16), g);
        }
        uint8_t* const planes[3] = {p0, p1, p2};
        for (int c = 0; c < 3; ++c)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[c] + x),
                                _mm256_shuffle_epi8(_mm256_packus_epi16(out[c][0], out[c][1]), raster));
    }
    return x;
}
#endif

enum class SplitUnit { scalar, avx2, permute };

SplitUnit split_unit() {
#if DJPEG_SPLIT_AVX2
    static const SplitUnit u = convpipe::ip::byte_permute_usable() ? SplitUnit::permute
                               : convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable()
                                   ? SplitUnit::avx2
                                   : SplitUnit::scalar;
    return u;
#else
    return SplitUnit::scalar;
#endif
}

// The raster core's split takes pixels as C, B, A: the third sample goes to plane A. The
// vector kernel does whole blocks, the core's split the rest (from a word boundary), so both
// units give the same bytes.
void split_planes_to_raster(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    const SplitUnit unit = split_unit();
    for (uint32_t i = 0; i < rows; ++i) {
        uint8_t* const in = d->rows[0][i];
        uint8_t* const p0 = caller[0][i];
        uint8_t* const p1 = caller[1][i];
        uint8_t* const p2 = caller[2][i];
        uint32_t x = 0;
#if DJPEG_SPLIT_AVX2
        if (unit == SplitUnit::permute && d->width >= 64) {
            // A store across two cache lines costs two: after one block at the start, the
            // blocks run from the first plane's line boundary (when that is a word boundary),
            // and a last block ends at the last whole word. Blocks that overlap write the
            // same bytes twice.
            const uint32_t head = uint32_t(-reinterpret_cast<uintptr_t>(p0) & 63);
            if (head % 4 == 0 && head + 64 <= d->width) {
                if (head) split_raster_permute(in, p0, p1, p2, 64);
                x = head;
            }
            x += split_raster_permute(in + 3 * std::size_t(x), p0 + x, p1 + x, p2 + x, d->width - x);
            if (x + 4 <= d->width) {
                const uint32_t last = (d->width - 64) & ~3u;
                split_raster_permute(in + 3 * std::size_t(last), p0 + last, p1 + last, p2 + last, 64);
                x = last + 64;
            }
        } else if (unit == SplitUnit::avx2) {
            x = split_raster_avx2(in, p0, p1, p2, d->width);
        }
#else
        (void)unit;
#endif
        if (x < d->width)
            ipDeinterleave3Row(d->state, in + 3 * std::size_t(x), p2 + x, p1 + x, p0 + x, intptr_t(d->width - x));
    }
}

// While layout 3 reads a batch, the library's colour conversion is replaced by one that
// writes the caller's planes from the upsampled components: the library hands it the rows
// of the first plane's array, by which it finds the same row of the other two.
struct DirectPlanes {
    uint8_t** const* caller;
    IPWState* state;
};

void convert_to_planes(j_decompress_ptr d, JSAMPIMAGE in, JDIMENSION in_row, JSAMPARRAY out, int rows) {
    const auto* p = static_cast<const DirectPlanes*>(d->client_data);
    for (int r = 0; r < rows; ++r) {
        const std::ptrdiff_t i = out + r - p->caller[0];
        uint8_t* const planes[3] = {p->caller[0][i], p->caller[1][i], p->caller[2][i]};
        // direct_planes holds that the vector kernel runs here.
        convpipe::jpeg::ycc_to_raster_planes(p->state, in[0][in_row + JDIMENSION(r)], in[1][in_row + JDIMENSION(r)],
                                             in[2][in_row + JDIMENSION(r)], planes, d->output_width,
                                             convpipe::ip::VectorUnit::avx2);
    }
}

// Only the library's YCbCr to RGB conversion of three full-size components is taken over,
// and only where the vector kernel runs (the library's own conversion is vectorised).
bool direct_planes(const RasterJpegDecoder& d) {
    const jpeg_decompress_struct& j = d.jpeg;
    return d.layoutCode == 3 && j.cconvert && j.jpeg_color_space == JCS_YCbCr && j.out_color_space == JCS_RGB &&
           j.num_components == 3 && j.out_color_components == 3 && j.output_components == 3 && !j.quantize_colors &&
           !j.raw_data_out && j.data_precision == 8 && split_unit() != SplitUnit::scalar;
}

void grey_to_raster(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) to_raster_order(*d, d->rows[0][i], caller[0][i]);
}

void grey_to_nibbles(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) ipPackBytesToNibbles(d->state, d->rows[0][i], caller[0][i], intptr_t(d->width));
}

void grey_to_nibbles_swapped(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i)
        ipPackBytesToNibblesSwapped(d->state, d->rows[0][i], caller[0][i], intptr_t(d->width));
}

void free_arrays(IPWState* st, bool buffers, uint8_t** arrays[3], uint32_t rows) {
    convpipe::jpeg::free_row_arrays(st, buffers, arrays, rows);
}

IPErrorCode alloc_arrays(IPWState* st, const RasterJpegDecoder& d, bool buffers, uint8_t** arrays[3]) {
    return convpipe::jpeg::alloc_row_arrays(st, channels_of(d.layoutCode), d.rowsPerBatch, d.width, buffers, arrays);
}

// Reads up to the room asked for from the file.
std::size_t read_file(IPWState*, void* user, uint8_t* buffer, std::size_t room) {
    return std::fread(buffer, 1, room, static_cast<FILE*>(user));
}

// A wrapper call of the thin layer failed: the decompressor is already destroyed, and its
// record stays for the caller to read and free.
IPErrorCode wrapper_kept(IPWState* st, long line, int code) { return report(st, line, code); }

// The MCU rows of the current input scan, as the library's per-scan set-up counts them
// (ITU-T T.81 A.2): a scan of one component is not interleaved and takes that component's
// block rows; any other the image's MCU rows. Both counts are set once the first scan's
// header is read.
uint32_t scan_mcu_rows(const jpeg_decompress_struct& j) {
    if (j.comps_in_scan == 1 && j.cur_comp_info[0]) return j.cur_comp_info[0]->height_in_blocks;
    return j.total_iMCU_rows;
}

// The decompressor ends with a failure: it is already destroyed, and its record goes.
IPErrorCode wrapper_failed(IPWState* st, RasterJpegDecoder* d, long line, int code) {
    jdxFreeErrorRecord(st, &d->jpeg);
    return report(st, line, code);
}

}  // namespace

namespace convpipe::jpeg {

void ycc_to_raster_planes(IPWState* st, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                          uint8_t* const planes[3], uint32_t width, ip::VectorUnit unit) {
    uint32_t x = 0;
#if DJPEG_SPLIT_AVX2
    if (unit == ip::VectorUnit::avx2) x = ycc_planes_avx2(y, cb, cr, planes[0], planes[1], planes[2], width);
#else
    (void)unit;
#endif
    // The rest in pieces through an interleaved row, split as the plain layout splits it.
    uint8_t rgb[3 * 32];
    while (x < width) {
        const uint32_t n = std::min(width - x, 32u);
        for (uint32_t i = 0; i < n; ++i) {
            const int yv = y[x + i], xb = cb[x + i] - 128, xr = cr[x + i] - 128;
            rgb[3 * i] = clamp_sample(yv + ((ycc_r * xr + (1 << 15)) >> 16));
            rgb[3 * i + 1] = clamp_sample(yv + ((ycc_gb * xb + ycc_gr * xr + (1 << 15)) >> 16));
            rgb[3 * i + 2] = clamp_sample(yv + ((ycc_b * xb + (1 << 15)) >> 16));
        }
        ipDeinterleave3Row(st, rgb, planes[2] + x, planes[1] + x, planes[0] + x, intptr_t(n));
        x += n;
    }
}

}  // namespace convpipe::jpeg

extern "C" {

IPErrorCode djpegOpen(IPWState* st, RasterJpegDecoder* d, JpegReadCallback read, void* user, int32_t layout,
                      double scale, int32_t outColour, uint32_t* width, uint32_t* height, int32_t* components) {
    if (!d || !width || !height || !components) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    d->state = st;
    if (int e = jdxCreate(st, &d->jpeg, read, user)) return wrapper_failed(st, d, __LINE__, e);
    uint32_t w = 0, h = 0;
    int32_t comps = 0;
    int e = jdxGetComponents(st, &d->jpeg, &comps);
    if (!e) e = jdxSetScale(st, &d->jpeg, scale, &w, &h);
    if (e) return wrapper_failed(st, d, __LINE__, e);
    if (w < 1 || w > max_side || h < 1 || h > max_side || comps < 1 || comps > 3) {
        jdxDestroy(st, &d->jpeg);
        return DJPEG_FAIL(st, IPS_BAD_PARAMETER);
    }
    // Between the header and the start: a caller that knows the data is RGB stops
    // libjpeg's guess of YCbCr for a stream without an Adobe marker.
    if (d->dataIsRgb && comps == 3) d->jpeg.jpeg_color_space = JCS_RGB;
    d->layoutCode = layout;
    d->layout = nullptr;
    d->swapper = nullptr;
    if (layout >= 4 && layout <= 7 && outColour != JDX_OUT_GREY) {
        jdxDestroy(st, &d->jpeg);
        return DJPEG_FAIL(st, TFX_JPEG_LAYOUT_COLOUR);
    }
    if (layout >= 1 && layout <= 7) {
        if ((e = jdxSetOutColorSpace(st, &d->jpeg, outColour))) return wrapper_failed(st, d, __LINE__, e);
        switch (layout) {
        case 2: d->layout = split_planes; break;
        case 3: d->layout = split_planes_to_raster; break;
        case 5: d->layout = grey_to_raster; break;
        case 6: d->layout = grey_to_nibbles; break;
        case 7: d->layout = grey_to_nibbles_swapped; break;
        default: break;
        }
        if (layout == 3 || layout == 5) ipGetRowConverter(st, 0, 0, 0, &d->swapper, nullptr);
    }
    if ((e = jdxSetSmoothing(st, &d->jpeg, 0))) return wrapper_failed(st, d, __LINE__, e);
    int32_t multi = 0;
    if ((e = jdxIsMultiScan(st, &d->jpeg, d->buffered, &multi))) return wrapper_failed(st, d, __LINE__, e);
    if ((e = jdxBeginDecompress(st, &d->jpeg))) return wrapper_failed(st, d, __LINE__, e);
    d->rowsPerBatch = 8u * uint32_t(d->jpeg.max_v_samp_factor);
    d->width = w;
    uint8_t** own[3] = {};
    if (alloc_arrays(st, *d, true, own) != IPS_OK) {
        jdxDestroy(st, &d->jpeg);
        return DJPEG_FAIL(st, IPS_NO_MEMORY);
    }
    std::copy(own, own + 3, d->rows);
    d->ownsBuffers = 1;
    *width = w;
    *height = h;
    *components = comps;
    return IPS_OK;
}

IPErrorCode djpegReadRows(IPWState* st, RasterJpegDecoder* d, uint8_t** const* caller, uint32_t* rows) {
    if (!d || !caller || !rows || !caller[0]) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    uint32_t n = 0;
    int e = jdxGetRowsPerRead(st, &d->jpeg, &n);
    if (!e && !d->layout) e = jdxReadRows(st, &d->jpeg, caller[0], n);
    if (!e && direct_planes(*d)) {
        // The whole batch in one read; the library's method is back in place afterwards
        // (after a failure the decompressor is gone with it).
        jpeg_color_deconverter* const conv = d->jpeg.cconvert;
        const auto library = conv->color_convert;
        void* const client = d->jpeg.client_data;
        DirectPlanes planes{caller, st};
        d->jpeg.client_data = &planes;
        conv->color_convert = convert_to_planes;
        e = jdxReadRows(st, &d->jpeg, caller[0], n);
        if (!e) {
            conv->color_convert = library;
            d->jpeg.client_data = client;
            *rows = n;
            return IPS_OK;
        }
    }
    // A layout takes each row group as the library hands it out, while the group is still
    // in the first-level cache, through the first of the own rows.
    const uint32_t group = std::max(1u, uint32_t(d->jpeg.max_v_samp_factor));
    const int channels = channels_of(d->layoutCode);
    for (uint32_t done = 0; !e && d->layout && done < n;) {
        const uint32_t k = std::min(group, n - done);
        e = jdxReadRows(st, &d->jpeg, d->rows[0], k);
        if (e) break;
        uint8_t** const part[3] = {caller[0] + done, channels == 3 ? caller[1] + done : nullptr,
                                   channels == 3 ? caller[2] + done : nullptr};
        d->layout(d, part, k);
        done += k;
    }
    if (e) {
        free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
        return wrapper_failed(st, d, __LINE__, e);
    }
    *rows = n;
    return IPS_OK;
}

IPErrorCode djpegClose(IPWState* st, RasterJpegDecoder* d) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
    if (int e = jdxFinish(st, &d->jpeg)) return wrapper_failed(st, d, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegAllocRows(IPWState* st, RasterJpegDecoder* d, int32_t buffers, uint8_t** arrays[3]) {
    if (!d || !arrays) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (arrays[0]) return DJPEG_FAIL(st, IPW_EXPECTED_NULL);
    // Only djpegOpen sizes a batch and its rows; a decoder that is only created has neither.
    if (d->rowsPerBatch == 0) return DJPEG_FAIL(st, IPS_BAD_PARAMETER);
    if (alloc_arrays(st, *d, buffers != 0, arrays) != IPS_OK) return DJPEG_FAIL(st, IPS_NO_MEMORY);
    return IPS_OK;
}

IPErrorCode djpegFreeRows(IPWState* st, RasterJpegDecoder* d, int32_t buffers, uint8_t** arrays[3]) {
    if (!d || !arrays) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    free_arrays(st, buffers != 0, arrays, d->rowsPerBatch);
    return IPS_OK;
}

IPErrorCode djpegRowsPerBatch(IPWState* st, RasterJpegDecoder* d, uint32_t* rows) {
    if (!d || !rows) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    *rows = d->rowsPerBatch;
    return IPS_OK;
}

IPErrorCode djpegSetBuffered(IPWState* st, RasterJpegDecoder* d, int32_t buffered) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    d->buffered = buffered;
    return IPS_OK;
}

IPErrorCode djpegSetSmoothing(IPWState* st, RasterJpegDecoder* d, int32_t on) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxSetSmoothing(st, &d->jpeg, on)) {
        free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
        return wrapper_failed(st, d, __LINE__, e);
    }
    return IPS_OK;
}

IPErrorCode djpegCreateFromStream(IPWState* st, RasterJpegDecoder* d, JpegReadCallback read, void* user) {
    if (!d || !read) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    d->state = st;
    if (int e = jdxCreate(st, &d->jpeg, read, user)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegCreateFromFile(IPWState* st, RasterJpegDecoder* d, FILE* file) {
    if (!d || !file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return djpegCreateFromStream(st, d, read_file, file);
}

IPErrorCode djpegGetWidth(IPWState* st, RasterJpegDecoder* d, uint32_t* width) {
    if (width) *width = 0;
    if (!d || !width) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxGetWidth(st, &d->jpeg, width)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegGetHeight(IPWState* st, RasterJpegDecoder* d, uint32_t* height) {
    if (height) *height = 0;
    if (!d || !height) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxGetHeight(st, &d->jpeg, height)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegGetComponents(IPWState* st, RasterJpegDecoder* d, int32_t* components) {
    if (components) *components = 0;
    if (!d || !components) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxGetComponents(st, &d->jpeg, components)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegGetDensity(IPWState* st, RasterJpegDecoder* d, uint16_t* x, uint16_t* y, uint8_t* unit) {
    if (x) *x = 0;
    if (y) *y = 0;
    if (unit) *unit = 0;
    if (!d || !x || !y || !unit) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxGetDensity(st, &d->jpeg, x, y, unit)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegIsMultiScan(IPWState* st, RasterJpegDecoder* d, int32_t* multiScan) {
    if (multiScan) *multiScan = 0;
    if (!d || !multiScan) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    // The wrapper only ever raises the flag, so it starts at 0 here.
    if (int e = jdxIsMultiScan(st, &d->jpeg, 0, multiScan)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegBeginOutputPass(IPWState* st, RasterJpegDecoder* d, int32_t scan) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxBeginOutputPass(st, &d->jpeg, scan)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegFinishOutputPass(IPWState* st, RasterJpegDecoder* d) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxFinishOutputPass(st, &d->jpeg)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegIsOutputDone(IPWState* st, RasterJpegDecoder* d, int32_t* done) {
    if (done) *done = 0;
    if (!d || !done) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxIsOutputDone(st, &d->jpeg, done)) {
        *done = 0;
        return wrapper_kept(st, __LINE__, e);
    }
    return IPS_OK;
}

IPErrorCode djpegGetOutputPosition(IPWState* st, RasterJpegDecoder* d, int32_t* scan, uint32_t* row) {
    if (scan) *scan = 0;
    if (row) *row = 0;
    if (!d || !scan || !row) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxGetOutputPosition(st, &d->jpeg, scan, row)) return wrapper_kept(st, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegGetMcuRows(IPWState* st, RasterJpegDecoder* d, uint32_t* rows) {
    if (rows) *rows = 0;
    if (!d || !rows) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    // From the header on: before it the library has counted nothing.
    const int s = d->jpeg.global_state;
    if (!d->jpeg.err || s < 202 || s > 210) return DJPEG_FAIL(st, convpipe::jpeg::jdx_bad_cinfo);
    *rows = scan_mcu_rows(d->jpeg);
    return IPS_OK;
}

IPErrorCode djpegDestroy(IPWState* st, RasterJpegDecoder* d) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
    jdxDestroy(st, &d->jpeg);
    return IPS_OK;
}

IPErrorCode djpegFreeErrorRecord(IPWState* st, RasterJpegDecoder* d) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
    // A decompressor still alive would keep pointing at the freed record: the wrapper's
    // destroy ends it first, and frees the record alone once it is gone.
    jdxDestroy(st, &d->jpeg);
    return IPS_OK;
}

IPErrorCode djpegGetMessageBuffer(IPWState* st, RasterJpegDecoder* d, const char** text) {
    if (text) *text = nullptr;
    if (!d || !text) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxGetMessageBuffer(&d->jpeg, text)) {
        *text = nullptr;
        return DJPEG_FAIL(st, e);
    }
    return IPS_OK;
}

}  // extern "C"

namespace {

struct WholeImage {
    int32_t layout, out_colour, depth, channels, colour_model;
    bool progressive;
};

// Reads every row of the image (one output pass) into the raster's rows.
IPErrorCode read_all(IPWState* st, RasterJpegDecoder& d, uint8_t** arrays[3], uint8_t* const origin[3], int channels,
                     int32_t stride, uint32_t h) {
    for (uint32_t y = 0; y < h;) {
        const uint32_t n = std::min(d.rowsPerBatch, h - y);
        for (int c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < n; ++i) arrays[c][i] = origin[c] + std::ptrdiff_t(y + i) * stride;
        uint32_t got = 0;
        if (IPErrorCode e = djpegReadRows(st, &d, arrays, &got)) return e;
        if (got == 0) break;
        y += got;
    }
    return IPS_OK;
}

IPErrorCode decode_whole(IPWState* st, JpegReadCallback read, void* user, double scale, int smoothing,
                         const WholeImage& how, Pixr** raster) {
    if (!read || !raster) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    RasterJpegDecoder d{};
    uint32_t w = 0, h = 0;
    int32_t comps = 0;
    d.buffered = how.progressive;
    if (IPErrorCode e = djpegOpen(st, &d, read, user, how.layout, scale, how.out_colour, &w, &h, &comps))
        return DJPEG_FAIL(st, e);
    auto abandon = [&](IPErrorCode code, long line) {
        free_arrays(st, true, d.rows, d.rowsPerBatch);
        jdxDestroy(st, &d.jpeg);
        return report(st, line, code);
    };
    if (how.channels == 3 && comps != 3) return abandon(IPS_BAD_PARAMETER, __LINE__);
    if (smoothing >= 0)
        if (IPErrorCode e = djpegSetSmoothing(st, &d, smoothing)) return DJPEG_FAIL(st, e);
    Pixr* made = nullptr;
    Pixr* target = *raster;
    if (target) {
        const int32_t mask = how.channels == 3 ? PIXR_CHANNELS_3 : PIXR_CHANNELS_1;
        const int32_t depth_mask = how.depth == 8 ? PIXR_DEPTH_8 : PIXR_DEPTH_4;
        if (IPErrorCode e = pixrValidate(st, target, PIXR_BYTE_ORDER_0, depth_mask, mask, PIXR_FRAME_32))
            return abandon(e, __LINE__);
        const Pixr* ref = target->channelCount > 1 ? target->u.channels[0] : target;
        // A raster smaller than the image would be written past its rows.
        if (uint32_t(ref->u.body.width) < w || uint32_t(ref->u.body.height) < h) return abandon(IPS_BAD_PARAMETER, __LINE__);
    } else {
        auto create = how.progressive ? pixrCreate : pixrCreateClearFrame;
        if (IPErrorCode e = create(st, int32_t(w), int32_t(h), how.depth, 300 << 16, 300 << 16, 32, how.channels,
                                   how.colour_model, nullptr, &made))
            return abandon(e, __LINE__);
        target = made;
        if (how.channels == 1) *raster = made;  // a grey raster is the caller's from here on
    }
    uint8_t* origin[3] = {};
    int32_t stride = 0;
    for (int c = 0; c < how.channels; ++c) {
        const PixrBody& b = (target->channelCount > 1 ? target->u.channels[c] : target)->u.body;
        stride = b.stride;
        origin[c] = b.framedOrigin + std::ptrdiff_t(b.stride) * b.frame + b.frame * b.depth / 8;
    }
    uint8_t** arrays[3] = {};
    IPErrorCode e = djpegAllocRows(st, &d, 0, arrays);
    if (!e && how.progressive) {
        // Pass after pass until the output has caught up with the whole input.
        int32_t done = 0;
        for (int32_t pass = 1; !e && !done; ++pass) {
            e = djpegBeginOutputPass(st, &d, pass);
            if (!e) e = read_all(st, d, arrays, origin, how.channels, stride, h);
            if (!e) e = djpegFinishOutputPass(st, &d);
            if (!e) e = djpegIsOutputDone(st, &d, &done);
            if (e && d.jpeg.err) {
                free_arrays(st, true, d.rows, d.rowsPerBatch);
                jdxFreeErrorRecord(st, &d.jpeg);
            }
        }
    } else if (!e) {
        e = read_all(st, d, arrays, origin, how.channels, stride, h);
    }
    if (e) {
        free_arrays(st, false, arrays, d.rowsPerBatch);
        if (made && how.channels == 3) pixrDestroy(st, &made);
        return DJPEG_FAIL(st, e);
    }
    free_arrays(st, false, arrays, d.rowsPerBatch);
    if (!e) e = djpegClose(st, &d);
    if (e) {
        if (made && how.channels == 3) pixrDestroy(st, &made);
        return DJPEG_FAIL(st, e);
    }
    if (made) *raster = made;
    return IPS_OK;
}

constexpr WholeImage grey8{5, JDX_OUT_GREY, 8, 1, 2, false};
constexpr WholeImage grey4{7, JDX_OUT_GREY, 4, 1, 2, false};
constexpr WholeImage rgb{3, JDX_OUT_RGB, 8, 3, 1, false};
constexpr WholeImage ycbcr{3, JDX_OUT_YCBCR, 8, 3, 7, false};
constexpr WholeImage progressive{3, JDX_OUT_UNCHANGED, 8, 3, 1, true};

}  // namespace

extern "C" {

IPErrorCode djpegStreamToGrey8(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, grey8, raster);
}
IPErrorCode djpegStreamToGrey4(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, grey4, raster);
}
IPErrorCode djpegStreamToRGB(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, rgb, raster);
}
IPErrorCode djpegStreamToYCbCr(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, ycbcr, raster);
}
IPErrorCode djpegFileToGrey8(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, grey8, raster);
}
IPErrorCode djpegFileToGrey4(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, grey4, raster);
}
IPErrorCode djpegFileToRGB(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, rgb, raster);
}
IPErrorCode djpegFileToYCbCr(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, ycbcr, raster);
}
IPErrorCode djpegStreamProgressive(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, progressive, raster);
}
IPErrorCode djpegStreamToGrey8Smoothed(IPWState* st, JpegReadCallback read, void* user, int32_t smoothing,
                                       Pixr** raster) {
    return decode_whole(st, read, user, 1, smoothing != 0, grey8, raster);
}
IPErrorCode djpegStreamToRGBSmoothed(IPWState* st, JpegReadCallback read, void* user, int32_t smoothing,
                                     Pixr** raster) {
    return decode_whole(st, read, user, 1, smoothing != 0, rgb, raster);
}

}  // extern "C"
