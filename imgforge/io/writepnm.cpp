// The writepnm operation: writes a grey or RGB image stream as PBM (1 bit), PGM or PPM
// (8 bits), binary or, with "ascii:", text. Exports the init point QEngWritePNM.
//
// The header goes out at init, each chunk's rows as they come, formatted into one buffer
// and written with one call; every write is checked.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/checked.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_simplefiles.h"

namespace imgforge::io {
namespace {

// One write's state: init fixes the format and sizes, each chunk advances rows_seen, and the end
// point compares that with height. text is kept between chunks so that its memory is reused.
struct WritePnm : OpRecord {
    Stream out;
    bool ascii = false;
    unsigned bits = 8;
    std::uint64_t width = 0, height = 0;
    std::uint64_t row_bytes = 0;  // written a row in binary
    std::uint64_t stride = 0;     // of an input row
    std::uint64_t rows_seen = 0;
    // Set when writing rows fails. Later chunks then return 0 at once, and the end point does not
    // report missing rows on top of that error.
    bool failed = false;
    std::vector<unsigned char> text;  // a chunk's rows as written
};

// Three digits at most: " %3d" without the C library's formatting per sample.
unsigned char* put_sample(unsigned char* p, unsigned v) {
    *p++ = ' ';
    *p++ = v >= 100 ? static_cast<unsigned char>('0' + v / 100) : ' ';
    *p++ = v >= 10 ? static_cast<unsigned char>('0' + v / 10 % 10) : ' ';
    *p++ = static_cast<unsigned char>('0' + v % 10);
    // Four bytes have been written whatever the value: 7 gives three blanks and the digit, 105 a
    // blank and three digits. write_pnm_process sizes its buffer on this fixed width.
    return p;
}

int write_pnm_process(QEngState* st) {
    auto& op = record_of<WritePnm>(st);
    const QEngChunk in = op.in_chunk;
    if (in.lines <= 0 || op.failed) return op.failed ? 0 : 1;
    // Rows past the image height are dropped: with 96 of 100 rows seen, a chunk of 8 gives 4. The
    // inner min keeps the unsigned subtraction from wrapping.
    const std::uint64_t lines = std::min<std::uint64_t>(std::uint64_t(in.lines), op.height - std::min(op.height, op.rows_seen));
    // The last line need not be padded out to the stride. For 3 lines with a stride of 64 and 60
    // bytes of pixels, 2 * 64 + 60 = 188 bytes are enough.
    if (in.data == nullptr || std::uint64_t(std::max(in.bytes, 0)) < (std::uint64_t(in.lines) - 1) * op.stride + op.row_bytes)
        return fail(st, msg::chunks, 0, "Error getting input chunk.");
    // Bytes a row takes: text 4 a sample (bits 2 a pixel) and its line feed.
    const std::uint64_t per_row = !op.ascii ? op.row_bytes : op.bits == 1 ? 2 * op.width + 1 : 4 * op.row_bytes + 1;
    // The buffer grows but never shrinks, so its size may exceed this chunk's output; the write
    // below takes its length from p instead.
    if (op.text.size() < per_row * lines) op.text.resize(per_row * lines);
    unsigned char* p = op.text.data();
    for (std::uint64_t l = 0; l < lines; ++l) {
        const unsigned char* src = in.data + l * op.stride;
        if (!op.ascii && op.bits == 8) {
            std::memcpy(p, src, op.row_bytes);
            p += op.row_bytes;
        } else if (!op.ascii) {
            // In PBM a 1 is black, so the input's bits are inverted. The text branch below does
            // the same by writing '0' for a set bit.
            complement_bytes(p, src, op.row_bytes);
            p += op.row_bytes;
        } else if (op.bits == 1) {
            // The leftmost pixel is the highest bit of its byte: pixel 10 is in byte 1, shifted
            // down by 5.
            for (std::uint64_t x = 0; x < op.width; ++x) {
                *p++ = ' ';
                *p++ = (src[x / 8] >> (7 - x % 8)) & 1 ? '0' : '1';
            }
            *p++ = '\n';
        } else {
            for (std::uint64_t i = 0; i < op.row_bytes; ++i) p = put_sample(p, src[i]);
            *p++ = '\n';
        }
    }
    op.rows_seen += lines;
    if (!write_all(op.out.get(), op.text.data(), std::uint64_t(p - op.text.data()))) {
        op.failed = true;
        return fail(st, msg::io, 0, "Error writing PNM file.");
    }
    return 1;
}

int write_pnm_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WritePnm>(st);
    // Missing rows are reported only when init completed and no write failed. rows_seen cannot
    // pass height, because each chunk is clamped, so the difference does not wrap.
    int rc = op.state.processPoint == write_pnm_process && !op.failed ? report_unfinished("QEngWritePNM", op.height - op.rows_seen) : 1;
    rc = close_output("QEngWritePNM", op.out, rc);
    op.~WritePnm();
    QEngFreeState(st);
    return rc;
}

// The destinations given to parse_args in write_pnm_init follow this order and must change along
// with it.
const char* const writepnm_args[] = {"filename:s", "io:v", "ascii:", "input:h", nullptr};

int write_pnm_init(QEngArgv argv, QEngState** state) {
    WritePnm* op = start_op<WritePnm>(state, "QEngWritePNM");
    if (op == nullptr) return 0;
    op->state.endPoint = write_pnm_end;
    QEngState* st = &op->state;
    int has_name = 0, has_io = 0, ascii = 0, has_input = 0;
    char* name = nullptr;
    void* io = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, writepnm_args, {{&has_name, &name}, {&has_io, &io}, {&ascii}, {&has_input, &input}});
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing argument vector");
    QEngHeaderStruct* in = has_input ? first_header(input) : nullptr;
    if (in == nullptr) return fail(st, msg::headers, -1, "No input header supplied");
    if (!opkit::takes_dimensions({true}, *in))
        return fail(st, msg::input_format, -1, "Only supports two-dimensional images given %u dimensions", in->dimCount);
    const unsigned parts = in->imageParts + in->maskParts + in->extraParts;
    if (parts > 1 && in->interleave != QENG_INTERLEAVE_PIXEL) return fail(st, msg::input_format, -1, "Only supports pixel interleave images");
    const int ph = in->photometry;
    const bool grey = ph == QENG_COLOR_GRAY_LINEAR;
    const bool rgb = ph == QENG_COLOR_RGB_LINEAR || ph == QENG_COLOR_HW_RGB || ph == QENG_COLOR_GEN_RGB || ph == QENG_COLOR_SRGB;
    // A mask or extra part, or parts other than the space's, would be written as pixels.
    if ((!grey && !rgb) || parts != (grey ? 1u : 3u) || in->compression != 0)
        return fail(st, msg::input_format, -1, "Only supports gray or rgb images");
    op->bits = in->bitsPerSample[0];
    if (op->bits != 1 && op->bits != 8) return fail(st, msg::input_format, -1, "All image seps must be same bit-depth (%u)", op->bits);
    // A pixel-interleaved header may give the first entry's depth only.
    for (unsigned k = 1; k < parts; ++k)
        if (in->bitsPerSample[k] != 0 && in->bitsPerSample[k] != op->bits) return fail(st, msg::input_format, -1, "All image seps must be same bit-depth (%u)", in->bitsPerSample[k]);
    if (op->bits == 1 && !grey) return fail(st, msg::input_format, -1, "Bit-per-pixel only supported for gray");
    op->ascii = ascii != 0;
    op->width = in->dims[0];
    op->height = in->dims[1];
    // 1-bit rows are packed and rounded up, so 10 pixels take 2 bytes; 8-bit rows take a byte a
    // sample, so 10 RGB pixels take 30.
    op->row_bytes = op->bits == 1 ? (op->width + 7) / 8 : op->width * parts;
    // A header that gives 0 bytes a line means rows without padding. A larger stride is stepped
    // over on input and its padding is not written.
    op->stride = in->bytesPerLine[0] != 0 ? in->bytesPerLine[0] : op->row_bytes;
    if (op->stride < op->row_bytes)
        return fail(st, msg::input_format, -1, "%llu bytes a scanline cannot hold %llu pixels.",
                    static_cast<unsigned long long>(op->stride), static_cast<unsigned long long>(op->width));

