// The selection operation (QEngSelections): confines another operation to a region given
// as a selection text, or only attaches the region to the image as a mask part.
//
// Three modes, chosen at init: generator (no input; the inner operation makes the image,
// the selection is added as its mask), mask only (an input and no inner operation; the
// input, cut to the selection's window, gains the selection as its mask) and composite (an
// input and an inner operation). No graph is built: the inner states are started by name
// at init and every chunk is pushed through them inside this operation's process call:
// autoformat brings the input into a form the inner operation takes, crop cuts out the
// selection's window, the inner operation runs, and nmerge lays the processed window,
// weighted by the selection as its mask, back onto the full image. Inverted, the inner
// operation runs on the whole image and the untouched window is laid over it instead.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/selection.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::filters {
namespace {

constexpr const char* op_name = "QEngSelections";

const char* const selections_args[] = {"selection_qengine:s", "selection_command:s", "selection:s",
                                       "selection_invert:",   "selection_blur:i",    "debug:",
                                       "input:h",             nullptr};
const int selections_depths[] = {8, 16, -1};
const char* const selections_categories[] = {"transformer", nullptr};

struct DescFree {
    void operator()(QEngFuncDesc* d) const noexcept { QEngFreeFuncDesc(d); }
};

// The line layout of one stage's image.
struct Parts {
    unsigned image = 0, mask = 0, extra = 0, total = 0;
    std::size_t bytes[QENG_HDR_MAX_PARTS] = {};
    std::size_t line = 0;
    std::size_t image_bytes = 0;  // the image parts together
};

Parts parts_of(const QEngHeaderStruct& h) {
    Parts p;
    p.image = h.imageParts;
    p.mask = h.maskParts;
    p.extra = h.extraParts;
    p.total = p.image + p.mask + p.extra;
    for (unsigned k = 0; k < p.total; ++k) {
        p.bytes[k] = h.bytesPerLine[k];
        p.line += p.bytes[k];
        if (k < p.image) p.image_bytes += p.bytes[k];
    }
    return p;
}

// Whether two headers give the same lines with the same meaning. Every formatting step
// autoformat may insert changes one of these (colour space, parts, depths, interleave,
// padding, byte order), so an output equal to its input in all of them is the input's own
// port linked straight through: its lines are the input's, and running the graph for each
// chunk would only hand them on.
bool same_lines(const QEngHeaderStruct& a, const QEngHeaderStruct& b) {
    const unsigned parts = a.imageParts + a.maskParts + a.extraParts;
    if (a.imageParts != b.imageParts || a.maskParts != b.maskParts || a.extraParts != b.extraParts ||
        parts > QENG_HDR_MAX_PARTS || a.dimCount != b.dimCount || a.dimCount > QENG_HDR_MAX_DIMS ||
        a.alignment != b.alignment || a.interleave != b.interleave || a.compression != b.compression ||
        a.photometry != b.photometry || a.byteOrder != b.byteOrder)
        return false;
    for (unsigned k = 0; k < parts; ++k)
        if (a.bitsPerSample[k] != b.bitsPerSample[k] || a.bytesPerLine[k] != b.bytesPerLine[k]) return false;
    for (unsigned k = 0; k < a.dimCount; ++k)
        if (a.dims[k] != b.dims[k]) return false;
    return true;
}

struct Stage {
    inner::InnerPtr state;
    QEngHeaderStruct* header = nullptr;  // output header 0 of the state (its own)
    QEngHeaderStruct* inputs[3] = {};    // the header list it was started with
};

struct Work {
    std::string inner_name, command, selection;
    std::vector<QEngWord> inner_argv;
    opkit::Owned<QEngFuncDesc, DescFree> desc;
    opkit::Owned<selection::SelectionRegion> region;
    std::vector<std::uint8_t> mask_row;
    Stage autoformat, crop, inner, nmerge;
    // Mask only, with every part's samples whole bytes: the rows of the window come whole from
    // `rows` (a crop that lends the input's lines) and each part's columns are cut here, in
    // the one copy that makes the output line. crop is then started only for its header.
    Stage rows;
    QEngWin rows_window{};
    bool cut = false;
    bool autoformat_idle = false;  // it found nothing to change: chunks pass it by
    opkit::OwnedHeader output;  // the output stage's header: the current image with its mask
    Parts source, out;          // rows as they come to the merge, and as they leave it
    // Where each part of a row handed to the merge begins, and how many of its bytes are
    // the part's (the rest of the part's line is cleared); the length of those rows.
    std::size_t from[QENG_HDR_MAX_PARTS] = {}, used[QENG_HDR_MAX_PARTS] = {};
    std::size_t rows_line = 0;
    int offset[2] = {};
};

struct SelectionsOp {
    opkit::ChunkOp c;
    opkit::Owned<Work> w;
    bool engine, invert, mask_added;
    int bits;
    QEngWin window;
    int next_row;
};

SelectionsOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<SelectionsOp*>(st)); }

