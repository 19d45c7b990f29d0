// The writetifop operation: writes one image stream as one TIFF directory through libtiff,
// a new file or a directory appended to one. Exports the init point QEngWriteTifOp.
//
// Every tag is written at init; the process call cuts each input line to the window and
// gathers lines into a strip (or a row of tiles, per plane when the planes are separate),
// which goes to libtiff's encoder when it is full. libtiff's JPEG codec takes no visual-
// model tables or smoothing factor, so with "visual:" or "smoothing:" each strip or tile is
// coded here as a whole JPEG stream (tables included, as libtiff decodes it) and written
// raw. A pre-compressed stream (JPEG or Deflate data) goes raw into strip 0 as it comes.
//
// The file is complete only when the window's last line (or the input's last chunk) has
// arrived: the directory is then flushed, and a flush or strip write that fails, or an
// input that ends early, fails the operation instead of leaving a short file behind.
#include <strings.h>
#include <jerror.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeglib_glue.h"
#include "codecs/stream_coder.h"
#include "core/checked.h"
#include "core/colour/colormap.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "io/filewriter.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_writers.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_compdata.h"
#include "qeng_hdr.h"
#include "qeng_jpeg.h"
#include "qeng_layout.h"
#include "qeng_memory.h"

namespace imgforge::io {
namespace {

constexpr const char* who = "QEngWriteTifOp";
constexpr unsigned max_pairs = QENG_HDR_MAX_PARTS;  // sampling pairs a stream may describe

// TIFFClose flushes what is pending, which can write a directory, before it frees the handle.
// Resetting a TiffPtr is therefore file output and can still call the handle's error handler.
struct TiffClose {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = opkit::Owned<TIFF, TiffClose>;

// The options are needed only during the open call: libtiff copies the handlers and their user
// pointer into the handle, so these can go while the handle lives on.
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};

template <class T>
struct EngineFree {
    void operator()(T* p) const noexcept { qeng_internal_free(p); }
};

// Each value comes with a has_ flag that tells a given value from its default; the plain ints are
// switches. The coding switches are not only the caller's: choose_coding rewrites jpeg, deflate,
// lzw and the others to fit a pre-compressed input, so code after it sees the coding really used.
struct TifArgs {
    int has_name = 0, has_fd = 0, has_icc = 0, noicc = 0, raw = 0, append = 0, debug = 0;
    int has_fill = 0, has_endian = 0, has_win = 0, has_fwin = 0, warnings = 0, has_tags = 0;
    int miniswhite = 0, adobedeflate = 0, deflate = 0, has_zipq = 0, jpeg = 0, lzw = 0, packbits = 0;
    int has_ccitt = 0, twod = 0, fill = 0, has_predictor = 0, has_quality = 0, has_visual = 0;
    int has_res = 0, inch = 0, cm = 0, has_rowps = 0, has_smoothing = 0, has_sample = 0;
    int has_subfile = 0, tiled = 0, has_tilelength = 0, has_tilewidth = 0, has_pagenum = 0, oldjpeg = 0;
    int has_orientation = 0, has_input = 0;
    opkit::Text name, icc, fillorder, endian;
    opkit::List<char*> tags;  // "asciitags": name, value, name, value, ...
    int fd = -1, zipq = 0, ccitt = 0, predictor = 1, quality = 0, visual = 0;
    // Used when neither the caller nor the header gives a resolution; init makes the unit inches
    // if none is named.
    double xres = 300, yres = 300;
    // sample holds the horizontal and then the vertical YCbCr factor; subfile holds the type and
    // then the index of the directory it applies to.
    int rowps = 0, smoothing = 0, sample[2] = {0, 0}, subfile[2] = {0, 0};
    int tilelength = 0, tilewidth = 0, pagenum = 0, orientation = 0;
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;
};

// The compressor of strips coded here, its error manager and its memory destination.
struct SegmentCoder {
    CompressorPtr c;
    jpegglue::ErrorManager err{};
    jpegglue::MemoryDestination dest{};
    bool made = false;  // c is created and its destination installed
    // One spill serves all segments and is only cleared between them, so its memory is released
    // here, once, with the coder.
    ~SegmentCoder() { jpegglue::release(dest.spill); }
};

// A pre-compressed stream's sampling pairs, component by component, and their largest.
struct Sampling {
    // Index 0 is the horizontal and 1 the vertical factor. Components the stream's parameters do
    // not name stay at 1x1.
    int pairs[max_pairs][2];
    int max_h = 1, max_v = 1;
};

// What the directory says of its colours: a profile, a palette's ColorMap, white point
// and primaries.
struct Colour {
    std::vector<unsigned char> icc;
    // Laid out as TIFF wants it: all reds, then all greens, then all blues, 2^bits entries each,
    // so 768 values at 8 bits.
    std::vector<std::uint16_t> colormap;
    opkit::Owned<QEngWhitePoint, EngineFree<QEngWhitePoint>> white;
    opkit::Owned<QEngPrimInfo, EngineFree<QEngPrimInfo>> primaries;
};

// take_line uses this only to tell tiles from strips; how many planes a line is split into comes
// from op.planar, which set_up_writer keeps in step with the choice made here.
enum class Writer { raw, plane_tile, tile, plane_strip, strip };

struct WriteTif {
    opkit::ChunkOp c;
    TifArgs a;
    // Also takes libjpeg's message when code_segment fails, so write_failed has one place to look
    // for the cause.
    std::string tiff_error;  // libtiff's last error on this handle
    Writer writer = Writer::strip;
    QEngWin win;
    std::uint32_t width, height;
    // Bytes of one whole input line with all its parts: the step from line to line within a chunk.
    std::uint64_t line_bytes;
    // Bytes of each part within a line, used to step from plane to plane when the planes are
    // separate.
    std::uint64_t part_bytes[QENG_HDR_MAX_PARTS];
    // samples counts the mask parts too, and extra says how many of them are masks: RGB with one
    // mask has samples 4 and extra 1.
    std::uint16_t bits, samples, extra;
    // A PHOTOMETRIC_ value for the tag, while photometry below is the engine's QENG_COLOR_ value.
    // For a palette, photometry is that of the colormap's entries.
    std::uint16_t photometric;
    bool planar, precompressed, ycc, lab, to_ycbcr;
    bool own_jpeg;  // strips coded here and written raw
    std::uint16_t ycbcr_h = 1, ycbcr_v = 1;
    int photometry;
    std::uint32_t rows_per_strip;
    std::uint32_t directory;  // index of the directory being written
    // Bytes of one row as libtiff counts it and of one full strip, for a single plane when the
    // planes are separate.
    std::uint64_t scanline, strip_size;
    std::uint32_t tile_w, tile_l, tiles_across;
    std::uint64_t tile_size, tile_row;
    // Counted in bits, not bytes, since samples of 1 to 7 bits let a window or a tile start in the
    // middle of a byte. last_bits is the shorter run that the rightmost tile gets.
    std::uint64_t bit_offset, bit_length, last_bits;
    // Holds one strip, or one row of whole tiles; with separate planes, one such block per plane,
    // one after another.
    std::vector<unsigned char> buffer;
    // Rows now in the buffer and not yet handed to libtiff.
    std::uint32_t held;
    // Counts the window rows taken so far, including those still held in the buffer, so the first
    // buffered row is rows_written - held.
    std::uint32_t rows_written;
    // Input lines met over all chunks, also those outside the window; this is what places the
    // window within the input.
    std::uint64_t lines_seen;
    std::uint64_t raw_bytes;
    bool ready;  // the init succeeded: the file is owed its lines
    bool finished, failed;
    bool out_of_memory;  // a strip coded here found no memory
    opkit::Owned<SegmentCoder> coder;
    CreatedFile out_file;  // removed when the file never got its image
    // Last, so it goes first: closing writes the directory of a file that never got its
    // last line (the end result says the file is short), and libtiff may still report
    // into tiff_error then.
    TiffPtr tif;
};

WriteTif& op_of(QEngState* st) { return writer_of<WriteTif>(st); }

// Keeps only the latest message, cut to 511 characters, for write_failed to quote. Returning
// nonzero tells libtiff the message is dealt with, so its global handler does not print it as
// well.
int tiff_error_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* op = static_cast<WriteTif*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    op->tiff_error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    return 1;
}

// Warnings are printed only on request, and the nonzero return keeps libtiff's global handler
// quiet either way. existing_directories installs this as its error handler too, so that a failed
// look at the file leaves tiff_error alone.
int tiff_warning_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* op = static_cast<WriteTif*>(user);
    if (op->a.warnings) {
        std::fprintf(stderr, "%s: ", module != nullptr ? module : "libtiff");
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
    }
    return 1;
}

