// Halftone highlight protection, htprotect: finds the isolated dots of lightly halftoned
// areas in the nonBackgnd tags (non-background pixels on no horizontal run of seh and no
// vertical run of sev pixels), joins them into regions (a closing of seclose), drops small
// regions (an opening of seopen) and sets htProtect.yes on the regions and on every
// non-background pixel. The samples are untouched. Exports the init point QEngHtProtect,
// and holds what htprotect2 shares with it (htprotect.h).
//
// Every element is placed only where it lies wholly inside the image: an opening keeps the
// pixels some placement inside the set covers, a closing is the complement of the opening
// of the complement. A rectangle's opening is separable (an AND of a row run, then of a
// column run of those, for the placements; an OR back over both), so each of the three
// streaming openings keeps only its element's height of rows, and a line leaves once the
// lines it depends on, sev + seclose + seopen - 3 below it, have arrived (or the image has
// ended). The lines wait meanwhile at the output stride, with the new channel appended.
#include "ops/tone/htprotect.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/checked.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_tags.h"
#include "toolkit/analysis/tag_family.h"

namespace imgforge::tone {
namespace htprotect {

const char* const args[] = {"input:h", "seh:i", "sev:i", "seclose:i", "seopen:i", nullptr};
const int eight_bits[] = {8, -1};
const char* const categories[] = {"segmentor", nullptr};

void and_from_right(Word* dst, const Word* src, std::size_t n, unsigned shift) {
    const std::size_t q = shift / word_bits;
    const unsigned r = shift % word_bits;
    for (std::size_t k = 0; k < n; ++k) {
        const Word lo = k + q < n ? src[k + q] : 0, hi = k + q + 1 < n ? src[k + q + 1] : 0;
        dst[k] &= r == 0 ? lo : (lo >> r) | (hi << (word_bits - r));
    }
}

void or_from_right(Word* dst, const Word* src, std::size_t n, unsigned shift) {
    const std::size_t q = shift / word_bits;
    const unsigned r = shift % word_bits;
    for (std::size_t k = 0; k < n; ++k) {
        const Word lo = k + q < n ? src[k + q] : 0, hi = k + q + 1 < n ? src[k + q + 1] : 0;
        dst[k] |= r == 0 ? lo : (lo >> r) | (hi << (word_bits - r));
    }
}

void and_from_left(Word* dst, const Word* src, std::size_t n, unsigned shift) {
    const std::size_t q = shift / word_bits;
    const unsigned r = shift % word_bits;
    for (std::size_t k = 0; k < n; ++k) {
        const Word hi = k >= q ? src[k - q] : 0, lo = k >= q + 1 ? src[k - q - 1] : 0;
        dst[k] &= r == 0 ? hi : (hi << r) | (lo >> (word_bits - r));
    }
}

void or_from_left(Word* dst, const Word* src, std::size_t n, unsigned shift) {
    const std::size_t q = shift / word_bits;
    const unsigned r = shift % word_bits;
    for (std::size_t k = 0; k < n; ++k) {
        const Word hi = k >= q ? src[k - q] : 0, lo = k >= q + 1 ? src[k - q - 1] : 0;
        dst[k] |= r == 0 ? hi : (hi << r) | (lo >> (word_bits - r));
    }
}

void clear_from(Word* row, std::size_t n, std::uint64_t from) {
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t first = std::uint64_t(k) * word_bits;
        if (first >= from)
            row[k] = 0;
        else if (from - first < word_bits)
            row[k] &= (Word{1} << (from - first)) - 1;
    }
}

int parse(QEngState* st, const char* who, QEngArgv argv, int most, Sizes& s, QEngHeaderStruct*& in) {
    int has_input = 0, has_h = 0, has_v = 0, has_close = 0, has_open = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, args,
                          {{&has_input, &input}, {&has_h, &s.seh}, {&has_v, &s.sev}, {&has_close, &s.seclose},
                           {&has_open, &s.seopen}}) != 1)
        return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", who);
    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr) return fail(st, msg::headers, -1, "Did not receieve an input header");
    if (list[0] == nullptr) return fail(st, msg::headers, -1, "Recieved an invalid input header");
    if (!has_h || !has_v || !has_close || !has_open) return fail(st, msg::arguments, -1, "Requires four structuring elements");
    for (const int size : {s.seh, s.sev, s.seclose, s.seopen})
        if (size < 1 || size > most)
            return fail(st, msg::arguments, -1, "%s:  Structuring element sizes must be 1 to %d.", who, most);
    int count = 0;
    while (list[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "%s:  Expected 1 headers but got %d.", who, count);
    in = list[0];
    return 1;
}