int record(QEngState* st, int code, const std::string& text) {
    QEngSetError(st, code, "%s", text.c_str());
    return code;
}

int sub_state(QEngState* st, const QEngState* inner_state, int result) {
    return record(st, result, "QEngSelections: SubState[" + inner::message_of(inner_state) + "]");
}

// Init step 12, for the input, autoformat's output and the inner operation's output.
int test_header(QEngState* st, const QEngHeaderStruct& h) {
    if (h.interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "QEngSelections: Scanline interleaved images are required");
    const std::uint64_t parts = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
    const std::uint64_t tested = std::uint64_t{h.imageParts} + h.maskParts;
    if (parts > QENG_HDR_MAX_PARTS || (tested >= 1 && h.bitsPerSample[0] != 8 && h.bitsPerSample[0] != 16))
        return opkit::refuse(st, msg::input_format, "QEngSelections: 8 or 16 bit depth images are required");
    for (std::uint64_t k = 1; k < tested; ++k)
        if (h.bitsPerSample[k] != h.bitsPerSample[0])
            return opkit::refuse(st, msg::input_format, "QEngSelections: Uniform bit depth images are required");
    return 1;
}

// Starts a stage through its init point; 1, or the refusal in the stage's words: without a
// state "Error invoking <invoking>", with one "<label> SubState[<its message>]". An init
// that gives 0 with no text, or a "QE-06" one, ran out of memory.
int start_stage(QEngState* st, Stage& stage, QEngInitPoint init, const std::string& invoking,
                const std::string& label, QEngArgv argv) {
    QEngState* made = nullptr;
    const int r = init != nullptr ? QEngCallInit(init, argv, &made) : 0;
    stage.state.reset(made);
    if (r != 1) {
        if (made == nullptr) {
            if (r == 0 && init != nullptr) throw std::bad_alloc();
            return record(st, -1, msg_text(msg::inner_operation, "QEngSelections: Error invoking %s", invoking.c_str()));
        }
        const std::string m = inner::message_of(made);
        if (r == 0 && (m.empty() || m.find("QE-06") != std::string::npos)) throw std::bad_alloc();
        return record(st, -1, "QEngSelections: " + label + " SubState[" + m + "]");
    }
    stage.header = made->outHeaders != nullptr ? made->outHeaders[0] : nullptr;
    if (stage.header == nullptr)
        return record(st, -1, msg_text(msg::inner_operation, "QEngSelections: Error invoking %s", invoking.c_str()));
    return 1;
}

// A flow operation of the chain, by name. They are the engine's own and always registered:
// a lookup that fails ran out of memory.
int start_flow_stage(QEngState* st, Stage& stage, const char* name, const char* label, QEngArgv argv) {
    QEngInitPoint init = nullptr;
    if (QEngLoadInitPointByName(name, &init) != 1 || init == nullptr) throw std::bad_alloc();
    return start_stage(st, stage, init, std::string("QEng") + label, label, argv);
}