    StreamArgs s;
    // A stream passed in "io:" takes precedence, and a filename given along with it is not used.
    if (has_io && io != nullptr)
        s.io = static_cast<QEngIO*>(io);
    else
        s.filename = has_name ? name : nullptr;
    if (const int rc = open_or_fail(st, op->out, s, Direction::write, "Failed to get IO"); rc != 1) return rc;
    char head[96];
    // The digit after P: 1, 2 and 3 are the text forms of bitmap, grey and RGB, and 4, 5 and 6 the
    // binary ones. Binary RGB gives 3 + 3 = 6.
    const int kind = op->bits == 1 ? (op->ascii ? 1 : 4) : (grey ? 2 : 3) + (op->ascii ? 0 : 3);
    // PBM has no maximum value, so 255 follows the size only for 8-bit samples. Two 64-bit numbers
    // of 20 digits make at most 49 characters, well within head.
    const int n = op->bits == 1 ? std::snprintf(head, sizeof head, "P%d\n%llu %llu\n", kind, static_cast<unsigned long long>(op->width),
                                                static_cast<unsigned long long>(op->height))
                                : std::snprintf(head, sizeof head, "P%d\n%llu %llu 255\n", kind, static_cast<unsigned long long>(op->width),
                                                static_cast<unsigned long long>(op->height));
    if (!write_all(op->out.get(), reinterpret_cast<const unsigned char*>(head), std::uint64_t(n)))
        return fail(st, msg::io, -1, "Error writing PNM file.");
    op->use_input_chunk();
    // Set once the header is written; the end point relies on it to know that rows were expected.
    op->state.processPoint = write_pnm_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWritePNM(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_pnm_init(argv, made); });
}

namespace {
const char* const writepnm_spaces[] = {"rgblinear", "graylinear", nullptr};
const int writepnm_depths[] = {1, 8, -1};
const char* const writepnm_categories[] = {"writers", nullptr};
}  // namespace

// The descriptor uses the same argument table as the parser, and extern makes this const object
// visible to other source files.
extern const QEngFuncDesc writepnm_descriptor = opkit::Describe("writepnm", "QEngWritePNM", QEngWritePNM)
                                             .args(writepnm_args)
                                             .color_spaces(writepnm_spaces)
                                             .bit_depths(writepnm_depths)
                                             .outputs(0)
                                             .synchronous(false)
                                             .interleaves(QENG_DESC_PIXEL)
                                             .about("writes public domain formats PBM, PGM, PPM", nullptr)
                                             .categories(writepnm_categories);

}  // namespace imgforge::io
