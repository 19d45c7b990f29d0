// The nmerge operation (QEngNMerge): any number of images painted in input order on one
// canvas, each at its offset, each covering what lies below by its mask and opacity.
//
// Each output line starts as zeros and every input whose visible rows include it is
// painted over it. An input whose rows lie above the canvas has them consumed at once, and
// one whose visible rows are done is drained as its lines come, so no input holds up the
// others. A row wholly covered by an opaque input without a mask is painted from that
// input on: whatever lay below is overwritten in every separation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "flow/placement.h"
#include "qeng_argv.h"
#include "qeng_combine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"

namespace imgforge::nmerge {
namespace {

// Sets the bits of a run where the mask (when not null) has a 1.
void set_bits(std::uint8_t* dst, std::size_t dbit, std::size_t n, const std::uint8_t* mask, std::size_t mbit) {
    if (mask != nullptr) or_bit_run(mask, mbit, dst, dbit, n);
    else fill_bit_run(dst, dbit, n, true);
}

constexpr double opaque_from = 1.0 - 1e-8;

struct Input {
    std::int64_t width = 0, height = 0;
    int image = 0, masks = 0, extras = 0;
    std::vector<std::size_t> image_at;  // byte offset of each image separation in the line
    std::size_t mask_at = 0;            // of the first mask separation
    std::vector<std::size_t> extra_at;
    std::size_t line_bytes = 0;
    // Placement on the canvas.
    std::int64_t off_x = 0, off_y = 0;
    std::int64_t skip_x = 0, skip_y = 0, first_col = 0, first_row = 0, vis_w = 0, vis_h = 0;
    double opacity = 1;
    bool opaque = true;
    std::vector<std::uint8_t> cover;  // 8 bits, not opaque: v * opacity, truncated
    std::uint64_t consumed = 0;       // lines consumed in this image
};

struct Plan {
    std::vector<Input> in;
    int depth = 8;
    int image = 0, masks = 0, extras = 0;
    std::vector<std::size_t> image_at, extra_at;
    std::size_t mask_at = 0, line_bytes = 0;
    std::vector<std::pair<std::size_t, std::size_t>> pads;  // bytes of the line no sample fills
    std::int64_t width = 0, height = 0;
    bool fit = false;
    std::uint32_t row = 0;  // output rows produced in this image
    std::vector<unsigned> next;  // per input: index of its next line in this call
};

struct NMergeState {
    opkit::OpHead head;
    int has_offset, has_foffset, has_pin, has_fpin, has_opacity;
    opkit::List<int> offset, pin;
    opkit::List<double> foffset, fpin, opacity;
    int has_fit;
    int has_input;
    QEngHeaderStruct** inputs;
    opkit::Owned<Plan> plan;  // made once the set-up has checked every input
    QEngHeaderStruct* outs[2];
};

NMergeState& op_of(QEBase* b) { return opkit::op_of<NMergeState>(b); }

int begin_image(QEBase* b) {
    if (Plan* p = op_of(b).plan.get()) {
        p->row = 0;
        for (Input& in : p->in) in.consumed = 0;
    }
    return 1;
}

const char* const arg_specs[] = {"offset:#i", "foffset:#f", "pin:#i", "fpin:#f", "opacity:#f", "fit:", "input:h",
                                 nullptr};
const int bit_depths[] = {1, 8, 16, -1};
const char* const categories[] = {"dataflow", nullptr};

// ---- painting

// The extra separations of one pixel: the input's copied, the output's others zeroed.
void copy_extras_at(const Plan& pl, const Input& in, const std::uint8_t* src, std::size_t sx, std::uint8_t* out,
                    std::size_t ox) {
    for (int e = 0; e < pl.extras; ++e)
        out[pl.extra_at[std::size_t(e)] + ox] = e < in.extras ? src[in.extra_at[std::size_t(e)] + sx] : 0;
}

void copy_extras_span(const Plan& pl, const Input& in, const std::uint8_t* src, std::size_t sx, std::uint8_t* out,
                      std::size_t ox, std::size_t n) {
    for (int e = 0; e < pl.extras; ++e) {
        std::uint8_t* d = out + pl.extra_at[std::size_t(e)] + ox;
        if (e < in.extras) std::memcpy(d, src + in.extra_at[std::size_t(e)] + sx, n);
        else std::memset(d, 0, n);
    }
}

void paint1(const Plan& pl, const Input& in, const std::uint8_t* src, std::uint8_t* out) {
    const std::size_t sx = std::size_t(in.skip_x), ox = std::size_t(in.first_col), n = std::size_t(in.vis_w);
    const std::uint8_t* mask = in.masks > 0 ? src + in.mask_at : nullptr;
    for (int s = 0; s < pl.image; ++s)
        copy_bit_run_where(src + in.image_at[std::size_t(s)], sx, out + pl.image_at[std::size_t(s)], ox, n, mask, sx);
    if (pl.masks > 0) set_bits(out + pl.mask_at, ox, n, mask, sx);
    if (pl.extras == 0) return;
    if (mask == nullptr) {
        copy_extras_span(pl, in, src, sx, out, ox, n);
        return;
    }
    for (std::size_t k = 0; k < n; ++k)
        if (row_sample(mask, sx + k, 1) != 0) copy_extras_at(pl, in, src, sx + k, out, ox + k);
}

// 8 and 16 bits: T the sample type, full the full scale.
template <class T, unsigned full>
void paint_deep(const Plan& pl, const Input& in, const std::uint8_t* src, std::uint8_t* out) {
    constexpr std::size_t sb = sizeof(T);
    constexpr unsigned depth = 8 * sizeof(T);
    constexpr std::uint64_t half = full / 2;
    const std::size_t sx = std::size_t(in.skip_x), ox = std::size_t(in.first_col), n = std::size_t(in.vis_w);
    const bool has_mask = in.masks > 0;
    const bool out_mask = pl.masks > 0;
    if (!has_mask && in.opaque) {
        for (int s = 0; s < pl.image; ++s)
            std::memcpy(out + pl.image_at[std::size_t(s)] + ox * sb, src + in.image_at[std::size_t(s)] + sx * sb, n * sb);
        if (out_mask)
            for (std::size_t k = 0; k < n; ++k) set_row_sample(out + pl.mask_at, ox + k, depth, full);
        copy_extras_span(pl, in, src, sx, out, ox, n);
        return;
    }
    // The cover of the input's pixel k.
    auto cover = [&](std::size_t k) -> std::uint64_t {
        if (!has_mask) {
            if constexpr (full == 255) return in.cover[255];
            else return std::uint64_t(in.opacity * full);
        }
        const std::uint32_t m = row_sample(src + in.mask_at, sx + k, depth);
        if (in.opaque) return m;
        if constexpr (full == 255) return in.cover[m];
        else return std::uint64_t(double(m) * in.opacity);
    };
    // Extras of an input without a mask go with its opacity as a whole.
    bool extras_whole = false;
    if (!has_mask) {
        if constexpr (full == 255) extras_whole = in.cover[255] >= 128;
        else extras_whole = in.opacity >= 0.5;
        if (extras_whole) copy_extras_span(pl, in, src, sx, out, ox, n);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t kc = cover(k);
        const std::size_t o = ox + k, i = sx + k;
        if (out_mask) {
            const std::uint64_t m = row_sample(out + pl.mask_at, o, depth);
            const std::uint64_t m2 = m + kc - (m * kc + half) / full;
            set_row_sample(out + pl.mask_at, o, depth, std::uint32_t(m2));
            for (int s = 0; s < pl.image; ++s) {
                std::uint8_t* d = out + pl.image_at[std::size_t(s)];
                const std::uint64_t ov = row_sample(d, o, depth), iv = row_sample(src + in.image_at[std::size_t(s)], i, depth);
                // Over a partial cover the quotient can pass full scale; it is clamped.
                const std::uint64_t q = m2 == 0 ? 0 : ((full - kc) * ov + kc * iv + m2 / 2) / m2;
                set_row_sample(d, o, depth, std::uint32_t(std::min<std::uint64_t>(q, full)));
            }
        } else {
            for (int s = 0; s < pl.image; ++s) {
                std::uint8_t* d = out + pl.image_at[std::size_t(s)];
                const std::uint64_t ov = row_sample(d, o, depth), iv = row_sample(src + in.image_at[std::size_t(s)], i, depth);
                set_row_sample(d, o, depth, std::uint32_t(((full - kc) * ov + kc * iv + half) / full));
            }
        }
        if (has_mask && kc >= half + 1) copy_extras_at(pl, in, src, sx + k, out, ox + k);
    }
}

void paint(const Plan& pl, const Input& in, const std::uint8_t* src, std::uint8_t* out) {
    if (in.vis_w <= 0) return;
    if (pl.depth == 1) paint1(pl, in, src, out);
    else if (pl.depth == 8) paint_deep<std::uint8_t, 255>(pl, in, src, out);
    else paint_deep<std::uint16_t, 65535>(pl, in, src, out);
}

// An input that overwrites its whole row of the canvas in every separation.
bool covers_row(const Plan& pl, const Input& in) {
    return in.masks == 0 && (in.opaque || pl.depth == 1) && in.first_col == 0 && in.vis_w == pl.width;
}

int merge_lines(QEBase* base, unsigned char*** in_lines, unsigned* in_counts, unsigned*, unsigned* in_consumed,
                unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    Plan& pl = *op_of(base).plan;
    const std::size_t ni = pl.in.size();
    const std::uint64_t row = pl.row;
    std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(pl.height) - std::min<std::uint64_t>(row, pl.height),
                                              out_counts[0]);
    for (std::size_t i = 0; i < ni; ++i) {
        Input& in = pl.in[i];
        unsigned taken = 0;
        if (in.consumed < std::uint64_t(in.skip_y)) {
            taken = unsigned(std::min<std::uint64_t>(in_counts[i], std::uint64_t(in.skip_y) - in.consumed));
            in.consumed += taken;
        }
        pl.next[i] = taken;
        in_consumed[i] = taken;
        const std::uint64_t after = in_counts[i] - taken;
        const std::uint64_t end_row = std::uint64_t(in.first_row + in.vis_h);
        if (in.vis_h <= 0 || row >= end_row) continue;
        int ended = 0;
        if (base->inputImageEnded != nullptr) base->inputImageEnded(base, unsigned(i), &ended);
        // Every row produced that the input covers needs its line, unless its image ended
        // short (its missing rows then leave what lies below).
        if (!ended && in.consumed + after < std::uint64_t(in.skip_y + in.vis_h)) {
            const std::uint64_t before =
                std::uint64_t(in.first_row) > row ? std::uint64_t(in.first_row) - row : 0;
            n = std::min(n, in.consumed < std::uint64_t(in.skip_y) ? before : before + after);
        }
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t r = row + k;
        std::uint8_t* out = out_lines[0][k];
        // Inputs on this row in order; painting starts at the last that overwrites it all.
        std::size_t from = 0;
        bool overwritten = false;
        for (std::size_t i = 0; i < ni; ++i) {
            const Input& in = pl.in[i];
            const bool on_row = r >= std::uint64_t(in.first_row) && r < std::uint64_t(in.first_row + in.vis_h) &&
                                pl.next[i] < in_counts[i];
            if (on_row && covers_row(pl, in)) {
                from = i;
                overwritten = true;
            }
        }
        if (!overwritten) std::memset(out, 0, pl.line_bytes);
        else
            for (const auto& [at, n_pad] : pl.pads) std::memset(out + at, 0, n_pad);
        for (std::size_t i = 0; i < ni; ++i) {
            Input& in = pl.in[i];
            if (r < std::uint64_t(in.first_row) || r >= std::uint64_t(in.first_row + in.vis_h)) continue;
            if (pl.next[i] >= in_counts[i]) continue;  // ended short
            const std::uint8_t* src = in_lines[i][pl.next[i]++];
            ++in.consumed;
            if (i >= from) paint(pl, in, src, out);
        }
    }
    pl.row += std::uint32_t(n);
    for (std::size_t i = 0; i < ni; ++i) {
        Input& in = pl.in[i];
        if (pl.row >= std::uint64_t(in.first_row + in.vis_h) || in.vis_h <= 0) {
            in.consumed += in_counts[i] - pl.next[i];
            pl.next[i] = in_counts[i];
        }
        in_consumed[i] = pl.next[i];
    }
    out_produced[0] = unsigned(n);
    return 1;
}

// ---- set-up

int refuse(QEngState* st, msg m, const char* text) { return opkit::refuse(st, m, text); }

const char* const formats[] = {
    "image(1,8,16) mask(1,8,16) omega(8) padding(0) uniform(image+mask) interleave(scanline)", nullptr};

constexpr const char* shorter = "Image lines are shorter than their samples.";
constexpr const char* unlike = "Input images must be identical in photometry and bit depths.";
constexpr const char* not_uniform =
    "Input images must have 1, 8 or 16 bpp uniformally across all image and mask separations.";

// Input 0 sets the canvas's kind; extra separations are read as 8 bits whatever their depth.
const opkit::InputRules first_refusals =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(2), "Image is non-QEngine type")
        .compression_text("Image is not uncompressed")
        .interleave_text("Image is not scanline interleaved")
        .parts_text(not_uniform)
        .image_depth_text("Input images must be 1, 8 or 16 bpp")
        .uniform_text(not_uniform)
        .line_bytes_text(shorter);
