// The Scitex operations: readct and writect (continuous-tone files, one byte a pixel per
// separation, each separation row padded to an even length) and readlw (line work:
// run-length pairs of colour-table indices, with a mask part for the colours printed as
// 224 in every separation). Exports the init points QEngReadct, QEngWritect and QEngReadlw.
//
// Both formats start with a 1024-byte header block (the name, the file type at byte 80) and
// a 1024-byte parameter block whose sizes are text; the older CT layout has only a
// 256-byte parameter block. Stored bytes are ink amounts: the readers deliver their
// complements and the writer stores complements, unless "noinvert:".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_simplefiles.h"

namespace imgforge::io {
namespace {

// Size of each header block in the current CT layout and in LW. writect writes two of them at
// once, so its parameter block starts at byte 1024 of the file.
constexpr std::size_t block_bytes = 1024;
// The older CT layout's whole parameter block. It is also enough to reach the file type at byte
// 80, so readct reads this much before it knows which layout it has.
constexpr std::size_t old_block_bytes = 256;
// The writer's separation mask is a 16-bit field with one bit a separation, so 16 is also the most
// that field can describe.
constexpr unsigned max_separations = 16;

// A size field of the parameter block: optional blanks, a sign and decimal digits, as a
// base-10 text to integer conversion reads it; 0 when it holds no number.
long long text_number(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    bool negative = false;
    // The sign is stepped over whether it is plus or minus. "+00000002400" gives 2400 and "-5"
    // gives -5, which the callers refuse as below 1.
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    long long v = 0;
    // Digits stop being added once v reaches 2^40, so a field of any length cannot overflow. A
    // value that large is still past INT32_MAX, so the callers' range checks refuse it.
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
        if (v < (1ll << 40)) v = v * 10 + (p[i] - '0');
    return negative ? -v : v;
}

// The field's text up to its first zero byte, for messages.
std::string field_text(const unsigned char* p, std::size_t n) {
    std::string s;
    // Bytes outside printable ASCII become "?", so a damaged field cannot put control characters
    // into a message.
    for (std::size_t i = 0; i < n && p[i] != 0; ++i) s += char(p[i] >= 32 && p[i] < 127 ? p[i] : '?');
    return s;
}

// Two separations, and five or more, have no colour space of their own here and are described as
// multi-part.
int photometry_of(unsigned separations) {
    return separations == 1 ? QENG_COLOR_GRAY_LINEAR
           : separations == 3 ? QENG_COLOR_GEN_RGB
           : separations == 4 ? QENG_COLOR_CMYK_LINEAR
                              : QENG_COLOR_MULTI_PART;
}

// A fresh internal header structure; null when memory runs out.
QEngHeaderStruct* new_header() {
    // Both calls must return 1 before the pointer is used. The caller owns the result; both
    // readers put it straight into their HeaderPtr.
    QEHdrMethods m{};
    QEngHeaderStruct* made = nullptr;
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1) return nullptr;
    return made;
}

// Sets the raster fields of a scanline-interleaved image of 8-bit parts.
void set_raster(QEngHeaderStruct& h, int photometry, unsigned image_parts, unsigned mask_parts, std::uint64_t width,
                std::uint64_t height) {
    // Delivered rows carry no pad byte, so every part's line is exactly width bytes. Callers check
    // width and height against INT32_MAX first, so the narrowing to 32 bits loses nothing.
    h.photometry = photometry;
    h.imageParts = image_parts;
    h.maskParts = mask_parts;
    h.extraParts = 0;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(width);
    h.dims[1] = std::uint32_t(height);
    for (unsigned p = 0; p < image_parts + mask_parts; ++p) {
        h.bitsPerSample[p] = 8;
        h.bytesPerLine[p] = std::uint32_t(width);
    }
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    // One scanline across all parts, the least a chunk can hold. The readers check this product
    // against their chunk limits before calling.
    h.minimumChunk = std::uint32_t(width * (image_parts + mask_parts));
}

// ---------------------------------------------------------------- readct

struct ReadCt : OpRecord {
    Stream in;
    // Read ahead by a mebibyte: a read costs the kernel a toll of its own beside the copying,
    // which smaller reads pay several times over.
    InputBuffer buf{std::size_t(1) << 20};
    HeaderPtr header;
    bool invert = true;
    unsigned separations = 0;
    // padded is the length of one separation row in the file, width rounded up to even; width is
    // the length delivered.
    std::uint64_t width = 0, height = 0, padded = 0;
    // lines_left counts down from the height. A failed read also sets it to 0, which ends the
    // image for later calls.
    std::uint64_t lines_left = 0, lines_per_chunk = 10;
    // raw receives rows as the file lays them out; out receives rows with the pad byte cut off.
    // The process call delivers from whichever one its path filled last.
    std::vector<unsigned char> raw, out;
};

// Takes one of three paths: even-width rows to be inverted are complemented from the read-ahead
// window into raw; rows that need trimming are read into raw and rewritten in out; even-width rows
// kept as stored are read into raw and delivered from there.
int read_ct_process(QEngState* st) {
    auto& op = record_of<ReadCt>(st);
    op.out_chunk = QEngChunk{};  // a failed call hands out nothing
    const std::uint64_t n = std::min(op.lines_per_chunk, op.lines_left);
    // After the last line, or after a failed read, a further call gets an empty chunk marked last.
    if (n == 0) return op.deliver(nullptr, 0, 0, 0, true);
    // For a width of 5 and 4 separations, padded is 6, so a scanline takes 24 bytes in the file
    // and 20 in the output.
    const std::uint64_t raw_line = op.padded * op.separations, line = op.width * op.separations;
    unsigned char* data = op.raw.data();
    const std::uint64_t want = n * raw_line;
    if (op.invert && op.padded == op.width) {
        // Rows without padding are turned straight from the bytes read ahead: one pass
        // fewer than a copy and a turn.
        std::uint64_t done = 0;
        while (done < want) {
            const auto [ahead, len] = op.buf.window();
            if (len == 0) break;
            // A window may hold less than the chunk needs, hence the loop, or more. The cap leaves
            // the surplus in the buffer, where it begins the next chunk.
            const std::size_t take = std::size_t(std::min<std::uint64_t>(len, want - done));
            complement_bytes(data + done, ahead, take);
            op.buf.consume(take);
            done += take;
        }
        // A file that ends inside a chunk fails the whole chunk; the lines that did arrive are not
        // handed out. Clearing lines_left stops later calls from reading on.
        if (done != want) {
            op.lines_left = 0;
            return fail(st, msg::chunks, 0, "Failed to read incoming chunk");
        }
    } else {
        if (op.buf.read(data, want) != want) {
            op.lines_left = 0;
            return fail(st, msg::chunks, 0, "Failed to read incoming chunk");
        }
        if (op.invert || op.padded != op.width) {
            data = op.out.data();
            const unsigned char* s = op.raw.data();
            unsigned char* d = data;
            // Goes by separation rows, not scanlines. The source steps by padded and the target by
            // width, which drops the pad byte of an odd width.
            for (std::uint64_t r = 0; r < n * op.separations; ++r, s += op.padded, d += op.width) {
                if (op.invert)
                    complement_bytes(d, s, op.width);
                else
                    std::memcpy(d, s, op.width);
            }
        }
    }
    op.lines_left -= n;
    return op.deliver(data, n, n * line, n * line, op.lines_left == 0);
}

// The bindings in read_ct_init's parse_args call follow this order, and the descriptor publishes
// the same array, so a change here must be made there too.
const char* const readct_args[] = {"filename:s", "fid:i", "fd:i", "fp:v", "noinvert:", "linesin:i", nullptr};

// Reads and checks the header blocks, then sizes the buffers and sets the process point last.
// Returns 1 when ready, 0 when memory runs out and -1 for bad arguments, a failed open or an
// unusable file.
int read_ct_init(QEngArgv argv, QEngState** state) {
    ReadCt* op = start_op<ReadCt>(state, "QEngReadct");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_name = 0, has_fid = 0, has_fd = 0, has_fp = 0, noinvert = 0, has_lines = 0;
    char* name = nullptr;
    int fid = -1, fd = -1, lines = 10;
    void* fp = nullptr;
    const int parsed = opkit::parse_args(argv, readct_args,
                                         {{&has_name, &name}, {&has_fid, &fid}, {&has_fd, &fd}, {&has_fp, &fp}, {&noinvert}, {&has_lines, &lines}});
    // Takes ownership before the parse result is looked at, so a name that was already parsed is
    // released on the failing path too.
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing argument vector");
    op->invert = noinvert == 0;
    const StreamArgs s = read_args(has_name, name, has_fid, fid, has_fd, fd, has_fp, fp);
    if (const int rc = open_or_fail(st, op->in, s, Direction::read, "Error opening the input file"); rc != 1) return rc;
    // The buffer keeps only the raw pointer, so this has to follow the open. From here on all
    // reading must go through buf, since bytes it has read ahead are gone from the stream.
    op->buf.attach(op->in.get());

    unsigned char first[old_block_bytes];
    if (op->buf.read(first, sizeof first) != sizeof first) return fail(st, msg::io, -1, "Can't read first block");
    unsigned char params[block_bytes] = {};
    const std::string type(reinterpret_cast<const char*>(first + 80), 2);
    if (type == "CT") {
        // The other 768 bytes of the name block are read and dropped rather than skipped by a
        // seek, so input that cannot seek works as well.
        unsigned char rest[block_bytes - old_block_bytes];
        if (op->buf.read(rest, sizeof rest) != sizeof rest) return fail(st, msg::io, -1, "Error seeking on input stream");
        if (op->buf.read(params, block_bytes) != block_bytes) return fail(st, msg::io, -1, "Can't read first block");
    } else if (type == "BM" || type == "LW" || type == "PG" || type == "TX") {
        return fail(st, msg::input_format, -1, "File is not CT format");
    } else {
        // With none of the known types at byte 80, these 256 bytes are taken as the older layout's
        // parameter block, and pixel data follow at once. The fields used below end at byte 56,
        // well inside it.
        std::memcpy(params, first, old_block_bytes);
    }
    if (params[0] > 1) return fail(st, msg::input_format, -1, "Wrong units");
    op->separations = params[1];
    if (op->separations < 1 || op->separations > max_separations) return fail(st, msg::input_format, -1, "Number of separations is not supported");
    const long long h = text_number(params + 32, 12), w = text_number(params + 44, 12);
    // The sizes are text a file may hold anything in: 1 or more, and rows a chunk can carry.
    if (h < 1 || h > INT32_MAX) return fail(st, msg::input_format, -1, "Invalid height in pixels (%s)", field_text(params + 32, 12).c_str());
    if (w < 1 || w > INT32_MAX) return fail(st, msg::input_format, -1, "Invalid width in pixels (%s)", field_text(params + 44, 12).c_str());
    // Only a message: rows are still delivered in the order the file holds them.
    if (params[56] > 3) print_error(msg::input_format, "Scan direction not supported using default: LRTB\n");
    op->width = std::uint64_t(w);
    op->height = std::uint64_t(h);
    // Adds 1 to an odd width: 5 becomes 6, and 4 stays 4.
    op->padded = op->width + (op->width & 1);
    // What a file's sizes may make this reader hold at once: a line of 256 MiB is far past any
    // scanner's, and a chunk is cut to as many lines as fit in that.
    constexpr std::uint64_t max_held = std::uint64_t(1) << 28;
    if (op->padded * op->separations > max_held)
        return fail(st, msg::input_format, -1, "Invalid width in pixels (%s)", field_text(params + 44, 12).c_str());
    // The smallest of the lines asked for, the image height and the lines that fit in max_held. A
    // "linesin:" of 0 or less counts as 1. With scanlines of 100,000,000 bytes, 268,435,456 /
    // 100,000,000 allows 2 lines a chunk.
    op->lines_per_chunk = std::min<std::uint64_t>({std::uint64_t(std::max(has_lines ? lines : 10, 1)), op->height,
                                                   std::max<std::uint64_t>(1, max_held / (op->padded * op->separations))});
    const auto raw_bytes = checked_size(op->padded * op->separations, op->lines_per_chunk, 0, max_chunk_bytes);
    if (!raw_bytes) return fail(st, msg::input_format, -1, "Invalid width in pixels (%s)", field_text(params + 44, 12).c_str());

    op->header.reset(new_header());
    if (!op->header) return fail(st, msg::allocation, 0, "Unable to allocate a generic output buffer");
    set_raster(*op->header, photometry_of(op->separations), op->separations, 0, op->width, op->height);
    op->header->preferredChunk = std::uint32_t(op->width * op->separations * op->lines_per_chunk);
    op->raw.assign(*raw_bytes, 0);
    if (op->invert || op->padded != op->width) op->out.assign(op->width * op->separations * op->lines_per_chunk, 0);
    op->lines_left = op->height;
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    op->state.processPoint = read_ct_process;
    return 1;
}

// ---------------------------------------------------------------- writect

struct WriteCt : OpRecord {
    Stream out;
    bool invert = true;
    unsigned parts = 0;
    // padded_line is a whole scanline as stored: every part's row, each with its pad byte when the
    // width is odd.
    std::uint64_t width = 0, height = 0, padded_line = 0;
    std::uint64_t lines_left = 0;
    // Bytes each part's row takes in the input, which may be more than width.
    std::uint64_t in_bytes[QENG_HDR_MAX_PARTS] = {};
    std::vector<unsigned char> lines;
    // Set when a write fails. Later process calls then return 0 at once, and the end callback does
    // not also report the lines that never came.
    bool failed = false;
};

// Copies the chunk's rows into the record's own buffer with padding, complements that buffer in
// one pass and writes it in one call, so the caller's data stay untouched.
int write_ct_process(QEngState* st) {
    auto& op = record_of<WriteCt>(st);
    const QEngChunk in = op.in_chunk;
    if (op.failed) return 0;
    // An empty chunk is accepted, and so are lines beyond the image height, which are dropped.
    if (in.lines <= 0 || op.lines_left == 0) return 1;
    std::uint64_t in_line = 0;
    for (unsigned p = 0; p < op.parts; ++p) in_line += op.in_bytes[p];
    const std::uint64_t n = std::min<std::uint64_t>(op.lines_left, std::uint64_t(in.lines));
    // Only the lines that will be written have to be present. A negative byte count is taken as 0,
    // so it cannot turn into a huge unsigned number.
    if (in.data == nullptr || std::uint64_t(std::max(in.bytes, 0)) < n * in_line) return fail(st, msg::input_format, 0, "No input was supplied");
    // The buffer only grows, so chunks of varying size reuse the largest allocation so far.
    if (op.lines.size() < n * op.padded_line) op.lines.resize(n * op.padded_line);
    const unsigned char* s = in.data;
    unsigned char* d = op.lines.data();
    const std::uint64_t padded = op.width + (op.width & 1);
    for (std::uint64_t l = 0; l < n; ++l)
        for (unsigned p = 0; p < op.parts; ++p, d += padded) {
            std::memcpy(d, s, op.width);
            // The pad byte means nothing, but is stored as 0 so that files are alike.
            if (padded != op.width) d[op.width] = op.invert ? 255 : 0;
            // Steps by the input's own row length, which passes over any bytes beyond width.
            s += op.in_bytes[p];
        }
    if (op.invert) complement_bytes(op.lines.data(), op.lines.data(), n * op.padded_line);
    if (!write_all(op.out.get(), op.lines.data(), n * op.padded_line)) {
        op.failed = true;
        return fail(st, msg::io, 0, "Error writing the output stream");
    }
    op.lines_left -= n;
    return 1;
}

// Used in place of end_record because the writer's end has a result to give: 0 when lines are
// missing or the close fails.
int write_ct_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WriteCt>(st);
    // The process point is set only at the end of a successful init, so this test keeps an init
    // that failed from being reported as an unfinished image.
    int rc = op.state.processPoint == write_ct_process && !op.failed ? report_unfinished("QEngWritect", op.lines_left) : 1;
    // The stream is closed here, before the destructor, because a destructor could not return the
    // failure of a close that flushes the last data.
    rc = close_output("QEngWritect", op.out, rc);
    // The record lives inside the state's memory, so it is destroyed before that memory is freed;
    // only the local rc is used afterwards.
    op.~WriteCt();
    QEngFreeState(st);
    return rc;
}

