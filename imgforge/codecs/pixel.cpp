// The pixel operation: packs the top bits of several 8-bit parts into one 8-, 16- or 32-bit
// unit per pixel, chunk by chunk on the plain state record. Exports the init point
// QEngPixel.
#include <cstdint>
#include <cstring>

#include "qeng_layoutops.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

// Init turns a list of bit positions and widths into shift counts and line sizes kept in the
// operation record, and the process callback applies them to every chunk. Each unit is built by
// OR-ing the shifted parts together, so encodings that overlap mix their bits. Lines are converted
// independently, with no pixel state carried from one line or chunk to the next. Processing relies
// on init having succeeded, because the pair count, offsets and strides it indexes with are
// range-checked only there.
struct PixelOp {
    opkit::ChunkOp c;
    unsigned unit_bits;
    unsigned pairs;
    // Right shift that leaves a part's top bits, 0 to 8; a shift of 8 drops the whole sample.
    unsigned right[QENG_HDR_MAX_PARTS];
    unsigned left[QENG_HDR_MAX_PARTS];
    std::size_t pixels;
    bool pixel_il;
    unsigned stride;  // samples per pixel of a pixel-interleaved line
    // Start of each part within an input line; a pixel-interleaved line is addressed through
    // stride instead.
    std::size_t in_offsets[QENG_HDR_MAX_PARTS];
    std::size_t in_total;
    std::size_t out_line;
};

// With a 16-bit unit and the encoding 11,5 5,6 0,5, samples 255, 128 and 0 become 31 << 11 | 32 <<
// 5 | 0, which is 0xFC00.
int pixel_process(QEngState* st) {
    // The cast needs the engine state to sit at the very start of PixelOp, so c must stay the
    // first member.
    auto& op = *reinterpret_cast<PixelOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    // The sign tests come first because the casts to unsigned would turn a negative count into a
    // huge one. The product is taken in 64 bits so that it can't wrap and pass the size test.
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        static_cast<std::uint64_t>(in.lines) * op.in_total > static_cast<std::uint64_t>(in.bytes)) {
        out = QEngChunk{};
        return fail(st, msg::chunks, 0, "Error setting input chunk");
    }
    const std::size_t bytes = static_cast<std::size_t>(in.lines) * op.out_line;
    // The size is reported in an int field, hence the limit. On failure the output chunk is
    // cleared, so the caller doesn't find the previous chunk's pointer in it.
    if (bytes > 0x7fffffffu || !opkit::reserve(op.c, bytes)) {
        out = QEngChunk{};
        return fail(st, msg::allocation, 0, "Error allocating output buffer(%d)", static_cast<int>(bytes));
    }
    for (int l = 0; l < in.lines; ++l) {
        const unsigned char* line = in.data + static_cast<std::size_t>(l) * op.in_total;
        unsigned char* dst = op.c.buffer + static_cast<std::size_t>(l) * op.out_line;
        for (std::size_t x = 0; x < op.pixels; ++x) {
            std::uint32_t unit = 0;
            for (unsigned i = 0; i < op.pairs; ++i) {
                const unsigned char s =
                    op.pixel_il ? line[x * op.stride + i] : line[op.in_offsets[i] + x];
                // The sample is widened before the left shift, so a part can reach bit 31. Bits
                // pushed above the unit are lost, here or in the narrowing stores below.
                unit |= (std::uint32_t{s} >> op.right[i]) << op.left[i];
            }
            if (op.unit_bits == 8) {
                dst[x] = static_cast<unsigned char>(unit);
            } else if (op.unit_bits == 16) {
                const auto w = static_cast<std::uint16_t>(unit);
                // Copying bytes avoids an aligned store; the unit lands in the host's byte order.
                std::memcpy(dst + 2 * x, &w, 2);
            } else {
                std::memcpy(dst + 4 * x, &unit, 4);
            }
        }
    }
    out = QEngChunk{};
    out.data = op.c.buffer;
    out.bytes = static_cast<int>(bytes);
    out.lines = in.lines;
    // Only these two flags pass from input to output; all others are dropped.
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}

using opkit::refuse;

// The input's shape, checked where the operation first reads it.
const opkit::InputRules pixel_shape =
    opkit::InputRules().dimensions_text("Expected two-dimensional image");

// The order must match the target lists given to parse_args in pixel_init, one list per entry.
const char* const pixel_args[] = {"unit:i", "encoding:#i", "input:h", nullptr};
const int pixel_depths[] = {8, -1};
const char* const pixel_categories[] = {"formatter", nullptr};