// The others must match it; their type is not looked at.
const opkit::InputRules other_refusals = opkit::InputRules()
                                             .compression_text(unlike)
                                             .interleave_text(unlike)
                                             .parts_text(unlike)
                                             .image_depth_text(unlike)
                                             .uniform_text(unlike)
                                             .line_bytes_text(shorter);

// Rows are read from the second dimension: input 0 without one is refused as its kind, the
// others as unlike it.
const opkit::InputRules first_shape = opkit::InputRules().dimensions_text(not_uniform, {false, true, 0});
const opkit::InputRules other_shape = opkit::InputRules().dimensions_text(unlike, {false, true, 0});

// An input's separations from its accepted layout; a header without rows or whose line
// passes what its fields can sum is refused.
int read_input(QEngState* st, const QEngHeaderStruct& h, const opkit::Layout& layout, bool first, Input& in) {
    opkit::Layout seen;
    if (opkit::accept(st, formats, h, first ? first_shape : other_shape, seen) != 1) return -1;
    if (layout.total_bytes > std::size_t{INT32_MAX}) return refuse(st, msg::input_format, shorter);
    in.width = h.dims[0];
    in.height = h.dims[1];
    in.image = int(h.imageParts);
    in.masks = int(h.maskParts);
    in.extras = int(h.extraParts);
    for (unsigned k = 0; k < layout.parts; ++k) {
        const std::size_t at = layout.offsets[k];
        if (k < h.imageParts) in.image_at.push_back(at);
        else if (k == h.imageParts && in.masks > 0) in.mask_at = at;
        else if (k >= h.imageParts + h.maskParts) in.extra_at.push_back(at);
    }
    in.line_bytes = layout.total_bytes;
    return 1;
}

