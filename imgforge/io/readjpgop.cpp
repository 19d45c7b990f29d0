// The readjpgop operation: reads a JPEG (JFIF, Exif or Adobe) stream through libjpeg and
// the engine's decoder additions (codecs/), either decoded into 8-bit pixel-interleaved
// lines, windowed and scaled, or as the JPEG stream itself without its APPn and comment
// segments ("compressed:"). Exports the init point QEngReadJpgOp.
//
// libjpeg reports errors through the error manager of codecs/jpeglib_glue.h, which records
// the message on the state and jumps back. Each function that calls into libjpeg runs the
// calls through the glue and holds no object with a destructor in them, so the jump skips
// nothing that needs cleaning up; the decompressor lives in the operation's record.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jerror.h>

#include "codecs/jpeglib_glue.h"
#include "core/checked.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_compdata.h"
#include "qeng_exif.h"
#include "qeng_hdr.h"
#include "qeng_jpeg.h"
#include "qeng_layout.h"

namespace imgforge::io {
namespace {

constexpr int default_lines = 32;
// A nominal line, used only to size buffers for compressed output: the default 32 lines give
// 131072 bytes.
constexpr std::uint64_t compressed_line = 4096;

// Where the stream filter of "compressed:" stands between bytes.
enum class Filter { outside, after_ff, skip_hi, skip_lo, skip_body, keep_hi, keep_lo, keep_body, copy_rest };

// Holds the decompressor and everything its callbacks reach, so that all of it outlives a jump out
// of libjpeg. An instance uses either the compressed or the decoded fields, as chosen by
// compressed.
struct ReadJpg : OpRecord {
    Stream in;
    HeaderPtr header;
    QEngJpegDecompress d{};
    // Tells the destructor whether there is a decompressor to destroy.
    bool created = false;
    jpegglue::ErrorManager err{};
    jpegglue::PullSource src{};
    int debug = 0;
    // Must be set before read_header, because read_input consults it from the first byte on.
    bool compressed = false;
    // compressed mode: the filtered stream collected while libjpeg read the header
    std::vector<unsigned char> kept;
    // How much of kept has gone out in chunks.
    std::size_t kept_sent = 0;
    // The state lasts between calls of filter_bytes, since a marker, a length or a segment body
    // can be split over two reads.
    Filter filter = Filter::outside;
    // Body bytes still to come in the current segment, not counting its two length bytes.
    unsigned segment_left = 0;
    unsigned segment_hi = 0;
    // Set by filter_bytes, which has no decompressor at hand, and turned into a libjpeg error by
    // read_input.
    bool filter_failed = false;
    bool stream_ended = false;
    // decoded mode
    QEngWin win{};
    unsigned components = 0;
    // Bytes of one window line in decoded mode, or the nominal compressed_line.
    std::uint64_t line_bytes = 0;
    std::uint64_t lines_per_chunk = default_lines;
    // Window lines handed out so far; process_decoded takes reaching win.height as the end.
    std::uint64_t delivered = 0;
    bool finished = false;
    // One row at the decoder's full output width. It takes the rows outside the window and, for a
    // window narrower than the image, each row before its part is copied out.
    std::vector<unsigned char> scratch;
    // Each chunk points into this storage and the next call overwrites it, so a chunk is valid
    // only until then.
    std::vector<unsigned char> buffer;