// The caller's arguments less the operation's own, for the inner operation.
std::vector<QEngWord> inner_arguments(QEngArgv argv) {
    std::vector<QEngWord> words;
    std::size_t i = 0;
    while (argv[i] != QENG_ARGV_END) {
        words.push_back(argv[i++]);
        while (argv[i] != 0) words.push_back(argv[i++]);
        while (argv[i] == 0) words.push_back(argv[i++]);
    }
    words.push_back(QENG_ARGV_END);
    if (QEngRemoveArgs(words.data(), "input:h", "selection_qengine:s", "selection_command:s", "selection:s",
                       "selection_invert:", "selection_blur:i", QENG_ARGV_END) != 1)
        throw std::bad_alloc();
    std::size_t n = 0;
    while (words[n] != QENG_ARGV_END) {
        ++n;
        while (words[n] != 0) ++n;
        while (words[n] == 0) ++n;
    }
    words.resize(n);
    return words;
}

// One part of a row handed to the merge, as the output line holds it.
inline std::uint8_t* copy_part(const Work& w, std::uint8_t* dst, const std::uint8_t* row, unsigned k) {
    std::memcpy(dst, row + w.from[k], w.used[k]);
    std::memset(dst + w.used[k], 0, w.source.bytes[k] - w.used[k]);
    return dst + w.source.bytes[k];
}

// Builds output rows from n rows of the current image and the selection.
bool merge_rows(SelectionsOp& op, const std::uint8_t* src, int n) {
    Work& w = *op.w;
    const std::size_t need = std::size_t(n) * w.out.line;
    if (!opkit::reserve(op.c, need)) return false;
    std::uint8_t* dst = op.c.buffer;
    const std::size_t width = std::size_t(op.window.width);
    std::uint8_t* values = w.mask_row.data();
    const unsigned mask_part = w.source.image;  // the source's own mask, when it has one
    for (int r = 0; r < n; ++r, src += w.rows_line) {
        // Cut from whole input lines, the window's columns lie apart in memory: the loads
        // of a later row are started while this one's mask is worked out.
        if (w.cut && r + 2 < n)
            for (unsigned k = 0; k < w.source.total; ++k)
                for (std::size_t at = 0; at < w.used[k]; at += 64)
                    __builtin_prefetch(src + 2 * w.rows_line + w.from[k] + at);
        for (unsigned k = 0; k < w.source.image; ++k) dst = copy_part(w, dst, src, k);
        const std::uint8_t* v = selection::sel_row_values(*w.region, values, op.next_row, op.window.x, op.window.width);
        const std::size_t mask_bytes = w.out.bytes[w.out.image];
        if (op.mask_added) {
            if (op.bits == 8) {
                const std::size_t given = std::min(width, mask_bytes);
                std::memcpy(dst, v, given);
                std::memset(dst + given, 0, mask_bytes - given);
            } else {
                std::memset(dst, 0, mask_bytes);
                for (std::size_t x = 0; x < width && 2 * x + 1 < mask_bytes; ++x) dst[2 * x] = dst[2 * x + 1] = v[x];
            }
        } else {
            const std::uint8_t* m = src + w.from[mask_part];
            copy_part(w, dst, src, mask_part);
            if (op.bits == 8) {
                for (std::size_t x = 0; x < width && x < mask_bytes; ++x) dst[x] = std::uint8_t(m[x] * v[x] / 255);
            } else {
                for (std::size_t x = 0; x < width && 2 * x + 1 < mask_bytes; ++x) {
                    std::uint16_t s16;
                    std::memcpy(&s16, m + 2 * x, 2);
                    s16 = std::uint16_t(std::uint32_t(s16) * v[x] / 255);
                    std::memcpy(dst + 2 * x, &s16, 2);
                }
            }
        }
        dst += mask_bytes;
        for (unsigned k = op.mask_added ? w.source.image : w.source.image + 1; k < w.source.total; ++k)
            dst = copy_part(w, dst, src, k);
        ++op.next_row;
    }
    return true;
}

