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
#include "core/colour/colormap.h"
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

struct ColormapFree {
    void operator()(QEngColormap* c) const noexcept {
        if (c != nullptr && c->free != nullptr) c->free(c);
    }
};

struct PaperOp {
    opkit::OpHead head;
    opkit::List<int> colors;
    int replace;
    unsigned lines;                 // lines done in this image
    std::size_t pixels;
    unsigned image, mask, omega, parts;
    opkit::Layout in;               // the input's line: separations' bytes and offsets
    unsigned out_parts;
    opkit::Layout out;              // the output's line (the input's when nothing changes)
    unsigned out_depths[QENG_HDR_MAX_PARTS];
    bool pixel_interleave;
    std::int32_t transparent_index;
    Routine routine;
    engine_ptr<std::uint16_t> weights;  // one per pixel (replace routine)
    std::size_t mask_offset;            // where the first mask part starts in an input line
    std::size_t mask_bytes;
    std::uint32_t paper[QENG_HDR_MAX_PARTS];
    opkit::Owned<QEngColormap, ColormapFree> colormap;
};

PaperOp& op_of(QEBase* b) { return opkit::op_of<PaperOp>(b); }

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
    const unsigned md = op.in.depths[op.image];
    const std::size_t n = op.pixels;
    for (unsigned i = 0; i < op.image; ++i) {
        const unsigned char* src = in + op.in.at(i);
        unsigned char* dst = out + op.out.at(i);
        const unsigned d = op.in.depths[i];
        const unsigned od = op.out_depths[i];
        const std::uint32_t p = op.paper[i];
        std::memset(dst, 0, op.out.line_bytes[i]);
        if (md == 1 && d == 1) {
            const std::size_t bytes = std::min({op.in.line_bytes[i], op.mask_bytes, op.out.line_bytes[i]});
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
    }
    for (unsigned k = 0; k < op.omega; ++k) {
        const unsigned part = op.image + op.mask + k;
        const unsigned d = op.in.depths[part];
        const unsigned char* src = in + op.in.at(part);
        unsigned char* dst = out + op.out.at(op.image + k);
        std::memset(dst, 0, op.out.line_bytes[op.image + k]);
        for (std::size_t x = 0; x < n; ++x)
            if (omega_on(get_sample(mask, x, md), md)) put_sample(dst, x, d, get_sample(src, x, d));
    }
}

// The replace routine's weights: all ones where the first mask part is non-zero.
void make_weights(const PaperOp& op, const unsigned char* in) {
    const unsigned char* mask = in + op.mask_offset;
    const unsigned md = op.in.depths[op.image];
    for (std::size_t x = 0; x < op.pixels; ++x)
        op.weights.get()[x] = get_sample(mask, x, md) != 0 ? 0xffff : 0;
}

void replace_line(const PaperOp& op, const unsigned char* in, unsigned char* out) {
    make_weights(op, in);
    const std::size_t n = op.pixels;
    for (unsigned part = 0; part < op.parts; ++part) {
        if (part >= op.image && part < op.image + op.mask) continue;
        const unsigned d = op.in.depths[part];
        const unsigned to = part < op.image ? part : part - op.mask;
        const unsigned char* src = in + op.in.at(part);
        unsigned char* dst = out + op.out.at(to);
        const std::uint32_t p = part < op.image ? op.paper[part] : 0;
        std::memset(dst, 0, op.out.line_bytes[to]);
        for (std::size_t x = 0; x < n; ++x)
            put_sample(dst, x, d, op.weights.get()[x] != 0 ? get_sample(src, x, d) : p);
    }
}

