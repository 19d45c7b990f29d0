// The paper operation: lays an image on a page of a paper colour using its mask, on the
// single-input single-output line shape. Exports the init point QEngPaper.
//
// The set-up picks one line routine: pass-through (no mask), transparency (a mapped image
// without a mask but with a transparent index), the pixel routine (pixel interleave), or in
// scanline interleave the replace routine (hard masking through per-pixel weights) or the
// blend routine of the first mask part's depth. Only the first mask part is read; the
// output holds the image parts and the omega parts.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "codecs/interleave.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_paper.h"
#include "qeng_shape.h"

namespace imgforge::paper {

// Declared once: the init point binds against the descriptor's own list.
const char* const paper_args[] = {"colors:#i", "replace:", "input:h", nullptr};

namespace {

enum class Routine { identity, transparency, pixel, replace, blend };

struct PaperOp {
    opkit::OpHead head;
    int colors_given;
    int color_count;
    int* colors;                    // owned
    int replace;
    unsigned lines;                 // lines done in this image
    std::size_t pixels;
    unsigned image, mask, omega, parts;
    std::size_t line_bytes[QENG_HDR_MAX_PARTS];
    std::size_t line_total;
    unsigned depths[QENG_HDR_MAX_PARTS];
    unsigned out_parts;
    std::size_t out_line_bytes[QENG_HDR_MAX_PARTS];
    std::size_t out_total;
    unsigned out_depths[QENG_HDR_MAX_PARTS];
    bool pixel_interleave;
    std::int32_t transparent_index;
    Routine routine;
    std::uint16_t* weights;         // one per pixel (replace routine); owned
    std::size_t mask_offset;        // where the first mask part starts in an input line
    std::size_t mask_bytes;
    std::uint32_t paper[QENG_HDR_MAX_PARTS];
    QEngColormap* colormap;         // owned
};

PaperOp& op_of(QEBase* b) { return opkit::op_of<PaperOp>(b); }

int release(QEBase* b) {
    PaperOp& op = op_of(b);
    qeng_internal_free(op.colors);
    op.colors = nullptr;
    if (op.colormap != nullptr) op.colormap->free(op.colormap);
    op.colormap = nullptr;
    qeng_internal_free(op.weights);
    op.weights = nullptr;
    return 1;
}

int begin_image(QEBase* b) {
    op_of(b).lines = 0;
    return 1;
}

std::uint32_t top_of(unsigned depth) { return depth >= 32 ? 0xffffffffu : (1u << depth) - 1; }

// The blend of paper p and image v by mask m of a mask whose full value is full, rounded:
// floor(((full - m) p + m v + half) / divisor).
std::uint32_t blend(std::uint64_t p, std::uint64_t v, std::uint64_t m, std::uint64_t full,
                    std::uint64_t half, std::uint64_t divisor) {
    return std::uint32_t(((full - m) * p + m * v + half) / divisor);
}

// Whether mask sample m of a mask of depth md keeps the omega parts.
bool omega_on(std::uint32_t m, unsigned md) {
    return md == 1 ? m != 0 : md == 8 ? m >= 128 : m >= 32768;
}

void blend_line(const PaperOp& op, const unsigned char* in, unsigned char* out) {
    const unsigned char* mask = in + op.mask_offset;
    const unsigned md = op.depths[op.image];
    const std::size_t n = op.pixels;
    const unsigned char* src = in;
    unsigned char* dst = out;
    for (unsigned i = 0; i < op.image; ++i) {
        const unsigned d = op.depths[i];
        const unsigned od = op.out_depths[i];
        const std::uint32_t p = op.paper[i];
        std::memset(dst, 0, op.out_line_bytes[i]);
        if (md == 1 && d == 1) {
            const std::size_t bytes =
                std::min({op.line_bytes[i], op.mask_bytes, op.out_line_bytes[i]});
            const unsigned char fill = (p & 1) != 0 ? 0xff : 0x00;
            for (std::size_t k = 0; k < bytes; ++k)
                dst[k] = (unsigned char)((mask[k] & src[k]) | (~mask[k] & fill));
        } else {
            for (std::size_t x = 0; x < n; ++x) {
                const std::uint32_t m = get_sample(mask, x, md);
                const std::uint32_t v = get_sample(src, x, d);
                std::uint32_t r;
                if (md == 1)
                    r = m != 0 ? v : p;
                else if (d == 1)
                    r = v * m + p * (top_of(md) - m);
                else if (md == 8)
                    r = blend(p, v, m, 255, 127, 255);
                else if (d == 8)
                    r = blend(p, v, m, 65535, 127, 255);
                else
                    r = blend(p, v, m, 65535, 32767, 65535);
                put_sample(dst, x, od, r);
            }
        }
        src += op.line_bytes[i];
        dst += op.out_line_bytes[i];
    }
    src = mask;
    for (unsigned k = 0; k < op.mask; ++k) src += op.line_bytes[op.image + k];
    for (unsigned k = 0; k < op.omega; ++k) {
        const unsigned part = op.image + op.mask + k;
        const unsigned d = op.depths[part];
        std::memset(dst, 0, op.out_line_bytes[op.image + k]);
        for (std::size_t x = 0; x < n; ++x)
            if (omega_on(get_sample(mask, x, md), md)) put_sample(dst, x, d, get_sample(src, x, d));
        src += op.line_bytes[part];
        dst += op.out_line_bytes[op.image + k];
    }
}

// The replace routine's weights: all ones where the first mask part is non-zero.
void make_weights(const PaperOp& op, const unsigned char* in) {
    const unsigned char* mask = in + op.mask_offset;
    const unsigned md = op.depths[op.image];
    for (std::size_t x = 0; x < op.pixels; ++x)
        op.weights[x] = get_sample(mask, x, md) != 0 ? 0xffff : 0;
}

void replace_line(const PaperOp& op, const unsigned char* in, unsigned char* out) {
    make_weights(op, in);
    const std::size_t n = op.pixels;
    const unsigned char* src = in;
    unsigned char* dst = out;
    for (unsigned part = 0; part < op.parts; ++part) {
        const bool is_mask = part >= op.image && part < op.image + op.mask;
        if (!is_mask) {
            const unsigned d = op.depths[part];
            const std::size_t out_bytes = op.out_line_bytes[part < op.image ? part : part - op.mask];
            const std::uint32_t p = part < op.image ? op.paper[part] : 0;
            std::memset(dst, 0, out_bytes);
            for (std::size_t x = 0; x < n; ++x)
                put_sample(dst, x, d, op.weights[x] != 0 ? get_sample(src, x, d) : p);
            dst += out_bytes;
        }
        src += op.line_bytes[part];
    }
}

void pixel_line(const PaperOp& op, const unsigned char* in, unsigned char* out) {
    const unsigned d = op.depths[0];
    const std::uint32_t full = top_of(d);
    std::memset(out, 0, op.out_total);
    for (std::size_t x = 0; x < op.pixels; ++x) {
        const std::size_t at = x * op.parts;
        const std::size_t to = x * op.out_parts;
        std::uint32_t m = get_sample(in, at + op.image, d);
        if (op.replace && m != 0) m = full;
        for (unsigned i = 0; i < op.image; ++i) {
            const std::uint32_t v = get_sample(in, at + i, d);
            const std::uint32_t p = op.paper[i];
            std::uint32_t r;
            if (d == 1)
                r = m != 0 ? v : p;
            else if (m == 0)
                r = p;
            else if (m == full)
                r = v;
            else
                r = d == 8 ? blend(p, v, m, 255, 127, 255) : blend(p, v, m, 65535, 32767, 65535);
            put_sample(out, to + i, d, r);
        }
        const bool on = d == 1 ? m != 0 : m >= (full + 1) / 2;
        for (unsigned k = 0; k < op.omega; ++k)
            put_sample(out, to + op.image + k, d,
                       on ? get_sample(in, at + op.image + op.mask + k, d) : 0);
    }
}

void transparency_line(const PaperOp& op, const unsigned char* in, unsigned char* out) {
    const std::uint32_t t = std::uint32_t(op.transparent_index);
    const std::uint32_t p = op.paper[0];
    const unsigned d = op.depths[0];
    if (op.pixel_interleave) {
        std::memset(out, 0, op.out_total);
        std::memcpy(out, in, std::min(op.line_total, op.out_total));
        for (std::size_t x = 0; x < op.pixels; ++x) {
            const std::size_t at = x * op.parts;
            if (get_sample(in, at, d) != t) continue;
            put_sample(out, at, d, p);
            for (unsigned k = 1; k < op.parts; ++k) put_sample(out, at + k, d, 0);
        }
        return;
    }
    // The output lines may be aligned more tightly than the input's: copy part by part.
    std::size_t in_at = 0, out_at = 0;
    for (unsigned part = 0; part < op.parts; ++part) {
        const std::size_t keep = std::min(op.line_bytes[part], op.out_line_bytes[part]);
        std::memcpy(out + out_at, in + in_at, keep);
        std::memset(out + out_at + keep, 0, op.out_line_bytes[part] - keep);
        in_at += op.line_bytes[part];
        out_at += op.out_line_bytes[part];
    }
    if (d == 1) {
        // A byte at a time: index 1 keeps its bits on white paper and clears them on black;
        // index 0 turns every bit on for white paper and keeps them for black.
        const std::size_t bytes = std::min(op.line_bytes[0], op.out_line_bytes[0]);
        for (std::size_t k = 0; k < bytes; ++k) {
            if (t == 1)
                out[k] = (p & 1) != 0 ? in[k] : 0;
            else if (t == 0)
                out[k] = (p & 1) != 0 ? 0xff : in[k];
        }
    } else {
        for (std::size_t x = 0; x < op.pixels; ++x)
            if (get_sample(in, x, d) == t) put_sample(out, x, d, p);
    }
    // The other parts go to 0 at transparent pixels; behind a 1-bit index they are read as
    // one byte per pixel.
    out_at = op.out_line_bytes[0];
    for (unsigned part = 1; part < op.parts; ++part) {
        const unsigned pd = d == 1 ? 8 : op.depths[part];
        const std::size_t room = op.out_line_bytes[part] * 8 / pd;
        for (std::size_t x = 0; x < std::min(op.pixels, room); ++x)
            if (get_sample(in, x, d) == t) put_sample(out + out_at, x, pd, 0);
        out_at += op.out_line_bytes[part];
    }
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    PaperOp& op = op_of(b);
    ++op.lines;
    switch (op.routine) {
        case Routine::identity:
            if (in != out) std::memcpy(out, in, op.line_total);
            break;
        case Routine::transparency: transparency_line(op, in, out); break;
        case Routine::pixel: pixel_line(op, in, out); break;
        case Routine::replace: replace_line(op, in, out); break;
        case Routine::blend: blend_line(op, in, out); break;
    }
    return 1;
}

using opkit::refuse;

// The palette entry nearest to the white of the colormap's space; entry 0 unless a later
// one is strictly nearer.
std::uint32_t nearest_white(const QEngColormap& cm, QEngColor space) {
    float white[4] = {1, 1, 1, 1};
    QEngGetWhiteColor(space, 32, white);
    const int channels = QEngGetImageParts(space);
    long long w8[4];
    for (int c = 0; c < channels; ++c) w8[c] = (long long)std::floor(white[c] * 255.0 + 0.5);
    std::uint32_t best = 0;
    long long best_d = -1;
    for (int e = 0; e < cm.entries; ++e) {
        long long dist = 0;
        for (int c = 0; c < channels; ++c) {
            const long long diff = (long long)cm.values[std::size_t(e) * std::size_t(cm.channels) + std::size_t(c)] - w8[c];
            dist += diff * diff;
        }
        if (best_d < 0 || dist < best_d) {
            best_d = dist;
            best = std::uint32_t(e);
        }
    }
    return best;
}

int set_up(PaperOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, paper_args,
                          {{&op.colors_given, &op.color_count, &op.colors}, {&op.replace},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT)
        return refuse(st, msg::input_format, "Expected an image type.");
    if (in->compression != 0)
        return refuse(st, msg::input_format, "QEngPaper: Input image must be uncompressed.");
    if (in->bitsPerSample[0] != 1 && in->bitsPerSample[0] != 8 && in->bitsPerSample[0] != 16)
        return refuse(st, msg::input_format, "Image must have a bit depth of 1, 8 or 16 bits.");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && in->interleave != QENG_INTERLEAVE_PIXEL)
        return refuse(st, msg::input_format, "Image is not in scanline or pixel interleave format");
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (in->imageParts == 0 || parts > QENG_HDR_MAX_PARTS)
        return refuse(st, msg::input_format, "Image must have 1 to 36 parts.");
    op.image = in->imageParts;
    op.mask = in->maskParts;
    op.omega = in->extraParts;
    op.parts = unsigned(parts);
    op.pixel_interleave = in->interleave == QENG_INTERLEAVE_PIXEL;
    op.pixels = in->dims[0];
    const unsigned seps = op.pixel_interleave ? 1 : op.parts;
    for (unsigned p = 0; p < op.parts; ++p) op.depths[p] = in->bitsPerSample[op.pixel_interleave ? 0 : p];
    if (!op.pixel_interleave) {
        for (unsigned i = 1; i < op.image; ++i)
            if (op.depths[i] != op.depths[0])
                return refuse(st, msg::input_format, "All image channels must contain the same bit depth.");
        for (unsigned k = 0; k < op.mask; ++k) {
            const unsigned d = op.depths[op.image + k];
            if (d != 1 && d != 8 && d != 16)
                return refuse(st, msg::input_format, "Mask must have a bit depth of 1, 8 or 16 bits.");
        }
        for (unsigned k = 0; k < op.omega; ++k) {
            const unsigned d = op.depths[op.image + op.mask + k];
            if (d != 1 && d != 8 && d != 16)
                return refuse(st, msg::input_format, "Omega parts must have a bit depth of 1, 8 or 16 bits.");
        }
    }
    for (unsigned s = 0; s < seps; ++s) {
        // Every routine reads whole lines of the pixels: the header's line bytes must hold them.
        const std::uint64_t samples = op.pixel_interleave ? op.pixels * op.parts : op.pixels;
        if (in->bytesPerLine[s] < (samples * op.depths[s] + 7) / 8)
            return refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
        op.line_bytes[s] = in->bytesPerLine[s];
        op.line_total += in->bytesPerLine[s];
    }

