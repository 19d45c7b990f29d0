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
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg_qtables.h"
#include "codecs/jpeglib_glue.h"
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
    char* name = nullptr;
    char* exif = nullptr;
    char* dct = nullptr;
    char* comment = nullptr;
    char* saveq = nullptr;
    char* icc = nullptr;
    int fd = -1, quality = 0, smoothing = 0, rrows = 0, rblocks = 0, visual = 0;
    double xres = 0, yres = 0;
    int sample_count = 0;
    int* samples = nullptr;
    int loadq_count = 0;
    char** loadq = nullptr;
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;

    ~JpgArgs() {
        for (char* p : {name, exif, dct, comment, saveq, icc}) qeng_internal_free(p);
        qeng_internal_free(samples);
        for (int i = 0; loadq != nullptr && i < loadq_count; ++i) qeng_internal_free(loadq[i]);
        qeng_internal_free(loadq);
    }
};

struct WriteJpg : OpRecord {
    JpgArgs a;
    QEngJpegCompress comp{};
    bool comp_made = false;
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

    ~WriteJpg() {
        if (comp_made) jpeg_destroy_compress(&comp.lib);
    }
};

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
    QEngSetError(&static_cast<WriteJpg*>(op)->state, 0, "%s", text);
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
    return jpegglue::run(op.err, op.comp.lib, static_cast<Call&&>(call));
}

// ---- process callbacks

int finish(WriteJpg& op) {
    if (!guarded(op, [&] { jpeg_finish_compress(&op.comp.lib); })) {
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
    auto& op = record_of<WriteJpg>(st);
    if (op.failed) return fail(st, msg::processing, 0, "%s: The file already failed.", who);
    const QEngChunk c = op.in_chunk;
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
            while (done < n) done += jpeg_write_scanlines(&op.comp.lib, op.rows.data() + done, JDIMENSION(n - done));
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
    auto& op = record_of<WriteJpg>(st);
    if (op.failed) return fail(st, msg::processing, 0, "%s: The file already failed.", who);
    const QEngChunk c = op.in_chunk;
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
    auto& op = record_of<WriteJpg>(st);
    trace(op, "QEngWriteJpgOp: Entered End process\n");
    if (op.ready && op.precompressed && !op.finished && !op.failed) op.finished = jpegglue::flush(op.dest) && op.soi_state == 2;
    if (op.comp_made) jpeg_abort_compress(&op.comp.lib);
    const bool complete = op.finished && !op.failed;
    if (op.out && !op.out.close()) op.failed = true;
    const bool ok = !op.ready || (complete && !op.failed);
    end_record<WriteJpg>(st);
    return ok ? 1 : 0;
}

// ---- init

const char* const writejpgop_args[] = {
    "filename:s", "exif:s",    "passjpg:",  "fd:i",       "window:wi", "fwindow:wf",  "dct:s",
    "resolution:ff", "inch:",  "cm:",       "quality:i",  "smoothing:i", "baseline:", "optimize:",
    "restartR:i", "restartB:i", "sample:#i", "noappmarker:", "comment:s", "visual:i", "saveQ:s",
    "loadQ:#s",   "debug:",    "loadicc:s", "noicc:",     "rawcolor:", "input:h",     nullptr};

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
        auto bytes = read_whole_file(a.icc);
        if (!bytes) return fail(&op.state, msg::file_open, -1, "%s: Error opening icc profile", who);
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
            return fail(&op.state, msg::file_open, -1, "%s: Error opening icc profile", who);
        op.icc = std::move(*bytes);
    }
    return 1;
}