// One part lies the same in either interleave, and readers call such lines pixel
// interleaved: such a header is read as its scanline form.
QEngHeaderStruct as_scanline(const QEngHeaderStruct& h) {
    QEngHeaderStruct g = h;
    if (h.interleave == QENG_INTERLEAVE_PIXEL && std::uint64_t{h.imageParts} + h.maskParts + h.extraParts == 1)
        g.interleave = QENG_INTERLEAVE_SCANLINE;
    return g;
}

// Every input accepted by the format lines, the others against input 0.
int read_inputs(QEngState* st, QEngHeaderStruct* const* inputs, std::size_t count, Plan& pl) {
    pl.in.resize(count);
    pl.next.assign(count, 0);
    const QEngHeaderStruct& first = *inputs[0];
    opkit::Layout layout, first_layout;
    for (std::size_t i = 0; i < count; ++i) {
        const QEngHeaderStruct h = as_scanline(*inputs[i]);
        const int accepted = opkit::accept(st, formats, h, i == 0 ? first_refusals : other_refusals, layout);
        if (accepted != 1) return accepted;
        if (i == 0) first_layout = layout;
        // Another image separation count would have the merge read past the input's line.
        else if (h.photometry != first.photometry || h.imageParts != first.imageParts ||
                 (h.imageParts + h.maskParts > 0 && layout.depths[0] != first_layout.depths[0]))
            return refuse(st, msg::input_format, unlike);
        if (read_input(st, h, layout, i == 0, pl.in[i]) != 1) return -1;
    }
    // Only extra separations: they are read as 8 bits.
    pl.depth = first.imageParts + first.maskParts > 0 ? int(first_layout.depths[0]) : 8;
    return 1;
}