    const bool mapped = in->photometry == QENG_COLOR_BUILD_MAP;
    QEngColor space = in->photometry;
    if (mapped) {
        if (op.image != 1)
            return refuse(st, msg::input_format, "Should only be 1 image part for mapped images.");
        const char* model = nullptr;
        int entries = 0, channels = 0;
        if (QEngLoadColormap(in, &op.colormap) != 1 ||
            QEngGetColormapData(op.colormap, &entries, &channels, nullptr, &model, nullptr, nullptr) != 1)
            return refuse(st, msg::input_format, "Error retrieving colormap.");
        space = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
        // The nearest-white search reads the space's channels of every entry.
        if (entries < 1 || op.colormap->values == nullptr || channels < QEngGetImageParts(space))
            return refuse(st, msg::input_format, "Error retrieving colormap.");
        op.replace = 1;
    }

    for (unsigned i = 0; i < op.image; ++i) {
        const unsigned d = op.depths[op.pixel_interleave ? 0 : i];
        if (op.colors_given && op.color_count > 0) {
            const long long v = op.colors[std::min<int>(int(i), op.color_count - 1)];
            op.paper[i] = std::uint32_t(std::clamp<long long>(v, 0, top_of(d)));
        } else if (mapped) {
            op.paper[i] = nearest_white(*op.colormap, space);
        } else {
            float white[QENG_HDR_MAX_PARTS];
            std::fill(std::begin(white), std::end(white), 1.0f);  // spaces without a white
            QEngGetWhiteColor(space, 32, white);
            const int channels = QEngGetImageParts(space);
            const float w = white[channels > 0 ? std::min<int>(int(i), channels - 1) : 0];
            op.paper[i] = std::uint32_t(std::floor(double(w) * top_of(d) + 0.5));
        }
    }