    // The body runs before the members are destroyed, so the error manager and source that libjpeg
    // points to still exist while the decompressor is taken down.
    ~ReadJpg() {
        if (debug) std::fputs("QEngReadJpgOp: Entered End process\n", stderr);
        if (created) jpeg_destroy_decompress(&d.lib);
    }
};

// libjpeg's error becomes the operation's message; its warnings print under "debug:".
void record_error(void* op, const char* text) {
    QEngSetError(&static_cast<ReadJpg*>(op)->state, 0, "%s", text);
}
void print_message(void* op, const char* text) {
    if (static_cast<ReadJpg*>(op)->debug) std::fprintf(stderr, "%s\n", text);
}

// Appends what the stream keeps without its APPn and comment segments. Repeated 0xFF
// bytes before a marker are fill; a segment length below 2 cannot be, and fails.
void filter_bytes(ReadJpg& op, const JOCTET* p, std::size_t n) {
    // Example: FF D8 FF E0 00 10 and 14 more bytes. FF D8 is kept, E0 starts a skipped segment of
    // length 16, and after its 14 body bytes the state is outside again with only FF D8 in kept.
    std::vector<unsigned char>& k = op.kept;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        switch (op.filter) {
        case Filter::outside:
            // The FF is held back until the next byte shows whether its marker is kept. Other
            // bytes found between segments are dropped.
            if (b == 0xFF) op.filter = Filter::after_ff;
            break;
        case Filter::after_ff:
            // Staying in this state drops the fill, so a kept marker has a single FF in front of
            // it.
            if (b == 0xFF) break;
            if (b == 0xD8 || b == 0xD9) {
                k.insert(k.end(), {0xFF, b});
                op.filter = Filter::outside;
            } else if ((b >= 0xE0 && b <= 0xEF) || b == 0xFE) {
                // Nothing has been written for this marker yet, so skipping the length and the
                // body removes it entirely.
                op.filter = Filter::skip_hi;
            } else if (b == 0xDA) {
                k.insert(k.end(), {0xFF, 0xDA});
                // After the start of a scan there is no more filtering: entropy-coded data, later
                // scans and the end marker all pass unchanged.
                op.filter = Filter::copy_rest;
            } else if (b == 0x00 || (b >= 0xD0 && b <= 0xD7) || b == 0x01) {
                // stuffed byte, restart marker or TEM: no length follows
                k.insert(k.end(), {0xFF, b});
                op.filter = Filter::outside;
            } else {
                k.insert(k.end(), {0xFF, b});
                // Other markers, such as quantization and Huffman tables or the frame header, are
                // copied with their length and body.
                op.filter = Filter::keep_hi;
            }
            break;
        case Filter::skip_hi:
        case Filter::keep_hi:
            op.segment_hi = b;
            if (op.filter == Filter::keep_hi) k.push_back(b);
            op.filter = op.filter == Filter::skip_hi ? Filter::skip_lo : Filter::keep_lo;
            break;
        case Filter::skip_lo:
        case Filter::keep_lo: {
            // The length is stored high byte first and includes its own two bytes: 00 43 is 67,
            // which leaves 65 body bytes.
            const unsigned length = op.segment_hi << 8 | b;
            const bool keep = op.filter == Filter::keep_lo;
            if (keep) k.push_back(b);
            if (length < 2) {
                op.filter_failed = true;
                op.filter = Filter::outside;
                break;
            }
            op.segment_left = length - 2;
            // A length of exactly 2 is a segment without a body, so the next byte already belongs
            // to a new marker.
            op.filter = op.segment_left == 0 ? Filter::outside : keep ? Filter::keep_body : Filter::skip_body;
            break;
        }
        case Filter::skip_body:
        case Filter::keep_body: {
            // Takes as much of the body as this buffer holds and leaves the rest in segment_left
            // for the next call.
            const std::size_t take = std::min<std::size_t>(op.segment_left, n - i);
            if (op.filter == Filter::keep_body) k.insert(k.end(), p + i, p + i + take);
            op.segment_left -= static_cast<unsigned>(take);
            // The loop adds the last 1 itself. take is at least 1 here, since the body states are
            // entered only with bytes left.
            i += take - 1;
            if (op.segment_left == 0) op.filter = Filter::outside;
            break;
        }
        case Filter::copy_rest:
            // The rest of the buffer goes in one piece, so the loop has nothing left to visit.
            k.insert(k.end(), p + i, p + n);
            return;
        }
    }
}

// The source's reader: the input stream's bytes, filtered in compressed mode.
std::size_t read_input(void* context, j_decompress_ptr c, JOCTET* buffer, std::size_t room) {
    ReadJpg& op = *static_cast<ReadJpg*>(context);
    const int n = QEngIOReadBytes(op.in.get(), buffer, int(room));
    // The end of the stream and a read error look the same to the caller: no bytes.
    if (n <= 0) return 0;
    if (op.compressed) {
        // Only the copy in kept is filtered. libjpeg still receives every byte, so it can find the
        // Exif and ICC segments.
        filter_bytes(op, buffer, std::size_t(n));
        if (op.filter_failed) ERREXIT(c, JERR_BAD_LENGTH);
    }
    return std::size_t(n);
}

// Takes bytes directly from libjpeg's source manager, refilling it when it runs empty, and keeps
// its pointer and count in step so that libjpeg continues at the right place.
int next_byte(j_decompress_ptr c) {
    jpeg_source_mgr* s = c->src;
    if (s->bytes_in_buffer == 0) (void)(*s->fill_input_buffer)(c);
    --s->bytes_in_buffer;
    return *s->next_input_byte++;
}

// "verbose:": the comment segment's text, control bytes in octal.
boolean print_comment(j_decompress_ptr c) {
    // The two length bytes count themselves, so 2 is taken off to get the length of the text.
    long length = next_byte(c) << 8;
    length += next_byte(c);
    length -= 2;
    std::fprintf(stderr, "\nComment, length %ld:\n", length);
    // Remembers the previous byte so that CR, LF and the pair CR LF each print as one line break.
    int last = 0;
    for (; length > 0; --length) {
        const int ch = next_byte(c);
        if (ch == '\r') std::fputc('\n', stderr);
        else if (ch == '\n') { if (last != '\r') std::fputc('\n', stderr); }
        else if (ch == '\\') std::fputs("\\\\", stderr);
        else if (ch >= 0x20 && ch < 0x7F) std::fputc(ch, stderr);
        else std::fprintf(stderr, "\\%03o", ch);
        last = ch;
    }
    std::fputs("\n\n", stderr);
    // Tells libjpeg that the segment has been used up and parsing can go on.
    return TRUE;
}

// Creates the decompressor and reads the header: 1, or -1 (message set).
int read_header(ReadJpg& op, bool verbose) {
    // Declared outside the guarded calls so that the result can be read after they end.
    int r = JPEG_SUSPENDED;
    const bool ok = jpegglue::run(op.err, op.d.lib, [&] {
        QEngJpegCreateDecompress(&op.d);
        // Set before any further call that can fail, so an error from here on still leads to the
        // decompressor being destroyed.
        op.created = true;
        // libjpeg's own bound on its whole-image buffers, behind the check below.
        op.d.lib.mem->max_memory_to_use = long(max_alloc_bytes + (std::uint64_t{256} << 20));
        if (verbose) jpeg_set_marker_processor(&op.d.lib, JPEG_COM, print_comment);
        // Has to be in place before jpeg_read_header, which pulls its input through read_input.
        jpegglue::install(op.src, op.d.lib, &op, read_input);
        r = jpeg_read_header(&op.d.lib, TRUE);
        if (r == JPEG_HEADER_OK) QEngJpegDefaultColorspace(&op.d);
    });
    // The message was already recorded on the state by record_error.
    if (!ok) return -1;
    if (r == JPEG_SUSPENDED) return fail(&op.state, msg::processing, -1, "QEngReadJpgOp: Suspended during header read.");
    if (r != JPEG_HEADER_OK) return fail(&op.state, msg::input_format, -1, "QEngReadJpgOp: No image data in file.");
    // A stream of several scans (progressive or not interleaved) is decoded through a
    // buffer of all its coefficients, 128 bytes a block, which libjpeg sizes from the frame
    // header alone: a few hundred bytes could ask for gigabytes.
    if (!op.compressed && jpeg_has_multiple_scans(&op.d.lib)) {
        const jpeg_decompress_struct& c = op.d.lib;
        // Summed in 64 bits, as the dimensions come straight from the file. One component of 8000
        // x 8000 pixels has 1000 x 1000 blocks and needs 128000000 bytes.
        std::uint64_t bytes = 0;
        for (int k = 0; k < c.num_components; ++k) {
            const jpeg_component_info& ci = c.comp_info[k];
            // Rounds the blocks up to whole sampling groups: 101 blocks with a factor of 2 make 51
            // groups, which is 102 blocks.
            const std::uint64_t across = (std::uint64_t(ci.width_in_blocks) + ci.h_samp_factor - 1) / ci.h_samp_factor;
            const std::uint64_t down = (std::uint64_t(ci.height_in_blocks) + ci.v_samp_factor - 1) / ci.v_samp_factor;
            bytes += across * ci.h_samp_factor * down * ci.v_samp_factor * 128;
        }
        if (bytes > max_alloc_bytes)
            return fail(&op.state, msg::input_format, -1,
                        "QEngReadJpgOp: Image of %u x %u pixels in %d components needs %llu bytes of coefficients, past "
                        "the reader's limit of %llu.",
                        c.image_width, c.image_height, c.num_components, static_cast<unsigned long long>(bytes),
                        static_cast<unsigned long long>(max_alloc_bytes));
    }
    return 1;
}

// Colour space, scale and DCT choices must be set before this call; the output dimensions in the
// decompressor are to be read only after it.
int start_decoder(ReadJpg& op) {
    boolean started = FALSE;
    if (!jpegglue::run(op.err, op.d.lib, [&] { started = QEngJpegStartDecompress(&op.d); })) return -1;
    if (started != TRUE) return fail(&op.state, msg::processing, -1, "QEngReadJpgOp: Suspended during header read.");
    return 1;
}

// Reads one chunk of window lines into op.buffer; the lines read, or -1 (message set).
long read_chunk(ReadJpg& op, std::uint64_t lines) {
    // The buffer must have room for the requested lines; process_decoded never asks for more than
    // lines_per_chunk.
    j_decompress_ptr c = &op.d.lib;
    std::uint64_t done = 0;
    const bool ok = jpegglue::run(op.err, *c, [&] {
        JSAMPROW row[1];
        // Rows above the window are decoded into scratch and dropped. Only the first call has any,
        // since output_scanline does not go back.
        row[0] = op.scratch.data();
        while (c->output_scanline < JDIMENSION(op.win.y)) jpeg_read_scanlines(c, row, 1);
        // When the window spans the full width, rows are decoded straight into the chunk and the
        // copy is saved.
        const bool straight = op.win.x == 0 && JDIMENSION(op.win.width) == c->output_width;
        while (done < lines) {
            unsigned char* out = op.buffer.data() + done * op.line_bytes;
            if (straight) {
                row[0] = out;
                // If libjpeg delivers no row, done stays as it is and the same output line is
                // tried again.
                if (jpeg_read_scanlines(c, row, 1) != 1) continue;
            } else {
                row[0] = op.scratch.data();
                if (jpeg_read_scanlines(c, row, 1) != 1) continue;
                // Samples are one byte each, so column x starts at x times components: column 10
                // of an RGB row is at byte 30.
                std::memcpy(out, op.scratch.data() + std::uint64_t(op.win.x) * op.components, op.line_bytes);
            }
            ++done;
        }
    });
    return ok ? long(done) : -1;
}

// Reads the lines below the window and finishes the image: 1, or -1 (message set).
int finish(ReadJpg& op, bool debug) {
    j_decompress_ptr c = &op.d.lib;
    const bool ok = jpegglue::run(op.err, *c, [&] {
        // jpeg_finish_decompress raises an error while output rows are still unread, so the rows
        // below the window are decoded and dropped first.
        JSAMPROW row[1] = {op.scratch.data()};
        while (c->output_scanline < c->output_height) jpeg_read_scanlines(c, row, 1);
        jpeg_finish_decompress(c);
    });
    if (!ok) return -1;
    if (debug) std::fputs("QEngReadJpgOp: Finished process\n", stderr);
    return 1;
}

// Each call decodes up to lines_per_chunk window lines. The call that delivers the last of them
// also finishes the image, and later calls return an empty last chunk.
int process_decoded(QEngState* st) {
    auto& op = record_of<ReadJpg>(st);
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    const std::uint64_t total = std::uint64_t(op.win.height);
    // The inner minimum keeps the subtraction from going below zero. A window of 100 lines in
    // chunks of 32 gives 32, 32, 32 and 4.
    const std::uint64_t lines = std::min(op.lines_per_chunk, total - std::min(total, op.delivered));
    if (lines > 0) {
        const long got = read_chunk(op, lines);
        if (got < 0) {
            // After an error the decoder must not be entered again, so the image is marked as
            // complete and the next call only returns an empty last chunk.
            op.finished = true;
            op.delivered = total;
            c = QEngChunk{};
            return 0;
        }
        op.delivered += lines;
    }
    c.data = op.buffer.data();
    c.bytes = static_cast<int>(lines * op.line_bytes);
    c.lines = static_cast<int>(lines);
    c.capacity = static_cast<int>(op.buffer.size());
    if (op.delivered >= total) {
        c.flags = QENG_CHUNK_LAST;
        if (!op.finished) {
            // Set before the call, so that a finish that fails is not tried a second time.
            op.finished = true;
            if (finish(op, op.debug != 0) != 1) {
                c = QEngChunk{};
                return 0;
            }
        }
    }
    return 1;
}

// Hands out the kept stream, then the rest of the source as it comes.
int process_compressed(QEngState* st) {
    auto& op = record_of<ReadJpg>(st);
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    std::size_t n = 0;
    const std::size_t room = op.buffer.size();
    // What was collected during the header comes first and may take several calls: 200000 kept
    // bytes and a buffer of 131072 go out as 131072, then 68928 followed by new input.
    if (op.kept_sent < op.kept.size()) {
        n = std::min(room, op.kept.size() - op.kept_sent);
        std::memcpy(op.buffer.data(), op.kept.data() + op.kept_sent, n);
        op.kept_sent += n;
    }
    // These bytes need no filter: jpeg_read_header stops only once it has met a start of scan, and
    // from that marker on the filter copies everything.
    while (n < room && !op.stream_ended) {
        const int got = QEngIOReadBytes(op.in.get(), op.buffer.data() + n, int(room - n));
        if (got <= 0) op.stream_ended = true;
        else n += std::size_t(got);
    }
    c.data = op.buffer.data();
    c.bytes = static_cast<int>(n);
    c.capacity = static_cast<int>(room);
    // If the input ends exactly where the buffer is full, the end is not yet known; the next call
    // reads nothing and returns an empty last chunk.
    if (op.stream_ended && op.kept_sent >= op.kept.size()) c.flags = QENG_CHUNK_LAST;
    return 1;
}

// Kept in the same order as the destinations in read_jpg_init, which are matched by position.
const char* const readjpgop_args[] = {
    "filename:s", "exif:s",  "fid:i",        "fd:i",       "image:vi",          "window:wi",
    "fwindow:wf", "verbose:", "debug:",      "dct:s",      "fancy_upsampling:", "smart_idct:",
    "smart_iterations:i", "scale:ii", "reduce:i", "chunksize:i", "saveicc:s",  "rawcolor:",
    "compressed:", nullptr};

// The initial values are the defaults for arguments that are not given. The strings are plain
// pointers here; read_jpg_init takes ownership of them after parsing.
struct JpgArgs {
    int has_name = 0, has_exif = 0, has_fid = 0, has_fd = 0, has_image = 0, has_win = 0, has_fwin = 0;
    int verbose = 0, debug = 0, has_dct = 0, fancy = 0, smart = 0, has_iter = 0, has_scale = 0;
    int has_reduce = 0, has_chunk = 0, has_icc = 0, raw = 0, compressed = 0;
    char *name = nullptr, *exif = nullptr, *dct = nullptr, *icc = nullptr;
    int fid = 0, fd = 0, image_len = 0, iter = 3, scale_num = 1, scale_den = 1, reduce = 1, chunk = default_lines;
    void* image = nullptr;
    QEngWin win{};
    QEngFWin fwin{};
};

// Tag texts from the Exif reader are released through the engine's allocator and not with delete.
struct TextFree {
    void operator()(char* p) const noexcept { qeng_internal_free(p); }
};

// The Exif block: to its file, "Origin" "exif_data", and a few tags into "Exif".
int take_exif(ReadJpg& op, const JpgArgs& a, QEngHeaderStruct& h) {
    // Only a requested output file that cannot be written is a failure. A block that cannot be
    // opened as Exif leaves the tags out and the image is still read.
    QEngState* st = &op.state;
    if (a.debug) std::fputs("QEngReadJpgOp: Found Exif marker\n", stderr);
    const int len = op.d.exif_length;
    if (a.has_exif) {
        Stream out(QEngIO_FileName(a.exif, "wb"), true);
        if (!out) return fail(st, msg::file_open, -1, "QEngReadJpgOp: Can't open Exif output file.");
        // The close is checked as well, since buffered data may fail to reach the file only at
        // that point.
        if (QEngIOWriteBytes(out.get(), op.d.exif_data, len) != len || !out.close())
            return fail(st, msg::io, -1, "QEngReadJpgOp: Can't write Exif output file.");
    }
    // Recorded before the block is parsed, so the note is there even when no tag can be read.
    h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "exif_data", "true");
    Stream mem(QEngIO_Str(reinterpret_cast<char*>(op.d.exif_data), len), true);
    if (!mem) return 1;
    QEngEXIFReader* reader = nullptr;
    const int opened = QEngEXIFOpen(&reader, mem.get());
    // Declared after mem, so the reader is closed before the stream it reads from goes away. It
    // also runs when the open has failed.
    struct Close {
        QEngEXIFReader* r;
        ~Close() { QEngEXIFClose(r); }
    } closer{reader};
    if (opened != 1) return 1;
    struct Tag { int tag; const char* field; bool quoted; };
    // The flag chooses between storing a value as a header string and storing it as a bare
    // parameter. Tags absent from the block are skipped.
    const Tag tags[] = {{36864, "version", true},       {37384, "lightsource", true},
                        {37386, "focallength", false},  {40961, "colorspace", false},
                        {33434, "exposuretime", false}, {33437, "fstop", false},
                        {36867, "datetimeoriginal", true}, {36868, "datetimedigitized", true}};
    for (const Tag& t : tags) {
        std::unique_ptr<char, TextFree> v(QEngEXIFGetTag(reader, t.tag));
        if (!v) continue;
        h.rest = t.quoted ? QEHdrSetHeaderString(h.rest, "Exif", t.field, v.get())
                          : QEHdrSetHeaderParam(h.rest, "Exif", t.field, v.get());
    }
    return 1;
}

