// The unmap operation: turns a mapped image (indices of 1, 2, 4 or 8 bits into the
// header's colormap) back into 8-bit colour samples, on the single-input single-output
// shape. Exports the init point QEngUnmap.
//
// Everything is settled at init: a lookup table of all 256 byte indices and the map's
// channels, plus one column for the transparent index when the image carries one and no
// mask. Indices narrower than a byte are first spread one a byte. Planar output looks each
// column's plane up 64 pixels at a time on the byte-permute unit where this process uses
// it, else four columns a table read (on AVX2 two pixels a read, from a table of index
// pairs); bare pixel output stores each index's row whole.
// Images that are not mapped pass through unchanged.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define UNMAP_X86 1
#endif

#include "codecs/interleave.h"
#include "core/byteorder.h"
#include "core/colour/colormap.h"
#include "core/colour/photometry.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vecrows.h"
#include "ipshared/i_vector.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {
namespace {

struct UnmapOp {
    opkit::OpHead head;
    opkit::Layout in, out;
    bool pass;          // not mapped: lines go through as they are
    bool pixel_out;     // one plane of all samples
    bool permute;       // planar 8-bit lookups on the byte-permute unit
    bool pair_reads;    // planar lookups of the packed columns two pixels a read on AVX2
    unsigned index_bits;
    unsigned columns;   // the map's channels, and the transparency column when there is one
    unsigned mask, extra;
    std::vector<std::uint8_t> table;  // pixel output: a row of columns bytes an index
    // Planar: 256 bytes a column, padded to whole groups of three with copies of the last
    // column, so that the permute kernel takes any count of columns three at a time.
    opkit::Owned<std::uint8_t[][256]> levels;
    std::vector<std::uint32_t> packed;  // planar scalar: four columns' bytes an entry, per group of four
    // Planar AVX2: per group of four, the entry of index pair (i, j) at i | j << 8: column
    // c's bytes of i and j at bytes 2c and 2c + 1.
    std::vector<std::uint64_t> pairs;
    std::size_t pair_entries;
    std::vector<std::uint64_t> entries;  // pixel output of up to eight columns: a row an entry
    std::vector<std::uint8_t> indices;   // a line's indices narrower than 8 bits, one a byte
    std::uint8_t widen[256];             // mask samples of the input depth to 8 bits
    unsigned lines;
};

UnmapOp& op_of(QEBase* b) { return opkit::op_of<UnmapOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).lines = 0;
    return 1;
}

// The first n indices of a plane packed most significant bits first, one a byte.
template <unsigned Bits>
void unpack(const unsigned char* plane, std::size_t n, std::uint8_t* out) {
    constexpr unsigned per = 8 / Bits, top = (1u << Bits) - 1;
    std::size_t x = 0;
    for (; x + per <= n; x += per) {
        const unsigned v = plane[x / per];
        for (unsigned k = 0; k < per; ++k) out[x + k] = static_cast<std::uint8_t>((v >> (8 - Bits * (k + 1))) & top);
    }
    for (const unsigned v = x < n ? plane[x / per] : 0; x < n; ++x)
        out[x] = static_cast<std::uint8_t>((v >> (8 - Bits * (x % per + 1))) & top);
}

// The line's indices one a byte: the plane itself at 8 bits.
const std::uint8_t* index_bytes(UnmapOp& op, const unsigned char* plane, std::size_t n) {
    std::uint8_t* o = op.indices.data();
    switch (op.index_bits) {
    case 1: unpack<1>(plane, n, o); return o;
    case 2: unpack<2>(plane, n, o); return o;
    case 4: unpack<4>(plane, n, o); return o;
    default: return plane;
    }
}