// A chunk as it passes between the stages.
using Piece = inner::Piece;

bool get_piece(QEngChunk** chunks, int k, Piece& p) {
    if (chunks == nullptr || chunks[k] == nullptr) return false;
    p = Piece{chunks[k]->data, chunks[k]->bytes, chunks[k]->lines, chunks[k]->flags & inner::carried_flags};
    return true;
}

bool set_piece(QEngChunk** chunks, int k, const Piece& p) {
    return QEngSetChunk(chunks, k, p.data, p.bytes, p.lines) == 1 &&
           QEngSetChunkFlags(chunks, k, p.flags & inner::carried_flags) == 1;
}

// Runs a stage on piece and gives its output chunk in its place: 1, or the refusal.
int run_stage(QEngState* st, Stage& stage, Piece& piece, bool inner_operation) {
    QEngState* s = stage.state.get();
    if (!set_piece(s->inChunks, 0, piece))
        return record(st, 0, "QE-121: QEngSelections:  Error setting input chunk.");
    const int r = QEngCallProcess(s);
    if (r != 1 && !(inner_operation && r == 2)) return sub_state(st, s, r);
    if (!get_piece(s->outChunks, 0, piece))
        return record(st, 0, "QE-121: QEngSelections:  Error getting output chunk.");
    return 1;
}

// Rows the merge may read: the chunk must hold the lines it claims.
bool whole_rows(const Piece& p, std::size_t line) {
    return p.lines >= 0 && (p.lines == 0 || (p.data != nullptr && std::uint64_t(p.bytes) >= std::uint64_t(p.lines) * line));
}

int merged_out(SelectionsOp& op, const Piece& rows) {
    QEngState* st = &op.c.state;
    if (!whole_rows(rows, op.w->rows_line))
        return record(st, 0, "QE-121: QEngSelections:  Error getting input chunk.");
    if (!merge_rows(op, static_cast<const std::uint8_t*>(rows.data), rows.lines))
        return fail(st, msg::allocation, 0, "QEngSelections: Error allocating output buffer");
    const Piece out{rows.lines > 0 ? op.c.buffer : nullptr, int(std::size_t(rows.lines) * op.w->out.line), rows.lines,
                    rows.flags};
    if (!set_piece(st->outChunks, 0, out)) return record(st, 0, "QE-121: QEngSelections:  Error setting output chunk.");
    return 1;
}

int process_generator(QEngState* st) {
    SelectionsOp& op = op_of(st);
    QEngState* s = op.w->inner.state.get();
    const int r = QEngCallProcess(s);
    if (r != 1 && r != 2) return sub_state(st, s, r);
    Piece rows;
    if (!get_piece(s->outChunks, 0, rows)) return record(st, 0, "QE-121: QEngSelections:  Error getting output chunk.");
    return merged_out(op, rows);
}

int process_mask_only(QEngState* st) {
    SelectionsOp& op = op_of(st);
    Piece rows;
    if (!get_piece(st->inChunks, 0, rows)) return record(st, 0, "QE-121: QEngSelections:  Error getting input chunk.");
    if (Stage& crop = op.w->cut ? op.w->rows : op.w->crop; crop.state) {
        QEngState* s = crop.state.get();
        if (!set_piece(s->inChunks, 0, rows)) return record(st, 0, "QE-121: QEngSelections:  Error setting output chunk.");
        const int r = QEngCallProcess(s);
        if (r != 1) return sub_state(st, s, r);
        if (!get_piece(s->outChunks, 0, rows))
            return record(st, 0, "QE-121: QEngSelections:  Error setting output chunk.");
    }
    return merged_out(op, rows);
}