// The ICC profile from segments numbered exactly 1 to n; with any other numbering there
// is no profile rather than one with missing bytes.
int take_icc(ReadJpg& op, const JpgArgs& a, QEngHeaderStruct& h) {
    if (a.debug) std::fputs("QEngReadJpgOp: Found ICC marker\n", stderr);
    // Notes that the input carried ICC segments, even if the profile itself is then dropped.
    h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "icc_profile", "true");
    std::int32_t len = 0;
    std::unique_ptr<JOCTET, engine_free> profile(QEngJpegICCProfile(&op.d, &len));
    if (!profile || len <= 0) {
        QEngError("QEngReadJpgOp: the ICC segments are not numbered 1 to %d; no profile is kept\n",
                  int(op.d.icc_chunk_count));
        // An unusable profile does not stop the image from being read.
        return 1;
    }
    if (a.has_icc) {
        Stream out(QEngIO_FileName(a.icc, "wb"), true);
        if (!out) return fail(&op.state, msg::file_open, -1, "%s: Error opening icc profile", "QEngReadJpgOp");
        if (QEngIOWriteBytes(out.get(), profile.get(), len) != len || !out.close())
            return fail(&op.state, msg::file_open, -1, "%s: Error opening icc profile", "QEngReadJpgOp");
    }
    // "rawcolor:" keeps the profile out of the header, while "saveicc:" has still written its file
    // above.
    if (!a.raw) h.rest = QEHdrSetHeaderData(h.rest, "Photometry", "iccprofile", profile.get(), len);
    return 1;
}