int pixel_init(PixelOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngPixel";

    int has_unit = 0, unit = 0, has_enc = 0, enc_count = 0, has_input = 0;
    int* enc = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(
        argv, pixel_args, {{&has_unit, &unit}, {&has_enc, &enc_count, &enc}, {&has_input, &input}});
    // Ownership is taken before the parse result is tested, so every return below frees the
    // encoding array.
    engine_ptr<int> enc_owner{enc};
    if (parsed != 1) return refuse(st, msg::arguments, "Error parsing the argument vector");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return refuse(st, msg::input_format, "Requires input headers");
    QEngHeaderStruct* in = headers[0];
    opkit::Layout lay;  // where each separation starts (all zero for an image of no parts)
    if (const int r = opkit::accept(st, nullptr, *in, pixel_shape, lay); r != 1) return r;
    if (!has_unit) return refuse(st, msg::arguments, "Requires pixel unit size");
    if (unit != 8 && unit != 16 && unit != 32)
        return refuse(st, msg::arguments, "Pixel unit size must be 8, 16 or 32");
    if (!has_enc || enc == nullptr) return refuse(st, msg::arguments, "Requires pixel encoding");
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts > QENG_HDR_MAX_PARTS) return refuse(st, msg::input_format, "Image must have at most 36 parts.");
    // The list holds position and width in turn, so six values make three pairs; an odd last value
    // is ignored.
    const unsigned pairs = static_cast<unsigned>(enc_count) / 2;
    // Pair i reads part i, so this bound keeps pixel_process inside the parts of the line. Parts
    // beyond the last pair are left out of the unit.
    if (pairs > parts) return refuse(st, msg::arguments, "More encodings then parts given");
    op.unit_bits = static_cast<unsigned>(unit);
    op.pairs = pairs;
    for (unsigned i = 0; i < pairs; ++i) {
        const int pos = enc[2 * i], bits = enc[2 * i + 1];
        // A position or width outside the unit would shift past the word.
        if (pos < 0 || bits < 0 || pos >= unit)
            return refuse(st, msg::arguments, "Pixel encoding position or bits out of range");
        // Width 5 gives a shift of 3, width 0 a shift of 8 that contributes nothing, and widths
        // above 8 count as 8.
        op.right[i] = 8u - static_cast<unsigned>(bits < 8 ? bits : 8);
        op.left[i] = static_cast<unsigned>(pos);
    }
    op.pixel_il = in->interleave == QENG_INTERLEAVE_PIXEL;
    op.pixels = in->dims[0];
    // The parts read must be 8-bit samples whose lines hold every pixel.
    const unsigned seps = op.pixel_il ? (parts != 0 ? 1 : 0) : static_cast<unsigned>(parts);
    // Pixel-interleaved parts share one separation, so only entry 0 is checked for them.
    for (unsigned s = 0; s < seps; ++s) {
        // For 100 pixels of 3 parts, a pixel-interleaved line needs 300 bytes and a planar part
        // 100.
        const std::uint64_t need = op.pixel_il ? op.pixels * parts : op.pixels;
        // A planar part without a pair is never read, so its depth and line size don't matter.
        if ((s < pairs || op.pixel_il) && (in->bitsPerSample[s] != 8 || in->bytesPerLine[s] < need))
            return refuse(st, msg::input_format, "Requires 8-bit parts whose lines hold the pixels");
        op.in_offsets[s] = lay.offsets[s];
    }
    op.in_total = lay.total_bytes;
    op.stride = static_cast<unsigned>(parts);
    const std::uint64_t out_line = (std::uint64_t{op.pixels} * op.unit_bits + 7) / 8;
    if (out_line > 0x7fffffffu) return refuse(st, msg::input_format, "Line of the output is too long");
    op.out_line = static_cast<std::size_t>(out_line);

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "Error allocating headers");
    op.c.headers[0] = out;  // the kit's end callback frees it
    out->imageParts = 1;
    out->maskParts = 0;
    out->extraParts = 0;
    // The copied header still describes the input's parts, so all the slots are cleared before
    // slot 0 is set.
    for (unsigned i = 0; i < QENG_HDR_MAX_PARTS; ++i) {
        out->bitsPerSample[i] = 0;
        out->bytesPerLine[i] = 0;
    }
    out->bitsPerSample[0] = op.unit_bits;
    out->bytesPerLine[0] = static_cast<std::uint32_t>(op.out_line);
    out->interleave = QENG_INTERLEAVE_PIXEL;
    // The copied chunk sizes count input lines; scale them to output lines.
    out->minimumChunk = static_cast<std::uint32_t>(op.out_line);
    // The line count of the preferred input chunk is kept: 30000 bytes of 300-byte lines is 100
    // lines, so 200-byte output lines give 20000. A preference below one line falls back to 32
    // lines.
    const std::uint64_t per = op.in_total != 0 ? in->preferredChunk / op.in_total : 0;
    const std::uint64_t pref = (per != 0 ? per : 32) * op.out_line;
    out->preferredChunk = pref > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(pref);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngPixel(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<PixelOp>(state, pixel_process, [&](PixelOp& op) { return pixel_init(op, argv); });
}

// A const object at namespace scope has internal linkage by default; extern makes this one visible
// to other files.
extern const QEngFuncDesc pixel_descriptor =
    opkit::Describe("pixel", "QEngPixel", QEngPixel)
        .args(pixel_args)
        .bit_depths(pixel_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("encodes an image into pixel interleave using various formats",
               "file://${QE_RELEASE}/doc/xml/qeng/pixel.xml")
        .categories(pixel_categories);

}  // namespace imgforge