int process_composite(QEngState* st) {
    SelectionsOp& op = op_of(st);
    Work& w = *op.w;
    Piece full;
    if (!get_piece(st->inChunks, 0, full)) return record(st, 0, "QE-121: QEngSelections:  Error getting input chunk.");
    if (!w.autoformat_idle)
        if (int r = run_stage(st, w.autoformat, full, false); r != 1) return r;
    Piece window = full;
    if (w.crop.state)
        if (int r = run_stage(st, w.crop, window, false); r != 1) return r;
    Piece background, source;
    if (op.invert) {
        background = full;
        if (int r = run_stage(st, w.inner, background, true); r != 1) return r;
        source = window;
    } else {
        background = full;
        source = window;
        if (int r = run_stage(st, w.inner, source, true); r != 1) return r;
    }
    Piece fore = source;
    if (source.lines > 0) {
        if (!whole_rows(source, w.source.line))
            return record(st, 0, "QE-121: QEngSelections:  Error getting input chunk.");
        if (!merge_rows(op, static_cast<const std::uint8_t*>(source.data), source.lines))
            return fail(st, msg::allocation, 0, "QEngSelections: Error allocating output buffer");
        fore = Piece{op.c.buffer, int(std::size_t(source.lines) * w.out.line), source.lines, source.flags};
    }
    QEngState* m = w.nmerge.state.get();
    if (!set_piece(m->inChunks, 0, background) || !set_piece(m->inChunks, 1, fore))
        return record(st, 0, "QE-121: QEngSelections:  Error setting input chunk.");
    const int r = QEngCallProcess(m);
    if (r != 1) return sub_state(st, m, r);
    Piece out;
    if (!get_piece(m->outChunks, 0, out) || !set_piece(st->outChunks, 0, out))
        return record(st, 0, "QE-121: QEngSelections:  Error setting output chunk.");
    return 1;
}

// Ends the stages in order; the first that does not end cleanly gives the result, and the
// rest are ended as the record goes.
int end(QEngState* st) {
    SelectionsOp& op = op_of(st);
    int result = 1;
    if (op.w)
        for (Stage* stage : {&op.w->autoformat, &op.w->crop, &op.w->rows, &op.w->inner, &op.w->nmerge}) {
            if (!stage->state) continue;
            const std::string m = inner::message_of(stage->state.get());
            const int r = QEngAbsoluteCallEnd(stage->state.release());
            if (r == 0) {
                result = record(st, r, "QEngSelections: SubState[" + m + "]");
                break;
            }
        }
    opkit::end_chunk_op<SelectionsOp>(st);
    return result;
}

// The output stage: the current image with the selection as its mask, added after the
// image parts when it has none.
int make_output(SelectionsOp& op, const QEngHeaderStruct& current) {
    QEngState* st = &op.c.state;
    Work& w = *op.w;
    if (current.copy == nullptr) return fail(st, msg::inner_operation, -1, "QEngSelections: Error copying header");
    w.output.reset(current.copy(&current));
    if (!w.output) throw std::bad_alloc();
    QEngHeaderStruct& h = *w.output;
    w.source = parts_of(current);
    std::size_t at = 0;
    for (unsigned k = 0; k < w.source.total; ++k) {
        w.from[k] = at;
        w.used[k] = w.source.bytes[k];
        at += w.source.bytes[k];
    }
    w.rows_line = w.source.line;
    op.bits = int(h.bitsPerSample[0]);
    if (op.bits != 8 && op.bits != 16)
        return opkit::refuse(st, msg::input_format, "QEngSelections: 8 or 16 bit depth images are required");
    op.mask_added = h.maskParts == 0;
    if (op.mask_added) {
        if (w.source.total >= QENG_HDR_MAX_PARTS)
            return opkit::refuse(st, msg::input_format, "QEngSelections: No room for a mask part");
        for (unsigned k = w.source.total; k > h.imageParts; --k) {
            h.bitsPerSample[k] = h.bitsPerSample[k - 1];
            h.bytesPerLine[k] = h.bytesPerLine[k - 1];
        }
        h.maskParts = 1;
        h.bitsPerSample[h.imageParts] = std::uint32_t(op.bits);
        h.bytesPerLine[h.imageParts] = std::uint32_t((std::uint64_t(h.dims[0]) * unsigned(op.bits) + 7) / 8);
    }
    w.out = parts_of(h);
    if (w.out.line > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "QEngSelections: Lines are too long");
    op.next_row = op.window.y;
    return 1;
}