#ifdef UNMAP_X86
// The group's planes of 32 pixels from the entries of their 16 index pairs: eight pixels a
// register, by plain loads (faster here than gathers, which some processors run slowly),
// then turned into 32 bytes of each plane; returns the pixels done, the rest left for the
// byte loop.
__attribute__((target("avx2"))) std::size_t expand_pairs_avx2(const std::uint64_t* pairs, unsigned planes,
                                                              const std::uint8_t* index, unsigned char* const* out,
                                                              std::size_t n) {
    // Within each 128-bit lane, the bytes of two pair entries by column; then the lanes'
    // column words side by side, so that 64-bit element c holds column c of eight pixels.
    const __m256i by_column = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,
                                               10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i lanes = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const auto eight = [&](const std::uint8_t* at) __attribute__((target("avx2"))) {
        // Each pair's index by a load of its own, which costs less than taking it out of a
        // wider word.
        const auto pair = [&](int k) { return static_cast<long long>(pairs[load_le16(at + 2 * k)]); };
        const __m256i e = _mm256_setr_epi64x(pair(0), pair(1), pair(2), pair(3));
        return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(e, by_column), lanes);
    };
    std::size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i v0 = eight(index + x), v1 = eight(index + x + 8), v2 = eight(index + x + 16),
                      v3 = eight(index + x + 24);
        // Columns 0 and 2 of pixels 0-15 and 16-31, then 1 and 3.
        const __m256i even01 = _mm256_unpacklo_epi64(v0, v1), even23 = _mm256_unpacklo_epi64(v2, v3);
        const __m256i odd01 = _mm256_unpackhi_epi64(v0, v1), odd23 = _mm256_unpackhi_epi64(v2, v3);
        const __m256i col[4] = {_mm256_permute2x128_si256(even01, even23, 0x20),
                                _mm256_permute2x128_si256(odd01, odd23, 0x20),
                                _mm256_permute2x128_si256(even01, even23, 0x31),
                                _mm256_permute2x128_si256(odd01, odd23, 0x31)};
        for (unsigned c = 0; c < planes; ++c) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[c] + x), col[c]);
    }
    return x;
}
#endif

// Planar output: each column's plane, then the other input planes as they are.
void planar(UnmapOp& op, const unsigned char* in, unsigned char* out) {
    const std::size_t n = op.in.pixels;
    const std::uint8_t* index = index_bytes(op, in, n);
    unsigned char* planes[QENG_HDR_MAX_PARTS + 2];
    for (unsigned c = 0; c < op.columns; ++c) {
        planes[c] = out + op.out.offsets[c];
        std::memset(planes[c] + n, 0, op.out.line_bytes[c] - n);  // the plane's pad
    }
    if (op.permute) {
        // Whole blocks three columns at a time (a short last group writes its last plane
        // more than once), the rest a byte at a time.
        for (unsigned c = op.columns; c % 3 != 0; ++c) planes[c] = planes[op.columns - 1];
        std::size_t done = 0;
        for (unsigned c = 0; c < op.columns; c += 3)
            done = 4 * std::size_t(convpipe::ip::palette8_words(index, op.levels.get() + c, planes[c], planes[c + 1],
                                                                planes[c + 2], std::intptr_t(n / 4), true));
        for (unsigned c = 0; c < op.columns; ++c)
            for (std::size_t x = done; x < n; ++x) planes[c][x] = op.levels[c][index[x]];
    } else {
        for (unsigned c = 0; c < op.columns; c += 4) {
            const std::uint32_t* packed = &op.packed[std::size_t(c / 4) * 256];
            const unsigned group = std::min(4u, op.columns - c);
            std::size_t done = 0;
#ifdef UNMAP_X86
            if (op.pair_reads)
                done = expand_pairs_avx2(&op.pairs[std::size_t(c / 4) * op.pair_entries], group, index, planes + c, n);
#endif
            expand_indices8(packed, group, index, planes + c, done, n);
        }
    }
    // A transparency column stands in for no mask.
    for (unsigned s = 1; s < op.in.separations; ++s) {
        const std::size_t o = op.columns + s - 1;
        const std::size_t keep = std::min(op.in.line_bytes[s], op.out.line_bytes[o]);
        std::memcpy(out + op.out.offsets[o], in + op.in.offsets[s], keep);
        std::memset(out + op.out.offsets[o] + keep, 0, op.out.line_bytes[o] - keep);
    }
}

