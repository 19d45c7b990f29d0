// cspace: converts into a requested colour space by planning a short chain of the engine's
// converters (fastspace, quickchangespace, changespace) and colormap operations (convert,
// floyd, unmap) per input, started at init and run chunk by chunk.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_desc.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::colour_ops {
namespace {

// Chunk flag saying that the output chunk already holds a buffer with its capacity. The process
// functions read it on this operation's own output chunks, and run_op sets it to offer its target
// to an inner operation.
constexpr int consumer_buffer = 0x40;
constexpr int flag_in_place = 1;  // the operation may write its output over its input
// Set on this operation's own state and tested on the inner ones: a leading operation that cannot
// run in place still avoids slicing when it carries this flag.
constexpr int flag_converter = 8;
// Lines per pass when an input is sliced: a chunk of 40 lines runs as 16, 16 and 8.
constexpr int slice_lines = 16;

// The values index the three name tables below and Impl's found and inits, so a new operation
// needs an entry at the same position in each table, before sub_count.
enum Sub { op_convert, op_unmap, op_fast, op_quick, op_change, op_floyd, sub_count };
const char* const sub_names[sub_count] = {"convert", "unmap", "fastspace", "quickchangespace", "changespace",
                                          "floyd"};
const char* const sub_missing[sub_count] = {"Convert", "Unmap", "FastSpace", "Quickchangespace", "ChangeSpace",
                                            "Floyd"};
const char* const sub_invoking[sub_count] = {"QEngConvert", "QEngUnmap", "FastSpace", "Quickchangespace",
                                             "ChangeSpace", "QEngFloyd"};

// Kept in the same order as the slots that init hands to parse_args; a new option goes into both
// at the same position. undercolor and levels appear twice because each is accepted in two types.
const char* const cspace_args[] = {"outspace:s", "auto:#s",    "precise:",   "quick:",      "undercolor:i",
                                   "undercolor:f", "inwhite:#s", "outwhite:#s", "operator:s",  "levels:#i",
                                   "levels:s",   "bias:i",     "expert:",    "ingamma:f",   "outgamma:f",
                                   "inoffset:f", "outoffset:f", "inprim:#s",  "outprim:#s",  "debug:",
                                   "input:h",    nullptr};
const char* const cspace_formats[] = {
    "image(8,16,32) mask(*) omega(*) uniform(image) interleave(scanline) photometry(*) pad(*)",
    "image(1,2,4,8) mask(*) omega(*) uniform(image) interleave(scanline) photometry(buildmap.*) pad(*)",
    "image(8,16,32) mask(8,16,32) omega(8,16,32) interleave(pixel) photometry(*) pad(*)",
    "image(1,2,4,8) mask(1,2,4,8) omega(1,2,4,8) interleave(pixel) photometry(buildmap.*) pad(*)", nullptr};
const int cspace_depths[] = {8, 16, 32, -1};
const char* const cspace_categories[] = {"formatter", nullptr};

// Parsed options. A has_ field tells whether the caller gave the option, so a value of 0 can be
// told apart from an absent one.
struct Args {
    int has_outspace = 0, has_auto = 0, precise = 0, quick = 0, has_under_i = 0, has_under = 0;
    int has_inwhite = 0, has_outwhite = 0, has_operator = 0, has_levels = 0, has_levels_text = 0, has_bias = 0;
    int expert = 0, has_ingamma = 0, has_outgamma = 0, has_inoffset = 0, has_outoffset = 0, has_inprim = 0;
    int has_outprim = 0, debug = 0, has_input = 0;
    opkit::Text outspace, oper, levels_text;
    opkit::List<char*> autos, inwhite, outwhite, inprim, outprim;
    opkit::List<int> levels;
    int under_percent = 0, bias = 0;
    double undercolor = 0, ingamma = 0, outgamma = 0, inoffset = 0, outoffset = 0;
    void* input = nullptr;
    std::vector<int> level_values;  // "levels:#i", or "levels:s" parsed
    std::string operator_text;      // cleared when an auto entry matched

    // True when an option changes the result even between equal spaces. init then plans a
    // conversion it would otherwise leave out, for example sRGB to sRGB with ingamma.
    bool colour_options() const {
        return has_inwhite || has_outwhite || has_ingamma || has_outgamma || has_inoffset || has_outoffset ||
               has_inprim || has_outprim;
    }
    // Options describing the source belong to the first conversion of a chain and those describing
    // the result to the last; the two tests let start_chain split them when there are two
    // conversions.
    bool in_options() const { return has_inwhite || has_ingamma || has_inoffset || has_inprim; }
    bool out_options() const { return has_outwhite || has_outgamma || has_outoffset || has_outprim; }
};

// One input's plan and chain.
struct Input {
    QEngHeaderStruct* copy = nullptr;  // the header given a grey colormap; owned
    // The header the next operation starts on. It begins as the caller's header, moves to the copy
    // or to the newest operation's output header, and ends as this input's entry in the output
    // header list. Not owned through this pointer.
    QEngHeaderStruct* current = nullptr;
    // The steps of the plan, set by init and carried out by start_chain in this order.
    bool make_map = false, first = false, reduce = false, expand = false, final_step = false;
    // c1 is the target of the first conversion and c2 that of the final one. p is the input's
    // space, with both map values folded into one, and pm is the space of the map's colours when p
    // is a map.
    QEngColor c1 = 0, c2 = 0, p = 0, pm = 0;
    // Started operations in running order; end_cspace ends them.
    std::vector<QEngState*> ops;
    // in_place holds while the chain may write over the input chunk. slicing makes run_chain work
    // in short runs of lines, with intermediate results kept out of the destination.
    bool in_place = true, slicing = false;
    bool deep = false;  // the input's image parts are not 8-bit
    std::size_t in_line = 0, out_line = 0;
    unsigned char* work = nullptr;  // engine memory, owned
    std::vector<std::size_t> op_line;             // output line bytes of each operation
    std::vector<std::vector<unsigned char>> stage;  // output gathered from several calls
    // Bytes held by work; chain_process grows the buffer but does not shrink it.
    std::size_t work_size = 0;

