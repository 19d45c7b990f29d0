// The writeascii operation: prints an image stream as a text image, one line a row (all
// parts, or one selected part), in the space's nominal units, the inverse of readascii;
// an info stream it prints as one line of separated values a record. Exports the init
// point QEngWriteAscii.
//
// Numbers are formatted with std::to_chars, so the process locale never changes them;
// each chunk's text is written with one checked call.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "io/textimage.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_sortpack.h"
#include "qeng_textimage.h"

namespace imgforge::io {
namespace {

constexpr const char* who = "QEngWriteAscii";

// One field of a record as its header describes it: type is c, i or f, and size is the width of
// all count values together, the step to the next field. An i field with a count of 3 has a size
// of 12.
struct Field {
    char type = 0;
    int count = 0;
    int size = 0;
};

struct WriteAscii : OpRecord {
    Stream out;
    bool records = false;
    // Records.
    std::vector<Field> fields;
    // The distance from one record to the next in a chunk. The fields may fill less of it, and the
    // rest is then not printed.
    std::uint64_t record_bytes = 0;
    char separator = ',';
    // Images.
    int parts = 0;
    int selected = -1;  // the one part printed, or -1
    int bits = 8;
    bool pixel = false;
    int width = 0, height = 0, row = 0;
    QEngWin win{};
    // These drive print_row: a row is walked in passes of values_per_pass, and in each pass only
    // the indexes from first_index up to, but not including, end_index are printed.
    long long values_per_row = 0, values_per_pass = 0, first_index = 0, end_index = 0;
    std::uint64_t entry_bytes = 0;  // of entry 0's line
    std::uint64_t line_bytes = 0;   // of a whole input line
    // One entry for each part, masks and extra parts included, so that any part index can be
    // looked up directly.
    std::vector<double> scale, offset;
    std::vector<std::int32_t> samples;
    // Collects the header or a whole chunk's lines before one write; write_text empties it.
    std::string text;
};

void put_number(std::string& s, long long v) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room and its error code is not looked at.
    char buf[24];
    s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void put_fixed(std::string& s, double v) {
    // In fixed notation the largest double has 309 digits before the point; with a sign, the point
    // and 6 decimals that makes 317 characters, which fit.
    char buf[400];
    s.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr);
}

// trunc(t / scale) of t = trunc(s + offset), held within what "%d" prints.
long long nominal(double s, double offset, double scale) {
    // Truncation happens twice, before and after the division. A sample of 200 with offset 0.7 and
    // scale 2.5 becomes 200, then 80; without the inner step it would be 80.28 before the outer
    // one. The order matters where the fraction would carry the quotient past a whole number.
    const double v = std::trunc(std::trunc(s + offset) / scale);
    // NaN is the one value unequal to itself. It has to be caught here because clamp would let it
    // through, and converting it to an integer is undefined.
    if (!(v == v)) return 0;
    return (long long)std::clamp(v, -2147483648.0, 2147483647.0);
}

// Prints the window's columns of one unpacked row. Pixel interleave takes one pass over all
// values; scanline interleave takes one pass a part, so part_index counts the parts. The column
// counter runs over the skipped values too, and that ends the outer loop after values_per_row
// values.
void print_row(WriteAscii& op, const std::int32_t* row) {
    int part_index = 0;
    for (long long column = 0; column < op.values_per_row; ++part_index) {
        for (long long i = 0; i < op.values_per_pass; ++i, ++column) {
            if (i < op.first_index || i >= op.end_index) continue;
            // In pixel order the part follows from the position: with 3 parts, value 31 belongs to
            // part 1 of pixel 10. In scanline order the pass number is the part.
            const int p = op.pixel ? int(i % op.parts) : part_index;
            if (op.selected >= 0 && p != op.selected) continue;
            // In scanline order the parts lie one after another, each width values long: with a
            // width of 50, column 10 of part 2 is at 110.
            const std::int32_t s = row[op.pixel ? i : std::int64_t(part_index) * op.width + i];
            if (op.bits == 32) {
                float v;
                // At 32 bits the unpacked integer holds the bit pattern of a float, so its bytes
                // are copied over rather than its value converted.
                std::memcpy(&v, &s, sizeof v);
                // Float samples keep their fraction: offset and scale are applied without the
                // truncation and clamping that nominal does.
                put_fixed(op.text, (double(v) + op.offset[std::size_t(p)]) / op.scale[std::size_t(p)]);
            } else {
                put_number(op.text, nominal(double(std::uint32_t(s)), op.offset[std::size_t(p)], op.scale[std::size_t(p)]));
            }
            op.text += ' ';
        }
    }
    op.text += '\n';
}

// Writes what has gathered in op.text and clears it even on failure, so no text is written twice.
// Clearing keeps the string's storage for the next chunk in practice.
int write_text(QEngState* st, WriteAscii& op) {
    const bool ok = write_all(op.out.get(), reinterpret_cast<const unsigned char*>(op.text.data()), op.text.size());
    op.text.clear();
    return ok ? 1 : fail(st, msg::io, 0, "QEngWriteAscii: Error writing the text image.");
}

int chunk_fault(QEngState* st) { return fail(st, msg::chunks, -1, "QEngWriteAscii: Could not get input chunk."); }

int write_image_chunk(QEngState* st, WriteAscii& op) {
    const QEngChunk in = op.in_chunk;
    if (in.lines <= 0) return 1;
    // Rows beyond the image's height are dropped. Once row has reached height this gives 0 lines,
    // and the call goes on to write nothing.
    const std::uint64_t lines = std::min<std::uint64_t>(std::uint64_t(in.lines), std::uint64_t(op.height - op.row));
    // The length test covers only the lines used. With 0 lines the unsigned subtraction wraps and
    // the addition wraps it back, so the need comes out as 0.
    if (in.data == nullptr || in.bytes < 0 || std::uint64_t(in.bytes) < (lines - 1) * op.line_bytes + op.line_bytes)
        return chunk_fault(st);
    const std::size_t per_line = std::size_t(op.values_per_row);
    // Every sample takes one 32-bit slot whatever its packed depth, so a row is always
    // values_per_row slots long here.
    op.samples.resize(per_line * lines);
    for (std::uint64_t l = 0; l < lines; ++l) {
        const unsigned char* src = in.data + l * op.line_bytes;
        std::int32_t* dst = op.samples.data() + l * per_line;
        if (op.pixel) {
            QEngUnpackBits(src, dst, op.bits, per_line);
        } else {
            // Each part's line starts on its own entry_bytes boundary, so the parts are unpacked
            // one by one. A single run over the whole line would read any padding bits at the end
            // of a part as samples.
            for (int p = 0; p < op.parts; ++p)
                QEngUnpackBits(src + std::uint64_t(p) * op.entry_bytes, dst + std::size_t(p) * unsigned(op.width), op.bits,
                               unsigned(op.width));
        }
    }
    for (std::uint64_t l = 0; l < lines; ++l) {
        // op.row is the image row of the chunk's first line. It is advanced only after this loop,
        // so the window test works on image rows however the image is cut into chunks.
        const int r = op.row + int(l);
        if (r >= op.win.y && r < op.win.y + op.win.height) print_row(op, op.samples.data() + l * per_line);
    }
    op.row += int(lines);
    return write_text(st, op);
}

// Prints each record as one line. Init made sure that the fields together fit in record_bytes, so
// checking the chunk against whole records also covers every field read below.
int write_record_chunk(QEngState* st, WriteAscii& op) {
    const QEngChunk in = op.in_chunk;
    if (in.lines <= 0) return 1;
    if (in.data == nullptr || in.bytes < 0 || std::uint64_t(in.bytes) < std::uint64_t(in.lines) * op.record_bytes)
        return chunk_fault(st);
    for (int l = 0; l < in.lines; ++l) {
        // Taken from the record number and not carried over from the last field, so unused bytes
        // at a record's end do not shift the next one.
        const unsigned char* p = in.data + std::uint64_t(l) * op.record_bytes;
        bool first = true;
        for (const Field& f : op.fields) {
            // A c field is one string of count bytes and gives one value; the other types give
            // count values. A c field of 8 holding abc and an i field of 2 holding 5 and 6 print
            // as "abc",5,6 with the default separator.
            const int values = f.type == 'c' ? 1 : f.count;
            for (int k = 0; k < values; ++k) {
                if (!first) op.text += op.separator;
                first = false;
                if (f.type == 'c') {
                    // The text ends at its first zero byte, or after count bytes if it fills the
                    // field without one.
                    const auto* end = static_cast<const unsigned char*>(std::memchr(p, 0, std::size_t(f.count)));
                    op.text += '"';
                    op.text.append(reinterpret_cast<const char*>(p), std::size_t((end != nullptr ? end : p + f.count) - p));
                    op.text += '"';
                } else if (f.type == 'i') {
                    std::int32_t v;
                    // Fields are packed without regard to alignment, so an int or double may start
                    // at any address; copying the bytes avoids a misaligned read.
                    std::memcpy(&v, p + 4 * k, 4);
                    put_number(op.text, v);
                } else {
                    double v;
                    std::memcpy(&v, p + 8 * k, 8);
                    put_fixed(op.text, v);
                }
            }
            p += f.size;
        }
        op.text += '\n';
    }
    return write_text(st, op);
}

int write_ascii_process(QEngState* st) {
    auto& op = record_of<WriteAscii>(st);
    return engine_guard(st, [&] { return op.records ? write_record_chunk(st, op) : write_image_chunk(st, op); });
}

// Prepares the printing of records. The fields are read as field-0, field-1 and so on up to the
// first missing number, so a gap in the numbering ends the list. Window, scale, offset and part
// options play no role here, as init returns straight after this.
int record_mode(QEngState* st, WriteAscii& op, QEngHeaderStruct& in, const char* sepchar) {
    op.records = true;
    if (sepchar != nullptr && sepchar[0] != '\0') op.separator = sepchar[0];
    op.record_bytes = in.bytesPerLine[0];
    std::uint64_t total = 0;
    for (int i = 0;; ++i) {
        const std::string key = "field-" + std::to_string(i);
        const char* spec = QEHdrGetHeaderParam(in.rest, "Info", key.c_str());
        if (spec == nullptr) break;
        char* name = nullptr;
        Field f;
        const int parsed = QEngParseInfoField(spec, &name, &f.type, &f.count);
        // Only type and count are needed. The name is freed before the result is tested, so the
        // error returns below do not leak it.
        qeng_internal_free(name);
        if (parsed == 0) return fail(st, msg::allocation, 0, "QEngWriteAscii: Error allocating memory.");
        if (parsed != 1) return fail(st, msg::processing, -1, "QEngWriteAscii: Error parsing field description.");
        if (f.type != 'c' && f.type != 'i' && f.type != 'f')
            return fail(st, msg::processing, -1, "QEngWriteAscii: Malformed field description <%s>.", spec);
        // In 64 bits: a count from the header times its width may pass int.
        const std::uint64_t bytes = std::uint64_t(f.count) * (f.type == 'c' ? 1 : f.type == 'i' ? 4 : 8);
        total += bytes;
        if (bytes > 0x7fffffff) break;  // more than any record holds: refused below
        f.size = int(bytes);
        op.fields.push_back(f);
    }
    // This is what keeps write_record_chunk inside a record. Fields of 8 and 12 bytes need records
    // of at least 20.
    if (total > op.record_bytes || total > 0x7fffffff)
        return fail(st, msg::processing, -1, "QEngWriteAscii: Fields define more data(%llu bytes) then available(%llu bytes).",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(op.record_bytes));
    return 1;
}

const char* const writeascii_args[] = {"file:s", "filename:s", "window:wi", "fwindow:wf", "dot:", "noHeader:", "sep:i",
                                       "mask:", "omega:i", "scale:#F", "offset:#F", "sepchar:s", "input:h", nullptr};

// Builds the operation's state: it opens the output, checks the header, settles the part, window
// and encoding, and writes the text header. Rows are handled later by write_ascii_process, so
// every value that the row code divides by or indexes with has to be checked here.
int write_ascii_init(QEngArgv argv, QEngState** state) {
    WriteAscii* op = start_op<WriteAscii>(state, who);
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_file = 0, has_name = 0, has_win = 0, has_fwin = 0, dot = 0, no_header = 0, has_sep = 0, sep = 0, mask = 0;
    int has_omega = 0, omega = 0, has_scale = 0, has_offset = 0, has_sepchar = 0, has_input = 0;
    opkit::Text file, name, sepchar;
    QEngWin win{};
    QEngFWin fwin{};
    opkit::List<double> scales, offsets;
    void* input = nullptr;
    // The bindings are matched to writeascii_args by position; an option added, removed or moved
    // there needs the same change here.
    const int parsed = opkit::parse_args(
        argv, writeascii_args,
        {{&has_file, &file}, {&has_name, &name}, {&has_win, &win}, {&has_fwin, &fwin}, {&dot}, {&no_header},
         {&has_sep, &sep}, {&mask}, {&has_omega, &omega}, {&has_scale, &scales}, {&has_offset, &offsets},
         {&has_sepchar, &sepchar}, {&has_input, &input}});
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWriteAscii:  Error parsing arguments.");
    StreamArgs out;
    // If both file and filename are given, file wins. With neither, the name stays null and
    // open_or_fail decides what is opened.
    out.filename = has_file && file ? file.get() : has_name && name ? name.get() : nullptr;
    if (const int rc = open_or_fail(st, op->out, out, Direction::write, "QEngWriteAscii: could not open output stream."); rc != 1)
        return rc;
    auto** list = has_input ? static_cast<QEngHeaderStruct**>(input) : nullptr;
    if (list == nullptr) return fail(st, msg::headers, -1, "QEngWriteAscii:  Requires input headers.");
    int count = 0;
    while (list[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngWriteAscii:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct& in = *list[0];
    op->use_input_chunk();
    // Set before the branch to records, because both modes share this process function and
    // op.records picks the path in it.
    op->state.processPoint = write_ascii_process;
    if (in.type == QENG_HDR_TYPE_INFO) return record_mode(st, *op, in, sepchar.get());

    const long long image = in.imageParts, masks = in.maskParts, omegas = in.extraParts;
    // The sum is taken in 64 bits and capped before it becomes an int, so a huge part count cannot
    // wrap into a valid one.
    op->parts = int(std::min<long long>(image + masks + omegas, 1 << 20));
    if (op->parts < 1 || op->parts > QENG_HDR_MAX_PARTS || !opkit::takes_dimensions({false, false, 0x7fffffff}, in))
        return fail(st, msg::input_format, -1, "QEngWriteAscii: Image of %u x %u pixels and %lld parts cannot be printed.",
                    in.dims[0], in.dims[1], image + masks + omegas);
    op->width = int(in.dims[0]);
    op->height = int(in.dims[1]);
    op->bits = int(in.bitsPerSample[0]);
    // Each comparison counts as 0 or 1, so the sum is the number of options given. They all set
    // the same selected part and exclude one another.
    if ((mask != 0) + (has_sep != 0) + (has_omega != 0) > 1)
        return fail(st, msg::arguments, -1, "QEngWriteAscii: you can only choose 1: -mask, -sep, or -omega.");
    if (has_sep) {
        // Part 0 would select no part and print empty lines.
        if (sep > image || sep < 1) return fail(st, msg::arguments, -1, "QEngWriteAscii: invalid sep value given.");
        // sep counts from 1 and parts from 0: a sep of 2 prints part 1. Only image parts can be
        // chosen this way.
        op->selected = sep - 1;
    } else if (mask) {
        if (masks == 0) return fail(st, msg::arguments, -1, "QEngWriteAscii: no mask in image, but -mask option invoked.");
        // Parts are numbered image first, then masks, then extra ones, so the first mask has the
        // index image. With 3 image parts that is 3.
        op->selected = int(image);
    } else if (has_omega) {
        if (omegas == 0) return fail(st, msg::arguments, -1, "QEngWriteAscii: no omega in image, but -omega option invoked.");
        if (omega > omegas || omega < 0) return fail(st, msg::arguments, -1, "QEngWriteAscii: invalid omega value given.");
        op->selected = op->parts - 1;
    } else if (dot) {
        op->selected = 0;
    }
    // Fills op->win, from which the column range, the row test and the header's dimensions are
    // taken, so it has to come before them.
    if (const int r = textimage::resolve(st, who, has_win, win, has_fwin, fwin, op->width, op->height, op->win); r != 1) return r;
    if (image == 0) return fail(st, msg::allocation, -1, "QEngWriteAscii: could not allocate bit depth.");
    std::vector<double> image_scale, image_offset;
    const QEngColor colour = QEngColor(in.photometry);
    const int s = textimage::part_encoding(true, has_scale ? scales.begin() : nullptr, scales.count(), int(image), colour,
                                           op->bits, image_scale);
    if (s == 0) return fail(st, msg::allocation, 0, "QEngWriteAscii: could not allocate encoding params.");
    if (s == -2) return fail(st, msg::arguments, -1, "QEngWriteAscii: invalid number of scale parameters.");
    if (s != 1) return fail(st, msg::processing, -1, "QEngWriteAscii: Unable to find encoding scale.");
    // print_row and nominal divide by the scale without a test of their own.
    for (double v : image_scale)
        if (v == 0) return fail(st, msg::arguments, -1, "QEngWriteAscii: Cannot have a scale of 0.0.");
    const int o = textimage::part_encoding(false, has_offset ? offsets.begin() : nullptr, offsets.count(), int(image), colour,
                                           op->bits, image_offset);
    if (o == 0) return fail(st, msg::allocation, 0, "QEngWriteAscii: could not allocate encoding params.");
    if (o == -2) return fail(st, msg::arguments, -1, "QEngWriteAscii: invalid number of offset parameters.");
    if (o != 1) return fail(st, msg::processing, -1, "QEngWriteAscii: Unable to find encoding offset.");
    // Only image parts have an encoding. Masks and extra parts keep scale 1 and offset 0, which
    // prints their integer samples as they are.
    op->scale.assign(std::size_t(op->parts), 1.0);
    op->offset.assign(std::size_t(op->parts), 0.0);
    std::copy(image_scale.begin(), image_scale.end(), op->scale.begin());
    std::copy(image_offset.begin(), image_offset.end(), op->offset.begin());

    op->values_per_row = std::int64_t(op->parts) * op->width;
    op->pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    if (in.interleave == QENG_INTERLEAVE_PIXEL) {
        // Pixel order counts values, not pixels. For a window at x 10, 5 pixels wide, in an image
        // of 3 parts, the range is 30 up to 45; in scanline order it is 10 up to 15 in each part's
        // pass.
        op->first_index = std::int64_t(op->win.x) * op->parts;
        op->end_index = (std::int64_t(op->win.x) + op->win.width) * op->parts;
        op->values_per_pass = op->values_per_row;
    } else if (in.interleave == QENG_INTERLEAVE_SCANLINE) {
        op->first_index = op->win.x;
        op->end_index = std::int64_t(op->win.x) + op->win.width;
        op->values_per_pass = op->width;
    } else {
        return fail(st, msg::input_format, -1, "QEngWriteAscii: Can only support scanline/pixel interleave.");
    }

    if (!no_header) {
        std::string& t = op->text;
        const char* word = op->pixel ? "pixel" : "scanline";
        char head[128];
        const int w = op->win.width, h = op->win.height;
        // The order of these tests matters: dot comes first, and a one-part image gets the short
        // form even with sep given. A 50 by 50 window with dot gives 2500 50 25.
        if (dot)
            std::snprintf(head, sizeof head, "%d %d %d \n", int(std::int64_t(w) * h), h, w / 2);
        else if (op->parts == 1)
            std::snprintf(head, sizeof head, "%d %d \n", w, h);
        else if (mask)
            std::snprintf(head, sizeof head, "%d %d 0 1 0 \ngraylinear\n%s\n", w, h, word);
        else if (has_sep)
            std::snprintf(head, sizeof head, "%d %d 1 0 0 \ngraylinear\n%s\n", w, h, word);
        else if (has_omega)
            std::snprintf(head, sizeof head, "%d %d 0 0 1 \ngraylinear\n%s\n", w, h, word);
        else {
            const char* space = QEngClr2Str(colour);
            std::snprintf(head, sizeof head, "%d %d %lld %lld %lld \n%s\n%s\n", w, h, image, masks, omegas,
                          space != nullptr ? space : "", word);
        }
        t = head;
        if (write_text(st, *op) != 1) return fail(st, msg::io, -1, "QEngWriteAscii: Error writing the text image.");
    }
    if (!((op->bits >= 1 && op->bits <= 16) || op->bits == 32))
        return fail(st, msg::input_format, -1, "QEngWriteAscii: Only supports 1 through 16, or 32 bits/sample.");
    // An input line must hold the samples the unpacking takes from it.
    op->entry_bytes = in.bytesPerLine[0];
    const std::uint64_t samples = op->pixel ? std::uint64_t(op->values_per_row) : std::uint64_t(op->width);
    // Compared in bits, so depths that do not fill bytes work out: 50 samples of 12 bits need 600
    // bits, or 75 bytes. In pixel order the line holds the samples of all parts, in scanline order
    // those of one.
    if (op->entry_bytes * 8 < samples * unsigned(op->bits))
        return fail(st, msg::input_format, -1, "QEngWriteAscii: %llu bytes a scanline cannot hold %llu samples.",
                    static_cast<unsigned long long>(op->entry_bytes), static_cast<unsigned long long>(samples));
    // In scanline order the line is made up of one entry for each part, all taken to be as long as
    // entry 0.
    op->line_bytes = op->pixel ? op->entry_bytes : op->entry_bytes * unsigned(op->parts);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteAscii(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_ascii_init(argv, made); });
}

namespace {
// The tests compare checksums of the written file, so a change to any printed byte, even the space
// before a line end, calls for new expected values.
const char* const writeascii_tests[] = {
    "pattern -wedge 0 0 0 255 255 255 127 0 255 255 127 0 -dimension 50 50 : writeascii -file %1 ; crc -expect 61632 "
    "-filename %1",
    "writeascii -infile %data/tests/tolp.int -file %1 ; crc -expect 57985 35328 -filename %1", nullptr};
const char* const writeascii_categories[] = {"writers", nullptr};
}  // namespace

// Uses the same option list that init parses with, so the description and the parser cannot drift
// apart. It has no outputs, since the text goes to a stream and not to a next stage.
extern const QEngFuncDesc writeascii_descriptor = opkit::Describe("writeascii", "QEngWriteAscii", QEngWriteAscii)
                                                      .args(writeascii_args)
                                                      .outputs(0)
                                                      .synchronous(false)
                                                      .interleaves(15)
                                                      .tests(writeascii_tests)
                                                      .about("writes an image editable with a text editor", nullptr)
                                                      .categories(writeascii_categories);

}  // namespace imgforge::io
