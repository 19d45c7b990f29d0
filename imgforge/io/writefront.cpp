// The writer front ends writejpg, writetif and writejp2: each decides whether the image's
// colour space is one its format should carry, converts it through cspace (or relabels a
// bilevel image, or names a profile to embed) when it is not, and runs its plain writer
// (writejpgop, writetifop, writejp2op) in a graph. Exports QEngWriteJpg, QEngWriteTif and
// QEngWriteJp2.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_writers.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_env.h"
#include "qeng_messages.h"

namespace imgforge::io {
namespace {

using opkit::refuse;

// A call passes its argument vector and a constant Front record to init, which binds the
// arguments, opens a graph, and lets decide choose between converting the pixels, embedding a
// profile and doing neither. Nodes are then chained from the graph's parent, with an optional
// relabelling or depth and colour conversion first and the plain writer last, and the chain is
// handed to QEBase_COMPOSITE. The Front record carries the differences between formats as data,
// and Format selects the few branches that data cannot express. The graph must be open before a
// node is added, and the finish hook closes it.
struct WriteFrontOp {
    opkit::OpHead head;
    // Filled by open_graph in init and read again by the finish hook, so it has to live in the
    // operation record and not on init's stack. Its parent member is the node from which the chain
    // starts.
    GraphUse graph;
};

// The finish hook: an own graph closed, its message the operation's.
int close_own_graph(QEBase* base) { return close_graph(&base->state, opkit::op_of<WriteFrontOp>(base).graph); }

// The rules branch on this in a few places: only tif looks through a colormap, relabels bilevel
// data or adjusts the depth, and jp2 is left out of the compressed and CMYK shortcuts.
enum class Format { jpg, tif, jp2 };

// Constant per-format data for init and decide. Adding a format takes one of these records, a
// Format value and a case in accepted.
struct Front {
    Format format;
    const char* const* args;
    // This is a prefix length of args, so the order of the table matters: an argument added among
    // the writer's own needs this count raised, and one meant only for the front end belongs after
    // the prefix.
    int writer_args;  // the first ones go to the writer under their names
    const char* writer;
    const char* writer_error;
};

// The writer's arguments come first, "loadicc" among them: it carries the profile the
// colour decision settles on.
const char* const writejpg_args[] = {
    "filename:s", "exif:s",    "passjpg:",    "fd:i",     "window:wi",  "fwindow:wf", "dct:s",
    "resolution:ff", "inch:",  "cm:",         "quality:i", "smoothing:i", "baseline:", "optimize:",
    "restartR:i", "restartB:i", "sample:#i",  "noappmarker:", "comment:s", "visual:i", "saveQ:s",
    "loadQ:#s",   "loadicc:s", "noicc:",      "rawcolor:", "iccprofile:s", "fallback:#s", "allvalid:",
    "debug:",     "input:h",   nullptr};
// The prefix ends with "rawcolor", the 25th entry. "iccprofile" and what follows it stay here,
// because decide and init consume them or the writer does not receive them by name.
constexpr int writejpg_writer_args = 25;

const char* const writetif_args[] = {
    "filename:s",  "fd:i",        "append:",      "fillorder:s",  "endian:s",   "window:wi",   "fwindow:wf",
    "warnings:",   "unsupportedtt:", "asciitags:#s", "miniswhite:", "adobedeflate:", "deflate:", "zipquality:i",
    "jpeg:",       "lzw:",        "packbits:",    "ccitt:i",      "twod:",      "fill:",       "predictor:i",
    "quality:i",   "visual:i",    "resolution:ff", "inch:",       "cm:",        "rowps:i",     "smoothing:i",
    "sample:ii",   "subfiletype:ii", "tiled:",    "tilelength:i", "tilewidth:i", "pagenum:i",  "loadicc:s",
    "noicc:",      "rawcolor:",   "iccprofile:s", "fallback:#s",  "allvalid:",  "debug:",      "separate:",
    "input:h",     nullptr};
// Five rows of seven entries end at "loadicc", the 35th; "noicc" and "rawcolor" bring the prefix
// to 37.
constexpr int writetif_writer_args = 37;

const char* const writejp2_args[] = {"filename:s", "fd:i",    "kernel:s", "precise:",     "reversible:",
                                     "weights:",   "noycc:",  "layers:i", "levels:i",     "bitrate:f",
                                     "loadicc:s",  "iccprofile:s", "allvalid:", "fallback:#s", "debug:",
                                     "input:h",    nullptr};
// The prefix ends at "loadicc", the 11th entry. This table has no "rawcolor", which is why decide
// tests that lookup for null.
constexpr int writejp2_writer_args = 11;

bool in_list(int code, std::initializer_list<int> list) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

// Tells whether an image may be written in its present colour space. The loose lists for jpg and
// tif contain their strict lists, so loosening never rejects a code that passed before. Code 15
// passes only with raw set, even when another option has already made the test loose.
bool accepted(Format f, int code, bool loose, bool raw) {
    switch (f) {
    case Format::jpg:
        if (loose) return in_list(code, {1, 2, 6, 14, 16, 18, 22, 23, 107, 111}) || (raw && code == 15);
        return in_list(code, {14, 16, 18, 23, 107});
    case Format::tif:
        if (loose) return in_list(code, {1, 2, 4, 6, 18, 22, 23, 107, 111}) || (raw && code == 15);
        return in_list(code, {4, 18, 23, 107});
    // Without a loosening option no code is accepted for jp2, so the image always goes on to the
    // target selection and escapes conversion only if it is already in the target space or the
    // target names a profile.
    case Format::jp2: return loose && in_list(code, {1, 2, 22, 111});
    }
    return false;
}

// What the colour decision settles: convert to target, or embed profile (or neither).
struct Decision {
    // Set only when the target's code differs from the image's. It is never set together with a
    // non-empty profile, since a given profile or an icc target returns first.
    bool convert = false;
    std::string target;
    std::string profile;
};

// Returns 1 with d filled in, or refuse's result when a profile was given for an unsuitable space.
// The order is the priority: compressed data, an accepted space, an explicit profile, and only
// then a conversion target.
int decide(QEngState* st, const Front& front, const std::vector<ArgValue>& args, int code, bool compressed,
           Decision& d) {
    // The results for "loadicc", "iccprofile" and "allvalid" are dereferenced unchecked, so each
    // args table has to list these three names.
    const ArgValue* loadicc = find_arg(args, "loadicc");
    const ArgValue* iccprofile = find_arg(args, "iccprofile");
    const ArgValue* raw = find_arg(args, "rawcolor");
    const bool allvalid = find_arg(args, "allvalid")->present;
    const bool rawcolor = raw != nullptr && raw->present;
    if (loadicc->present) d.profile = loadicc->text;
    // Assigned second, so "iccprofile" wins when both are given.
    if (iccprofile->present) d.profile = iccprofile->text;
    const bool has_profile = loadicc->present || iccprofile->present;
    // Compressed input goes through with its colour space unexamined for jpg and tif, but a
    // profile picked up above is still embedded.
    if (compressed && front.format != Format::jp2) return 1;
    // Giving a profile also selects the loose list. Code 22, for example, is not on the strict jpg
    // list but is accepted once "loadicc" is present.
    if (accepted(front.format, code, allvalid || rawcolor || has_profile, rawcolor)) return 1;
    const QEngColor c = static_cast<QEngColor>(code);
    const bool cmyk_like = front.format != Format::jp2 && in_list(code, {6, 103, 106, 107});
    // An explicit profile rules out conversion: the pixels stay as they are, and a space that is
    // neither accepted nor of the RGB or grey class is an error.
    if (has_profile) {
        if (QEngColorQuery(c, QENG_CLASS_RGB) || QEngColorQuery(c, QENG_CLASS_GRAY) ||
            (front.format != Format::jp2 && (code == 6 || code == 107)))
            return 1;
        return refuse(st, msg::colour_lookup, "Not in a valid colorspace for a profile.");
    }
    // The keyword names the family whose preference is looked up. Grey is tested before CMYK, and
    // RGB takes whatever is left, which for jp2 includes the CMYK-like codes.
    std::string keyword = "DeviceRGB";
    if (QEngColorQuery(c, QENG_CLASS_GRAY)) keyword = "DeviceGray";
    else if (cmyk_like) keyword = "DeviceCMYK";
    bool found = false;
    std::string target;
    if (const ArgValue* fb = find_arg(args, "fallback"); fb != nullptr && fb->present) {
        // The first matching entry wins, and case is ignored in the keyword. With keyword
        // "DeviceGray" of 10 characters, "devicegray:sLum" has its colon at index 10, and the text
        // from index 11, "sLum", becomes the target.
        for (const std::string& e : fb->texts) {
            if (e.size() > keyword.size() && e[keyword.size()] == ':' &&
                strncasecmp(e.c_str(), keyword.c_str(), keyword.size()) == 0) {
                target = e.substr(keyword.size() + 1);
                found = true;
                break;
            }
        }
    }
    // The environment is asked only when no fallback entry matched. For DeviceRGB the variable is
    // QE_COLORPREFS_TODEVICERGB.
    if (!found) {
        std::string upper = keyword;
        for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (const char* v = QEngGetenv(("QE_COLORPREFS_TO" + upper).c_str()); v != nullptr) {
            target = v;
            found = true;
        }
    }
    if (!found) target = keyword == "DeviceGray" ? "sLum" : keyword == "DeviceCMYK" ? "cmykLinear" : "sRGB";
    if (target.compare(0, 6, "icc://") == 0) {
        d.profile = target.substr(6);
        return 1;
    }
    if (QEngStr2Clr(target.c_str()) != c) {
        d.convert = true;
        d.target = target;
    }
    return 1;
}

// Builds the chain for one image. The result is that of QEBase_COMPOSITE, or an error from the
// first step that failed.
int init(WriteFrontOp& op, QEngArgv argv, const Front& front) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto args = bind_args(argv, front.args);
    if (!args) return refuse(st, msg::arguments, "Error parsing arguments.");
    const ArgValue* input = find_arg(*args, "input");
    auto** list = static_cast<QEngHeaderStruct**>(input->pointer);
    if (!input->present || list == nullptr || list[0] == nullptr || list[1] != nullptr)
        return refuse(st, msg::input_format, "Can only process one input image.");
    QEngHeaderStruct* in = list[0];
    // For a mapped tif the colour decision looks at the space of the map's entries. The other
    // formats keep the plain photometry code, so a mapped image is judged there as the map code
    // itself.
    const bool colormap = in->photometry == QENG_COLOR_BUILD_MAP && front.format == Format::tif;
    const int code = colormap ? QEngGetColormapPhotometry(in) : in->photometry;
    const bool compressed = in->compression != 0;
    const unsigned bits = in->bitsPerSample[0];
    if (open_graph(st, argv, op.graph) != 1) return -1;

