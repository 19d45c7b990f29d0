// The writemem operation: stores an image stream into memory (the caller's, a buffer it
// allocates, or one a caller's callback allocates), optionally bottom-up, cropped to a
// window, and between a prefix and a postfix. Exports the init point QEngWriteMem.
#include <algorithm>
#include <cstring>

#include "core/opkit.h"
#include "io/memimage.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_imageio.h"

namespace imgforge::io {
namespace {

// Init fills in the layout, the address and the prefix and postfix. The process calls then advance
// only write_at, received and stored, so an image may arrive in chunks of any number of rows.
struct WriteMem : OpRecord {
    RowLayout rows;
    // Starts at the first byte of the destination and moves past the prefix on the first chunk
    // that has rows; from then on it marks stored row 0.
    unsigned char* write_at = nullptr;
    const unsigned char* prefix = nullptr;
    std::uint64_t prefix_bytes = 0;
    const unsigned char* postfix = nullptr;
    std::uint64_t postfix_bytes = 0;
    bool flipped = false;
    std::uint64_t scanlines = 0;  // of the image
    // Counts every input row, including those the window drops, so it doubles as the image index
    // of the next row.
    std::uint64_t received = 0;
    // Counts only the rows copied, which is what places the postfix.
    std::uint64_t stored = 0;
};

// Where image row index goes, or nullptr when it lies outside the window.
unsigned char* row_place(WriteMem& op, std::uint64_t index) {
    const RowLayout& r = op.rows;
    std::uint64_t at = index;
    std::uint64_t height = op.scanlines;
    // The window's rows are renumbered from 0. With y = 10 and height = 5, image row 12 becomes
    // row 2, while rows 9 and 15 are dropped.
    if (r.crop) {
        const std::uint64_t y = std::uint64_t(r.win.y), h = std::uint64_t(r.win.height);
        if (index < y || index >= y + h) return nullptr;
        at = index - y;
        height = h;
    } else if (index >= height) {
        // Surplus rows past the image height are dropped here rather than written beyond the last
        // one.
        return nullptr;
    }
    // The flip is within the stored height, not the image's: in a window of 5 rows, row 0 lands at
    // 4.
    if (op.flipped) at = height - 1 - at;
    return op.write_at + at * r.out_total;
}

// Returns 1 for an empty chunk without touching any state, so the prefix still waits for the first
// real row.
int write_mem_process(QEngState* st) {
    auto& op = record_of<WriteMem>(st);
    const QEngChunk in = op.in_chunk;
    const RowLayout& r = op.rows;
    if (in.lines <= 0) return 1;
    // The sign of bytes is tested before the cast, since a negative count would turn into a huge
    // unsigned one. The product is taken in 64 bits.
    if (in.data == nullptr || in.bytes < 0 || std::uint64_t(in.lines) * r.in_total > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "%s: Error getting input chunk", st->name);
    // received is zero only until the first row is counted, so the prefix is copied and write_at
    // moved just once.
    if (op.received == 0 && op.prefix_bytes > 0) {
        std::memcpy(op.write_at, op.prefix, op.prefix_bytes);
        op.write_at += op.prefix_bytes;
    }
    const unsigned char* src = in.data;
    // src steps in the loop header so that it also moves past rows the window skips.
    for (int l = 0; l < in.lines; ++l, src += r.in_total) {
        unsigned char* dst = row_place(op, op.received++);
        if (dst == nullptr) continue;
        if (r.crop)
            crop_row(r, src, dst);
        else
            std::memcpy(dst, src, r.in_total);
        ++op.stored;
    }
    // True only in the call that takes received across the image height, so later chunks do not
    // write the postfix again. With 100 scanlines in chunks of 40, the third call sees 120 now and
    // 80 before, and writes it.
    if (op.received >= op.scanlines && op.received - in.lines < op.scanlines && op.postfix_bytes > 0)
        std::memcpy(op.write_at + op.stored * r.out_total, op.postfix, op.postfix_bytes);
    return 1;
}

// The order must match the destination list given to parse_args in write_mem_init.
const char* const writemem_args[] = {
    "memhandle:v", "memhandlestr:s", "header:v",     "buffer:v",       "callback:v",
    "userdata:v",  "prefixdata:v",   "prefixbytes:i", "postfixdata:v", "postfixbytes:i",
    "flipped:",    "window:wi",      "fwindow:wf",   "input:h",        nullptr};

int write_mem_init(QEngArgv argv, QEngState** state) {
    WriteMem* op = start_op<WriteMem>(state, "QEngWriteMem");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_handle = 0, has_text = 0, has_header = 0, has_buffer = 0, has_callback = 0;
    int has_user = 0, has_pre = 0, has_pre_n = 0, has_post = 0, has_post_n = 0, flipped = 0;
    int has_win = 0, has_fwin = 0, has_input = 0;
    void *handle = nullptr, *header_place = nullptr, *buffer_place = nullptr, *callback = nullptr;
    void *user = nullptr, *pre = nullptr, *post = nullptr, *input = nullptr;
    char* text = nullptr;
    int pre_n = 0, post_n = 0;
    QEngWin win{};
    QEngFWin fwin{};
    const int parsed = opkit::parse_args(
        argv, writemem_args,
        {{&has_handle, &handle}, {&has_text, &text}, {&has_header, &header_place},
         {&has_buffer, &buffer_place}, {&has_callback, &callback}, {&has_user, &user},
         {&has_pre, &pre}, {&has_pre_n, &pre_n}, {&has_post, &post}, {&has_post_n, &post_n},
         {&flipped}, {&has_win, &win}, {&has_fwin, &fwin}, {&has_input, &input}});
    // Takes ownership before the parse result is checked, so the early returns release the text
    // too.
    engine_ptr<char> text_owner{text};
    if (parsed != 1) return fail(st, msg::arguments, -1, "%s: Error parsing the argument vector", st->name);
    QEngHeaderStruct* in = has_input ? first_header(input) : nullptr;
    if (in == nullptr) return fail(st, msg::headers, -1, "%s: Requires input headers", st->name);
    if (has_pre && !has_pre_n)
        return fail(st, msg::arguments, -1,
                    "%s: Must specify how many bytes are in the prefix buffer", st->name);
    if (has_post && !has_post_n)
        return fail(st, msg::arguments, -1,
                    "%s: Must specify how many bytes are in the postfix buffer", st->name);
    // A count without its bytes, or a negative count, would copy from nowhere.
    if ((has_pre_n && (pre_n < 0 || (pre_n > 0 && pre == nullptr))) ||
        (has_post_n && (post_n < 0 || (post_n > 0 && post == nullptr))))
        return fail(st, msg::arguments, -1, "%s: Prefix or postfix bytes given without their data", st->name);
    if (!opkit::takes_dimensions({true, false, INT32_MAX}, *in))
        return fail(st, msg::input_format, -1, "%s: Expected two-dimensional image", st->name);
    // Rows are copied as single runs of in_total bytes, so all of a row's samples must lie
    // together and uncompressed.
    if (in->compression != 0 || (in->interleave != QENG_INTERLEAVE_SCANLINE && in->interleave != QENG_INTERLEAVE_PIXEL))
        return fail(st, msg::input_format, -1, "%s: Unsupported interleave %d", st->name, in->interleave);
    MemoryArgs none;
    MemoryImage image;
    if (describe_memory(st, in, none, image, false) != 1) return -1;
    if (window_memory(st, st->name, image, has_win, win, has_fwin, fwin, false) != 1) return -1;
    op->rows = image.rows;
    op->scanlines = in->dims[1];
    op->flipped = flipped != 0;
    // Only the pointers are kept: the caller's prefix and postfix bytes must stay valid until the
    // process calls have copied them.
    op->prefix = static_cast<const unsigned char*>(pre);
    op->prefix_bytes = has_pre_n ? std::uint64_t(pre_n) : 0;
    op->postfix = static_cast<const unsigned char*>(post);
    op->postfix_bytes = has_post_n ? std::uint64_t(post_n) : 0;
    // The caller gets a copy of the input header, or null if the header has no copy function. This
    // precedes the choice of address, so it stays set even if that fails.
    if (has_header && header_place != nullptr)
        *static_cast<QEngHeaderStruct**>(header_place) = in->copy != nullptr ? in->copy(in) : nullptr;

    // Rows are counted over the full image height, even with a window; the postfix still follows
    // the last row stored.
    const std::uint64_t size = op->prefix_bytes + op->rows.out_total * op->scanlines + op->postfix_bytes;
    void* address = nullptr;
    // The first source present wins: callback, then buffer, then handle text, then the plain
    // handle.
    if (has_callback && callback != nullptr) {
        auto allocate = reinterpret_cast<QEngWriteMemCallback>(callback);
        // The callback takes a signed size, so a larger one is refused before the cast. If it
        // returns 1 but leaves address null, the check below catches it.
        if (size > INTPTR_MAX || allocate(&address, static_cast<intptr_t>(size), in, user) != 1)
            return fail(st, msg::allocation, -1, "Error allocating buffer with callback.");
        if (has_buffer && buffer_place != nullptr) *static_cast<void**>(buffer_place) = address;
    } else if (has_buffer && buffer_place != nullptr) {
        // Asks for at least one byte, so that a size of zero is not mistaken for a failed
        // allocation.
        address = qeng_internal_malloc(static_cast<std::size_t>(std::max<std::uint64_t>(size, 1)));
        if (address == nullptr)
            return fail(st, msg::allocation, -1, "%s: Error allocating a buffer of %llu bytes", st->name,
                        static_cast<unsigned long long>(size));
        // The caller owns the buffer from here on, even when a later step fails.
        *static_cast<void**>(buffer_place) = address;
    } else if (has_text) {
        if (from_graph_node(argv))
            return fail(st, msg::arguments, -1,
                        "%s: A memory handle text is not taken from graph parameters", st->name);
        // Text that does not parse becomes null and is refused below like a missing handle.
        address = parse_address(text).value_or(nullptr);
    } else {
        // No length comes with a handle: the caller's memory must have room for the prefix, the
        // stored rows and the postfix.
        address = handle;
    }
    if (address == nullptr) return fail(st, msg::arguments, -1, "%s: Memory handle is NULL", st->name);
    op->write_at = static_cast<unsigned char*>(address);
    op->use_input_chunk();
    op->state.processPoint = write_mem_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteMem(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_mem_init(argv, made); });
}

namespace {
const char* const writemem_categories[] = {"writers", nullptr};
}  // namespace

// The interleaves declared here are the same two that write_mem_init accepts.
extern const QEngFuncDesc writemem_descriptor = opkit::Describe("writemem", "QEngWriteMem", QEngWriteMem)
                                             .args(writemem_args)
                                             .outputs(0)
                                             .synchronous(false)
                                             .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                             .about("writes image to memory", nullptr)
                                             .categories(writemem_categories);

}  // namespace imgforge::io