    bool plans() const { return make_map || first || reduce || expand || final_step; }
};

// Everything behind one state. The engine state points straight into headers, in_list and
// out_list, and the lists point into the chunk vectors, so none of these may be resized once init
// has published them.
struct Impl {
    Args a;
    // The destination: t is the space asked for, and tm is the space of the map's colours, which
    // matters when t is a map.
    QEngColor t = 0, tm = QENG_COLOR_RGB_LINEAR;
    bool pass = false;
    // Results of the lookups made in init. A missing operation is an error only when a plan needs
    // it, which start checks.
    bool found[sub_count] = {};
    QEngInitPoint inits[sub_count] = {};
    std::vector<Input> inputs;
    std::vector<QEngHeaderStruct*> headers;
    std::vector<QEngChunk> in_chunks, out_chunks;
    std::vector<QEngChunk*> in_list, out_list;
};

// state has to stay the first member: the engine handles a QEngState pointer, and the code casts
// it back to this type.
struct CSpaceState {
    QEngState state;
    Impl* impl;
};

Impl& impl_of(QEngState* st) { return *reinterpret_cast<CSpaceState*>(st)->impl; }

bool is_map(QEngColor c) { return c == QENG_COLOR_BUILD_MAP || c == QENG_COLOR_MAP; }
// Folds the two map values into one, so the planning code can compare with QENG_COLOR_BUILD_MAP
// alone.
QEngColor as_map(QEngColor c) { return c == QENG_COLOR_MAP ? QENG_COLOR_BUILD_MAP : c; }

// The pairs fastspace is chosen for.
bool fast_pair(QEngColor from, QEngColor to) {
    using C = QEngColor;
    const C G = QENG_COLOR_GRAY_LINEAR, R = QENG_COLOR_RGB_LINEAR, Y = QENG_COLOR_YES_LINEAR, L = QENG_COLOR_CIELAB,
            K = QENG_COLOR_CMYK_LINEAR, B = QENG_COLOR_BGR, SB = QENG_COLOR_SBGR, F = QENG_COLOR_FAXLAB,
            SL = QENG_COLOR_SLUM, S = QENG_COLOR_SRGB, YC = QENG_COLOR_YCBCR;
    auto in = [to](std::initializer_list<C> list) {
        for (C c : list)
            if (c == to) return true;
        return false;
    };
    // The table is not symmetric, so a pair has to be looked up in its own direction: linear CMYK
    // can be reached from linear grey, RGB and BGR, but YCbCr only from the latter two. Pairs not
    // listed fall to quickchangespace.
    if (from == G) return in({G, R, Y, L, K, B, SB, F, SL, S});
    if (from == R || from == B) return in({G, R, Y, L, K, B, SB, YC, F, SL, S});
    if (from == L || from == F) return in({G, R, Y, L, B, SB, F, SL, S});
    if (from == Y) return in({G, R, Y, L, B, F});
    if (from == K) return in({G, R, B});
    if (from == SB || from == SL || from == S) return in({G, R, L, B, SB, F, SL, S});
    if (from == YC) return in({R, B});
    return false;
}

// Checks image, mask and extra parts together, up to the size of the bitsPerSample array. A header
// without any parts counts as not 8-bit.
bool all_parts_8(const QEngHeaderStruct& h) {
    const unsigned n = h.imageParts + h.maskParts + h.extraParts;
    for (unsigned k = 0; k < n && k < QENG_HDR_MAX_PARTS; ++k)
        if (h.bitsPerSample[k] != 8) return false;
    return n > 0;
}

// Starts one operation on the arguments given and makes its first output header in.current, which
// is how the steps of a chain connect. Returns 1, or the failure already recorded on st; callers
// pass any other value straight up.
int start(QEngState* st, Impl& s, Input& in, Sub which, inner::ArgList& args) {
    if (!s.found[which]) {
        // A lookup that succeeds now failed for want of memory before.
        if (QEngLoadInitPointByName(sub_names[which], &s.inits[which]) == 1) throw std::bad_alloc();
        return fail(st, msg::inner_operation, -1, "%s needed but not found", sub_missing[which]);
    }
    QEngState* made = nullptr;
    const int r = QEngCallInit(s.inits[which], args.argv(), &made);
    if (made != nullptr) in.ops.push_back(made);  // ended by the end callback, even when it failed
    if (r != 1) {
        // Result 0 without a state is reported as an allocation failure; any other result without
        // a state becomes -1. When a state exists, its own message is quoted instead.
        if (made == nullptr && r == 0)  // no state at all: memory ran out
            return fail(st, msg::allocation, 0, "QEngCSpace: Error invoking %s", sub_invoking[which]);
        if (made == nullptr) return QEngSetError(st, -1, "QEngCSpace: Error invoking %s", sub_invoking[which]);
        const char* m = QEngGetErrorMsg(made);
        return QEngSetError(st, -1, "QEngCSpace: SubState[%s]", m != nullptr ? m : "");
    }
    auto* out = made->outHeaders != nullptr ? static_cast<QEngHeaderStruct*>(made->outHeaders[0]) : nullptr;
    if (out == nullptr) return QEngSetError(st, -1, "QEngCSpace: SubState[%s]", "no output header");
    in.current = out;
    return 1;
}

// The converter options both conversion steps pass on.
void converter_options(const Args& a, inner::ArgList& args, Sub which, bool in_opts, bool out_opts) {
    if (which == op_quick && a.quick) args.number("fast:i", 33);
    if (which == op_change && a.precise) args.flag("precise:");
    // fastspace receives none of these options, only the undercolor below, which is why
    // start_chain turns to other converters once a source or result option is given.
    if (which != op_fast && a.expert) args.flag("expert:");
    if (which != op_fast && in_opts) {
        if (a.has_inwhite) args.texts("inwhite:#s", a.inwhite);
        if (a.has_ingamma) args.real("ingamma:F", a.ingamma);
        if (a.has_inoffset) args.real("inoffset:F", a.inoffset);
        if (a.has_inprim) args.texts("inprim:#s", a.inprim);
    }
    if (which != op_fast && out_opts) {
        if (a.has_outwhite) args.texts("outwhite:#s", a.outwhite);
        if (a.has_outgamma) args.real("outgamma:F", a.outgamma);
        if (a.has_outoffset) args.real("outoffset:F", a.outoffset);
        if (a.has_outprim) args.texts("outprim:#s", a.outprim);
    }
    // Both forms go out as a fraction, since init has already turned a percentage into one.
    if (a.has_under || a.has_under_i) args.real("undercolor:F", a.undercolor);
}

// Turns a grey input into a mapped one without touching its samples: each grey value becomes the
// index of a ramp entry, and the map's colours are declared to be in the input's grey space,
// in.pm.
int make_colormap(QEngState* st, Input& in) {
    // The map is attached to a copy because the current header belongs to the caller or to the
    // convert operation. in.copy is set at once, so end_cspace frees it on every failure below.
    in.copy = in.current->copy != nullptr ? in.current->copy(in.current) : nullptr;
    if (in.copy == nullptr) return fail(st, msg::allocation, -1, "QEngCSpace: Error allocating colormap");
    in.current = in.copy;
    QEngColormap* cm = QEngAllocColormap();
    if (cm == nullptr) return fail(st, msg::allocation, -1, "QEngCSpace: Error allocating colormap");
    // Frees the colormap on each return path; the header has been given its own record of it by
    // QEngSaveColormap.
    std::unique_ptr<QEngColormap, void (*)(QEngColormap*)> hold(cm, [](QEngColormap* c) { c->free(c); });
    // At most 8 here, since start_chain reduces deeper grey first. 8 bits give the specifier
    // "256.cmap", 1 bit gives "2.cmap".
    const unsigned bits = in.copy->bitsPerSample[0];
    const std::string spec = std::to_string(1u << bits) + ".cmap";
    const int made = QEngCreateColormapValues(cm, spec.c_str(), 8);
    if (made == -1) return fail(st, msg::allocation, 0, "QEngCSpace: Error allocating colormap");
    if (made != 1) return fail(st, msg::processing, -1, "QEngCSpace: Error setting colormap");
    const int32_t* grid = nullptr;
    int entries = 0, channels = 0;
    QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &grid, nullptr);
    // Copied out first because the same colormap is filled again on the next line, and that call
    // may replace the storage grid points to.
    const std::vector<int32_t> values(grid, grid + std::size_t(entries) * std::size_t(channels));
    // Writes the same entries back, this time labelled with the input's grey space.
    const int set = QEngSetColormapData(cm, entries, channels, nullptr, QEngClr2Str(in.pm), values.data(), 1);
    if (set == -1) return fail(st, msg::allocation, 0, "QEngCSpace: Error allocating colormap");
    if (set != 1) return fail(st, msg::processing, -1, "QEngCSpace: Error setting colormap");
    if (QEngSaveColormap(in.copy, cm) != 1) return fail(st, msg::processing, -1, "QEngCSpace: Error saving colormap");
    // The header keeps what it could store: a map that is not there was lost to memory.
    if (QEHdrGetHeaderParam(in.copy->rest, "Photometry", "values") == nullptr ||
        QEHdrGetHeaderParam(in.copy->rest, "Photometry", "model") == nullptr)
        return fail(st, msg::allocation, 0, "QEngCSpace: Error allocating colormap");
    // Changed only after the map is known to be stored, so the header does not claim to be mapped
    // without a map.
    in.copy->photometry = QENG_COLOR_BUILD_MAP;
    return 1;
}