int set_up(WriteJpg& op, double x, double y, const std::vector<unsigned char>& exif) {
    QEngState* st = &op.state;
    JpgArgs& a = op.a;
    QEngJpegCompress& e = op.comp;
    jpeg_compress_struct& c = e.lib;
    c.err = jpegglue::install(op.err, &op, record_error, trace_message);
    // Made here: the marker calls below run where a jump would skip its destructor.
    const std::string software = software_text(op.photometry);
    const bool set = guarded(op, [&] {
        QEngJpegCreateCompress(&e);
        op.comp_made = true;
        trace(op, "QEngWriteJpgOp: Created compress object\n");
        jpegglue::install(op.dest, c, &op, write_streams);
        c.image_width = op.width;
        c.image_height = op.height;
        c.input_components = int(op.components);
        e.in_color_space = op.space;
        c.input_gamma = 1.0;
        QEngJpegSetDefaults(&e);
        trace(op, "QEngWriteJpgOp: Set defaults\n");
        if (a.raw || (op.precompressed && !op.ycc)) QEngJpegSetColorspace(&e, op.space);
        if (a.noapp) c.write_JFIF_header = FALSE;
        if (!op.icc.empty() && !a.raw && !a.noicc) {
            e.write_ICC_marker = TRUE;
            e.icc_profile_data = op.icc.data();
            e.icc_profile_length = std::int32_t(op.icc.size());
        }
        int method = QENG_JDCT_ISLOW;
        if (a.has_dct) {
            const char* names[] = {"int", "int4", "int2", "int1", "fast", "float"};
            for (int k = 0; k < 6; ++k)
                if (std::strcmp(a.dct, names[k]) == 0) method = k;
        }
        QEngJpegSetDCT(&e, method);
        c.optimize_coding = a.optimize ? TRUE : FALSE;
        if (a.has_rrows) c.restart_in_rows = a.rrows;
        if (a.has_rblocks) c.restart_interval = unsigned(std::max(a.rblocks, 0));
        if (a.has_quality) jpeg_set_quality(&c, a.quality, a.baseline ? TRUE : FALSE);
        if (a.has_smoothing) c.smoothing_factor = a.smoothing;
        if (e.jpeg_color_space == QENG_JCS_CIELAB) {
            c.density_unit = 1;
            c.X_density = c.Y_density = 200;
        } else {
            const auto round = [](double v) { return v + 0.5 >= 65535 ? 65535u : v + 0.5 <= 0 ? 0u : unsigned(v + 0.5); };
            if (round(x) == 1) {
                c.density_unit = 0;
                c.X_density = c.Y_density = 1;
            } else {
                c.density_unit = a.inch ? 1 : a.cm ? 2 : 0;
                c.X_density = UINT16(round(x));
                c.Y_density = UINT16(round(y));
            }
        }
        const int scale = jpeg_quality_scaling(a.quality);
        for (int k = 0; k < op.user_count; ++k)
            jpeg_add_quant_table(&c, 2 + k, op.user_tables[k], scale, a.baseline ? TRUE : FALSE);
        if (op.user_count > 0) {
            c.comp_info[0].quant_tbl_no = 2;
            for (int ci = 1; op.user_count == 2 && ci < c.num_components; ++ci) c.comp_info[ci].quant_tbl_no = 3;
        }
    });
    if (!set) return -1;
    if (a.has_saveq && !op.precompressed && !jpegqt::save_tables(st, who, a.saveq, c)) return -1;
    const bool started = guarded(op, [&] {
        const int n = a.has_sample ? a.sample_count : 0;
        for (int ci = 0; ci < 4; ++ci)
            if (n > 2 * ci + 1 && c.num_components > ci) {
                c.comp_info[ci].h_samp_factor = a.samples[2 * ci];
                c.comp_info[ci].v_samp_factor = a.samples[2 * ci + 1];
            }
        QEngJpegStartCompress(&e, TRUE);
        trace(op, "QEngWriteJpgOp: Started compress\n");
        if (!exif.empty()) {
            jpeg_write_m_header(&c, JPEG_APP0 + 1, unsigned(exif.size() + 6));
            for (const char ch : {'E', 'x', 'i', 'f', '\0', '\0'}) jpeg_write_m_byte(&c, ch);
            for (const unsigned char b : exif) jpeg_write_m_byte(&c, b);
        }
        jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(software.data()), unsigned(software.size()));
        if (a.has_comment && a.comment != nullptr) {
            trace(op, "QEngWriteJpgOp: Comment: %s\n", a.comment);
            jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(a.comment), unsigned(std::strlen(a.comment)));
        } else {
            trace(op, "QEngWriteJpgOp: No comment\n");
        }
    });
    return started ? 1 : -1;
}

