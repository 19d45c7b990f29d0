// The pixr operation: converts between the engine's raster headers (internal, image-ext)
// and the pixr layout, whose lines carry a blank frame on every side and whose bytes lie in
// big-endian 32-bit words, on the single-chunk-input single-chunk-output shape. Exports
// the init point QEngPixr.
//
// The shape counts the pixr pad bytes (Encoding.offset) once in front of every chunk, so
// line k of a pixr chunk lies at data + pad + k * line total. Work resumes wherever the
// input or output chunks run out: the line counter of the image says whether the next
// line is a frame line or a data line.
#include "codecs/pixrop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge {

namespace {

// Init fixes the direction, the frame and the byte size of each part's line, then work moves lines
// between chunk views using those numbers. The line helpers do the bit shifting for one part,
// while the view helpers hand out line addresses and count them as consumed. Two line counters in
// the operation record carry the position from one work call to the next, and begin_image must
// clear them before each image. The byte order test here settles, once for the whole program, how
// byte positions within a 32-bit word are swapped.
bool host_little_endian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}
// XOR with 3 mirrors a byte within its group of four, so byte 5 goes to 6. In a 6-byte line byte 4
// would go to 7, past the end, which is why framed lines must be whole words.
const std::size_t word_swap = host_little_endian() ? 3 : 0;

}  // namespace

// Eight 1-bit pixels 0xFF after a frame of 3 start at bit 3: the first line byte gets 0x1F and the
// second 0xE0, before the word swap.
void pixr_put_line(const unsigned char* in, std::size_t pixels, unsigned depth,
                   std::size_t frame_pixels, unsigned char* out, std::size_t line_bytes) {
    // Clearing first makes both side frames blank and gives the OR operations below zeros to add
    // to.
    std::memset(out, 0, line_bytes);
    const std::size_t bits = pixels * depth;
    const std::size_t in_bytes = (bits + 7) / 8;
    const std::size_t start = frame_pixels * depth;
    const unsigned shift = static_cast<unsigned>(start % 8);
    std::size_t at = start / 8;
    for (std::size_t j = 0; j < in_bytes; ++j, ++at) {
        unsigned v = in[j];
        // Bits past the last pixel would otherwise be shifted into the right-hand frame. With 12
        // bits of pixels the second byte keeps only its upper four.
        if (j + 1 == in_bytes && bits % 8 != 0) v &= 0xffu << (8 - bits % 8);  // no stray bits
        if (shift == 0) {
            out[at ^ word_swap] = static_cast<unsigned char>(v);
            continue;
        }
        out[at ^ word_swap] |= static_cast<unsigned char>(v >> shift);
        // The low bits that didn't fit move to the top of the next byte. If the pixels end in the
        // line's last byte, there is nothing left to carry, and the guard prevents a write past
        // the line.
        if (at + 1 < line_bytes) out[(at + 1) ^ word_swap] |= static_cast<unsigned char>(v << (8 - shift));
    }
}

// Undoes the example of pixr_put_line: with a frame of 3, bytes 0x1F and 0xE0 give 0xF8 | 0x07,
// which is 0xFF again.
void pixr_get_line(const unsigned char* in, std::size_t in_bytes, std::size_t pixels,
                   unsigned depth, std::size_t frame_pixels, unsigned char* out,
                   std::size_t out_bytes) {
    std::memset(out, 0, out_bytes);
    const std::size_t bits = pixels * depth;
    const std::size_t n = (bits + 7) / 8;
    const std::size_t start = frame_pixels * depth;
    const unsigned shift = static_cast<unsigned>(start % 8);
    const std::size_t at = start / 8;
    for (std::size_t j = 0; j < n; ++j) {
        unsigned v = static_cast<unsigned>(in[(at + j) ^ word_swap]) << shift;
        // With no shift the byte is already complete, and at the line's end there is no next byte
        // to read.
        if (shift != 0 && at + j + 1 < in_bytes) v |= in[(at + j + 1) ^ word_swap] >> (8 - shift);
        // The narrowing drops frame bits that the left shift pushed above bit 7.
        out[j] = static_cast<unsigned char>(v);
    }
    // The last byte may have picked up bits from beyond the pixels. With zero pixels bits is 0, so
    // out[n - 1] isn't touched.
    if (bits % 8 != 0) out[n - 1] &= static_cast<unsigned char>(0xffu << (8 - bits % 8));
}

