// The display format operation (QEngDFormat): turns one image into a layout display
// systems take directly (bilevel, grey, high-colour words, RGB or BGR bytes with or
// without alpha, device-independent bitmaps), by chaining inner operations found by name,
// each initialised on the output header of the one before, and passing every chunk
// through them in turn. The output header names the layout in "DFormat" "name".
#include "flow/dformat.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/formats.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_desc.h"
#include "qeng_flowops.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

// The work is split between setup and streaming. At setup init() turns the requested name into a
// code, and build_dib() or build_display() calls init_inner() once per step. Each call appends a
// state to the Chain and moves its current header forward, so the order of these calls is the
// order in which data is later converted. The output header is a copy of the last one reached.
// dformat_process() then sends each chunk through the same states; with no format there are none
// and the data goes straight through. The Chain owns the inner states and ends them when it is
// destroyed.
enum Format { none = 0, bitmap = 1, gray, hicolor15l, hicolor16l, hicolor15b, hicolor16b, rgb, bgr, rgba, argb, abgr, bgra, dib };

struct FormatName {
    const char* accepted;
    Format code;
    const char* header_name;
};
// The accepted name carries a byte order that the header name drops: HICOLOR16L and HICOLOR16B
// both appear as HICOLOR16 in the output header, while their codes keep them apart in
// build_display().
constexpr FormatName format_names[] = {
    {"BITMAP", bitmap, "BITMAP"},         {"GRAY", gray, "GRAY"},           {"HICOLOR15L", hicolor15l, "HICOLOR15"},
    {"HICOLOR16L", hicolor16l, "HICOLOR16"}, {"HICOLOR15B", hicolor15b, "HICOLOR15"}, {"HICOLOR16B", hicolor16b, "HICOLOR16"},
    {"RGB", rgb, "RGB"},                  {"BGR", bgr, "BGR"},              {"RGBA", rgba, "RGBA"},
    {"ARGB", argb, "ARGB"},               {"ABGR", abgr, "ABGR"},           {"BGRA", bgra, "BGRA"},
    {"DIB", dib, "DIB"},
};

const char* header_name(int code) {
    for (const FormatName& f : format_names)
        if (f.code == code) return f.header_name;
    return "UNKNOWN";
}

// The inner operations, by their names and the names their messages give them.
enum Inner { autoformat_op, endian_op, pixel_op, levels_op, channel_op, interleave_op, cspace_op, inner_count };
// Indexed by Inner, as are inner_titles, Chain::inits and Chain::found, so the entries must stay
// in the order of the enum. These names are used for the lookup and the recorded steps, the titles
// for messages.
constexpr const char* inner_names[inner_count] = {"autoformat", "endian", "pixel", "levels",
                                                   "channel",    "interleave", "cspace"};
constexpr const char* inner_titles[inner_count] = {"AutoFormat", "Endian", "Pixel", "Levels",
                                                    "Channel",    "Interleave", "CSpace"};

// What the operation keeps beside its state record.
struct Chain {
    std::string format_name;
    int code = none;
    double gamma = 0;
    bool has_gamma = false;
    // Goes into the padding(...) part of the autoformat requests. It is 0 unless the caller gives
    // a value or the format is DIB, where the default is 4.
    int align = 0;
    // Stays true until a format has been accepted; init() then leaves the copied header's name and
    // photometry as they are.
    bool pass_through = true;
    // In processing order. Being borrowed from these states, current is valid only as long as they
    // are.
    std::vector<QEngState*> states;
    std::vector<std::string> steps;  // each inner operation as initialised, for tests
    QEngHeaderStruct* current = nullptr;  // borrowed: the last state's output, or the input
    // An entry may be called only when the same entry of found is true.
    QEngInitPoint inits[inner_count] = {};
    bool found[inner_count] = {};

    Chain() = default;
    // A copy would hold the same inner states, and both destructors would end them.
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    // Each inner state is ended, called again while it has a message to give.
    ~Chain() {
        // The limit of 64 calls keeps a state that answers -1 time after time from holding up the
        // destructor.
        for (QEngState* inner : states)
            for (int tries = 0; tries < 64 && QEngCallEnd(inner) == -1; ++tries) {
            }
    }
};

