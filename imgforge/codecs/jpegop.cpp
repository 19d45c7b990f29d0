// The jpeg operation (qeng_jpeg.h): codes 8-bit pixel-interleaved images with the system
// JPEG library and the engine's extensions, or decodes them, incrementally on the
// single-chunk-input single-chunk-output shape. Exports the init point QEngJpeg.
//
// The library is driven through codecs/jpeglib_glue.h: its error exit jumps back to the
// one routine that called it, over library frames only. Coded bytes pass through a staging
// buffer of the operation's own (the glue's memory destination): the library never
// suspends while writing, so a chunk too small for a coded unit cannot stall it. A decoder
// that must suspend keeps the unread bytes of the unit in a carry buffer, joined with what
// follows, since the library restarts a unit from one contiguous buffer.
#include "qeng_jpeg.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <cstring>

#include "codecs/jpeg_qtables.h"
#include "codecs/jpeglib_glue.h"
#include "codecs/stream_coder.h"
#include "core/headers/compression_data.h"
#include "core/memory.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_compdata.h"
#include "qeng_io.h"
#include "qeng_jpegtk.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

using opkit::refuse;

// The codec objects in engine memory, destroyed (libjpeg's memory with them) and freed with
// the record; destroying one never created frees nothing more.
void free_compressor(QEngJpegCompress* c) {
    jpeg_destroy_compress(&c->lib);
    qeng_internal_free(c);
}
void free_decompressor(QEngJpegDecompress* d) {
    jpeg_destroy_decompress(&d->lib);
    qeng_internal_free(d);
}

// One record serves both directions: init fills the options and creates either comp or dec. An int
// named has_ tells an option that was given from one left at zero. The fields from color_space on
// describe the image and how far it has got.
struct JpegOp {
    opkit::OpHead head;
    int has_input;
    void* input;
    int decode, stats;
    int has_dct;
    opkit::Text dct;
    int has_quality, quality;
    int has_linear, linear_quality;
    int has_smoothing, smoothing;
    int baseline, optimize;
    int has_restart_rows, restart_rows;
    int has_restart_blocks, restart_blocks;
    int has_sample;
    opkit::List<int> samples;
    int has_visual, visual;
    int has_saveq;
    opkit::Text saveq;
    int has_loadq;
    opkit::List<char*> loadq;
    int fancy, smart;
    int has_iterations, iterations;
    int noycc, debug;

    unsigned user_tables[2][64];  // natural order, as jpeg_add_quant_table takes them
    // Tables filled in user_tables. init refuses more than two before it loads one, so indexing
    // with this count stays in bounds.
    int user_count;

    // Only one of the two handles is filled, depending on the decode option.
    opkit::Handle<QEngJpegCompress, free_compressor> comp;
    opkit::Handle<QEngJpegDecompress, free_decompressor> dec;
    jpegglue::ErrorManager err;
    jpegglue::OwnedMemoryDestination dest;  // its spill: coded bytes not yet given out
    jpegglue::SuspendingSource src;
    jpegglue::OwnedBytes carry;  // coded bytes of a suspended unit and what followed

    // A QENG_JCS code derived from the header's photometry by color_space_of; it names the space
    // of the raster samples, not the one inside the stream.
    int color_space;
    unsigned parts, pixels, lines;
    // Bytes per chunk unit on each side: a whole line for raster data, 1 for coded data. The
    // views' consumed and total count these units.
    std::size_t in_bpl, out_bpl;
    int ycc_transform;
    // Encoding: 0 not started, 1 taking lines, 2 all lines coded, 4 finished with coded bytes
    // still waiting for room, 5 done. Decoding: 0 reading the header, 1 starting, 2 giving out
    // lines, 3 all lines given. begin_image sets it back to 0.
    int step;
    // Lines coded or decoded so far in the current image, compared with lines to find its end.
    unsigned done;
    codecop::Stack stack;
    // Sampling factors read back from the encoder once it is set up; init writes them into the
    // compression parameters.
    int h_samp[4], v_samp[4];
};

JpegOp& op_of(QEBase* b) {
    return opkit::op_of<JpegOp>(b);
}

