// The transparent fill: inside a rectangle (or around it) every 8-bit image sample is
// blended toward a colour with a given weight, through one 256-entry table per image
// sample; a mapped image keeps its pixels and has its colormap blended instead. It runs
// its own chunk loop, one input chunk to one output chunk, writing over the input's lines
// where the caller lends them. Exports the init point QEngTFill.
//
// Each table is linear in v before rounding (v + t/255 (c - v) + 0.5), so where
// (v * mul + add) >> 22 gives all 256 entries (checked at set-up) and the engine's vector
// unit is AVX2, 32 samples are computed a step instead of read from the table one by one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IMGF_TFILL_X86 1
#endif

#include "core/messages.h"
#include "core/shapes/handover.h"
#include "ipshared/i_vector.h"
#include "ops/geometry/scaling.h"
#include "ops/render/fill.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_state.h"

namespace imgforge::render {
namespace {

using opkit::refuse;

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

const char* const tfill_args[] = {"colors:#i", "transparency:i", "window:wi", "fwindow:wf",
                                  "outside:",  "input:h",        nullptr};
const char* const tfill_formats[] = {"image(*) mask(*) omega(*) photometry(buildmap.*) pad(*)",
                                     "image(8) mask(*) omega(*) uniform(image) interleave(scanline) photometry(*) pad(*)",
                                     "image(8) mask(8) omega(8) interleave(pixel) photometry(*) pad(*)", nullptr};
// The lines the blend reads: a mapped image is only passed on.
const char* const blended_formats[] = {"image(8) mask(*) omega(*) uniform(image) interleave(scanline) pad(*)",
                                       "image(8) mask(8) omega(8) interleave(pixel) pad(*)", nullptr};
const char* const mapped_formats[] = {"image(*) mask(*) omega(*) interleave(scanline,pixel) pad(*)", nullptr};
const int tfill_depths[] = {8, -1};
const char* const tfill_categories[] = {"colorizers", nullptr};

constexpr unsigned shift = 22;            // fraction bits of the arithmetic blend
constexpr unsigned step = 32;             // samples of a vector step
constexpr unsigned max_vector_stride = 8;  // pixel bytes the vector cycle covers

struct TFillOp {
    opkit::ChunkOp c;
    opkit::Layout in;
    unsigned image;
    bool outside, mapped;
    bool vector;  // every table is arithmetic and the processor has AVX2
    QEngWin win;
    std::uint32_t blended, line, height;
    unsigned char lut[max_parts][256];
    // The arithmetic blend per sample of a step: a pixel-interleaved line cycles through
    // stride steps (step k at entries [32 k, 32 k + 32)), plane s of a scanline one takes
    // entries [32 s, 32 s + 32); samples that are not blended have mul 1 << 22, add 0.
    std::uint32_t mul[max_parts * step], add[max_parts * step];
};

TFillOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<TFillOp*>(st)); }

// The tables of one call, held apart from the lines they are applied to: a line's bytes
// may alias anything, and the tables then would be read again after every write.
struct Tables {
    unsigned char lut[max_parts][256];
};

template <unsigned parts>
void blend_pixels(unsigned char* p, std::size_t n, std::size_t stride, const Tables& t) {
    for (std::size_t x = 0; x < n; ++x, p += stride)
        for (unsigned s = 0; s < parts; ++s) p[s] = t.lut[s][p[s]];
}

#ifdef IMGF_TFILL_X86
// Blends the first n / 32 steps of p, step k taking the entries of step k % cycle; the
// samples done.
__attribute__((target("avx2"))) std::size_t blend_steps_avx2(unsigned char* p, std::size_t n,
                                                             const std::uint32_t* mul, const std::uint32_t* add,
                                                             unsigned cycle) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t done = 0;
    for (unsigned k = 0; done + step <= n; done += step, k = k + 1 == cycle ? 0 : k + 1) {
        const auto* m = reinterpret_cast<const __m256i*>(mul + std::size_t{k} * step);
        const auto* a = reinterpret_cast<const __m256i*>(add + std::size_t{k} * step);
        __m256i r[4];
        for (int q = 0; q < 4; ++q) {
            const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + done + 8 * q)));
            r[q] = _mm256_srli_epi32(
                _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_loadu_si256(m + q)), _mm256_loadu_si256(a + q)), shift);
        }
        // The packs work within 128-bit halves: the dwords come out as 0-3, 8-11, 16-19,
        // 24-27, 4-7, ... and are put back in order.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + done), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return done;
}

