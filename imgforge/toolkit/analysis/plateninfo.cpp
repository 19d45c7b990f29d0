// The platen analysis operation: finds the photographs, cards and receipts lying side by
// side in one platen scan and reports each as a window (four fractions of the image) and
// a skew angle in degrees, one 40-byte entry ("window:ffff", "angle:f") an item, all in
// one last chunk. Exports the init point QEngPlatenInfo.
//
// The 8-bit input is brought to a scanline-interleaved RGB image of at most 512 x 512 by
// "scale", "changespace" and "interleave", started by name and fed chunk by chunk inside
// this operation's process call; the converted image is held whole and analysed once its
// last line has come out of the converters (platen.h). A plain grey image skips
// "changespace", whose RGB would hold the grey in each plane: its one plane stands for the
// three, and "scale" writes its rows straight into it. Only the first image of a stream is
// analysed.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/colour/photometry.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/inner_chain.h"
#include "ops/geometry/scaling.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "toolkit/analysis/field_texts.h"
#include "toolkit/analysis/info_output.h"
#include "toolkit/analysis/platen.h"
#include "toolkit/analysis/sink_inputs.h"

namespace imgforge::toolkit::analysis {
namespace plateninfo {
namespace {

constexpr const char* op_name = "QEngPlatenInfo";
constexpr int target_size = 512;
constexpr std::size_t entry_bytes = 40;
// Empty calls a chain gets after its input to give up the lines it still holds; a chain
// gives at least one line a call while it has any, so this only bounds a stuck one.
constexpr int idle_calls = 2;
// Converted lines a slice of the input makes: enough that a call's overhead is small, few
// enough that each converter's output stays in the cache until it is appended.
constexpr std::uint64_t slice_out_lines = 32;

// The input's shape; wanting an image part is refused in the same words.
constexpr const char* platen_planar_only = "QEngPlatenInfo:  Expected a two-dimensional image.";
const opkit::InputRules platen_shape =
    opkit::InputRules()
        .dimensions_text(platen_planar_only)
        .own_text(platen_planar_only, [](const QEngHeaderStruct& h) { return h.imageParts != 0; });

// The converted image: at most 65536 pixels a side, an image part among 1 to 36, one line a part.
constexpr const char* converted_scanline_only = "QEngPlatenInfo:  The converted image is not a scanline image.";
const opkit::InputRules converted_shape =
    opkit::InputRules()
        .dimensions_text(converted_scanline_only, {false, false, 0x10000u})
        .own_text(converted_scanline_only, [](const QEngHeaderStruct& h) {
            const unsigned all_parts = h.imageParts + h.maskParts + h.extraParts;
            return h.imageParts != 0 && all_parts <= QENG_HDR_MAX_PARTS &&
                   (h.interleave == QENG_INTERLEAVE_SCANLINE || all_parts <= 1);
        });

const char* const platen_args[] = {"debug:", "input:h", nullptr};
const char* const platen_spaces[] = {"rgblinear", "graylinear", nullptr};
const int platen_depths[] = {8, -1};
const char* const platen_categories[] = {"analyzers", "segmentor", nullptr};
const char* const entry_fields[] = {"window:4f", "angle:1f", nullptr};
const char* const entry_texts[] = {"window:ffff", "angle:f", nullptr};

struct PlatenOp {
    opkit::ChunkOp c;
    inner::Chain chain;
    bool debug;
    std::uint32_t in_width, in_height;
    std::size_t in_line_bytes;  // 0: the input is passed on as it comes
    std::size_t slice_lines;
    // The converted image.
    int width, height, parts;
    std::size_t part_offset[QENG_HDR_MAX_PARTS];
    std::size_t line_bytes;
    bool grey_for_rgb;  // the grey plane stands for RGB's three (no "changespace")
    opkit::Owned<platen::Context> page;  // the converted image, plane by plane
    std::size_t rows_filled;
    std::size_t lines_in;
    bool done;
    std::string result;
    int items;
};

PlatenOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<PlatenOp*>(st)); }

// Appends whole converted lines to the page's planes (the analysis looks at three at
// most); bytes past its last row are dropped. Lines a converter wrote into the plane
// itself (see offer_rows) are counted only.
void append_lines(PlatenOp& op, const inner::Piece& piece) {
    if (piece.data == nullptr || piece.lines <= 0 || op.line_bytes == 0) return;
    const auto* src = static_cast<const std::uint8_t*>(piece.data);
    const std::size_t lines = std::min(std::size_t(piece.lines), std::size_t(piece.bytes) / op.line_bytes);
    const std::size_t W = std::size_t(op.width);
    if (src == op.page->plane(0) + op.rows_filled * W && op.page->stored_planes == 1 && op.line_bytes == W) {
        op.rows_filled = std::min(op.rows_filled + lines, std::size_t(op.height));
        return;
    }
    const int planes = op.page->stored_planes;
    for (std::size_t k = 0; k < lines && op.rows_filled < std::size_t(op.height); ++k, ++op.rows_filled) {
        const std::uint8_t* line = src + k * op.line_bytes;
        for (int p = 0; p < planes; ++p)
            std::memcpy(op.page->plane(p) + op.rows_filled * W, line + op.part_offset[p], W);
    }
}

// Where the one converter is a scaler that takes a consumer's buffer and its lines are
// rows of the single plane, offers it the plane's unfilled rows: it writes them there
// and nothing is copied.
void offer_rows(PlatenOp& op) {
    if (op.chain.size() != 1 || op.page->stored_planes != 1 || op.line_bytes != std::size_t(op.width)) return;
    QEngState* s = op.chain.step(0);
    const std::size_t rows = std::size_t(op.height) - op.rows_filled;
    if ((s->flags & scaling::state_takes_offers) == 0 || rows == 0) return;
    if (s->outChunks == nullptr || s->outChunks[0] == nullptr) return;
    QEngChunk& out = *s->outChunks[0];
    out.data = op.page->plane(0) + op.rows_filled * op.line_bytes;
    out.capacity = int(rows * op.line_bytes);
    out.flags = scaling::chunk_offered;
}

// Passes piece through the converters (or takes it as it is) into the image. 1, or the
// failing converter's message with -1.
int convert(PlatenOp& op, inner::Piece piece) {
    QEngState* st = &op.c.state;
    if (op.chain.empty()) {
        append_lines(op, piece);
        return 1;
    }
    offer_rows(op);
    std::size_t failed = 0;
    if (const int r = op.chain.push(piece, failed); r != 1) {
        // A converter that ran out of memory keeps its 0, so the caller sees what failed.
        const int code = r == 0 ? 0 : -1;
        const std::string m = inner::message_of(op.chain.step(failed));
        if (!m.empty()) {
            QEngSetError(st, code, "%s", m.c_str());
            return code;
        }
        return fail(st, msg::process_call, code, "QEngPlatenInfo:  Error calling QEngCallProcess().");
    }
    append_lines(op, piece);
    return 1;
}

// Passes a chunk on in slices of whole lines, the last mark with the last slice; a
// converter's output is then a few dozen lines, not a page of fresh memory each.
int convert_sliced(PlatenOp& op, const inner::Piece& piece) {
    const std::size_t line = op.in_line_bytes, step = op.slice_lines;
    if (line == 0 || op.chain.empty() || piece.data == nullptr || piece.lines <= 0 ||
        std::size_t(piece.lines) <= step || std::size_t(piece.bytes) / line < std::size_t(piece.lines))
        return convert(op, piece);
    auto* data = static_cast<std::uint8_t*>(piece.data);
    for (std::size_t at = 0, lines = std::size_t(piece.lines); at < lines; at += step) {
        const std::size_t n = std::min(step, lines - at);
        const bool last = at + n == lines;
        const inner::Piece slice{data + at * line, int(n * line), int(n), last ? piece.flags : 0};
        if (const int r = convert(op, slice); r != 1) return r;
    }
    return 1;
}

void write_debug(const PlatenOp& op) {
    std::fputs("/****************************************/\n", stderr);
    std::fputs("/* Platen Analysis                      */\n", stderr);
    std::fputs(op.items > 0 ? op.result.c_str() : "No Images Found!\n", stderr);
    std::fputs("/****************************************/\n", stderr);
}

bool read_double(const char*& p, const char* end, double& v) {
    while (p < end && *p == ' ') ++p;
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc{}) return false;
    p = r.ptr;
    return true;
}