void trace(const JpegOp& op, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(const JpegOp& op, const char* format, ...) {
    if (!op.debug) return;
    va_list ap;
    va_start(ap, format);
    std::fputs("QEngJpeg: ", stderr);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// libjpeg's error becomes the operation's message; its warnings and traces are traced.
void record_error(void* op, const char* text) {
    // The text goes through "%s" because a percent sign in libjpeg's message must not be read as a
    // format. The op pointer is the context that init gave to install().
    QEngSetError(&static_cast<JpegOp*>(op)->head.base.state, 0, "%s", text);
}
void trace_message(void* op, const char* text) {
    trace(*static_cast<JpegOp*>(op), "%s\n", text);
}

// ---- the encoder

// Gives staged bytes to the output views; true when the stage is empty.
bool drain(JpegOp& op, QEBaseChunkView* out, unsigned no) {
    // Fills the views in order and stops when the stage is empty. With 300 bytes staged and views
    // with room for 100 and 500, the first gets 100 and the second 200. For an output view,
    // consumed counts the bytes written into it.
    jpegglue::Bytes& s = op.dest.spill;
    for (unsigned o = 0; o < no && s.unread() > 0; ++o) {
        QEBaseChunkView& v = out[o];
        if (v.consumed >= v.total) continue;
        v.consumed += static_cast<std::uint32_t>(s.take(v.data + v.consumed, v.total - v.consumed));
        v.held = 0;
    }
    return s.unread() == 0;
}

// Runs one call of the coder, its bytes staged behind those still waiting; false after a
// library error.
template <class Call>
bool code(JpegOp& op, Call&& call) {
    // A room of zero sends the coder straight to the spill, so output views are filled only by
    // drain().
    if (!jpegglue::aim(op.dest, nullptr, 0)) {
        fail(&op.head.base.state, msg::allocation, 0, "Out of memory");
        return false;
    }
    const bool ok = jpegglue::run(op.err, op.comp->lib, static_cast<Call&&>(call));
    // Runs after a failure too, so that the spill's fill and in_spill agree with what the coder
    // wrote.
    jpegglue::collect(op.dest);
    return ok;
}

// The room of the first view that has any, not the sum over all views.
std::size_t first_room(const QEBaseChunkView* out, unsigned no) {
    for (unsigned o = 0; o < no; ++o)
        if (out[o].consumed < out[o].total) return out[o].total - out[o].consumed;
    return 0;
}

// A state machine that can leave at almost any point and pick up at the same step on the next
// call. Returning 1 with input unread or bytes still staged means that more room or more lines are
// needed; 0 means an error, already recorded in the state.
int encode(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    JpegOp& op = op_of(b);
    j_compress_ptr c = &op.comp->lib;
    if (op.step == 5) {
        // The image is complete, so further input is marked as read and dropped.
        for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total, in[k].held = 0;
        return 1;
    }
    // Before the start and near the end, older bytes must leave the stage before anything else is
    // done. Step 1 is exempt, since lines are taken even while the output is full.
    if (op.step != 1 && !drain(op, out, no)) return 1;
    if (op.step == 0) {
        // Step stays 0 when the room is short, so the start is tried again on the next call.
        if (first_room(out, no) < 1024) return 1;
        if (!code(op, [&] { QEngJpegStartCompress(op.comp.get(), TRUE); })) return 0;
        trace(op, "Started compress\n");
        op.step = 1;
        if (!drain(op, out, no)) return 1;
    }
    // Every line offered is coded at once, whatever the output room: the stage then holds
    // coded bytes, where a throttled coder would leave the shape copying the far larger
    // raster lines it could not take.
    JSAMPROW row[1];
    // The result is ignored on purpose: bytes left in the stage don't hold up the coding of lines.
    if (op.step == 1) drain(op, out, no);
    // Each pass codes one input view to its end, inside a single code() call, so the recovery
    // point is set once per view rather than once per line.
    while (op.step == 1) {
        unsigned i = 0;
        while (i < ni && in[i].consumed >= in[i].total) ++i;
        if (i >= ni) break;
        QEBaseChunkView& v = in[i];
        JDIMENSION wrote = 0;
        const bool ok = code(op, [&] {
            while (v.consumed < v.total) {
                row[0] = v.data + op.in_bpl * v.consumed;
                if (jpeg_write_scanlines(c, row, 1) != 1) break;
                ++v.consumed;
                ++wrote;
            }
        });
        // Lines written before an error are counted before the error is returned.
        op.done += wrote;
        if (!ok) return 0;
        if (op.done >= op.lines) op.step = 2;
        // A view with unread lines from which none was taken would be picked again without end.
        if (wrote == 0) break;
    }
    if (!drain(op, out, no)) return 1;
    if (op.step == 2) {
        // Finishing also waits for room. The lines are already coded, so a later call comes
        // straight back here with step still 2.
        if (first_room(out, no) < 128) return 1;
        if (!code(op, [&] { jpeg_finish_compress(c); })) return 0;
        // Step 5 is set first and taken back to 4 if the last bytes don't fit. A later call then
        // drains them and goes on to the notification below without finishing the codec twice.
        op.step = 5;
        if (!drain(op, out, no)) {
            op.step = 4;  // the end of the stream waits for room
            return 1;
        }
    }
    if (op.step == 4 && !drain(op, out, no)) return 1;
    if (op.step == 4 || op.step == 5) {
        // Reached once per image: with step at 5, the next call returns at the top of the
        // function.
        op.step = 5;
        if (b->finishOutputImage != nullptr) b->finishOutputImage(b, 0);
    }
    return 1;
}

// ---- the decoder

// One round of the library on what is presented: false after a library error.
bool decode_round(JpegOp& op, QEBaseChunkView* out, unsigned no, bool& progressed) {
    // Moves through as many steps as the bytes allow, falling from header to start to lines in one
    // call. A return inside the lambda ends only the round. A mismatch is noted in refusal and
    // reported after run() has returned, because it isn't a libjpeg error and must not go through
    // the jump.
    j_decompress_ptr d = &op.dec->lib;
    progressed = false;
    const char* refusal = nullptr;  // the stream is not the image the header describes
    const bool ran = jpegglue::run(op.err, *d, [&] {
        if (op.step == 0) {
            // Not required: a stream of tables only gets the engine's message.
            const int r = jpeg_read_header(d, FALSE);
            // Step stays 0, so the header read is resumed when more bytes are presented.
            if (r == JPEG_SUSPENDED) return;
            progressed = true;
            if (r == JPEG_HEADER_TABLES_ONLY) {
                refusal = "No image data in file.";
                return;
            }
            if (d->image_width != op.pixels || d->image_height != op.lines ||
                static_cast<unsigned>(d->num_components) != op.parts) {
                refusal = "The JPEG stream doesn't match the header.";
                return;
            }
            // These settings belong between the header and the start: jpeg_read_header puts
            // libjpeg's defaults in place, and jpeg_start_decompress acts on what it finds.
            QEngJpegDecompress& e = *op.dec;
            e.smart_idct = op.smart;
            e.smart_iterations = op.has_iterations ? op.iterations : 3;
            // Only "fast" and "float" change the method here; another name, such as "int4",
            // decodes with ISLOW.
            e.dct_method = QENG_JDCT_ISLOW;
            if (op.has_dct && std::strcmp(op.dct.get(), "fast") == 0) e.dct_method = QENG_JDCT_IFAST;
            if (op.has_dct && std::strcmp(op.dct.get(), "float") == 0) e.dct_method = QENG_JDCT_FLOAT;
            d->do_fancy_upsampling = op.fancy ? TRUE : FALSE;
            int space = op.color_space;
            // Stored before space is changed below, so the output keeps the header's space
            // whatever the stream holds.
            e.out_color_space = space;
            // The header's "colour data are YCbCr" yields to a stream that says it holds the
            // plain samples (an Adobe marker without transform, or components named R, G, B).
            const bool plain = (d->saw_Adobe_marker && d->Adobe_transform == 0) ||
                               (d->num_components == 3 && d->comp_info[0].component_id == 'R' &&
                                d->comp_info[1].component_id == 'G' && d->comp_info[2].component_id == 'B');
            // Example: an RGB header with ycc_transform gives YCbCr in the stream and RGB out, so
            // the library converts. With equal spaces on both sides, the samples pass unconverted.
            // At most one of the two lines applies, since the first leaves space at YCbCr, which
            // isn't CMYK.
            if (op.ycc_transform && !plain && space == QENG_JCS_RGB) space = QENG_JCS_YCbCr;
            if (op.ycc_transform && !plain && space == QENG_JCS_CMYK) space = QENG_JCS_YCCK;
            e.jpeg_color_space = space;
            op.step = 1;
        }
        if (op.step == 1) {
            // A start that suspends leaves step at 1 and is repeated in the next round, without
            // reading the header again.
            if (!QEngJpegStartDecompress(op.dec.get())) return;
            progressed = true;
            trace(op, "Started decompress\n");
            // The output size and component count are settled only by the start. The row pointers
            // below rely on them: a wider line would run past out_bpl.
            if (d->output_width != op.pixels || d->output_height != op.lines ||
                static_cast<unsigned>(d->output_components) != op.parts) {
                refusal = "The JPEG stream doesn't match the header.";
                return;
            }
            op.step = 2;
        }
        JSAMPROW rows[16];
        for (unsigned o = 0; o < no && op.step == 2; ++o) {
            QEBaseChunkView& v = out[o];
            while (v.consumed < v.total && op.done < op.lines) {
                // Limited by the rows array and by the view. The library may give fewer lines than
                // asked for, so only got is counted, and the pointers are built anew for the next
                // call.
                const unsigned want = std::min<unsigned>(16, v.total - v.consumed);
                for (unsigned k = 0; k < want; ++k) rows[k] = v.data + op.out_bpl * (v.consumed + k);
                const JDIMENSION got = jpeg_read_scanlines(d, rows, want);
                // Suspended inside a unit. The lines already given stay counted in the view and in
                // done.
                if (got == 0) return;
                progressed = true;
                v.consumed += got;
                op.done += got;
            }
            if (op.done >= op.lines) op.step = 3;
        }
    });
    if (refusal == nullptr) return ran;
    fail(&op.head.base.state, msg::input_format, 0, "%s", refusal);
    return false;
}

// Bytes wanted ahead of the decoder in step 2 while the image's input has not ended.
constexpr std::size_t min_presented = 32768;

// Appends the unread rest of views i.. to the carry (compacted first); false without memory.
bool join_views(jpegglue::Bytes& carry, QEBaseChunkView* in, unsigned i, unsigned ni) {
    for (; i < ni; ++i) {
        QEBaseChunkView& v = in[i];
        if (v.data == nullptr || v.consumed >= v.total) continue;
        if (!carry.append(v.data + v.consumed, v.total - v.consumed)) return false;
        // Marked as read once copied, so the same bytes can't be joined a second time.
        v.consumed = v.total;
        v.held = 0;
    }
    return true;
}

// Each pass presents one contiguous run of bytes, runs a round, and records how far the library
// read. The passes go on while something moves, and end when all lines are out, the output is
// full, more input is needed, or an error occurs. Bytes in the carry come before those in the
// views, so they are read first.
int decode_views(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    JpegOp& op = op_of(b);
    jpegglue::Bytes& carry = op.carry;
    // Stays 0 when the base has no such callback, which leaves the gathering below in force.
    int ended = 0;
    if (b->inputImageEnded != nullptr) b->inputImageEnded(b, 0, &ended);
    unsigned i = 0;
    for (;;) {
        if (op.step == 3) {
            // What follows the last line (the end marker) belongs to nothing.
            for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total, in[k].held = 0;
            carry.fill = carry.start = 0;
            return 1;
        }
        // A view without data holds nothing to read.
        while (i < ni && (in[i].consumed >= in[i].total || in[i].data == nullptr)) ++i;
        const bool carrying = carry.fill > carry.start;
        if (op.step == 2 && !ended) {
            // The library's fast Huffman path wants a few KB ahead of the decoder: small
            // chunks gather in the carry until enough is there or the image ends.
            std::size_t ahead = carrying ? carry.fill - carry.start : 0;
            for (unsigned k = i; k < ni; ++k)
                if (in[k].data != nullptr) ahead += in[k].total - in[k].consumed;
            // With 10000 bytes carried and 12000 in the views, all 22000 are kept and the call
            // returns; 16000 more make 38000, and decoding goes on. Zero bytes ahead passes
            // through, because the library may still have lines to give from what it has already
            // read.
            if (ahead < min_presented && ahead != 0) {
                if (!join_views(carry, in, i, ni)) return fail(&b->state, msg::allocation, 0, "Out of memory");
                return 1;
            }
        }
        if (carrying) {
            // Join the views behind the carried bytes.
            if (!join_views(carry, in, i, ni)) return fail(&b->state, msg::allocation, 0, "Out of memory");
            i = ni;
            // The pointer is taken after the join, since append can move or reallocate the carry.
            jpegglue::present(op.src, carry.data + carry.start, carry.unread(), false);
        } else if (i < ni) {
            jpegglue::present(op.src, in[i].data + in[i].consumed, in[i].total - in[i].consumed, false);
        } else {
            // Even with no bytes, the round is worth running: the decoder can still hold finished
            // lines.
            jpegglue::present(op.src, nullptr, 0, false);
        }
        // Measured after present(), so bytes taken by a pending skip don't show up in used.
        const std::size_t before = op.src.pub.bytes_in_buffer;
        bool progressed = false;
        const bool ok = decode_round(op, out, no, progressed);
        const std::size_t used = before - op.src.pub.bytes_in_buffer;
        if (carrying) {
            // On suspension, libjpeg leaves next_input_byte at the start of the unit it must read
            // again, so start keeps that unit. The subtraction is valid because the source is
            // presented without ends_stream, and so next_input_byte isn't moved to the separate
            // marker array.
            carry.start = static_cast<std::size_t>(op.src.pub.next_input_byte - carry.data);
            if (carry.start >= carry.fill) carry.start = carry.fill = 0;
        } else if (i < ni) {
            // Counted from the start of the view, so bytes that present() skipped are included.
            in[i].consumed = static_cast<std::uint32_t>(op.src.pub.next_input_byte - in[i].data);
            in[i].held = 0;
        }
        if (!ok) return 0;
        if (op.step == 3) continue;
        const bool room = first_room(out, no) != 0;
        if (op.step == 2 && !room) return 1;  // input stays for when room comes
        // Something moved, so another round may get further. Past this line, a repeat needs
        // different bytes to be of use.
        if (progressed || used != 0) continue;
        // The library needs more than is presented.
        if (!carrying && i < ni && in[i].consumed < in[i].total && i + 1 < ni) {
            // A unit runs across views: carry the rest of this one and join the next.
            if (!join_views(carry, in, i, i + 1)) return fail(&b->state, msg::allocation, 0, "Out of memory");
            continue;
        }
        // A pending skip can use up a whole view while used stays 0; the next pass goes on to the
        // view after it.
        if (!carrying && i < ni && in[i].consumed >= in[i].total) continue;
        if (!carrying && i < ni && in[i].consumed < in[i].total) {
            // The last view offered ends inside a unit: keep its rest for the next chunk.
            if (!join_views(carry, in, i, i + 1)) return fail(&b->state, msg::allocation, 0, "Out of memory");
        }
        // No more input will come and the last round moved nothing, so waiting would not end.
        if (ended)
            return fail(&b->state, msg::processing, 0, "The JPEG stream ended before line %u of %u.",
                        op.done, op.lines);
        return 1;
    }
}

// Bytes left unread in a view are carried: the caller's chunk is valid during one call
// only, and the carry is what the next call reads first.
int decode(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    const int r = decode_views(b, in, ni, out, no);
    JpegOp& op = op_of(b);
    jpegglue::Bytes& carry = op.carry;
    // A view has unread bytes here only if the carry was empty when its turn came, so appending
    // keeps the stream's order. After step 3 the rest is dropped.
    if (r == 1 && op.step != 3 && !join_views(carry, in, 0, ni))
        return fail(&b->state, msg::allocation, 0, "Out of memory");
    for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total, in[k].held = 0;
    return r;
}

// ---- set-up

int color_space_of(int photometry) {
    // The first match wins: the two exact codes come before the class queries, and a photometry
    // that fits none of the tests becomes QENG_JCS_UNKNOWN.
    if (photometry == QENG_COLOR_FAXLAB) return QENG_JCS_CIELAB;
    if (photometry == QENG_COLOR_YCBCR) return QENG_JCS_YCbCr;
    if (QEngColorQuery(static_cast<QEngColor>(photometry), QENG_CLASS_RGB)) return QENG_JCS_RGB;
    if (QEngColorQuery(static_cast<QEngColor>(photometry), QENG_CLASS_GRAY)) return QENG_JCS_GRAYSCALE;
    if (photometry == QENG_COLOR_CMYK_LINEAR || photometry == QENG_COLOR_DEVICE_CMYK) return QENG_JCS_CMYK;
    return QENG_JCS_UNKNOWN;
}

// Resets what belongs to one image and keeps the codec objects with their settings. A new
// per-image field needs its reset here.
int begin_image(QEBase* b) {
    JpegOp& op = op_of(b);
    // Decoding stops at the last line without jpeg_finish_decompress, so the decoder is still in
    // the middle of a stream. The abort returns it to idle, ready to read another header.
    if (op.dec && op.step != 0) jpeg_abort_decompress(&op.dec->lib);
    op.step = 0;
    op.done = 0;
    // A skip left over from the previous stream would eat the first bytes of the next one.
    op.src.pending_skip = 0;
    op.carry.clear();
    op.dest.spill.clear();
    return 1;
}

// An uncompressed input's shape (a compressed one is read as its stream).
const opkit::InputRules jpeg_shape =
    opkit::InputRules().dimensions_text("Expected two-dimensional image.");

// Matched by position with the target list in init: an entry added or moved here needs the same
// change there. Entries with a type after the colon have two targets, the has_ flag and the value;
// a bare flag has one.
const char* const jpeg_args[] = {
    "input:h",  "decode:",  "stats:",   "dct:s",     "quality:i",        "linearquality:i",
    "smoothing:i", "baseline:", "optimize:", "restartR:i", "restartB:i",   "sample:#i",
    "visual:i", "saveQ:s",  "loadQ:#s", "fancy_upsampling:", "smart_idct:", "smart_iterations:i",
    "noycc:",   "debug:",   nullptr};

// Creates the encoder and sets its parameters once for all images; coding itself starts in
// encode(). The order counts: the error manager comes before the create call, the image's shape
// before the defaults, and the options after the defaults, which would otherwise overwrite them.
int set_up_compress(JpegOp& op, const QEngHeaderStruct* in) {
    QEngState* st = &op.head.base.state;
    // Zeroed, so that jpeg_destroy on a codec whose creation failed finds no memory manager to
    // tear down.
    op.comp.reset(static_cast<QEngJpegCompress*>(qeng_internal_calloc(1, sizeof(QEngJpegCompress))));
    if (!op.comp) return refuse(st, msg::allocation, "Out of memory");
    QEngJpegCompress& e = *op.comp;
    jpeg_compress_struct& c = e.lib;
    // libjpeg reports failures of the create call itself through err, so it is set first.
    c.err = &op.err.pub;
    const bool ok = jpegglue::run(op.err, c, [&] {
        QEngJpegCreateCompress(&e);
        trace(op, "Created compress object\n");
        c.input_gamma = 1.0;
        c.image_width = op.pixels;
        c.image_height = op.lines;
        c.input_components = static_cast<int>(op.parts);
        e.in_color_space = op.color_space;
        // Comes after the create call, which clears the struct and would drop the dest pointer.
        jpegglue::install(op.dest, c);
        QEngJpegSetDefaults(&e);
        trace(op, "Set defaults\n");
        // Makes the stream's space equal to the input's, so no conversion to YCbCr takes place.
        if (op.noycc) QEngJpegSetColorspace(&e, op.color_space);
        c.write_JFIF_header = FALSE;
        c.write_Adobe_marker = FALSE;
        e.write_G3FAX_marker = FALSE;
        e.write_ICC_marker = FALSE;
        QEngJpegSetDCT(&e, jpegglue::dct_method(op.has_dct ? op.dct.get() : nullptr));
        c.optimize_coding = op.optimize ? TRUE : FALSE;
        // When both restart options are given, libjpeg derives the interval from the rows at the
        // start, and the one in blocks is replaced.
        if (op.has_restart_rows) c.restart_in_rows = op.restart_rows;
        if (op.has_restart_blocks) c.restart_interval = static_cast<unsigned>(op.restart_blocks);
        if (op.has_quality) jpeg_set_quality(&c, op.quality, op.baseline ? TRUE : FALSE);
        if (op.has_smoothing) c.smoothing_factor = op.smoothing;
        // User tables go to slots 2 and 3, leaving the standard ones in 0 and 1. They are scaled
        // by quality: 50 keeps them as given (100 percent), 75 halves them, and 25 doubles them.
        for (int k = 0; k < op.user_count; ++k)
            jpeg_add_quant_table(&c, 2 + k, op.user_tables[k], jpeg_quality_scaling(op.quality),
                                 op.baseline ? TRUE : FALSE);
        // A single user table serves component 0 only, and the others keep their default slots.
        // With two, the second serves all the components after the first.
        if (op.user_count > 0) {
            c.comp_info[0].quant_tbl_no = 2;
            for (int ci = 1; op.user_count == 2 && ci < c.num_components; ++ci) c.comp_info[ci].quant_tbl_no = 3;
        }
        const int n = op.has_sample ? op.samples.count() : 0;
        for (int ci = 0; ci < 4; ++ci) {
            // The list is read as pairs of h and v: 2 1 1 1 makes component 0 2x1 and component 1
            // 1x1. A last number without a partner is ignored, as with three values, where
            // component 1 fails the test 3 > 3.
            if (n > 2 * ci + 1 && c.num_components > ci) {
                c.comp_info[ci].h_samp_factor = op.samples[2 * ci];
                c.comp_info[ci].v_samp_factor = op.samples[2 * ci + 1];
            }
        }
        // Read back from the codec, so factors set by the defaults are recorded along with those
        // given by the option.
        for (int ci = 0; ci < 4 && ci < c.num_components; ++ci) {
            op.h_samp[ci] = c.comp_info[ci].h_samp_factor;
            op.v_samp[ci] = c.comp_info[ci].v_samp_factor;
        }
    });
    if (!ok) return -1;
    // Starts the stage at 64 KB so that ordinary coding seldom has to grow it; begin_image clears
    // its contents but keeps the memory.
    if (!op.dest.spill.reserve(65536)) return refuse(st, msg::allocation, "Out of memory");
    // Comes after the set-up so that the codec already holds the user and scaled tables.
    if (op.has_saveq && !jpegqt::save_tables(&op.head.base.state, "QEngJpeg", op.saveq.get(), op.comp->lib)) return -1;
    (void)in;
    return 1;
}

// Only creates the decoder and attaches its source. The stream's header is read later, by the
// first rounds of decode_round, when bytes are there.
int set_up_decompress(JpegOp& op) {
    QEngState* st = &op.head.base.state;
    op.dec.reset(static_cast<QEngJpegDecompress*>(qeng_internal_calloc(1, sizeof(QEngJpegDecompress))));
    if (!op.dec) return refuse(st, msg::allocation, "Out of memory");
    op.dec->lib.err = &op.err.pub;
    const bool ok = jpegglue::run(op.err, op.dec->lib, [&] {
        QEngJpegCreateDecompress(op.dec.get());
        trace(op, "Created decompress object\n");
        jpegglue::install(op.src, op.dec->lib);
    });
    return ok ? 1 : -1;
}

// Reads the options, checks the input header, sets up one codec, and describes the output. The
// direction decides what happens to the compression stack: decoding pops an entry from it,
// encoding pushes one.
int init(QEngArgv argv, QEngState** state) {
    auto* made = opkit::new_op<JpegOp>(state, "jpeg", {begin_image});
    if (made == nullptr) return 0;
    JpegOp& op = *made;
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, jpeg_args,
                          {{&op.has_input, &op.input},
                           {&op.decode},
                           {&op.stats},
                           {&op.has_dct, &op.dct},
                           {&op.has_quality, &op.quality},
                           {&op.has_linear, &op.linear_quality},
                           {&op.has_smoothing, &op.smoothing},
                           {&op.baseline},
                           {&op.optimize},
                           {&op.has_restart_rows, &op.restart_rows},
                           {&op.has_restart_blocks, &op.restart_blocks},
                           {&op.has_sample, &op.samples},
                           {&op.has_visual, &op.visual},
                           {&op.has_saveq, &op.saveq},
                           {&op.has_loadq, &op.loadq},
                           {&op.fancy},
                           {&op.smart},
                           {&op.has_iterations, &op.iterations},
                           {&op.noycc},
                           {&op.debug}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    trace(op, "Entered Init process\n");
    // Must come before the codec is set up, because both set-up functions store the address of
    // this manager in it.
    jpegglue::install(op.err, &op, record_error, trace_message);

    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = codecop::load_stack(st, in, op.stack.slot()); r != 1) return r;
    // A compressed input has no lines to check, so its unit is one byte. The raster checks below
    // apply only to uncompressed input.
    if (in->compression != 0) {
        op.in_bpl = 1;
    } else {
        opkit::Layout seen;
        if (const int r = opkit::accept(st, nullptr, *in, jpeg_shape, seen); r != 1) return r;
        if (in->interleave != QENG_INTERLEAVE_PIXEL)
            return refuse(st, msg::input_format, "Input image must pixel interleaved.");
        if (in->bitsPerSample[0] != 8) return fail(st, msg::input_format, -1, "Requires %d bits/pixel.", 8);
        if (in->maskParts != 0) return refuse(st, msg::input_format, "Mask channels are not supported.");
        if (in->extraParts != 0) return refuse(st, msg::input_format, "Omage channels are not supported.");
        if (in->imageParts == 0) return refuse(st, msg::input_format, "Requires an input image.");
        op.in_bpl = in->bytesPerLine[0];
    }
    op.pixels = opkit::dimension(*in, 0);
    op.lines = opkit::dimension(*in, 1);
    op.parts = in->imageParts;
    op.color_space = color_space_of(in->photometry);
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");

    if (op.decode) {
        int code = 0;
        char* params = nullptr;
        // Takes the entry off the stack; what remains is saved into the output header further
        // down.
        if (QEngPopCompressionData(op.stack.get(), &code, &params) != 1)
            return refuse(st, msg::input_format, "Error removing compression information.");
        // Evaluated before params is freed. It tells decode_round whether the colour data were
        // converted when they were coded.
        op.ycc_transform = params != nullptr && std::strstr(params, "ycc_transform") != nullptr;
        qeng_internal_free(params);
        if (code != QENG_COMP_JPEG) return refuse(st, msg::input_format, "Input is not compressed with JPEG.");
        if (op.pixels == 0 || op.lines == 0 || op.parts == 0 || op.parts > 4)
            return refuse(st, msg::input_format, "Expected two-dimensional image.");
        const int r = set_up_decompress(op);
        if (r != 1) return r;
        b->workCallback.scisco = decode;
    } else {
        // There is room for two tables and the visual option fills both, so one loaded file
        // together with visual makes 3 and is refused.
        if (op.has_loadq && op.loadq.count() + (op.has_visual ? 2 : 0) > 2)
            return refuse(st, msg::processing, "Too many Q-Table files.");
        for (int k = 0; op.has_loadq && k < op.loadq.count(); ++k) {
            if (!jpegqt::load_table(st, "QEngJpeg", op.loadq[k], op.user_tables[op.user_count])) return -1;
            ++op.user_count;
        }
        if (op.has_visual) {
            // The check above leaves user_count at 0 when visual is given, so kind 0 fills the
            // first table and kind 1 the second.
            for (int kind = 0; kind < 2; ++kind) {
                int t[64];
                JP_HVSqtable(t, op.visual, 1.0f, kind, nullptr);
                for (int k = 0; k < 64; ++k) op.user_tables[op.user_count][k] = static_cast<unsigned>(t[k]);
                ++op.user_count;
            }
        }
        // The default serves the scaling of user tables, where 50 means unchanged. has_quality
        // stays unset, so jpeg_set_quality isn't called and the default tables stay.
        if (!op.has_quality) op.quality = 50;
        trace(op, "Number of user Q-Tables %d\n", op.user_count);
        const int r = set_up_compress(op, in);
        if (r != 1) return r;
        // Three RGB parts with the first at 2x1 give "subsample;2x1;1x1;1x1,ycc_transform". The
        // decoding side of init searches for that last word, so the spelling must agree in both
        // places.
        std::string params = "subsample";
        char pair[32];
        for (unsigned p = 0; p < op.parts && p < 4; ++p) {
            std::snprintf(pair, sizeof pair, ";%dx%d", op.h_samp[p], op.v_samp[p]);
            params += pair;
        }
        if (op.color_space == QENG_JCS_RGB && !op.noycc) params += ",ycc_transform";
        if (QEngPushCompressionData(op.stack.get(), QENG_COMP_JPEG, params.c_str()) != 1)
            return imgforge::compdata::push_failed(st);
        b->workCallback.scisco = encode;
    }
    if (QEngSaveCompressionData(out, op.stack.get()) != 1)
        return imgforge::compdata::save_failed(st);
    // Asks whether the output is still compressed, not which direction is running: the answer
    // follows from what the stack held when it was saved.
    if (out->compression != 0) {
        op.out_bpl = 1;
        // Coded data have no lines, so the line sizes copied from the input header are cleared.
        for (auto& n : out->bytesPerLine) n = 0;
        for (unsigned p = 0; p < out->imageParts && p < QENG_HDR_MAX_PARTS; ++p)
            out->bitsPerSample[p] = in->bitsPerSample[0];
        out->interleave = QENG_INTERLEAVE_COMPRESSION;
        out->minimumChunk = 4096;
        // Eight input units, but at least 32768 bytes: lines of 3000 bytes give 24000 and so
        // 32768, lines of 6000 give 48000.
        const std::size_t pref = 8 * op.in_bpl;
        out->preferredChunk = static_cast<std::uint32_t>(std::max<std::size_t>(pref, 32768));
    } else {
        out->interleave = QENG_INTERLEAVE_PIXEL;
        for (unsigned p = 0; p < out->imageParts && p < QENG_HDR_MAX_PARTS; ++p) out->bitsPerSample[p] = 8;
        // Widened before the multiplication so that the product is formed in size_t. A 640 pixel
        // line of three parts takes 1920 bytes, and 256 such lines make a preferred chunk of
        // 491520.
        op.out_bpl = std::size_t{op.pixels} * op.parts;
        out->bytesPerLine[0] = static_cast<std::uint32_t>(op.out_bpl);
        out->minimumChunk = static_cast<std::uint32_t>(op.out_bpl);
        out->preferredChunk = static_cast<std::uint32_t>(op.out_bpl * 256);
    }
    return QEBase_SCISCO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngJpeg(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return init(argv, made); });
}

namespace {
const char* const jpeg_categories[] = {"codec", nullptr};
}  // namespace

const char* const jpeg_formats[] = {
    "photometry(ClassRGB,ClassGray,ycbcr,cmykLinear,DeviceCMYK,faxlab,MultiPart) image(8) mask(0) omega(0) "
    "uniform(image) interleave(pixel) compression(uncompressed)",
    "compression(jpeg)", nullptr};

// Uses the same jpeg_args table as the parser, so the described options and the accepted ones come
// from one list.
extern const QEngFuncDesc jpeg_descriptor = opkit::Describe("jpeg", "QEngJpeg", QEngJpeg)
                                         .args(jpeg_args)
                                         .formats(jpeg_formats)
                                         .about("JPEG compression-decompression",
                                                "file://${QE_RELEASE}/doc/xml/qeng/jpeg.xml")
                                         .categories(jpeg_categories);

}  // namespace imgforge