// ---- strips and tiles coded here (visual-model tables, smoothing)

// libjpeg's own message output, for the warnings of a coder without a sink of its own.
void print_message(void*, const char* text) {
    std::fprintf(stderr, "%s\n", text);
}

// Sets up the compressor as libtiff's JPEG codec sets up its own for this directory.
void coder_setup(WriteTif& op, SegmentCoder& sc, std::uint32_t w, std::uint32_t h) {
    // Runs again for each segment, since the last strip may have fewer rows. The order matters:
    // libjpeg derives its defaults from the input colour space, and setting the stream's colour
    // space fills in comp_info, so the sampling factors and the quality have to come after both.
    jpeg_compress_struct& c = sc.c->lib;
    c.image_width = w;
    c.image_height = h;
    // space is what the rows hold, stream is what gets coded. They differ only for RGB that
    // libjpeg is to convert to YCbCr.
    int space = QENG_JCS_UNKNOWN;
    int stream = QENG_JCS_UNKNOWN;
    if (op.planar) {
        // A separate plane is coded as a one-component image of unknown colour space, so no
        // conversion touches it.
        c.input_components = 1;
    } else {
        // Combinations not listed below, such as RGB with a mask, stay unknown and are coded
        // sample by sample without conversion.
        c.input_components = op.samples;
        if (op.photometric == PHOTOMETRIC_YCBCR) {
            space = op.to_ycbcr ? QENG_JCS_RGB : QENG_JCS_YCbCr;
            stream = QENG_JCS_YCbCr;
        } else if ((op.photometric == PHOTOMETRIC_MINISBLACK || op.photometric == PHOTOMETRIC_MINISWHITE) &&
                   op.samples == 1) {
            space = stream = QENG_JCS_GRAYSCALE;
        } else if (op.photometric == PHOTOMETRIC_RGB && op.samples == 3) {
            space = stream = QENG_JCS_RGB;
        } else if (op.photometric == PHOTOMETRIC_SEPARATED && op.samples == 4) {
            space = stream = QENG_JCS_CMYK;
        }
    }
    sc.c->in_color_space = space;
    QEngJpegSetDefaults(sc.c.get());
    QEngJpegSetColorspace(sc.c.get(), stream);
    if (stream == QENG_JCS_YCbCr) {
        // Only the luma factors change; chroma stays at libjpeg's 1x1. Factors of 2 and 2 thus
        // store one chroma sample for four pixels. They have to equal the YCbCrSubsampling tag
        // that write_compression sets, or readers would misplace the chroma.
        c.comp_info[0].h_samp_factor = op.ycbcr_h;
        c.comp_info[0].v_samp_factor = op.ycbcr_v;
    }
    // In a TIFF the tags tell the colour space, so the stream carries no JFIF or Adobe marker that
    // could say otherwise.
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
    // 75 is also libtiff's own default, so a strip coded here without a quality matches what the
    // codec would have used.
    const int quality = op.a.has_quality ? op.a.quality : 75;
    jpeg_set_quality(&c, quality, FALSE);
    // Has to follow jpeg_set_quality, which fills the quantization tables and would overwrite any
    // put there before. -1 stands for an option that was not given.
    QEngJpegTiffTables(&c, op.a.has_visual ? op.a.visual : -1, op.a.has_smoothing ? op.a.smoothing : -1, quality);
}

// Codes rows (row_bytes apart) as one JPEG stream into the coder's output; false with
// libjpeg's message.
bool code_segment(WriteTif& op, const unsigned char* rows, std::uint32_t w, std::uint32_t h, std::uint64_t row_bytes) {
    SegmentCoder& sc = *op.coder;
    // The error manager goes in before the compressor is created, because creation itself can
    // report an error through it. It is installed once, as later segments reuse the compressor.
    if (!sc.made) sc.c->lib.err = jpegglue::install(sc.err, nullptr, nullptr, print_message);
    sc.dest.spill.clear();  // the last segment's bytes are written
    if (!jpegglue::aim(sc.dest, nullptr, 0)) {
        op.tiff_error = "Out of memory";
        op.out_of_memory = true;
        return false;
    }
    // A libjpeg error anywhere inside the lambda ends the run with false. Creating the compressor
    // is inside for that reason too, not just the coding.
    const bool ok = jpegglue::run(sc.err, sc.c->lib, [&] {
        if (!sc.made) {
            QEngJpegCreateCompress(sc.c.get());
            sc.made = true;
            jpegglue::install(sc.dest, sc.c->lib);
        }
        coder_setup(op, sc, w, h);
        // TRUE writes all tables into each stream, so every strip or tile can be decoded by itself
        // and the directory needs no shared JPEGTables tag.
        QEngJpegStartCompress(sc.c.get(), TRUE);
        while (sc.c->lib.next_scanline < h) {
            // next_scanline is advanced by jpeg_write_scanlines, so it serves as the row index.
            // The cast is needed because libjpeg's row type is not const, although it only reads
            // the row.
            JSAMPROW row = const_cast<JSAMPROW>(rows + row_bytes * sc.c->lib.next_scanline);
            jpeg_write_scanlines(&sc.c->lib, &row, 1);
        }
        jpeg_finish_compress(&sc.c->lib);
    });
    jpegglue::collect(sc.dest);
    if (!ok) {
        op.tiff_error = sc.err.text;
        // Lets write_failed report lack of memory as an allocation failure and not as an I/O
        // error.
        op.out_of_memory = sc.err.pub.msg_code == JERR_OUT_OF_MEMORY;
        sc.made = false;  // destroyed after the error
    }
    return ok;
}

// ---- writing strips and tiles

int write_failed(WriteTif& op, const char* what) {
    // This sticks: process_tif refuses every later chunk, and end_tif then returns 0 and discards
    // the output.
    op.failed = true;
    // Memory running out is no fault of the file: it is reported as such.
    const msg m = op.out_of_memory ? msg::allocation : msg::io;
    if (!op.tiff_error.empty())
        return fail(&op.c.state, m, 0, "%s: Error writing TIFF %s. (%s)", who, what, op.tiff_error.c_str());
    return fail(&op.c.state, m, 0, "%s: Error writing TIFF %s.", who, what);
}

// Writes the op.held rows at data as the strip that begins at first_row in the given plane.
// libtiff numbers the strips plane after plane: with 100 rows in strips of 8 a plane has 13, so
// row 96 of plane 1 is strip 12 + 13 = 25.
bool put_strip(WriteTif& op, std::uint32_t first_row, std::uint16_t plane, unsigned char* data) {
    TIFF* t = op.tif.get();
    const std::uint32_t strip = TIFFComputeStrip(t, first_row, plane);
    if (op.own_jpeg) {
        // The height is op.held and not rows_per_strip, so the last strip is coded with just the
        // rows it has.
        if (!code_segment(op, data, op.width, op.held, op.scanline)) return false;
        const jpegglue::Bytes& out = op.coder->dest.spill;
        // libtiff returns the bytes written, or -1 on failure, so anything below 1 counts as
        // failed.
        return TIFFWriteRawStrip(t, strip, out.data + out.start, tmsize_t(out.unread())) >= 1;
    }
    // The size is that of the rows held, which makes the last strip short. data is not const
    // because libtiff may swap the bytes of 16-bit samples in place for a file of the other byte
    // order.
    return TIFFWriteEncodedStrip(t, strip, data, tmsize_t(op.held * op.scanline)) >= 1;
}

// x and y are pixel positions in the window, the corner of the tile. Unlike a strip, a tile is
// coded and written at its full size even where it reaches past the image, as TIFF requires.
bool put_tile(WriteTif& op, std::uint32_t x, std::uint32_t y, std::uint16_t plane, unsigned char* data) {
    TIFF* t = op.tif.get();
    const std::uint32_t tile = TIFFComputeTile(t, x, y, 0, plane);
    if (op.own_jpeg) {
        if (!code_segment(op, data, op.tile_w, op.tile_l, op.tile_row)) return false;
        const jpegglue::Bytes& out = op.coder->dest.spill;
        return TIFFWriteRawTile(t, tile, out.data + out.start, tmsize_t(out.unread())) >= 1;
    }
    return TIFFWriteEncodedTile(t, tile, data, tmsize_t(op.tile_size)) >= 1;
}