// Pixel output of bare indices: each row stored whole at its pixel over the next one's
// start, eight bytes at a time while the line holds them.
void pixels(UnmapOp& op, const unsigned char* in, unsigned char* out) {
    const std::size_t n = op.in.pixels, w = op.columns;
    const std::uint8_t* index = index_bytes(op, in, n);
    const std::uint64_t* e = op.entries.data();
    std::size_t x = 0;
    unsigned char* o = out;
    if (op.out.total_bytes >= 8)
        for (const std::size_t stop = std::min(n, (op.out.total_bytes - 8) / w + 1); x < stop; ++x, o += w)
            store_le64(o, e[index[x]]);
    for (; x < n; ++x, o += w) std::memcpy(o, &op.table[std::size_t{index[x]} * w], w);
    std::memset(o, 0, op.out.total_bytes - std::size_t(o - out));  // the line's pad
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    UnmapOp& op = op_of(b);
    ++op.lines;
    if (op.pass) {
        if (in != out) std::memmove(out, in, op.in.total_bytes);
        return 1;
    }
    if (!op.pixel_out) {
        planar(op, in, out);
        return 1;
    }
    const unsigned per = 1 + (op.in.pixel_interleave() ? op.mask + op.extra : 0);
    if (per == 1 && !op.entries.empty()) {
        pixels(op, in, out);
        return 1;
    }
    // The input's samples, index then mask then extra, as one packed stream.
    const unsigned d = op.index_bits;
    unsigned char* o = out;
    for (std::size_t x = 0; x < op.in.pixels; ++x) {
        const std::size_t k = x * per;
        std::memcpy(o, &op.table[std::size_t{get_sample(in, k, d)} * op.columns], op.columns);
        o += op.columns;
        for (unsigned m = 0; m < per - 1; ++m) {
            const std::uint32_t v = get_sample(in, k + 1 + m, d);
            *o++ = m < op.mask ? op.widen[v] : static_cast<std::uint8_t>(v);
        }
    }
    std::memset(o, 0, op.out.total_bytes - std::size_t(o - out));  // the line's pad
    return 1;
}

const char* const unmap_args[] = {"input:h", "pixel:", nullptr};
const char* const unmap_formats[] = {
    "image(1,2,3,4,8) mask(1,2,3,4,8,16) omega(1,2,3,4,8,16) interleave(scanline,pixel) pad(*)", nullptr};
const char* const unmap_categories[] = {"mapping", nullptr};

