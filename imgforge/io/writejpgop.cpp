// The writejpgop operation: writes one 8-bit image stream as a JPEG file through libjpeg
// and the engine's extensions, or puts a fresh file header in front of a stream that is
// already JPEG data. Exports the init point QEngWriteJpgOp.
//
// The init writes the file header (start of image, JFIF, ICC, Exif and comment segments);
// each process call codes the window's lines of one input chunk. Scanline-interleaved
// YCbCr is put together pixel by pixel from its planes, each plane cut to the window on
// its own. The stream ends with the window's last line; an input that ends before it, or
// a write that fails, fails the operation rather than leaving a short file as success.
//
// libjpeg's error exit (codecs/jpeglib_glue.h) jumps back to the one small routine that
// called the library; the calls it runs hold nothing with a destructor.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg_qtables.h"
#include "codecs/jpeglib_glue.h"
#include "codecs/stream_coder.h"
#include "core/opkit.h"
#include "io/filewriter.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_writers.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_compdata.h"
#include "qeng_hdr.h"
#include "qeng_jpeg.h"
#include "qeng_jpegtk.h"
#include "qeng_layout.h"
#include "qeng_memory.h"

namespace imgforge::io {
namespace {

constexpr const char* who = "QEngWriteJpgOp";

struct JpgArgs {
    int has_name = 0, has_exif = 0, pass = 0, has_fd = 0, has_win = 0, has_fwin = 0, has_dct = 0, has_res = 0;
    int inch = 0, cm = 0, has_quality = 0, has_smoothing = 0, baseline = 0, optimize = 0, has_rrows = 0;
    int has_rblocks = 0, has_sample = 0, noapp = 0, has_comment = 0, has_visual = 0, has_saveq = 0;
    int has_loadq = 0, debug = 0, has_icc = 0, noicc = 0, raw = 0, has_input = 0;
    opkit::Text name, exif, dct, comment, saveq, icc;
    int fd = -1, quality = 0, smoothing = 0, rrows = 0, rblocks = 0, visual = 0;
    double xres = 0, yres = 0;
    opkit::List<int> samples;     // "sample": h, v factors component by component
    opkit::List<char*> loadq;     // quantisation-table files
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;
};

struct WriteJpg {
    opkit::ChunkOp c;
    JpgArgs a;
    CompressorPtr comp;
    jpegglue::ErrorManager err{};
    jpegglue::WritingDestination dest{};
    Stream out, pass;
    std::vector<unsigned char> icc;
    unsigned user_tables[2][64] = {};
    int user_count = 0;
    QEngWin win{};
    std::uint32_t width = 0, height = 0;
    unsigned components = 0;
    std::uint64_t line_bytes = 0;
    std::uint64_t part_bytes[QENG_HDR_MAX_PARTS] = {};
    int space = QENG_JCS_UNKNOWN;
    std::uint64_t lines_seen = 0;
    std::uint32_t lines_written = 0;
    bool precompressed = false, ycc = false, planar = false;
    int soi_state = 0;  // start-of-image bytes of a pre-compressed stream seen: 0, 1, 2
    int photometry = 0;
    std::vector<JSAMPROW> rows;
    std::vector<unsigned char> joined;  // planar lines put together pixel by pixel
    bool ready = false;  // the init succeeded: the file is owed its lines
    bool finished = false, failed = false;
    CreatedFile out_file;  // removed when the file never got its image
};

WriteJpg& op_of(QEngState* st) { return writer_of<WriteJpg>(st); }

void trace(const WriteJpg& op, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(const WriteJpg& op, const char* format, ...) {
    if (!op.a.debug) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// libjpeg's error becomes the operation's message; its warnings and traces are traced.
void record_error(void* op, const char* text) {
    QEngSetError(&static_cast<WriteJpg*>(op)->c.state, 0, "%s", text);
}
void trace_message(void* op, const char* text) {
    trace(*static_cast<WriteJpg*>(op), "%s\n", text);
}

// ---- destination: coded bytes go to the output (and the pass stream)

bool write_out(WriteJpg& op, const unsigned char* bytes, std::size_t n) {
    if (n == 0) return true;
    if (QEngIOWriteBytes(op.out.get(), bytes, int(n)) != int(n)) return false;
    return !op.pass || QEngIOWriteBytes(op.pass.get(), bytes, int(n)) == int(n);
}

// The destination's writer; at the end the streams are flushed, whether or not the write
// went through.
bool write_streams(void* context, const JOCTET* bytes, std::size_t n, bool end) {
    WriteJpg& op = *static_cast<WriteJpg*>(context);
    const bool ok = write_out(op, bytes, n);
    if (!end) return ok;
    const bool flushed = op.out.get()->flush(op.out.get()) >= 0 && (!op.pass || op.pass.get()->flush(op.pass.get()) >= 0);
    return ok && flushed;
}

template <class Call>
bool guarded(WriteJpg& op, Call&& call) {
    return jpegglue::run(op.err, op.comp->lib, static_cast<Call&&>(call));
}

// ---- process callbacks

int finish(WriteJpg& op) {
    if (!guarded(op, [&] { jpeg_finish_compress(&op.comp->lib); })) {
        op.failed = true;
        return 0;
    }
    op.finished = true;
    trace(op, "QEngWriteJpgOp: Finished process\n");
    return 1;
}

// The window's part of one input line as a pixel row: in place for pixel interleave, put
// together from the planes otherwise.
JSAMPROW window_row(WriteJpg& op, unsigned char* line, std::size_t k) {
    const std::uint64_t x = std::uint64_t(op.win.x);
    if (!op.planar) return line + op.components * x;
    unsigned char* dst = op.joined.data() + k * std::uint64_t(op.width) * op.components;
    const unsigned char* plane = line;
    for (unsigned p = 0; p < op.components; ++p) {
        const unsigned char* s = plane + x;
        for (std::uint32_t i = 0; i < op.width; ++i) dst[std::uint64_t(i) * op.components + p] = s[i];
        plane += op.part_bytes[p];
    }
    return dst;
}

int process_lines(QEngState* st) {
    auto& op = op_of(st);
    if (op.failed) return fail(st, msg::processing, 0, "%s: The file already failed.", who);
    const QEngChunk c = op.c.in_chunk;
    if (c.lines < 0 || c.bytes < 0 || (c.lines > 0 && c.data == nullptr) ||
        std::uint64_t(c.lines) * op.line_bytes > std::uint64_t(c.bytes))
        return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", who);
    std::uint64_t first = 0;
    const std::uint64_t wy = std::uint64_t(op.win.y);
    if (op.lines_seen < wy) first = std::min<std::uint64_t>(wy - op.lines_seen, std::uint64_t(c.lines));
    const std::uint64_t left = std::uint64_t(op.win.height) - op.lines_written;
    const std::uint64_t n = op.finished ? 0 : std::min<std::uint64_t>(std::uint64_t(c.lines) - first, left);
    if (n > 0) {
        if (op.rows.size() < n) op.rows.resize(std::size_t(n));
        if (op.planar && op.joined.size() < n * op.width * op.components) op.joined.resize(std::size_t(n * op.width * op.components));
        for (std::uint64_t k = 0; k < n; ++k) op.rows[k] = window_row(op, c.data + (first + k) * op.line_bytes, std::size_t(k));
        JDIMENSION done = 0;
        const bool ok = guarded(op, [&] {
            while (done < n) done += jpeg_write_scanlines(&op.comp->lib, op.rows.data() + done, JDIMENSION(n - done));
        });
        if (!ok) {
            op.failed = true;
            return 0;
        }
        op.lines_written += std::uint32_t(n);
    }
    op.lines_seen += std::uint64_t(c.lines);
    if (!op.finished && op.lines_written >= std::uint32_t(op.win.height)) return finish(op);
    if (!op.finished && (c.flags & QENG_CHUNK_LAST)) {
        op.failed = true;
        return fail(st, msg::processing, 0, "%s: The input ended after %u of %d lines.", who, op.lines_written, op.win.height);
    }
    return 1;
}

int process_stream(QEngState* st) {
    auto& op = op_of(st);
    if (op.failed) return fail(st, msg::processing, 0, "%s: The file already failed.", who);
    const QEngChunk c = op.c.in_chunk;
    if (c.bytes < 0 || (c.bytes > 0 && c.data == nullptr)) return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", who);
    const unsigned char* p = c.data;
    std::size_t n = std::size_t(c.bytes);
    trace(op, "QEngWriteJpgOp: Compressed process %d bytes\n", c.bytes);
    // The stream's own start-of-image marker gives way to the one libjpeg wrote.
    while (op.soi_state < 2 && n > 0) {
        const unsigned char want = op.soi_state == 0 ? 0xFF : 0xD8;
        if (*p != want) {
            op.failed = true;
            return fail(st, msg::processing, 0, "%s: The input stream does not start with an SOI marker.", who);
        }
        ++op.soi_state;
        ++p;
        --n;
    }
    if (!jpegglue::put(op.dest, p, n)) {
        op.failed = true;
        return fail(st, msg::processing, 0, "%s: Error writing out stream.", who);
    }
    if ((c.flags & QENG_CHUNK_LAST) && !op.finished) {
        if (op.soi_state < 2) {
            op.failed = true;
            return fail(st, msg::processing, 0, "%s: The input stream does not start with an SOI marker.", who);
        }
        if (!jpegglue::flush(op.dest)) {
            op.failed = true;
            return fail(st, msg::processing, 0, "%s: Error writing out stream.", who);
        }
        op.finished = true;
    }
    return 1;
}

int end_jpg(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = op_of(st);
    trace(op, "QEngWriteJpgOp: Entered End process\n");
    if (op.ready && op.precompressed && !op.finished && !op.failed) op.finished = jpegglue::flush(op.dest) && op.soi_state == 2;
    if (op.comp) jpeg_abort_compress(&op.comp->lib);
    const bool complete = op.finished && !op.failed;
    if (op.out && !op.out.close()) op.failed = true;
    const bool ok = !op.ready || (complete && !op.failed);
    if (!ok) op.out_file.discard();
    const int freed = opkit::end_chunk_op<WriteJpg>(st);
    return ok ? freed : 0;
}

// ---- init

// The input's shape: a JPEG's sides are at most JPEG_MAX_DIMENSION.
const opkit::InputRules writejpg_shape =
    opkit::InputRules().dimensions_text("QEngWriteJpgOp: Expected two-dimensional image.", {false, false, JPEG_MAX_DIMENSION});

const char* const writejpgop_args[] = {
    "filename:s", "exif:s",    "passjpg:",  "fd:i",       "window:wi", "fwindow:wf",  "dct:s",
    "resolution:ff", "inch:",  "cm:",       "quality:i",  "smoothing:i", "baseline:", "optimize:",
    "restartR:i", "restartB:i", "sample:#i", "noappmarker:", "comment:s", "visual:i", "saveQ:s",
    "loadQ:#s",   "debug:",    "loadicc:s", "noicc:",     "rawcolor:", "input:h",     nullptr};

const char* const writejpgop_formats[] = {
    "photometry(ClassRGB,ClassGray,ycbcr,cmykLinear,DeviceCMYK,faxlab,MultiPart) image(8) mask(0) omega(0) "
    "uniform(image) padding(0) interleave(pixel)",
    nullptr};

int jpeg_space_of(int ph) {
    switch (ph) {
    case QENG_COLOR_FAXLAB: return QENG_JCS_CIELAB;
    case QENG_COLOR_YCBCR: return QENG_JCS_YCbCr;
    case QENG_COLOR_RGB_LINEAR: case QENG_COLOR_BGR: case QENG_COLOR_SBGR: case QENG_COLOR_DEVICE_RGB:
    case QENG_COLOR_ROMM_RGB: case QENG_COLOR_HW_RGB: case QENG_COLOR_GEN_RGB: case QENG_COLOR_SRGB:
        return QENG_JCS_RGB;
    case QENG_COLOR_GRAY_LINEAR: case QENG_COLOR_ITUL: case QENG_COLOR_K_LINEAR: case QENG_COLOR_SLUM:
    case QENG_COLOR_DEVICE_GRAY: case QENG_COLOR_GEN_GRAY:
        return QENG_JCS_GRAYSCALE;
    case QENG_COLOR_CMYK_LINEAR: case QENG_COLOR_DEVICE_CMYK: return QENG_JCS_CMYK;
    case QENG_COLOR_MULTI_PART: return QENG_JCS_UNKNOWN;
    default: return -1;
    }
}

// The profile to embed: "loadicc", else the header's profile data, else the profile file
// the header names. A named file is embedded only when it is a profile: a header read from
// a file must not carry any local file into the output.
int find_profile(WriteJpg& op, QEngHeaderStruct* in) {
    const JpgArgs& a = op.a;
    if (a.has_icc) {
        auto bytes = read_whole_file(a.icc.get());
        if (!bytes) return fail(&op.c.state, msg::file_open, -1, "%s: Error opening icc profile", who);
        op.icc = std::move(*bytes);
        return 1;
    }
    const unsigned char* data = nullptr;
    int length = 0;
    if (QEHdrGetHeaderData(in->rest, "Photometry", "iccprofile", &data, &length) == 1 && data != nullptr && length > 0) {
        op.icc.assign(data, data + length);
        return 1;
    }
    if (const char* file = QEHdrGetHeaderParam(in->rest, "Photometry", "iccprofile")) {
        auto bytes = read_whole_file(file);
        if (!bytes || !is_icc_profile(bytes->data(), bytes->size()))
            return fail(&op.c.state, msg::file_open, -1, "%s: Error opening icc profile", who);
        op.icc = std::move(*bytes);
    }
    return 1;
}

// The steps below run inside a guarded call: libjpeg may jump out of any of them, so they
// hold nothing with a destructor.

// How the coefficients are coded: colour space, markers, DCT method, entropy coding,
// restarts, quality and smoothing, as the arguments ask.
void choose_coding(WriteJpg& op) {
    const JpgArgs& a = op.a;
    QEngJpegCompress& e = *op.comp;
    jpeg_compress_struct& c = e.lib;
    if (a.raw || (op.precompressed && !op.ycc)) QEngJpegSetColorspace(&e, op.space);
    if (a.noapp) c.write_JFIF_header = FALSE;
    if (!op.icc.empty() && !a.raw && !a.noicc) {
        e.write_ICC_marker = TRUE;
        e.icc_profile_data = op.icc.data();
        e.icc_profile_length = std::int32_t(op.icc.size());
    }
    QEngJpegSetDCT(&e, jpegglue::dct_method(a.has_dct ? a.dct.get() : nullptr));
    c.optimize_coding = a.optimize ? TRUE : FALSE;
    if (a.has_rrows) c.restart_in_rows = a.rrows;
    if (a.has_rblocks) c.restart_interval = unsigned(std::max(a.rblocks, 0));
    if (a.has_quality) jpeg_set_quality(&c, a.quality, a.baseline ? TRUE : FALSE);
    if (a.has_smoothing) c.smoothing_factor = a.smoothing;
}

// The density the JFIF marker states: CIELAB files always 200 dots per inch, a resolution
// of 1 an aspect ratio, else the resolution in the unit asked for.
void mark_density(WriteJpg& op, double x, double y) {
    jpeg_compress_struct& c = op.comp->lib;
    if (op.comp->jpeg_color_space == QENG_JCS_CIELAB) {
        c.density_unit = 1;
        c.X_density = c.Y_density = 200;
        return;
    }
    const auto round = [](double v) { return v + 0.5 >= 65535 ? 65535u : v + 0.5 <= 0 ? 0u : unsigned(v + 0.5); };
    if (round(x) == 1) {
        c.density_unit = 0;
        c.X_density = c.Y_density = 1;
    } else {
        c.density_unit = op.a.inch ? 1 : op.a.cm ? 2 : 0;
        c.X_density = UINT16(round(x));
        c.Y_density = UINT16(round(y));
    }
}

// The loaded quantisation tables in slots 2 and 3: the first for the first component, the
// second (when there is one) for the others.
void use_loaded_tables(WriteJpg& op) {
    jpeg_compress_struct& c = op.comp->lib;
    const int scale = jpeg_quality_scaling(op.a.quality);
    for (int k = 0; k < op.user_count; ++k)
        jpeg_add_quant_table(&c, 2 + k, op.user_tables[k], scale, op.a.baseline ? TRUE : FALSE);
    if (op.user_count > 0) {
        c.comp_info[0].quant_tbl_no = 2;
        for (int ci = 1; op.user_count == 2 && ci < c.num_components; ++ci) c.comp_info[ci].quant_tbl_no = 3;
    }
}

// The sampling factors asked for, then the start of the file with its Exif and comment
// markers.
void start_file(WriteJpg& op, const std::vector<unsigned char>& exif, const std::string& software) {
    const JpgArgs& a = op.a;
    jpeg_compress_struct& c = op.comp->lib;
    const int n = a.samples.count();
    for (int ci = 0; ci < 4; ++ci)
        if (n > 2 * ci + 1 && c.num_components > ci) {
            c.comp_info[ci].h_samp_factor = a.samples[2 * ci];
            c.comp_info[ci].v_samp_factor = a.samples[2 * ci + 1];
        }
    QEngJpegStartCompress(op.comp.get(), TRUE);
    trace(op, "QEngWriteJpgOp: Started compress\n");
    if (!exif.empty()) {
        jpeg_write_m_header(&c, JPEG_APP0 + 1, unsigned(exif.size() + 6));
        for (const char ch : {'E', 'x', 'i', 'f', '\0', '\0'}) jpeg_write_m_byte(&c, ch);
        for (const unsigned char b : exif) jpeg_write_m_byte(&c, b);
    }
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(software.data()), unsigned(software.size()));
    if (a.has_comment && a.comment) {
        const char* comment = a.comment.get();
        trace(op, "QEngWriteJpgOp: Comment: %s\n", comment);
        jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), unsigned(std::strlen(comment)));
    } else {
        trace(op, "QEngWriteJpgOp: No comment\n");
    }
}

// The compressor made, its parameters set and the file started; the tables are saved, when
// asked, once the parameters hold them.
int set_up(WriteJpg& op, double x, double y, const std::vector<unsigned char>& exif) {
    QEngState* st = &op.c.state;
    op.comp = new_compressor();
    if (!op.comp) return fail(st, msg::allocation, 0, "%s: Can't allocate the compressor.", who);
    QEngJpegCompress& e = *op.comp;
    jpeg_compress_struct& c = e.lib;
    c.err = jpegglue::install(op.err, &op, record_error, trace_message);
    // Made here: the marker calls below run where a jump would skip its destructor.
    const std::string software = software_text(op.photometry);
    const bool set = guarded(op, [&] {
        QEngJpegCreateCompress(&e);
        trace(op, "QEngWriteJpgOp: Created compress object\n");
        jpegglue::install(op.dest, c, &op, write_streams);
        c.image_width = op.width;
        c.image_height = op.height;
        c.input_components = int(op.components);
        e.in_color_space = op.space;
        c.input_gamma = 1.0;
        QEngJpegSetDefaults(&e);
        trace(op, "QEngWriteJpgOp: Set defaults\n");
        choose_coding(op);
        mark_density(op, x, y);
        use_loaded_tables(op);
    });
    if (!set) return -1;
    if (op.a.has_saveq && !op.precompressed && !jpegqt::save_tables(st, who, op.a.saveq.get(), c)) return -1;
    return guarded(op, [&] { start_file(op, exif, software); }) ? 1 : -1;
}

int bind_args(JpgArgs& a, QEngArgv argv) {
    return opkit::parse_args(
        argv, writejpgop_args,
        {{&a.has_name, &a.name},       {&a.has_exif, &a.exif},
         {&a.pass},                    {&a.has_fd, &a.fd},
         {&a.has_win, &a.win},         {&a.has_fwin, &a.fwin},
         {&a.has_dct, &a.dct},         {&a.has_res, &a.xres, &a.yres},
         {&a.inch},                    {&a.cm},
         {&a.has_quality, &a.quality}, {&a.has_smoothing, &a.smoothing},
         {&a.baseline},                {&a.optimize},
         {&a.has_rrows, &a.rrows},     {&a.has_rblocks, &a.rblocks},
         {&a.has_sample, &a.samples},  {&a.noapp},
         {&a.has_comment, &a.comment}, {&a.has_visual, &a.visual},
         {&a.has_saveq, &a.saveq},     {&a.has_loadq, &a.loadq},
         {&a.debug},                   {&a.has_icc, &a.icc},
         {&a.noicc},                   {&a.raw},
         {&a.has_input, &a.input}});
}

// What the format lines say of the input's parts, in the operation's words: 8-bit image
// parts and their lines for samples, no mask or omega part in either form.
constexpr const char* no_mask = "QEngWriteJpgOp: Mask channels are not supported.";
constexpr const char* no_omega = "QEngWriteJpgOp: Omage channels are not supported.";
const opkit::InputRules line_refusals =
    opkit::InputRules()
        .dimensions_text("QEngWriteJpgOp: Expected two-dimensional image.", {true})
        .own_text("QEngWriteJpgOp: Scanline interleaved images must be YCbCr photometry.",
                  [](const QEngHeaderStruct& h) {
                      // One part lies alike in either interleave: only planes of several parts need YCbCr.
                      return h.interleave != QENG_INTERLEAVE_SCANLINE || h.imageParts <= 1 ||
                             h.photometry == QENG_COLOR_YCBCR;
                  })
        .image_depth_text("QEngWriteJpgOp: Requires 8 bits/pixel.")
        .mask_depth_text(no_mask)
        .omega_depth_text(no_omega)
        .line_bytes_text("QEngWriteJpgOp: The input lines are shorter than the image.");
const opkit::InputRules stream_refusals = opkit::InputRules().mask_depth_text(no_mask).omega_depth_text(no_omega);

// A stream already JPEG data: whether its colours went through the YCbCr transform.
int read_stream(WriteJpg& op, QEngHeaderStruct* in) {
    QEngState* st = &op.c.state;
    QEngCompressionData* stack = nullptr;
    if (const int r = codecop::load_stack(st, in, &stack); r != 1) return r;
    char* params = nullptr;
    int code = 0;
    const int popped = QEngPopCompressionData(stack, &code, &params);
    stack->free(stack);
    op.ycc = params != nullptr && std::strstr(params, "ycc_transform") != nullptr;
    qeng_internal_free(params);
    if (popped != 1) return fail(st, msg::input_format, -1, "Error removing compression information.");
    op.precompressed = true;
    return 1;
}

// The input's coding, parts and lines, and the window written of it.
int describe_input(WriteJpg& op, QEngHeaderStruct* in) {
    QEngState* st = &op.c.state;
    JpgArgs& a = op.a;
    if (in->compression == QENG_COMP_JPEG) {
        if (read_stream(op, in) != 1) return -1;
    } else if (in->compression != 0) {
        return fail(st, msg::input_format, -1, "%s: Input image must be uncompressed or JPEG compressed.", who);
    }
    opkit::Layout layout;
    if (const int r = opkit::accept(st, writejpgop_formats, *in, op.precompressed ? stream_refusals : line_refusals,
                                    layout);
        r != 1)
        return r;
    // (accept leaves a header of more than 36 parts to this check)
    if (std::uint64_t{in->imageParts} + in->maskParts + in->extraParts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "%s: Image has too many separations.", who);
    if (in->imageParts == 0) return fail(st, msg::input_format, -1, "%s: Requires an input image.", who);
    opkit::Layout shape;
    if (const int r = opkit::accept(st, writejpgop_formats, *in, writejpg_shape, shape); r != 1) return r;
    const int iw = int(in->dims[0]), ih = int(in->dims[1]);

    if (op.precompressed && (a.has_win || a.has_fwin))
        return fail(st, msg::arguments, -1, "%s: Can't specify window or fwindow with a JPEG compressed input stream.", who);
    const std::string prefix = std::string(msg_prefix(msg::arguments)) + ": " + who + ": ";
    auto w = resolve_window(st, prefix.c_str(), a.has_win, a.win, a.has_fwin, a.fwin, iw, ih);
    if (!w) return -1;
    op.win = w->win;
    if (op.win.width <= 0 || op.win.height <= 0) return fail(st, msg::input_format, -1, "%s: The window is empty.", who);
    trace(op, "QEngWriteJpgOp: Window %dx%dx%dx%d\n", op.win.x, op.win.y, op.win.width, op.win.height);
    op.width = std::uint32_t(op.win.width);
    op.height = std::uint32_t(op.win.height);

    op.components = in->imageParts;
    if (op.precompressed) return 1;
    if (in->interleave != QENG_INTERLEAVE_PIXEL && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "%s: Input image must pixel or scanline interleaved.", who);
    op.planar = in->interleave == QENG_INTERLEAVE_SCANLINE;
    op.line_bytes = layout.total_bytes;
    std::copy(layout.line_bytes, layout.line_bytes + QENG_HDR_MAX_PARTS, op.part_bytes);
    return 1;
}

// The density: an explicit resolution wins, the header's is the default.
void choose_density(WriteJpg& op, QEngHeaderStruct* in, double& x, double& y) {
    JpgArgs& a = op.a;
    x = a.xres;
    y = a.yres;
    const HeaderResolution hr = header_resolution(in);
    if (!a.has_res || x == 0) {
        x = y = 1;
        if (hr.resolution > 1) x = y = hr.resolution;
        if (hr.aspect > 0) y = y / hr.aspect;
    }
    if (!a.inch && !a.cm) {
        if (strcasecmp(hr.units.c_str(), "inch") == 0) a.inch = 1;
        if (strcasecmp(hr.units.c_str(), "centimeter") == 0 || strcasecmp(hr.units.c_str(), "cm") == 0) a.cm = 1;
    }
}

// The colour space coded and the profile embedded: a named or carried one, else the
// engine's own for the space.
int choose_colour(WriteJpg& op, QEngHeaderStruct* in) {
    const JpgArgs& a = op.a;
    if (find_profile(op, in) != 1) return -1;
    op.photometry = in->photometry;
    op.space = jpeg_space_of(op.photometry);
    if (op.space < 0)
        return fail(&op.c.state, msg::input_format, -1, "%s: Input image must be faxlab, YCbCr, RGB, CMYK, grayscale.", who);
    if (op.icc.empty() && !a.has_icc && !a.noicc && !a.raw && op.space != QENG_JCS_YCbCr && op.space != QENG_JCS_CIELAB &&
        op.photometry != QENG_COLOR_DEVICE_CMYK) {
        const unsigned char* profile = nullptr;
        int length = 0;
        if (QEngColorGetICCProfile(op.photometry, &profile, &length) == 1 && profile != nullptr && length > 0)
            op.icc.assign(profile, profile + length);
    }
    return 1;
}

// The file (or descriptor, or standard output) and the pass copy on standard output.
int open_output(WriteJpg& op) {
    const JpgArgs& a = op.a;
    StreamArgs sa;
    sa.filename = a.has_name ? a.name.get() : nullptr;
    sa.has_fd = a.has_fd != 0 && !a.has_name;
    sa.fd = a.fd;
    if (sa.filename == nullptr && !sa.has_fd) sa.fp = stdout;
    errno = 0;
    op.out_file.before_open(sa.filename);
    op.out = open_stream(sa, Direction::write);
    // A stream record that memory could not hold is no file that failed to open.
    if (!op.out)
        return errno == ENOMEM ? fail(&op.c.state, msg::allocation, 0, "%s: Can't open output file.", who)
                               : fail(&op.c.state, msg::file_open, -1, "%s: Can't open output file.", who);
    if (a.pass && sa.fp == nullptr) op.pass = Stream(QEngIO_FP(stdout), true);
    return 1;
}

// Quantisation tables from files, then the visual model's, two at most.
int load_tables(WriteJpg& op) {
    QEngState* st = &op.c.state;
    JpgArgs& a = op.a;
    if (a.loadq.count() > 2) return fail(st, msg::processing, -1, "%s: Too many Q-Table files.", who);
    for (const char* file : a.loadq) {
        if (!jpegqt::load_table(st, who, file, op.user_tables[op.user_count])) return -1;
        ++op.user_count;
    }
    for (int kind = 0; a.has_visual && kind < 2 && op.user_count < 2; ++kind) {
        int t[64];
        JP_HVSqtable(t, a.visual, 1.0f, kind, nullptr);
        for (int k = 0; k < 64; ++k) op.user_tables[op.user_count][k] = unsigned(t[k]);
        ++op.user_count;
    }
    if (op.user_count > 0 && !a.has_quality) a.quality = 50;
    trace(op, "QEngWriteJpgOp: Number of user Q-Tables %d\n", op.user_count);
    return 1;
}

// The Exif block for the APP1 segment, when one is named.
int read_exif(WriteJpg& op, std::vector<unsigned char>& exif) {
    if (!op.a.has_exif) return 1;
    auto bytes = read_whole_file(op.a.exif.get());
    if (!bytes) return fail(&op.c.state, msg::file_open, -1, "%s: Can't open Exif input file.", who);
    // An APP1 segment holds 65533 bytes after its length, six of them "Exif\0\0".
    if (bytes->size() > 65527) return fail(&op.c.state, msg::io, -1, "%s: Can't read Exif input file.", who);
    exif = std::move(*bytes);
    return 1;
}

int init(WriteJpg& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    JpgArgs& a = op.a;
    if (bind_args(a, argv) != 1) return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", who);
    trace(op, "QEngWriteJpgOp: Entered Init process\n");
    QEngHeaderStruct* in = one_input(st, who, a.has_input, a.input);
    if (in == nullptr) return -1;
    if (describe_input(op, in) != 1) return -1;
    double x = 0, y = 0;
    choose_density(op, in, x, y);
    if (choose_colour(op, in) != 1) return -1;
    if (open_output(op) != 1) return -1;
    if (!op.precompressed && load_tables(op) != 1) return -1;
    std::vector<unsigned char> exif;
    if (read_exif(op, exif) != 1) return -1;
    if (const int r = set_up(op, x, y, exif); r != 1) return r;
    if (op.precompressed) op.c.state.processPoint = process_stream;
    op.ready = true;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteJpgOp(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) {
        WriteJpg* op = new_writer<WriteJpg>(made, process_lines, end_jpg);
        if (op == nullptr) return 0;
        const int r = init(*op, argv);
        if (r != 1) {
            // Refused after the file was opened: the markers written so far are no file.
            op->out.close();
            op->out_file.discard();
        }
        return r;
    });
}

namespace {
const char* const writejpgop_spaces[] = {"sRGB",       "rgbLinear",  "DeviceRGB",  "GenRGB", "YCbCr",   "cmykLinear",
                                         "DeviceCMYK", "grayLinear", "sGray",      "DeviceGray", "faxlab", "MultiPart",
                                         nullptr};
const int writejpgop_depths[] = {8, -1};
const char* const writejpgop_tests[] = {
    "interleave -infile %data/tests/tolp.int -pixel : writejpgop -file %1; readjpg -file %1 : crc -expect 1344 3840",
    nullptr};
const char* const writejpgop_categories[] = {"writers", nullptr};
}  // namespace

extern const QEngFuncDesc writejpgop_descriptor = opkit::Describe("writejpgop", "QEngWriteJpgOp", QEngWriteJpgOp)
                                               .args(writejpgop_args)
                                               .color_spaces(writejpgop_spaces)
                                               .bit_depths(writejpgop_depths)
                                               .outputs(0)
                                               .tests(writejpgop_tests)
                                               .formats(writejpgop_formats)
                                               .about("writes JPEG JIF files", nullptr)
                                               .categories(writejpgop_categories);

}  // namespace imgforge::io