// One window line into the buffer; writes what it completes. False after a failed write.
bool take_line(WriteTif& op, const unsigned char* src) {
    // Pixel-interleaved lines are one block with all samples together; separate planes are handled
    // one by one.
    const unsigned planes = op.planar ? op.samples : 1;
    // Taken before rows_written is advanced, hence the + 1.
    const bool last = op.rows_written + 1 == std::uint32_t(op.win.height);
    const bool tiled = op.writer == Writer::tile || op.writer == Writer::plane_tile;
    std::uint64_t in_at = 0;
    for (unsigned p = 0; p < planes; ++p) {
        const unsigned char* part = src + in_at;
        // A line with separate planes holds its parts one after another, each part_bytes[p] long.
        if (op.planar) in_at += op.part_bytes[p];
        // TIFF's CIELAB stores a and b as signed values but L unsigned, so plane 0 is left alone.
        // An interleaved line gets one call that steps over whole pixels and leaves out sample 0.
        const bool flip = op.lab && (!op.planar || p == 1 || p == 2);
        const unsigned stride = op.planar ? 1 : op.samples;
        if (!tiled) {
            // Plane p has its own strip-sized block, and the new row goes below the held ones.
            unsigned char* dst = op.buffer.data() + p * op.strip_size + op.held * op.scanline;
            copy_bit_run_to_row(part, op.bit_offset, dst, op.bit_length);
            if (flip) flip_lab(dst, std::uint32_t(op.win.width), stride, op.bits, op.planar ? 0 : 1, op.planar ? 1 : 2);
        } else {
            // Each tile lies in one piece, as put_tile needs it, so a single input line is
            // scattered: its columns go to the same row of every tile across.
            unsigned char* row = op.buffer.data() + p * op.tiles_across * op.tile_size;
            for (std::uint32_t k = 0; k < op.tiles_across; ++k) {
                unsigned char* dst = row + k * op.tile_size + op.held * op.tile_row;
                // The rightmost tile gets only the columns that remain; the rest of its row keeps
                // the zeros the buffer was cleared to.
                const std::uint64_t n = k + 1 == op.tiles_across ? op.last_bits : op.bit_length;
                copy_bit_run_to_row(part, op.bit_offset + k * op.bit_length, dst, n);
                if (flip) {
                    // From bits back to pixels: a run of 6144 bits with 3 samples of 8 bits is 256
                    // pixels.
                    const std::uint64_t px = n / (std::uint64_t(op.bits) * stride);
                    flip_lab(dst, px, stride, op.bits, op.planar ? 0 : 1, op.planar ? 1 : 2);
                }
            }
        }
    }
    ++op.held;
    ++op.rows_written;
    const std::uint32_t unit = tiled ? op.tile_l : op.rows_per_strip;
    // The unit is written when it is full, or when the window ends, which may leave a last strip
    // shorter than the others.
    if (op.held < unit && !last) return true;
    // Both counters already include this row, so the difference is the window row at the top of
    // the buffer. With 24 rows taken and 8 held, that is row 16.
    const std::uint32_t first = op.rows_written - op.held;
    // All planes of these rows are written before any later row is buffered, so the planes' strips
    // or tiles alternate in the file.
    for (unsigned p = 0; p < planes; ++p) {
        if (!tiled) {
            if (!put_strip(op, first, std::uint16_t(p), op.buffer.data() + p * op.strip_size)) return false;
            continue;
        }
        unsigned char* row = op.buffer.data() + p * op.tiles_across * op.tile_size;
        for (std::uint32_t k = 0; k < op.tiles_across; ++k)
            if (!put_tile(op, k * op.tile_w, first, std::uint16_t(p), row + k * op.tile_size)) return false;
    }
    // Tiles are written whole: rows and columns past the window must not carry old lines.
    if (tiled) std::fill(op.buffer.begin(), op.buffer.end(), 0);
    op.held = 0;
    return true;
}

// Writes the directory once the image is complete.
int finish_file(WriteTif& op) {
    // Set before the flush so that no later chunk writes or flushes again, whatever the outcome.
    // The flush is done here, not left to TIFFClose, because TIFFClose returns nothing and a
    // directory that could not be written would go unnoticed.
    op.finished = true;
    if (TIFFFlush(op.tif.get()) != 1) return write_failed(op, "directory");
    return 1;
}

int process_tif(QEngState* st) {
    auto& op = op_of(st);
    if (op.failed) return fail(st, msg::io, 0, "%s: The file already failed.", who);
    const QEngChunk c = op.c.in_chunk;
    // A null pointer is accepted with zero bytes, as with a last chunk that only carries the end
    // flag.
    if (c.bytes < 0 || c.lines < 0 || (c.bytes > 0 && c.data == nullptr))
        return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", who);
    const bool last_chunk = (c.flags & QENG_CHUNK_LAST) != 0;
    if (op.writer == Writer::raw) {
        if (c.bytes > 0 && !op.finished) {
            // Raw writes to the strip just written extend it: chunks of 4096 and 1000 bytes leave
            // strip 0 with 5096.
            if (TIFFWriteRawStrip(op.tif.get(), 0, c.data, c.bytes) < 1) return write_failed(op, "data");
            op.raw_bytes += std::uint64_t(c.bytes);
        }
        if (last_chunk && !op.finished) {
            // With no bytes at all there is no image, and finishing would leave a directory whose
            // strip is empty.
            if (op.raw_bytes == 0) {
                op.failed = true;
                return fail(st, msg::io, 0, "%s: The pre-compressed input stream was empty.", who);
            }
            return finish_file(op);
        }
        return 1;
    }
    // The chunk must really hold the lines it announces, or take_line would read past its end. The
    // product is formed in 64 bits, so a large line count cannot wrap.
    if (std::uint64_t(c.lines) * op.line_bytes > std::uint64_t(c.bytes))
        return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", who);
    const std::uint32_t wy = std::uint32_t(op.win.y);
    for (int l = 0; l < c.lines; ++l, ++op.lines_seen) {
        if (op.lines_seen < wy || op.rows_written >= std::uint32_t(op.win.height)) continue;
        if (!take_line(op, c.data + std::uint64_t(l) * op.line_bytes))
            return write_failed(op, op.writer == Writer::tile || op.writer == Writer::plane_tile ? "tile" : "scanline");
    }
    // The file is finished as soon as the window is full, without waiting for the input's end;
    // chunks that come later are accepted and ignored.
    if (!op.finished && op.rows_written >= std::uint32_t(op.win.height)) return finish_file(op);
    // The input is over and the window is not full. The failure is marked so that end_tif removes
    // the file and no further chunk is taken.
    if (last_chunk && !op.finished) {
        op.failed = true;
        return fail(st, msg::io, 0, "%s: The input ended after %u of %d lines.", who, op.rows_written, op.win.height);
    }
    return 1;
}

int end_tif(QEngState* st) {
    if (st == nullptr) return 0;
    const WriteTif& op = op_of(st);
    // A state whose init was refused is not ready and does not count here: QEngWriteTifOp has
    // already closed and discarded its file.
    const bool short_file = op.ready && (!op.finished || op.failed);
    // The handle closes with the record; only then can a file it made be removed.
    CreatedFile out = short_file ? op.out_file : CreatedFile{};
    // The record and everything op refers to are gone after this call, which is why the two values
    // needed below were copied out first.
    const int freed = opkit::end_chunk_op<WriteTif>(st);
    out.discard();
    return short_file ? 0 : freed;
}

// ---- init

// The input's shape: its sides are counted in an int.
const opkit::InputRules writetif_shape =
    opkit::InputRules().dimensions_text("QEngWriteTifOp: Expected two-dimensional image.", {false, false, 0x7fffffffu});

// A name, a colon and the letters of its values; a name without letters is a switch. The order is
// a contract with bind_args, whose n-th binding receives the n-th entry here, so add or move
// entries in both places together.
const char* const writetifop_args[] = {
    "filename:s",  "fd:i",       "loadicc:s",    "noicc:",      "rawcolor:",  "append:",    "debug:",
    "fillorder:s", "endian:s",   "window:wi",    "fwindow:wf",  "warnings:",  "asciitags:#s", "miniswhite:",
    "adobedeflate:", "deflate:", "zipquality:i", "jpeg:",       "lzw:",       "packbits:",  "ccitt:i",
    "twod:",       "fill:",      "predictor:i",  "quality:i",   "visual:i",   "resolution:ff", "inch:",
    "cm:",         "rowps:i",    "smoothing:i",  "sample:ii",   "subfiletype:ii", "tiled:", "tilelength:i",
    "tilewidth:i", "pagenum:i",  "unsupportedtt:", "orientation:i", "input:h", nullptr};