// Inverted, the mask-only and generator modes draw 0 inside and 255 outside; a composite
// exchanges the roles of the images instead.
int create_selection(SelectionsOp& op, int width, int height, int blur, bool invert_values) {
    QEngState* st = &op.c.state;
    Work& w = *op.w;
    const std::uint8_t inside = op.invert && invert_values ? 0 : 255;
    w.region = selection::sel_create(w.selection.c_str(), width, height, QEngFWin{0, 0, 1, 1}, blur, inside,
                                     std::uint8_t(255 - inside));
    if (!w.region) return opkit::refuse(st, msg::allocation, "QEngSelections: Error creating selection");
    if (width <= 0) return opkit::refuse(st, msg::allocation, "QEngSelections: Error allocating mask buffer");
    w.mask_row.assign(std::size_t(width), 0);
    return 1;
}

// The mask-only cut (see Work::rows) where every part's samples are 8, 16, 32 or 64 bits,
// which crop copies as whole bytes of the run and nothing past it, and the window is
// narrower than the image (a window as wide crops by lending lines already) and leaves out
// some of its rows.
int start_cut(SelectionsOp& op, QEngHeaderStruct& input) {
    QEngState* st = &op.c.state;
    Work& w = *op.w;
    const Parts in = parts_of(input);
    if (in.total != w.source.total || std::int64_t(op.window.width) == std::int64_t(input.dims[0])) return 1;
    // All the rows: crop would pass the chunks on as they come, flags and all, where the
    // window's crop marks the chunk that completes it as the last.
    if (op.window.y == 0 && std::int64_t(op.window.height) == std::int64_t(input.dims[1])) return 1;
    std::size_t from = 0;
    std::size_t offsets[QENG_HDR_MAX_PARTS] = {}, used[QENG_HDR_MAX_PARTS] = {};
    for (unsigned k = 0; k < in.total; ++k) {
        const std::uint32_t bits = input.bitsPerSample[k];
        if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return 1;
        offsets[k] = from + std::size_t(op.window.x) * (bits / 8);
        used[k] = std::size_t(op.window.width) * (bits / 8);
        if (used[k] > w.source.bytes[k] || std::size_t(op.window.x) * (bits / 8) + used[k] > in.bytes[k]) return 1;
        from += in.bytes[k];
    }
    w.rows_window = QEngWin{0, op.window.y, int(input.dims[0]), op.window.height};
    w.rows.inputs[0] = &input;
    inner::ArgList a;
    a.add("input:h", {w.rows.inputs}).add("window:wi", {&w.rows_window});
    if (const int r = start_flow_stage(st, w.rows, "crop", "Crop", a.argv()); r != 1) return r;
    std::copy(offsets, offsets + in.total, w.from);
    std::copy(used, used + in.total, w.used);
    w.rows_line = in.line;
    w.cut = true;
    return 1;
}