namespace {

struct PixrOp {
    opkit::OpHead head;
    // The direction, taken from the input header's type; it decides which of the two line counters
    // drives work.
    bool to_pixr;
    unsigned parts;
    unsigned depths[QENG_HDR_MAX_PARTS];
    // Bytes one line of each part takes, padding included; the totals below are the step from one
    // whole line to the next.
    std::size_t in_part_bytes[QENG_HDR_MAX_PARTS];
    std::size_t out_part_bytes[QENG_HDR_MAX_PARTS];
    std::size_t in_total, out_total;
    // Bytes in front of the first line of each chunk, nonzero only on the pixr side.
    std::size_t in_lead, out_lead;
    // The frame is counted in pixels at the left and right and in lines at the top and bottom.
    std::size_t pixels, scanlines, frame;
    std::size_t in_line;    // lines of the input image taken
    std::size_t out_line;   // lines of the output image made
};

PixrOp& op_of(QEBase* b) { return opkit::op_of<PixrOp>(b); }

// The loops in work stop once a counter reaches the image's line count, so without this reset a
// following image would yield no lines.
int begin_image(QEBase* b) {
    op_of(b).in_line = 0;
    op_of(b).out_line = 0;
    return 1;
}

// The next input line, or null when the views are used up.
unsigned char* next_input(const PixrOp& op, QEBaseChunkView* views, unsigned count, unsigned& v) {
    // The index v stays on the view that supplied the line, so a caller can return the line by
    // decrementing that view's consumed count.
    for (; v < count; ++v)
        if (views[v].data != nullptr && views[v].consumed < views[v].total)
            return views[v].data + op.in_lead + std::size_t{views[v].consumed++} * op.in_total;
    return nullptr;
}
unsigned char* next_output(const PixrOp& op, QEBaseChunkView* views, unsigned count, unsigned& v) {
    for (; v < count; ++v)
        if (views[v].data != nullptr && views[v].consumed < views[v].total) {
            // The lead is blanked when the chunk's first line is handed out, so it happens once
            // per chunk.
            if (views[v].consumed == 0 && op.out_lead != 0) std::memset(views[v].data, 0, op.out_lead);
            return views[v].data + op.out_lead + std::size_t{views[v].consumed++} * op.out_total;
        }
    return nullptr;
}

// Running out of input or output isn't an error: the call returns 1 and the consumed counts show
// how far it got.
int work(QEBase* b, QEBaseChunkView* ins, unsigned in_count, QEBaseChunkView* outs, unsigned out_count) {
    PixrOp& op = op_of(b);
    unsigned iv = 0, ov = 0;
    if (op.to_pixr) {
        // With 100 scanlines and a frame of 32 there are 164 lines, of which 32 to 131 carry data.
        const std::size_t total_lines = op.scanlines + 2 * op.frame;
        while (op.out_line < total_lines) {
            const bool data_line = op.out_line >= op.frame && op.out_line < op.frame + op.scanlines;
            // Take the input line first so no output room is spent without one.
            unsigned char* in = nullptr;
            if (data_line) {
                const unsigned save = iv;
                in = next_input(op, ins, in_count, iv);
                if (in == nullptr) {
                    iv = save;
                    break;
                }
            }
            unsigned char* out = next_output(op, outs, out_count, ov);
            if (out == nullptr) {
                if (in != nullptr) --ins[iv].consumed;  // give the line back for next time
                break;
            }
            // Frame lines take no input, so the bottom frame can still be written after the last
            // input line is used.
            if (!data_line) {
                std::memset(out, 0, op.out_total);
            } else {
                // The parts of a line lie one after another, each with its own line size on either
                // side, so two offsets advance separately.
                std::size_t ia = 0, oa = 0;
                for (unsigned p = 0; p < op.parts; ++p) {
                    pixr_put_line(in + ia, op.pixels, op.depths[p], op.frame, out + oa, op.out_part_bytes[p]);
                    ia += op.in_part_bytes[p];
                    oa += op.out_part_bytes[p];
                }
                ++op.in_line;
            }
            ++op.out_line;
        }
        return 1;
    }
    const std::size_t total_lines = op.scanlines + 2 * op.frame;
    while (op.in_line < total_lines) {
        const bool data_line = op.in_line >= op.frame && op.in_line < op.frame + op.scanlines;
        // Here every line, frame or data, uses up input, but only data lines take output room. The
        // bottom frame can thus be consumed even when the output is full.
        const unsigned save = iv;
        unsigned char* in = next_input(op, ins, in_count, iv);
        if (in == nullptr) {
            iv = save;
            break;
        }
        if (data_line) {
            unsigned char* out = next_output(op, outs, out_count, ov);
            if (out == nullptr) {
                // Returning the line leaves in_line unchanged, so the next call starts again at
                // this same line.
                --ins[iv].consumed;
                break;
            }
            std::size_t ia = 0, oa = 0;
            for (unsigned p = 0; p < op.parts; ++p) {
                pixr_get_line(in + ia, op.in_part_bytes[p], op.pixels, op.depths[p], op.frame, out + oa, op.out_part_bytes[p]);
                ia += op.in_part_bytes[p];
                oa += op.out_part_bytes[p];
            }
            ++op.out_line;
        }
        // Frame lines count too, since in_line is a position in the framed image.
        ++op.in_line;
    }
    return 1;
}

using opkit::refuse;

// Saturates instead of wrapping, so a huge chunk size can't turn into a small one in the 32-bit
// header fields.
std::uint32_t clamp32(std::uint64_t v) { return v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v); }

