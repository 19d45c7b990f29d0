// The invert operation: every selected sample v of n bits inside a window becomes
// 2^n - 1 - v, on the single-input single-output shape, in place. Exports the init point
// QEngInvert.
//
// Inversion is a complement of bit ranges. Engine headers lay lines out as bytes with the
// first pixel in the most significant bit; the raster core's "pixr" lines are 32-bit words
// in the machine's order, first pixel in the most significant bit, framed by blank rows and
// columns that the window skips. Planar lines complement each selected plane's range; a
// pixel-interleaved line with only some samples selected is exclusive-ored with a pattern
// line made once at init (ones in the selected samples). A mapped image has its colormap
// inverted instead, and its indices pass unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/byterules.h"
#include "ops/colour/fillpattern.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {

namespace {

// Units of a line: bytes, or the raster core's native 32-bit words. A bit's place counts
// from the most significant bit of the first unit.
template <class Unit>
struct Units {
    static constexpr unsigned bits = sizeof(Unit) * 8;
    static constexpr Unit ones = Unit(~Unit(0));
    static Unit load(const unsigned char* p, std::size_t k) {
        Unit u;
        std::memcpy(&u, p + k * sizeof(Unit), sizeof(Unit));
        return u;
    }
    static void store(unsigned char* p, std::size_t k, Unit u) { std::memcpy(p + k * sizeof(Unit), &u, sizeof(Unit)); }
    // The bits of a unit from place a (0: most significant) up to, not including, b.
    static Unit span(unsigned a, unsigned b) {
        const Unit head = Unit(ones >> a);
        const Unit tail = b >= bits ? ones : Unit(~Unit(ones >> b));
        return Unit(head & tail);
    }
};

mathop::RuleKernel nand_kernel() {
    static const mathop::RuleKernel k = mathop::rule_kernel(mathop::Rule::nand);
    return k;
}
mathop::RuleKernel xor_kernel() {
    static const mathop::RuleKernel k = mathop::rule_kernel(mathop::Rule::xor_);
    return k;
}

// Writes src's bytes into dst (which may be src), bits [from, to) exclusive-ored with the
// same bits of pattern, or complemented when pattern is null: one pass over the line.
template <class Unit>
void flip_range(unsigned char* dst, const unsigned char* src, std::size_t bytes, std::size_t from, std::size_t to,
                const unsigned char* pattern) {
    using U = Units<Unit>;
    if (from >= to) {
        if (dst != src) std::memcpy(dst, src, bytes);
        return;
    }
    const std::size_t first = from / U::bits, last = (to - 1) / U::bits;
    const unsigned a = unsigned(from % U::bits), b = unsigned((to - 1) % U::bits) + 1;
    auto with = [&](std::size_t k) { return pattern != nullptr ? U::load(pattern, k) : U::ones; };
    const std::size_t head = first * sizeof(Unit), tail = (last + 1) * sizeof(Unit);
    if (dst != src) {
        std::memcpy(dst, src, head);
        if (tail < bytes) std::memcpy(dst + tail, src + tail, bytes - tail);
    }
    if (first == last) {
        U::store(dst, first, Unit(U::load(src, first) ^ (with(first) & U::span(a, b))));
        return;
    }
    const Unit first_unit = U::load(src, first), last_unit = U::load(src, last);
    // Whole units between the ends, by the math operation's byte kernels (the widest vector
    // unit, reading ahead): a complement is not-and of the bytes with themselves. Those
    // kernels take a run's last 15 bytes one by one; here they go 8 at a time.
    const std::size_t lo = head + sizeof(Unit), hi = last * sizeof(Unit);
    if (hi > lo) {
        const std::size_t vec = (hi - lo) / 16 * 16;
        if (vec > 0) {
            if (pattern != nullptr)
                xor_kernel()(src + lo, pattern + lo, dst + lo, vec);
            else
                nand_kernel()(src + lo, src + lo, dst + lo, vec);
        }
        std::size_t k = lo + vec;
        for (; k + 8 <= hi; k += 8) {
            std::uint64_t w, m = ~std::uint64_t(0);
            std::memcpy(&w, src + k, 8);
            if (pattern != nullptr) std::memcpy(&m, pattern + k, 8);
            w ^= m;
            std::memcpy(dst + k, &w, 8);
        }
        for (; k < hi; ++k) dst[k] = static_cast<unsigned char>(src[k] ^ (pattern != nullptr ? pattern[k] : 0xffu));
    }
    U::store(dst, first, Unit(first_unit ^ (with(first) & U::span(a, U::bits))));
    U::store(dst, last, Unit(last_unit ^ (with(last) & U::span(0, b))));
}

using FlipFn = void (*)(unsigned char*, const unsigned char*, std::size_t, std::size_t, std::size_t,
                       const unsigned char*);

struct InvertOp {
    opkit::OpHead head;
    opkit::Layout in;
    FlipFn flip;
    std::size_t offsets[QENG_HDR_MAX_PARTS];  // each stored plane's bytes in a line
    bool selected[QENG_HDR_MAX_PARTS];        // image parts, then mask parts, then extra parts
    bool all, none;
    bool whole_lines;                         // every byte of a line in the window is inverted
    QEngWin win;                              // in stored rows and pixels, frame included
    std::vector<unsigned char> pattern;       // pixel interleave with some samples selected
    std::uint32_t lines_seen, lines_inverted;
};

InvertOp& op_of(QEBase* b) { return opkit::op_of<InvertOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).lines_seen = 0;
    op_of(b).lines_inverted = 0;
    return 1;
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    InvertOp& op = op_of(b);
    const std::uint32_t y = op.lines_seen++;
    if (op.none || y < std::uint32_t(op.win.y) || y >= std::uint32_t(op.win.y) + std::uint32_t(op.win.height)) {
        if (in != out) std::memcpy(out, in, op.in.total_bytes);
        return 1;
    }
    ++op.lines_inverted;
    const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
    if (op.whole_lines) {
        // One run over the line: its planes hold no pad, so none is inverted.
        op.flip(out, in, op.in.total_bytes, 0, op.in.total_bytes * 8, nullptr);
        return 1;
    }
    if (op.in.pixel_interleave()) {
        const std::size_t per = std::size_t(op.in.parts) * op.in.depths[0];
        op.flip(out, in, op.in.total_bytes, x0 * per, x1 * per, op.all ? nullptr : op.pattern.data());
        return 1;
    }
    for (unsigned s = 0; s < op.in.separations; ++s) {
        unsigned char* o = out + op.offsets[s];
        const unsigned char* i = in + op.offsets[s];
        if (op.all || op.selected[s])
            op.flip(o, i, op.in.line_bytes[s], x0 * op.in.depths[s], x1 * op.in.depths[s], nullptr);
        else if (in != out)
            std::memcpy(o, i, op.in.line_bytes[s]);
    }
    return 1;
}

