// Whole-image halftone highlight protection, htprotect2: the purpose and tags of htprotect,
// found differently. The whole image is gathered; the nonBackgnd mask, packed 64 pixels to
// a word, goes through separable row and column closings and openings that find the
// background gaps halftone dots leave (the pixels both a row closing of seh and a column
// closing of sev fill), join them (closings of seopen) and drop the small ones (openings of
// seclose). The gaps and every non-background pixel get htProtect.yes, and the image leaves
// in one chunk after its last line. Exports the init point QEngHtProtect2.
//
// A row pass takes the pixels from x - a/2 to x + (a - a/2 - 1), counting those past the
// row's ends as 0 for dilation and erosion alike; a column pass the rows from y - a/2 on,
// a of them, leaving out those past the image.
//
// The gathered image of an A4 page passes glibc's largest mmap threshold, so a buffer freed
// at the end goes back to the system and the next page pays a fault for every one of its
// pages, several times the filtering itself. The family therefore keeps the last buffer it
// freed (one, under the engine lock, freed at the engine's shutdown) for the next image.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/checked.h"
#include "core/lock.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/tone/htprotect.h"
#include "qeng_layout.h"

namespace imgforge::tone {
namespace htprotect2 {
namespace {

using htprotect::Word;

// Shifts past one word's width take several words a step; 63 keeps a pass within the
// reach the operation has always had.
constexpr int most_size = 63;

struct Plane {
    std::size_t words = 0, rows = 0;
    std::vector<Word> bits;
    void set_up(std::size_t w, std::size_t h) {
        words = w;
        rows = h;
        bits.assign(w * h, 0);
    }
    Word* row(std::size_t y) { return bits.data() + y * words; }
    const Word* row(std::size_t y) const { return bits.data() + y * words; }
};

struct HtProtect2Op {
    opkit::ChunkOp c;
    htprotect::Sizes sizes;
    htprotect::TagLayout tags;
    std::size_t received;
    bool emitted;
    Plane a, b, cc, d, scratch;
    std::vector<Word> row_tmp;
};

HtProtect2Op& op_of(QEngState* st) { return *std::launder(reinterpret_cast<HtProtect2Op*>(st)); }

// The image buffer an ended operation left for the next one, under spare_key.
constexpr QEngLockKey spare_key = QENG_LOCK_KEY('H', 'T', 'P', '2');
// Above this a buffer is freed: holding it would cost more than its pages' faults.
constexpr std::size_t most_spare_bytes = std::size_t(256) << 20;
struct Spare {
    unsigned char* block = nullptr;
    std::size_t bytes = 0;
    bool cleanup_queued = false;
};
Spare spare;

int free_spare(int) {
    EngineLock hold(spare_key);
    qeng_internal_free(spare.block);
    spare.block = nullptr;
    spare.bytes = 0;
    spare.cleanup_queued = false;
    return 1;
}

// The spare as op's buffer when it holds bytes; false (nothing taken) otherwise.
bool take_spare(opkit::ChunkOp& c, std::size_t bytes) {
    EngineLock hold(spare_key);
    if (spare.block == nullptr || spare.bytes < bytes) return false;
    qeng_internal_free(c.buffer);
    c.buffer = spare.block;
    c.capacity = spare.bytes;
    spare.block = nullptr;
    spare.bytes = 0;
    return true;
}

// Leaves op's buffer as the spare (the older spare is freed), unless nothing could free it
// at shutdown (no started engine).
void park_buffer(opkit::ChunkOp& c) {
    if (c.buffer == nullptr || c.capacity > most_spare_bytes) return;
    EngineLock hold(spare_key);
    if (!spare.cleanup_queued) spare.cleanup_queued = QEngineRegisterCleanupFunc(free_spare, 0) == 1;
    if (!spare.cleanup_queued) return;
    qeng_internal_free(spare.block);
    spare.block = c.buffer;
    spare.bytes = c.capacity;
    c.buffer = nullptr;
    c.capacity = 0;
}

int end(QEngState* st) {
    park_buffer(op_of(st).c);
    return opkit::end_chunk_op<HtProtect2Op>(st);
}

// dst = the row dilated (or eroded) by a centred run of size.
void row_pass(Word* dst, const Word* src, std::size_t n, int size, bool dilate, std::uint32_t width) {
    const int left = size / 2, right = size - size / 2 - 1;
    std::copy(src, src + n, dst);
    for (int d = 1; d <= right; ++d)
        dilate ? htprotect::or_from_right(dst, src, n, unsigned(d)) : htprotect::and_from_right(dst, src, n, unsigned(d));
    for (int d = 1; d <= left; ++d)
        dilate ? htprotect::or_from_left(dst, src, n, unsigned(d)) : htprotect::and_from_left(dst, src, n, unsigned(d));
    htprotect::clear_from(dst, n, width);
}

// Row closing (dilate, then erode) or opening (the reverse) of every row of src into dst.
void rows(HtProtect2Op& op, const Plane& src, Plane& dst, int size, bool closing) {
    Word* tmp = op.row_tmp.data();
    for (std::size_t y = 0; y < src.rows; ++y) {
        row_pass(tmp, src.row(y), src.words, size, closing, op.tags.width);
        row_pass(dst.row(y), tmp, src.words, size, !closing, op.tags.width);
    }
}

// One half of a column pass: OR (dilate) or AND of the rows y - size/2 .. + size - 1 that lie
// in the image.
void column_half(const Plane& src, Plane& dst, int size, bool dilate) {
    const long h = long(src.rows);
    for (long y = 0; y < h; ++y) {
        const long first = std::max(0L, y - size / 2), last = std::min(h - 1, y - size / 2 + size - 1);
        Word* out = dst.row(std::size_t(y));
        std::fill_n(out, src.words, dilate ? Word{0} : ~Word{0});
        for (long t = first; t <= last; ++t) {
            const Word* in = src.row(std::size_t(t));
            for (std::size_t k = 0; k < src.words; ++k) out[k] = dilate ? out[k] | in[k] : out[k] & in[k];
        }
    }
}

void columns(HtProtect2Op& op, const Plane& src, Plane& dst, int size, bool closing) {
    column_half(src, op.scratch, size, closing);
    column_half(op.scratch, dst, size, !closing);
    for (std::size_t y = 0; y < dst.rows; ++y) htprotect::clear_from(dst.row(y), dst.words, op.tags.width);
}

void filter(HtProtect2Op& op) {
    const htprotect::Sizes& s = op.sizes;
    const std::size_t stride = op.tags.out_line_bytes;
    for (std::size_t y = 0; y < op.a.rows; ++y) htprotect::mask_line(op.tags, op.c.buffer + y * stride, op.a.row(y));
    columns(op, op.a, op.cc, s.sev, true);
    rows(op, op.a, op.b, s.seh, true);
    for (std::size_t k = 0; k < op.d.bits.size(); ++k) op.d.bits[k] = (op.cc.bits[k] & op.b.bits[k]) ^ op.a.bits[k];
    rows(op, op.d, op.b, s.seopen, true);
    columns(op, op.b, op.cc, s.seopen, true);
    rows(op, op.cc, op.b, s.seclose, false);
    columns(op, op.b, op.d, s.seclose, false);
    for (std::size_t k = 0; k < op.a.bits.size(); ++k) op.a.bits[k] |= op.d.bits[k];
    for (std::size_t y = 0; y < op.a.rows; ++y) htprotect::protect_line(op.tags, op.c.buffer + y * stride, op.a.row(y));
}

int process(QEngState* st) {
    HtProtect2Op& op = op_of(st);
    op.c.out_chunk = QEngChunk{};
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1 || lines < 0 ||
        (lines > 0 && (data == nullptr || std::uint64_t(bytes) < std::uint64_t(lines) * op.tags.in_line_bytes)))
        return fail(st, msg::chunks, 0, "QEngHtProtect2:  Error getting input chunk.");
    if (op.emitted) return 1;
    const std::size_t height = op.tags.height, stride = op.tags.out_line_bytes, in_bytes = op.tags.in_line_bytes;
    // Lines past the height are not part of the image.
    const std::size_t take = std::min(std::size_t(lines), height - op.received);
    const auto* in = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < take; ++i) {
        unsigned char* line = op.c.buffer + (op.received + i) * stride;
        std::memcpy(line, in + i * in_bytes, in_bytes);
        std::memset(line + in_bytes, 0, stride - in_bytes);
    }
    op.received += take;
    const bool last = (op.c.in_chunk.flags & QENG_CHUNK_LAST) != 0;
    if (op.received < height && !last) {
        if (QEngSetChunk(st->outChunks, 0, op.c.buffer, 0, 0) != 1)
            return fail(st, msg::chunks, 0, "QEngHtProtect2:  Error setting output chunk for copy.");
        return 1;
    }
    // An image that ends short of its height is what arrived of it.
    if (op.received < height) {
        op.a.rows = op.b.rows = op.cc.rows = op.d.rows = op.scratch.rows = op.received;
    }
    filter(op);
    op.emitted = true;
    if (QEngSetChunk(st->outChunks, 0, op.c.buffer, int(op.received * stride), int(op.received)) != 1)
        return fail(st, msg::chunks, 0, "QEngHtProtect2:  Error emitting output chunk.");
    op.c.out_chunk.flags = QENG_CHUNK_LAST;
    return 1;
}

int init(HtProtect2Op& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    constexpr const char* who = "QEngHtProtect2";
    QEngHeaderStruct* in = nullptr;
    if (const int r = htprotect::parse(st, who, argv, most_size, op.sizes, in); r != 1) return r;
    if (in->type != QENG_HDR_TYPE_INTERNAL) return fail(st, msg::input_format, -1, "Input must be an Image type");
    if (const int r = htprotect::make_output(st, who, *in, op.c.headers[0], op.tags); r != 1) return r;
    // The whole image at the output stride, and the four planes with their scratch.
    const auto image_bytes = checked_size(op.tags.out_line_bytes, op.tags.height, 0, 0x7fffffffu);
    const std::size_t words = htprotect::words_for(op.tags.width);
    const auto plane_bytes = checked_size(words * sizeof(Word), op.tags.height);
    if (!image_bytes || !plane_bytes)
        return fail(st, msg::allocation, -1, "QEngHtProtect2:  Image of %u x %u is too large to hold.", op.tags.width,
                    op.tags.height);
    op.c.state.endPoint = end;
    const std::size_t buffer_bytes = std::max<std::size_t>(*image_bytes, 1);
    if (!take_spare(op.c, buffer_bytes) && !opkit::reserve(op.c, buffer_bytes))
        return fail(st, msg::allocation, -1, "QEngHtProtect2:  Error allocating the image buffer.");
    for (Plane* p : {&op.a, &op.b, &op.cc, &op.d, &op.scratch}) p->set_up(words, op.tags.height);
    op.row_tmp.assign(words, 0);
    return 1;
}

}  // namespace
}  // namespace htprotect2

extern "C" IMGFORGE_API int QEngHtProtect2(QEngArgv argv, QEngState** state) {
    using htprotect2::HtProtect2Op;
    return opkit::run_chunk_op<HtProtect2Op>(state, htprotect2::process,
                                             [&](HtProtect2Op& op) { return htprotect2::init(op, argv); });
}

extern const QEngFuncDesc htprotect2_descriptor =
    opkit::Describe("htprotect2", "QEngHtProtect2", QEngHtProtect2)
        .args(htprotect::args)
        .bit_depths(htprotect::eight_bits)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("applies morphology to reduce  the  errors  in halftoned hilight areas",
               "file://${QE_RELEASE}/doc/xml/qeng/htprotect2.xml")
        .categories(htprotect::categories);

}  // namespace imgforge::tone