// A length in units as the parameter block holds it: sign, ".", eight digits of the
// mantissa in [0.1, 1), "E", the exponent's sign ("+" above 0) and two digits.
std::string ct_length_text(double v) {
    // Written as a negated test so that NaN is caught along with zero and negative values. This
    // text has the same 14 characters as the normal form.
    if (!(v > 0) || !std::isfinite(v)) return "-.00000000E-00";
    // Finds the exponent that puts the mantissa in [0.1, 1). For 8, e is 1 and the digits are
    // 80000000, giving "+.80000000E+01".
    int e = int(std::floor(std::log10(v))) + 1;
    long long digits = std::llround(v / std::pow(10.0, e) * 1e8);
    // Rounding can carry the mantissa up to 1: 0.999999999 starts with e 0 and 100000000, and
    // becomes 10000000 with e 1. The other branch corrects an exponent that log10 put one too
    // high.
    if (digits >= 100000000) {
        digits /= 10;
        ++e;
    } else if (digits < 10000000) {
        digits *= 10;
        --e;
    }
    char text[32];
    // An exponent of 0 gets "-", so 0.5 gives "+.50000000E-00". The cap of 99 keeps the exponent
    // to two digits and the text to the 14 characters write_ct_init copies.
    std::snprintf(text, sizeof text, "+.%08lldE%c%02d", digits, e > 0 ? '+' : '-', std::min(std::abs(e), 99));
    return text;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules writect_shape =
    opkit::InputRules().dimensions_text("Expected a two-dimensional image with pixels and scanlines.", {true, false, 0x7fffffffu});

const char* const writect_args[] = {"filename:s", "resolution:f", "aresolution:ff", "units:s", "noinvert:", "input:h", nullptr};

// Checks the input header completely, then opens the file and writes both header blocks. The pixel
// rows follow from write_ct_process.
int write_ct_init(QEngArgv argv, QEngState** state) {
    WriteCt* op = start_op<WriteCt>(state, "QEngWritect");
    if (op == nullptr) return 0;
    // Replaces the callback start_op installed before anything can fail, so every later return is
    // ended by write_ct_end.
    op->state.endPoint = write_ct_end;
    QEngState* st = &op->state;
    int has_name = 0, has_res = 0, has_ares = 0, has_units = 0, noinvert = 0, has_input = 0;
    char *name = nullptr, *units = nullptr;
    double res = 300, ares[2] = {300, 300};
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, writect_args,
                                         {{&has_name, &name}, {&has_res, &res}, {&has_ares, &ares[0], &ares[1]}, {&has_units, &units},
                                          {&noinvert}, {&has_input, &input}});
    engine_ptr<char> own_name{name}, own_units{units};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing the argument vector");
    QEngHeaderStruct* in = has_input ? first_header(input) : nullptr;
    if (in == nullptr) return fail(st, msg::headers, -1, "No input header supplied");
    if (has_res) ares[0] = ares[1] = res;
    op->invert = noinvert == 0;
    // Mask and extra parts count as separations too and are stored as further rows.
    op->parts = in->imageParts + in->maskParts + in->extraParts;
    // The file holds 8-bit rows of 1 to 16 separations, part after part.
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, writect_shape, seen); r != 1) return r;
    if (op->parts < 1 || op->parts > max_separations) return fail(st, msg::input_format, -1, "Number of separations is not supported");
    // A single part has the same line layout under any interleave, so only images of several parts
    // must be scanline interleaved.
    if ((op->parts > 1 && in->interleave != QENG_INTERLEAVE_SCANLINE) || in->compression != 0)
        return fail(st, msg::input_format, -1, "Input image must be scanline interleaved and uncompressed.");
    op->width = in->dims[0];
    op->height = in->dims[1];
    for (unsigned p = 0; p < op->parts; ++p) {
        if (in->bitsPerSample[p] != 8) return fail(st, msg::input_format, -1, "Requires an 8 bit input image.");
        // A line size of 0 in the header is read as rows without padding.
        op->in_bytes[p] = in->bytesPerLine[p] != 0 ? in->bytesPerLine[p] : op->width;
        if (op->in_bytes[p] < op->width) return fail(st, msg::input_format, -1, "%llu bytes a scanline cannot hold %llu pixels.",
                                                     static_cast<unsigned long long>(op->in_bytes[p]), static_cast<unsigned long long>(op->width));
    }
    op->padded_line = (op->width + (op->width & 1)) * op->parts;
    if (!checked_size(op->padded_line, 1, 0, max_chunk_bytes)) return fail(st, msg::input_format, -1, "The scanlines are too long.");
    op->lines_left = op->height;

    StreamArgs s;
    // Opening waits until the input has passed its checks, because "wb" empties an existing file.
    // Without a name, open_stream falls through to the standard stream.
    s.filename = has_name ? name : nullptr;
    if (const int rc = open_or_fail(st, op->out, s, Direction::write, "Error opening the output stream"); rc != 1) return rc;
    unsigned char head[2 * block_bytes] = {};
    std::memset(head, ' ', 80);
    // At most 80 bytes and no terminator, so a long name is cut before it can reach the file type
    // at byte 80.
    if (has_name && name != nullptr) std::memcpy(head, name, std::min<std::size_t>(std::strlen(name), 80));
    head[80] = 'C';
    head[81] = 'T';
    unsigned char* p = head + block_bytes;
    // "mm" is stored as 0; any other unit, or none, as 1.
    p[0] = has_units && units != nullptr && std::strcmp(units, "mm") == 0 ? 0 : 1;
    p[1] = static_cast<unsigned char>(op->parts);
    // One bit for each separation present: 4 parts give 0x000F and 16 give 0xFFFF.
    store_le16(p + 2, static_cast<std::uint16_t>((1u << op->parts) - 1));
    // A resolution that is zero or negative falls back to 300. The first value serves the height
    // and the second the width.
    const double r0 = ares[0] > 0 ? ares[0] : 300, r1 = ares[1] > 0 ? ares[1] : 300;
    const std::string h_units = ct_length_text(double(op->height) / r0), w_units = ct_length_text(double(op->width) / r1);
    std::memcpy(p + 4, h_units.data(), 14);
    std::memcpy(p + 18, w_units.data(), 14);
    char number[16];
    // A sign and 11 digits make exactly 12 characters: 2400 becomes "+00000002400". The terminator
    // is left out of the copy, and text_number reads the field back.
    std::snprintf(number, sizeof number, "%+012d", int(op->height));
    std::memcpy(p + 32, number, 12);
    std::snprintf(number, sizeof number, "%+012d", int(op->width));
    std::memcpy(p + 44, number, 12);
    if (!write_all(op->out.get(), head, sizeof head)) {
        op->failed = true;
        return fail(st, msg::io, -1, "Error writing the output stream");
    }
    op->use_input_chunk();
    // Besides enabling processing, this tells write_ct_end that the headers are written and image
    // lines are due.
    op->state.processPoint = write_ct_process;
    return 1;
}

