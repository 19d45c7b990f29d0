// The automatic image enhancement operation aie: reads the enhancement configuration,
// checks the caller's lists of steps to disable, analyses to load and states to print, and
// builds a graph that brings the input to 8-bit scanline continuous tone, analyses a
// reduced, cropped copy (aieinfo, with jpegdetect for the sigma filter) and corrects the
// full image with the correctors that read the analysis's record: tiletrc or trc, extra
// curve files, floyd, tvcolor and sigmafilter. No pixel work of its own: a composite over
// that graph. Exports QEngAIE and __QEngGetAIEFile_aie (the built-in "aie.dat", data/aie.dat).
//
// The log stream reaches aieinfo as a pointer argument of the graph's own scope, never as
// text: a graph text that named an address could otherwise make aieinfo write anywhere.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/composite.h"
#include "core/opkit.h"
#include "enhance/aie_params.h"
#include "flow/flowkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qflow.h"
#include "qi_toolkit.h"

// Declared ahead of its definition because aie_descriptor takes its address first.
extern "C" IMGFORGE_API int QEngAIE(QEngArgv argv, QEngState** state);
extern "C" IMGFORGE_API const char* __QEngGetAIEFile_aie(void);

namespace imgforge::filters {

// The built-in defaults text, data/aie.dat compiled in with a closing zero (comment lines
// are free text; the active lines are what aie and its analysis read).
extern const unsigned char aie_dat[];

namespace {

using enhance::ParamSets;


// "input:h" is listed too: every built-in operation with inputs names its headers.
const char* const aie_args[] = {"debug:",     "forcelce:", "log:s",   "config:#s", "disable:#s", "tables:#s",
                                "analyze:#s", "load:#s",   "save:#s", "input:h",   nullptr};
// The same entries as aie_args in the same order, then two for a calling graph. init binds them by
// position but leaves the last two values alone, and hands argv itself on to io::open_graph.
const char* const parse_specs[] = {"debug:",     "forcelce:", "log:s",   "config:#s", "disable:#s", "tables:#s",
                                   "analyze:#s", "load:#s",   "save:#s", "input:h",   "qflow:v",    "qflow_engine:v",
                                   nullptr};
const char* const aie_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(8) interleave(scanline) uniform(image+mask+omega) ", nullptr};
const char* const aie_categories[] = {"corrector", nullptr};

// Lets a smart pointer own a C stream, so it is closed on every way out.
struct FileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// A toolkit use, released with the state.
struct ToolkitUse {
    ToolkitUse() noexcept { QiInit(0, 0); }
    ~ToolkitUse() { QiRelease(); }
    // Not copyable, as a copy would call QiRelease a second time for one QiInit.
    ToolkitUse(const ToolkitUse&) = delete;
    ToolkitUse& operator=(const ToolkitUse&) = delete;
};

// What the option steps decide and build later turns into graph nodes. Members are destroyed from
// last to first, so their order matters: toolkit stands near the top to outlive the graph, and
// log_file stands before the log that borrows it.
struct AieOp {
    opkit::OpHead head;
    ToolkitUse toolkit;
    opkit::Owned<std::FILE, FileClose> log_file;
    enhance::AieLog log;  // borrows log_file
    opkit::Owned<ParamSets> sets;
    // What the analysis is handed: found configuration paths, load items, disable names.
    std::vector<std::string> config_paths, load_items, disable_names;
    // Base-2 logarithm of the configured table_size, so 8 means 256 entries. Only the plain trc
    // corrector is given it, when local contrast is off.
    int table_bits = 8;
    // Window for the reduced copy that is analysed; -1 in either place leaves the scale node out.
    int auto_scale[2] = {512, 512};
    double auto_crop[4] = {0, 0, 1, 1};
    // lce chooses tiletrc over trc. The three flags after it matter only then, as they just add
    // parameters to the tiletrc node.
    bool lce = true, store_trc = true, store_knot = false, simple = true;
    bool smart_unmap = true, sigma_filter = true, saturation = true, sharpness = true;
    double sharp_factor = 0, saturation_factor = 0;
    int sigma = 0, weight = 0;
    std::string exposure_table, colorbalance_table, contrast_table, final_table;
    io::GraphUse graph;  // last: ended before what its nodes borrow
};

// The first keyword, in order, of which name is a leading part (case-insensitive; an empty
// name selects the first); -1 for none.
int select(const char* name, std::initializer_list<const char*> keywords) {
    const std::size_t len = std::strlen(name);
    int k = 0;
    for (const char* w : keywords) {
        // List order settles short names: in the disable list "s" means smartunmap and "sa"
        // saturation, while "c" means colorbalance and never contrast. Adding or moving a keyword
        // can therefore change what an abbreviation selects.
        if (len <= std::strlen(w) && strncasecmp(name, w, len) == 0) return k;
        ++k;
    }
    return -1;
}

// Tests by really opening the file, then closes it at once. The file is opened again by whoever
// uses it later.
bool readable(const char* name) {
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(name, "r"));
    return f != nullptr;
}

// Reports the particular file first and then the general failure. The format must hold exactly one
// %s, for the name.
int config_fail(QEngState* st, const char* format, const char* name) {
    fail(st, msg::arguments, -1, format, name);
    return fail(st, msg::arguments, -1, "Error Parsing Config file(s).");
}

// Reads one found file into the set list: 1, 0 when it does not open, -1 when it does not
// parse.
int read_set(AieOp& op, const char* path) {
    QEngIO* io = QEngIO_FileName(path, "r");
    if (io == nullptr) return 0;
    op.log("Reading config data\n");
    QEngUserCMData* set = nullptr;
    const int r = QEngReadUserCMData(io, &set, 0);
    // Closed before the result is looked at, so neither outcome leaves the stream open.
    io->close(io);
    if (r != 1) {
        // A failed parse may still have handed back a partial set, which has to be freed here.
        if (set != nullptr) QEngFreeUserCMData(set);
        return -1;
    }
    // After a successful add the set belongs to op.sets and must not be freed here. If add throws,
    // nobody else owns it, so it is freed before the exception goes on.
    try {
        op.sets->add(set);
    } catch (...) {
        QEngFreeUserCMData(set);
        throw;
    }
    return 1;
}

// Gathers the configuration files and takes the settings that build needs from them. Files named
// by the caller must be found, and one that does not parse is an error; the default aie.dat is
// optional, and without it the fallback values in the calls below apply. Must run after init has
// created op.sets.
int read_config(AieOp& op, const opkit::List<char*>& names, bool given) {
    QEngState* st = &op.head.base.state;
    if (given) {
        for (const char* name : names) {
            engine_ptr<char> path(QEngFindFile(name, "", nullptr));
            if (!path) {
                op.log("Unable to find config file %s.\n", name);
                return config_fail(st, "Error opening config file %s.", name);
            }
            op.log("Using config file %s\n", path.get());
            // The text is copied because path gives up its memory at the end of the loop body.
            op.config_paths.emplace_back(path.get());
            if (read_set(op, path.get()) < 0) {
                op.log("Unable to read config file %s.\n", name);
                return config_fail(st, "Error parsing config file %s.", name);
            }
        }
    } else if (engine_ptr<char> path(QEngFindFile("aie.dat", "", nullptr)); path) {
        op.log("Using config file %s\n", path.get());
        op.config_paths.assign(1, path.get());
        (void)read_set(op, path.get());
    }
    // Only powers of two from 256 to 8192 are accepted: 1024 gives 10 bits, while 1000 leaves
    // table_bits at 0 and is refused.
    const int size = op.sets->integer("table_size", 256, 0, 2147483647);
    op.table_bits = 0;
    for (int bits = 8; bits <= 13; ++bits)
        if (size == 1 << bits) op.table_bits = bits;
    if (op.table_bits == 0) {
        fail(st, msg::table, -1, "Error setting table_bits.");
        return fail(st, msg::arguments, -1, "Error Parsing Config file(s).");
    }
    const std::vector<int> scale = op.sets->ints("auto_scale", 512, 2);
    op.auto_scale[0] = scale[0];
    op.auto_scale[1] = scale[1];
    // A single -1 among the four values selects the whole image, so 0.1 0.1 -1 0.8 becomes 0 0 1
    // 1. As -1 is also the fallback, a missing setting means no cropping.
    const std::vector<double> crop = op.sets->reals("auto_crop", -1.0, 4);
    bool whole = false;
    for (double v : crop) whole = whole || v == -1.0;
    for (int k = 0; k < 4; ++k) op.auto_crop[k] = whole ? (k < 2 ? 0.0 : 1.0) : crop[std::size_t(k)];
    // Only the word true, in any case, turns local contrast on; any other word turns it off.
    op.lce = strcasecmp(op.sets->word("localcontrast_enabled", "true").c_str(), "true") == 0;
    const std::string store = op.sets->word("localcontrast_tiletrc_store", "trc");
    // A word other than trc or knot leaves both flags false, and then neither tile field name is
    // given to tiletrc.
    op.store_trc = strcasecmp(store.c_str(), "trc") == 0;
    op.store_knot = strcasecmp(store.c_str(), "knot") == 0;
    op.simple = strcasecmp(op.sets->word("localcontrast_trc_method", "simple").c_str(), "simple") == 0;
    return 1;
}

// Clears the flag of each named step and notes which names the analysis must hear about. Has to
// run after read_config, which assigns op.lce and would otherwise undo a disabled local contrast.
int work_disable(AieOp& op, const opkit::List<char*>& names) {
    // Indexed by the keyword's position in the select call below, as are the switch cases, so the
    // three must keep one order. The last text appears twice because localcontrast and lce mean
    // the same step.
    static const char* const logs[] = {"disabling smart unmap\n",  "disabling sigma filter\n", "disabling saturation\n",
                                       "disabling sharpness\n",    "disabling exposure\n",     "disabling colorbalance\n",
                                       "disabling contrast\n",     "disabling local contrast\n", "disabling local contrast\n"};
    for (const char* name : names) {
        const int k = select(name, {"smartunmap", "sigmafilter", "saturation", "sharpness", "exposure", "colorbalance",
                                    "contrast", "localcontrast", "lce"});
        if (k < 0) return fail(&op.head.base.state, msg::arguments, -1, "Error trying to disable %s.", name);
        op.log("%s", logs[k]);
        switch (k) {
        case 0: op.smart_unmap = false; break;
        case 1: op.sigma_filter = false; break;
        case 2: op.saturation = false; break;
        case 3: op.sharpness = false; break;
        case 7:
        case 8: op.lce = false; break;
        // Exposure, colorbalance and contrast have no flag here; they are switched off only
        // through the names passed to aieinfo.
        default: break;
        }
        // The first two keywords concern nodes that build itself adds or leaves out, so they are
        // not passed on. The others go to aieinfo in the caller's own spelling, abbreviations
        // included.
        if (k >= 2) op.disable_names.emplace_back(name);
    }
    return 1;
}

// Checks the names and stores nothing, so a valid analyze list changes nothing in the graph.
int check_analyze(AieOp& op, const opkit::List<char*>& names) {
    for (const char* name : names)
        if (select(name, {"sharpness", "exposure", "colorbalance", "saturation", "contrast", "sigmafilter"}) < 0)
            return fail(&op.head.base.state, msg::arguments, -1, "Error trying to analyze %s.", name);
    return 1;
}

// Values are positions in the list inside load_keyword and also index the what table in work_load.
// All three must be changed together.
enum Keyword { kw_edge, kw_sharp, kw_sharpness, kw_exposure, kw_colorbalance, kw_saturation, kw_contrast, kw_sigma, kw_final };

int load_keyword(const char* name) {
    // edge, sharp and sharpness are treated alike by both callers. sharp stands before sharpness,
    // so "s" and "sh" give kw_sharp, while "sa" is needed for saturation and "si" for sigmafilter.
    return select(name, {"edge", "sharp", "sharpness", "exposure", "colorbalance", "saturation", "contrast",
                         "sigmafilter", "final"});
}

// Walks a flat list in which each keyword is followed by its values: two for sigmafilter, one for
// the rest. In "sharp 0.5 sigma 3 10" the first keyword takes 0.5 and the second takes 3 and 10.
// Every value is checked here, so a bad one stops init before any node is added.
int work_load(AieOp& op, const opkit::List<char*>& items) {
    QEngState* st = &op.head.base.state;
    static const char* const what[] = {"sharpness", "sharpness",  "sharpness",   "exposure", "colorbalance",
                                       "saturation", "contrast",  "sigmafilter", "final"};
    for (int i = 0; i < items.count(); ++i) {
        const char* name = items[i];
        const int k = load_keyword(name);
        if (k < 0) return fail(st, msg::arguments, -1, "Error attempting to load invalid state %s.", name);
        auto missing = [&] {
            return fail(st, msg::arguments, -1, "Error trying to load state for %s analysis.", what[k]);
        };
        if (k == kw_sigma) {
            // The count is tested first, so a list that ends too early is reported instead of read
            // past its end.
            if (i + 2 >= items.count() || !enhance::scan_int(items[i + 1], op.sigma) ||
                !enhance::scan_int(items[i + 2], op.weight))
                return missing();
            // Steps over both values; the loop's own increment then reaches the next keyword. The
            // continue also keeps sigmafilter out of load_items, so its numbers stay in op.sigma
            // and op.weight.
            i += 2;
            continue;
        }
        if (i + 1 >= items.count()) return missing();
        const char* value = items[++i];
        switch (k) {
        case kw_edge:
        case kw_sharp:
        case kw_sharpness:
            if (!enhance::scan_real(value, op.sharp_factor)) return missing();
            break;
        case kw_saturation:
            if (!enhance::scan_real(value, op.saturation_factor)) return missing();
            break;
        // exposure, colorbalance, contrast and final take a file name, which must open now for the
        // load to be accepted.
        default: {
            if (!readable(value))
                return fail(st, msg::arguments, -1, "Error opening %s data file %s.", what[k], value);
            std::string* slot = k == kw_exposure       ? &op.exposure_table
                                : k == kw_colorbalance ? &op.colorbalance_table
                                : k == kw_contrast     ? &op.contrast_table
                                                       : &op.final_table;
            *slot = value;
        }
        }
        // The caller's own words go on to aieinfo, keyword then value. The parsed copies in op
        // serve print_save.
        op.load_items.emplace_back(name);
        op.load_items.emplace_back(value);
    }
    return 1;
}

// Prints the states held in op, which are those work_load stored or else their starting values of
// 0 and empty text. That is why init calls it after work_load. An unknown name ends the list with
// an error, after the earlier ones have been printed.
int print_save(AieOp& op, const opkit::List<char*>& names) {
    for (const char* name : names) {
        switch (load_keyword(name)) {
        case kw_edge:
        case kw_sharp:
        case kw_sharpness: std::fprintf(stderr, "SAVE SHARP FACTOR:  %lf\n", op.sharp_factor); break;
        case kw_exposure: std::fprintf(stderr, "SAVE EXPOSURE TABLE:  %s\n", op.exposure_table.c_str()); break;
        case kw_colorbalance:
            std::fprintf(stderr, "SAVE COLORBALANCE TABLE:  %s\n", op.colorbalance_table.c_str());
            break;
        case kw_saturation: std::fprintf(stderr, "SAVE SATURATION FACTOR:  %lf\n", op.saturation_factor); break;
        case kw_contrast: std::fprintf(stderr, "SAVE CONTRAST TABLE:  %s\n", op.contrast_table.c_str()); break;
        case kw_sigma: std::fprintf(stderr, "SAVE SIGMAFILTER SIGMA:  %d   WEIGHT:  %d\n", op.sigma, op.weight); break;
        case kw_final: std::fprintf(stderr, "SAVE FINAL TABLE:  %s\n", op.final_table.c_str()); break;
        default: return fail(&op.head.base.state, msg::arguments, -1, "Error trying to save state for %s analysis.", name);
        }
    }
    return 1;
}

// Adds the nodes of the graph; the builder keeps the first failure's message.
class Nodes {
public:
    Nodes(QEngState* st, io::GraphUse& g) : st_(st), g_(g) {}