    op.out_parts = op.image + op.omega;
    op.routine = Routine::identity;
    if (op.mask == 0) {
        const char* text =
            mapped ? QEHdrGetHeaderParam(in->rest, "Photometry", "transparency") : nullptr;
        std::int32_t v = 0;
        if (text != nullptr) {
            const char* end = text + std::strlen(text);
            const auto [stop, ec] = std::from_chars(text, end, v);
            if (ec == std::errc() && stop == end) {
                op.routine = Routine::transparency;
                op.transparent_index = v;
            }
        }
    } else if (op.pixel_interleave) {
        op.routine = Routine::pixel;
    } else {
        for (unsigned k = 0; k < op.image; ++k) op.mask_offset += op.line_bytes[k];
        op.mask_bytes = op.line_bytes[op.image];
        op.routine = op.replace ? Routine::replace : Routine::blend;
        if (op.replace) {
            op.weights = static_cast<std::uint16_t*>(
                qeng_internal_malloc(std::max<std::size_t>(op.pixels, 1) * sizeof(std::uint16_t)));
            if (op.weights == nullptr)
                return refuse(st, msg::allocation, "QEngPaper: Error allocating mask buffer.");
        }
    }
    for (unsigned i = 0; i < op.image; ++i) {
        const unsigned d = op.depths[op.pixel_interleave ? 0 : i];
        op.out_depths[i] = op.routine == Routine::blend ? std::max(d, op.depths[op.image]) : d;
    }
    for (unsigned k = 0; k < op.omega; ++k)
        op.out_depths[op.image + k] = op.depths[op.pixel_interleave ? 0 : op.image + op.mask + k];

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    const bool identity = op.routine == Routine::identity;
    if (identity) {
        op.out_total = op.line_total;
    } else {
        int depths[QENG_HDR_MAX_PARTS] = {}, bytes[QENG_HDR_MAX_PARTS] = {};
        int total;
        if (op.pixel_interleave) {
            depths[0] = int(op.depths[0]);
            const std::uint64_t samples = std::uint64_t(op.out_parts) * op.pixels;
            total = samples > 0x7fffffffu ? -1
                                          : QEngCalcAlignedBytesArray(bytes, int(out->alignment), 1,
                                                                      depths, int(samples));
        } else {
            for (unsigned p = 0; p < op.out_parts; ++p) depths[p] = int(op.out_depths[p]);
            total = QEngCalcAlignedBytesArray(bytes, int(out->alignment), int(op.out_parts), depths,
                                              int(op.pixels));
        }
        if (total <= 0) return refuse(st, msg::input_format, "Line of the output is too long");
        const unsigned out_seps = op.pixel_interleave ? 1 : op.out_parts;
        for (unsigned s = 0; s < out_seps; ++s) op.out_line_bytes[s] = std::size_t(bytes[s]);
        op.out_total = std::size_t(total);
        out->minimumChunk = std::uint32_t(op.out_total);
        const std::uint64_t per = op.line_total != 0 ? in->preferredChunk / op.line_total : 0;
        const std::uint64_t pref = (per != 0 ? per : 32) * op.out_total;
        out->preferredChunk = pref > 0xffffffffu ? 0xffffffffu : std::uint32_t(pref);
        out->imageParts = op.image;
        out->maskParts = 0;
        out->extraParts = op.omega;
        for (unsigned p = 0; p < QENG_HDR_MAX_PARTS; ++p) {
            out->bitsPerSample[p] = p < op.out_parts ? op.out_depths[p] : 0;
            out->bytesPerLine[p] = p < out_seps ? std::uint32_t(op.out_line_bytes[p]) : 0;
        }
        if (op.pixel_interleave) out->bitsPerSample[0] = op.depths[0];
        out->rest = QEHdrDeleteHeaderField(out->rest, "Photometry", "transparency");
    }
    const int r = QEBase_SISO(&op.head.base, in, out, identity ? 1 : 0);
    return r == 1 ? 1 : r;
}

int init(QEngArgv argv, QEngState** state) {
    PaperOp* op = opkit::new_op<PaperOp>(state, "paper", {release, begin_image, nullptr});
    if (op == nullptr) return 0;
    op->head.base.workCallback.siso = work;
    return set_up(*op, argv);
}

}  // namespace

const char* const tests[] = {
    "paper -infile %data/tests/88.int : crc -expect 62785 37824",
    "paper -infile %data/tests/88.int -color 127 : crc -expect 46401 52736", nullptr};
const char* const formats[] = {
    "image(1,8,16) mask(1,8,16) omega(8) interleave(scanline) pad(*)",
    "image(1,8,16) mask(1,8,16) omega(1,8,16) interleave(pixel) pad(*)", nullptr};
const char* const categories[] = {"formatter", nullptr};

extern const QEngFuncDesc descriptor =
    opkit::Describe("paper", "QEngPaper", QEngPaper)
        .args(paper_args)
        .interleaves(QENG_DESC_ANY_INTERLEAVE)
        .tests(tests)
        .formats(formats)
        .about("lays the image on a user defined page using the mask",
               "file://${QE_RELEASE}/doc/xml/qeng/paper.xml")
        .categories(categories);

}  // namespace imgforge::paper

extern "C" IMGFORGE_API int QEngPaper(QEngArgv argv, QEngState** state) {
    return imgforge::opkit::run_init(state, [&](QEngState** st) { return imgforge::paper::init(argv, st); });
}