int set_up_tags(QEngState* st, const char* who, const QEngHeaderStruct& in, QEngHeaderStruct& out, TagLayout& t) {
    using toolkit::analysis::AddedFamily;
    using toolkit::analysis::AddFamily;
    if (in.compression != 0) return fail(st, msg::input_format, -1, "Image is not uncompressed");
    const std::uint32_t parts = in.imageParts + in.maskParts + in.extraParts;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE && parts > 1)
        return fail(st, msg::input_format, -1, "Image is not in scanline interleave format");
    if (!opkit::takes_dimensions({true, false, 0x7fffffffu, 2, true}, in))
        return fail(st, msg::input_format, -1, "%s: All images must be 2 dimensional.", who);
    t.width = in.dims[0];
    t.height = in.dims[1];
    const auto unusable = [&](msg m, const char* text) {
        fail(st, m, -1, "%s: %s", who, text);
        return fail(st, msg::processing, -1, "%s:  Unable to process header for tag operations.", who);
    };
    if (!toolkit::analysis::has_tag(in.rest, "nonBackgnd", "yes"))
        return unusable(msg::input_format, "no background tag exists");
    if (toolkit::analysis::has_tag(in.rest, "htProtect", "yes"))
        return unusable(msg::input_format, "halftone protection tag already exists");
    AddedFamily placed;
    switch (toolkit::analysis::add_tag_family(in, out, "htProtect.1: yes", "htProtect", "yes", placed)) {
    case AddFamily::added:
        break;
    case AddFamily::no_memory:
        return fail(st, msg::allocation, -1, "%s:  Not able to add tag family.", who);
    case AddFamily::refused:
    case AddFamily::no_part:
        return unusable(msg::processing, " Not able to add tag family.");
    case AddFamily::no_id:
        return unusable(msg::processing, " No tag id for htProtect tag family.");
    }
    // nonBackgnd.yes as the output places it: its channel must hold a byte a pixel.
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(out.rest, "nonBackgnd", "yes", &channel, &start, &width, &value);
    const std::uint32_t part = in.imageParts + in.maskParts + std::uint32_t(channel < 0 ? 0 : channel);
    if (channel < 0 || std::uint32_t(channel) >= in.extraParts || part >= QENG_HDR_MAX_PARTS ||
        in.bitsPerSample[part] != 8 || in.bytesPerLine[part] < t.width)
        return unusable(msg::input_format, " No mask for nonBackgnd tag family.");
    unsigned char keep = 0;
    QEngTagNameToMaskID(out.rest, "nonBackgnd", "yes", &keep, &t.non_backgnd_value);
    if (t.non_backgnd_value == 0) return unusable(msg::input_format, " No tag id for nonBackgnd tag family.");
    t.non_backgnd_mask = static_cast<unsigned char>(~keep);
    t.non_backgnd_offset = toolkit::analysis::line_bytes_of(in, part);
    t.in_line_bytes = placed.in_line_bytes;
    t.out_line_bytes = placed.out_line_bytes;
    t.protect_offset = placed.tag_offset;
    t.protect_keep = placed.keep;
    t.protect_value = placed.id;
    return 1;
}

int make_output(QEngState* st, const char* who, const QEngHeaderStruct& in, QEngHeaderStruct*& out, TagLayout& t) {
    if (in.copy != nullptr) out = in.copy(&in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "%s:  Error creating output headers.", who);
    if (const int r = set_up_tags(st, who, in, *out, t); r != 1) return r;
    opkit::size_chunks(*out, in, t.in_line_bytes, t.out_line_bytes);
    return 1;
}

