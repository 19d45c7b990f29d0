// The colorident operation: settles what the device colour of an image means, from
// overrides, the header (an embedded profile, Exif), fallbacks and the environment, and
// then relabels the header or applies a profile, through a small graph of "convert",
// "modheader" and "iccbase" nodes between its input and output. Exports QEngColorIdent.
#include "ops/colour/colorident.h"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_messages.h"
#include "qeng_strings.h"

namespace imgforge::colour_ops {
namespace {

using io::ArgValue;
using io::GraphUse;
using opkit::refuse;

// Holds the graph for as long as the operation lives: init opens it and hangs the nodes on it, and
// close_own_graph closes it at the finish.
struct ColorIdentOp {
    opkit::OpHead head;
    GraphUse graph;
};

// The finish hook: an own graph closed, its message the operation's.
int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<ColorIdentOp>(base).graph); }

// The first five entries are bound by bind_args and read back by name with find_arg. "input:h" has
// to stay last, because choice_args counts the entries before it.
const char* const colorident_args[] = {"allowpcs:",   "applyicc:",   "phototype:s", "fallback:#s",
                                       "override:#s", "input:h",     nullptr};
constexpr int choice_args = 5;  // bound generically; "input:h" by itself

constexpr std::string_view icc_scheme = "icc://";

// The length test comes first so that the loop can index b with a's positions. The casts to
// unsigned char keep std::tolower defined for bytes above 127.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::vector<std::string> phototype_entries(std::string_view phototype) {
    if (same_text(phototype, "linear"))
        return {"DeviceGray: grayLinear", "DeviceRGB: rgbLinear", "DeviceCMYK: cmykLinear"};
    // "deviceLinear" names no colour space; CMYK of a gamma phototype is taken as linear.
    if (same_text(phototype, "gamma")) return {"DeviceGray: sGray", "DeviceRGB: sRGB", "DeviceCMYK: cmykLinear"};
    if (same_text(phototype, "device"))
        return {"DeviceGray: DeviceGray", "DeviceRGB: DeviceRGB", "DeviceCMYK: DeviceCMYK"};
    // An unknown text gives an empty list, so decide finds no target in it and goes on to the
    // environment variable, not to Choices::fallbacks.
    return {};
}

// Entries without a colon are passed over. The keyword must end right at the colon, so "DeviceRGB
// : sRGB" does not match DeviceRGB, and blanks after the target stay part of it.
std::optional<std::string> entry_target(const std::vector<std::string>& entries, std::string_view keyword) {
    for (const std::string& e : entries) {
        const auto colon = e.find(':');
        if (colon == std::string::npos || !same_text(std::string_view(e).substr(0, colon), keyword)) continue;
        std::size_t at = colon + 1;
        while (at < e.size() && (e[at] == ' ' || e[at] == '\t')) ++at;
        return e.substr(at);
    }
    return std::nullopt;
}

// The first rule that fits wins: override, usable profile, Exif, phototype or fallback,
// environment. No path sets both apply and relabel, so init adds at most one of modheader and
// iccbase.
Decision decide(const Facts& f, const Choices& c) {
    Decision d;
    // A one-bit image without a colormap does not count as profiled: its embedded profile is
    // passed over and the later rules decide.
    const bool profiled = f.has_profile && (f.colormap || f.bits != 1);
    auto take = [&](const std::string& target) {
        if (target.compare(0, icc_scheme.size(), icc_scheme) == 0) {
            d.apply = true;
            d.profile_file = target.substr(icc_scheme.size());
        } else {
            d.relabel = true;
            d.colour = QEngStr2Clr(target.c_str());
        }
    };
    d.colour = f.colour;
    // Returns before a keyword is formed, so overrides, fallbacks and the environment have no say
    // over a multi-part colour.
    if (f.colour == QENG_COLOR_MULTI_PART) {
        d.apply = profiled;
        return d;
    }
    if (f.colour != QENG_COLOR_DEVICE_RGB && f.colour != QENG_COLOR_DEVICE_GRAY && f.colour != QENG_COLOR_DEVICE_CMYK)
        return d;
    const std::string keyword = QEngClr2Str(f.colour);
    if (!c.overrides.empty()) {
        QEngDebug("ColorIdent checking overrides.\n");
        if (auto t = entry_target(c.overrides, keyword)) {
            QEngDebug("ColorIdent override found %s.\n", t->c_str());
            take(*t);
            return d;
        }
    }
    if (profiled) {
        d.apply = true;
        return d;
    }
    // CMYK is left out here and goes on to the fallbacks even when the image has Exif data.
    if (f.has_exif && f.colour != QENG_COLOR_DEVICE_CMYK) {
        d.relabel = true;
        d.colour = f.colour == QENG_COLOR_DEVICE_RGB ? QENG_COLOR_SRGB : QENG_COLOR_SLUM;
        return d;
    }
    // The conditional yields a new vector in both cases, and binding it to a const reference keeps
    // it alive until decide returns.
    const std::vector<std::string>& fallbacks = c.phototype ? phototype_entries(*c.phototype) : c.fallbacks;
    if (auto t = entry_target(fallbacks, keyword)) {
        take(*t);
        return d;
    }
    // The keyword is appended in capitals, so DeviceRGB would be looked up as
    // QE_COLORPREFS_FROMDEVICERGB.
    std::string variable = "QE_COLORPREFS_FROM";
    for (char ch : keyword) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const char* value = QEngGetenv(variable.c_str());
    // Without the variable the keyword is its own target: the colour stays as it is, and init then
    // adds a modheader only if there is a profile to delete.
    take(value != nullptr ? std::string(value) : keyword);
    return d;
}

