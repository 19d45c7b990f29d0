// The slice operation: cuts bit planes out of the samples of an 8- or 16-bit image, one bit
// ("bit:#i") or a range of bits ("lower:#i", "upper:#i") per part, on the single-input
// single-output shape. Exports the init point QEngSlice.
//
// Part j takes entry j of the lists, the parts past a list's end its last entry. The chosen
// bits of each sample are packed most significant first into bytes, or, for a range of more
// than 8 bits of a 16-bit sample, into 16-bit units stored in the engine's byte order; a
// line's last unit is filled with zero bits.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/byteorder.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge::filters {
namespace {

struct PartSlice {
    unsigned in_depth = 0;
    unsigned high = 0, low = 0;  // bit numbers, from 0 for the least significant
    std::size_t in_bytes = 0, out_bytes = 0;
};

struct SliceOp {
    opkit::OpHead head;
    unsigned parts;
    std::uint32_t pixels;
    PartSlice part[QENG_HDR_MAX_PARTS];
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules slice_shape = opkit::InputRules().dimensions_text("Expected a two-dimensional image");

const char* const slice_args[] = {"bit:#i", "lower:#i", "upper:#i", "input:h", nullptr};
const char* const slice_formats[] = {"image(8,16) uniform(image) interleave(scanline)", nullptr};
const char* const slice_categories[] = {"quantizers", "formatter", "miscellaneous", nullptr};

// Bit `bit` of eight 8-bit samples as one byte, the first sample in its top bit.
inline unsigned char gather_bit(const unsigned char* s, unsigned bit) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    if constexpr (!host_is_little_endian) w = swap64(w);
    // Byte k's bit lands in bit 63 - k: the magic multiplier's terms never meet in the top byte.
    return static_cast<unsigned char>((((w >> bit) & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
}

void slice_part(const PartSlice& p, std::uint32_t pixels, const unsigned char* in, unsigned char* out) {
    std::memset(out, 0, p.out_bytes);
    const unsigned n = p.high - p.low + 1;
    if (p.in_depth == 8 && n == 1) {
        std::uint32_t x = 0;
        unsigned char* o = out;
        const unsigned bit = p.low;  // held locally: the byte stores could alias the record
        for (; x + 8 <= pixels; x += 8) *o++ = gather_bit(in + x, bit);
        for (unsigned k = 0; x < pixels; ++x, ++k)
            *o = static_cast<unsigned char>(*o | (((in[x] >> bit) & 1u) << (7 - k)));
        return;
    }
    if (p.in_depth != 8 && p.in_depth != 16) return;
    const std::uint32_t value_mask = (1u << n) - 1u;
    const bool units16 = p.in_depth == 16 && n > 8;
    const unsigned unit = units16 ? 16 : 8;
    std::uint64_t acc = 0;
    unsigned held = 0;
    unsigned char* o = out;
    auto emit = [&](std::uint32_t v) {
        if (units16) {
            const auto u = static_cast<std::uint16_t>(v);
            std::memcpy(o, &u, 2);
            o += 2;
        } else {
            *o++ = static_cast<unsigned char>(v);
        }
    };
    for (std::uint32_t x = 0; x < pixels; ++x) {
        std::uint32_t s;
        if (p.in_depth == 8) {
            s = in[x];
        } else {
            std::uint16_t w;
            std::memcpy(&w, in + 2 * std::size_t(x), 2);
            s = w;
        }
        acc = (acc << n) | ((s >> p.low) & value_mask);
        held += n;
        if (held >= unit) {
            held -= unit;
            emit(std::uint32_t(acc >> held) & ((1u << unit) - 1u));
        }
    }
    if (held > 0) emit(std::uint32_t(acc << (unit - held)) & ((1u << unit) - 1u));
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    const SliceOp& op = opkit::op_of<SliceOp>(b);
    for (unsigned j = 0; j < op.parts; ++j) {
        const PartSlice& p = op.part[j];
        slice_part(p, op.pixels, in, out);
        in += p.in_bytes;
        out += p.out_bytes;
    }
    return 1;
}

// Entry j of a list, the last one for the parts past its end.
int entry(const opkit::List<int>& l, unsigned j) { return j < unsigned(l.count()) ? l[int(j)] : l.back(); }

int init(SliceOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_bit = 0, has_lower = 0, has_upper = 0, has_input = 0;
    opkit::List<int> bits, lower, upper;
    void* input = nullptr;
    if (opkit::parse_args(argv, slice_args,
                          {{&has_bit, &bits}, {&has_lower, &lower}, {&has_upper, &upper}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    has_bit = has_bit && !bits.empty();
    const bool range = (has_lower && !lower.empty()) || (has_upper && !upper.empty());
    if (range && has_bit) return opkit::refuse(st, msg::conflict, "-lower/-upper option OR -bit option, not both.");
    if (!range && !has_bit)
        return opkit::refuse(st, msg::conflict, "must specify -bit to slice or -lower/-upper range.");
    if (range && lower.count() != upper.count())
        return opkit::refuse(st, msg::conflict, "for each upper/lower, you need a corresponding lower/upper.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::conflict, "Expected exactly one input.");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::conflict, "Only Scanline interleave supported.");
    if (has_bit && (bits[0] < 0 || unsigned(bits[0]) >= in->bitsPerSample[0]))
        return opkit::refuse(st, msg::conflict, "bit slice is out of range.");

    opkit::Layout seen;
    if (const int r = opkit::accept(st, slice_formats, *in, slice_shape, seen); r != 1) return r;
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Expected a two-dimensional image");
    const int given = has_bit ? bits.count() : lower.count();
    if (std::uint64_t(given) > parts)
        return opkit::refuse(st, msg::input_format, "number of bits/ranges cannot exceed number of parts.");
    op.parts = unsigned(parts);
    op.pixels = in->dims[0];
    int depths[QENG_HDR_MAX_PARTS] = {};
    for (unsigned j = 0; j < op.parts; ++j) {
        PartSlice& p = op.part[j];
        p.in_depth = in->bitsPerSample[j];
        p.in_bytes = in->bytesPerLine[j];
        // Every entry meets its own part's depth: a bit number past it (or below 0) would
        // shift samples out of range.
        const int depth = int(std::min<std::uint32_t>(p.in_depth, 64));
        if (has_bit) {
            const int bit = entry(bits, j);
            if (bit < 0 || bit >= depth) return opkit::refuse(st, msg::conflict, "bit slice is out of range.");
            p.high = p.low = unsigned(bit);
        } else {
            const int lo = entry(lower, j), hi = entry(upper, j);
            if (hi < lo)
                return opkit::refuse(st, msg::input_format, "upper values must be greater than corresponding lower values.");
            if (hi >= depth || lo < 0) return opkit::refuse(st, msg::input_format, "upper value(s) out of range.");
            p.high = unsigned(hi);
            p.low = unsigned(lo);
        }
        depths[j] = int(p.high - p.low + 1);
    }
    // An input line must hold the samples the line callback reads.
    for (unsigned j = 0; j < op.parts; ++j)
        if (op.part[j].in_bytes * 8 < std::uint64_t(op.pixels) * op.part[j].in_depth)
            return opkit::refuse(st, msg::input_format, "Expected a two-dimensional image");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    for (unsigned j = 0; j < op.parts; ++j) out->bitsPerSample[j] = std::uint32_t(depths[j]);
    if (QEngHeaderFillInBytes(out) < 0 || op.pixels > 0x7fffffffu)
        return opkit::refuse(st, msg::input_format, "Expected a two-dimensional image");
    int line_bytes[QENG_HDR_MAX_PARTS] = {};
    if (QEngCalcAlignedBytesArray(line_bytes, int(out->alignment), int(op.parts), depths, int(op.pixels)) < 0)
        return opkit::refuse(st, msg::input_format, "Expected a two-dimensional image");
    std::uint64_t total_in = 0, total_out = 0;
    for (unsigned j = 0; j < op.parts; ++j) {
        PartSlice& p = op.part[j];
        std::uint64_t bytes = std::uint64_t(line_bytes[j]);
        // Samples packed into 16-bit units take whole units, which a byte count of the bits
        // may cut short by one byte.
        if (p.in_depth == 16 && depths[j] > 8) bytes = std::max<std::uint64_t>(bytes, (std::uint64_t(op.pixels) * unsigned(depths[j]) + 15) / 16 * 2);
        p.out_bytes = std::size_t(bytes);
        out->bytesPerLine[j] = std::uint32_t(bytes);
        total_in += p.in_bytes;
        total_out += bytes;
    }
    if (total_out > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "Expected a two-dimensional image");
    opkit::size_chunks(*out, *in, total_in, total_out);
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngSlice(QEngArgv argv, QEngState** state) {
    return opkit::run_op<SliceOp>(state, "slice", {}, [&](SliceOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc slice_descriptor =
    opkit::Describe("slice", "QEngSlice", QEngSlice)
        .args(slice_args)
        .synchronous(false)
        .formats(slice_formats)
        .about("slice one or more bit planes out of a image", "file://${QE_RELEASE}/doc/xml/qeng/slice.xml")
        .categories(slice_categories);

}  // namespace imgforge::filters