bool read_literal(const char*& p, const char* end, const char* word) {
    while (p < end && *p == ' ') ++p;
    const std::size_t n = std::strlen(word);
    if (std::size_t(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
}

// The entries from the result text, one line an item, written field by field.
int emit(PlatenOp& op) {
    QEngState* st = &op.c.state;
    const std::size_t bytes = std::size_t(op.items) * entry_bytes;
    if (bytes > 0 && !opkit::reserve(op.c, bytes)) return fail(st, msg::allocation, 0, "Error creating output chunks.");
    const char* p = op.result.data();
    const char* end = p + op.result.size();
    for (int k = 0; k < op.items; ++k) {
        double v[5] = {};
        const char* line_end = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        if (line_end == nullptr) line_end = end;
        const char* q = p;
        if (read_literal(q, line_end, "window:"))
            for (int i = 0; i < 4 && read_double(q, line_end, v[i]); ++i)
                if (i == 3 && read_literal(q, line_end, "angle:")) read_double(q, line_end, v[4]);
        for (int i = 0; i < 5; ++i) std::memcpy(op.c.buffer + std::size_t(k) * entry_bytes + 8 * std::size_t(i), &v[i], 8);
        p = line_end < end ? line_end + 1 : end;
    }
    if (QEngSetChunk(st->outChunks, 0, bytes > 0 ? op.c.buffer : nullptr, int(bytes), op.items) != 1 ||
        QEngSetChunkFlags(st->outChunks, 0, QENG_CHUNK_LAST) != 1)
        return fail(st, msg::chunks, 0, "Error setting output chunk.");
    return 1;
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        PlatenOp& op = op_of(st);
        const QEngChunk in = op.c.in_chunk;
        if (!op.done) {
            if (const int r = convert_sliced(op, inner::piece_of(in)); r != 1) return r;
        }
        if (QEngSetChunk(st->outChunks, 0, nullptr, 0, 0) != 1 || QEngSetChunkFlags(st->outChunks, 0, 0) != 1)
            return fail(st, msg::chunks, 0, "Error setting output chunk.");
        if (op.done) return 1;
        op.lines_in += std::size_t(in.lines > 0 ? in.lines : 0);
        if (op.lines_in < op.in_height && (in.flags & QENG_CHUNK_LAST) == 0) return 1;
        // The converters may still hold the last lines ("scale" gives its last ones a call
        // late): empty chunks draw them out before the image is analysed.
        for (int idle = 0; !op.chain.empty() && op.rows_filled < std::size_t(op.height) && idle < idle_calls;) {
            const std::size_t before = op.rows_filled;
            if (const int r = convert(op, inner::Piece{nullptr, 0, 0, QENG_CHUNK_LAST}); r != 1) return r;
            idle = op.rows_filled == before ? idle + 1 : 0;
        }
        op.done = true;
        if (op.rows_filled < std::size_t(op.height) ||
            platen::analyse(*op.page, op.result, op.items) != 0)
            return fail(st, msg::allocation, -1, "QEngPlatenInfo:  Error processing data.");
        if (op.debug) write_debug(op);
        return emit(op);
    });
}