struct DFormatOp {
    // Must stay the first member: op_of() converts a state pointer directly into a DFormatOp,
    // which holds only if the state lies at the very start of the record.
    opkit::ChunkOp c;  // c.headers[0] the output header
    int out_flags[1];
    opkit::Owned<Chain> chain;
};

DFormatOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<DFormatOp*>(st)); }

// One inner argument: a specifier and its values (texts, or ints through the vector's
// own storage).
struct InnerArgs {
    std::vector<std::string> texts;  // kept alive for the words
    std::vector<int> ints;
    std::vector<double> floats;
    // Entries hold indexes rather than pointers because texts, ints and floats may move in memory
    // as they grow. init_inner() takes the addresses once nothing more is added.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> text_entries;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> int_entries;
    std::vector<std::pair<std::string, std::size_t>> float_entries;
    std::vector<std::string> flags;
    // A readable form of the arguments in the order they were added; init_inner() stores it in
    // Chain::steps behind the operation's name.
    std::string description;

    InnerArgs& text(const char* spec, std::vector<std::string> values) {
        std::vector<std::size_t> at;
        description += std::string(" ") + spec;
        for (std::string& v : values) {
            // Must come before the move below, after which v no longer holds its text.
            description += " \"" + v + "\"";
            at.push_back(texts.size());
            texts.push_back(std::move(v));
        }
        text_entries.emplace_back(spec, at);
        return *this;
    }
    // On a fresh object, numbers("encoding:#i", {11, 5, 5, 6, 0, 5}) records indexes 0 to 5, and a
    // following numbers("unit:i", {16}) records index 6.
    InnerArgs& numbers(const char* spec, std::vector<int> values) {
        std::vector<std::size_t> at;
        description += std::string(" ") + spec;
        for (int v : values) {
            description += " " + std::to_string(v);
            at.push_back(ints.size());
            ints.push_back(v);
        }
        int_entries.emplace_back(spec, at);
        return *this;
    }
    InnerArgs& real(const char* spec, double v) {
        char t[32];
        // Only the description is shortened by %g, so 1.0 reads as 1; floats keeps the full value
        // that the inner operation is given.
        std::snprintf(t, sizeof t, " %g", v);
        description += std::string(" ") + spec + t;
        float_entries.emplace_back(spec, floats.size());
        floats.push_back(v);
        return *this;
    }
    InnerArgs& flag(const char* spec) {
        description += std::string(" ") + spec;
        flags.emplace_back(spec);
        return *this;
    }
};

int init_inner(DFormatOp& op, Inner which, InnerArgs args) {
    Chain& c = *op.chain;
    QEngState* st = &op.c.state;
    // A lookup that failed in init() is reported only here, when a step needs the operation.
    // Formats that do without it still work.
    if (!c.found[which]) return fail(st, msg::inner_operation, -1, "%s required but not found", inner_titles[which]);
    // A list of one header ended by null. Like args, it lives only until this function returns, so
    // the words in argv point at live storage just for the init call.
    QEngHeaderStruct* input[2] = {c.current, nullptr};
    auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    std::vector<QEngWord> argv = {w("input:h"), w(input), 0};
    // Each argument is its specifier, one word per value and a closing 0. Texts go in as character
    // pointers, numbers as addresses of the stored values. The groups follow one another by kind,
    // so the order in argv can differ from the order of the builder calls.
    for (const auto& [spec, at] : args.text_entries) {
        argv.push_back(w(spec.c_str()));
        for (std::size_t i : at) argv.push_back(w(args.texts[i].c_str()));
        argv.push_back(0);
    }
    for (const auto& [spec, at] : args.int_entries) {
        argv.push_back(w(spec.c_str()));
        for (std::size_t i : at) argv.push_back(w(&args.ints[i]));
        argv.push_back(0);
    }
    for (const auto& [spec, at] : args.float_entries) argv.insert(argv.end(), {w(spec.c_str()), w(&args.floats[at]), 0});
    for (const std::string& f : args.flags) argv.insert(argv.end(), {w(f.c_str()), 0});
    argv.push_back(QENG_ARGV_END);

    QEngState* inner = nullptr;
    const int r = QEngCallInit(c.inits[which], argv.data(), &inner);
    if (inner == nullptr) return fail(st, msg::inner_operation, -1, "Error invoking %s", inner_titles[which]);
    // Kept even when it failed, so that the end point ends it.
    c.states.push_back(inner);
    // The state is already in the chain here, so its message can be read now and the state is
    // ended later with the others.
    if (r != 1) {
        const char* m = QEngGetErrorMsg(inner);
        return QEngSetError(st, -1, "%s-%s", "QEngDFormat", m != nullptr ? m : "");
    }
    if (inner->outHeaders == nullptr || inner->outHeaders[0] == nullptr)
        return fail(st, msg::inner_operation, -1, "%s gave no output header", inner_titles[which]);
    // From here on the next step is initialised on this operation's output, which is what links
    // the steps together.
    c.current = inner->outHeaders[0];
    c.steps.push_back(std::string(inner_names[which]) + args.description);
    return 1;
}

