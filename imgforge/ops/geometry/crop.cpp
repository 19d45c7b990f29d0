// The crop operation: cuts a rectangular window out of an image. Exports the init point
// QEngCrop.
//
// The window comes in pixels, as fractions of the image, or at run time from the first
// record of an Info stream given as a second input. With one input the output header is
// known at init and each input chunk gives one output chunk: a window as wide as the image
// lends the input's own lines (a chunk view, no copy; the whole image passes the chunks
// untouched), a narrower one copies its part of each line. In Info mode image lines wait in
// the multi-vector shape's queue until the record arrives, then the output header is
// announced and the same line copy runs.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_memory.h"

namespace imgforge {
namespace crop {
namespace {

// The image, the resolved window and both line layouts, as both paths use them.
struct Geometry {
    opkit::Layout in, out;
    std::uint32_t width, height;
    QEngWin win;
    std::uint32_t in_line, out_line;  // of the current image
};

// Info mode, on the multi-vector shape.
struct CropOp {
    opkit::OpHead head;
    int has_window, has_fwindow, has_field, has_input;
    QEngWin window;
    QEngFWin fwindow;
    opkit::Text field;
    void* input;
    Geometry g;
    unsigned info_index;
    std::size_t field_offset;
    bool waiting;
    QEngHeaderStruct* image_header;
    QEngHeaderStruct* ins[3];
    QEngHeaderStruct* outs[2];
};

// One input: one output chunk per input chunk.
struct CropChunkOp {
    opkit::ChunkOp c;
    Geometry g;
    bool lend;   // the window's lines are whole input lines: the output shows them
    bool ended;  // the last chunk went out
};

const char* const crop_args[] = {"window:wi", "fwindow:wf", "fieldname:s", "input:h", nullptr};
const char* const crop_formats[] = {
    "image(1-16,32,64) mask(1-16,32,64) omega(1-16,32,64) interleave(pixel,scanline) pad(*)", nullptr};
const int crop_depths[] = {-1};
const char* const crop_categories[] = {"transformer", nullptr};
const char* const crop_tests[] = {
    "pattern -gaussian 0 255 255 255 0 0 -dimensions 512 512 : crop -fwin 0.2 0.2 0.3 0.3 : crop -win 10 10 50 "
    "50 : crc -expect 24768",
    nullptr};

const opkit::InputRules crop_refusals =
    opkit::InputRules()
        .dimensions_text("Expected a two-dimensional image", {true, false, 0x7fffffffu})
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
                       opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "Expected a two-dimensional image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image is not in scanline or pixel interleave format")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("Image must be 1 to 16, 32 or 64 bits a sample")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

}  // namespace

// Copies count bits starting at bit offset of src into the start of dst. Samples up to 8
// bits shift bytes, wider ones shift 16-bit words in the machine's order; a partial last
// byte or word of a shifted run has its bits past the run cleared. Forward order, so dst
// may lie at or before src in the same buffer (crop in place).
void cropExtractBits(const unsigned char* src, unsigned bits, std::size_t offset, unsigned char* dst,
                     std::size_t count) {
    if (src == dst && offset == 0) return;
    if (bits <= 8) {
        const unsigned char* s = src + offset / 8;
        const unsigned r = unsigned(offset % 8);
        const std::size_t whole = count / 8, tail = count % 8;
        if (r == 0) {
            std::memmove(dst, s, whole + (tail != 0 ? 1 : 0));
            return;
        }
        for (std::size_t i = 0; i < whole; ++i)
            dst[i] = static_cast<unsigned char>((s[i] << r) | (s[i + 1] >> (8 - r)));
        if (tail != 0) {
            unsigned v = unsigned(s[whole]) << r;
            if (tail > 8 - r) v |= s[whole + 1] >> (8 - r);
            dst[whole] = static_cast<unsigned char>(v & (0xffu << (8 - tail)));
        }
        return;
    }
    const std::size_t first = offset / 16;
    const unsigned r = unsigned(offset % 16);
    const std::size_t whole = count / 16, tail = count % 16;
    auto word = [&](std::size_t k) {
        std::uint16_t w;
        std::memcpy(&w, src + 2 * (first + k), 2);
        return unsigned(w);
    };
    auto put = [&](std::size_t k, unsigned v) {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(dst + 2 * k, &w, 2);
    };
    if (r == 0) {
        std::memmove(dst, src + 2 * first, 2 * (whole + (tail != 0 ? 1 : 0)));
        return;
    }
    for (std::size_t i = 0; i < whole; ++i) put(i, (word(i) << r) | (word(i + 1) >> (16 - r)));
    if (tail != 0) {
        unsigned v = word(whole) << r;
        if (tail > 16 - r) v |= word(whole + 1) >> (16 - r);
        put(whole, v & (0xffffu << (16 - tail)));
    }
}

namespace {

// Copies the window's part of one input line into an output line, separation by separation.
void crop_line(const Geometry& g, const unsigned char* src, unsigned char* dst) {
    for (unsigned k = 0; k < g.in.separations; ++k) {
        const unsigned depth = g.in.depths[g.in.pixel_interleave() ? 0 : k];
        const std::size_t pixel_bits = std::size_t{g.in.parts_per_separation} * depth;
        const std::size_t run_bits = std::size_t(g.win.width) * pixel_bits;
        unsigned char* out = dst + g.out.offsets[k];
        cropExtractBits(src + g.in.offsets[k], depth, std::size_t(g.win.x) * pixel_bits, out, run_bits);
        // Line padding past the run is cleared, so output does not depend on the buffer.
        const std::size_t used = depth <= 8 ? (run_bits + 7) / 8 : (run_bits + 15) / 16 * 2;
        if (used < g.out.line_bytes[k]) std::memset(out + used, 0, g.out.line_bytes[k] - used);
    }
}

// The line step over count input lines and room for room output lines.
void step(Geometry& g, unsigned char** in_lines, unsigned count, unsigned* held, unsigned* consumed,
          unsigned char** out_lines, unsigned room, unsigned* produced) {
    unsigned j = 0, made = 0;
    for (; j < count; ++j) {
        if (g.in_line >= std::uint32_t(g.win.y) && g.out_line < std::uint32_t(g.win.height)) {
            if (made == room) break;
            crop_line(g, in_lines[j], out_lines[made]);
            ++made;
            ++g.out_line;
        }
        ++g.in_line;
    }
    *consumed = j;
    *held = count - j;
    *produced = made;
}

int begin_image(QEBase* base) {
    Geometry& g = opkit::op_of<CropOp>(base).g;
    g.in_line = 0;
    g.out_line = 0;
    return 1;
}

struct WindowArgs {
    int has_window = 0, has_fwindow = 0;
    QEngWin window{};
    QEngFWin fwindow{};
};

// Resolves the window against the image into g.win; 1 or -1 with the refusal recorded.
int resolve_window(QEngState* st, Geometry& g, const WindowArgs& a) {
    if (a.has_window && a.has_fwindow) return opkit::refuse(st, msg::arguments, "Can't specify both window and fwindow");
    const int w = int(g.width), h = int(g.height);
    QEngWin win{0, 0, w, h};
    if (a.has_fwindow) {
        QEngFWin f = a.fwindow;
        if (QEngFWinToWin(w, h, &f, &win) != 1) return opkit::refuse(st, msg::arguments, "Bad fwindow given.");
    } else if (a.has_window) {
        win = a.window;
    }
    if (QEngCropWin(w, h, &win) == 0 || win.width <= 0 || win.height <= 0)
        return opkit::refuse(st, msg::arguments, "The resulting image has a zero dimension.");
    g.win = win;
    return 1;
}

bool whole_image(const Geometry& g) {
    return g.win.x == 0 && g.win.y == 0 && std::uint32_t(g.win.width) == g.width &&
           std::uint32_t(g.win.height) == g.height;
}

// Lays out the output header (a copy of the image's) for the resolved window; 1 or -1.
int lay_out_window(QEngState* st, Geometry& g, const QEngHeaderStruct& image, QEngHeaderStruct& out) {
    out.dims[0] = std::uint32_t(g.win.width);
    out.dims[1] = std::uint32_t(g.win.height);
    if (!opkit::lay_out(out, g.in.depths, std::uint32_t(g.win.width), image.alignment, g.out))
        return opkit::refuse(st, msg::input_format, "Output scanline passes 2^31 bytes");
    opkit::size_chunks(out, image, g.in.total_bytes, g.out.total_bytes);
    return 1;
}

int resolve(CropOp& op) {
    QEngState* st = &op.head.base.state;
    WindowArgs a;
    a.has_window = op.has_window;
    a.has_fwindow = op.has_fwindow;
    a.window = op.window;
    a.fwindow = op.fwindow;
    if (const int r = resolve_window(st, op.g, a); r != 1) return r;
    return lay_out_window(st, op.g, *op.image_header, *op.head.out_header);
}

int check_image(QEngState* st, Geometry& g, const QEngHeaderStruct* h) {
    if (const int r = opkit::accept(st, crop_formats, *h, crop_refusals, g.in); r != 1) return r;
    g.width = h->dims[0];
    g.height = h->dims[1];
    return 1;
}

// ---- One input

CropChunkOp& chunk_op_of(QEngState* st) { return *std::launder(reinterpret_cast<CropChunkOp*>(st)); }

// One input chunk: the window's lines in it go out as one chunk, shown in place or copied.
// The chunk that completes the window, or the input's last, carries the last mark.
int chunk_process(QEngState* st) {
    CropChunkOp& op = chunk_op_of(st);
    Geometry& g = op.g;
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    if (op.ended) {
        out.flags = QENG_CHUNK_LAST;
        return 1;
    }
    const std::size_t in_total = g.in.total_bytes, out_total = g.out.total_bytes;
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * in_total > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "Error getting input chunk.");
    const std::uint32_t lines = std::uint32_t(in.lines);
    const std::uint32_t top = std::uint32_t(g.win.y), rows = std::uint32_t(g.win.height);
    // The window's lines in this chunk: from `skip` on, `n` of them.
    const std::uint32_t skip = g.in_line >= top ? 0 : std::min(lines, top - g.in_line);
    const std::uint32_t n = std::min(lines - skip, rows - g.out_line);
    if (n > 0) {
        const unsigned char* first = in.data + std::size_t(skip) * in_total;
        if (op.lend) {
            out.data = const_cast<unsigned char*>(first);
        } else {
            if (!opkit::reserve(op.c, std::size_t(n) * out_total))
                return fail(st, msg::allocation, 0, "Error allocating output buffer.");
            for (std::uint32_t k = 0; k < n; ++k)
                crop_line(g, first + std::size_t(k) * in_total, op.c.buffer + std::size_t(k) * out_total);
            out.data = op.c.buffer;
        }
        out.lines = int(n);
        out.bytes = int(std::size_t(n) * out_total);
    }
    g.in_line += lines;
    g.out_line += n;
    if (g.out_line >= rows || (in.flags & QENG_CHUNK_LAST) != 0) {
        out.flags = QENG_CHUNK_LAST;
        op.ended = true;
    }
    return 1;
}

// The whole image: every chunk goes out as it came.
int pass_process(QEngState* st) {
    CropChunkOp& op = chunk_op_of(st);
    QEngChunk& out = op.c.out_chunk;
    out = op.c.in_chunk;
    out.bufferRef = 0;
    out.capacity = 0;
    return 1;
}

int chunk_init(CropChunkOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "crop";
    WindowArgs a;
    int has_field = 0, has_input = 0;
    opkit::Text field;
    void* input = nullptr;
    if (opkit::parse_args(argv, crop_args,
                          {{&a.has_window, &a.window}, {&a.has_fwindow, &a.fwindow}, {&has_field, &field},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires one input header, or two with info object.");
    Geometry& g = op.g;
    if (const int r = check_image(st, g, in); r != 1) return r;
    if (const int r = resolve_window(st, g, a); r != 1) return r;
    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    op.c.headers[0] = out;  // the kit's end callback frees it
    if (whole_image(g)) {
        st->flags |= QENG_STATE_SHARES_INPUT;
        st->processPoint = pass_process;
        return 1;
    }
    if (const int r = lay_out_window(st, g, *in, *out); r != 1) return r;
    // Whole input lines in the same layout: the output shows the input's memory.
    op.lend = g.win.x == 0 && std::uint32_t(g.win.width) == g.width && g.out.total_bytes == g.in.total_bytes &&
              std::equal(g.in.offsets, g.in.offsets + g.in.separations, g.out.offsets);
    if (op.lend) st->flags |= QENG_STATE_SHARES_INPUT;
    st->processPoint = chunk_process;
    return 1;
}

// ---- Info mode

// Finds the window field of the Info header and its kind; 1 or -1 with the refusal recorded.
int find_field(CropOp& op, QEngHeaderStruct* info) {
    QEngState* st = &op.head.base.state;
    const char* name = op.field ? op.field.get() : "window";
    opkit::InfoBinding f;
    // The record is read at the field's offset: one too short to hold the field is refused
    // by the binder rather than read past.
    if (const int r = opkit::bind_info_fields(st, "", *info, &name, 1, &f,
                                              "The Info record is shorter than its crop window field.");
        r != 1)
        return r;
    if (!f.found) return opkit::refuse(st, msg::input_format, "No crop window field found in Info object.");
    if (f.count != 4) return opkit::refuse(st, msg::input_format, "The crop window field should have four values.");
    if (f.type == 'i')
        op.has_window = 1;
    else if (f.type == 'f')
        op.has_fwindow = 1;
    else
        return opkit::refuse(st, msg::input_format, "The crop window field should be integers or doubles.");
    op.field_offset = f.offset;
    return 1;
}

int info_work(QEBase* base, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held,
              unsigned* in_consumed, unsigned char*** out_lines, unsigned* out_counts, unsigned*,
              unsigned* out_produced) {
    CropOp& op = opkit::op_of<CropOp>(base);
    const unsigned info = op.info_index, image = 1 - info;
    if (op.waiting && in_counts[info] > 0) {
        const unsigned char* record = in_lines[info][0] + op.field_offset;
        bool both = op.has_window && op.has_fwindow;
        if (op.has_window && !both) {
            std::int32_t v[4];
            std::memcpy(v, record, sizeof v);
            op.window = QEngWin{v[0], v[1], v[2], v[3]};
        } else if (!both) {
            double v[4];
            std::memcpy(v, record, sizeof v);
            op.fwindow = QEngFWin{v[0], v[1], v[2], v[3]};
        }
        if (resolve(op) != 1) return 0;
        if (base->setOutputHeader(base, 0, op.head.out_header) != 1) return 0;
        op.waiting = false;
    }
    in_consumed[info] = in_counts[info];
    in_held[info] = 0;
    if (op.waiting || out_counts[0] == 0) {
        in_consumed[image] = 0;
        in_held[image] = in_counts[image];
        out_produced[0] = 0;
        return 1;
    }
    step(op.g, in_lines[image], in_counts[image], &in_held[image], &in_consumed[image], out_lines[0], out_counts[0],
         &out_produced[0]);
    return 1;
}

int init(CropOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, crop_args,
                          {{&op.has_window, &op.window}, {&op.has_fwindow, &op.fwindow}, {&op.has_field, &op.field},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    unsigned count = 0;
    while (op.has_input && headers != nullptr && count < 3 && headers[count] != nullptr) ++count;
    if (count != 2) return opkit::refuse(st, msg::headers, "Requires one input header, or two with info object.");
    if (headers[0]->type == QENG_HDR_TYPE_INFO)
        op.info_index = 0;
    else if (headers[1]->type == QENG_HDR_TYPE_INFO)
        op.info_index = 1;
    else
        return opkit::refuse(st, msg::input_format, "One of the inputs must be an INFO type");
    QEngHeaderStruct* image = headers[1 - op.info_index];
    if (const int r = check_image(st, op.g, image); r != 1) return r;
    op.image_header = image;
    const bool had_window = op.has_window, had_fwindow = op.has_fwindow;
    if (const int r = find_field(op, headers[op.info_index]); r != 1) return r;
    // A window given beside the Info field of the other kind is refused now, not per record.
    if ((had_window && op.has_fwindow) || (had_fwindow && op.has_window))
        return opkit::refuse(st, msg::arguments, "Can't specify both window and fwindow");
    if (opkit::copy_out_header(op.head, image) == nullptr)
        return opkit::refuse(st, msg::allocation, "Error copying input header.");
    op.waiting = true;
    op.ins[0] = headers[0];
    op.ins[1] = headers[1];
    op.outs[0] = nullptr;
    b->workCallback.mvimvo = info_work;
    return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
}

// The number of input headers the argument vector names (0 when it names none or is
// malformed: the shape's init then refuses it).
unsigned input_count(QEngArgv argv) {
    int has_input = 0;
    void* input = nullptr;
    if (QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END) != 1 || !has_input || input == nullptr)
        return 0;
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    unsigned count = 0;
    while (count < 3 && headers[count] != nullptr) ++count;
    return count;
}

}  // namespace
}  // namespace crop

extern "C" IMGFORGE_API int QEngCrop(QEngArgv argv, QEngState** state) {
    if (crop::input_count(argv) == 1)
        return opkit::run_chunk_op<crop::CropChunkOp>(state, nullptr,
                                                      [&](crop::CropChunkOp& op) { return crop::chunk_init(op, argv); });
    return opkit::run_op<crop::CropOp>(state, "crop", {crop::begin_image},
                                        [&](crop::CropOp& op) { return crop::init(op, argv); });
}

namespace crop {
extern const QEngFuncDesc descriptor = opkit::Describe("crop", "QEngCrop", QEngCrop)
                                           .args(crop_args)
                                           .bit_depths(crop_depths)
                                           .inputs(-1)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .tests(crop_tests)
                                           .formats(crop_formats)
                                           .about("gives you a rectangular portion of the image", "")
                                           .categories(crop_categories);
}  // namespace crop
}  // namespace imgforge