// Each input's offset less its pin, and its opacity; pairs past the inputs are ignored.
int place_inputs(QEngState* st, const NMergeState& op, Plan& pl) {
    if (op.has_offset && op.offset.count() % 2 != 0) return refuse(st, msg::arguments, "Offset count is odd");
    if (!op.has_offset && op.has_foffset && op.foffset.count() % 2 != 0)
        return refuse(st, msg::arguments, "FOffset count is odd");
    if (op.has_pin && op.pin.count() % 2 != 0) return refuse(st, msg::arguments, "pin count is odd");
    if (!op.has_pin && op.has_fpin && op.fpin.count() % 2 != 0) return refuse(st, msg::arguments, "pinf count is odd");
    const Input& in0 = pl.in[0];
    for (std::size_t i = 1; i < pl.in.size(); ++i) {
        Input& in = pl.in[i];
        const std::size_t k = 2 * (i - 1);
        std::int64_t x = 0, y = 0;
        if (op.has_offset && k + 1 < std::size_t(op.offset.count())) {
            x = op.offset[k];
            y = op.offset[k + 1];
        } else if (!op.has_offset && op.has_foffset && k + 1 < std::size_t(op.foffset.count())) {
            x = fraction_pixels(op.foffset[k], in0.width);
            y = fraction_pixels(op.foffset[k + 1], in0.height);
        }
        if (op.has_pin && k + 1 < std::size_t(op.pin.count())) {
            x -= op.pin[k];
            y -= op.pin[k + 1];
        } else if (!op.has_pin && op.has_fpin && k + 1 < std::size_t(op.fpin.count())) {
            x -= fraction_pixels(op.fpin[k], in.width);
            y -= fraction_pixels(op.fpin[k + 1], in.height);
        }
        in.off_x = saturate_placement(x);
        in.off_y = saturate_placement(y);
        double a = 1;
        if (op.has_opacity && i - 1 < std::size_t(op.opacity.count())) a = op.opacity[i - 1];
        in.opacity = std::isnan(a) ? 0 : std::clamp(a, 0.0, 1.0);
        in.opaque = in.opacity >= opaque_from;
        if (!in.opaque && pl.depth == 8) {
            in.cover.resize(256);
            for (unsigned v = 0; v < 256; ++v) in.cover[v] = std::uint8_t(double(v) * in.opacity);
        }
    }
    return 1;
}