int end(QEngState* st) {
    PlatenOp& op = op_of(st);
    const bool clean = op.chain.end();
    opkit::end_chunk_op<PlatenOp>(st);
    return clean ? 1 : 0;
}

// Starts one converter on the image so far; 1, or -1 with its own message (or ours when
// it leaves none).
int start_converter(PlatenOp& op, const char* name, inner::ArgList& args) {
    std::string message;
    if (op.chain.start(name, args.argv(), message) == 1 && op.chain.last_header() != nullptr) return 1;
    if (!message.empty()) return opkit::refuse(&op.c.state, message.c_str());
    return fail(&op.c.state, msg::inner_operation, -1, "QEngPlatenInfo:  Error creating converter %s.", name);
}

// Whether "changespace" to RGB linear would copy this image's grey into each of the three
// planes: plain linear grey of 8 bits in a layout it takes as it is, without a white point
// of its own (which it checks, and may refuse). Such an image is analysed as its one
// plane, which serves as all three.
bool grey_is_copied(QEngHeaderStruct& h) {
    return h.type == QENG_HDR_TYPE_INTERNAL &&
           h.photometry == QENG_COLOR_GRAY_LINEAR && h.imageParts == 1 && h.maskParts == 0 && h.extraParts == 0 &&
           h.bitsPerSample[0] == 8 && h.compression == QENG_COMP_UNCOMPRESSED &&
           (h.interleave == QENG_INTERLEAVE_SCANLINE || h.interleave == QENG_INTERLEAVE_PIXEL) && opkit::takes_dimensions({false, true}, h) &&
           h.bytesPerLine[0] >= h.dims[0] && colour::photo_get(&h, "whitePoint") == nullptr;
}