void mask_line(const TagLayout& t, const unsigned char* line, Word* row) {
    const unsigned char* tags = line + t.non_backgnd_offset;
    const std::size_t n = words_for(t.width);
    for (std::size_t k = 0; k < n; ++k) {
        Word w = 0;
        const std::uint32_t x0 = std::uint32_t(k * word_bits);
        const std::uint32_t x1 = std::min<std::uint32_t>(x0 + word_bits, t.width);
        for (std::uint32_t x = x0; x < x1; ++x) w |= Word(t.marked(tags[x]) ? 1 : 0) << (x - x0);
        row[k] = w;
    }
}

void protect_line(const TagLayout& t, unsigned char* line, const Word* row) {
    unsigned char* tags = line + t.protect_offset;
    const std::size_t n = words_for(t.width);
    for (std::size_t k = 0; k < n; ++k) {
        Word w = row[k];
        while (w != 0) {
            const std::size_t x = k * word_bits + std::size_t(__builtin_ctzll(w));
            w &= w - 1;
            tags[x] = static_cast<unsigned char>((tags[x] & t.protect_keep) | t.protect_value);
        }
    }
}

namespace {

// The opening of a stream of rows by a rectangle (a wide, b high) placed inside the image:
// rows go in, and each opened row comes out once the b - 1 rows below it are in, or the
// stream has ended. Rows are popped as soon as they can be, which keeps every row a pop
// reads among the last b of each ring.
class Opener {
public:
    void set_up(int a, int b, std::uint32_t width) {
        a_ = unsigned(a);
        b_ = std::size_t(b);
        width_ = width;
        n_ = words_for(width);
        eroded_.assign(n_ * b_, 0);
        dilated_.assign(n_ * b_, 0);
        placed_.assign(n_, 0);
    }

    void push(const Word* x) {
        // The row's placements: each run of a pixels wholly inside the row and the set.
        Word* h = eroded_.data() + n_ * std::size_t(x_rows_ % b_);
        if (a_ > width_) {
            std::fill_n(h, n_, Word{0});
        } else {
            std::copy(x, x + n_, h);
            for (unsigned i = 1; i < a_; ++i) and_from_right(h, x, n_, i);
            clear_from(h, n_, std::uint64_t(width_) - a_ + 1);
        }
        ++x_rows_;
        if (x_rows_ < b_) return;
        // Placements whose b rows are all in: the column run over the ring, then every
        // pixel they cover in that row.
        std::copy(eroded_.begin(), eroded_.begin() + long(n_), placed_.begin());
        for (std::size_t r = 1; r < b_; ++r)
            for (std::size_t k = 0; k < n_; ++k) placed_[k] &= eroded_[r * n_ + k];
        Word* d = dilated_.data() + n_ * std::size_t(e_rows_ % b_);
        std::copy(placed_.begin(), placed_.end(), d);
        for (unsigned i = 1; i < a_; ++i) or_from_left(d, placed_.data(), n_, i);
        clear_from(d, n_, width_);
        ++e_rows_;
    }

    // The next opened row, when it can be had.
    bool pop(Word* out, bool ended) {
        const std::uint64_t y = o_rows_;
        if (ended ? y >= x_rows_ : e_rows_ <= y) return false;
        std::fill_n(out, n_, Word{0});
        const std::uint64_t first = y + 1 >= b_ ? y + 1 - b_ : 0;
        for (std::uint64_t t = first; t <= y && t < e_rows_; ++t) {
            const Word* d = dilated_.data() + n_ * std::size_t(t % b_);
            for (std::size_t k = 0; k < n_; ++k) out[k] |= d[k];
        }
        ++o_rows_;
        return true;
    }

private:
    unsigned a_ = 1;
    std::size_t b_ = 1, n_ = 0;
    std::uint32_t width_ = 0;
    std::vector<Word> eroded_, dilated_, placed_;
    std::uint64_t x_rows_ = 0, e_rows_ = 0, o_rows_ = 0;
};

struct HtProtectOp {
    opkit::ChunkOp c;
    Sizes sizes;
    TagLayout tags;
    Opener horizontal, vertical, closing, opening;
    opkit::Handle<unsigned char, qeng_internal_free> pending;  // lines received, not yet emitted,
    std::size_t pending_capacity;                               // at the output stride
    std::size_t pending_lines;
    std::uint64_t first_pending;         // row of the first pending line
    std::uint64_t received;
    std::uint64_t v_rows;                // rows the vertical opening has handed on
    std::size_t ready;                   // pending lines marked and ready to go
    std::vector<Word> n_row, h_row, v_row, s_row, c_row, o_row;
    bool ended;
};

HtProtectOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<HtProtectOp*>(st)); }