// Two alternatives, picked by whether "jpeg" was given: JPEG takes 8-bit, pixel-interleaved images
// without masks, the rest also other depths, masks and scanline interleave.
const char* const writetifop_formats[] = {
    "image(1-8,16) mask(1-8,16) omega(0) uniform(image+mask) interleave(pixel,scanline) "
    "photometry(sRGB,rgblinear,ycbcr,graylinear,slum,cielab,cmyklinear,buildmap.sRGB,devicecmyk,devicergb,"
    "devicegray,buildmap.rgblinear,buildmap.srgb,buildmap.devicergb) arg(!jpeg)",
    "image(8) mask(0) omega(0) uniform(image) interleave(pixel) "
    "photometry(sRGB,rgblinear,ycbcr,graylinear,slum,cielab,cmyklinear,buildmap.sRGB,devicecmyk,devicergb,"
    "devicegray,buildmap.rgblinear,buildmap.srgb,buildmap.devicergb) arg(jpeg)",
    nullptr};

struct AsciiTag {
    const char* name;
    ttag_t tag;
};
// write_info_tags compares these names exactly, case included, and passes over a name that is not
// listed without an error.
constexpr AsciiTag ascii_tags[] = {
    {"ARTIST", TIFFTAG_ARTIST},         {"DATETIME", TIFFTAG_DATETIME},   {"DOCUMENTNAME", TIFFTAG_DOCUMENTNAME},
    {"HOSTCOMPUTER", TIFFTAG_HOSTCOMPUTER}, {"IMAGEDESCRIPTION", TIFFTAG_IMAGEDESCRIPTION},
    {"INKNAMES", TIFFTAG_INKNAMES},     {"MAKE", TIFFTAG_MAKE},           {"MODEL", TIFFTAG_MODEL},
    {"PAGENAME", TIFFTAG_PAGENAME},     {"SOFTWARE", TIFFTAG_SOFTWARE},   {"TARGETPRINTER", TIFFTAG_TARGETPRINTER},
};

// In the order of TIFF's Orientation values, so index + 1 is the tag: "LRTB" gives 1 and "BTLR"
// gives 8. Reordering the list would turn images.
const char* const scan_dirs[] = {"LRTB", "RLTB", "RLBT", "LRBT", "TBLR", "TBRL", "BTRL", "BTLR"};

// Reads the pre-compressed stream's parameters: "ycc_transform" and "subsample;HxV;...".
int read_precompressed(WriteTif& op, QEngHeaderStruct* in, int& code, Sampling& s) {
    auto& pairs = s.pairs;
    int& max_h = s.max_h;
    int& max_v = s.max_v;
    QEngState* st = &op.c.state;
    codecop::Stack stack;
    if (const int r = codecop::load_stack(st, in, stack.slot()); r != 1) return r;
    char* params = nullptr;
    // Takes one coding off the stack with its parameter string, which the caller then owns. The
    // string is put in an owner before the result is checked, so it is freed on the error path
    // too.
    const int popped = QEngPopCompressionData(stack.get(), &code, &params);
    stack.reset();
    std::unique_ptr<char, EngineFree<char>> owned(params);
    if (popped != 1) return fail(st, msg::input_format, -1, "Error removing compression information.");
    for (auto& p : pairs) p[0] = p[1] = 1;
    max_h = max_v = 1;
    const std::string text = params != nullptr ? params : "";
    std::size_t at = 0;
    // Commas part the tokens. The last token ends at the text's size, and the step past it ends
    // the loop; an empty text gives one empty token that matches nothing.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string token = text.substr(at, end - at);
        if (strcasecmp(token.c_str(), "ycc_transform") == 0) op.ycc = true;
        if (token.size() >= 9 && strncasecmp(token.c_str(), "subsample", 9) == 0) {
            unsigned n = 0;
            // Skips the nine letters and the separator after them. "subsample;2x2;1x1;1x1" gives
            // the pairs 2x2, 1x1 and 1x1, with 2 as the largest factor both ways.
            std::size_t p = 10;
            while (p < token.size()) {
                const std::size_t semi = std::min(token.find(';', p), token.size());
                int h = 0, v = 0;
                char tail = 0;
                const std::string pair = token.substr(p, semi - p);
                // The extra %c catches trailing characters: "2x2" converts two fields, while
                // "2x2a" converts three and is refused. A 3 passes here and is left to
                // choose_ycbcr to judge.
                if (std::sscanf(pair.c_str(), "%dx%d%c", &h, &v, &tail) != 2 || h < 1 || h > 4 || v < 1 || v > 4 ||
                    n >= max_pairs)
                    return fail(st, msg::input_format, -1, "The pre-compressed input image must have the correct subsampling, 1, 2 or 4.");
                pairs[n][0] = h;
                pairs[n][1] = v;
                max_h = std::max(max_h, h);
                max_v = std::max(max_v, v);
                ++n;
                p = semi + 1;
            }
        }
        at = end + 1;
    }
    // Set for every coding that could be read, also one that says uncompressed, and it sends the
    // data down the raw path.
    op.precompressed = true;
    return 1;
}

// The fill order, the window's size and the samples.
int write_image_tags(WriteTif& op) {
    QEngState* st = &op.c.state;
    TifArgs& a = op.a;
    TIFF* t = op.tif.get();
    if (a.has_fill) {
        if (strcasecmp(a.fillorder.get(), "lsb2msb") == 0)
            TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        else if (strcasecmp(a.fillorder.get(), "msb2lsb") == 0)
            TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        else
            return fail(st, msg::arguments, -1, "%s: Invalid fillorder (must be lsb2msb or msb2lsb).", who);
    }
    // The directory describes the window, not the input image.
    op.width = std::uint32_t(op.win.width);
    op.height = std::uint32_t(op.win.height);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, op.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, op.height);
    // 1 is the usual top-left order. write_info_tags may replace it with the header's scan
    // direction when no orientation was given.
    TIFFSetField(t, TIFFTAG_ORIENTATION, a.has_orientation ? a.orientation : 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, op.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, op.bits);
    // A single plane is the same bytes either way, so it is marked contiguous. This and the tags
    // above have to be set before write_layout asks libtiff for a row's size, which is computed
    // from them.
    const bool separate = op.planar && op.samples > 1;
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);

    return 1;
}

// JPEG: RGB goes as YCbCr that libtiff converts, unless raw colour is asked for.
int choose_ycbcr(WriteTif& op, const Sampling& s) {
    QEngState* st = &op.c.state;
    TifArgs& a = op.a;
    const auto& pairs = s.pairs;
    const int max_h = s.max_h, max_v = s.max_v;
    const bool separate = op.planar && op.samples > 1;
    // JPEG: RGB goes as YCbCr that libtiff converts, unless raw colour is asked for.
    if (a.jpeg) {
        // Plain input is converted unless raw colour was asked for. A pre-compressed stream is
        // called YCbCr only if its parameters named "ycc_transform"; nothing is converted then, so
        // to_ycbcr stays false.
        if (op.photometric == PHOTOMETRIC_RGB && ((!a.raw && !op.precompressed) || (op.precompressed && op.ycc))) {
            op.photometric = PHOTOMETRIC_YCBCR;
            op.to_ycbcr = !op.precompressed;
        }
        if (op.precompressed && op.photometric == PHOTOMETRIC_YCBCR) {
            // TIFF wants the ratio of luma to chroma, while the stream gives factors per
            // component: luma 2x2 with chroma 1x1 gives 2 and 2, and so does 4x4 with 2x2.
            const int h = max_h / pairs[1][0], v = max_v / pairs[1][1];
            // Luma must have the largest factors and the division must leave no remainder: 3 over
            // 2 would come out as 1, but 3 % 2 is not 0, so it is refused.
            const bool factor = (h == 1 || h == 2 || h == 4) && (v == 1 || v == 2 || v == 4) &&
                                pairs[0][0] == max_h && pairs[0][1] == max_v && max_h % pairs[1][0] == 0 &&
                                max_v % pairs[1][1] == 0;
            if (!factor)
                return fail(st, msg::input_format, -1, "The pre-compressed input image must have the correct subsampling, 1, 2 or 4.");
            if (pairs[2][0] != pairs[1][0] || pairs[2][1] != pairs[1][1])
                return fail(st, msg::input_format, -1, "The pre-compressed input image must have the same subsampling on all chroma channels.");
            op.ycbcr_h = std::uint16_t(h);
            op.ycbcr_v = std::uint16_t(v);
        } else if (op.to_ycbcr && !separate) {
            // Only RGB that libtiff converts is subsampled: samples that already are YCbCr
            // would have to come in libtiff's packed blocks, so they keep every sample.
            op.ycbcr_h = std::uint16_t(a.has_sample ? a.sample[0] : 2);
            op.ycbcr_v = std::uint16_t(a.has_sample ? a.sample[1] : 2);
            const auto ok = [](int f) { return f == 1 || f == 2 || f == 4; };
            if (!ok(op.ycbcr_h) || !ok(op.ycbcr_v))
                return fail(st, msg::arguments, -1, "%s: YCbCr subsampling must be 1, 2 or 4.", who);
        }
    }

    return 1;
}