const char* const invert_args[] = {"window:wi",   "fwindow:wf", "seps:#i", "maskseps:#i",
                                   "omegaseps:#i", "ignoremap:", "input:h", nullptr};
const char* const invert_formats[] = {
    "type(image,image_ext) image(1,2,3,4,8,16) mask(1,2,3,4,8,16) omega(1,2,3,4,8,16) interleave(scanline,pixel) pad(*)",
    "type(pixr) image(1,2,4,8) mask(1,2,4,8) omega(1,2,4,8) interleave(scanline) pad(4)", nullptr};
const int invert_depths[] = {1, 2, 4, 8, 16, -1};
const char* const invert_tests[] = {
    "pattern -gaussian 255 255 0 0 0 127 -dimensions 512 512 : invert -fwin 0.2 0.2 0.2 0.2 : invert -fwin 0.3 0.3 "
    "0.5 0.5 : crc -expect 16256",
    nullptr};
const char* const invert_categories[] = {"corrector", nullptr};

// Marks the parts a 1-based list names, each number held within 1 to count.
void select(bool* selected, const opkit::List<int>& list, unsigned count) {
    for (int v : list) selected[std::clamp(v, 1, int(count)) - 1] = true;
}

// Inverts the selected channels of the output header's colormap: every entry e of an
// inverted channel becomes 255 - e.
int invert_colormap(QEngState* st, QEngHeaderStruct* out, bool image_selected, bool has_seps,
                    const opkit::List<int>& seps) {
    QEngColormap* loaded = nullptr;
    const int got = colour::load_colormap(out, &loaded);
    ColormapPtr cm(loaded);
    if (got < 0) throw std::bad_alloc();
    int entries = 0, channels = 0;
    if (got != 1 || QEngGetColormapData(cm.get(), &entries, &channels, nullptr, nullptr, nullptr, nullptr) != 1 ||
        channels < 1)
        return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
    std::vector<bool> inverted(std::size_t(channels), !has_seps && image_selected);
    for (int v : seps) inverted[std::size_t(std::clamp(v, 1, channels) - 1)] = true;
    std::vector<std::int32_t> entry(static_cast<std::size_t>(channels));
    for (int i = 0; i < entries; ++i) {
        if (QEngGetColormapValue(cm.get(), i, entry.data()) != 1)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
        for (std::size_t c = 0; c < entry.size(); ++c)
            if (inverted[c]) entry[c] = 255 - entry[c];
        if (QEngSetColormapValue(cm.get(), i, entry.data()) != 1)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
    }
    if (QEngSaveColormap(out, cm.get()) != 1) return opkit::refuse(st, msg::input_format, "Error saving colormap.");
    return 1;
}

