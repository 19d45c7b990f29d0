// The readascii operation: reads a text image (a header of one to three lines with the
// dimensions, part counts, colour space and interleave, then the samples as decimal
// numbers in the space's nominal units) and delivers it one scanline a call. Exports the
// init point QEngReadAscii.
//
// The file is read through a C stream. Numbers are scanned with std::from_chars, so the
// process locale never changes what a text means. The reader never marks a last chunk:
// the consumer stops after the scanlines the header announces.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "core/checked.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "io/textimage.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_sortpack.h"
#include "qeng_textimage.h"

namespace imgforge::io {
namespace {

constexpr const char* who = "QEngReadAscii";
constexpr int line_capacity = 64;  // a header line holds at most 62 characters and its end

struct FileClose {
    void operator()(std::FILE* f) const noexcept {
        if (f != nullptr && f != stdin) std::fclose(f);
    }
};

struct ReadAscii : OpRecord {
    std::unique_ptr<std::FILE, FileClose> file;
    HeaderPtr header;
    int parts = 0, image_parts = 0;
    int bits = 8;
    double largest = 255;
    bool pixel = false;
    int row = 0, height = 0;
    QEngWin win{};
    long long values_per_row = 0, values_per_pass = 0, first_index = 0, end_index = 0;
    std::uint64_t sep_bytes = 0, line_bytes = 0;
    std::vector<double> scale, offset;
    // One window row. Every sample is read before the row is packed, so it is left
    // unfilled: a header of a few bytes may ask for a row of a gigabyte, which the file's
    // end then refuses before more than its values are touched.
    std::unique_ptr<std::int32_t[]> samples;
    std::size_t sample_count = 0;
    std::vector<unsigned char> out;     // one output scanline
};

// White space as the C locale has it, whatever the process locale is.
bool blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Line { complete, too_long, none };

// One header line into buf: up to and including its first line feed or carriage return
// (a carriage return and line feed count as one end). Lines of 63 characters without an
// end are too long.
Line read_line(std::FILE* f, char (&buf)[line_capacity]) {
    int n = 0;
    while (n < line_capacity - 1) {
        const int c = std::getc(f);
        if (c == EOF) return Line::none;
        buf[n++] = char(c);
        if (c == '\n' || c == '\r') {
            if (c == '\r') {
                const int next = std::getc(f);
                if (next != '\n' && next != EOF) std::ungetc(next, f);
            }
            buf[n] = '\0';
            return Line::complete;
        }
    }
    return Line::too_long;
}

// An integer as "%d" scans it: white space, an optional sign, digits.
const char* scan_int(const char* p, const char* end, long long& v) {
    while (p < end && blank(static_cast<unsigned char>(*p))) ++p;
    if (p < end && *p == '+' && ++p < end && *p == '-') return nullptr;
    const auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() ? r.ptr : nullptr;
}

bool begins_with_int(const char* line) {
    long long v;
    return scan_int(line, line + std::strlen(line), v) != nullptr;
}

bool word_is(const char* line, const char* word) { return strncasecmp(line, word, std::strlen(word)) == 0; }

int interleave_of(const char* line) {
    if (word_is(line, "pixel")) return QENG_INTERLEAVE_PIXEL;
    if (word_is(line, "scanline")) return QENG_INTERLEAVE_SCANLINE;
    if (word_is(line, "frame")) return QENG_INTERLEAVE_FRAME;
    if (word_is(line, "compress")) return QENG_INTERLEAVE_COMPRESSION;
    return 23;
}

// The next number of the data as "%f" reads it, without the locale. False at the end of
// the data or at a text that is no number.
bool read_value(std::FILE* f, float& v) {
    // One call reads the stream at a time, so its lock need not be taken per character.
    int c;
    do c = getc_unlocked(f);
    while (c != EOF && blank(c));
    char token[128];
    std::size_t n = 0;
    while (c != EOF && !blank(c)) {
        if (n == sizeof token - 1) return false;
        token[n++] = char(c);
        c = getc_unlocked(f);
    }
    if (n == 0) return false;
    // Most values are short integers, exact in single precision: no general conversion.
    const bool negative = token[0] == '-';
    if (n - negative >= 1 && n - negative <= 7) {
        std::uint32_t x = 0;
        std::size_t k = negative;
        while (k < n && token[k] >= '0' && token[k] <= '9') x = x * 10 + std::uint32_t(token[k++] - '0');
        if (k == n) {
            v = negative ? -float(x) : float(x);
            return true;
        }
    }
    const char* p = token;
    if (*p == '+' && n > 1 && token[1] != '-') ++p;
    const auto r = std::from_chars(p, token + n, v);
    // Not-a-number has no sample to become.
    return r.ec == std::errc() && r.ptr == token + n && !std::isnan(v);
}

// Out-of-range values are clipped with a warning; a 32-bit sample is the real's bit pattern.
std::int32_t stored_sample(const ReadAscii& op, float v) {
    if (op.bits == 32) {
        std::int32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    }
    if (v > op.largest) {
        QEngError("QEngReadAscii: Warning - image ");
        QEngError("intensity %f is out ", double(v));
        QEngError("of range for %d ", op.bits);
        QEngError("bits.\n");
        return std::int32_t(op.largest);
    }
    if (v < 0) {
        QEngError("QEngReadAscii: Warning - image ");
        QEngError("intensity %f is out of ", double(v));
        QEngError("range - clipped to 0.0\n");
        return 0;
    }
    return std::int32_t(std::trunc(v + 0.5f));
}

int ran_out(QEngState* st, const ReadAscii& op) {
    return fail(st, msg::input_format, -1,
                "QEngReadAscii: Ran out of data on line                                       %d when expecting %d "
                "scanlines. \n",
                op.row, op.height);
}

int read_ascii_row(QEngState* st) {
    auto& op = record_of<ReadAscii>(st);
    op.deliver(op.out.data(), 0, 0, op.out.size(), false);
    if (op.row >= op.height) return 1;
    std::FILE* f = op.file.get();
    float v;
    if (op.row < op.win.y || op.row >= op.win.y + op.win.height) {
        for (long long k = 0; k < op.values_per_row; ++k)
            if (!read_value(f, v)) return ran_out(st, op);
        ++op.row;
        return 1;
    }
    std::size_t next = 0;
    int part_index = 0;
    for (long long column = 0; column < op.values_per_row; ++part_index) {
        for (long long i = 0; i < op.values_per_pass; ++i, ++column) {
            if (!read_value(f, v)) return ran_out(st, op);
            if (i < op.first_index || i >= op.end_index) continue;
            const int p = op.pixel ? int(i % op.parts) : part_index;
            if (p < op.image_parts) {
                v = float(v * op.scale[std::size_t(p)]);
                v = float(v - op.offset[std::size_t(p)]);
            }
            op.samples[next++] = stored_sample(op, v);
        }
    }
    if (op.pixel) {
        QEngPackBits(op.samples.get(), op.out.data(), op.bits, op.sample_count);
    } else {
        const std::size_t w = std::size_t(op.win.width);
        for (int p = 0; p < op.parts; ++p)
            QEngPackBits(op.samples.get() + std::size_t(p) * w, op.out.data() + std::size_t(p) * op.sep_bytes, op.bits, w);
    }
    ++op.row;
    return op.deliver(op.out.data(), 1, op.line_bytes, op.out.size(), false);
}

int read_ascii_process(QEngState* st) {
    return engine_guard(st, [&] { return read_ascii_row(st); });
}

const char* const readascii_args[] = {"file:s", "bits:i", "window:wi", "fwindow:wf", "offset:#F", "scale:#F", nullptr};

int read_ascii_init(QEngArgv argv, QEngState** state) {
    ReadAscii* op = start_op<ReadAscii>(state, who);
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_file = 0, has_bits = 0, bits = 8, has_win = 0, has_fwin = 0, has_offset = 0, has_scale = 0;
    opkit::Text file;
    QEngWin win{};
    QEngFWin fwin{};
    opkit::List<double> offsets, scales;
    const int parsed = opkit::parse_args(argv, readascii_args,
                                         {{&has_file, &file}, {&has_bits, &bits}, {&has_win, &win}, {&has_fwin, &fwin},
                                          {&has_offset, &offsets}, {&has_scale, &scales}});
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadAscii:  Error parsing arguments.");
    if (has_file && file) {
        op->file.reset(std::fopen(file.get(), "rb"));
        if (!op->file) return fail(st, msg::file_open, -1, "QEngReadAscii: Error configuring input (file).");
    } else {
        op->file.reset(stdin);
    }
    std::FILE* f = op->file.get();
    char line[line_capacity];
    if (read_line(f, line) != Line::complete) return fail(st, msg::io, -1, "QEngReadAscii: Could not get first line of data.");
    long long n[5] = {0, 0, 0, 0, 0};
    int found = 0;
    for (const char* p = line; found < 5 && (p = scan_int(p, line + std::strlen(line), n[found])) != nullptr;) ++found;
    if (found < 2) return fail(st, msg::input_format, -1, "QEngReadAscii: Cannot find dimensions of data.");
    long long width = n[0], height = n[1], image = 1, mask = 0, omega = 0;
    bool need_line2 = false;
    if (found > 2) {
        image = n[2];
        mask = n[3];
        omega = n[4];
        if (image == 0 && mask == 0 && omega == 0) return fail(st, msg::input_format, -1, "QEngReadAscii: Invalid image parts found.");
        need_line2 = image != 0 || mask == 1 || omega != 0;
    }
    // Sizes from the text are refused before any buffer is sized by them.
    if (width < 1 || height < 1 || width > 0x7fffffff || height > 0x7fffffff || image < 0 || mask < 0 || omega < 0 ||
        image + mask + omega > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1,
                    "QEngReadAscii: Image of %lld x %lld pixels and %lld, %lld, %lld parts passes the engine's limits.", width,
                    height, image, mask, omega);
    op->parts = int(image + mask + omega);
    op->image_parts = int(image);
    QEngColor colour = QENG_COLOR_GRAY_LINEAR;
    int interleave = QENG_INTERLEAVE_SCANLINE;
    bool overrun = false;
    if (need_line2) {
        if (read_line(f, line) != Line::complete) return fail(st, msg::io, -1, "QEngReadAscii: Could not get second line of data.");
        if (begins_with_int(line)) {
            colour = QEngGetDefaultColor(int(image));
            overrun = true;
        } else {
            colour = QEngStr2Clr(line);
            interleave = interleave_of(line);
            if (colour == 0 && interleave != 23) {
                colour = QEngGetDefaultColor(int(image));
            } else {
                if (read_line(f, line) != Line::complete)
                    return fail(st, msg::io, -1, "QEngReadAscii: Could not get third line of data.");
                if (begins_with_int(line)) {
                    interleave = QENG_INTERLEAVE_SCANLINE;
                    overrun = true;
                } else {
                    interleave = interleave_of(line);
                }
            }
        }
    }
    if (colour == QENG_COLOR_ICC_XYZ) {
        if (has_bits && bits != 16) return fail(st, msg::arguments, -1, "QEngReadAscii: ICC XYZ is only defined in 16-bits.");
        bits = 16;
    } else if (!has_bits) {
        bits = 8;
    }
    if (!((bits >= 1 && bits <= 16) || bits == 32))
        return fail(st, msg::arguments, -1, "QEngReadAscii: Only supports 8, 16, or 32 bits/sample.");
    op->bits = bits;
    op->largest = bits == 32 ? 0 : double((std::uint32_t{1} << bits) - 1);
    if (image != 0) {
        const int s = textimage::part_encoding(true, has_scale ? scales.begin() : nullptr, scales.count(), int(image), colour,
                                               bits, op->scale);
        if (s == 0) return fail(st, msg::allocation, 0, "QEngReadAscii: could not allocate encoding params.");
        if (s == -2) return fail(st, msg::arguments, -1, "QEngReadAscii: invalid number of scale parameters.");
        if (s != 1) return fail(st, msg::arguments, -1, "QEngReadAscii: Unable to find encoding scale.");
        const int o = textimage::part_encoding(false, has_offset ? offsets.begin() : nullptr, offsets.count(), int(image),
                                               colour, bits, op->offset);
        if (o == 0) return fail(st, msg::allocation, 0, "QEngReadAscii: could not allocate encoding params.");
        if (o == -2) return fail(st, msg::arguments, -1, "QEngReadAscii: invalid number of offset parameters.");
        if (o != 1) return fail(st, msg::arguments, -1, "QEngReadAscii: Unable to find encoding offset.");
    }
    if (const int r = textimage::resolve(st, who, has_win, win, has_fwin, fwin, int(width), int(height), op->win); r != 1) return r;
    op->height = int(height);
    op->values_per_row = op->parts * width;
    op->pixel = interleave == QENG_INTERLEAVE_PIXEL;
    if (interleave == QENG_INTERLEAVE_SCANLINE) {
        op->values_per_pass = width;
        op->first_index = op->win.x;
        op->end_index = std::int64_t(op->win.x) + op->win.width;
    } else if (op->pixel) {
        op->values_per_pass = op->parts * width;
        op->first_index = std::int64_t(op->win.x) * op->parts;
        op->end_index = (std::int64_t(op->win.x) + op->win.width) * op->parts;
    } else {
        return fail(st, msg::arguments, -1, "QEngReadAscii: Can only support scanline/pixel interleave.");
    }
    const std::uint64_t w = std::uint64_t(op->win.width);
    op->sep_bytes = std::uint64_t(QEngCalcBytesPerSep(bits, int(w)));
    const std::uint64_t pixel_bytes = (std::uint64_t(bits) * unsigned(op->parts) * w + 7) / 8;
    op->line_bytes = op->pixel ? (pixel_bytes + 1) / 2 * 2 : op->sep_bytes * unsigned(op->parts);
    // The two row buffers are sized from the header alone, before any value is read: a
    // few bytes of text must not claim gigabytes.
    const std::uint64_t row_bytes = w * unsigned(op->parts) * 4;
    if (op->line_bytes > max_chunk_bytes || row_bytes > max_chunk_bytes || op->line_bytes + row_bytes > max_alloc_bytes)
        return fail(st, msg::input_format, -1, "QEngReadAscii: Lines of %llu pixels and %d parts pass the engine's limits.",
                    static_cast<unsigned long long>(w), op->parts);

    QEHdrMethods m{};
    QEngHeaderStruct* made = nullptr;
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::allocation, 0, "QEngReadAscii:  Error allocating output headers.");
    op->header.reset(made);
    QEngHeaderStruct& h = *made;
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.byteOrder = 0;
    h.imageParts = unsigned(image);
    h.maskParts = unsigned(mask);
    h.extraParts = unsigned(omega);
    h.dimCount = 2;
    h.dims[0] = unsigned(w);
    h.dims[1] = unsigned(op->win.height);
    h.interleave = interleave;
    h.photometry = colour;
    for (int k = 0; k < (op->pixel ? 1 : op->parts); ++k) {
        h.bitsPerSample[k] = unsigned(bits);
        h.bytesPerLine[k] = unsigned(op->pixel ? op->line_bytes : op->sep_bytes);
    }
    op->use_output_header(made);
    op->use_output_chunk();
    op->out.assign(op->line_bytes, 0);
    op->sample_count = std::size_t(w) * unsigned(op->parts);
    op->samples.reset(new std::int32_t[op->sample_count]);
    if (overrun) {
        return fail(st, msg::processing, -1, "%s",
                    "If more than 1 sep specified, then you need \nto give color space and interleave.\n"
                    "QEngReadAscii: Cannot support overbite (yet).\n");
    }
    op->deliver(op->out.data(), 0, 0, op->out.size(), false);
    op->state.processPoint = read_ascii_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadAscii(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_ascii_init(argv, made); });
}

namespace {
const char* const readascii_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readascii_descriptor = opkit::Describe("readascii", "QEngReadAscii", QEngReadAscii)
                                                     .args(readascii_args)
                                                     .inputs(0)
                                                     .synchronous(false)
                                                     .interleaves(15)
                                                     .about("reads an image that was created with a text editor", nullptr)
                                                     .categories(readascii_categories);

}  // namespace imgforge::io
