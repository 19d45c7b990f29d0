// The connected-component analysis: the components of the black pixels (0 bits) of a 1-bit
// framed raster ("pixr"), inside an optional window, with their boxes, masses and run
// counts (and with "runs:" every run), as text or as 24- or 32-byte info entries. It
// streams: two scanlines of runs and the open components are all it keeps, and a component
// is reported on the scanline that shows it has ended. Exports the init point QEngCCInfo.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/byteorder.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "toolkit/analysis/field_texts.h"
#include "toolkit/analysis/info_output.h"
#include "toolkit/analysis/text_report.h"

namespace imgforge::toolkit::analysis {
namespace ccinfo {
namespace {

// Runs are held in 16 bits between sentinels at -32752 and 32752 in the stored form; a
// framed line must stay below that.
constexpr std::int32_t coordinate_limit = 32752;
constexpr std::size_t symbols_per_block = 128;
constexpr std::size_t runs_per_block = 256;
constexpr std::size_t entries_per_chunk = 1024;


const char* const cc_args[] = {"ascii:", "file:s", "window:wi", "fwindow:wf", "minwidth:i", "minheight:i",
                               "runs:",  "four:",  "eight:",    "input:h",    nullptr};
const char* const cc_formats[] = {"type(pixr) photometry(graylinear) image(1) mask(0) omega(0) pad(4)", nullptr};
const char* const cc_categories[] = {"analyzers", nullptr};
const char* const plain_fields[] = {"boundingbox:iiii", "mass:i", "nruns:i", nullptr};
const char* const run_fields[] = {"boundingbox:iiii", "mass:i", "nruns:i", "runleft:i", "runright:i", nullptr};

// Records of one kind in blocks, chained into a free list; nothing is allocated per run.
template <class T, std::size_t per_block>
class BlockPool {
public:
    // A record as T{}; throws std::bad_alloc when a further block cannot be had.
    T* take() {
        if (free_ == nullptr) grow();
        T* t = free_;
        free_ = t->next_free;
        *t = T{};
        return t;
    }
    void give(T* t) noexcept {
        t->next_free = free_;
        free_ = t;
    }

private:
    void grow() {
        blocks_.push_back(std::make_unique<T[]>(per_block));
        T* b = blocks_.back().get();
        for (std::size_t k = 0; k < per_block; ++k) give(&b[k]);
    }
    std::vector<std::unique_ptr<T[]>> blocks_;
    T* free_ = nullptr;
};

// One run of a component's list ("runs:").
struct RunNode {
    RunNode* next_free;
    RunNode* next;
    std::int32_t first, last;
};

struct Symbol {
    Symbol* next_free;
    Symbol* parent;  // set once merged into another
    std::int32_t left, right, top;
    std::int64_t mass, nruns;
    RunNode* head;   // newest first
    RunNode* tail;
    std::int64_t seen_below;   // the scanline on which a run of the next line joined it
    std::int64_t last_marked;  // the scanline on which its rightmost run above was marked
};

// A run of a scanline, in framed coordinates, and the component it belongs to.
struct LineRun {
    std::int32_t first, last;
    Symbol* comp;
    bool rightmost;  // the rightmost run of its component on that line
};

struct Finished {
    Symbol* sym;
    std::int32_t bottom;  // last row, framed
};

struct CCOp {
    opkit::OpHead head;
    int ascii, has_file, has_min_w, has_min_h, runs, four, eight, has_input;
    opkit::Text file;
    opkit::WindowArgs win_args;
    int min_w, min_h;
    void* input;
    TextStream text;
    std::int32_t width, height, frame;
    std::int64_t total_rows;
    std::size_t line_bytes;
    std::size_t lead;            // the pad in front of a chunk's lines (Encoding.offset)
    std::int32_t x0, x1;         // window columns, framed, inclusive (x1 < x0: empty)
    std::int64_t y0, y_end;      // window rows, framed: [y0, y_end)
    std::int32_t slack;
    std::int64_t line;           // the next scanline
    bool flushed;                // the scanline after the window is done
    bool ended;                  // the output stream was ended
    std::vector<LineRun> prev, cur;
    std::vector<Finished> pending;  // complete, not yet reported
    std::size_t pending_at;         // the first pending not fully reported
    RunNode* run_cursor;            // "runs:": the next run of pending[pending_at]
    std::vector<Symbol*> absorbed;  // merged this scanline, released at its end
    BlockPool<Symbol, symbols_per_block> symbols;
    BlockPool<RunNode, runs_per_block> run_nodes;
    InfoFields fields;
    std::size_t entry_bytes;
};

Symbol* root_of(Symbol* s) {
    while (s->parent != nullptr) s = s->parent;
    return s;
}

// The 0-bit runs of a framed row between the window's columns, in increasing x.
void extract_runs(const CCOp& op, const unsigned char* row, std::vector<LineRun>& out) {
    out.clear();
    if (op.x1 < op.x0) return;
    // pixr rows are host-order 32-bit words, the first pixel in the most significant bit
    // (as the pixr operation lays them out).
    const auto ink = [row](std::int32_t k) {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * std::size_t(k), 4);
        return ~v;
    };
    const std::int32_t last_word = op.x1 >> 5;
    std::int32_t x = op.x0;
    while (x <= op.x1) {
        // Start: the next ink bit; words without ink are passed whole.
        std::int32_t k = x >> 5;
        std::uint32_t w = ink(k) & (0xffffffffu >> (x & 31));
        while (w == 0 && k < last_word) w = ink(++k);
        if (w == 0) return;
        const std::int32_t start = k * 32 + __builtin_clz(w);
        if (start > op.x1) return;
        // End: the next paper bit; words of ink are passed whole.
        std::uint32_t p = ~ink(k) & (0xffffffffu >> (start & 31));
        while (p == 0 && k < last_word) p = ~ink(++k);
        std::int32_t end = p == 0 ? op.x1 : k * 32 + __builtin_clz(p) - 1;
        end = std::min(end, op.x1);
        out.push_back(LineRun{start, end, nullptr, false});
        x = end + 2;
    }
}

void add_run(CCOp& op, Symbol* s, const LineRun& r) {
    s->mass += r.last - r.first + 1;
    ++s->nruns;
    s->left = std::min(s->left, r.first);
    s->right = std::max(s->right, r.last);
    if (op.runs) {
        RunNode* n = op.run_nodes.take();
        n->first = r.first;
        n->last = r.last;
        n->next = s->head;
        s->head = n;
        if (s->tail == nullptr) s->tail = n;
    }
}

Symbol* open_symbol(CCOp& op, const LineRun& r, std::int32_t top) {
    Symbol* s = op.symbols.take();
    s->left = r.first;
    s->right = r.last;
    s->top = top;
    s->seen_below = -1;
    s->last_marked = -1;
    add_run(op, s, r);
    return s;
}

void release(CCOp& op, Symbol* s) {
    for (RunNode* n = s->head; n != nullptr;) {
        RunNode* next = n->next;
        op.run_nodes.give(n);
        n = next;
    }
    op.symbols.give(s);
}

// The older component (smaller top; on a tie the left one) absorbs the other.
Symbol* merge(CCOp& op, Symbol* a, Symbol* b) {
    if (b->top < a->top) std::swap(a, b);
    a->left = std::min(a->left, b->left);
    a->right = std::max(a->right, b->right);
    a->mass += b->mass;
    a->nruns += b->nruns;
    if (b->head != nullptr) {
        if (a->head == nullptr) a->head = b->head;
        else a->tail->next = b->head;
        a->tail = b->tail;
    }
    b->head = b->tail = nullptr;
    b->parent = a;
    op.absorbed.push_back(b);
    return a;
}

// Links the runs of row y (op.cur) to those of row y - 1 (op.prev), completes the
// components that row y does not continue, in the order of their rightmost run above.
void link_line(CCOp& op, std::int64_t y) {
    const std::int32_t s = op.slack;
    std::size_t j = 0;
    for (LineRun& c : op.cur) {
        // Runs above that end too far left touch neither this run nor any after it.
        while (j < op.prev.size() && op.prev[j].last + s < c.first) ++j;
        Symbol* root = nullptr;
        for (std::size_t k = j; k < op.prev.size() && op.prev[k].first <= c.last + s; ++k) {
            Symbol* r = root_of(op.prev[k].comp);
            if (root == nullptr) root = r;
            else if (r != root) root = merge(op, root, r);
        }
        if (root == nullptr) {
            c.comp = open_symbol(op, c, std::int32_t(y));
        } else {
            add_run(op, root, c);
            c.comp = root;
        }
    }
    for (LineRun& c : op.cur) {
        c.comp = root_of(c.comp);
        c.comp->seen_below = y;
    }
    for (auto it = op.prev.rbegin(); it != op.prev.rend(); ++it) {
        Symbol* r = root_of(it->comp);
        it->rightmost = r->last_marked != y;
        r->last_marked = y;
    }
    for (const LineRun& p : op.prev) {
        if (!p.rightmost) continue;
        Symbol* r = root_of(p.comp);
        if (r->seen_below == y) continue;
        const std::int64_t h = y - r->top;
        if (r->right - r->left + 1 >= op.min_w && h >= op.min_h) op.pending.push_back(Finished{r, std::int32_t(y - 1)});
        else release(op, r);
    }
    for (Symbol* a : op.absorbed) release(op, a);
    op.absorbed.clear();
}

// Processes the next scanline (row null for one past the image): its runs, when inside the
// window, are linked to the last line's.
void next_line(CCOp& op, const unsigned char* row) {
    const std::int64_t y = op.line++;
    if (y < op.y0 || y > op.y_end || op.flushed) return;
    if (y < op.y_end && row != nullptr) extract_runs(op, row, op.cur);
    else op.cur.clear();
    link_line(op, y);
    std::swap(op.prev, op.cur);
    if (y == op.y_end) op.flushed = true;
}

// With frame 0 and a window to the bottom no scanline follows the last: its components end
// with the image.
void finish_image(CCOp& op) {
    if (!op.flushed && op.line >= op.total_rows) {
        op.line = std::max(op.line, op.y_end);
        next_line(op, nullptr);
    }
}

bool write_text(QEngIO* io, const char* text) {
    return QEngIOWriteString(io, text) == int(std::strlen(text));
}

int text_report(CCOp& op) {
    char buf[320];
    for (; op.pending_at < op.pending.size(); ++op.pending_at) {
        const Finished& f = op.pending[op.pending_at];
        Symbol* s = f.sym;
        const int n = std::snprintf(buf, sizeof buf, "boundingbox: %d %d %d %d\nmass:        %lld\nnruns:       %lld\n",
                                    s->left - op.frame, s->top - op.frame, s->right - s->left + 1,
                                    f.bottom - s->top + 1, static_cast<long long>(s->mass),
                                    static_cast<long long>(s->nruns));
        if (n <= 0) return 0;
        if (!op.runs) {
            if (!write_text(op.text.get(), buf)) return 0;
        } else {
            for (const RunNode* r = s->head; r != nullptr; r = r->next) {
                char run[80];
                std::snprintf(run, sizeof run, "runleft:     %d\nrunright:    %d\n\n", r->first - op.frame,
                              r->last - op.frame);
                if (!write_text(op.text.get(), buf) || !write_text(op.text.get(), run)) return 0;
            }
        }
        release(op, s);
    }
    op.pending.clear();
    op.pending_at = 0;
    return 1;
}

int scan_failed(QEBase* base, bool memory) {
    return memory ? fail(&base->state, msg::allocation, -1, "Cannot extend the component record pools.")
                  : fail(&base->state, msg::processing, -1, "unexpected internal failure");
}

int text_work(QEBase* base, unsigned char* row) {
    CCOp& op = opkit::op_of<CCOp>(base);
    return guarded(
        [&]() -> int {
            next_line(op, row + op.lead);
            finish_image(op);
            if (text_report(op) != 1) return fail(&base->state, msg::io, -1, "Error writing component report.");
            if (op.text->flush != nullptr && op.line == op.total_rows) op.text->flush(op.text.get());
            return 1;
        },
        [&](bool memory) { return scan_failed(base, memory); });
}

// Fills entries from the pending components; a component with more runs than are offered
// continues in the next call. The entries written.
unsigned fill_entries(CCOp& op, unsigned char** out, unsigned count) {
    QEngInfoField* const* f = op.fields.get();
    unsigned made = 0;
    while (op.pending_at < op.pending.size() && made < count) {
        const Finished& fin = op.pending[op.pending_at];
        Symbol* s = fin.sym;
        if (op.runs && op.run_cursor == nullptr) op.run_cursor = s->head;
        const int box[4] = {s->left - op.frame, s->top - op.frame, s->right - s->left + 1, fin.bottom - s->top + 1};
        do {
            unsigned char* e = out[made++];
            std::fill(e, e + op.entry_bytes, 0);
            for (int k = 0; k < 4; ++k) QEngSetInfoFieldInt(f[0], e, k, box[k]);
            QEngSetInfoFieldInt(f[1], e, 0, int(s->mass));
            QEngSetInfoFieldInt(f[2], e, 0, int(s->nruns));
            if (op.runs) {
                QEngSetInfoFieldInt(f[3], e, 0, op.run_cursor->first - op.frame);
                QEngSetInfoFieldInt(f[4], e, 0, op.run_cursor->last - op.frame);
                op.run_cursor = op.run_cursor->next;
            }
        } while (op.runs && op.run_cursor != nullptr && made < count);
        if (op.runs && op.run_cursor != nullptr) break;
        release(op, s);
        ++op.pending_at;
    }
    if (op.pending_at == op.pending.size()) {
        op.pending.clear();
        op.pending_at = 0;
    }
    return made;
}

int info_work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned*, unsigned* in_consumed,
              unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    CCOp& op = opkit::op_of<CCOp>(base);
    return guarded(
        [&]() -> int {
            unsigned used = 0, made = fill_entries(op, out_lines, out_count);
            while (op.pending.empty() && used < in_count) {
                next_line(op, in_lines[used++] + op.lead);
                finish_image(op);
                made += fill_entries(op, out_lines + made, out_count - made);
            }
            *in_consumed = used;
            *out_produced = made;
            if (op.pending.empty() && op.line >= op.total_rows && !op.ended) {
                op.ended = true;
                base->finishOutputStream(base, 0);
            }
            return 1;
        },
        [&](bool memory) { return scan_failed(base, memory); });
}

// The rasters hold one bilevel part and three or more dimensions (the frame's width and
// the pad after the width and height).
const opkit::InputRules cc_rules =
    opkit::InputRules()
        .own_text("Input must have 1 separation.", [](const QEngHeaderStruct& in) { return in.imageParts == 1; })
        .photometry_text("Input image must have gray linear photometry.", {QENG_COLOR_GRAY_LINEAR})
        .own_text("Input image must be 1 bit per pixel.",
                  [](const QEngHeaderStruct& in) { return in.bitsPerSample[0] == 1; })
        .compression_text("Input image must be uncompressed.")
        .type_text(opkit::header_type(QENG_HDR_TYPE_PIXR), "Unsupported input header type.")
        .dimensions_text("Unsupported input header type.", {false, true, 0, 3});

int check_input(QEngState* st, const QEngHeaderStruct& in) {
    const auto no = [st](const char* text) { return fail(st, msg::input_format, -1, "%s", text); };
    opkit::Layout layout;
    if (const int r = opkit::accept(st, nullptr, in, cc_rules, layout); r != 1) return r;
    // Framed coordinates are held below 32752.
    if (in.dims[2] >= std::uint32_t(coordinate_limit) ||
        std::uint64_t(in.dims[0]) + 2 * std::uint64_t(in.dims[2]) > std::uint64_t(coordinate_limit - 1))
        return no("Input image too wide for component analysis.");
    if (in.dims[1] > 0x7fffffffu) return no("Unsupported input header type.");
    // The pad only brings the framed area to an aligned byte: less than the alignment.
    if (opkit::dimension(in, 3) != 0 && opkit::dimension(in, 3) >= in.alignment) return no("Unsupported input header type.");
    const std::uint64_t words = (std::uint64_t(in.dims[0]) + 2 * std::uint64_t(in.dims[2]) + 31) / 32;
    if (std::uint64_t(in.bytesPerLine[0]) < words * 4) return no("Line bytes of the input do not hold its pixels.");
    return 1;
}

int init(CCOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    opkit::WindowArgs& w = op.win_args;
    if (opkit::parse_args(argv, cc_args,
                          {{&op.ascii},
                           {&op.has_file, &op.file},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_min_w, &op.min_w},
                           {&op.has_min_h, &op.min_h},
                           {&op.runs},
                           {&op.four},
                           {&op.eight},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = check_input(st, *in); r != 1) return r;
    op.width = std::int32_t(in->dims[0]);
    op.height = std::int32_t(in->dims[1]);
    op.frame = std::int32_t(in->dims[2]);
    op.total_rows = std::int64_t(op.height) + 2 * std::int64_t(op.frame);
    op.line_bytes = in->bytesPerLine[0];
    // The shape addresses lines from the start of a chunk's data; the pixr layout puts them after the pad.
    op.lead = opkit::dimension(*in, 3);

    QEngWin win{};
    if (const int r = opkit::resolve_window(st, "", w, op.width, op.height, false, *in, win); r != 1) return r;
    op.x0 = win.x + op.frame;
    op.x1 = win.x + win.width - 1 + op.frame;
    op.y0 = std::int64_t(win.y) + op.frame;
    op.y_end = op.y0 + win.height;

    if (const int r = open_text_report(st, op.has_file, op.file, op.ascii, op.text, "Error opening output file."); r != 1)
        return r;
    op.slack = op.four && !op.eight ? 0 : 1;
    op.min_w = op.has_min_w ? std::clamp(op.min_w, 1, std::max(op.width, 1)) : 1;
    op.min_h = op.has_min_h ? std::clamp(op.min_h, 1, std::max(op.height, 1)) : 1;
    // A line holds at most one run per two pixels.
    const std::size_t most_runs = std::size_t(std::max(op.x1 - op.x0 + 1, 0)) / 2 + 1;
    op.prev.reserve(most_runs);
    op.cur.reserve(most_runs);
    op.pending.reserve(most_runs);
    op.absorbed.reserve(most_runs);

    if (op.text) {
        b->workCallback.si = text_work;
        return QEBase_SI(b, in);
    }
    const char* const* texts = op.runs ? run_fields : plain_fields;
    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(texts, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
    op.fields.reset(raw);
    op.entry_bytes = std::size_t(QEngGetInfoFieldsTotal(raw));
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", raw, 0, &out, msg::allocation); r != 1) return r;
    op.head.out_header = out;
    out->dimCount = 2;
    out->dims[1] = 0;
    // A page has thousands of components: many entries a chunk, not one a call.
    out->preferredChunk = std::uint32_t(op.entry_bytes * entries_per_chunk);
    if (const int r = set_field_texts(st, out, texts); r != 1) return r;
    b->workCallback.svisvo = info_work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace ccinfo

extern "C" IMGFORGE_API int QEngCCInfo(QEngArgv argv, QEngState** state) {
    return opkit::run_op<ccinfo::CCOp>(state, "ccinfo", {},
                                       [&](ccinfo::CCOp& op) { return ccinfo::init(op, argv); });
}

namespace ccinfo {
extern const QEngFuncDesc descriptor = opkit::Describe("ccinfo", "QEngCCInfo", QEngCCInfo)
                                           .args(cc_args)
                                           .outputs(-1)
                                           .formats(cc_formats)
                                           .about("performs connected component analysis on a binary image",
                                                  "file://${QE_RELEASE}/doc/xml/qeng/ccinfo.xml")
                                           .categories(cc_categories);
}  // namespace ccinfo

}  // namespace imgforge::toolkit::analysis