int init(InvertOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    using opkit::refuse;
    opkit::WindowArgs w;
    int has_seps = 0, has_mask = 0, has_omega = 0, ignoremap = 0, has_input = 0;
    opkit::List<int> seps, maskseps, omegaseps;
    void* input = nullptr;
    if (opkit::parse_args(argv, invert_args,
                          {{&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&has_seps, &seps},
                           {&has_mask, &maskseps},
                           {&has_omega, &omegaseps},
                           {&ignoremap},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    const int inputs = count_headers(has_input ? input : nullptr);
    if (inputs == 0) return refuse(st, msg::headers, "Requires input headers.");
    if (inputs != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", inputs);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];

    const opkit::InputRules refusals =
        opkit::InputRules()
            .dimensions_text("Expected two-dimensional image")
            .compression_text("Needs uncompressed image")
            .type_text(opkit::header_type(QENG_HDR_TYPE_PIXR) | opkit::header_type(QENG_HDR_TYPE_INTERNAL) |
                           opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                       "Unsupported input header type.")
            // The first part's depth is refused before the layout is looked at; every part's after it.
            .own_text("Image must have a bit depth of 1,2,4,8 or 16 bits.",
                      [](const QEngHeaderStruct& h) {
                          const unsigned bits = h.bitsPerSample[0];
                          return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
                      })
            .interleave_text("Image is not in scanline or pixel interleave format")
            .parts_text("Image has %llu parts; at most %d are taken.")
            .image_depth_text("Image must have a bit depth of 1,2,4,8 or 16 bits.")
            .mask_depth_text("Mask parts must have 1, 2, 3, 4, 8 or 16 bits.")
            .omega_depth_text("Omega parts must have 1, 2, 3, 4, 8 or 16 bits.")
            .line_bytes_text("Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, invert_formats, *in, refusals, op.in); r != 1) return r;
    const bool pixr = in->type == QENG_HDR_TYPE_PIXR;
    const unsigned bits = in->bitsPerSample[0];
    // A raster core's line is framed on both sides and held in words; its samples pack.
    const std::uint32_t frame = pixr ? in->dims[2] : 0;
    if (pixr) {
        if (op.in.pixel_interleave()) return refuse(st, msg::input_format, "Raster images must be in scanline interleave.");
        for (unsigned s = 0; s < op.in.separations; ++s) {
            const unsigned d = op.in.depths[s];
            if (d != 1 && d != 2 && d != 4 && d != 8)
                return refuse(st, msg::input_format, "Raster images take bit depths 1, 2, 4 and 8 only.");
            const std::uint64_t need = ((std::uint64_t{in->dims[0]} + 2 * std::uint64_t{frame}) * d + 31) / 32 * 4;
            if (op.in.line_bytes[s] < need || op.in.line_bytes[s] % 4 != 0)
                return refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
        }
    }
    op.flip = pixr ? flip_range<std::uint32_t> : flip_range<std::uint8_t>;
    for (unsigned s = 1; s < op.in.separations; ++s) op.offsets[s] = op.offsets[s - 1] + op.in.line_bytes[s - 1];

    const unsigned image = in->imageParts, mask = in->maskParts, extra = in->extraParts;
    if (has_seps) select(op.selected, seps, image);
    else if (!has_mask && !has_omega) std::fill(op.selected, op.selected + image, true);
    if (has_mask && mask > 0) select(op.selected + image, maskseps, mask);
    if (has_omega && extra > 0) select(op.selected + image + mask, omegaseps, extra);

    const int width = int(in->dims[0]), height = int(in->dims[1]);
    if (const int r = opkit::resolve_window(st, "", w, width, height, false, *in, op.win); r != 1) return r;
    op.win.x += int(frame);
    op.win.y += int(frame);
    if (opkit::bottom_up(*in)) op.win.y = int(std::int64_t{height} + 2 * std::int64_t{frame} - op.win.height - op.win.y);

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    if (out->preferredChunk == 0 && op.in.total_bytes <= 0xffffffffu / 32)
        out->preferredChunk = std::uint32_t(op.in.total_bytes * 32);

    if (in->photometry == QENG_COLOR_BUILD_MAP && !ignoremap) {
        if (const int r = invert_colormap(st, out, image > 0 && op.selected[0], has_seps, seps); r != 1) return r;
        std::fill(op.selected, op.selected + image, false);
    }

    const unsigned parts = op.in.parts;
    op.all = std::all_of(op.selected, op.selected + parts, [](bool s) { return s; });
    op.none = std::none_of(op.selected, op.selected + parts, [](bool s) { return s; });
    // A planar line whose window spans it and whose planes' samples fill their bytes.
    op.whole_lines = op.all && !op.in.pixel_interleave() && op.win.x == 0 && std::uint32_t(op.win.width) == in->dims[0];
    for (unsigned s = 0; op.whole_lines && s < op.in.separations; ++s)
        op.whole_lines = std::uint64_t{in->dims[0]} * op.in.depths[s] == std::uint64_t{op.in.line_bytes[s]} * 8;
    op.whole_lines = op.whole_lines && op.in.bytes_before(op.in.separations) == op.in.total_bytes;
    if (op.in.pixel_interleave() && !op.all && !op.none) {
        std::vector<std::uint32_t> values(parts);
        for (unsigned p = 0; p < parts; ++p) values[p] = op.selected[p] ? 0xffffu : 0;
        op.pattern.assign(op.in.line_bytes[0], 0);
        if (fillPatternRow(int(parts), width, int(bits), values.data(), op.pattern.data()) != 1)
            return refuse(st, msg::allocation, "Error allocating filling line.");
    }
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngInvert(QEngArgv argv, QEngState** state) {
    return opkit::run_op<InvertOp>(state, "invert", {begin_image}, [&](InvertOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc invert_descriptor = opkit::Describe("invert", "QEngInvert", QEngInvert)
                                                  .args(invert_args)
                                                  .bit_depths(invert_depths)
                                                  .synchronous(false)
                                                  .interleaves(3)
                                                  .tests(invert_tests)
                                                  .formats(invert_formats)
                                                  .about("inverts an image", nullptr)
                                                  .categories(invert_categories);

}  // namespace imgforge::colour_ops