int start_chain(QEngState* st, Impl& s, Input& in) {
    const Args& a = s.a;
    const QEngColor p = in.p, t = s.t;
    if (in.make_map) {
        // A map holds at most 256 entries: deeper grey is reduced to 8 bits first.
        if (in.current->bitsPerSample[0] > 8) {
            inner::ArgList c;
            c.header(in.current).numbers("to:#i", {8});
            if (const int r = start(st, s, in, op_convert, c); r != 1) return r;
        }
        if (const int r = make_colormap(st, in); r != 1) return r;
    }
    if (in.first) {
        Sub which;
        // With a final conversion still to come, options describing the result wait for it;
        // applied here they would alter the working space that floyd reads.
        const bool out_opts = a.out_options() && !in.final_step;
        // Looks at the header as it is now, not at in.deep, because convert may already have
        // reduced it. Map indices do not count as deep.
        const bool deep = !is_map(as_map(in.current->photometry)) && in.current->bitsPerSample[0] != 8;
        // The order of the tests is the priority. Maps, precise, XYZ and samples other than 8 bits
        // need changespace, even when quick was asked for; quick then outranks the source and
        // result options. Plain 8-bit linear RGB to CIELAB without options reaches the last line
        // and takes fastspace, while the same request with ingamma takes changespace.
        if (is_map(p) || is_map(t) || a.precise || t == QENG_COLOR_ICC_XYZ || deep) which = op_change;
        else if (a.quick) which = op_quick;
        else if (a.in_options() || out_opts) which = op_change;
        else which = fast_pair(p, in.c1) ? op_fast : op_quick;
        inner::ArgList c;
        c.header(in.current).text("outspace:s", QEngClr2Str(in.c1));
        converter_options(a, c, which, true, out_opts);
        if (const int r = start(st, s, in, which, c); r != 1) return r;
    }
    if (in.reduce) {
        // floyd is started on 8-bit parts, so any other depth is converted first. A deep input can
        // arrive here still deep, even after the first conversion.
        if (!all_parts_8(*in.current)) {
            inner::ArgList c;
            c.header(in.current).numbers("to:#i", {8});
            if (const int r = start(st, s, in, op_convert, c); r != 1) return r;
        }
        inner::ArgList f;
        f.header(in.current);
        if (a.has_bias) f.number("bias:i", a.bias);
        // Levels are passed on only when some were given or parsed; an empty list leaves the
        // option out.
        if (!a.level_values.empty()) f.numbers("levels:#i", a.level_values);
        f.flag("encode:");
        if (const int r = start(st, s, in, op_floyd, f); r != 1) return r;
    }
    // Comes after the first conversion, which worked on the map. An sRGB map going to CIELAB has
    // its few entries converted, and unmap then writes CIELAB pixels, instead of every pixel being
    // converted.
    if (in.expand) {
        inner::ArgList u;
        u.header(in.current);
        if (const int r = start(st, s, in, op_unmap, u); r != 1) return r;
    }
    // Planned only together with reduce: floyd has produced a map in the linear working space, and
    // this step brings the map's colours into tm.
    if (in.final_step) {
        // Without a first conversion the input was already in the working space, so p is the right
        // source.
        const QEngColor from = in.first ? in.c1 : p;
        // If a first conversion ran, it has already consumed the source options; passing them
        // again would apply them twice.
        const bool in_opts = a.in_options() && !in.first;
        const bool mapped = is_map(as_map(in.current->photometry));
        // Deep input keeps its precision to the end, through the map as well.
        const bool eight = (mapped || all_parts_8(*in.current)) && !in.deep;
        Sub which;
        // As above, the first test that holds wins. For 8-bit sRGB to a CIELAB map without
        // options, the first conversion uses changespace, floyd follows, and the pair linear RGB
        // to CIELAB then gives fastspace here. If the input was linear RGB from the start, there
        // was no first conversion and quickchangespace is taken.
        if (!eight || a.precise || t == QENG_COLOR_ICC_XYZ) which = op_change;
        // quickchangespace converts a map from the destination alone: options need changespace.
        else if (mapped && (in_opts || a.out_options())) which = op_change;
        else if (a.quick) which = op_quick;
        else if (in_opts || a.out_options()) which = op_change;
        else if (fast_pair(from, in.c2) && (in.first || (!is_map(p) && !is_map(t)))) which = op_fast;
        else which = op_quick;
        inner::ArgList c;
        c.header(in.current).text("outspace:s", QEngClr2Str(in.c2));
        converter_options(a, c, which, in_opts, true);
        if (const int r = start(st, s, in, which, c); r != 1) return r;
    }
    return 1;
}