unsigned char* pending_line(HtProtectOp& op, std::uint64_t y) {
    return op.pending.get() + std::size_t(y - op.first_pending) * op.tags.out_line_bytes;
}

// The stages below the closing: P = N | (C opened), marked on the line.
void drain_opening(HtProtectOp& op, bool ended) {
    while (op.opening.pop(op.o_row.data(), ended)) {
        const std::uint64_t y = op.first_pending + op.ready;
        unsigned char* line = pending_line(op, y);
        mask_line(op.tags, line, op.n_row.data());
        for (std::size_t k = 0; k < op.o_row.size(); ++k) op.o_row[k] |= op.n_row[k];
        protect_line(op.tags, line, op.o_row.data());
        ++op.ready;
    }
}

// C = the closing of S: the complement of the opening of S's complement.
void drain_closing(HtProtectOp& op, bool ended) {
    while (op.closing.pop(op.c_row.data(), ended)) {
        for (auto& w : op.c_row) w = ~w;
        clear_from(op.c_row.data(), op.c_row.size(), op.tags.width);
        op.opening.push(op.c_row.data());
        drain_opening(op, false);
    }
}

// S = N without the pixels on a horizontal or vertical run, complemented for the closing.
void drain_vertical(HtProtectOp& op, bool ended) {
    while (op.vertical.pop(op.v_row.data(), ended)) {
        const std::uint64_t y = op.v_rows++;
        mask_line(op.tags, pending_line(op, y), op.n_row.data());
        op.horizontal.push(op.n_row.data());
        op.horizontal.pop(op.h_row.data(), false);
        for (std::size_t k = 0; k < op.s_row.size(); ++k)
            op.s_row[k] = ~(op.n_row[k] & ~(op.h_row[k] | op.v_row[k]));
        clear_from(op.s_row.data(), op.s_row.size(), op.tags.width);
        op.closing.push(op.s_row.data());
        drain_closing(op, false);
    }
}

// Room for the pending lines and lines more; false, with nothing changed, when memory runs
// out.
bool hold(HtProtectOp& op, std::size_t lines) {
    const std::size_t stride = op.tags.out_line_bytes;
    const auto bytes = checked_size(op.pending_lines + lines, stride);
    if (!bytes) return false;
    if (*bytes <= op.pending_capacity) return true;
    const std::size_t capacity = std::max<std::size_t>(*bytes, 2 * op.pending_capacity);
    auto* grown = static_cast<unsigned char*>(qeng_internal_malloc(capacity));
    if (grown == nullptr) return false;
    if (op.pending_lines != 0) std::memcpy(grown, op.pending.get(), op.pending_lines * stride);
    op.pending.reset(grown);
    op.pending_capacity = capacity;
    return true;
}

void take_chunk(HtProtectOp& op, const unsigned char* in, int lines) {
    const std::size_t stride = op.tags.out_line_bytes, in_bytes = op.tags.in_line_bytes;
    for (int i = 0; i < lines; ++i) {
        unsigned char* line = op.pending.get() + (op.pending_lines + std::size_t(i)) * stride;
        std::memcpy(line, in + std::size_t(i) * in_bytes, in_bytes);
        std::memset(line + in_bytes, 0, stride - in_bytes);
    }
    for (int i = 0; i < lines; ++i) {
        const std::uint64_t y = op.received + std::uint64_t(i);
        mask_line(op.tags, pending_line(op, y), op.n_row.data());
        op.vertical.push(op.n_row.data());
        ++op.pending_lines;
        drain_vertical(op, false);
    }
    op.received += std::uint64_t(lines);
}

