// The reader front ends readtif and readjpg: each runs its plain reader (readtifop,
// readjpgop) in a graph and, unless "rawcolor:" asks for the file's own colour, colorident
// behind it. Exports QEngReadTif and QEngReadJpg.
#include <string_view>
#include <vector>

#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_messages.h"

namespace imgforge::io {
namespace {

using opkit::refuse;

// Both operations run through one init, steered by a constant Front record: which arguments to
// bind, how many of the leading ones belong to the reader, and which node to add. init binds the
// arguments, opens the graph, adds the reader, puts the colour node behind it when wanted and
// hands the last node to finish_composite. FrontOp keeps the graph so that the finish hook can
// close it after init has returned. A JPEG image in memory takes a side road: its address and
// length travel in run_args instead of the reader's parameters.
struct FrontOp {
    opkit::OpHead head;
    GraphUse graph;
};

// The finish hook: an own graph closed, its message the operation's.
int close_own_graph(QEBase* base) { return close_graph(&base->state, opkit::op_of<FrontOp>(base).graph); }

// The arguments of colorident, passed on as given.
constexpr const char* colour_args[] = {"phototype", "fallback", "override", "applyicc", "allowpcs"};

// Order matters: init passes the first entries, "filename:s" to "rawcolor:", to the reader by
// position and looks up the colour arguments by name. A new reader argument goes before
// "applyicc:" and raises the count below.
const char* const readtif_args[] = {"filename:s", "fd:i",        "fid:i",     "window:wi",   "fwindow:wf",
                                    "warnings:",  "nounpack:",   "dirnum:i",  "page:i",      "chunksize:i",
                                    "saveicc:s",  "rawcolor:",   "applyicc:", "allowpcs:",   "phototype:s",
                                    "fallback:#s", "override:#s", "debug:",   nullptr};
constexpr int readtif_reader_args = 12;  // the first twelve go to readtifop

const char* const readjpg_args[] = {"filename:s",  "exif:s",     "fid:i",        "fd:i",        "image:vi",
                                    "window:wi",   "fwindow:wf", "verbose:",     "dct:s",       "fancy_upsampling:",
                                    "smart_idct:", "smart_iterations:i", "scale:ii", "reduce:i", "chunksize:i",
                                    "saveicc:s",   "rawcolor:",  "compressed:",  "applyicc:",   "allowpcs:",
                                    "phototype:s", "fallback:#s", "override:#s", "debug:",      nullptr};
// Counts up to and including "compressed:"; "applyicc:" is the first entry the reader does not
// get.
constexpr int readjpg_reader_args = 18;

struct Front {
    const char* const* args;
    int reader_args;
    const char* reader;
    const char* reader_error;  // "Error adding ..."
};

int init(FrontOp& op, QEngArgv argv, const Front& front) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto args = bind_args(argv, front.args);
    if (!args) return refuse(st, msg::arguments, "Error parsing arguments.");
    if (open_graph(st, argv, op.graph) != 1) return -1;

    Params reader;
    for (int i = 0; i < front.reader_args; ++i)
        if (!add_param(reader.p, (*args)[static_cast<std::size_t>(i)]))
            return refuse(st, msg::inner_operation, front.reader_error);
    // An address and a length in memory go as pointer values through the graph's argument
    // scope: a parameter text would cut a 64-bit address, and pointers never come from text.
    const ArgValue* image = find_arg(*args, "image");
    // Declared outside the block because it must live until finish_composite has run. It stays
    // empty for readtif, whose list has no "image".
    std::vector<QEngWord> run_args;
    if (image != nullptr && image->present) {
        // A length of zero passes this test; a null address or a negative length is refused before
        // a node is added.
        if (image->pointer == nullptr || image->ints[0] < 0) return refuse(st, msg::arguments, "Error parsing arguments.");
        if (op.graph.parent != nullptr)
            return refuse(st, msg::arguments, "Image data in memory can only be read outside an enclosing graph.");
        // The two % names must agree with the tags in run_args, which supply their values.
        if (QFParams_AddFixed(&reader.p, "image", "%image_data %image_bytes") != 0)
            return refuse(st, msg::inner_operation, front.reader_error);
        auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
        // Each entry is a tag, one value word and a 0. The ":v" word is the image's address
        // itself, but the ":i" word is the address of ints[0], so args must stay in place until
        // the graph has its arguments.
        run_args = {word("image_data:v"), word(image->pointer), 0, word("image_bytes:i"), word(&image->ints[0]), 0,
                    QENG_ARGV_END};
    }
    QFlowNode* last = add_node(op.graph, front.reader, &reader.p);
    if (last == nullptr) return refuse(st, msg::inner_operation, front.reader_error);

    // Both argument lists contain "rawcolor" and the five colour names, so the results of find_arg
    // are used without a null check. A new front end's list needs them too.
    if (!find_arg(*args, "rawcolor")->present) {
        Params colour;
        for (const char* name : colour_args)
            if (!add_param(colour.p, *find_arg(*args, name)))
                return refuse(st, msg::inner_operation, "Error adding ColorIdent");
        last = add_node(op.graph, "colorident", &colour.p, last);
        if (last == nullptr) return refuse(st, msg::inner_operation, "Error adding ColorIdent");
    }
    // An empty run_args becomes a null pointer, since it has no QENG_ARGV_END to stop at.
    return finish_composite(b, op.graph, last, nullptr, 0, run_args.empty() ? nullptr : run_args.data());
}

// List and count belong together: readjpg_args with a count of 12 would stop after
// "smart_iterations:i" and drop "scale:ii" and the rest.
const Front tif_front{readtif_args, readtif_reader_args, "readtifop", "Error adding ReadTifOp"};
const Front jpg_front{readjpg_args, readjpg_reader_args, "readjpgop", "Error adding ReadJpgOp"};

const char* const reader_categories[] = {"readers", nullptr};

}  // namespace

extern "C" IMGFORGE_API int QEngReadTif(QEngArgv argv, QEngState** state) {
    return opkit::run_op<FrontOp>(state, "readtif", opkit::Hooks{}.finishing(close_own_graph),
                                  [&](FrontOp& op) { return init(op, argv, tif_front); });
}

extern "C" IMGFORGE_API int QEngReadJpg(QEngArgv argv, QEngState** state) {
    return opkit::run_op<FrontOp>(state, "readjpg", opkit::Hooks{}.finishing(close_own_graph),
                                  [&](FrontOp& op) { return init(op, argv, jpg_front); });
}

extern const QEngFuncDesc readtif_descriptor = opkit::Describe("readtif", "QEngReadTif", QEngReadTif)
                                            .args(readtif_args)
                                            .inputs(0)
                                            .about("reads TIF format images", nullptr)
                                            .categories(reader_categories);

extern const QEngFuncDesc readjpg_descriptor =
    opkit::Describe("readjpg", "QEngReadJpg", QEngReadJpg)
        .args(readjpg_args)
        .inputs(0)
        .about("reads standard JPEG files supports Orvel smart adct", nullptr)
        .categories(reader_categories);

}  // namespace imgforge::io