// Tiles, or strips of so many rows.
int write_layout(WriteTif& op, QEngHeaderStruct* in) {
    QEngState* st = &op.c.state;
    TifArgs& a = op.a;
    TIFF* t = op.tif.get();
    if (a.tiled) {
        // A missing or negative side becomes 0, for which TIFFDefaultTileSize puts in libtiff's
        // own default. It also rounds sides up to a multiple of 16, so 100 becomes 112; that is
        // why the values are read back into the record.
        std::uint32_t tw = std::uint32_t(std::max(a.has_tilewidth ? a.tilewidth : 0, 0));
        std::uint32_t tl = std::uint32_t(std::max(a.has_tilelength ? a.tilelength : 0, 0));
        TIFFDefaultTileSize(t, &tw, &tl);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
        op.tile_w = tw;
        op.tile_l = tl;
    } else {
        // Asked before the photometric tag is set. Once a contiguous directory is known to be
        // YCbCr, libtiff may count rows in subsampled blocks, and here the size of a full row is
        // needed.
        op.scanline = std::uint64_t(TIFFScanlineSize64(t));
        std::int64_t rps = 0;
        if (op.precompressed) {
            // The stream is one piece and cannot be cut by rows, so the image is a single strip.
            rps = op.height;
            if (in->bytesPerLine[0] != 0 && in->bytesPerLine[0] != op.scanline && op.raw_bytes == 0 && !a.jpeg)
                return fail(st, msg::input_format, -1, "The pre-compressed input image must have the correct padding/packing.");
        } else if (a.has_rowps) {
            rps = a.rowps;
        } else if (a.oldjpeg) {
            rps = op.height;
        } else if (a.jpeg) {
            // One row of JPEG blocks: 8 rows, or 16 when the vertical subsampling is 2. TIFF asks
            // for strips of whole block rows.
            rps = 8 * (op.photometric == PHOTOMETRIC_YCBCR ? op.ycbcr_v : 1);
        } else {
            // As many rows as fit in 8192 bytes: 3000-byte rows give 2, and 10000-byte rows give
            // 0, which the clamp below turns into 1.
            rps = op.scanline > 0 ? std::int64_t(8192 / op.scanline) : 1;
        }
        // Also brings a "rowps" of zero or less up to 1, and one beyond the image down to its
        // height.
        rps = std::clamp<std::int64_t>(rps, 1, op.height);
        op.rows_per_strip = std::uint32_t(rps);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, op.rows_per_strip);
        op.strip_size = op.rows_per_strip * op.scanline;
    }
    return 1;
}

// The photometric interpretation and what goes with it.
void write_colour_tags(WriteTif& op, const Colour& colour) {
    TifArgs& a = op.a;
    TIFF* t = op.tif.get();
    const QEngWhitePoint* wp = colour.white.get();
    const QEngPrimInfo* prim = colour.primaries.get();
    // The type applies to one directory only: with "subfiletype 1 2" it is written when this is
    // directory index 2 and otherwise left out.
    if (a.has_subfile && int(op.directory) == a.subfile[1])
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, std::uint32_t(a.subfile[0]));
    if (op.extra > 0) {
        // Each mask part is declared as associated alpha.
        std::vector<std::uint16_t> kinds(op.extra, EXTRASAMPLE_ASSOCALPHA);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, op.extra, kinds.data());
    }
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, op.photometric);
    if (op.photometric == PHOTOMETRIC_YCBCR) {
        float coefficients[3] = {0.337714f, 0.554508f, 0.108753f};
        TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, coefficients);
    }
    // Null for grey, CMYK, YCbCr and palette images, for which choose_colour leaves none; the tag
    // is then omitted. CIELAB has a white point but no primaries.
    if (wp != nullptr) {
        float xy[2] = {float(wp->x), float(wp->y)};
        TIFFSetField(t, TIFFTAG_WHITEPOINT, xy);
    }
    if (prim != nullptr) {
        float c[6] = {float(prim->xr), float(prim->yr), float(prim->xg), float(prim->yg), float(prim->xb), float(prim->yb)};
        TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, c);
    }

}

// The coding asked for, with its options.
void write_compression(WriteTif& op) {
    TifArgs& a = op.a;
    TIFF* t = op.tif.get();
    // libtiff knows a codec's own settings, such as the predictor or the JPEG quality, only once
    // the Compression tag has selected that codec, so the tag comes first in each branch. The
    // branches also rank the options: CCITT wins for 1-bit images, and for deeper ones it is
    // passed over for the next coding asked for.
    if (op.bits == 1 && a.has_ccitt) {
        if (a.ccitt == 3) {
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
            const std::uint32_t g3 = (a.twod ? GROUP3OPT_2DENCODING : 0) | (a.fill ? GROUP3OPT_FILLBITS : 0);
            if (g3 != 0) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, g3);
        } else if (a.ccitt == 4) {
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        }
    } else if (a.lzw) {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_PREDICTOR, a.predictor);
    } else if (a.adobedeflate || a.deflate) {
        // The two differ only in the tag's value; adobedeflate wins if both are set.
        TIFFSetField(t, TIFFTAG_COMPRESSION, a.adobedeflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_DEFLATE);
        if (a.has_zipq) TIFFSetField(t, TIFFTAG_ZIPQUALITY, a.zipq);
    } else if (a.packbits) {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    } else if (a.jpeg) {
        TIFFSetField(t, TIFFTAG_COMPRESSION, a.oldjpeg ? COMPRESSION_OJPEG : COMPRESSION_JPEG);
        if (!a.oldjpeg) {
            // Tells libtiff that it is handed RGB rows and must convert and subsample them itself.
            // It also makes libtiff count tiles in full RGB pixels, which set_up_writer relies on
            // for its buffer.
            if (op.to_ycbcr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            if (a.has_quality) TIFFSetField(t, TIFFTAG_JPEGQUALITY, a.quality);
        }
    } else {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    }
    // Written for 1x1 as well, since a reader takes an absent tag to mean 2x2.
    if (op.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, op.ycbcr_h, op.ycbcr_v);
}

// Resolution, profile, date, orientation, palette, software and the ASCII tags.
void write_info_tags(WriteTif& op, QEngHeaderStruct* in, const Colour& colour) {
    TifArgs& a = op.a;
    TIFF* t = op.tif.get();
    const std::vector<unsigned char>& icc = colour.icc;
    const std::vector<std::uint16_t>& colormap = colour.colormap;
    if (a.inch) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (a.cm) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    // The header's resolution replaces the default of 300, and its aspect then divides y: 200 with
    // an aspect of 2 gives 200 by 100. The aspect applies to the default as well.
    double x = a.xres, y = a.yres;
    // An explicit resolution wins; the header's is the default.
    if (!a.has_res) {
        const HeaderResolution r = header_resolution(in);
        if (r.resolution > 0) x = y = r.resolution;
        if (r.aspect > 0) y = y / r.aspect;
    }
    TIFFSetField(t, TIFFTAG_XRESOLUTION, float(x));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, float(y));
    // Raw colour and "noicc" win even over a profile the caller loaded.
    if (!icc.empty() && !a.raw && !a.noicc) TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
    if (const char* date = QEHdrGetHeaderParam(in->rest, "Origin", "date"); date != nullptr && strcasecmp(date, "unknown") != 0)
        TIFFSetField(t, TIFFTAG_DATETIME, date);
    // A direction that matches none of the eight leaves the orientation set by write_image_tags.
    if (const char* dir = QEHdrGetHeaderParam(in->rest, "Raster", "scanDir"); dir != nullptr && !a.has_orientation)
        for (int k = 0; k < 8; ++k)
            if (strcasecmp(dir, scan_dirs[k]) == 0) TIFFSetField(t, TIFFTAG_ORIENTATION, k + 1);
    // Three pointers into one vector, n entries apart, match the layout load_colormap fills.
    if (op.photometric == PHOTOMETRIC_PALETTE) {
        const std::size_t n = std::size_t(1) << op.bits;
        TIFFSetField(t, TIFFTAG_COLORMAP, colormap.data(), colormap.data() + n, colormap.data() + 2 * n);
    }
    TIFFSetField(t, TIFFTAG_SOFTWARE, software_text(op.photometry).c_str());
    // Comes after the header's date and the software text so that the caller's DATETIME or
    // SOFTWARE replaces them. Names and values alternate; a last name without a value is dropped,
    // and a null value is written as an empty string.
    for (int i = 0; i + 1 < a.tags.count(); i += 2) {
        const char* name = a.tags[i];
        const char* value = a.tags[i + 1] != nullptr ? a.tags[i + 1] : "";
        for (const AsciiTag& at : ascii_tags) {
            if (name == nullptr || std::strcmp(name, at.name) != 0) continue;
            // InkNames is a list of strings parted by zero bytes, so libtiff takes its length,
            // terminator included, ahead of the text.
            if (at.tag == TIFFTAG_INKNAMES)
                TIFFSetField(t, at.tag, int(std::strlen(value) + 1), value);
            else
                TIFFSetField(t, at.tag, value);
        }
    }
    // The second number is the page total; 0 means it is not known.
    if (a.has_pagenum) TIFFSetField(t, TIFFTAG_PAGENUMBER, std::uint16_t(a.pagenum), std::uint16_t(0));
}