std::string padding(const Chain& c) { return " padding(" + std::to_string(c.align) + ")"; }

int build_dib(DFormatOp& op) {
    Chain& c = *op.chain;
    const QEngColor photo = c.current->photometry;
    // An sBGR input adds no step, so its chunks go through as they come.
    if (photo == QENG_COLOR_SBGR) return 1;
    // Grey and colour-mapped images first go to 1, 4 or 8 bits. If that leaves a map already in
    // sBGR the chain is complete; otherwise cspace builds an sBGR map. Other images take the
    // single step at the end, 8-bit sBGR with interleaved pixels.
    if (QEngColorQuery(photo, QENG_CLASS_GRAY) == 1 || photo == QENG_COLOR_BUILD_MAP) {
        if (init_inner(op, autoformat_op,
                       InnerArgs().text("formats:#s", {"image(1,4,8) mask(0) omega(0)" + padding(c)})) != 1)
            return -1;
        if (c.current->photometry == QENG_COLOR_BUILD_MAP && QEngGetColormapPhotometry(c.current) == QENG_COLOR_SBGR)
            return 1;
        InnerArgs a;
        a.text("outspace:#s", {"buildmap"}).text("operator:#s", {"sBGR"});
        if (c.has_gamma) a.real("outgamma:f", c.gamma);
        return init_inner(op, cspace_op, std::move(a));
    }
    return init_inner(op, autoformat_op,
                      InnerArgs().text("formats:#s", {"image(8) mask(0) omega(0) photometry(sBGR) interleave(pixel)" +
                                                      padding(c)}));
}