// ---------------------------------------------------------------- readlw

constexpr std::size_t lw_buffer_bytes = 4096;
// Byte 0 of a record is the colour index, and the separation values start at byte 2.
constexpr std::size_t colour_record_bytes = 18;

struct ReadLw : OpRecord {
    Stream in;
    HeaderPtr header;
    unsigned separations = 0;
    bool mask = false;
    std::uint64_t width = 0, height = 0, line = 0;
    // delivered counts lines handed out. Setting it to the height marks the end, which the failing
    // paths also do.
    std::uint64_t lines_per_chunk = 1, delivered = 0;
    // Per colour index: the separation values, then the mask value.
    std::vector<unsigned char> table;
    // 0 for a colour stored as 224 in every separation, else 1. Consulted only when the output has
    // a mask part.
    std::vector<unsigned char> opaque;
    // The spare byte gives room to complete a pair after a read of odd length.
    unsigned char inbuf[lw_buffer_bytes + 1] = {};
    std::size_t in_pos = 0, in_len = 0;
    std::vector<unsigned char> chunk;
};

// Decodes index and run pairs into separate rows, one for each separation and then the mask. A
// chunk ends only when a line is completed, and at that point x is 0 and toggle false, so both can
// be locals that start afresh in each call.
int read_lw_process(QEngState* st) {
    auto& op = record_of<ReadLw>(st);
    op.out_chunk = QEngChunk{};  // a failed call hands out nothing
    // Pixels that no run covers must come out as 0, not as leftovers from the previous chunk.
    std::fill(op.chunk.begin(), op.chunk.end(), 0);
    std::uint64_t filled = 0, x = 0;
    bool toggle = false;
    const unsigned stride = op.separations + 1;
    for (;;) {
        // Tested before reading, so a call after the last line, or after a failure, gives an empty
        // chunk marked last without touching the stream.
        if (filled >= op.lines_per_chunk || op.delivered + filled >= op.height) {
            op.delivered += filled;
            return op.deliver(op.chunk.data(), filled, filled * op.line, op.chunk.size(), op.delivered >= op.height);
        }
        if (op.in_pos >= op.in_len) {
            // Pairs stay whole: an odd read takes one more byte.
            int got = QEngIOReadBytes(op.in.get(), op.inbuf, int(lw_buffer_bytes));
            if (got > 0 && got % 2 == 1) got += std::max(QEngIOReadBytes(op.in.get(), op.inbuf + got, 1), 0);
            if (got < 2) {
                op.delivered = op.height;
                return fail(st, msg::input_format, 0, "QEngReadlw:  Premature end of file");
            }
            op.in_pos = 0;
            // If the extra byte could not be had, the odd one is dropped here, so in_pos + 1 is
            // always inside the bytes read.
            op.in_len = std::size_t(got) & ~std::size_t(1);
        }
        const unsigned index = op.inbuf[op.in_pos], run = op.inbuf[op.in_pos + 1];
        op.in_pos += 2;
        // Two zero pairs complete a line. The first only sends x back to 0, so runs after it paint
        // the same line again from the left; the second moves on to the next line.
        if (index == 0 && run == 0) {
            if (toggle) ++filled;
            toggle = !toggle;
            x = 0;
            continue;
        }
        if (index == 0 || run == 0) {
            op.delivered = op.height;
            return fail(st, msg::processing, 0, index == 0 ? "QEngReadlw:  Invalid color index" : "QEngReadlw:  Invalid run-length");
        }
        // Clips a run at the right edge: at x 90 of width 100, a run of 20 paints 10 pixels. Later
        // runs on a full line come to 0 and are skipped.
        const std::uint64_t n = std::min<std::uint64_t>(run, op.width - std::min(x, op.width));
        unsigned char* line = op.chunk.data() + filled * op.line;
        const unsigned char* e = op.table.data() + index * stride;
        if (n == 0) continue;
        // With a mask part, a transparent colour leaves the separations as they are and writes
        // only its mask value of 0.
        if (!op.mask || op.opaque[index])
            for (unsigned s = 0; s < op.separations; ++s) std::memset(line + s * op.width + x, e[s], n);
        if (op.mask) std::memset(line + op.separations * op.width + x, e[op.separations], n);
        x += n;
    }
}