int init(UnmapOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    using opkit::refuse;
    int has_input = 0, pixel = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, unmap_args, {{&has_input, &input}, {&pixel}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    const opkit::InputRules refusals =
        opkit::InputRules()
            .dimensions_text("Expected two-dimensional image")
            .compression_text("Needs uncompressed image")
            .own_text("Image must have a bit depth of 1,2,4 or 8 bits.",
                      [](const QEngHeaderStruct& h) {
                          const unsigned bits = h.bitsPerSample[0];
                          return bits == 1 || bits == 2 || bits == 4 || bits == 8;
                      })
            .interleave_text("Image is not in scanline or pixel interleave format")
            .parts_text("Image has %llu parts; at most %d are taken.")
            .line_bytes_text("Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, unmap_formats, *in, refusals, op.in); r != 1) return r;
    const unsigned bits = in->bitsPerSample[0];

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    b->workCallback.siso = work;
    if (in->photometry != QENG_COLOR_BUILD_MAP) {
        op.pass = true;
        op.out = op.in;
        return QEBase_SISO(b, in, out, 1);
    }
    if (in->imageParts != 1) return refuse(st, msg::input_format, "Image should have only one separation");
    op.index_bits = bits;
    op.mask = in->maskParts;
    op.extra = in->extraParts;
    const bool bare = in->maskParts + in->extraParts == 0;
    op.pixel_out = in->interleave == QENG_INTERLEAVE_PIXEL || (bare && pixel);

    QEngColormap* loaded = nullptr;
    const int got = colour::load_colormap(in, &loaded);
    ColormapPtr cm(loaded);
    if (got < 0) throw std::bad_alloc();
    if (got != 1) return refuse(st, msg::input_format, "Error retrieving colormap.");
    int entries = 0, channels = 0;
    const char* model = nullptr;
    const std::int32_t* values = nullptr;
    if (QEngGetColormapData(cm.get(), &entries, &channels, nullptr, &model, &values, nullptr) != 1 ||
        channels < 1 || entries < 1 || values == nullptr || std::uint64_t(channels) + 1 + op.mask + op.extra > QENG_HDR_MAX_PARTS)
        return refuse(st, msg::input_format, "Error handling colormap.");
    const QEngColor photometry = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    long transparent = -1;
    const bool t = in->maskParts == 0 && transparent_index(in, transparent);
    op.columns = static_cast<unsigned>(channels) + (t ? 1 : 0);

    // Every table has 256 rows; indices of fewer bits never reach past their own.
    const auto level = [&](std::size_t i, unsigned c) -> std::uint8_t {
        if (i >= (std::size_t{1} << bits) || i >= static_cast<std::size_t>(entries)) return 0;
        if (c < static_cast<unsigned>(channels))
            return static_cast<std::uint8_t>(values[i * static_cast<std::size_t>(channels) + c] & 0xff);
        return static_cast<long>(i) == transparent ? 0 : 255;
    };
    if (op.pixel_out) {
        op.table.assign(256 * std::size_t{op.columns}, 0);
        for (std::size_t i = 0; i < 256; ++i)
            for (unsigned c = 0; c < op.columns; ++c) op.table[i * op.columns + c] = level(i, c);
        if (op.columns <= 8) {
            op.entries.assign(256, 0);
            for (std::size_t i = 0; i < 256; ++i)
                for (unsigned c = 0; c < op.columns; ++c) op.entries[i] |= std::uint64_t{level(i, c)} << (8 * c);
        }
    } else {
        op.permute = convpipe::ip::byte_permute_usable();
        op.pair_reads = !op.permute && convpipe::ip::kernel_unit() == convpipe::ip::KernelUnit::avx2;
        if (op.permute) {
            const unsigned padded = (op.columns + 2) / 3 * 3;
            op.levels.reset(new std::uint8_t[padded][256]);
            for (unsigned c = 0; c < padded; ++c)
                for (std::size_t i = 0; i < 256; ++i) op.levels[c][i] = level(i, std::min(c, op.columns - 1));
        } else {
            op.packed.assign(std::size_t((op.columns + 3) / 4) * 256, 0);
            for (unsigned c = 0; c < op.columns; ++c)
                for (std::size_t i = 0; i < 256; ++i)
                    op.packed[std::size_t(c / 4) * 256 + i] |= std::uint32_t{level(i, c)} << (8 * (c % 4));
            if (op.pair_reads) {
                // Pairs of indices of the input's depth only.
                const std::size_t top = (std::size_t{1} << bits) - 1;
                op.pair_entries = (top << 8 | top) + 1;
                op.pairs.assign(op.packed.size() / 256 * op.pair_entries, 0);
                std::uint64_t spread[256];
                for (std::size_t g = 0; g < op.packed.size() / 256; ++g) {
                    for (std::size_t i = 0; i <= top; ++i) {
                        spread[i] = 0;
                        for (unsigned c = 0; c < 4; ++c)
                            spread[i] |= std::uint64_t{(op.packed[g * 256 + i] >> (8 * c)) & 0xff} << (16 * c);
                    }
                    std::uint64_t* at = &op.pairs[g * op.pair_entries];
                    for (std::size_t j = 0; j <= top; ++j)
                        for (std::size_t i = 0; i <= top; ++i) at[j << 8 | i] = spread[i] | spread[j] << 8;
                }
            }
        }
    }
    if (bits < 8) op.indices.assign(op.in.pixels, 0);
    // Mask samples narrower than 8 bits span 0 to 255.
    const unsigned top = (1u << bits) - 1;
    for (unsigned v = 0; v < 256; ++v) op.widen[v] = static_cast<std::uint8_t>(v <= top ? v * 255 / top : 255);

    unsigned depths[QENG_HDR_MAX_PARTS] = {};
    unsigned k = 0;
    for (; k < op.columns; ++k) depths[k] = 8;
    for (unsigned p = 1; p < op.in.parts; ++p) depths[k++] = op.pixel_out ? 8 : in->bitsPerSample[p];
    out->imageParts = static_cast<std::uint32_t>(channels);
    out->maskParts = t ? 1 : in->maskParts;
    out->extraParts = in->extraParts;
    out->interleave = op.pixel_out ? QENG_INTERLEAVE_PIXEL : in->interleave;
    out->photometry = photometry;
    if (!opkit::lay_out(*out, depths, op.in.pixels, in->alignment, op.out))
        return refuse(st, msg::input_format, "Line of the output is too long");
    for (const char* key : {"map", "model", "values", "transparency"}) colour::photo_delete(out, key);
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngUnmap(QEngArgv argv, QEngState** state) {
    return opkit::run_op<UnmapOp>(state, "QEngUnmap", {begin_image}, [&](UnmapOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc unmap_descriptor = opkit::Describe("unmap", "QEngUnmap", QEngUnmap)
                                                 .args(unmap_args)
                                                 .synchronous(false)
                                                 .interleaves(15)
                                                 .formats(unmap_formats)
                                                 .about("converts a mapped image back to 24bit color data", nullptr)
                                                 .categories(unmap_categories);

}  // namespace imgforge::colour_ops