bool has_avx2() {
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    return avx2;
}
#endif

// Blends pixels [p, q) of a line's image samples.
void blend_span(const TFillOp& op, const Tables& t, unsigned char* line, std::int64_t p, std::int64_t q) {
    p = std::max<std::int64_t>(p, 0);
    q = std::min<std::int64_t>(q, op.in.pixels);
    if (q <= p) return;
    const auto from = std::size_t(p), n = std::size_t(q - p);
    if (op.in.pixel_interleave()) {
        const std::size_t stride = op.in.parts;
        unsigned char* at = line + from * stride;
#ifdef IMGF_TFILL_X86
        if (op.vector) {
            const std::size_t bytes = n * stride;
            std::size_t d = blend_steps_avx2(at, bytes, op.mul, op.add, op.in.parts);
            // The rest sample by sample, from where the steps stopped within a pixel.
            for (unsigned s = unsigned(d % stride); d < bytes; ++d, s = s + 1 == stride ? 0 : s + 1)
                if (s < op.image) at[d] = t.lut[s][at[d]];
            return;
        }
#endif
        switch (op.image) {
        case 1: blend_pixels<1>(at, n, stride, t); return;
        case 3: blend_pixels<3>(at, n, stride, t); return;
        case 4: blend_pixels<4>(at, n, stride, t); return;
        default:
            for (std::size_t x = 0; x < n; ++x, at += stride)
                for (unsigned s = 0; s < op.image; ++s) at[s] = t.lut[s][at[s]];
            return;
        }
    }
    for (unsigned s = 0; s < op.image; ++s) {
        unsigned char* row = line + op.in.offsets[s] + from;
        const unsigned char* lut = t.lut[s];
        std::size_t x = 0;
#ifdef IMGF_TFILL_X86
        if (op.vector) x = blend_steps_avx2(row, n, op.mul + s * step, op.add + s * step, 1);
#endif
        for (; x < n; ++x) row[x] = lut[row[x]];
    }
}

int process_blend(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        TFillOp& op = op_of(st);
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        const std::size_t total = op.in.total_bytes;
        if (!scaling::chunk_holds(st, in, total)) return 0;
        const std::uint32_t lines =
            op.line >= op.height ? 0 : std::min<std::uint32_t>(std::uint32_t(in.lines), op.height - op.line);
        // The consumer's buffer, else the input's own where the caller lends it (as to a
        // shape working in place: managed, and no other consumer reading it), else the
        // operation's.
        const bool lent = handover::lends_buffer(in) && (in.flags & QENG_CHUNK_GRAPH_REF) == 0 && in.data != nullptr;
        unsigned char* dst = offer.data == nullptr && lent
                                 ? in.data
                                 : scaling::output_buffer(op.c, offer, in.data, std::uint64_t{lines} * total, true);
        if (dst == nullptr) return 0;
        const std::int64_t x0 = op.win.x, x1 = std::int64_t(op.win.x) + op.win.width;
        // Only the image samples' tables: a small chunk should not pay for all of them.
        Tables t;
        std::memcpy(t.lut, op.lut, std::size_t{op.image} * sizeof t.lut[0]);
        for (std::uint32_t r = 0; r < lines; ++r, ++op.line) {
            const unsigned char* src = in.data + std::size_t{r} * total;
            unsigned char* out = dst + std::size_t{r} * total;
            if (out != src) std::memcpy(out, src, total);
            const bool inside = std::int64_t(op.line) >= op.win.y && std::int64_t(op.blended) < op.win.height;
            if (inside) {
                if (op.outside) {
                    blend_span(op, t, out, 0, x0);
                    blend_span(op, t, out, x1, op.in.pixels);
                } else {
                    blend_span(op, t, out, x0, x1);
                }
                ++op.blended;
            } else if (op.outside) {
                blend_span(op, t, out, 0, op.in.pixels);
            }
        }
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{lines} * total, lines, op.line >= op.height);
        return 1;
    });
}