const char* const readlw_args[] = {"filename:s", "fp:v", "noinvert:", "nomask:", "linesin:i", nullptr};

// Checks the header, builds the colour table and leaves the stream at the first run pair. Whether
// there is a mask part is known only after the whole table is read, so the line and chunk sizes
// are worked out after it.
int read_lw_init(QEngArgv argv, QEngState** state) {
    ReadLw* op = start_op<ReadLw>(state, "QEngReadlw");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_name = 0, has_fp = 0, noinvert = 0, nomask = 0, has_lines = 0, lines = 1;
    char* name = nullptr;
    void* fp = nullptr;
    const int parsed = opkit::parse_args(argv, readlw_args, {{&has_name, &name}, {&has_fp, &fp}, {&noinvert}, {&nomask}, {&has_lines, &lines}});
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadlw:  Error parsing arguments.");
    StreamArgs s;
    if (has_name && name != nullptr) {
        s.filename = name;
        const std::string text = std::string("QEngReadlw:  Error opening file <") + name + ">";
        if (const int rc = open_or_fail(st, op->in, s, Direction::read, text.c_str()); rc != 1) return rc;
    } else if (has_fp && fp != nullptr) {
        s.fp = static_cast<std::FILE*>(fp);
        if (const int rc = open_or_fail(st, op->in, s, Direction::read, "QEngReadlw:  Error opening file pointer"); rc != 1) return rc;
    } else {
        return fail(st, msg::arguments, -1, "QEngReadlw:  No input file given.");
    }
    op->lines_per_chunk = std::uint64_t(std::max(has_lines ? lines : 1, 1));
    op->header.reset(new_header());
    if (!op->header) return fail(st, msg::allocation, 0, "QEngReadlw:  Error creating output headers.");

    unsigned char block[block_bytes];
    // This block is read only to get past it; the next read overwrites it with the parameters.
    if (QEngIOReadBytes(op->in.get(), block, int(block_bytes)) != int(block_bytes)) return fail(st, msg::io, -1, "QEngReadlw:  Can't read LW name.");
    if (QEngIOReadBytes(op->in.get(), block, int(block_bytes)) != int(block_bytes))
        return fail(st, msg::io, -1, "QEngReadlw:  Can't read LW parameters.");
    const unsigned seps = block[1];
    if (seps == 0 || seps > 16) return fail(st, msg::input_format, -1, "QEngReadlw:  Invalid number of separations (%u)", seps);
    if (seps != 1 && seps != 4) return fail(st, msg::input_format, -1, "QEngReadlw:  what colorspace is (%u) seps in LW?", seps);
    op->separations = seps;
    const long long h = text_number(block + 32, 12), w = text_number(block + 44, 12);
    if (h < 1 || h > INT32_MAX)
        return fail(st, msg::input_format, -1, "QEngReadlw:  Invalid height (%lld) = %s", h, field_text(block + 32, 12).c_str());
    if (w < 1 || w > INT32_MAX) return fail(st, msg::input_format, -1, "QEngReadlw:  Invalid width (%lld)", w);
    const unsigned colours = block[56];
    if (colours < 1 || colours > 127) return fail(st, msg::input_format, -1, "QEngReadlw:  Invalid number of colors (%u)", colours);
    op->width = std::uint64_t(w);
    op->height = std::uint64_t(h);

    const unsigned stride = seps + 1;
    // Sized for every value an index byte can take, so the process call can look up an index the
    // file never defined without a range check.
    op->table.assign(256 * stride, 0);
    op->opaque.assign(256, 1);
    // A colour the table does not define prints no ink.
    for (unsigned i = 0; i < 256; ++i) {
        for (unsigned k = 0; k < seps; ++k) op->table[i * stride + k] = noinvert ? 0 : 255;
        op->table[i * stride + seps] = 255;
    }
    bool transparent = false;
    for (unsigned n = 0; n < colours; ++n) {
        unsigned char rec[colour_record_bytes];
        if (QEngIOReadBytes(op->in.get(), rec, int(sizeof rec)) != int(sizeof rec))
            return fail(st, msg::input_format, -1, "QEngReadlw:  Unable to read color[%u]", n);
        // Index 0 is reserved: in the run data it appears only in the zero pairs that end lines.
        if (rec[0] == 0) return fail(st, msg::input_format, -1, "QEngReadlw:  Invalid color index[%u] (%u)", n, unsigned(rec[0]));
        bool all224 = true;
        unsigned char* e = op->table.data() + rec[0] * stride;
        for (unsigned k = 0; k < seps; ++k) {
            all224 = all224 && rec[2 + k] == 224;
            e[k] = noinvert ? rec[2 + k] : static_cast<unsigned char>(255 - rec[2 + k]);
        }
        e[seps] = all224 ? 0 : 255;
        op->opaque[rec[0]] = all224 ? 0 : 1;
        transparent = transparent || all224;
    }
    // Under "nomask:" the transparent colours are painted like the others, with 224 or its
    // complement 31.
    op->mask = transparent && !nomask;
    // A width of 100 with 4 separations and a mask makes lines of 500 bytes.
    op->line = op->width * (seps + (op->mask ? 1 : 0));
    const auto chunk = checked_size(op->line, op->lines_per_chunk, 0, max_chunk_bytes);
    if (!chunk) return fail(st, msg::input_format, -1, "QEngReadlw:  Invalid width (%lld)", w);
    op->chunk.assign(*chunk, 0);
    set_raster(*op->header, seps == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_CMYK_LINEAR, seps, op->mask ? 1 : 0, op->width, op->height);
    op->header->preferredChunk = std::uint32_t(*chunk);
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    op->state.processPoint = read_lw_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadct(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_ct_init(argv, made); });
}
extern "C" IMGFORGE_API int QEngWritect(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_ct_init(argv, made); });
}
extern "C" IMGFORGE_API int QEngReadlw(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_lw_init(argv, made); });
}