int pass_process(QEngState* st);
int chain_process(QEngState* st);

// Releases everything the state owns, including a chain that was only partly started. The first
// result other than 1 is returned, but the clean-up carries on to the end.
int end_cspace(QEngState* st) {
    Impl* s = reinterpret_cast<CSpaceState*>(st)->impl;
    int result = 1;
    std::string first_message;
    if (s != nullptr) {
        // Every started operation is ended, whatever an earlier one reported.
        for (Input& in : s->inputs) {
            for (QEngState* op : in.ops) {
                const char* m = QEngGetErrorMsg(op);
                std::string text = m != nullptr ? m : "";
                const int r = QEngCallEnd(op);
                if (r != 1 && result == 1) {
                    result = r;
                    first_message = text;
                }
            }
            // The operations are ended before the copied header is freed, because they may have
            // been started on it.
            in.ops.clear();
            if (in.copy != nullptr && in.copy->free != nullptr) in.copy->free(in.copy);
            in.copy = nullptr;
            // The buffer comes from qeng_internal_realloc and has to go back through the matching
            // engine call, not through delete or free.
            qeng_internal_free(in.work);
            in.work = nullptr;
        }
        delete s;
        reinterpret_cast<CSpaceState*>(st)->impl = nullptr;
    }
    // These pointed into vectors that were deleted with Impl, so they are cleared before
    // QEngFreeState sees the state.
    st->outHeaders = nullptr;
    st->inChunks = nullptr;
    st->outChunks = nullptr;
    QEngFreeState(st);
    (void)first_message;
    return result;
}