// The order must match the target lists in init. The entries with no letter after the colon are
// plain flags and fill a single variable.
const char* const pixr_args[] = {"scanline:", "frame:",  "border:i", "chunksize:i",
                                 "align:i",   "input:h", nullptr};
const char* const pixr_formats[] = {
    "type(pixr) image(1,2,4,8) mask(1,2,4,8) omega(1,2,4,8) interleave(frame,scanline)",
    "type(image,image_ext) image(1,2,4,8) mask(1,2,4,8) omega(1,2,4,8) interleave(frame,scanline)",
    nullptr};
const char* const pixr_categories[] = {"formatter", nullptr};

int init(PixrOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.scisco = work;

    // The border of 32 applies when the argument is absent, because parsing then leaves the preset
    // value alone.
    int scanline = 0, frame_il = 0, has_border = 0, border = 32, has_chunk = 0, chunksize = 0;
    int has_align = 0, align = 0, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, pixr_args,
                          {{&scanline}, {&frame_il}, {&has_border, &border}, {&has_chunk, &chunksize},
                           {&has_align, &align}, {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT &&
        in->type != QENG_HDR_TYPE_PIXR)
        return refuse(st, msg::input_format, "Unsupported input header type.");
    if (in->compression != 0 ||
        (in->interleave != QENG_INTERLEAVE_SCANLINE && in->interleave != QENG_INTERLEAVE_FRAME))
        return refuse(st, msg::input_format, "Input must be uncompressed in scanline or frame interleave.");
    if (has_border && (border < 0 || border > 65536))
        return refuse(st, msg::arguments, "Border must be 0 to 65536.");
    if (has_chunk && chunksize < 0) return refuse(st, msg::arguments, "Chunk size must not be negative.");
    // A power of two shares no bits with its predecessor: 16 & 15 is 0, while 12 & 11 is 8 and is
    // refused. Zero passes as well.
    if (has_align && (align < 0 || (align & (align - 1)) != 0))
        return refuse(st, msg::arguments, "Alignment must be 0 or a power of two.");
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return refuse(st, msg::input_format, "Image must have 1 to 36 parts.");
    op.parts = static_cast<unsigned>(parts);
    op.to_pixr = in->type != QENG_HDR_TYPE_PIXR;
    op.pixels = in->dims[0];
    op.scanlines = in->dims[1];
    // A pixr input brings its own frame and lead in dims 2 and 3, so a border argument has no
    // effect on it.
    op.frame = op.to_pixr ? static_cast<std::size_t>(border) : in->dims[2];
    op.in_lead = op.to_pixr ? 0 : in->dims[3];
    // With both limits, pixels plus two frames stays below 2^31 and fits the int passed to
    // QEngCalcAlignedBytesArray.
    if (op.frame > 65536 || op.pixels > 0x3fffffffu)
        return refuse(st, msg::input_format, "Frame or line too large.");
    const std::size_t in_pixels = op.to_pixr ? op.pixels : op.pixels + 2 * op.frame;
    int depths[QENG_HDR_MAX_PARTS];
    for (unsigned p = 0; p < op.parts; ++p) {
        const unsigned d = in->bitsPerSample[p];
        if (d != 1 && d != 2 && d != 4 && d != 8)
            return refuse(st, msg::input_format, "pixr takes depths 1, 2, 4 and 8 only.");
        op.depths[p] = d;
        depths[p] = static_cast<int>(d);
        // The line must hold the frame as well when the input is pixr: 100 pixels of depth 1 with
        // a frame of 32 need 164 bits, or 21 bytes.
        if (in->bytesPerLine[p] < (std::uint64_t{in_pixels} * d + 7) / 8)
            return refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
        op.in_part_bytes[p] = in->bytesPerLine[p];
    }
    op.in_total = static_cast<std::size_t>(opkit::bytes_before(*in, op.parts));

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    out->methods = QEHdrMethods{};  // the manager of the new type takes over
    // The frame flag wins if both are given; with neither, the input's interleave stays.
    if (frame_il) out->interleave = QENG_INTERLEAVE_FRAME;
    else if (scanline) out->interleave = QENG_INTERLEAVE_SCANLINE;
    const std::size_t out_pixels = op.to_pixr ? op.pixels + 2 * op.frame : op.pixels;
    unsigned alignment = has_align ? static_cast<unsigned>(align) : in->alignment;
    // The word swap needs lines of whole 32-bit words, so a smaller alignment is raised to 4.
    if (op.to_pixr && alignment < 4) alignment = 4;
    int lb[QENG_HDR_MAX_PARTS] = {};
    const int total = QEngCalcAlignedBytesArray(lb, static_cast<int>(alignment), static_cast<int>(op.parts),
                                                depths, static_cast<int>(out_pixels));
    // A total of zero is accepted only for lines without pixels.
    if (total <= 0 && out_pixels != 0) return refuse(st, msg::input_format, "Line of the output is too long");
    op.out_total = static_cast<std::size_t>(total > 0 ? total : 0);
    for (unsigned p = 0; p < op.parts; ++p) {
        op.out_part_bytes[p] = static_cast<std::size_t>(lb[p]);
        out->bytesPerLine[p] = static_cast<std::uint32_t>(lb[p]);
    }
    out->alignment = alignment;
    if (op.to_pixr) {
        std::uint32_t images = 1;
        if (in->type == QENG_HDR_TYPE_IMAGE_EXT) images = opkit::dimension(*in, 2);
        std::size_t pad = 0;
        // The pad puts the first pixel after the left frame on an alignment boundary, counted from
        // the chunk's start. A frame of 32 at depth 1 is 4 bytes, so alignment 16 gives a pad of
        // 12. Only the first part's depth is considered.
        if (alignment != 0 && op.frame != 0) {
            pad = (op.frame * op.depths[0] / 8) % alignment;
            if (pad != 0) pad = alignment - pad;
        }
        op.out_lead = pad;
        out->type = QENG_HDR_TYPE_PIXR;
        // Dims from 2 on mean different things in the two layouts, so the copied values are
        // cleared before the new ones are set.
        for (unsigned i = 2; i < QENG_HDR_MAX_DIMS; ++i) out->dims[i] = 0;
        out->dims[2] = static_cast<std::uint32_t>(op.frame);
        out->dims[3] = static_cast<std::uint32_t>(pad);
        out->dims[4] = images;
        out->dimCount = images != 0 ? 5 : 4;
        out->minimumChunk = clamp32(pad + op.out_total);
        if (has_chunk) {
            // A chunk size of 0 asks for the whole image, frame lines included.
            const std::uint64_t lines = chunksize != 0 ? std::uint64_t(chunksize) : op.scanlines + 2 * op.frame;
            out->preferredChunk = clamp32(pad + lines * op.out_total);
        } else {
            const std::uint64_t per = op.in_total != 0 ? in->preferredChunk / op.in_total : 0;
            out->preferredChunk = clamp32(pad + (per != 0 ? per : 32) * op.out_total);
        }
    } else {
        // The count is read from the input header, which the clearing of the output's dims doesn't
        // touch.
        const std::uint32_t images = opkit::dimension(*in, 4);
        for (unsigned i = 2; i < QENG_HDR_MAX_DIMS; ++i) out->dims[i] = 0;
        if (images == 1) {
            out->type = QENG_HDR_TYPE_INTERNAL;
            out->dimCount = 2;
        } else {
            out->type = QENG_HDR_TYPE_IMAGE_EXT;
            out->dims[2] = images;
            out->dimCount = images != 0 ? 3 : 2;
        }
        out->minimumChunk = clamp32(op.out_total);
        if (has_chunk) {
            const std::uint64_t lines = chunksize != 0 ? std::uint64_t(chunksize) : op.scanlines;
            out->preferredChunk = clamp32(lines * op.out_total);
        } else {
            // The lead is taken off before dividing: 460 bytes with a lead of 60 and 40-byte lines
            // hold 10 lines, not 11. The min keeps the unsigned subtraction from wrapping when the
            // lead is larger than the preference.
            const std::uint64_t pref = in->preferredChunk - std::min<std::uint64_t>(in->preferredChunk, op.in_lead);
            const std::uint64_t per = op.in_total != 0 ? pref / op.in_total : 0;
            out->preferredChunk = clamp32((per != 0 ? per : 32) * op.out_total);
        }
    }
    // This comes last because the sizes in op and the output header must be final when the headers
    // are handed over.
    return QEBase_SCISCO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngPixr(QEngArgv argv, QEngState** state) {
    return opkit::run_op<PixrOp>(state, "pixr", {begin_image},
                                  [&](PixrOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc pixr_descriptor =
    opkit::Describe("pixr", "QEngPixr", QEngPixr)
        .args(pixr_args)
        .synchronous(false)
        .formats(pixr_formats)
        .about("Convert to and from the QEngine based Pixr header type",
               "file://${QE_RELEASE}/doc/xml/qeng/pixr.xml")
        .categories(pixr_categories);

}  // namespace imgforge