namespace {
const char* const readers[] = {"readers", nullptr};
const char* const writers[] = {"writers", nullptr};
}  // namespace

// A const object at namespace scope is private to its source file by default; extern makes the
// descriptor visible to the list in io/operations.cpp.
extern const QEngFuncDesc readct_descriptor = opkit::Describe("readct", "QEngReadct", QEngReadct)
                                           .args(readct_args)
                                           .inputs(0)
                                           .synchronous(false)
                                           .about("reads a Scitex CT format (not the new variation)", nullptr)
                                           .categories(readers);
// The CT file holds 8 bits a separation; listed, so that automatic formatting makes them.
const int writect_depths[] = {8, -1};
extern const QEngFuncDesc writect_descriptor = opkit::Describe("writect", "QEngWritect", QEngWritect)
                                            .args(writect_args)
                                            .bit_depths(writect_depths)
                                            .outputs(0)
                                            .synchronous(false)
                                            .interleaves(QENG_DESC_SCANLINE)
                                            .about("writes a Scitex CT format (old style)", nullptr)
                                            .categories(writers);
extern const QEngFuncDesc readlw_descriptor = opkit::Describe("readlw", "QEngReadlw", QEngReadlw)
                                           .args(readlw_args)
                                           .inputs(0)
                                           .synchronous(false)
                                           .about("reads a Scitex lw format (not the new variation)", nullptr)
                                           .categories(readers);

}  // namespace imgforge::io