int process_mapped(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        TFillOp& op = op_of(st);
        return scaling::pass_through(op.c, op.in.total_bytes, op.height, op.line);
    });
}

// (int)(v + t/255 (c - v) + 0.5), kept within 32 bits.
std::int64_t blend(double v, double c, int t) {
    const double r = v + double(t) / 255.0 * (c - v) + 0.5;
    return std::int64_t(std::clamp(r, -2147483648.0, 4294967295.0));
}

#ifdef IMGF_TFILL_X86
// The table as (v * mul + add) >> 22, capped at 255: mul and add near 2^22 (255 - t) / 255
// and 2^22 (2 t c + 255) / 510, which differ from the exact blend by less than its distance
// from a whole number (an odd multiple of 1/510). False where some entry differs (a colour
// outside 0-255 wraps or clips) or the sum could pass 31 bits.
bool arithmetic(const unsigned char* lut, int t, double c, std::uint32_t& mul, std::uint32_t& add) {
    const double scale = double(1u << shift);
    const auto m = std::int64_t(double(255 - t) * scale / 255.0 + 0.5);
    const double a = std::floor((2.0 * t * c + 255.0) * scale / 510.0);
    if (!(a >= 0) || a + 255.0 * double(m) >= 2147483648.0) return false;
    const auto b = std::int64_t(a);
    for (std::int64_t j = 0; j < 256; ++j)
        if (std::min<std::int64_t>((j * m + b) >> shift, 255) != lut[j]) return false;
    mul = std::uint32_t(m);
    add = std::uint32_t(b);
    return true;
}

// The arithmetic form of every table, laid out for the vector steps; false where some
// table has none.
bool vector_tables(TFillOp& op, int t, const std::uint32_t* colour) {
    std::uint32_t mul[max_parts], add[max_parts];
    for (unsigned s = 0; s < op.image; ++s)
        if (!arithmetic(op.lut[s], t, double(std::int32_t(colour[s])), mul[s], add[s])) return false;
    if (op.in.pixel_interleave()) {
        const unsigned stride = op.in.parts;
        if (stride > max_vector_stride) return false;
        for (unsigned k = 0; k < stride * step; ++k) {
            const unsigned s = k % stride;
            op.mul[k] = s < op.image ? mul[s] : 1u << shift;
            op.add[k] = s < op.image ? add[s] : 0;
        }
        return true;
    }
    for (unsigned s = 0; s < op.image; ++s)
        for (unsigned k = 0; k < step; ++k) {
            op.mul[s * step + k] = mul[s];
            op.add[s * step + k] = add[s];
        }
    return true;
}
#endif