void pixel_line(const PaperOp& op, const unsigned char* in, unsigned char* out) {
    const unsigned d = op.in.depths[0];
    const std::uint32_t full = top_of(d);
    std::memset(out, 0, op.out.total_bytes);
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
    const unsigned d = op.in.depths[0];
    if (op.pixel_interleave) {
        std::memset(out, 0, op.out.total_bytes);
        std::memcpy(out, in, std::min(op.in.total_bytes, op.out.total_bytes));
        for (std::size_t x = 0; x < op.pixels; ++x) {
            const std::size_t at = x * op.parts;
            if (get_sample(in, at, d) != t) continue;
            put_sample(out, at, d, p);
            for (unsigned k = 1; k < op.parts; ++k) put_sample(out, at + k, d, 0);
        }
        return;
    }
    // The output lines may be aligned more tightly than the input's: copy part by part.
    for (unsigned part = 0; part < op.parts; ++part) {
        const std::size_t keep = std::min(op.in.line_bytes[part], op.out.line_bytes[part]);
        std::memcpy(out + op.out.at(part), in + op.in.at(part), keep);
        std::memset(out + op.out.at(part) + keep, 0, op.out.line_bytes[part] - keep);
    }
    if (d == 1) {
        // A byte at a time: index 1 keeps its bits on white paper and clears them on black;
        // index 0 turns every bit on for white paper and keeps them for black.
        const std::size_t bytes = std::min(op.in.line_bytes[0], op.out.line_bytes[0]);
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
    for (unsigned part = 1; part < op.parts; ++part) {
        const unsigned pd = d == 1 ? 8 : op.in.depths[part];
        const std::size_t room = op.out.line_bytes[part] * 8 / pd;
        for (std::size_t x = 0; x < std::min(op.pixels, room); ++x)
            if (get_sample(in, x, d) == t) put_sample(out + op.out.at(part), x, pd, 0);
    }
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    PaperOp& op = op_of(b);
    ++op.lines;
    switch (op.routine) {
        case Routine::identity:
            if (in != out) std::memcpy(out, in, op.in.total_bytes);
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

const char* const tests[] = {
    "paper -infile %data/tests/88.int : crc -expect 62785 37824",
    "paper -infile %data/tests/88.int -color 127 : crc -expect 46401 52736", nullptr};
const char* const formats[] = {
    "image(1,8,16) mask(1,8,16) omega(8) interleave(scanline) pad(*)",
    "image(1,8,16) mask(1,8,16) omega(1,8,16) interleave(pixel) pad(*)", nullptr};
const char* const categories[] = {"formatter", nullptr};

// Omega parts of 1, 8 or 16 bits are taken beyond the scanline line's omega(8): no omega text.
const opkit::InputRules refusals =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                   "Expected an image type.")
        .compression_text("QEngPaper: Input image must be uncompressed.")
        .interleave_text("Image is not in scanline or pixel interleave format")
        .parts_text("Image must have 1 to 36 parts.")
        .image_depth_text("Image must have a bit depth of 1, 8 or 16 bits.")
        .mask_depth_text("Mask must have a bit depth of 1, 8 or 16 bits.")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// What the format lines leave to the operation: an image part, one depth for the image
// parts of a scanline image, and the omega depths it takes beyond its lines.
int check_parts(PaperOp& op, const QEngHeaderStruct& in, const opkit::Layout& l) {
    QEngState* st = &op.head.base.state;
    if (in.imageParts == 0) return refuse(st, msg::input_format, "Image must have 1 to 36 parts.");
    op.image = in.imageParts;
    op.mask = in.maskParts;
    op.omega = in.extraParts;
    op.parts = l.parts;
    op.pixel_interleave = in.interleave == QENG_INTERLEAVE_PIXEL;
    op.pixels = l.pixels;
    op.in = l;
    if (op.pixel_interleave) return 1;
    for (unsigned i = 1; i < op.image; ++i)
        if (op.in.depths[i] != op.in.depths[0])
            return refuse(st, msg::input_format, "All image channels must contain the same bit depth.");
    for (unsigned k = op.image + op.mask; k < op.parts; ++k)
        if (op.in.depths[k] != 1 && op.in.depths[k] != 8 && op.in.depths[k] != 16)
            return refuse(st, msg::input_format, "Omega parts must have a bit depth of 1, 8 or 16 bits.");
    return 1;
}

// The paper value of each image part: the colors given, the palette's white for a mapped
// image, else the white of the colour space.
int choose_paper(PaperOp& op, QEngHeaderStruct& in) {
    QEngState* st = &op.head.base.state;
    const bool mapped = in.photometry == QENG_COLOR_BUILD_MAP;
    QEngColor space = in.photometry;
    if (mapped) {
        if (op.image != 1) return refuse(st, msg::input_format, "Should only be 1 image part for mapped images.");
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(&in, &loaded);
        op.colormap.reset(loaded);
        if (got < 0) return refuse(st, msg::allocation, "Error allocating colormap.");
        const char* model = nullptr;
        int entries = 0, channels = 0;
        if (got != 1 ||
            QEngGetColormapData(op.colormap.get(), &entries, &channels, nullptr, &model, nullptr, nullptr) != 1)
            return refuse(st, msg::input_format, "Error retrieving colormap.");
        space = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
        // The nearest-white search reads the space's channels of every entry.
        if (entries < 1 || op.colormap->values == nullptr || channels < QEngGetImageParts(space))
            return refuse(st, msg::input_format, "Error retrieving colormap.");
        op.replace = 1;
    }
    for (unsigned i = 0; i < op.image; ++i) {
        const unsigned d = op.in.depths[op.pixel_interleave ? 0 : i];
        if (!op.colors.empty()) {
            const long long v = op.colors[std::min<int>(int(i), op.colors.count() - 1)];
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
    return 1;
}

// The line routine and the output depths: the image parts (blend: at least the mask's
// depth) and the omega parts; the mask goes.
int choose_routine(PaperOp& op, const QEngHeaderStruct& in) {
    op.out_parts = op.image + op.omega;
    op.routine = Routine::identity;
    if (op.mask == 0) {
        const char* text = in.photometry == QENG_COLOR_BUILD_MAP
                               ? QEHdrGetHeaderParam(in.rest, "Photometry", "transparency")
                               : nullptr;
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
        op.mask_offset = op.in.at(op.image);
        op.mask_bytes = op.in.line_bytes[op.image];
        op.routine = op.replace ? Routine::replace : Routine::blend;
        if (op.replace) {
            op.weights.reset(static_cast<std::uint16_t*>(
                qeng_internal_malloc(std::max<std::size_t>(op.pixels, 1) * sizeof(std::uint16_t))));
            if (!op.weights) return refuse(&op.head.base.state, msg::allocation, "QEngPaper: Error allocating mask buffer.");
        }
    }
    for (unsigned i = 0; i < op.image; ++i) {
        const unsigned d = op.in.depths[op.pixel_interleave ? 0 : i];
        op.out_depths[i] = op.routine == Routine::blend ? std::max(d, op.in.depths[op.image]) : d;
    }
    for (unsigned k = 0; k < op.omega; ++k)
        op.out_depths[op.image + k] = op.in.depths[op.pixel_interleave ? 0 : op.image + op.mask + k];
    return 1;
}

int set_up(PaperOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int colors_given = 0, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, paper_args, {{&colors_given, &op.colors}, {&op.replace}, {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    opkit::Layout l;
    if (const int r = opkit::accept(st, formats, *in, refusals, l); r != 1) return r;
    if (const int r = check_parts(op, *in, l); r != 1) return r;
    if (const int r = choose_paper(op, *in); r != 1) return r;
    if (const int r = choose_routine(op, *in); r != 1) return r;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    const bool identity = op.routine == Routine::identity;
    op.out = op.in;
    if (!identity) {
        out->imageParts = op.image;
        out->maskParts = 0;
        out->extraParts = op.omega;
        if (!opkit::lay_out(*out, op.out_depths, out->dims[0], out->alignment, op.out) || op.out.total_bytes == 0)
            return refuse(st, msg::input_format, "Line of the output is too long");
        // A pixel-interleaved header names every part's depth.
        for (unsigned p = 0; p < QENG_HDR_MAX_PARTS; ++p)
            out->bitsPerSample[p] = p < op.out_parts ? op.out_depths[p] : 0;
        if (op.pixel_interleave) out->bitsPerSample[0] = op.in.depths[0];
        opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
        out->rest = QEHdrDeleteHeaderField(out->rest, "Photometry", "transparency");
    }
    op.head.base.workCallback.siso = work;
    return QEBase_SISO(&op.head.base, in, out, identity ? 1 : 0);
}

}  // namespace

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
    using namespace imgforge;
    return opkit::run_op<paper::PaperOp>(state, "paper", {paper::begin_image},
                                         [&](paper::PaperOp& op) { return paper::set_up(op, argv); });
}
