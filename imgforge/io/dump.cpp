// The dump operation: prints a window of an image's samples, or the records of an info
// stream field by field, after a summary of the header. Exports the init point QEngDump.
//
// It runs on the single-input shape: the begin hook opens each blob (its title and column
// heads), the line callback prints a row or a record, the end hook closes the blob. Each
// callback formats into one text and writes it with one checked call. Floating-point
// values are formatted with std::to_chars, so the process locale never changes them.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "core/rows.h"
#include "io/dump.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_dump.h"
#include "qeng_infofield.h"
#include "qeng_sortpack.h"

namespace imgforge::io {
namespace {

// One field of an info record as info_summary reads it from the header. type is 'c' for text, 'i'
// for 4-byte integers or 'f' for 8-byte doubles, and bytes is count times that width, so three
// integers take 12. The fields stand in record order, since print_entry finds each one by adding
// up the bytes before it.
struct Field {
    std::string name;
    char type = 0;
    int count = 0;
    int bytes = 0;
};

// The state shared by init and the three callbacks. init fills in the window, the widths and the
// ranges; begin_blob resets the per-blob counters and may turn printing on; dump_line advances
// them; end_blob turns printing off.
struct DumpOp {
    opkit::OpHead head;
    Stream out;
    bool info = false;
    bool failed = false;
    // Image: the window and the table's widths.
    QEngWin win{};
    RowLayout rows;
    unsigned values = 0;      // a pixel's values: the larger of entries and samples
    int text_width = 0;       // T: a pixel's text with its parentheses
    int digits = 0;           // D: of the column numbers
    int column_width = 0;
    int centring = 0;
    std::vector<std::int32_t> unpacked;   // one entry's window samples
    // Scratch that print_row overwrites for each integer entry; image_summary sizes it once the
    // window's width is final.
    std::vector<unsigned char> extracted; // one entry's window bits
    // Info: the record's fields and the entry range.
    std::vector<Field> fields;
    // An entry_count of 0 means no limit, so the records from first_entry to the end of the blob
    // are printed.
    int first_entry = 0, entry_count = 0;
    // Blobs.
    bool blobs_known = false;
    std::uint32_t blobs = 0;
    // A blob_count of 0 means no limit, as with the entries.
    int first_blob = 0, blob_count = 0;
    // blob_index counts the blobs begun, skipped ones too, while blobs_printed counts only those
    // shown.
    int blob_index = 0, blobs_printed = 0;
    bool printing = false;
    // line_in_blob is the position in the blob and advances for unprinted lines as well;
    // printed_in_blob is compared with the window's height or the entry count.
    long line_in_blob = 0, printed_in_blob = 0;
    std::string text;  // what the current callback prints
};

}  // namespace

// Appends printf-style text to s. One call adds at most 255 characters and anything longer is cut,
// so text of unbounded length, such as a string field's content, is appended directly instead.
void append(std::string& s, const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, which can exceed the buffer; the
    // minimum keeps the append inside buf. A negative result, a formatting error, adds nothing.
    if (n > 0) s.append(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

namespace {

// "%1.6f" without the locale.
void append_fixed(std::string& s, double v) {
    // The largest finite double has 309 digits before the point; with a sign, the point and six
    // decimals that makes 317 characters, so the conversion fits and its error code needs no test.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    s.append(buf, r.ptr);
}

// The digits of a decimal count, as the table sizes them: values from 100000 on take 10.
int decimal_digits(std::uint64_t v) {
    if (v < 10) return 1;
    if (v < 100) return 2;
    if (v < 1000) return 3;
    if (v < 10000) return 4;
    if (v < 100000) return 5;
    return 10;
}

// The printed width of one sample. Integers take the width of their largest value: 8 bits give 255
// and so 3, 16 bits give 65535 and so 5. A 32-bit float is sized as "0.000000", 8 characters, and
// a 64-bit pair as two of those with braces and a comma, 19. Longer floats are not cut; they push
// the rest of the row to the right.
int value_digits(int bits) {
    // The 64-bit case has to leave before the shift below, because shifting a 64-bit value by 64
    // is undefined.
    if (bits == 64) return 19;
    if (bits == 32) return 8;
    return decimal_digits((std::uint64_t{1} << bits) - 1);
}

// Writes what the callback has gathered and empties the text. Empty text counts as success, so
// skipped lines and blobs cost no write. After a failed write, failed stays set and the callbacks
// return 0 at once without trying again.
int flush(DumpOp& op) {
    if (op.text.empty()) return 1;
    const bool ok = write_all(op.out.get(), reinterpret_cast<const unsigned char*>(op.text.data()), op.text.size());
    op.text.clear();
    if (ok) return 1;
    op.failed = true;
    return fail(&op.head.base.state, msg::io, 0, "dump: Error writing the dump.");
}

const char* interleave_name(int i) {
    switch (i) {
        case QENG_INTERLEAVE_SCANLINE: return "scanline";
        case QENG_INTERLEAVE_PIXEL: return "pixel";
        case QENG_INTERLEAVE_FRAME: return "frame";
        case QENG_INTERLEAVE_COMPRESSION: return "compression";
        default: return "<unknown>";
    }
}

const char* compression_name(int c) {
    switch (c) {
        case 0: return "uncompressed";
        case 1: return "JPEG";
        case 2: return "CCITT Group 3";
        case 3: return "CCITT Group 4";
        case 5: return "Fiala-Green";
        case 6: return "Deflate";
        case 10: return "LZW";
        case -1: return "Compressed, method not identified.";
        default: return "<unknown>";
    }
}

// Prints one scanline if it lies in the window. Integer samples are first unpacked for the whole
// window width, while floats are read straight from the line as they are printed.
void print_row(DumpOp& op, const unsigned char* line) {
    const long row = op.line_in_blob;
    // Rows above the window are passed over, and once height rows have been printed the rest of
    // the blob is ignored.
    if (row < op.win.y || op.printed_in_blob >= op.win.height) return;
    ++op.printed_in_blob;
    const RowLayout& r = op.rows;
    const unsigned width = unsigned(op.win.width);
    // Each entry's window samples, unpacked once for the row.
    std::vector<std::vector<std::int32_t>> samples(r.entries);
    std::vector<const unsigned char*> entry_at(r.entries);
    const unsigned char* p = line;
    // The entries lie one after another in the line, each taking in_bytes, so p steps from the
    // start of one to the start of the next.
    for (unsigned e = 0; e < r.entries; ++e) {
        entry_at[e] = p;
        const int bits = r.bits[e];
        if (bits != 32 && bits != 64) {
            const std::uint64_t n = std::uint64_t(width) * r.samples;
            // Samples may start in the middle of a byte, so the window is located in bits and
            // moved to the start of extracted. With x = 3, three samples a pixel and 8 bits, the
            // run starts at bit 72, which is byte 9.
            copy_bit_run_to_row(p, std::uint64_t(op.win.x) * r.samples * unsigned(bits), op.extracted.data(), n * unsigned(bits));
            samples[e].resize(n);
            QEngUnpackBits(op.extracted.data(), samples[e].data(), bits, n);
        }
        p += r.in_bytes[e];
    }
    append(op.text, "%5ld|", row);
    // column_width is never below text_width, so this count cannot be negative. The blanks push
    // the values to the right when the column number is wider than they are.
    const std::string blanks(std::size_t(op.column_width - op.text_width), ' ');
    for (unsigned c = 0; c < width; ++c) {
        op.text += blanks;
        op.text += " (";
        for (unsigned v = 0; v < op.values; ++v) {
            if (v != 0) op.text += ',';
            // Pixel interleave: the one entry's samples; else one sample of each part.
            const unsigned e = r.entries == 1 ? 0 : v;
            const unsigned s = r.entries == 1 ? v : 0;
            // Counted from the start of the entry's data, so it includes the window's x; it serves
            // the two float cases, which read from the line itself.
            const std::uint64_t index = std::uint64_t(op.win.x + int(c)) * r.samples + s;
            const int bits = r.bits[e];
            if (bits == 64) {
                float pair[2];
                // memcpy is used because the line is a byte buffer and need not be aligned for a
                // float.
                std::memcpy(pair, entry_at[e] + index * 8, sizeof pair);
                op.text += '{';
                append_fixed(op.text, pair[0]);
                op.text += ',';
                append_fixed(op.text, pair[1]);
                op.text += '}';
            } else if (bits == 32) {
                float f;
                std::memcpy(&f, entry_at[e] + index * 4, sizeof f);
                append_fixed(op.text, f);
            } else {
                // The unpacked samples begin at the window's left edge, so this index leaves out
                // x, unlike the one used for floats.
                append(op.text, "%*u", value_digits(bits),
                       static_cast<unsigned>(samples[e][std::size_t(c) * r.samples + s]));
            }
        }
        op.text += ") ";
    }
    op.text += '\n';
}

// Prints one record as a line per field. It relies on the check in info_summary that the fields
// together are no longer than the record, and makes no bounds test of its own.
void print_entry(DumpOp& op, const unsigned char* record) {
    const long index = op.line_in_blob;
    if (index < op.first_entry || (op.entry_count != 0 && op.printed_in_blob >= op.entry_count)) return;
    ++op.printed_in_blob;
    append(op.text, "Entry %ld:\n", index);
    const unsigned char* p = record;
    for (const Field& f : op.fields) {
        append(op.text, "%s:", f.name.c_str());
        if (f.type == 'c') {
            // A string that fills its field has no terminating zero; memchr then gives null and
            // all count bytes are printed.
            const auto* end = static_cast<const unsigned char*>(std::memchr(p, 0, std::size_t(f.count)));
            op.text += " \"";
            op.text.append(reinterpret_cast<const char*>(p), std::size_t((end != nullptr ? end : p + f.count) - p));
            op.text += '"';
        } else {
            for (int k = 0; k < f.count; ++k) {
                if (f.type == 'i') {
                    std::int32_t v;
                    std::memcpy(&v, p + 4 * k, 4);
                    append(op.text, " %d", int(v));
                } else {
                    double v;
                    std::memcpy(&v, p + 8 * k, 8);
                    op.text += ' ';
                    append_fixed(op.text, v);
                }
            }
        }
        op.text += '\n';
        // The step is the full width of the field, even when a string ended early inside it.
        p += f.bytes;
    }
    op.text += '\n';
}

// Called for each scanline or record. The line counter advances after printing and also when
// nothing is printed, because the window and entry tests depend on the true position.
int dump_line(QEBase* base, unsigned char* line) {
    DumpOp& op = opkit::op_of<DumpOp>(base);
    if (op.failed) return 0;
    if (op.printing) {
        if (op.info)
            print_entry(op, line);
        else
            print_row(op, line);
    }
    ++op.line_in_blob;
    return flush(op);
}

// Decides whether this blob is shown and, if so, writes its title and column heads. For an info
// stream the window is empty, so the heads have no columns.
int begin_blob(QEBase* base) {
    DumpOp& op = opkit::op_of<DumpOp>(base);
    if (op.failed) return 0;
    op.line_in_blob = 0;
    op.printed_in_blob = 0;
    if (op.blob_index >= op.first_blob && (op.blob_count == 0 || op.blobs_printed < op.blob_count)) {
        append(op.text, "Blob %d:\n", op.blob_index);
        op.printing = true;
        ++op.blobs_printed;
        // Six characters wide, like the "%5ld|" row label and the six dashes below, so that the
        // columns line up.
        op.text += " sl\\px";
        const std::string centre(std::size_t(op.centring), ' ');
        for (int c = 0; c < op.win.width; ++c) {
            // The number is set right in column_width - centring places and followed by centring
            // blanks, filling the column exactly. For a column of 13 and numbers of 2 digits,
            // centring is 5: the number takes 8 places and 5 blanks follow.
            append(op.text, " %*d", op.column_width - op.centring, op.win.x + c);
            op.text += centre;
            op.text += ' ';
        }
        op.text += "\n------";
        const std::string dashes(std::size_t(op.column_width), '-');
        for (int c = 0; c < op.win.width; ++c) op.text += ' ' + dashes + ' ';
        op.text += '\n';
    }
    // Skipped blobs are counted too, so that first_blob and the printed title refer to the
    // position in the stream.
    ++op.blob_index;
    return flush(op);
}

// Adds a blank line after a printed blob and turns printing off, so that the next begin_blob
// decides afresh.
int end_blob(QEBase* base, int) {
    DumpOp& op = opkit::op_of<DumpOp>(base);
    if (op.failed) return 0;
    if (op.printing) op.text += '\n';
    op.printing = false;
    return flush(op);
}

// The order must match the list of targets that init passes to parse_args; a new argument needs an
// entry at the same place in both.
const char* const dump_args[] = {"window:wi", "fwindow:wf", "numcolumns:i", "entries:ii", "blobs:ii", "qengio:v",
                                 "filename:s", "fd:i", "fid:i", "input:h", nullptr};

// Settles the row layout, the window and the column widths, in that order because each depends on
// the one before, then appends the header summary to the text. Returns 1 on success; other results
// go back to init's caller. Nothing is written here.
int image_summary(DumpOp& op, QEngHeaderStruct& in, const opkit::WindowArgs& w, int text_columns) {
    QEngState* st = &op.head.base.state;
    int bits[QENG_HDR_MAX_PARTS], bytes[QENG_HDR_MAX_PARTS];
    for (unsigned k = 0; k < QENG_HDR_MAX_PARTS; ++k) {
        // The header's counts are unsigned 32-bit and the layout takes int, so larger values are
        // held at the int maximum instead of turning negative.
        bits[k] = int(std::min<std::uint32_t>(in.bitsPerSample[k], 0x7fffffff));
        bytes[k] = int(std::min<std::uint32_t>(in.bytesPerLine[k], 0x7fffffff));
    }
    if (in.compression != 0) {
        // Compressed data have no samples to print: the summary and the blob marks only.
        op.rows.entries = 0;
    } else if (!describe_rows(st, "dump: ", op.rows, in.interleave, in.imageParts, in.maskParts, in.extraParts, bits,
                              QENG_HDR_MAX_PARTS, bytes, QENG_HDR_MAX_PARTS)) {
        return -1;
    }
    const bool lines_known = in.dimCount >= 2;
    const std::uint32_t pixels = opkit::dimension(in, 0);
    if (pixels > 0x7fffffff || (lines_known && in.dims[1] > 0x7fffffff))
        return fail(st, msg::input_format, -1, "dump: Image of %u x %u pixels is too large.", pixels, in.dims[1]);
    // With an unknown number of lines the height is taken as the int maximum, so cropping does not
    // shorten the window.
    const int height = lines_known ? int(in.dims[1]) : 0x7fffffff;
    if (w.has_window || w.has_fwindow) {
        if (const int r = opkit::resolve_window(st, "", w, int(pixels), height, false, in, op.win); r != 1) return r;
    } else {
        // With no window argument the dump starts at the origin and shows up to 16 rows. The width
        // of 4 is provisional and is worked out again from the text columns once the column width
        // is known.
        op.win = QEngWin{0, 0, 4, 16};
        if (QEngCropWin(int(pixels), height, &op.win) == 0) op.win = QEngWin{0, 0, 0, 0};
    }
    // Without entries there are no samples, so the table gets no columns.
    if (op.rows.entries == 0) op.win.width = 0;
    // A row's bytes must hold the window's samples, or the printer would read past them.
    for (unsigned e = 0; e < op.rows.entries; ++e) {
        const std::uint64_t need = (std::uint64_t(op.win.x) + unsigned(op.win.width)) * op.rows.samples * unsigned(op.rows.bits[e]);
        if (op.rows.in_bytes[e] * 8 < need)
            return fail(st, msg::input_format, -1, "dump: %llu bytes a scanline of entry %u cannot hold %u pixels.",
                        static_cast<unsigned long long>(op.rows.in_bytes[e]), e, pixels);
    }
    // With a single entry the pixel's values are its samples; with several, each entry supplies
    // one value. The larger count covers both.
    op.values = std::max(op.rows.entries, op.rows.samples);
    // Two parentheses and values - 1 commas; the loop then adds the digits. Three 8-bit samples
    // give 2 + 2 + 9 = 13.
    op.text_width = 2 + int(op.values) - 1;
    for (unsigned v = 0; v < op.values; ++v) op.text_width += value_digits(op.rows.bits[op.rows.entries == 1 ? 0 : v]);
    op.digits = std::max(decimal_digits(std::uint64_t(op.win.x) + unsigned(op.win.width)), decimal_digits(unsigned(op.win.x)));
    op.column_width = std::max(op.text_width, op.digits);
    op.centring = (op.column_width - op.digits) / 2;
    if (!w.has_window && !w.has_fwindow && op.rows.entries != 0)
        op.win.width = std::min<int>((text_columns - 7) / (op.column_width + 2), int(pixels - unsigned(op.win.x)));
    // Eight bytes a sample hold depths up to 64 bits. This has to follow the last change to the
    // window's width.
    op.extracted.resize(std::size_t(op.win.width) * op.rows.samples * 8 + 8);

    std::string& t = op.text;
    append(t, "\n\nImage size:        %u x ", pixels);
    if (lines_known) append(t, "%u\n", in.dims[1]); else t += "<undefined>\n";
    t += "Image blobs:       ";
    if (op.blobs_known) append(t, "%u\n", op.blobs); else t += "<undefined>\n";
    append(t, "Image interleave:  %s\n", interleave_name(in.interleave));
    append(t, "Image compression: %s\n", compression_name(in.compression));
    append(t, "Image parts:       (%d, %d, %d) parts\n", int(in.imageParts), int(in.maskParts), int(in.extraParts));
    t += "Image bits:        (";
    // The last entry closes the parenthesis, as in "8, 8, 8) bits"; with no entries the next line
    // closes it.
    for (unsigned e = 0; e < op.rows.entries; ++e) append(t, e + 1 < op.rows.entries ? "%d, " : "%d) bits\n", op.rows.bits[e]);
    if (op.rows.entries == 0) t += ") bits\n";
    const char* colour = QEngClr2Str(QEngColor(in.photometry));
    append(t, "Image color:       %s\n", colour != nullptr ? colour : "");
    append(t, "Window [x y w h]:  %d %d %d %d\n", op.win.x, op.win.y, op.win.width, op.win.height);
    t += '\n';
    return 1;
}

// Reads the field descriptions from the header, checks that they fit the record, limits the entry
// range and appends the summary. Returns 1 on success, like image_summary.
int info_summary(DumpOp& op, QEngHeaderStruct& in, int has_entries, const int entries[2]) {
    QEngState* st = &op.head.base.state;
    const bool known = in.dimCount >= 2;
    const std::uint32_t count = opkit::dimension(in, 1);
    const int record_bytes = int(std::min<std::uint32_t>(in.bytesPerLine[0], 0x7fffffff));
    int total = 0;
    // Fields are looked up as field-0, field-1 and so on until a key is missing, so a gap in the
    // numbering ends the list.
    for (int i = 0;; ++i) {
        const std::string key = "field-" + std::to_string(i);
        const char* spec = QEHdrGetHeaderParam(in.rest, "Info", key.c_str());
        if (spec == nullptr) break;
        char* name = nullptr;
        char type = 0;
        int n = 0;
        const int parsed = QEngParseInfoField(spec, &name, &type, &n);
        // Takes ownership of the parsed name at once, so it is released on the error returns too;
        // Field keeps its own copy.
        const engine_ptr<char> own{name};
        if (parsed == 0) return fail(st, msg::allocation, 0, "dump: Error allocating memory.");
        if (parsed != 1) return fail(st, msg::processing, -1, "dump: Error parsing field description.");
        if (type != 'c' && type != 'i' && type != 'f')
            return fail(st, msg::processing, -1, "dump: Malformed field description <%s>.", spec);
        // In 64 bits: a count from the header times its width may pass int.
        const long long wide = (long long)n * (type == 'c' ? 1 : type == 'i' ? 4 : 8);
        // Comparing with what is left below the int maximum keeps the running total from
        // overflowing. Fields of 10 characters, 3 integers and 2 doubles add up to 10 + 12 + 16 =
        // 38 bytes.
        if (n < 0 || wide > 0x7fffffff - total)
            return fail(st, msg::processing, -1, "dump: Fields define more data(%d bytes) then available(%d bytes).", 0x7fffffff,
                        record_bytes);
        const int size = int(wide);
        total += size;
        op.fields.push_back(Field{name, type, n, size});
    }
    // print_entry depends on this test to stay inside the record. A smaller total is allowed, and
    // the remainder is listed as undefined.
    if (total > record_bytes)
        return fail(st, msg::processing, -1, "dump: Fields define more data(%d bytes) then available(%d bytes).", total,
                    record_bytes);
    // Negative values become 0, so a negative count means all entries, the same as 0.
    op.first_entry = has_entries ? std::max(entries[0], 0) : 0;
    op.entry_count = has_entries ? std::max(entries[1], 0) : 0;
    // A known size pulls the range inside the stream: with 10 entries, a request for 8 and 5
    // becomes 8 and 2. A count of 0 is kept, since it stands for all.
    if (known && count > 0) {
        op.first_entry = std::min<long long>(op.first_entry, (long long)count - 1);
        if (op.entry_count != 0) op.entry_count = int(std::min<long long>(op.entry_count, (long long)count - op.first_entry));
    }
    std::string& t = op.text;
    t += "\n\nInfo size: ";
    if (known) append(t, "%d entries\n", int(count)); else t += "<undefined>\n";
    t += "Info blobs:       ";
    if (op.blobs_known) append(t, "%u\n", op.blobs); else t += "<undefined>\n";
    if (op.entry_count == 0)
        append(t, "Entries [s c]: %d <all>\n", op.first_entry);
    else
        append(t, "Entries [s c]: %d %d\n", op.first_entry, op.entry_count);
    t += "Info fields:\n";
    for (const Field& f : op.fields) {
        append(t, "    %s: ", f.name.c_str());
        if (f.type == 'c') t += "string";
        else if (f.count == 1) t += f.type == 'i' ? "integer" : "double";
        else append(t, f.type == 'i' ? "%d integers" : "%d doubles", f.count);
        append(t, " - %d bytes\n", f.bytes);
    }
    if (total < record_bytes) append(t, "    <undefined> - %d bytes\n", record_bytes - total);
    t += '\n';
    // begin_blob loops over the window's width for both kinds of stream; an empty window leaves
    // the info heads without columns.
    op.win = QEngWin{};
    return 1;
}

// Parses the arguments, opens the output, builds and writes the summary, then hands the input to
// QEBase_SI with dump_line as its line callback.
int init(DumpOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    opkit::WindowArgs w;
    int has_columns = 0, columns = 80, has_entries = 0, entries[2] = {0, 0}, has_blobs = 0, blob_range[2] = {0, 0};
    int has_io = 0, has_name = 0, has_fd = 0, fd = 0, has_fid = 0, fid = 0, has_input = 0;
    void* io = nullptr;
    void* input = nullptr;
    opkit::Text name;
    const int parsed = opkit::parse_args(
        argv, dump_args,
        {{&w.has_window, &w.window}, {&w.has_fwindow, &w.fwindow}, {&has_columns, &columns},
         {&has_entries, &entries[0], &entries[1]}, {&has_blobs, &blob_range[0], &blob_range[1]}, {&has_io, &io},
         {&has_name, &name}, {&has_fd, &fd}, {&has_fid, &fid}, {&has_input, &input}});
    if (parsed != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    const int text_columns = has_columns ? std::max(columns, 20) : 80;

    // A ready stream comes before every named one.
    StreamArgs s;
    if (has_io && io != nullptr)
        s.io = static_cast<QEngIO*>(io);
    else
        s = dump_output(has_name, name.get(), has_fd, fd, has_fid, fid);
    // Cleared first so that a leftover ENOMEM from an earlier call is not taken for the reason
    // this open failed.
    errno = 0;
    op.out = open_stream(s, Direction::write);
    if (!op.out && errno == ENOMEM) return fail(st, msg::allocation, 0, "Unable to allocate IO object\n");
    if (!op.out) return opkit::refuse(st, msg::input_format, "Unable to allocate IO object\n");

    // The output is already open at this point, so a header refused here or in the summaries
    // leaves an opened target with no summary in it.
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT && in->type != QENG_HDR_TYPE_INFO)
        return opkit::refuse(st, msg::input_format, "Unsupported header type.");
    op.info = in->type == QENG_HDR_TYPE_INFO;
    // An internal image counts as one blob; for the other types the number is known only if the
    // header has a third dimension.
    op.blobs_known = in->type == QENG_HDR_TYPE_INTERNAL || in->dimCount >= 3;
    op.blobs = in->type == QENG_HDR_TYPE_INTERNAL ? 1 : opkit::dimension(*in, 2);
    const int r = op.info ? info_summary(op, *in, has_entries, entries) : image_summary(op, *in, w, text_columns);
    // Returning before the flush drops whatever summary text had been gathered.
    if (r != 1) return r;
    op.first_blob = has_blobs ? std::max(blob_range[0], 0) : 0;
    op.blob_count = has_blobs ? std::max(blob_range[1], 0) : 0;
    // The same limiting as for entries: with 3 blobs, a request for 5 and 2 becomes first blob 2
    // and a count of 1.
    if (op.blobs_known && op.blobs > 0) {
        op.first_blob = int(std::min<long long>(op.first_blob, (long long)op.blobs - 1));
        if (op.blob_count != 0) op.blob_count = int(std::min<long long>(op.blob_count, (long long)op.blobs - op.first_blob));
    }
    // The summary goes out before the input is attached, so it precedes the blobs, and a failed
    // write ends the operation here.
    if (flush(op) != 1) return -1;
    b->workCallback.si = dump_line;
    return QEBase_SI(b, in);
}

}  // namespace

// Picks one target when several are given: the file name first, then fd, then fid. A null name
// counts as not given. With none of them, the result keeps its default values.
StreamArgs dump_output(int has_name, const char* name, int has_fd, int fd, int has_fid, int fid) {
    StreamArgs s;
    if (has_name && name != nullptr) {
        s.filename = name;
    } else if (has_fd) {
        s.has_fd = true;
        s.fd = fd;
    } else if (has_fid) {
        s.has_fid = true;
        s.fid = fid;
    }
    return s;
}

}  // namespace imgforge::io

using namespace imgforge;

// The exported entry point. run_op supplies the DumpOp and receives the blob hooks; the line
// callback is set later, in init.
extern "C" IMGFORGE_API int QEngDump(QEngArgv argv, QEngState** state) {
    return opkit::run_op<io::DumpOp>(state, "dump", opkit::Hooks{io::begin_blob, io::end_blob},
                                     [&](io::DumpOp& op) { return io::init(op, argv); });
}

namespace imgforge::io {
namespace {
const char* const dump_formats[] = {"image(*) mask(*) omega(*) interleave(*)", nullptr};
const char* const dump_categories[] = {"miscellaneous", nullptr};
}  // namespace

// A const at namespace scope has internal linkage unless declared extern, which makes the
// descriptor visible to other files. It lists the same dump_args that init parses, so the
// description and the parser agree.
extern const QEngFuncDesc dump_descriptor =
    opkit::Describe("dump", "QEngDump", QEngDump)
        .args(dump_args)
        .outputs(0)
        .formats(dump_formats)
        .about("dumps a portion of the image to display in ASCII (useful for testing)", nullptr)
        .categories(dump_categories);

}  // namespace imgforge::io