// The order matters: the stream and error manager come before the header read, the decoder options
// before the decoder starts, and the window after it, because only then is the scaled size known.
// Returns 1 on success and -1 with a message on failure, or 0 if no record could be made.
int read_jpg_init(QEngArgv argv, QEngState** state) {
    ReadJpg* op = start_op<ReadJpg>(state, "QEngReadJpgOp");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    JpgArgs a;
    const int parsed = opkit::parse_args(
        argv, readjpgop_args,
        {{&a.has_name, &a.name}, {&a.has_exif, &a.exif}, {&a.has_fid, &a.fid}, {&a.has_fd, &a.fd},
         {&a.has_image, &a.image, &a.image_len}, {&a.has_win, &a.win}, {&a.has_fwin, &a.fwin},
         {&a.verbose}, {&a.debug}, {&a.has_dct, &a.dct}, {&a.fancy}, {&a.smart}, {&a.has_iter, &a.iter},
         {&a.has_scale, &a.scale_num, &a.scale_den}, {&a.has_reduce, &a.reduce}, {&a.has_chunk, &a.chunk},
         {&a.has_icc, &a.icc}, {&a.raw}, {&a.compressed}});
    // Owned before the parse result is checked, so a failed parse frees them too. The image memory
    // is not among them and is not freed here.
    engine_ptr<char> own_name{a.name}, own_exif{a.exif}, own_dct{a.dct}, own_icc{a.icc};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadJpgOp:  Error parsing arguments.");
    if (a.debug) std::fputs("QEngReadJpgOp: Entered Init process\n", stderr);
    // reduce:4 is the same as scale:1,4 and replaces any scale given beside it.
    if (a.has_reduce) {
        a.has_scale = 1;
        a.scale_num = 1;
        a.scale_den = a.reduce;
    }
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1) return fail(st, msg::allocation, -1, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr) return fail(st, msg::processing, -1, "Error creating header.");
    op->header.reset(made);
    QEngHeaderStruct& h = *made;

    // Image memory is used only if no file name, fid or fd is given.
    if (a.has_image && !a.has_name && !a.has_fid && !a.has_fd) {
        // A null pointer or negative length becomes a null stream, which the check below reports.
        op->in = Stream(a.image != nullptr && a.image_len >= 0 ? QEngIO_Str(static_cast<char*>(a.image), a.image_len) : nullptr, true);
    } else {
        StreamArgs s;
        s.filename = a.has_name ? a.name : nullptr;
        s.has_fid = a.has_fid != 0;
        s.fid = a.fid;
        s.has_fd = a.has_fd != 0;
        s.fd = a.fd;
        op->in = open_stream(s, Direction::read);
    }
    if (!op->in) return fail(st, msg::file_open, -1, "QEngReadJpgOp: Can't open input file.");
    op->compressed = a.compressed != 0;
    // Compressed output is never decoded, so there are no pixels to crop or scale.
    if (op->compressed && (a.has_win || a.has_fwin || a.has_scale))
        return fail(st, msg::arguments, -1, "QEngReadJpgOp: Can't specify windows or scaling with compressed streams.");

    // print_message looks at this flag while the header is being read, so it is set first.
    op->debug = a.debug;
    // Must come before read_header, since creating the decompressor can already report an error.
    op->d.lib.err = jpegglue::install(op->err, op, record_error, print_message);
    if (read_header(*op, a.verbose != 0) != 1) return -1;
    if (a.debug) std::fputs("QEngReadJpgOp: Created decompress object\n", stderr);
    if (op->d.saw_Exif_marker && op->d.exif_data != nullptr && op->d.exif_length > 0 && take_exif(*op, a, h) != 1)
        return -1;
    if (op->d.saw_ICC_marker && take_icc(*op, a, h) != 1) return -1;

    j_decompress_ptr c = &op->d.lib;
    // Set when decoding would convert out of a luminance and chrominance form; in compressed mode
    // it also goes into the compression text.
    bool ycc_transform = false;
    // YCCK becomes CMYK even with "rawcolor:", unlike YCbCr below.
    if (op->d.jpeg_color_space == QENG_JCS_YCCK) {
        op->d.out_color_space = QENG_JCS_CMYK;
        c->out_color_space = JCS_CMYK;
        ycc_transform = true;
    } else if (op->d.jpeg_color_space == QENG_JCS_YCbCr && !a.raw) {
        // The engine's output space and libjpeg's own are changed together here and in the other
        // branches, so that the two agree.
        op->d.out_color_space = QENG_JCS_RGB;
        c->out_color_space = JCS_RGB;
        ycc_transform = true;
    } else if (op->d.jpeg_color_space != QENG_JCS_CIELAB) {
        // No conversion: samples come out in the space the file stores, which includes YCbCr under
        // "rawcolor:". CIELAB keeps what the header read chose.
        op->d.out_color_space = op->d.jpeg_color_space;
        c->out_color_space = c->jpeg_color_space;
    }
    if (a.has_scale) {
        if (a.smart) return fail(st, msg::arguments, -1, "QEngReadJpgOp: Can't specify both scale and smart_idct.");
        // Tested before the sign check so that a zero denominator, including reduce:0, gets its
        // own message.
        if (a.scale_den == 0) return fail(st, msg::arguments, -1, "QEngReadJpgOp: Divide by zero in scale factor.");
        if (a.scale_num <= 0 || a.scale_den < 0)
            return fail(st, msg::arguments, -1, "QEngReadJpgOp: Bad scale factor %d/%d.", a.scale_num, a.scale_den);
        c->scale_num = unsigned(a.scale_num);
        c->scale_denom = unsigned(a.scale_den);
    }
    op->d.smart_idct = a.smart;
    op->d.smart_iterations = a.has_iter ? a.iter : 3;
    // An unrecognized dct name also ends up with this method.
    int dct = QENG_JDCT_ISLOW;
    if (a.has_dct && a.dct != nullptr) {
        if (std::strcmp(a.dct, "fast") == 0) dct = QENG_JDCT_IFAST;
        else if (std::strcmp(a.dct, "float") == 0) dct = QENG_JDCT_FLOAT;
    }
    op->d.dct_method = dct;
    c->do_fancy_upsampling = a.fancy ? TRUE : FALSE;

    if (!op->compressed) {
        if (start_decoder(*op) != 1) return -1;
        if (a.debug) std::fputs("QEngReadJpgOp: Started decompress\n", stderr);
    }
    // In compressed mode the decoder was not started, so the output size is not set and the size
    // from the frame header is used.
    const int out_w = op->compressed ? int(c->image_width) : int(c->output_width);
    const int out_h = op->compressed ? int(c->image_height) : int(c->output_height);
    const int comps = op->compressed ? c->num_components : c->out_color_components;
    // Without a JFIF marker libjpeg leaves unit 0 and densities 1 and 1, so such a file gets no
    // aspect entry. A file of 300 x 300 per inch gets aspect 1, units inch and resolution 300.
    if (c->saw_JFIF_marker || c->density_unit != 0 || c->X_density != 1 || c->Y_density != 1) {
        const double aspect = c->X_density != 0 && c->Y_density != 0 ? double(c->X_density) / c->Y_density : 1.0;
        h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "aspect", &aspect, 1, 1);
        // Unit 0 means that the densities are only a ratio, so no resolution is written.
        if (c->density_unit != 0) {
            const double res = c->X_density;
            h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "units",
                                         c->density_unit == 1 ? "inch" : c->density_unit == 2 ? "cm" : "unknown");
            h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "resolution", &res, 1, 1);
        }
    }

    const std::string prefix = std::string(msg_prefix(msg::arguments)) + ": QEngReadJpgOp: ";
    // The window is measured in output pixels, after scaling: with reduce:2 an image 1000 wide has
    // 500 columns to choose from.
    auto w = resolve_window(st, prefix.c_str(), a.has_win, a.win, a.has_fwin, a.fwin, out_w, out_h);
    if (!w) return -1;
    op->win = w->win;
    if (a.debug)
        std::fprintf(stderr, "QEngReadJpgOp: Window %dx%dx%dx%d\n", op->win.x, op->win.y, op->win.width, op->win.height);

    // Compressed output is described by the space inside the stream, decoded output by the space
    // of the delivered samples.
    const int space = op->compressed ? op->d.jpeg_color_space : op->d.out_color_space;
    int photometry = QENG_COLOR_MULTI_PART;
    if (op->d.jpeg_color_space == QENG_JCS_CIELAB) photometry = QENG_COLOR_FAXLAB;
    else if (space == QENG_JCS_GRAYSCALE) photometry = QENG_COLOR_DEVICE_GRAY;
    else if (space == QENG_JCS_RGB || (op->compressed && ycc_transform && space == QENG_JCS_YCbCr)) photometry = QENG_COLOR_DEVICE_RGB;
    else if (space == QENG_JCS_YCbCr) photometry = QENG_COLOR_YCBCR;
    else if (space == QENG_JCS_CMYK || (op->compressed && space == QENG_JCS_YCCK)) photometry = QENG_COLOR_DEVICE_CMYK;
    // Also protects the loop below, which uses the component number as an index into
    // bitsPerSample.
    if (comps < 1 || comps > QENG_HDR_MAX_PARTS) return fail(st, msg::input_format, -1, "QEngReadJpgOp: %d components.", comps);
    op->components = unsigned(comps);
    h.photometry = photometry;
    h.imageParts = std::uint32_t(comps);
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op->win.width);
    h.dims[1] = std::uint32_t(op->win.height);
    const std::uint64_t chunk = a.has_chunk && a.chunk > 0 ? std::uint64_t(a.chunk) : default_lines;
    op->lines_per_chunk = chunk;
    for (int i = 0; i < comps; ++i) h.bitsPerSample[i] = 8;

    if (op->compressed) {
        h.interleave = QENG_INTERLEAVE_COMPRESSION;
        // Sampling 2x2, 1x1, 1x1 with conversion gives "subsample;2x2;1x1;1x1,ycc_transform".
        std::string text = "subsample";
        for (int i = 0; i < c->num_components; ++i)
            text += ";" + std::to_string(c->comp_info[i].h_samp_factor) + "x" + std::to_string(c->comp_info[i].v_samp_factor);
        if (ycc_transform) text += ",ycc_transform";
        QEngCompressionData* cd = nullptr;
        if (QEngCreateCompressionData(&cd) != 1 || cd == nullptr) return fail(st, msg::input_format, -1, "Error creating compression information.");
        // Releases the compression data on the error returns as well as on success.
        struct FreeCd {
            QEngCompressionData* p;
            ~FreeCd() { p->free(p); }
        } cd_owner{cd};
        if (QEngPushCompressionData(cd, QENG_COMP_JPEG, text.c_str()) != 1)
            return fail(st, msg::input_format, -1, "Error adding compression information.");
        if (QEngSaveCompressionData(&h, cd) != 1) return fail(st, msg::input_format, -1, "Error saving compression information to header.");
        op->line_bytes = compressed_line;
        // libjpeg has read the header's buffers; what it did not consume was filtered too
        op->buffer.resize(std::size_t(compressed_line * chunk > max_chunk_bytes ? compressed_line : compressed_line * chunk));
        op->state.processPoint = process_compressed;
    } else {
        h.interleave = QENG_INTERLEAVE_PIXEL;
        h.compression = 0;
        op->line_bytes = std::uint64_t(comps) * std::uint64_t(op->win.width);
        h.bytesPerLine[0] = std::uint32_t(op->line_bytes);
        // Decoded chunks must hold the number of lines asked for, so too large a size fails here.
        // The limit also covers the byte counts that process_decoded narrows to int.
        if (op->line_bytes * chunk > max_chunk_bytes)
            return fail(st, msg::allocation, -1, "QEngReadJpgOp: Can't allocate internal buffers.");
        // Uses the full output width and not the window's, because libjpeg writes whole rows.
        op->scratch.resize(std::size_t(comps) * c->output_width);
        op->buffer.resize(std::size_t(op->line_bytes * chunk));
        op->state.processPoint = process_decoded;
    }
    h.minimumChunk = std::uint32_t(op->line_bytes);
    // One full chunk as configured, capped at the largest size a chunk can have.
    h.preferredChunk = std::uint32_t(std::min<std::uint64_t>(op->line_bytes * chunk, max_chunk_bytes));
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadJpgOp(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_jpg_init(argv, made); });
}

namespace {
const char* const readjpgop_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readjpgop_descriptor = opkit::Describe("readjpgop", "QEngReadJpgOp", QEngReadJpgOp)
                                              .args(readjpgop_args)
                                              .inputs(0)
                                              .about("reads standard JPEG files supports Orvel smart adct", nullptr)
                                              .categories(readjpgop_categories);

}  // namespace imgforge::io