int init(SelectionsOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    st->endPoint = end;
    op.w = std::make_unique<Work>();
    Work& w = *op.w;
    int has_qengine = 0, has_command = 0, has_selection = 0, invert = 0, has_blur = 0, debug = 0, has_input = 0;
    opkit::Text qengine, command, selection_text;
    int blur = 0;
    QEngHeaderStruct** inputs = nullptr;
    if (opkit::parse_args(argv, selections_args,
                          {{&has_qengine, &qengine}, {&has_command, &command}, {&has_selection, &selection_text},
                           {&invert}, {&has_blur, &blur}, {&debug}, {&has_input, &inputs}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngSelections:  Error parsing arguments.");
    int count = 0;
    while (has_input && inputs != nullptr && count < 2 && inputs[count] != nullptr) ++count;
    if (count > 1) return opkit::refuse(st, msg::headers, "QEngSelections: Only one or no input headers is supported");
    if (!has_selection || !selection_text) return opkit::refuse(st, msg::arguments, "QEngSelections: Selection not given");
    w.selection = selection_text.get();
    op.invert = invert != 0;
    if (!has_blur) blur = 0;
    if (has_command && has_qengine)
        return opkit::refuse(st, msg::arguments, "QEngSelections: only qengine or command may be given");
    if (has_command) {
        w.inner_name = "qerun";
        w.command = command ? command.get() : "";
    } else if (has_qengine) {
        w.inner_name = qengine ? qengine.get() : "";
    }
    op.engine = has_command || has_qengine;
    QEngHeaderStruct* const input = count == 1 ? inputs[0] : nullptr;
    if (input == nullptr && !op.engine)
        return opkit::refuse(st, msg::arguments, "QEngSelections: No input and no op is not supported");
    st->processPoint = input == nullptr ? process_generator : op.engine ? process_composite : process_mask_only;

    QEngInitPoint inner_init = nullptr;
    if (op.engine) {
        w.desc.reset(QEngAllocFuncDesc());
        if (!w.desc) return opkit::refuse(st, msg::allocation, "QEngSelections: Error allocating function description.");
        if (QEngFindAndReadFuncDesc(w.inner_name.c_str(), w.desc.get()) != 1) {
            // The same 0 comes when memory runs out: a name the engine knows was not absent.
            QEngInitPoint known = nullptr;
            if (QEngLoadInitPointByName(w.inner_name.c_str(), &known) == 1) throw std::bad_alloc();
            return fail(st, msg::inner_operation, -1, "QEngSelections: Error in reading description of %s.",
                        w.inner_name.c_str());
        }
        const char* symbol = w.desc->initSymbol != nullptr ? w.desc->initSymbol : "";
        inner_init = w.desc->initFunc;
        if (inner_init == nullptr && QEngRetrieveInit(symbol, &inner_init) != 1) inner_init = nullptr;
        if (inner_init == nullptr)
            return fail(st, msg::inner_operation, -1, "QEngSelections: Error retrieving init function <%s>.", symbol);
    }

    QEngHeaderStruct* current = input;
    QEngHeaderStruct* full = input;
    QEngHeaderStruct* background = input;
    if (input != nullptr) {
        if (const int r = test_header(st, *input); r != 1) return r;
        if (op.engine) {
            w.autoformat.inputs[0] = input;
            inner::ArgList a;
            a.add("input:h", {w.autoformat.inputs}).add("qengine:s", {w.inner_name.c_str()});
            if (const int r = start_flow_stage(st, w.autoformat, "autoformat", "AutoFormat", a.argv()); r != 1) return r;
            if (const int r = test_header(st, *w.autoformat.header); r != 1) return r;
            current = full = background = w.autoformat.header;
            w.autoformat_idle = same_lines(*input, *w.autoformat.header);
        }
        const int width = int(full->dims[0]), height = int(full->dims[1]);
        if (const int r = create_selection(op, width, height, blur, !op.engine); r != 1) return r;
        // An empty window, or none (a selection of Exclude polygons only), takes the image.
        QEngWin win = w.region->window;
        if (op.invert && !op.engine) win = QEngWin{0, 0, width, height};
        const int m = std::max(blur, 0) / 2;  // a negative blur is none, and widens nothing
        const long long x0 = std::max<long long>(0, (long long)win.x - m), y0 = std::max<long long>(0, (long long)win.y - m);
        const long long x1 = std::min<long long>(width, (long long)win.x + win.width + m);
        const long long y1 = std::min<long long>(height, (long long)win.y + win.height + m);
        op.window = x1 > x0 && y1 > y0 ? QEngWin{int(x0), int(y0), int(x1 - x0), int(y1 - y0)}
                                       : QEngWin{0, 0, width, height};
        if (op.window.x != 0 || op.window.y != 0 || op.window.width != width || op.window.height != height) {
            w.crop.inputs[0] = current;
            inner::ArgList a;
            a.add("input:h", {w.crop.inputs}).add("window:wi", {&op.window});
            if (const int r = start_flow_stage(st, w.crop, "crop", "Crop", a.argv()); r != 1) return r;
            current = w.crop.header;
        }
    }

    if (op.engine) {
        w.inner_argv = inner_arguments(argv);
        std::vector<QEngWord>& a = w.inner_argv;
        QEngHeaderStruct* given = op.invert ? full : current;
        w.inner.inputs[0] = given;
        if (input != nullptr) {
            a.push_back(reinterpret_cast<QEngWord>("input:h"));
            a.push_back(reinterpret_cast<QEngWord>(w.inner.inputs));
            a.push_back(0);
        }
        if (has_command) {
            a.push_back(reinterpret_cast<QEngWord>("command:s"));
            a.push_back(reinterpret_cast<QEngWord>(w.command.c_str()));
            a.push_back(0);
        }
        a.push_back(QENG_ARGV_END);
        const std::string symbol = w.desc->initSymbol != nullptr ? w.desc->initSymbol : w.inner_name;
        if (const int r = start_stage(st, w.inner, inner_init, symbol, w.inner_name, a.data()); r != 1) return r;
        if (const int t = test_header(st, *w.inner.header); t != 1) return t;
        // The mask is read at the window's columns and the result merged at its place:
        // an operation that changes the size would be read past.
        if (input != nullptr && (w.inner.header->dims[0] != given->dims[0] || w.inner.header->dims[1] != given->dims[1]))
            return fail(st, msg::input_format, -1, "QEngSelections: %s changes the image size (%u x %u to %u x %u)",
                        w.inner_name.c_str(), unsigned(given->dims[0]), unsigned(given->dims[1]),
                        unsigned(w.inner.header->dims[0]), unsigned(w.inner.header->dims[1]));
        if (input != nullptr && op.invert)
            background = w.inner.header;
        else
            current = w.inner.header;
        if (input == nullptr) {
            const int width = int(current->dims[0]), height = int(current->dims[1]);
            if (const int c = create_selection(op, width, height, blur, true); c != 1) return c;
            op.window = QEngWin{0, 0, width, height};
        }
    }
    if (const int r = make_output(op, *current); r != 1) return r;
    if (input != nullptr && !op.engine && w.crop.state)
        if (const int r = start_cut(op, *input); r != 1) return r;

    const QEngHeaderStruct* result = w.output.get();
    if (input != nullptr && op.engine) {
        w.nmerge.inputs[0] = background;
        w.nmerge.inputs[1] = w.output.get();
        w.offset[0] = op.window.x;
        w.offset[1] = op.window.y;
        inner::ArgList a;
        a.add("input:h", {w.nmerge.inputs}).add_ints("offset:#i", w.offset, w.offset + 2);
        if (const int r = start_flow_stage(st, w.nmerge, "nmerge", "NMerge", a.argv()); r != 1) return r;
        result = w.nmerge.header;
    }
    op.c.headers[0] = result->copy != nullptr ? result->copy(result) : nullptr;
    if (op.c.headers[0] == nullptr) return opkit::refuse(st, msg::allocation, "QEngSelections: Error allocating output headers");
    return 1;
}

}  // namespace
}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngSelections(QEngArgv argv, QEngState** state) {
    return imgforge::opkit::run_chunk_op<imgforge::filters::SelectionsOp>(
        state, nullptr, [&](imgforge::filters::SelectionsOp& op) { return imgforge::filters::init(op, argv); });
}

namespace imgforge::filters {
extern const QEngFuncDesc selections_descriptor =
    opkit::Describe("selections", "QEngSelections", QEngSelections)
        .args(selections_args)
        .bit_depths(selections_depths)
        .inputs(-1)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("performs selection (non-rectangular) operation on specified QEngines processing",
               "file://${QE_RELEASE}/doc/xml/qeng/selections.xml")
        .categories(selections_categories);
}  // namespace imgforge::filters