namespace {

bool has_field(QEHdr* rest, const char* section, const char* field) {
    return QEHdrGetHeaderData(rest, section, field, nullptr, nullptr) == 1 ||
           QEHdrCheckHeaderParam(rest, section, field) == 1;
}

int init(ColorIdentOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto args = io::bind_args(argv, colorident_args, choice_args);
    int has_input = 0;
    void* input = nullptr;
    if (!args || QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::input_format, "Can only process one input image.");

    Facts f;
    f.compressed = in->compression != 0;
    // For a mapped image the photometry says only that there is a map, so the colour decide works
    // on is taken from the colormap.
    f.colour = static_cast<QEngColor>(in->photometry);
    if (f.colour == QENG_COLOR_BUILD_MAP) {
        f.colormap = true;
        f.colour = QEngGetColormapPhotometry(in);
    }
    f.bits = static_cast<int>(in->bitsPerSample[0]);
    f.has_profile = has_field(in->rest, "Photometry", "iccprofile");
    f.has_exif = has_field(in->rest, "Exif", "version");

    Choices c;
    const ArgValue* phototype = io::find_arg(*args, "phototype");
    // The find_arg results are used without a null test, so the names asked for here must be among
    // the bound entries of colorident_args.
    if (phototype->present) c.phototype = phototype->text;
    c.fallbacks = io::find_arg(*args, "fallback")->texts;
    c.overrides = io::find_arg(*args, "override")->texts;
    const bool allow_pcs = io::find_arg(*args, "allowpcs")->present;
    const bool apply_always = io::find_arg(*args, "applyicc")->present;

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    const Decision d = decide(f, c);

    GraphUse& g = op.graph;
    QFlowNode* last = g.parent;  // the parent's input 0: with no node, input joins output
    // Puts a node after last and moves last on to it, so the order of the add calls is the order
    // of the operations in the graph.
    auto add = [&](const char* name, const char* operation, const io::Params& p) {
        QFlowNode* n = nullptr;
        if (QFlow_DAGAddQEngEx(g.graph, g.parent, name, operation, &p.p, 0, 0, &n, 1, last, 0) != 0)
            return false;
        last = n;
        return true;
    };
    // Brings other depths to one of 8 or 16 bits before iccbase: 4 bits become 8, 12 become 16.
    // Mapped and compressed images skip this.
    if (d.apply && !f.colormap && !f.compressed && f.bits != 8 && f.bits != 16) {
        io::Params p;
        // The QFParams calls report success as 0 but QEBase_ParamsAddCharArray as 1, so the tests
        // in this function differ on purpose.
        if (QFParams_Add(&p.p, "to", "%d", f.bits < 8 ? 8 : 16) != 0 || !add("_convert", "convert", p))
            return refuse(st, msg::inner_operation, "Error adding Convert");
    }
    // A relabel that changes nothing needs no node: DeviceRGB to DeviceRGB without a profile
    // leaves the input joined straight to the output.
    if (d.relabel && (d.colour != f.colour || f.has_profile)) {
        const char* keyword = QEngClr2Str(d.colour);
        io::Params p;
        bool ok = true;
        if (d.colour != f.colour) {
            const std::string modify =
                std::string(f.colormap ? "Photometry:model:" : "Photometry:name:") + keyword;
            const char* m = modify.c_str();
            ok = QEBase_ParamsAddCharArray(&p.p, "modify", 1, &m) == 1;
        }
        // An embedded profile describes the colour the image had before the relabel, so it must
        // not stay beside the new name.
        const char* del = "Photometry:iccprofile";
        ok = ok && QEBase_ParamsAddCharArray(&p.p, "delete", 1, &del) == 1;
        QEngDebug("ColorIdent modheader to %s.\n", keyword);
        if (!ok || !add("_mheader", "modheader", p)) return refuse(st, msg::inner_operation, "Error adding ModHeader");
    }
    if (d.apply) {
        io::Params p;
        bool ok = true;
        if (!d.profile_file.empty()) {
            const char* file = d.profile_file.c_str();
            ok = QEBase_ParamsAddCharArray(&p.p, "iccfile", 1, &file) == 1;
        }
        if (!allow_pcs) ok = ok && QFParams_AddFixed(&p.p, "nopcs", "") == 0;
        // A compressed image gets "autoid" whether or not "applyicc" was given; for an
        // uncompressed one, "applyicc" suppresses "autoapply".
        if (f.compressed)
            ok = ok && QFParams_AddFixed(&p.p, "autoid", "") == 0;
        else if (!apply_always)
            ok = ok && QFParams_AddFixed(&p.p, "autoapply", "") == 0;
        if (!ok || !add("_iccbase", "iccbase", p)) return refuse(st, msg::inner_operation, "Error adding ICCBase");
    }
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    return io::finish_composite(b, g, last, inputs, 1);
}

const char* const colorident_categories[] = {"colorizers", "miscellaneous", nullptr};

}  // namespace

extern "C" IMGFORGE_API int QEngColorIdent(QEngArgv argv, QEngState** state) {
    return opkit::run_op<ColorIdentOp>(state, "colorident", opkit::Hooks{}.finishing(close_own_graph),
                                       [&](ColorIdentOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc colorident_descriptor =
    opkit::Describe("colorident", "QEngColorIdent", QEngColorIdent)
        .args(colorident_args)
        .about("determines the correct colorspace when given Device color image", nullptr)
        .categories(colorident_categories);

}  // namespace imgforge::colour_ops