// Parses the options, checks the inputs, settles the destination, plans each input, starts the
// chains and publishes the header and chunk lists. On failure nothing is undone here: whatever was
// started stays reachable from s for end_cspace.
int init(QEngState* st, Impl& s, QEngArgv argv) {
    Args& a = s.a;
    if (opkit::parse_args(argv, cspace_args,
                          {{&a.has_outspace, &a.outspace}, {&a.has_auto, &a.autos}, {&a.precise}, {&a.quick},
                           {&a.has_under_i, &a.under_percent}, {&a.has_under, &a.undercolor},
                           {&a.has_inwhite, &a.inwhite}, {&a.has_outwhite, &a.outwhite}, {&a.has_operator, &a.oper},
                           {&a.has_levels, &a.levels}, {&a.has_levels_text, &a.levels_text}, {&a.has_bias, &a.bias},
                           {&a.expert}, {&a.has_ingamma, &a.ingamma}, {&a.has_outgamma, &a.outgamma},
                           {&a.has_inoffset, &a.inoffset}, {&a.has_outoffset, &a.outoffset},
                           {&a.has_inprim, &a.inprim}, {&a.has_outprim, &a.outprim}, {&a.debug},
                           {&a.has_input, &a.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngCSpace:  Error parsing arguments.");
    // Callers that hand the space and operator as one-entry lists (dformat) are read too.
    std::string listed_out, listed_oper;
    {
        int h1 = 0, h2 = 0;
        opkit::List<char*> l1, l2;
        const char* const listed[] = {"outspace:#s", "operator:#s", nullptr};
        // The second parse runs only when a plain form is missing, and its result is ignored: if
        // nothing matches, both strings stay empty. The names are copied because the lists end
        // with this block.
        if (!a.has_outspace || !a.has_operator) {
            opkit::parse_args(argv, listed, {{&h1, &l1}, {&h2, &l2}});
            if (h1 && !l1.empty() && l1[0] != nullptr) listed_out = l1[0];
            if (h2 && !l2.empty() && l2[0] != nullptr) listed_oper = l2[0];
        }
    }
    // A null-terminated array of header pointers; it must hold at least one.
    auto** list = static_cast<QEngHeaderStruct**>(a.input);
    if (!a.has_input || list == nullptr || list[0] == nullptr)
        return opkit::refuse(st, msg::input_format, "QEngCSpace: No input images were given");
    // An integer list takes precedence over the text form.
    if (a.has_levels) a.level_values.assign(a.levels.begin(), a.levels.end());
    else if (a.has_levels_text && a.levels_text) {
        std::string spec = a.levels_text.get();
        // The suffix is added when absent, so "256" is parsed as "256.cmap".
        if (spec.find(".cmap") == std::string::npos) spec += ".cmap";
        int* values = nullptr;
        const int n = QEngParseColormapSpecifier(spec.c_str(), &values);
        // The count is used only when an array came back. The values are copied so the engine's
        // array can be freed right away.
        if (values != nullptr) a.level_values.assign(values, values + n);
        qeng_internal_free(values);
    }
    // A percentage of 20 becomes 0.2. When both forms are given, the real one is kept.
    if (a.has_under_i && !a.has_under) a.undercolor = a.under_percent * 0.01;
    if (a.has_operator && a.oper) a.operator_text = a.oper.get();
    else if (!listed_oper.empty()) a.operator_text = listed_oper;

    for (int k = 0; list[k] != nullptr; ++k) {
        Input in;
        in.current = list[k];
        // A negative size is taken as 0. Both line sizes start out equal, which stays right for an
        // input that gets no operations; a started chain replaces out_line later.
        in.in_line = in.out_line = static_cast<std::size_t>(std::max(0, QEngHeaderGetTotalBytes(list[k])));
        in.p = as_map(list[k]->photometry);
        // A map's index depth is left out: its colours, not its indices, decide the precision.
        in.deep = in.p != QENG_COLOR_BUILD_MAP && list[k]->bitsPerSample[0] != 8;
        if (in.p == QENG_COLOR_BUILD_MAP) in.pm = QEngGetColormapPhotometry(list[k]);
        // A map is usable only if the space of its colours is known too.
        if (in.p == 0 || (in.p == QENG_COLOR_BUILD_MAP && in.pm == 0))
            return opkit::refuse(st, msg::input_format, "QEngCSpace: Unknown colorspace given");
        if (in.p == QENG_COLOR_MULTI_PART)
            return opkit::refuse(st, msg::input_format, "QEngCSpace: Can not convert the multipart colorspace given");
        s.inputs.push_back(std::move(in));
    }

    // The destination.
    if ((a.has_outspace && a.outspace) || !listed_out.empty()) {
        // A plain outspace wins over the one-entry list, and either wins over auto.
        s.t = QEngStr2Clr(a.has_outspace && a.outspace ? a.outspace.get() : listed_out.c_str());
    } else if (a.has_auto && !a.autos.empty()) {
        // The auto list is matched against the first input alone; the destination found then
        // applies to all inputs.
        const Input& first = s.inputs[0];
        bool matched = false;
        // Searches for an entry that the first input already satisfies, so that it need not be
        // converted. The first match in list order ends the search.
        for (const char* e : a.autos) {
            const std::string entry = e != nullptr ? e : "";
            QEngColor t = 0, tm = QENG_COLOR_RGB_LINEAR;
            if (entry.compare(0, 8, "buildmap") == 0 || entry.compare(0, 8, "BuildMap") == 0) {
                t = QENG_COLOR_BUILD_MAP;
                // Position 8 is the dot and the space name starts at 9: "buildmap.sRGB" gives
                // "sRGB". A bare "buildmap" keeps linear RGB.
                if (entry.size() > 9 && entry[8] == '.') tm = QEngStr2Clr(entry.c_str() + 9);
                if (first.p == t && first.pm == tm) matched = true;
            } else {
                t = as_map(QEngStr2Clr(entry.c_str()));
                // An unknown name gives 0 and cannot match, so the search simply goes on to the
                // next entry.
                matched = t != 0 && first.p == t;
            }
            if (matched) {
                s.t = t;
                s.tm = tm;
                // Otherwise the operator check further down would replace the tm just taken from
                // the matching entry.
                a.operator_text.clear();
                break;
            }
        }
        if (!matched) {
            // Nothing matched, so the first entry becomes the destination. A space named after the
            // dot replaces the caller's operator; a bare "buildmap" leaves the operator in force.
            const std::string entry = a.autos[0] != nullptr ? a.autos[0] : "";
            if (entry.compare(0, 8, "buildmap") == 0 || entry.compare(0, 8, "BuildMap") == 0) {
                s.t = QENG_COLOR_BUILD_MAP;
                if (entry.size() > 9 && entry[8] == '.') a.operator_text = entry.substr(9);
            } else {
                s.t = QEngStr2Clr(entry.c_str());
            }
        }
    } else {
        return opkit::refuse(st, msg::arguments, "QEngCSpace: Output colorspace required");
    }
    s.t = as_map(s.t);
    // One check covers all the ways the destination can be chosen, since an unknown name gives 0
    // in each of them.
    if (s.t == 0) return opkit::refuse(st, msg::input_format, "QEngCSpace: Unknown colorspace given");
    if (s.t == QENG_COLOR_MULTI_PART)
        return opkit::refuse(st, msg::input_format, "QEngCSpace: Can not convert the multipart colorspace given");
    // The operator names the space of the map's colours, so it is read only for a map destination;
    // otherwise even an unknown name is ignored.
    if (s.t == QENG_COLOR_BUILD_MAP && !a.operator_text.empty()) {
        s.tm = QEngStr2Clr(a.operator_text.c_str());
        if (s.tm == 0) return opkit::refuse(st, msg::input_format, "QEngCSpace: Unknown colorspace given");
    }

    // The plans.
    const bool opts = a.colour_options();
    bool any = false;
    for (Input& in : s.inputs) {
        const QEngColor t = s.t, tm = s.tm;
        // Grey needs no dithering to become a map, since its values can serve as indices. From
        // here on the input is treated as a map in its own grey space. 8-bit linear grey going to
        // a linear RGB map therefore falls into the map-to-map case, with a first conversion to
        // linear RGB.
        if (QEngColorQuery(in.p, QENG_CLASS_GRAY) == 1 && t == QENG_COLOR_BUILD_MAP) {
            in.make_map = true;
            in.pm = in.p;
            in.p = QENG_COLOR_BUILD_MAP;
        }
        // Map to map: the indices stay as they are and only the map's colours may need converting.
        if (in.p == QENG_COLOR_BUILD_MAP && t == QENG_COLOR_BUILD_MAP) {
            in.first = tm != in.pm || opts;
            in.c1 = tm;
        } else if (in.p == QENG_COLOR_BUILD_MAP) {
            // Map to full pixels: unmap is needed even when the colours are already in the right
            // space.
            in.first = t != in.pm || opts;
            in.c1 = t;
            in.expand = true;
        } else if (t == QENG_COLOR_BUILD_MAP) {
            // Full pixels to a map: floyd works in linear grey or linear RGB, whichever suits the
            // map's space. An sRGB input and a CIELAB map give a first conversion to linear RGB,
            // the reduction, and a final one to CIELAB.
            const QEngColor w =
                QEngColorQuery(tm, QENG_CLASS_GRAY) == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_RGB_LINEAR;
            in.first = in.p != w;
            in.c1 = w;
            in.reduce = true;
            in.final_step = tm != w;
            in.c2 = tm;
        } else {
            // Plain conversion between two spaces without maps, skipped when they are equal and no
            // option asks for a change.
            in.first = in.p != t || opts;
            in.c1 = t;
        }
        any = any || in.plans();
    }

    // In place is assumed at first and withdrawn below as soon as one input's chain cannot do it.
    st->flags |= flag_in_place | flag_converter;
    const std::size_t n = s.inputs.size();
    // No input needs work: no operation is looked up or started, and the caller's headers serve as
    // the output headers.
    if (!any) {
        s.pass = true;
        st->processPoint = pass_process;
    } else {
        for (int k = 0; k < sub_count; ++k) s.found[k] = QEngLoadInitPointByName(sub_names[k], &s.inits[k]) == 1;
        for (Input& in : s.inputs) {
            if (const int r = start_chain(st, s, in); r != 1) return r;
            // Decides how buffers are shared. If only the first operation cannot work in place and
            // it is a converter, it writes from the input into the destination and the others
            // continue there. A non-converter, one further along the chain, or a second one of
            // either kind would need another buffer, so the input is sliced.
            for (std::size_t k = 0; k < in.ops.size() && !in.slicing; ++k) {
                int flags = 0;
                if (QEngGetStateFlags(in.ops[k], &flags) != 1)
                    return fail(st, msg::processing, -1, "Error getting state flags.");
                if ((flags & flag_in_place) != 0) continue;
                if (in.in_place) {
                    in.in_place = false;
                    in.slicing = k > 0 || (flags & flag_converter) == 0;
                } else {
                    in.slicing = true;
                }
            }
            // The flag speaks for the whole state, so one input that cannot run in place clears it
            // for all.
            if (!in.in_place) st->flags &= ~flag_in_place;
            for (QEngState* op : in.ops)
                in.op_line.push_back(std::size_t(std::max(0, QEngHeaderGetTotalBytes(op->outHeaders[0]))));
            // One gathering buffer per operation, because a slice's intermediate results must not
            // share storage.
            in.stage.resize(in.ops.size());
            in.out_line = static_cast<std::size_t>(std::max(0, QEngHeaderGetTotalBytes(in.current)));
        }
        st->processPoint = chain_process;
    }
    // The lists get one extra null entry as terminator. The chunk vectors reach their final size
    // before their addresses are taken below.
    s.headers.assign(n + 1, nullptr);
    for (std::size_t k = 0; k < n; ++k) s.headers[k] = s.inputs[k].current;
    s.in_chunks.assign(n, QEngChunk{});
    s.out_chunks.assign(n, QEngChunk{});
    s.in_list.assign(n + 1, nullptr);
    s.out_list.assign(n + 1, nullptr);
    for (std::size_t k = 0; k < n; ++k) {
        s.in_list[k] = &s.in_chunks[k];
        s.out_list[k] = &s.out_chunks[k];
    }
    st->outHeaders = s.headers.data();
    st->inChunks = s.in_list.data();
    st->outChunks = s.out_list.data();
    return 1;
}

// Hands each chunk on unconverted. The data is copied only when the consumer supplied a different
// buffer that is large enough; otherwise the output points at the input's data and reports a
// capacity of 0.
int pass_process(QEngState* st) {
    Impl& s = impl_of(st);
    for (std::size_t k = 0; k < s.inputs.size(); ++k) {
        const QEngChunk& in = s.in_chunks[k];
        QEngChunk& out = s.out_chunks[k];
        unsigned char* data = in.data;
        int capacity = 0;
        if ((out.flags & consumer_buffer) != 0 && out.data != nullptr && out.data != in.data &&
            out.capacity >= in.bytes) {
            if (in.bytes > 0) std::memcpy(out.data, in.data, static_cast<std::size_t>(in.bytes));
            data = out.data;
            capacity = out.capacity;
        }
        // Reset only now, because the supplied buffer and capacity had to be read from it first.
        out = QEngChunk{};
        out.data = data;
        out.bytes = in.bytes;
        out.lines = in.lines;
        out.capacity = capacity;
        out.flags = in.flags & QENG_CHUNK_LAST;
    }
    return 1;
}

// Runs n lines through operation k into target (null: its own buffer or the stage), calling
// it again without input while it holds output back (a shape gives one chunk a call). The
// lines' address, or null when the operation fails or gives fewer lines.
unsigned char* run_op(Input& in, std::size_t k, unsigned char* data, std::size_t bytes, int n, bool last,
                      unsigned char* target, std::size_t room) {
    // The operation's chunk lists must exist, and the byte count has to fit the chunk's int field.
    QEngState* op = in.ops[k];
    const std::size_t line = in.op_line[k];
    if (op->inChunks == nullptr || op->inChunks[0] == nullptr || op->outChunks == nullptr ||
        op->outChunks[0] == nullptr || bytes > 0x7fffffffu)
        return nullptr;
    std::vector<unsigned char>& stage = in.stage[k];
    unsigned char* result = target;
    // got counts the lines collected. idle counts calls in a row without usable output: one is
    // tolerated, the second ends the run as a failure.
    int got = 0, idle = 0;
    for (bool first = true; got < n; first = false) {
        // Each call is offered the rest of the target. With 4 lines of 300 bytes already there,
        // the next output goes to offset 1200 and the capacity shrinks by as much. The chunk is
        // set up anew each time, as the operation may have changed it.
        if (target != nullptr) {
            QEngChunk& out = *op->outChunks[0];
            out = QEngChunk{};
            out.data = target + std::size_t(got) * line;
            out.capacity = static_cast<int>(std::min<std::size_t>(room - std::size_t(got) * line, 0x7fffffff));
            out.flags = consumer_buffer;
        }
        QEngChunk& feed = *op->inChunks[0];
        feed = QEngChunk{};
        // Only the first call carries the input; later ones are empty and just draw out what is
        // held back. The last flag is repeated on each of them.
        if (first) {
            feed.data = data;
            feed.bytes = static_cast<int>(bytes);
            feed.lines = n;
        }
        feed.flags = last ? QENG_CHUNK_LAST : 0;
        const int r = QEngCallProcess(op);
        if (r != 1 && r != 2) return nullptr;
        const QEngChunk& out = *op->outChunks[0];
        // Lines beyond the n asked for are dropped, so the target cannot be overrun by the copy
        // below.
        const int lines = std::min(out.lines, n - got);
        // Output with fewer bytes than its lines require counts as no output.
        if (lines <= 0 || out.data == nullptr || out.bytes < 0 ||
            std::size_t(out.bytes) < std::size_t(lines) * line) {
            if (++idle > 1) return nullptr;
            continue;
        }
        idle = 0;
        const std::size_t piece = std::size_t(lines) * line;
        if (target != nullptr) {
            // The operation may have used a buffer of its own instead of the one offered. memmove
            // is used because that buffer may overlap the target.
            if (out.data != target + std::size_t(got) * line) std::memmove(target + std::size_t(got) * line, out.data, piece);
        } else if (first && lines == n) {
            // Everything came in one call, so the operation's own buffer is used without copying;
            // it must be consumed before this operation runs again.
            result = out.data;
        } else {
            if (first) stage.clear();
            stage.insert(stage.end(), out.data, out.data + piece);
            // Read again after each insert, since growing the vector can move its storage.
            result = stage.data();
        }
        got += lines;
    }
    return result;
}

// Runs one input's chunk through its chain into dst.
int run_chain(QEngState* st, Input& in, const QEngChunk& chunk, unsigned char* dst, std::size_t room) {
    const int lines = chunk.lines;
    // Without slicing the whole chunk goes through in one pass.
    const int step = in.slicing ? slice_lines : std::max(lines, 1);
    for (int done = 0; done < lines; done += step) {
        const int n = std::min(step, lines - done);
        unsigned char* data = chunk.data + std::size_t(done) * in.in_line;
        std::size_t bytes = std::size_t(n) * in.in_line;
        unsigned char* at = dst + std::size_t(done) * in.out_line;
        const std::size_t left = room - std::size_t(done) * in.out_line;
        // Only the final slice may carry the last flag; sent earlier, it would tell the operations
        // that the input had ended while lines were still to come.
        const bool last = done + n >= lines && (chunk.flags & QENG_CHUNK_LAST) != 0;
        for (std::size_t k = 0; k < in.ops.size(); ++k) {
            // Unsliced, each operation writes to the destination and those after the first work
            // there in place. Sliced, only the final operation does, and the results in between
            // stay in the operations' own buffers or in stage.
            const bool into_dst = !in.slicing || k + 1 == in.ops.size();
            data = run_op(in, k, data, bytes, n, last, into_dst ? at : nullptr, left);
            if (data == nullptr) {
                const char* m = QEngGetErrorMsg(in.ops[k]);
                if (m == nullptr || *m == '\0') return fail(st, msg::chunks, 0, "Error setting output chunk.");
                return fail(st, msg::chunks, 0, "Error setting output chunk. SubState[%s]", m);
            }
            // The next operation reads lines of the size this one wrote.
            bytes = std::size_t(n) * in.op_line[k];
        }
        // An input without a plan, next to others that have one, is simply copied. The destination
        // may be the input buffer itself, hence memmove.
        if (in.ops.empty()) std::memmove(at, data, std::size_t(n) * in.out_line);
    }
    return 1;
}

int chain_process(QEngState* st) {
    Impl& s = impl_of(st);
    for (std::size_t k = 0; k < s.inputs.size(); ++k) {
        Input& in = s.inputs[k];
        const QEngChunk& chunk = s.in_chunks[k];
        QEngChunk& out = s.out_chunks[k];
        // The lines announced must fit in the bytes announced. The product is formed in 64 bits,
        // so a large line count cannot wrap and pass the test.
        if (chunk.lines < 0 || (chunk.lines > 0 && chunk.data == nullptr) ||
            std::uint64_t(chunk.lines) * in.in_line > std::uint64_t(std::max(chunk.bytes, 0)))
            return fail(st, msg::chunks, 0, "Error getting input chunk");
        const std::uint64_t need = std::uint64_t(chunk.lines) * in.out_line;
        // A chunk's size is an int: 70000 lines of 40000 bytes make 2800000000 bytes, above
        // 2147483647, and are refused.
        if (need > 0x7fffffffu) return fail(st, msg::chunks, 0, "Error setting output chunk");
        unsigned char* dst = nullptr;
        int capacity = 0;
        const bool supplied = (out.flags & consumer_buffer) != 0 && out.data != nullptr &&
                              out.capacity >= 0 && std::uint64_t(out.capacity) >= need;
        // A supplied buffer that is also the input buffer is accepted only if the chain can run in
        // place; otherwise the output goes to the work buffer.
        if (supplied && (out.data != chunk.data || in.in_place)) {
            dst = out.data;
            capacity = out.capacity;
        } else {
            if (need > in.work_size) {
                // Held in a separate pointer, so that on failure in.work still owns the old buffer
                // and end_cspace can free it.
                void* grown = qeng_internal_realloc(in.work, static_cast<std::size_t>(need));
                if (grown == nullptr)
                    return fail(st, msg::allocation, 0, "QEngCSpace: Error allocating internal buffers");
                in.work = static_cast<unsigned char*>(grown);
                in.work_size = static_cast<std::size_t>(need);
            }
            dst = in.work;
        }
        if (chunk.lines > 0) {
            if (const int r = run_chain(st, in, chunk, dst, static_cast<std::size_t>(need)); r != 1) return r;
        }
        out = QEngChunk{};
        out.data = dst;
        out.bytes = static_cast<int>(need);
        out.lines = chunk.lines;
        // Stays 0 when the data lies in the work buffer, which the next call reuses.
        out.capacity = capacity;
        out.flags = chunk.flags & QENG_CHUNK_LAST;
    }
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngCSpace(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) -> int {
        // The state is allocated at the size of CSpaceState, which is what makes the cast below
        // valid.
        if (QEngAllocState(made, sizeof(CSpaceState)) != 1) return 0;
        QEngState* st = *made;
        st->name = "QEngCSpace";
        // Set before init runs, so a state whose set-up stops half-way already has the function
        // that releases its parts.
        st->endPoint = end_cspace;
        auto* cs = reinterpret_cast<CSpaceState*>(st);
        cs->impl = new Impl();
        return init(st, *cs->impl, argv);
    });
}

// extern is needed because a const object at namespace scope otherwise has internal linkage. The
// argument table is the one init parses with, so the description and the parser cannot drift
// apart.
extern const QEngFuncDesc cspace_descriptor =
    opkit::Describe("cspace", "QEngCSpace", QEngCSpace)
        .args(cspace_args)
        .bit_depths(cspace_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(cspace_formats)
        .about("converts between different color spaces (switcher between color converters)", nullptr)
        .categories(cspace_categories);

}  // namespace imgforge::colour_ops
