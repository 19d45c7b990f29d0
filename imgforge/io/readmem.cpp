// The readmem operation: turns scanlines (or compressed data) in the caller's memory into
// an image stream, optionally cropped to a window. Exports the init point QEngReadMem.
//
// Without cropping the chunks point straight into the caller's memory, which must stay
// valid and unchanged until the stream is consumed; with a window each row is cut into
// the operation's own buffer.
#include <algorithm>
#include <cstring>

#include "core/headers/compression_data.h"
#include "core/opkit.h"
#include "qeng_imageio.h"
#include "io/memimage.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_hdr.h"

namespace imgforge::io {
namespace {

// Deleter for the compression record, which carries its own release function; the null checks let
// an empty record, or one without that function, pass through untouched.
struct CompressionFree {
    void operator()(QEngCompressionData* d) const noexcept {
        if (d != nullptr && d->free != nullptr) d->free(d);
    }
};

// State of one running operation, filled by read_mem_init and advanced by whichever process
// function it installs. Uncompressed data is counted in lines_delivered and compressed data in
// bytes_delivered; read_at moves in both cases.
struct ReadMem : OpRecord {
    MemoryImage image;
    // Owned here because the state is only handed a raw pointer to it, so it has to live as long
    // as the record.
    HeaderPtr header;
    // Next unread byte in the caller's memory. It is never freed here, since this operation only
    // borrows that memory.
    const unsigned char* read_at = nullptr;
    std::uint64_t length = 0;       // bytes of compressed data
    bool compressed = false;
    std::uint64_t lines_per_chunk = 32;
    std::uint64_t lines_delivered = 0;
    std::uint64_t bytes_delivered = 0;
    std::uint64_t preferred = 0;
    engine_ptr<unsigned char> buffer;
    // Bytes allocated in buffer; it only changes when a chunk needs more, so a shorter last chunk
    // reuses the larger allocation.
    std::size_t buffer_size = 0;
};

// Hands out chunks that alias the caller's memory, without copying. Resetting the chunk first
// clears the flags and leaves capacity at zero, as the operation has no buffer of its own behind
// the data.
int process_plain(QEngState* st) {
    auto& op = record_of<ReadMem>(st);
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    // Compressed data has no row boundaries to cut at, so it is counted in bytes and the chunk's
    // line count stays zero. As init sets preferred to the full length, the first call delivers
    // everything and marks it last.
    if (op.compressed) {
        const std::uint64_t n = std::min(op.preferred, op.length - op.bytes_delivered);
        c.data = const_cast<unsigned char*>(op.read_at);
        c.bytes = static_cast<int>(n);
        op.read_at += n;
        op.bytes_delivered += n;
        if (op.bytes_delivered >= op.length) c.flags = QENG_CHUNK_LAST;
        return 1;
    }
    const RowLayout& r = op.image.rows;
    const std::uint64_t total = std::uint64_t(r.win.height);
    const std::uint64_t lines = chunk_lines(op.lines_per_chunk, op.lines_delivered, total);
    c.data = const_cast<unsigned char*>(op.read_at);
    // The narrowing is sound because init has already refused a lines_per_chunk whose rows exceed
    // max_chunk_bytes.
    c.bytes = static_cast<int>(lines * r.out_total);
    c.lines = static_cast<int>(lines);
    op.read_at += lines * r.out_total;
    op.lines_delivered += lines;
    if (op.lines_delivered >= total) c.flags = QENG_CHUNK_LAST;
    return 1;
}

// Copies the windowed part of each row into the operation's buffer and emits that. The buffer is
// reused from call to call, so a chunk's bytes are overwritten by the next one.
int process_crop(QEngState* st) {
    auto& op = record_of<ReadMem>(st);
    const RowLayout& r = op.image.rows;
    const std::uint64_t total = std::uint64_t(r.win.height);
    const std::uint64_t lines = chunk_lines(op.lines_per_chunk, op.lines_delivered, total);
    const std::size_t bytes = static_cast<std::size_t>(lines * r.out_total);
    if (bytes > op.buffer_size) {
        op.buffer.reset(static_cast<unsigned char*>(qeng_internal_malloc(bytes)));
        // The size follows the allocation result, so after a failure it is zero and does not claim
        // space that is missing.
        op.buffer_size = op.buffer ? bytes : 0;
        if (!op.buffer)
            return fail(st, msg::allocation, 0, "%s: Error allocating output buffer(%zu)", st->name, bytes);
    }
    for (std::uint64_t l = 0; l < lines; ++l) {
        crop_row(r, op.read_at, op.buffer.get() + l * r.out_total);
        // The source advances by a full input row while the output advances by a cropped one. With
        // 3000-byte rows cut to 1200, each step reads 3000 bytes further on and writes 1200
        // further on.
        op.read_at += r.in_total;
    }
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    c.data = op.buffer.get();
    c.bytes = static_cast<int>(bytes);
    c.lines = static_cast<int>(lines);
    c.capacity = static_cast<int>(op.buffer_size);
    op.lines_delivered += lines;
    if (op.lines_delivered >= total) c.flags = QENG_CHUNK_LAST;
    return 1;
}

// Names and types accepted by the parser. The target list in read_mem_init must keep the same
// order, one entry per string before the closing nullptr; interleave and photometry appear twice
// because each is accepted as a number or as text.
const char* const readmem_args[] = {
    "input:h",      "memhandle:v",  "memhandlelen:i", "memhandlestr:s", "pixels:i",
    "scanlines:i",  "interleave:i", "interleave:s",   "photometry:i",   "photometry:s",
    "bits:#i",      "bytes:#i",     "parts:iii",      "resolution:i",   "aresolution:ii",
    "window:wi",    "fwindow:wf",   "linesin:i",      "compression:i",  nullptr};

// Order matters here: the layout is described first, then windowed, and only then are the crop,
// size and start address checks meaningful, since they read the resulting row layout.
int read_mem_init(QEngArgv argv, QEngState** state) {
    ReadMem* op = start_op<ReadMem>(state, "QEngReadMem");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    MemoryArgs a;
    int has_input = 0, has_handle = 0, has_len = 0, has_text = 0, has_res = 0, has_ares = 0;
    int has_lines = 0, has_win = 0, has_fwin = 0, has_comp = 0;
    void* input = nullptr;
    void* handle = nullptr;
    char* text = nullptr;
    int len = 0, res = 0, ares[2] = {0, 0}, lines_in = 32, comp = 0;
    QEngWin win{};
    QEngFWin fwin{};
    const int parsed = opkit::parse_args(
        argv, readmem_args,
        {{&has_input, &input}, {&has_handle, &handle}, {&has_len, &len}, {&has_text, &text},
         {&a.has_pixels, &a.pixels}, {&a.has_scanlines, &a.scanlines},
         {&a.has_interleave, &a.interleave}, {&a.has_interleave_text, &a.interleave_text},
         {&a.has_photometry, &a.photometry}, {&a.has_photometry_text, &a.photometry_text},
         {&a.has_bits, &a.bits_count, &a.bits}, {&a.has_bytes, &a.bytes_count, &a.bytes},
         {&a.has_parts, &a.parts[0], &a.parts[1], &a.parts[2]}, {&has_res, &res},
         {&has_ares, &ares[0], &ares[1]}, {&has_win, &win}, {&has_fwin, &fwin},
         {&has_lines, &lines_in}, {&has_comp, &comp}});
    // Takes ownership before the parse result is checked, so the text is released on every return
    // path, a failed parse included.
    engine_ptr<char> text_owner{text};
    if (parsed != 1) return fail(st, msg::arguments, -1, "%s: Error parsing the argument vector", st->name);
    if (has_text) {
        // An address written as text is a host's way to pass a pointer; a graph's node
        // parameters never carry pointers, so that form is refused there.
        if (from_graph_node(argv))
            return fail(st, msg::arguments, -1,
                        "%s: A memory handle text is not taken from graph parameters", st->name);
        // The text form replaces any memhandle given alongside it, and text that does not parse
        // becomes null and is caught by the check below.
        handle = parse_address(text).value_or(nullptr);
    }
    if (handle == nullptr) return fail(st, msg::arguments, -1, "%s: Memory handle is NULL", st->name);

    const QEngHeaderStruct* in = nullptr;
    std::unique_ptr<QEngCompressionData, CompressionFree> cd;
    int xres = 0, yres = 0;
    if (has_ares) {
        xres = ares[0];
        yres = ares[1];
    }
    // A single resolution overrides the pair, and a usable value in the input header overrides
    // both further down.
    if (has_res) xres = yres = res;
    if (has_input) {
        in = first_header(input);
        if (in == nullptr) return fail(st, msg::headers, -1, "%s: No input header present", st->name);
        QEngCompressionData* loaded = nullptr;
        if (QEngLoadCompressionData(const_cast<QEngHeaderStruct*>(in), &loaded) != 1)
            return fail(st, msg::input_format, -1, "Error loading compression information from header.");
        // Owned from here on, so each later error return releases the record.
        cd.reset(loaded);
        // With an input header, its compression decides; the compression argument is only
        // consulted when there is no input.
        op->compressed = in->compression != 0;
        double v[1] = {0};
        int n = 1;
        // The limit is applied while the value is still a double, because converting an
        // out-of-range double to int is undefined.
        if (QEHdrGetHeaderDoubles(in->rest, "Origin", "resolution", v, &n) == 1 && n >= 1 && v[0] > 1)
            xres = yres = static_cast<int>(std::min(v[0], double(INT32_MAX)));
        // The count is both passed in and written back, so it is reset before the second lookup.
        n = 1;
        // Aspect is horizontal over vertical resolution: a header with resolution 600 and aspect 2
        // gives xres 600 and yres 300.
        if (QEHdrGetHeaderDoubles(in->rest, "Origin", "aspect", v, &n) == 1 && n >= 1 && v[0] > 0)
            yres = static_cast<int>(std::min(yres / v[0], double(INT32_MAX)));
    } else {
        QEngCompressionData* made = nullptr;
        if (QEngCreateCompressionData(&made) != 1)
            return fail(st, msg::input_format, -1, "Error create QEngCompressionData object.");
        cd.reset(made);
        if (QEngPushCompressionData(made, has_comp ? comp : 0, nullptr) != 1)
            return imgforge::compdata::push_failed(st);
        op->compressed = has_comp && comp != 0;
    }
    if (describe_memory(st, in, a, op->image, op->compressed) != 1) return -1;
    // Missing, zero or negative linesin falls back to 32, so a chunk is never asked to hold zero
    // lines.
    op->lines_per_chunk = static_cast<std::uint64_t>(has_lines && lines_in >= 1 ? lines_in : 32);
    if (window_memory(st, st->name, op->image, has_win, win, has_fwin, fwin, op->compressed) != 1) return -1;
    const RowLayout& r = op->image.rows;
    if (op->compressed && r.crop)
        return fail(st, msg::arguments, -1, "%s:Can not crop compressed data", st->name);
    // The length cannot be derived from the image dimensions once the data is compressed, so it
    // must be given and positive.
    if (op->compressed && (!has_len || len <= 0))
        return fail(st, msg::arguments, -1, "%s: Compressed data need their length (memhandlelen)", st->name);
    // Tested in 64 bits before any chunk is built; the process functions later store this product
    // in an int.
    if (!op->compressed && op->lines_per_chunk * r.out_total > max_chunk_bytes)
        return fail(st, msg::input_format, -1,
                    "%s: A chunk of %llu lines of %llu bytes is larger than a chunk can be",
                    st->name, static_cast<unsigned long long>(op->lines_per_chunk),
                    static_cast<unsigned long long>(r.out_total));
    // Skips the rows above the window only; the horizontal cut is left to crop_row. A window
    // starting at row 10 with 3000-byte rows begins 30000 bytes in.
    op->read_at = static_cast<const unsigned char*>(handle) + std::uint64_t(r.win.y) * r.in_total;
    op->length = has_len && len > 0 ? std::uint64_t(len) : 0;

    op->header = memory_output_header(in, op->image);
    if (!op->header) return fail(st, msg::allocation, -1, "%s: Error allocating headers", st->name);
    QEngHeaderStruct& h = *op->header;
    if (xres != 0 || yres != 0) {
        const double resolution = xres > 0 ? xres : 300;
        const double aspect = yres > 0 ? double(xres) / double(yres) : 1.0;
        // The property list returned by the call is stored back, since adding an entry may change
        // its head.
        h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "resolution", &resolution, 1, 1);
        h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "aspect", &aspect, 1, 1);
    }
    if (QEngSaveCompressionData(&h, cd.get()) != 1)
        return imgforge::compdata::save_failed(st);
    if (op->compressed) {
        h.minimumChunk = 1024;
        op->preferred = op->length;
        h.preferredChunk = static_cast<std::uint32_t>(op->length);
    } else {
        // One output row is the smallest useful chunk for uncompressed data. Rows of 3000 bytes
        // give a minimum of 3000 and a preferred size of 96000, both subject to max_chunk_bytes.
        h.minimumChunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.out_total, max_chunk_bytes));
        h.preferredChunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(32 * r.out_total, max_chunk_bytes));
    }
    // Chosen once for the whole stream. Compressed data always takes process_plain, because
    // cropping it was refused above.
    op->state.processPoint = r.crop ? process_crop : process_plain;
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadMem(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_mem_init(argv, made); });
}

namespace {
const char* const readmem_categories[] = {"readers", nullptr};
}  // namespace

// A namespace-scope const is private to its source file by default; extern gives the descriptor
// external linkage. It shares readmem_args with the parser, so the advertised arguments and the
// parsed ones cannot drift apart.
extern const QEngFuncDesc readmem_descriptor = opkit::Describe("readmem", "QEngReadMem", QEngReadMem)
                                            .args(readmem_args)
                                            .inputs(-1)
                                            .synchronous(false)
                                            .about("reads image from a memory buffer", nullptr)
                                            .categories(readmem_categories);

}  // namespace imgforge::io