int init(TFillOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngTFill";
    int has_colors = 0, has_t = 0, outside = 0, has_input = 0, transparency = 255;
    opkit::List<int> colors;
    opkit::WindowArgs w;
    void* input = nullptr;
    if (opkit::parse_args(argv, tfill_args,
                          {{&has_colors, &colors},
                           {&has_t, &transparency},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&outside},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    const int inputs = has_input ? colour_ops::count_headers(input) : 0;
    if (inputs == 0) return refuse(st, msg::headers, "Requires input headers.");
    if (inputs != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", inputs);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];

    op.mapped = in->photometry == QENG_COLOR_BUILD_MAP;
    const char* depth_text = "Image must have a bit depth of 8 bits.";
    const char* uniform_text = "Image must uniform bit depths.";
    const opkit::InputRules blended =
        drawable_rules()
            .own_text(depth_text, [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 8; })
            .own_text(uniform_text,
                      [](const QEngHeaderStruct& h) {
                          if (h.interleave != QENG_INTERLEAVE_SCANLINE) return true;
                          for (unsigned s = 1; s < h.imageParts && s < max_parts; ++s)
                              if (h.bitsPerSample[s] != h.bitsPerSample[s - 1]) return false;
                          return true;
                      })
            .interleave_text("Image is not in scanline or pixel interleave format")
            .parts_text("Image has %llu parts; at most %d are taken.")
            .image_depth_text(depth_text)
            .mask_depth_text(depth_text)
            .omega_depth_text(depth_text)
            .uniform_text(uniform_text)
            .line_bytes_text("Line bytes of the input do not hold its pixels");
    // A mapped image is only passed on: its own checks are the drawable ones and the lines'.
    const opkit::InputRules mapped = drawable_rules()
                                         .interleave_text("Image is not in scanline or pixel interleave format")
                                         .parts_text("Image has %llu parts; at most %d are taken.")
                                         .image_depth_text(depth_text)
                                         .mask_depth_text(depth_text)
                                         .omega_depth_text(depth_text)
                                         .uniform_text(uniform_text)
                                         .line_bytes_text("Line bytes of the input do not hold its pixels");
    if (const int r =
            opkit::accept(st, op.mapped ? mapped_formats : blended_formats, *in, op.mapped ? mapped : blended, op.in);
        r != 1)
        return r;
    op.image = in->imageParts;
    op.height = in->dims[1];
    const int width = int(in->dims[0]), height = int(in->dims[1]);

    colour_ops::ColormapPtr cm;
    QEngColor space = QEngColor(in->photometry);
    unsigned count = op.image;
    if (op.mapped) {
        int components = 0;
        if (const int r = load_palette(st, in, cm, space, components); r != 1) return r;
        count = std::min<unsigned>(unsigned(components), max_parts);
    }

    // The colour: the list, else black (0 where the colour space has none).
    std::uint32_t colour[max_parts] = {};
    unsigned depths_of[max_parts] = {};
    for (unsigned s = 0; s < count; ++s)
        depths_of[s] = op.mapped ? 8 : op.in.pixel_interleave() ? op.in.depths[0] : op.in.depths[s];
    colour_values(colors, space, count, depths_of, colour);
    const int t = has_t ? std::clamp(transparency, 0, 255) : 255;
    op.outside = outside != 0;
    if (const int r = opkit::resolve_window(st, "", w, width, height, true, *in, op.win); r != 1) return r;

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "Error allocating headers");
    op.c.headers[0] = out;  // the kit's end callback frees it

    if (op.mapped) {
        int entries = 0, channels = 0;
        const std::int32_t* values = nullptr;
        QEngGetColormapData(cm.get(), &entries, &channels, nullptr, nullptr, &values, nullptr);
        std::vector<std::int32_t> entry(static_cast<std::size_t>(channels));
        for (int e = 0; e < entries; ++e) {
            for (int k = 0; k < channels; ++k) {
                const std::uint32_t v = std::uint32_t(values[std::size_t(e) * std::size_t(channels) + std::size_t(k)]);
                const std::uint32_t c = colour[std::min<unsigned>(unsigned(k), count - 1)];
                entry[std::size_t(k)] = std::int32_t(std::uint32_t(blend(double(v), double(c), t)));
            }
            if (QEngSetColormapValue(cm.get(), e, entry.data()) != 1)
                return refuse(st, msg::input_format, "Error saving colormap.");
        }
        if (QEngSaveColormap(out, cm.get()) != 1) return refuse(st, msg::input_format, "Error saving colormap.");
        st->processPoint = process_mapped;
        return 1;
    }
    for (unsigned s = 0; s < op.image; ++s)
        for (int j = 0; j < 256; ++j)
            op.lut[s][j] = static_cast<unsigned char>(blend(double(j), double(std::int32_t(colour[s])), t) & 0xff);
#ifdef IMGF_TFILL_X86
    op.vector = has_avx2() && vector_tables(op, t, colour);
#endif
    st->processPoint = process_blend;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngTFill(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<TFillOp>(state, nullptr, [&](TFillOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc tfill_descriptor = opkit::Describe("tfill", "QEngTFill", QEngTFill)
                                                 .args(tfill_args)
                                                 .bit_depths(tfill_depths)
                                                 .synchronous(false)
                                                 .interleaves(3)
                                                 .formats(tfill_formats)
                                                 .about("transparent fill, color highlighter",
                                                        "file://${QE_RELEASE}/doc/xml/qeng/tfill.xml")
                                                 .categories(tfill_categories);

}  // namespace imgforge::render