// Every tag of the directory.
int write_tags(WriteTif& op, QEngHeaderStruct* in, const Colour& colour, const Sampling& s) {
    // The order is part of the result: the sizes need the image tags, the JPEG strip height needs
    // the subsampling, and the row size is to be asked before the photometric tag is set.
    if (write_image_tags(op) != 1 || choose_ycbcr(op, s) != 1 || write_layout(op, in) != 1) return -1;
    write_colour_tags(op, colour);
    write_compression(op);
    write_info_tags(op, in, colour);
    return 1;
}

// The directories of the file being appended to (0 when it is new or unreadable).
std::uint32_t existing_directories(WriteTif& op) {
    const TifArgs& a = op.a;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return 0;
    // Errors go to the warning handler on purpose. A file that is new or not readable only means
    // there are no directories to count, and must not leave a message that a later write failure
    // would quote.
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_warning_handler, &op);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_warning_handler, &op);
    TiffPtr r;
    if (a.has_name) {
        r.reset(TIFFOpenExt(a.name.get(), "r", opts.get()));
    } else {
        // Closing the handle closes its descriptor, so libtiff gets a duplicate. The name wins
        // over the descriptor, and standard output is the fallback, as in open_file.
        const int fd = dup(a.has_fd ? a.fd : STDOUT_FILENO);
        if (fd < 0) return 0;
        // A duplicate shares its file position with the original, so reading the directories moves
        // the caller's; the position is kept here and put back below. On a pipe lseek gives -1 and
        // nothing is restored.
        const off_t at = lseek(fd, 0, SEEK_CUR);
        r.reset(TIFFFdOpenExt(fd, "TIFF-FD", "r", opts.get()));
        if (!r) {
            // When the open fails libtiff has not taken the descriptor over, so it is still ours
            // to close.
            close(fd);
            return 0;
        }
        const std::uint32_t n = TIFFNumberOfDirectories(r.get());
        r.reset();
        // the descriptor's position is shared with the caller's
        if (at >= 0) {
            // The first duplicate was closed with the handle, so a fresh one is used to move the
            // shared position back.
            const int again = dup(a.has_fd ? a.fd : STDOUT_FILENO);
            if (again >= 0) {
                lseek(again, at, SEEK_SET);
                close(again);
            }
        }
        return n;
    }
    return r ? TIFFNumberOfDirectories(r.get()) : 0;
}

int open_file(WriteTif& op) {
    TifArgs& a = op.a;
    // "l" or "b" is added for the byte order, as in "wl". When appending to an existing TIFF,
    // libtiff keeps the order its header already states.
    std::string mode = a.append ? "a" : "w";
    if (a.has_endian) {
        if (strcasecmp(a.endian.get(), "little") == 0)
            mode += "l";
        else if (strcasecmp(a.endian.get(), "big") == 0)
            mode += "b";
        else
            return fail(&op.c.state, msg::arguments, -1, "%s: Invalid endian (must be little or big).", who);
    }
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return fail(&op.c.state, msg::allocation, -1, "%s: Can't allocate output buffer.", who);
    // libtiff keeps the address of op in the handle, so the record has to stay where it is until
    // the handle is closed.
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_error_handler, &op);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_warning_handler, &op);
    if (a.has_name) {
        // Only a file opened by name is noted for removal; a descriptor or standard output belongs
        // to the caller.
        op.out_file.before_open(a.name.get());
        op.tif.reset(TIFFOpenExt(a.name.get(), mode.c_str(), opts.get()));
    } else if (a.has_fd) {
        // TIFFClose closes the descriptor it was given; the caller keeps its own.
        const int fd = dup(a.fd);
        if (fd >= 0) {
            op.tif.reset(TIFFFdOpenExt(fd, "TIFF-FD", mode.c_str(), opts.get()));
            if (!op.tif) close(fd);
        }
    } else {
        const int fd = dup(STDOUT_FILENO);
        if (fd >= 0) {
            op.tif.reset(TIFFFdOpenExt(fd, "TIFF-FD", mode.c_str(), opts.get()));
            if (!op.tif) close(fd);
        }
    }
    if (!op.tif) return fail(&op.c.state, msg::file_open, -1, "%s: Can't open output file.", who);
    // An appended directory follows those already in the file; libtiff numbers a new
    // directory only once it is written.
    op.directory = TIFFCurrentDirectory(op.tif.get());
    if (a.append) op.directory = existing_directories(op);
    return 1;
}

// Bindings follow the order of writetifop_args entry by entry: first the flag that marks the
// argument as given, then the places for its values. Note that "unsupportedtt" is the argument
// that sets oldjpeg.
int bind_args(TifArgs& a, QEngArgv argv) {
    return opkit::parse_args(
        argv, writetifop_args,
        {{&a.has_name, &a.name},          {&a.has_fd, &a.fd},
         {&a.has_icc, &a.icc},            {&a.noicc},
         {&a.raw},                        {&a.append},
         {&a.debug},                      {&a.has_fill, &a.fillorder},
         {&a.has_endian, &a.endian},      {&a.has_win, &a.win},
         {&a.has_fwin, &a.fwin},          {&a.warnings},
         {&a.has_tags, &a.tags},          {&a.miniswhite},
         {&a.adobedeflate},               {&a.deflate},
         {&a.has_zipq, &a.zipq},          {&a.jpeg},
         {&a.lzw},                        {&a.packbits},
         {&a.has_ccitt, &a.ccitt},        {&a.twod},
         {&a.fill},                       {&a.has_predictor, &a.predictor},
         {&a.has_quality, &a.quality},    {&a.has_visual, &a.visual},
         {&a.has_res, &a.xres, &a.yres},  {&a.inch},
         {&a.cm},                         {&a.has_rowps, &a.rowps},
         {&a.has_smoothing, &a.smoothing}, {&a.has_sample, &a.sample[0], &a.sample[1]},
         {&a.has_subfile, &a.subfile[0], &a.subfile[1]}, {&a.tiled},
         {&a.has_tilelength, &a.tilelength}, {&a.has_tilewidth, &a.tilewidth},
         {&a.has_pagenum, &a.pagenum},    {&a.oldjpeg},
         {&a.has_orientation, &a.orientation}, {&a.has_input, &a.input}});
}

// What the format lines say of the input's parts, in the operation's words. A stream
// already coded is checked for its omega parts only (JPEG data), or for its depth too
// (Deflate data); its lines are the coder's business.
constexpr const char* no_omega = "QEngWriteTifOp: Omage channels are not supported.";
constexpr const char* bad_depth = "QEngWriteTifOp: Input image must have a 1-8, 16 bit depth.";
const opkit::InputRules line_refusals =
    opkit::InputRules()
        .dimensions_text("QEngWriteTifOp: Expected two-dimensional image.", {true})
        .image_depth_text(bad_depth)
        .mask_depth_text(bad_depth)
        .omega_depth_text(no_omega)
        .uniform_text("QEngWriteTifOp: All channels must contain the same bit depth.")
        .line_bytes_text("QEngWriteTifOp: The input lines are shorter than the image.");
const opkit::InputRules deflate_refusals =
    opkit::InputRules().image_depth_text(bad_depth).mask_depth_text(bad_depth).omega_depth_text(no_omega);
const opkit::InputRules jpeg_refusals = opkit::InputRules().omega_depth_text(no_omega);