int init(PlatenOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int debug = 0, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, platen_args, {{&debug}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngPlatenInfo:  Error parsing arguments.");
    op.debug = debug != 0;
    const int count = has_input ? count_headers(input) : 0;
    if (count == 0) return opkit::refuse(st, msg::headers, "QEngPlatenInfo:  Requires input headers.");
    if (count != 1) return fail(st, msg::headers, -1, "QEngPlatenInfo:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    if (in->bitsPerSample[0] != 8) return opkit::refuse(st, msg::input_format, "QEngPlatenInfo:  Only 8 bit images are supported.");
    if (in->compression != QENG_COMP_UNCOMPRESSED)
        return opkit::refuse(st, msg::input_format, "QEngPlatenInfo:  Cannot take compressed data.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, platen_shape, seen); r != 1) return r;
    op.in_width = in->dims[0];
    op.in_height = in->dims[1];
    // 0 for an interleave without whole lines: such input is passed on as it comes.
    op.in_line_bytes = std::size_t(std::max(0, QEngHeaderGetTotalBytes(in)));

    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(entry_fields, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
    InfoFields fields;
    fields.reset(raw);
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", raw, 0, &out, msg::processing); r != 1) return r;
    op.c.headers[0] = out;
    if (const int r = set_field_texts(st, out, entry_texts); r != 1) return r;

    // The converter chain: each one's output header is the next one's input.
    QEngHeaderStruct* list[2] = {in, nullptr};
    if (in->dims[0] > std::uint32_t(target_size) || in->dims[1] > std::uint32_t(target_size)) {
        static const int size[2] = {target_size, target_size};
        inner::ArgList a;
        a.add("input:h", {list}).add("window:ii", {&size[0], &size[1]}).add("lessthan:");
        if (const int r = start_converter(op, "scale", a); r != 1) return r;
        list[0] = op.chain.last_header();
    }
    op.grey_for_rgb = grey_is_copied(*list[0]);
    if (list[0]->photometry != QENG_COLOR_RGB_LINEAR && !op.grey_for_rgb) {
        static const char rgb[] = "rgbLinear";
        inner::ArgList a;
        a.add("input:h", {list}).add("outspace:s", {rgb});
        if (const int r = start_converter(op, "changespace", a); r != 1) return r;
        list[0] = op.chain.last_header();
    }
    if (list[0]->interleave != QENG_INTERLEAVE_SCANLINE && list[0]->imageParts + list[0]->maskParts + list[0]->extraParts > 1) {
        inner::ArgList a;
        a.add("input:h", {list}).add("scanline:");
        if (const int r = start_converter(op, "interleave", a); r != 1) return r;
        list[0] = op.chain.last_header();
    }

    const QEngHeaderStruct& conv = *list[0];
    const unsigned all_parts = conv.imageParts + conv.maskParts + conv.extraParts;
    opkit::Layout conv_seen;
    if (const int r = opkit::accept(st, nullptr, conv, converted_shape, conv_seen); r != 1) return r;
    op.width = int(conv.dims[0]);
    op.height = int(conv.dims[1]);
    op.parts = int(conv.imageParts);
    for (unsigned k = 0; k < all_parts; ++k) {
        if (conv.bitsPerSample[k] != 8 || conv.bytesPerLine[k] < conv.dims[0])
            return opkit::refuse(st, msg::input_format, "QEngPlatenInfo:  Only 8 bit images are supported.");
        if (k < QENG_HDR_MAX_PARTS) op.part_offset[k] = static_cast<std::size_t>(opkit::bytes_before(conv, k));
    }
    op.line_bytes = static_cast<std::size_t>(opkit::bytes_before(conv, all_parts));
    op.slice_lines = std::size_t(std::max<std::uint64_t>(1, slice_out_lines * op.in_height / conv.dims[1]));
    if (op.grey_for_rgb)
        op.page = std::make_unique<platen::Context>(op.width, op.height, platen::Context::OneForThree{});
    else
        op.page = std::make_unique<platen::Context>(op.width, op.height, op.parts, platen::Context::Unfilled{});
    st->processPoint = process;
    return 1;
}

}  // namespace
}  // namespace plateninfo

extern "C" IMGFORGE_API int QEngPlatenInfo(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<plateninfo::PlatenOp>(state, nullptr, [&](plateninfo::PlatenOp& op) {
        op.c.state.endPoint = plateninfo::end;
        return plateninfo::init(op, argv);
    });
}

namespace plateninfo {
extern const QEngFuncDesc descriptor =
    opkit::Describe("plateninfo", "QEngPlatenInfo", QEngPlatenInfo)
        .args(platen_args)
        .color_spaces(platen_spaces)
        .bit_depths(platen_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("automatic image segmentation analyisis information (smart platen)",
               "file://${QE_RELEASE}/doc/xml/qeng/plateninfo.xml")
        .categories(platen_categories);
}  // namespace plateninfo

}  // namespace imgforge::toolkit::analysis