int build_display(DFormatOp& op) {
    Chain& c = *op.chain;
    // The sum of the parts is tested first so that bitsPerSample[0] is read only when the image
    // has at least one channel.
    const bool bilevel_grey = c.current->imageParts + c.current->maskParts + c.current->extraParts > 0 &&
                              c.current->bitsPerSample[0] == 1 && QEngColorQuery(c.current->photometry, QENG_CLASS_GRAY) == 1;
    // A bilevel grey image asked for as BITMAP skips the colour steps, which would turn its single
    // bits into 8-bit samples. Everything else becomes sGray or sRGB with 8-bit samples, one
    // channel after another in each scanline, the arrangement the cases below start from.
    if (!(c.code == bitmap && bilevel_grey)) {
        if (init_inner(op, autoformat_op, InnerArgs().text("qengine:s", {"cspace"})) != 1) return -1;
        InnerArgs a;
        a.text("outspace:#s", {c.code == bitmap || c.code == gray ? "sGray" : "sRGB"});
        if (c.has_gamma) a.real("outgamma:f", c.gamma);
        if (init_inner(op, cspace_op, std::move(a)) != 1) return -1;
        if (init_inner(op, autoformat_op,
                       InnerArgs().text("formats:#s", {"image(8) mask(0) omega(0) photometry(*) interleave(scanline)" +
                                                       padding(c)})) != 1)
            return -1;
    }
    auto interleave_pixel = [&] { return init_inner(op, interleave_op, InnerArgs().flag("pixel:")); };
    auto channel = [&](std::vector<std::string> commands) {
        return init_inner(op, channel_op, InnerArgs().text("command:#s", std::move(commands)));
    };
    switch (c.code) {
        case bitmap:
            if (init_inner(op, autoformat_op,
                           InnerArgs().text("formats:#s", {"image(1,8) mask(0) omega(0) photometry(classgray) "
                                                           "interleave(scanline)" +
                                                           padding(c)})) != 1)
                return -1;
            // Samples that came through the colour steps are still 8 bits deep and are reduced to
            // two levels here; a bilevel input is already at 1 bit and needs nothing more.
            if (c.current->bitsPerSample[0] == 8) return init_inner(op, levels_op, InnerArgs().numbers("levels:#i", {2}));
            return 1;
        case gray: return 1;
        case hicolor15l:
        case hicolor16l:
        case hicolor15b:
        case hicolor16b: {
            const bool sixteen = c.code == hicolor16l || c.code == hicolor16b;
            // {shift, width} of red, green and blue in the 16-bit word.
            std::vector<int> encoding = sixteen ? std::vector<int>{11, 5, 5, 6, 0, 5} : std::vector<int>{10, 5, 5, 5, 0, 5};
            if (init_inner(op, pixel_op, InnerArgs().numbers("encoding:#i", encoding).numbers("unit:i", {16})) != 1)
                return -1;
            // The L formats keep the host's order, which is little-endian here.
            if (c.code == hicolor15b || c.code == hicolor16b)
                return init_inner(op, endian_op, InnerArgs().text("endian:s", {"big"}));
            return 1;
        }
        case rgb: return interleave_pixel();
        // Channels are reordered while they are still separate within the scanline, and pixel
        // interleaving comes last. The return value of the last step is passed on as the result.
        case bgr: return channel({"Swap Image 1 Image 3"}) == 1 ? interleave_pixel() : -1;
        case rgba:
        case argb:
        case abgr:
        case bgra: {
            // The swaps act one after another on R G B A. For ARGB they give R G A B, then R A G
            // B, then A R G B. For ABGR the first gives A G B R and the second A B G R. BGRA needs
            // only the exchange of 1 and 3.
            std::vector<std::string> commands = {"Assign image A 0"};
            if (c.code == argb) commands.insert(commands.end(), {"Swap Image 3 Image 4", "Swap Image 2 Image 3", "Swap Image 1 Image 2"});
            if (c.code == abgr) commands.insert(commands.end(), {"Swap Image 1 Image 4", "Swap Image 2 Image 3"});
            if (c.code == bgra) commands.push_back("Swap Image 1 Image 3");
            return channel(std::move(commands)) == 1 ? interleave_pixel() : -1;
        }
        default: return fail(&op.c.state, msg::processing, -1, "Invalid internal format");
    }
}

// A chunk record holding only the data, size and flags of from.
QEngChunk carried(const QEngChunk& from, int flags) {
    QEngChunk c{};
    c.data = from.data;
    c.bytes = from.bytes;
    c.lines = from.lines;
    // Set to the bytes in use, not to the source's capacity: 300 bytes in a buffer of 4096 are
    // passed on with capacity 300, so the receiver sees no spare room.
    c.capacity = from.bytes;
    c.flags = flags;
    return c;
}

int dformat_process(QEngState* st) {
    DFormatOp& op = op_of(st);
    Chain& c = *op.chain;
    if (st->inChunks == nullptr || st->inChunks[0] == nullptr)
        return fail(st, msg::chunks, 0, "Error getting input chunk.");
    // A local record that always stands for the latest result: the caller's chunk at first, then
    // each inner output in turn.
    QEngChunk chunk = *st->inChunks[0];
    for (QEngState* inner : c.states) {
        // A reference into the inner state. It is filled before the call and cleared after a
        // successful one, so the inner state does not go on pointing at a chunk that belongs to
        // its neighbour.
        QEngChunk& in = *inner->inChunks[0];
        in = carried(chunk, chunk.flags);
        const int r = QEngCallProcess(inner);
        // Results 1 and 2 both let the chunk go on to the next operation. Any other value stops
        // the chain and is handed to QEngSetError() with the inner message.
        if (r != 1 && r != 2) {
            const char* m = QEngGetErrorMsg(inner);
            return QEngSetError(st, r, "%s-%s", "QEngDFormat", m != nullptr ? m : "");
        }
        chunk = *inner->outChunks[0];
        in = QEngChunk{};
    }
    if (st->outChunks == nullptr || st->outChunks[0] == nullptr)
        return fail(st, msg::chunks, 0, "Error getting output chunk.");
    *st->outChunks[0] = carried(chunk, chunk.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE));
    return 1;
}