// A pre-compressed stream: its coding replaces the one asked for.
int choose_coding(WriteTif& op, QEngHeaderStruct* in, Sampling& s) {
    TifArgs& a = op.a;
    int code = 0;
    if (const int r = read_precompressed(op, in, code, s); r != 1) return r;
    if (code == QENG_COMP_JPEG)
        a.jpeg = 1;
    else if (code == QENG_COMP_DEFLATE)
        a.deflate = 1;
    else if (code != QENG_COMP_UNCOMPRESSED)
        return fail(&op.c.state, msg::input_format, -1, "Input image must be uncompressed, deflate or JPEG compressed.");
    // A stream marked uncompressed turns off a JPEG or Deflate coding the caller asked for, since
    // nothing here codes raw data.
    if (code != QENG_COMP_DEFLATE && code != QENG_COMP_JPEG) a.jpeg = a.deflate = a.adobedeflate = 0;
    // The bytes are already coded, so the caller's choice of another coding must not reach the
    // Compression tag.
    a.lzw = a.packbits = a.has_ccitt = 0;
    // write_compression prefers adobedeflate, so it is cleared for the stream to get the plain
    // Deflate tag.
    if (code == QENG_COMP_DEFLATE) a.adobedeflate = 0;
    return 1;
}

// The input's parts, depth and lines, and the window written of it.
int describe_input(WriteTif& op, QEngHeaderStruct* in) {
    QEngState* st = &op.c.state;
    TifArgs& a = op.a;
    if (a.jpeg && !op.precompressed && in->interleave == QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "%s: Cannot JPEG a scanline interleave image.", who);
    const opkit::InputRules& refusals = !op.precompressed ? line_refusals : a.jpeg ? jpeg_refusals : deflate_refusals;
    opkit::Layout layout;
    // Judges parts, depth and lines with the refusals that fit the input; the second accept below
    // is only for the dimensions.
    if (const int r = opkit::accept(st, writetifop_formats, *in, refusals, layout); r != 1) return r;
    if (in->imageParts == 0) return fail(st, msg::input_format, -1, "%s: Requires an input image.", who);
    // (accept leaves a header of more than 36 parts, omega ones too, to this check)
    if (std::uint64_t{in->imageParts} + in->maskParts + in->extraParts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "%s: Image has too many separations.", who);
    if (a.tiled && op.precompressed) return fail(st, msg::arguments, -1, "Can't specify tiled with a pre-compressed input stream.");

    // A coded stream is written as it comes, so neither a window nor tiles can be cut from it.
    if (op.precompressed && (a.has_win || a.has_fwin))
        return fail(st, msg::arguments, -1, "Can't specify window or fwindow with a JPEG compressed input stream.");
    opkit::Layout shape;
    if (const int r = opkit::accept(st, writetifop_formats, *in, writetif_shape, shape); r != 1) return r;
    // The shape rules have just limited both sides to 0x7fffffff, so the casts to int lose
    // nothing.
    const int iw = int(in->dims[0]), ih = int(in->dims[1]);
    const std::string prefix = std::string(msg_prefix(msg::arguments)) + ": " + who + ": ";
    auto w = resolve_window(st, prefix.c_str(), a.has_win, a.win, a.has_fwin, a.fwin, iw, ih);
    if (!w) return -1;
    op.win = w->win;
    if (op.win.width <= 0 || op.win.height <= 0) return fail(st, msg::input_format, -1, "%s: The window is empty.", who);
    if (a.debug) std::fprintf(stderr, "QEngWriteTifOp: Window %dx%dx%dx%d\n", op.win.x, op.win.y, op.win.width, op.win.height);

    // Masks are stored as further samples of each pixel after the image's own, and extra tells
    // write_colour_tags how many of them there are.
    op.samples = std::uint16_t(in->imageParts + in->maskParts);
    op.extra = std::uint16_t(in->maskParts);
    // JPEG data is taken as 8 bits per sample whatever the header says; the rules used for it do
    // not check the depth.
    op.bits = op.precompressed && a.jpeg ? 8 : std::uint16_t(in->bitsPerSample[0]);
    if (op.precompressed && !a.jpeg && in->interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "Input image must be pixel interleaved when pre-compressed with deflate.");
    // The raw path never looks at lines, so their sizes are worked out for uncoded input only.
    if (op.precompressed) return 1;
    op.planar = in->interleave != QENG_INTERLEAVE_PIXEL;
    op.line_bytes = layout.total_bytes;
    std::copy(layout.line_bytes, layout.line_bytes + QENG_HDR_MAX_PARTS, op.part_bytes);
    return 1;
}

// The header's white point, else the colour space's. Only memory running out leaves none:
// a directory without the tag it should carry is a failure, not a success.
int load_white_point(WriteTif& op, QEngHeaderStruct* in, int space, Colour& colour) {
    // Whichever source supplies it, the white point ends up owned by colour.white, which frees it
    // through the engine.
    QEngWhitePoint* given = nullptr;
    QEngLoadWhitePoint(in, &given);
    colour.white.reset(given != nullptr ? given : QEngAssignWhitePoint(space, nullptr));
    if (!colour.white) return fail(&op.c.state, msg::allocation, 0, "%s: Can't allocate the white point.", who);
    return 1;
}

// The palette's ColorMap: each entry times 257; entries the colormap does not fill are
// written as black. A palette has no white point or primaries of its own.
int load_colormap(WriteTif& op, QEngHeaderStruct* in, Colour& colour) {
    QEngState* st = &op.c.state;
    if (op.bits > 8) return fail(st, msg::allocation, -1, "%s: Error allocating colormap.", who);
    const std::size_t n = std::size_t(1) << op.bits;
    // Starting from zeros is what leaves the entries beyond the colormap black: a 4-bit image with
    // 10 entries has 10 to 15 black.
    colour.colormap.assign(3 * n, 0);
    QEngColormap* cm = nullptr;
    const int loaded = colour::load_colormap(in, &cm);
    // A negative result is reported as lack of memory, any other failure as a processing error.
    if (loaded < 0) return fail(st, msg::allocation, 0, "%s: Can't get colormap table.", who);
    if (loaded != 1 || cm == nullptr) return fail(st, msg::processing, -1, "%s: Can't get colormap table.", who);
    // The colormap brings its own free function; the guard calls it on each way out from here.
    struct Free {
        QEngColormap* p;
        ~Free() { p->free(p); }
    } owner{cm};
    if (cm->entries < 1 || cm->channels < 1) return fail(st, msg::processing, -1, "%s: Can't get colormap table.", who);
    std::int32_t v[QENG_HDR_MAX_PARTS] = {};
    for (std::size_t i = 0; i < n && int(i) < cm->entries; ++i) {
        if (QEngGetColormapValue(cm, int(i), v) != 1) break;
        const int ch = std::min(cm->channels, 3);
        for (int k = 0; k < 3; ++k) {
            // With fewer than three channels the missing ones repeat channel 0, so a one-channel
            // map gives greys. The factor 257 spreads 8 bits over the full 16: 255 becomes 65535
            // and 128 becomes 32896.
            const std::int32_t s = std::clamp<std::int32_t>(v[k < ch ? k : 0], 0, 255);
            colour.colormap[k * n + i] = std::uint16_t(s * 257);
        }
    }
    // Replaces what choose_colour derived from the entries' own colour space, which is why this
    // runs last there.
    op.photometric = PHOTOMETRIC_PALETTE;
    colour.white.reset();
    colour.primaries.reset();
    return 1;
}

