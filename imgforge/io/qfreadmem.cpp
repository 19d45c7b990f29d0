// The qfreadmem operation: readmem for data-flow graphs. Exports the init point
// QEngQFReadMem.
//
// It sets the shaped state flag, so a graph puts one of its buffers into output chunk 0
// before each call. When rows are not cut, the chunk handed on is a graph buffer wrapped
// around the caller's memory (nothing is copied; the graph takes back the buffer it put
// there, which is unused). When rows are cut, they are written into the graph's buffer.
// Outside a graph no buffer arrives: the chunks then point into the caller's memory, or
// into the operation's own buffer when rows are cut.
#include <algorithm>
#include <cstring>

#include "core/opkit.h"
#include "qeng_imageio.h"
#include "io/memimage.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qflow.h"

namespace imgforge::io {
namespace {

struct BufMgrDelete {
    void operator()(QFBufMgr* m) const noexcept { QFBufMgr_Delete(m); }
};

struct QFReadMem : OpRecord {
    MemoryImage image;
    HeaderPtr header;
    const unsigned char* read_at = nullptr;
    std::uint64_t lines_per_chunk = 32;
    std::uint64_t lines_delivered = 0;
    QFBufMgr* buffers = nullptr;  // the graph's, or own_buffers
    std::unique_ptr<QFBufMgr, BufMgrDelete> own_buffers;
    engine_ptr<unsigned char> buffer;
    std::size_t buffer_size = 0;
};

bool graph_buffer(const QEngChunk& c) { return (c.flags & QENG_CHUNK_MANAGED) != 0; }

int process_handing(QEngState* st) {
    auto& op = record_of<QFReadMem>(st);
    QEngChunk& c = op.out_chunk;
    const bool in_graph = graph_buffer(c);
    // A graph that has no room for output now gives a record without a buffer.
    if (in_graph && c.data == nullptr) return 1;
    c = QEngChunk{};
    const RowLayout& r = op.image.rows;
    const std::uint64_t total = std::uint64_t(r.win.height);
    const std::uint64_t lines = chunk_lines(op.lines_per_chunk, op.lines_delivered, total);
    QEngChunk made{};
    made.data = const_cast<unsigned char*>(op.read_at);
    made.bytes = static_cast<int>(lines * r.out_total);
    made.lines = static_cast<int>(lines);
    if (op.lines_delivered + lines >= total) made.flags = QENG_CHUNK_LAST;
    if (in_graph) {
        made.flags |= QENG_CHUNK_MANAGED;
        QFBuf* b = nullptr;
        if (QFBufMgr_Wrap(op.buffers, &made, 0, &b) != 0 || b == nullptr)
            return fail(st, msg::chunks, 0, "Error allocating QFBuf.");
        c = b->chunk;
    } else {
        c = made;
    }
    op.read_at += lines * r.out_total;
    op.lines_delivered += lines;
    return 1;
}

int process_copying(QEngState* st) {
    auto& op = record_of<QFReadMem>(st);
    QEngChunk& c = op.out_chunk;
    const RowLayout& r = op.image.rows;
    const std::uint64_t total = std::uint64_t(r.win.height);
    std::uint64_t lines = chunk_lines(op.lines_per_chunk, op.lines_delivered, total);
    unsigned char* dst = nullptr;
    if (graph_buffer(c)) {
        if (c.data == nullptr) return 1;
        const std::uint64_t fit = std::uint64_t(std::max(c.capacity, 0)) / std::max<std::uint64_t>(r.out_total, 1);
        if (fit == 0 && lines > 0)
            return fail(st, msg::chunks, 0, "%s: A graph buffer of %d bytes holds no scanline of %llu bytes",
                        st->name, c.capacity, static_cast<unsigned long long>(r.out_total));
        lines = std::min(fit, chunk_lines(UINT64_MAX, op.lines_delivered, total));
        dst = c.data;
        c.flags |= QENG_CHUNK_GRAPH_REF;
    } else {
        const std::size_t bytes = static_cast<std::size_t>(lines * r.out_total);
        if (bytes > op.buffer_size) {
            op.buffer.reset(static_cast<unsigned char*>(qeng_internal_malloc(bytes)));
            op.buffer_size = op.buffer ? bytes : 0;
            if (!op.buffer)
                return fail(st, msg::allocation, 0,
                            "%s: Error allocating output buffer(%zu)", st->name, bytes);
        }
        c = QEngChunk{};
        c.data = dst = op.buffer.get();
        c.capacity = static_cast<int>(op.buffer_size);
    }
    for (std::uint64_t l = 0; l < lines; ++l) {
        crop_row(r, op.read_at, dst + l * r.out_total);
        op.read_at += r.in_total;
    }
    c.bytes = static_cast<int>(lines * r.out_total);
    c.lines = static_cast<int>(lines);
    op.lines_delivered += lines;
    if (op.lines_delivered >= total) c.flags |= QENG_CHUNK_LAST;
    return 1;
}

// "parts:iii" is what the operation binds, so a graph parameter "parts" reaches it; the
// list forms come before the pointer forms, whose values a parameter text never gives.
const char* const qfreadmem_args[] = {
    "input:h",      "memhandle:v",  "pixels:i",  "scanlines:i", "interleave:i", "interleave:s",
    "photometry:i", "photometry:s", "bits:#i",   "bits:v",      "bytes:#i",     "bytes:v",
    "parts:iii",    "parts:v",      "window:wi", "fwindow:wf",  "chunksize:i",  nullptr};

int qf_read_mem_init(QEngArgv argv, QEngState** state) {
    QFReadMem* op = start_op<QFReadMem>(state, "qfreadmem");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    MemoryArgs a;
    int has_input = 0, has_handle = 0, has_win = 0, has_fwin = 0, has_chunk = 0, has_mgr = 0;
    int has_bits_v = 0, has_bytes_v = 0, has_parts_v = 0;
    void* input = nullptr;
    void* handle = nullptr;
    void* bits_v = nullptr;
    void* bytes_v = nullptr;
    void* parts_v = nullptr;
    void* mgr = nullptr;
    int chunk = 32;
    QEngWin win{};
    QEngFWin fwin{};
    const int parsed = opkit::parse_args(
        argv, qfreadmem_args,
        {{&has_input, &input}, {&has_handle, &handle}, {&a.has_pixels, &a.pixels},
         {&a.has_scanlines, &a.scanlines}, {&a.has_interleave, &a.interleave},
         {&a.has_interleave_text, &a.interleave_text}, {&a.has_photometry, &a.photometry},
         {&a.has_photometry_text, &a.photometry_text}, {&a.has_bits, &a.bits_count, &a.bits},
         {&has_bits_v, &bits_v}, {&a.has_bytes, &a.bytes_count, &a.bytes}, {&has_bytes_v, &bytes_v},
         {&a.has_parts, &a.parts[0], &a.parts[1], &a.parts[2]}, {&has_parts_v, &parts_v},
         {&has_win, &win}, {&has_fwin, &fwin}, {&has_chunk, &chunk}});
    // The graph appends its buffer manager to every node's arguments; no descriptor lists it.
    const int graph = QEngParseArgs(argv, "qflow_bufmgr:v", &has_mgr, &mgr, QENG_ARGV_END);
    if (parsed != 1 || graph != 1)
        return fail(st, msg::arguments, -1, "%s: Error parsing the argument vector", st->name);
    if (handle == nullptr) return fail(st, msg::arguments, -1, "%s: Memory handle is NULL", st->name);
    if (has_bits_v) a.bits_list = static_cast<const int*>(bits_v);
    if (has_bytes_v) a.bytes_list = static_cast<const int*>(bytes_v);
    if (has_parts_v) a.part_list = static_cast<const int*>(parts_v);
    const QEngHeaderStruct* in = nullptr;
    if (has_input) {
        in = first_header(input);
        if (in == nullptr) return fail(st, msg::headers, -1, "%s: No input header present", st->name);
        if (in->compression != 0)
            return fail(st, msg::arguments, -1, "%s: Compressed data cannot be read", st->name);
    }
    if (describe_memory(st, in, a, op->image, false) != 1) return -1;
    op->lines_per_chunk = static_cast<std::uint64_t>(has_chunk && chunk >= 1 ? chunk : 32);
    if (window_memory(st, st->name, op->image, has_win, win, has_fwin, fwin, false) != 1) return -1;
    const RowLayout& r = op->image.rows;
    if (op->lines_per_chunk * r.out_total > max_chunk_bytes)
        return fail(st, msg::input_format, -1,
                    "%s: A chunk of %llu lines of %llu bytes is larger than a chunk can be",
                    st->name, static_cast<unsigned long long>(op->lines_per_chunk),
                    static_cast<unsigned long long>(r.out_total));
    op->read_at = static_cast<const unsigned char*>(handle) + std::uint64_t(r.win.y) * r.in_total;
    if (has_mgr && mgr != nullptr) {
        op->buffers = static_cast<QFBufMgr*>(mgr);
    } else {
        QFBufMgr* own = nullptr;
        if (QFBufMgr_New(&own) != 0 || own == nullptr)
            return fail(st, msg::arguments, -1, "%s: Error allocating buffer manager", st->name);
        op->own_buffers.reset(own);
        op->buffers = own;
    }
    // The graph form describes the rows only; the input header's other sections stay behind.
    op->header = memory_output_header(nullptr, op->image);
    if (!op->header) return fail(st, msg::allocation, -1, "%s: Error allocating headers", st->name);
    op->header->minimumChunk = static_cast<std::uint32_t>(r.out_total);
    op->header->preferredChunk = static_cast<std::uint32_t>(r.out_total * op->lines_per_chunk);
    const bool whole_rows = r.win.x == 0 && r.win.width == op->image.pixels;
    op->state.processPoint = whole_rows ? process_handing : process_copying;
    op->state.flags |= QENG_STATE_SHAPED;
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngQFReadMem(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return qf_read_mem_init(argv, made); });
}

namespace {
const char* const qfreadmem_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc qfreadmem_descriptor = opkit::Describe("qfreadmem", "QEngQFReadMem", QEngQFReadMem)
                                              .args(qfreadmem_args)
                                              .inputs(-1)
                                              .synchronous(false)
                                              .about("reads internal file format from memory", nullptr)
                                              .categories(qfreadmem_categories);

}  // namespace imgforge::io