    Decision d;
    if (decide(st, front, *args, code, compressed, d) != 1) return -1;
    // A chain that needs an operation the engine lacks says which one and who needs it.
    auto unknown = [&](const char* needed, const char* error) {
        return fail(st, msg::inner_operation, -1, "%s (%s needs the operation %s, which is not registered)", error,
                    st->name, needed);
    };

    // The tail of the chain: each add_node hangs its node on last and returns the new tail, so the
    // order of the blocks below is the processing order.
    QFlowNode* last = op.graph.parent;
    if (front.format == Format::tif && d.convert && bits == 1 && !colormap) {
        // A bilevel image takes no colour conversion: only its label changes.
        Params p;
        const std::string modify = "Photometry:name:" + d.target;
        const char* text = modify.c_str();
        if (!operation_known("modheader")) return unknown("modheader", "Error adding ModHeader");
        if (QEBase_ParamsAddCharArray(&p.p, "modify", 1, &text) != 1 ||
            (last = add_node(op.graph, "modheader", &p.p, last)) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding ModHeader");
    } else if (d.convert) {
        // Samples of other depths are brought to 8 or 16 bits ahead of cspace: 4 becomes 8, 12
        // becomes 16. Mapped images skip this, as their samples are indices and not colour values.
        if (front.format == Format::tif && !colormap && bits != 8 && bits != 16) {
            Params p;
            if (!operation_known("convert")) return unknown("convert", "Error adding Convert");
            if (QFParams_Add(&p.p, "to", "%d", bits < 8 ? 8 : 16) != 0 ||
                QFParams_AddFixed(&p.p, "domask", "") != 0 || (last = add_node(op.graph, "convert", &p.p, last)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding Convert");
        }
        // Texts go quoted, so that a target with blanks reaches cspace as it is.
        Params p;
        const char* target = d.target.c_str();
        const char* map = "BuildMap";
        // A mapped image stays mapped: the output space is BuildMap and the target goes in as the
        // operator. Otherwise the target is the output space itself.
        const bool ok = colormap ? QEBase_ParamsAddCharArray(&p.p, "outspace", 1, &map) == 1 &&
                                       QEBase_ParamsAddCharArray(&p.p, "operator", 1, &target) == 1
                                 : QEBase_ParamsAddCharArray(&p.p, "outspace", 1, &target) == 1;
        if (!operation_known("cspace")) return unknown("cspace", "Error adding CSpace");
        if (!ok || (last = add_node(op.graph, "cspace", &p.p, last)) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding CSpace");
    }

    Params w;
    // Relies on the bound arguments standing in table order. Each one is copied, so replacing
    // "loadicc" leaves the bound list alone. A profile given as "iccprofile", or found through an
    // icc target, thus reaches the writer as "loadicc", and an empty profile drops the argument.
    for (int i = 0; i < front.writer_args; ++i) {
        ArgValue a = (*args)[std::size_t(i)];
        if (a.name() == "loadicc") {
            a.present = !d.profile.empty();
            a.text = d.profile;
        }
        if (!add_param(w.p, a)) return refuse(st, msg::inner_operation, front.writer_error);
    }
    if (!operation_known(front.writer)) return unknown(front.writer, front.writer_error);
    if ((last = add_node(op.graph, front.writer, &w.p, last)) == nullptr)
        return refuse(st, msg::inner_operation, front.writer_error);
    return QEBase_COMPOSITE(b, list, 1, op.graph.graph, op.graph.parent);
}

// Each record pairs an args table with its own prefix length; the two have to be changed together.
const Front jpg_front{Format::jpg, writejpg_args, writejpg_writer_args, "writejpgop", "Error adding WriteJpgOp"};
const Front tif_front{Format::tif, writetif_args, writetif_writer_args, "writetifop", "Error adding WriteTifOp"};
const Front jp2_front{Format::jp2, writejp2_args, writejp2_writer_args, "writejp2op", "Error adding WriteJp2Op"};

const char* const writer_categories[] = {"writers", nullptr};

const char* const writejpg_formats[] = {
    "image(8) mask(0) omega(0) photometry(*) padding(0) interleave(pixel) uniform(image) compression(uncompressed)",
    nullptr};
const char* const writejpg_tests[] = {
    "writejpg -infile %data/tests/tolp.int -file %1 ; readjpg %1 : crc -expect 10880 24960", nullptr};
// One line per alternative: automatic formatting reads each line as one requirement.
const char* const writetif_formats[] = {
    "image(1-8,16) mask(1-8,16) omega(0) uniform(image+mask) interleave(scanline) arg(!jpeg,separate)",
    "image(1-8,16) mask(1-8,16) omega(0) uniform(image+mask) interleave(pixel) arg(!jpeg,!separate)",
    "image(8) mask(0) omega(0) uniform(image) interleave(pixel) arg(jpeg,!separate)", nullptr};
// The plain and the LZW test expect the same checksum because LZW is lossless.
const char* const writetif_tests[] = {
    "writetif -file %1 -infile %data/tests/wedge.int ; readtif -file %1 : crc -expect 29697",
    "writetif -file %1 -infile %data/tests/wedge.int -lzw ; readtif -file %1 : crc -expect 29697",
    "halftone -infile %data/tests/8.int : writetif -file %1 -ccitt 4 ; readtif -file %1 : crc -expect 1728 64512",
    nullptr};
const char* const writejp2_formats[] = {
    "image(8) mask(*) omega(0) uniform(image+mask) interleave(scanline) photometry(*)", nullptr};

}  // namespace

// The three entry points differ only in the operation name and the Front record they pass to init.
extern "C" IMGFORGE_API int QEngWriteJpg(QEngArgv argv, QEngState** state) {
    return opkit::run_op<WriteFrontOp>(state, "writejpg", opkit::Hooks{}.finishing(close_own_graph),
                                       [&](WriteFrontOp& op) { return init(op, argv, jpg_front); });
}

extern "C" IMGFORGE_API int QEngWriteTif(QEngArgv argv, QEngState** state) {
    return opkit::run_op<WriteFrontOp>(state, "writetif", opkit::Hooks{}.finishing(close_own_graph),
                                       [&](WriteFrontOp& op) { return init(op, argv, tif_front); });
}

extern "C" IMGFORGE_API int QEngWriteJp2(QEngArgv argv, QEngState** state) {
    return opkit::run_op<WriteFrontOp>(state, "writejp2", opkit::Hooks{}.finishing(close_own_graph),
                                       [&](WriteFrontOp& op) { return init(op, argv, jp2_front); });
}

// The extern is needed because a const object at namespace scope otherwise has internal linkage.
// The args table is the one init parses with, so the description and the parser cannot drift
// apart.
extern const QEngFuncDesc writejpg_descriptor = opkit::Describe("writejpg", "QEngWriteJpg", QEngWriteJpg)
                                             .args(writejpg_args)
                                             .outputs(0)
                                             .formats(writejpg_formats)
                                             .tests(writejpg_tests)
                                             .about("writes JPEG JFIF files", nullptr)
                                             .categories(writer_categories);

extern const QEngFuncDesc writetif_descriptor = opkit::Describe("writetif", "QEngWriteTif", QEngWriteTif)
                                             .args(writetif_args)
                                             .outputs(0)
                                             .formats(writetif_formats)
                                             .tests(writetif_tests)
                                             .about("writes TIF format images", nullptr)
                                             .categories(writer_categories);

extern const QEngFuncDesc writejp2_descriptor = opkit::Describe("writejp2", "QEngWriteJp2", QEngWriteJp2)
                                             .args(writejp2_args)
                                             .outputs(0)
                                             .formats(writejp2_formats)
                                             .about("writes JPEG2000 format", nullptr)
                                             .categories(writer_categories);

}  // namespace imgforge::io