// The photometric interpretation, the profile, the palette, white point and primaries.
int choose_colour(WriteTif& op, QEngHeaderStruct* in, Colour& colour) {
    QEngState* st = &op.c.state;
    TifArgs& a = op.a;
    if (a.has_icc) {
        // Read before the output is opened, so a missing profile is refused without touching the
        // output file.
        auto bytes = read_whole_file(a.icc.get());
        if (!bytes) return fail(st, msg::file_open, -1, "%s: Error opening icc profile", who);
        colour.icc = std::move(*bytes);
    }
    op.photometry = in->photometry;
    // For a palette the colour space of its entries decides the checks, the profile and the
    // software text; the switch to a palette tag follows at the end.
    if (in->photometry == QENG_COLOR_BUILD_MAP) op.photometry = QEngGetColormapPhotometry(in);
    const int ph = op.photometry;
    // Set for spaces where the engine may have a profile of its own to embed. CIELAB, YCbCr and
    // device CMYK are left out and carry only a profile the caller loads.
    bool builtin = false;
    if (ph == QENG_COLOR_CIELAB) {
        op.photometric = PHOTOMETRIC_CIELAB;
        if (load_white_point(op, in, ph, colour) != 1) return 0;
        op.lab = true;
    } else if (ph == QENG_COLOR_YCBCR) {
        op.photometric = PHOTOMETRIC_YCBCR;
    } else if (ph == QENG_COLOR_RGB_LINEAR || ph == QENG_COLOR_BGR || ph == QENG_COLOR_SBGR ||
               ph == QENG_COLOR_DEVICE_RGB || ph == QENG_COLOR_ROMM_RGB || ph == QENG_COLOR_HW_RGB ||
               ph == QENG_COLOR_GEN_RGB || ph == QENG_COLOR_SRGB) {
        op.photometric = PHOTOMETRIC_RGB;
        if (load_white_point(op, in, ph, colour) != 1) return 0;
        colour.primaries.reset(QEngAssignPrimInfo(ph));
        if (!colour.primaries) return fail(st, msg::allocation, 0, "%s: Can't allocate the primaries.", who);
        builtin = true;
    } else if (ph == QENG_COLOR_GRAY_LINEAR || ph == QENG_COLOR_ITUL || ph == QENG_COLOR_K_LINEAR ||
               ph == QENG_COLOR_SLUM || ph == QENG_COLOR_DEVICE_GRAY || ph == QENG_COLOR_GEN_GRAY) {
        // This changes only the tag, not the samples, which are copied as they come. Linear K
        // counts ink, so its zero is white without being asked.
        op.photometric = a.miniswhite || ph == QENG_COLOR_K_LINEAR ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
        builtin = true;
    } else if (ph == QENG_COLOR_CMYK_LINEAR) {
        op.photometric = PHOTOMETRIC_SEPARATED;
        builtin = true;
    } else if (ph == QENG_COLOR_DEVICE_CMYK) {
        op.photometric = PHOTOMETRIC_SEPARATED;
    } else {
        return fail(st, msg::input_format, -1, "%s: Input image must be grayscale, rgb, srgb, cmyk, cielab or buildmap.", who);
    }
    // The engine's profile is a fallback: a loaded file wins, and it is not fetched at all when
    // "noicc" or raw colour would keep it out.
    if (builtin && colour.icc.empty() && !a.has_icc && !a.noicc && !a.raw) {
        const unsigned char* profile = nullptr;
        int length = 0;
        if (QEngColorGetICCProfile(ph, &profile, &length) == 1 && profile != nullptr && length > 0)
            colour.icc.assign(profile, profile + length);
    }
    return in->photometry == QENG_COLOR_BUILD_MAP ? load_colormap(op, in, colour) : 1;
}

// The strip or tile writer and its buffer.
int set_up_writer(WriteTif& op) {
    TifArgs& a = op.a;
    TIFF* t = op.tif.get();
    // Coding here is needed only for the options libtiff's codec cannot take. Old-style JPEG and
    // streams already coded do not use it.
    op.own_jpeg = a.jpeg && !a.oldjpeg && !op.precompressed && (a.has_visual || a.has_smoothing);
    if (op.own_jpeg) {
        op.coder = std::make_unique<SegmentCoder>();
        op.coder->c = new_compressor();
        if (!op.coder->c) return fail(&op.c.state, msg::allocation, 0, "%s: Can't allocate the compressor.", who);
    }
    // Runs after write_tags because libtiff works out tile sizes from the tags set there.
    const std::uint64_t x = std::uint64_t(op.win.x);
    const std::uint64_t per_px = std::uint64_t(op.bits) * (op.planar ? 1 : op.samples);
    std::uint64_t bytes = 0;
    if (op.precompressed) {
        op.writer = Writer::raw;
    } else if (a.tiled) {
        op.writer = op.planar ? Writer::plane_tile : Writer::tile;
        op.tile_size = std::uint64_t(TIFFTileSize64(t));
        op.tile_row = std::uint64_t(TIFFTileRowSize64(t));
        // Rounded up to cover the whole width: 1000 pixels in tiles of 256 need 4, and the last
        // holds 232. At 24 bits per pixel bit_length is 6144 and last_bits is 5568.
        op.tiles_across = (op.width + op.tile_w - 1) / op.tile_w;
        op.bit_offset = per_px * x;
        op.bit_length = per_px * op.tile_w;
        op.last_bits = (std::uint64_t(op.width) - std::uint64_t(op.tiles_across - 1) * op.tile_w) * per_px;
        bytes = std::uint64_t(op.planar ? op.samples : 1) * op.tiles_across * op.tile_size;
    } else {
        op.writer = op.planar ? Writer::plane_strip : Writer::strip;
        op.bit_offset = per_px * x;
        op.bit_length = per_px * op.width;
        bytes = std::uint64_t(op.planar ? op.samples : 1) * op.strip_size;
    }
    // Bounds the buffer, whose size grows with the caller's strip or tile sides. The raw path gets
    // here with 0 bytes and an empty buffer.
    if (bytes > max_chunk_bytes) return fail(&op.c.state, msg::allocation, -1, "%s: Can't allocate output buffer.", who);
    op.buffer.assign(std::size_t(bytes), 0);
    return 1;
}

// The arguments, the input and the colours are checked before open_file, so most refusals neither
// create nor truncate a file. Failures after that point are cleaned up by QEngWriteTifOp.
int init(WriteTif& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    TifArgs& a = op.a;
    if (bind_args(a, argv) != 1) return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", who);
    if (!a.inch && !a.cm) a.inch = 1;
    if (a.has_quality && a.has_visual) return fail(st, msg::arguments, -1, "%s:  Please specify only quality or visual.", who);
    QEngHeaderStruct* in = one_input(st, who, a.has_input, a.input);
    if (in == nullptr) return -1;
    Sampling sampling;
    // Has to come before describe_input, which picks its rules by the coding the stream turns out
    // to have.
    if (in->compression != 0)
        if (const int r = choose_coding(op, in, sampling); r != 1) return r;
    if (describe_input(op, in) != 1) return -1;
    Colour colour;
    if (const int r = choose_colour(op, in, colour); r != 1) return r;
    if (open_file(op) != 1) return -1;
    if (write_tags(op, in, colour, sampling) != 1) return -1;
    if (const int r = set_up_writer(op); r != 1) return r;
    // Set last: from here on an end without a full window counts as a failure, which end_tif acts
    // on.
    op.ready = true;
    return 1;
}

}  // namespace

// Creates the record with its process and end calls, then runs init on it. Any result but 1 is
// passed on after the output is undone; 0 comes back at once when no record could be made.
extern "C" IMGFORGE_API int QEngWriteTifOp(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) {
        WriteTif* op = new_writer<WriteTif>(made, process_tif, end_tif);
        if (op == nullptr) return 0;
        const int r = init(*op, argv);
        if (r != 1) {
            // Refused after the file was opened: the header written so far is no file.
            op->tif.reset();
            // Follows the closing of the handle, since closing may still write to the file.
            op->out_file.discard();
        }
        return r;
    });
}

namespace {
const char* const writetifop_categories[] = {"writers", nullptr};
// The same colour spaces the format lines accept; a change to one list belongs in the other too.
const char* const writetifop_spaces[] = {"sRGB",        "rgblinear",          "ycbcr",         "graylinear",
                                         "slum",        "cielab",             "cmyklinear",    "buildmap.sRGB",
                                         "devicecmyk",  "devicergb",          "devicegray",    "buildmap.rgblinear",
                                         "buildmap.srgb", "buildmap.devicergb", nullptr};
// -1 ends the list, as 0 or a null pointer cannot stand for a depth's end in the way nullptr ends
// the text lists.
const int writetifop_depths[] = {1, 2, 3, 4, 5, 6, 7, 8, 16, -1};
// Each test writes a file, reads it back and compares a checksum. The first two expect the same
// value because LZW is lossless and so must give the same pixels as no compression.
const char* const writetifop_tests[] = {
    "writetifop -infile %data/tests/wedge.int -file %1; readtif %1 : crc -expect 24897",
    "writetifop -infile %data/tests/wedge.int -file %1 -lzw; readtif %1 : crc -expect 24897",
    "halftone -infile %data/tests/8.int : writetifop -file %1 -ccitt 4; readtif %1 : crc -expect 1728 64512", nullptr};
}  // namespace

// extern is needed because a const at namespace scope is otherwise private to its source file. The
// operation declares no outputs: its result is the file.
extern const QEngFuncDesc writetifop_descriptor = opkit::Describe("writetifop", "QEngWriteTifOp", QEngWriteTifOp)
                                               .args(writetifop_args)
                                               .color_spaces(writetifop_spaces)
                                               .bit_depths(writetifop_depths)
                                               .outputs(0)
                                               .tests(writetifop_tests)
                                               .formats(writetifop_formats)
                                               .about("writes TIF format images", nullptr)
                                               .categories(writetifop_categories);

}  // namespace imgforge::io