int process(QEngState* state) {
    HtProtectOp& op = op_of(state);
    QEngState* st = &op.c.state;
    op.c.out_chunk = QEngChunk{};
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1 || lines < 0 ||
        (lines > 0 && (data == nullptr || std::uint64_t(bytes) < std::uint64_t(lines) * op.tags.in_line_bytes)))
        return fail(st, msg::chunks, 0, "QEngHtProtect:  Error getting input chunk for copy.");
    // Lines past the end of the image are not part of it.
    if (op.ended) return 1;
    const bool last = (op.c.in_chunk.flags & QENG_CHUNK_LAST) != 0;
    // A chunk that cannot be held fails whole: none of its lines is taken in.
    if (!hold(op, std::size_t(lines)))
        return fail(st, msg::allocation, 0, "QEngHtProtect:  Error allocating context buffers for %d lines.", lines);
    take_chunk(op, static_cast<const unsigned char*>(data), lines);
    if (op.received >= op.tags.height || last) {
        drain_vertical(op, true);
        drain_closing(op, true);
        drain_opening(op, true);
        op.ended = true;
    }
    const std::size_t stride = op.tags.out_line_bytes;
    const std::size_t out_bytes = op.ready * stride;
    if (out_bytes > 0x7fffffffu || !opkit::reserve(op.c, std::max<std::size_t>(out_bytes, 1)))
        return fail(st, msg::allocation, 0,
                    "QEngHtProtect: Memory reallocation failed for output chunk (%zu bytes) in filter call", out_bytes);
    if (out_bytes != 0) {
        std::memcpy(op.c.buffer, op.pending.get(), out_bytes);
        std::memmove(op.pending.get(), op.pending.get() + out_bytes, (op.pending_lines - op.ready) * stride);
    }
    op.pending_lines -= op.ready;
    op.first_pending += op.ready;
    if (QEngSetChunk(st->outChunks, 0, op.c.buffer, int(out_bytes), int(op.ready)) != 1)
        return fail(st, msg::chunks, 0, "QEngHtProtect:  Error setting output chunk for copy.");
    op.c.out_chunk.flags = op.ended ? QENG_CHUNK_LAST : 0;
    op.ready = 0;
    return 1;
}

int init(HtProtectOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    constexpr const char* who = "QEngHtProtect";
    QEngHeaderStruct* in = nullptr;
    if (const int r = parse(st, who, argv, 0x7fff, op.sizes, in); r != 1) return r;
    // Kinds 0 (internal), 1 (pixel stream), 11 and 12 (extended and framed rasters).
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_PIXELSTREAM &&
        in->type != QENG_HDR_TYPE_IMAGE_EXT && in->type != QENG_HDR_TYPE_PIXR)
        return fail(st, msg::input_format, -1, "Image is non-QEngine type");
    if (const int r = make_output(st, who, *in, op.c.headers[0], op.tags); r != 1) return r;
    const Sizes& s = op.sizes;
    const std::uint32_t w = op.tags.width;
    op.horizontal.set_up(s.seh, 1, w);
    op.vertical.set_up(1, s.sev, w);
    op.closing.set_up(s.seclose, s.seclose, w);
    op.opening.set_up(s.seopen, s.seopen, w);
    for (auto* row : {&op.n_row, &op.h_row, &op.v_row, &op.s_row, &op.c_row, &op.o_row}) row->assign(words_for(w), 0);
    return 1;
}

}  // namespace
}  // namespace htprotect

extern "C" IMGFORGE_API int QEngHtProtect(QEngArgv argv, QEngState** state) {
    using htprotect::HtProtectOp;
    return opkit::run_chunk_op<HtProtectOp>(state, htprotect::process,
                                            [&](HtProtectOp& op) { return htprotect::init(op, argv); });
}

extern const QEngFuncDesc htprotect_descriptor =
    opkit::Describe("htprotect", "QEngHtProtect", QEngHtProtect)
        .args(htprotect::args)
        .bit_depths(htprotect::eight_bits)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("applies morphology to reduce  the  errors  in halftoned hilight areas",
               "file://${QE_RELEASE}/doc/xml/qeng/htprotect.xml")
        .categories(htprotect::categories);

}  // namespace imgforge::tone