// The canvas: input 0's, or with fit the box of every input; what of each input lands on it.
void lay_out_canvas(Plan& pl) {
    const Input& in0 = pl.in[0];
    if (pl.fit) {
        std::int64_t x0 = 0, y0 = 0, x1 = in0.width, y1 = in0.height;
        for (const Input& in : pl.in) {
            x0 = std::min(x0, in.off_x);
            y0 = std::min(y0, in.off_y);
            x1 = std::max(x1, in.off_x + in.width);
            y1 = std::max(y1, in.off_y + in.height);
        }
        pl.width = x1 - x0;
        pl.height = y1 - y0;
        for (Input& in : pl.in) {
            in.first_col = in.off_x - x0;
            in.first_row = in.off_y - y0;
            in.vis_w = in.width;
            in.vis_h = in.height;
        }
        return;
    }
    pl.width = in0.width;
    pl.height = in0.height;
    auto axis = [](std::int64_t off, std::int64_t size, std::int64_t canvas, std::int64_t& skip, std::int64_t& start,
                   std::int64_t& vis) {
        if (off < 0) {
            skip = std::min(-off, size);
            start = 0;
            vis = std::clamp<std::int64_t>(size - skip, 0, canvas);
        } else {
            skip = 0;
            start = std::min(off, canvas);
            vis = std::clamp<std::int64_t>(canvas - off, 0, size);
        }
    };
    for (Input& in : pl.in) {
        axis(in.off_x, in.width, pl.width, in.skip_x, in.first_col, in.vis_w);
        axis(in.off_y, in.height, pl.height, in.skip_y, in.first_row, in.vis_h);
    }
}