int write_jpg_init(QEngArgv argv, QEngState** state) {
    WriteJpg* made = start_op<WriteJpg>(state, who);
    if (made == nullptr) return 0;
    WriteJpg& op = *made;
    op.state.endPoint = end_jpg;
    QEngState* st = &op.state;
    JpgArgs& a = op.a;
    const int parsed = opkit::parse_args(
        argv, writejpgop_args,
        {{&a.has_name, &a.name},       {&a.has_exif, &a.exif},
         {&a.pass},                    {&a.has_fd, &a.fd},
         {&a.has_win, &a.win},         {&a.has_fwin, &a.fwin},
         {&a.has_dct, &a.dct},         {&a.has_res, &a.xres, &a.yres},
         {&a.inch},                    {&a.cm},
         {&a.has_quality, &a.quality}, {&a.has_smoothing, &a.smoothing},
         {&a.baseline},                {&a.optimize},
         {&a.has_rrows, &a.rrows},     {&a.has_rblocks, &a.rblocks},
         {&a.has_sample, &a.sample_count, &a.samples}, {&a.noapp},
         {&a.has_comment, &a.comment}, {&a.has_visual, &a.visual},
         {&a.has_saveq, &a.saveq},     {&a.has_loadq, &a.loadq_count, &a.loadq},
         {&a.debug},                   {&a.has_icc, &a.icc},
         {&a.noicc},                   {&a.raw},
         {&a.has_input, &a.input}});
    if (parsed != 1) return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", who);
    trace(op, "QEngWriteJpgOp: Entered Init process\n");
    if (!a.has_input || a.input == nullptr) return fail(st, msg::headers, -1, "%s:  Requires input headers.", who);
    int count = 0;
    for (auto** l = static_cast<QEngHeaderStruct**>(a.input); l[count] != nullptr; ++count) {}
    if (count != 1) return fail(st, msg::headers, -1, "%s:  Expected 1 headers but got %d.", who, count);
    QEngHeaderStruct* in = first_header(a.input);

    if (in->compression == QENG_COMP_JPEG) {
        QEngCompressionData* stack = nullptr;
        if (QEngLoadCompressionData(in, &stack) != 1 || stack == nullptr)
            return fail(st, msg::input_format, -1, "Error loading compression information from header.");
        char* params = nullptr;
        int code = 0;
        const int popped = QEngPopCompressionData(stack, &code, &params);
        stack->free(stack);
        op.ycc = params != nullptr && std::strstr(params, "ycc_transform") != nullptr;
        qeng_internal_free(params);
        if (popped != 1) return fail(st, msg::input_format, -1, "Error removing compression information.");
        op.precompressed = true;
    } else if (in->compression != 0) {
        return fail(st, msg::input_format, -1, "%s: Input image must be uncompressed or JPEG compressed.", who);
    } else {
        if (in->dimCount != 2 || in->dims[0] == 0 || in->dims[1] == 0)
            return fail(st, msg::input_format, -1, "%s: Expected two-dimensional image.", who);
        if (in->interleave == QENG_INTERLEAVE_SCANLINE && in->photometry != QENG_COLOR_YCBCR)
            return fail(st, msg::input_format, -1, "%s: Scanline interleaved images must be YCbCr photometry.", who);
        if (in->bitsPerSample[0] != 8) return fail(st, msg::input_format, -1, "%s: Requires %d bits/pixel.", who, 8);
    }
    if (in->maskParts != 0) return fail(st, msg::input_format, -1, "%s: Mask channels are not supported.", who);
    if (in->extraParts != 0) return fail(st, msg::input_format, -1, "%s: Omage channels are not supported.", who);
    if (in->imageParts == 0) return fail(st, msg::input_format, -1, "%s: Requires an input image.", who);
    op.use_input_chunk();
    const int iw = in->dimCount > 0 ? int(in->dims[0]) : 0, ih = in->dimCount > 1 ? int(in->dims[1]) : 0;
    if (iw <= 0 || ih <= 0 || iw > JPEG_MAX_DIMENSION || ih > JPEG_MAX_DIMENSION)
        return fail(st, msg::input_format, -1, "%s: Expected two-dimensional image.", who);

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

    // An explicit resolution wins; the header's is the default.
    double x = a.xres, y = a.yres;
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

    op.components = in->imageParts;
    if (!op.precompressed) {
        if (in->interleave == QENG_INTERLEAVE_PIXEL) {
            op.line_bytes = in->bytesPerLine[0];
            if (op.line_bytes < std::uint64_t(iw) * op.components)
                return fail(st, msg::input_format, -1, "%s: The input lines are shorter than the image.", who);
        } else if (in->interleave == QENG_INTERLEAVE_SCANLINE) {
            op.planar = true;
            const unsigned parts = in->imageParts + in->maskParts + in->extraParts;
            for (unsigned p = 0; p < parts && p < QENG_HDR_MAX_PARTS; ++p) {
                op.part_bytes[p] = in->bytesPerLine[p];
                op.line_bytes += in->bytesPerLine[p];
                if (p < op.components && (in->bitsPerSample[p] != 8 || op.part_bytes[p] < std::uint64_t(iw)))
                    return fail(st, msg::input_format, -1, "%s: The input lines are shorter than the image.", who);
            }
        } else {
            return fail(st, msg::input_format, -1, "%s: Input image must pixel or scanline interleaved.", who);
        }
    }

    if (find_profile(op, in) != 1) return -1;
    op.photometry = in->photometry;
    op.space = jpeg_space_of(op.photometry);
    if (op.space < 0) return fail(st, msg::input_format, -1, "%s: Input image must be faxlab, YCbCr, RGB, CMYK, grayscale.", who);
    if (op.icc.empty() && !a.has_icc && !a.noicc && !a.raw && op.space != QENG_JCS_YCbCr && op.space != QENG_JCS_CIELAB &&
        op.photometry != QENG_COLOR_DEVICE_CMYK) {
        const unsigned char* profile = nullptr;
        int length = 0;
        if (QEngColorGetICCProfile(op.photometry, &profile, &length) == 1 && profile != nullptr && length > 0)
            op.icc.assign(profile, profile + length);
    }

    StreamArgs sa;
    sa.filename = a.has_name ? a.name : nullptr;
    sa.has_fd = a.has_fd != 0 && !a.has_name;
    sa.fd = a.fd;
    if (sa.filename == nullptr && !sa.has_fd) sa.fp = stdout;
    op.out = open_stream(sa, Direction::write);
    if (!op.out) return fail(st, msg::file_open, -1, "%s: Can't open output file.", who);
    if (a.pass && sa.fp == nullptr) op.pass = Stream(QEngIO_FP(stdout), true);

    if (!op.precompressed) {
        if (a.has_loadq && a.loadq_count > 2) return fail(st, msg::processing, -1, "%s: Too many Q-Table files.", who);
        for (int k = 0; a.has_loadq && k < a.loadq_count; ++k) {
            if (!jpegqt::load_table(st, who, a.loadq[k], op.user_tables[op.user_count])) return -1;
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
    }

    std::vector<unsigned char> exif;
    if (a.has_exif) {
        auto bytes = read_whole_file(a.exif);
        if (!bytes) return fail(st, msg::file_open, -1, "%s: Can't open Exif input file.", who);
        // An APP1 segment holds 65533 bytes after its length, six of them "Exif\0\0".
        if (bytes->size() > 65527) return fail(st, msg::io, -1, "%s: Can't read Exif input file.", who);
        exif = std::move(*bytes);
    }
    if (set_up(op, x, y, exif) != 1) return -1;
    op.state.processPoint = op.precompressed ? process_stream : process_lines;
    op.ready = true;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteJpgOp(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_jpg_init(argv, made); });
}

namespace {
const char* const writejpgop_spaces[] = {"sRGB",       "rgbLinear",  "DeviceRGB",  "GenRGB", "YCbCr",   "cmykLinear",
                                         "DeviceCMYK", "grayLinear", "sGray",      "DeviceGray", "faxlab", "MultiPart",
                                         nullptr};
const int writejpgop_depths[] = {8, -1};
const char* const writejpgop_tests[] = {
    "interleave -infile %data/tests/tolp.int -pixel : writejpgop -file %1; readjpg -file %1 : crc -expect 1344 3840",
    nullptr};
const char* const writejpgop_formats[] = {
    "photometry(ClassRGB,ClassGray,ycbcr,cmykLinear,DeviceCMYK,faxlab,MultiPart) image(8) mask(0) omega(0) "
    "uniform(image) padding(0) interleave(pixel)",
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