    QFlowNode* add(const char* op, const io::Params& p, std::initializer_list<QFlowNode*> inputs, const char* failure) {
        // Once a node has failed, later calls do nothing and return null. build can thus chain
        // calls without testing each one, and a null node never reaches the engine as an input.
        if (failed_) return nullptr;
        QFlowNode* n = nullptr;
        // Starts as a failure, so an input count the switch does not handle is reported like any
        // other error.
        int r = -1;
        QFlowNode* const* in = inputs.begin();
        // The engine call takes a variable argument list, so each count of inputs needs its own
        // case. A node with three inputs needs a new one.
        switch (inputs.size()) {
        case 1: r = QFlow_DAGAddQEngEx(g_.graph, g_.parent, nullptr, op, &p.p, 0, 0, &n, 1, in[0], 0); break;
        case 2: r = QFlow_DAGAddQEngEx(g_.graph, g_.parent, nullptr, op, &p.p, 0, 0, &n, 2, in[0], 0, in[1], 0); break;
        default: break;
        }
        if (r != 0 || n == nullptr) {
            failed_ = true;
            QEngSetError(st_, -1, "%s", failure);
            return nullptr;
        }
        return n;
    }
    bool failed() const { return failed_; }

private:
    QEngState* st_;
    io::GraphUse& g_;
    bool failed_ = false;
};

void set(io::Params& p, const char* name, const char* value) {
    // The value goes through "%s" so that a percent sign in it stays plain text, as in "%logfptr".
    // A failed add is thrown as bad_alloc, which spares build a test on each parameter.
    if (QFParams_Add(&p.p, name, "%s", value) != 0) throw std::bad_alloc();
}

// Texts that may hold blanks (paths, the caller's names), each quoted as one value.
void set_texts(io::Params& p, const char* name, const std::vector<std::string>& texts) {
    // Holds bare pointers into texts, which stay valid because texts outlives the call below.
    std::vector<const char*> words;
    for (const std::string& t : texts) words.push_back(t.c_str());
    if (QEBase_ParamsAddCharArray(&p.p, name, int(words.size()), words.data()) != 1) throw std::bad_alloc();
}

// Lays out the graph in three stages: nodes that bring the input to a common form, a side branch
// that scales, crops and analyses it, and a chain of correctors on the full-size image. prev
// always names the end of the main chain. Each corrector takes the analysis record as its first
// input and the image as its second.
int build(AieOp& op, QEngArgv argv, QEngHeaderStruct* in, bool debug, bool forcelce,
          const opkit::List<char*>& tables, const char* log_name) {
    QEngState* st = &op.head.base.state;
    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    Nodes add(st, g);
    const io::Params none;
    // The chain starts at the graph's parent node, which is null when the graph stands alone.
    QFlowNode* prev = g.parent;
    // The first part's depth speaks for all, as the formats line asks for one depth across all
    // parts.
    if (in->bitsPerSample[0] != 8) {
        io::Params p;
        set(p, "to", "8");
        prev = add.add("convert", p, {prev}, "QE-201:  Error adding convert to 8 bits/pixel");
    }
    if (in->interleave != QENG_INTERLEAVE_SCANLINE) {
        io::Params p;
        set(p, "scanline", "");
        prev = add.add("interleave", p, {prev}, "QE-201:  Error adding scanline interleave");
    }
    const int ph = in->photometry;
    // ph is the photometry of the original input, so a colour-mapped image gets its unmap node
    // here and then also the cspace node below.
    if (ph == QENG_COLOR_BUILD_MAP) {
        if (op.smart_unmap) {
            op.log("applying smart unmap\n");
            prev = add.add("degif", none, {prev}, "QE-201:  Error adding smart unmap");
        } else {
            op.log("skipping smart unmap, applying unmap\n");
            prev = add.add("unmap", none, {prev}, "QE-203:  Error adding normal unmap");
        }
    }
    if (ph != QENG_COLOR_GRAY_LINEAR && ph != QENG_COLOR_RGB_LINEAR && ph != QENG_COLOR_SRGB) {
        if (ph != QENG_COLOR_BUILD_MAP)
            op.log("converting from <%s> to QENG_SRGB_COLOR\n", QEngClr2Str(QEngColor(ph)));
        io::Params p;
        set(p, "outspace", "sRGB");
        set(p, "expert", "");
        prev = add.add("cspace", p, {prev}, "QE-205:  Error adding cspace");
    }
    // Both the analysis branch and the first corrector start from this node, so the measured
    // curves apply to the same form of the image they were measured on.
    QFlowNode* const base = prev;
    // Without a file found the analysis looks for "aie.dat" itself. jpegdetect reads one
    // file: the last, which decides the keys it reads.
    const std::vector<std::string> config =
        op.config_paths.empty() ? std::vector<std::string>{"aie.dat"} : op.config_paths;
    const std::vector<std::string> detect_config{config.back()};
    QFlowNode* detect = nullptr;
    if (op.sigma_filter) {
        io::Params p;
        if (debug) set(p, "debug", "");
        set(p, "info", "");
        set_texts(p, "config", detect_config);
        detect = add.add("jpegdetect", p, {base}, "QE-111: Error adding jpegdetect");
    }
    QFlowNode* reduced = base;
    // Scaling comes before cropping, so the crop fractions are applied to the reduced copy. With
    // scaling off the crop reads base directly.
    if (op.auto_scale[0] != -1 && op.auto_scale[1] != -1) {
        io::Params p;
        if (QFParams_Add(&p.p, "window", "%d %d", op.auto_scale[0], op.auto_scale[1]) != 0) throw std::bad_alloc();
        set(p, "lessthan", "");
        reduced = add.add("scale", p, {base}, "QE-111: Error adding scale");
    }
    QFlowNode* crop = nullptr;
    {
        io::Params p;
        if (QFParams_Add(&p.p, "fwindow", "%lf %lf %lf %lf", op.auto_crop[0], op.auto_crop[1], op.auto_crop[2],
                         op.auto_crop[3]) != 0)
            throw std::bad_alloc();
        crop = add.add("crop", p, {reduced}, "QE-111: Error adding crop");
    }
    QFlowNode* info = nullptr;
    {
        io::Params p;
        if (debug) set(p, "debug", "");
        if (forcelce) set(p, "forcelce", "");
        // This condition must match the one at the end of build: "%logfptr" has a meaning only
        // when that scope is supplied.
        if (op.log_file) {
            // An own graph's scope carries the stream; a caller's graph gets the file's name.
            if (g.own && g.parent == nullptr) set(p, "logfptr", "%logfptr");
            else set_texts(p, "log", {log_name});
        }
        set_texts(p, "config", config);
        if (!op.load_items.empty()) set_texts(p, "load", op.load_items);
        if (!op.disable_names.empty()) set_texts(p, "disable", op.disable_names);
        // The detector's record is a second input only when the sigma filter is on; otherwise
        // detect is null and must not be passed.
        info = op.sigma_filter ? add.add("aieinfo", p, {crop, detect}, "QE-111: Error adding aieinfo")
                               : add.add("aieinfo", p, {crop}, "QE-111: Error adding aieinfo");
    }
    if (op.lce) {
        io::Params p;
        set(p, "fieldname_trc", "red_trc green_trc blue_trc");
        set(p, "fieldname_strips", "strips");
        if (op.store_knot) set(p, "fieldname_tile_trc_knots", "tile_trc_knots");
        if (op.store_trc) set(p, "fieldname_tile_trc", "tile_trc");
        if (op.simple) set(p, "simple", "");
        // base and prev are the same node at this point, so this corrector, or trc in the other
        // branch, begins the chain.
        prev = add.add("tiletrc", p, {info, base}, "QE-111: Error adding tile_trc");
    } else {
        io::Params p;
        set(p, "fieldname_trc", "red_trc green_trc blue_trc");
        if (QFParams_Add(&p.p, "length", "%d", op.table_bits) != 0) throw std::bad_alloc();
        prev = add.add("trc", p, {info, base}, "QE-111: Error adding trc");
    }
    for (const char* name : tables) {
        // Leaves the loop after an earlier failure, so that a missing table file cannot replace
        // the first error message.
        if (add.failed()) break;
        engine_ptr<char> path(QEngFindFile(name, "", nullptr));
        // Built before the path is tested because both the missing file and a failed node report
        // it.
        std::string text = std::string("QE-111: Error adding extra table:  ") + name;
        if (!path) {
            QEngSetError(st, -1, "%s", text.c_str());
            return -1;
        }
        io::Params p;
        set_texts(p, "trc", {path.get()});
        // Each table works on the result of the one before, so the caller's order matters.
        prev = add.add("trc", p, {prev}, text.c_str());
    }
    // Sharpening, saturation and the sigma filter follow the tone curves in this fixed order, each
    // present only while its flag is set.
    if (op.sharpness) {
        io::Params p;
        set(p, "fieldname_edge", "edge");
        set(p, "fieldname_symmetry", "symmetry");
        set(p, "fieldname_phantom", "phantom");
        set(p, "levels", "256");
        prev = add.add("floyd", p, {info, prev}, "QE-111: Error adding floyd");
    }
    if (op.saturation) {
        io::Params p;
        set(p, "fieldname_chroma", "saturation");
        prev = add.add("tvcolor", p, {info, prev}, "QE-111: Error adding tvcolor");
    }
    if (op.sigma_filter) {
        io::Params p;
        set(p, "fieldname_centerweight", "sigmafilter_weight");
        prev = add.add("sigmafilter", p, {info, prev}, "QE-111: Error adding sigmafilter");
    }
    // The one place where node failures are noticed; Nodes has already set the message. It must
    // stand before the link, since prev is null after a failure.
    if (add.failed()) return -1;
    // Joins the end of the corrector chain to the parent node, so a new corrector has to be added
    // above this line and assigned to prev.
    if (QFlow_DAGAddLink(g.graph, prev, 0, g.parent, 0, 1, 0) != 0)
        return fail(st, msg::processing, -1, "Error adding input link");
    QEngHeaderStruct* inputs[] = {in};
    // The stream is passed as a pointer in an argument list: its spec, the value, a 0 and the end
    // mark. log_file stays the owner, and as a member of op it outlives the graph.
    if (op.log_file && g.own && g.parent == nullptr) {
        const QEngWord scope[] = {reinterpret_cast<QEngWord>("logfptr:v"), reinterpret_cast<QEngWord>(op.log_file.get()),
                                  0, QENG_ARGV_END};
        return shape::composite_with_args(&op.head.base, inputs, 1, g.graph, scope);
    }
    return QEBase_COMPOSITE(&op.head.base, inputs, 1, g.graph, g.parent);
}

// Passed to run_op as the finishing hook. Any result of close_graph other than 1 becomes -1.
int close_aie(QEBase* b) { return io::close_graph(&b->state, opkit::op_of<AieOp>(b).graph) == 1 ? 1 : -1; }

// Handles the options in an order the steps depend on: the log is opened before anything writes to
// it, the configuration is read before disable overrides it, and load comes before save prints.
// Each step stops init unless it returns 1, and build runs last, once all choices are made.
int init(AieOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int debug = 0, forcelce = 0, has_log = 0, has_config = 0, has_disable = 0, has_tables = 0, has_analyze = 0,
        has_load = 0, has_save = 0, has_input = 0, has_graph = 0, has_node = 0;
    opkit::Text log_name;
    opkit::List<char*> config, disable, tables, analyze, load, save;
    void* input = nullptr;
    void* graph = nullptr;
    void* node = nullptr;
    if (opkit::parse_args(argv, parse_specs,
                          {{&debug}, {&forcelce}, {&has_log, &log_name}, {&has_config, &config},
                           {&has_disable, &disable}, {&has_tables, &tables}, {&has_analyze, &analyze},
                           {&has_load, &load}, {&has_save, &save}, {&has_input, &input}, {&has_graph, &graph},
                           {&has_node, &node}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    op.log.to_stderr = debug != 0;
    op.sets = std::make_unique<ParamSets>();
    if (has_log && log_name) {
        // Append mode keeps what earlier runs wrote to the same file.
        op.log_file.reset(std::fopen(log_name.get(), "a"));
        if (!op.log_file) return fail(st, msg::arguments, -1, "Error opening log file %s.", log_name.get());
        op.log.caller = op.log_file.get();
    }
    if (read_config(op, config, has_config != 0) != 1) return -1;
    if (has_disable && work_disable(op, disable) != 1) return -1;
    if (has_analyze && check_analyze(op, analyze) != 1) return -1;
    if (has_load && work_load(op, load) != 1) return -1;
    if (has_save && print_save(op, save) != 1) return -1;
    // The input is looked at only after the options, so a bad option is reported first, and save
    // prints even when the input is missing.
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return fail(st, msg::input_format, -1, "Requires one input image.");
    return build(op, argv, in, debug != 0, forcelce != 0, tables, log_name ? log_name.get() : "");
}

}  // namespace

extern const QEngFuncDesc aie_descriptor = opkit::Describe("aie", "QEngAIE", QEngAIE)
                                               .args(aie_args)
                                               .synchronous(false)
                                               .formats(aie_formats)
                                               .about("automatic image enhancement with LCE",
                                                      "file://${QE_RELEASE}/doc/xml/qeng/aie.xml")
                                               .categories(aie_categories);

}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngAIE(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<filters::AieOp>(state, "aie", opkit::Hooks{}.finishing(filters::close_aie),
                                         [&](filters::AieOp& op) { return filters::init(op, argv); });
}

// Returns a pointer to the compiled-in text itself, not a copy, so the caller must neither free
// nor change it.
extern "C" IMGFORGE_API const char* __QEngGetAIEFile_aie(void) {
    return reinterpret_cast<const char*>(imgforge::filters::aie_dat);
}