// The order is shared with the list of targets given to opkit::parse_args() in init(); an argument
// added here needs its target at the same place there.
const char* const dformat_args[] = {"format:s", "gamma:f", "align:i", "debug:", "input:h", nullptr};
const char* const dformat_categories[] = {"formatter", nullptr};

int init(DFormatOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    Chain& c = *op.chain;
    int has_format = 0, has_gamma = 0, has_align = 0, debug = 0, has_input = 0;
    opkit::Text format_text;
    double gamma = 0;
    int align = 0;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, dformat_args,
                                         {{&has_format, &format_text}, {&has_gamma, &gamma}, {&has_align, &align},
                                          {&debug}, {&has_input, &input}});
    const char* format = format_text.get();
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    // The header list is ended by null, so a second entry that is not null means more than one
    // image. An absent or empty list is refused by the same test.
    if (!has_input || headers == nullptr || headers[0] == nullptr || headers[1] != nullptr)
        return fail(st, msg::input_format, -1, "Can only process one input image.");
    c.has_gamma = has_gamma != 0;
    c.gamma = gamma;
    c.align = has_align ? align : 0;
    c.current = headers[0];
    if (has_format && format != nullptr) {
        const FormatName* found = nullptr;
        for (const FormatName& f : format_names)
            if (same_text(f.accepted, format)) found = &f;
        if (found == nullptr) return fail(st, msg::arguments, -1, "Invalid target format.");
        c.format_name = format;
        c.code = found->code;
        c.pass_through = false;
        // Rows of a device-independent bitmap are padded to 4 bytes, so a row of 10 bytes takes
        // 12. An align given by the caller, even 0, overrides this.
        if (c.code == dib && !has_align) c.align = 4;
        // All the lookups are tried in advance and a missing operation is no error yet;
        // init_inner() complains if the chosen format needs it.
        for (int i = 0; i < inner_count; ++i)
            c.found[i] = QEngLoadInitPointByName(inner_names[i], &c.inits[i]) == 1 && c.inits[i] != nullptr;
        // The step that failed has already set the message on the state, so only the result is
        // passed on.
        if ((c.code == dib ? build_dib(op) : build_display(op)) != 1) return -1;
    }

    // A copy is needed because current belongs to an inner state or to the caller, while the
    // output header is changed below and kept in this operation's own record.
    QEngHeaderStruct* out = c.current->copy != nullptr ? c.current->copy(c.current) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error duping output header.");
    op.c.headers[0] = out;
    if (!c.pass_through) {
        out->rest = QEHdrSetHeaderParam(out->rest, "DFormat", "name", header_name(c.code));
        // The display layouts are marked as multi-part, since the header name now tells how the
        // bytes are arranged. A DIB keeps the photometry of the last step.
        if (c.code != dib) out->photometry = QENG_COLOR_MULTI_PART;
    }
    return 1;
}

}  // namespace

std::vector<std::string> dformat_steps(QEngState* state) {
    // The process point shows that the state was made by this operation. Without that test op_of()
    // would treat another operation's state as a DFormatOp.
    if (state == nullptr || state->processPoint != dformat_process) return {};
    const Chain* c = op_of(state).chain.get();
    return c != nullptr ? c->steps : std::vector<std::string>{};
}

extern const QEngFuncDesc dformat_descriptor =
    opkit::Describe("dformat", "QEngDFormat", QEngDFormat)
        .args(dformat_args)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("convert an image into and out of numerous display formats", "file://${QE_RELEASE}/doc/xml/qeng/dformat.xml")
        .categories(dformat_categories);

}  // namespace imgforge::flow

using namespace imgforge;

extern "C" IMGFORGE_API int QEngDFormat(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<flow::DFormatOp>(state, flow::dformat_process, [&](flow::DFormatOp& op) {
        QEngState& st = op.c.state;
        st.name = "QEngDFormat";
        // Points into the operation's own record, so the flags last exactly as long as the state
        // does.
        st.outFlags = op.out_flags;
        st.numOutputs = 1;
        // Must exist before flow::init() runs, which uses the chain from its first lines on.
        op.chain = std::make_unique<flow::Chain>();
        return flow::init(op, argv);
    });
}