// The output: input 0's header with the canvas and the merged separations (one mask when
// input 0 has any or fit makes one, the most extras of any input, 8 bits each). A canvas
// the header's fields cannot describe is refused as memory it would take.
QEngHeaderStruct* lay_out_output(opkit::OpHead& head, const QEngHeaderStruct& first, Plan& pl) {
    const Input& in0 = pl.in[0];
    pl.image = in0.image;
    pl.masks = pl.fit || in0.masks > 0 ? 1 : 0;
    for (const Input& in : pl.in) pl.extras = std::max(pl.extras, in.extras);
    const int parts = pl.image + pl.masks + pl.extras;
    if (parts > QENG_HDR_MAX_PARTS || pl.width > INT32_MAX || pl.height > INT32_MAX) return nullptr;
    QEngHeaderStruct* out = opkit::copy_out_header(head, &first);
    if (out == nullptr) return nullptr;
    out->dimCount = 2;
    out->dims[1] = std::uint32_t(pl.height);
    out->compression = QENG_COMP_UNCOMPRESSED;
    out->interleave = QENG_INTERLEAVE_SCANLINE;  // input 0 may be one part called pixel interleaved
    out->imageParts = std::uint32_t(pl.image);
    out->maskParts = std::uint32_t(pl.masks);
    out->extraParts = std::uint32_t(pl.extras);
    std::fill(std::begin(out->bitsPerSample), std::end(out->bitsPerSample), 0u);
    unsigned depths[QENG_HDR_MAX_PARTS] = {};
    for (int k = 0; k < parts; ++k) depths[k] = k < pl.image + pl.masks ? unsigned(pl.depth) : 8;
    opkit::Layout layout;
    if (!opkit::lay_out(*out, depths, std::uint32_t(pl.width), first.alignment, layout) ||
        layout.total_bytes > max_alloc_bytes)
        return nullptr;
    for (unsigned k = 0; k < layout.parts; ++k) {
        const std::size_t at = layout.offsets[k];
        if (k < unsigned(pl.image)) pl.image_at.push_back(at);
        else if (k < unsigned(pl.image + pl.masks)) pl.mask_at = at;
        else pl.extra_at.push_back(at);
        // Bits past the width in the last byte of a 1-bit row count as pad too.
        const std::size_t used = std::size_t(pl.width) * depths[k] / 8;
        if (layout.line_bytes[k] > used) pl.pads.emplace_back(at + used, layout.line_bytes[k] - used);
    }
    pl.line_bytes = layout.total_bytes;
    opkit::size_chunks(*out, first, in0.line_bytes, layout.total_bytes);
    return out;
}

int set_up(NMergeState& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    const int parsed = opkit::parse_args(argv, arg_specs,
                                         {{&op.has_offset, &op.offset},
                                          {&op.has_foffset, &op.foffset},
                                          {&op.has_pin, &op.pin},
                                          {&op.has_fpin, &op.fpin},
                                          {&op.has_opacity, &op.opacity},
                                          {&op.has_fit},
                                          {&op.has_input, &op.inputs}});
    if (parsed != 1) return refuse(st, msg::arguments, "Error parsing argument vector");
    if (!op.has_input) return refuse(st, msg::headers, "Did not receive input headers");
    if (op.inputs == nullptr) return refuse(st, msg::headers, "Input header is null");
    std::size_t count = 0;
    while (count < 4096 && op.inputs[count] != nullptr) ++count;
    if (count == 0) return refuse(st, msg::headers, "No input headers present");

    auto plan = std::make_unique<Plan>();
    plan->fit = op.has_fit != 0;
    if (const int r = read_inputs(st, op.inputs, count, *plan); r != 1) return r;
    if (const int r = place_inputs(st, op, *plan); r != 1) return r;
    lay_out_canvas(*plan);
    QEngHeaderStruct* out = lay_out_output(op.head, *op.inputs[0], *plan);
    if (out == nullptr) return refuse(st, msg::allocation, "memory allocation failure");

    op.head.base.workCallback.mvimvo = merge_lines;
    op.plan = std::move(plan);
    op.outs[0] = out;
    op.outs[1] = nullptr;
    return QEBase_MVIMVO(&op.head.base, op.inputs, unsigned(count), op.outs, 1);
}

}  // namespace
}  // namespace imgforge::nmerge

using namespace imgforge;

extern "C" IMGFORGE_API int QEngNMerge(QEngArgv argv, QEngState** state) {
    return opkit::run_op<nmerge::NMergeState>(state, "QEngNMerge", {nmerge::begin_image},
                                          [&](nmerge::NMergeState& op) { return nmerge::set_up(op, argv); });
}

namespace imgforge::nmerge {
extern const QEngFuncDesc descriptor = opkit::Describe("nmerge", "QEngNMerge", QEngNMerge)
                                    .args(arg_specs)
                                    .bit_depths(bit_depths)
                                    .formats(formats)
                                    .inputs(-1)
                                    .synchronous(false)
                                    .interleaves(QENG_DESC_SCANLINE)
                                    .about("merges multiple data paths into one",
                                           "file://${QE_RELEASE}/doc/xml/qeng/nmerge.xml")
                                    .categories(categories);
}  // namespace imgforge::nmerge
